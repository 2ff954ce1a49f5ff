/*
 * Searches, trims and compares byte views, and converts text between UTF-8 and UTF-16. The view
 * functions allocate nothing and answer with offsets or narrower views. The WString functions
 * share one rule: the unit buffer is either empty or ends in a NUL that len() leaves out, so each
 * edit removes that NUL, changes the units and pushes a new one.
 */
#include "base/str.h"
#include "base/utf8.h"

namespace base {

bool Str::eq_ignore_ascii_case(Str o) const {
    if (len != o.len) return false;
    for (usize i = 0; i < len; i++)
        if (ascii_lower(ptr[i]) != ascii_lower(o.ptr[i])) return false;
    return true;
}

isize Str::find(Str needle, usize from) const {
    // An empty needle matches at from itself, up to and including the end: in "ab", from 2 gives 2
    // and from 3 gives -1. Returning here also keeps needle.ptr[0] below from being read for an
    // empty needle.
    if (needle.len == 0) return from <= len ? isize(from) : -1;
    for (usize i = from; i + needle.len <= len; i++)
        if (ptr[i] == needle.ptr[0] && mem_eq(ptr + i, needle.ptr, needle.len)) return isize(i);
    return -1;
}

isize Str::find(char c, usize from) const {
    for (usize i = from; i < len; i++)
        if (ptr[i] == c) return isize(i);
    return -1;
}

isize Str::rfind(char c) const {
    // i stays one above the index tested, so the unsigned counter can stop at 0 without wrapping.
    for (usize i = len; i > 0; i--)
        if (ptr[i - 1] == c) return isize(i - 1);
    return -1;
}

Str Str::trim_start() const {
    usize i = 0;
    while (i < len && is_ascii_space(ptr[i])) i++;
    return sub(i);
}
Str Str::trim_end() const {
    usize n = len;
    while (n > 0 && is_ascii_space(ptr[n - 1])) n--;
    return sub(0, n);
}
Str Str::trim() const { return trim_start().trim_end(); }

String& String::push_char(u32 cp) {
    char b[4];
    usize n = utf8_encode(cp, b);
    return append(Str(b, n));
}

String to_ascii_lower(Str s) {
    String out;
    out.reserve(s.len);
    for (char c : s) out.push(ascii_lower(c));
    return out;
}

WString WString::from_utf8(Str s) {
    WString w;
    w.append_utf8(s);
    if (w.units_.is_empty()) w.units_.push(0);
    return w;
}

WString WString::from_units(CSpan<u16> units) {
    WString w;
    w.append_units(units);
    if (w.units_.is_empty()) w.units_.push(0);
    return w;
}

const u16* WString::c_str() const {
    // A default-constructed WString has no units at all, so a static NUL stands in as its
    // terminator.
    static const u16 empty = 0;
    return units_.is_empty() ? &empty : units_.data();
}

void WString::append_units(CSpan<u16> u) {
    if (!units_.is_empty()) units_.pop();
    units_.extend(u);
    units_.push(0);
}

void WString::push_unit(u16 u) { append_units(CSpan<u16>(&u, 1)); }

void WString::append_utf8(Str s) {
    if (!units_.is_empty()) units_.pop();
    usize i = 0;
    while (i < s.len) {
        u32 cp = utf8_next_lossy(s, i);
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose top bits 0x3D give 0xD83D
            // and low ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            units_.push(u16(0xD800 + (cp >> 10)));
            units_.push(u16(0xDC00 + (cp & 0x3FF)));
        } else {
            units_.push(u16(cp));
        }
    }
    units_.push(0);
}

void WString::truncate(usize n) {
    // Also covers the empty buffer, where len() is 0. Below that, the cut drops the old NUL too,
    // hence the push. n counts units, so it can split a surrogate pair.
    if (n >= len()) return;
    units_.truncate(n);
    units_.push(0);
}

String WString::to_utf8_lossy() const {
    String out;
    CSpan<u16> u = units();
    for (usize i = 0; i < u.len; i++) {
        u32 c = u[i];
        // A high surrogate counts only with a low one right after it; 0xD83D 0xDE00 joins back to
        // 0x1F600 and uses up both units. Any other surrogate becomes U+FFFD.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.len && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        out.push_char(c);
    }
    return out;
}

}  // namespace base
