/*
 * Turns the bytes of a binary glTF file into one merged triangle model. The container is split
 * into its JSON and binary chunks, the node graph is flattened into pairs of mesh and world
 * matrix, and the primitives of those meshes are appended to shared arrays. MergeState carries the
 * model, the limits and two flags through the merge; the flags then decide whether normals and
 * tangents are derived for the whole model. Skin and materials are read last. Errors go straight
 * up to the caller, and a partly filled model is dropped with them.
 */
#include "quarn/glb/glb.h"

#include "base/math.h"
#include "base/mem.h"
#include "base/utf8.h"
#include "quarn/glb/accessor.h"
#include "quarn/glb/geometry.h"
#include "quarn/glb/materials.h"

namespace quarn {

using namespace base;

namespace {

constexpr u32 kMagicGltf = 0x46546C67;  // "glTF"
constexpr u32 kChunkJson = 0x4E4F534A;  // "JSON"
constexpr u32 kChunkBin = 0x004E4942;   // "BIN\0"

constexpr u64 kModeTriangles = 4, kModeStrip = 5, kModeFan = 6;

// Required extensions that move geometry out of the plain bufferViews: a reader that ignores
// them would take compressed or unrelated bytes as vertices.
const char* const kGeometryExtensions[] = {
    "KHR_draco_mesh_compression",
    "EXT_meshopt_compression",
    "KHR_meshopt_compression",
};

// Copies the bytes because p need not be aligned. The constants above match on a little-endian
// machine, where bytes 67 6C 54 46 load as 0x46546C67. The caller makes sure four bytes are there.
u32 load_u32(const u8* p) {
    u32 v;
    mem_copy(&v, p, 4);
    return v;
}

struct Chunks {
    Bytes json;
    Option<Bytes> bin;
};

Result<Chunks, GlbError> read_container(Bytes f) {
    const u64 L = f.len;
    if (L < 12) return err(GlbError::Truncated);
    if (load_u32(f.ptr) != kMagicGltf) return err(GlbError::BadMagic);
    if (load_u32(f.ptr + 4) != 2) return err(GlbError::BadVersion);
    const u64 T = load_u32(f.ptr + 8);
    // T is the length the header declares and L the length at hand. Bytes beyond T are ignored,
    // but a T beyond L means the file was cut short.
    if (T < 12 || T > L) return err(GlbError::Truncated);
    // 20 is the 12-byte header plus one 8-byte chunk header, the least that could hold a JSON
    // chunk.
    if (T < 20) return err(GlbError::MissingJson);
    Option<Bytes> json, bin;
    u64 h = 12;
    while (h + 8 <= T) {
        if (h + 8 > L) return err(GlbError::Truncated);
        u64 n = load_u32(f.ptr + h);
        u32 type = load_u32(f.ptr + h + 4);
        u64 data = h + 8;
        // The sum is done in 64 bits, so a chunk length near 2^32 cannot wrap around and pass the
        // test.
        if (data + n > T) return err(GlbError::Truncated);
        Bytes chunk(f.ptr + data, usize(n));
        // The first chunk of each kind wins; later ones and unknown types are stepped over.
        if (type == kChunkJson && !json) json = chunk;
        else if (type == kChunkBin && !bin) bin = chunk;
        // No rounding is added, so the stored length must already include any padding. A 100-byte
        // chunk at offset 12 has its data at 20 and the next header at 120.
        h = data + n;
    }
    if (!json) return err(GlbError::MissingJson);
    return Chunks{*json, bin};
}

// Looks at the required list alone, so a file that merely offers one of these extensions as
// optional still loads.
bool requires_geometry_extension(const JsonValue& root) {
    const JsonValue* req = json_get(root, "extensionsRequired");
    for (const JsonValue& e : req ? req->items() : CSpan<JsonValue>())
        for (const char* name : kGeometryExtensions)
            if (e.is_string() && e.as_string().eq(Str(name))) return true;
    return false;
}

// Rotation from a quaternion (x, y, z, w), scaled per column, with translation.
Mat4 trs_matrix(const f32 t[3], const f32 q_in[4], const f32 s[3]) {
    f32 x = q_in[0], y = q_in[1], z = q_in[2], w = q_in[3];
    f32 len2 = x * x + y * y + z * z + w * w;
    // A quaternion too short to normalise is used as it stands; all zeros then yields the identity
    // rotation from the formulas below.
    if (len2 > 1e-12f) {
        f32 inv = 1.0f / sqrt_f32(len2);
        x *= inv; y *= inv; z *= inv; w *= inv;
    }
    Mat4 m{};
    // Each inner row is one column of the result, the image of one axis. A quarter turn about z,
    // (0, 0, 0.7071, 0.7071), makes the first column (0,1,0), so x turns into y.
    const f32 cols[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)},
        {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)},
        {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)},
    };
    // Scaling whole columns applies the scale before the rotation, as glTF's translation *
    // rotation * scale order asks.
    for (int c = 0; c < 3; c++)
        for (int r = 0; r < 3; r++) m.m[c * 4 + r] = cols[c][r] * s[c];
    m.m[12] = t[0];
    m.m[13] = t[1];
    m.m[14] = t[2];
    m.m[15] = 1;
    return m;
}

