// PNG to RGBA8. Chunk CRCs are not checked (the zlib stream carries its own checksum); every
// size read from the file is checked against the bytes that are really there before it is used.
// The image data is inflated a slice at a time into a small window, and each row is unfiltered
// and converted into the image as soon as it is there, interlaced or not: a decode costs its
// pixels and the window, never the rows as well.
#include "brennik/tex_decode/png.h"

#include "base/inflate.h"
#include "base/mem.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brennik {

namespace {

constexpr u8 SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

u32 be32(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }
u32 be16(const u8* p) { return (u32(p[0]) << 8) | p[1]; }

struct PngInfo {
    bool have_header = false;
    u32 width = 0, height = 0;
    u8 depth = 0, colour = 0, interlace = 0;
    u8 palette[256 * 3];
    u32 palette_len = 0;  // entries
    Bytes trns;
    Bytes idat_single;     // the data while only one IDAT chunk has been seen
    Vec<u8> idat_joined;   // all IDAT data once there is more than one
    u32 idat_chunks = 0;

    Bytes idat() const { return idat_chunks > 1 ? idat_joined.span() : idat_single; }
};

// Samples per pixel for an accepted colour type and depth, else 0.
u32 samples_for(u8 colour, u8 depth) {
    switch (colour) {
    case 0: return (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16) ? 1 : 0;
    case 2: return (depth == 8 || depth == 16) ? 3 : 0;
    case 3: return (depth == 1 || depth == 2 || depth == 4 || depth == 8) ? 1 : 0;
    case 4: return (depth == 8 || depth == 16) ? 2 : 0;
    case 6: return (depth == 8 || depth == 16) ? 4 : 0;
    default: return 0;
    }
}

// `rest` is what the file holds from this chunk's data on: the joined data never needs more, so
// it is reserved once, when the second chunk arrives.
bool append_idat(PngInfo& info, Bytes data, usize rest) {
    info.idat_chunks++;
    if (info.idat_chunks == 1) {
        info.idat_single = data;
        return true;
    }
    Vec<u8>& v = info.idat_joined;
    if (info.idat_chunks == 2) {
        if (!v.try_reserve_exact(info.idat_single.len + rest)) return false;
        v.extend(info.idat_single);
    }
    v.extend(data);
    return true;
}

// The chunk walk. False when the image fails outright (a bad IHDR, an offset overflow, no memory).
bool walk_chunks(Bytes data, PngInfo& info) {
    if (data.len <= 19) return true;
    usize off = 8;
    while (data.len - off >= 8) {
        u32 length = be32(data.ptr + off);
        const u8* type = data.ptr + off + 4;
        usize start = off + 8, stop, next;
        if (__builtin_add_overflow(start, usize(length), &stop) || __builtin_add_overflow(stop, usize(4), &next))
            return false;
        if (next > data.len) break;
        Bytes body(data.ptr + start, length);
        if (mem_eq(type, "IHDR", 4)) {
            if (length < 13) return false;
            if (body.ptr[10] != 0 || body.ptr[11] != 0 || body.ptr[12] > 1) return false;
            info.have_header = true;
            info.width = be32(body.ptr);
            info.height = be32(body.ptr + 4);
            info.depth = body.ptr[8];
            info.colour = body.ptr[9];
            info.interlace = body.ptr[12];
        } else if (mem_eq(type, "PLTE", 4)) {
            u32 entries = min(length / 3, 256u);
            mem_copy(info.palette, body.ptr, usize(entries) * 3);
            info.palette_len = entries;
        } else if (mem_eq(type, "tRNS", 4)) {
            info.trns = body;
        } else if (mem_eq(type, "IDAT", 4)) {
            if (!append_idat(info, body, data.len - start)) return false;
        } else if (mem_eq(type, "IEND", 4)) {
            break;
        }
        if (data.len - stop < 16) break;
        off = next;
    }
    return true;
}

// Converts `count` pixels of one unfiltered row to RGBA8, writing every `step`-th output pixel.
void convert_row(const PngInfo& info, Bytes row, u32 count, u8* out, usize step) {
    const u8 depth = info.depth;
    const Bytes trns = info.trns;
    switch (info.colour) {
    case 0: {
        bool has_key = trns.len >= 2;
        u32 key = has_key ? be16(trns.ptr) : 0;
        u32 scale = depth == 1 ? 255 : depth == 2 ? 85 : depth == 4 ? 17 : 1;
        for (u32 i = 0; i < count; i++, out += step) {
            u32 raw, g;
            if (depth < 8) { raw = png_sample(row, i, depth); g = raw * scale; }
            else if (depth == 8) { raw = row.ptr[i]; g = raw; }
            else { raw = be16(row.ptr + 2 * usize(i)); g = raw >> 8; }
            out[0] = out[1] = out[2] = u8(g);
            out[3] = (has_key && raw == key) ? 0 : 255;
        }
        break;
    }
    case 2: {
        bool has_key = trns.len >= 6;
        u32 kr = 0, kg = 0, kb = 0;
        if (has_key) { kr = be16(trns.ptr); kg = be16(trns.ptr + 2); kb = be16(trns.ptr + 4); }
        if (depth == 8 && !has_key && step == 4 && count > 0) {
            // A word a pixel: the three bytes and the byte after them, which opaque alpha replaces.
            const u8* p = row.ptr;
            for (u32 i = 0; i + 1 < count; i++, p += 3, out += 4) {
                u32 v;
                mem_copy(&v, p, 4);
                v |= 0xFF000000u;
                mem_copy(out, &v, 4);
            }
            out[0] = p[0]; out[1] = p[1]; out[2] = p[2]; out[3] = 255;
            break;
        }
        for (u32 i = 0; i < count; i++, out += step) {
            u32 r, g, b;
            if (depth == 8) {
                const u8* p = row.ptr + 3 * usize(i);
                r = p[0]; g = p[1]; b = p[2];
                out[0] = u8(r); out[1] = u8(g); out[2] = u8(b);
            } else {
                const u8* p = row.ptr + 6 * usize(i);
                r = be16(p); g = be16(p + 2); b = be16(p + 4);
                out[0] = u8(r >> 8); out[1] = u8(g >> 8); out[2] = u8(b >> 8);
            }
            out[3] = (has_key && r == kr && g == kg && b == kb) ? 0 : 255;
        }
        break;
    }
    case 3:
        for (u32 i = 0; i < count; i++, out += step) {
            u32 idx = depth == 8 ? row.ptr[i] : png_sample(row, i, depth);
            if (idx < info.palette_len) {
                out[0] = info.palette[idx * 3]; out[1] = info.palette[idx * 3 + 1]; out[2] = info.palette[idx * 3 + 2];
            } else {
                out[0] = out[1] = out[2] = 0;
            }
            out[3] = idx < trns.len ? trns.ptr[idx] : 255;
        }
        break;
    case 4:
        for (u32 i = 0; i < count; i++, out += step) {
            const u8* p = row.ptr + (depth == 8 ? 2 : 4) * usize(i);
            u8 g = p[0], a = depth == 8 ? p[1] : p[2];
            out[0] = out[1] = out[2] = g;
            out[3] = a;
        }
        break;
    case 6:
        if (depth == 8 && step == 4) {
            mem_copy(out, row.ptr, usize(count) * 4);
            break;
        }
        for (u32 i = 0; i < count; i++, out += step) {
            if (depth == 8) {
                const u8* p = row.ptr + 4 * usize(i);
                out[0] = p[0]; out[1] = p[1]; out[2] = p[2]; out[3] = p[3];
            } else {
                const u8* p = row.ptr + 8 * usize(i);
                out[0] = p[0]; out[1] = p[2]; out[2] = p[4]; out[3] = p[6];
            }
        }
        break;
    }
}

struct Pass { u32 x0, y0, dx, dy; };
constexpr Pass ADAM7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

u64 row_bytes(u64 pixels, u32 bits_per_pixel) { return (pixels * bits_per_pixel + 7) / 8; }

// Width and height of one Adam7 pass (or of the whole image for the plain pass).
void pass_size(const PngInfo& info, const Pass& pass, u32* w, u32* h) {
    *w = info.width > pass.x0 ? (info.width - pass.x0 + pass.dx - 1) / pass.dx : 0;
    *h = info.height > pass.y0 ? (info.height - pass.y0 + pass.dy - 1) / pass.dy : 0;
}

// The bytes of filtered rows the image needs: each row of each pass with its filter byte.
u64 image_data_bytes(const PngInfo& info, u32 bpp) {
    if (info.interlace == 0) return u64(info.height) * (row_bytes(info.width, bpp) + 1);
    u64 total = 0;
    for (const Pass& pass : ADAM7) {
        u32 w, h;
        pass_size(info, pass, &w, &h);
        if (w && h) total += u64(h) * (row_bytes(w, bpp) + 1);
    }
    return total;
}

bool fail(Str* why, const char* text) {
    if (why) *why = Str(text);
    return false;
}

}  // namespace

