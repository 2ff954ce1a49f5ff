// JPEG (ITU-T T.81) to RGBA8.
//
// Samples live in 16-bit planes padded to whole MCUs. A sequential image coded in one scan (the
// usual case) keeps only a band of three MCU rows of each component: rows are converted and shrunk
// to the caller's size as soon as the band holds what they need, so the image never exists at
// full size. Progressive images keep their coefficients until the last scan and then go through
// the same band; sequential images coded a component a scan, and lossless ones, keep whole planes.
// A frame is refused when the data after it could not code its blocks (every block takes at least
// a bit), progressive scans must follow the order of successive approximation, and a scan stops
// where its data does (libjpeg's rule for a premature end), so the work is bounded by the input. The inverse DCT is the floating-point
// Arai-Agui-Nakajima factorisation with its scale folded into the quantisation table, which has no
// integer overflow for any input. Chroma is upsampled with the usual triangle filter for 2:1
// ratios (replicated for others) and converted with the JFIF YCbCr equations in 16.16 fixed
// point, at the image's own precision, before the samples are reduced to 8 bits.
#include "brennik/tex_decode/jpeg.h"

// The compiler's own SSE2 intrinsics (header-only, nothing hosted under -ffreestanding): every
// x86-64 processor has SSE2, so no processor check is needed.
#include <emmintrin.h>

#include "base/mem.h"

