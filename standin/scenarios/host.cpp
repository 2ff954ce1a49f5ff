// The host boundary through the real DLL: start-up on the first cheat-input call, the tick, the
// game table, the action queue's answers, unload, invalid link records, the input hook's
// registers, the forwarding exports and the fatal path.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <tuple>

#include "game/game.h"
#include "game/script.h"
#include "host/host.h"
#include "lib/scenario.h"

using namespace standin;

namespace {

// Compared as exact text after a time stamp in unload_codes, and searched for inside a line in
// unload_waits_for_busy.
const char* const UNLOADING = "unloading: a hot-reload host stops this copy of the mod";
// The mod's unload hook runs between the two unload lines.
const char* const MOD_UNLOADED = "brennik: unloaded cleanly (0 drawable(s) restored)";

// The name goes over as pointer and length, so an empty string arrives as length 0 and no
// terminator is relied on.
int32_t queue(const std::string& name) { return dll().queue_action(name.data(), name.size()); }

// The text without the time stamp, which callers put in front. The game timestamp is padded to
// eight hex digits.
std::string banner(unsigned slot, unsigned count, uint32_t timestamp) {
    return strf("QUarn 0.3.11-beta.4 running quarn-brennik 0.1.1 (mod %u of %u); game timestamp 0x%08x", slot, count,
                timestamp);
}

std::string mode_line(uint32_t thread) {
    return strf("running actions on thread %u (the thread of the first cheat-input call)", thread);
}

// Every hook call so far reached the continuation once, with its registers and stack intact.
void check_hook_calls_intact(const char* when) {
    // The counters run from the beginning of the scenario, so a later call covers the earlier
    // phases too. Asking for calls > 0 keeps the check from passing when the hook was not entered
    // at all.
    InputStats s = input_stats();
    check(s.calls > 0 && s.reached == s.calls && s.intact == s.calls && s.stack_ok == s.calls,
          "%s: all %llu hook calls reached the continuation with rcx, rdx, r8, r9, xmm0-xmm3 and rsp intact "
          "(reached %llu, intact %llu, stack %llu)",
          when, (unsigned long long)s.calls, (unsigned long long)s.reached, (unsigned long long)s.intact,
          (unsigned long long)s.stack_ok);
}

// Equal totals alone would not show a release of a free word that happens to make up for a missing
// one, so bad_unlocks is asked as well. Call this while no frame is running or held, or a lock in
// use could upset the count.
void check_locks_balanced() {
    check(lock_calls() == unlock_calls() && bad_unlocks() == 0,
          "the lock cell's %llu takes are matched by as many releases, none of a word not held",
          (unsigned long long)lock_calls());
}

// Names that are not UTF-8: a stray continuation byte, an overlong NUL, a UTF-16 surrogate, a
// sequence cut short, and bytes that never occur.
const std::string NOT_UTF8[] = {"\x80", "ab\xc0\x80", "\xed\xa0\x80", "menu\xe2\x82", "\xff\xfe"};

// The scenarios repeat this in each state of the framework. -4 must win over -3 before start-up,
// over 0 while the tick is busy and over -2 after unload, so the encoding is judged before the
// state.
void check_not_utf8_answers(const char* when) {
    for (const std::string& n : NOT_UTF8)
        check(queue(n) == -4, "%s: quarn_queue_action(\"%s\") answers -4 (not UTF-8)", when, escaped(n).c_str());
}

}  // namespace

// Loads the DLL without boot(), because boot() fills the record and the shipped bytes could no
// longer be seen.
SCENARIO(link_record) {
    Dll& d = load_dll();
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(d.link);
    check((reinterpret_cast<uintptr_t>(d.link) & 0xFFF) == 0, "QUARN_LINK is 4096-aligned");
    check(std::memcmp(d.link->magic, "QUARLNK1", 8) == 0, "QUARN_LINK ships with the magic \"QUARLNK1\"");
    check(d.link->version == 2, "QUARN_LINK ships with version 2 (found %u)", d.link->version);
    size_t nonzero = 0;
    // Starts at 0x0C, just past the 8 bytes of magic and the 4 bytes of version checked above. It
    // counts all nonzero bytes instead of stopping at the first, so the message tells how many
    // there are.
    for (size_t i = 0x0C; i < sizeof(HostLink); i++) nonzero += bytes[i] != 0;
    check(nonzero == 0, "every other byte of the 0x10E8-byte record ships zero (%zu are not)", nonzero);
    check(*d.game_table == nullptr, "QUARN_GAME_TABLE ships null");
}