// Guards place(), which dereferences the same mesh index without testing it, so call that after
// this has returned true.
bool places_mesh(const JsonValue* node, u64 mesh_count) {
    Option<u64> mesh = json_index(json_get(node, "mesh"));
    return mesh && *mesh < mesh_count;
}

// Work counter shared by the walk and the parent chains.
struct Budget {
    u64 left;
    // Compares before subtracting, so the unsigned counter cannot wrap; a refused request leaves
    // it unchanged.
    bool take(u64 n = 1) {
        if (left < n) return false;
        left -= n;
        return true;
    }
};

Result<Unit, GlbError> place(Vec<MeshInstance>& out, const JsonValue* node, const Mat4& world, const GlbLimits& limits) {
    // Counts placements, not meshes, since many nodes can refer to one mesh and each placement
    // copies its vertices.
    if (out.len() >= limits.max_instances) return err(GlbError::TooLarge);
    u64 mesh = *json_index(json_get(node, "mesh"));
    // A skinned mesh is placed by its joints, not by its node.
    out.push(MeshInstance{mesh, json_get(node, "skin") ? MAT4_IDENTITY : world});
    return Unit{};
}

// A pending visit: `parent` is the world matrix accumulated above the node, and `depth` is the
// number of edges from the root, used to stop cycles.
struct WalkEntry {
    Mat4 parent;
    u64 node;
    u64 depth;
};

}  // namespace

// Column-major, element (row, c) at c * 4 + row. The product applies b first and then a, so a
// child's world matrix is mat4_mul(parent world, child local).
Mat4 mat4_mul(const Mat4& a, const Mat4& b) {
    Mat4 r;
    for (int c = 0; c < 4; c++)
        for (int row = 0; row < 4; row++) {
            f32 s = 0;
            for (int k = 0; k < 4; k++) s += a.m[k * 4 + row] * b.m[c * 4 + k];
            r.m[c * 4 + row] = s;
        }
    return r;
}

