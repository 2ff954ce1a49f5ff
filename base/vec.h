// A growable array that owns its elements, on the host heap. Growth doubles the capacity (at
// least), so a run of appends costs amortised constant time per element. Elements of plain types
// (trivially copyable and destructible) move with the block itself when it grows (the host's
// realloc, which can grow in place), are copied with the bulk memory routine, and are zero-filled
// with it when their default value is all zero bytes (no default member values);
// resize_uninit grows without writing at all.
#pragma once
#include "base/mem.h"
#include "base/panic.h"
#include "base/span.h"
#include "base/types.h"

namespace base {

template <class T>
class Vec {
public:
    constexpr Vec() = default;
    Vec(const Vec& o) { extend(o.span()); }
    Vec(Vec&& o) noexcept : ptr_(o.ptr_), len_(o.len_), cap_(o.cap_) { o.ptr_ = nullptr; o.len_ = o.cap_ = 0; }
    Vec& operator=(const Vec& o) {
        if (this != &o) { clear(); extend(o.span()); }
        return *this;
    }
    Vec& operator=(Vec&& o) noexcept {
        if (this != &o) {
            release();
            ptr_ = o.ptr_; len_ = o.len_; cap_ = o.cap_;
            o.ptr_ = nullptr; o.len_ = o.cap_ = 0;
        }
        return *this;
    }
    ~Vec() { release(); }

    static Vec from(CSpan<T> s) { Vec v; v.extend(s); return v; }
    static Vec filled(usize n, const T& value) { Vec v; v.resize(n, value); return v; }

    usize len() const { return len_; }
    usize capacity() const { return cap_; }
    bool is_empty() const { return len_ == 0; }
    T* data() { return ptr_; }
    const T* data() const { return ptr_; }
    T* begin() { return ptr_; }
    T* end() { return ptr_ + len_; }
    const T* begin() const { return ptr_; }
    const T* end() const { return ptr_ + len_; }
    T& operator[](usize i) { if (i >= len_) panic("index out of bounds"); return ptr_[i]; }
    const T& operator[](usize i) const { if (i >= len_) panic("index out of bounds"); return ptr_[i]; }
    T& last() { return (*this)[len_ - 1]; }
    const T& last() const { return (*this)[len_ - 1]; }
    Span<T> span() { return Span<T>(ptr_, len_); }
    CSpan<T> span() const { return CSpan<T>(ptr_, len_); }
    operator Span<T>() { return span(); }
    operator CSpan<T>() const { return span(); }