namespace brennik {

namespace {

// Natural (row-major) index of each zig-zag position, padded so a corrupt run past 63 lands on 63.
constexpr u8 ZIGZAG[64 + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63, 63, 63,
    63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

// cos(k * pi / 16) * sqrt(2), k = 0 taken as 1: the AAN scale of row and column k.
constexpr float AAN_SCALE[8] = {1.0f, 1.387039845f, 1.306562965f, 1.175875602f,
                                1.0f, 0.785694958f, 0.541196100f, 0.275899379f};

constexpr u32 FAST_BITS = 10;

constexpr u64 MAX_PROGRESSIVE_COEFFICIENT_BYTES = u64(MAX_IMAGE_SIDE) * MAX_IMAGE_SIDE * 4;

struct Huffman {
    u16 fast[1 << FAST_BITS];  // (length << 8) | symbol for codes of up to FAST_BITS bits; 0 otherwise
    // For an AC coefficient whose code and magnitude bits together fit in FAST_BITS:
    // (value << 16) | (run << 8) | bits used; 0 otherwise (and for end-of-band and run-of-16 codes).
    i32 fast_ac[1 << FAST_BITS];
    i32 maxcode[18];           // the largest code of each length, -1 when there is none
    i32 mincode[17];
    u16 valptr[17];
    u8 vals[256];
    bool defined;
};

enum class Mode : u8 { Sequential, Progressive, Lossless };

struct Component {
    u8 id, h, v, tq;
    u32 width, height;  // samples of this component
    u32 bw, bh;         // blocks (or, lossless, samples) of the MCU-padded grid
    usize stride;       // samples per plane row
    Vec<u16> plane;     // whole (plane_rows = bh x unit) or a band of three MCU rows
    u32 plane_rows;
    Vec<i16> coefs;     // progressive: bw * bh blocks of 64, natural order
    u8 approx[64];      // progressive: the point transform each coefficient was last coded at
    bool coded;         // sequential: the component's scan has been seen
    float fq[64];       // quantisation steps times the AAN scales, latched at the first scan
    alignas(16) u16 q[64];  // the quantisation steps themselves (natural order), latched with fq
    bool latched;
    bool lossless_done;
    u32 pred_reset_row, pred_reset_col;
    i32 dc_pred;
    u8 td, ta;
};

// The signed value of an s-bit magnitude category (s 1..15) from its bits.
inline i32 extend(u32 v, u32 s) { return v < (1u << (s - 1)) ? i32(v) - i32(1u << s) + 1 : i32(v); }

struct Decoder {
    Bytes data;
    usize pos = 0;
    u16 qt[4][64];
    bool qt_defined[4] = {};
    Huffman dc[4];
    Huffman ac[4];

    bool have_frame = false;
    Mode mode = Mode::Sequential;
    u32 precision = 8, width = 0, height = 0, ncomp = 0;
    Component comp[4];
    u32 hmax = 1, vmax = 1, mcux = 0, mcuy = 0;
    bool jfif = false, adobe = false;
    u8 adobe_transform = 0;
    u32 restart_interval = 0;
    u32 scans = 0;
    bool band = false;         // the planes are bands (see the top of the file)
    u64 blocks = 0;            // data units of the frame, over all components
    u64 unit_visits = 0;       // data units visited by progressive scans so far
    u32 max_side = MAX_IMAGE_SIDE;
    u32 out_y = 0;             // the next image row to convert
    Vec<u16> rows;             // three upsampled rows and a scratch row, ROW_PAD samples apart
    Vec<u8> line;              // one RGBA row
    RowShrinker shrink;
    bool direct = false;       // the image is not shrunk: rows go straight into `full`
    RgbaImage full;

    // Entropy-coded data: bits from the top of `buf`.
    u64 buf = 0;
    u32 cnt = 0;
    bool marker = false;  // a marker ended the data; zeros are fed from here on
    u32 pad = 0;          // zero bytes fed since then
    u32 eobrun = 0;

    Str why;

    bool fail(const char* text) {
        why = Str(text);
        return false;
    }

    void fill() {
        // Eight bytes at once while none of them is 0xFF (which could start a marker or stuffing).
        if (!marker && data.len - pos >= 8) {
            u64 w;
            mem_copy(&w, data.ptr + pos, 8);
            const u64 inv = ~w;
            if (((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull) == 0) {
                w = __builtin_bswap64(w);
                const u32 n = (64 - cnt) >> 3;  // whole bytes that fit below the bits held
                buf |= (n == 8 ? w : w & ~(~0ull >> (8 * n))) >> cnt;
                cnt += 8 * n;
                pos += n;
                return;
            }
        }
        while (cnt <= 56) {
            u32 b = 0;
            if (marker || pos >= data.len) pad++;
            if (!marker && pos < data.len) {
                b = data.ptr[pos];
                if (b == 0xFF) {
                    u32 next = pos + 1 < data.len ? data.ptr[pos + 1] : 0xD9;
                    if (next == 0) pos += 2;
                    else { marker = true; b = 0; pad++; }
                } else {
                    pos++;
                }
            }
            buf |= u64(b) << (56 - cnt);
            cnt += 8;
        }
    }
    u32 bits(u32 n) {
        if (n == 0) return 0;
        if (cnt < n) fill();
        u32 v = u32(buf >> (64 - n));
        buf <<= n;
        cnt -= n;
        return v;
    }
    u32 bit() { return bits(1); }
    // One Huffman symbol, or -1 for a code the table does not have.
    i32 decode(const Huffman& h) {
        if (cnt < 16) fill();
        u32 e = h.fast[buf >> (64 - FAST_BITS)];
        if (e) {
            u32 len = e >> 8;
            buf <<= len;
            cnt -= len;
            return i32(e & 0xFF);
        }
        u32 code16 = u32(buf >> 48);
        for (u32 len = FAST_BITS + 1; len <= 16; len++) {
            i32 code = i32(code16 >> (16 - len));
            if (code <= h.maxcode[len]) {
                buf <<= len;
                cnt -= len;
                u32 idx = u32(h.valptr[len]) + u32(code - h.mincode[len]);
                return idx < 256 ? h.vals[idx] : -1;
            }
        }
        return -1;
    }
    // The signed value of an s-bit magnitude category (s 0..15).
    i32 receive_extend(u32 s) {
        if (s == 0) return 0;
        return extend(bits(s), s);
    }
    void reset_bits() {
        buf = 0;
        cnt = 0;
        pad = 0;
    }
    // Whether bits past the end of the scan's data have been used.
    bool exhausted() const { return u64(pad) * 8 > cnt; }
    // Whether the marker that ended the data is anything but a restart marker (none can follow).
    bool marker_is_last() const {
        return pos + 1 >= data.len || (data.ptr[pos] == 0xFF && (data.ptr[pos + 1] & 0xF8) != 0xD0);
    }
};

// ---------------------------------------------------------------------------------------------
// Tables

bool build_huffman(Huffman& h, const u8 counts[16], Bytes symbols) {
    h.defined = false;
    mem_set(h.fast, 0, sizeof(h.fast));
    u32 code = 0, k = 0;
    for (u32 len = 1; len <= 16; len++) {
        u32 n = counts[len - 1];
        h.valptr[len] = u16(k);
        h.mincode[len] = i32(code);
        h.maxcode[len] = n ? i32(code + n - 1) : -1;
        // More codes than this length can hold would write past the fast table: refuse the table
        // before any of its codes is written.
        if (code + n > (1u << len)) return false;
        for (u32 i = 0; i < n; i++, code++, k++) {
            if (len <= FAST_BITS) {
                u32 first = code << (FAST_BITS - len), last = (code + 1) << (FAST_BITS - len);
                for (u32 j = first; j < last; j++) h.fast[j] = u16((len << 8) | symbols.ptr[k]);
            }
        }
        code <<= 1;
    }
    h.maxcode[17] = 0x7FFFFFFF;
    mem_copy(h.vals, symbols.ptr, symbols.len);
    for (u32 i = 0; i < (1u << FAST_BITS); i++) {
        const u32 e = h.fast[i], len = e >> 8, run = (e >> 4) & 15, size = e & 15;
        h.fast_ac[i] = 0;
        if (e == 0 || size == 0 || len + size > FAST_BITS) continue;
        const u32 v = (i >> (FAST_BITS - len - size)) & ((1u << size) - 1);
        const i32 value = extend(v, size);
        h.fast_ac[i] = i32((u32(value) << 16) | (run << 8) | (len + size));
    }
    h.defined = true;
    return true;
}

u32 be16(const u8* p) { return (u32(p[0]) << 8) | p[1]; }

bool parse_dqt(Decoder& d, Bytes seg) {
    usize i = 0;
    while (i < seg.len) {
        u32 pq = seg.ptr[i] >> 4, tq = seg.ptr[i] & 15;
        i++;
        if (pq > 1 || tq > 3) return d.fail("bad quantisation table");
        usize need = pq ? 128 : 64;
        if (seg.len - i < need) return d.fail("short quantisation table");
        for (u32 k = 0; k < 64; k++) {
            u32 q = pq ? be16(seg.ptr + i + 2 * k) : seg.ptr[i + k];
            d.qt[tq][ZIGZAG[k]] = u16(q);
        }
        d.qt_defined[tq] = true;
        i += need;
    }
    return true;
}

bool parse_dht(Decoder& d, Bytes seg) {
    usize i = 0;
    while (i < seg.len) {
        if (seg.len - i < 17) return d.fail("short Huffman table");
        u32 tc = seg.ptr[i] >> 4, th = seg.ptr[i] & 15;
        if (tc > 1 || th > 3) return d.fail("bad Huffman table");
        const u8* counts = seg.ptr + i + 1;
        u32 total = 0;
        for (u32 k = 0; k < 16; k++) total += counts[k];
        i += 17;
        if (total > 256 || seg.len - i < total) return d.fail("bad Huffman table");
        Huffman& h = tc ? d.ac[th] : d.dc[th];
        if (!build_huffman(h, counts, Bytes(seg.ptr + i, total))) return d.fail("bad Huffman table");
        i += total;
    }
    return true;
}

bool parse_sof(Decoder& d, u8 marker, Bytes seg) {
    if (d.have_frame) return d.fail("more than one frame");
    switch (marker) {
    case 0xC0: case 0xC1: d.mode = Mode::Sequential; break;
    case 0xC2: d.mode = Mode::Progressive; break;
    case 0xC3: d.mode = Mode::Lossless; break;
    default: return d.fail("arithmetic-coded or hierarchical JPEG");
    }
    if (seg.len < 6) return d.fail("short frame header");
    d.precision = seg.ptr[0];
    d.height = be16(seg.ptr + 1);
    d.width = be16(seg.ptr + 3);
    d.ncomp = seg.ptr[5];
    bool precision_ok = marker == 0xC0   ? d.precision == 8
                        : marker == 0xC3 ? (d.precision >= 2 && d.precision <= 16)
                                         : (d.precision == 8 || d.precision == 12);
    if (!precision_ok) return d.fail("unsupported sample precision");
    if (d.width < 1 || d.height < 1 || d.width > MAX_IMAGE_SIDE || d.height > MAX_IMAGE_SIDE)
        return d.fail("width or height outside 1..16384");
    if (d.ncomp != 1 && d.ncomp != 3) return d.fail("only greyscale and three-component images");
    if (seg.len < 6 + 3 * usize(d.ncomp)) return d.fail("short frame header");
    d.hmax = d.vmax = 1;
    for (u32 i = 0; i < d.ncomp; i++) {
        Component& c = d.comp[i];
        const u8* p = seg.ptr + 6 + 3 * i;
        c.id = p[0];
        c.h = p[1] >> 4;
        c.v = p[1] & 15;
        c.tq = p[2];
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3) return d.fail("bad component");
        for (u32 j = 0; j < i; j++)
            if (d.comp[j].id == c.id) return d.fail("duplicate component id");
        d.hmax = max(d.hmax, u32(c.h));
        d.vmax = max(d.vmax, u32(c.v));
    }
    if (d.ncomp == 1) {
        // A single component is never interleaved: its sampling factors do not matter.
        d.comp[0].h = d.comp[0].v = 1;
        d.hmax = d.vmax = 1;
    }
    u32 unit = d.mode == Mode::Lossless ? 1 : 8;
    d.mcux = (d.width + unit * d.hmax - 1) / (unit * d.hmax);
    d.mcuy = (d.height + unit * d.vmax - 1) / (unit * d.vmax);
    for (u32 i = 0; i < d.ncomp; i++) {
        Component& c = d.comp[i];
        if (d.hmax % c.h || d.vmax % c.v) return d.fail("fractional chroma subsampling");
        c.width = u32((u64(d.width) * c.h + d.hmax - 1) / d.hmax);
        c.height = u32((u64(d.height) * c.v + d.vmax - 1) / d.vmax);
        c.bw = d.mcux * c.h;
        c.bh = d.mcuy * c.v;
        c.stride = usize(c.bw) * unit;
        c.coded = false;
        for (u8& a : c.approx) a = 0xFF;
        d.blocks += u64(c.bw) * c.bh;
    }
    // Every data unit takes at least one bit of the data after the frame header (two in a
    // sequential scan: a DC and an end-of-block code): a header the data cannot fill is refused
    // before anything is allocated for it.
    u64 min_bits = d.mode == Mode::Sequential ? 2 : 1;
    if (d.blocks * min_bits > u64(d.data.len - d.pos) * 8) return d.fail("frame larger than its data could fill");
    // A progressive image keeps every coefficient (128 bytes a block) until its last scan: no more
    // than the largest image the decoders hand out, MAX_IMAGE_SIDE squared in RGBA.
    if (d.mode == Mode::Progressive && d.blocks * 128 > MAX_PROGRESSIVE_COEFFICIENT_BYTES)
        return d.fail("progressive frame too large to hold its coefficients");
    d.have_frame = true;
    return true;
}

// Samples in each of Decoder::rows: a full-resolution row of MCUs, with room before and after it
// for the upsampling's edge samples and whole 16-sample vectors.
inline usize row_length(const Decoder& d) { return usize(d.mcux) * d.hmax * 8 + 48; }

// The planes (and progressive coefficients), once the first scan says how the frame is coded.
bool allocate_planes(Decoder& d, u32 first_scan_components) {
    d.band = d.mode == Mode::Progressive || (d.mode == Mode::Sequential && first_scan_components == d.ncomp);
    u32 unit = d.mode == Mode::Lossless ? 1 : 8;
    for (u32 i = 0; i < d.ncomp; i++) {
        Component& c = d.comp[i];
        c.plane_rows = d.band ? 3 * 8 * c.v : c.bh * unit;
        // A band's samples are all written before they are read (a progressive component no scan
        // codes is cleared at the end); whole planes start at 0 for components never coded.
        if (!c.plane.try_resize_uninit(c.stride * c.plane_rows)) return d.fail("out of memory");
        if (!d.band) mem_set(c.plane.data(), 0, c.plane.len() * sizeof(u16));
        if (d.mode == Mode::Progressive) {
            usize n = usize(c.bw) * c.bh * 64;
            if (!c.coefs.try_resize_uninit(n)) return d.fail("out of memory");
            mem_set(c.coefs.data(), 0, n * sizeof(i16));
        }
    }
    if (!d.rows.try_resize_uninit(row_length(d) * 4)) return d.fail("out of memory");
    u32 nw, nh;
    downscaled_size(d.width, d.height, d.max_side, &nw, &nh);
    d.direct = nw == d.width && nh == d.height;
    if (d.direct) {
        d.full.width = d.width;
        d.full.height = d.height;
        if (!d.full.pixels.try_resize_uninit(usize(d.width) * d.height * 4)) return d.fail("out of memory");
        return true;
    }
    if (!d.line.try_resize_uninit(usize(d.width) * 4)) return d.fail("out of memory");
    if (!d.shrink.start(d.width, d.height, d.max_side)) return d.fail("out of memory");
    return true;
}

// Sample row r of the component's plane (whole, or the band that holds it).
inline u16* plane_row(Component& c, u32 r) { return c.plane.data() + usize(r % c.plane_rows) * c.stride; }
inline const u16* plane_row(const Component& c, u32 r) {
    return c.plane.data() + usize(r % c.plane_rows) * c.stride;
}

// ---------------------------------------------------------------------------------------------
// Inverse DCT

void idct_1d(float* x, usize s) {
    float t0 = x[0 * s], t1 = x[2 * s], t2 = x[4 * s], t3 = x[6 * s];
    float t10 = t0 + t2, t11 = t0 - t2;
    float t13 = t1 + t3, t12 = (t1 - t3) * 1.414213562f - t13;
    t0 = t10 + t13;
    t3 = t10 - t13;
    t1 = t11 + t12;
    t2 = t11 - t12;
    float t4 = x[1 * s], t5 = x[3 * s], t6 = x[5 * s], t7 = x[7 * s];
    float z13 = t6 + t5, z10 = t6 - t5, z11 = t4 + t7, z12 = t4 - t7;
    t7 = z11 + z13;
    float o11 = (z11 - z13) * 1.414213562f;
    float z5 = (z10 + z12) * 1.847759065f;
    float o10 = z5 - z12 * 1.082392200f;
    float o12 = z5 - z10 * 2.613125930f;
    t6 = o12 - t7;
    t5 = o11 - t6;
    t4 = o10 - t5;
    x[0 * s] = t0 + t7;
    x[7 * s] = t0 - t7;
    x[1 * s] = t1 + t6;
    x[6 * s] = t1 - t6;
    x[2 * s] = t2 + t5;
    x[5 * s] = t2 - t5;
    x[3 * s] = t3 + t4;
    x[4 * s] = t3 - t4;
}

// `in` holds coefficients already multiplied by `fq` (steps with the AAN scales folded in).
void idct_scaled(float in[64], u16* out, usize stride, u32 precision) {
    for (u32 c = 0; c < 8; c++) {
        float* col = in + c;
        if (col[8] == 0 && col[16] == 0 && col[24] == 0 && col[32] == 0 && col[40] == 0 && col[48] == 0 && col[56] == 0) {
            for (u32 r = 1; r < 8; r++) col[r * 8] = col[0];
            continue;
        }
        idct_1d(col, 8);
    }
    const float centre = float(1u << (precision - 1)) + 0.5f;
    const float top = float((1u << precision) - 1);
    for (u32 r = 0; r < 8; r++) {
        float* row = in + r * 8;
        idct_1d(row, 1);
        u16* o = out + r * stride;
        for (u32 c = 0; c < 8; c++) {
            float v = row[c] + centre;
            if (!(v >= 0.0f)) v = 0.0f;
            if (v > top) v = top;
            o[c] = u16(v);
        }
    }
}

// The accurate integer inverse DCT of 8-bit samples (the Loeffler-Ligtenberg-Moschytz
// factorisation as libjpeg's "islow" computes it: 13-bit constants, two extra bits between the
// passes, the same rounding), over 16-bit lanes: each pass transforms eight columns (then rows) at
// once, products in 32 bits through pmaddwd. It gives libjpeg's samples exactly for every
// coefficient block a valid 8-bit file can hold.
enum : i32 {
    F_0_298 = 2446, F_0_390 = 3196, F_0_541 = 4433, F_0_765 = 6270, F_0_899 = 7373, F_1_175 = 9633,
    F_1_501 = 12299, F_1_847 = 15137, F_1_961 = 16069, F_2_053 = 16819, F_2_562 = 20995, F_3_072 = 25172,
};

inline __m128i pair_of(i32 a, i32 b) { return _mm_set_epi16(i16(b), i16(a), i16(b), i16(a), i16(b), i16(a), i16(b), i16(a)); }

inline void transpose_8x8(__m128i r[8]) {
    __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// One pass: x[k] holds input k of each of eight lanes; the results are descaled by SHIFT bits
// with rounding and saturated to 16 bits.
template <int SHIFT>
inline void islow_pass(__m128i x[8]) {
    const __m128i zero = _mm_setzero_si128(), round = _mm_set1_epi32(1 << (SHIFT - 1));
    // Even part: inputs 0, 2, 4, 6.
    const __m128i l26 = _mm_unpacklo_epi16(x[2], x[6]), h26 = _mm_unpackhi_epi16(x[2], x[6]);
    const __m128i k3 = pair_of(F_0_541 + F_0_765, F_0_541), k2 = pair_of(F_0_541, F_0_541 - F_1_847);
    const __m128i t3l = _mm_madd_epi16(l26, k3), t3h = _mm_madd_epi16(h26, k3);
    const __m128i t2l = _mm_madd_epi16(l26, k2), t2h = _mm_madd_epi16(h26, k2);
    const __m128i s04 = _mm_add_epi16(x[0], x[4]), d04 = _mm_sub_epi16(x[0], x[4]);
    // (x << 16) >> 3: the sums sign-extended and scaled by 2^13.
    const __m128i t0l = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(zero, s04), 3), round);
    const __m128i t0h = _mm_add_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(zero, s04), 3), round);
    const __m128i t1l = _mm_add_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(zero, d04), 3), round);
    const __m128i t1h = _mm_add_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(zero, d04), 3), round);
    const __m128i e10l = _mm_add_epi32(t0l, t3l), e10h = _mm_add_epi32(t0h, t3h);
    const __m128i e13l = _mm_sub_epi32(t0l, t3l), e13h = _mm_sub_epi32(t0h, t3h);
    const __m128i e11l = _mm_add_epi32(t1l, t2l), e11h = _mm_add_epi32(t1h, t2h);
    const __m128i e12l = _mm_sub_epi32(t1l, t2l), e12h = _mm_sub_epi32(t1h, t2h);
    // Odd part: inputs 1, 3, 5, 7, with libjpeg's products regrouped into pairs.
    const __m128i z3 = _mm_add_epi16(x[7], x[3]), z4 = _mm_add_epi16(x[5], x[1]);
    const __m128i l34 = _mm_unpacklo_epi16(z3, z4), h34 = _mm_unpackhi_epi16(z3, z4);
    const __m128i kz3 = pair_of(F_1_175 - F_1_961, F_1_175), kz4 = pair_of(F_1_175, F_1_175 - F_0_390);
    const __m128i z3l = _mm_madd_epi16(l34, kz3), z3h = _mm_madd_epi16(h34, kz3);
    const __m128i z4l = _mm_madd_epi16(l34, kz4), z4h = _mm_madd_epi16(h34, kz4);
    const __m128i l71 = _mm_unpacklo_epi16(x[7], x[1]), h71 = _mm_unpackhi_epi16(x[7], x[1]);
    const __m128i l53 = _mm_unpacklo_epi16(x[5], x[3]), h53 = _mm_unpackhi_epi16(x[5], x[3]);
    const __m128i k0 = pair_of(F_0_298 - F_0_899, -F_0_899), k7 = pair_of(-F_0_899, F_1_501 - F_0_899);
    const __m128i k1 = pair_of(F_2_053 - F_2_562, -F_2_562), k5 = pair_of(-F_2_562, F_3_072 - F_2_562);
    const __m128i o0l = _mm_add_epi32(_mm_madd_epi16(l71, k0), z3l), o0h = _mm_add_epi32(_mm_madd_epi16(h71, k0), z3h);
    const __m128i o3l = _mm_add_epi32(_mm_madd_epi16(l71, k7), z4l), o3h = _mm_add_epi32(_mm_madd_epi16(h71, k7), z4h);
    const __m128i o1l = _mm_add_epi32(_mm_madd_epi16(l53, k1), z4l), o1h = _mm_add_epi32(_mm_madd_epi16(h53, k1), z4h);
    const __m128i o2l = _mm_add_epi32(_mm_madd_epi16(l53, k5), z3l), o2h = _mm_add_epi32(_mm_madd_epi16(h53, k5), z3h);
    auto out = [](__m128i lo, __m128i hi) { return _mm_packs_epi32(_mm_srai_epi32(lo, SHIFT), _mm_srai_epi32(hi, SHIFT)); };
    x[0] = out(_mm_add_epi32(e10l, o3l), _mm_add_epi32(e10h, o3h));
    x[7] = out(_mm_sub_epi32(e10l, o3l), _mm_sub_epi32(e10h, o3h));
    x[1] = out(_mm_add_epi32(e11l, o2l), _mm_add_epi32(e11h, o2h));
    x[6] = out(_mm_sub_epi32(e11l, o2l), _mm_sub_epi32(e11h, o2h));
    x[2] = out(_mm_add_epi32(e12l, o1l), _mm_add_epi32(e12h, o1h));
    x[5] = out(_mm_sub_epi32(e12l, o1l), _mm_sub_epi32(e12h, o1h));
    x[3] = out(_mm_add_epi32(e13l, o0l), _mm_add_epi32(e13h, o0h));
    x[4] = out(_mm_sub_epi32(e13l, o0l), _mm_sub_epi32(e13h, o0h));
}