namespace {

// One row's filter undone from `in` into `out` (the same row or another), for any distance `d`;
// `up` is the previous unfiltered row, null for the first row of an image or pass.
void unfilter_generic(u8 filter, const u8* in, u8* out, const u8* up, usize n, usize d) {
    switch (filter) {
    case 0:
        if (out != in) mem_copy(out, in, n);
        break;
    case 1:
        for (usize i = 0; i < n; i++) out[i] = u8(in[i] + (i >= d ? out[i - d] : 0));
        break;
    case 2:
        if (up) for (usize i = 0; i < n; i++) out[i] = u8(in[i] + up[i]);
        else if (out != in) mem_copy(out, in, n);
        break;
    case 3:
        for (usize i = 0; i < n; i++) {
            u32 a = i >= d ? out[i - d] : 0, b = up ? up[i] : 0;
            out[i] = u8(in[i] + ((a + b) >> 1));
        }
        break;
    case 4:
        for (usize i = 0; i < n; i++) {
            i32 a = i >= d ? out[i - d] : 0, b = up ? up[i] : 0, c = (up && i >= d) ? up[i - d] : 0;
            i32 p = a + b - c;
            i32 pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
            i32 pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            out[i] = u8(in[i] + pred);
        }
        break;
    }
}

#if defined(__SSE2__)
// Pixels of 3 or 4 bytes, a pixel a step in one register: the left neighbour stays in a register
// and every choice is made with masks, so the Paeth filter has no branches.
template <usize D>
__m128i load_px(const u8* p) {
    u32 v = 0;
    mem_copy(&v, p, D);
    return _mm_cvtsi32_si128(i32(v));
}
template <usize D>
void store_px(u8* p, __m128i v) {
    u32 x = u32(_mm_cvtsi128_si32(v));
    mem_copy(p, &x, D);
}
inline __m128i abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }
inline __m128i select(__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

template <usize D>
void unfilter_px(u8 filter, const u8* in, u8* out, const u8* up, usize n) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero;  // the pixel to the left, unfiltered
    switch (filter) {
    case 1:
        for (usize i = 0; i < n; i += D) {
            a = _mm_add_epi8(load_px<D>(in + i), a);
            store_px<D>(out + i, a);
        }
        break;
    case 3:
        for (usize i = 0; i < n; i += D) {
            // floor((a + b) / 2): the rounded-up average less the bit both halves lose.
            __m128i b = load_px<D>(up + i);
            __m128i avg = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
            a = _mm_add_epi8(load_px<D>(in + i), avg);
            store_px<D>(out + i, a);
        }
        break;
    case 4: {
        // In 16-bit lanes: p = a + b - c, so pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|;
        // the nearest of a, b, c wins, ties in that order.
        __m128i a16 = zero, c16 = zero;
        for (usize i = 0; i < n; i += D) {
            __m128i b16 = _mm_unpacklo_epi8(load_px<D>(up + i), zero);
            __m128i da = _mm_sub_epi16(b16, c16), db = _mm_sub_epi16(a16, c16);
            __m128i pa = abs16(da), pb = abs16(db), pc = abs16(_mm_add_epi16(da, db));
            __m128i least = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
            __m128i pred = select(_mm_cmpeq_epi16(least, pa), a16, select(_mm_cmpeq_epi16(least, pb), b16, c16));
            __m128i px = _mm_add_epi8(load_px<D>(in + i), _mm_packus_epi16(pred, pred));
            store_px<D>(out + i, px);
            a16 = _mm_unpacklo_epi8(px, zero);
            c16 = b16;
        }
        break;
    }
    }
}
#endif

