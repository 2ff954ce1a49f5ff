/*
 * Decodes images with libpng and libjpeg and reads PNM reference files, giving tests pixels to
 * hold against the project's own decoder. Both library paths deliver 8-bit RGBA rows without
 * padding, and an error inside a library jumps back to the decode function, which returns an empty
 * image with ok unset. Compare then reduces two buffers to their largest and mean difference. The
 * rest writes PNG files chunk by chunk, to build inputs or to cut the image data of an existing
 * file into smaller pieces. The functions keep no state between calls.
 */
#include "brennik/tex_decode/image_oracles.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <jpeglib.h>

namespace image_oracles {

std::string fixture_dir() { return std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/images"; }

// A file that cannot be opened gives an empty vector and no error, which lets read_pnm report a
// missing reference as ok = false.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> fixtures(const std::string& prefix, const std::string& suffix) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(fixture_dir())) {
        std::string name = e.path().filename().string();
        // The length test has to come before the subtraction, which would wrap for a name shorter
        // than the suffix. Names with ".ref." are expected results and not inputs.
        if (name.rfind(prefix, 0) == 0 && name.size() >= suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 && name.find(".ref.") == std::string::npos)
            out.push_back(name);
    }
    // Directory order is unspecified; sorting makes test runs repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

// ------------------------------------------------------------------------------------ libpng

namespace {
// Read position over a borrowed buffer, which has to outlive the decode.
struct PngReader {
    const std::vector<uint8_t>* data;
    size_t pos;
};
void png_read_mem(png_structp p, png_bytep out, png_size_t n) {
    auto* r = static_cast<PngReader*>(png_get_io_ptr(p));
    // png_error does not return: it ends in png_fail and its jump, so the copy below never reads
    // past the data.
    if (r->pos + n > r->data->size()) png_error(p, "read past end");
    std::memcpy(out, r->data->data() + r->pos, n);
    r->pos += n;
}
// libpng requires that an error handler does not return, hence the jump to the setjmp in
// libpng_decode.
void png_fail(png_structp p, png_const_charp) { longjmp(png_jmpbuf(p), 1); }
void png_quiet(png_structp, png_const_charp) {}
}  // namespace

Image libpng_decode(const std::vector<uint8_t>& data) {
    Image img;
    png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
    png_infop info = png_create_info_struct(p);
    PngReader reader{&data, 0};
    std::vector<png_bytep> rows;
    // Has to be set before the first read, because any later libpng error lands here. A fresh
    // Image is returned so that a half-filled one cannot pass for a result.
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_read_struct(&p, &info, nullptr);
        return Image{};
    }
    png_set_read_fn(p, &reader, png_read_mem);
    // Our decoder does not check chunk CRCs; neither does the oracle, so both see the same data.
    png_set_crc_action(p, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_read_info(p, info);
    // Together these transforms turn every PNG colour type into 8-bit RGBA: palettes, low depths
    // and transparency are expanded, 16-bit samples keep only their high byte, and grey becomes
    // RGB. The filler adds an opaque alpha only where the image has none.
    png_set_expand(p);
    png_set_strip_16(p);
    png_set_gray_to_rgb(p);
    png_set_filler(p, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(p);
    // Applies the transforms to the info struct and must follow all of them; from here on a row
    // takes width x 4 bytes.
    png_read_update_info(p, info);
    img.width = png_get_image_width(p, info);
    img.height = png_get_image_height(p, info);
    img.rgba.resize(size_t(img.width) * img.height * 4);
    // The row pointers lead into img.rgba, so it must not be resized before the image is read.
    for (uint32_t y = 0; y < img.height; y++) rows.push_back(img.rgba.data() + size_t(y) * img.width * 4);
    png_read_image(p, rows.data());
    png_destroy_read_struct(&p, &info, nullptr);
    img.ok = true;
    return img;
}

// ------------------------------------------------------------------------------------ libjpeg

namespace {
// mgr has to stay the first member: libjpeg knows only its address, and jpeg_fail casts that back
// to the whole struct to find the jump buffer.
struct JpegErr {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};
void jpeg_fail(j_common_ptr c) { longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}
}  // namespace

Image libjpeg_decode(const std::vector<uint8_t>& data) {
    Image img;
    jpeg_decompress_struct d{};
    JpegErr err{};
    // Fills in the default handlers, so the two replacements have to come after it or they would
    // be overwritten.
    d.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_quiet;
    // Set before jpeg_create_decompress, which can itself fail. Destroying d is still fine then,
    // because it starts out zeroed.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        return Image{};
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, data.data(), data.size());
    jpeg_read_header(&d, TRUE);
    // An extension of libjpeg-turbo that writes an opaque alpha. It belongs between
    // jpeg_read_header, which sets the default output format, and jpeg_start_decompress, which
    // fixes it.
    d.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&d);
    img.width = d.output_width;
    img.height = d.output_height;
    img.rgba.resize(size_t(img.width) * img.height * 4);
    // jpeg_read_scanlines advances output_scanline, which both ends the loop and selects the next
    // row.
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = img.rgba.data() + size_t(d.output_scanline) * img.width * 4;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    img.ok = true;
    return img;
}

// ------------------------------------------------------------------------------------ PNM

