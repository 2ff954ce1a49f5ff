// The framework through the real DLL: start-up's log and settings sources, the stop on
// quarn.enabled = false, the log's second name, [keys] bindings, the start hooks and the first
// watchdog run, actions queued from a host thread, the home-thread hand-over, a notification
// through the game's routine, and a game build other than the measured one.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "host/host.h"
#include "lib/record.h"
#include "lib/scenario.h"
#include "game/weapons.h"
#include "game/world.h"

using namespace standin;

namespace {

// Game offsets the framework uses.
constexpr uint64_t NOTIFY_MANAGER = 0x78AEF28;
// The three routine offsets get stubs placed over them by plant_notifications, while
// NOTIFY_MANAGER and HELP_QUEUE are 64-bit globals that it writes directly.
constexpr uint64_t NOTIFY_ROUTINE = 0x225CA60;
constexpr uint64_t HELP_QUEUE = 0xAB7ECA0;
constexpr uint64_t HELP_FILL_ROUTINE = 0x2A91B50;
constexpr uint64_t HELP_ADD_ROUTINE = 0x1419460;

// Compared as a whole line, so a change to the mod's version, author or description text has to be
// repeated here.
const char* const MOD_LINE =
    "mod: quarn-brennik 0.1.1 by the brennik developers: Replace any in-game GTA VI weapon or gun-part model by hex "
    "hash or model name with a custom .glb 3D mesh (F7 menu).";
// Scenarios use this line as their evidence that the start hook ran, and its absence as evidence
// that it did not.
const char* const START_LINE = "brennik: started (press F7 to open Brennik menu)";

// Passes pointer and length, so the name needs no terminator. The scenarios meet three answers: 0
// for a queued name, -1 for an unknown one and -2 once the framework has stopped.
int32_t queue(const std::string& name) { return dll().queue_action(name.data(), name.size()); }

// The milliseconds a log line's time field shows.
uint64_t line_ms(const std::string& line) {
    // The fraction is read as a plain integer, so the result is right only while the log writes
    // three digits: "[   12.050]" gives 12 * 1000 + 50 = 12050. A line without such a field gives
    // the largest uint64_t.
    unsigned long long s = 0, ms = 0;
    if (sscanf(line.c_str(), "[ %llu.%llu]", &s, &ms) != 2) return ~0ull;
    return s * 1000 + ms;
}

// Counts whole-message matches only; a message with anything added at its end does not count.
size_t count_of(const std::vector<std::string>& msgs, const std::string& m) {
    return size_t(std::count(msgs.begin(), msgs.end(), m));
}

// Serves messages whose tail varies from run to run. rfind with position 0 can match only at the
// start, so it does not search the rest of the message.
size_t count_of_prefix(const std::vector<std::string>& msgs, const std::string& p) {
    return size_t(std::count_if(msgs.begin(), msgs.end(), [&](const std::string& m) { return m.rfind(p, 0) == 0; }));
}

// The restore action's toast when the game has no notification object to show it.
const char* const RESTORE_UNSHOWN =
    "brennik: Restored 0 weapon/part drawable(s) to original. (the game shows no notifications yet)";

// Gives the first match, or SIZE_MAX when the message is missing; callers test for SIZE_MAX both
// to demand a line and to rule one out.
size_t index_of(const std::vector<std::string>& msgs, const std::string& m) {
    auto it = std::find(msgs.begin(), msgs.end(), m);
    return it == msgs.end() ? SIZE_MAX : size_t(it - msgs.begin());
}

// The messages appear in this order (other lines may lie between them).
bool in_order(const std::vector<std::string>& msgs, const std::vector<std::string>& want) {
    // The position only moves forward, so a wanted message that appears solely before its
    // predecessor counts as missing.
    size_t at = 0;
    for (const std::string& w : want) {
        while (at < msgs.size() && msgs[at] != w) at++;
        if (at == msgs.size()) {
            // Names the first message that broke the order, since the caller's check reports only
            // the list as a whole.
            note("missing in order: %s", w.c_str());
            return false;
        }
        // Steps past the match, so the same message listed twice would need two separate log
        // lines.
        at++;
    }
    return true;
}

// Replaces the file's whole content. The path must begin with game_folder(), because the check's
// message cuts that many characters off its front.
void write_text(const std::wstring& path, const std::string& text) {
    size_t slash = path.find_last_of(L'\\');
    // Creates the last folder of the path only, as CreateDirectoryW makes a single level; an
    // existing folder makes the call fail, which is harmless here and ignored.
    if (slash != std::wstring::npos) CreateDirectoryW(path.substr(0, slash).c_str(), nullptr);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Stays 0 when the file cannot be opened, so the check at the end fails for any non-empty
    // text.
    DWORD done = 0;
    if (h != INVALID_HANDLE_VALUE) {
        WriteFile(h, text.data(), DWORD(text.size()), &done, nullptr);
        CloseHandle(h);
    }
    check(done == text.size(), "the scenario wrote %s", narrow(path.substr(game_folder().size())).c_str());
}

// Call it before boot, since start-up is when the settings are read.
void write_quarn_toml(const std::string& text) { write_text(game_folder() + L"quarn.toml", text); }

void write_saved_settings(const std::string& text) {
    // The file lies two folders deep and write_text makes only the inner one, so mods has to exist
    // first.
    CreateDirectoryW((game_folder() + L"mods").c_str(), nullptr);
    write_text(game_folder() + L"mods\\quarn-brennik\\settings.toml", text);
}

// Thread ids differ between runs, so the expected line is built from the id the scenario knows.
std::string mode_line(uint32_t thread) {
    return strf("running actions on thread %u (the thread of the first cheat-input call)", thread);
}

// ---- the game's notification and help-text routines ----

struct Notification {
    // One call as the stub saw it. The text is copied during the call, so later checks do not
    // depend on how long the caller's buffer lives.
    uint64_t manager;
    std::string text;
    // Counted up to a limit of 4096, so text without a terminator cannot send the stub running on
    // through memory.
    size_t bytes_before_nul;
    uint32_t thread;
};
// Filled by notify_routine on whichever thread calls it; scenarios clear it just before the step
// whose calls they want to count.
Recorder<Notification> g_notifications;

uint64_t notify_routine(uint64_t manager, const char* text) {
    size_t n = 0;
    while (n < 4096 && text[n]) n++;
    g_notifications.add(Notification{manager, std::string(text, n), n, GetCurrentThreadId()});
    return 1;
}

Recorder<std::string> g_help_texts;

// Keeps only the text and leaves the record it is handed untouched.
uint64_t help_fill_routine(uint8_t* record, uint64_t kind, uint64_t ms, const char* text, uint64_t, uint64_t hash) {
    g_help_texts.add(std::string(text));
    return 0;
}
uint64_t help_add_routine(uint64_t, uint8_t*, uint64_t) { return 7; }

// Only has to be non-zero and recognisable: the stub records it and a scenario compares it, but
// neither dereferences it.
constexpr uint64_t NOTIFY_MANAGER_VALUE = 0x1234560;

// With with_manager false the manager global is 0, and a toast ends up in the log as
// RESTORE_UNSHOWN instead of reaching notify_routine. A scenario can write the global later to
// switch over in mid-run.
void plant_notifications(bool with_manager) {
    place_stub(NOTIFY_ROUTINE, (void*)&notify_routine);
    place_stub(HELP_FILL_ROUTINE, (void*)&help_fill_routine);
    place_stub(HELP_ADD_ROUTINE, (void*)&help_add_routine);
    *game_at<uint64_t>(NOTIFY_MANAGER) = with_manager ? NOTIFY_MANAGER_VALUE : 0;
    *game_at<uint64_t>(HELP_QUEUE) = 0;
}

}  // namespace

