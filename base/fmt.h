// Text formatting into a String. Templates use "{}" placeholders with an optional spec:
//   {}  {:>6}  {:<4}  {:06}  {:x}  {:X}  {:#x}  {:08x}  {:#010x}
// ("{{" and "}}" are literal braces). Arguments: integers, bool, char, Str/String/const char*,
// pointers (as 0x hex), and any type with an overload of `fmt_value(FmtOut&, const FmtSpec&, T)`.
// Placeholders beyond the arguments stay as written; extra arguments are ignored.
#pragma once
#include "base/str.h"
#include "base/types.h"

namespace base {

struct FmtSpec {
    char align = 0;      // '<', '>' or 0 (numbers right, text left)
    char fill = ' ';
    bool alt = false;    // '#': 0x prefix for hex
    char type = 0;       // 'x', 'X' or 0
    u32 width = 0;
    i32 precision = -1;  // ".N": digits after the point, for types that know it
};

// Where formatted text goes: an owned String, or a fixed buffer that silently drops what does not
// fit (always keeping one byte free for a NUL).
class FmtOut {
public:
    virtual void write(Str s) = 0;
    void write_char(char c) { write(Str(&c, 1)); }
    void write_padded(Str s, const FmtSpec& spec, bool numeric);
protected:
    ~FmtOut() = default;
};

class StringOut final : public FmtOut {
public:
    explicit StringOut(String& s) : s_(s) {}
    void write(Str s) override { s_.append(s); }
private:
    String& s_;
};

class FixedBufOut final : public FmtOut {
public:
    FixedBufOut(char* buf, usize cap) : buf_(buf), cap_(cap) {}
    void write(Str s) override;
    usize len() const { return len_; }
private:
    char* buf_;
    usize cap_;
    usize len_ = 0;
};

void fmt_value(FmtOut& out, const FmtSpec& spec, u64 v);
void fmt_value(FmtOut& out, const FmtSpec& spec, i64 v);
void fmt_value(FmtOut& out, const FmtSpec& spec, Str v);
void fmt_value(FmtOut& out, const FmtSpec& spec, bool v);
void fmt_value(FmtOut& out, const FmtSpec& spec, char v);
inline void fmt_value(FmtOut& o, const FmtSpec& s, unsigned int v) { fmt_value(o, s, u64(v)); }
inline void fmt_value(FmtOut& o, const FmtSpec& s, unsigned short v) { fmt_value(o, s, u64(v)); }
inline void fmt_value(FmtOut& o, const FmtSpec& s, unsigned char v) { fmt_value(o, s, u64(v)); }
inline void fmt_value(FmtOut& o, const FmtSpec& s, unsigned long v) { fmt_value(o, s, u64(v)); }
inline void fmt_value(FmtOut& o, const FmtSpec& s, int v) { fmt_value(o, s, i64(v)); }
inline void fmt_value(FmtOut& o, const FmtSpec& s, short v) { fmt_value(o, s, i64(v)); }
inline void fmt_value(FmtOut& o, const FmtSpec& s, signed char v) { fmt_value(o, s, i64(v)); }
inline void fmt_value(FmtOut& o, const FmtSpec& s, long v) { fmt_value(o, s, i64(v)); }
inline void fmt_value(FmtOut& o, const FmtSpec& s, const String& v) { fmt_value(o, s, v.str()); }
inline void fmt_value(FmtOut& o, const FmtSpec& s, const char* v) { fmt_value(o, s, Str(v)); }
inline void fmt_value(FmtOut& o, const FmtSpec& s, char* v) { fmt_value(o, s, Str(v)); }
inline void fmt_value(FmtOut& o, const FmtSpec& s, const void* p) {
    FmtSpec h = s;
    h.type = 'x';
    h.alt = true;
    fmt_value(o, h, u64(reinterpret_cast<uptr>(p)));
}

struct FmtArg {
    const void* obj;
    void (*fn)(FmtOut&, const FmtSpec&, const void*);
};

template <class T>
FmtArg make_fmt_arg(const T& v) {
    return FmtArg{&v, [](FmtOut& o, const FmtSpec& s, const void* p) { fmt_value(o, s, *static_cast<const T*>(p)); }};
}

void fmt_write(FmtOut& out, Str tmpl, CSpan<FmtArg> args);

template <class... A>
void fmt_to(FmtOut& out, Str tmpl, const A&... args) {
    const FmtArg list[sizeof...(A) + 1] = {make_fmt_arg(args)..., FmtArg{nullptr, nullptr}};
    fmt_write(out, tmpl, CSpan<FmtArg>(list, sizeof...(A)));
}

template <class... A>
void fmt_append(String& s, Str tmpl, const A&... args) {
    StringOut out(s);
    fmt_to(out, tmpl, args...);
}

template <class... A>
String format(Str tmpl, const A&... args) {
    String s;
    // Room for the template and a short value a placeholder: most texts then need one buffer.
    s.reserve(tmpl.len + 16 * sizeof...(A));
    fmt_append(s, tmpl, args...);
    return s;
}

}  // namespace base
