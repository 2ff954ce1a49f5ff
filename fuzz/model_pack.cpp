// Fuzz target for what the mod does with a player's .glb after reading it: the textures and atlas
// (with the uv remap), the pack input under a plain and a mirrored transform, and the pack into a
// host layout of every channel kind, in full and fitted to a smaller budget. Any bytes must give
// results that keep their invariants, never a fault.
#include <cstddef>
#include <cstdint>

#include "brennik/mesh_pack.h"
#include "brennik/pack_input.h"
#include "brennik/tex_atlas.h"
#include "quarn/glb/glb.h"
#include "tools/native_heap.h"

using namespace base;
using namespace brennik;

namespace {

// Traps instead of returning a status, so the fuzzer records a broken invariant the same way it
// records a crash.
void check(bool ok) {
    if (!ok) __builtin_trap();
}

VertexLayout every_channel_layout() {
    VertexLayout l{};
    const struct { u32 c; u8 size, format; } channels[] = {
        {0, 8, 0},  {2, 4, 7},     {4, 4, 0x29}, {9, 4, 0x18},  {16, 4, 0x1C}, {20, 4, 0},
        {21, 16, 3}, {24, 4, 0x1C}, {25, 4, 0x1C}, {28, 4, 0x26}, {29, 8, 0x10}, {30, 8, 0},
    };
    u32 offset = 0x80;
    // Gives each listed channel its own nonzero offset, a multiple of 16, 0x1000 apart: channel 0
    // lands at 0x80, channel 2 at 0x1080, channel 4 at 0x2080.
    for (auto& ch : channels) {
        l.channel_mask |= u64(1) << ch.c;
        l.channel_sizes[ch.c] = ch.size;
        l.channel_formats[ch.c] = ch.format;
        l.channel_offsets[ch.c] = offset;
        offset += 0x1000;
    }
    l.header[0] = (0x1080u << 7) | 0x21;
    // Copied as raw bytes so the header word holds the float's bit pattern, 0x3F800000, and not
    // the integer 1.
    f32 uv_scale = 1.0f;
    __builtin_memcpy(&l.header[31], &uv_scale, 4);
    return l;
}

// An offset of 0 means the channel was not packed. For the others the end is computed in 64 bits,
// so a wild offset cannot wrap round and pass: 100 vertices of channel 21, at 16 bytes each, need
// 1600 bytes after its offset.
void check_packed(const PackedGeometry& g, const VertexLayout& l) {
    check(g.vertex_data.len() >= 128 && g.vertex_data.len() % 4 == 0);
    check(g.vertex_count > 0 && g.vertex_count < 65536);
    for (u32 c = 0; c < CHANNELS; c++) {
        if (g.channel_offsets[c] == 0) continue;
        check(g.channel_offsets[c] % 16 == 0);
        check(u64(g.channel_offsets[c]) + u64(l.channel_sizes[c]) * g.vertex_count <= g.vertex_data.len());
    }
    const u8* w = g.vertex_data.data() + g.channel_offsets[16];
    // The step of 4 matches the size the layout gives channel 16. The bytes are added as ints, so
    // a sum of 511 is not mistaken for 255.
    for (u32 i = 0; i < g.vertex_count; i++, w += 4) check(w[0] + w[1] + w[2] + w[3] == 255);
    const Vec<u32>& s = g.cluster_stream;
    check(s.len() >= 3);
    u32 clusters = s[0] & 0x7FFF;
    check(clusters == (g.cluster_descriptor & 0x7FFF) && clusters > 0);
    // The stream is three head words, four words per cluster, s[1] further words, then s[2]
    // half-word items packed two to a word, rounded up. With 2 clusters, s[1] = 10 and s[2] = 5 it
    // must hold 3 + 8 + 10 + 3 = 24 words.
    check(s.len() == 3 + 4 * usize(clusters) + s[1] + (usize(s[2]) + 1) / 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    native_heap::install();
    const quarn::GlbLimits limits{1 << 14, 1 << 10, 1 << 16, 1 << 18, 1 << 12};
    auto r = quarn::read_glb(Bytes(data, size), limits);
    if (r.is_err()) return 0;

    ModelTextures t = build_model_textures(r.release_value());
    const quarn::GlbModel& m = t.model;
    for (u32 i : m.indices) check(i < m.positions.len());
    check(m.uvs.len() == m.positions.len());
    // UVs are held to 0..1 only when the atlas has more than one cell per side. A NaN fails these
    // comparisons too.
    if (t.cells_per_side > 1) {
        for (const quarn::Float2& uv : m.uvs) check(uv.v[0] >= 0 && uv.v[0] <= 1 && uv.v[1] >= 0 && uv.v[1] <= 1);
    }
    if (t.diffuse) check(t.diffuse->pixels.len() == usize(t.diffuse->width) * t.diffuse->height * 4);

    VertexLayout layout = every_channel_layout();
    u32 bones[3] = {0x1234, 0x5678, 0x9ABC};
    for (int pass = 0; pass < 2; pass++) {
        Transform tr;
        if (pass == 1) {
            tr.scale[1] = -2.0f;
            tr.rotation[0] = 33.0f;
            tr.auto_align = true;
        }
        PositionBounds host{{-1, -1, -1}, {1, 1, 1}};
        Option<PackInput> in = prepare_pack_input(m, tr, host);
        if (!in) continue;
        check(in->positions.len() == m.positions.len() && in->normals.len() == m.positions.len());
        for (const Triangle& tri : in->triangles)
            for (u32 v : tri.v) check(v < in->positions.len());
        Option<PackedGeometry> full = pack_native_mesh(*in, in->triangles.span(), layout, CSpan<u32>(bones, 3),
                                                       0xFFFFFFFFu, {});
        if (full) check_packed(*full, layout);
        // Must be read before `full` is moved into the fitting call. A full pack of 20000 bytes
        // leaves a budget of 10000, so the full mesh itself can never pass the size check below.
        u64 half = full ? full->vertex_data.len() / 2 : 4096;
        // Holds pointers to `in` and `layout`, so both have to outlive the fitting call.
        PackArgs args{&in.value(), &layout, CSpan<u32>(bones, 3), 0, {}};
        Option<PackedGeometry> fitted = fit_to_host_budget(move(full), half, 1 << 16, in->triangles.span(), args);
        if (fitted) {
            check_packed(*fitted, layout);
            check(fitted->vertex_data.len() <= half && fitted->triangles_taken <= in->triangles.len());
        }
    }
    return 0;
}
