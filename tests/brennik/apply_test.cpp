// The apply pass over a drawable store built in test memory: probe keys, where-texts, the waiting
// statuses and their once-only log lines, install failures logged once and skipped afterwards.
// (Installs that succeed need the conversion cache's files and run in the stand-in scenarios.)
#include "brennik/apply.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdio>
#include <string>
#include <vector>

#include "brennik/install_fixture.h"
#include "brennik/mod.h"
#include "brennik/sga_flush.h"
#include "quarn/value.h"
#include "support/test_host.h"
#include "quarn-rt/game/assets.h"

using namespace brennik;
using namespace install_fixture;

namespace {

std::string str(const base::String& s) { return std::string(s.data(), s.len()); }


// Answers each archetype lookup with 0, from which collect_archetype_drawables makes an empty
// list, so candidates come from the stores or the equipped parts alone. ms_abi matches a caller
// built for the Windows x64 convention: a System V function may overwrite rdi and rsi, which such
// a caller expects to find unchanged.
u64 __attribute__((ms_abi)) no_archetype(u64, u32*, u64) { return 0; }

// Fixture with a single populated store: sixteen 8-byte slots, an occupancy bitmap, sixteen hash
// entries and four buckets. A test files keys or writes slots directly, adds mappings to state,
// calls pass() and reads state and the captured log. The other two store descriptors are left
// unfilled, which is why the log line says stores_ok=1.
class ApplyTest : public ::testing::Test {
protected:
    static constexpr u64 DRAWABLE_STORE = quarn_rt::game::STORE_DESCRIPTORS[0];
    static constexpr u32 SLOTS = 16;

    void SetUp() override {
        sga_flush_reset();
        texture_table_reset();
        g.place_call(0xBF810, reinterpret_cast<const void*>(&no_archetype));
        desc = g.at(DRAWABLE_STORE);
        slots = g.alloc(8 * SLOTS);
        bitmap = g.alloc(8);
        entries = g.alloc(16 * 16);
        buckets = g.alloc(4 * 4);
        put<u64>(desc + 0x38, slots);
        put<u32>(desc + 0x40, 8);
        put<u32>(desc + 0x44, SLOTS);
        put<u64>(desc + 0x60, bitmap);
        put<u64>(desc + 0x80, entries);
        put<u64>(desc + 0x90, buckets);
        put<u32>(desc + 0x98, 4);
        // 0xFFFFFFFF marks an empty bucket. A zero would be read as entry 0 and start a chain
        // there.
        for (int b = 0; b < 4; b++) put<u32>(buckets + 4 * b, 0xFFFFFFFF);
    }

    // Files a key under a slot; with an object the slot is occupied and resident.
    void file(u64 key, u32 slot, u64 object) {
        // Inserts at the head of the bucket's chain: the old head becomes the new entry's next
        // before the bucket is pointed at the entry, since the opposite order would link the entry
        // to itself. Key 0xABCD goes to bucket 1, because 0xABCD % 4 is 1. There is room for 16
        // entries and no check, so a test may file at most that many.
        u32 e = used++;
        put<u64>(entries + 16 * e, key);
        put<u32>(entries + 16 * e + 8, slot);
        put<u32>(entries + 16 * e + 12, get<u32>(buckets + 4 * (key % 4)));
        put<u32>(buckets + 4 * (key % 4), e);
        // With object 0 the key is registered but the slot stays empty and its bit clear, the
        // state reported as registered but not loaded. Slot 3 sets bit 3 of byte 0; slot 9 would
        // set bit 1 of byte 1.
        if (object) {
            put<u64>(slots + 8 * slot, object);
            put<u8>(bitmap + slot / 8, u8(get<u8>(bitmap + slot / 8) | (1 << (slot % 8))));
        }
    }

    Mapping mapping(const char* target, const char* glb) {
        Mapping m;
        m.target = *parse_target(target);
        m.glb = glb;
        return m;
    }

    // The context points at a local counter, so it is valid only during the call. What lasts from
    // one pass to the next is in state, on which the once-only logging tests depend.
    void pass() {
        i64 borrow = 0;
        apply_mappings(state, quarn::HandlerCtx{&borrow, 0});
    }