// Feeds one settings file holding accepted, out-of-range and unknown entries, then checks both the
// warnings and their place among the start-up lines.
SCENARIO(framework_startup_log) {
    // 60001 is refused while 5000 for the other key passes, and [weird] holds two keys so that a
    // warning per key would show up as a count of 2.
    write_quarn_toml("[quarn]\nmodel_wait_ms = 60001\npad_menu_hold_ms = 5000\nbogus = 1\n"
                     "[speech]\nsize = 2.5\nmode = Bubbles\n[weird]\na = 1\nb = 2\n");
    LinkSetup setup;
    boot(setup);
    // The mode line names the thread of the first cheat-input call, so at least one frame must run
    // before the log is read.
    run_frames(1);
    std::string log = log_text();
    print_block("log", log);
    std::vector<std::string> m = log_messages(log);
    std::string banner = strf("QUarn 0.3.11-beta.4 running quarn-brennik 0.1.1 (mod 1 of 1); game timestamp 0x%08x",
                              MEASURED_GAME_TIMESTAMP);
    // The byte count comes from the settings text handed to the link set-up, so it follows any
    // change to the default text.
    std::string config = strf("config: embedded %zu bytes, quarn.toml read", setup.settings.size());
    check(!m.empty() && m[0] == banner, "the banner comes first");
    check(m.size() > 1 && m[1] == config, "then the config line: \"%s\"", config.c_str());
    check(in_order(m, {banner, config, MOD_LINE, "config: bad value for `quarn.model_wait_ms`: 60001",
                       "config: unknown setting `quarn.bogus`",
                       "config: unknown section `[weird]` (known: [quarn], [keys], [mod], [speech])",
                       "config: bad value for `speech.size`: 2.5", "action `menu` on F7",
                       "action `dump_weapon_hashes` (unbound)", "action `reload_weapon_models` (unbound)",
                       "action `restore_all_weapons` (unbound)", mode_line(game_thread_id())}),
          "banner, config line, ModInfo line, warnings, each action, the mode line, in this order");
    // An accepted value leaves no line of its own, so acceptance is checked as the absence of the
    // warning.
    check(count_of(m, "config: bad value for `quarn.pad_menu_hold_ms`: 5000") == 0, "pad_menu_hold_ms 5000 is accepted");
    check(count_of(m, "config: unknown section `[weird]` (known: [quarn], [keys], [mod], [speech])") == 1,
          "one warning for an unknown section however many keys it holds");
    check(count_of(m, "config: bad value for `speech.mode`: Bubbles") == 0, "speech.mode Bubbles is accepted");
    check(index_of(m, "read veh: active") != SIZE_MAX, "the guarded-read handler is installed");
    // No frame follows these calls, so only the answers are tested here and the actions' effects
    // are not.
    check(queue("menu") == 0 && queue("restore_all_weapons") == 0, "registered actions are known to the queue");
    check(queue("Menu") == -1, "names compare exactly");
}