// The first hook call starts the framework and later ones tick. A tick writes no line here, so the
// scenario recognises it by the clock reads it causes, and a second start by a second banner.
SCENARIO(start_then_tick) {
    boot();
    run_frames(1);
    std::string log = log_text();
    std::vector<std::string> lines = lines_of(log);
    check(file_exists(game_folder() + L"quarn.log"), "the first hook call opened <game>\\quarn.log");
    check(!lines.empty() && lines[0] == "[     0.000] " + banner(1, 1, MEASURED_GAME_TIMESTAMP),
          "the log's first line is the banner: \"%s\"", lines.empty() ? "" : escaped(lines[0]).c_str());
    check(count_lines_with(log, "] " + mode_line(game_thread_id())) == 1,
          "the mode line names the game thread (%u) as home thread", game_thread_id());
    std::vector<std::string> dbg = debugger_lines();
    // The sizes must agree before the loop indexes both lists, and two empty lists do not count as
    // a match. The loop ends at the first line that differs.
    bool same = dbg.size() == lines.size() && !dbg.empty();
    for (size_t i = 0; same && i < dbg.size(); i++) same = dbg[i] == "quarn: " + lines[i] + "\r\n";
    check(same, "the debugger got each of the %zu lines as \"quarn: \" + line + CR LF", lines.size());

    uint64_t reads = clock::counter_reads();
    run_frames(1);
    check(clock::counter_reads() > reads, "the second hook call ticks: it reads the clock");
    check(count_lines_with(log_text(), "] QUarn ") == 1, "the second hook call does not start again (one banner)");
    reads = clock::counter_reads();
    run_frames(5);
    // At least one read for each of the 5 frames. The bound is a minimum, so a tick that reads the
    // clock more than once still passes.
    check(clock::counter_reads() >= reads + 5, "each later frame ticks");
    check(count_lines_with(log_text(), "] QUarn ") == 1, "and none starts again");
    check_hook_calls_intact("start and ticks");
    check_locks_balanced();
}

// Starts the framework through quarn_early_init instead of the hook. No cheat-input call has
// happened at that point, so the mode line cannot name a home thread, and the first hook call must
// find the framework already started.
SCENARIO(early_init_start) {
    boot();
    dll().early_init();
    std::string log = log_text();
    std::vector<std::string> lines = lines_of(log);
    check(!lines.empty() && lines[0] == "[     0.000] " + banner(1, 1, MEASURED_GAME_TIMESTAMP),
          "quarn_early_init started the framework: the log's first line is the banner");
    check(count_lines_with(log,
                           "] registered early, before the game's UI loads; actions run on the first cheat-input "
                           "call's thread") == 1,
          "the mode line of an early start");
    check(count_lines_with(log, "running actions on thread") == 0, "names no home thread");
    dll().early_init();
    check_text(log_text(), log, "a second quarn_early_init does nothing");
    uint64_t reads = clock::counter_reads();
    run_frames(1);
    check(clock::counter_reads() > reads, "the first hook call after an early start ticks (reads the clock)");
    check(count_lines_with(log_text(), "] QUarn ") == 1, "and starts nothing again (one banner)");
    // -1 can be told from -3 (not started), -2 (stopped) and 0 (accepted), so this one answer
    // shows that the framework is running and looked the name up.
    check(queue("no-such-action") == -1, "the framework runs: an unknown name answers -1");
    check_hook_calls_intact("after an early start");
}

namespace {

// A game table alone on a guard page: every first touch after arm() is counted, so the scenario
// sees each time the DLL looks at the table.
class WatchedTable {
public:
    // The table has a page to itself, so a guard fault on that page means the table was touched.
    // Magic and version are written before the first arm(), and s_page is set before the handler
    // is added because the handler compares against it. Build one at a time: the static s_page
    // knows just the latest page.
    WatchedTable() {
        page_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        table = reinterpret_cast<GameTable*>(page_);
        std::memcpy(table->magic, "QUARGTB1", 8);
        table->version = 1;
        s_page = page_;
        AddVectoredExceptionHandler(1, on_fault);
    }
    // Windows drops PAGE_GUARD at the first access, so one arm() yields at most one counted touch,
    // however many fields are read. Arm again before each access that is to be seen.
    void arm() {
        DWORD old = 0;
        VirtualProtect(page_, 4096, PAGE_READWRITE | PAGE_GUARD, &old);
    }
    // Needed before the scenario writes to the table itself, since its own write would otherwise
    // be counted like one of the DLL's reads.
    void disarm() {
        DWORD old = 0;
        VirtualProtect(page_, 4096, PAGE_READWRITE, &old);
    }
    static uint64_t touches() { return s_touches; }