// One row's filter undone from `in` into `out`; the filter type is known to be at most 4.
void unfilter_row(u8 filter, const u8* in, u8* out, const u8* up, usize n, usize d) {
#if defined(__SSE2__)
    // Sub, and Average and Paeth with a row above, for 3- and 4-byte pixels (8-bit RGB, RGBA).
    // Paeth without a row above is Sub (b = c = 0 leaves a).
    if ((d == 3 || d == 4) && (filter == 1 || ((filter == 3 || filter == 4) && up))) {
        if (d == 3) unfilter_px<3>(filter, in, out, up, n);
        else unfilter_px<4>(filter, in, out, up, n);
        return;
    }
    if ((d == 3 || d == 4) && filter == 4) {
        if (d == 3) unfilter_px<3>(1, in, out, up, n);
        else unfilter_px<4>(1, in, out, up, n);
        return;
    }
#endif
    unfilter_generic(filter, in, out, up, n, d);
}

}  // namespace

bool png_unfilter(u8 filter, MutBytes row, Bytes prev, usize distance) {
    if (filter > 4) return false;
    const usize d = distance == 0 ? 1 : distance;
    const u8* up = prev.len >= row.len && prev.len > 0 ? prev.ptr : nullptr;
    unfilter_row(filter, row.ptr, row.ptr, up, row.len, d);
    return true;
}