// Each key is set in a different number of sources, which separates the ranks: dump_weapon_hashes
// in all three (F5, F6, F8), reload_weapon_models in two (F9, F10) and restore_all_weapons in the
// link text alone.
SCENARIO(framework_settings_sources) {
    LinkSetup setup;
    setup.settings = "[keys]\ndump_weapon_hashes = F5\nreload_weapon_models = F9\nrestore_all_weapons = Ctrl+R\n";
    write_quarn_toml("[keys]\ndump_weapon_hashes = F6\nreload_weapon_models = F10\n");
    // Two entries, of which only the [keys] one is accepted; that is why the log must say 1 saved
    // setting.
    write_saved_settings("[keys]\ndump_weapon_hashes = F8\n[quarn]\nmodel_wait_ms = 100\n");
    boot(setup);
    run_frames(1);
    std::string log = log_text();
    print_block("log", log);
    std::vector<std::string> m = log_messages(log);
    check(count_of(m, "action `dump_weapon_hashes` on F8") == 1, "settings.toml wins over quarn.toml and the link text");
    check(count_of(m, "action `reload_weapon_models` on F10") == 1, "quarn.toml wins over the link text");
    check(count_of(m, "action `restore_all_weapons` on Ctrl+R") == 1, "a key only the link text sets stays");
    check(count_of(m, "config: 1 saved setting(s) read from mods\\quarn-brennik\\settings.toml") == 1,
          "the saved settings' line counts the accepted entries");
    check(count_of(m, "config: settings.toml: section `[quarn]` ignored (only [mod...] and [keys] are read there)") ==
              1,
          "a [quarn] section in settings.toml is ignored with its warning");
    check(in_order(m, {"config: 1 saved setting(s) read from mods\\quarn-brennik\\settings.toml", MOD_LINE}),
          "the saved settings are read before the mod registers");
}