    GameTable* table;

private:
    // Static because Windows calls it without an object. For a guard violation,
    // ExceptionInformation[1] holds the address touched. Guard faults outside the table's page are
    // passed on down the handler chain.
    static LONG CALLBACK on_fault(EXCEPTION_POINTERS* e) {
        const EXCEPTION_RECORD* r = e->ExceptionRecord;
        if (r->ExceptionCode != STATUS_GUARD_PAGE_VIOLATION || r->NumberParameters < 2)
            return EXCEPTION_CONTINUE_SEARCH;
        auto at = reinterpret_cast<uint8_t*>(r->ExceptionInformation[1]);
        if (at < s_page || at >= s_page + 4096) return EXCEPTION_CONTINUE_SEARCH;
        // Atomic because the touch may come from the game thread or from the scenario's own
        // thread. The count only grows, so scenarios compare it with a value taken before.
        s_touches++;
        return EXCEPTION_CONTINUE_EXECUTION;  // the guard is gone now; the read goes through
    }
    uint8_t* page_;
    static inline uint8_t* s_page = nullptr;
    static inline std::atomic<uint64_t> s_touches{0};
};

}  // namespace

SCENARIO(game_table_taken) {
    boot();
    WatchedTable watched;
    // Arms the guard anew for each frame, so every frame can add one touch. The callback holds a
    // reference to the local table and is therefore taken off again before the scenario ends.
    set_frame_callback([&](uint64_t) { watched.arm(); });

    run_frames(1);
    check(!log_text().empty(), "the framework started without a game table");
    check(WatchedTable::touches() == 0, "with the slot null, no table is read");

    // Set only after start-up: every hook call looks at the slot again.
    *dll().game_table = watched.table;
    uint64_t before = WatchedTable::touches();
    // Three frames, each armed once, give exactly 3 touches if the table is looked at in each of
    // them.
    run_frames(3);
    check(WatchedTable::touches() - before == 3, "a table set after start-up is read on each of 3 hook calls (%llu)",
          (unsigned long long)(WatchedTable::touches() - before));

    // The slot is looked at before the busy flag: a call that finds the tick busy still reads it.
    clock::block_next_read();
    run_frames_async(1);
    check(clock::wait_blocked(), "the tick is held inside a clock read");
    watched.arm();
    before = WatchedTable::touches();
    // The held frame has already had its look at the table, so the guard was armed again above.
    // This call comes from the scenario's thread while the game thread still sits inside the tick.
    HookOutcome o = enter_cheat_input(dll().input_hook, input_regs_for(7, 1));
    check(WatchedTable::touches() - before == 1, "a hook call while the tick holds BUSY still reads the table");
    check(o.reached && o.intact, "and forwards to the continuation with its registers intact");
    clock::release();
    check(wait_frames(), "the held frame ends");

    // A table with a wrong magic or version is ignored without harm.
    watched.disarm();
    // The magic is still right here, so only the version is wrong. Further down the version goes
    // back to 1 while the magic is spoiled, so each field is tried alone.
    watched.table->version = 2;
    run_frames(2);
    std::memcpy(watched.table->magic, "QUARGTB0", 8);
    watched.table->version = 1;
    run_frames(2);
    // The frames add up as 1 + 3 + 1 held + 2 + 2 = 9. The direct enter_cheat_input call is not
    // one of them.
    check(frames_run() == 9, "frames go on with a table of a wrong version or magic");
    // Drops the callback while the table it refers to still exists.
    set_frame_callback(nullptr);
    note("the table's content has no visible effect yet: only its reading is observed");
    check_hook_calls_intact("with a game table");
}

