// The asset stores and drawable walkers over game structures built in test memory at the
// measured build's layouts.
#include "brennik/asset_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "brennik/game_fixture.h"
#include "quarn-rt/game/textures.h"
#include "quarn-rt/guard.h"

using namespace brennik;
using game_fixture::get;
using game_fixture::put;

namespace {

// Indexed by StoreKind: 0 is DrawableStore, 1 FragmentStore, 2 DwdStore. The third offset is the
// lowest, so a result sorted by address instead of by kind would fail the enumeration test.
constexpr uint64_t DESC_OFFSETS[3] = {0xA92E7D0, 0xA92E8A0, 0xA92E700};

// A store descriptor with slots, bitmap, hash entries and buckets of the given sizes.
struct StoreFixture {
    uint64_t desc, slots, bitmap, entries, buckets;
    uint32_t entry_size, slot_count, bucket_count;
};

// The defaults make a store that read_asset_store accepts. The entries block has room for 64
// records whatever slot_count is, so the index given to set_entry must stay below 64.
StoreFixture make_store(game_fixture::GameImage& g, uint64_t desc, uint32_t slot_count = 64,
                        uint32_t entry_size = 16, uint32_t bucket_count = 8) {
    StoreFixture s{desc, g.alloc(uint64_t(slot_count) * entry_size), g.alloc(slot_count / 8 + 8), g.alloc(16 * 64),
                   g.alloc(4 * bucket_count), entry_size, slot_count, bucket_count};
    put<uint64_t>(desc + 0x38, s.slots);
    put<uint32_t>(desc + 0x40, entry_size);
    put<uint32_t>(desc + 0x44, slot_count);
    put<uint64_t>(desc + 0x60, s.bitmap);
    put<uint64_t>(desc + 0x80, s.entries);
    put<uint64_t>(desc + 0x90, s.buckets);
    put<uint32_t>(desc + 0x98, bucket_count);
    for (uint32_t b = 0; b < bucket_count; b++) put<uint32_t>(s.buckets + 4 * b, 0xFFFFFFFF);
    return s;
}

// Writes the record only. The caller also has to point a bucket at entry i, or chain it from
// another entry's next, before store_find_slot can reach it; next 0xFFFFFFFF ends the chain.
void set_entry(const StoreFixture& s, uint32_t i, uint64_t key, uint32_t slot, uint32_t next) {
    put<uint64_t>(s.entries + 16 * i, key);
    put<uint32_t>(s.entries + 16 * i + 8, slot);
    put<uint32_t>(s.entries + 16 * i + 12, next);
}

// Sets both halves that store_slot_object asks for: the object value, at a stride of entry_size,
// and the occupancy bit. Slot 12 is bit 4 of byte 1. The bit is or-ed in, so other slots in the
// same byte keep theirs.
void occupy(const StoreFixture& s, uint32_t slot, uint64_t object) {
    put<uint64_t>(s.slots + uint64_t(slot) * s.entry_size, object);
    uint8_t byte = get<uint8_t>(s.bitmap + slot / 8);
    put<uint8_t>(s.bitmap + slot / 8, uint8_t(byte | (1u << (slot % 8))));
}

// One drawable with a full chain: shader group with two shaders, one model, one geometry.
struct DrawableFixture {
    uint64_t drawable, group, shaders, list, models, model, geometries, geometry, vb, vf;
};

// Passing a nonzero address places the drawable in memory the caller has set aside, which must
// have 272 bytes free there, as the fragment records do; 0 allocates a new block. The linked
// structures are allocated anew in either case, so breaking one drawable leaves the others whole.
DrawableFixture make_drawable(game_fixture::GameImage& g, uint64_t at = 0) {
    DrawableFixture d;
    d.drawable = at ? at : g.alloc(272);
    d.group = g.alloc(32);
    d.shaders = g.alloc(16);
    d.list = g.alloc(16);
    d.models = g.alloc(8);
    d.model = g.alloc(48);
    d.geometries = g.alloc(8);
    d.geometry = g.alloc(80);
    d.vb = g.alloc(80);
    d.vf = g.alloc(80);
    // Two branches hang off the drawable: at +16 the shader group, with its array at +16 and count
    // at +24, and at +80 the model list, with its array at +0 and count at +8. A model has the
    // same pair at +8 and +16 for its geometries. The counts are 16-bit.
    put<uint64_t>(d.drawable + 16, d.group);
    put<uint64_t>(d.group + 16, d.shaders);
    put<uint16_t>(d.group + 24, 2);
    put<uint64_t>(d.shaders, g.alloc(16));
    put<uint64_t>(d.shaders + 8, g.alloc(16));
    put<uint64_t>(d.drawable + 80, d.list);
    put<uint64_t>(d.list, d.models);
    put<uint16_t>(d.list + 8, 1);
    put<uint64_t>(d.models, d.model);
    put<uint64_t>(d.model + 8, d.geometries);
    put<uint16_t>(d.model + 16, 1);
    put<uint64_t>(d.geometries, d.geometry);
    put<uint64_t>(d.geometry + 8, d.vb);
    put<uint64_t>(d.geometry + 32, d.vf);
    return d;
}

}  // namespace

// Sizes and counts differ from store to store, so a field taken from the wrong descriptor shows
// up: slot counts run 100, 101, 102, entry sizes 8, 16, 24 and bucket counts 4, 5, 6. The bad
// bitmap pointer costs the second store only its bitmap, not its place in the result.
TEST(AssetStores, EnumeratesValidDescriptorsInKindOrder) {
    game_fixture::GameImage g;
    StoreFixture s[3];
    for (int k = 0; k < 3; k++) s[k] = make_store(g, g.at(DESC_OFFSETS[k]), 100 + k, 8 * (k + 1), 4 + k);
    put<uint64_t>(g.at(DESC_OFFSETS[1]) + 0x60, 0x10002);  // implausible bitmap: treated as absent
    Vec<AssetStore> stores = enum_asset_stores();
    ASSERT_EQ(stores.len(), 3u);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(uint8_t(stores[k].kind), k);
        EXPECT_EQ(stores[k].descriptor, g.at(DESC_OFFSETS[k]));
        EXPECT_EQ(stores[k].slots, s[k].slots);
        EXPECT_EQ(stores[k].entry_size, 8u * (k + 1));
        EXPECT_EQ(stores[k].slot_count, 100u + k);
        EXPECT_EQ(stores[k].bucket_count, 4u + k);
        EXPECT_EQ(stores[k].hash_entries, s[k].entries);
        EXPECT_EQ(stores[k].buckets, s[k].buckets);
    }
    EXPECT_EQ(stores[0].bitmap, s[0].bitmap);
    EXPECT_EQ(stores[1].bitmap, 0u);
    EXPECT_EQ(store_kind_name(stores[2].kind), Str("DwdStore"));

    QUARN_LINK.host_ready = 0;
    EXPECT_EQ(enum_asset_stores().len(), 0u);
}