SCENARIO(framework_key_bindings) {
    // "Ctrl+" is a modifier with no key after it. The last list repeats F6 with stray spaces, so
    // it must come out as "F6, Shift+F2", and its F6 also collides with the menu's new key.
    write_quarn_toml("[keys]\nmenu = F6\ndump_weapon_hashes = Ctrl+\nreload_weapon_models = none\n"
                     "restore_all_weapons = F6, F6 ,Shift+F2\nnosuch = F2\n");
    boot();
    run_frames(1);
    std::string log = log_text();
    print_block("log", log);
    std::vector<std::string> m = log_messages(log);
    check(count_of(m, "action `menu` on F6") == 1, "a [keys] binding replaces the menu's default F7");
    check(count_of(m, "config: `keys.dump_weapon_hashes` = Ctrl+: unknown key name; keeping the default") == 1,
          "a bad binding keeps the default, with its warning");
    check(count_of(m, "action `dump_weapon_hashes` (unbound)") == 1, "the default (none) stays");
    check(count_of(m, "action `reload_weapon_models` (unbound)") == 1, "\"none\" unbinds");
    check(count_of(m, "action `restore_all_weapons` on F6, Shift+F2") == 1, "a list of combinations, without repeats");
    check(count_of(m, "config: `keys.nosuch`: no action has that name") == 1, "a binding for no action is named");
    check(count_of(m, "config: `menu` and `restore_all_weapons` share a hotkey; both will run") == 1,
          "one warning for the pair that shares F6");
}

SCENARIO(framework_disabled) {
    // Written above any section header, yet the stop line reports it as quarn.enabled.
    write_quarn_toml("enabled = false\n");
    boot();
    run_frames(3);
    std::string log = log_text();
    print_block("log", log);
    std::vector<std::string> m = log_messages(log);
    check(m.size() == 3 && m[2] == "quarn.enabled = false: not running any actions",
          "banner, config line, then the stop line, and nothing else");
    check(index_of(m, MOD_LINE) == SIZE_MAX, "the mod never registered");
    // "menu" is a name that answers 0 in framework_startup_log, so -2 here comes from the stopped
    // state and not from the name.
    check(queue("menu") == -2, "the framework is stopped: the queue answers -2 (start-up gave tag 2)");
    check(dll().unload() == 1, "quarn_unload answers 1");
    // The earlier copy of the log was taken before the queue call and the unload, so a line
    // written by either would show as a difference.
    check_text(log_text(), log, "and nothing more was logged");
}

SCENARIO(framework_log_fallback) {
    // Two mods; this one in slot 1. mods\quarn-brennik.log is a folder, so the file cannot open.
    CreateDirectoryW((game_folder() + L"mods").c_str(), nullptr);
    // A folder of that name makes opening the log for writing fail, which forces the second name.
    CreateDirectoryW((game_folder() + L"mods\\quarn-brennik.log").c_str(), nullptr);
    LinkSetup setup;
    // The slot counts from 0 and the banner from 1, so slot 1 of 2 reads "mod 2 of 2".
    setup.mod_slot = 1;
    setup.mod_count = 2;
    boot(setup);
    run_frames(1);
    // The second name lies directly in the game folder, not under mods, and is read by its own
    // path.
    std::string log = read_whole_file(game_folder() + L"quarn-quarn-brennik.log");
    print_block("quarn-quarn-brennik.log", log);
    std::vector<std::string> m = log_messages(log);
    check(!m.empty() &&
              m[0] == strf("QUarn 0.3.11-beta.4 running quarn-brennik 0.1.1 (mod 2 of 2); game timestamp 0x%08x",
                           MEASURED_GAME_TIMESTAMP),
          "the log went to its second name, quarn-<name>.log, with the banner first (mod 2 of 2)");
    check(!file_exists(game_folder() + L"quarn.log"), "not to quarn.log (slot is not 0)");
}

