// The framework's cost inside the game's frame, through the real DLL under Wine: each frame's call
// of the input hook timed with the host's real counter (the frames' own clock is the stand-in's
// and says nothing about speed). Frames run back to back as a game runs them; a frame callback
// presses and lets go the keys, so every kind of tick is measured in the same steady stream, and
// the medians printed are over many ticks of one kind. `make bench` runs them; no test does.
//
// bench_menu_ticks (menu_fixture.dll, its 24-row menu on F7): the idle tick with the menu closed,
// with the game's window focused (the keyboard read as one key-state call per key) and not (the
// game's own key buffer); a tick with the menu open and unchanged; the tick that opens it.
// bench_menu_open_logged: the opening tick with the log file on (each line flushed to the file).
// bench_watchdog_ticks (brennik.dll): the mod's watchdog with three full stores of 250,000 slots;
// the idle tick between its passes, focused and not, and the tick that runs a pass.
// bench_watchdog_slot_scan: the same with a mapping no store's hash map knows, so that every pass
// scans every slot of the three stores.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "game/game.h"
#include "game/script.h"
#include "game/ui.h"
#include "game/weapons.h"
#include "host/host.h"
#include "lib/gamepad.h"
#include "lib/keyboard.h"
#include "lib/log.h"
#include "lib/scenario.h"
#include "lib/weapon_rig.h"

using namespace standin;

namespace {

constexpr uint8_t VK_F7_ = 0x76;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// What a run of frames measured: each frame's hook time and the DLL's heap allocations during it.
struct Frames {
    std::vector<double> us;
    std::vector<uint64_t> allocations;
};

// Runs `n` frames back to back; `script(i)` runs at the start of frame i, before the hook.
Frames run_scripted(int n, std::function<void(int)> script) {
    std::vector<uint64_t> marks(size_t(n) + 1, 0);
    int first = -1;
    set_frame_callback([&](uint64_t frame) {
        if (first < 0) first = int(frame);
        int i = int(frame) - first;
        if (i < n) {
            marks[size_t(i)] = allocations();
            script(i);
        }
    });
    clear_input_hook_times();
    run_frames(n);
    set_frame_callback(nullptr);
    marks[size_t(n)] = allocations();
    Frames f;
    f.us = input_hook_times_us();
    for (int i = 0; i < n; i++) f.allocations.push_back(marks[size_t(i) + 1] - marks[size_t(i)]);
    return f;
}

// The frames of `f` whose index `pick` accepts: their median time and median allocations.
struct Row {
    double us;
    double allocations;
    size_t count;
};
Row row_of(const Frames& f, std::function<bool(int)> pick) {
    std::vector<double> us, a;
    for (size_t i = 0; i < f.us.size() && i < f.allocations.size(); i++) {
        if (!pick(int(i))) continue;
        us.push_back(f.us[i]);
        a.push_back(double(f.allocations[i]));
    }
    return Row{median(us), median(a), us.size()};
}

// The DLL to load, and the keyboard, an idle pad and the game's control-action routine.
void start_with(const wchar_t* dll) {
    std::wstring path = exe_folder() + L"..\\win64\\" + dll;
    SetEnvironmentVariableW(L"STANDIN_DLL", path.c_str());
    keyboard_take_over();
    gamepad_take_over();
    plant_control_action();
}

// `n` frames of brennik's watchdog: the ticks that ran a pass (the game's archetype routine,
// asked once a mapping a pass, was called during them) and the others.
std::pair<Row, Row> measure_watchdog(int n) {
    std::vector<size_t> calls(size_t(n) + 1, 0);
    Frames f = run_scripted(n, [&](int i) { calls[size_t(i)] = archetype_calls.size(); });
    calls[size_t(n)] = archetype_calls.size();
    std::vector<bool> ran(static_cast<size_t>(n), false);
    for (int i = 0; i < n; i++) ran[size_t(i)] = calls[size_t(i) + 1] != calls[size_t(i)];
    return {row_of(f, [&](int i) { return bool(ran[size_t(i)]); }), row_of(f, [&](int i) { return !ran[size_t(i)]; })};
}

// A cycle of 80 frames: F7 goes down at frame 0 (the opening tick) and up at 1; frames 10-29 are
// an open menu with nothing changing; F7 closes it at 30-31; frames 60-79, after the 350 ms
// hold-off, are idle ticks with the menu closed. The first cycle makes the movie and is left out.
constexpr int CYCLE = 80;

Frames menu_cycles(int cycles) {
    return run_scripted(CYCLE * cycles, [](int i) {
        int at = i % CYCLE;
        if (at == 0 || at == 30) key_set(VK_F7_, true);
        if (at == 1 || at == 31) key_set(VK_F7_, false);
    });
}
bool in_cycle(int i, int from, int to) { return i >= CYCLE && i % CYCLE >= from && i % CYCLE <= to; }

void start_menu_fixture(bool log_file) {
    start_with(L"menu_fixture.dll");
    LinkSetup setup;
    setup.settings = strf("# stand-in host\n[quarn]\nlog_file = %s\n", log_file ? "true" : "false");
    ui_setup();
    boot(setup);
    run_frames(100);
}

}  // namespace