// Gives one matrix per array entry, with identity standing in for entries that are not objects, so
// a node index can be used on the result directly.
Vec<Mat4> node_local_matrices(const JsonValue* nodes) {
    Vec<Mat4> out;
    CSpan<JsonValue> list = nodes ? nodes->items() : CSpan<JsonValue>();
    out.reserve(list.len);
    for (const JsonValue& node : list) {
        if (!node.is_object()) {
            out.push(MAT4_IDENTITY);
            continue;
        }
        const JsonValue* matrix = json_get(node, "matrix");
        // A matrix array takes precedence over translation, rotation and scale. One of the wrong
        // length counts as identity, and an element that is not a number keeps its identity value.
        if (matrix && matrix->is_array()) {
            Mat4 m = MAT4_IDENTITY;
            if (json_len(matrix) == 16)
                for (usize i = 0; i < 16; i++) {
                    const JsonValue& e = matrix->items().ptr[i];
                    if (e.is_number()) m.m[i] = nearest_f32(e.as_number());
                }
            out.push(m);
            continue;
        }
        static const f32 kZero[3] = {0, 0, 0}, kOne[3] = {1, 1, 1}, kNoRotation[4] = {0, 0, 0, 1};
        f32 t[3], r[4], s[3];
        json_vec3_or(json_get(node, "translation"), kZero, t);
        json_vec4_or(json_get(node, "rotation"), kNoRotation, r);
        json_vec3_or(json_get(node, "scale"), kOne, s);
        out.push(trs_matrix(t, r, s));
    }
    return out;
}

Result<Vec<MeshInstance>, GlbError> flatten_scene(const JsonValue& root, const GlbLimits& limits) {
    const JsonValue* nodes = json_get(root, "nodes");
    const u64 N = json_len(nodes);
    const u64 M = json_len(json_get(root, "meshes"));
    Vec<Mat4> local = node_local_matrices(nodes);
    Vec<MeshInstance> out;
    Budget budget{limits.max_walk_steps};
    const auto too_large = err(GlbError::TooLarge);

    // The scene walk: depth first, pre-order, roots and children in array order.
    const JsonValue* scenes = json_get(root, "scenes");
    const JsonValue* scene = nullptr;
    if (scenes && scenes->is_array() && json_len(scenes) > 0) {
        // A missing or out-of-range scene index falls back to the first scene: 5 in a file with
        // two scenes picks 0.
        u64 pick = json_index(json_get(root, "scene")).value_or(0);
        scene = json_at(scenes, pick < json_len(scenes) ? pick : 0);
    }
    const JsonValue* roots = json_get(scene, "nodes");
    if (roots && roots->is_array()) {
        Vec<WalkEntry> stack;
        CSpan<JsonValue> r = roots->items();
        // Pushed in reverse because the stack pops the last entry first: roots [3, 7] go on as 7,
        // 3 and are visited as 3, 7. Children are handled the same way below.
        for (usize i = r.len; i-- > 0;) {
            Option<u64> idx = json_index(&r.ptr[i]);
            if (!idx || *idx >= N) continue;
            // Pushes are charged as well as visits, so a huge child list runs out of budget before
            // it can swell the stack.
            if (!budget.take()) return too_large;
            stack.push(WalkEntry{MAT4_IDENTITY, *idx, 0});
        }
        while (!stack.is_empty()) {
            WalkEntry e = stack.pop();
            // A path without repeats among N nodes reaches depth N - 1 at most, so a deeper entry
            // is going round a cycle. The budget is still needed, because branching paths can
            // multiply well before that depth.
            if (e.depth > N) continue;  // ends cycles
            if (!budget.take()) return too_large;
            const JsonValue* node = json_at(nodes, e.node);
            Mat4 world = mat4_mul(e.parent, local[e.node]);
            if (places_mesh(node, M)) TRY(place(out, node, world, limits));
            const JsonValue* children = json_get(node, "children");
            CSpan<JsonValue> ch = children ? children->items() : CSpan<JsonValue>();
            for (usize i = ch.len; i-- > 0;) {
                Option<u64> idx = json_index(&ch.ptr[i]);
                if (!idx || *idx >= N) continue;
                if (!budget.take()) return too_large;
                stack.push(WalkEntry{world, *idx, e.depth + 1});
            }
        }
    }

    // Parent chains, when there is no usable scene or it placed nothing.
    if (out.is_empty() && N > 0) {
        const u64 kNone = ~u64(0);
        Vec<u64> parent = Vec<u64>::filled(N, kNone);
        for (u64 n = 0; n < N; n++) {
            const JsonValue* children = json_get(json_at(nodes, n), "children");
            for (const JsonValue& c : children ? children->items() : CSpan<JsonValue>()) {
                Option<u64> idx = json_index(&c);
                // When several nodes list the same child, the last one becomes its parent, so a
                // node has a single chain here, whereas the scene walk visits it once per path.
                if (idx && *idx < N) parent[*idx] = n;
            }
        }
        Vec<u64> chain;
        for (u64 n = 0; n < N; n++) {
            const JsonValue* node = json_at(nodes, n);
            if (!places_mesh(node, M)) continue;
            chain.clear();
            // Collects the node first and its ancestors after it. The length cap ends the climb
            // when parents form a cycle.
            for (u64 at = n; at != kNone && chain.len() < N + 1; at = parent[at]) {
                if (!budget.take()) return too_large;
                chain.push(at);
            }
            // Multiplies from the topmost ancestor down to the node itself: chain [5, 2, 0] gives
            // local[0] * local[2] * local[5].
            Mat4 world = local[chain.last()];
            for (usize i = chain.len() - 1; i-- > 0;) world = mat4_mul(world, local[chain[i]]);
            TRY(place(out, node, world, limits));
        }
    }

    // Every mesh once, unplaced.
    if (out.is_empty()) {
        if (M > limits.max_instances) return too_large;
        for (u64 m = 0; m < M; m++) out.push(MeshInstance{m, MAT4_IDENTITY});
    }
    return out;
}