// Walks quarn_queue_action through the life of the framework: -3 until start-up, then 0 for a
// registered name and -1 for an unknown one, and -2 once stopped. A name that is not UTF-8 gets -4
// throughout.
SCENARIO(queue_action_codes) {
    load_dll();
    check_not_utf8_answers("before the link is filled");
    check(queue("menu") == -3, "before the link is filled, a valid name answers -3");
    boot();
    check_not_utf8_answers("before start-up");
    // boot() has filled the link, but no hook call has happened yet, and that call is what starts
    // the framework. The answer is therefore still -3.
    check(queue("menu") == -3, "before start-up, a valid name answers -3");
    run_frames(1);
    check(!log_text().empty(), "the first frame started the framework");
    // The mod registers menu, dump_weapon_hashes, reload_weapon_models and restore_all_weapons.
    check(queue("menu") == 0 && queue("restore_all_weapons") == 0, "after start-up, registered names answer 0");
    // Near misses of registered names: "Menu" differs in case only and "reload" is just the
    // beginning of reload_weapon_models. The empty name is valid UTF-8, so it gets -1 and not -4.
    for (const char* name : {"Menu", "brennik", "reload", "", "no such action"})
        check(queue(name) == -1, "after start-up, quarn_queue_action(\"%s\") answers -1 (no such action)", name);
    check_not_utf8_answers("after start-up");
    check(dll().unload() == 0, "quarn_unload answers 0");
    for (const char* name : {"menu", "anything"})
        check(queue(name) == -2, "after unload, quarn_queue_action(\"%s\") answers -2 (stopped)", name);
    check_not_utf8_answers("after unload");
    check_locks_balanced();
}

SCENARIO(queue_while_busy) {
    plant_control_action();  // the queued menu opens (and closes: no UI is up)
    boot();
    run_frames(1);
    // The block must be set before the frame is launched, and wait_blocked() must confirm it
    // before anything is queued. Otherwise the tick could be over already and the names would meet
    // a free framework.
    clock::block_next_read();
    run_frames_async(1);
    check(clock::wait_blocked(), "the tick is held inside a clock read, holding BUSY");
    uint64_t locks = lock_calls();
    // While the tick is busy the name is not looked up, so 0 means only that it was put in the
    // queue. The same name answers -1 further down, once BUSY is free.
    check(queue("no-such-action") == 0, "while the tick holds BUSY, an unknown name is queued: answers 0");
    check(queue("menu") == 0, "and so is any other valid name");
    // Two names were queued, so at least two takes are expected. More are allowed.
    check(lock_calls() >= locks + 2, "each queued name went through the lock cell");
    check_not_utf8_answers("while the tick holds BUSY");
    clock::release();
    check(wait_frames(), "the held frame ends");
    check(run_frames(3), "frames go on after names were queued");
    check(queue("no-such-action") == -1, "with BUSY free again, an unknown name answers -1");
    check_locks_balanced();
    check_hook_calls_intact("around the queue");
}

SCENARIO(unload_codes) {
    boot();
    run_frames(1);
    // Kept for its line count: unload must add at least three lines to these.
    std::vector<std::string> start_lines = lines_of(log_text());
    clock::advance_ms(61234 - 16);  // the frame after start-up already advanced 16 ms
    run_frames(1);
    // The clock was moved on by 61,218 ms and a frame adds 16 ms, which makes 61,234 ms. The log
    // prints that as 61.234 seconds, padded to ten characters.
    check(dll().unload() == 0, "quarn_unload answers 0 (stopped now)");
    std::vector<std::string> lines = lines_of(log_text());
    check(lines.size() >= start_lines.size() + 3, "unload wrote its lines");
    // The condition is repeated because a failed check does not end the scenario, and the indexes
    // below count back from the end of the list.
    if (lines.size() >= start_lines.size() + 3) {
        check_text(lines[lines.size() - 3], std::string("[    61.234] ") + UNLOADING,
                   "the first, 61,234 ms after the log opened");
        check_text(lines[lines.size() - 2], std::string("[    61.234] ") + MOD_UNLOADED, "then the mod's unload hook");
        check_text(lines.back(), "[    61.234] unloaded", "then \"unloaded\"");
    }
    std::string log = log_text();
    check(dll().unload() == 1, "a second quarn_unload answers 1 (nothing was running)");
    check_text(log_text(), log, "and logs nothing");
    // These baselines are taken after both unload calls, so any later difference must come from
    // the five frames.
    uint64_t reads = clock::counter_reads();
    size_t dbg = debugger_lines().size();
    run_frames(5);
    check(clock::counter_reads() == reads, "after unload the hook does not tick (no clock read in 5 frames)");
    check_text(log_text(), log, "after unload the hook writes nothing");
    check(debugger_lines().size() == dbg, "nor sends debugger output");
    // The totals include the five frames after unload: the hook must still pass the game's calls
    // on although the framework is stopped.
    check_hook_calls_intact("after unload, the hook only forwards");
    check(queue("menu") == -2, "quarn_queue_action answers -2");
    check_locks_balanced();
}