// The numeric cases step just past the accepted bounds: entry size 7 fails while 8 passes in the
// test above, and 257, 250001 and 0x400001 are one above the values accepted at the end. Damage to
// the middle descriptor must not drop or reorder its neighbours.
TEST(AssetStores, DescriptorOutOfRangeDropsOnlyThatStore) {
    struct Case {
        const char* what;
        uint64_t off;
        uint64_t value;
        int width;
    };
    const Case cases[] = {
        {"entry size 7", 0x40, 7, 4},       {"entry size 257", 0x40, 257, 4},
        {"slot count 0", 0x44, 0, 4},       {"slot count 250001", 0x44, 250001, 4},
        {"bucket count 0", 0x98, 0, 4},     {"bucket count 0x400001", 0x98, 0x400001, 4},
        {"slot array null", 0x38, 0, 8},    {"hash entries unaligned", 0x80, 0x10002, 8},
        {"buckets above user range", 0x90, 0x7FFFFFFF0000, 8},
    };
    for (const Case& c : cases) {
        game_fixture::GameImage g;
        for (int k = 0; k < 3; k++) make_store(g, g.at(DESC_OFFSETS[k]));
        uint64_t d = g.at(DESC_OFFSETS[1]);
        // Width matters because the entry size at 0x40 and the slot count at 0x44 are adjacent: an
        // 8-byte write of 7 at 0x40 would clear the slot count as well and blur which check
        // failed.
        if (c.width == 4) put<uint32_t>(d + c.off, uint32_t(c.value));
        else put<uint64_t>(d + c.off, c.value);
        Vec<AssetStore> stores = enum_asset_stores();
        ASSERT_EQ(stores.len(), 2u) << c.what;
        EXPECT_EQ(stores[0].kind, StoreKind::DrawableStore) << c.what;
        EXPECT_EQ(stores[1].kind, StoreKind::DwdStore) << c.what;
    }
    // Bounds themselves are accepted.
    game_fixture::GameImage g;
    StoreFixture s = make_store(g, g.alloc(160), 250000, 256, 0x400000);
    EXPECT_TRUE(read_asset_store(s.desc, StoreKind::FragmentStore).has_value());
}

TEST(AssetStores, SlotObjectsNeedOccupancyAndResidence) {
    game_fixture::GameImage g;
    StoreFixture s = make_store(g, g.alloc(160), 64, 24);
    AssetStore store = *read_asset_store(s.desc, StoreKind::DrawableStore);
    // The values are only judged as addresses and returned, not followed, so 0x200000 needs no
    // memory behind it. Slot 3 passes, 0x200002 in slot 5 is refused for its alignment, and slot
    // 64 is the first index past the count.
    occupy(s, 3, 0x200000);
    occupy(s, 4, 0x80000);  // plausible by the general rule, but below the residence bound
    occupy(s, 5, 0x200002);
    put<uint64_t>(s.slots + 6 * 24, 0x300000);  // value present, occupancy bit clear
    EXPECT_EQ(store_slot_object(store, 3).value_or(0), 0x200000u);
    EXPECT_FALSE(store_slot_object(store, 4).has_value());
    EXPECT_FALSE(store_slot_object(store, 5).has_value());
    EXPECT_FALSE(store_slot_object(store, 6).has_value());
    EXPECT_FALSE(store_slot_object(store, 64).has_value());
    store.bitmap = 0;  // no bitmap: every slot counts as occupied
    EXPECT_EQ(store_slot_object(store, 6).value_or(0), 0x300000u);
    EXPECT_TRUE(bitmap_bit_set(0, 12345));
}

TEST(AssetStores, SlotScanGivesWhatSlotBySlotReadsGive) {
    // Stores over several blocks of slots, with every kind of slot value and hash entry, and with
    // the bitmap, the slot array or the hash entries running into a page without access: the scan
    // hands out exactly the slots store_slot_object answers for, in order, with the key of their
    // own entry when it counts.
    struct Case {
        const char* what;
        uint32_t entry_size, slot_count;
        bool bitmap;
        int hole;  // 0 none, 1 in the bitmap, 2 in the slot array, 3 in the hash entries
    };
    const Case cases[] = {
        {"small entries", 16, 100, true, 0},   {"large entries, slot by slot", 48, 70, true, 0},
        {"no bitmap", 24, 77, false, 0},       {"bitmap runs into no access", 16, 200, true, 1},
        {"slots run into no access", 24, 90, true, 2}, {"entries run into no access", 8, 120, true, 3},
    };
    for (const Case& c : cases) {
        game_fixture::GameImage g;
        // Each array ends where its hole begins: a page without access right after the array's
        // first `keep` bytes, or simply room for all of it.
        auto array = [&](uint64_t bytes, bool hole) {
            // Worked example: a 26-byte bitmap with a hole keeps 13 bytes. The closed page is the
            // first page boundary at or after region + 4096 + 13, that is region + 8192, and the
            // array starts at region + 8179. Its byte 13, the bits of slots 104 to 111, is then
            // the first that cannot be read. The three spare pages leave room for the rounding and
            // the closed page.
            uint64_t region = g.alloc(bytes + 3 * 4096, 4096);
            if (!hole) return region;
            uint64_t keep = bytes / 2;
            uint64_t page = (region + 4096 + keep + 4095) & ~uint64_t(4095);
            mprotect(reinterpret_cast<void*>(page), 4096, PROT_NONE);
            return page - keep;
        };
        AssetStore st{};
        st.entry_size = c.entry_size;
        st.slot_count = c.slot_count;
        st.slots = array(uint64_t(c.slot_count) * c.entry_size, c.hole == 2);
        st.bitmap = c.bitmap ? array(c.slot_count / 8 + 1, c.hole == 1) : 0;
        st.hash_entries = array(uint64_t(c.slot_count) * 16, c.hole == 3);
        st.kind = StoreKind::DrawableStore;
        auto writable = [](uint64_t a, uint64_t n) { return quarn_rt::is_readable(a, n); };
        for (uint32_t slot = 0; slot < c.slot_count; slot++) {
            // Conditions apply from left to right: slot 3 gets a value below the residence bound,
            // slot 5 an unaligned one, slot 1 zero, slot 0 the good 0x200000; slot 38 meets the
            // first two and takes the first. Separately, slots 2, 7, 12 and so on get no occupancy
            // bit, which matters only when there is a bitmap.
            uint64_t v = slot % 7 == 3 ? 0x80000 : slot % 11 == 5 ? 0x200002 : slot % 13 == 1 ? 0 : 0x200000 + 16 * slot;
            if (writable(st.slots + uint64_t(slot) * c.entry_size, 8)) put<uint64_t>(st.slots + uint64_t(slot) * c.entry_size, v);
            if (st.bitmap && slot % 5 != 2 && writable(st.bitmap + slot / 8, 1))
                put<uint8_t>(st.bitmap + slot / 8, uint8_t(get<uint8_t>(st.bitmap + slot / 8) | (1 << (slot % 8))));
            uint64_t e = st.hash_entries + 16 * uint64_t(slot);
            if (writable(e, 12)) {
                // An entry counts as the slot's own when its key is nonzero and the low 22 bits of
                // its slot word equal the slot. Slot 3 fails by key 0, slot 5 by naming slot 6,
                // and slot 4 counts: 0x7FC00004 masked with 0x3FFFFF is 4.
                put<uint64_t>(e, slot % 3 == 0 ? 0 : 0xABC00000000ull + slot);
                put<uint32_t>(e + 8, slot % 4 == 1 ? slot + 1 : (slot | 0x7FC00000));
            }
        }
        std::vector<std::array<uint64_t, 3>> want, got;  // slot, object, key (1 = none)
        for (uint32_t slot = 0; slot < c.slot_count; slot++) {
            // The expected list comes from separate reads for each slot, so it says what is
            // reachable at the edge of a hole without depending on how the scan groups its reads.
            base::Option<u64> object = store_slot_object(st, slot);
            if (!object) continue;
            base::Option<quarn_rt::U64U32> e = quarn_rt::read_u32x3(st.hash_entries + 16 * uint64_t(slot));
            bool counted = e && e->first != 0 && (e->second & 0x3FFFFF) == slot;
            want.push_back({slot, *object, counted ? e->first : 1});
        }
        SlotScan scan(st);
        while (base::Option<ResidentSlot> r = scan.next())
            got.push_back({r->slot, r->object, r->own_key ? *r->own_key : 1});
        EXPECT_EQ(got, want) << c.what;
        for (size_t i = 0; i < std::min(got.size(), want.size()); i++)
            if (got[i] != want[i]) {
                ADD_FAILURE() << c.what << " first difference at " << i << ": slot " << got[i][0] << " key " << got[i][2]
                              << " against slot " << want[i][0] << " key " << want[i][2];
                break;
            }
        EXPECT_GT(want.size(), size_t(10)) << c.what;
        if (c.hole) {
            bool lost = false;  // the hole hides some slot or key the slot-by-slot reads also miss
            for (auto& w : want) lost |= w[2] == 1;
            EXPECT_TRUE(lost || want.size() < c.slot_count) << c.what;
        }
    }
}

