/*
 * Tests how key and pad state becomes menu input. A KeyTracker compares successive snapshots to
 * find new presses, and tap_presses adds keys that went down and up between two ticks, using
 * per-key counters and its own copy of them. Presses then map to menu commands or characters,
 * while held keys and pad buttons map to a common set of navigation bits. The tracker and the
 * counter copy carry state from call to call, so the steps within a test depend on their order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quarn-rt/key_tracker.h"
#include "key_snapshot.h"
#include "quarn-rt/keys.h"
#include "quarn-rt/pad.h"
#include "quarn-rt/pad_nav.h"

using namespace quarn_rt;

namespace {

// Takes the value unchecked, so the name has to be one that key_by_name knows.
Key key(const char* name) { return key_by_name(base::Str(name)).value(); }

std::vector<std::string> names(const base::Vec<Key>& keys) {
    std::vector<std::string> out;
    for (Key k : keys) out.emplace_back(key_name(k).ptr, key_name(k).len);
    return out;
}

constexpr uint8_t VK_A = 0x41, VK_B = 0x42, VK_ENTER = 0x0D, VK_LSHIFT = 0xA0, VK_UP = 0x26;

}  // namespace

TEST(KeyTracker, PressesWithTheReleaseGuardAndReset) {
    struct Step {
        uint64_t ms;
        std::vector<uint8_t> down;
        std::vector<std::string> presses;
        const char* what;
    };
    // A swallowed press becomes held, and letting it go starts a new guard: the press at 1135 is
    // measured from 1086, not from 1032. The limit of 50 ms is itself outside the guard, since
    // 1200 - 1150 = 50 fires.
    const Step steps[] = {
        {1000, {VK_A}, {"A"}, "a new key is a press"},
        {1016, {VK_A}, {}, "held: no second press"},
        {1032, {}, {}, "released"},
        {1070, {VK_A}, {}, "38 ms after the release: swallowed, now held"},
        {1086, {}, {}, "released again at 1086"},
        {1135, {VK_A}, {}, "49 ms after: the record still stands"},
        {1150, {}, {}, "released at 1150"},
        {1200, {VK_A, VK_ENTER}, {"Enter", "A"}, "50 ms after: a press; presses come in key order"},
        {1216, {VK_LSHIFT}, {"Shift"}, "a left-hand modifier code is its key"},
    };
    KeyTracker t;
    for (const Step& st : steps)
        EXPECT_EQ(names(key_presses(t, snapshot_of(st.down), st.ms)), st.presses) << st.what << " at " << st.ms;

    // Keys already down when a menu opens are not presses; the release records go.
    KeyTracker r;
    key_presses(r, snapshot_of({VK_B}), 10);
    key_presses(r, snapshot_of({}), 20);
    // The snapshot given to the reset becomes the set of held keys. B was released at 20 and
    // returns at 40, so without the reset its guard would still swallow it.
    key_tracker_reset(r, snapshot_of({VK_UP}));
    EXPECT_TRUE(key_presses(r, snapshot_of({VK_UP}), 30).is_empty()) << "held since the reset";
    EXPECT_EQ(names(key_presses(r, snapshot_of({VK_UP, VK_B}), 40)), std::vector<std::string>{"B"})
        << "the reset cleared B's release record";
}

TEST(KeyTracker, TapsBetweenTwoTicksCountOnceEach) {
    uint32_t counters[256] = {};
    KeyTracker t;
    TapCopy copy;
    // The order matches what tap_presses needs: key_presses has already updated the tracker for
    // this snapshot, and p holds this tick's presses, to which the taps are added without
    // repeating a key.
    auto tick = [&](uint64_t ms, const std::vector<uint8_t>& down) {
        KeySnapshot s = snapshot_of(down);
        base::Vec<Key> p = key_presses(t, s, ms);
        tap_presses(copy, counters, t, s, p);
        return names(p);
    };
    // A counter that is already at 5 when first seen must not count as five taps, so the first
    // call takes it as the starting point.
    counters[VK_A] = 5;
    EXPECT_TRUE(tick(0, {}).empty()) << "the first call only keeps the copy";
    counters[VK_A]++;
    counters[VK_B] += 2;  // two taps of B in one gap still make one press this tick
    EXPECT_EQ(tick(16, {}), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(tick(32, {}).empty()) << "counted once";

    counters[VK_ENTER]++;
    EXPECT_EQ(tick(48, {VK_ENTER}), std::vector<std::string>{"Enter"}) << "a key down now is pressed once, not twice";
    // Enter was down at 48 and is up now. The raised counter belongs to the press already
    // reported, and counting it would select a menu entry twice.
    counters[VK_ENTER]++;
    EXPECT_TRUE(tick(64, {}).empty()) << "held at the previous tick: the release, not a tap";
    counters[VK_UP]++;
    EXPECT_EQ(tick(300, {}), std::vector<std::string>{"Up"});

    TapCopy none;
    base::Vec<Key> p;
    tap_presses(none, nullptr, t, snapshot_of({}), p);
    // Called twice because a first call just fills the copy; the second is the one that compares
    // and could report taps.
    tap_presses(none, nullptr, t, snapshot_of({}), p);
    EXPECT_TRUE(p.is_empty()) << "without the block every counter reads 0";
}

TEST(KeyTracker, MenuInputOfEveryKind) {
    // MenuInput carries commands and typed characters in one number, so a row can hold either;
    // nullopt means the key does nothing in a menu.
    struct Row {
        const char* key;
        bool shift;
        std::optional<uint32_t> input;
    };
    // Letter case comes from the shift flag and not from the spelling of the name: "Z" without
    // shift gives 'z'. Of the other keys here, only Minus changes with shift, to '_'; digits,
    // Period and the numpad keys keep their character.
    const Row rows[] = {
        {"Backspace", false, uint32_t(MenuInput::Erase)}, {"Enter", false, uint32_t(MenuInput::Select)},
        {"Numpad5", false, uint32_t(MenuInput::Select)},  {"Escape", false, uint32_t(MenuInput::Back)},
        {"Numpad0", false, uint32_t(MenuInput::Back)},    {"Space", false, ' '},
        {"PageUp", false, uint32_t(MenuInput::PageUp)},  {"PageDown", false, uint32_t(MenuInput::PageDown)},
        {"Left", false, uint32_t(MenuInput::Left)},       {"Numpad4", false, uint32_t(MenuInput::Left)},
        {"Up", false, uint32_t(MenuInput::Up)},           {"Numpad8", false, uint32_t(MenuInput::Up)},
        {"Right", false, uint32_t(MenuInput::Right)},     {"Numpad6", false, uint32_t(MenuInput::Right)},
        {"Down", false, uint32_t(MenuInput::Down)},       {"Numpad2", false, uint32_t(MenuInput::Down)},
        {"NumpadDecimal", false, '.'},          {"Period", true, '.'},
        {"Comma", false, ','},                  {"Minus", true, '_'},
        {"Minus", false, '-'},                  {"NumpadSubtract", true, '-'},
        {"7", true, '7'},                       {"0", false, '0'},
        {"Q", true, 'Q'},                       {"q", false, 'q'},
        {"Z", false, 'z'},                      {"Numpad1", false, std::nullopt},
        {"F5", false, std::nullopt},            {"Tab", false, std::nullopt},
        {"Shift", true, std::nullopt},
    };
    for (const Row& r : rows) {
        base::Option<MenuInput> got = key_menu_input(key(r.key), r.shift);
        // ASSERT, because the next line reads r.input and must not do so when it is empty.
        ASSERT_EQ(got.has_value(), r.input.has_value()) << r.key;
        if (got) EXPECT_EQ(uint32_t(*got), *r.input) << r.key << (r.shift ? " with shift" : "");
    }

    EXPECT_EQ(keyboard_nav_bits(snapshot_of({})), 0);
    // Two keys with the same meaning share one bit.
    EXPECT_EQ(keyboard_nav_bits(snapshot_of({VK_UP, 0x68 /* Numpad8 */})), 0x01);
    // Down, Left, Right, PageUp, PageDown and Enter fill bits 1 to 6, which together make 0x7E.
    EXPECT_EQ(keyboard_nav_bits(snapshot_of({0x28, 0x25, 0x27, 0x21, 0x22, VK_ENTER})), 0x7E);
    EXPECT_EQ(keyboard_nav_bits(snapshot_of({0x1B, 0x08})), 0x80) << "Back and Erase share bit 7";
    EXPECT_EQ(keyboard_nav_bits(snapshot_of({VK_A, 0x20, VK_LSHIFT})), 0) << "characters have no bit";
}