Pnm read_pnm(const std::string& path) {
    Pnm pnm;
    std::vector<uint8_t> d = read_file(path);
    size_t pos = 0;
    // Returns the next header token after skipping whitespace and # comments, or an empty string
    // at the end of the data.
    auto field = [&]() {
        while (pos < d.size() && (isspace(d[pos]) || d[pos] == '#')) {
            if (d[pos] == '#') while (pos < d.size() && d[pos] != '\n') pos++;
            else pos++;
        }
        std::string s;
        while (pos < d.size() && !isspace(d[pos])) s += char(d[pos++]);
        return s;
    };
    std::string magic = field();
    if (magic != "P5" && magic != "P6") return pnm;
    pnm.channels = magic == "P6" ? 3 : 1;
    pnm.width = uint32_t(std::stoul(field()));
    pnm.height = uint32_t(std::stoul(field()));
    pnm.maxval = uint32_t(std::stoul(field()));
    // Exactly one whitespace byte separates maxval from the samples. Skipping more could swallow
    // samples that happen to equal a space or newline.
    pos++;
    size_t n = size_t(pnm.width) * pnm.height * pnm.channels;
    // Samples above 255 take two bytes, high byte first: 0x01 0x2C is 300.
    size_t bytes = pnm.maxval > 255 ? 2 : 1;
    if (d.size() < pos + n * bytes) return pnm;
    pnm.samples.resize(n);
    for (size_t i = 0; i < n; i++)
        pnm.samples[i] = bytes == 2 ? (uint32_t(d[pos + 2 * i]) << 8) | d[pos + 2 * i + 1] : d[pos + i];
    pnm.ok = true;
    return pnm;
}

Diff compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    Diff r;
    // 999 is beyond any real difference of 0 to 255, so a size mismatch fails every tolerance
    // below it. Two empty buffers fail too, or a pair of failed decodes would count as equal.
    if (a.size() != b.size() || a.empty()) return Diff{999, 999};
    double sum = 0;
    for (size_t i = 0; i < a.size(); i++) {
        int d = std::abs(int(a[i]) - int(b[i]));
        r.max = std::max(r.max, d);
        sum += d;
    }
    r.mean = sum / double(a.size());
    return r;
}

// ------------------------------------------------------------------------------------ PNG builder

namespace {
void put_chunk(std::vector<uint8_t>& out, const std::string& type, const uint8_t* body, size_t n) {
    uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), len, len + 4);
    // An index and not an iterator, since the inserts may move the buffer. It marks where the CRC
    // starts: type and body are covered, the length is not.
    size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), body, body + n);
    uint32_t crc = uint32_t(crc32(0, out.data() + start, uInt(out.size() - start)));
    uint8_t c[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    out.insert(out.end(), c, c + 4);
}
}  // namespace

// Rewrites a PNG with each IDAT chunk cut into at most the given number of pieces, which must not
// be 0. The joined image data stays the same, because a PNG's IDAT chunks form one stream.
std::vector<uint8_t> split_idat(const std::vector<uint8_t>& png, size_t parts) {
    std::vector<uint8_t> out(png.begin(), png.begin() + 8);
    size_t pos = 8;
    // 12 is the size of a chunk without its body: 4 bytes each for length, type and CRC.
    while (pos + 12 <= png.size()) {
        size_t n = (size_t(png[pos]) << 24) | (size_t(png[pos + 1]) << 16) | (size_t(png[pos + 2]) << 8) | png[pos + 3];
        std::string type(png.begin() + pos + 4, png.begin() + pos + 8);
        const uint8_t* body = png.data() + pos + 8;
        if (type == "IDAT") {
            // Rounds up, so 10 bytes in 3 parts become 4, 4 and 2. Small chunks can give fewer
            // parts: 5 bytes in 4 make 2, 2 and 1. An empty IDAT is dropped.
            size_t step = (n + parts - 1) / parts;
            for (size_t i = 0; i < n; i += step) put_chunk(out, type, body + i, std::min(step, n - i));
        } else {
            // The CRC is computed anew, so a wrong one in the input does not survive.
            put_chunk(out, type, body, n);
        }
        pos += 12 + n;
    }
    return out;
}

// Builds a PNG from scanlines that must already carry their filter bytes and packed samples, as
// raw is only compressed. The header fields are written unchecked, so a test can also build files
// that break the format.
std::vector<uint8_t> make_png(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour, uint8_t interlace,
                              const std::vector<uint8_t>& raw,
                              const std::vector<std::pair<std::string, std::vector<uint8_t>>>& before_idat,
                              bool with_iend) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto chunk = [&](const std::string& type, const std::vector<uint8_t>& body) {
        uint32_t n = uint32_t(body.size());
        uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
        out.insert(out.end(), len, len + 4);
        size_t start = out.size();
        out.insert(out.end(), type.begin(), type.end());
        out.insert(out.end(), body.begin(), body.end());
        uint32_t crc = uint32_t(crc32(0, out.data() + start, uInt(out.size() - start)));
        uint8_t c[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
        out.insert(out.end(), c, c + 4);
    };
    std::vector<uint8_t> ihdr = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w),
                                 uint8_t(h >> 24), uint8_t(h >> 16), uint8_t(h >> 8), uint8_t(h),
                                 depth, colour, 0, 0, interlace};
    chunk("IHDR", ihdr);
    for (auto& c : before_idat) chunk(c.first, c.second);
    // compressBound gives the worst-case size; compress2 then stores the real one in zn, and the
    // resize cuts off the unused tail.
    uLongf zn = compressBound(uLong(raw.size()));
    std::vector<uint8_t> z(zn);
    compress2(z.data(), &zn, raw.data(), uLong(raw.size()), 9);
    z.resize(zn);
    chunk("IDAT", z);
    if (with_iend) chunk("IEND", {});
    return out;
}

}  // namespace image_oracles
