// Fuzz target for the mods\weapon_models.toml reader: any bytes are read without a fault, and every
// mapping that comes out keeps the invariants the rest of the mod relies on. The mapping-line
// parser gets each line as well, and the writer runs over what was read.
#include <cstddef>
#include <cstdint>

#include "base/utf8.h"
#include "brennik/mappings_file.h"
#include "tools/native_heap.h"

using namespace base;
using namespace brennik;

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool finite(f32 v) { return v == v && v - v == 0.0f; }

void check_mapping(const Mapping& m) {
    check(!trim_white_space(m.glb).is_empty());
    switch (m.target.kind) {
    case TargetKind::Hash32: check(m.target.value != 0 && m.target.value <= 0xFFFFFFFFull); break;
    case TargetKind::Hash64: check(m.target.value > 0xFFFFFFFFull); break;
    case TargetKind::Name: check(!m.target.name.is_empty() && m.target.joaat == joaat_lower(m.target.name)); break;
    }
    const Transform& t = m.transform;
    for (int i = 0; i < 3; i++) {
        check(finite(t.scale[i]) && t.scale[i] >= -100 && t.scale[i] <= 100);
        check(t.scale[i] >= 0.0001f || t.scale[i] <= -0.0001f);
        check(finite(t.offset[i]) && t.offset[i] >= -50 && t.offset[i] <= 50);
        check(finite(t.rotation[i]) && t.rotation[i] >= -360 && t.rotation[i] <= 360);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    Bytes bytes(data, size);
    WeaponModelsFile f = parse_weapon_models_bytes(bytes);
    for (const Mapping& m : f.mappings) check_mapping(m);

    String text = utf8_lossy(bytes);
    Str rest = text;
    while (!rest.is_empty()) {
        isize nl = rest.find('\n');
        Str line = nl < 0 ? rest : rest.sub(0, usize(nl));
        if (Option<Mapping> m = parse_mapping_line(line)) check_mapping(*m);
        rest = nl < 0 ? Str() : rest.sub(usize(nl) + 1);
    }

    // What the writer makes of it reads back with the same switch and sound mappings.
    String saved = weapon_models_text(f.enabled, f.mappings.span());
    WeaponModelsFile again = parse_weapon_models(saved);
    check(again.enabled == f.enabled);
    for (const Mapping& m : again.mappings) check_mapping(m);
    return 0;
}