SCENARIO(framework_log_per_mod) {
    CreateDirectoryW((game_folder() + L"mods").c_str(), nullptr);
    LinkSetup setup;
    // Slot 0 together with a count of 3 shows that the number of mods alone is enough to move the
    // log away from quarn.log.
    setup.mod_slot = 0;
    setup.mod_count = 3;
    boot(setup);
    run_frames(1);
    std::string log = read_whole_file(game_folder() + L"mods\\quarn-brennik.log");
    check(!log.empty() && log.find("(mod 1 of 3)") != std::string::npos,
          "with several mods the log is mods\\<name>.log");
    check(!file_exists(game_folder() + L"quarn.log"), "and not quarn.log");
}

SCENARIO(framework_start_hooks_once) {
    // One mapping from the settings, for a model that is not in the game yet and a .glb that does
    // not exist.
    LinkSetup setup;
    setup.settings = "[mod]\nmapping_0 = \"w_pi_pistol|missing.glb\"\n";
    boot(setup);
    set_player(0);
    run_frames(20);
    std::vector<std::string> m = log_messages(log_text());
    check(index_of(m, START_LINE) == SIZE_MAX, "no start hook while the player global is 0 (20 frames)");
    set_player(0x7FF612340000ull);
    run_frames(1);
    m = log_messages(log_text());
    check(count_of(m, START_LINE) == 1, "the start hook ran in the first tick that found the player");
    // START_LINE itself begins with "brennik: ", so the search for the watchdog's line must start
    // after everything logged up to this point.
    size_t lines_at_start = m.size();
    // The weapon's drawables appear in the game's stores after the start hook's first pass: the
    // watchdog, scheduled 100 ms after the start hook, finds them on its first run and logs the
    // mapping's new status.
    plant_weapon_world();
    // The player goes away and comes back, which would set off a start hook that fires on every
    // appearance instead of once.
    set_player(0);
    // Three 16 ms frames are 48 ms, so the watchdog's 100 ms have not yet passed when the player
    // returns.
    run_frames(3);
    set_player(0x7FF612340000ull);
    // Thirty frames are about 480 ms, well past the watchdog's first due time.
    run_frames(30);
    std::string log = log_text();
    print_block("log", log);
    m = log_messages(log);
    check(count_of(m, START_LINE) == 1, "the start hook never ran again");
    // The raw lines carry the time field that log_messages leaves out. The same index is used in
    // both lists, which holds only while each log line yields one message.
    std::vector<std::string> lines = lines_of(log);
    size_t start_at = index_of(m, START_LINE);
    size_t dog_at = SIZE_MAX;
    for (size_t i = lines_at_start; i < m.size(); i++)
        if (m[i].rfind("brennik: ", 0) == 0) { dog_at = i; break; }
    check(dog_at != SIZE_MAX && start_at != SIZE_MAX, "the watchdog's pass logged after the start hook");
    // Either index may be SIZE_MAX, and using that as a subscript would read far outside both
    // vectors.
    if (dog_at != SIZE_MAX && start_at != SIZE_MAX) {
        note("first watchdog line: %s", m[dog_at].c_str());
        // The subtraction is unsigned, so a watchdog line timed before the start line would wrap
        // to a huge value and fail the upper bound.
        uint64_t d = line_ms(lines[dog_at]) - line_ms(lines[start_at]);
        // Counting 16 ms frames from the start line, six give 96 ms, which is too early, and seven
        // give 112 ms, the first that qualifies. The upper bound of 116 leaves no room for a frame
        // more.
        check(d >= 100 && d < 116, "its first run came in the first 16 ms frame at least 100 ms later (%llu ms)",
              (unsigned long long)d);
    }
}

