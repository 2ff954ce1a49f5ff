// The held weapon in the hash report: the game API's current weapon of the local ped, the
// weapon info's model hash, and the weapon-info fallback that lists the model's drawables when no
// scanned part carries that hash.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "brennik/install_fixture.h"
#include "brennik/report.h"
#include "quarn/game_api.h"
#include "quarn/value.h"
#include "quarn-rt/game/assets.h"
#include "quarn-rt/game/entities.h"
#include "quarn-rt/game/pools.h"
#include "quarn-rt/game/weapons.h"

using namespace brennik;
using namespace install_fixture;

namespace {

std::string str(const base::String& s) { return std::string(s.data(), s.len()); }

using namespace quarn_rt::game;
constexpr u64 PED_POOL = POOL_GLOBALS[0], OBJECT_POOL = POOL_GLOBALS[2];
constexpr u32 ITEM = 0x200;
// Weapon and model have different hashes, so a mix-up of the two shows in the checks.
constexpr u32 PISTOL = 0x1B06D571, PISTOL_MODEL = 0xC0FFEE09;
// Handed out by script_handle and checked again in current_weapon, which proves that the handle
// travels from one call to the other.
constexpr u64 PED_SCRIPT_HANDLE = 0x5C0001;

// What the fake game routines answer, plus a record of each hash weapon_info was asked for. Tests
// change the weapon between calls.
struct Game {
    u32 weapon = PISTOL;
    u64 weapon_info = 0, archetype = 0;
    std::vector<u32> info_asked;
};
// The fakes are plain functions without a fixture pointer, so they reach their answers through
// this. It is set only while a test runs.
Game* g_game = nullptr;

// The handle goes back through the second argument; the return value is 0 even though a handle was
// given.
__attribute__((ms_abi)) u64 script_handle(u64, u64* out, u64) {
    out[0] = PED_SCRIPT_HANDLE;
    return 0;
}
// Takes the ped's handle in the first argument and writes the weapon hash through the pointer in
// the third. The result slot only says that there is an answer.
__attribute__((ms_abi)) void current_weapon(quarn::NativeCallCtx* c) {
    EXPECT_EQ(c->args[0], PED_SCRIPT_HANDLE);
    *reinterpret_cast<u32*>(c->args[2]) = g_game->weapon;
    c->results[0] = 1;
}
__attribute__((ms_abi)) void weapon_check(quarn::NativeCallCtx* c) { c->results[0] = c->args[2] == 7; }
// Records the hash before answering, so requests for unknown weapons are seen too.
__attribute__((ms_abi)) u64 weapon_info(u32 hash) {
    g_game->info_asked.push_back(hash);
    return hash == PISTOL ? g_game->weapon_info : 0;
}
// Compares the full 64-bit key, so a key with upper bits set finds nothing.
__attribute__((ms_abi)) u64 archetype_lookup(u64 key, u32*, u64) { return key == PISTOL_MODEL ? g_game->archetype : 0; }
// Serves several routines at once: for the inventories 0 means there is nothing to list, and for
// the object filter it means the object is let through.
__attribute__((ms_abi)) u64 nothing(u64, u64) { return 0; }

class HeldWeapon : public ::testing::Test {
protected:
    void SetUp() override {
        // The fakes dereference this pointer, so it is set before anything can call them.
        g_game = &game;
        g.place_call(SCRIPT_HANDLE, reinterpret_cast<const void*>(&script_handle));
        g.place_call(CURRENT_WEAPON, reinterpret_cast<const void*>(&current_weapon));
        g.place_call(WEAPON_CHECK, reinterpret_cast<const void*>(&weapon_check));
        g.place_call(WEAPON_INFO, reinterpret_cast<const void*>(&weapon_info));
        g.place_call(ARCHETYPE_LOOKUP, reinterpret_cast<const void*>(&archetype_lookup));
        g.place_call(INVENTORY_OF_PED, reinterpret_cast<const void*>(&nothing));
        g.place_call(INVENTORY_LIST, reinterpret_cast<const void*>(&nothing));
        g.place_call(OBJECT_FILTER, reinterpret_cast<const void*>(&nothing));
        ped = pool(PED_POOL, 1);
        put<u32>(ped + 0x9C, 0x1234);
        put<u64>(g.at(LOCAL_PED), ped);
        // The pistol's weapon info names its model, whose archetype holds one drawable.
        game.weapon_info = g.alloc(128);
        // The weapon info stores the model hash as 32 bits at +0x70.
        put<u32>(game.weapon_info + 0x70, PISTOL_MODEL);
        game.archetype = g.alloc(320);
        // An archetype holds its drawable directly at +32, while a world object reaches its own
        // through a holder record.
        put<u64>(game.archetype + 32, drawable("w_pi_pistol"));
    }
    void TearDown() override {
        g_game = nullptr;
        // The link record is global and outlives the fixture, so its timestamp goes back to 0 for
        // the next test.
        QUARN_LINK.game_timestamp = 0;
    }

