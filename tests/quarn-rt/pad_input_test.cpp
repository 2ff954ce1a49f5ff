/*
 * Tests the path from raw pad readings to one PadState: conversion of GameInput and game-record
 * values, folding of the XInput users, merging of the sources, then the timer that fires on a held
 * chord. The conversions and folds are called with plain values, while the reading tests run
 * against fake vtables, module images and a game image. XInput resolution is remembered between
 * polls, so the tests that poll call pad_input_forget first, directly or through FakeSystem. Fakes
 * called through bare function pointers reach their state through globals such as g_pads and
 * g_reading.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "brennik/game_fixture.h"
#include "fake_windows.h"
#include "quarn-rt/pad_chord_timer.h"
#include "quarn-rt/pad_input.h"
#include "support/test_host.h"
#include "quarn-rt/game/input.h"

using namespace quarn_rt;
using namespace quarn_rt::game;

namespace {

PadState pad(uint16_t buttons, int16_t lx = 0, int16_t ly = 0, uint8_t lt = 0, uint8_t rt = 0) {
    PadState p;
    p.buttons = buttons;
    p.lx = lx;
    p.ly = ly;
    p.lt = lt;
    p.rt = rt;
    p.connected = 1;
    return p;
}

}  // namespace

TEST(PadInput, ButtonActiveByBitOrStickPastTheThreshold) {
    struct Case {
        PadState p;
        PadButton b;
        bool active;
    };
    // The threshold is strict on both sides: 16001 presses and 16000 does not. Positive y is
    // button 0 (up) and negative x is button 2 (left). Button 14 lies past the last mapped one, so
    // it stays inactive even with all 16 bits set.
    const Case cases[] = {
        {pad(0, 0, 16001), 0, true},    {pad(0, 0, 16000), 0, false}, {pad(0, 0, -16001), 1, true},
        {pad(0, 0, -16000), 1, false},  {pad(0, -16001, 0), 2, true}, {pad(0, 16001, 0), 3, true},
        {pad(0, 16001, 0), 2, false},   {pad(0, 0, 32767), 4, false},  // sticks move only the directions
        {pad(PAD_A), 4, true},          {pad(PAD_A), 5, false},       {pad(PAD_R3), 13, true},
        {pad(PAD_VIEW), 11, true},      {pad(PAD_MENU), 10, true},    {pad(0xFFFF), 14, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pad_button_active(c.p, c.b), c.active)
            << "button " << int(c.b) << " buttons " << c.p.buttons << " lx " << c.p.lx << " ly " << c.p.ly;
    // The position in this array is the PadButton number, so reordering it changes what each
    // number means to the menu code.
    const uint16_t masks[14] = {PAD_UP, PAD_DOWN, PAD_LEFT, PAD_RIGHT, PAD_A,    PAD_B,    PAD_X,
                                PAD_Y,  PAD_LB,   PAD_RB,   PAD_MENU,  PAD_VIEW, PAD_L3,   PAD_R3};
    for (uint8_t b = 0; b < 14; b++) EXPECT_EQ(pad_button_mask(b), masks[b]);
}

TEST(PadInput, SourcesFoldButtonsAxesByMagnitudeAndTriggersByMaximum) {
    // XInput users: a later user's axis wins only when strictly larger.
    PadState x;
    // The initialiser runs buttons, left trigger, right trigger, then the left stick. Here lx goes
    // to 5000, keeps it at the -5000 tie and ends at -6000; ly keeps -9000 against 9000 and 100;
    // the triggers end at 30 and 200.
    xinput_fold(x, XInputGamepad{PAD_A, 10, 200, 5000, -9000, 1, 1});
    xinput_fold(x, XInputGamepad{PAD_LB, 30, 100, -5000, 9000, 2, 2});
    xinput_fold(x, XInputGamepad{0, 0, 0, -6000, 100, 0, 0});
    EXPECT_EQ(x, pad(PAD_A | PAD_LB, -6000, -9000, 30, 200));

    InputSample s;
    s.xinput = pad(PAD_A, 100, -200);
    s.gameinput = pad(PAD_B, -100, 300, 50, 0);  // lx ties: the current stays
    // Magnitudes are compared but the sign is kept: ly goes from -200 to 300 and then to -301.
    s.game_pad = pad(PAD_VIEW, 0, -301);
    EXPECT_EQ(merge_pad_sources(s), pad(PAD_A | PAD_B | PAD_VIEW, 100, -301, 50, 0));
    s.keyboard_busy = 1;
    EXPECT_EQ(merge_pad_sources(s), pad(PAD_A, 100, -200)) << "keyboard busy: XInput alone";
    s.keyboard_busy = 0;
    // An absent part differs from a default PadState: the first has no reading at all, the second
    // is a reading of zeros with connected 0, which is what XInput gives when nobody is connected.
    s.gameinput = absent_pad();
    s.game_pad = absent_pad();
    s.xinput = PadState{};
    EXPECT_EQ(merge_pad_sources(s).connected, 0) << "absent parts add nothing, not even connected";
}

TEST(PadInput, GameInputAndGamePadConversions) {
    struct Case {
        uint32_t gi_buttons;
        uint16_t xinput;
    };
    // The last row sets bits 14 and 15, which lie above the mapped buttons and must be dropped.
    const Case buttons[] = {{0x1, PAD_MENU},   {0x2, PAD_VIEW},  {0x4, PAD_A},      {0x8, PAD_B},
                            {0x10, PAD_X},     {0x20, PAD_Y},    {0x40, PAD_UP},    {0x80, PAD_DOWN},
                            {0x100, PAD_LEFT}, {0x200, PAD_RIGHT}, {0x400, PAD_LB}, {0x800, PAD_RB},
                            {0x1000, PAD_L3},  {0x2000, PAD_R3}, {0xC000, 0}};
    for (const Case& c : buttons) {
        GameInputGamepad g{};
        g.buttons = c.gi_buttons;
        EXPECT_EQ(gameinput_convert(g).buttons, c.xinput) << c.gi_buttons;
    }
    // Values are clamped before scaling and the fraction is cut off: a trigger of 0.5 gives 127.5
    // and so 127, 7.0 counts as 1 and gives 255, and a stick at -2.0 gives -32767, not -32768.
    GameInputGamepad g{0, 0.5f, 7.0f, 1.5f, -2.0f, 0.0f, 0.0f};
    PadState p = gameinput_convert(g);
    EXPECT_EQ(p.lx, 32767);
    EXPECT_EQ(p.ly, -32767);
    EXPECT_EQ(p.lt, 127);
    EXPECT_EQ(p.rt, 255);
    EXPECT_EQ(p.connected, 1);
    // Triggers clamp at 0 from below. Negative sticks are cut towards zero: -0.25 * 32767 is
    // -8191.75, which becomes -8191.
    g = GameInputGamepad{0, -1.0f, 0.0f, -0.25f, 0.999f, 0, 0};
    p = gameinput_convert(g);
    EXPECT_EQ(p.lt, 0);
    EXPECT_EQ(p.lx, -8191);
    EXPECT_EQ(p.ly, 32734);

    // The game's button word, bit n to XInput.
    const Case game[] = {{1u << 2, PAD_LB}, {1u << 3, PAD_RB},   {1u << 4, PAD_Y},     {1u << 5, PAD_B},
                         {1u << 6, PAD_A},  {1u << 7, PAD_X},    {1u << 8, PAD_VIEW},  {1u << 9, PAD_L3},
                         {1u << 10, PAD_R3}, {1u << 11, PAD_MENU}, {1u << 12, PAD_UP}, {1u << 13, PAD_RIGHT},
                         {1u << 14, PAD_DOWN}, {1u << 15, PAD_LEFT}, {0xFFFF0003u, 0}};
    // Bits 0, 1 and 16 to 31 belong to no XInput button, which the 0xFFFF0003 row checks in one
    // go.
    for (const Case& c : game) EXPECT_EQ(game_pad_buttons(c.gi_buttons), c.xinput) << c.gi_buttons;
    // Infinity is not clamped like 3.0 but read as 0, as NaN is, so a broken float cannot push the
    // stick to its end.
    EXPECT_EQ(game_pad_axis(NAN), 0);
    EXPECT_EQ(game_pad_axis(INFINITY), 0);
    EXPECT_EQ(game_pad_axis(-INFINITY), 0);
    EXPECT_EQ(game_pad_axis(3.0f), 32767);
    EXPECT_EQ(game_pad_axis(-0.5f), -16383);
}

// ---- GameInput's interfaces ----

namespace {

// The vtable pointer has to stay the first member, because a caller through the interface reads
// the table's address from the object's first word. The result fields steer the fakes; kind,
// device and releases record what the caller did.
struct FakeGameInput {
    void** vtable;
    int32_t reading_result = 0;
    bool has_reading = true;
    bool gamepad_result = true;
    uint32_t kind = 0;
    // Starts as a non-null value so that finding nullptr later proves the caller passed it.
    void* device = reinterpret_cast<void*>(1);
    int releases = 0;
};
struct FakeReading {
    void** vtable;
    // Lets the reading's methods, which receive only the reading, find the switches and the
    // release counter.
    FakeGameInput* owner;
};
FakeReading g_reading;
// Both tables are just long enough for the highest slot used, 4 here and 22 below. Unfilled slots
// are null, so a call through a wrong slot crashes instead of passing unnoticed.
void* g_gi_vtable[5];
void* g_reading_vtable[23];

// ms_abi makes the fake take its arguments by the Windows x64 convention; a build whose default is
// System V would look for them in other registers.
__attribute__((ms_abi)) int32_t fake_get_current_reading(void* self, uint32_t kind, void* device, void** reading) {
    auto* gi = static_cast<FakeGameInput*>(self);
    gi->kind = kind;
    gi->device = device;
    g_reading.owner = gi;
    *reading = gi->has_reading ? &g_reading : nullptr;
    // The out pointer is filled even when the result is a failure, so the test can tell whether
    // the caller checks the result before it uses the reading.
    return gi->reading_result;
}
__attribute__((ms_abi)) bool fake_get_gamepad_state(void* self, GameInputGamepad* st) {
    auto* r = static_cast<FakeReading*>(self);
    *st = GameInputGamepad{0x4 | 0x400, 0.0f, 1.0f, 0.5f, -0.5f, 0, 0};
    return r->owner->gamepad_result;
}
__attribute__((ms_abi)) uint32_t fake_release(void* self) { return ++static_cast<FakeReading*>(self)->owner->releases; }

}  // namespace

TEST(PadInput, GameInputReadingThroughItsInterfaces) {
    g_gi_vtable[4] = (void*)&fake_get_current_reading;
    g_reading_vtable[2] = (void*)&fake_release;
    g_reading_vtable[22] = (void*)&fake_get_gamepad_state;
    g_reading.vtable = g_reading_vtable;
    FakeGameInput gi;
    gi.vtable = g_gi_vtable;
    // Status 4 goes with a usable reading. A false gamepad answer, a failing result and a missing
    // reading all give 3 and an absent pad.
    uint8_t status = 0;
    PadState p = gameinput_read(reinterpret_cast<uint64_t>(&gi), status);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(p, pad(PAD_A | PAD_LB, 16383, -16383, 0, 255));
    EXPECT_EQ(gi.kind, 0x40000u) << "the gamepad kind";
    EXPECT_EQ(gi.device, nullptr) << "no device";
    EXPECT_EQ(gi.releases, 1) << "the reading is released";

    gi.gamepad_result = false;
    EXPECT_FALSE(pad_present(gameinput_read(reinterpret_cast<uint64_t>(&gi), status)));
    EXPECT_EQ(status, 3);
    EXPECT_EQ(gi.releases, 2) << "released after a false answer too";

    // As int32_t this is negative, which is how an HRESULT signals failure. The fake still hands
    // out a reading, and the release count must stay at 2.
    gi.reading_result = int32_t(0x80004005);
    EXPECT_FALSE(pad_present(gameinput_read(reinterpret_cast<uint64_t>(&gi), status)));
    EXPECT_EQ(status, 3);
    gi.reading_result = 0;
    gi.has_reading = false;
    EXPECT_FALSE(pad_present(gameinput_read(reinterpret_cast<uint64_t>(&gi), status)));
    EXPECT_EQ(status, 3);
    EXPECT_EQ(gi.releases, 2) << "nothing to release without a reading";
    EXPECT_EQ(std::string(gameinput_status_text(4).ptr, 7), "reading");
}

// ---- XInput found among the loaded modules or loaded ----

namespace {

// State behind the XInput and LoadLibraryW fakes: tests set the users, the connected flags and the
// load answer, then read back the query count and the requested names.
struct FakePads {
    XInputGamepad users[4] = {};
    bool connected[4] = {};
    int queries = 0;
    std::vector<std::u16string> loads;
    uint64_t load_answer_for_13 = 0;
};
FakePads* g_pads = nullptr;

__attribute__((ms_abi)) uint32_t fake_xinput_get_state(uint32_t user, XInputState* st) {
    g_pads->queries++;
    // The range check comes first so that a user above 3 never indexes the arrays. The query has
    // been counted by then, so refused users show up in queries too.
    if (user > 3 || !g_pads->connected[user]) return 1167;  // not connected
    st->packet = 1;
    st->pad = g_pads->users[user];
    return 0;
}
__attribute__((ms_abi)) void* fake_load_library_w(const uint16_t* name) {
    std::u16string n;
    for (const uint16_t* p = name; *p; p++) n.push_back(char16_t(*p));
    g_pads->loads.push_back(n);
    // Other names are recorded and get null, which forces the caller on to its next candidate.
    // With load_answer_for_13 at 0 this one fails as well.
    return n == u"xinput1_3.dll" ? reinterpret_cast<void*>(g_pads->load_answer_for_13) : nullptr;
}
__attribute__((ms_abi)) void* fake_foreground() { return reinterpret_cast<void*>(0x1234); }
// Reports the same process id as fake_pid, which puts the game's own window in front; XInput is
// read only under that condition.
__attribute__((ms_abi)) uint32_t fake_window_pid(void*, uint32_t* pid) {
    *pid = 4242;
    return 1;
}
__attribute__((ms_abi)) uint32_t fake_pid() { return 4242; }
// Stands in for the remaining names of the Win32 table, so that each of them resolves to something
// callable.
__attribute__((ms_abi)) int fake_nothing() { return 0; }

// kernelbase.dll and user32.dll (the game's window in front), with LoadLibraryW.
class FakeSystem {
public:
    // Earlier results are dropped before the new images exist, because a remembered address would
    // point into another test's image.
    FakeSystem() {
        fake_windows::forget_all();
        pad_input_forget();
        g_pads = &pads;
        // The split depends on the table's order: entries 0 to 6 are exported by kernelbase, the
        // rest by user32.
        for (size_t i = 0; i < WIN32_TABLE_COUNT; i++) {
            std::string name(WIN32_TABLE_NAMES[i].ptr, WIN32_TABLE_NAMES[i].len);
            const void* fn = (void*)&fake_nothing;
            if (name == "GetForegroundWindow") fn = (void*)&fake_foreground;
            if (name == "GetWindowThreadProcessId") fn = (void*)&fake_window_pid;
            if (name == "GetCurrentProcessId") fn = (void*)&fake_pid;
            (i < 7 ? kernelbase : user32).export_fn(name, fn);
        }
        kernelbase.export_fn("LoadLibraryW", (void*)&fake_load_library_w);
        kernelbase.build();
        user32.build();
        // The XInput image is built but not added to the loader. Each test decides whether it
        // counts as already loaded or is reached only through LoadLibraryW, and calls
        // loader.install() itself once its modules are added.
        xinput.export_fn("XInputGetState", (void*)&fake_xinput_get_state);
        xinput.build();
        pads.load_answer_for_13 = xinput.base();
        loader.add(u"KERNELBASE.dll", kernelbase.base());
        loader.add(u"USER32.dll", user32.base());
    }
    // The images die with this object, so the addresses resolved from them must be forgotten along
    // with it.
    ~FakeSystem() {
        fake_windows::forget_all();
        pad_input_forget();
        g_pads = nullptr;
    }
    FakePads pads;
    fake_windows::Image kernelbase, user32, xinput;
    fake_windows::Loader loader;
};

}  // namespace

TEST(PadInput, PollFoldsTheFourXInputUsersOfTheFirstLoadedModule) {
    test_host::install();
    FakeSystem w;
    // The odd capitals are deliberate input: the module must be found although its name is spelled
    // xinput9_1_0.dll in the load list.
    w.loader.add(u"XInput9_1_0.DLL", w.xinput.base());
    w.loader.install();
    w.pads.connected[1] = w.pads.connected[3] = true;
    w.pads.users[1] = XInputGamepad{PAD_A, 0, 90, 20000, 100, 0, 0};
    w.pads.users[3] = XInputGamepad{PAD_B, 40, 10, -300, -12000, 0, 0};
    EXPECT_EQ(pad_poll(0), pad(PAD_A | PAD_B, 20000, -12000, 40, 90));
    // One poll asks all four users, including the two that are not connected.
    EXPECT_EQ(w.pads.queries, 4) << "users 0 to 3";
    EXPECT_TRUE(w.pads.loads.empty()) << "a loaded module serves without loading any";
    EXPECT_EQ(xinput_state(), 2);
    w.pads.connected[1] = w.pads.connected[3] = false;
    EXPECT_EQ(pad_poll(0), PadState{}) << "nobody connected: zeros, connected 0";
}

TEST(PadInput, PollLoadsTheModulesInOrderWhenNoneIsLoaded) {
    test_host::install();
    FakeSystem w;
    w.loader.install();
    w.pads.connected[0] = true;
    w.pads.users[0] = XInputGamepad{PAD_Y, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(pad_poll(0).buttons, PAD_Y);
    // The first two names get null and the third gets the image, so the list shows the whole
    // search order.
    EXPECT_EQ(w.pads.loads, (std::vector<std::u16string>{u"xinput1_4.dll", u"xinput9_1_0.dll", u"xinput1_3.dll"}));
    pad_poll(0);
    EXPECT_EQ(w.pads.loads.size(), 3u) << "resolved once per process";
}

// The inner blocks destroy one FakeSystem before the next part begins, which resets the remembered
// XInput state from unavailable (3) back to unresolved (0).
TEST(PadInput, PollWithoutXInputOrWithoutFocusReadsZeros) {
    test_host::install();
    {
        FakeSystem w;
        w.pads.load_answer_for_13 = 0;
        w.loader.install();
        EXPECT_EQ(pad_poll(0), PadState{});
        EXPECT_EQ(xinput_state(), 3) << "unavailable";
        EXPECT_EQ(w.pads.loads.size(), 3u);
        pad_poll(0);
        EXPECT_EQ(w.pads.loads.size(), 3u) << "a failed resolution is not retried";
    }
    {
        FakeSystem w;
        w.loader.add(u"xinput1_4.dll", w.xinput.base());
        w.loader.install();
        w.pads.connected[0] = true;
        w.pads.users[0] = XInputGamepad{PAD_Y, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(pad_poll(0).buttons, PAD_Y);
    }
    fake_windows::forget_all();
    pad_input_forget();
    EXPECT_EQ(pad_poll(0), PadState{}) << "no window functions: the game's window is not in front";
    EXPECT_EQ(xinput_state(), 0) << "nothing resolved without focus";
}

// ---- the game's own pad records ----

TEST(PadInput, SampleTakesTheGamesCountingPadRecords) {
    test_host::install();
    fake_windows::forget_all();
    pad_input_forget();
    game_fixture::GameImage g;
    // Writes record j straight into the game image; the fields lie at fixed offsets from
    // GAME_PAD_RECORDS + j * GAME_PAD_RECORD_SIZE.
    auto record = [&](int j, uint64_t first, uint8_t status, uint32_t buttons, float x, float y) {
        uint64_t r = GAME_PAD_RECORDS + uint64_t(j) * GAME_PAD_RECORD_SIZE;
        game_fixture::put<uint64_t>(g.at(r), first);
        game_fixture::put<uint8_t>(g.at(r + GAME_PAD_STATUS), status);
        game_fixture::put<uint32_t>(g.at(r + GAME_PAD_BUTTONS), buttons);
        game_fixture::put<float>(g.at(r + GAME_PAD_STICK_X), x);
        game_fixture::put<float>(g.at(r + GAME_PAD_STICK_Y), y);
    };
    // A record counts only if its first word equals this address, the image base plus the vtable
    // offset, and its status is set.
    uint64_t vt = g.base() + GAME_PAD_RECORD_VTABLE;
    KeySnapshot keys;
    std::memset(keys.vk, 0, sizeof keys.vk);

    InputSample s = sample_inputs(keys, 0);
    EXPECT_FALSE(pad_present(s.game_pad)) << "no counting record";
    EXPECT_FALSE(pad_present(s.gameinput));
    EXPECT_EQ(gameinput_status(), 1) << "no GameInputCreate";
    EXPECT_EQ(s.keyboard_busy, 0);

    record(0, vt, 1, 1u << 6, 0.25f, 0.5f);          // A; y points down in the game
    record(1, vt + 8, 1, 1u << 5, 1.0f, 1.0f);       // another object: skipped
    record(2, vt, 0, 1u << 4, 1.0f, 1.0f);           // not connected: skipped
    // By magnitude -0.5 (-16383) beats record 0's 0.25 (8191). NAN turns into 0, so y stays at
    // record 0's 0.5, flipped to -16383.
    record(3, vt, 1, (1u << 8) | (1u << 14), -0.5f, NAN);  // View + Down, larger x
    // The high bit marks the key as down, and one held key is enough to make the keyboard busy.
    keys.vk[0x41] = 0x80;
    s = sample_inputs(keys, 0);
    ASSERT_TRUE(pad_present(s.game_pad));
    EXPECT_EQ(s.game_pad, pad(PAD_A | PAD_VIEW | PAD_DOWN, -16383, -16383));
    EXPECT_EQ(s.keyboard_busy, 1);
    EXPECT_EQ(s.xinput, PadState{}) << "no window functions: XInput reads zeros";

    QUARN_LINK.game_timestamp = 0x12345678;
    EXPECT_FALSE(pad_present(sample_inputs(keys, 0).game_pad)) << "another game build: not read";
}

// ---- the chord timer ----

TEST(PadChordTimer, FiresOncePerHoldWithShortGapsBridged) {
    struct Step {
        uint64_t ms;
        uint16_t down;
        bool fires;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const uint16_t C = PAD_VIEW | PAD_DOWN;
    // A gap runs from the last tick with the whole chord to a tick without it. From 200 to 300 is
    // 100 ms and is bridged, though the chord returns only at 350. From 200 to 350 is 150 ms, so
    // counting starts anew at 360 and fires at 960. After firing, 1300 to 1420 is exactly 120 ms
    // and is enough to arm the timer again.
    const Case cases[] = {
        {"held 600 ms fires at 600, once", {{0, C, false}, {599, C, false}, {600, C, true}, {616, C, false}, {2000, C, false}}},
        {"part of the chord does not count", {{0, PAD_DOWN, false}, {700, PAD_DOWN, false}, {800, PAD_VIEW, false}}},
        {"a 100 ms gap does not restart the count",
         {{0, C, false}, {200, C, false}, {250, 0, false}, {300, PAD_VIEW, false}, {350, C, false}, {600, C, true}}},
        {"a 150 ms gap restarts it",
         {{0, C, false}, {200, C, false}, {350, 0, false}, {360, C, false}, {600, C, false}, {959, C, false},
          {960, C, true}}},
        {"fires again only after a release of 120 ms",
         {{0, C, false}, {600, C, true}, {650, 0, false}, {700, C, false}, {1300, C, false}, {1420, 0, false},
          {1430, C, false}, {2029, C, false}, {2030, C, true}}},
    };
    for (const Case& c : cases) {
        PadChordTimer t;
        for (const Step& s : c.steps)
            EXPECT_EQ(pad_chord_step(t, C, s.down & C, 600, s.ms), s.fires) << c.what << " at " << s.ms;
    }
    // With chord 0 the buttons down trivially equal the chord and a hold of 0 is already met, so
    // an empty chord needs its own refusal.
    PadChordTimer t;
    EXPECT_FALSE(pad_chord_step(t, 0, 0, 0, 10)) << "no chord never fires";
    EXPECT_TRUE(pad_chord_step(t, C, C, 0, 10)) << "hold 0 fires on the first tick";
}
