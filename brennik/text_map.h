// A small ordered map from text keys to values: entries kept sorted by the keys' bytes, so walks
// run in key order. Meant for the mod's per-target tables (a few dozen entries at most).
#pragma once
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"

namespace brennik {

using namespace base;

template <class V>
class TextMap {
public:
    struct Entry {
        String key;
        V value;
    };

    usize len() const { return entries_.len(); }
    bool is_empty() const { return entries_.is_empty(); }
    void clear() { entries_.clear(); }
    const Entry* begin() const { return entries_.begin(); }
    const Entry* end() const { return entries_.end(); }

    const V* get(Str key) const {
        usize i = lower_bound(key);
        return i < entries_.len() && entries_[i].key.str() == key ? &entries_[i].value : nullptr;
    }
    V* get(Str key) {
        usize i = lower_bound(key);
        return i < entries_.len() && entries_[i].key.str() == key ? &entries_[i].value : nullptr;
    }
    bool contains(Str key) const { return get(key) != nullptr; }

    // Inserts or replaces the value under `key`.
    void set(Str key, V value) {
        usize i = lower_bound(key);
        if (i < entries_.len() && entries_[i].key.str() == key) {
            entries_[i].value = move(value);
            return;
        }
        entries_.insert(i, Entry{String(key), move(value)});
    }
    bool remove(Str key) {
        usize i = lower_bound(key);
        if (i >= entries_.len() || !(entries_[i].key.str() == key)) return false;
        entries_.remove(i);
        return true;
    }

private:
    static int compare(Str a, Str b) {
        usize n = a.len < b.len ? a.len : b.len;
        for (usize i = 0; i < n; i++) {
            u8 x = u8(a.ptr[i]), y = u8(b.ptr[i]);
            if (x != y) return x < y ? -1 : 1;
        }
        return a.len == b.len ? 0 : (a.len < b.len ? -1 : 1);
    }
    usize lower_bound(Str key) const {
        usize lo = 0, hi = entries_.len();
        while (lo < hi) {
            usize mid = (lo + hi) / 2;
            if (compare(entries_[mid].key.str(), key) < 0) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }
    Vec<Entry> entries_;
};

}  // namespace brennik