TEST(AssetStores, FindSlotFollowsChains) {
    game_fixture::GameImage g;
    StoreFixture s = make_store(g, g.alloc(160), 64, 16, 8);
    AssetStore store = *read_asset_store(s.desc, StoreKind::DrawableStore);
    // Bucket 1 (keys 1, 9, 17, ...): 9 -> 17 -> 25; slot words carry high bits that are masked off.
    put<uint32_t>(s.buckets + 4, 0);
    // Keys 9, 17, 25 and 33 are all 1 modulo 8. Looking for 17 passes entry 0 and stops at entry
    // 1; looking for 33 passes three entries and meets 0xFFFFFFFF. 0xFFC00007 masked with 0x3FFFFF
    // gives slot 7, while a masked value of 0x3FFFFF itself means that the entry has no slot.
    set_entry(s, 0, 9, 0xFFC00000 | 7, 1);
    set_entry(s, 1, 17, 12, 2);
    set_entry(s, 2, 25, 0x3FFFFF, 0xFFFFFFFF);
    // Bucket 2: a key whose slot is past the slot count; bucket 3: a chain that loops.
    put<uint32_t>(s.buckets + 8, 3);
    set_entry(s, 3, 10, 64, 0xFFFFFFFF);
    put<uint32_t>(s.buckets + 12, 4);
    // Entries 4 and 5 point at each other. Key 19 is still found on the second step, but key 27,
    // which also falls in bucket 3, matches neither, so only the step limit ends its search.
    set_entry(s, 4, 11, 1, 5);
    set_entry(s, 5, 19, 2, 4);

    EXPECT_EQ(store_find_slot(store, 9).value_or(99), 7u);
    EXPECT_EQ(store_find_slot(store, 17).value_or(99), 12u);
    EXPECT_FALSE(store_find_slot(store, 25).has_value());  // slot "none"
    EXPECT_FALSE(store_find_slot(store, 33).has_value());  // end of chain
    EXPECT_FALSE(store_find_slot(store, 10).has_value());  // slot not below the count
    EXPECT_FALSE(store_find_slot(store, 27).has_value());  // loops: ends after 1024 entries
    EXPECT_EQ(store_find_slot(store, 19).value_or(99), 2u);
    EXPECT_FALSE(store_find_slot(store, 4).has_value());   // empty bucket
}

TEST(AssetStores, ResourceNames) {
    struct Case {
        const char* what;
        std::string text;  // placed at the object's page start + 40
        std::string want;  // empty: none
    };
    // A name is 3 to 96 characters from letters, digits, '_', '+' and '-', with a letter in it,
    // followed by .#dr, .#ft or .#dd and a NUL. A candidate that fails is passed over and the
    // search goes on, as with 123 and ab. A name of 97 characters is refused as a whole, not cut
    // to its last 96.
    const Case cases[] = {
        {"after a space", std::string(" w_pi_pistol.#dr") + '\0', "w_pi_pistol"},
        {"upper case lowered", std::string("x W_AR_Rifle+2.#ft") + '\0', "w_ar_rifle+2"},
        {"digits only skipped", std::string("123.#dr") + '\0' + "  abc-def.#dd" + '\0', "abc-def"},
        {"two characters skipped", std::string(" ab.#dr") + '\0' + " abc.#dr" + '\0', "abc"},
        {"no NUL after the tag", std::string(" w_pi_pistol.#drx"), ""},
        {"other tag", std::string(" w_pi_pistol.#tx") + '\0', ""},
        {"97 characters", " " + std::string(97, 'a') + ".#dr" + '\0', ""},
        {"96 characters", " " + std::string(96, 'a') + ".#dr" + '\0', std::string(96, 'a')},
    };
    for (const Case& c : cases) {
        game_fixture::GameImage g;
        uint64_t page = g.alloc(4 * 4096, 4096);
        game_fixture::put_bytes(page + 40, c.text.data(), c.text.size());
        Option<String> got = object_resource_name(page + 256);
        if (c.want.empty()) {
            EXPECT_FALSE(got.has_value()) << c.what;
        } else {
            ASSERT_TRUE(got.has_value()) << c.what;
            EXPECT_EQ(std::string(got->data(), got->len()), c.want) << c.what;
        }
    }
}