// Swapping the last two corners reverses the winding and keeps the first corner in place: (0,1,2)
// becomes (0,2,1). Mirroring transforms need this to keep front faces in front.
void push_triangle(bool flip, Vec<u32>& list, u32 a, u32 b, u32 c) {
    list.push(a);
    list.push(flip ? c : b);
    list.push(flip ? b : c);
}

namespace {

struct V3 {
    f32 x, y, z;
};

// The upper-left 3x3 of a column-major matrix, row r column c.
f32 at3(const Mat4& m, int r, int c) { return m.m[c * 4 + r]; }

// n' = N n with N the cofactor matrix of A (row i holds the cofactors of row i of A), times the
// sign of det(A): A's inverse transpose up to a positive scale, so normals keep pointing outward.
struct NormalMatrix {
    f32 n[3][3];
    bool flip;
};

// For a scale of (2,1,1) the cofactors are the diagonal (1,2,2), so normal (1,1,0) becomes
// (1,2,0), tilted away from the stretched axis as the surface is. The result is not unit length
// and must be renormalised.
NormalMatrix normal_matrix(const Mat4& w) {
    NormalMatrix nm;
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            int r0 = (i + 1) % 3, r1 = (i + 2) % 3, c0 = (j + 1) % 3, c1 = (j + 2) % 3;
            // The cyclic order of the remaining rows and columns carries the (-1)^(i+j) sign.
            nm.n[i][j] = at3(w, r0, c0) * at3(w, r1, c1) - at3(w, r0, c1) * at3(w, r1, c0);
        }
    // Expands the determinant along the first row from the cofactors already computed. A negative
    // value means the transform mirrors.
    f32 det = at3(w, 0, 0) * nm.n[0][0] + at3(w, 0, 1) * nm.n[0][1] + at3(w, 0, 2) * nm.n[0][2];
    nm.flip = det < 0;
    // For a scale of (-1,1,1) the cofactors are (1,-1,-1); negated they are (-1,1,1), which sends
    // normal (1,0,0) to (-1,0,0) with the mirrored surface.
    if (nm.flip)
        for (auto& row : nm.n)
            for (f32& x : row) x = -x;
    return nm;
}

