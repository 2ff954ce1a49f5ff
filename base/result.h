// Success with a value, or one error. `TRY(expr)` evaluates a Result and returns its error to the
// caller; on success it yields the value. `Result<void, E>` carries no value.
#pragma once
#include "base/panic.h"
#include "base/types.h"

namespace base {

// Wrapping the error in its own type keeps it apart from a value, even where T and E are the same
// type. It also lets TRY return an error without knowing the value type of the enclosing function.
template <class E> struct Err { E error; };
template <class E> Err<E> err(E e) { return Err<E>{move(e)}; }
struct Unit {};

template <class T, class E>
class Result {
public:
    Result(const T& v) : ok_(true) { new (&u_.val) T(v); }
    Result(T&& v) : ok_(true) { new (&u_.val) T(move(v)); }
    template <class F> Result(Err<F> e) : ok_(false) { new (&u_.err) E(move(e.error)); }
    Result(const Result& o) : ok_(o.ok_) {
        if (ok_) new (&u_.val) T(o.u_.val); else new (&u_.err) E(o.u_.err);
    }
    // The source keeps its ok_ flag and a moved-from member, which its destructor still has to
    // end.
    Result(Result&& o) noexcept : ok_(o.ok_) {
        if (ok_) new (&u_.val) T(move(o.u_.val)); else new (&u_.err) E(move(o.u_.err));
    }
    // The parameter is by value, so the copy or move out of the right-hand side is finished before
    // destroy_() ends the old member; assigning a Result to itself therefore reads from a separate
    // object.
    Result& operator=(Result o) {
        destroy_();
        ok_ = o.ok_;
        if (ok_) new (&u_.val) T(move(o.u_.val)); else new (&u_.err) E(move(o.u_.err));
        return *this;
    }
    ~Result() { destroy_(); }

    bool is_ok() const { return ok_; }
    bool is_err() const { return !ok_; }
    T& value() { if (!ok_) panic("value of an error Result"); return u_.val; }
    const T& value() const { if (!ok_) panic("value of an error Result"); return u_.val; }
    E& error() { if (ok_) panic("error of an ok Result"); return u_.err; }
    const E& error() const { if (ok_) panic("error of an ok Result"); return u_.err; }
    T* operator->() { return &value(); }
    T& operator*() { return value(); }
    // Moves the value out but leaves ok_ true, so a second call would hand back the moved-from T.
    // Panics on an error Result, through value().
    T release_value() { return move(value()); }
    E release_error() { return move(error()); }

private:
    void destroy_() { if (ok_) u_.val.~T(); else u_.err.~E(); }
    // The empty constructor and destructor let the union hold types with non-trivial ones. Result
    // starts one member by placement new, and ok_ tells destroy_() which one to end.
    union U { U() {} ~U() {} T val; E err; } u_;
    bool ok_;
};

// With no value to store, success is just ok_ being true and the union then has no live member;
// that is why copying, moving and destroying touch u_ only on error.
template <class E>
class Result<void, E> {
public:
    Result() : ok_(true) {}
    Result(Unit) : ok_(true) {}
    template <class F> Result(Err<F> e) : ok_(false) { new (&u_.err) E(move(e.error)); }
    Result(const Result& o) : ok_(o.ok_) { if (!ok_) new (&u_.err) E(o.u_.err); }
    Result(Result&& o) noexcept : ok_(o.ok_) { if (!ok_) new (&u_.err) E(move(o.u_.err)); }
    Result& operator=(Result o) {
        destroy_();
        ok_ = o.ok_;
        if (!ok_) new (&u_.err) E(move(o.u_.err));
        return *this;
    }
    ~Result() { destroy_(); }
    bool is_ok() const { return ok_; }
    bool is_err() const { return !ok_; }
    void value() const { if (!ok_) panic("value of an error Result"); }
    E& error() { if (ok_) panic("error of an ok Result"); return u_.err; }
    const E& error() const { if (ok_) panic("error of an ok Result"); return u_.err; }
    // Returns nothing but still panics on an error. It exists under the same name as in the
    // general template so that TRY can end with this call for either form.
    void release_value() { value(); }
    E release_error() { return move(error()); }

private:
    void destroy_() { if (!ok_) u_.err.~E(); }
    union U { U() {} ~U() {} E err; } u_;
    bool ok_;
};

}  // namespace base

// Evaluates a Result; on error returns the error from the enclosing function, else yields the value.
#define TRY(expr)                                                   \
    ({                                                              \
        auto _try_r = (expr);                                       \
        if (_try_r.is_err()) return ::base::err(_try_r.release_error()); \
        _try_r.release_value();                                     \
    })