TEST(KeyCombo, VirtualKeysAndModifierSets) {
    ComboVks v = combo_vks(KeyCombo{1, 1, 1, KEY_F1 + 4});
    // The main key comes first, then Ctrl, Shift and Alt as far as they are set; count tells how
    // many entries of vk are valid.
    EXPECT_EQ(std::vector<uint8_t>(v.vk, v.vk + v.count), (std::vector<uint8_t>{0x74, 0x11, 0x10, 0x12}));
    v = combo_vks(KeyCombo{0, 1, 0, KEY_A});
    EXPECT_EQ(std::vector<uint8_t>(v.vk, v.vk + v.count), (std::vector<uint8_t>{0x41, 0x10}));
    // For a lone modifier the main key is the modifier itself, given as its general code and not
    // as the left or right one.
    EXPECT_EQ(combo_main_vk(KeyCombo{1, 0, 0, KEY_CTRL}), 0x11);
    struct Row {
        uint8_t vk;
        std::vector<uint8_t> set;
    };
    // Any of a modifier's three codes yields the same full set, and other keys yield an empty one.
    const Row rows[] = {{0x10, {0x10, 0xA0, 0xA1}}, {0xA1, {0x10, 0xA0, 0xA1}}, {0xA2, {0x11, 0xA2, 0xA3}},
                        {0x12, {0x12, 0xA4, 0xA5}}, {0xA5, {0x12, 0xA4, 0xA5}}, {0x41, {}}, {0x5B, {}}};
    for (const Row& r : rows) {
        base::CSpan<uint8_t> s = modifier_vks(r.vk);
        EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.end()), r.set) << int(r.vk);
    }
}