SCENARIO(unload_waits_for_busy) {
    boot();
    run_frames(1);

    // BUSY held longer than 250 retries of 1 ms: unload gives up and changes nothing.
    clock::block_next_read();
    run_frames_async(1);
    check(clock::wait_blocked(), "the tick is held inside a clock read, holding BUSY");
    // Only sleeps beyond this mark belong to the unload below.
    size_t sleeps = sleep_calls().size();
    // Called on the scenario's thread while the game thread is held. BUSY is not released until
    // after this returns, so unload has to give up by itself.
    check(dll().unload() == -1, "quarn_unload answers -1 while BUSY stays held");
    std::vector<uint32_t> s = sleep_calls();
    size_t ones = 0;
    for (size_t i = sleeps; i < s.size(); i++) ones += s[i] == 1;
    check(s.size() - sleeps == 250 && ones == 250, "after 250 sleeps of 1 ms through the sleep cell (%zu, %zu of 1 ms)",
          s.size() - sleeps, ones);
    clock::release();
    check(wait_frames(), "the held frame ends");
    // A failed unload must leave the framework running: -1 shows a lookup took place, while -2
    // would mean it had stopped after all.
    check(queue("no-such-action") == -1, "the framework still runs (an unknown name answers -1, not -2)");

    // BUSY held for a few retries only: unload waits, then stops the framework.
    clock::block_next_read();
    run_frames_async(1);
    check(clock::wait_blocked(), "the tick is held again");
    sleeps = sleep_calls().size();
    // 99 is none of the answers checked for quarn_unload, so a result that was not written stands
    // out. The thread writes through a reference, which is why it is joined before the value is
    // read.
    int32_t result = 99;
    void* t = spawn([&] { result = dll().unload(); });
    // Waits for five retries, so BUSY is known to have kept unload waiting. Five is far below the
    // 250 at which it gives up, and the loop has its own limit in case unload does not retry.
    for (int i = 0; i < 5000 && sleep_calls().size() < sleeps + 5; i++) Sleep(1);
    check(sleep_calls().size() >= sleeps + 5, "unload on another thread retries while BUSY is held");
    clock::release();
    check(join(t), "unload returns once the tick let go");
    check(result == 0, "and answers 0 (%d)", result);
    check(wait_frames(), "the held frame ends");
    std::vector<std::string> lines = lines_of(log_text());
    check(lines.size() >= 3 && lines[lines.size() - 3].find(UNLOADING) != std::string::npos &&
              lines[lines.size() - 2].find(MOD_UNLOADED) != std::string::npos &&
              lines.back().find("] unloaded") != std::string::npos,
          "the log ends with the unload lines");
    check(queue("menu") == -2, "the framework is stopped (-2)");
    check_hook_calls_intact("around a waiting unload");
}

namespace {

// An invalid link record: start-up stops with tag 2 at once, the hook forwards, and the tag stays
// 2 even once the record is repaired.
void invalid_link(const char* what, void (*spoil)(HostLink*), void (*repair)(HostLink*)) {
    // The record is spoiled after boot() has filled it and before the first frame, because the
    // first hook call is the one that judges it.
    boot();
    spoil(dll().link);
    run_frames(3);
    check(!file_exists(game_folder() + L"quarn.log"), "%s: start-up opened no log", what);
    check(debugger_lines().empty(), "%s: and sent no debugger output", what);
    check_hook_calls_intact(what);
    // With the record still invalid the answer is -3, although start-up has already stopped with
    // tag 2. Once the record is repaired the same call answers -2, so the record is judged before
    // the tag.
    check(queue("menu") == -3, "%s: quarn_queue_action answers -3", what);
    check_not_utf8_answers(what);
    check(dll().unload() == 1, "%s: quarn_unload answers 1", what);

    // Repaired, the record is valid again, but start-up never runs twice: the tag says stopped.
    repair(dll().link);
    // Three more hook calls see a valid record. A start-up that was tried again would open the log
    // during one of them.
    run_frames(3);
    check(!file_exists(game_folder() + L"quarn.log"), "%s, then repaired: still not started", what);
    check(queue("menu") == -2, "%s, then repaired: quarn_queue_action answers -2 (start-up stopped with tag 2)",
          what);
    check(dll().unload() == 1, "%s, then repaired: quarn_unload answers 1", what);
    check_hook_calls_intact(what);
}

}  // namespace