    // Builds a pool whose items are all live, stores the record's address in the given global and
    // returns the first item.
    u64 pool(u64 global, u32 n) {
        u64 record = g.alloc(64, 8), items = g.alloc(u64(ITEM) * n, 8), flags = g.alloc(4 * n, 8);
        put<u64>(record + 0, items);
        put<u32>(record + 8, ITEM);
        put<u32>(record + 12, n);
        put<u64>(record + 40, flags);
        put<u32>(record + 48, 1);
        for (u32 i = 0; i < n; i++) put<u32>(flags + 4 * i, 1);
        put<u64>(g.at(global), record);
        return items;
    }
    // A drawable of one geometry in a page of its own, named by the resource name near it.
    u64 drawable(const char* name) {
        u64 p = g.alloc(16384, 4096);
        std::string text = std::string(" ") + name + ".#dr";
        // The name lies at +16 and the drawable starts at +512, so neither overwrites the other.
        std::memcpy(reinterpret_cast<void*>(p + 16), text.c_str(), text.size() + 1);
        b.drawable({{b.geometry(40, 64, 3, 1)}}, {b.shader({1})}, p + 512);
        return p + 512;
    }
    base::Vec<DetectedPart> scan() { return scan_equipped_parts(quarn::HandlerCtx{&borrow, 0}); }

    game_fixture::GameImage g;
    // Built from the image above, which therefore has to stay declared first.
    Builder b{g};
    Game game;
    u64 ped = 0;
    i64 borrow = 0;
};

// Follows the chain from the ped's handle to the weapon hash, the weapon info, the model hash, the
// archetype and its drawable. No object pool is set up and the inventories are empty, so the part
// can only come through that chain.
TEST_F(HeldWeapon, TheReportNamesTheWeaponAndItsModelListedThroughTheWeaponInfo) {
    WeaponInfo w = current_weapon_hash(quarn::HandlerCtx{&borrow, 0});
    EXPECT_TRUE(w.weapon_present);
    EXPECT_EQ(w.weapon_hash, PISTOL);
    EXPECT_TRUE(w.model_present);
    EXPECT_EQ(w.model_hash, PISTOL_MODEL);
    // Counted before the scan runs, so the single request belongs to current_weapon_hash alone.
    ASSERT_EQ(game.info_asked.size(), 1u);
    EXPECT_EQ(game.info_asked[0], PISTOL) << "the weapon info is asked for the held weapon";

    base::Vec<DetectedPart> parts = scan();
    ASSERT_EQ(parts.len(), 1u) << "the model's drawable, found through its archetype";
    EXPECT_EQ(str(*parts[0].name), "w_pi_pistol");
    EXPECT_EQ(parts[0].hash, PISTOL_MODEL);
    EXPECT_EQ(parts[0].kind, PartKind::Main);
    std::string text = str(hash_report_text(parts.span(), w));
    // The weapon line shows the weapon hash, while the part's own line shows the model hash.
    EXPECT_NE(text.find("\nEquipped Weapon Hash : 0x1B06D571\nCWeaponInfo ModelHash: 0xC0FFEE09\n"
                        "Detected Parts       : 1\n\n[01] w_pi_pistol (0xC0FFEE09)  |  Role: Equipped Weapon (Main)"),
              std::string::npos)
        << text;
}

TEST_F(HeldWeapon, NoFallbackWhenAScannedPartCarriesTheModelHash) {
    // An object beside the ped whose model hash has the weapon model's low 32 bits.
    u64 objects = pool(OBJECT_POOL, 1);
    u64 archetype = g.alloc(128), holder = g.alloc(512);
    // The full value is 0x1C0FFEE09, which equals the model hash only in its low 32 bits. That
    // must be enough to hold back the fallback.
    put<u64>(archetype + 0x60, 0x100000000ull | PISTOL_MODEL);
    put<u64>(objects + 0x20, archetype);
    put<u32>(objects + 0x9C, 0x2001);
    put<u64>(objects + 56, holder);
    put<u64>(holder + 424, drawable("w_pi_pistol_lying"));
    base::Vec<DetectedPart> parts = scan();
    // A second entry, w_pi_pistol, would mean that the fallback ran as well. The nearby object
    // suffices although its kind is not Main.
    ASSERT_EQ(parts.len(), 1u);
    EXPECT_EQ(str(*parts[0].name), "w_pi_pistol_lying");
    EXPECT_EQ(parts[0].kind, PartKind::Nearby);
}

TEST_F(HeldWeapon, EmptyHandsReportNoWeaponAndAskNoWeaponInfo) {
    // Zero is not the only value for empty hands: the two other hashes must be treated the same
    // way.
    for (u32 empty : {0u, 0xA2719263u, 0x5595784Fu}) {
        game.weapon = empty;
        // Emptied in each round, so that the later check speaks for this value alone.
        game.info_asked.clear();
        WeaponInfo w = current_weapon_hash(quarn::HandlerCtx{&borrow, 0});
        EXPECT_FALSE(w.weapon_present) << std::hex << empty;
        EXPECT_FALSE(w.model_present);
        EXPECT_TRUE(scan().is_empty()) << "no weapon-info fallback";
        // Checked after both the direct query and the scan, so neither may have asked.
        EXPECT_TRUE(game.info_asked.empty());
        std::string text = str(hash_report_text({}, w));
        EXPECT_NE(text.find("\nEquipped Weapon Hash : (unarmed / none detected)\nDetected Parts       : 0\n"),
                  std::string::npos);
    }
}

}  // namespace
