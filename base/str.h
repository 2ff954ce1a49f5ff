// UTF-8 text with explicit lengths: `Str` is a view, `String` owns its bytes. `WString` is the
// UTF-16 form that exists only for Windows calls (always NUL-terminated there).
#pragma once
#include "base/span.h"
#include "base/types.h"
#include "base/vec.h"

namespace base {

struct Str {
    const char* ptr = nullptr;
    usize len = 0;

    constexpr Str() = default;
    constexpr Str(const char* p, usize n) : ptr(p), len(n) {}
    constexpr Str(const char* cstr) : ptr(cstr), len(cstr ? cstr_len(cstr) : 0) {}
    static Str from_bytes(Bytes b) { return Str(reinterpret_cast<const char*>(b.ptr), b.len); }

    constexpr usize size() const { return len; }
    constexpr bool is_empty() const { return len == 0; }
    constexpr const char* data() const { return ptr; }
    constexpr const char* begin() const { return ptr; }
    constexpr const char* end() const { return ptr + len; }
    char operator[](usize i) const { if (i >= len) panic("index out of bounds"); return ptr[i]; }
    Bytes bytes() const { return Bytes(reinterpret_cast<const u8*>(ptr), len); }

    Str sub(usize from, usize n = ~usize(0)) const {
        if (from > len) from = len;
        if (n > len - from) n = len - from;
        return Str(ptr + from, n);
    }
    bool eq(Str o) const { return len == o.len && mem_eq(ptr, o.ptr, len); }
    bool eq_ignore_ascii_case(Str o) const;
    bool starts_with(Str p) const { return len >= p.len && mem_eq(ptr, p.ptr, p.len); }
    bool ends_with(Str p) const { return len >= p.len && mem_eq(ptr + len - p.len, p.ptr, p.len); }
    // Byte offset of the first occurrence, or -1.
    isize find(Str needle, usize from = 0) const;
    isize find(char c, usize from = 0) const;
    isize rfind(char c) const;
    bool contains(Str needle) const { return find(needle) >= 0; }
    // ASCII whitespace (space, tab, CR, LF, VT, FF) trimmed.
    Str trim() const;
    Str trim_start() const;
    Str trim_end() const;
};

inline bool operator==(Str a, Str b) { return a.eq(b); }

inline constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }
inline constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }
inline constexpr bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
inline constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class String {
public:
    String() = default;
    String(Str s) { append(s); }
    String(const char* s) { append(Str(s)); }
    String(const String&) = default;
    String(String&&) noexcept = default;
    String& operator=(const String&) = default;
    String& operator=(String&&) noexcept = default;

    Str str() const { return Str(buf_.data(), buf_.len()); }
    operator Str() const { return str(); }
    usize len() const { return buf_.len(); }
    bool is_empty() const { return buf_.is_empty(); }
    const char* data() const { return buf_.data(); }
    char* data() { return buf_.data(); }
    char operator[](usize i) const { return buf_[i]; }
    char& operator[](usize i) { return buf_[i]; }
    const char* begin() const { return buf_.begin(); }
    const char* end() const { return buf_.end(); }
    Bytes bytes() const { return str().bytes(); }

    String& append(Str s) { buf_.extend(CSpan<char>(s.ptr, s.len)); return *this; }
    String& push(char c) { buf_.push(c); return *this; }
    // Appends the UTF-8 encoding of a code point (U+FFFD for surrogates and values past U+10FFFF).
    String& push_char(u32 cp);
    void reserve(usize n) { buf_.reserve(n); }
    void truncate(usize n) { buf_.truncate(n); }
    void clear() { buf_.clear(); }
    char pop() { return buf_.pop(); }
    // NUL-terminated view for C-style consumers; the NUL is not part of the length.
    const char* c_str() {
        buf_.push('\0');
        buf_.truncate(buf_.len() - 1);
        return buf_.data();
    }
    Vec<char>& raw() { return buf_; }

private:
    Vec<char> buf_;
};

inline bool operator==(const String& a, Str b) { return a.str().eq(b); }
inline bool operator==(const String& a, const String& b) { return a.str().eq(b.str()); }
inline bool operator==(const String& a, const char* b) { return a.str().eq(Str(b)); }

String to_ascii_lower(Str s);

// UTF-16 text for Windows calls. `from_utf8` always leaves a NUL after the last unit (not counted
// in `len`), so `c_str` can be passed straight to a W function.
class WString {
public:
    WString() = default;
    static WString from_utf8(Str s);
    static WString from_units(CSpan<u16> units);
    usize len() const { return units_.is_empty() ? 0 : units_.len() - 1; }
    bool is_empty() const { return len() == 0; }
    const u16* c_str() const;
    CSpan<u16> units() const { return CSpan<u16>(units_.data(), len()); }
    void append_units(CSpan<u16> u);
    void append_utf8(Str s);
    void push_unit(u16 u);
    void truncate(usize n);
    String to_utf8_lossy() const;

private:
    Vec<u16> units_;  // always ends in a NUL once non-empty
};

}  // namespace base
