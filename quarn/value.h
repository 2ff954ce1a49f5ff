// A value passed between mods (bus events, calls between mods, commands), and the context every
// callback of a mod receives.
#pragma once
#include "base/str.h"
#include "base/types.h"

namespace quarn {

using namespace base;

class Value {
public:
    enum class Kind : u8 { Int, Float, Bool, Str, Entity };

    static Value of_int(i64 v) { Value x; x.kind_ = Kind::Int; x.i_ = v; return x; }
    static Value of_float(f64 v) { Value x; x.kind_ = Kind::Float; x.f_ = v; return x; }
    static Value of_bool(bool v) { Value x; x.kind_ = Kind::Bool; x.b_ = v; return x; }
    static Value of_str(Str v) { Value x; x.kind_ = Kind::Str; x.s_ = String(v); return x; }
    static Value of_entity(u64 address, u32 handle) {
        Value x; x.kind_ = Kind::Entity; x.addr_ = address; x.handle_ = handle; return x;
    }

    Kind kind() const { return kind_; }
    i64 as_int() const { return i_; }
    f64 as_float() const { return f_; }
    bool as_bool() const { return b_; }
    Str as_str() const { return s_.str(); }
    u64 entity_address() const { return addr_; }
    u32 entity_handle() const { return handle_; }

    bool operator==(const Value& o) const;

private:
    Value() = default;
    Kind kind_ = Kind::Int;
    i64 i_ = 0;
    f64 f_ = 0;
    bool b_ = false;
    String s_;
    u64 addr_ = 0;
    u32 handle_ = 0;
};

// The borrow word that guards the Runtime: 0 free, n > 0 readers, -1 one writer. Finding it taken
// where a borrow is needed is a broken invariant and takes the fatal path.
void borrow_shared(i64* word);      // fatal "already mutably borrowed" when the word is -1
void release_shared(i64* word);
void borrow_exclusive(i64* word);   // fatal "already borrowed" when the word is not 0
void release_exclusive(i64* word);

// Built on the stack for each call of a mod's callback; never stored.
struct HandlerCtx {
    i64* borrow;
    u64 now_ms;
};

}  // namespace quarn
