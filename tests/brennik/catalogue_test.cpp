/*
 * Tests how GLB models are listed, found on disk, converted and cached, with game folder and
 * texture creation replaced by in-memory fakes. A load goes through the file callbacks, which
 * reach the current test's folder by one global pointer, and through a texture callback that
 * records what it was given. The tests then compare read counts, texture names, cache entries and
 * log lines. Textures take their names from one running counter, so the order of loads within a
 * test decides the expected names.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "brennik/catalogue.h"
#include "support/test_host.h"

using namespace brennik;

namespace {

// Copies by length, so the source needs no terminating zero.
std::string s(base::Str x) { return std::string(x.ptr, x.len); }

// A .glb of one triangle, with an optional material (no image) so that textures follow.
std::vector<uint8_t> triangle_glb(bool with_material) {
    std::string json =
        R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":36}],)"
        R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3"}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0})";
    // The text so far leaves the primitive's object open, so both branches have to close it along
    // with its mesh and the meshes array; only the first adds a materials array.
    json += with_material ? R"(,"material":0}]}],"materials":[{"pbrMetallicRoughness":{"baseColorFactor":[1,0,0,1]}}],)"
                          : R"(}]}],)";
    json += R"("nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}]})";
    while (json.size() % 4) json += ' ';
    // Nine floats of 4 bytes make the 36 bytes that the buffer, the buffer view and the binary
    // chunk all declare. Change one and the others must follow.
    const float pos[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::vector<uint8_t> out;
    // Writes the low byte first whatever the host's byte order: 36 becomes the bytes 36, 0, 0, 0.
    auto u32le = [&](uint32_t v) { for (int i = 0; i < 4; i++) out.push_back(uint8_t(v >> (8 * i))); };
    u32le(0x46546C67);
    u32le(2);
    // Total length: the 12-byte file header, then an 8-byte chunk header before the JSON and
    // another before the 36 bytes of positions. The JSON size is taken after padding, so the
    // padding spaces count.
    u32le(uint32_t(12 + 8 + json.size() + 8 + 36));
    u32le(uint32_t(json.size()));
    u32le(0x4E4F534A);
    out.insert(out.end(), json.begin(), json.end());
    u32le(36);
    u32le(0x004E4942);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pos);
    out.insert(out.end(), p, p + 36);
    return out;
}

// The prefix keeps an absolute path apart from a relative one with the same text, as "C:\m\x.glb"
// can be tried both ways.
std::string key_of(base::Str path, bool absolute) { return (absolute ? "abs:" : "") + s(path); }
// Windows finds files ignoring case.
std::string lower(std::string x) {
    for (char& c : x) c = char(std::tolower(static_cast<unsigned char>(c)));
    return x;
}
// Two names differing only in case are the same key, so a file stored as Rifle.GLB is also found
// as rifle.glb.
struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const { return lower(a) < lower(b); }
};

// A game folder in memory: file paths (relative ones as given, absolute ones with "abs:") with
// their bytes and stamps, and folder listings.
struct FakeFolder {
    // The stamp is set by hand and need not agree with the number of bytes, which lets a test
    // "touch" a file without changing it.
    struct File { std::vector<uint8_t> bytes; FileStamp stamp; };
    std::map<std::string, File, NoCase> files;
    std::map<std::string, std::vector<std::pair<std::string, bool>>> listings;
    std::vector<std::string> existence_checks;
    // Counts only reads that found their file, so an unchanged count after a load means the cache
    // answered.
    int reads = 0;
    bool stamps_available = true;
};
// The callbacks below capture nothing and get their state from here, so it must point to a live
// folder before any of them runs.
FakeFolder* g_folder = nullptr;


const ModelFiles FAKE_FILES{
    [](base::Str folder) {
        base::Vec<DirEntry> out;
        // Indexing gives an empty listing for a folder the test never set up. Unlike file names,
        // folder names must match in case here.
        for (auto& [name, dir] : g_folder->listings[s(folder)]) out.push(DirEntry{base::String(name.c_str()), dir});
        return out;
    },
    [](base::Str path, bool absolute) {
        // Recorded before the lookup, so failed checks appear too and a test can see the exact
        // search order.
        g_folder->existence_checks.push_back(key_of(path, absolute));
        return g_folder->files.count(key_of(path, absolute)) > 0;
    },
    [](base::Str path, bool absolute) {
        auto it = g_folder->files.find(key_of(path, absolute));
        // A missing file and switched-off stamps look alike to the caller: both give {0, 0}.
        if (!g_folder->stamps_available || it == g_folder->files.end()) return FileStamp{0, 0};
        return it->second.stamp;
    },
    [](base::Str path, bool absolute, base::u64 limit) -> base::Option<base::Vec<uint8_t>> {
        auto it = g_folder->files.find(key_of(path, absolute));
        if (it == g_folder->files.end()) return base::None;
        g_folder->reads++;
        base::Vec<uint8_t> v;
        // Stops at the limit without reporting an error, so a longer file comes back cut short.
        for (size_t i = 0; i < it->second.bytes.size() && i < limit; i++) v.push(it->second.bytes[i]);
        return v;
    },
};

struct Created { std::string name; uint32_t w, h; std::vector<uint8_t> px; };
struct FakeGame {
    std::vector<Created> created;
    std::string refuse_prefix;  // names starting with it are refused
};

base::Result<ModelTexture, quarn::Error> fake_create(void* ctx, base::Str name, uint32_t w, uint32_t h, base::Bytes px) {
    auto* g = static_cast<FakeGame*>(ctx);
    // An empty prefix would match every name, hence the first test. With rfind starting at 0, only
    // a match at the very beginning counts.
    if (!g->refuse_prefix.empty() && s(name).rfind(g->refuse_prefix, 0) == 0) {
        return base::err(quarn::Error::refused("the game did not take the texture"));
    }
    g->created.push_back({s(name), w, h, std::vector<uint8_t>(px.begin(), px.end())});
    // The size is read after the push, so the first texture gets 1 and no accepted texture gets 0.
    return ModelTexture{g->created.size(), int32_t(g->created.size())};
}

std::vector<std::string> names(const base::Vec<base::String>& v) {
    std::vector<std::string> out;
    for (auto& x : v) out.push_back(s(x));
    return out;
}

// GoogleTest builds a new fixture for each test, so folder, game, cache and counter start fresh
// and the first texture number is 1 each time.
class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        test_host::install();
        g_folder = &folder;
        maker = TextureMaker{&game, fake_create};
    }
    // The folder is a member and dies with the fixture; clearing the pointer keeps it from
    // dangling between tests.
    void TearDown() override { g_folder = nullptr; }
    ModelLoad load(const char* name) { return load_converted_model(FAKE_FILES, maker, cache, next_number, name); }
    bool logged(const std::string& text) {
        for (auto& l : test_host::debug_lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    FakeFolder folder;
    FakeGame game;
    TextureMaker maker{};
    ConversionCache cache;
    uint32_t next_number = 1;
};

}  // namespace

TEST_F(Catalogue, ListingRules) {
    folder.listings["mods\\weapon_models"] = {
        {"Gun.glb", false}, {"zeta.GLB", false}, {"notes.glb.txt", false}, {"folder.glb", true},
        {".glb", false},    {"glb", false},      {"Alpha.glb", false},
    };
    folder.listings["mods\\models"] = {{"gun.GLB", false}, {"beta.glb", false}, {"ALPHA.GLB", false}};
    base::Vec<base::String> files;
    // The first folder gives Gun, zeta, .glb and Alpha; a directory, a wrong ending and a name
    // without the dot drop out. The second adds only beta, as its other two clash when case is
    // ignored: 4 + 1 = 5.
    EXPECT_EQ(scan_glb_files(FAKE_FILES, files), 5u);
    // The first folder wins a clash; case stays as on disk; sorted by lower-cased bytes.
    EXPECT_EQ(names(files), (std::vector<std::string>{".glb", "Alpha.glb", "beta.glb", "Gun.glb", "zeta.GLB"}));
    EXPECT_TRUE(logged("brennik: scanned weapon_models/ -> 5 .glb file(s)"));
}

TEST_F(Catalogue, PathCandidates) {
    // Slashes become backslashes. A drive letter followed by a slash puts an absolute candidate
    // first, while "C:x.glb" without one gets only the relative four. An empty name has no
    // candidates.
    struct Case { const char* name; std::vector<std::string> want; } cases[] = {
        {"sub/a.glb",
         {"mods\\weapon_models\\sub\\a.glb", "mods\\models\\sub\\a.glb", "weapon_models\\sub\\a.glb", "sub\\a.glb"}},
        {"C:/m/x.glb",
         {"abs:C:\\m\\x.glb", "mods\\weapon_models\\C:\\m\\x.glb", "mods\\models\\C:\\m\\x.glb",
          "weapon_models\\C:\\m\\x.glb", "C:\\m\\x.glb"}},
        {"C:x.glb", {"mods\\weapon_models\\C:x.glb", "mods\\models\\C:x.glb", "weapon_models\\C:x.glb", "C:x.glb"}},
        {"", {}},
    };
    for (auto& c : cases) {
        std::vector<std::string> got;
        for (auto& p : model_path_candidates(c.name)) got.push_back(key_of(p.path, p.absolute));
        EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_EQ(s(model_cache_key("  Rifle.GLB\t")), "rifle.glb");
}

TEST_F(Catalogue, ConvertsOnceAndAgainWhenTouched) {
    folder.files["mods\\weapon_models\\Rifle.GLB"] = {triangle_glb(true), {1000, 77}};
    ModelLoad r = load("  Rifle.GLB ");
    ASSERT_EQ(r.kind, ModelLoadKind::Ready);
    EXPECT_EQ(s(r.text), "rifle.glb");
    EXPECT_EQ(folder.reads, 1);
    ASSERT_EQ(cache.len(), 1u);
    // Later checks call find again instead of keeping this pointer across a load that replaces the
    // entry.
    const CachedModel* e = cache.find("rifle.glb");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->model().positions.len(), 3u);
    EXPECT_TRUE(e->diffuse && e->flat);
    EXPECT_FALSE(e->normal);
    // The diffuse (4 x 4 of the factor, as it is) and the flat normal, numbered in order.
    ASSERT_EQ(game.created.size(), 2u);
    EXPECT_EQ(game.created[0].name, "brnk_d_1");
    EXPECT_EQ(game.created[0].px[0], 255);
    EXPECT_EQ(game.created[1].name, "brnk_f_2");
    EXPECT_EQ(game.created[1].w, 4u);
    // By the sRGB formula a linear value near one half encodes to about 0.737, and 0.737 x 255
    // rounds to 188.
    EXPECT_EQ(game.created[1].px[0], 188);  // went through the sRGB encoding
    EXPECT_EQ(next_number, 3u);
    // The log quotes the name as it was passed, spaces included, while the key is trimmed and
    // lower-cased. The diffuse comes from the colour factor, so it is true with 0 decoded images.
    EXPECT_TRUE(logged("brennik: cached '  Rifle.GLB ' (3 verts, 1 tris, 1 mat(s), 0 decoded tex, diffuse=true, normal=false)"));

    // Same size and time, even under another spelling: a cache hit, nothing read or created.
    EXPECT_EQ(load("rifle.glb").kind, ModelLoadKind::Ready);
    EXPECT_EQ(folder.reads, 1);
    EXPECT_EQ(game.created.size(), 2u);

    // Touched: converted again, under the next numbers, replacing the entry.
    folder.files["mods\\weapon_models\\Rifle.GLB"].stamp.last_write = 78;
    EXPECT_EQ(load("Rifle.GLB").kind, ModelLoadKind::Ready);
    EXPECT_EQ(folder.reads, 2);
    ASSERT_EQ(game.created.size(), 4u);
    EXPECT_EQ(game.created[2].name, "brnk_d_3");
    EXPECT_EQ(cache.len(), 1u);
    EXPECT_EQ(cache.find("rifle.glb")->stamp.last_write, 78u);

    // A broken file afterwards: ParseFailed with the reader's message, the old entry stays.
    folder.files["mods\\weapon_models\\Rifle.GLB"] = {{'x', 'y'}, {2, 79}};
    ModelLoad bad = load("Rifle.GLB");
    EXPECT_EQ(bad.kind, ModelLoadKind::ParseFailed);
    EXPECT_EQ(s(bad.text), "GLB data is truncated");
    EXPECT_TRUE(logged("brennik: failed to parse 'Rifle.GLB': GLB data is truncated"));
    EXPECT_EQ(cache.find("rifle.glb")->stamp.last_write, 78u);
}

TEST_F(Catalogue, PathResolutionOrderAndMissing) {
    folder.files["mods\\models\\sub\\a.glb"] = {triangle_glb(false), {5, 5}};
    // These two bytes are no model, so Ready also proves that the earlier candidate was used.
    folder.files["sub\\a.glb"] = {{'n', 'o'}, {5, 5}};
    EXPECT_EQ(load("sub/a.glb").kind, ModelLoadKind::Ready);
    EXPECT_EQ(folder.existence_checks,
              (std::vector<std::string>{"mods\\weapon_models\\sub\\a.glb", "mods\\models\\sub\\a.glb"}));

    // An absolute name that does not exist falls through to the relative candidates.
    folder.existence_checks.clear();
    // Stored without the "abs:" mark, so the absolute check fails first and the load has to go on
    // to the weapon_models candidate.
    folder.files["mods\\weapon_models\\D:\\x.glb"] = {triangle_glb(false), {1, 1}};
    EXPECT_EQ(load("D:\\x.glb").kind, ModelLoadKind::Ready);
    EXPECT_EQ(folder.existence_checks.front(), "abs:D:\\x.glb");

    ModelLoad missing = load(" nothing.glb");
    EXPECT_EQ(missing.kind, ModelLoadKind::Missing);
    EXPECT_EQ(s(missing.text), " nothing.glb");
    // Nothing is left of this name after trimming, so there is no path to try.
    EXPECT_EQ(load("   ").kind, ModelLoadKind::Missing);
}

TEST_F(Catalogue, TexturesTheGameRefusesAreLeftOut) {
    // No material: no images, but the flat texture is still made; a refused diffuse is logged.
    folder.files["mods\\weapon_models\\plain.glb"] = {triangle_glb(false), {1, 1}};
    ASSERT_EQ(load("plain.glb").kind, ModelLoadKind::Ready);
    const CachedModel* plain = cache.find("plain.glb");
    EXPECT_FALSE(plain->diffuse);
    EXPECT_TRUE(plain->flat);
    EXPECT_TRUE(logged("diffuse=false, normal=false)"));

    game.refuse_prefix = "brnk_d";
    folder.files["mods\\weapon_models\\red.glb"] = {triangle_glb(true), {1, 1}};
    ASSERT_EQ(load("red.glb").kind, ModelLoadKind::Ready);
    EXPECT_FALSE(cache.find("red.glb")->diffuse);
    EXPECT_TRUE(logged("brennik: create diffuse texture failed: the game refused: the game did not take the texture"));
    // The refused name still used its number.
    EXPECT_EQ(game.created.back().name, "brnk_f_3");
}

TEST_F(Catalogue, WithoutStampsEveryLaterCallIsAHit) {
    folder.stamps_available = false;
    folder.files["mods\\weapon_models\\a.glb"] = {triangle_glb(false), {9, 9}};
    EXPECT_EQ(load("a.glb").kind, ModelLoadKind::Ready);
    // The new stamp stays hidden, since the fake still answers {0, 0} as it did on the first load.
    // The cache sees no change and the file is read once.
    folder.files["mods\\weapon_models\\a.glb"].stamp = {10, 10};
    EXPECT_EQ(load("a.glb").kind, ModelLoadKind::Ready);
    EXPECT_EQ(folder.reads, 1);
}

TEST_F(Catalogue, FileCutAtTheReadLimit) {
    std::vector<uint8_t> big = triangle_glb(false);
    uint32_t declared = uint32_t(GLB_READ_LIMIT + 16);
    // Overwrites the total length, which follows two 4-byte words and so starts at byte 8. The
    // read stops at the limit, 16 bytes short of this declared size, and that gap is what makes
    // the data truncated.
    std::memcpy(&big[8], &declared, 4);
    big.resize(GLB_READ_LIMIT + 16, 0);
    folder.files["mods\\weapon_models\\big.glb"] = {big, {1, 1}};
    ModelLoad r = load("big.glb");
    EXPECT_EQ(r.kind, ModelLoadKind::ParseFailed);
    EXPECT_EQ(s(r.text), "GLB data is truncated");
}

TEST(ConversionCacheOrder, KeysStaySortedAndReplace) {
    test_host::install();
    ConversionCache c;
    // Keys go in out of order and "a.glb" twice: four puts must leave three entries, sorted a, m,
    // z.
    for (const char* k : {"m.glb", "a.glb", "z.glb", "a.glb"}) {
        CachedModel e;
        e.key = base::String(k);
        c.put(std::move(e));
    }
    ASSERT_EQ(c.len(), 3u);
    EXPECT_EQ(s(c.entries()[0].key), "a.glb");
    EXPECT_EQ(s(c.entries()[2].key), "z.glb");
    EXPECT_EQ(c.find("q.glb"), nullptr);
}
