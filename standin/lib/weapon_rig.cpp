// The weapon-install rig (see weapon_rig.h). Files are written from the formats of
// the glTF binary container, PNG and zlib, never with the DLL's code.
#include "lib/weapon_rig.h"

#include <windows.h>

#include <cstring>

#include "game/game.h"
#include "host/host.h"
#include "host/imports.h"
#include "lib/scenario.h"
#include "game/weapons.h"

namespace standin {

// Builds PNG and GLB files in memory, writes them with the mapping file under the game folder, and
// plants stub routines at fixed places in the game. Pixel data runs from rig_checker_pixels
// through rig_checker_png into rig_quad_glb, whose buffer rig_glb wraps, and rig_write_mods puts
// the result on disk. The planted text hash adds to this recorder, so a scenario can see which
// texts were looked up. Progress is read from the log alone: rig_frames_until runs frames and
// counts matching lines between batches.
Recorder<std::string> rig_hashed_texts;

namespace {

// ---- the measured build's places ----
constexpr uint64_t PLAYER_GLOBAL = 0xAB56E38;
constexpr uint64_t TEXT_HASH = 0x4F66800;
constexpr uint64_t PARAM_TEXTURE = 0x4EE12A0, SET_GROUP_TEXTURE = 0x293E90, ADD_REF = 0xE9BE0, RELEASE_REF = 0x108700,
                   RESTORE_PARAM = 0x4F66840;
// The first argument is ignored, so a caller's seed has no effect on the hash. A null text is
// recorded and hashed as an empty one.
uint32_t text_hash(uint32_t, const char* text) {
    std::string t = text ? text : "";
    rig_hashed_texts.add(t);
    return joaat_lower(t);
}
uint64_t no_texture(uint64_t, uint64_t) { return 0; }
// One stub serves four routines with differing arguments: under the x64 Windows calling convention
// the caller cleans up, so arguments it never declares do no harm.
void nothing() {}

// Bitwise, reflected CRC-32. `0 - (c & 1)` is all ones when the low bit is set and zero otherwise,
// so the polynomial is mixed in without a branch.
uint32_t crc32(const std::string& bytes) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
    }
    return ~c;
}
// Most significant byte first, as PNG fields and the zlib checksum need: 0x01020304 goes out as 01
// 02 03 04.
void be32(std::string& out, uint32_t v) {
    for (int i = 3; i >= 0; i--) out += char(v >> (8 * i));
}
// Least significant byte first, the order of the glTF container.
void le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out += char(v >> (8 * i));
}

}  // namespace

std::vector<uint8_t> rig_checker_pixels(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            // The corner pixel (0, 0) has an even sum and is white; a 2 x 2 picture reads white,
            // colour, colour, white.
            bool on = (x + y) & 1;
            px.insert(px.end(), {uint8_t(on ? r : 255), uint8_t(on ? g : 255), uint8_t(on ? b : 255), 255});
        }
    return px;
}

std::string rig_checker_png(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px = rig_checker_pixels(w, h, r, g, b);
    std::string raw;
    for (uint32_t y = 0; y < h; y++) {
        raw += char(0);  // filter type None
        raw.append(reinterpret_cast<const char*>(px.data() + 4ull * w * y), 4ull * w);
    }
    // A stored block's length has 16 bits. The raw size is h * (4w + 1), so 127 x 127 (64,643
    // bytes) fits and 128 x 128 (65,664) aborts.
    if (raw.size() > 0xFFFF) abort();  // one stored block
    // Adler-32 over the uncompressed rows, filter bytes included. It starts from 1 and not 0, and
    // covers neither the zlib header nor the block header.
    uint32_t s1 = 1, s2 = 0;
    for (unsigned char c : raw) s1 = (s1 + c) % 65521, s2 = (s2 + s1) % 65521;
    std::string z = "\x78\x01";
    z += char(1);  // final stored block
    // Length low byte first, then its complement, which a decoder compares. A 2 x 2 picture has 18
    // raw bytes: 12 00 ED FF.
    z += char(raw.size() & 0xFF), z += char(raw.size() >> 8);
    z += char(~raw.size() & 0xFF), z += char((~raw.size() >> 8) & 0xFF);
    z += raw;
    be32(z, (s2 << 16) | s1);
    // The length counts the data alone, while the CRC covers the type and the data; mixing these
    // up makes readers reject the chunk.
    auto chunk = [](std::string& out, const char* type, const std::string& data) {
        be32(out, uint32_t(data.size()));
        std::string t = std::string(type, 4) + data;
        out += t;
        be32(out, crc32(t));
    };
    std::string png = "\x89PNG\r\n\x1A\n";
    std::string ihdr;
    be32(ihdr, w), be32(ihdr, h);
    // Bit depth 8, colour type 6 (RGBA), then compression, filter method and interlace, all 0.
    ihdr += char(8), ihdr += char(6), ihdr += char(0), ihdr += char(0), ihdr += char(0);
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", "");
    return png;
}

