// An owned callable: what a mod plugs into the framework (action handlers, hooks, scheduled
// tasks). It is a one-operation table behind a pointer on the host heap, so it holds whatever the
// mod captured (usually a reference to its shared state) and drops it with the callable.
#pragma once
#include "base/box.h"
#include "base/types.h"

namespace quarn {

using namespace base;

template <class Sig> class Callback;

template <class R, class... A>
class Callback<R(A...)> {
    struct Ops {
        virtual ~Ops() = default;
        virtual R call(A... args) = 0;
    };
    template <class F>
    struct Impl final : Ops {
        F f;
        explicit Impl(F&& g) : f(move(g)) {}
        R call(A... args) override { return f(args...); }
    };

public:
    Callback() = default;
    template <class F>
    static Callback of(F f) {
        Callback c;
        c.ops_ = Box<Ops>::adopt(create<Impl<F>>(move(f)));
        return c;
    }
    explicit operator bool() const { return bool(ops_); }
    R operator()(A... args) const { return ops_->call(args...); }
    void reset() { ops_.reset(); }

private:
    Box<Ops> ops_;
};

}  // namespace quarn