V3 apply(const NormalMatrix& nm, V3 v) {
    return V3{nm.n[0][0] * v.x + nm.n[0][1] * v.y + nm.n[0][2] * v.z,
              nm.n[1][0] * v.x + nm.n[1][1] * v.y + nm.n[1][2] * v.z,
              nm.n[2][0] * v.x + nm.n[2][1] * v.y + nm.n[2][2] * v.z};
}

// File axes to game axes.
Float3 to_game(V3 v) { return Float3{{v.x, -v.z, v.y}}; }

// Infinity minus itself and NaN minus itself are both NaN, which is not equal to zero. This relies
// on strict float semantics; a fast-math build could fold it to true.
bool is_finite(f32 x) { return x - x == 0.0f; }

// Positions must be finite and at most this far from the origin (no model comes near: it is a
// thousand billion kilometres), so that sums and squared distances over them in bounds, cluster
// spheres and the triangle order stay finite too.
constexpr f32 kMaxCoordinate = 1e15f;
// NaN fails both comparisons and is rejected too.
bool usable_coordinate(f32 x) { return x >= -kMaxCoordinate && x <= kMaxCoordinate; }

// An optional attribute's view: none when the key is absent or not an index; its own error, or
// BadAccessor when its shape does not fit.
Result<Option<AccessorView>, GlbError> attribute_view(const JsonValue& root, Option<Bytes> bin,
                                                      const JsonValue* attrs, Str key, u64 min_components,
                                                      u64 max_components, u64 vertex_count) {
    Option<u64> idx = json_index(json_get(attrs, key));
    if (!idx) return Option<AccessorView>();
    AccessorView v = TRY(accessor_view(root, bin, *idx));
    // A view may have more elements than the primitive has vertices, and the surplus goes unread;
    // with fewer, some vertices would have no data.
    if (v.components < min_components || v.components > max_components || v.count < vertex_count)
        return err(GlbError::BadAccessor);
    return Option<AccessorView>(v);
}

struct MergeState {
    GlbModel& model;
    const JsonValue& root;
    Option<Bytes> bin;
    const GlbLimits& limits;
    // Sticky across the whole merge: one primitive without normals makes read_glb recompute them
    // for the entire model, replacing those that came from the file. The tangent flag works the
    // same way.
    bool missing_normals = false;
    bool missing_tangents = false;
    u64 primitives = 0;
};

// Reserves room for `more` elements on top of the current length; false when memory runs out.
template <class T>
bool reserve_more(Vec<T>& v, u64 more) {
    return v.try_reserve(usize(v.len() + more));
}