SCENARIO(framework_queue_from_host_thread) {
    plant_notifications(false);
    boot();
    run_frames(1);
    // A host thread queues an action while frames run.
    std::atomic<int> answers_zero{0};
    run_frames_async(40);
    void* t = spawn([&] {
        for (int i = 0; i < 3; i++) {
            // Adds 1 for each call that answered 0. The lambda holds the counter by reference, so
            // the thread must be joined before it is read.
            answers_zero += queue("restore_all_weapons") == 0;
            Sleep(5);
        }
    });
    check(join(t), "the host thread ended");
    check(wait_frames(), "the frames ended");
    check(answers_zero == 3, "each queue call answered 0");
    // Drains a press that arrived after the last of the 40 frames had already emptied the queue.
    run_frames(2);
    std::vector<std::string> m = log_messages(log_text());
    size_t failed = count_of(m, RESTORE_UNSHOWN);
    // A range and not 3, because presses of one name that wait for the same tick run once; how the
    // three fall among the ticks depends on thread timing.
    check(failed >= 1 && failed <= 3,
          "the queued action ran and logged its toast (the game has no notification object yet): %zu time(s)",
          failed);
    check(count_of(m, "action `restore_all_weapons` failed: not in game (no player yet)") == 0,
          "work that was done is not reported as a failure");

    // Queued twice and an unknown name while the tick holds BUSY: the next tick drains them.
    clock::block_next_read();
    // The block is armed before the frame starts, and the scenario waits until the tick is really
    // held; queueing earlier could miss the BUSY state.
    run_frames_async(1);
    check(clock::wait_blocked(), "a tick is held inside a clock read, holding BUSY");
    // Here "nosuch" answers 0, unlike the -1 that "Menu" gets in framework_startup_log: under BUSY
    // the name is not looked up until the drain.
    check(queue("restore_all_weapons") == 0 && queue("restore_all_weapons") == 0 && queue("nosuch") == 0,
          "while BUSY is held any name is queued");
    clock::release();
    check(wait_frames(), "the held frame ends");
    run_frames(2);
    std::string log = log_text();
    print_block("log", log);
    m = log_messages(log);
    check(count_of(m, "no action `nosuch` to run") == 1, "the drain logs the unknown name");
    // The log keeps the earlier runs, so the count is compared with the one taken before the hold.
    check(count_of(m, RESTORE_UNSHOWN) == failed + 1,
          "the same name queued twice ran once");

    // With the game's notification object, the toast reaches its routine on the home thread.
    *game_at<uint64_t>(NOTIFY_MANAGER) = NOTIFY_MANAGER_VALUE;
    g_notifications.clear();
    check(queue("restore_all_weapons") == 0, "queued once more");
    run_frames(1);
    std::vector<Notification> n = g_notifications.all();
    check(n.size() == 1, "one notification reached the game's routine (%zu)", n.size());
    if (!n.empty()) {
        check_text(n[0].text, "Restored 0 weapon/part drawable(s) to original.", "the toast's text");
        check(n[0].manager == NOTIFY_MANAGER_VALUE, "passed with the notification manager");
        check(n[0].bytes_before_nul <= 250, "at most 250 bytes before its NUL (%zu)", n[0].bytes_before_nul);
        check(n[0].thread == game_thread_id(), "called on the home thread");
    }
    // Counts over the whole scenario. The earlier toasts found the manager at 0 and never reached
    // the routine, so only the last one counts.
    check(stub_calls(NOTIFY_ROUTINE) == 1, "the routine's stub counted one call");
}

