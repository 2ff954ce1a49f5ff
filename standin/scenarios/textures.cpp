// The stand-in game's texture dictionaries: the dictionary hash table (entry array, bucket array,
// bucket count), the dictionary pool (array, stride, slot count), the asset table global, the name
// object routines and the asset loader at their offsets of the measured build. The loader checks
// the in-memory DDS file it is handed (magic, header size, flags, width, height, pitch, pixel
// format and masks, length) before it registers a dictionary in the pool and the hash table and
// answers 4 with the slot; anything else it answers 0 and leaves the slot alone.
//
// Nothing in the DLL creates a texture from its exports alone yet (the weapon-model mod's
// conversion will); until then the scenario below drives the loader the way the DLL's request
// does and checks the game side that later scenarios rely on.
#include <cstring>
#include <string>
#include <vector>

#include "game/game.h"
#include "lib/scenario.h"

namespace standin {
namespace {

constexpr uint64_t TXD_ARRAY = 0xAB42EC0;
constexpr uint64_t TXD_STRIDE = 0xAB42EC8;
constexpr uint64_t TXD_COUNT = 0xAB42ECC;
constexpr uint64_t TXD_HASH_ENTRIES = 0xAB42F08;
constexpr uint64_t TXD_HASH_BUCKETS = 0xAB42F18;
constexpr uint64_t TXD_HASH_BUCKET_COUNT = 0xAB42F20;
constexpr uint64_t ASSET_TABLE = 0x78D5450;
constexpr uint64_t NAME_OBJECT_INIT = 0x1BD1F0;
constexpr uint64_t NAME_OBJECT_RELEASE = 0x3C9020;
constexpr uint64_t ASSET_LOADER = 0x274DD60;

constexpr uint32_t SLOTS = 64, BUCKETS = 16;

struct TextureGame {
    uint64_t pool[SLOTS];           // dictionary address per slot
    uint8_t dictionaries[SLOTS][64];
    struct Entry { uint64_t hash; uint32_t slot_word, next; } entries[SLOTS];
    uint32_t buckets[BUCKETS];
    uint32_t used = 0;
    alignas(8) uint8_t asset_table[256];  // the game's asset table is 8-byte aligned
    std::vector<std::string> names_seen;
    uint32_t refused = 0, releases = 0;
};
TextureGame g_tex;

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// The name object: the stand-in keeps the name's address and length in its 16 bytes.
uint64_t name_object_init(uint64_t field, const char* bytes, uint64_t len) {
    std::memcpy(reinterpret_cast<void*>(field), &bytes, 8);
    std::memcpy(reinterpret_cast<uint8_t*>(field) + 8, &len, 8);
    g_tex.names_seen.emplace_back(bytes, len);
    return field;
}
uint64_t name_object_release(uint64_t field) {
    std::memset(reinterpret_cast<void*>(field), 0, 16);
    g_tex.releases++;
    return 0;
}

bool dds_ok(const uint8_t* d, uint32_t len) {
    if (len < 128 || std::memcmp(d, "DDS ", 4) != 0) return false;
    uint32_t h = le32(d + 12), w = le32(d + 16);
    return le32(d + 4) == 124 && le32(d + 8) == 0x100F && w >= 1 && w <= 4096 && h >= 1 && h <= 4096 &&
           le32(d + 20) == w * 4 && le32(d + 28) == 1 && le32(d + 76) == 32 && le32(d + 80) == 0x41 &&
           le32(d + 88) == 32 && le32(d + 92) == 0xFF && le32(d + 96) == 0xFF00 && le32(d + 100) == 0xFF0000 &&
           le32(d + 104) == 0xFF000000u && le32(d + 108) == 0x1000 && len == 128 + uint64_t(w) * h * 4;
}

uint64_t asset_loader(uint64_t table, int32_t* slot, uint8_t* request) {
    uint64_t hash, dds;
    std::memcpy(&hash, request, 8);
    std::memcpy(&dds, request + 24, 8);
    uint32_t len = le32(request + 32);
    bool ok = table == uint64_t(uintptr_t(g_tex.asset_table)) && le32(request + 36) == 1 && request[40] == 1 &&
              dds && dds_ok(reinterpret_cast<const uint8_t*>(dds), len) && g_tex.used < SLOTS;
    if (!ok) {
        g_tex.refused++;
        return 0;
    }
    uint32_t s = g_tex.used++;
    g_tex.pool[s] = uint64_t(uintptr_t(g_tex.dictionaries[s]));
    g_tex.entries[s] = {hash, s, g_tex.buckets[hash % BUCKETS]};
    g_tex.buckets[hash % BUCKETS] = s;
    *game_at<uint32_t>(TXD_COUNT) = g_tex.used;
    *slot = int32_t(s);
    return 4;
}

}  // namespace

// Plants the texture globals and routines (also for later scenarios that create textures).
void install_texture_game() {
    std::memset(g_tex.buckets, 0xFF, sizeof g_tex.buckets);
    *game_at<uint64_t>(TXD_ARRAY) = uint64_t(uintptr_t(g_tex.pool));
    *game_at<uint32_t>(TXD_STRIDE) = 8;
    *game_at<uint32_t>(TXD_COUNT) = 0;
    *game_at<uint64_t>(TXD_HASH_ENTRIES) = uint64_t(uintptr_t(g_tex.entries));
    *game_at<uint64_t>(TXD_HASH_BUCKETS) = uint64_t(uintptr_t(g_tex.buckets));
    *game_at<uint32_t>(TXD_HASH_BUCKET_COUNT) = BUCKETS;
    *game_at<uint64_t>(ASSET_TABLE) = uint64_t(uintptr_t(g_tex.asset_table));
    place_stub(NAME_OBJECT_INIT, reinterpret_cast<const void*>(&name_object_init));
    place_stub(NAME_OBJECT_RELEASE, reinterpret_cast<const void*>(&name_object_release));
    place_stub(ASSET_LOADER, reinterpret_cast<const void*>(&asset_loader));
}

SELF_CHECK(texture_loader_checks_dds) {
    install_texture_game();
    using Loader = uint64_t (*)(uint64_t, int32_t*, uint8_t*);
    auto loader = reinterpret_cast<Loader>(game_ptr(ASSET_LOADER));
    uint64_t table = *game_at<uint64_t>(ASSET_TABLE);

    // A 2 x 2 DDS as the file layout gives it.
    std::vector<uint8_t> dds(128 + 16, 0);
    auto put = [&](size_t off, uint32_t v) { std::memcpy(&dds[off], &v, 4); };
    std::memcpy(dds.data(), "DDS ", 4);
    put(4, 124); put(8, 0x100F); put(12, 2); put(16, 2); put(20, 8); put(28, 1); put(76, 32); put(80, 0x41);
    put(88, 32); put(92, 0xFF); put(96, 0xFF00); put(100, 0xFF0000); put(104, 0xFF000000u); put(108, 0x1000);
    auto request_for = [&](const std::vector<uint8_t>& file, uint64_t hash) {
        std::vector<uint8_t> r(64, 0);
        uint64_t addr = uint64_t(uintptr_t(file.data()));
        uint32_t len = uint32_t(file.size()), one = 1;
        std::memcpy(&r[0], &hash, 8);
        std::memcpy(&r[24], &addr, 8);
        std::memcpy(&r[32], &len, 4);
        std::memcpy(&r[36], &one, 4);
        r[40] = 1;
        return r;
    };
    auto good = request_for(dds, 0x1234);
    int32_t slot = -1;
    check(loader(table, &slot, good.data()) == 4 && slot == 0, "a well-formed 2 x 2 DDS is taken into slot 0");
    check(*game_at<uint32_t>(TXD_COUNT) == 1, "the slot count grew to 1");
    check(g_tex.buckets[0x1234 % BUCKETS] == 0 && g_tex.entries[0].hash == 0x1234, "the hash table names slot 0");
    check(g_tex.pool[0] != 0, "the pool holds a dictionary at slot 0");

    struct Bad { const char* what; size_t off; uint32_t value; };
    const Bad bads[] = {{"magic", 0, 0x20534444 + 1}, {"header size", 4, 128}, {"flags", 8, 0x1007},
                        {"pitch", 20, 4}, {"pixel format flags", 80, 0x40}, {"red mask", 92, 0xFF00},
                        {"alpha mask", 104, 0}};
    for (const Bad& b : bads) {
        std::vector<uint8_t> bad = dds;
        std::memcpy(&bad[b.off], &b.value, 4);
        auto req = request_for(bad, 0x99);
        int32_t s = -1;
        check(loader(table, &s, req.data()) == 0 && s == -1, "a DDS with a wrong %s is refused, slot untouched", b.what);
    }
    std::vector<uint8_t> short_file(dds.begin(), dds.end() - 1);
    auto req = request_for(short_file, 0x99);
    int32_t s = -1;
    check(loader(table, &s, req.data()) == 0 && s == -1, "a DDS one pixel byte short is refused");
    check(stub_calls(ASSET_LOADER) == 1 + 7 + 1, "every call went through the stub at game +0x274DD60");
    finish();
}

}  // namespace standin
