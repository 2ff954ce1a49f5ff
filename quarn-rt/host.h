// The host boundary's services for the rest of the program: the link check, the host lock, the
// clock, and the process-wide statics shared by the exports.
#pragma once
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/host_link.h"

namespace quarn_rt {

// `LINK_PTR` is set, QUARN_LINK still carries "QUARLNK1" and host_ready is not 0.
bool link_valid();
// QUARN_LINK itself, for code that has already checked link_valid (or runs inside the tick).
inline HostLink& link() { return QUARN_LINK; }

void host_lock(u64* word);
void host_unlock(u64* word);

// Monotonic microseconds from the host's performance counter (0 when the frequency is 0 or below).
u64 clock_us();
inline u64 now_ms() { return clock_us() / 1000; }

u32 host_thread_id();
void host_sleep(u32 ms);
// The game's image base; every game offset is added to it.
inline u64 game_base() { return QUARN_LINK.game_base; }
// mod_count with 0 taken as 1.
u16 mod_count();

// Writes the fatal line and calls the host's fatal-exit cell; spins on pause if that returns.
[[noreturn]] void fatal_exit_now();

// The process-wide statics behind the exports. They start zeroed and are never freed.
struct ActionQueue {
    u64 lock_word;
    Vec<String> names;
    u8 pending;
};

// At most this many names wait for the tick: a queue nobody drains (the tick stalled) stops
// growing, and a caller is told to try again.
inline constexpr usize ACTION_QUEUE_LIMIT = 64;

// The start tag's values: start-up has not run, the framework runs, or it stopped (start-up found
// the link record not valid or the framework switched off, or the mod was unloaded).
enum StartTag : u64 { START_NOT_YET = 0, START_RUNNING = 1, START_STOPPED = 2 };

// What the unload export answers.
enum UnloadResult : i32 { UNLOAD_DONE = 0, UNLOAD_NOTHING_RUNNING = 1, UNLOAD_BUSY = -1 };

// What the queue-action export answers.
enum QueueResult : i32 {
    QUEUE_QUEUED = 0,
    QUEUE_NO_SUCH_ACTION = -1,
    QUEUE_STOPPED = -2,  // also: the queue is full, the tick does not drain it
    QUEUE_NOT_STARTED = -3,
    QUEUE_NAME_NOT_UTF8 = -4,
};

struct Statics {
    u8 busy;                      // BUSY
    u64 start_tag;                // a StartTag
    HostLink* link_ptr;           // LINK_PTR
    const GameTable* game_table;  // GAME_TABLE_PTR
    ActionQueue action_queue;     // ACTION_QUEUE
};

Statics& statics();

// Takes BUSY with one atomic exchange; true when this caller got it.
bool busy_try_take();
void busy_release();

// Appends a name to the action queue under its lock word and sets the pending flag after the
// unlock; false (nothing queued) when ACTION_QUEUE_LIMIT names already wait.
bool action_queue_push(Str name);

// The valid game table, or null.
const GameTable* game_table();

}  // namespace quarn_rt