// `coefs`: dequantised, natural order; `out` gets eight rows of eight samples 0..255.
void idct_islow(const i16 coefs[64], u16* out, usize stride) {
    __m128i x[8];
    for (u32 i = 0; i < 8; i++) x[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefs + 8 * i));
    islow_pass<11>(x);  // columns: CONST_BITS 13 - PASS1_BITS 2
    transpose_8x8(x);
    islow_pass<18>(x);  // rows: CONST_BITS 13 + PASS1_BITS 2 + 3
    transpose_8x8(x);
    const __m128i centre = _mm_set1_epi16(128), top = _mm_set1_epi16(255), zero = _mm_setzero_si128();
    for (u32 i = 0; i < 8; i++) {
        __m128i v = _mm_max_epi16(_mm_min_epi16(_mm_add_epi16(x[i], centre), top), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * stride), v);
    }
}

// A block whose only coefficient is the first (dequantised `dc`): islow's value for every sample.
void idct_islow_dc(i32 dc, u16* out, usize stride) {
    i32 v = ((dc + 4) >> 3) + 128;
    const __m128i s = _mm_set1_epi16(i16(v < 0 ? 0 : v > 255 ? 255 : v));
    for (u32 r = 0; r < 8; r++) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * stride), s);
}

// Coefficients of one block times the steps, in 16 bits (pmullw), and whether any but the first
// is non-zero.
bool dequantise(const i16 coefs[64], const u16 q[64], i16 out[64]) {
    __m128i any = _mm_setzero_si128();
    for (u32 i = 0; i < 8; i++) {
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coefs + 8 * i));
        __m128i v = _mm_mullo_epi16(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 8 * i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), v);
        any = _mm_or_si128(any, i == 0 ? _mm_srli_si128(c, 2) : c);
    }
    return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF;
}

