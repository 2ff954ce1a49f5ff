/*
 * Decodes, checks, encodes and trims UTF-8 without keeping state between calls. One strict
 * decoder, utf8_seq, judges each sequence: validation stops at its first refusal, while
 * utf8_next_lossy turns a refusal into U+FFFD and steps on. Lossy conversion and trimming are
 * loops over that second function, with a byte offset carrying the position.
 */
#include "base/utf8.h"

namespace base {

// Length of the valid sequence starting at b[i], or 0 with `bad` set to the length of the
// maximal invalid subpart (at least 1).
static usize utf8_seq(const u8* b, usize n, usize i, u32& cp, usize& bad) {
    // Needs i < n, since the lead byte is read before any length check.
    u8 c = b[i];
    bad = 1;
    if (c < 0x80) { cp = c; return 1; }
    usize need;
    // Only the second byte's range narrows: E0 and F0 raise lo to refuse overlong forms, ED lowers
    // hi to keep surrogates out, and F4 lowers it to stop at U+10FFFF.
    u32 lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2; cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3; cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (usize k = 1; k <= need; k++) {
        if (i + k >= n) { bad = k; return 0; }
        u8 d = b[i + k];
        u32 l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // The offending byte is not counted in bad, so it is decoded afresh: E2 82 41 gives bad =
        // 2, and 41 then reads as "A".
        if (d < l || d > h) { bad = k; return 0; }
        cp = (cp << 6) | (d & 0x3F);
    }
    return need + 1;
}

bool utf8_valid(Bytes b) {
    usize i = 0;
    while (i < b.len) {
        if (b.ptr[i] < 0x80) { i++; continue; }
        u32 cp;
        usize bad;
        usize n = utf8_seq(b.ptr, b.len, i, cp, bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

usize utf8_encode(u32 cp, char* out) {
    if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) { out[0] = char(cp); return 1; }
    if (cp < 0x800) { out[0] = char(0xC0 | (cp >> 6)); out[1] = char(0x80 | (cp & 0x3F)); return 2; }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | (cp >> 12)); out[1] = char(0x80 | ((cp >> 6) & 0x3F)); out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (cp >> 18)); out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F)); out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

u32 utf8_next_lossy(Str s, usize& i) {
    u32 cp;
    usize bad;
    usize n = utf8_seq(reinterpret_cast<const u8*>(s.ptr), s.len, i, cp, bad);
    if (!n) { i += bad; return 0xFFFD; }
    i += n;
    return cp;
}

String utf8_lossy(Bytes b) {
    String out;
    out.reserve(b.len);
    Str s = Str::from_bytes(b);
    usize i = 0;
    while (i < s.len) {
        usize start = i;
        u32 cp = utf8_next_lossy(s, i);
        // Length alone cannot tell a real U+FFFD from a bad run: a truncated F0 9F 98 is also
        // three bytes, and would be copied through raw.
        if (cp == 0xFFFD && !(i - start == 3 && s.sub(start, 3).eq("\xEF\xBF\xBD"))) out.append("\xEF\xBF\xBD");
        else out.append(s.sub(start, i - start));
    }
    return out;
}

Str utf8_cut(Str s, usize max_bytes) {
    if (s.len <= max_bytes) return s;
    // ptr[n] is the first byte left out, in range because s.len > max_bytes. Cutting 61 E2 82 AC
    // at 3 backs up from AC to E2 and keeps one byte.
    usize n = max_bytes;
    while (n > 0 && (u8(s.ptr[n]) & 0xC0) == 0x80) n--;
    return s.sub(0, n);
}


bool is_unicode_space(u32 cp) {
    if (cp >= 0x09 && cp <= 0x0D) return true;
    if (cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680) return true;
    if (cp >= 0x2000 && cp <= 0x200A) return true;
    return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

Str trim_white_space(Str s) {
    usize from = 0;
    while (from < s.len) {
        usize next = from;
        u32 cp = utf8_next_lossy(s, next);
        if (!is_unicode_space(cp)) break;
        from = next;
    }
    usize to = s.len;
    while (to > from) {
        // The last character starts at most 3 bytes back, at a byte that is not a continuation.
        usize start = to - 1;
        while (start > from && to - start < 4 && (u8(s.ptr[start]) & 0xC0) == 0x80) start--;
        usize next = start;
        u32 cp = utf8_next_lossy(s, next);
        // A decode ending short of `to` means stray bytes follow the character: in 61 20 80 the
        // space decodes, but trimming stops so the 80 stays.
        if (next != to || !is_unicode_space(cp)) break;
        to = start;
    }
    return s.sub(from, to - from);
}

bool looks_like_utf16(Bytes b) {
    if (b.len >= 2 && ((b.ptr[0] == 0xFF && b.ptr[1] == 0xFE) || (b.ptr[0] == 0xFE && b.ptr[1] == 0xFF))) return true;
    if (b.len < 4) return false;
    // Both characters must be non-zero, so four zero bytes match neither order.
    bool le = b.ptr[0] && b.ptr[0] < 0x80 && !b.ptr[1] && b.ptr[2] && b.ptr[2] < 0x80 && !b.ptr[3];
    bool be = !b.ptr[0] && b.ptr[1] && b.ptr[1] < 0x80 && !b.ptr[2] && b.ptr[3] && b.ptr[3] < 0x80;
    return le || be;
}

}  // namespace base
