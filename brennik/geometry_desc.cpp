// A geometry's buffers as the game lays them out: vertex buffer and declaration, vertex format,
// index buffer with its cluster data; and the bounds of its packed positions.
#include "brennik/asset_store.h"
#include "brennik/game_mem.h"
#include "quarn-rt/game/drawables.h"

namespace brennik {

using namespace quarn_rt::game;

namespace {

// Geometry.
// Vertex format: channel mask and channel format bytes.
// Vertex buffer: vertex data and declaration.
// Declaration: channel offsets, channel sizes, count word (vertex count << 10).
constexpr u32 MAX_VERTEX_COUNT = 0x100000;  // exclusive: a larger count gives a data size of 0
// Index buffer and index store.

constexpr u64 HEADER_BYTES = 128;
// Counted in u32 words, not bytes: word 24 is byte 96, so the origins fill bytes 96..107 of the
// 128-byte header and the scale words bytes 112..123.
constexpr usize HEADER_OFFSET_WORD = 24;  // words 24..26
constexpr usize HEADER_SCALE_WORD = 28;   // words 28..30
constexpr u32 POSITION_CHANNEL = 0;
// Two u32 words per position: 24 + 24 + 16 bits make 64.
constexpr u32 PACKED_POSITION_SIZE = 8;
// Quantisation ranges of the packed axes 0, 1, 2 (24, 24 and 16 bits).
constexpr f32 PACKED_RANGE[3] = {16777215.0f, 16777215.0f, 65535.0f};
// Floor for a decoded step, so a flat axis, whose upper end equals its origin, does not get a step
// of zero. Even the largest 24-bit value then moves the coordinate by less than 0.00002.
constexpr f32 MIN_STEP = 1e-12f;

// Reinterprets the bits and converts nothing: 0x3F800000 becomes 1.0f.
f32 as_f32(u32 w) { return __builtin_bit_cast(f32, w); }

// The parts of a layout GeometryDesc and VertexLayout share; false when a required read fails.
struct LayoutReads {
    u32 header[32];
    u32 offsets[CHANNELS];
    u64 mask;
    u8 formats[CHANNELS];
    u8 sizes[CHANNELS];
    u32 count_word;
};

// The required reads all finish before out is touched, so a false return leaves it as it was.
// Offsets, sizes and formats are cut from local copies of the two structures.
bool read_layout(u64 vertex_format, u64 declaration, u64 vertex_data, LayoutReads* out) {
    Option<u64> mask = read_u64(vertex_format + FORMAT_MASK);
    Option<u32> count_word = read_u32(declaration + DECLARATION_COUNT_WORD);
    if (!mask || !count_word) return false;
    u8 decl[DECLARATION_SIZE];
    u8 fmt[FORMAT_READABLE];
    if (!read_bytes(declaration, decl, DECLARATION_SIZE) || !read_bytes(vertex_format, fmt, FORMAT_READABLE)) return false;
    out->mask = *mask;
    out->count_word = *count_word;
    mem_copy(out->offsets, decl + DECLARATION_OFFSETS, sizeof(out->offsets));
    mem_copy(out->sizes, decl + DECLARATION_SIZES, sizeof(out->sizes));
    mem_copy(out->formats, fmt + FORMAT_CHANNEL_FORMATS, sizeof(out->formats));
    // The header is the one optional part. When the vertex data cannot be read it becomes zeros
    // and the layout still counts as read.
    if (!plausible_ptr(vertex_data) || !read_bytes(vertex_data, out->header, HEADER_BYTES))
        mem_set(out->header, 0, sizeof(out->header));
    return true;
}

bool channel_present(u64 mask, u32 c) { return (mask >> c) & 1; }

}  // namespace

// Geometry, vertex buffer, format, declaration and the vertex data word are required. The index
// side and the object word are optional and stay 0 when a read fails, so callers must check those
// fields before using them.
Option<GeometryDesc> read_geometry(u64 geometry) {
    if (!plausible_ptr(geometry)) return None;
    Option<u64> vb = read_ptr(geometry + GEOMETRY_VERTEX_BUFFER);
    Option<u64> vf = read_ptr(geometry + GEOMETRY_VERTEX_FORMAT);
    if (!vb || !vf) return None;
    Option<u64> decl = read_ptr(*vb + VERTEX_BUFFER_DECLARATION);
    if (!decl) return None;
    // Read as a plain word: read_layout tests whether it is plausible and zeroes the header if
    // not, instead of failing the whole geometry.
    Option<u64> vertex_data = read_u64(*vb + VERTEX_BUFFER_DATA);
    if (!vertex_data) return None;
    LayoutReads l;
    if (!read_layout(*vf, *decl, *vertex_data, &l)) return None;

    GeometryDesc g;
    mem_copy(g.header, l.header, sizeof(g.header));
    mem_copy(g.channel_offsets, l.offsets, sizeof(g.channel_offsets));
    mem_copy(g.channel_formats, l.formats, sizeof(g.channel_formats));
    mem_copy(g.channel_sizes, l.sizes, sizeof(g.channel_sizes));
    g.geometry = geometry;
    g.vertex_buffer = *vb;
    g.declaration = *decl;
    g.vertex_format = *vf;
    g.vertex_data = *vertex_data;
    g.channel_mask = l.mask;
    // The low bits of the count word are not part of the count. With a shift of 10, a word of
    // 0x1805 means 6 vertices.
    g.vertex_count = l.count_word >> DECLARATION_COUNT_SHIFT;

    g.vertex_data_size = 0;
    if (g.vertex_count < MAX_VERTEX_COUNT) {
        g.vertex_data_size = HEADER_BYTES;
        for (u32 c = 0; c < CHANNELS; c++) {
            if (!channel_present(l.mask, c)) continue;
            // Each channel is one contiguous array, so it ends at offset + size * count: offset
            // 128, size 8 and 100 vertices end at 928. The furthest end is the data size. The sum
            // is done in 64 bits so that large offsets cannot wrap.
            u64 end = u64(l.offsets[c]) + u64(l.sizes[c]) * g.vertex_count;
            g.vertex_data_size = max(g.vertex_data_size, end);
        }
    }

    g.index_buffer = g.cluster_descriptor = g.index_store = g.index_data = 0;
    g.index_data_size = 0;
    g.index_head[0] = g.index_head[1] = g.index_head[2] = 0;
    if (Option<u64> ib = read_ptr(geometry + GEOMETRY_INDEX_BUFFER)) {
        g.index_buffer = *ib;
        g.cluster_descriptor = read_u64(*ib + INDEX_BUFFER_DESCRIPTOR).value_or(0);
        if (Option<u64> store = read_ptr(*ib + INDEX_BUFFER_STORE)) {
            g.index_store = *store;
            g.index_data = read_u64(*store + INDEX_STORE_DATA).value_or(0);
            // Widened before the multiplication, since a word count of 2^30 or more would wrap in
            // 32 bits.
            g.index_data_size = u64(read_u32(*store + INDEX_STORE_WORDS).value_or(0)) * 4;
            if (plausible_ptr(g.index_data) && !read_bytes(g.index_data, g.index_head, sizeof(g.index_head)))
                g.index_head[0] = g.index_head[1] = g.index_head[2] = 0;
        }
    }

    g.object_word = 0;
    if (Option<u64> obj = read_ptr(geometry + GEOMETRY_OBJECT))
        g.object_word = read_u32(*obj + GEOMETRY_OBJECT_WORD).value_or(0);
    return g;
}

// Starts from the format and the buffer instead of a geometry and gives no vertex count or data
// size. The vertex data pointer is required here, unlike in read_geometry.
Option<VertexLayout> read_vertex_layout(u64 vertex_format, u64 vertex_buffer) {
    if (!plausible_ptr(vertex_format) || !plausible_ptr(vertex_buffer)) return None;
    Option<u64> decl = read_ptr(vertex_buffer + VERTEX_BUFFER_DECLARATION);
    Option<u64> vertex_data = read_ptr(vertex_buffer + VERTEX_BUFFER_DATA);
    if (!decl || !vertex_data) return None;
    LayoutReads l;
    if (!read_layout(vertex_format, *decl, *vertex_data, &l)) return None;
    VertexLayout v;
    mem_copy(v.header, l.header, sizeof(v.header));
    mem_copy(v.channel_offsets, l.offsets, sizeof(v.channel_offsets));
    mem_copy(v.channel_formats, l.formats, sizeof(v.channel_formats));
    mem_copy(v.channel_sizes, l.sizes, sizeof(v.channel_sizes));
    v.channel_mask = l.mask;
    return v;
}

// Decodes the whole position channel to find its box. None comes back when channel 0 is absent, is
// not 8 bytes wide, has no vertices or cannot be read in full.
Option<PositionBounds> packed_position_bounds(const GeometryDesc& g, PositionHeader form) {
    if (!channel_present(g.channel_mask, POSITION_CHANNEL)) return None;
    if (g.channel_sizes[POSITION_CHANNEL] != PACKED_POSITION_SIZE || g.vertex_count == 0) return None;
    u64 n = g.vertex_count;
    Option<u64> start = add_addr(g.vertex_data, g.channel_offsets[POSITION_CHANNEL]);
    if (!start || !is_readable(*start, n * PACKED_POSITION_SIZE)) return None;

    // Per packed axis a: coordinate = q_a * step[a] + origin[a].
    f32 origin[3], step[3];
    for (int a = 0; a < 3; a++) {
        origin[a] = as_f32(g.header[HEADER_OFFSET_WORD + a]);
        f32 w = as_f32(g.header[HEADER_SCALE_WORD + a]);
        if (form == PositionHeader::GameScale) {
            // In this form the header word already is the step.
            step[a] = w;
        } else {
            // Here the header word is the axis's upper end, which the largest packed value must
            // reach: origin 0 and end 65535 on axis 2 give a step of 1.
            f32 s = (w - origin[a]) / PACKED_RANGE[a];
            step[a] = s > MIN_STEP ? s : MIN_STEP;  // NaN takes the floor as well
        }
    }

    PositionBounds box;
    // Starting inside out lets the first finite value replace both ends.
    for (int a = 0; a < 3; a++) {
        box.min[a] = __builtin_inff();
        box.max[a] = -__builtin_inff();
    }
    constexpr u64 CHUNK = 512;  // positions read per guarded copy
    u32 words[CHUNK * 2];
    for (u64 done = 0; done < n;) {
        u64 take = min(CHUNK, n - done);
        // A chunk that fails drops the whole result, so a box over part of the vertices is not
        // returned.
        if (!read_bytes(*start + done * PACKED_POSITION_SIZE, words, take * PACKED_POSITION_SIZE)) return None;
        for (u64 i = 0; i < take; i++) {
            u32 lo = words[2 * i], hi = words[2 * i + 1];
            // Axis 1 is split over both words: its upper 16 bits are the low half of hi, its lower
            // 8 bits the low byte of lo. For example lo = 0x00000102 and hi = 0x00030004 give 1,
            // 1026 and 3.
            const f32 q[3] = {f32(lo >> 8), f32(((hi & 0xFFFF) << 8) | (lo & 0xFF)), f32(hi >> 16)};
            // Box axes x, y, z are the packed axes 2, 1, 0.
            for (int axis = 0; axis < 3; axis++) {
                int a = 2 - axis;
                f32 v = q[a] * step[a] + origin[a];
                // A value that is not finite is skipped for its own axis alone; the vertex's other
                // axes still count.
                if (!__builtin_isfinite(v)) continue;
                if (v < box.min[axis]) box.min[axis] = v;
                if (v > box.max[axis]) box.max[axis] = v;
            }
        }
        done += take;
    }
    if (box.min[0] > box.max[0]) return None;
    return box;
}

}  // namespace brennik
