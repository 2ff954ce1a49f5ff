/*
 * Compares tagged values by kind and then by payload, and tracks borrows in one signed word, where
 * a conflicting borrow panics.
 */
#include "quarn/value.h"

#include "base/panic.h"

namespace quarn {

bool Value::operator==(const Value& o) const {
    // Kinds never convert: Int 1 and Float 1.0 are unequal.
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::Int: return i_ == o.i_;
        case Kind::Float: return f_ == o.f_;
        case Kind::Bool: return b_ == o.b_;
        case Kind::Str: return s_ == o.s_;
        case Kind::Entity: return addr_ == o.addr_ && handle_ == o.handle_;
    }
    return false;
}

void borrow_shared(i64* word) {
    if (*word < 0) panic("already mutably borrowed");
    (*word)++;
}
void release_shared(i64* word) {
    BASE_ASSERT(*word > 0);
    (*word)--;
}
void borrow_exclusive(i64* word) {
    // Readers block a writer too: with two of them the word is 2.
    if (*word != 0) panic("already borrowed");
    *word = -1;
}
void release_exclusive(i64* word) {
    BASE_ASSERT(*word == -1);
    *word = 0;
}

}  // namespace quarn
