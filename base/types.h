// The freestanding vocabulary's bottom layer: fixed-width integers, move/forward, placement new,
// and the assertion that takes the fatal path. No C or C++ library header is used anywhere in
// product code; this file stands in for the few pieces of <cstdint>, <utility> and <new> we need.
#pragma once

namespace base {

using u8 = unsigned char;
using u16 = unsigned short;
using u32 = unsigned int;
using u64 = unsigned long long;
using i8 = signed char;
using i16 = short;
using i32 = int;
using i64 = long long;
using f32 = float;
using f64 = double;
using usize = decltype(sizeof(0));
using isize = decltype(static_cast<char*>(nullptr) - static_cast<char*>(nullptr));
using uptr = usize;

static_assert(sizeof(u64) == 8 && sizeof(u32) == 4 && sizeof(u16) == 2 && sizeof(void*) == 8);

template <class T> struct remove_ref { using type = T; };
template <class T> struct remove_ref<T&> { using type = T; };
template <class T> struct remove_ref<T&&> { using type = T; };

template <class T>
constexpr typename remove_ref<T>::type&& move(T&& v) noexcept {
    return static_cast<typename remove_ref<T>::type&&>(v);
}
template <class T>
constexpr T&& forward(typename remove_ref<T>::type& v) noexcept { return static_cast<T&&>(v); }
template <class T>
constexpr T&& forward(typename remove_ref<T>::type&& v) noexcept { return static_cast<T&&>(v); }

template <class T>
constexpr void swap(T& a, T& b) noexcept {
    T t = move(a);
    a = move(b);
    b = move(t);
}
template <class T, class U = T>
constexpr T exchange(T& obj, U&& v) {
    T old = move(obj);
    obj = forward<U>(v);
    return old;
}

template <class T> constexpr const T& min(const T& a, const T& b) { return b < a ? b : a; }
template <class T> constexpr const T& max(const T& a, const T& b) { return a < b ? b : a; }
template <class T> constexpr T clamp(T v, T lo, T hi) { return v < lo ? lo : (hi < v ? hi : v); }

template <class T, class U> struct is_same { static constexpr bool value = false; };
template <class T> struct is_same<T, T> { static constexpr bool value = true; };

template <class T> constexpr bool is_trivial_v = __is_trivially_copyable(T) && __has_trivial_destructor(T);

// Length of a NUL-terminated byte string (the DLL has no strlen).
constexpr usize cstr_len(const char* s) {
    usize n = 0;
    while (s[n]) n++;
    return n;
}

template <class T, usize N> constexpr usize array_len(const T (&)[N]) { return N; }

}  // namespace base

// Globals of the DLL must be constant-initialised (`constinit`): nothing runs constructors in a
// library without an entry point. A global whose type has a destructor is marked QUARN_NO_DESTROY
// as well: the process owns it until it ends, and nothing may register an exit-time destructor.
#if defined(__clang__)
#define QUARN_NO_DESTROY [[clang::no_destroy]]
#else
#define QUARN_NO_DESTROY
#endif

// Placement new. Natively the compiler's <new> declares it; the DLL has no library headers.
#if defined(QUARN_DLL)
inline void* operator new(base::usize, void* p) noexcept { return p; }
inline void* operator new[](base::usize, void* p) noexcept { return p; }
#else
#include <new>
#endif
