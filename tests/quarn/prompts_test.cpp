/*
 * Tests button prompts from the shared board through the drawn help line to pad input. The board
 * tests fill PromptEntry records from the short E form and read the live ones back as labels. The
 * drawing tests let two mods share one board in a bus region and replace the game's two help-text
 * calls with fakes that log into g_calls. Time is a plain argument in milliseconds, so expiry and
 * heartbeat ages can be checked to the millisecond. Each PromptState carries its memory from one
 * phase call to the next, so the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brennik/game_fixture.h"
#include "quarn-rt/bus.h"
#include "quarn-rt/game/world.h"
#include "quarn-rt/pad.h"
#include "quarn/prompts.h"
#include "quarn/registry.h"
#include "support/test_host.h"

using namespace quarn;
using namespace quarn_rt;
using game_fixture::put;

namespace {

// Board entry in short form for the tables. The owner is the bus slot plus one, and 0 marks a free
// entry. The button is counted from 1, one above the PadButton value, so PadButton 4 (A) is stored
// as 5.
struct E {
    u16 owner;
    u8 button;
    u8 priority;
    u64 expiry;
    const char* label;
    const char* key;
};

PromptEntry entry(const E& e) {
    PromptEntry p;
    // Zeroed first, so bytes that the lines below do not write have a known value.
    std::memset(&p, 0, sizeof p);
    p.owner = e.owner;
    p.button = e.button;
    p.priority = e.priority;
    p.expiry = e.expiry;
    write_fixed_field(p.label, sizeof p.label, Str(e.label));
    write_fixed_field(p.key_name, sizeof p.key_name, Str(e.key));
    return p;
}

Vec<PromptEntry> entries(std::initializer_list<E> l) {
    Vec<PromptEntry> v;
    for (const E& e : l) v.push(entry(e));
    return v;
}

std::string text(const String& s) { return std::string(s.data(), s.len()); }

std::vector<std::string> labels(const Vec<PromptEntry>& v) {
    std::vector<std::string> out;
    for (const PromptEntry& e : v) {
        // The Str carries its own length, so the label is copied by pointer and length without
        // relying on a terminating zero.
        Str l = fixed_field_str(e.label, sizeof e.label);
        out.push_back(std::string(l.ptr, l.len));
    }
    return out;
}

// A bus region in test memory with two mods beating in slots 0 and 1.
struct TwoMods {
    // Owns the region. The attachments from at() and the reference from board() only borrow it, so
    // the TwoMods must outlive them.
    std::unique_ptr<BusRegion> mem{new BusRegion()};
    TwoMods(u64 now) {
        test_host::install();
        // The region is zeroed, then initialised, and only then do the slots beat, so neither
        // earlier step can wipe a heartbeat.
        std::memset(mem.get(), 0, sizeof(BusRegion));
        bus_region_init(mem.get());
        for (int i = 0; i < 2; i++) beat(i, now);
    }
    // Marks one slot as alive at the given time. Beating one slot alone lets the other go stale:
    // after beat(1, 7000), slot 0 still has its old time.
    void beat(int slot, u64 now) {
        mem->slots[slot].generation = u32(slot + 1);
        mem->slots[slot].heartbeat = now;
    }
    BusAttachment at(u64 slot) {
        BusAttachment a;
        a.attached = true;
        a.slot = slot;
        a.region = mem.get();
        return a;
    }
    // Views the region's own bytes as the board, so what a test writes here is what the prompt
    // functions find through an attachment.
    PromptBoard& board() { return *reinterpret_cast<PromptBoard*>(mem->prompt_board); }
};

}  // namespace

// In the row with skipped buttons, 0, 15 and 200 fall outside the range. Back is then the first
// item printed and gets no blanks in front, although it is third in the list.
TEST(PromptLine, ButtonNamesKeyNamesGlyphStylesAndSkippedButtons) {
    struct Case {
        const char* what;
        std::initializer_list<E> in;
        u8 pad_mode;
        u8 style;
        const char* line;
    };
    const Case cases[] = {
        {"pad mode names the button", {{1, 5, 0, 9, "Open", "E"}}, 1, GLYPH_XBOX, "(A) Open"},
        {"keyboard mode names the key", {{1, 5, 0, 9, "Open", "E"}}, 0, GLYPH_XBOX, "[E] Open"},
        {"keyboard mode without a key name falls back to the button", {{1, 5, 0, 9, "Open", ""}}, 0, GLYPH_XBOX,
         "(A) Open"},
        {"PlayStation names", {{1, 5, 0, 9, "Open", ""}, {1, 12, 0, 9, "Map", ""}}, 1, GLYPH_PLAYSTATION,
         "(Cross) Open   (Create) Map"},
        {"items after the first follow three blanks",
         {{1, 1, 0, 9, "Up", ""}, {2, 9, 0, 9, "Lean", "Q"}, {1, 14, 0, 9, "Look", ""}}, 0, GLYPH_XBOX,
         "(Up) Up   [Q] Lean   (RS) Look"},
        {"buttons outside 1..14 are skipped, without a separator",
         {{1, 0, 0, 9, "None", ""}, {1, 15, 0, 9, "Past", ""}, {1, 6, 0, 9, "Back", ""}, {1, 200, 0, 9, "X", ""}}, 1,
         GLYPH_XBOX, "(B) Back"},
        {"no entries", {}, 1, GLYPH_XBOX, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(prompt_line(entries(c.in), c.pad_mode, c.style)), c.line) << c.what;
}

// In the first row "hi" leads with priority 3. The rest share priority 1, so button 5 comes before
// button 6; a1 precedes a2 because it sits at index 1 and a2 at index 4.
TEST(LivePrompts, OrderExpiryFreeEntriesAndDeadOwners) {
    TwoMods bus(10000);
    struct Case {
        const char* what;
        std::initializer_list<E> board;
        bool with_bus;
        std::vector<std::string> live;
    };
    const Case cases[] = {
        {"priority first, then button, equal ones in board order",
         {{1, 6, 1, 20000, "b1", ""}, {2, 5, 1, 20000, "a1", ""}, {1, 5, 3, 20000, "hi", ""},
          {2, 6, 1, 20000, "b2", ""}, {1, 5, 1, 20000, "a2", ""}},
         false,
         {"hi", "a1", "a2", "b1", "b2"}},
        {"now = expiry is not live, free entries never are",
         {{1, 5, 0, 10000, "ends now", ""}, {1, 5, 0, 10001, "one more", ""}, {0, 5, 9, 20000, "free", ""}},
         false,
         {"one more"}},
        {"on the bus a mod's entries count while its slot beats",
         {{1, 5, 0, 20000, "first", ""}, {2, 6, 0, 20000, "second", ""}, {3, 7, 0, 20000, "never beat", ""},
          {65, 8, 0, 20000, "past the slots", ""}},
         true,
         {"first", "second"}},
    };
    for (const Case& c : cases) {
        PromptBoard b;
        std::memset(&b, 0, sizeof b);
        // Must come before the entries are written: making a board with magic 0 ready clears its
        // entries.
        ASSERT_TRUE(prompt_board_ready(b));
        usize i = 0;
        for (const E& e : c.board) b.entries[i++] = entry(e);
        // A null region leaves heartbeats out, so only expiry and a non-zero owner count. With the
        // region, owners 1 and 2 map to the beating slots 0 and 1, owner 3 to a slot that never
        // beat, and owner 65 to slot 64, which does not exist.
        EXPECT_EQ(labels(live_prompts(b, 10000, c.with_bus ? bus.mem.get() : nullptr)), c.live) << c.what;
    }

    // A stale entry of a mod that stopped (slot 0, the smallest id) no longer counts.
    PromptBoard b;
    std::memset(&b, 0, sizeof b);
    prompt_board_ready(b);
    b.entries[0] = entry({1, 5, 0, 99000, "stale", ""});
    b.entries[1] = entry({2, 6, 0, 99000, "alive", ""});
    // Both entries run until 99000, so from here on only the heartbeat can hide the first one.
    bus.mem->slots[0].heartbeat = 0;  // unloaded
    EXPECT_EQ(labels(live_prompts(b, 10000, bus.mem.get())), std::vector<std::string>{"alive"});
    bus.mem->slots[0].heartbeat = 4000;  // stopped beating 6 s ago
    EXPECT_EQ(labels(live_prompts(b, 10000, bus.mem.get())), std::vector<std::string>{"alive"});
}

TEST(PromptBoard, MagicZeroIsInitialisedForeignMagicIsUnusable) {
    PromptBoard b;
    // Fills the board with non-zero bytes, so the checks below prove that the entries were cleared
    // and were not zero already.
    std::memset(&b, 0x5A, sizeof b);
    b.magic = 0;
    ASSERT_TRUE(prompt_board_ready(b));
    EXPECT_EQ(b.magic, PROMPT_MAGIC);
    EXPECT_EQ(b.entries[7].owner, 0) << "the entries are cleared";
    EXPECT_EQ(b.entries[15].expiry, 0u);
    b.entries[0] = entry({1, 5, 0, 99, "kept", ""});
    ASSERT_TRUE(prompt_board_ready(b));
    EXPECT_EQ(b.entries[0].owner, 1) << "a ready board is left as it is";

    TwoMods bus(10);
    // Neither 0 nor PROMPT_MAGIC. The query gives nothing even though the entry's owner beats and
    // its expiry of 99 lies beyond now = 10.
    bus.board().magic = 0x1234;
    bus.board().entries[0] = entry({1, 5, 0, 99, "foreign", ""});
    Vec<PromptCandidate> c;
    c.push(PromptCandidate{0, 5});
    EXPECT_TRUE(prompt_board_query(bus.at(0), c, 1, 10).is_empty()) << "a foreign magic gives none";
    EXPECT_EQ(bus.board().magic, 0x1234u) << "and is left alone";
}

namespace {

struct LineCall {
    std::string what;
    std::string text;
};
// Global because the fakes are reached as bare code addresses and can carry no state. Each drawing
// test empties it before its first draw.
std::vector<LineCall> g_calls;

// The fakes use the Microsoft x64 convention, as the game's own functions do. Without the
// attribute, a build for another convention would read the arguments from the wrong registers.
__attribute__((ms_abi)) uint64_t fake_clear(uint64_t, uint64_t) {
    g_calls.push_back({"clear", ""});
    return 0;
}
__attribute__((ms_abi)) uint64_t fake_show(uint64_t, float, const char* t) {
    // The text is copied into a std::string here, so the log does not depend on how long the
    // caller keeps its buffer.
    g_calls.push_back({"show", t});
    return 0;
}

// Resets the global link's timestamp when the test ends, also when an ASSERT returns early.
// Declared ahead of the GameImage, it is destroyed after it.
struct NoGameAfter {
    ~NoGameAfter() { QUARN_LINK.game_timestamp = 0; }
};

// Each pair is an action index and a PadButton counted from 0. The position in the list is the
// prompt index that offer_prompt takes.
PromptState with_prompts(std::initializer_list<std::pair<usize, PadButton>> l) {
    PromptState p;
    for (auto [action, button] : l) p.registered.push(ButtonPrompt{action, button, Vec<u32>()});
    return p;
}

}  // namespace

TEST(PromptDraw, SmallestLiveOwnerDrawsBothModsLinesAndUnloadClears) {
    NoGameAfter after;
    game_fixture::GameImage g;
    g.place_call(game::HELP_TEXT_CLEAR, (const void*)&fake_clear);
    g.place_call(game::HELP_TEXT_SHOW, (const void*)&fake_show);
    g_calls.clear();
    TwoMods bus(1000);
    BusAttachment a0 = bus.at(0), a1 = bus.at(1);
    PromptState m0 = with_prompts({{0, 4}}), m1 = with_prompts({{3, 5}});
    ASSERT_TRUE(offer_prompt(m1, a1, 0, 5, "Close", "Q", 60000, 1000));
    prompt_draw_phase(m0, a0, 1000);
    prompt_draw_phase(m1, a1, 1000);
    EXPECT_TRUE(g_calls.empty()) << "no help-text object yet";
    EXPECT_FALSE(m1.shown.is_some()) << "nothing remembered, so the next tick tries again";

    put<uint64_t>(g.at(game::NOTIFY_MANAGER), 0x6660000);
    // Slot 0 beats but has nothing on the board, so the smallest owner with a live entry is slot
    // 1's, and it draws. A new line is sent as a clear followed by a show.
    prompt_draw_phase(m1, a1, 1000);
    ASSERT_EQ(g_calls.size(), 2u);
    // The entry has a key name, yet the button is shown: a new PromptState starts in pad mode.
    EXPECT_EQ(g_calls[1].text, "(B) Close");

    // Slot 0 offers too: it has the smaller id, draws both, priority first; slot 1 lets go
    // without clearing.
    ASSERT_TRUE(offer_prompt(m0, a0, 0, 1, "Open", "E", 60000, 1000));
    // Slot 1 runs first, so a clear on letting go would appear in the log before slot 0's clear
    // and show.
    prompt_draw_phase(m1, a1, 1100);
    prompt_draw_phase(m0, a0, 1100);
    prompt_draw_phase(m0, a0, 1150);
    ASSERT_EQ(g_calls.size(), 4u) << "an unchanged line is not sent again";
    EXPECT_EQ(g_calls[2].what, "clear");
    EXPECT_EQ(g_calls[3].text, "(B) Close   (A) Open");
    EXPECT_FALSE(m1.shown.is_some());

    // Slot 0 stops beating with its entry left on the board: slot 1 takes over the drawing.
    bus.beat(1, 7000);
    // Slot 0 last beat at 1000, so its heartbeat is 6000 ms old while its offer lasts until 60000.
    // The heartbeat alone takes it out.
    prompt_draw_phase(m1, a1, 7000);
    ASSERT_EQ(g_calls.size(), 6u);
    EXPECT_EQ(g_calls[5].text, "(B) Close");

    // Slot 1 unloads: its entry leaves the board and its line is cleared.
    prompts_unload(m1, a1);
    ASSERT_EQ(g_calls.size(), 7u);
    EXPECT_EQ(g_calls[6].what, "clear");
    EXPECT_FALSE(m1.shown.is_some());
    for (const PromptEntry& e : bus.board().entries) EXPECT_NE(e.owner, 2);
    // Slot 0 offered second, so its entry went to index 1, and unloading slot 1 does not move it.
    EXPECT_EQ(bus.board().entries[1].owner, 1) << "the other mod's entry stays";
}

TEST(PromptDraw, NoLiveEntryClearsTheLineAndPlayStationSiblingSwitchesNames) {
    NoGameAfter after;
    game_fixture::GameImage g;
    g.place_call(game::HELP_TEXT_CLEAR, (const void*)&fake_clear);
    g.place_call(game::HELP_TEXT_SHOW, (const void*)&fake_show);
    put<uint64_t>(g.at(game::NOTIFY_MANAGER), 0x6660000);
    g_calls.clear();
    TwoMods bus(1000);
    // Slot 1 already beats, so giving it this name is enough to make it a live sibling that
    // switches the button names.
    write_fixed_field(bus.mem->slots[1].name, 48, "quarn-padstyle");
    BusAttachment a0 = bus.at(0);
    PromptState m0 = with_prompts({{0, 4}, {1, 11}});
    // The 1500 is a point in time, not a duration: offered at 1000, the prompt is gone at 1500.
    ASSERT_TRUE(offer_prompt(m0, a0, 0, 0, "Open", "", 1500, 1000));
    ASSERT_TRUE(offer_prompt(m0, a0, 1, 0, "Map", "", 1500, 1000));
    prompt_draw_phase(m0, a0, 1000);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].text, "(Cross) Open   (Create) Map");
    prompt_draw_phase(m0, a0, 1500);
    ASSERT_EQ(g_calls.size(), 3u) << "expired at now = expiry: the line is cleared";
    EXPECT_EQ(g_calls[2].what, "clear");
    prompt_draw_phase(m0, a0, 1600);
    EXPECT_EQ(g_calls.size(), 3u) << "cleared once";
}

TEST(PromptInput, PadButtonsFirePromptActionsAndHotkeysFollowLivePrompts) {
    TwoMods bus(1000);
    BusAttachment a = bus.at(0);
    // Prompt 0: action 2 on A; prompt 1: action 3 on B, never offered.
    PromptState p = with_prompts({{2, 4}, {3, 5}});
    KeySnapshot keys;
    std::memset(&keys, 0, sizeof keys);
    PadState idle, press_a;
    press_a.buttons = PAD_A;
    press_a.connected = 1;

    Vec<usize> fired;
    fired.push(3);  // the hotkey of a prompted action without a live prompt
    fired.push(7);  // an ordinary hotkey
    // The phase edits the list in place. Action 3 belongs to prompt 1, which has no offer, so it
    // is removed; 7 belongs to no prompt and passes.
    prompt_input_phase(p, a, keys, idle, false, fired, 1000);
    ASSERT_EQ(fired.len(), 1u);
    EXPECT_EQ(fired[0], 7u);

    ASSERT_TRUE(offer_prompt(p, a, 0, 0, "Open", "E", 5000, 1000));
    // While input is held: no prompt fires, and prompted hotkeys are dropped.
    fired.clear();
    fired.push(2);
    prompt_input_phase(p, a, keys, press_a, true, fired, 1100);
    EXPECT_TRUE(fired.is_empty());
    EXPECT_EQ(p.input_mode, 1);

    // A newly pressed A fires the prompt's action once, beside its own hotkey.
    prompt_input_phase(p, a, keys, idle, false, fired, 1200);
    fired.push(2);
    // A was down at 1100 and released at 1200, so this is a fresh press. Action 2 is in the list
    // already through its hotkey, and the prompt does not add it twice.
    prompt_input_phase(p, a, keys, press_a, false, fired, 1300);
    ASSERT_EQ(fired.len(), 1u) << "already in the list";
    fired.clear();
    prompt_input_phase(p, a, keys, press_a, false, fired, 1400);
    EXPECT_TRUE(fired.is_empty()) << "a held button is not pressed again";
    prompt_input_phase(p, a, keys, idle, false, fired, 1500);
    prompt_input_phase(p, a, keys, press_a, false, fired, 1600);
    ASSERT_EQ(fired.len(), 1u);
    EXPECT_EQ(fired[0], 2u);

    // A key going down switches to keyboard, even while the pad rises in the same tick.
    keys.vk[0x45] = KEY_DOWN_BIT;
    fired.clear();
    prompt_input_phase(p, a, keys, idle, false, fired, 1700);
    EXPECT_EQ(p.input_mode, 0);
    // The key is let go for one tick so that at 1900 key and pad go down together.
    keys.vk[0x45] = 0;
    prompt_input_phase(p, a, keys, idle, false, fired, 1800);
    keys.vk[0x45] = KEY_DOWN_BIT;
    prompt_input_phase(p, a, keys, press_a, false, fired, 1900);
    EXPECT_EQ(p.input_mode, 0) << "keyboard wins a tie";

    // Past the offer's expiry the ActivePrompt goes, and A does nothing.
    keys.vk[0x45] = 0;
    fired.clear();
    // 5000 equals the expiry, so the prompt is already gone. A is released in this tick, which
    // makes the press at 5100 a real one and not a held button.
    prompt_input_phase(p, a, keys, idle, false, fired, 5000);
    prompt_input_phase(p, a, keys, press_a, false, fired, 5100);
    EXPECT_TRUE(fired.is_empty());
    EXPECT_TRUE(p.active.is_empty());
}

// Buttons here count from 0, so 13 is the last valid one. Two prompts may share an action, and the
// value returned is the index into r.prompts. A refusal adds a warning and no prompt.
TEST(PromptRegistry, APromptNeedsARegisteredActionAndOneOfTheFourteenButtons) {
    Registry r;
    register_action(r, "open", Vec<KeyCombo>(), ActionHandler());
    Option<usize> first = register_prompt(r, 0, 4, Vec<u32>());
    Option<usize> second = register_prompt(r, 0, 13, Vec<u32>());
    ASSERT_TRUE(first.is_some() && second.is_some());
    EXPECT_EQ(*first, 0u);
    EXPECT_EQ(*second, 1u);
    EXPECT_FALSE(register_prompt(r, 1, 4, Vec<u32>()).is_some()) << "no action 1";
    EXPECT_FALSE(register_prompt(r, 0, 14, Vec<u32>()).is_some()) << "past the 14 buttons";
    EXPECT_EQ(r.prompts.len(), 2u);
    EXPECT_EQ(r.warnings.len(), 2u);
}

// The style found at 1000 is kept for 2000 ms: at 2500 the new name goes unseen, at 3000 the slots
// are looked at again.
TEST(GlyphStyle, ASiblingGlyphModIsSeenAtTheNextCheckTwoSecondsOn) {
    TwoMods bus(1000);
    BusAttachment a0 = bus.at(0);
    PromptState p;
    EXPECT_EQ(current_glyph_style(p, a0, 1000), GLYPH_XBOX);
    write_fixed_field(bus.mem->slots[1].name, 48, "quarn-glyphs");
    bus.beat(1, 2500);
    EXPECT_EQ(current_glyph_style(p, a0, 2500), GLYPH_XBOX) << "checked 1500 ms ago: kept";
    EXPECT_EQ(current_glyph_style(p, a0, 3000), GLYPH_PLAYSTATION);
    BusAttachment off;
    // A fresh state, because p still remembers the PlayStation style.
    PromptState q;
    EXPECT_EQ(current_glyph_style(q, off, 3000), GLYPH_XBOX) << "not on the bus";
}