Result<Unit, GlbError> merge_primitive(MergeState& st, const JsonValue& prim, const Mat4& W,
                                       const NormalMatrix& nm) {
    GlbModel& m = st.model;
    const auto bad = err(GlbError::BadAccessor);
    const auto too_large = err(GlbError::TooLarge);

    u64 mode = kModeTriangles;
    const JsonValue* mode_v = json_get(prim, "mode");
    if (mode_v && mode_v->is_number() && mode_v->as_number() >= 0.0) {
        f64 x = mode_v->as_number();
        // Clamps first, because converting a double outside the integer's range is undefined. A
        // missing, negative or non-numeric mode has kept the triangle default.
        mode = x >= 4294967295.0 ? 4294967295u : u64(x);
    }
    // Point and line primitives add nothing and are not an error.
    if (mode != kModeTriangles && mode != kModeStrip && mode != kModeFan) return Unit{};

    const JsonValue* attrs = json_get(prim, "attributes");
    Option<u64> pos_index = json_index(json_get(attrs, "POSITION"));
    if (!pos_index) return Unit{};
    AccessorView pos = TRY(accessor_view(st.root, st.bin, *pos_index));
    if (pos.components != 3 || pos.count == 0) return bad;
    const u64 V = pos.count;
    const u64 B = m.positions.len();
    // Written as a subtraction so that the sum cannot overflow. It relies on B being within the
    // limit, which this same test has kept for earlier primitives: with a limit of 100 and B at
    // 90, 11 more vertices are refused.
    if (V > st.limits.max_vertices - B) return too_large;

    Option<AccessorView> normal = TRY(attribute_view(st.root, st.bin, attrs, "NORMAL", 3, 3, V));
    Option<AccessorView> tangent = TRY(attribute_view(st.root, st.bin, attrs, "TANGENT", 4, 4, V));
    Option<AccessorView> uv = TRY(attribute_view(st.root, st.bin, attrs, "TEXCOORD_0", 2, 2, V));
    Option<AccessorView> color = TRY(attribute_view(st.root, st.bin, attrs, "COLOR_0", 3, 4, V));
    Option<AccessorView> joints = TRY(attribute_view(st.root, st.bin, attrs, "JOINTS_0", 4, 4, V));
    Option<AccessorView> weights = TRY(attribute_view(st.root, st.bin, attrs, "WEIGHTS_0", 4, 4, V));
    if (!normal) st.missing_normals = true;
    if (!tangent) st.missing_tangents = true;

    // These seven arrays must keep equal lengths, because one index addresses them all. That is
    // why the loops below push a default where an attribute is absent.
    if (!reserve_more(m.positions, V) || !reserve_more(m.normals, V) || !reserve_more(m.tangents, V) ||
        !reserve_more(m.uvs, V) || !reserve_more(m.colors, V) || !reserve_more(m.joints, V) ||
        !reserve_more(m.weights, V))
        return too_large;

    for (u64 e = 0; e < V; e++) {
        f32 p[3];
        for (u64 c = 0; c < 3; c++) {
            Option<f32> x = read_component(pos, e, c);
            if (!x) return bad;
            p[c] = *x;
        }
        V3 w{W.m[0] * p[0] + W.m[4] * p[1] + W.m[8] * p[2] + W.m[12],
             W.m[1] * p[0] + W.m[5] * p[1] + W.m[9] * p[2] + W.m[13],
             W.m[2] * p[0] + W.m[6] * p[1] + W.m[10] * p[2] + W.m[14]};
        // NaN, infinite or huge positions would poison bounds, cluster spheres and the triangle order.
        if (!usable_coordinate(w.x) || !usable_coordinate(w.y) || !usable_coordinate(w.z)) {
            // Tells the two causes apart: a coordinate already out of range in the file is the
            // accessor's fault, while 1e10 scaled by 1e6 is the transform's.
            bool stored_ok = usable_coordinate(p[0]) && usable_coordinate(p[1]) && usable_coordinate(p[2]);
            return err(stored_ok ? GlbError::BadTransform : GlbError::BadAccessor);
        }
        // The axis change is a pure rotation, taking (0,1,0) to (0,0,1), so it needs no change of
        // winding.
        m.positions.push(to_game(w));
    }

    for (u64 e = 0; e < V; e++) {
        Float3 n{{0, 0, 1}};
        if (normal) {
            V3 r;
            Option<f32> a = read_component(*normal, e, 0), b = read_component(*normal, e, 1),
                        c = read_component(*normal, e, 2);
            if (!a || !b || !c) return bad;
            r = apply(nm, V3{*a, *b, *c});
            f32 len2 = r.x * r.x + r.y * r.y + r.z * r.z;
            if (len2 > 1e-12f) {
                f32 inv = 1.0f / sqrt_f32(len2);
                n = to_game(V3{r.x * inv, r.y * inv, r.z * inv});
            }
        }
        m.normals.push(n);

        Float4 t{{1, 0, 0, 1}};
        if (tangent) {
            f32 q[4];
            for (u64 c = 0; c < 4; c++) {
                Option<f32> x = read_component(*tangent, e, c);
                if (!x) return bad;
                q[c] = *x;
            }
            V3 r = apply(nm, V3{q[0], q[1], q[2]});
            f32 len2 = r.x * r.x + r.y * r.y + r.z * r.z;
            Float3 d{{1, 0, 0}};
            if (len2 > 1e-12f) {
                f32 inv = 1.0f / sqrt_f32(len2);
                d = to_game(V3{r.x * inv, r.y * inv, r.z * inv});
            }
            t = Float4{{d.v[0], d.v[1], d.v[2], q[3] < 0 ? -1.0f : 1.0f}};
        }
        m.tangents.push(t);

        Float2 tc{{0, 0}};
        if (uv) {
            Option<f32> u = read_component(*uv, e, 0), v = read_component(*uv, e, 1);
            if (!u || !v) return bad;
            tc = Float2{{*u, *v}};
        }
        m.uvs.push(tc);

        u32 rgba = 0xFFFFFFFFu;
        if (color) {
            rgba = 0;
            for (u64 c = 0; c < 4; c++) {
                u8 byte = 255;
                // Three-component colours get an alpha of 255. Red goes in the lowest byte, so
                // (255, 128, 0) packs to 0xFF0080FF.
                if (c < color->components) {
                    Option<u8> b = read_unorm8(*color, e, c);
                    if (!b) return bad;
                    byte = *b;
                }
                rgba |= u32(byte) << (8 * c);
            }
        }
        m.colors.push(rgba);

        Joints4 j{{0, 0, 0, 0}};
        if (joints)
            for (u64 c = 0; c < 4; c++) {
                Option<u32> x = read_index(*joints, e, c);
                if (!x) return bad;
                j.v[c] = u16(*x);
            }
        m.joints.push(j);

        Float4 wt{{0, 0, 0, 0}};
        if (weights) {
            f32 sum = 0;
            for (u64 c = 0; c < 4; c++) {
                Option<f32> x = read_component(*weights, e, c);
                if (!x) return bad;
                f32 v = *x;
                // Negative, infinite and NaN weights count as zero, so that one of them cannot
                // spoil the sum for the other three.
                wt.v[c] = (v >= 0.0f && is_finite(v)) ? v : 0.0f;
                sum += wt.v[c];
            }
            // Scales the weights to add up to one: (2,1,1,0) becomes (0.5,0.25,0.25,0). A sum too
            // small to divide by leaves four zeros.
            for (f32& v : wt.v) v = sum > 1e-6f ? v / sum : 0.0f;
        }
        m.weights.push(wt);
    }

    u16 material = NO_MATERIAL;
    // An index that does not fit 16 bits becomes NO_MATERIAL; a plain cast would turn 65536 into
    // material 0.
    if (Option<u64> mat = json_index(json_get(prim, "material"))) material = *mat > 0xFFFF ? NO_MATERIAL : u16(*mat);

    // The primitive's own index list, already offset by B.
    Vec<u32> list;
    Option<u64> idx = json_index(json_get(prim, "indices"));
    if (idx) {
        AccessorView iv = TRY(accessor_view(st.root, st.bin, *idx));
        if (iv.components != 1) return bad;
        if (!list.try_reserve(usize(iv.count))) return too_large;
        for (u64 e = 0; e < iv.count; e++) {
            Option<u32> x = read_index(iv, e, 0);
            // Tested against this primitive's own vertex count before B is added, so an index
            // cannot reach into another primitive's vertices.
            if (!x || *x >= V) return bad;
            list.push(u32(B + *x));
        }
    } else {
        if (!list.try_reserve(usize(V))) return too_large;
        for (u64 e = 0; e < V; e++) list.push(u32(B + e));
    }

    const u64 n = list.len();
    // Seven indices make two triangles as a list, with one left over and dropped, or five as a
    // strip or fan. The test for three keeps n - 2 from wrapping.
    u64 triangles = mode == kModeTriangles ? n / 3 : (n >= 3 ? n - 2 : 0);
    if (triangles * 3 > st.limits.max_indices - m.indices.len()) return too_large;
    if (!reserve_more(m.indices, triangles * 3) || !reserve_more(m.triangle_materials, triangles)) return too_large;
    const u32* l = list.data();
    for (u64 k = 0; k < triangles; k++) {
        if (mode == kModeTriangles) push_triangle(nm.flip, m.indices, l[3 * k], l[3 * k + 1], l[3 * k + 2]);
        else if (mode == kModeStrip) {
            u64 j = k + 2;
            // Odd strip triangles swap their first two corners so that the winding stays uniform:
            // strip 0,1,2,3 gives (0,1,2) and then (2,1,3).
            if (j % 2 == 0) push_triangle(nm.flip, m.indices, l[j - 2], l[j - 1], l[j]);
            else push_triangle(nm.flip, m.indices, l[j - 1], l[j - 2], l[j]);
        } else {
            push_triangle(nm.flip, m.indices, l[0], l[k + 1], l[k + 2]);
        }
        // One entry per triangle, so triangle t of the model has its corners at indices 3t to 3t +
        // 2 and its material at t.
        m.triangle_materials.push(material);
    }
    return Unit{};
}