    // g must be declared before b: members are initialised in declaration order and b is built
    // from g.
    game_fixture::GameImage g;
    Builder b{g};
    u64 desc = 0, slots = 0, bitmap = 0, entries = 0, buckets = 0;
    u32 used = 0;
    ModState state;
};

// The keys come out in a fixed order, game_hash, then the listed keys, then joaat, and a repeated
// value is dropped: 0x99, 0x77, 0x99 and the name's hash give three keys, not four. The target
// 0x100000000 probes its full value only and has no comparison hash, since it does not fit in the
// 32 bits of a joaat.
TEST(ApplyKeys, ProbeKeysAndComparisonHash) {
    Target name = Target::named("w_pi_pistol");
    name.game_hash = 0x99;
    name.keys.push(0x77);
    name.keys.push(0x99);  // already probed
    base::Vec<u64> keys = probe_keys(name);
    ASSERT_EQ(keys.len(), 3u);
    EXPECT_EQ(keys[0], 0x99u);
    EXPECT_EQ(keys[1], 0x77u);
    EXPECT_EQ(keys[2], name.joaat);
    EXPECT_EQ(comparison_hash(name).value_or(0), name.joaat);
    EXPECT_EQ(probe_keys(Target::hash64(0x100000000ull)).len(), 1u);
    EXPECT_FALSE(comparison_hash(Target::hash64(0x100000000ull)).has_value());
    EXPECT_EQ(comparison_hash(Target::hash32(0xABCD)).value_or(0), 0xABCDu);
}

TEST(ApplyKeys, WhereTexts) {
    EXPECT_EQ(str(wait_where_text(base::None)), "not in DrawableStore/FragmentStore/DwdStore map");
    EXPECT_EQ(str(wait_where_text(Registration{1234, StoreKind::FragmentStore, 0xABCD})),
              "registered in FragmentStore[1234] key=0x000000000000abcd (not loaded)");
}

// Key 0x1234 leads to slot 7, which holds no object, so the pass has a registration to report but
// nothing to install on. The status is stored under h32: and eight hex digits; the 64-bit target
// in the next test uses h64: and sixteen.
TEST_F(ApplyTest, RegisteredButNotResidentWaitsAndLogsOncePerChange) {
    file(0x1234, 7, 0);
    state.mappings.push(mapping("0x1234", "gun.glb"));
    pass();
    const ReplacementStatus* s = state.status.get("h32:00001234");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, StatusKind::WaitRegisteredUnloaded);
    EXPECT_EQ(str(status_text(*s)), "WAIT: found in DrawableStore[7], not streamed in yet (equip weapon)");
    const std::string line =
        "brennik: [WAIT] target='0x00001234' glb='gun.glb' joaat32=0x00001234 keys_probed=1 stores_ok=1 "
        "(registered in DrawableStore[7] key=0x0000000000001234 (not loaded)) | equipped_parts=[]";
    EXPECT_EQ(test_host::count_lines_containing(line), 1);
    pass();
    EXPECT_EQ(test_host::count_lines_containing(line), 1) << "the same wait is not logged again";
}

TEST_F(ApplyTest, UnknownHash64WaitsNotFoundWithoutASlotScan) {
    // A resident drawable whose own entry would match by its low 32 bits, were slots scanned.
    Drawable d = b.drawable({{b.geometry(64, 256, 3, 1)}}, {b.shader({1})});
    // 0x500001234 and 0x1234 are both divisible by 4 and share bucket 0, so the chain walk does
    // meet this entry and has to compare whole 64-bit keys to reject it.
    file(0x00001234, 2, d.drawable);
    state.mappings.push(mapping("0x500001234", "gun.glb"));
    pass();
    const ReplacementStatus* s = state.status.get("h64:0000000500001234");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, StatusKind::WaitNotFound);
    EXPECT_EQ(test_host::count_lines_containing("(not in DrawableStore/FragmentStore/DwdStore map) | equipped_parts=[]"), 1);
    EXPECT_TRUE(state.installed.is_empty());
}