BENCHMARK(bench_menu_ticks) {
    start_menu_fixture(false);
    constexpr int CYCLES = 101;
    Frames f = menu_cycles(CYCLES);
    auto in = in_cycle;
    Row opening = row_of(f, [&](int i) { return in(i, 0, 0); });
    Row open = row_of(f, [&](int i) { return in(i, 10, 29); });
    Row idle = row_of(f, [&](int i) { return in(i, 60, 79); });
    double first = f.us.empty() ? 0 : f.us[0];
    size_t opened = 0;
    for (const std::string& line : debugger_lines()) opened += line.find("menu opened; pad sources: ") != std::string::npos;
    check(opened == CYCLES, "the menu opened %zu times in %d cycles", opened, CYCLES);

    keyboard_focus(false);
    run_frames(20);
    Frames away = run_scripted(2000, [](int) {});
    Row idle_away = row_of(away, [](int) { return true; });

    note("idle tick, menu closed, game window focused: median %.2f us over %zu ticks, %.0f allocations "
         "(the keyboard is one key-state call per key)", idle.us, idle.count, idle.allocations);
    note("idle tick, menu closed, game window not focused: median %.2f us over %zu ticks, %.0f allocations "
         "(goal at most 2 us)", idle_away.us, idle_away.count, idle_away.allocations);
    note("menu open, nothing changing: median %.2f us over %zu ticks, %.0f allocations", open.us, open.count,
         open.allocations);
    note("the tick that opens the menu: median %.2f us over %zu openings, %.0f allocations (goal under 50 us); "
         "the first, which makes the movie: %.2f us", opening.us, opening.count, opening.allocations, first);
    finish();
}

// The same openings with the log file on: each of the opening tick's three log lines is written
// and flushed to the file before the log call returns.
BENCHMARK(bench_menu_open_logged) {
    start_menu_fixture(true);
    Frames f = menu_cycles(21);
    Row opening = row_of(f, [](int i) { return in_cycle(i, 0, 0); });
    Row idle = row_of(f, [](int i) { return in_cycle(i, 60, 79); });
    note("with the log file on: the tick that opens the menu: median %.2f us over %zu openings; idle tick %.2f us",
         opening.us, opening.count, idle.us);
    finish();
}

// brennik.dll with its mapping of the pistol installed, the three stores full (250,000 slots
// each, every slot holding an object), and its watchdog applying the mapping every 250 ms: the
// pass finds the pistol through the store's hash map and counts the install live.
// A frame ran a pass when the game's archetype routine (asked once a mapping a pass) was called.
BENCHMARK(bench_watchdog_ticks) {
    start_with(L"brennik.dll");
    uint32_t pistol = joaat_lower("w_pi_pistol");
    check(rig_write_mods(strf("[[replace]]\nhash = \"0x%08X\"\nglb = \"gun.glb\"\n", pistol), {{"gun.glb", rig_quad_glb("")}}),
          "mods\\weapon_models.toml maps w_pi_pistol to gun.glb");
    rig_plant_files();
    boot();  // with the log file, where the rig reads what the mod did; a steady pass logs nothing
    plant_weapon_world(250000);
    rig_plant_texture_routines();
    plant_flush_routes(false);
    run_frames(3);
    rig_enter_player();
    check(rig_frames_until("brennik: APPLIED", 1, 600), "the watchdog installed gun.glb on the pistol");
    run_frames(60);

    auto [passes, idle] = measure_watchdog(1600);
    keyboard_focus(false);
    auto [passes_away, idle_away] = measure_watchdog(1600);
    keyboard_focus(true);
    check(passes.count >= 70 && passes_away.count >= 70, "a pass every 300 ms (three runs of the 100 ms task, gated at 250 ms) (%zu and %zu passes in 1,600 frames)",
          passes.count, passes_away.count);

    note("idle tick with the watchdog, focused: median %.2f us over %zu ticks", idle.us, idle.count);
    note("idle tick with the watchdog, not focused: median %.2f us over %zu ticks (goal at most 2 us)", idle_away.us,
         idle_away.count);
    note("watchdog pass, three full stores of 250,000 slots, the mapping found by hash: median %.2f us over %zu "
         "passes, %.0f allocations (goal at most 1 ms)",
         passes_away.us, passes_away.count, passes_away.allocations);

    finish();
}

// The same world with a second mapping, of a hash no store holds: every pass then also scans all
// 750,000 slots of the three stores for it (the mapping waits, not found).
BENCHMARK(bench_watchdog_slot_scan) {
    start_with(L"brennik.dll");
    check(rig_write_mods(strf("[[replace]]\nhash = \"0x%08X\"\nglb = \"gun.glb\"\n\n[[replace]]\nhash = \"0x12345678\"\n"
                              "glb = \"gun.glb\"\n",
                              joaat_lower("w_pi_pistol")),
                         {{"gun.glb", rig_quad_glb("")}}),
          "mods\\weapon_models.toml maps w_pi_pistol, and a hash no store knows, to gun.glb");
    rig_plant_files();
    boot();  // with the log file, where the rig reads what the mod did; a steady pass logs nothing
    plant_weapon_world(250000);
    rig_plant_texture_routines();
    plant_flush_routes(false);
    run_frames(3);
    rig_enter_player();
    check(rig_frames_until("brennik: APPLIED", 1, 600), "the watchdog installed gun.glb on the pistol");
    check(rig_count_lines("brennik: [WAIT]") == 1, "the second mapping waits, not found");
    keyboard_focus(false);
    auto [scans, idle] = measure_watchdog(320);
    note("watchdog pass with a slot scan of the three full stores (a target no hash map knows): median %.2f us over "
         "%zu passes, %.0f allocations", scans.us, scans.count, scans.allocations);
    finish();
}