Result<Unit, GlbError> merge_instance(MergeState& st, const MeshInstance& inst) {
    const JsonValue* mesh = json_at(json_get(st.root, "meshes"), inst.mesh);
    const JsonValue* prims = json_get(mesh, "primitives");
    if (!prims || !prims->is_array()) return Unit{};
    u64 n = prims->items().len;
    if (n > st.limits.max_primitives - st.primitives) return err(GlbError::TooLarge);
    // Charged per placement and before merging, so a mesh placed ten times counts its primitives
    // ten times, including those that turn out to be skipped.
    st.primitives += n;
    for (f32 x : inst.world.m)
        if (!is_finite(x)) return err(GlbError::BadTransform);
    NormalMatrix nm = normal_matrix(inst.world);
    u64 first = st.model.indices.len();
    for (const JsonValue& prim : prims->items()) TRY(merge_primitive(st, prim, inst.world, nm));
    // Measured from the growth of the index list, so a mesh whose primitives were all skipped
    // leaves no empty range.
    u64 count = st.model.indices.len() - first;
    if (count > 0) {
        const JsonValue* name = json_get(mesh, "name");
        st.model.mesh_ranges.push(MeshRange{name && name->is_string() ? String(name->as_string()) : String(), first, count});
    }
    return Unit{};
}

}  // namespace