// Lays out positions, uvs, indices and the image one after another and notes each start for the
// JSON. One quad gives 48 bytes of positions, uvs at 48, indices at 80 and the image at 92.
std::string rig_quad_glb(const std::string& png, int quads) {
    std::string bin;
    auto f32 = [&](float v) { bin.append(reinterpret_cast<const char*>(&v), 4); };
    int verts = 4 * quads;
    for (int q = 0; q < quads; q++) {
        float x = 0.05f * q;
        const float p[4][3] = {{x, 0, 0}, {x + 0.04f, 0, 0}, {x + 0.04f, 0, 0.03f}, {x, 0, 0.03f}};
        for (auto& v : p) f32(v[0]), f32(v[1]), f32(v[2]);
    }
    size_t uv_at = bin.size();
    for (int q = 0; q < quads; q++)
        for (float v : {0.f, 0.f, 1.f, 0.f, 1.f, 1.f, 0.f, 1.f}) f32(v);
    size_t idx_at = bin.size();
    for (int q = 0; q < quads; q++)
        for (uint16_t i : {0, 1, 2, 0, 2, 3}) {
            // Each quad has its own four vertices, so the second quad's indices are 4 5 6 4 6 7.
            uint16_t v = uint16_t(4 * q + i);
            bin.append(reinterpret_cast<const char*>(&v), 2);
        }
    while (bin.size() % 4) bin += char(0);
    size_t img_at = bin.size();
    bin += png;
    size_t img_len = png.size();
    while (bin.size() % 4) bin += char(0);
    std::string views = strf(
        R"({"buffer":0,"byteOffset":0,"byteLength":%zu},{"buffer":0,"byteOffset":%zu,"byteLength":%zu},)"
        R"({"buffer":0,"byteOffset":%zu,"byteLength":%d})",
        uv_at, uv_at, idx_at - uv_at, idx_at, 12 * quads);
    std::string material = R"({"pbrMetallicRoughness":{"baseColorFactor":[0.8,0.2,0.2,1]}})";
    std::string images;
    if (!png.empty()) {
        // This must stay the fourth view: the image names it by index 3, and the accessors name
        // the first three by position.
        views += strf(R"(,{"buffer":0,"byteOffset":%zu,"byteLength":%zu})", img_at, img_len);
        images = R"("images":[{"bufferView":3,"mimeType":"image/png"}],"textures":[{"source":0}],)";
        material = R"({"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}})";
    }
    // The buffer's length is taken after the last padding, so it equals the BIN chunk that rig_glb
    // writes.
    std::string json = strf(
        R"({"asset":{"version":"2.0"},"buffers":[{"byteLength":%zu}],"bufferViews":[%s],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":%d,"type":"VEC3"},)"
        R"({"bufferView":1,"componentType":5126,"count":%d,"type":"VEC2"},)"
        R"({"bufferView":2,"componentType":5123,"count":%d,"type":"SCALAR"}],%s)"
        R"("materials":[%s],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"TEXCOORD_0":1},"indices":2,"material":0}]}],)"
        R"("nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}]})",
        bin.size(), views.c_str(), verts, verts, 6 * quads, images.c_str(), material.c_str());
    return rig_glb(json, bin);
}