// The drawable is resident and found by its key, so the pass gets as far as looking for the file.
// The failure puts the drawable in skip_list, and the two later passes neither log again nor add a
// second entry.
TEST_F(ApplyTest, MissingGlbIsLoggedOnceAndTheDrawableSkipped) {
    Drawable d = b.drawable({{b.geometry(64, 256, 3, 1)}}, {b.shader({1})});
    file(0xABCD, 3, d.drawable);
    state.mappings.push(mapping("0xABCD", "missing.glb"));
    pass();
    const ReplacementStatus* s = state.status.get("h32:0000abcd");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, StatusKind::ErrGlbMissing);
    ASSERT_EQ(state.skip_list.len(), 1u);
    EXPECT_EQ(state.skip_list[0].drawable, d.drawable);
    const std::string line = "brennik: mapping '0x0000ABCD' (missing.glb) -> ERR: 'missing.glb' not found in mods\\weapon_models\\";
    EXPECT_EQ(test_host::count_lines_containing(line), 1);
    pass();
    pass();
    EXPECT_EQ(test_host::count_lines_containing(line), 1) << "later passes only skip";
    EXPECT_EQ(state.skip_list.len(), 1u);
}

TEST_F(ApplyTest, FoundByNameInTheSlotScan) {
    // No key is filed for the name: the slot scan compares the resident object's resource name
    // with the target's variants.
    u64 page = g.alloc(16384, 4096);
    // The name found is w_at_pi_supp_hi, one of the variants of the target w_at_pi_supp. The
    // array's terminating NUL is copied too, because the name search requires one after the tag.
    const char text[] = " w_at_pi_supp_hi.#dr";
    std::memcpy(reinterpret_cast<void*>(page + 16), text, sizeof text);
    Drawable d = b.drawable({{b.geometry(64, 256, 3, 1)}}, {b.shader({1})}, page + 512);
    // Writing slot 5 directly leaves hash entry 5 at zero, so the key lookup finds nothing and the
    // hit carries key 0.
    put<u64>(slots + 8 * 5, d.drawable);
    put<u8>(bitmap, u8(1 << 5));
    base::Vec<AssetStore> stores = enum_asset_stores();
    ASSERT_EQ(stores.len(), 1u);
    Target t = Target::named("w_at_pi_supp");
    base::Vec<u64> keys = probe_keys(t);
    base::Vec<StoreHit> hits;
    base::Option<Registration> first;
    find_in_stores(stores.span(), t, keys.span(), hits, first);
    ASSERT_EQ(hits.len(), 1u);
    EXPECT_EQ(hits[0].drawable, d.drawable);
    EXPECT_EQ(hits[0].key, 0u) << "the slot's hash entry is not its own";
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->slot, 5u);
    // The same drawable also on the equipped weapon: one candidate, labelled with the store.
    DetectedPart part;
    part.drawables.push(d.drawable);
    part.name = base::String("w_at_pi_supp");
    part.hash = t.joaat;
    base::Vec<DetectedPart> parts;
    parts.push(part);
    base::Vec<Candidate> c = gather_candidates(t, keys.span(), hits.span(), parts.span(), {});
    ASSERT_EQ(c.len(), 1u);
    EXPECT_TRUE(c[0].source == base::Str("DrawableStore"));
}

