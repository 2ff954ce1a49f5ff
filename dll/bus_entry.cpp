/*
 * Turns one bus call into a status code plus bytes in the caller's buffer. Unload and action
 * queueing finish early and write no output. A command call holds BUSY from the state check until
 * the command returns, collects its encoded result or error text in a local vector, and copies
 * that out after the release.
 */
#include "dll/bus_entry.h"

#include "base/atomic.h"
#include "base/mem.h"
#include "base/str.h"
#include "base/utf8.h"
#include "quarn-rt/host.h"
#include "quarn/actions.h"
#include "quarn/bus_values.h"
#include "quarn/runtime.h"
#include "quarn/state.h"

using namespace base;
using namespace quarn_rt;
using namespace quarn;

extern "C" i32 quarn_bus_entry(u32 code, const u8* name, u64 name_len, const u8* args, u64 args_len, u8* out,
                               u64 out_capacity, u64* out_len) {
    if (out_len) *out_len = 0;
    // A null buffer with a length is taken as no text, no arguments and no room.
    if (!name && name_len) return BUS_NO_NAME;
    if (!args && args_len) return BUS_BAD_ARGS;
    // Without `out_len` the caller could not learn how much was written, so the room counts as
    // zero: a non-empty result then ends in BUS_NO_ROOM.
    if (!out || !out_len) out_capacity = 0;
    Str name_text = Str::from_bytes(Bytes(name, usize(name_len)));

    // Runs before this function takes BUSY; every result except UNLOAD_BUSY is answered as BUS_OK.
    if (code == BUS_CODE_UNLOAD) return quarn::unload() == UNLOAD_BUSY ? BUS_BUSY : BUS_OK;

    if (code == BUS_CODE_QUEUE_ACTION) {
        if (!utf8_valid(name_text)) return BUS_NO_NAME;
        // As the host's door answers: a framework that is not running has no tick to drain the
        // queue. With BUSY held something is running (a tick perhaps), and the name is queued
        // unchecked for the next tick.
        if (busy_try_take()) {
            bool running = atomic_load(&statics().start_tag) == START_RUNNING && quarn::running_state();
            busy_release();
            if (!running) return BUS_NOT_RUNNING;
        }
        return action_queue_push(name_text) ? BUS_OK : BUS_BUSY;
    }

    if (!busy_try_take()) return BUS_BUSY;
    i32 rc = BUS_OK;
    Vec<u8> output;
    Statics& st = statics();
    quarn::FrameworkState* s = quarn::running_state();
    if (atomic_load(&st.start_tag) != START_RUNNING || !s) {
        rc = BUS_NOT_RUNNING;
    } else if (!utf8_valid(name_text)) {
        rc = BUS_NO_NAME;
    } else {
        Option<Vec<Value>> decoded = bus_decode(Bytes(args, usize(args_len)));
        if (!decoded) {
            rc = BUS_BAD_ARGS;
        } else if (s->cell.borrow != 0) {
            // Checked after decoding, so malformed arguments answer BUS_BAD_ARGS even while the
            // state is borrowed.
            rc = BUS_BUSY;
        } else {
            auto r = quarn::run_command(quarn::handler_ctx(*s, now_ms()), name_text, *decoded);
            if (r.is_ok()) {
                output = bus_encode(r.value());
            } else if (r.error().failure == quarn::CommandFailure::NoSuchCommand) {
                rc = BUS_NO_NAME;
            } else if (r.error().failure == quarn::CommandFailure::Busy) {
                rc = BUS_BUSY;
            } else {
                rc = BUS_FAILED;
                Bytes b = r.error().text.bytes();
                for (usize i = 0; i < b.len; i++) output.push(b.ptr[i]);
            }
        }
    }
    // Every branch above must reach this line; a return among them would leave BUSY held.
    busy_release();
    // Empty output fits any capacity, so failures without text return their code here.
    if (output.len() <= out_capacity) {
        mem_copy(out, output.data(), output.len());
        if (out_len) *out_len = output.len();
        return rc;
    }
    // Error text is cut to fit: 40 bytes into room for 16 gives the first 16, still with
    // BUS_FAILED.
    if (rc == BUS_FAILED) {
        mem_copy(out, output.data(), usize(out_capacity));
        if (out_len) *out_len = out_capacity;
        return rc;
    }
    // A result is not cut; the command has already run, and `*out_len` stays 0.
    return BUS_NO_ROOM;
}

