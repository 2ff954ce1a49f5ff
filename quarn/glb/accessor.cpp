/*
 * Resolves a glTF accessor from parsed JSON to a bounded window of the BIN chunk and reads single
 * components out of it. accessor_view does the JSON checks and the range arithmetic; the view it
 * returns points into the chunk, which must outlive it. The read functions share component_at for
 * locating and bounding a component and differ in how they convert the stored type. They do not
 * compare the element with count or the component with components, so callers must keep within
 * both.
 */
#include "quarn/glb/accessor.h"

#include "base/mem.h"

namespace quarn {

using namespace base;

Option<u64> accessor_type_components(Str type) {
    struct Row { const char* name; u64 components; };
    static const Row kTypes[] = {{"SCALAR", 1}, {"VEC2", 2}, {"VEC3", 3}, {"VEC4", 4},
                                 {"MAT2", 4},   {"MAT3", 9}, {"MAT4", 16}};
    for (const Row& r : kTypes)
        if (type.eq(Str(r.name))) return r.components;
    return None;
}

// 5124, the signed 32-bit integer of OpenGL, is not a glTF component type and so gives 0 like any
// unknown code.
u64 component_size(u32 component_type) {
    switch (component_type) {
        case 5120: case 5121: return 1;
        case 5122: case 5123: return 2;
        case 5125: case 5126: return 4;
        default: return 0;
    }
}

Result<AccessorView, GlbError> accessor_view(const JsonValue& root, Option<Bytes> bin, u64 index) {
    if (!bin) return err(GlbError::MissingBin);
    const auto bad = err(GlbError::BadAccessor);

    const JsonValue* acc = json_at(json_get(root, "accessors"), index);
    if (!acc) return bad;
    Option<u64> view_index = json_index(json_get(acc, "bufferView"));
    Option<u64> count = json_index(json_get(acc, "count"));
    if (!view_index || !count) return bad;
    const JsonValue* ct = json_get(acc, "componentType");
    // Written as a negated >= so that NaN is refused along with negative numbers.
    if (!ct || !ct->is_number() || !(ct->as_number() >= 0.0)) return bad;
    f64 ct_num = ct->as_number();
    // Capped before the cast, because converting an f64 outside u32's range is undefined. The
    // capped value has component size 0 and is refused below.
    u32 component_type = ct_num >= 4294967295.0 ? 0xFFFFFFFFu : u32(ct_num);
    u64 size = component_size(component_type);
    if (size == 0) return bad;
    const JsonValue* type = json_get(acc, "type");
    if (!type || !type->is_string()) return bad;
    Option<u64> components = accessor_type_components(type->as_string());
    if (!components) return bad;
    // Sparse accessors keep part of their values elsewhere; reading only the base view would
    // give wrong geometry.
    if (json_get(acc, "sparse")) return bad;
    u64 acc_offset = json_index(json_get(acc, "byteOffset")).value_or(0);
    const JsonValue* normalized = json_get(acc, "normalized");

    const JsonValue* view = json_at(json_get(root, "bufferViews"), *view_index);
    if (!view) return bad;
    // A .glb's BIN chunk is buffer 0; any other buffer lives outside the file.
    const JsonValue* buffer = json_get(view, "buffer");
    // A view that names no buffer is accepted as buffer 0; a buffer value that is no index becomes
    // 1 and is refused.
    if (buffer && json_index(buffer).value_or(1) != 0) return bad;
    u64 view_offset = json_index(json_get(view, "byteOffset")).value_or(0);
    Option<u64> view_length = json_index(json_get(view, "byteLength"));
    if (!view_length) return bad;

    // At most 16 * 4 = 64, so this product cannot overflow. Without a byteStride the elements are
    // tightly packed: a VEC3 of floats has stride 3 * 4 = 12.
    u64 element = *components * size;
    u64 stride = element;
    Option<u64> byte_stride = json_index(json_get(view, "byteStride"));
    if (byte_stride && *byte_stride != 0) {
        // A smaller stride would make neighbouring elements overlap.
        if (*byte_stride < element) return bad;
        stride = *byte_stride;
    }

    // File values can be huge, so each sum is tested for overflow before it is compared. start may
    // equal end, which leaves an empty window.
    u64 start, end;
    if (__builtin_add_overflow(view_offset, acc_offset, &start)) return bad;
    if (__builtin_add_overflow(view_offset, *view_length, &end)) return bad;
    if (end > bin->len || start > end) return bad;
    // The last element needs its own bytes but no padding after it: 3 elements of 12 bytes at
    // stride 16 need 2 * 16 + 12 = 44, not 48. A count of 0 must skip this, since count - 1 would
    // wrap.
    if (*count > 0) {
        u64 last, last_end;
        if (__builtin_mul_overflow(*count - 1, stride, &last)) return bad;
        if (__builtin_add_overflow(start, last, &last_end)) return bad;
        if (__builtin_add_overflow(last_end, element, &last_end)) return bad;
        if (last_end > end) return bad;
    }

    AccessorView v;
    v.data = bin->ptr + start;
    v.available = end - start;
    v.count = *count;
    v.stride = stride;
    v.components = *components;
    v.component_type = component_type;
    v.normalized = normalized && normalized->is_bool() && normalized->as_bool();
    return v;
}

namespace {

// The component's bytes, or null when they do not lie wholly inside the view.
const u8* component_at(const AccessorView& v, u64 element, u64 component) {
    u64 size = component_size(v.component_type);
    if (size == 0) return nullptr;
    // element and component come straight from the caller, so a wrapped product could otherwise
    // land back inside the view.
    u64 a, b, pos, end;
    if (__builtin_mul_overflow(element, v.stride, &a)) return nullptr;
    if (__builtin_mul_overflow(component, size, &b)) return nullptr;
    if (__builtin_add_overflow(a, b, &pos)) return nullptr;
    if (__builtin_add_overflow(pos, size, &end)) return nullptr;
    if (end > v.available) return nullptr;
    return v.data + pos;
}

template <class T>
T load(const u8* p) {
    T v;
    // Copying avoids an unaligned read: accessor_view does not test offsets or strides for
    // alignment.
    mem_copy(&v, p, sizeof v);  // little-endian on every target we build for
    return v;
}

f32 clamp_unit(f32 x) { return x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x); }

}  // namespace