TEST(AssetStores, ResourceNameFoundInLaterWindowAndFromTheObject) {
    game_fixture::GameImage g;
    uint64_t page = g.alloc(8 * 4096, 4096);
    // Across the boundary of two windows (448 and 512 overlap by 64 bytes).
    std::string t = std::string(" gun_part.#dr") + '\0';
    // The text takes bytes 500 to 513, so the first window, which ends at 512, cuts it off inside
    // the tag. The next window starts at 448 and holds it whole, which is what the 64-byte overlap
    // is for.
    game_fixture::put_bytes(page + 500, t.data(), t.size());
    Option<String> a = object_resource_name(page + 8);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(std::string(a->data(), a->len()), "gun_part");
    // Beyond the last window from the page start, but within reach of the object's own windows.
    game_fixture::put_bytes(page + 500, std::string(20, ' ').data(), 20);
    std::string far = std::string(" far_away.#ft") + '\0';
    // The object lies in the second page, so its page start is page + 4096: the name is 8600 bytes
    // past that start but 8500 past the object itself. The spaces have already wiped the first
    // name, so it cannot be returned instead.
    game_fixture::put_bytes(page + 4096 + 8600, far.data(), far.size());
    Option<String> b = object_resource_name(page + 4096 + 100);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(std::string(b->data(), b->len()), "far_away");
    EXPECT_FALSE(object_resource_name(0x10002).has_value());
}

TEST(Drawables, EveryLinkOfTheChainIsChecked) {
    game_fixture::GameImage g;
    using Breaker = std::function<void(const DrawableFixture&)>;
    // Each entry breaks one link of a drawable that is otherwise whole, so a failure names the
    // missing check. The bad pointers are refused on different grounds, among them zero, unaligned
    // as 0x10002 and too high as 0x7FFFFFFF0000.
    const std::pair<const char*, Breaker> breaks[] = {
        {"shader group", [](const DrawableFixture& d) { put<uint64_t>(d.drawable + 16, 0); }},
        {"shader array", [](const DrawableFixture& d) { put<uint64_t>(d.group + 16, 0x10002); }},
        {"shader count 0", [](const DrawableFixture& d) { put<uint16_t>(d.group + 24, 0); }},
        {"shader count 513", [](const DrawableFixture& d) { put<uint16_t>(d.group + 24, 513); }},
        {"model list", [](const DrawableFixture& d) { put<uint64_t>(d.drawable + 80, 0); }},
        {"model array", [](const DrawableFixture& d) { put<uint64_t>(d.list, 0); }},
        {"model count 1025", [](const DrawableFixture& d) { put<uint16_t>(d.list + 8, 1025); }},
        {"first model", [](const DrawableFixture& d) { put<uint64_t>(d.models, 0xFFFF); }},
        {"geometry array", [](const DrawableFixture& d) { put<uint64_t>(d.model + 8, 0); }},
        {"geometry count 0", [](const DrawableFixture& d) { put<uint16_t>(d.model + 16, 0); }},
        {"first geometry", [](const DrawableFixture& d) { put<uint64_t>(d.geometries, 0); }},
        {"vertex buffer", [](const DrawableFixture& d) { put<uint64_t>(d.geometry + 8, 0); }},
        {"vertex format", [](const DrawableFixture& d) { put<uint64_t>(d.geometry + 32, 0x7FFFFFFF0000); }},
    };
    EXPECT_TRUE(is_drawable(make_drawable(g).drawable));
    for (const auto& [what, brk] : breaks) {
        DrawableFixture d = make_drawable(g);
        brk(d);
        EXPECT_FALSE(is_drawable(d.drawable)) << what;
    }
    // Counts at their bounds are accepted.
    DrawableFixture d = make_drawable(g);
    // Only the counts change; the arrays still hold two shaders, one model and one geometry.
    // Acceptance therefore cannot depend on the pointers after the first model and geometry being
    // good.
    put<uint16_t>(d.group + 24, 512);
    put<uint16_t>(d.list + 8, 1024);
    put<uint16_t>(d.model + 16, 512);
    EXPECT_TRUE(is_drawable(d.drawable));
}

TEST(Drawables, StoreObjects) {
    game_fixture::GameImage g;
    // Drawable store: the object itself.
    DrawableFixture plain = make_drawable(g);
    Vec<u64> a = object_drawables(StoreKind::DrawableStore, plain.drawable);
    ASSERT_EQ(a.len(), 1u);
    EXPECT_EQ(a[0], plain.drawable);
    EXPECT_EQ(object_drawables(StoreKind::DrawableStore, plain.geometry).len(), 0u);

    // Fragment: a main drawable at +24 and 272-byte records after it; a count of 40 gives 16.
    uint64_t records = g.alloc(272 * 40);
    // All 40 records are built as good drawables, so that the limit of 16 and not bad memory ends
    // the walk: indices 0 to 15 less the broken record 5 leave 15 results, and from position 5 on
    // a result's record index is one higher than its position.
    for (int j = 0; j < 40; j++) make_drawable(g, records + 272 * j);
    put<uint64_t>(records + 272 * 5 + 16, 0);  // record 5 is not a drawable
    uint64_t frag = g.alloc(64);
    put<uint64_t>(frag + 24, records);
    put<uint16_t>(frag + 48, 40);
    Vec<u64> f = object_drawables(StoreKind::FragmentStore, frag);
    ASSERT_EQ(f.len(), 15u);
    EXPECT_EQ(f[0], records);
    EXPECT_EQ(f[4], records + 272 * 4);
    EXPECT_EQ(f[5], records + 272 * 6);
    EXPECT_EQ(f.last(), records + 272 * 15);
    put<uint16_t>(frag + 48, 1);  // a count of 1: only the main drawable
    EXPECT_EQ(object_drawables(StoreKind::FragmentStore, frag).len(), 1u);

    // Drawable dictionary: pointers with duplicates, holes and more than 64 entries.
    uint64_t array = g.alloc(8 * 70);
    DrawableFixture x = make_drawable(g), y = make_drawable(g);
    // Index 0 gives x, 1 a refused pointer, 2 y, and so on round. Of the 64 entries looked at only
    // two distinct drawables remain, in the order first met. Index 65 would be y, so it is
    // overwritten with a third drawable that would show if it were reached.
    for (int i = 0; i < 70; i++) put<uint64_t>(array + 8 * i, i % 3 == 0 ? x.drawable : i % 3 == 1 ? 0x10002 : y.drawable);
    DrawableFixture late = make_drawable(g);
    put<uint64_t>(array + 8 * 65, late.drawable);  // past the 64 looked at
    uint64_t dwd = g.alloc(64);
    put<uint64_t>(dwd + 48, array);
    put<uint16_t>(dwd + 56, 70);
    Vec<u64> w = object_drawables(StoreKind::DwdStore, dwd);
    ASSERT_EQ(w.len(), 2u);
    EXPECT_EQ(w[0], x.drawable);
    EXPECT_EQ(w[1], y.drawable);
}