TEST_F(ApplyTest, SlotScanMatchesNamesAsTheLowerCasedNameWould) {
    // Every slot resident, each object a drawable with the text before it on its page: letters in
    // either case, names one too short and one too long, no letter, the high-detail spellings,
    // a name only reachable through memory without access, and a slot matched by its own key.
    // Whatever the target, the scan picks the slots (in slot order) that comparing the
    // lower-cased resource name with the target's variants and its joaat picks.
    const std::string texts[] = {
        " W_PI_PISTOL.#dr",      " w_pi_pistol_HI.#ft", " w_pi_pisto.#dr",     " w_pi_pistol_hi_x.#dr",
        " wp.#dr",               " W_Pi_Pistol+Hi.#dd", " 123.#dr",            "",  // unreadable: far
        " w_pi_pistol.#dr",      " other.#dr",          " " + std::string(96, 'W') + ".#dr",
        " " + std::string(97, 'w') + ".#dr",            " w_pi_pistol.#tx",    " w_pi_pistol",
        " x w_pi_pistol.#dr",    " w-pi-pistol.#dr",
    };
    static_assert(sizeof texts / sizeof texts[0] == SLOTS);
    const u32 FAR = 7, OWN_KEY = 9;
    std::vector<u64> objects;
    for (u32 slot = 0; slot < SLOTS; slot++) {
        u64 page = g.alloc(3 * 4096, 4096);
        std::string t = texts[slot] + '\0';
        if (slot == FAR) {
            // Only the windows that run into the third page reach it, and that page has no access.
            t = std::string(" w_pi_pistol.#dr") + '\0';
            // The 17 bytes occupy 8130 to 8146 and are readable themselves. Windows are 512 bytes
            // long and start 448 apart, so from the page start the one at 7616 ends at 8128, just
            // short of the text, and the next, at 8064, runs past 8192 into the closed page.
            game_fixture::put_bytes(page + 8130, t.data(), t.size());
            mprotect(reinterpret_cast<void*>(page + 8192), 4096, PROT_NONE);
        } else {
            game_fixture::put_bytes(page + 16, t.data(), t.size());
        }
        Drawable d = b.drawable({{b.geometry(8, 32, 3, 1)}}, {b.shader({1})}, page + 256);
        objects.push_back(d.drawable);
        put<u64>(slots + 8 * slot, d.drawable);
        put<u8>(bitmap + slot / 8, u8(get<u8>(bitmap + slot / 8) | (1 << (slot % 8))));
    }
    // The slot's own hash entry, counted: key 0x5EED0000AB12CD34 under slot OWN_KEY.
    put<u64>(entries + 16 * OWN_KEY, 0x5EED0000AB12CD34ull);
    // No bucket is pointed at this entry, so a chain walk cannot reach it; the scan finds it
    // because a slot's own entry has the same index as the slot.
    put<u32>(entries + 16 * OWN_KEY + 8, OWN_KEY);
    EXPECT_FALSE(object_resource_name(objects[FAR]).has_value());
    base::Vec<AssetStore> stores = enum_asset_stores();
    ASSERT_EQ(stores.len(), 1u);

    const char* targets[] = {"w_pi_pistol", "W_PI_PISTOL_HI", "w_pi_pistol+hi.#dd", "other", "0xAB12CD34",
                             "w_pi_pisto", "wp", "123", "w-pi-pistol"};
    std::vector<std::string> hash_targets;
    for (const std::string& n : {std::string("w_pi_pistol_hi"), std::string("other"), std::string("w_pi_pistol_hi_x"),
                                 std::string(96, 'w')}) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%08X", joaat_lower(base::Str(n.data(), n.size())));
        hash_targets.push_back(buf);
    }
    std::vector<std::string> all(std::begin(targets), std::end(targets));
    all.insert(all.end(), hash_targets.begin(), hash_targets.end());
    for (const std::string& text : all) {
        Target t = *parse_target(base::Str(text.c_str()));
        std::vector<u32> want;
        base::Option<u32> cmp = comparison_hash(t);
        base::Vec<base::String> variants;
        if (t.is_name()) variants = model_name_variants(t.name);
        for (u32 slot = 0; slot < SLOTS; slot++) {
            bool own = slot == OWN_KEY;
            // The low half of the slot's own key is tested first and settles the match without a
            // name; target 0xAB12CD34 picks slot 9 this way.
            bool match = cmp && own && u32(0x5EED0000AB12CD34ull) == *cmp;
            if (!match) {
                base::Option<base::String> n = object_resource_name(objects[slot]);
                if (!n) continue;
                for (const base::String& v : variants) match |= n->str().eq_ignore_ascii_case(v);
                match |= cmp && joaat_lower(n->str()) == *cmp;
            }
            if (match) want.push_back(slot);
        }
        base::Vec<StoreHit> hits;
        base::Option<Registration> first;
        // An empty key list keeps the bucket lookup out, so the hits come from the slot scan
        // alone.
        find_in_stores(stores.span(), t, {}, hits, first);
        std::vector<u32> got;
        for (const StoreHit& h : hits) {
            got.push_back(h.slot);
            EXPECT_EQ(h.drawable, objects[h.slot]) << text;
            EXPECT_EQ(h.key, h.slot == OWN_KEY ? 0x5EED0000AB12CD34ull : 0u) << text;
        }
        EXPECT_EQ(got, want) << text;
        EXPECT_EQ(first.has_value(), !want.empty()) << text;
        if (first && !want.empty()) EXPECT_EQ(first->slot, want[0]) << text;
    }
}

// The setup is that of the waiting test, which does log, so the empty status and log here come
// from the enabled flag alone.
TEST_F(ApplyTest, DisabledModDoesNothing) {
    file(0x1234, 7, 0);
    state.mappings.push(mapping("0x1234", "gun.glb"));
    state.enabled = false;
    pass();
    EXPECT_TRUE(state.status.is_empty());
    EXPECT_EQ(test_host::count_lines_containing("[WAIT]"), 0);
}

}  // namespace
