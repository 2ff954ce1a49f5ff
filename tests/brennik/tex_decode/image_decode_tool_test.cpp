// The image-decode tool on every fixture: the PAM it writes holds the reference decoders' pixels
// (libpng exactly, libjpeg-turbo within the lossy tolerance of jpeg_test.cpp, dcmtk's .ref files),
// and a file it cannot decode leaves no output and exit status 1.
#ifdef QUARN_IMAGE_DECODE
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "brennik/tex_decode/image_oracles.h"

using namespace image_oracles;

namespace {

// A parsed PAM file. ok is set only when the header was accepted and the pixel data has exactly
// the size it calls for.
struct Pam {
    bool ok = false;
    uint32_t w = 0, h = 0;
    std::vector<uint8_t> rgba;
};

// Accepts only 8-bit RGBA PAM files and returns ok = false for other headers, or for an empty
// buffer from a missing file.
Pam read_pam(const std::string& path) {
    Pam p;
    std::vector<uint8_t> d = read_file(path);
    std::string s(d.begin(), d.end());
    size_t end = s.find("ENDHDR\n");
    if (s.rfind("P7\n", 0) != 0 || end == std::string::npos) return p;
    if (s.find("DEPTH 4\n") == std::string::npos || s.find("MAXVAL 255\n") == std::string::npos ||
        s.find("TUPLTYPE RGB_ALPHA\n") == std::string::npos)
        return p;
    p.w = uint32_t(std::stoul(s.substr(s.find("WIDTH ") + 6)));
    p.h = uint32_t(std::stoul(s.substr(s.find("HEIGHT ") + 7)));
    // The 7 skips "ENDHDR\n" itself, so the pixels start on the next byte.
    p.rgba.assign(d.begin() + end + 7, d.end());
    // Equality catches both missing and surplus bytes: 77 x 53 needs exactly 16324.
    p.ok = p.rgba.size() == size_t(p.w) * p.h * 4;
    return p;
}

// Runs the tool through the shell and returns its exit status, or -1 if it did not exit normally,
// so a crash is not taken for the expected status 1. The extra argument is left unquoted, so an
// empty one passes nothing.
int run_tool(const std::string& in, const std::string& out, const std::string& extra = "") {
    std::string cmd = std::string(QUARN_IMAGE_DECODE) + " '" + in + "' '" + out + "' " + extra + " 2>/dev/null";
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<uint8_t> ref_rgba(const Pnm& ref) {
    // Finds the bit depth of the samples: a maxval of 255 gives 8 and 4095 gives 12.
    uint32_t bits = 0;
    while ((1u << bits) <= ref.maxval) bits++;
    std::vector<uint8_t> out;
    for (size_t i = 0; i < size_t(ref.width) * ref.height; i++) {
        for (uint32_t c = 0; c < 3; c++) {
            uint32_t v = ref.samples[i * ref.channels + (ref.channels == 3 ? c : 0)];
            // Deep samples keep their top 8 bits: 4095 at 12 bits becomes 255. Shallow ones are
            // scaled with rounding: 8 of 15 becomes (2040 + 7) / 15 = 136.
            out.push_back(bits >= 8 ? uint8_t(v >> (bits - 8)) : uint8_t((v * 255 + ref.maxval / 2) / ref.maxval));
        }
        out.push_back(255);
    }
    return out;
}

TEST(ImageDecodeTool, EveryFixtureGivesTheReferencePixels) {
    // The process id keeps test processes running at the same time out of each other's files.
    std::string dir = std::filesystem::temp_directory_path() / ("image_decode_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    size_t checked = 0;
    std::vector<std::string> names = fixtures("png_", ".png");
    for (auto& n : fixtures("jpeg_", ".jpg")) names.push_back(n);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::string in = fixture_dir() + "/" + name, out = dir + "/" + name + ".pam";
        int rc = run_tool(in, out);
        // Arithmetic-coded JPEGs are expected to be refused, so they have no pixels to compare and
        // do not count as checked.
        if (name.find("arithmetic") != std::string::npos) {
            EXPECT_EQ(rc, 1);
            EXPECT_FALSE(std::filesystem::exists(out));
            continue;
        }
        ASSERT_EQ(rc, 0);
        Pam pam = read_pam(out);
        ASSERT_TRUE(pam.ok);
        std::string stem = name.substr(0, name.size() - 4);
        // A stored reference wins over the library decoders; the grey .pgm is tried first, then
        // the colour .ppm.
        Pnm ref = read_pnm(fixture_dir() + "/" + stem + ".ref.pgm");
        if (!ref.ok) ref = read_pnm(fixture_dir() + "/" + stem + ".ref.ppm");
        std::vector<uint8_t> want;
        int tolerance = 0;
        if (ref.ok) {
            want = ref_rgba(ref);
            tolerance = name.find("lossless") != std::string::npos ? 0 : 3;
        } else if (name.rfind("png_", 0) == 0) {
            want = libpng_decode(read_file(in)).rgba;
        } else {
            want = libjpeg_decode(read_file(in)).rgba;
            // Lossy JPEG decoders may round differently, so a difference of 3 per sample is
            // accepted here. PNG stays at 0.
            tolerance = 3;
        }
        EXPECT_LE(compare(pam.rgba, want).max, tolerance);
        checked++;
    }
    // Guards against a loop that passes because it found few or no fixtures.
    EXPECT_GE(checked, 80u);

    // Not an image, a missing file, a bad maximum side: exit 1 and no output.
    std::string text = dir + "/not_an_image.txt";
    std::FILE* f = std::fopen(text.c_str(), "wb");
    std::fputs("hello", f);
    std::fclose(f);
    EXPECT_EQ(run_tool(text, dir + "/a.pam"), 1);
    EXPECT_EQ(run_tool(dir + "/missing.png", dir + "/b.pam"), 1);
    // The PNG itself is good, so only the maximum side of 0 can cause the failure.
    EXPECT_EQ(run_tool(fixture_dir() + "/png_rgb8.png", dir + "/c.pam", "0"), 1);
    for (const char* n : {"a.pam", "b.pam", "c.pam"}) EXPECT_FALSE(std::filesystem::exists(dir + "/" + n)) << n;

    // MAX_SIDE shrinks: the 77 x 53 JPEG to 16 x 11.
    ASSERT_EQ(run_tool(fixture_dir() + "/jpeg_baseline_420.jpg", dir + "/d.pam", "16"), 0);
    Pam small = read_pam(dir + "/d.pam");
    EXPECT_EQ(small.w, 16u);
    // (53 x 16 + 38) / 77 = 886 / 77, which is 11 in whole numbers.
    EXPECT_EQ(small.h, 11u);
    std::filesystem::remove_all(dir);
}

}  // namespace
#endif