TEST(Drawables, WeaponComponentsAndBody) {
    game_fixture::GameImage g;
    uint64_t weapon = g.alloc(184);
    // Component slots are 8 bytes apart from table + 8, with room here for 112. An array's count
    // takes up the place of the next slot, so slot 6 in this test reads as the pointer 2 and adds
    // no drawable.
    uint64_t table = g.alloc(8 + 8 * 112);
    put<uint64_t>(weapon + 40, table);
    DrawableFixture first = make_drawable(g), inner = make_drawable(g), e1 = make_drawable(g), e2 = make_drawable(g),
                    e3 = make_drawable(g);
    put<uint64_t>(table + 8, first.drawable);
    // Slot 2: an object holding its drawable at +24.
    uint64_t holder = g.alloc(32);
    put<uint64_t>(holder + 24, inner.drawable);
    put<uint64_t>(table + 8 + 16, holder);
    // Slot 5: an array of 2 elements (count at the slot + 8); the second element keeps drawables
    // at +24 (found first, as the element's own inner drawable) and +8.
    uint64_t array = g.alloc(32);
    uint64_t element = g.alloc(32);
    put<uint64_t>(array, e1.drawable);
    put<uint64_t>(array + 8, element);
    put<uint64_t>(element + 8, e2.drawable);
    put<uint64_t>(element + 24, e3.drawable);
    put<uint64_t>(table + 8 + 40, array);
    put<uint16_t>(table + 8 + 48, 2);
    // Body: a drawable at +424 with 272-byte records at +24, counted at +48.
    uint64_t body = g.alloc(432);
    put<uint64_t>(weapon + 56, body);
    DrawableFixture main_d = make_drawable(g);
    put<uint64_t>(body + 424, main_d.drawable);
    // Of the three records, the middle one stays zero and fails the drawable check, so records 0
    // and 2 follow the main drawable in the result.
    uint64_t recs = g.alloc(272 * 3 + 16);
    make_drawable(g, recs);
    make_drawable(g, recs + 272 * 2);
    put<uint64_t>(main_d.drawable + 24, recs);
    put<uint16_t>(main_d.drawable + 48, 3);

    Vec<u64> got = collect_weapon_drawables(weapon);
    std::vector<u64> want = {first.drawable, inner.drawable, e1.drawable, e3.drawable, e2.drawable,
                             main_d.drawable, recs, recs + 272 * 2};
    ASSERT_EQ(got.len(), want.size());
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(got[i], want[i]) << i;
    // Only 100 of the weapon's 184 bytes lie inside the arena, so the result is empty rather than
    // partial.
    EXPECT_EQ(collect_weapon_drawables(g.arena_end() - 100).len(), 0u);  // 184 bytes not readable
}

namespace {
// Plain globals, because a bare function pointer called from the game side cannot carry a
// reference to a test's locals. They outlive a test, so each use has to clear or set them first.
std::vector<std::pair<uint64_t, uint32_t>> g_archetype_calls;
uint64_t g_archetype_result = 0;
__attribute__((ms_abi)) uint64_t fake_archetype_lookup(uint64_t key, uint32_t* slot, uint64_t zero) {
    g_archetype_calls.push_back({key, *slot});
    EXPECT_EQ(zero, 0u);
    return g_archetype_result;
}
}  // namespace

TEST(Drawables, ArchetypeDrawablesThroughTheGameLookup) {
    game_fixture::GameImage g;
    g.place_call(0xBF810, reinterpret_cast<const void*>(&fake_archetype_lookup));
    uint64_t arch = g.alloc(320);
    DrawableFixture a = make_drawable(g), b = make_drawable(g);
    put<uint64_t>(arch + 32, a.drawable);
    put<uint64_t>(arch + 32 + 8 * 31, b.drawable);
    put<uint64_t>(arch + 32 + 8 * 10, a.drawable);  // once only
    g_archetype_calls.clear();
    g_archetype_result = arch;
    Vec<u64> got = collect_archetype_drawables(0x1234ABCD);
    ASSERT_EQ(got.len(), 2u);
    EXPECT_EQ(got[0], a.drawable);
    EXPECT_EQ(got[1], b.drawable);
    ASSERT_EQ(g_archetype_calls.size(), 1u);
    EXPECT_EQ(g_archetype_calls[0].first, 0x1234ABCDu);
    // The slot argument goes in holding 0x3FFFFF, the same 22-bit value that store_find_slot
    // treats as no slot.
    EXPECT_EQ(g_archetype_calls[0].second, 0x3FFFFFu);
    g_archetype_result = 0;
    EXPECT_EQ(collect_archetype_drawables(1).len(), 0u);
}

TEST(Drawables, PointerListsAreCapped) {
    game_fixture::GameImage g;
    uint64_t array = g.alloc(8 * 200);
    // One refused pointer at index 3 lies inside each limit, so a result is one shorter than the
    // number of entries looked at: 63 means 64, 127 means 128, and the geometry list gives 4 of 5.
    // The other values need no memory behind them, since the lists are returned without being
    // followed.
    for (int i = 0; i < 200; i++) put<uint64_t>(array + 8 * i, i == 3 ? 0x10002 : 0x100000 + 16 * i);
    uint64_t header = g.alloc(16);
    put<uint64_t>(header, array);
    put<uint16_t>(header + 8, 200);
    EXPECT_EQ(read_model_list(header).len(), 63u);
    EXPECT_EQ(read_pointer_list(header).len(), 127u);
    uint64_t model = g.alloc(24);
    put<uint64_t>(model + 8, array);
    put<uint16_t>(model + 16, 5);
    Vec<u64> geoms = read_geometry_list(model);
    ASSERT_EQ(geoms.len(), 4u);
    EXPECT_EQ(geoms[3], 0x100000u + 16 * 4);
}