// The inverse DCT of a block whose only coefficient is the first: every sample is the same, and
// the same value idct_scaled gives (its passes leave a lone DC term untouched).
void idct_dc_only(float dc, u16* out, usize stride, u32 precision) {
    float v = dc + float(1u << (precision - 1)) + 0.5f;
    const float top = float((1u << precision) - 1);
    if (!(v >= 0.0f)) v = 0.0f;
    if (v > top) v = top;
    const u16 s = u16(v);
    for (u32 r = 0; r < 8; r++, out += stride)
        for (u32 x = 0; x < 8; x++) out[x] = s;
}

// The samples of one block of coefficients (natural order, not yet multiplied by the steps): 8-bit
// images through islow, others through the floating-point transform. `any_ac` false promises
// that only the first coefficient can be non-zero.
void idct_block(const Component& c, const i16 blk[64], bool any_ac, u16* out, usize stride, u32 precision) {
    if (precision == 8) {
        alignas(16) i16 dq[64];
        if (dequantise(blk, c.q, dq) && any_ac) idct_islow(dq, out, stride);
        else idct_islow_dc(dq[0], out, stride);
        return;
    }
    u32 ac = 0;
    if (any_ac)
        for (u32 k = 1; k < 64; k++) ac |= u16(blk[k]);
    if (ac == 0) {
        idct_dc_only(float(blk[0]) * c.fq[0], out, stride, precision);
        return;
    }
    float f[64];
    for (u32 k = 0; k < 64; k++) f[k] = float(blk[k]) * c.fq[k];
    idct_scaled(f, out, stride, precision);
}

void latch_quant(Component& c, const u16 q[64]) {
    for (u32 k = 0; k < 64; k++) c.fq[k] = float(q[k]) * AAN_SCALE[k >> 3] * AAN_SCALE[k & 7] * 0.125f;
    mem_copy(c.q, q, sizeof(c.q));
    c.latched = true;
}

// ---------------------------------------------------------------------------------------------
// Scans

struct Scan {
    Component* comp[4];
    u32 n;
    u32 ss, se, ah, al;
};

// Runs `unit(component, x, y)` for every data unit of the scan in coding order, with restart
// handling between intervals, and `row_done(mcu_rows)` after each row of MCUs. With `stop_at_end`
// the scan ends where its data does (after the interval's restart marker, if any, is sought).
// False when `unit` or `row_done` fails.
struct NoRows {
    bool operator()(u32) const { return true; }
};
template <class F, class R = NoRows>
bool for_each_unit(Decoder& d, Scan& s, F unit, bool stop_at_end = false, R row_done = R()) {
    u32 mw, mh;
    if (s.n == 1) {
        const Component& c = *s.comp[0];
        u32 per = d.mode == Mode::Lossless ? 1 : 8;
        mw = (c.width + per - 1) / per;
        mh = (c.height + per - 1) / per;
    } else {
        mw = d.mcux;
        mh = d.mcuy;
    }
    u32 left = d.restart_interval;
    for (u32 my = 0; my < mh; my++) {
        for (u32 mx = 0; mx < mw; mx++) {
            if (d.restart_interval) {
                if (left == 0) {
                    // Skip to the restart marker, then start over as at the start of the scan.
                    d.reset_bits();
                    if (!d.marker) {
                        while (d.pos + 1 < d.data.len && !(d.data.ptr[d.pos] == 0xFF && d.data.ptr[d.pos + 1] != 0 && d.data.ptr[d.pos + 1] != 0xFF)) d.pos++;
                    }
                    if (d.pos + 1 < d.data.len && d.data.ptr[d.pos] == 0xFF && (d.data.ptr[d.pos + 1] & 0xF8) == 0xD0) {
                        d.pos += 2;
                        d.marker = false;
                    }
                    d.eobrun = 0;
                    for (u32 i = 0; i < s.n; i++) {
                        Component& c = *s.comp[i];
                        c.dc_pred = 0;
                        c.pred_reset_row = s.n == 1 ? my : my * c.v;
                        c.pred_reset_col = s.n == 1 ? mx : mx * c.h;
                    }
                    left = d.restart_interval;
                }
                left--;
            }
            if (stop_at_end && d.exhausted() && (!d.restart_interval || d.marker_is_last())) return true;
            if (s.n == 1) {
                if (!unit(*s.comp[0], mx, my)) return false;
                continue;
            }
            for (u32 i = 0; i < s.n; i++) {
                Component& c = *s.comp[i];
                for (u32 v = 0; v < c.v; v++)
                    for (u32 h = 0; h < c.h; h++)
                        if (!unit(c, mx * c.h + h, my * c.v + v)) return false;
            }
        }
        if (!row_done(my + 1)) return false;
    }
    return true;
}

