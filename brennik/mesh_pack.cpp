// Mesh packing into a host geometry's layout. The vertex formats (which channel holds what, in
// which encoding), the skin mapping onto the host's bones and the ClusterStream words are fixed
// here; clusters, triangle order and the packed normal words come from the cluster builder.
#include "brennik/mesh_pack.h"

#include "base/mem.h"
#include "brennik/mappings.h"
#include "brennik/pack_input.h"
#include "quarn/glb/clusters.h"
#include "quarn/glb/vertex_pack.h"

namespace brennik {

namespace {

// Channels the packer fills itself (the rest are zeros or sampled defaults).
constexpr u32 CH_POSITION = 0;
constexpr u32 CH_NORMAL = 4;
constexpr u32 CH_TANGENT_A = 9;
constexpr u32 CH_TANGENT_B = 10;
constexpr u32 CH_WEIGHTS = 16;
constexpr u32 CH_BONES_A = 20;
constexpr u32 CH_BONES_B = 21;
constexpr u32 CH_COLOR = 24;
constexpr u32 CH_COLOR_B = 25;
constexpr u32 CH_COLOR_C = 26;
constexpr u32 CH_UV_FIRST = 28;
constexpr u32 CH_UV_LAST = 31;

// Channel format codes of the host's vertex declarations.
constexpr u8 FMT_NORMAL_101010 = 0x18;
constexpr u8 FMT_NORMAL_TANGENT = 0x29;
constexpr u8 FMT_UNORM8X4 = 0x1C;
constexpr u8 FMT_U32X4 = 3;
constexpr u8 FMT_UV_I16X2 = 0x26;
constexpr u8 FMT_UV_F32X2 = 0x10;

constexpr u32 MAX_VERTICES = 65536;        // exclusive: vertex indices are 16 bits in the stream
constexpr u32 MAX_TRIANGLES = 65535;       // triangles a geometry takes at most
constexpr u32 MAX_CLUSTERS = 32767;        // the descriptor's cluster count has 15 bits
constexpr u32 MAX_CLUSTER_ITEMS = 128;     // vertices and triangles per cluster
constexpr u32 CLUSTER_WORD_C = 0x007FF7FF;
constexpr u32 CLUSTER_WORD_D = 0x7DF00809;
constexpr f32 MIN_CLUSTER_RADIUS = 2.0f;
// Steps across each axis of the bounding box: x and y get 24 bits and z gets 16. POSITION_LIMIT
// holds the same maxima as integers, and pack_position clamps to them after rounding.
constexpr f32 POSITION_DIVISIONS[3] = {16777215.0f, 16777215.0f, 65535.0f};
constexpr u32 POSITION_LIMIT[3] = {0xFFFFFF, 0xFFFFFF, 0xFFFF};

// Order matters in this and the lists below: map_joint_to_bone takes the first name whose hash the
// host has, so the preferred bone stands first.
constexpr Str ROOT_BONES[] = {"gun_root", "weapon_root", "wap_root", "root"};
constexpr Str GUN_ROOT_BONES[] = {"gun_root", "weapon_root", "root"};
constexpr Str SLIDE_BONES[] = {"gun_slide", "wap_slide", "slide", "gun_vfx_eject"};
constexpr Str BOLT_BONES[] = {"gun_bolt", "wap_bolt", "bolt", "gun_charging_handle"};
constexpr Str TRIGGER_BONES[] = {"gun_trigger", "wap_trigger", "trigger"};
constexpr Str HAMMER_BONES[] = {"gun_hammer", "wap_hammer", "hammer"};
constexpr Str MAG_BONES[] = {"wap_clip", "wap_clip_2", "gun_mag", "gun_clip", "magazine", "clip"};
constexpr Str CLIP_BONES[] = {"wap_clip", "wap_clip_2", "gun_clip", "gun_mag", "clip"};
constexpr Str MAGAZINE_BONES[] = {"wap_clip", "gun_mag", "magazine"};
constexpr Str BARREL_BONES[] = {"gun_barrel", "wap_barrel", "gun_muzzle", "barrel"};
constexpr Str MUZZLE_BONES[] = {"gun_muzzle", "wap_supp", "muzzle"};
constexpr Str SUPP_BONES[] = {"wap_supp", "wap_supp_2", "gun_muzzle"};
constexpr Str SCOPE_BONES[] = {"wap_scop", "wap_scop_2", "wap_scope", "scope"};
constexpr Str OPTIC_BONES[] = {"wap_scop", "wap_scop_2", "wap_scope"};
constexpr Str GRIP_BONES[] = {"wap_grip", "wap_grip_2", "grip", "gun_gripr", "gun_gripl"};
constexpr Str FLASHLIGHT_BONES[] = {"wap_flsh", "wap_flsh_2", "gun_flsh"};
constexpr Str STOCK_BONES[] = {"wap_stock", "gun_stock", "stock"};

// Rows are tried from the top, and a row matches when its word occurs anywhere in the joint name.
// A joint called "magazine" therefore reaches the "mag" row first and gets to its own row only if
// the host has none of the "mag" bones.
constexpr BoneAlias BONE_ALIASES[] = {
    {"root", ROOT_BONES},
    {"gun_root", GUN_ROOT_BONES},
    {"slide", SLIDE_BONES},
    {"bolt", BOLT_BONES},
    {"trigger", TRIGGER_BONES},
    {"hammer", HAMMER_BONES},
    {"mag", MAG_BONES},
    {"clip", CLIP_BONES},
    {"magazine", MAGAZINE_BONES},
    {"barrel", BARREL_BONES},
    {"muzzle", MUZZLE_BONES},
    {"supp", SUPP_BONES},
    {"suppressor", SUPP_BONES},
    {"scope", SCOPE_BONES},
    {"optic", OPTIC_BONES},
    {"grip", GRIP_BONES},
    {"flashlight", FLASHLIGHT_BONES},
    {"stock", STOCK_BONES},
};
static_assert(array_len(BONE_ALIASES) == 18);

bool is_finite(f32 v) { return __builtin_isfinite(v); }

bool channel_present(const VertexLayout& l, u32 c) { return c < CHANNELS && ((l.channel_mask >> c) & 1) != 0; }

// The first host bone whose id is the hash or its low 16 bits.
Option<u32> bone_by_hash(u32 hash, CSpan<u32> ids) {
    for (usize i = 0; i < ids.len; i++) {
        // The result is a position in ids, not the id itself. A hash of 0x1234ABCD matches an id
        // of 0xABCD as well, and the earliest match wins even when a later id equals the full
        // hash.
        if (ids[i] == hash || ids[i] == (hash & 0xFFFF)) return u32(i);
    }
    return None;
}

// Writes the low byte first whatever the alignment of p: 0x11223344 becomes 44 33 22 11.
void put_u32(u8* p, u32 v) {
    p[0] = u8(v);
    p[1] = u8(v >> 8);
    p[2] = u8(v >> 16);
    p[3] = u8(v >> 24);
}
void put_i16(u8* p, i16 v) {
    p[0] = u8(u16(v));
    p[1] = u8(u16(v) >> 8);
}
void put_f32(u8* p, f32 v) { mem_copy(p, &v, 4); }

// A vertex after gathering: everything a channel block may need.
struct Gathered {
    // All arrays here are indexed by the packed vertex number, so entry i describes the input
    // vertex order[i]. Joints hold four entries per vertex and start at i * 4.
    Vec<Float3> positions;
    Vec<Float3> normals;
    Vec<Float4> tangents;   // empty when the input has none
    Vec<Float2> uvs;
    Vec<u32> colors;
    Vec<u32> joints;        // 4 mapped bone indices per vertex
    Vec<Float4> weights;    // normalised
};

// Fills joints and weights for the packed vertices. The defaults are written first, so the early
// return and the skipped vertices below leave a vertex bound wholly to host bone 0.
void gather_skin(const PackInput& in, CSpan<u32> order, const VertexLayout& layout, CSpan<u32> bone_ids,
                 Gathered& g) {
    usize n = order.len;
    g.joints.resize(n * 4, 0);
    g.weights.resize(n, Float4{{1, 0, 0, 0}});
    bool host_skinned = channel_present(layout, CH_WEIGHTS) || channel_present(layout, CH_BONES_A) ||
                        channel_present(layout, CH_BONES_B) || bone_ids.len > 0;
    if (!host_skinned || in.joints.is_empty() || in.weights.is_empty()) return;

    Vec<u32> bone_of_joint;
    bone_of_joint.reserve(in.joint_names.len());
    // Names are resolved once per joint, which leaves a table lookup for each vertex instead of
    // hashing and alias searches.
    for (const String& name : in.joint_names) bone_of_joint.push(map_joint_to_bone(name, bone_ids));

    for (usize i = 0; i < n; i++) {
        u32 old = order[i];
        Float4 w = old < in.weights.len() ? in.weights[old] : Float4{{0, 0, 0, 0}};
        Joints4 j = old < in.joints.len() ? in.joints[old] : Joints4{{0, 0, 0, 0}};
        f32 sum = 0;
        for (int k = 0; k < 4; k++) {
            // The negated comparison also catches NaN, and negative or infinite weights are
            // dropped too, so one bad slot does not spoil the sum for the other three.
            if (!(w.v[k] > 0) || !is_finite(w.v[k])) w.v[k] = 0;
            sum += w.v[k];
        }
        if (!(sum > 1e-5f)) continue;  // keeps joints 0 and weights (1, 0, 0, 0)
        for (int k = 0; k < 4; k++) {
            // Weights need not add up to one on input: (2, 1, 1, 0) has the sum 4 and becomes
            // (0.5, 0.25, 0.25, 0). A joint index past the name list falls back to bone 0 but
            // keeps its weight.
            g.weights[i].v[k] = w.v[k] / sum;
            g.joints[i * 4 + k] = j.v[k] < bone_of_joint.len() ? bone_of_joint[j.v[k]] : 0;
        }
    }
}

Float3 normalize_or(Float3 v, Float3 fallback, f32 min_len) {
    Option<f32> len = newton_sqrt(v.v[0] * v.v[0] + v.v[1] * v.v[1] + v.v[2] * v.v[2]);
    f32 l = len ? *len : 0;
    // Raising the length to min_len keeps the division away from zero for very short vectors,
    // which then come out shorter than one. The fallback is for a length that is infinite.
    if (!(l >= min_len)) l = min_len;
    if (!is_finite(l)) return fallback;
    return Float3{{v.v[0] / l, v.v[1] / l, v.v[2] / l}};
}

// t = u x n with u = (0, 0, 1) unless the normal is nearly vertical, then (1, 0, 0).
Float3 generated_tangent(const Float3& n) {
    // A normal close to the z axis would make the cross product with (0, 0, 1) almost zero, hence
    // the other axis. For n = (1, 0, 0) the result is (0, 1, 0), and for n = (0, 0, 1) it is (0,
    // -1, 0).
    Float3 u = __builtin_fabsf(n.v[2]) < 0.9f ? Float3{{0, 0, 1}} : Float3{{1, 0, 0}};
    Float3 t{{u.v[1] * n.v[2] - u.v[2] * n.v[1], u.v[2] * n.v[0] - u.v[0] * n.v[2],
              u.v[0] * n.v[1] - u.v[1] * n.v[0]}};
    return normalize_or(t, Float3{{1, 0, 0}}, 1e-6f);
}

// Stores u as a fraction of scale, truncated: u = 0.5 with scale 2 gives 0.25 * 32767 = 8191.75,
// stored as 8191. Coordinates beyond plus or minus scale are clamped to the edge and do not wrap.
i16 uv_i16(f32 u, f32 scale) {
    f32 v = clamp(u / scale, -1.0f, 1.0f) * 32767.0f;
    i32 q = sat_i32(v);
    return i16(clamp(q, -32768, 32767));
}

u32 normal_tangent_word(const Gathered& g, usize i) {
    if (g.tangents.is_empty()) return quarn::pack_normal_tangent(g.normals[i], nullptr, 1.0f);
    const Float4& t = g.tangents[i];
    Float3 xyz{{t.v[0], t.v[1], t.v[2]}};
    return quarn::pack_normal_tangent(g.normals[i], &xyz, t.v[3]);
}

// Writes one vertex's element of channel c (size n, format f) at p; p holds n zero bytes.
void write_element(u32 c, u32 n, u8 f, const Gathered& g, const PositionQuant& q, f32 uv_scale, usize i, u8* p) {
    // Each branch writes for the size and format pairs it knows. Other pairs leave the zero bytes
    // in place, so an unfamiliar format still keeps its stride and the channels after it stay
    // aligned with the declaration.
    if (c == CH_POSITION && n == 8) {
        u32 w[2];
        pack_position(q, g.positions[i], w);
        put_u32(p, w[0]);
        put_u32(p + 4, w[1]);
    } else if (c == CH_NORMAL) {
        if (n == 4 && f == FMT_NORMAL_101010) put_u32(p, quarn::pack_normal(g.normals[i]));
        else if (n == 4 && f == FMT_NORMAL_TANGENT) put_u32(p, normal_tangent_word(g, i));
    } else if (c == CH_TANGENT_A || c == CH_TANGENT_B) {
        if (n == 4 && f == FMT_NORMAL_TANGENT) {
            put_u32(p, normal_tangent_word(g, i));
        } else if (n == 4 && f == FMT_NORMAL_101010) {
            Float3 t = g.tangents.is_empty() ? generated_tangent(g.normals[i])
                                             : Float3{{g.tangents[i].v[0], g.tangents[i].v[1], g.tangents[i].v[2]}};
            put_u32(p, quarn::pack_normal(t));
        }
    } else if (c == CH_WEIGHTS) {
        if (n == 4 && f == FMT_UNORM8X4) weight_bytes(g.weights[i].v, p);
    } else if (c == CH_BONES_A || c == CH_BONES_B) {
        if (n == 4 || (n == 16 && f == FMT_U32X4)) {
            // Slots without weight repeat the bone of slot 0, and CH_BONES_B holds that bone in
            // all four. Joints (5, 7, 0, 0) with weights (0.5, 0.5, 0, 0) give 5, 7, 5, 5 in
            // CH_BONES_A and 5, 5, 5, 5 in CH_BONES_B. The byte form caps an index at 255.
            for (int j = 0; j < 4; j++) {
                u32 bone = (c == CH_BONES_A && g.weights[i].v[j] > 0) ? g.joints[i * 4 + j] : g.joints[i * 4];
                if (n == 4) p[j] = u8(min(bone, 255u));
                else put_u32(p + 4 * j, bone);
            }
        }
    } else if (c == CH_COLOR) {
        if (n == 4 && f == FMT_UNORM8X4) put_u32(p, g.colors[i]);
    } else if (c == CH_COLOR_B) {
        if (n == 4 && f == FMT_UNORM8X4) put_u32(p, 0x00FFFFFF);
    } else if (c == CH_COLOR_C) {
        // zeros
    } else if (c >= CH_UV_FIRST && c <= CH_UV_LAST) {
        const Float2& uv = g.uvs[i];
        if (n == 4 && f == FMT_UV_I16X2) {
            put_i16(p, uv_i16(uv.v[0], uv_scale));
            put_i16(p + 2, uv_i16(uv.v[1], uv_scale));
        } else if (n == 8 && f == FMT_UV_F32X2) {
            put_f32(p, uv.v[0]);
            put_f32(p + 4, uv.v[1]);
        } else if (n == 8) {
            // An 8-byte element in a format other than the float pair takes the same 16-bit pair
            // twice, filling both halves.
            i16 u = uv_i16(uv.v[0], uv_scale), v = uv_i16(uv.v[1], uv_scale);
            put_i16(p, u);
            put_i16(p + 2, v);
            put_i16(p + 4, u);
            put_i16(p + 6, v);
        }
    }
}

// Works for any non-zero a, not just powers of two: align_up(130, 16) is 145 / 16 * 16 = 144.
usize align_up(usize v, usize a) { return (v + a - 1) / a * a; }

// The header's 23 stream words follow their channel to its new offset.
u32 remap_stream_word(u32 w, const VertexLayout& layout, const u32* new_offsets) {
    if (w == 0) return 0;
    for (u32 c = 0; c < CHANNELS; c++) {
        if (!channel_present(layout, c)) continue;
        // A word carries an even byte offset shifted up by 7 and keeps its low 8 bits for other
        // data. With the channel moved from 0x90 to 0x80, 0x4812 becomes 0x4012. A word that
        // matches no present channel is returned unchanged.
        if (((w >> 7) & ~1u) == layout.channel_offsets[c]) return ((new_offsets[c] & ~1u) << 7) | (w & 0xFF);
    }
    return w;
}

// Lays out a 128-byte header followed by one contiguous array per present channel. The header is
// written after the arrays because its stream words need their new offsets. False means memory ran
// out or an offset would not fit 32 bits, and out is then partly filled.
bool write_vertex_data(const Gathered& g, const VertexLayout& layout, CSpan<ChannelDefault> defaults,
                       PackedGeometry& out) {
    usize n = g.positions.len();
    usize stride = 0;
    for (u32 c = 0; c < CHANNELS; c++) {
        if (channel_present(layout, c)) stride += layout.channel_sizes[c];
    }
    Vec<u8>& data = out.vertex_data;
    if (!data.try_reserve(stride * n + 960)) return false;
    // Room for the 32 header words. It also means no channel can start at 0, so an offset of 0
    // marks a channel that was not written, which the defaults loop relies on.
    data.resize(128, 0);

    PositionQuant q = position_quant(g.positions.span());
    f32 uv_scale;
    mem_copy(&uv_scale, &layout.header[31], 4);
    // The scale is a divisor in uv_i16, so zero, negative and tiny values are raised first.
    if (!(uv_scale >= 1e-6f)) uv_scale = 1e-6f;  // also NaN

    for (u32 c = 0; c < CHANNELS; c++) {
        out.channel_offsets[c] = 0;
        u32 size = layout.channel_sizes[c];
        if (!channel_present(layout, c) || size == 0) continue;
        // With three vertices and a first channel of 8 bytes, that channel spans 128 to 152 and
        // the next one starts at 160. The gap stays zero.
        usize start = align_up(data.len(), 16);
        usize end = start + size * n;
        if (end > 0xFFFFFFFFu) return false;  // offsets are u32 words in the declaration
        if (!data.try_reserve(end)) return false;
        data.resize(end, 0);
        out.channel_offsets[c] = u32(start);
        for (usize i = 0; i < n; i++) {
            write_element(c, size, layout.channel_formats[c], g, q, uv_scale, i, data.data() + start + i * size);
        }
    }
    data.resize(align_up(data.len(), 4), 0);

    // Header: stream words, one copied word, the bounds and the UV scale.
    u32 header[32] = {};
    for (int k = 0; k < 23; k++) header[k] = remap_stream_word(layout.header[k], layout, out.channel_offsets);
    header[23] = layout.header[23];
    // These must be the same bounds that pack_position quantised against, since the stored
    // positions are steps counted from min.
    for (int k = 0; k < 3; k++) {
        mem_copy(&header[24 + k], &q.min[k], 4);
        mem_copy(&header[28 + k], &q.max[k], 4);
    }
    header[27] = 0;
    header[31] = layout.header[31];
    for (int k = 0; k < 32; k++) put_u32(data.data() + 4 * k, header[k]);

    // Sampled defaults overwrite whatever the table put in their channel.
    for (const ChannelDefault& d : defaults) {
        if (d.channel >= CHANNELS) continue;
        u32 size = layout.channel_sizes[d.channel];
        u32 start = out.channel_offsets[d.channel];
        // Skips channels that were not written and elements over 16 bytes, so at most 16 bytes of
        // the value are read, and checks that the whole array lies inside the data.
        if (size == 0 || size > 16 || start == 0 || start + usize(size) * n > data.len()) continue;
        for (usize i = 0; i < n; i++) mem_copy(data.data() + start + i * size, d.value, size);
    }
    return true;
}

// The ClusterStream and the descriptor; false when a cluster or a word is out of range.
bool write_clusters(CSpan<quarn::Cluster> clusters, u32 host_word0, PackedGeometry& out) {
    if (clusters.len == 0 || clusters.len > MAX_CLUSTERS) return false;
    u64 total_tris = 0, total_refs = 0;
    for (const quarn::Cluster& cl : clusters) {
        usize nv = cl.vertices.len(), nt = cl.triangle_count();
        // Both counts are stored minus one in 7 bits, so 1 to 128 become 0 to 127. An empty
        // cluster has no encoding and would wrap.
        if (nv == 0 || nv > MAX_CLUSTER_ITEMS || nt == 0 || nt > MAX_CLUSTER_ITEMS) return false;
        // Word b keeps the earlier vertex references and triangles in 16 bits each: a cluster
        // that starts past either cannot be addressed, and wrapping would point it elsewhere.
        if (total_refs > 0xFFFF || total_tris > 0xFFFF) return false;
        // Adding after the check means the limit applies to where a cluster starts, not where it
        // ends. One that starts at triangle 65,530 with 128 triangles passes, but another one
        // after it would start at 65,658 and is refused.
        total_tris += nt;
        total_refs += nv;
    }
    if (total_tris > 0xFFFFFFFFu || total_refs > 0xFFFFFFFFu) return false;

    Vec<u32>& s = out.cluster_stream;
    // Three leading words, four per cluster, one per triangle and one per two vertex references,
    // rounded up. Two clusters with 5 triangles and 7 references need 3 + 8 + 5 + 4 = 20 words.
    if (!s.try_reserve(3 + 4 * clusters.len + usize(total_tris) + usize(total_refs + 1) / 2)) return false;
    u32 own = u32(clusters.len) | 0x80000000u;
    // Bits 17 to 30 come from the host's word, while the cluster count in the low bits and the top
    // bit are ours. Host word 0x80060010 with 3 clusters gives 0x80060003.
    s.push(host_word0 != 0 ? (host_word0 & 0x7FFE0000u) | (own & 0x8001FFFFu) : own);
    s.push(u32(total_tris));
    s.push(u32(total_refs));

    u32 earlier_v = 0, earlier_t = 0;
    for (const quarn::Cluster& cl : clusters) {
        u32 nv = u32(cl.vertices.len()), nt = u32(cl.triangle_count());
        f32 r = cl.radius < MIN_CLUSTER_RADIUS ? MIN_CLUSTER_RADIUS : cl.radius;
        // The radius as a half float fills the top 16 bits, then triangles minus one from bit 7
        // and vertices minus one from bit 0. Radius 2.0 with 128 triangles and 64 vertices gives
        // 0x40003FBF.
        s.push(u32(f32_to_f16(r)) << 16 | ((nt - 1) & 0x7F) << 7 | ((nv - 1) & 0x7F));
        // Tells where this cluster's references and triangles begin in the lists below, so those
        // lists must follow the same cluster order. After a first cluster of 64 vertices and 128
        // triangles the second gets 0x00800040.
        s.push((earlier_v & 0xFFFF) | (earlier_t << 16));
        s.push(CLUSTER_WORD_C);
        s.push(CLUSTER_WORD_D);
        earlier_v += nv;
        earlier_t += nt;
    }
    for (const quarn::Cluster& cl : clusters) {
        const u8* t = cl.triangles.data();
        for (usize k = 0; k < cl.triangle_count(); k++, t += 3) {
            // The corners are indices into the cluster's own vertex list, 7 bits each: (1, 2, 3)
            // becomes 0xC101.
            s.push(u32(t[0] & 0x7F) | u32(t[1] & 0x7F) << 7 | u32(t[2] & 0x7F) << 14);
        }
    }
    // Kept across clusters on purpose: word b counts references, not words, so a cluster with an
    // odd count shares its last word with the next. References 1, 2, 3 become 0x00020001 and
    // 0x00000003.
    bool low = true;
    for (const quarn::Cluster& cl : clusters) {
        for (u32 v : cl.vertices) {
            if (low) s.push(v & 0xFFFF);
            else s.last() |= (v & 0xFFFF) << 16;
            low = !low;
        }
    }
    // References start at bit 40, triangles at bit 16 and clusters at bit 0. For 2 clusters, 200
    // triangles and 150 references the value is 0x0000960000C80002.
    out.cluster_descriptor = (total_refs & 0x7FFFFF) << 40 | (total_tris & 0x7FFFFF) << 16 | u64(clusters.len);
    return true;
}

}  // namespace

CSpan<BoneAlias> bone_aliases() { return CSpan<BoneAlias>(BONE_ALIASES, array_len(BONE_ALIASES)); }

// Converting a float outside the integer's range is undefined in C++, so the limits are tested
// before the cast. The fraction is dropped, and callers add 0.5 where they want rounding.
u32 sat_u32(f32 v) {
    if (!(v > 0)) return 0;  // also NaN
    if (v >= 4294967296.0f) return 0xFFFFFFFFu;
    return u32(v);
}

i32 sat_i32(f32 v) {
    if (v != v) return 0;
    if (v >= 2147483648.0f) return 0x7FFFFFFF;
    if (v <= -2147483648.0f) return i32(-0x7FFFFFFF - 1);
    return i32(v);
}

// Strips exporter decoration so that the bare bone name can be hashed:
// "Armature|rig:gun_slide.001" becomes "gun_slide".
Str reduce_joint_name(Str name) {
    isize bar = name.rfind('|');
    if (bar >= 0) name = name.sub(usize(bar) + 1);
    isize colon = name.rfind(':');
    if (colon >= 0) name = name.sub(usize(colon) + 1);
    isize dot = name.rfind('.');
    // Exactly three digits after the last dot count as a copy suffix, so "bone.01" stays whole. A
    // dot at the very start is kept too, which avoids an empty name.
    if (dot > 0 && usize(dot) + 4 == name.len && is_ascii_digit(name.ptr[dot + 1]) &&
        is_ascii_digit(name.ptr[dot + 2]) && is_ascii_digit(name.ptr[dot + 3])) {
        name = name.sub(0, usize(dot));
    }
    return name;
}

// Tries the reduced name's own hash, then the alias rows, then settles for index 0, which is also
// the answer for an empty host list. On a host with wap_slide but no gun_slide, "Slide_01" misses
// directly, matches the "slide" row and finds wap_slide as its second name.
u32 map_joint_to_bone(Str joint_name, CSpan<u32> host_bone_ids) {
    Str reduced = reduce_joint_name(joint_name);
    if (Option<u32> hit = bone_by_hash(joaat_lower(reduced), host_bone_ids)) return *hit;
    String lower = to_ascii_lower(reduced);
    for (const BoneAlias& row : BONE_ALIASES) {
        if (!(lower.str().eq(row.part_word) || lower.str().contains(row.part_word))) continue;
        for (Str bone : row.bone_names) {
            if (Option<u32> hit = bone_by_hash(joaat_lower(bone), host_bone_ids)) return *hit;
        }
    }
    return 0;
}

// Turns weights into bytes that add up to exactly 255. (0.5, 0.5, 0, 0) scales to 127.5 twice,
// truncates to 127 + 127 = 254, and the missing one goes to the first slot, giving 128, 127, 0, 0.
void weight_bytes(const f32 w[4], u8 out[4]) {
    f32 sum = 0;
    for (int k = 0; k < 4; k++) sum += w[k];
    if (!(sum > 1e-6f) || !is_finite(sum)) {
        out[0] = 255;
        out[1] = out[2] = out[3] = 0;
        return;
    }
    f32 scaled[4];
    u32 bytes[4];
    u32 total = 0;
    for (int k = 0; k < 4; k++) {
        scaled[k] = w[k] * 255.0f / sum;
        bytes[k] = min(sat_u32(scaled[k]), 255u);
        total += bytes[k];
    }
    // Each round moves the total by one; at most 4 x 255 rounds can be needed.
    for (int round = 0; round < 1024 && total != 255; round++) {
        if (total < 255) {
            // The slot that lost most to truncation gets the next unit. A total below 255 means
            // some byte is below 255, so best is set by the end of the loop.
            int best = -1;
            for (int k = 0; k < 4; k++) {
                if (bytes[k] == 255) continue;
                if (best < 0 || scaled[k] - f32(bytes[k]) > scaled[best] - f32(bytes[best])) best = k;
            }
            bytes[best]++;
            total++;
        } else {
            // A surplus is taken from the largest byte, where one unit changes the proportions
            // least.
            int best = 0;
            for (int k = 1; k < 4; k++) {
                if (bytes[k] > bytes[best]) best = k;
            }
            bytes[best]--;
            total--;
        }
    }
    for (int k = 0; k < 4; k++) out[k] = u8(bytes[k]);
}

u16 f32_to_f16(f32 v) {
    u32 bits;
    mem_copy(&bits, &v, 4);
    u16 sign = u16((bits >> 16) & 0x8000);
    u32 abs = bits & 0x7FFFFFFF;
    if (abs > 0x7F800000) return 0x7E00;                 // NaN
    if (abs == 0x7F800000) return u16(sign | 0x7C00);    // infinity
    f32 mag;
    mem_copy(&mag, &abs, 4);
    // 65520 lies halfway between the largest half, 65504, and the next step, so rounding from
    // there would reach infinity. Finite input is held at 65504 instead.
    if (mag >= 65520.0f) return u16(sign | 0x7BFF);
    i32 exp = i32(abs >> 23) - 127 + 15;
    u32 mant = abs & 0x7FFFFF;
    if (exp <= 0) {
        // Subnormal half: shift the full mantissa down, rounding half up.
        if (exp < -10) return sign;
        // Makes the implicit leading bit explicit, as a subnormal half has none. For 2^-24 exp is
        // -9, the shift is 23 and the result is 1, the smallest half above zero.
        mant |= 0x800000;
        u32 shift = u32(14 - exp);
        u32 h = mant >> shift;
        if ((mant >> (shift - 1)) & 1) h++;
        return u16(sign | h);
    }
    u32 h = (u32(exp) << 10) | (mant >> 13);
    if (mant & 0x1000) h++;  // a carry into the exponent is the correct rounding
    return u16(sign | h);
}

PositionQuant position_quant(CSpan<Float3> positions) {
    PositionQuant q;
    for (int k = 0; k < 3; k++) {
        // The bounds start inverted so that the first finite value replaces both. An axis without
        // finite values stays inverted, which is how the loop below knows to reset it to 0.
        q.min[k] = 3.4028235e38f;
        q.max[k] = -3.4028235e38f;
    }
    for (const Float3& p : positions) {
        for (int k = 0; k < 3; k++) {
            if (!is_finite(p.v[k])) continue;
            if (p.v[k] < q.min[k]) q.min[k] = p.v[k];
            if (p.v[k] > q.max[k]) q.max[k] = p.v[k];
        }
    }
    for (int k = 0; k < 3; k++) {
        if (q.min[k] > q.max[k]) q.min[k] = q.max[k] = 0;
        f32 step = (q.max[k] - q.min[k]) / POSITION_DIVISIONS[k];
        // A flat axis has no extent, and a zero step would make pack_position divide by zero.
        q.step[k] = step > 1e-12f ? step : 1e-12f;
    }
    return q;
}

// Rounds each axis to the nearest step and clamps it; a NaN coordinate ends up as step 0. The y
// value is split over both words: steps 0x123456, 0xABCDEF and 0x7890 give 0x123456EF and
// 0x7890ABCD.
void pack_position(const PositionQuant& q, const Float3& p, u32 out[2]) {
    u32 v[3];
    for (int k = 0; k < 3; k++) {
        v[k] = min(sat_u32((p.v[k] - q.min[k]) / q.step[k] + 0.5f), POSITION_LIMIT[k]);
    }
    out[0] = (v[1] & 0xFF) | (v[0] << 8);
    out[1] = (v[2] << 16) | (v[1] >> 8);
}

namespace {

// Compares indices, not positions. Such triangles are left out of the triangle counts below, but
// their vertices are still numbered and packed.
bool is_degenerate(const Triangle& t) { return t.v[0] == t.v[1] || t.v[1] == t.v[2] || t.v[0] == t.v[2]; }

}  // namespace

// Returns how many leading triangles stay within the vertex and triangle limits, stopping at the
// first that does not fit or has an index out of range. It does not look at clusters: a vertex
// shared by several clusters is referenced in each, so write_clusters may still refuse the prefix.
usize prefix_within_limits(const PackInput& input, CSpan<Triangle> triangles) {
    const usize vertex_total = input.positions.len();
    Vec<u64> seen = Vec<u64>::filled((vertex_total + 63) / 64, 0);
    usize distinct = 0, clustered = 0;
    for (usize i = 0; i < triangles.len; i++) {
        const Triangle& t = triangles.ptr[i];
        usize added = 0;
        for (int k = 0; k < 3; k++) {
            u32 v = t.v[k];
            if (v >= vertex_total) return i;
            // A vertex used twice in this triangle counts once.
            bool earlier_in_triangle = (k > 0 && t.v[0] == v) || (k > 1 && t.v[1] == v);
            if (!earlier_in_triangle && !(seen[v / 64] >> (v % 64) & 1)) added++;
        }
        // Allows at most 65,535 distinct vertices, the same bound that pack_native_mesh applies
        // while renumbering. The two have to change together.
        if (distinct + added >= MAX_VERTICES) return i;
        if (!is_degenerate(t) && clustered + 1 > MAX_TRIANGLES) return i;
        for (u32 v : t.v) seen[v / 64] |= u64(1) << (v % 64);
        distinct += added;
        clustered += is_degenerate(t) ? 0 : 1;
    }
    return triangles.len;
}

// Renumbers the used vertices, gathers their attributes in that order, writes the channel arrays
// and then the clusters. None covers an empty list, an index out of range, an exceeded limit or a
// failed reservation.
Option<PackedGeometry> pack_native_mesh(const PackInput& input, CSpan<Triangle> triangles,
                                        const VertexLayout& layout, CSpan<u32> host_bone_ids,
                                        u32 host_cluster_word0, CSpan<ChannelDefault> defaults) {
    if (triangles.len == 0) return None;
    usize vertex_total = input.positions.len();
    // Clusters hold at most 128 triangles and each must start within the stream's 16-bit triangle
    // references: past 65,535 + 128 triangles that are clustered, no pack can succeed, so the
    // vertices and clusters are not built to find that out.
    usize clustered = 0;
    for (const Triangle& t : triangles) clustered += is_degenerate(t) ? 0 : 1;
    if (clustered > usize(MAX_TRIANGLES) + MAX_CLUSTER_ITEMS) return None;

    // Renumber in order of first use.
    Vec<u32> new_of_old = Vec<u32>::filled(vertex_total, 0xFFFFFFFFu);
    // The inverse of new_of_old. Triangles (7, 3, 9) and (3, 9, 4) give order 7, 3, 9, 4 and
    // indices 0, 1, 2, 1, 2, 3; unused input vertices are not packed.
    Vec<u32> order;
    Vec<u32> indices;
    if (!indices.try_reserve(triangles.len * 3)) return None;
    for (const Triangle& t : triangles) {
        for (u32 old : t.v) {
            if (old >= vertex_total) return None;
            if (new_of_old[old] == 0xFFFFFFFFu) {
                if (order.len() + 1 >= MAX_VERTICES) return None;
                new_of_old[old] = u32(order.len());
                order.push(old);
            }
            indices.push(new_of_old[old]);
        }
    }
    if (order.is_empty()) return None;
    usize n = order.len();

    Gathered g;
    g.positions.reserve(n);
    g.normals.reserve(n);
    g.uvs.reserve(n);
    g.colors.reserve(n);
    // Tangents are taken for the whole mesh or not at all, because write_element tests just
    // whether the array is empty before indexing it. The other attributes get a default per vertex
    // when their array is short.
    bool tangents = input.tangents.len() == vertex_total && vertex_total > 0;
    if (tangents) g.tangents.reserve(n);
    for (u32 old : order) {
        g.positions.push(input.positions[old]);
        g.normals.push(old < input.normals.len() ? input.normals[old] : Float3{{0, 0, 1}});
        if (tangents) g.tangents.push(input.tangents[old]);
        g.uvs.push(old < input.uvs.len() ? input.uvs[old] : Float2{{0, 0}});
        g.colors.push(old < input.colors.len() ? input.colors[old] : 0xFFFFFFFFu);
    }
    gather_skin(input, order.span(), layout, host_bone_ids, g);

    PackedGeometry out;
    out.vertex_count = u32(n);
    out.cluster_descriptor = 0;
    out.triangles_taken = triangles.len;
    if (!write_vertex_data(g, layout, defaults, out)) return None;

    // The indices refer to the packed numbering, so the gathered positions go with them and not
    // the input's. The vertex numbers written to the stream then match the rows of the channel
    // arrays.
    Vec<quarn::Cluster> clusters = quarn::build_clusters(g.positions.span(), n, indices.span());
    if (!write_clusters(clusters.span(), host_cluster_word0, out)) return None;
    return out;
}

}  // namespace brennik