namespace {

// A geometry with a declaration, vertex format, vertex data and index buffer.
struct GeometryFixture {
    uint64_t geometry, vb, vf, decl, data, ib, store, index_data, object;
};

GeometryFixture make_geometry(game_fixture::GameImage& g, uint32_t vertex_count) {
    GeometryFixture f;
    f.geometry = g.alloc(80);
    f.vb = g.alloc(80);
    f.vf = g.alloc(80);
    f.decl = g.alloc(320);
    f.data = g.alloc(128 + 64 * size_t(vertex_count) + 64);
    f.ib = g.alloc(16);
    f.store = g.alloc(32);
    f.index_data = g.alloc(64);
    f.object = g.alloc(16);
    put<uint64_t>(f.geometry + 8, f.vb);
    put<uint64_t>(f.geometry + 16, f.object);
    put<uint32_t>(f.object + 8, 0xABCD1234);
    put<uint64_t>(f.geometry + 32, f.vf);
    put<uint64_t>(f.geometry + 64, f.ib);
    put<uint64_t>(f.vb + 24, f.data);
    put<uint64_t>(f.vb + 64, f.decl);
    // The vertex count sits above the low ten bits; 0x155 fills those, so that a reader which left
    // them in would give a wrong count. Ten vertices are stored as 0x2955.
    put<uint32_t>(f.decl + 312, (vertex_count << 10) | 0x155);
    put<uint64_t>(f.ib, f.store);
    put<uint64_t>(f.ib + 8, 0x0000120000340005ull);
    put<uint32_t>(f.store + 8, 9);
    put<uint64_t>(f.store + 24, f.index_data);
    put<uint32_t>(f.index_data, 0x80000005);
    put<uint32_t>(f.index_data + 4, 77);
    put<uint32_t>(f.index_data + 8, 99);
    return f;
}

// A channel is spread over two structures: the presence bit and the format byte belong to the
// vertex format, the offset and the size byte to the declaration. Nothing checks that offset +
// size * vertex count stays inside the block make_geometry allocated, so the caller has to choose
// values that fit.
void add_channel(const GeometryFixture& f, int c, uint32_t offset, uint8_t size, uint8_t format) {
    put<uint64_t>(f.vf + 8, get<uint64_t>(f.vf + 8) | (1ull << c));
    put<uint32_t>(f.decl + 4 * c, offset);
    put<uint8_t>(f.decl + 208 + c, size);
    put<uint8_t>(f.vf + 24 + c, format);
}

uint32_t f32_bits(float v) {
    uint32_t w;
    std::memcpy(&w, &v, 4);
    return w;
}

}  // namespace

TEST(Geometry, ReadsTheDescription) {
    game_fixture::GameImage g;
    GeometryFixture f = make_geometry(g, 10);
    add_channel(f, 0, 128, 8, 0x01);
    add_channel(f, 4, 208, 4, 0x18);
    add_channel(f, 28, 256, 4, 0x26);
    put<uint32_t>(f.decl + 4 * 9, 4000);  // an absent channel's offset is not counted
    put<uint8_t>(f.decl + 208 + 9, 16);
    for (int w = 0; w < 32; w++) put<uint32_t>(f.data + 4 * w, 0x100 + w);

    Option<GeometryDesc> d = read_geometry(f.geometry);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->geometry, f.geometry);
    EXPECT_EQ(d->vertex_buffer, f.vb);
    EXPECT_EQ(d->declaration, f.decl);
    EXPECT_EQ(d->vertex_format, f.vf);
    EXPECT_EQ(d->vertex_data, f.data);
    EXPECT_EQ(d->channel_mask, (1ull << 0) | (1ull << 4) | (1ull << 28));
    EXPECT_EQ(d->vertex_count, 10u);
    // The size is the furthest end among the present channels: 128 + 8 * 10 = 208, 208 + 4 * 10 =
    // 248 and 256 + 4 * 10 = 296. Channel 9 has an offset and a size but no mask bit; counted, it
    // would give 4160.
    EXPECT_EQ(d->vertex_data_size, 256u + 4 * 10);
    EXPECT_EQ(d->header[0], 0x100u);
    EXPECT_EQ(d->header[31], 0x11Fu);
    EXPECT_EQ(d->channel_offsets[4], 208u);
    EXPECT_EQ(d->channel_sizes[28], 4u);
    EXPECT_EQ(d->channel_formats[4], 0x18u);
    EXPECT_EQ(d->index_buffer, f.ib);
    EXPECT_EQ(d->cluster_descriptor, 0x0000120000340005ull);
    EXPECT_EQ(d->index_store, f.store);
    EXPECT_EQ(d->index_data, f.index_data);
    EXPECT_EQ(d->index_data_size, 36u);
    EXPECT_EQ(d->index_head[0], 0x80000005u);
    EXPECT_EQ(d->index_head[2], 99u);
    EXPECT_EQ(d->object_word, 0xABCD1234u);

    Option<VertexLayout> l = read_vertex_layout(f.vf, f.vb);
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->channel_mask, d->channel_mask);
    EXPECT_EQ(l->channel_offsets[28], 256u);
    EXPECT_EQ(l->header[5], 0x105u);
    EXPECT_FALSE(read_vertex_layout(f.vf, 0x10002).has_value());
}

TEST(Geometry, EdgesOfTheDescription) {
    game_fixture::GameImage g;
    // 0x100000 vertices: the data size is 0.
    GeometryFixture big = make_geometry(g, 0);
    // 0x40000000 shifted right by 10 is 0x100000. The count is still reported, but the size
    // becomes 0 instead of 128 + 8 * 0x100000, so code that uses the size has to expect 0 for a
    // geometry this large.
    put<uint32_t>(big.decl + 312, 0x40000000);
    add_channel(big, 0, 128, 8, 1);
    EXPECT_EQ(read_geometry(big.geometry)->vertex_data_size, 0u);
    EXPECT_EQ(read_geometry(big.geometry)->vertex_count, 0x100000u);
    // No channels: at least the header.
    GeometryFixture empty = make_geometry(g, 3);
    EXPECT_EQ(read_geometry(empty.geometry)->vertex_data_size, 128u);
    // No index buffer and no object: the index side reads as zeros.
    GeometryFixture bare = make_geometry(g, 3);
    put<uint64_t>(bare.geometry + 64, 0);
    put<uint64_t>(bare.geometry + 16, 0);
    Option<GeometryDesc> d = read_geometry(bare.geometry);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->index_buffer | d->index_store | d->index_data | d->cluster_descriptor, 0u);
    EXPECT_EQ(d->object_word, 0u);
    // Unreadable vertex data: the header is zeros but the geometry still reads.
    put<uint64_t>(bare.vb + 24, 0x7FFF00000000);
    d = read_geometry(bare.geometry);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->header[0], 0u);
    // A declaration that is not readable for 316 bytes.
    GeometryFixture cut = make_geometry(g, 3);
    // The reader needs 316 bytes, up to the end of the count word at +312. Starting 320 before the
    // end leaves 4 to spare; starting at arena_end - 312, as the second case does, puts just the
    // count word outside.
    put<uint64_t>(cut.vb + 64, g.arena_end() - 320);
    put<uint32_t>(g.arena_end() - 320 + 312, 3 << 10);
    EXPECT_TRUE(read_geometry(cut.geometry).has_value());
    put<uint64_t>(cut.vb + 64, g.arena_end() - 316 + 4);
    EXPECT_FALSE(read_geometry(cut.geometry).has_value());
    put<uint64_t>(cut.vb + 64, 0);
    EXPECT_FALSE(read_geometry(cut.geometry).has_value());
}