u32 png_sample(Bytes row, usize index, u32 depth) {
    if (depth != 1 && depth != 2 && depth != 4) return 0;
    usize bit = index * depth;
    if (bit / 8 >= row.len) return 0;
    u32 shift = 8 - depth - u32(bit % 8);
    return (row.ptr[bit / 8] >> shift) & ((1u << depth) - 1);
}

u64 png_inflate_limit(u64 expected) { return expected + PNG_INFLATE_SLACK; }

u64 png_max_inflated(u64 compressed) { return compressed * 1032 + 1024; }

namespace {

// What the window keeps past the data it refers back to: room for one slice of output.
constexpr usize WINDOW_SLICE = usize(1) << 18;

const char* inflate_failure(InflateStatus st) {
    switch (st) {
    case InflateStatus::Truncated: return "image data ends early";
    case InflateStatus::NoMemory: return "out of memory";
    case InflateStatus::OutputLimit: return "more image data than the image holds";
    default: return "corrupt image data";
    }
}

// The zlib data inflated into a window of the last 32 KiB plus room for a row and a slice; rows
// are taken out of it whole, in order.
struct RowSource {
    Inflater inflater;
    Vec<u8> window;
    usize pos = 0;   // where the inflater writes next
    usize read = 0;  // where the next row starts
    u64 total = 0;   // bytes inflated so far
    bool ended = false;
    InflateStatus status = InflateStatus::Ok;

