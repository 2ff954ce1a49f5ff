#include "quarn/glb/vertex_pack.h"

#include "base/math.h"

namespace quarn {

using namespace base;

namespace {

f32 abs_f(f32 x) { return x < 0 ? -x : x; }
f32 sgn(f32 x) { return x < 0 ? -1.0f : 1.0f; }

// Truncation of a value already known to lie in [0, 1023.5] (NaN gives 0).
u32 trunc_u10(f32 x) {
    if (!(x > 0.0f)) return 0;
    if (x > 1023.0f) return 1023;
    return u32(x);
}

// Taylor series about 0, through the x^16 term for cosine and the x^17 term for sine: exact to
// float precision on [-pi, pi], and the same on every build (no library call).
f32 cos_series(f32 x) {
    f32 x2 = x * x, term = 1, sum = 1;
    for (int k = 1; k <= 8; k++) {
        term *= -x2 / f32((2 * k - 1) * (2 * k));
        sum += term;
    }
    return sum;
}
f32 sin_series(f32 x) {
    f32 x2 = x * x, term = x, sum = x;
    for (int k = 1; k <= 8; k++) {
        term *= -x2 / f32((2 * k) * (2 * k + 1));
        sum += term;
    }
    return sum;
}

constexpr f32 kPi = 3.14159265358979323846f;

}  // namespace

u32 pack_normal(const Float3& n) {
    u32 q[3];
    for (int k = 0; k < 3; k++) {
        f32 c = n.v[k] * 0.5f + 0.5f;
        if (!(c >= 0.0f)) {
            q[k] = 0;
            continue;
        }
        if (c > 1.0f) c = 1.0f;
        q[k] = u32(c * 1023.0f + 0.5f);
    }
    return q[0] | q[1] << 10 | q[2] << 20 | 3u << 30;
}

u32 pack_normal_tangent(const Float3& n, const Float3* tangent, f32 w) {
    // Octahedral projection, the lower half folded over the diagonals.
    f32 x = n.v[0], y = n.v[1], z = n.v[2];
    f32 s = abs_f(x) + abs_f(y) + abs_f(z);
    f32 u = 0, v = 0;
    if (s > 1e-12f) {
        u = x / s;
        v = y / s;
        if (z < 0) {
            f32 fu = (1 - abs_f(v)) * sgn(u), fv = (1 - abs_f(u)) * sgn(v);
            u = fu;
            v = fv;
        }
    }
    // Quantise.
    u32 qu = trunc_u10((u + 1) * 511.5f + 0.5f);
    u32 qv = trunc_u10((v + 1) * 511.5f + 0.5f);

    // The normal the game decodes from (qu, qv).
    f32 dx = f32(qu) / 511.5f - 1, dy = f32(qv) / 511.5f - 1;
    f32 dz = 1 - abs_f(dx) - abs_f(dy);
    if (dz < 0) {
        f32 fx = (1 - abs_f(dy)) * sgn(dx), fy = (1 - abs_f(dx)) * sgn(dy);
        dx = fx;
        dy = fy;
    }
    f32 len = sqrt_f32(dx * dx + dy * dy + dz * dz);
    if (len < 1e-12f) len = 1e-12f;
    dx /= len;
    dy /= len;
    dz /= len;

    // The tangent's angle in the decoded normal's frame (b1, b2).
    u32 k = 0;
    if (tangent) {
        f32 d = dz < 0 ? -1.0f : 1.0f;
        f32 a = -1.0f / (d + dz);
        const f32 b1[3] = {1 + d * dx * dx * a, d * dx * dy * a, -d * dx};
        const f32 b2[3] = {dx * dy * a, d + dy * dy * a, -dy};
        const f32* t = tangent->v;
        f32 I = t[0] * b1[0] + t[1] * b1[1] + t[2] * b1[2];
        f32 H = t[0] * b2[0] + t[1] * b2[1] + t[2] * b2[2];
        auto score = [&](u32 kk) {
            f32 theta = f32(kk) * (2 * kPi / 1024.0f);
            if (theta > kPi) theta -= 2 * kPi;
            return cos_series(theta) * I - sin_series(theta) * H;
        };
        u32 best = 0;
        f32 best_score = score(0);
        for (u32 c = 32; c <= 992; c += 32) {
            f32 sc = score(c);
            if (sc > best_score) { best = c; best_score = sc; }
        }
        for (u32 step = 16; step >= 1; step /= 2) {
            const u32 from = best;
            const u32 cands[2] = {(from + 1024 - step) % 1024, (from + step) % 1024};
            for (u32 c : cands) {
                f32 sc = score(c);
                if (sc > best_score) { best = c; best_score = sc; }
            }
        }
        k = best;
    }
    return qu | qv << 10 | k << 20 | (w >= 0 ? 1u : 0u) << 30 | 1u << 31;
}

}  // namespace quarn