TEST(Geometry, PackedPositionBoundsInTheGameForm) {
    game_fixture::GameImage g;
    GeometryFixture f = make_geometry(g, 3);
    add_channel(f, 0, 128, 8, 1);
    const float origin[3] = {-1.0f, 2.0f, 10.0f}, scale[3] = {0.5f, 0.25f, 2.0f};
    for (int a = 0; a < 3; a++) {
        put<uint32_t>(f.data + 4 * (24 + a), f32_bits(origin[a]));
        put<uint32_t>(f.data + 4 * (28 + a), f32_bits(scale[a]));
    }
    // Packed axes: q0 24 bits (z), q1 24 bits (y), q2 16 bits (x).
    auto pos = [&](int i, uint32_t q0, uint32_t q1, uint32_t q2) {
        // Example: q0 = 4, q1 = 0x10203 and q2 = 3 give the words 0x00000403 and 0x00030102. The
        // low byte of q1 shares the first word with q0, and its upper 16 bits share the second
        // with q2.
        put<uint32_t>(f.data + 128 + 8 * i, (q1 & 0xFF) | (q0 << 8));
        put<uint32_t>(f.data + 128 + 8 * i + 4, (q2 << 16) | (q1 >> 8));
    };
    // The extremes are spread over the points, so no single point holds the answer: x runs from 1
    // to 0xFFFF and y from 8 to 0x10203. In this form a coordinate is q * scale + origin, so the
    // least x is 1 * 2 + 10 = 12.
    pos(0, 4, 0x10203, 3);
    pos(1, 0xFFFFFF, 8, 0xFFFF);
    pos(2, 2, 0x0000FF, 1);
    Option<GeometryDesc> d = read_geometry(f.geometry);
    Option<PositionBounds> b = packed_position_bounds(*d);
    ASSERT_TRUE(b.has_value());
    EXPECT_FLOAT_EQ(b->min[0], 1 * 2.0f + 10.0f);
    EXPECT_FLOAT_EQ(b->max[0], 0xFFFF * 2.0f + 10.0f);
    EXPECT_FLOAT_EQ(b->min[1], 8 * 0.25f + 2.0f);
    EXPECT_FLOAT_EQ(b->max[1], 0x10203 * 0.25f + 2.0f);
    EXPECT_FLOAT_EQ(b->min[2], 2 * 0.5f - 1.0f);
    EXPECT_FLOAT_EQ(b->max[2], float(0xFFFFFF) * 0.5f - 1.0f);

    // Non-finite coordinates are left out per axis; no finite x at all gives none.
    put<uint32_t>(f.data + 4 * 30, f32_bits(NAN));
    // Word 30 is the scale of packed axis 2, which is x, so x has no finite value and the whole
    // box is refused.
    EXPECT_FALSE(packed_position_bounds(*read_geometry(f.geometry)).has_value());
    put<uint32_t>(f.data + 4 * 30, f32_bits(2.0f));
    // Word 28 scales packed axis 0, which is z. The box is still returned for x and y, while the
    // minimum on z is plus infinity, so a caller has to check that an axis is finite before using
    // it.
    put<uint32_t>(f.data + 4 * 28, f32_bits(INFINITY));
    b = packed_position_bounds(*read_geometry(f.geometry));
    ASSERT_TRUE(b.has_value());
    EXPECT_FLOAT_EQ(b->min[0], 12.0f);
    EXPECT_TRUE(std::isinf(b->min[2]) && b->min[2] > 0);  // nothing finite seen on z

    GeometryDesc other = *read_geometry(f.geometry);
    other.channel_sizes[0] = 4;
    EXPECT_FALSE(packed_position_bounds(other).has_value());
    other = *read_geometry(f.geometry);
    other.channel_mask &= ~1ull;
    EXPECT_FALSE(packed_position_bounds(other).has_value());
    other = *read_geometry(f.geometry);
    other.vertex_count = 0;
    EXPECT_FALSE(packed_position_bounds(other).has_value());
    other = *read_geometry(f.geometry);
    other.vertex_data = g.arena_end() - 128 - 16;  // positions run past readable memory
    EXPECT_FALSE(packed_position_bounds(other).has_value());
}

TEST(Geometry, PackedPositionBoundsOfAPackedBlock) {
    // A block as our packer writes it: minimum at words 24..26, maximum at 28..30 of the packed
    // axes (first and third coordinates exchanged), positions quantised with step (max-min)/D.
    game_fixture::GameImage g;
    const int n = 200;
    GeometryFixture f = make_geometry(g, n);
    add_channel(f, 0, 128, 8, 1);
    std::vector<std::array<float, 3>> pts;  // game axes x, y, z
    for (int i = 0; i < n; i++)
        pts.push_back({std::sin(i * 0.1f) * 0.3f, -0.05f + i * 0.001f, std::cos(i * 0.7f) * 0.12f + 0.4f});
    float m[3] = {1e9f, 1e9f, 1e9f}, M[3] = {-1e9f, -1e9f, -1e9f};
    for (auto& p : pts) {
        const float packed[3] = {p[2], p[1], p[0]};
        for (int a = 0; a < 3; a++) m[a] = std::min(m[a], packed[a]), M[a] = std::max(M[a], packed[a]);
    }
    const double D[3] = {16777215.0, 16777215.0, 65535.0};
    for (int a = 0; a < 3; a++) {
        put<uint32_t>(f.data + 4 * (24 + a), f32_bits(m[a]));
        put<uint32_t>(f.data + 4 * (28 + a), f32_bits(M[a]));
    }
    for (int i = 0; i < n; i++) {
        const float packed[3] = {pts[i][2], pts[i][1], pts[i][0]};
        uint32_t q[3];
        for (int a = 0; a < 3; a++) {
            // The floor keeps the division below from being by zero on an axis where minimum and
            // maximum coincide.
            float step = std::max(float((M[a] - m[a]) / D[a]), 1e-12f);
            float v = (packed[a] - m[a]) / step + 0.5f;
            // Adding 0.5 makes the truncation round to nearest, but at the maximum the float sum
            // can reach 16777216, which needs 25 bits. Without the clamp it would lose its top bit
            // when shifted and come out as 0.
            q[a] = uint32_t(std::min(double(v), D[a]));  // the packer's clamp to 24 and 16 bits
        }
        put<uint32_t>(f.data + 128 + 8 * i, (q[1] & 0xFF) | (q[0] << 8));
        put<uint32_t>(f.data + 128 + 8 * i + 4, (q[2] << 16) | (q[1] >> 8));
    }
    // PackedMinMax makes words 28 to 30 the maximum, from which the step is derived. Read in the
    // other form, the same words would be taken as the scale itself.
    Option<PositionBounds> b = packed_position_bounds(*read_geometry(f.geometry), PositionHeader::PackedMinMax);
    ASSERT_TRUE(b.has_value());
    // Box axes x, y, z are the packed axes 2, 1, 0: within one quantisation step.
    for (int axis = 0; axis < 3; axis++) {
        int a = 2 - axis;
        float step = float((M[a] - m[a]) / D[a]);
        EXPECT_NEAR(b->min[axis], m[a], step) << axis;
        EXPECT_NEAR(b->max[axis], M[a], step) << axis;
    }
}