    bool start(Bytes idat, usize row_max) {
        pos = read = 0;
        total = 0;
        ended = false;
        status = inflater.start(idat, true);
        if (status != InflateStatus::Ok) return false;
        usize size = INFLATE_WINDOW + row_max + WINDOW_SLICE;
        if (window.len() < size) {
            if (!window.try_reserve_exact(size)) { status = InflateStatus::NoMemory; return false; }
            window.resize_uninit(size);
        }
        return true;
    }
    // Inflates more into the window, first moving what it keeps to its start when it is full.
    // False when the data has ended or failed (status says which).
    bool more() {
        if (ended) return false;
        if (pos == window.len()) {
            usize keep_from = min(read, pos - INFLATE_WINDOW);
            mem_move(window.data(), window.data() + keep_from, pos - keep_from);
            pos -= keep_from;
            read -= keep_from;
        }
        usize from = pos;
        status = inflater.run(window.data(), &pos, window.len());
        total += pos - from;
        if (status == InflateStatus::OutputFull) return true;
        ended = true;
        return pos != from && status == InflateStatus::Ok;
    }
    // The next `stride` bytes, or null when the data ends (or fails) first.
    const u8* row(usize stride) {
        while (pos - read < stride) {
            if (!more() && pos - read < stride) return nullptr;
        }
        const u8* r = window.data() + read;
        read += stride;
        return r;
    }
    // Reads the data to its end (its checksum), keeping nothing: Ok, the failure, or OutputLimit
    // as soon as it holds more than `limit` bytes. `total` then holds its length.
    InflateStatus finish(u64 limit) {
        while (!ended && total <= limit) {
            read = pos;
            more();
        }
        if (total > limit) return InflateStatus::OutputLimit;
        return status;
    }
};

// The rows of the image, or of one pass, unfiltered and converted into the pixels.
struct Rows {
    const PngInfo& info;
    u32 bpp;
    usize distance;
    Vec<u8> cur, prev;  // unfiltered rows, for all but plain 8-bit RGBA