Result<GlbDocument, GlbError> read_glb_document(Bytes file) {
    Chunks chunks = TRY(read_container(file));
    if (!utf8_valid(chunks.json)) return err(GlbError::InvalidJson);
    return GlbDocument{TRY(parse_glb_json(chunks.json)), chunks.bin};
}

Result<GlbModel, GlbError> read_glb(Bytes file, const GlbLimits& limits) {
    GlbDocument doc = TRY(read_glb_document(file));
    const JsonTree& root = doc.json;
    const Option<Bytes> bin = doc.bin;

    const JsonValue* meshes = json_get(root, "meshes");
    if (json_len(meshes) == 0) return err(GlbError::NoTriangles);
    if (requires_geometry_extension(root)) return err(GlbError::BadAccessor);

    Vec<MeshInstance> instances = TRY(flatten_scene(root, limits));
    GlbModel model;
    MergeState st{model, root, bin, limits};
    for (const MeshInstance& inst : instances) TRY(merge_instance(st, inst));
    if (model.positions.is_empty() || model.indices.len() < 3) return err(GlbError::NoTriangles);

    // Must come before the tangents, which read model.normals. The indices already have their
    // winding corrected for mirrored instances, so the derived normals agree with it.
    if (st.missing_normals) model.normals = smooth_normals(model.positions.span(), model.indices.span());
    if (st.missing_tangents)
        model.tangents = compute_tangents(model.positions.span(), model.normals.span(), model.uvs.span(),
                                          model.indices.span());
    model.skin = TRY(read_skin(root, bin));
    model.materials = read_materials(root, bin);
    return model;
}

}  // namespace quarn
