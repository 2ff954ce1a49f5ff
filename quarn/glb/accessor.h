// glTF accessors resolved against the BIN chunk. `accessor_view` tests every bound once, so that
// element reads need only one length test against `available`.
#pragma once
#include "base/option.h"
#include "base/result.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "quarn/glb/glb_error.h"
#include "quarn/glb/json.h"

namespace quarn {

using base::u32;
using base::u8;

struct AccessorView {
    const u8* data = nullptr;  // first element: BIN + bufferView.byteOffset + accessor.byteOffset
    u64 available = 0;         // bufferView.byteLength - accessor.byteOffset
    u64 count = 0;
    u64 stride = 0;
    u64 components = 0;        // 1 to 16
    u32 component_type = 0;    // glTF code: 5120 5121 5122 5123 5125 5126
    bool normalized = false;
};

// Component count of an accessor "type" text ("SCALAR" 1 ... "MAT4" 16).
base::Option<u64> accessor_type_components(base::Str type);

// Byte size of an accepted component type; 0 for any other code.
u64 component_size(u32 component_type);

// The accessor at `index` of the root's "accessors". MissingBin without a BIN chunk, BadAccessor
// for every other fault, including views of another buffer than the BIN chunk and sparse
// accessors (their bytes are not where the view says).
base::Result<AccessorView, GlbError> accessor_view(const JsonValue& root, base::Option<base::Bytes> bin, u64 index);

// Component `component` of element `element`: as f32, normalised when the view says so. None when
// it does not lie wholly inside the view.
base::Option<f32> read_component(const AccessorView& v, u64 element, u64 component);
// As a byte: u8 as stored, u16 its high byte, float clamped to [0, 1] * 255 + 0.5; other types fail.
base::Option<u8> read_unorm8(const AccessorView& v, u64 element, u64 component);
// As an unsigned index: u8, u16 and u32 as stored; other types fail.
base::Option<u32> read_index(const AccessorView& v, u64 element, u64 component);

}  // namespace quarn
