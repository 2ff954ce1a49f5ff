// `make demo`: the DLL in the stand-in game from start to unload, told step by step, with its log.
#include "game/game.h"
#include "game/script.h"
#include "host/host.h"
#include "lib/scenario.h"
#include "scenarios/install.h"

using namespace standin;

namespace {
// Passes the name as pointer and length, and hands the DLL's status code back unchanged for the
// checks below.
int32_t queue(const std::string& name) { return dll().queue_action(name.data(), name.size()); }
}  // namespace

SCENARIO(demo) {
    Dll& d = load_dll();
    note("loaded %s", narrow(d.path).c_str());
    weapon_demo_prepare();
    plant_control_action();
    boot();
    note("filled QUARN_LINK (game image at 0x%llx, %llu MiB; game timestamp 0x%08x) and set host_ready",
         (unsigned long long)game_base(), (unsigned long long)(GAME_IMAGE_SIZE >> 20), d.link->game_timestamp);
    note("game folder: %s", narrow(game_folder()).c_str());

    run_frames(1);
    check(file_exists(game_folder() + L"quarn.log"), "frame 1: the first cheat-input call started the framework");
    // Read after frame 1, so the clock reads made during start-up don't count towards the growth
    // checked after the next 59 frames.
    uint64_t reads = clock::counter_reads();
    run_frames(59);
    check(clock::counter_reads() > reads, "frames 2-60: each cheat-input call ticked (one second of game time)");

    int32_t r = queue("no_such_action");
    check(r == -1, "queue \"no_such_action\" from a host thread: %d (no action has that name)", r);
    r = queue("restore_all_weapons");
    check(r == 0, "queue \"restore_all_weapons\" from a host thread: %d (queued; the next tick runs it)", r);
    // The byte 0xFF occurs nowhere in valid UTF-8, so this one-byte name is malformed whatever the
    // actions are called.
    r = queue("\xff");
    check(r == -4, "queue a name that is not UTF-8: %d", r);

    // The block is armed before the frame starts, and wait_blocked() returns with the tick held
    // inside a clock read. The queue call must therefore return while that tick is unfinished.
    // release() has to come before wait_frames(), which would otherwise wait on a held frame.
    clock::block_next_read();
    run_frames_async(1);
    clock::wait_blocked();
    r = queue("menu");
    check(r == 0, "queue \"menu\" while the tick runs on the game thread: %d (queued for the tick)", r);
    clock::release();
    wait_frames();

    run_frames(60);
    weapon_demo_replace();
    r = d.unload();
    check(r == 0, "quarn_unload: %d (stopped now)", r);
    weapon_demo_restored();
    // Counted after the unload, so its own output is excluded and one new line in the ten frames
    // fails the check.
    uint64_t dbg = debugger_lines().size();
    run_frames(10);
    check(debugger_lines().size() == dbg, "frames after unload only forward to the game's handler");
    r = d.unload();
    check(r == 1, "quarn_unload again: %d (nothing was running)", r);
    // The same name gave 0 earlier, so -2 comes from the stopped state, not the name.
    r = queue("menu");
    check(r == -2, "queue after unload: %d (stopped)", r);

    // Taken last, so the totals include the frames run after the unload.
    InputStats s = input_stats();
    check(s.calls == s.intact && s.calls == s.stack_ok,
          "all %llu cheat-input calls reached the game's handler with their registers intact",
          (unsigned long long)s.calls);
    print_block("debugger output", debugger_text());
    print_block(narrow(game_folder()) + "quarn.log", log_text());
}
