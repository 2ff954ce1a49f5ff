// Atomics over plain words, through the compiler's builtins (the same on both targets).
#pragma once
#include "base/types.h"

namespace base {

template <class T> inline T atomic_load(const T* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <class T> inline T atomic_load_relaxed(const T* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
template <class T> inline void atomic_store(T* p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
template <class T> inline T atomic_exchange(T* p, T v) { return __atomic_exchange_n(p, v, __ATOMIC_ACQ_REL); }
template <class T> inline T atomic_fetch_add(T* p, T v) { return __atomic_fetch_add(p, v, __ATOMIC_ACQ_REL); }
template <class T> inline T atomic_fetch_sub(T* p, T v) { return __atomic_fetch_sub(p, v, __ATOMIC_ACQ_REL); }
template <class T> inline T atomic_fetch_or(T* p, T v) { return __atomic_fetch_or(p, v, __ATOMIC_ACQ_REL); }
template <class T> inline T atomic_fetch_and(T* p, T v) { return __atomic_fetch_and(p, v, __ATOMIC_ACQ_REL); }
template <class T> inline bool atomic_cas(T* p, T& expected, T desired) {
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
// Raises *p to v when v is larger; answers the value before.
template <class T> inline T atomic_fetch_max(T* p, T v) {
    T cur = atomic_load(p);
    while (cur < v && !atomic_cas(p, cur, v)) {}
    return cur;
}
inline void cpu_pause() { __builtin_ia32_pause(); }

}  // namespace base
