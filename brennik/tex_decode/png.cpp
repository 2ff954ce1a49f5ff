// PNG to RGBA8. Chunk CRCs are not checked (the zlib stream carries its own checksum); every
// size read from the file is checked against the bytes that are really there before it is used.
#include "brennik/tex_decode/png.h"

#include "base/inflate.h"
#include "base/mem.h"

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

bool append_idat(PngInfo& info, Bytes data) {
    info.idat_chunks++;
    if (info.idat_chunks == 1) {
        info.idat_single = data;
        return true;
    }
    Vec<u8>& v = info.idat_joined;
    if (info.idat_chunks == 2) {
        if (!v.try_reserve(info.idat_single.len + data.len)) return false;
        v.extend(info.idat_single);
    }
    usize need = v.len() + data.len;
    if (need > v.capacity() && !v.try_reserve(max(need, v.capacity() * 2))) return false;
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
            if (!append_idat(info, body)) return false;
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

// Undoes the filters of one image or pass in place, from `pos`. False on a bad filter type.
bool unfilter_rows(MutBytes raw, usize& pos, u32 w, u32 h, u32 bpp) {
    if (w == 0 || h == 0) return true;
    usize stride = usize(row_bytes(w, bpp));
    usize distance = max(usize(1), usize((bpp + 7) / 8));
    Bytes prev;
    for (u32 j = 0; j < h; j++) {
        MutBytes row(raw.ptr + pos + 1, stride);
        if (!png_unfilter(raw.ptr[pos], row, prev, distance)) return false;
        prev = Bytes(row.ptr, row.len);
        pos += stride + 1;
    }
    return true;
}

// A plain (not interlaced) image: the unfiltered rows in `raw` become the RGBA8 pixels in the same
// buffer, so the image never costs its rows twice. Each row goes through `line` (4 x width bytes);
// rows that are wider as RGBA than as data are written from the last row up, narrower ones from
// the first down, and neither order overwrites a row not yet converted.
bool convert_in_place(const PngInfo& info, Vec<u8>& raw, u32 bpp, Vec<u8>& line) {
    const usize stride = usize(row_bytes(info.width, bpp)) + 1, out_row = usize(info.width) * 4;
    const usize bytes = out_row * info.height;
    if (!raw.try_reserve_exact(max(raw.len(), bytes))) return false;
    raw.resize_uninit(max(raw.len(), bytes));
    u8* buf = raw.data();
    auto row = [&](u32 y) {
        Bytes in(buf + usize(y) * stride + 1, stride - 1);
        convert_row(info, in, info.width, line.data(), 4);
        mem_copy(buf + usize(y) * out_row, line.data(), out_row);
    };
    if (out_row <= stride) {
        for (u32 y = 0; y < info.height; y++) row(y);
    } else {
        for (u32 y = info.height; y-- > 0;) row(y);
    }
    raw.truncate(bytes);
    raw.try_reserve_exact(bytes);  // gives back the tail the data needed beyond the pixels
    return true;
}

bool fail(Str* why, const char* text) {
    if (why) *why = Str(text);
    return false;
}

}  // namespace

bool png_unfilter(u8 filter, MutBytes row, Bytes prev, usize distance) {
    if (filter > 4) return false;
    u8* r = row.ptr;
    const usize n = row.len, d = distance == 0 ? 1 : distance;
    const u8* up = prev.len >= n && prev.len > 0 ? prev.ptr : nullptr;
    switch (filter) {
    case 0:
        break;
    case 1:
        for (usize i = d; i < n; i++) r[i] = u8(r[i] + r[i - d]);
        break;
    case 2:
        if (up) for (usize i = 0; i < n; i++) r[i] = u8(r[i] + up[i]);
        break;
    case 3:
        for (usize i = 0; i < n; i++) {
            u32 a = i >= d ? r[i - d] : 0, b = up ? up[i] : 0;
            r[i] = u8(r[i] + ((a + b) >> 1));
        }
        break;
    case 4:
        for (usize i = 0; i < n; i++) {
            i32 a = i >= d ? r[i - d] : 0, b = up ? up[i] : 0, c = (up && i >= d) ? up[i - d] : 0;
            i32 p = a + b - c;
            i32 pa = p > a ? p - a : a - p, pb = p > b ? p - b : b - p, pc = p > c ? p - c : c - p;
            i32 pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            r[i] = u8(r[i] + pred);
        }
        break;
    }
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
    const u64 limit = png_inflate_limit(expected);
    // The buffer grows with the data that really arrives, from a start the data could fill.
    const u64 initial = min(u64(idat.len) * 4 + 4096, limit);
    Vec<u8> raw;
    switch (zlib_decompress(idat, raw, usize(initial), usize(limit))) {
    case InflateStatus::Ok: break;
    case InflateStatus::Truncated: return fail(why, "image data ends early");
    case InflateStatus::OutputLimit: return fail(why, "more image data than the image holds");
    case InflateStatus::NoMemory: return fail(why, "out of memory");
    default: return fail(why, "corrupt image data");
    }
    if (raw.len() < expected) return fail(why, "image data ends early");

    Vec<u8> line;
    if (!line.try_reserve_exact(usize(info->width) * 4)) return fail(why, "out of memory");
    line.resize_uninit(usize(info->width) * 4);
    usize pos = 0;
    if (info->interlace == 0) {
        if (!unfilter_rows(raw.span(), pos, info->width, info->height, bpp)) return fail(why, "bad row filter");
        if (!convert_in_place(*info, raw, bpp, line)) return fail(why, "out of memory");
        img.pixels = move(raw);
    } else {
        usize bytes = usize(info->width) * info->height * 4;
        if (!img.pixels.try_reserve_exact(bytes)) return fail(why, "out of memory");
        img.pixels.resize_uninit(bytes);
        for (const Pass& pass : ADAM7) {
            u32 w, h;
            pass_size(*info, pass, &w, &h);
            usize first = pos;
            if (!unfilter_rows(raw.span(), pos, w, h, bpp)) return fail(why, "bad row filter");
            usize stride = w ? usize(row_bytes(w, bpp)) + 1 : 0;
            for (u32 j = 0; j < h; j++) {
                Bytes in(raw.data() + first + usize(j) * stride + 1, stride - 1);
                usize y = pass.y0 + usize(j) * pass.dy;
                convert_row(*info, in, w, img.pixels.data() + (y * info->width + pass.x0) * 4, usize(pass.dx) * 4);
            }
        }
    }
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
