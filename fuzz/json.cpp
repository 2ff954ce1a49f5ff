// Fuzz target for the .glb JSON chunk parser: any bytes parse or fail cleanly, and a parsed tree
// can be walked with every lookup.
#include <cstddef>
#include <cstdint>

#include "quarn/glb/json.h"
#include "tools/native_heap.h"

using namespace base;
using namespace quarn;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

usize walk(const JsonValue& v, u64 depth) {
    check(depth <= JSON_MAX_DEPTH);
    usize n = 1;
    for (const JsonValue& item : v.items()) n += walk(item, depth + 1);
    for (const JsonMember& m : v.members()) {
        check(json_get(v, m.key()) != nullptr);
        n += walk(m.value, depth + 1);
    }
    const f32 def[4] = {0, 0, 0, 1};
    f32 out[4];
    json_vec4_or(&v, def, out);
    json_index(&v);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    auto r = parse_glb_json(Bytes(data, size));
    if (r.is_ok()) walk(*r, 0);
    else check(r.error() == GlbError::InvalidJson);
    return 0;
}