SCENARIO(framework_foreign_thread) {
    // The manager is present from the start, so a run of the action reaches the stub, which
    // records the thread it ran on.
    plant_notifications(true);
    boot();
    // These frames make the game thread the home thread before any other thread calls the hook.
    run_frames(2);
    // A press queued, then the hook called on another thread: drained there, parked for home.
    g_notifications.clear();
    check(queue("restore_all_weapons") == 0, "an action queued");
    uint32_t other = 0;
    void* t = spawn([&] {
        // Written on the spawned thread and read only after the join, like second further down.
        other = GetCurrentThreadId();
        HookOutcome o = enter_cheat_input(dll().input_hook, input_regs_for(9, 1));
        check(o.reached && o.intact, "the foreign call forwards with its registers intact");
    });
    check(join(t), "the foreign caller ended");
    std::vector<std::string> m = log_messages(log_text());
    check(count_of(m, strf("the cheat-input handler also ran on thread %u; presses seen there are queued for the "
                           "home thread",
                           other)) == 1,
          "the foreign thread is noted once");
    // Nothing recorded means the press was only passed on; the next home frame must then produce
    // exactly one call.
    check(g_notifications.size() == 0, "the action did not run on the foreign thread");
    run_frames(1);
    std::vector<Notification> n = g_notifications.all();
    check(n.size() == 1 && n[0].thread == game_thread_id(), "it ran in the home thread's next tick, on that thread");

    // The home thread stops calling. 500 ms later another thread is still foreign; at 501 ms it
    // becomes home.
    uint64_t last_home_ms = uint64_t(clock::counter() / 10000);
    // Tests the near side of the limit: exactly 500 ms of silence is not enough for a hand-over.
    clock::advance_ms(500);
    uint32_t second = 0;
    t = spawn([&] {
        second = GetCurrentThreadId();
        enter_cheat_input(dll().input_hook, input_regs_for(11, 1));
    });
    check(join(t), "a call 500 ms after the last home tick");
    std::string taken = "actions now run on thread %u (the previous one stopped calling)";
    m = log_messages(log_text());
    // Must be checked before the next spawn overwrites second with another thread's id.
    check(count_of(m, strf(taken.c_str(), second)) == 0, "at 500 ms the caller is still foreign");
    // Together with the 500 ms above this makes 501 ms since the last home tick; the foreign call
    // in between did not restart the wait.
    clock::advance_ms(1);
    t = spawn([&] {
        second = GetCurrentThreadId();
        enter_cheat_input(dll().input_hook, input_regs_for(11, 2));
    });
    check(join(t), "a call 501 ms after the last home tick");
    std::string log = log_text();
    print_block("log", log);
    m = log_messages(log);
    check(count_of(m, strf(taken.c_str(), second)) == 1, "at 501 ms the caller became home (%llu ms after %llu)",
          (unsigned long long)(clock::counter() / 10000 - last_home_ms), (unsigned long long)last_home_ms);
}

