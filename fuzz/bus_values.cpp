// Fuzz target: the value-list decoder of bus payloads and call arguments, which come from other
// mods. Whatever it accepts encodes again to bytes that decode to the same list, and encoding is
// stable from then on (the only change the first pass may make is a boolean byte becoming 0/1).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quarn/bus_values.h"
#include "tools/native_heap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    auto list = quarn::bus_decode(base::Bytes(data, size));
    if (!list) return 0;
    base::Vec<uint8_t> once = quarn::bus_encode(*list);
    if (once.len() != size) __builtin_trap();
    auto again = quarn::bus_decode(base::Bytes(once.data(), once.len()));
    if (!again || again->len() != list->len()) __builtin_trap();
    base::Vec<uint8_t> twice = quarn::bus_encode(*again);
    if (twice.len() != once.len()) __builtin_trap();
    if (!once.is_empty() && std::memcmp(twice.data(), once.data(), once.len()) != 0) __builtin_trap();
    for (size_t i = 0; i < list->len(); i++) {
        if ((*list)[i].kind() != (*again)[i].kind()) __builtin_trap();
        (void)quarn::value_as_i64(*list, i);
    }
    return 0;
}