// Changes only the last character of the magic, QUARLNK1 to QUARLNK2, so a comparison that stopped
// short of all 8 bytes would let it pass.
SCENARIO(bad_magic_stops) {
    invalid_link(
        "wrong magic", [](HostLink* l) { l->magic[7] = '2'; }, [](HostLink* l) { l->magic[7] = '1'; });
}

SCENARIO(host_not_ready_stops) {
    invalid_link(
        "host_ready 0", [](HostLink* l) { l->host_ready = 0; }, [](HostLink* l) { l->host_ready = 1; });
}

// A count of zero is handled like one mod: the banner must not say "1 of 0", and the log keeps the
// plain name quarn.log.
SCENARIO(mod_count_zero) {
    LinkSetup setup;
    setup.mod_count = 0;
    boot(setup);
    run_frames(1);
    std::vector<std::string> lines = lines_of(log_text());
    check(!lines.empty(), "with mod_count 0 the log is <game>\\quarn.log, as for one mod");
    if (!lines.empty())
        check_text(lines[0], "[     0.000] " + banner(1, 1, MEASURED_GAME_TIMESTAMP), "the banner says mod 1 of 1");
    check(run_frames(2), "frames go on");
    check_hook_calls_intact("mod_count 0");
}

// Enters the hook from the game thread and a second thread at once, first with the framework
// running and then after unload, when the hook only forwards. Saved registers shared between
// threads could show up as calls that are not intact.
SCENARIO(input_registers_two_threads) {
    boot();
    run_frames(1);
    constexpr int CALLS = 400;
    for (const char* phase : {"running", "unloaded"}) {
        std::atomic<int> other_ok{0};
        run_frames_async(CALLS);
        void* t = spawn([&] {
            for (int i = 0; i < CALLS; i++) {
                HookOutcome o = enter_cheat_input(dll().input_hook, input_regs_for(2, uint64_t(i)));
                other_ok += o.reached && o.intact && o.stack_ok;
            }
        });
        // Both sides must have ended before the totals are compared and before unload is called,
        // since a frame still in its tick could keep BUSY.
        check(join(t) && wait_frames(), "%s: %d hook calls on the game thread and %d on another thread ended", phase,
              CALLS, CALLS);
        check(other_ok == CALLS, "%s: the other thread's %d calls all arrived intact (%d)", phase, CALLS,
              other_ok.load());
        check_hook_calls_intact(phase);
        // Unload runs only after the first round, so the second round takes the stopped path.
        if (std::string(phase) == "running") check(dll().unload() == 0, "unload in between answers 0");
    }
}

namespace {
// Fills instead of copying, so the bytes in the destination tell which function ran. It returns
// the destination as memcpy does.
void* other_memcpy(void* d, const void* s, size_t n) {
    std::memset(d, 0x5A, n);
    return d;
}
}  // namespace

