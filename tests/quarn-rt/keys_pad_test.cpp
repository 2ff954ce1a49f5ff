/*
 * Checks that the text forms of key bindings and gamepad chords agree in both directions. Tables
 * of written names go through the parsers and are compared with a value or an error number; loops
 * then print values and parse the text again, which holds printer and parser to one spelling. Each
 * test installs the test host before it calls the library.
 */
#include <gtest/gtest.h>

#include <string>

#include "quarn-rt/config.h"
#include "quarn-rt/keys.h"
#include "quarn-rt/pad.h"
#include "support/test_host.h"

using namespace quarn_rt;

namespace {
std::string s(base::Str v) { return std::string(v.ptr, v.len); }
}

TEST(KeyCombo, ParseCases) {
    test_host::install();
    struct Case {
        const char* text;
        int error;  // -1: parses to `want`
        // The fields run ctrl, shift, alt, key index. A lone modifier is the key and also sets its
        // own flag, so "ctrl" gives {1, 0, 0, KEY_CTRL}, while "Ctrl+Alt" names no key beside its
        // modifiers and fails with 2.
        KeyCombo want;
    } cases[] = {
        {" ctrl + shift + f5 ", -1, {1, 1, 0, 75}},
        {"Control+Return", -1, {1, 0, 0, 2}},
        {"Alt", -1, {0, 0, 1, KEY_ALT}},
        {"ctrl", -1, {1, 0, 0, KEY_CTRL}},
        {"SHIFT+a", -1, {0, 1, 0, KEY_A}},
        {"Alt+Num5", -1, {0, 0, 1, 61}},
        {"PgDn", -1, {0, 0, 0, 11}},
        {"Esc", -1, {0, 0, 0, 8}},
        {"numpadslash", -1, {0, 0, 0, 70}},
        {"Ctrl+Ctrl+F1", -1, {1, 0, 0, KEY_F1}},
        {"Ctrl+Alt", 2, {}},
        {"Ctrl+", 1, {}},
        {"+", 1, {}},
        {"", 0, {}},
        {" \t ", 0, {}},
        {"A+B", 2, {}},
        {"Ctrl+F13", 1, {}},
        {"Windows", 1, {}},
    };
    for (const Case& c : cases) {
        auto r = parse_key_combo(c.text);
        if (c.error < 0) {
            ASSERT_TRUE(r.is_ok()) << c.text;
            EXPECT_EQ(r.value(), c.want) << c.text;
        } else {
            ASSERT_TRUE(r.is_err()) << c.text;
            // Errors are compared by number, so the enum's order matters here: blank text is 0, an
            // unknown or missing name is 1, and anything but exactly one key is 2.
            EXPECT_EQ(int(r.error()), c.error) << c.text;
        }
    }
    EXPECT_EQ(s(key_combo_error_text(KeyComboError::Empty)), "empty key binding");
    EXPECT_EQ(s(key_combo_error_text(KeyComboError::UnknownKey)), "unknown key name");
    EXPECT_EQ(s(key_combo_error_text(KeyComboError::NotOneKey)), "a binding is modifiers plus exactly one key, e.g. Ctrl+F5");
}

TEST(KeyCombo, TextAndRoundTripOverEveryKeyAndModifierSet) {
    test_host::install();
    EXPECT_EQ(s(combo_text({1, 1, 0, 75})), "Ctrl+Shift+F5");
    EXPECT_EQ(s(combo_text({1, 0, 0, KEY_CTRL})), "Ctrl");
    // The key is printed last and its own flag isn't printed a second time, so Shift ends the text
    // although all three flags are set.
    EXPECT_EQ(s(combo_text({1, 1, 1, KEY_SHIFT})), "Ctrl+Alt+Shift");
    // The table's codes at its landmarks.
    EXPECT_EQ(key_vk(0), 0x08);
    EXPECT_EQ(key_vk(KEY_DIGIT_0 + 9), 0x39);
    EXPECT_EQ(key_vk(KEY_A + 25), 0x5A);
    EXPECT_EQ(key_vk(68), 0x6D);
    EXPECT_EQ(key_vk(KEY_F1 + 11), 0x7B);
    EXPECT_EQ(key_vk(85), 0xBE);
    for (uint8_t key = 0; key < KEY_COUNT; key++) {
        for (int m = 0; m < 8; m++) {
            // The three low bits of m are the flags: m = 5 sets ctrl and alt and leaves shift
            // clear.
            KeyCombo c{uint8_t(m & 1), uint8_t((m >> 1) & 1), uint8_t((m >> 2) & 1), key};
            // A modifier as the key always carries its own flag.
            if (key == KEY_CTRL) c.ctrl = 1;
            if (key == KEY_SHIFT) c.shift = 1;
            if (key == KEY_ALT) c.alt = 1;
            base::String text = combo_text(c);
            auto back = parse_key_combo(text);
            // A modifier key with further modifiers prints as modifiers only ("Shift+Ctrl"),
            // which reads as no key: the parser never makes such a combination.
            bool modifier_key = key == KEY_CTRL || key == KEY_SHIFT || key == KEY_ALT;
            // With KEY_CTRL as the key and m = 2, ctrl is forced to 1 and shift is 1: the sum is 2
            // and the text must be refused. With m = 0 the sum is 1 and plain "Ctrl" still reads
            // back.
            if (modifier_key && c.ctrl + c.shift + c.alt > 1) {
                EXPECT_TRUE(back.is_err()) << s(text);
                continue;
            }
            ASSERT_TRUE(back.is_ok()) << s(text);
            EXPECT_EQ(back.value(), c) << s(text);
        }
    }
}

