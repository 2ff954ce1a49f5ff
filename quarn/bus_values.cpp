/*
 * Converts lists of values to and from a flat byte form, and builds the list of what the mod
 * exports. bus_encode writes a tag byte and then the payload for each value, and bus_decode reads
 * the same layout back, so the two must change together. The bytes carry no count or end mark: the
 * list ends where the bytes do.
 */
#include "quarn/bus_values.h"

#include "base/mem.h"
#include "base/str.h"
#include "base/utf8.h"
#include "base/fmt.h"
#include "quarn-rt/host.h"
#include "quarn-rt/pad.h"

namespace quarn {

using namespace quarn_rt;

namespace {

// Lowest byte first, whatever the machine's own order: 0x0102 becomes 02 01 and six zero bytes.
void put_u64(Vec<u8>& out, u64 v) {
    for (int i = 0; i < 8; i++) out.push(u8(v >> (8 * i)));
}

void put_u32(Vec<u8>& out, u32 v) {
    for (int i = 0; i < 4; i++) out.push(u8(v >> (8 * i)));
}

u64 get_u64(const u8* p) {
    u64 v = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one; this undoes
    // put_u64.
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

u32 get_u32(const u8* p) {
    return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

}  // namespace

Vec<u8> bus_encode(const Vec<Value>& values) {
    Vec<u8> out;
    for (usize k = 0; k < values.len(); k++) {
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
                // Copies the bit pattern instead of converting the number: 1.0 travels as
                // 0x3FF0000000000000, and fractions survive unchanged.
                mem_copy(&bits, &f, 8);
                put_u64(out, bits);
                break;
            }
            case Value::Kind::Bool:
                out.push(BUS_TAG_BOOL);
                out.push(v.as_bool() ? 1 : 0);
                break;
            case Value::Kind::Str: {
                // Longer text is shortened, not refused. The length is sent in two bytes, so
                // BUS_STR_MAX must not exceed 65535; a length of 300 goes out as 2C 01.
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

// All or nothing: one bad value discards those decoded before it. Empty input is valid and gives
// an empty list, not None.
Option<Vec<Value>> bus_decode(Bytes bytes) {
    Vec<Value> out;
    usize i = 0;
    const usize n = bytes.len;
    const u8* p = bytes.ptr;
    while (i < n) {
        u8 tag = p[i++];
        // Counted after the tag byte, so the checks below compare the payload size alone.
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
                // i is at most n here, so the subtraction cannot wrap.
                if (n - i < len) return {};
                Bytes text(p + i, len);
                if (!utf8_valid(text)) return {};
                out.push(Value::of_str(Str::from_bytes(text)));
                i += len;
                break;
            }
            case BUS_TAG_ENTITY:
                if (left < 12) return {};
                // The 12 bytes are the address in the first 8 and the handle in the last 4, as
                // bus_encode wrote them.
                out.push(Value::of_entity(get_u64(p + i), get_u32(p + i + 8)));
                i += 12;
                break;
            // An unknown tag gives no payload length, so there is no way to skip to the next
            // value.
            default:
                return {};
        }
    }
    return some(move(out));
}

Option<i64> value_as_i64(const Vec<Value>& values, usize index) {
    if (index >= values.len()) return {};
    const Value& v = values[index];
    if (v.kind() == Value::Kind::Int) return some(v.as_int());
    if (v.kind() == Value::Kind::Float) {
        f64 f = v.as_float();
        // Tested before the cast, which is undefined for values outside the i64 range. The negated
        // form also turns away NaN, and the limit stays below 2^53, where doubles still hold every
        // whole number exactly.
        if (!(f > -9e15 && f < 9e15)) return {};
        i64 whole = i64(f);
        // Only whole numbers pass: 3.0 gives 3, while 3.5 is cut to 3, differs and gives None.
        if (f64(whole) != f) return {};
        return some(whole);
    }
    return {};
}

Vec<quarn_rt::ExportEntry> mod_export_list(const Vec<Command>& commands, Option<Str> first_menu_action, Str title,
                                 u16 pad_chord, u64 pad_hold_ms) {
    Vec<quarn_rt::ExportEntry> out;
    auto add = [&out](Str name, u8 kind, Str text) {
        ExportEntry e;
        e.name = String(name);
        e.kind = kind;
        e.text = String(text);
        out.push(move(e));
    };
    for (const Command& c : commands) add(c.name.str(), c.kind, c.text.str());
    // The menu and pad entries appear together, and only for a mod with a menu action; the speech
    // entry is added either way.
    if (first_menu_action) {
        add(*first_menu_action, EXPORT_KIND_MENU, title);
        add("pad_host", EXPORT_KIND_HOST, "3");
        // Chord and hold time share one text, split by a semicolon: a hold of 500 ms ends it in
        // ";500".
        String chord = format("{};{}", pad_chord_join(pad_chord), pad_hold_ms);
        add("pad_chord", EXPORT_KIND_HOST, chord.str());
    }
    add("speech_host", EXPORT_KIND_SPEECH, "1");
    return out;
}

}  // namespace quarn
