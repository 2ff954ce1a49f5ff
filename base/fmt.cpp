/*
 * Turns a template and a list of type-erased arguments into text on a FmtOut. fmt_write scans the
 * template once, sending literal runs straight to the output and each placeholder's options
 * through parse_spec. The argument's function pointer then leads to a fmt_value overload, which
 * hands its text to write_padded for filling to the width. Nothing is kept between calls except
 * what the output object itself holds.
 */
#include "base/fmt.h"

namespace base {

void FmtOut::write_padded(Str s, const FmtSpec& spec, bool numeric) {
    usize pad = spec.width > s.len ? spec.width - s.len : 0;
    char align = spec.align ? spec.align : (numeric ? '>' : '<');
    if (align == '>') for (usize i = 0; i < pad; i++) write_char(spec.fill);
    write(s);
    if (align == '<') for (usize i = 0; i < pad; i++) write_char(spec.fill);
}

// len_ starts at 0 and stays at most cap_ - 1, so the room never wraps; a zero cap_ has to return
// first because cap_ - 1 would. Text past the room is cut, and no NUL is written here.
void FixedBufOut::write(Str s) {
    if (cap_ == 0) return;
    usize room = cap_ - 1 - len_;
    usize n = s.len < room ? s.len : room;
    mem_copy(buf_ + len_, s.ptr, n);
    len_ += n;
}

// Digits come out lowest first and are copied back reversed. With {:#06x} and 255, "0x" is
// followed by zeros until prefix and digits fill 6 characters: 0x00ff.
static void fmt_unsigned(FmtOut& out, const FmtSpec& spec, u64 v, bool negative) {
    char digits[24];
    usize n = 0;
    bool hex = spec.type == 'x' || spec.type == 'X';
    const char* set = spec.type == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    // A do-while, so that 0 still yields one digit.
    do {
        digits[n++] = hex ? set[v & 15] : char('0' + v % 10);
        v = hex ? v >> 4 : v / 10;
    } while (v);
    char text[32];
    usize t = 0;
    if (negative) text[t++] = '-';
    if (hex && spec.alt) { text[t++] = '0'; text[t++] = 'x'; }
    usize prefix = t;
    // Zero padding goes between the sign/prefix and the digits.
    if (spec.fill == '0' && spec.align == 0) {
        while (t + n < spec.width && t < sizeof(text) - n) text[t++] = '0';
    }
    (void)prefix;
    while (n) text[t++] = digits[--n];
    out.write_padded(Str(text, t), spec, true);
}

void fmt_value(FmtOut& out, const FmtSpec& spec, u64 v) { fmt_unsigned(out, spec, v, false); }
void fmt_value(FmtOut& out, const FmtSpec& spec, i64 v) {
    // Negating as u64 also handles the lowest i64, whose magnitude does not fit in i64. In hex the
    // two's complement bits are printed instead, so -1 gives sixteen f's.
    if (v < 0 && spec.type == 0) fmt_unsigned(out, spec, 0 - u64(v), true);
    else fmt_unsigned(out, spec, u64(v), false);
}
void fmt_value(FmtOut& out, const FmtSpec& spec, Str v) { out.write_padded(v, spec, false); }
void fmt_value(FmtOut& out, const FmtSpec& spec, bool v) { out.write_padded(v ? "true" : "false", spec, false); }
void fmt_value(FmtOut& out, const FmtSpec& spec, char v) { out.write_padded(Str(&v, 1), spec, false); }

// Parses the text between ':' and '}' of a placeholder.
static FmtSpec parse_spec(Str s) {
    FmtSpec spec;
    usize i = 0;
    // Tested first so that '<' or '>' can itself be the fill: "><8" fills with '>' and aligns
    // left.
    if (s.len >= 2 && (s.ptr[1] == '<' || s.ptr[1] == '>')) {
        spec.fill = s.ptr[0];
        spec.align = s.ptr[1];
        i = 2;
    } else if (i < s.len && (s.ptr[i] == '<' || s.ptr[i] == '>')) {
        spec.align = s.ptr[i++];
    }
    if (i < s.len && s.ptr[i] == '#') { spec.alt = true; i++; }
    // After an explicit alignment a leading 0 is just a width digit: "<06" means width 6 filled
    // with spaces.
    if (i < s.len && s.ptr[i] == '0' && spec.align == 0) { spec.fill = '0'; i++; }
    while (i < s.len && is_ascii_digit(s.ptr[i])) spec.width = spec.width * 10 + u32(s.ptr[i++] - '0');
    if (i < s.len && s.ptr[i] == '.') {
        i++;
        spec.precision = 0;
        while (i < s.len && is_ascii_digit(s.ptr[i])) spec.precision = spec.precision * 10 + (s.ptr[i++] - '0');
    }
    if (i < s.len && (s.ptr[i] == 'x' || s.ptr[i] == 'X')) spec.type = s.ptr[i];
    return spec;
}

void fmt_write(FmtOut& out, Str t, CSpan<FmtArg> args) {
    usize next = 0;
    usize i = 0;
    usize run = 0;  // start of the pending literal run
    while (i < t.len) {
        char c = t.ptr[i];
        if ((c == '{' || c == '}') && i + 1 < t.len && t.ptr[i + 1] == c) {
            // The run includes the first brace of the pair and skips the second.
            out.write(Str(t.ptr + run, i + 1 - run));
            i += 2;
            run = i;
            continue;
        }
        if (c == '{') {
            isize close = t.find('}', i);
            // Advancing i without moving run leaves the brace in the pending literal, so the
            // placeholder is output as written.
            if (close < 0 || next >= args.len) { i++; continue; }
            Str inner = t.sub(i + 1, usize(close) - i - 1);
            FmtSpec spec;
            if (!inner.is_empty()) {
                if (inner.ptr[0] != ':') { i++; continue; }
                spec = parse_spec(inner.sub(1));
            }
            out.write(Str(t.ptr + run, i - run));
            const FmtArg& a = args[next++];
            a.fn(out, spec, a.obj);
            i = usize(close) + 1;
            run = i;
            continue;
        }
        i++;
    }
    out.write(Str(t.ptr + run, t.len - run));
}

}  // namespace base
