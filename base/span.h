// A non-owning view of contiguous elements.
#pragma once
#include "base/types.h"
#include "base/panic.h"

#define BASE_SPAN_CHECK(c) do { if (!(c)) ::base::panic("index out of bounds"); } while (0)

namespace base {

template <class T>
struct Span {
    T* ptr = nullptr;
    usize len = 0;

    constexpr Span() = default;
    constexpr Span(T* p, usize n) : ptr(p), len(n) {}
    template <usize N>
    constexpr Span(T (&a)[N]) : ptr(a), len(N) {}
    // A span of T converts to a span of const T.
    template <class U>
        requires(is_same<const U, T>::value && !is_same<U, T>::value)
    constexpr Span(Span<U> s) : ptr(s.ptr), len(s.len) {}

    constexpr usize size() const { return len; }
    constexpr bool is_empty() const { return len == 0; }
    constexpr T* data() const { return ptr; }
    constexpr T* begin() const { return ptr; }
    constexpr T* end() const { return ptr + len; }
    constexpr T& operator[](usize i) const {
        BASE_SPAN_CHECK(i < len);
        return ptr[i];
    }
    // Elements [from, from + n), cut to what exists.
    constexpr Span sub(usize from, usize n = ~usize(0)) const {
        if (from > len) from = len;
        if (n > len - from) n = len - from;
        return Span(ptr + from, n);
    }
};

template <class T> using CSpan = Span<const T>;
using Bytes = Span<const u8>;
using MutBytes = Span<u8>;

}  // namespace base
