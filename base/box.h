// Owning pointers on the host heap: `Box<T>` (one owner) and `Rc<T>` (shared, counted, one thread).
#pragma once
#include "base/mem.h"
#include "base/types.h"

namespace base {

template <class T>
class Box {
public:
    constexpr Box() = default;
    constexpr Box(decltype(nullptr)) {}
    template <class... A> static Box make(A&&... a) { Box b; b.p_ = create<T>(forward<A>(a)...); return b; }
    // Takes ownership of p, so p must be something destroy() can release and must have no other
    // owner.
    static Box adopt(T* p) { Box b; b.p_ = p; return b; }
    Box(Box&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    // Box<U> is a separate class whose p_ is private here, so ownership moves through leak(),
    // which also empties the source; U* must convert implicitly to T*.
    template <class U> Box(Box<U>&& o) noexcept : p_(o.leak()) {}
    Box& operator=(Box&& o) noexcept { if (this != &o) { reset(); p_ = o.p_; o.p_ = nullptr; } return *this; }
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;
    ~Box() { reset(); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* leak() { return exchange(p_, nullptr); }
    // The member is cleared before destroy() runs, so a destructor that reaches back to this Box
    // finds it empty.
    void reset() { destroy(exchange(p_, nullptr)); }
private:
    T* p_ = nullptr;
};

template <class T>
class Rc {
    // Count and value share one allocation; the count starts at 1 for the handle that make()
    // returns.
    struct Cell { usize count; T value; template <class... A> Cell(A&&... a) : count(1), value(forward<A>(a)...) {} };
public:
    constexpr Rc() = default;
    template <class... A> static Rc make(A&&... a) { Rc r; r.c_ = create<Cell>(forward<A>(a)...); return r; }
    Rc(const Rc& o) : c_(o.c_) { if (c_) c_->count++; }
    Rc(Rc&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
    // The by-value parameter already holds its own reference, so self-assignment is harmless;
    // after the swap its destructor drops the old cell.
    Rc& operator=(Rc o) noexcept { swap(c_, o.c_); return *this; }
    ~Rc() { reset(); }
    T* get() const { return c_ ? &c_->value : nullptr; }
    T* operator->() const { return &c_->value; }
    T& operator*() const { return c_->value; }
    explicit operator bool() const { return c_ != nullptr; }
    usize count() const { return c_ ? c_->count : 0; }
    void reset() {
        // With two handles, the first reset leaves count 1 and the second destroys the cell; Rcs
        // that form a cycle never reach 0.
        if (c_ && --c_->count == 0) destroy(c_);
        c_ = nullptr;
    }
private:
    Cell* c_ = nullptr;
};

}  // namespace base
