// An optional value.
#pragma once
#include "base/panic.h"
#include "base/types.h"

namespace base {

// Having only an explicit int constructor leaves NoneT without a default one, so an empty brace
// pair never turns into a NoneT.
struct NoneT { constexpr explicit NoneT(int) {} };
inline constexpr NoneT None{0};

template <class T>
class Option {
public:
    constexpr Option() : has_(false) {}
    constexpr Option(NoneT) : has_(false) {}
    Option(const T& v) : has_(true) { new (&storage_) T(v); }
    Option(T&& v) : has_(true) { new (&storage_) T(move(v)); }
    Option(const Option& o) : has_(o.has_) { if (has_) new (&storage_) T(*o); }
    // The source keeps has_ set and still holds a moved-from T, which its own destructor ends;
    // take() is the way to leave it empty.
    Option(Option&& o) noexcept : has_(o.has_) { if (has_) new (&storage_) T(move(*o)); }
    Option& operator=(const Option& o) {
        // The self check comes first because reset() would destroy the very value about to be
        // copied. has_ is set only once the new T exists.
        if (this != &o) { reset(); if (o.has_) { new (&storage_) T(*o); has_ = true; } }
        return *this;
    }
    Option& operator=(Option&& o) noexcept {
        if (this != &o) { reset(); if (o.has_) { new (&storage_) T(move(*o)); has_ = true; } }
        return *this;
    }
    ~Option() { reset(); }

    bool has_value() const { return has_; }
    bool is_some() const { return has_; }
    bool is_none() const { return !has_; }
    explicit operator bool() const { return has_; }
    T& operator*() { if (!has_) panic("unwrap of an empty Option"); return *ptr(); }
    const T& operator*() const { if (!has_) panic("unwrap of an empty Option"); return *ptr(); }
    T* operator->() { return &**this; }
    const T* operator->() const { return &**this; }
    T& value() { return **this; }
    const T& value() const { return **this; }
    // The fallback is taken by value, so it is built even when the Option holds something.
    T value_or(T fallback) const { return has_ ? *ptr() : fallback; }
    T take() { T v = move(**this); reset(); return v; }
    template <class... A> T& emplace(A&&... a) {
        // The old value is gone before the new one is built, so the arguments must not refer into
        // it.
        reset();
        new (&storage_) T(forward<A>(a)...);
        has_ = true;
        return *ptr();
    }
    void reset() { if (has_) { ptr()->~T(); has_ = false; } }

private:
    T* ptr() { return reinterpret_cast<T*>(&storage_); }
    const T* ptr() const { return reinterpret_cast<const T*>(&storage_); }
    // Raw aligned bytes, so an empty Option constructs no T and T needs no default constructor.
    alignas(T) unsigned char storage_[sizeof(T)];
    bool has_;
};

template <class T> Option<T> some(T v) { return Option<T>(move(v)); }

}  // namespace base