TEST(PadButton, NavBitsAndPromptNamesInBothStyles) {
    struct Row {
        PadState pad;
        uint8_t bits;
    };
    auto pad = [](uint16_t buttons, int16_t lx = 0, int16_t ly = 0) {
        PadState p;
        p.buttons = buttons;
        p.lx = lx;
        p.ly = ly;
        return p;
    };
    // The bits are those of the keyboard: A is 0x40 like Enter and B is 0x80 like Escape, so
    // PAD_UP with PAD_A gives 0x41. The stick counts only beyond 16000, so 16001 sets a direction
    // and 16000 does not; positive ly is up.
    const Row rows[] = {
        {pad(0), 0},
        {pad(PAD_UP | PAD_A), 0x41},
        {pad(PAD_B | PAD_LB | PAD_RB), 0xB0},
        {pad(PAD_X | PAD_Y | PAD_MENU | PAD_VIEW | PAD_L3 | PAD_R3), 0},
        {pad(0, 0, 16001), 0x01},
        {pad(0, -16001, -16001), 0x06},
        {pad(0, 16000, 16000), 0},
        {pad(PAD_DOWN | PAD_LEFT | PAD_RIGHT), 0x0E},
    };
    for (const Row& r : rows) EXPECT_EQ(pad_nav_bits(r.pad), r.bits) << r.pad.buttons << " " << r.pad.lx << " " << r.pad.ly;

    // The position in both lists is the button number passed to pad_button_name, so the order must
    // follow the button numbering.
    const char* xbox[14] = {"Up", "Down", "Left", "Right", "A", "B", "X", "Y", "LB", "RB", "Menu", "View", "LS", "RS"};
    const char* ps[14] = {"Up", "Down", "Left", "Right", "Cross", "Circle", "Square", "Triangle",
                          "L1", "R1", "Options", "Create", "L3", "R3"};
    for (uint8_t b = 0; b < 14; b++) {
        EXPECT_EQ(std::string(pad_button_name(b, GLYPH_XBOX).ptr, pad_button_name(b, GLYPH_XBOX).len), xbox[b]);
        EXPECT_EQ(std::string(pad_button_name(b, GLYPH_PLAYSTATION).ptr, pad_button_name(b, GLYPH_PLAYSTATION).len), ps[b]);
    }
    // 14 is one past the last button and gets a placeholder instead of a read beyond the table.
    EXPECT_EQ(std::string(pad_button_name(14, GLYPH_XBOX).ptr, 1), "?");
}