TEST(PadChord, ParseJoinAndNames) {
    test_host::install();
    struct Case {
        const char* text;
        int error;  // -1: parses to mask
        // A chord's mask is its buttons' bits joined: 0x0001 for D-Pad Up and 0x0040 for
        // left_stick give 0x0041. LB and L1 are two names of one button, so together they count as
        // a repeat.
        uint16_t mask;
    } cases[] = {
        {"a + b", -1, 0x3000},
        {"View+Menu", -1, 0x0030},
        {"D-Pad Up + left_stick", -1, 0x0041},
        {"Cross+Circle+Triangle+Square", -1, 0xF000},
        {"start + select", -1, 0x0030},
        {"L1+R1", -1, 0x0300},
        {"LB+LB", 2, 0},
        {"LB+L1", 2, 0},
        {"A+LT", 1, 0},
        {"A+Right Trigger", 1, 0},
        {"A", 3, 0},
        {"A+Foo", 0, 0},
        {"A+", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        auto r = parse_pad_chord(c.text);
        if (c.error < 0) {
            ASSERT_TRUE(r.is_ok()) << c.text;
            EXPECT_EQ(r.value().mask, c.mask) << c.text;
        } else {
            ASSERT_TRUE(r.is_err()) << c.text;
            // An empty text is reported as an unknown name (0), not as too few buttons (3).
            EXPECT_EQ(int(r.error()), c.error) << c.text;
        }
    }
    EXPECT_EQ(s(pad_chord_join(0x3000)), "A + B");
    // View comes first although its bit, 0x0020, is above Menu's 0x0010: the order isn't ascending
    // by bit.
    EXPECT_EQ(s(pad_chord_join(0x0030)), "View + Menu");
    EXPECT_EQ(s(pad_mask_name(0x0001)), "DPadUp");
    EXPECT_EQ(s(pad_mask_name(0x0400)), "?");
    EXPECT_EQ(s(chord_error_text(ChordError::UnknownButton)),
              "unknown button (use A B X Y LB RB L3 R3 View Menu DPadUp/Down/Left/Right)");
    EXPECT_EQ(s(chord_error_text(ChordError::Trigger)), "triggers (LT / RT) can't be in a chord");
    EXPECT_EQ(s(chord_error_text(ChordError::Repeated)), "a button is named twice");
    EXPECT_EQ(s(chord_error_text(ChordError::TooFew)), "a chord needs at least two buttons");

    EXPECT_TRUE(name_eq_loose("d-pad_up", "DPadUp"));
    EXPECT_FALSE(name_eq_loose("DPadUp", "D-PadUp"));  // only the typed side skips
    EXPECT_FALSE(name_eq_loose("DPad", "DPadUp"));

    // Every chord of two buttons prints and reads back.
    for (int i = 0; i < 14; i++)
        for (int j = i + 1; j < 14; j++) {
            // j starts after i, so the two bits differ and no pair is refused as a repeat; 14
            // names make 91 pairs.
            uint16_t m = PAD_BUTTON_NAMES[i].bit | PAD_BUTTON_NAMES[j].bit;
            auto r = parse_pad_chord(pad_chord_join(m));
            ASSERT_TRUE(r.is_ok()) << m;
            EXPECT_EQ(r.value().mask, m);
        }
}

TEST(PadButton, ByAnyName) {
    test_host::install();
    struct Case { const char* text; int bit; } cases[] = {  // -1 none
        {"D-Pad Up", 0x0001}, {"start", 0x0010}, {"LT", -1}, {" Triangle ", 0x8000}, {"rs", 0x0080},
        {"Back", 0x0020}, {"nothing", -1},
    };
    for (auto& c : cases) {
        Option<uint16_t> b = parse_pad_button(c.text);
        // -1 can't clash with a real button, because a uint16_t becomes an int from 0 to 65535.
        EXPECT_EQ(b ? int(*b) : -1, c.bit) << c.text;
    }
}
