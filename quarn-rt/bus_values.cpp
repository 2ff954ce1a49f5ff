/*
 * Turns lists of command values into tagged bytes and back, and answers the calls other mods make
 * into this copy. Unload and queue requests are settled first; for any other code quarn_bus_entry
 * takes BUSY, decodes the arguments, runs the named command, encodes its results and gives BUSY
 * back before copying them out. The return code tells how to read the output: tagged values on
 * success, plain untagged text when the command failed.
 */
#include "quarn-rt/bus_values.h"

#include "base/atomic.h"
#include "base/mem.h"
#include "base/str.h"
#include "base/utf8.h"
#include "base/fmt.h"
#include "quarn-rt/host.h"
#include "quarn-rt/pad.h"
#include "quarn/actions.h"
#include "quarn/runtime.h"
#include "quarn/state.h"

namespace quarn_rt {

using quarn::Value;

namespace {

// Least significant byte first, by shifts, so the layout does not depend on the processor's own:
// 0x0102 becomes 02 01 and six zeros.
void put_u64(Vec<u8>& out, u64 v) {
    for (int i = 0; i < 8; i++) out.push(u8(v >> (8 * i)));
}

void put_u32(Vec<u8>& out, u32 v) {
    for (int i = 0; i < 4; i++) out.push(u8(v >> (8 * i)));
}

// Works down from p[7] so that p[0] ends as the lowest byte. The caller must already have checked
// that 8 bytes are there.
u64 get_u64(const u8* p) {
    u64 v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

u32 get_u32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

}  // namespace

// Writes a tag byte and then the payload for each value, with no count in front and no end mark:
// the reader goes on until the bytes run out. An Int takes 9 bytes and an Entity 13.
Vec<u8> bus_encode(const Vec<Value>& values) {
    Vec<u8> out;
    for (usize k = 0; k < values.size(); k++) {
        const Value& v = values[k];
        switch (v.kind()) {
            case Value::Kind::Int:
                out.push(BUS_TAG_INT);
                put_u64(out, u64(v.as_int()));
                break;
            case Value::Kind::Float: {
                out.push(BUS_TAG_FLOAT);
                f64 f = v.as_float();
                u64 bits;
                mem_copy(&bits, &f, 8);
                put_u64(out, bits);
                break;
            }
            case Value::Kind::Bool:
                out.push(BUS_TAG_BOOL);
                out.push(v.as_bool() ? 1 : 0);
                break;
            case Value::Kind::Str: {
                // The length has two bytes, low one first, so the text is cut before its length is
                // written; 300 would be stored as 2C 01.
                Str s = utf8_cut(v.as_str(), BUS_STR_MAX);
                out.push(BUS_TAG_STR);
                out.push(u8(s.len));
                out.push(u8(s.len >> 8));
                for (usize i = 0; i < s.len; i++) out.push(u8(s.ptr[i]));
                break;
            }
            case Value::Kind::Entity:
                out.push(BUS_TAG_ENTITY);
                put_u64(out, v.entity_address());
                put_u32(out, v.entity_handle());
                break;
        }
    }
    return out;
}

// All or nothing: an unknown tag, a payload that runs short or a text that is not UTF-8 gives
// none, even when earlier values were read. Empty input gives an empty list, so a call without
// arguments decodes.
Option<Vec<Value>> bus_decode(Bytes bytes) {
    Vec<Value> out;
    usize i = 0;
    const usize n = bytes.len;
    const u8* p = bytes.ptr;
    while (i < n) {
        u8 tag = p[i++];
        usize left = n - i;
        switch (tag) {
            case BUS_TAG_INT:
                if (left < 8) return {};
                out.push(Value::of_int(i64(get_u64(p + i))));
                i += 8;
                break;
            case BUS_TAG_FLOAT: {
                if (left < 8) return {};
                u64 bits = get_u64(p + i);
                f64 f;
                mem_copy(&f, &bits, 8);
                out.push(Value::of_float(f));
                i += 8;
                break;
            }
            case BUS_TAG_BOOL:
                if (left < 1) return {};
                out.push(Value::of_bool(p[i] != 0));
                i += 1;
                break;
            case BUS_TAG_STR: {
                if (left < 2) return {};
                usize len = usize(p[i]) | usize(p[i + 1]) << 8;
                i += 2;
                if (n - i < len) return {};
                Bytes text(p + i, len);
                if (!utf8_valid(text)) return {};
                out.push(Value::of_str(Str::from_bytes(text)));
                i += len;
                break;
            }
            case BUS_TAG_ENTITY:
                if (left < 12) return {};
                out.push(Value::of_entity(get_u64(p + i), get_u32(p + i + 8)));
                i += 12;
                break;
            default:
                return {};
        }
    }
    return some(move(out));
}

Option<i64> value_as_i64(const Vec<Value>& values, usize index) {
    if (index >= values.size()) return {};
    const Value& v = values[index];
    if (v.kind() == Value::Kind::Int) return some(v.as_int());
    if (v.kind() == Value::Kind::Float) {
        f64 f = v.as_float();
        // Written as a negated range so that NaN fails too. The limit stays below 2^53, where each
        // whole number is exact in an f64, and inside i64, so the cast is defined; 3.0 then gives
        // 3 and 3.5 none.
        if (!(f > -9e15 && f < 9e15)) return {};
        i64 whole = i64(f);
        if (f64(whole) != f) return {};
        return some(whole);
    }
    return {};
}

Vec<ExportEntry> mod_export_list(const Vec<quarn::Command>& commands, Option<Str> first_menu_action, Str title,
                                 u16 pad_chord, u64 pad_hold_ms) {
    Vec<ExportEntry> out;
    auto add = [&out](Str name, u8 kind, Str text) {
        ExportEntry e;
        e.name = String(name);
        e.kind = kind;
        e.text = String(text);
        out.push(move(e));
    };
    for (const quarn::Command& c : commands) add(c.name.str(), c.kind, c.text.str());
    // Without a menu action the mod offers neither the menu nor the two pad entries, only its
    // commands and speech_host.
    if (first_menu_action) {
        add(*first_menu_action, EXPORT_KIND_MENU, title);
        add("pad_host", EXPORT_KIND_HOST, "3");
        String chord = format("{};{}", pad_chord_join(pad_chord), pad_hold_ms);
        add("pad_chord", EXPORT_KIND_HOST, chord.str());
    }
    add("speech_host", EXPORT_KIND_SPEECH, "1");
    return out;
}

extern "C" i32 quarn_bus_entry(u32 code, const u8* name, u64 name_len, const u8* args, u64 args_len, u8* out,
                               u64 out_capacity, u64* out_len) {
    if (out_len) *out_len = 0;
    // A null buffer with a length is taken as no text, no arguments and no room.
    if (!name && name_len) return BUS_NO_NAME;
    if (!args && args_len) return BUS_BAD_ARGS;
    // With no room, a command that returns values answers BUS_NO_ROOM, while one that returns none
    // still answers BUS_OK.
    if (!out || !out_len) out_capacity = 0;
    Str name_text = Str::from_bytes(Bytes(name, usize(name_len)));

    if (code == BUS_CODE_UNLOAD) return quarn::unload() == -1 ? BUS_BUSY : BUS_OK;

    if (code == BUS_CODE_QUEUE_ACTION) {
        if (!utf8_valid(name_text)) return BUS_NO_NAME;
        // As the host's door answers: a framework that is not running has no tick to drain the
        // queue. With BUSY held something is running (a tick perhaps), and the name is queued
        // unchecked for the next tick.
        if (busy_try_take()) {
            bool running = atomic_load(&statics().start_tag) == 1 && statics().state;
            busy_release();
            if (!running) return BUS_NOT_RUNNING;
        }
        return action_queue_push(name_text) ? BUS_OK : BUS_BUSY;
    }

    // From here to busy_release each outcome goes into rc instead of being returned; a return in
    // between would leave BUSY held.
    if (!busy_try_take()) return BUS_BUSY;
    i32 rc = BUS_OK;
    Vec<u8> output;
    Statics& st = statics();
    quarn::FrameworkState* s = st.state;
    if (atomic_load(&st.start_tag) != 1 || !s) {
        rc = BUS_NOT_RUNNING;
    } else if (!utf8_valid(name_text)) {
        rc = BUS_NO_NAME;
    } else {
        Option<Vec<Value>> decoded = bus_decode(Bytes(args, usize(args_len)));
        if (!decoded) {
            rc = BUS_BAD_ARGS;
        } else if (s->cell.borrow != 0) {
            rc = BUS_BUSY;
        } else {
            quarn::CommandOutcome r = quarn::run_command(quarn::handler_ctx(*s, now_ms()), name_text, *decoded);
            if (r.ok) {
                output = bus_encode(r.values);
            } else if (r.failure == quarn::CommandFailure::NoSuchCommand) {
                rc = BUS_NO_NAME;
            } else if (r.failure == quarn::CommandFailure::Busy) {
                rc = BUS_BUSY;
            } else {
                rc = BUS_FAILED;
                Bytes b = r.error_text.bytes();
                for (usize i = 0; i < b.len; i++) output.push(b.ptr[i]);
            }
        }
    }
    busy_release();
    if (output.size() <= out_capacity) {
        mem_copy(out, output.data(), output.size());
        if (out_len) *out_len = output.size();
        return rc;
    }
    // An error message may be cut to fit, but a value list may not, since a cut value would not
    // decode.
    if (rc == BUS_FAILED) {
        mem_copy(out, output.data(), usize(out_capacity));
        if (out_len) *out_len = out_capacity;
        return rc;
    }
    // The command has already run here, so asking again with a larger buffer runs it again. Two
    // Ints need 18 bytes and end here when the caller has room for 16.
    return BUS_NO_ROOM;
}

}  // namespace quarn_rt