namespace {
std::vector<std::pair<uint64_t, uint32_t>> g_lookup_calls;
uint8_t g_lookup_answer = 0;
// Takes the effect, not the shader, together with the parameter hash. The answer is a 1-based
// record number, with 0 for absent. Because the upper bits are set, a caller that tested the whole
// return value would take absent for present.
__attribute__((ms_abi)) uint64_t fake_param_lookup(uint64_t effect, uint32_t hash, uint64_t zero) {
    g_lookup_calls.push_back({effect, hash});
    EXPECT_EQ(zero, 0u);
    return 0xFFFFFF00u | g_lookup_answer;  // only the low byte counts
}

// shader -> pointer -> effect with `count` parameter records {value, index, type}.
uint64_t make_shader(game_fixture::GameImage& g, uint64_t* effect_out, std::vector<std::array<uint32_t, 3>> params) {
    uint64_t shader = g.alloc(16), step = g.alloc(16), effect = g.alloc(96), records = g.alloc(16 * params.size() + 16);
    put<uint64_t>(shader, step);
    put<uint64_t>(step, effect);
    put<uint8_t>(effect + 4, uint8_t(params.size()));
    put<uint64_t>(effect + 80, records);
    for (size_t i = 0; i < params.size(); i++) {
        // Records are 16 bytes apart: a 32-bit value at +0, a 16-bit index at +8 and the type byte
        // at +12. shader_param_list collects the values, while shader_param_lookup returns the
        // index.
        put<uint32_t>(records + 16 * i, params[i][0]);
        put<uint16_t>(records + 16 * i + 8, uint16_t(params[i][1]));
        put<uint8_t>(records + 16 * i + 12, uint8_t(params[i][2]));
    }
    *effect_out = effect;
    return shader;
}
}  // namespace

TEST(Shaders, ParametersAndTheGameLookup) {
    game_fixture::GameImage g;
    g.place_call(0x4F29860, reinterpret_cast<const void*>(&fake_param_lookup));
    DrawableFixture d = make_drawable(g);
    uint64_t e0, e1;
    uint64_t s0 = make_shader(g, &e0, {{11, 5, 0}, {22, 6, 3}, {33, 7, 0}});
    uint64_t s1 = make_shader(g, &e1, {});
    put<uint64_t>(d.shaders, s0);
    put<uint64_t>(d.shaders + 8, s1);

    Option<ShaderRef> r = drawable_shader(d.drawable, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->shader, s0);
    EXPECT_EQ(r->effect, e0);
    EXPECT_FALSE(drawable_shader(d.drawable, 2).has_value());  // the group holds 2
    Vec<u32> words = shader_param_list(d.drawable, 0);
    ASSERT_EQ(words.len(), 2u);  // the record of type 3 is skipped
    EXPECT_EQ(words[0], 11u);
    EXPECT_EQ(words[1], 33u);
    EXPECT_EQ(shader_param_list(d.drawable, 1).len(), 0u);

    g_lookup_calls.clear();
    g_lookup_answer = 3;  // 1-based: the third record
    // Answer 3 picks the third record, whose index field is 7. With three parameters, answer 4 is
    // past the end and has to be refused, or memory after the records would be read as one.
    EXPECT_EQ(shader_param_lookup(s0, 0x1234).value_or(0), 7u);
    ASSERT_EQ(g_lookup_calls.size(), 1u);
    EXPECT_EQ(g_lookup_calls[0].first, e0);
    EXPECT_EQ(g_lookup_calls[0].second, 0x1234u);
    g_lookup_answer = 4;  // past the parameter count
    EXPECT_FALSE(shader_param_lookup(s0, 0x1234).has_value());
    g_lookup_answer = 0;  // absent
    EXPECT_FALSE(shader_param_lookup(s0, 0x1234).has_value());
    EXPECT_FALSE(shader_diffuse_param(d.drawable, 0));
    g_lookup_answer = 1;
    EXPECT_TRUE(shader_diffuse_param(d.drawable, 0));
    EXPECT_EQ(g_lookup_calls.back().second, quarn_rt::game::DIFFUSE_TEXTURE_HASH);
    EXPECT_FALSE(shader_diffuse_param(d.drawable, 1));  // its effect has no parameters
}

TEST(Pools, ObjectFromHandle) {
    game_fixture::GameImage g;
    uint64_t pool = g.alloc(64), items = g.alloc(0x100 * 48), flags = g.alloc(4 * 0x200);
    // The global at this offset holds a pointer to the pool, whose fields are the items at +0, the
    // stride at +8, the flag words at +0x28 and the in-use mask at +0x30.
    put<uint64_t>(g.at(0xABBE2E8), pool);
    put<uint64_t>(pool, items);
    put<uint32_t>(pool + 8, 0x100);
    put<uint64_t>(pool + 0x28, flags);
    put<uint32_t>(pool + 0x30, 0x3);
    put<uint32_t>(flags + 4 * 7, 0x00460003);  // in use, generation bits 0x00460000
    put<uint32_t>(flags + 4 * 8, 0x00460001);  // one bit of the mask missing

    // 0x00460007 splits into index 7, its low 17 bits, and generation bits 0x00460000. Flag word 7
    // has both mask bits set and the same generation, so the answer is items + 7 * 0x100. Flag
    // word 8 has the generation but only one of the two bits, so it counts as free.
    EXPECT_EQ(pool_object_from_handle(1, 0x00460007).value_or(0), items + 7 * 0x100);
    EXPECT_FALSE(pool_object_from_handle(0, 0x00460007).has_value());  // only kind 1
    EXPECT_FALSE(pool_object_from_handle(1, 0x00480007).has_value());  // other generation
    EXPECT_FALSE(pool_object_from_handle(1, 0x08460007).has_value());  // bits outside the flag's
    EXPECT_FALSE(pool_object_from_handle(1, 0x00460008).has_value());  // not in use
    EXPECT_FALSE(pool_object_from_handle(1, 0x0047FFFF).has_value());  // index 0x1FFFF
    put<uint32_t>(pool + 8, 0);
    // With a stride of 0 different handles would resolve to the same first item, so the lookup
    // gives nothing.
    EXPECT_FALSE(pool_object_from_handle(1, 0x00460007).has_value());  // stride 0
}