    // Room for at least n elements. Growing from an empty list allocates exactly n; growing a
    // list that already holds elements at least doubles it, so callers may reserve the length they
    // are about to reach on every append.
    void reserve(usize n) { if (n > cap_) grow_to(grown(n)); }
    // Like reserve, but answers false instead of taking the fatal path when memory runs out (and
    // settles for exactly n when the doubled size cannot be had).
    bool try_reserve(usize n) {
        if (n <= cap_) return true;
        const usize tries[2] = {grown(n), n};
        for (usize want : tries) {
            usize bytes;
            if (__builtin_mul_overflow(want, sizeof(T), &bytes)) continue;
            if constexpr (is_trivial_v<T>) {
                if (T* p = static_cast<T*>(mem_try_realloc(ptr_, bytes))) {
                    ptr_ = p;
                    cap_ = want;
                    return true;
                }
            } else if (T* p = static_cast<T*>(mem_try_alloc(bytes))) {
                adopt(p, want);
                return true;
            }
        }
        return false;
    }
    void push(const T& v) { if (len_ == cap_) grow(); new (ptr_ + len_) T(v); len_++; }
    void push(T&& v) { if (len_ == cap_) grow(); new (ptr_ + len_) T(move(v)); len_++; }
    template <class... A> T& emplace(A&&... a) {
        if (len_ == cap_) grow();
        new (ptr_ + len_) T(forward<A>(a)...);
        return ptr_[len_++];
    }
    T pop() { BASE_ASSERT(len_ > 0); len_--; T v = move(ptr_[len_]); ptr_[len_].~T(); return v; }
    void extend(CSpan<T> s) {
        reserve(checked_add(len_, s.len));
        if constexpr (is_trivial_v<T>) {
            mem_copy(ptr_ + len_, s.ptr, s.len * sizeof(T));
        } else {
            for (usize i = 0; i < s.len; i++) new (ptr_ + len_ + i) T(s.ptr[i]);
        }
        len_ += s.len;
    }
    void insert(usize at, T v) {
        BASE_ASSERT(at <= len_);
        push(move(v));
        for (usize i = len_ - 1; i > at; i--) swap(ptr_[i], ptr_[i - 1]);
    }
    T remove(usize at) {
        BASE_ASSERT(at < len_);
        for (usize i = at; i + 1 < len_; i++) swap(ptr_[i], ptr_[i + 1]);
        return pop();
    }
    // Plain types only: capacity of exactly n (at least len()), the block grown or shrunk in place
    // by the host's realloc where it can, so a large buffer never needs room for two copies. False
    // when memory runs out (the list is then unchanged).
    bool try_reserve_exact(usize n) {
        static_assert(is_trivial_v<T>, "try_reserve_exact needs a plain type");
        if (n < len_) n = len_;
        if (n == cap_) return true;
        usize bytes;
        if (__builtin_mul_overflow(n ? n : 1, sizeof(T), &bytes)) return false;
        T* p = static_cast<T*>(ptr_ ? mem_try_realloc(ptr_, bytes) : mem_try_alloc(bytes));
        if (!p) return false;
        ptr_ = p;
        cap_ = n;
        return true;
    }
    void resize(usize n) {
        if (n < len_) { truncate(n); return; }
        reserve(n);
        if constexpr (is_trivial_v<T> && __is_trivially_constructible(T)) {
            mem_set(ptr_ + len_, 0, (n - len_) * sizeof(T));
        } else {
            for (usize i = len_; i < n; i++) new (ptr_ + i) T();
        }
        len_ = n;
    }
    // Plain types only: n elements, the new ones left as the allocator gave them, for a caller
    // about to write every one of them (a file read, a decoder's output).
    void resize_uninit(usize n) {
        static_assert(is_trivial_v<T>, "resize_uninit needs a plain type");
        if (n < len_) { len_ = n; return; }
        reserve(n);
        len_ = n;
    }
    // Like resize_uninit, but answers false when memory runs out.
    bool try_resize_uninit(usize n) {
        static_assert(is_trivial_v<T>, "try_resize_uninit needs a plain type");
        if (n > len_ && !try_reserve(n)) return false;
        len_ = n;
        return true;
    }
    void resize(usize n, const T& value) {
        if (n < len_) { truncate(n); return; }
        reserve(n);
        if constexpr (is_trivial_v<T> && sizeof(T) == 1) {
            u8 byte;
            mem_copy(&byte, &value, 1);
            mem_set(ptr_ + len_, byte, n - len_);
        } else {
            for (usize i = len_; i < n; i++) new (ptr_ + i) T(value);
        }
        len_ = n;
    }
    void truncate(usize n) {
        if constexpr (is_trivial_v<T>) {
            if (len_ > n) len_ = n;
        } else {
            while (len_ > n) { len_--; ptr_[len_].~T(); }
        }
    }
    void clear() { truncate(0); }
    template <class P> void retain(P keep) {
        usize w = 0;
        for (usize r = 0; r < len_; r++) {
            if (keep(ptr_[r])) { if (w != r) ptr_[w] = move(ptr_[r]); w++; }
        }
        truncate(w);
    }

private:
    void grow() { grow_to(cap_ < 4 ? 4 : checked_mul(cap_, 2)); }
    // The capacity to take when at least n (> cap_) elements must fit.
    usize grown(usize n) const {
        if (cap_ == 0) return n;
        usize doubled = cap_ > ~usize(0) / 2 ? n : cap_ * 2;
        return doubled > n ? doubled : n;
    }
    void grow_to(usize n) {
        if constexpr (is_trivial_v<T>) {
            ptr_ = static_cast<T*>(mem_realloc(ptr_, checked_mul(n, sizeof(T))));
            cap_ = n;
        } else {
            adopt(static_cast<T*>(mem_alloc(checked_mul(n, sizeof(T)))), n);
        }
    }
    // Non-plain types: the elements moved one by one into the new block `p` of n.
    void adopt(T* p, usize n) {
        for (usize i = 0; i < len_; i++) { new (p + i) T(move(ptr_[i])); ptr_[i].~T(); }
        if (ptr_) mem_free(ptr_);
        ptr_ = p;
        cap_ = n;
    }
    void release() {
        clear();
        if (ptr_) mem_free(ptr_);
        ptr_ = nullptr;
        cap_ = 0;
    }
    T* ptr_ = nullptr;
    usize len_ = 0;
    usize cap_ = 0;
};

}  // namespace base