// Huffman-coded coefficients of one sequential block into `blk` (zeroed), in natural order; `any_ac`
// tells whether any coefficient but the first was coded.
bool decode_block(Decoder& d, Component& c, i16 blk[64], bool* any_ac) {
    i32 s = d.decode(d.dc[c.td]);
    if (s < 0 || s > 15) return d.fail("corrupt data");
    c.dc_pred = i32(u32(c.dc_pred) + u32(d.receive_extend(u32(s))));
    blk[0] = i16(c.dc_pred);
    const Huffman& ac = d.ac[c.ta];
    for (u32 k = 1; k < 64;) {
        if (d.cnt < 16) d.fill();
        // Most coefficients: run, size and value from one look-up.
        const i32 e = ac.fast_ac[d.buf >> (64 - FAST_BITS)];
        if (e) {
            const u32 len = u32(e) & 0xFF;
            d.buf <<= len;
            d.cnt -= len;
            k += (u32(e) >> 8) & 15;
            if (k > 63) return d.fail("corrupt data");
            blk[ZIGZAG[k]] = i16(e >> 16);
            *any_ac = true;
            k++;
            continue;
        }
        i32 rs = d.decode(ac);
        if (rs < 0) return d.fail("corrupt data");
        u32 r = u32(rs) >> 4, sz = u32(rs) & 15;
        if (sz == 0) {
            if (r != 15) break;
            k += 16;
            continue;
        }
        k += r;
        if (k > 63) return d.fail("corrupt data");
        blk[ZIGZAG[k]] = i16(d.receive_extend(sz));
        *any_ac = true;
        k++;
    }
    return true;
}

bool emit_rows(Decoder& d, u32 mcu_rows);

bool scan_sequential(Decoder& d, Scan& s) {
    for (u32 i = 0; i < s.n; i++) {
        Component& c = *s.comp[i];
        if (!d.dc[c.td].defined || !d.ac[c.ta].defined) return d.fail("missing Huffman table");
        if (c.coded) return d.fail("component coded twice");
        c.coded = true;
    }
    const u16 centre = u16(1u << (d.precision - 1));
    auto unit = [&](Component& c, u32 bx, u32 by) {
        u16* out = plane_row(c, by * 8) + usize(bx) * 8;
        if (d.exhausted()) {
            // Past the end of the data: the block's coefficients are all zero, as in libjpeg.
            for (u32 r = 0; r < 8; r++)
                for (u32 x = 0; x < 8; x++) out[r * c.stride + x] = centre;
            return true;
        }
        alignas(16) i16 blk[64];
        mem_set(blk, 0, sizeof(blk));
        bool any_ac = false;
        if (!decode_block(d, c, blk, &any_ac)) return false;
        idct_block(c, blk, any_ac, out, c.stride, d.precision);
        return true;
    };
    if (!d.band) return for_each_unit(d, s, unit);
    return for_each_unit(d, s, unit, false, [&](u32 rows) { return emit_rows(d, rows); });
}

inline void set_coef(i16* p, i32 v) { *p = i16(v); }  // modular on overflow, as C++20 defines it

bool scan_progressive(Decoder& d, Scan& s) {
    if (s.ss > s.se || s.se > 63 || s.ah > 13 || s.al > 13 || (s.ss == 0 && s.se != 0) || (s.ss > 0 && s.n != 1))
        return d.fail("bad progressive scan");
    for (u32 i = 0; i < s.n; i++) {
        Component& c = *s.comp[i];
        if (s.ss == 0 && s.ah == 0 && !d.dc[c.td].defined) return d.fail("missing Huffman table");
        if (s.ss > 0 && !d.ac[c.ta].defined) return d.fail("missing Huffman table");
        // Successive approximation: a coefficient is first coded once, then refined one bit at a
        // time down to 0. This also bounds the scans a file can make the decoder run.
        for (u32 k = s.ss; k <= s.se; k++) {
            bool ok = s.ah == 0 ? c.approx[k] == 0xFF : (c.approx[k] == s.ah && s.al + 1 == s.ah);
            if (!ok) return d.fail("progressive scans out of order");
            c.approx[k] = u8(s.al);
        }
        u32 per = 8;
        u64 units = s.n == 1 ? u64((c.width + per - 1) / per) * ((c.height + per - 1) / per) : u64(c.bw) * c.bh;
        d.unit_visits += units;
    }
    // Encoders use about ten scans; a file that makes its scans visit the frame's blocks more than
    // 64 times over spends time its data does not pay for.
    if (d.unit_visits > 64 * d.blocks + 65536) return d.fail("too many progressive scans");
    const u32 al = s.al;
    const i32 p1 = i32(1u << al), m1 = -p1;
    if (s.ss == 0) {
        return for_each_unit(d, s, [&](Component& c, u32 bx, u32 by) {
            if (d.exhausted()) return true;  // the rest of the scan is missing, as in libjpeg
            i16* blk = c.coefs.data() + (usize(by) * c.bw + bx) * 64;
            if (s.ah == 0) {
                i32 t = d.decode(d.dc[c.td]);
                if (t < 0 || t > 15) return d.fail("corrupt data");
                c.dc_pred = i32(u32(c.dc_pred) + u32(d.receive_extend(u32(t))));
                set_coef(blk, i32(u32(c.dc_pred) << al));
            } else if (d.bit()) {
                set_coef(blk, blk[0] | p1);
            }
            return true;
        }, true);
    }
    return for_each_unit(d, s, [&](Component& c, u32 bx, u32 by) {
        if (d.exhausted()) return true;
        i16* blk = c.coefs.data() + (usize(by) * c.bw + bx) * 64;
        const Huffman& ac = d.ac[c.ta];
        u32 k = s.ss;
        if (s.ah == 0) {
            if (d.eobrun) { d.eobrun--; return true; }
            while (k <= s.se) {
                if (d.cnt < 16) d.fill();
                const i32 e = ac.fast_ac[d.buf >> (64 - FAST_BITS)];
                if (e) {  // run, size and value from one look-up, as in a sequential block
                    const u32 len = u32(e) & 0xFF;
                    d.buf <<= len;
                    d.cnt -= len;
                    k += (u32(e) >> 8) & 15;
                    if (k > 63) return d.fail("corrupt data");
                    set_coef(blk + ZIGZAG[k], i32(u32(e >> 16) << al));
                    k++;
                    continue;
                }
                i32 rs = d.decode(ac);
                if (rs < 0) return d.fail("corrupt data");
                u32 r = u32(rs) >> 4, sz = u32(rs) & 15;
                if (sz == 0) {
                    if (r < 15) {
                        d.eobrun = (1u << r) - 1 + d.bits(r);
                        break;
                    }
                    k += 16;
                    continue;
                }
                k += r;
                if (k > 63) return d.fail("corrupt data");
                set_coef(blk + ZIGZAG[k], i32(u32(d.receive_extend(sz)) << al));
                k++;
            }
            return true;
        }
        // Refinement: one correction bit for every coefficient already non-zero, new ones of +-1.
        auto refine = [&](i16* p) {
            if (d.bit() && (*p & p1) == 0) set_coef(p, *p + (*p >= 0 ? p1 : m1));
        };
        if (d.eobrun == 0) {
            while (k <= s.se) {
                i32 rs = d.decode(ac);
                if (rs < 0) return d.fail("corrupt data");
                i32 r = rs >> 4, sz = rs & 15, val = 0;
                if (sz == 0) {
                    if (r < 15) {
                        d.eobrun = (1u << r) + d.bits(u32(r));
                        break;
                    }
                } else {
                    val = d.bit() ? p1 : m1;
                }
                while (k <= s.se) {
                    i16* p = blk + ZIGZAG[k];
                    if (*p != 0) {
                        refine(p);
                    } else {
                        if (r == 0) {
                            if (val) set_coef(p, val);
                            k++;
                            break;
                        }
                        r--;
                    }
                    k++;
                }
            }
        }
        if (d.eobrun > 0) {
            for (; k <= s.se; k++) {
                i16* p = blk + ZIGZAG[k];
                if (*p != 0) refine(p);
            }
            d.eobrun--;
        }
        return true;
    }, true);
}

