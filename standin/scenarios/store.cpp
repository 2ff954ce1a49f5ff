// The store's reading and the profile report through the real DLL. Nothing in the mod writes its
// store yet, so what shows here is the store's first load in the tick's store phase (a file with
// unreadable lines is counted once, the rest used; a file another process holds is reported once
// and never written over; each file left as it was through the unload) and the profile report's
// timing and columns with `quarn.profile_ms` and `quarn.profile_actions` set.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "game/game.h"
#include "host/host.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

size_t count_of(const std::vector<std::string>& msgs, const std::string& m) {
    return size_t(std::count(msgs.begin(), msgs.end(), m));
}

size_t count_prefix(const std::vector<std::string>& msgs, const std::string& p) {
    return size_t(std::count_if(msgs.begin(), msgs.end(), [&](const std::string& m) { return m.rfind(p, 0) == 0; }));
}

std::wstring store_path() { return game_folder() + L"mods\\quarn-brennik\\store.txt"; }

void plant_store(const std::string& text) {
    CreateDirectoryW((game_folder() + L"mods").c_str(), nullptr);
    CreateDirectoryW((game_folder() + L"mods\\quarn-brennik").c_str(), nullptr);
    check(write_whole_file(store_path(), text), "the scenario planted mods\\quarn-brennik\\store.txt");
}

// One row of the report, padded by printf.
std::string row(const char* name, unsigned long long count, const char* total, const char* mean, const char* min,
                const char* max) {
    char buf[256];
    snprintf(buf, sizeof buf, "profile: %-28s %6llu %10s %9s %9s %9s", name, count, total, mean, min, max);
    return buf;
}

const char* const HEADER_1 = "profile: 2 scope(s) (count, total, mean, min, max; ms)";
const char* const HEADER_2 = "profile: 3 scope(s) (count, total, mean, min, max; ms)";

}  // namespace

SCENARIO(store_unreadable_lines_counted) {
    const std::string text = "# QUarn store 1\r\nmenu:path\tmain/guns\r\nno tab here\nbad\\qescape\tv\n"
                             "\tempty key\nends\\\tv\n\xff\xfe\tgarbage bytes\n";
    plant_store(text);
    boot();
    run_frames(30);
    std::string log = log_text();
    print_block("log", log);
    std::vector<std::string> m = log_messages(log);
    check(count_of(m, "store: 5 unreadable line(s) in store.txt ignored") == 1,
          "the first tick loads the store and counts its five unreadable lines (one not UTF-8) once in 30 frames");
    check(count_prefix(m, "store: ") == 1, "no other store line (nothing changed, nothing written)");
    check(dll().unload() == 0, "quarn_unload answers 0");
    check(count_of(log_messages(log_text()), "unloaded") == 1, "the framework unloaded");
    check_text(read_whole_file(store_path()), text, "the file is left as it was, also across the unload");
    check(!file_exists(store_path() + L".tmp"), "no temporary file");
}

// A store another process holds open (sharing nothing) cannot be read: the DLL says so once,
// tries again each second without writing, and leaves the file as it was through the unload.
SCENARIO(store_held_by_another_process_is_kept) {
    const std::string text = "# QUarn store 1\nmenu:path\tmain/guns\n# kept by hand\nno tab here\nk\t\xff\xfe\n";
    plant_store(text);
    HeldFile other = hold_in_other_process(store_path());
    check(other.held, "a second process holds store.txt open, sharing nothing");
    boot();
    set_frame_ms(100);
    run_frames(40);
    check(dll().unload() == 0, "quarn_unload answers 0 while the file is still held");
    std::string log = log_text();
    print_block("log", log);
    std::vector<std::string> m = log_messages(log);
    check(count_of(m, "store: store.txt is there but can't be read; it is read again later; the file is left as it "
                      "is") == 1,
          "the store that cannot be read is reported once in 4 s of ticks");
    check(count_prefix(m, "store: ") == 1, "and nothing else about the store (no write was tried)");
    check(count_of(m, "unloaded") == 1, "the framework unloaded");
    release_held(other);
    check_text(read_whole_file(store_path()), text, "every line of the file is still there once the other process let go");
    check(!file_exists(store_path() + L".tmp"), "no temporary file");
}

SCENARIO(store_missing_is_silent) {
    boot();
    run_frames(5);
    std::vector<std::string> m = log_messages(log_text());
    check(count_prefix(m, "store: ") == 0, "a missing store file is an empty store, without a message");
    check(!file_exists(store_path()), "and nothing writes one");
}

SCENARIO(profile_report_through_the_dll) {
    LinkSetup setup;
    setup.settings += "profile_ms = 1000\nprofile_actions = true\n";
    boot(setup);
    set_frame_ms(100);
    // Frame 1 starts the framework; frame 2 is the first tick, whose "timers" sample starts the
    // interval; frame 12, 1000 ms later, reports the 11 samples taken so far.
    run_frames(11);
    std::vector<std::string> m = log_messages(log_text());
    check(count_prefix(m, "profile: ") == 0, "no report before the interval ends (11 frames)");
    run_frames(1);
    m = log_messages(log_text());
    check(count_of(m, HEADER_1) == 1, "the first report after 1000 ms, with two scopes");
    check(count_of(m, row("timers", 11, "0.000", "0.000", "0.000", "0.000")) == 1,
          "\"timers\" sampled once a tick: 11 ticks, the stand-in's clock still within each tick");
    check(count_of(m, row("speech", 11, "0.000", "0.000", "0.000", "0.000")) == 1,
          "\"speech\", the speech phase, sampled once a tick too");
    // An action queued now is sampled under its name; the next report covers only the 10 ticks
    // since the first.
    std::string name = "dump_weapon_hashes";
    check(dll().queue_action(name.data(), name.size()) == 0, "an action queued from the host");
    run_frames(9);
    m = log_messages(log_text());
    check(count_prefix(m, "profile: ") == 3, "no second report before 1000 ms more");
    run_frames(1);
    std::string log = log_text();
    print_block("log", log);
    m = log_messages(log);
    auto at = std::find(m.begin(), m.end(), HEADER_2);
    check(at != m.end(), "the second report lists three scopes");
    if (at != m.end() && m.end() - at >= 4) {
        check(at[1].rfind("profile: action:dump_weapon_hashes ", 0) == 0 && at[1].size() == at[2].size(),
              "the action's scope in the same columns: %s", at[1].c_str());
        check_text(at[2], row("speech", 10, "0.000", "0.000", "0.000", "0.000"), "then speech, 10 ticks");
        check_text(at[3], row("timers", 10, "0.000", "0.000", "0.000", "0.000"), "then timers, 10 ticks");
    }
}

SCENARIO(profile_off_without_profile_actions) {
    LinkSetup setup;
    setup.settings += "profile_ms = 1000\n";
    boot(setup);
    set_frame_ms(100);
    run_frames(40);
    std::vector<std::string> m = log_messages(log_text());
    check(count_prefix(m, "profile: ") == 0, "profile_ms alone samples nothing and reports nothing (4 s)");
}