// Padding comes first because both the chunk length and the total count it. With 100 bytes of JSON
// and 92 of data the total is 12 + 8 + 100 + 8 + 92 = 220.
std::string rig_glb(std::string json, const std::string& bin) {
    while (json.size() % 4) json += ' ';
    std::string out;
    le32(out, 0x46546C67);  // "glTF"
    le32(out, 2);
    le32(out, uint32_t(12 + 8 + json.size() + 8 + bin.size()));
    le32(out, uint32_t(json.size()));
    le32(out, 0x4E4F534A);  // "JSON"
    out += json;
    le32(out, uint32_t(bin.size()));
    le32(out, 0x004E4942);  // "BIN\0"
    out += bin;
    return out;
}

// The file must exist already; a missing one gives false and is not created.
bool rig_touch(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    FILETIME t;
    bool ok = GetFileTime(h, nullptr, nullptr, &t);
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    // FILETIME counts 100 ns units, so this is 3,600 seconds. Adding in 64 bits carries from the
    // low half into the high one.
    v.QuadPart += 36000000000ull;
    t.dwLowDateTime = v.LowPart;
    t.dwHighDateTime = v.HighPart;
    ok = ok && SetFileTime(h, nullptr, nullptr, &t);
    CloseHandle(h);
    return ok;
}

// Widens the name byte by byte, which keeps ASCII names intact but does not decode UTF-8.
std::wstring rig_model_path(const std::string& name) {
    return game_folder() + L"mods\\weapon_models\\" + std::wstring(name.begin(), name.end());
}

bool rig_write_mods(const std::string& mappings, const std::vector<std::pair<std::string, std::string>>& models) {
    std::wstring mods = game_folder() + L"mods\\";
    // The results are ignored since the folders may exist from before; the parent has to come
    // first.
    CreateDirectoryW(mods.c_str(), nullptr);
    CreateDirectoryW((mods + L"weapon_models").c_str(), nullptr);
    bool ok = write_whole_file(mods + L"weapon_models.toml", "enabled = true\n" + mappings);
    // `&=` does not short-circuit, so the remaining models are still written after a failure and
    // the result tells of it.
    for (const auto& m : models) ok &= write_whole_file(rig_model_path(m.first), m.second);
    return ok;
}

void rig_plant_files() {
    fill_imports({IMPORT_GET_FILE_ATTRIBUTES, IMPORT_CREATE_DIRECTORY, IMPORT_DELETE_FILE, IMPORT_MOVE_FILE,
                  IMPORT_FIND_FIRST_FILE, IMPORT_FIND_NEXT_FILE, IMPORT_FIND_CLOSE});
}

void rig_plant_texture_routines() {
    place_stub(TEXT_HASH, reinterpret_cast<const void*>(&text_hash));
    place_stub(PARAM_TEXTURE, reinterpret_cast<const void*>(&no_texture));
    for (uint64_t off : {SET_GROUP_TEXTURE, ADD_REF, RELEASE_REF, RESTORE_PARAM})
        place_stub(off, reinterpret_cast<const void*>(&nothing));
}

void rig_enter_player() { *game_at<uint64_t>(PLAYER_GLOBAL) = 0x7FF000100000ull; }

// Counts lines and not occurrences: a line holding `part` twice adds one. The whole log is read
// anew at each call.
size_t rig_count_lines(const std::string& part) {
    size_t n = 0;
    for (const std::string& l : lines_of(log_text())) n += l.find(part) != std::string::npos;
    return n;
}

// Looks at the log before the first batch, so a condition already met costs no frames, and once
// more after the last. A failed run_frames ends the wait with false.
bool rig_frames_until(const std::string& part, size_t want, int max_frames) {
    for (int i = 0; i < max_frames; i += 5) {
        if (rig_count_lines(part) >= want) return true;
        if (!run_frames(5)) return false;
    }
    return rig_count_lines(part) >= want;
}

}  // namespace standin
