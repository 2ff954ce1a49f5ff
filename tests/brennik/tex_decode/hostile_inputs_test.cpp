// The table of hostile inputs: every file tools/make_hostile_inputs.py wrote into the corpora
// (one or more for each fault mended), and every image and model fixture cut at each sixteenth of
// its length. Each input either decodes or fails with a stated reason, within a memory budget of
// 16 MiB plus 1100 bytes for each byte of input (DEFLATE's own ratio is 1032), never more; the
// asan build runs the same table under the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "brennik/tex_decode/decode.h"
#include "brennik/tex_decode/image_oracles.h"
#include "quarn/glb/glb.h"
#include "support/test_host.h"

namespace {

using base::Bytes;

struct Input {
    std::string name;
    std::vector<uint8_t> bytes;
};

std::vector<Input> inputs_of(const std::string& dir, const std::vector<std::string>& prefixes, bool cuts) {
    std::vector<Input> out;
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& p : files) {
        std::string name = p.filename().string();
        bool wanted = false;
        for (const std::string& pre : prefixes) wanted = wanted || name.rfind(pre, 0) == 0;
        if (!wanted || std::filesystem::is_directory(p)) continue;
        std::vector<uint8_t> data = image_oracles::read_file(p.string());
        if (!cuts) {
            out.push_back({name, data});
            continue;
        }
        for (size_t k = 1; k < 16; k++) {
            size_t n = data.size() * k / 16;
            out.push_back({name + " cut at " + std::to_string(k) + "/16", std::vector<uint8_t>(data.begin(), data.begin() + n)});
        }
    }
    return out;
}

uint64_t budget_for(size_t bytes) { return (16u << 20) + 1100 * uint64_t(bytes); }

class HostileInputs : public ::testing::Test {
protected:
    void SetUp() override { test_host::install(); }
    void TearDown() override { test_host::set_alloc_budget(~uint64_t(0)); }
};

TEST_F(HostileInputs, ImagesDecodeOrFailWithAReasonWithinTheirBudget) {
    const std::string src = QUARN_SOURCE_DIR;
    std::vector<Input> all = inputs_of(src + "/fuzz/corpus/png", {"hostile_", "large_"}, false);
    for (auto& i : inputs_of(src + "/fuzz/corpus/jpeg", {"hostile_", "large_"}, false)) all.push_back(std::move(i));
    for (auto& i : inputs_of(image_oracles::fixture_dir(), {"png_", "jpeg_"}, true)) all.push_back(std::move(i));
    ASSERT_GT(all.size(), 1000u);
    for (const Input& in : all) {
        test_host::set_alloc_budget(test_host::live_bytes() + budget_for(in.bytes.size()));
        base::Str why;
        auto img = brennik::decode_image(Bytes(in.bytes.data(), in.bytes.size()), 504, &why);
        EXPECT_FALSE(test_host::went_over_budget()) << in.name;
        if (img) {
            EXPECT_LE(std::max(img->width, img->height), 504u) << in.name;
            EXPECT_EQ(img->pixels.len(), size_t(img->width) * img->height * 4) << in.name;
        } else {
            EXPECT_GT(why.len, 0u) << in.name;
            EXPECT_NE(std::string(why.ptr, why.len), "out of memory") << in.name;
        }
    }
}

TEST_F(HostileInputs, ModelsReadOrFailWithAnErrorWithinTheirBudget) {
    const std::string src = QUARN_SOURCE_DIR;
    std::vector<Input> all = inputs_of(src + "/fuzz/corpus/glb", {"hostile_"}, false);
    for (auto& i : inputs_of(src + "/tests/fixtures/glb", {""}, true)) all.push_back(std::move(i));
    ASSERT_GT(all.size(), 100u);
    for (const Input& in : all) {
        test_host::set_alloc_budget(test_host::live_bytes() + budget_for(in.bytes.size()));
        auto r = quarn::read_glb(Bytes(in.bytes.data(), in.bytes.size()));
        EXPECT_FALSE(test_host::went_over_budget()) << in.name;
        if (r.is_err()) EXPECT_GT(quarn::glb_error_text(r.error()).len, 0u) << in.name;
    }
}

}  // namespace
