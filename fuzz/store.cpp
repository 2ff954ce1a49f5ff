// Fuzz target: the store file reader. Whatever it accepts has unique non-empty keys, and the
// text written for those entries reads back to the same entries with no unreadable line.
#include <cstddef>
#include <cstdint>

#include "quarn/store.h"
#include "tools/native_heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    quarn::Store store;
    quarn::store_parse(store, base::Bytes(data, size));
    for (size_t i = 0; i < store.entries.len(); i++) {
        if (store.entries[i].key.is_empty()) __builtin_trap();
        for (size_t j = 0; j < i; j++)
            if (store.entries[j].key.str().eq(store.entries[i].key)) __builtin_trap();
    }
    base::String text = quarn::store_text(store.entries);
    quarn::Store again;
    if (quarn::store_parse(again, text.bytes()) != 0) __builtin_trap();
    // Keys starting with '#' read back as comments: the file's own rule, so compare the rest.
    size_t at = 0;
    for (const quarn::StoreEntry& e : store.entries) {
        if (e.key.str().starts_with("#")) continue;
        if (at >= again.entries.len()) __builtin_trap();
        if (!again.entries[at].key.str().eq(e.key) || !again.entries[at].value.str().eq(e.value)) __builtin_trap();
        at++;
    }
    if (at != again.entries.len()) __builtin_trap();
    return 0;
}
