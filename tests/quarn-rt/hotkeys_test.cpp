/*
 * Tests how key combinations fire hotkeys and where the key state comes from. The first half feeds
 * made-up snapshots and times to a HotkeyTracker, which remembers between ticks what was held and
 * when it was let go. The second half builds real snapshots: with the game's window in front they
 * come from the asynchronous key state, otherwise from the game's own key buffer. The fake
 * keyboard is reached through the global g_kb, which FakeWindows sets for its lifetime.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "brennik/game_fixture.h"
#include "fake_windows.h"
#include "quarn-rt/hotkeys.h"
#include "quarn-rt/key_state.h"
#include "key_snapshot.h"
#include "quarn-rt/keys.h"
#include "support/test_host.h"
#include "quarn-rt/game/input.h"

using namespace quarn_rt;
using namespace quarn_rt::game;

namespace {

KeyCombo combo(const char* text) {
    auto r = parse_key_combo(base::Str(text));
    // EXPECT does not stop the test, so a text that fails to parse is reported here and an empty
    // combination is returned in place of a missing value.
    EXPECT_TRUE(r.is_ok()) << text;
    return r.is_ok() ? r.value() : KeyCombo{};
}

// Virtual keys used below.
constexpr uint8_t SHIFT = 0x10, CTRL = 0x11, ALT = 0x12, LSHIFT = 0xA0, RCTRL = 0xA3, LALT = 0xA4;
constexpr uint8_t F2 = 0x71, F5 = 0x74, F6 = 0x75, KEY_R = 0x52;

// One tick: its time, the virtual keys down, and the indices of the bindings expected to fire.
struct Step {
    uint64_t ms;
    std::vector<uint8_t> down;
    std::vector<size_t> fired;
};
// Each inner list of bindings is one hotkey with its alternative combinations; its position is the
// index used in Step::fired.
struct Case {
    const char* what;
    std::vector<std::vector<const char*>> bindings;
    std::vector<Step> steps;
};

}  // namespace

TEST(Hotkeys, FiringRulesStepByStep) {
    test_host::install();
    // A swallowed press still counts as held. In the 50 ms case both keys are released at 10; F6
    // returns at 59, 49 ms later, and is swallowed, so at 60 it stays silent while F5 fires. In
    // the last case now is 400 and the release 600: an unsigned difference would wrap to a huge
    // value and wrongly look past the guard.
    const Case cases[] = {
        {"a held combination fires once, on the tick it goes down",
         {{"Ctrl+F5"}},
         {{0, {}, {}}, {16, {CTRL}, {}}, {32, {CTRL, F5}, {0}}, {48, {CTRL, F5}, {}}, {64, {CTRL, F5}, {}}}},
        {"extra modifiers make the combination not held",
         {{"Ctrl+F5"}},
         {{0, {CTRL, SHIFT, F5}, {}}, {16, {CTRL, F5, ALT}, {}}, {32, {F5}, {}}}},
        {"a press 30 ms after the release is swallowed (and held); one 60 ms after fires",
         {{"Ctrl+F5"}},
         {{0, {CTRL, F5}, {0}}, {100, {}, {}}, {130, {CTRL, F5}, {}}, {140, {CTRL, F5}, {}}, {150, {}, {}},
          {210, {CTRL, F5}, {0}}}},
        {"the guard ends at 50 ms: 49 ms is swallowed, 50 ms fires",
         {{"F6"}, {"F5"}},
         {{0, {F5, F6}, {0, 1}}, {10, {}, {}}, {59, {F6}, {}}, {60, {F6, F5}, {1}}}},
        {"left and right modifier codes count as the modifier",
         {{"Ctrl+F5"}, {"Shift+Alt+R"}},
         {{0, {RCTRL, F5}, {0}}, {16, {}, {}}, {100, {LSHIFT, LALT, KEY_R}, {1}}}},
        {"any combination of a binding fires it; switching between them while one is held does not",
         {{"F6", "Shift+F2"}},
         {{0, {SHIFT, F2}, {0}}, {16, {F6}, {}}, {32, {F6, F5}, {}}, {100, {}, {}}, {200, {F6}, {0}}}},
        {"bindings sharing a combination fire together, in binding order; an empty one never fires",
         {{"F6"}, {}, {"F6"}},
         {{0, {F6}, {0, 2}}}},
        {"a lone modifier binding is that modifier alone",
         {{"Ctrl"}},
         {{0, {CTRL, SHIFT}, {}}, {16, {CTRL}, {0}}, {100, {}, {}}, {200, {RCTRL}, {0}}}},
        {"a release stamped after now (clock going back) still guards",
         {{"F5"}},
         {{500, {F5}, {0}}, {600, {}, {}}, {400, {F5}, {}}}},
    };
    for (const Case& c : cases) {
        // A new tracker for each case keeps held keys and release times from leaking into the next
        // one.
        HotkeyTracker t;
        for (const auto& b : c.bindings) {
            std::vector<KeyCombo> combos;
            for (const char* text : b) combos.push_back(combo(text));
            hotkey_add_binding(t, base::CSpan<KeyCombo>(combos.data(), combos.size()));
        }
        for (const Step& s : c.steps) {
            // Each call also updates the tracker, so the steps have to run in order and once each.
            base::Vec<base::usize> got = hotkeys_fired(t, snapshot_of(s.down), s.ms);
            std::vector<size_t> fired(got.begin(), got.end());
            EXPECT_EQ(fired, s.fired) << c.what << ", at " << s.ms << " ms";
        }
    }
}

TEST(Hotkeys, KeyDownAndComboHeld) {
    test_host::install();
    KeySnapshot s = snapshot_of({0xA1, 0x74});  // right Shift, F5
    EXPECT_TRUE(key_down(s, KEY_SHIFT));
    EXPECT_FALSE(key_down(s, KEY_CTRL));
    // Key numbers and virtual-key codes are separate numberings: KEY_F1 + 4 is F5, whose virtual
    // key is 0x74.
    EXPECT_TRUE(key_down(s, KEY_F1 + 4));
    EXPECT_FALSE(key_down(s, KEY_F1 + 5));
    EXPECT_TRUE(combo_held(combo("Shift+F5"), s));
    // Modifiers must match exactly: with Shift down, plain F5 is not held, just as a missing Ctrl
    // fails the next line.
    EXPECT_FALSE(combo_held(combo("F5"), s));
    EXPECT_FALSE(combo_held(combo("Ctrl+Shift+F5"), s));
    s.vk[0x74] = 0x7F;  // only bit 7 means down
    EXPECT_FALSE(key_down(s, KEY_F1 + 4));
}

// ---- the snapshot through the window functions and the game's key buffer ----

namespace {

struct FakeKeyboard {
    uint8_t async[256] = {};  // bit 7: down, bit 0: pressed since the last query
    uint64_t queries = 0;
    // Start values outside the range of key codes, so the first query replaces both.
    int min_vk = 1000, max_vk = -1;
    void* foreground = reinterpret_cast<void*>(0x1234);
    uint32_t window_process = 4242;
};
// The fakes get no context argument, so they find the keyboard through this pointer. It must be
// set before any of them is called.
FakeKeyboard* g_kb = nullptr;

__attribute__((ms_abi)) int16_t fake_get_async_key_state(int32_t vk) {
    g_kb->queries++;
    g_kb->min_vk = std::min(g_kb->min_vk, vk);
    g_kb->max_vk = std::max(g_kb->max_vk, vk);
    uint8_t v = g_kb->async[vk & 0xFF];
    // Moves the down flag from bit 7 of the stored byte to bit 15 of the result, where the Windows
    // function reports it; the tapped flag stays in bit 0.
    return int16_t(((v & 0x80) ? 0x8000 : 0) | (v & 1));
}
__attribute__((ms_abi)) void* fake_get_foreground_window() { return g_kb->foreground; }
__attribute__((ms_abi)) uint32_t fake_get_window_thread_process_id(void* window, uint32_t* pid) {
    // A window other than the foreground one gets thread 0 and leaves pid unwritten.
    if (window != g_kb->foreground) return 0;
    if (pid) *pid = g_kb->window_process;
    return 77;
}
// Equal to the default window_process, so the game counts as focused unless a test changes that.
__attribute__((ms_abi)) uint32_t fake_get_current_process_id() { return 4242; }
__attribute__((ms_abi)) int fake_other() { return 0; }

// kernelbase.dll and user32.dll with the thirteen table functions, the keyboard ones faked.
class FakeWindows {
public:
    FakeWindows() {
        fake_windows::forget_all();
        // g_kb points into this object, so a FakeWindows must stay where it was built.
        g_kb = &kb;
        // Each table entry needs some function behind it, and the ones without a keyboard fake get
        // fake_other. The first seven names go to kernelbase and the rest to user32, so this loop
        // depends on the order of WIN32_TABLE_NAMES.
        for (size_t i = 0; i < WIN32_TABLE_COUNT; i++) {
            std::string name(WIN32_TABLE_NAMES[i].ptr, WIN32_TABLE_NAMES[i].len);
            const void* fn = (void*)&fake_other;
            if (name == "GetAsyncKeyState") fn = (void*)&fake_get_async_key_state;
            if (name == "GetForegroundWindow") fn = (void*)&fake_get_foreground_window;
            if (name == "GetWindowThreadProcessId") fn = (void*)&fake_get_window_thread_process_id;
            if (name == "GetCurrentProcessId") fn = (void*)&fake_get_current_process_id;
            (i < 7 ? kernelbase : user32).export_fn(name, fn);
        }
        kernelbase.build();
        user32.build();
        loader.add(u"KERNELBASE.dll", kernelbase.base());
        loader.add(u"USER32.dll", user32.base());
        loader.install();
    }
    ~FakeWindows() {
        // Comes before g_kb is cleared, since the fakes read through that pointer without a null
        // check.
        fake_windows::forget_all();
        g_kb = nullptr;
    }
    FakeKeyboard kb;

private:
    fake_windows::Image kernelbase, user32;
    fake_windows::Loader loader;
};

// Any non-zero byte is listed, not just those with bit 7 set, so a stray tapped bit left in a
// snapshot would show up here.
std::vector<int> down_codes(const KeySnapshot& s) {
    std::vector<int> out;
    for (int vk = 0; vk < 256; vk++)
        if (s.vk[vk]) out.push_back(vk);
    return out;
}

// Lays out the game's two 256-byte key tables one after the other. The second uses 0x81 where the
// first uses 0x80, so a test can tell which half was read and whether its bytes were changed.
void plant_game_keys(game_fixture::GameImage& g, uint32_t index, const std::vector<uint8_t>& first,
                     const std::vector<uint8_t>& second) {
    uint8_t buffer[512] = {};
    for (uint8_t vk : first) buffer[vk] = 0x80;
    for (uint8_t vk : second) buffer[256 + vk] = 0x81;
    game_fixture::put_bytes(g.at(GAME_KEY_BUFFER), buffer, sizeof buffer);
    game_fixture::put<uint32_t>(g.at(GAME_KEY_BUFFER_INDEX), index);
}

}  // namespace

TEST(KeySnapshot, FocusedAsksTheAsynchronousKeyStateOfCodes8To254) {
    test_host::install();
    game_fixture::GameImage g;
    // A key planted in the game's buffer; its absence from the result below shows that the buffer
    // is not used while the game has focus.
    plant_game_keys(g, 0, {0x41}, {});
    FakeWindows w;
    w.kb.async[0x74] = 0x80;
    w.kb.async[0xA2] = 0x81;
    w.kb.async[0x42] = 0x01;  // tapped between two queries, up now: not down
    w.kb.async[0x05] = 0x80;  // below the queried range
    w.kb.async[0xFF] = 0x80;  // above it
    ASSERT_TRUE(game_window_focused());
    KeySnapshot s = key_snapshot();
    EXPECT_EQ(down_codes(s), (std::vector<int>{0x74, 0xA2}));
    EXPECT_EQ(s.vk[0x74], 0x80);
    // 254 - 8 + 1 = 247, so each code in the range is asked for exactly once.
    EXPECT_EQ(w.kb.queries, 247u);
    EXPECT_EQ(w.kb.min_vk, 8);
    EXPECT_EQ(w.kb.max_vk, 254);
}

TEST(KeySnapshot, AnotherWindowInFrontReadsTheGamesOwnKeyBuffer) {
    test_host::install();
    game_fixture::GameImage g;
    FakeWindows w;
    w.kb.async[0x74] = 0x80;  // F5 down for Windows, typed into the other window
    w.kb.window_process = 999;
    plant_game_keys(g, 0, {0x41, 0x11}, {0x42});
    EXPECT_FALSE(game_window_focused());
    EXPECT_EQ(down_codes(key_snapshot()), (std::vector<int>{0x11, 0x41})) << "index 0: the first half";
    EXPECT_EQ(w.kb.queries, 0u);
    // The index is a running number, and its lowest bit picks the half: 7 is odd, so the second.
    game_fixture::put<uint32_t>(g.at(GAME_KEY_BUFFER_INDEX), 7);
    KeySnapshot s = key_snapshot();
    EXPECT_EQ(down_codes(s), (std::vector<int>{0x42})) << "odd index: the second half";
    EXPECT_EQ(s.vk[0x42], 0x81) << "the game's bytes as they are";

    w.kb.foreground = nullptr;
    EXPECT_FALSE(game_window_focused()) << "no foreground window";
    EXPECT_EQ(down_codes(key_snapshot()), (std::vector<int>{0x42}));

    // The buffer's address holds for one game build only. With a different timestamp the snapshot
    // is left empty instead of being filled from an unrelated address.
    QUARN_LINK.game_timestamp = 0x12345678;
    EXPECT_TRUE(down_codes(key_snapshot()).empty()) << "another game build: nothing read, all up";
}

TEST(KeySnapshot, WithoutTheWindowFunctionsTheGameBufferServes) {
    test_host::install();
    game_fixture::GameImage g;
    fake_windows::forget_all();  // no loaded modules: the table is unavailable
    plant_game_keys(g, 1, {}, {0x75});
    // Focus that cannot be determined counts as not focused, and that is what sends the snapshot
    // to the game's buffer.
    EXPECT_FALSE(game_window_focused());
    EXPECT_EQ(down_codes(key_snapshot()), (std::vector<int>{0x75}));
    fake_windows::forget_all();
}