Option<f32> read_component(const AccessorView& v, u64 element, u64 component) {
    const u8* p = component_at(v, element, component);
    if (!p) return None;
    switch (v.component_type) {
        // The signed range has one extra negative value: -128 / 127 is about -1.008 and is clamped
        // to -1.
        case 5120: { f32 x = f32(load<i8>(p)); return v.normalized ? clamp_unit(x / 127.0f) : x; }
        case 5121: { f32 x = f32(load<u8>(p)); return v.normalized ? x / 255.0f : x; }
        case 5122: { f32 x = f32(load<i16>(p)); return v.normalized ? clamp_unit(x / 32767.0f) : x; }
        case 5123: { f32 x = f32(load<u16>(p)); return v.normalized ? x / 65535.0f : x; }
        // Above 2^24 an f32 cannot hold each integer exactly, so indices should go through
        // read_index.
        case 5125: return f32(load<u32>(p));
        case 5126: return load<f32>(p);
        default: return None;
    }
}

Option<u8> read_unorm8(const AccessorView& v, u64 element, u64 component) {
    const u8* p = component_at(v, element, component);
    if (!p) return None;
    switch (v.component_type) {
        case 5121: return load<u8>(p);
        // 65535 gives 255 and 32768 gives 128. The normalized flag is not consulted in this
        // function.
        case 5123: return u8(load<u16>(p) >> 8);
        case 5126: {
            f32 x = load<f32>(p);
            if (!(x >= 0.0f)) return u8(0);  // negative or NaN
            if (x > 1.0f) x = 1.0f;
            // Adding 0.5 rounds to nearest: 0.5 gives 128, and 1.0 gives 255.5, cut to 255, so the
            // byte cannot overflow.
            return u8(u32(x * 255.0f + 0.5f));
        }
        default: return None;
    }
}

// Signed and float types fail instead of being converted, so a negative value cannot turn into a
// huge index.
Option<u32> read_index(const AccessorView& v, u64 element, u64 component) {
    const u8* p = component_at(v, element, component);
    if (!p) return None;
    switch (v.component_type) {
        case 5121: return u32(load<u8>(p));
        case 5123: return u32(load<u16>(p));
        case 5125: return load<u32>(p);
        default: return None;
    }
}

}  // namespace quarn