bool scan_lossless(Decoder& d, Scan& s) {
    u32 predictor = s.ss, pt = s.al;
    if (predictor < 1 || predictor > 7 || pt >= d.precision) return d.fail("bad lossless scan");
    for (u32 i = 0; i < s.n; i++) {
        if (!d.dc[s.comp[i]->td].defined) return d.fail("missing Huffman table");
        if (s.comp[i]->lossless_done) return d.fail("component coded twice");
    }
    const i32 initial = i32(1u << (d.precision - pt - 1));
    bool ok = for_each_unit(d, s, [&](Component& c, u32 x, u32 y) {
        i32 t = d.decode(d.dc[c.td]);
        if (t < 0 || t > 16) return d.fail("corrupt data");
        i32 diff = t == 16 ? 32768 : d.receive_extend(u32(t));
        u16* row = plane_row(c, y);
        i32 pred;
        if (y == c.pred_reset_row && x == c.pred_reset_col) {
            pred = initial;
        } else if (y == c.pred_reset_row && x > c.pred_reset_col) {
            pred = row[x - 1];
        } else if (x == 0) {
            pred = (row - c.stride)[0];
        } else {
            i32 ra = row[x - 1], rb = (row - c.stride)[x], rc = (row - c.stride)[x - 1];
            switch (predictor) {
            case 1: pred = ra; break;
            case 2: pred = rb; break;
            case 3: pred = rc; break;
            case 4: pred = ra + rb - rc; break;
            case 5: pred = ra + ((rb - rc) >> 1); break;
            case 6: pred = rb + ((ra - rc) >> 1); break;
            default: pred = (ra + rb) >> 1; break;
            }
        }
        row[x] = u16((pred + diff) & 0xFFFF);
        return true;
    });
    if (!ok) return false;
    for (u32 i = 0; i < s.n; i++) {
        Component& c = *s.comp[i];
        c.lossless_done = true;
        if (pt)
            for (u16& v : c.plane) v = u16(u32(v) << pt);
    }
    return true;
}

bool parse_sos(Decoder& d, Bytes seg) {
    if (!d.have_frame) return d.fail("scan before frame");
    if (seg.len < 1) return d.fail("short scan header");
    Scan s{};
    s.n = seg.ptr[0];
    if (s.n < 1 || s.n > 4 || seg.len < 4 + 2 * usize(s.n)) return d.fail("bad scan header");
    u32 blocks = 0;
    for (u32 i = 0; i < s.n; i++) {
        u8 id = seg.ptr[1 + 2 * i], tables = seg.ptr[2 + 2 * i];
        Component* c = nullptr;
        for (u32 j = 0; j < d.ncomp; j++)
            if (d.comp[j].id == id) c = &d.comp[j];
        if (!c) return d.fail("scan names an unknown component");
        for (u32 j = 0; j < i; j++)
            if (s.comp[j] == c) return d.fail("component twice in one scan");
        c->td = tables >> 4;
        c->ta = tables & 15;
        if (c->td > 3 || c->ta > 3) return d.fail("bad scan header");
        s.comp[i] = c;
        blocks += u32(c->h) * c->v;
    }
    if (s.n > 1 && blocks > 10) return d.fail("too many blocks in an MCU");
    const u8* p = seg.ptr + 1 + 2 * s.n;
    s.ss = p[0];
    s.se = p[1];
    s.ah = p[2] >> 4;
    s.al = p[2] & 15;
    for (u32 i = 0; i < s.n; i++) {
        Component& c = *s.comp[i];
        if (d.mode != Mode::Lossless && !c.latched) {
            if (!d.qt_defined[c.tq]) return d.fail("missing quantisation table");
            latch_quant(c, d.qt[c.tq]);
        }
        c.dc_pred = 0;
        c.pred_reset_row = c.pred_reset_col = 0;
    }
    d.eobrun = 0;
    d.reset_bits();
    d.marker = false;
    if (d.scans++ == 0 && !allocate_planes(d, s.n)) return false;
    switch (d.mode) {
    case Mode::Sequential: return scan_sequential(d, s);
    case Mode::Progressive: return scan_progressive(d, s);
    case Mode::Lossless: return scan_lossless(d, s);
    }
    return false;
}

// Finds the next marker from `pos` (skipping anything else, as after entropy-coded data), and
// leaves `pos` after it. False at the end of the data.
bool next_marker(Decoder& d, u8* code) {
    while (d.pos + 1 < d.data.len) {
        if (d.data.ptr[d.pos] != 0xFF) { d.pos++; continue; }
        u8 m = d.data.ptr[d.pos + 1];
        if (m == 0xFF) { d.pos++; continue; }
        if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) { d.pos += 2; continue; }
        d.pos += 2;
        *code = m;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Output

// Row y of component c at full resolution into out (at least 2 * width + 16 samples).
void upsample_row(const Decoder& d, const Component& c, u32 y, u16* out) {
    const u32 fx = d.hmax / c.h, fy = d.vmax / c.v;
    const u32 n = c.width;
    auto src_row = [&](i64 r) {
        if (r < 0) r = 0;
        if (r >= i64(c.height)) r = i64(c.height) - 1;
        return plane_row(c, u32(r));
    };
    if (fx == 1 && fy == 1) {
        mem_copy(out, src_row(y), usize(n) * 2);
    } else if (fx == 2 && fy == 1) {
        const u16* s = src_row(y);
        if (n == 1) { out[0] = out[1] = s[0]; return; }
        out[0] = s[0];
        out[1] = u16((3 * u32(s[0]) + s[1] + 2) >> 2);
        for (u32 i = 1; i + 1 < n; i++) {
            out[2 * i] = u16((3 * u32(s[i]) + s[i - 1] + 1) >> 2);
            out[2 * i + 1] = u16((3 * u32(s[i]) + s[i + 1] + 2) >> 2);
        }
        out[2 * n - 2] = u16((3 * u32(s[n - 1]) + s[n - 2] + 1) >> 2);
        out[2 * n - 1] = s[n - 1];
    } else if (fx == 1 && fy == 2) {
        i64 sy = y / 2;
        const u16* near = src_row(sy);
        const u16* far = src_row(y & 1 ? sy + 1 : sy - 1);
        u32 bias = y & 1 ? 2 : 1;
        for (u32 i = 0; i < n; i++) out[i] = u16((3 * u32(near[i]) + far[i] + bias) >> 2);
    } else if (fx == 2 && fy == 2) {
        i64 sy = y / 2;
        const u16* near = src_row(sy);
        const u16* far = src_row(y & 1 ? sy + 1 : sy - 1);
        auto cs = [&](u32 i) { return 3 * u32(near[i]) + far[i]; };
        if (n == 1) { out[0] = out[1] = u16((4 * cs(0) + 8) >> 4); return; }
        out[0] = u16((4 * cs(0) + 8) >> 4);
        for (u32 i = 0; i + 1 < n; i++) {
            u32 a = cs(i), b = cs(i + 1);
            out[2 * i + 1] = u16((3 * a + b + 7) >> 4);
            out[2 * i + 2] = u16((3 * b + a + 8) >> 4);
        }
        out[2 * n - 1] = u16((4 * cs(n - 1) + 7) >> 4);
    } else {
        const u16* s = src_row(y / fy);
        for (u32 x = 0; x < d.width; x++) out[x] = s[x / fx];
    }
}

// ---------------------------------------------------------------------------------------------
// Output, 8-bit samples 16 at a time (the same equations as upsample_row and emit_rows' scalar
// conversion, exactly)

inline __m128i load8(const u16* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store8(u16* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// out[2i] = (3 s[i] + s[i-1] + EVEN) >> SHIFT, out[2i+1] = (3 s[i] + s[i+1] + ODD) >> SHIFT for
// i < n, where s[-1] and s[n] repeat the edge samples (which the caller has written there).
template <int EVEN, int ODD, int SHIFT>
void interpolate_across(const u16* s, u32 n, u16* out) {
    const __m128i even_bias = _mm_set1_epi16(EVEN), odd_bias = _mm_set1_epi16(ODD);
    for (u32 i = 0; i < n; i += 8) {
        const __m128i a = load8(s + i), a3 = _mm_add_epi16(a, _mm_add_epi16(a, a));
        const __m128i even = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a3, load8(s + i - 1)), even_bias), SHIFT);
        const __m128i odd = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a3, load8(s + i + 1)), odd_bias), SHIFT);
        store8(out + 2 * i, _mm_unpacklo_epi16(even, odd));
        store8(out + 2 * i + 8, _mm_unpackhi_epi16(even, odd));
    }
}

