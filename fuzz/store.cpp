// Fuzz target: the store file reader. Whatever it accepts has unique non-empty keys, and the
// text written back reads to the same entries and kept lines.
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
    base::String text = quarn::store_text(store);
    quarn::Store again;
    size_t unreadable = quarn::store_parse(again, text.bytes());
    // Lines it could not use are written back, so reading the text again finds the same entries
    // and the same lines, and writes the same text.
    if (unreadable != quarn::store_parse(store, base::Bytes(data, size))) __builtin_trap();
    if (again.entries.len() != store.entries.len() || again.kept_lines.len() != store.kept_lines.len()) __builtin_trap();
    for (size_t i = 0; i < store.entries.len(); i++)
        if (!again.entries[i].key.str().eq(store.entries[i].key) || !again.entries[i].value.str().eq(store.entries[i].value))
            __builtin_trap();
    if (!quarn::store_text(again).str().eq(text)) __builtin_trap();
    return 0;
}
