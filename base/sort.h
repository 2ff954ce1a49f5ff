// Stable merge sort over a span, with a "less than" comparison.
#pragma once
#include "base/span.h"
#include "base/vec.h"

namespace base {

template <class T, class Less>
void stable_sort(Span<T> s, Less less) {
    if (s.len < 2) return;
    // Small runs: insertion sort, which is stable.
    if (s.len <= 16) {
        for (usize i = 1; i < s.len; i++) {
            for (usize j = i; j > 0 && less(s.ptr[j], s.ptr[j - 1]); j--) swap(s.ptr[j], s.ptr[j - 1]);
        }
        return;
    }
    usize mid = s.len / 2;
    stable_sort(s.sub(0, mid), less);
    stable_sort(s.sub(mid), less);
    if (!less(s.ptr[mid], s.ptr[mid - 1])) return;
    Vec<T> tmp;
    tmp.reserve(s.len);
    usize a = 0, b = mid;
    while (a < mid && b < s.len) tmp.push(less(s.ptr[b], s.ptr[a]) ? move(s.ptr[b++]) : move(s.ptr[a++]));
    while (a < mid) tmp.push(move(s.ptr[a++]));
    while (b < s.len) tmp.push(move(s.ptr[b++]));
    for (usize i = 0; i < s.len; i++) s.ptr[i] = move(tmp[i]);
}

template <class T>
void stable_sort(Span<T> s) {
    stable_sort(s, [](const T& a, const T& b) { return a < b; });
}

}  // namespace base
