// Pack input preparation and fitting. The transform is built from sin_approx and the square root
// from newton_sqrt so that a model packs to the same bytes on every machine.
#include "brennik/pack_input.h"

#include "base/mem.h"
#include "brennik/game_mem.h"
#include "quarn/glb/clusters.h"
#include "quarn/glb/model.h"

namespace brennik {

namespace {

constexpr f32 PI = 3.1415927f;
constexpr f32 TWO_PI = 6.2831855f;
constexpr f32 HALF_PI = 1.5707964f;
constexpr f32 DEG_TO_RAD = 0.017453292f;
constexpr u32 SAMPLE_TARGET_SHIFT = 8;   // about 256 samples per channel
// The search stops once the gap between a fitting and a failing prefix is 16 triangles or fewer.
// Eighteen halvings bring 4,194,304 triangles down to that gap, so the round cap matters only
// above it.
constexpr u32 FIT_WINDOW = 16;
constexpr u32 FIT_ROUNDS = 18;

bool is_finite(f32 v) { return __builtin_isfinite(v); }

f32 dot3(const f32 a[3], const f32 b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// v divided by its length, or none when the length has no root, is not finite or is too small.
Option<Float3> unit_or_none(const f32 v[3]) {
    Option<f32> len = newton_sqrt(dot3(v, v));
    // Written as a negated comparison so that NaN is refused as well. Callers supply their own
    // fallback direction.
    if (!len || !is_finite(*len) || !(*len > 1e-6f)) return None;
    return Float3{{v[0] / *len, v[1] / *len, v[2] / *len}};
}

struct Rotation {
    f32 m[3][3];
    // `in` and `out` must be different arrays: out[0] is written before in[0] is read for the
    // later rows.
    void apply(const f32 in[3], f32 out[3]) const {
        for (int r = 0; r < 3; r++) out[r] = m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2];
    }
};

// R = Rz(rz) . Ry(ry) . Rx(rx), angles in degrees.
Rotation rotation_of(const f32 degrees[3]) {
    f32 a1 = degrees[0] * DEG_TO_RAD, a2 = degrees[1] * DEG_TO_RAD, a3 = degrees[2] * DEG_TO_RAD;
    // Cosines come from the same approximation, as cos(a) = sin(a + 90 degrees).
    f32 s1 = sin_approx(a1), c1 = sin_approx(a1 + HALF_PI);
    f32 s2 = sin_approx(a2), c2 = sin_approx(a2 + HALF_PI);
    f32 s3 = sin_approx(a3), c3 = sin_approx(a3 + HALF_PI);
    // The product turns a vector about the first axis, then the second, then the third. With
    // degrees (0, 0, 90), (1, 0, 0) goes to about (0, 1, 0).
    return Rotation{{
        {c2 * c3, s1 * s2 * c3 - c1 * s3, c1 * s2 * c3 + s1 * s3},
        {c2 * s3, s1 * s2 * s3 + c1 * c3, c1 * s2 * s3 - s1 * c3},
        {-s2, s1 * c2, c1 * c2},
    }};
}

}  // namespace

Option<f32> newton_sqrt(f32 s) {
    if (!(s > 0) || !is_finite(s)) return None;
    u32 bits;
    mem_copy(&bits, &s, 4);
    bits = (bits >> 1) + 0x1FC00000u;
    f32 g;
    mem_copy(&g, &bits, 4);
    for (int i = 0; i < 4; i++) g = (s / g + g) * 0.5f;
    return g;
}

f32 sin_approx(f32 x) {
    if (!is_finite(x)) return 0;
    f32 turns = (x + PI) / TWO_PI;
    // Saturates before the cast, since converting an out-of-range float to an integer is
    // undefined.
    i32 k = turns >= 2147483648.0f ? 0x7FFFFFFF : (turns <= -2147483648.0f ? i32(-0x7FFFFFFF - 1) : i32(turns));
    x -= f32(k) * TWO_PI;
    // The cast truncates toward zero, so negative angles can still lie one turn out. For x = -4,
    // turns is about -0.14 and k is 0; adding a turn gives about 2.283, and the fold below gives
    // about 0.858, which has the same sine.
    if (x > PI) x -= TWO_PI;
    else if (x < -PI) x += TWO_PI;
    if (x > HALF_PI) x = PI - x;
    else if (x < -HALF_PI) x = -PI - x;
    f32 c = x * x;
    // The Taylor series of sine up to the ninth power. It is close only near zero, hence the
    // folding to within a quarter turn; at that edge the first dropped term is about 3.6e-6.
    return x * (1 + c * (-0.16666667f + c * (0.008333334f + c * (-0.0001984127f + c * 2.7557319e-6f))));
}

Option<Bounds3> finite_bounds(CSpan<Float3> points) {
    Bounds3 b;
    // Each axis starts inverted, with min above max, so the first finite coordinate replaces both.
    // An empty list leaves the first axis inverted and gives None.
    for (int k = 0; k < 3; k++) {
        b.min[k] = 3.4028235e38f;
        b.max[k] = -3.4028235e38f;
    }
    for (const Float3& p : points) {
        for (int k = 0; k < 3; k++) {
            if (!is_finite(p.v[k])) continue;
            if (p.v[k] < b.min[k]) b.min[k] = p.v[k];
            if (p.v[k] > b.max[k]) b.max[k] = p.v[k];
        }
    }
    if (b.min[0] > b.max[0]) return None;
    return b;
}

// Takes the first three values of each group of `stride` and drops an incomplete last group. Ten
// values with stride 4 give triangles from positions 0 and 4.
Vec<Triangle> chunk_triples(CSpan<u32> values, usize stride) {
    Vec<Triangle> out;
    if (stride < 3) return out;
    out.reserve(values.len / stride);
    for (usize i = 0; i + stride <= values.len; i += stride) out.push(Triangle{{values[i], values[i + 1], values[i + 2]}});
    return out;
}

// Scales, rotates and then shifts the positions, and carries normals, tangents and winding along
// to match. None when the placed positions have no finite bounds or an index points past the
// vertices.
Option<PackInput> prepare_pack_input(const quarn::GlbModel& model, const Transform& t,
                                     const Option<PositionBounds>& host_bounds) {
    usize n = model.positions.len();
    const f32* sc = t.scale;
    Rotation r = rotation_of(t.rotation);

    Vec<Float3> placed;
    placed.reserve(n);
    for (const Float3& p : model.positions) {
        f32 scaled[3] = {p.v[0] * sc[0], p.v[1] * sc[1], p.v[2] * sc[2]};
        Float3 q;
        r.apply(scaled, q.v);
        placed.push(q);
    }
    Option<Bounds3> model_box = finite_bounds(placed.span());
    if (!model_box) return None;
    f32 shift[3] = {t.offset[0], t.offset[1], t.offset[2]};
    if (t.auto_align && host_bounds) {
        for (int k = 0; k < 3; k++) {
            // Moves the model's box centre onto the host's, with the configured offset added on
            // top. On an axis with host 0 to 4, model 10 to 12 and offset 1, the shift is 1 + 2 -
            // 11 = -8, so the model ends at 2 to 4.
            shift[k] += (host_bounds->min[k] + host_bounds->max[k]) * 0.5f - (model_box->min[k] + model_box->max[k]) * 0.5f;
        }
    }
    for (Float3& p : placed) {
        for (int k = 0; k < 3; k++) p.v[k] += shift[k];
    }
    // Checked again because adding the shift can overflow finite coordinates to infinity.
    if (!finite_bounds(placed.span())) return None;

    // An odd number of negative scales mirrors the model and reverses its winding. A requested
    // flip on a mirrored model cancels out, so normals and winding change only when exactly one of
    // the two holds.
    bool mirrored = sc[0] * sc[1] * sc[2] < 0;
    bool negate_normals = mirrored != t.flip_winding;
    PackInput in;
    in.normals.reserve(n);
    for (usize i = 0; i < n; i++) {
        Float3 src = i < model.normals.len() ? model.normals[i] : Float3{{0, 0, 1}};
        f32 d[3];
        // Normals are divided by the scale, not multiplied, to stay perpendicular to an unevenly
        // scaled surface. A factor of magnitude 1e-5 or less counts as 1, which avoids dividing by
        // zero.
        for (int k = 0; k < 3; k++) d[k] = src.v[k] / (__builtin_fabsf(sc[k]) > 1e-5f ? sc[k] : 1.0f);
        Float3 rn;
        r.apply(d, rn.v);
        Float3 unit = unit_or_none(rn.v).value_or(Float3{{0, 0, 1}});
        if (negate_normals) {
            for (f32& c : unit.v) c = -c;
        }
        in.normals.push(unit);
    }
    if (model.tangents.len() == n) {
        in.tangents.reserve(n);
        for (const Float4& tg : model.tangents) {
            // Tangents lie along the surface, so they are multiplied by the scale as positions
            // are.
            f32 d[3] = {tg.v[0] * sc[0], tg.v[1] * sc[1], tg.v[2] * sc[2]};
            Float3 rt;
            r.apply(d, rt.v);
            Float3 unit = unit_or_none(rt.v).value_or(Float3{{1, 0, 0}});
            f32 w = tg.v[3];
            // Mirroring reverses the tangent frame's handedness, stored as the sign of w, so its
            // sign bit is toggled.
            if (mirrored) {
                u32 bits;
                mem_copy(&bits, &w, 4);
                bits ^= 0x80000000u;
                mem_copy(&w, &bits, 4);
            }
            in.tangents.push(Float4{{unit.v[0], unit.v[1], unit.v[2], w}});
        }
    }
    in.uvs.reserve(n);
    in.colors.reserve(n);
    for (usize i = 0; i < n; i++) {
        // Short or absent lists are padded to one entry per vertex: zero coordinates and opaque
        // white.
        in.uvs.push(i < model.uvs.len() ? model.uvs[i] : Float2{{0, 0}});
        in.colors.push(i < model.colors.len() ? model.colors[i] : 0xFFFFFFFFu);
    }
    in.joints = model.joints;
    in.weights = model.weights;
    in.joint_names = model.skin.joint_names;

    in.positions.reserve(n);
    // The coordinates are exchanged only now, so the bounds, alignment and offset above all work
    // in the model's own axis order.
    for (const Float3& p : placed) in.positions.push(Float3{{p.v[2], p.v[1], p.v[0]}});

    Vec<u32> indices;
    // Drops one or two trailing indices that don't complete a triangle.
    usize whole = model.indices.len() / 3 * 3;
    indices.reserve(whole);
    for (usize i = 0; i < whole; i++) {
        if (model.indices[i] >= n) return None;
        indices.push(model.indices[i]);
    }
    if (negate_normals) {
        // Exchanging two corners reverses the winding, (0, 1, 2) becoming (0, 2, 1), to agree with
        // the negated normals.
        for (usize i = 0; i < whole; i += 3) swap(indices[i + 1], indices[i + 2]);
    }
    // Reorders the indices in place, so it must run before the triangles are built. Fitting later
    // keeps a prefix of this order.
    quarn::order_triangles(in.positions.span(), indices.span());
    in.triangles = chunk_triples(indices.span(), 3);
    return in;
}

// True keeps a channel out of the default sampling. Elements above 16 bytes are answered first
// because a ChannelDefault can't hold them; channels 16, 20 and 21 are left to sampling when the
// mesh isn't skinned.
bool packer_writes_channel(u32 c, u32 n, u8 f, bool skinned) {
    if (n > 16) return true;
    if (c == 0 && n == 8) return true;
    if ((c == 4 || c == 9 || c == 10) && n == 4 && (f == 0x18 || f == 0x29)) return true;
    if (c == 16 && n == 4 && f == 0x1C && skinned) return true;
    if ((c == 20 || c == 21) && n == 16 && f == 3 && skinned) return true;
    if (c == 24 && n == 4 && f == 0x1C) return true;
    if (c >= 28 && c <= 31 && (n == 8 || (n == 4 && f == 0x26))) return true;
    return false;
}

Vec<ChannelDefault> sample_channel_defaults(const GeometryDesc& host, const VertexLayout& layout, bool skinned) {
    Vec<ChannelDefault> out;
    u32 v = host.vertex_count;
    if (v == 0) return out;
    // Samples every k-th vertex: 1000 vertices give k = 3 and 334 samples, while 200 give k = 1
    // and all are read.
    u32 k = max(1u, v >> SAMPLE_TARGET_SHIFT);
    for (u32 c = 0; c < CHANNELS; c++) {
        u32 n = layout.channel_sizes[c];
        if (((layout.channel_mask >> c) & 1) == 0 || n == 0) continue;
        if (packer_writes_channel(c, n, layout.channel_formats[c], skinned)) continue;
        Option<u64> start = add_addr(host.vertex_data, host.channel_offsets[c]);
        if (!start || !is_readable(*start, u64(n) * v)) continue;

        // Distinct values with their counts; the first value to reach the top count wins a tie.
        struct Seen { u8 value[16]; u32 count; };
        Vec<Seen> seen;
        bool ok = true;
        for (u32 i = 0; i < v && ok; i += k) {
            u8 value[16] = {};
            // One failed read discards the whole channel, which then gets no default; the other
            // channels are still sampled.
            if (!read_bytes(*start + u64(i) * n, value, n)) { ok = false; break; }
            bool found = false;
            for (Seen& s : seen) {
                if (mem_eq(s.value, value, n)) { s.count++; found = true; break; }
            }
            if (!found) {
                Seen s{};
                mem_copy(s.value, value, n);
                s.count = 1;
                seen.push(s);
            }
        }
        if (!ok || seen.is_empty()) continue;
        usize best = 0;
        for (usize i = 1; i < seen.len(); i++) {
            // Entries stand in order of first appearance and the comparison is strict, so samples
            // A, B, B, A count 2 each and A is chosen.
            if (seen[i].count > seen[best].count) best = i;
        }
        ChannelDefault d{};
        d.channel = c;
        mem_copy(d.value, seen[best].value, n);
        out.push(d);
    }
    return out;
}

bool pack_fits(const PackedGeometry& g, u64 vertex_capacity, u64 cluster_capacity) {
    // Both capacities are in bytes, so the stream's u32 words count four each.
    return g.vertex_data.len() <= vertex_capacity && u64(g.cluster_stream.len()) * 4 <= cluster_capacity;
}

// Keeps `lo` as the longest prefix that fitted and `hi` as the shortest that failed, assuming
// longer prefixes need more room. If 1000 are offered and 300 fit, it tries 500, 250, 375, 312,
// 281 and 296, then returns 296. `offered` itself is never packed, and an offer of 16 or fewer
// gives None.
Option<PackedGeometry> bisect_prefix(usize offered, u64 vertex_capacity, u64 cluster_capacity, PackPrefixFn pack,
                                     void* ctx) {
    Option<PackedGeometry> best;
    usize lo = 0, hi = offered;
    for (u32 round = 0; round < FIT_ROUNDS; round++) {
        usize window = hi >= lo ? hi - lo : 0;
        usize mid = (lo + hi) / 2;
        if (window <= FIT_WINDOW || mid == 0) break;
        Option<PackedGeometry> r = pack(ctx, mid);
        if (r && pack_fits(*r, vertex_capacity, cluster_capacity)) {
            r->triangles_taken = mid;
            best = move(r);
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return best;
}

Option<PackedGeometry> fit_to_host_budget(Option<PackedGeometry> full, u64 vertex_capacity, u64 cluster_capacity,
                                          CSpan<Triangle> triangles, const PackArgs& args) {
    if (full && pack_fits(*full, vertex_capacity, cluster_capacity)) {
        full->triangles_taken = triangles.len;
        return full;
    }
    // The lambda captures nothing and gets its state through the void pointer, so `ctx` must
    // outlive the search; it does, as both end with this call.
    struct Ctx { CSpan<Triangle> triangles; const PackArgs* args; } ctx{triangles, &args};
    auto pack = [](void* p, usize count) -> Option<PackedGeometry> {
        Ctx* c = static_cast<Ctx*>(p);
        return pack_native_mesh(*c->args->input, c->triangles.sub(0, count), *c->args->layout, c->args->host_bone_ids,
                                c->args->host_cluster_word0, c->args->defaults);
    };
    // Past the geometry's limits no prefix packs: cut there directly, and search below the cut
    // only when that prefix does not fit the buffers either.
    usize limit = prefix_within_limits(*args.input, triangles);
    // When the limit equals the full length, that pack was already judged above, so it isn't
    // repeated.
    if (limit > 0 && limit < triangles.len) {
        Option<PackedGeometry> cut = pack(&ctx, limit);
        if (cut && pack_fits(*cut, vertex_capacity, cluster_capacity)) {
            cut->triangles_taken = limit;
            return cut;
        }
    }
    return bisect_prefix(limit, vertex_capacity, cluster_capacity, pack, &ctx);
}

}  // namespace brennik
