// image-decode FILE OUT.pam [MAX_SIDE]: decodes one PNG or JPEG with the product's decoder
// (maximum side 16384 unless given) and writes its RGBA pixels as a PAM file. On failure it
// writes nothing, says why on stderr and exits 1.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brennik/tex_decode/decode.h"
#include "brennik/tex_decode/jpeg.h"
#include "brennik/tex_decode/png.h"
#include "support/test_host.h"

static int fail(const std::string& why) {
    std::fprintf(stderr, "image-decode: %s\n", why.c_str());
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) return fail("usage: image-decode FILE OUT.pam [MAX_SIDE]");
    unsigned long max_side = 16384;
    if (argc == 4) {
        char* end = nullptr;
        errno = 0;
        max_side = std::strtoul(argv[3], &end, 10);
        if (errno || !end || *end || argv[3][0] == '-' || max_side == 0 || max_side > 0xFFFFFFFFul)
            return fail(std::string("bad maximum side: ") + argv[3]);
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) return fail(std::string("cannot read ") + argv[1]);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    test_host::install();  // the product's memory comes through host cells
    base::Bytes bytes(data.data(), data.size());
    const char* kind = nullptr;
    switch (brennik::sniff_image(bytes)) {
    case brennik::ImageFormat::Png: kind = "PNG: "; break;
    case brennik::ImageFormat::Jpeg: kind = "JPEG: "; break;
    case brennik::ImageFormat::Unknown: return fail("neither a PNG nor a JPEG");
    }
    base::Str why;
    base::Option<brennik::RgbaImage> img = brennik::decode_image(bytes, unsigned(max_side), &why);
    if (!img) return fail(kind + std::string(why.ptr, why.len));

    std::string header = "P7\nWIDTH " + std::to_string(img->width) + "\nHEIGHT " + std::to_string(img->height) +
                         "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::string tmp = std::string(argv[2]) + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return fail(std::string("cannot write ") + argv[2]);
    bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
              std::fwrite(img->pixels.data(), 1, img->pixels.len(), f) == img->pixels.len();
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), argv[2]) != 0) {
        std::remove(tmp.c_str());
        return fail(std::string("cannot write ") + argv[2]);
    }
    return 0;
}
