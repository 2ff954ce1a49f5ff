/*
 * Computes per-vertex shading vectors for an indexed triangle list and reads the first skin from
 * the JSON tree. The normal and tangent functions share one scheme: a pass over the triangles adds
 * a vector to the sums of its three corners, then a pass over the vertices normalises the sums or
 * pushes a fallback, so the result has one entry per position. Tangents are made perpendicular to
 * the given normals, so those must be final first.
 */
#include "quarn/glb/geometry.h"

#include "base/math.h"
#include "base/fmt.h"
#include "quarn/glb/accessor.h"

namespace quarn {

using namespace base;

namespace {

struct V3 {
    f32 x, y, z;
};
V3 load(const Float3& f) { return V3{f.v[0], f.v[1], f.v[2]}; }
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, f32 s) { return {a.x * s, a.y * s, a.z * s}; }
f32 dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
V3 cross(V3 a, V3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
Float3 store(V3 v) { return Float3{{v.x, v.y, v.z}}; }

// Squared lengths at or below this count as zero.
constexpr f32 kTiny = 1e-12f;

// Divides by the length unguarded, so the squared length must be checked against kTiny first; a
// zero vector would come out as NaN.
V3 normalized(V3 v) { return v * (1.0f / sqrt_f32(dot(v, v))); }

}  // namespace

Vec<Float3> smooth_normals(CSpan<Float3> positions, CSpan<u32> indices) {
    const usize n = positions.len;
    Vec<V3> sum = Vec<V3>::filled(n, V3{0, 0, 0});
    for (usize t = 0; t + 3 <= indices.len; t += 3) {
        u32 a = indices.ptr[t], b = indices.ptr[t + 1], c = indices.ptr[t + 2];
        if (a >= n || b >= n || c >= n) continue;
        V3 p0 = load(positions.ptr[a]);
        // Left unnormalised so that larger faces weigh more: perpendicular edges of length 1 and 3
        // add a vector of length 3. The direction follows the winding.
        V3 face = cross(load(positions.ptr[b]) - p0, load(positions.ptr[c]) - p0);  // twice the area
        sum[a] = sum[a] + face;
        sum[b] = sum[b] + face;
        sum[c] = sum[c] + face;
    }
    Vec<Float3> out;
    out.reserve(n);
    for (usize i = 0; i < n; i++) {
        V3 s = sum[i];
        // Opposing faces can cancel to zero, and a NaN sum fails the comparison, so both take the
        // fallback.
        out.push(dot(s, s) > kTiny ? store(normalized(s)) : Float3{{0, 0, 1}});
    }
    return out;
}

Vec<Float4> compute_tangents(CSpan<Float3> positions, CSpan<Float3> normals, CSpan<Float2> uvs,
                             CSpan<u32> indices) {
    const usize n = positions.len;
    BASE_ASSERT(normals.len == n && uvs.len == n);
    Vec<V3> tan = Vec<V3>::filled(n, V3{0, 0, 0});
    Vec<V3> bitan = Vec<V3>::filled(n, V3{0, 0, 0});
    for (usize t = 0; t + 3 <= indices.len; t += 3) {
        u32 i0 = indices.ptr[t], i1 = indices.ptr[t + 1], i2 = indices.ptr[t + 2];
        if (i0 >= n || i1 >= n || i2 >= n) continue;
        f32 du1 = uvs.ptr[i1].v[0] - uvs.ptr[i0].v[0], dv1 = uvs.ptr[i1].v[1] - uvs.ptr[i0].v[1];
        f32 du2 = uvs.ptr[i2].v[0] - uvs.ptr[i0].v[0], dv2 = uvs.ptr[i2].v[1] - uvs.ptr[i0].v[1];
        f32 det = du1 * dv2 - dv1 * du2;
        if (!(det >= 1e-12f || det <= -1e-12f)) continue;  // |det| < 1e-12 (or NaN)
        f32 r = 1.0f / det;
        V3 p0 = load(positions.ptr[i0]);
        V3 e1 = load(positions.ptr[i1]) - p0, e2 = load(positions.ptr[i2]) - p0;
        // Solves e1 = du1*T + dv1*B and e2 = du2*T + dv2*B. With uvs (0,0), (2,0), (0,1) and e1 =
        // (4,0,0), det is 2 and T is (2,0,0), the distance covered per unit of u.
        V3 T = (e1 * dv2 - e2 * dv1) * r;
        V3 B = (e2 * du1 - e1 * du2) * r;
        const u32 corners[3] = {i0, i1, i2};
        for (u32 i : corners) {
            tan[i] = tan[i] + T;
            bitan[i] = bitan[i] + B;
        }
    }
    Vec<Float4> out;
    out.reserve(n);
    for (usize i = 0; i < n; i++) {
        V3 nrm = load(normals.ptr[i]);
        V3 T = tan[i];
        V3 t = T - nrm * dot(nrm, T);
        if (dot(t, t) > kTiny) {
            V3 u = normalized(t);
            // T serves as well as t here, since the part along the normal vanishes in the cross
            // product. Mirrored uvs turn the summed bitangent against it and give -1.
            f32 w = dot(cross(nrm, T), bitan[i]) < 0.0f ? -1.0f : 1.0f;
            out.push(Float4{{u.x, u.y, u.z, w}});
            continue;
        }
        // The axis must not be nearly parallel to the normal, or the cross product would collapse.
        // Normal (0,0,1) takes the x axis and gives (0,-1,0); a zero normal ends at (1,0,0).
        V3 axis = (nrm.z < 0.9f && nrm.z > -0.9f) ? V3{0, 0, 1} : V3{1, 0, 0};
        V3 f = cross(axis, nrm);
        V3 u = dot(f, f) > kTiny ? normalized(f) : V3{1, 0, 0};
        out.push(Float4{{u.x, u.y, u.z, 1.0f}});
    }
    return out;
}

Result<GlbSkin, GlbError> read_skin(const JsonValue& root, Option<Bytes> bin) {
    GlbSkin skin;
    const JsonValue* skin_json = json_at(json_get(root, "skins"), 0);
    if (!skin_json) return skin;
    const JsonValue* nodes = json_get(root, "nodes");
    const JsonValue* joints = json_get(skin_json, "joints");
    CSpan<JsonValue> joint_list = joints ? joints->items() : CSpan<JsonValue>();
    skin.joint_names.reserve(joint_list.len);
    for (usize i = 0; i < joint_list.len; i++) {
        Option<u64> node = json_index(&joint_list.ptr[i]);
        // One name is pushed per joint entry, whatever the node lookup gives, so positions in
        // joint_names match positions in the file's joint list.
        const JsonValue* name = node ? json_get(json_at(nodes, *node), "name") : nullptr;
        if (name && name->is_string()) skin.joint_names.push(String(name->as_string()));
        else skin.joint_names.push(format("joint_{}", u64(i)));
    }
    Option<u64> ibm = json_index(json_get(skin_json, "inverseBindMatrices"));
    if (ibm) {
        AccessorView v = TRY(accessor_view(root, bin, *ibm));
        if (v.components != 16) return err(GlbError::BadAccessor);
        // The view's bounds were checked, so the count is at most the BIN chunk's length / 16.
        skin.inverse_bind_matrices.reserve(v.count);
        for (u64 e = 0; e < v.count; e++) {
            Mat4 m;
            for (u64 c = 0; c < 16; c++) {
                Option<f32> x = read_component(v, e, c);
                if (!x) return err(GlbError::BadAccessor);
                m.m[c] = *x;
            }
            skin.inverse_bind_matrices.push(m);
        }
    }
    return skin;
}

}  // namespace quarn