// Row y of an 8-bit component at full resolution: the plane's own row when it is not subsampled,
// else upsampled into `out` (the scalar upsample_row for factors other than 2). `scratch` holds a
// row of the component and 16 samples either side.
const u16* upsample_row_8(const Decoder& d, const Component& c, u32 y, u16* out, u16* scratch) {
    const u32 fx = d.hmax / c.h, fy = d.vmax / c.v, n = c.width;
    auto src_row = [&](i64 r) {
        if (r < 0) r = 0;
        if (r >= i64(c.height)) r = i64(c.height) - 1;
        return plane_row(c, u32(r));
    };
    if (fx == 1 && fy == 1) return src_row(y);
    if (fx > 2 || fy > 2 || n < 2) {
        upsample_row(d, c, y, out);
        return out;
    }
    u16* s = scratch + 16;
    if (fy == 2) {
        const i64 sy = y / 2;
        const u16* near = src_row(sy);
        const u16* far = src_row(y & 1 ? sy + 1 : sy - 1);
        if (fx == 1) {
            const __m128i bias = _mm_set1_epi16(y & 1 ? 2 : 1);
            for (u32 i = 0; i < n; i += 8) {
                const __m128i a = load8(near + i), a3 = _mm_add_epi16(a, _mm_add_epi16(a, a));
                store8(out + i, _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(a3, load8(far + i)), bias), 2));
            }
            return out;
        }
        // Column sums 3 near + far, then across as h2v2's triangle filter does.
        for (u32 i = 0; i < n; i += 8) {
            const __m128i a = load8(near + i), a3 = _mm_add_epi16(a, _mm_add_epi16(a, a));
            store8(s + i, _mm_add_epi16(a3, load8(far + i)));
        }
        s[-1] = s[0];
        s[n] = s[n - 1];
        interpolate_across<8, 7, 4>(s, n, out);
        return out;
    }
    mem_copy(s, src_row(y), usize(n) * 2);
    s[-1] = s[0];
    s[n] = s[n - 1];
    interpolate_across<1, 2, 2>(s, n, out);
    return out;
}

// Four vectors of RGBA pixels from 16 R, G, B bytes.
inline void store_rgba(u8* o, __m128i r, __m128i g, __m128i b) {
    const __m128i a = _mm_set1_epi8(-1);
    const __m128i rg_lo = _mm_unpacklo_epi8(r, g), rg_hi = _mm_unpackhi_epi8(r, g);
    const __m128i ba_lo = _mm_unpacklo_epi8(b, a), ba_hi = _mm_unpackhi_epi8(b, a);
    __m128i* p = reinterpret_cast<__m128i*>(o);
    _mm_storeu_si128(p + 0, _mm_unpacklo_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(p + 1, _mm_unpackhi_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(p + 2, _mm_unpacklo_epi16(rg_hi, ba_hi));
    _mm_storeu_si128(p + 3, _mm_unpackhi_epi16(rg_hi, ba_hi));
}

inline u8 clamp8(i32 v) { return u8(v < 0 ? 0 : v > 255 ? 255 : v); }

void grey_to_rgba(const u16* g, u32 n, u8* o) {
    u32 x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m128i v = _mm_packus_epi16(load8(g + x), load8(g + x + 8));
        store_rgba(o + 4 * x, v, v, v);
    }
    for (; x < n; x++) {
        o[4 * x] = o[4 * x + 1] = o[4 * x + 2] = clamp8(g[x]);
        o[4 * x + 3] = 255;
    }
}

// JFIF's YCbCr to RGB in libjpeg's 16.16 fixed point: R = Y + (91881 Cr + 2^15) >> 16,
// G = Y + (-22554 Cb - 46802 Cr + 2^15) >> 16, B = Y + (116130 Cb + 2^15) >> 16. In 16-bit lanes
// each product is split into whole multiples of Cr or Cb plus a factor below 2^15: for R,
// 91881 = 65536 + 26345, and (26345 Cr + 2^15) >> 16 is (mulhi(2 Cr, 26345) + 1) >> 1; for B,
// 116130 = 131072 - 14942; G's two products are summed exactly in 32 bits (pmaddwd) after
// 46802 = 65536 - 18734.
void ycc_to_rgba(const u16* y, const u16* cb, const u16* cr, u32 n, u8* o) {
    const __m128i c128 = _mm_set1_epi16(128), one = _mm_set1_epi16(1), half = _mm_set1_epi32(32768);
    const __m128i kr = _mm_set1_epi16(26345), kb = _mm_set1_epi16(-14942), kg = pair_of(-22554, 18734);
    auto eight = [&](u32 at, __m128i& r, __m128i& g, __m128i& b) {
        const __m128i yv = load8(y + at), u = _mm_sub_epi16(load8(cb + at), c128), v = _mm_sub_epi16(load8(cr + at), c128);
        r = _mm_add_epi16(_mm_add_epi16(yv, v), _mm_srai_epi16(_mm_add_epi16(_mm_mulhi_epi16(_mm_add_epi16(v, v), kr), one), 1));
        b = _mm_add_epi16(_mm_add_epi16(yv, _mm_add_epi16(u, u)),
                          _mm_srai_epi16(_mm_add_epi16(_mm_mulhi_epi16(_mm_add_epi16(u, u), kb), one), 1));
        const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(u, v), kg), half), 16);
        const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(u, v), kg), half), 16);
        g = _mm_add_epi16(_mm_sub_epi16(yv, v), _mm_packs_epi32(lo, hi));
    };
    u32 x = 0;
    for (; x + 16 <= n; x += 16) {
        __m128i r0, g0, b0, r1, g1, b1;
        eight(x, r0, g0, b0);
        eight(x + 8, r1, g1, b1);
        store_rgba(o + 4 * x, _mm_packus_epi16(r0, r1), _mm_packus_epi16(g0, g1), _mm_packus_epi16(b0, b1));
    }
    for (; x < n; x++) {
        const i32 yy = y[x], u = i32(cb[x]) - 128, v = i32(cr[x]) - 128;
        u8* p = o + 4 * x;
        p[0] = clamp8(yy + ((91881 * v + 32768) >> 16));
        p[1] = clamp8(yy + ((-22554 * u - 46802 * v + 32768) >> 16));
        p[2] = clamp8(yy + ((116130 * u + 32768) >> 16));
        p[3] = 255;
    }
}