    bool start(usize row_max) {
        if (!cur.try_reserve_exact(row_max + 1) || !prev.try_reserve_exact(row_max + 1)) return false;
        cur.resize_uninit(row_max + 1);
        prev.resize_uninit(row_max + 1);
        return true;
    }
    // One filtered row (its filter type first) of `w` pixels into `out`, a pixel every `step`
    // bytes. `up_out` is the row above in the image when the image is plain 8-bit RGBA (its
    // pixels are the unfiltered bytes), `first` whether this is the first row of its pass.
    bool put(const u8* in, u32 w, bool first, u8* out, usize step, const u8* up_out) {
        u8 filter = in[0];
        if (filter > 4) return false;
        usize n = usize(row_bytes(w, bpp));
        if (info.colour == 6 && info.depth == 8 && step == 4 && info.interlace == 0) {
            unfilter_row(filter, in + 1, out, first ? nullptr : up_out, n, distance);
            return true;
        }
        unfilter_row(filter, in + 1, cur.data(), first ? nullptr : prev.data(), n, distance);
        convert_row(info, Bytes(cur.data(), n), w, out, step);
        swap(cur, prev);
        return true;
    }
};

bool run(Bytes data, RgbaImage& img, Str* why) {
    if (data.len < 8 || !mem_eq(data.ptr, SIGNATURE, 8)) return fail(why, "not a PNG");
    PngInfo info_storage;  // under a kilobyte: fine on the game thread's stack
    PngInfo* info = &info_storage;

    if (!walk_chunks(data, *info)) return fail(why, "bad chunk or out of memory");
    if (!info->have_header) return fail(why, "no image header");
    if (info->width < 1 || info->width > MAX_IMAGE_SIDE || info->height < 1 || info->height > MAX_IMAGE_SIDE)
        return fail(why, "width or height outside 1..16384");
    u32 samples = samples_for(info->colour, info->depth);
    if (samples == 0) return fail(why, "unsupported colour type or bit depth");
    Bytes idat = info->idat();
    if (idat.len == 0) return fail(why, "no image data");
    u32 bpp = samples * info->depth;

    // Sizes in 64 bits: at 16384 pixels of 64 bits a row, height x row overflows 32. Data that
    // cannot decompress to the rows the header promises is refused before anything is allocated.
    const u64 expected = image_data_bytes(*info, bpp);
    if (png_max_inflated(idat.len) < expected) return fail(why, "image data too short for the image's size");
    const usize width = info->width, height = info->height;
    const usize out_row = width * 4, bytes = out_row * height;
    const usize row_max = usize(row_bytes(width, bpp)) + 1;

    RowSource src;
    Rows rows{*info, bpp, max(usize(1), usize((bpp + 7) / 8)), {}, {}};
    if (!rows.start(row_max)) return fail(why, "out of memory");
    // The pixels are allocated at once when the data could fill them; otherwise a plain image's
    // grow with the rows that arrive, and an interlaced image (whose first pass already touches
    // every part of the image) is allocated only once its data has been read through.
    const usize paid = min(bytes, usize(min(u64(idat.len) * 4 + 65536, u64(bytes))));
    if (paid < bytes && info->interlace) {
        if (!src.start(idat, row_max)) return fail(why, inflate_failure(src.status));
        InflateStatus st = src.finish(png_inflate_limit(expected));
        if (st != InflateStatus::Ok) return fail(why, inflate_failure(st));
        if (src.total < expected) return fail(why, "image data ends early");
    }
    const usize first_size = info->interlace ? bytes : paid;
    if (!img.pixels.try_reserve_exact(first_size)) return fail(why, "out of memory");
    if (!src.start(idat, row_max)) return fail(why, inflate_failure(src.status));

    if (info->interlace == 0) {
        for (usize y = 0; y < height; y++) {
            const u8* in = src.row(row_max);
            if (!in) return fail(why, src.status == InflateStatus::Ok ? "image data ends early" : inflate_failure(src.status));
            usize need = (y + 1) * out_row;
            if (need > img.pixels.capacity() && !img.pixels.try_reserve_exact(min(bytes, max(need, img.pixels.capacity() * 2))))
                return fail(why, "out of memory");
            img.pixels.resize_uninit(need);
            u8* out = img.pixels.data() + y * out_row;
            if (!rows.put(in, info->width, y == 0, out, 4, y ? out - out_row : nullptr)) return fail(why, "bad row filter");
        }
    } else {
        img.pixels.resize_uninit(bytes);
        for (const Pass& pass : ADAM7) {
            u32 w, h;
            pass_size(*info, pass, &w, &h);
            if (!w || !h) continue;
            usize stride = usize(row_bytes(w, bpp)) + 1;
            for (u32 j = 0; j < h; j++) {
                const u8* in = src.row(stride);
                if (!in) return fail(why, src.status == InflateStatus::Ok ? "image data ends early" : inflate_failure(src.status));
                usize y = pass.y0 + usize(j) * pass.dy;
                u8* out = img.pixels.data() + (y * width + pass.x0) * 4;
                if (!rows.put(in, w, j == 0, out, usize(pass.dx) * 4, nullptr)) return fail(why, "bad row filter");
            }
        }
    }
    // The rest of the data up to its checksum: a little more than the rows is allowed.
    InflateStatus st = src.finish(png_inflate_limit(expected));
    if (st != InflateStatus::Ok) return fail(why, inflate_failure(st));
    img.pixels.resize_uninit(bytes);
    img.width = info->width;
    img.height = info->height;
    return true;
}

}  // namespace

Option<RgbaImage> decode_png(Bytes data, Str* why) {
    RgbaImage img;
    if (!run(data, img, why)) return None;
    return some(move(img));
}

}  // namespace brennik