// Only the link record is filled and no frame runs: the forwarding exports need their cells, not a
// started framework.
SCENARIO(forwarding_exports) {
    fill_link();
    Dll& d = dll();
    record_mem_calls(true);
    uint8_t src[64], dst[64];
    // Gives 64 different nonzero values, 1, 8, 15 and so on modulo 256, so a shifted copy or an
    // untouched zero byte can be told apart.
    for (int i = 0; i < 64; i++) src[i] = uint8_t(i * 7 + 1);

    // Answers the newest record only when exactly one was added since the count given. No call, or
    // more than one, yields false and an empty record.
    auto last_call = [](size_t before) -> std::pair<bool, MemCall> {
        std::vector<MemCall> c = mem_calls();
        if (c.size() != before + 1) return {false, MemCall{}};
        return {true, c.back()};
    };

    size_t n = mem_calls().size();
    std::memset(dst, 0, sizeof dst);
    // Writes dst[3] to dst[39], so dst[2] and dst[40] are the neighbours that must stay zero. The
    // two different offsets would reveal swapped or rounded pointers.
    void* r = d.memcpy(dst + 3, src + 5, 37);
    auto [one, c] = last_call(n);
    check(one && c.op == 'c' && c.dst == dst + 3 && c.src == src + 5 && c.n == 37,
          "memcpy reached the memcpy cell once with its three arguments");
    check(r == dst + 3 && std::memcmp(dst + 3, src + 5, 37) == 0 && dst[2] == 0 && dst[40] == 0,
          "memcpy copied and answered the cell's result");

    n = mem_calls().size();
    // Source and destination overlap by 39 bytes. dst[3] holds src[5] and must move to dst[4]; a
    // plain forward byte copy would instead spread the zero in dst[0] over the range.
    r = d.memmove(dst + 1, dst, 40);
    std::tie(one, c) = last_call(n);
    check(one && c.op == 'm' && c.dst == dst + 1 && c.src == dst && c.n == 40,
          "memmove reached the memmove cell once with its three arguments");
    check(r == dst + 1 && dst[4] == src[5], "memmove moved an overlapping range");

    n = mem_calls().size();
    // Fills dst[2] to dst[22]. dst[23] keeps src[24], which is 24 * 7 + 1 = 169 or 0xA9, and so
    // differs from 0xAB. The recorder holds the fill value in its src field.
    r = d.memset(dst + 2, 0xAB, 21);
    std::tie(one, c) = last_call(n);
    check(one && c.op == 's' && c.dst == dst + 2 && uintptr_t(c.src) == 0xAB && c.n == 21,
          "memset reached the memset cell once with its three arguments");
    check(r == dst + 2 && dst[2] == 0xAB && dst[22] == 0xAB && dst[23] != 0xAB, "memset filled the range");

    std::memcpy(dst, src, sizeof src);
    struct Compare {
        const char* name;
        int (*fn)(const void*, const void*, size_t);
    } compares[] = {{"memcmp", d.memcmp}, {"bcmp", d.bcmp}};
    // Both names must arrive at the one memcmp cell, so the same record is expected for each.
    for (const Compare& k : compares) {
        n = mem_calls().size();
        int eq = k.fn(dst, src, 64);
        std::tie(one, c) = last_call(n);
        check(one && c.op == 'q' && c.dst == dst && c.src == src && c.n == 64 && eq == 0,
              "%s of equal bytes reached the memcmp cell with its arguments and answers 0", k.name);
        // Flips one bit in the very last byte, which a comparison of fewer than 64 bytes would
        // miss. It is flipped back below so that the next function starts with equal buffers.
        dst[63] ^= 1;
        check(k.fn(dst, src, 64) != 0, "%s of unequal bytes answers non-zero", k.name);
        dst[63] ^= 1;
    }
    record_mem_calls(false);

    // Four different values that are only compared with what the cell received, so a lost or
    // swapped argument shows.
    void* a[4] = {reinterpret_cast<void*>(0x1111), reinterpret_cast<void*>(0x2222), reinterpret_cast<void*>(0x3333),
                  reinterpret_cast<void*>(0x4444)};
    int fr = d.frame_handler(a[0], a[1], a[2], a[3]);
    std::vector<FrameHandlerCall> fc = frame_handler_calls.all();
    check(fc.size() == 1 && std::memcmp(fc[0].args, a, sizeof a) == 0 && fr == FRAME_HANDLER_RESULT,
          "__CxxFrameHandler3 reached the frame_handler cell with its four arguments and answers its result");

    // The host may exchange a function between calls by rewriting the cell.
    void*& cell = cell_of(&HostLink::memcpy);
    // cell is a reference into the live link record, so the assignment below takes effect at the
    // next call. The old function is kept here and put back at the end.
    void* was = cell;
    cell = reinterpret_cast<void*>(&other_memcpy);
    d.memcpy(dst, src, 8);
    // dst equalled src before the call, with 1 and 50 in bytes 0 and 7. Both now read 0x5A, while
    // byte 8 lies past the length and is unchanged.
    check(dst[0] == 0x5A && dst[7] == 0x5A && dst[8] == src[8], "memcpy follows a function exchanged in its cell");
    cell = was;
}