// The last row of component c that image row y's upsampling reads (see upsample_row).
u32 last_row_needed(const Decoder& d, const Component& c, u32 y) {
    const u32 fy = d.vmax / c.v;
    u32 r = fy == 2 ? y / 2 + (y & 1) : y / fy;
    return min(r, c.height - 1);
}

// Converts and hands on every image row whose samples the first `mcu_rows` rows of MCUs hold.
bool emit_rows(Decoder& d, u32 mcu_rows) {
    const u32 P = d.precision, top = (1u << P) - 1;
    auto to8 = [&](i64 v) -> u8 {
        if (v < 0) v = 0;
        if (v > i64(top)) v = top;
        if (P >= 8) return u8(v >> (P - 8));
        return u8((u32(v) * 255 + top / 2) / top);
    };
    bool rgb = false;
    if (d.ncomp == 3) {
        const u8 a = d.comp[0].id, b = d.comp[1].id, c = d.comp[2].id;
        if (a == 1 && b == 2 && c == 3) rgb = false;
        else if (a == 'R' && b == 'G' && c == 'B') rgb = true;
        else if (d.jfif) rgb = false;
        else if (d.adobe) rgb = d.adobe_transform == 0;
    }
    const u32 unit = d.mode == Mode::Lossless ? 1 : 8;
    const usize row_len = row_length(d);
    u16* r0 = d.rows.data() + 16;
    u16* r1 = r0 + row_len;
    u16* r2 = r1 + row_len;
    u16* scratch = r2 + row_len;
    const i64 centre = i64(1) << (P - 1);
    // 8-bit samples of a DCT image: upsampled and converted 16 at a time.
    const bool vectors = P == 8 && d.mode != Mode::Lossless;
    for (; d.out_y < d.height; d.out_y++) {
        const u32 y = d.out_y;
        for (u32 i = 0; i < d.ncomp; i++) {
            const Component& c = d.comp[i];
            if (mcu_rows < d.mcuy && last_row_needed(d, c, y) >= mcu_rows * unit * c.v) return true;
        }
        u8* const line = d.direct ? d.full.pixels.data() + usize(y) * d.width * 4 : d.line.data();
        u8* o = line;
        if (vectors && d.ncomp == 1) {
            grey_to_rgba(upsample_row_8(d, d.comp[0], y, r0, scratch), d.width, o);
        } else if (vectors && !rgb) {
            const u16* yy = upsample_row_8(d, d.comp[0], y, r0, scratch);
            const u16* cb = upsample_row_8(d, d.comp[1], y, r1, scratch);
            const u16* cr = upsample_row_8(d, d.comp[2], y, r2, scratch);
            ycc_to_rgba(yy, cb, cr, d.width, o);
        } else if (d.ncomp == 1) {
            upsample_row(d, d.comp[0], y, r0);
            for (u32 x = 0; x < d.width; x++, o += 4) {
                o[0] = o[1] = o[2] = to8(r0[x]);
                o[3] = 255;
            }
        } else {
            upsample_row(d, d.comp[0], y, r0);
            upsample_row(d, d.comp[1], y, r1);
            upsample_row(d, d.comp[2], y, r2);
            for (u32 x = 0; x < d.width; x++, o += 4) {
                if (rgb) {
                    o[0] = to8(r0[x]); o[1] = to8(r1[x]); o[2] = to8(r2[x]);
                } else {
                    i64 yy = r0[x], cb = i64(r1[x]) - centre, cr = i64(r2[x]) - centre;
                    o[0] = to8(yy + ((91881 * cr + 32768) >> 16));
                    o[1] = to8(yy + ((-22554 * cb - 46802 * cr + 32768) >> 16));
                    o[2] = to8(yy + ((116130 * cb + 32768) >> 16));
                }
                o[3] = 255;
            }
        }
        if (!d.direct) d.shrink.push(line);
    }
    return true;
}

// After the last progressive scan: each row of MCUs through the inverse DCT into the band, and out.
void finish_progressive(Decoder& d) {
    for (u32 i = 0; i < d.ncomp; i++) {
        Component& c = d.comp[i];
        if (!c.latched && d.qt_defined[c.tq]) latch_quant(c, d.qt[c.tq]);
    }
    for (u32 my = 0; my < d.mcuy; my++) {
        for (u32 i = 0; i < d.ncomp; i++) {
            Component& c = d.comp[i];
            if (!c.latched) {  // never coded: its samples are 0
                if (my == 0) mem_set(c.plane.data(), 0, c.plane.len() * sizeof(u16));
                continue;
            }
            for (u32 by = my * c.v; by < (my + 1) * c.v; by++) {
                u16* out = plane_row(c, by * 8);
                for (u32 bx = 0; bx < c.bw; bx++) {
                    const i16* blk = c.coefs.data() + (usize(by) * c.bw + bx) * 64;
                    idct_block(c, blk, true, out + usize(bx) * 8, c.stride, d.precision);
                }
            }
        }
        emit_rows(d, my + 1);
    }
}

bool run(Decoder& d, RgbaImage& img) {
    if (d.data.len < 4 || d.data.ptr[0] != 0xFF || d.data.ptr[1] != 0xD8) return d.fail("not a JPEG");
    d.pos = 2;
    u8 m;
    while (next_marker(d, &m)) {
        if (m == 0xD9) break;  // EOI
        if (m == 0xD8 || m == 0x01) continue;
        if (d.data.len - d.pos < 2) break;
        usize len = be16(d.data.ptr + d.pos);
        if (len < 2 || len > d.data.len - d.pos) return d.fail("marker segment past the end of the data");
        Bytes seg(d.data.ptr + d.pos + 2, len - 2);
        d.pos += len;
        switch (m) {
        case 0xC4: if (!parse_dht(d, seg)) return false; break;
        case 0xDB: if (!parse_dqt(d, seg)) return false; break;
        case 0xDD:
            if (seg.len < 2) return d.fail("short restart interval");
            d.restart_interval = be16(seg.ptr);
            break;
        case 0xCC: return d.fail("arithmetic coding");
        case 0xDA:
            if (!parse_sos(d, seg)) return false;
            break;
        case 0xE0:
            if (seg.len >= 5 && mem_eq(seg.ptr, "JFIF\0", 5)) d.jfif = true;
            break;
        case 0xEE:
            if (seg.len >= 12 && mem_eq(seg.ptr, "Adobe", 5)) {
                d.adobe = true;
                d.adobe_transform = seg.ptr[11];
            }
            break;
        default:
            if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
                if (!parse_sof(d, m, seg)) return false;
            }
            break;  // other markers (APPn, COM, DNL, ...) carry nothing we use
        }
    }
    if (!d.have_frame) return d.fail("no frame header");
    if (d.scans == 0) return d.fail("no scan");
    if (d.mode == Mode::Progressive) finish_progressive(d);
    else emit_rows(d, d.mcuy);
    img = d.direct ? move(d.full) : d.shrink.finish();
    return true;
}

}  // namespace

void jpeg_idct_8x8(const i32 coefs[64], u16* out, usize stride, u32 precision) {
    if (precision == 8) {
        alignas(16) i16 c[64];
        for (u32 k = 0; k < 64; k++) c[k] = i16(coefs[k]);
        idct_islow(c, out, stride);
        return;
    }
    float f[64];
    for (u32 k = 0; k < 64; k++) f[k] = float(coefs[k]) * AAN_SCALE[k >> 3] * AAN_SCALE[k & 7] * 0.125f;
    idct_scaled(f, out, stride, precision);
}

Option<RgbaImage> decode_jpeg(Bytes data, Str* why, u32 max_side) {
    void* mem = mem_try_alloc(sizeof(Decoder));  // the Huffman tables make it too big for the stack
    if (!mem) {
        if (why) *why = "out of memory";
        return None;
    }
    Decoder* d = new (mem) Decoder();
    d->data = data;
    d->max_side = max_side;
    RgbaImage img;
    bool ok = run(*d, img);
    if (!ok && why) *why = d->why;
    d->~Decoder();
    mem_free(mem);
    if (!ok) return None;
    return some(move(img));
}

}  // namespace brennik
