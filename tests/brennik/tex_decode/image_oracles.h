// Reference decoders for the image tests: libpng and libjpeg-turbo decode the same bytes to RGBA8
// (16-bit samples keep their high byte, as ours do), and readers for the fixtures' .ref PNM files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace image_oracles {

struct Image {
    bool ok = false;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

std::string fixture_dir();
std::vector<uint8_t> read_file(const std::string& path);
std::vector<std::string> fixtures(const std::string& prefix, const std::string& suffix);

Image libpng_decode(const std::vector<uint8_t>& data);
Image libjpeg_decode(const std::vector<uint8_t>& data);

// A binary PGM/PPM with any maxval; samples in file order.
struct Pnm {
    bool ok = false;
    uint32_t width = 0, height = 0, channels = 0, maxval = 0;
    std::vector<uint32_t> samples;
};
Pnm read_pnm(const std::string& path);

// Largest per-channel difference and the mean absolute difference over R, G, B, A.
struct Diff { int max = 0; double mean = 0; };
Diff compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// A PNG of the given chunks around zlib-compressed `raw` scanlines (CRCs computed).
std::vector<uint8_t> make_png(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour, uint8_t interlace,
                              const std::vector<uint8_t>& raw,
                              const std::vector<std::pair<std::string, std::vector<uint8_t>>>& before_idat = {},
                              bool with_iend = true);

// The same PNG with its IDAT data spread over `parts` chunks.
std::vector<uint8_t> split_idat(const std::vector<uint8_t>& png, size_t parts);

}  // namespace image_oracles
