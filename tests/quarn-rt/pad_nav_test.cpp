/*
 * Tests how pad states become menu presses and which source drives the menu. pad_nav compares each
 * state with what PadNavState remembers and returns the buttons pressed on that tick, adding
 * repeats and swallowing bounces after a release. select_pad_source keeps one active source in
 * PadSourceState and masks buttons that were held while another source drove. Both work on the
 * caller's millisecond clock, so the steps must be fed in time order to the same state object.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quarn-rt/pad_nav.h"

using namespace quarn_rt;

namespace {

constexpr PadButton UP = 0, DOWN = 1, A = 4;

PadState pad(uint16_t buttons, int16_t ly = 0) {
    PadState p;
    p.buttons = buttons;
    p.ly = ly;
    p.connected = 1;
    return p;
}

// Copies the result into a std::vector so that gtest can compare and print it; st carries the held
// buttons from call to call.
std::vector<PadButton> nav(PadNavState& st, const PadState& p, uint64_t ms) {
    base::Vec<PadButton> v = pad_nav(st, p, ms);
    return std::vector<PadButton>(v.begin(), v.end());
}

}  // namespace

TEST(PadNav, PressesRepeatsAndTheReleaseGuard) {
    struct Step {
        uint64_t ms;
        PadState p;
        std::vector<PadButton> pressed;
    };
    struct Case {
        const char* what;
        bool repeat_disabled;
        std::vector<Step> steps;
    };
    // The first repeat comes 350 ms after the press and later ones every 90 ms: 350, 440, 530. The
    // guard runs from the release: after one at 100, a press at 140 is swallowed, while 200 to 260
    // is 60 ms and counts. In the last case Up, pressed at 16, repeats at 366 but A does not.
    const Case cases[] = {
        {"Down held repeats at 350, 440 and 530 ms",
         false,
         {{0, pad(PAD_DOWN), {DOWN}}, {349, pad(PAD_DOWN), {}}, {350, pad(PAD_DOWN), {DOWN}}, {439, pad(PAD_DOWN), {}},
          {440, pad(PAD_DOWN), {DOWN}}, {530, pad(PAD_DOWN), {DOWN}}, {531, pad(PAD_DOWN), {}}}},
        {"A held never repeats", false, {{0, pad(PAD_A), {A}}, {350, pad(PAD_A), {}}, {2000, pad(PAD_A), {}}}},
        {"A pressed again 40 ms after its release gives nothing, 60 ms after a press",
         false,
         {{0, pad(PAD_A), {A}}, {100, pad(0), {}}, {140, pad(PAD_A), {}}, {200, pad(0), {}}, {260, pad(PAD_A), {A}}}},
        {"a re-press inside the guard is held without repeat",
         false,
         {{0, pad(PAD_DOWN), {DOWN}}, {100, pad(0), {}}, {120, pad(PAD_DOWN), {}}, {900, pad(PAD_DOWN), {}}}},
        {"repeat switched off", true, {{0, pad(PAD_DOWN), {DOWN}}, {350, pad(PAD_DOWN), {}}, {1000, pad(PAD_DOWN), {}}}},
        {"the stick past the threshold presses Up; two buttons at once in button order",
         false,
         {{0, pad(0, 16000), {}}, {16, pad(PAD_A, 16001), {UP, A}}, {366, pad(PAD_A, 20000), {UP}}}},
    };
    for (const Case& c : cases) {
        PadNavState st;
        st.repeat_disabled = c.repeat_disabled;
        for (const Step& s : c.steps) EXPECT_EQ(nav(st, s.p, s.ms), s.pressed) << c.what << " at " << s.ms;
    }

    // A reset makes held buttons quiet and clears the release records.
    PadNavState st;
    nav(st, pad(PAD_A), 0);
    nav(st, pad(0), 100);
    // Down is already held here, so the tick at 1000 lies far beyond the 350 ms repeat delay and
    // still must give nothing.
    pad_nav_reset(st, pad(PAD_DOWN));
    EXPECT_EQ(nav(st, pad(PAD_DOWN), 110), std::vector<PadButton>{}) << "held at the reset: no press";
    EXPECT_EQ(nav(st, pad(PAD_DOWN), 1000), std::vector<PadButton>{}) << "and no repeat";
    EXPECT_EQ(nav(st, pad(PAD_A | PAD_DOWN), 1010), std::vector<PadButton>{A}) << "A's release record was cleared";
}

TEST(PadNav, SourceSelectionWithTheKeyboardBusyAndTheIdleHold) {
    // Both parts are connected even with no buttons, so 0 means a pad at rest rather than a
    // missing one.
    auto sample = [](uint16_t game_pad, uint16_t xinput, bool busy) {
        InputSample s;
        s.game_pad = pad(game_pad);
        s.xinput = pad(xinput);
        s.keyboard_busy = busy ? 1 : 0;
        return s;
    };
    PadSourceState st;
    // Keyboard busy: only XInput drives; the game pad's A held meanwhile stays masked.
    EXPECT_EQ(select_pad_source(st, sample(PAD_A, PAD_B, true), 0).buttons, PAD_B);
    EXPECT_EQ(st.active, PAD_SOURCE_XINPUT);
    // Idle time counts from this first resting tick at 16, not from the last press at 0, so the
    // source is dropped at 136.
    EXPECT_EQ(select_pad_source(st, sample(PAD_A, 0, false), 16).buttons, 0) << "XInput idle: its timer starts";
    EXPECT_EQ(st.masked_buttons, PAD_A);
    EXPECT_EQ(select_pad_source(st, sample(PAD_A, 0, false), 100).buttons, 0);
    EXPECT_EQ(st.active, PAD_SOURCE_XINPUT) << "idle for 84 ms: the source stays";
    EXPECT_EQ(select_pad_source(st, sample(PAD_A, 0, false), 136).buttons, 0) << "A is still masked";
    EXPECT_EQ(st.active, PAD_SOURCE_NONE) << "idle for 120 ms: dropped";
    select_pad_source(st, sample(0, 0, false), 150);
    EXPECT_EQ(st.masked_buttons, 0) << "released: unmasked";
    // Without the mask, A held since before the switch would have acted as a new press at 136.
    // Only this press after a release at 150 counts, and it makes the game pad active on the same
    // tick.
    PadState r = select_pad_source(st, sample(PAD_A, 0, false), 166);
    EXPECT_EQ(r.buttons, PAD_A);
    EXPECT_EQ(st.active, PAD_SOURCE_GAME_PAD);

    // The active game pad keeps the menu while it rests; XInput takes over after 120 ms idle.
    select_pad_source(st, sample(0, 0, false), 200);
    EXPECT_EQ(select_pad_source(st, sample(0, PAD_Y, false), 300).buttons, 0) << "game pad still active";
    EXPECT_EQ(select_pad_source(st, sample(0, PAD_Y, false), 320).buttons, PAD_Y);
    EXPECT_EQ(st.active, PAD_SOURCE_XINPUT);

    // With the keyboard busy a game-pad source does not drive the menu.
    PadSourceState g;
    select_pad_source(g, sample(PAD_X, 0, false), 0);
    ASSERT_EQ(g.active, PAD_SOURCE_GAME_PAD);
    // The game pad was active one tick earlier and still holds X, yet a busy keyboard silences it
    // at once, without waiting for the idle time.
    EXPECT_EQ(select_pad_source(g, sample(PAD_X, 0, true), 16).buttons, 0);
    PadState none = select_pad_source(g, InputSample{}, 20);
    EXPECT_EQ(none.connected, 0) << "no part connected";
}