SCENARIO(alloc_failure_fatal) {
    boot();
    // Refuse every allocation once start-up has opened its log: the banner can then not be built.
    on_create_file([](const std::wstring& path, HANDLE h) {
        // "quarn.log" has 9 characters, and the size test comes first so that the subtraction
        // cannot wrap. Allocations are refused only after the log was really opened, since the
        // fatal line has to be written there.
        if (h != INVALID_HANDLE_VALUE && path.size() >= 9 && path.compare(path.size() - 9, 9, L"quarn.log") == 0)
            fail_allocations(true);
    });
    // Set up before the frame is run, because the checks inside belong to the moment the process
    // takes its fatal exit.
    expect_fatal([] {
        std::vector<uint64_t> refused = refused_allocations();
        if (!check(!refused.empty(), "an allocation was refused")) return;
        // The message must name the size of the first refused allocation; later refusals do not
        // matter.
        std::string text = strf("memory allocation of %llu bytes failed", (unsigned long long)refused[0]);
        std::string log = log_text();
        check(log.rfind("quarn: FATAL: panicked at ", 0) == 0, "the log holds the fatal line \"quarn: FATAL: panicked at \"");
        // The 3 extra characters are the line feed in front of the text and the CR LF behind it.
        // Testing the size first keeps the start position from wrapping on a short log.
        check(log.size() > text.size() + 3 && log.compare(log.size() - text.size() - 3, std::string::npos,
                                                          "\n" + text + "\r\n") == 0,
              "ending with \"\\n%s\\r\\n\"", text.c_str());
        // Between them: file:line:col:
        size_t at = std::strlen("quarn: FATAL: panicked at ");
        size_t nl = log.find('\n', at);
        // Without a line feed the length is 0, so where stays empty and the check below fails
        // instead of reading a wrong piece.
        std::string where = log.substr(at, nl == std::string::npos ? 0 : nl - at);
        // Searches from the end and skips the final colon, so colons inside the path do no harm.
        // For "a.rs:12:5:" c2 is 7 and c1 is 4, and from c1 on only digits and colons may follow.
        size_t c2 = where.rfind(':', where.size() - 2), c1 = c2 == std::string::npos ? c2 : where.rfind(':', c2 - 1);
        check(!where.empty() && where.back() == ':' && c1 != std::string::npos && c1 > 0 &&
                  where.find_first_not_of("0123456789:", c1) == std::string::npos,
              "the source location reads file:line:col: (\"%s\")", escaped(where).c_str());
        std::vector<std::string> dbg = debugger_lines();
        // The whole log equals the debugger's last line, so nothing, not even the banner, was
        // logged beside the fatal message.
        check(!dbg.empty() && dbg.back() == log, "the debugger got the same fatal line");
        check(fatal_exits() == 1, "fatal_exit was called once");
        print_block("quarn.log", log);
    });
    run_frames(1);
    // Reached only if the frame came back without the fatal exit, so arriving here is itself the
    // failure.
    check(false, "start-up ended in the fatal path");
}

// The register check itself, without the DLL: handlers that spoil one register, or never reach
// the continuation, must be caught.
asm(R"(
    .text
    .p2align 4
standin_handler_forwards:
    jmp standin_continuation
    .p2align 4
standin_handler_spoils_rdx:
    xorl %edx, %edx
    jmp standin_continuation
    .p2align 4
standin_handler_spoils_xmm3_high:
    unpcklpd %xmm3, %xmm3
    jmp standin_continuation
    .p2align 4
standin_handler_returns:
    ret
)");
// C linkage keeps the names equal to the assembly labels. The handlers jump to the continuation
// instead of calling it, so it finds the stack as it was on entry.
extern "C" void standin_handler_forwards();
extern "C" void standin_handler_spoils_rdx();
// Copies the low half of xmm3 over its high half. The low half stays the same, so only a
// comparison of all 128 bits notices.
extern "C" void standin_handler_spoils_xmm3_high();
extern "C" void standin_handler_returns();

// Shows that the register check can fail, without which the "intact" results elsewhere would prove
// little. A handler that does not reach the continuation must count as neither reached nor intact.
SELF_CHECK(input_check) {
    struct Case {
        const char* what;
        void (*handler)();
        bool reached, intact;
    } cases[] = {
        {"a handler that only jumps on", standin_handler_forwards, true, true},
        {"a handler that zeroes rdx", standin_handler_spoils_rdx, true, false},
        {"a handler that changes the high half of xmm3", standin_handler_spoils_xmm3_high, true, false},
        {"a handler that returns without the continuation", standin_handler_returns, false, false},
    };
    for (const Case& c : cases) {
        HookOutcome o = enter_cheat_input(reinterpret_cast<void*>(c.handler), input_regs_for(3, 42));
        check(o.reached == c.reached && o.intact == c.intact, "%s: reached %d, intact %d", c.what, o.reached,
              o.intact);
    }
}