SCENARIO(framework_other_build) {
    // Another game build: the image is full of non-zero garbage, including the player global,
    // the notification global and every routine offset.
    uint32_t x = 0x9E3779B9u;
    uint8_t* image = game_ptr(0);
    for (uint64_t i = 0; i < GAME_IMAGE_SIZE; i += 4) {
        // A xorshift generator with a fixed non-zero seed: each run gets the same garbage, and the
        // state never becomes 0.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Sets the lowest bit of all four bytes, so no byte in the image is 0 and every global in
        // it reads as non-null, whatever its alignment.
        uint32_t v = x | 0x01010101u;
        std::memcpy(image + i, &v, 4);
    }
    LinkSetup setup;
    // Any value other than MEASURED_GAME_TIMESTAMP would do; it reappears in the log line checked
    // below.
    setup.game_timestamp = 0x5A5A1234;
    boot(setup);
    run_frames(1);
    check(queue("restore_all_weapons") == 0, "actions still run on another build");
    check(run_frames(1000, 120000), "1000 frames ran");
    // Every action of the mod over the garbage image: the report, reload (catalogue, mappings file,
    // apply pass) and the menu, last: an action that comes after the menu opened in the same tick
    // does not run.
    for (const char* a : {"dump_weapon_hashes", "reload_weapon_models", "restore_all_weapons", "menu"})
        check(queue(a) == 0, "queued %s", a);
    check(run_frames(2000, 120000), "2000 more frames ran");
    std::string log = log_text();
    print_block("log", log);
    std::vector<std::string> m = log_messages(log);
    check(count_of(m, "game: timestamp 0x5a5a1234 is not the measured build 0x6af783d4; game features stay off") == 1,
          "start-up says once that the offsets belong to another build");
    check(index_of(m, START_LINE) == SIZE_MAX, "the player global is not read: no start hook ran");
    // One run comes from the call after the first frame and one from the list of four actions.
    check(count_of(m, RESTORE_UNSHOWN) == 2, "the action ran twice; its toast found no game to show it");
    check(count_of_prefix(m, "brennik: Brennik reloaded (") == 1, "reload ran; its toast found no game either");
    InputStats s = input_stats();
    // The frames add up to 1 + 1000 + 2000 = 3001, so that is the least number of hook calls.
    check(s.calls >= 3001 && s.reached == s.calls && s.intact == s.calls, "every hook call forwarded intact (%llu)",
          (unsigned long long)s.calls);
    // A running framework answers 0 to unload, where the disabled one in framework_disabled
    // answers 1.
    check(dll().unload() == 0, "and unload still works");
}

SCENARIO(world_pools_planted) {
    // Only loads the DLL: this scenario checks the planted memory itself, so it neither boots nor
    // runs frames.
    load_dll();
    PlantedPool peds = plant_pool(PoolKind::Peds, 0x200, 8, {0, 3});
    // Sixteen slots of 0x40 bytes with 1, 2 and 15 live, the last being the highest valid index;
    // 0x3 is the in-use mask checked at +48.
    PlantedPool objects = plant_pool(PoolKind::Objects, 0x40, 16, {1, 2, 15}, 0x3);
    check(*game_at<uint64_t>(0xABB6918) == peds.record && *game_at<uint64_t>(0xABBE2E8) == objects.record,
          "the pool globals point at their records");
    uint64_t rec = objects.record;
    check(*reinterpret_cast<uint64_t*>(rec) == objects.items && *reinterpret_cast<uint32_t*>(rec + 8) == 0x40 &&
              *reinterpret_cast<uint32_t*>(rec + 12) == 16 && *reinterpret_cast<uint64_t*>(rec + 40) == objects.flags &&
              *reinterpret_cast<uint32_t*>(rec + 48) == 0x3,
          "a record holds items, item size, count, flags array and in-use mask at +0, +8, +12, +40, +48");
    check((objects.items & 7) == 0 && objects.items >= 0x10000, "items lie at a plausible, 8-aligned address");
    // Slots start at generation 1, so slot 2 has the handle 131072 + 2 = 131074.
    check(objects.handle(2) == ((1u << 17) | 2), "a live slot's handle is its generation above bit 17, then its index");
    set_pool_slot(objects, 2, true, 5);
    // With generation 5 the same slot gives 5 * 131072 + 2 = 655362, so a handle kept from before
    // no longer matches.
    check(objects.handle(2) == ((5u << 17) | 2), "a slot filled again gets a new handle");
    set_pool_slot(objects, 2, false, 0);
    // Flags words are 4 bytes each, which puts slot 2's word at +8.
    check(*reinterpret_cast<uint32_t*>(objects.flags + 8) == 0, "a freed slot's flags word is 0");
    set_player(0x7FF600001000ull);
    check(*game_at<uint64_t>(PLAYER_GLOBAL) == 0x7FF600001000ull, "the player global is set");
    set_player(0);
    check(*game_at<uint64_t>(PLAYER_GLOBAL) == 0, "and cleared");
}
