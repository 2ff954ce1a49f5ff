// The equipped parts and the hash report: the report's text, how drawables become parts, and the
// scan over the game's pools built in test memory.
#include "brennik/report.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "brennik/install_fixture.h"
#include "brennik/mappings.h"
#include "quarn/value.h"
#include "quarn-rt/game/entities.h"
#include "quarn-rt/game/pools.h"
#include "quarn-rt/game/weapons.h"

using namespace brennik;
using namespace install_fixture;

namespace {

// Copies by pointer and length, so the comparison does not lean on a terminating zero.
std::string str(const base::String& s) { return std::string(s.data(), s.len()); }

// A null name leaves the part's name unset, which is how the tests reach the report's hash-only
// texts. Bones, counts, bounds and drawables keep their defaults until a test fills them in.
DetectedPart part(const char* name, u64 hash, PartKind kind) {
    DetectedPart p;
    if (name) p.name = base::String(name);
    p.hash = hash;
    p.kind = kind;
    return p;
}

// Compares the whole report as one string, so a change in spacing, order or rounding fails here.
// The three parts differ on purpose: one has a name and bounds, one has only a hash wider than 32
// bits, and one has only a short hash.
TEST(HashReport, TextForArmedPlayerWithThreeParts) {
    base::Vec<DetectedPart> parts;
    DetectedPart a = part("w_pi_pistol", 0x1B06D571, PartKind::Main);
    // The first drawable pushed is the one printed as primary; the second only raises the count to
    // 2.
    a.drawables.push(0x7ff6a0001230);
    a.drawables.push(0x7ff6a0004560);
    a.bones = 12;
    a.verts = 1234;
    a.meshlets = 17;
    a.has_bounds = true;
    // Size is max minus min and center is their mean. For x that gives 0.2 + 0.1 = 0.3 and 0.05.
    // For z the difference is -0.25, printed as 0, while the center stays (0.5 + 0.25) / 2 =
    // 0.375.
    a.min[0] = -0.1f, a.min[1] = -0.025f, a.min[2] = 0.5f;
    a.max[0] = 0.2f, a.max[1] = 0.025f, a.max[2] = 0.25f;  // z shrinks: size clamps to 0
    parts.push(a);
    // This hash needs more than 32 bits, so it prints with 16 digits. The suggested glb file name
    // uses only its low 32 bits, giving part_456789ab.
    DetectedPart b = part(nullptr, 0x1'2345'6789ABull, PartKind::Component);
    parts.push(b);
    DetectedPart c = part(nullptr, 0xABC, PartKind::SubDrawable);
    c.drawables.push(0x10000);
    parts.push(c);
    // The model hash differs from the weapon hash, so the two header lines cannot be swapped
    // unnoticed.
    WeaponInfo w{true, 0x1B06D571, true, 0xDEADBEEF};

    // The escaped bytes are the UTF-8 em dash. In the snippets a named part is matched by its
    // model line and its hash is only a comment, while an unnamed part gets an active hash line
    // instead.
    std::string want =
        "# Brennik \xE2\x80\x94 Equipped Weapon & Attachment Hashes\n"
        "# Use these model names or hex hashes in <game>\\mods\\weapon_models.toml\n"
        "# Place custom .glb meshes in <game>\\mods\\weapon_models\\\n"
        "# Coordinate system: GTA Z-up (glTF Y-up is automatically converted on load).\n"
        "\n"
        "Equipped Weapon Hash : 0x1B06D571\n"
        "CWeaponInfo ModelHash: 0xDEADBEEF\n"
        "Detected Parts       : 3\n"
        "\n"
        "[01] w_pi_pistol (0x1B06D571)  |  Role: Equipped Weapon (Main)  |  Verts: 1234  |  Meshlets: 17  |  Rig: 12 bones\n"
        "     Bounds (meters) : min=[-0.1000, -0.0250, 0.5000]  max=[0.2000, 0.0250, 0.2500]\n"
        "     Size / Center   : size=[0.3000, 0.0500, 0.0000] m  center=[0.0500, 0.0000, 0.3750] m\n"
        "     Drawables       : 2 (primary=0x7ff6a0001230)\n"
        "\n"
        "[02] 0x00000123456789AB  |  Role: Weapon Attachment (Component)  |  Verts: 0  |  Meshlets: 0  |  Rig: rigid\n"
        "     Bounds (meters) : (unavailable)\n"
        "     Drawables       : 0 (primary=0x0)\n"
        "\n"
        "[03] 0x00000ABC  |  Role: Weapon Part (Sub-Drawable)  |  Verts: 0  |  Meshlets: 0  |  Rig: rigid\n"
        "     Bounds (meters) : (unavailable)\n"
        "     Drawables       : 1 (primary=0x10000)\n"
        "\n"
        "# --- Copy-pasteable weapon_models.toml snippets ---\n"
        "\n"
        "# Equipped Weapon (Main)\n"
        "[[replace]]\n"
        "model = \"w_pi_pistol\"\n"
        "# hash = \"0x1B06D571\"\n"
        "glb = \"w_pi_pistol.glb\"\n"
        "scale = [1.0, 1.0, 1.0]\n"
        "offset = [0.0, 0.0, 0.0]\n"
        "rotation = [0.0, 0.0, 0.0]\n"
        "flip_winding = false\n"
        "enabled = true\n"
        "\n"
        "# Weapon Attachment (Component)\n"
        "[[replace]]\n"
        "hash = \"0x00000123456789AB\"\n"
        "glb = \"part_456789ab.glb\"\n"
        "scale = [1.0, 1.0, 1.0]\n"
        "offset = [0.0, 0.0, 0.0]\n"
        "rotation = [0.0, 0.0, 0.0]\n"
        "flip_winding = false\n"
        "enabled = true\n"
        "\n"
        "# Weapon Part (Sub-Drawable)\n"
        "[[replace]]\n"
        "hash = \"0x00000ABC\"\n"
        "glb = \"part_00000abc.glb\"\n"
        "scale = [1.0, 1.0, 1.0]\n"
        "offset = [0.0, 0.0, 0.0]\n"
        "rotation = [0.0, 0.0, 0.0]\n"
        "flip_winding = false\n"
        "enabled = true\n";
    EXPECT_EQ(str(hash_report_text(parts.span(), w)), want);
}

// With no weapon and no parts the header and the snippet heading still appear. The model hash line
// is left out completely rather than printed with a placeholder.
TEST(HashReport, UnarmedWithNothingDetected) {
    std::string text = str(hash_report_text({}, WeaponInfo{}));
    // The leading newline ties the match to the start of a line, and the text running straight on
    // to the parts count shows that nothing is printed between the two.
    EXPECT_NE(text.find("\nEquipped Weapon Hash : (unarmed / none detected)\nDetected Parts       : 0\n\n"
                        "# --- Copy-pasteable weapon_models.toml snippets ---\n"),
              std::string::npos);
    EXPECT_EQ(text.find("CWeaponInfo"), std::string::npos);
}

TEST(HashReport, PartTexts) {
    EXPECT_EQ(str(part_display_text(part("w_at_pi_supp", 0xAB, PartKind::Nearby))), "w_at_pi_supp (0x000000AB)");
    // The largest 32-bit value still prints with 8 digits; one more switches to 16.
    EXPECT_EQ(str(hash_hex_text(part(nullptr, 0xFFFFFFFF, PartKind::Main))), "0xFFFFFFFF");
    EXPECT_EQ(str(hash_hex_text(part(nullptr, 0x100000000ull, PartKind::Main))), "0x0000000100000000");
    DetectedPart p = part(nullptr, 1, PartKind::Main);
    EXPECT_EQ(str(rig_text(p)), "rigid");
    p.bones = 3;
    EXPECT_EQ(str(rig_text(p)), "3 bones");
    // Listed in the numeric order of PartKind, since the loop casts 0 to 4 to the enum. Reordering
    // the enumerators means reordering this array.
    const char* roles[] = {"Equipped Weapon (Main)", "Equipped Weapon (Off-hand)", "Weapon Attachment (Component)",
                           "Weapon Part (Sub-Drawable)", "Weapon Part / Attachment"};
    for (int k = 0; k < 5; k++) EXPECT_EQ(std::string(part_kind_text(PartKind(k)).ptr, part_kind_text(PartKind(k)).len), roles[k]);
}

// Drawables in pages of their own, named by the resource name the game keeps near them.
class PartsTest : public ::testing::Test {
protected:
    // Each call takes a fresh block aligned to 4096 bytes, which keeps one drawable's name away
    // from another's. A null name writes nothing, giving a drawable whose name cannot be found.
    u64 page(const char* name) {
        u64 p = g.alloc(16384, 4096);
        if (name) {
            // The name sits between a space and the .#dr suffix, for example " w_pi_pistol.#dr",
            // and is copied with its terminating zero.
            std::string text = std::string(" ") + name + ".#dr";
            std::memcpy(reinterpret_cast<void*>(p + 16), text.c_str(), text.size() + 1);
        }
        return p;
    }
    // A drawable with two geometries (40 and 24 vertices, 3 and 2 clusters) and a skeleton.
    u64 drawable(const char* name, u16 bones = 0) {
        // The drawable starts 512 bytes into the page, clear of the name text at +16.
        u64 at = page(name) + 512;
        // The part's totals are sums over both geometries: 40 + 24 = 64 vertices and 3 + 2 = 5
        // clusters. The tests below expect exactly these.
        Geometry a = b.geometry(40, 64, 3, 1), c = b.geometry(24, 64, 2, 2);
        // Gives each vertex of the first geometry a different 8-byte record; for i = 3 it is
        // 0x0003000000000300.
        for (u64 i = 0; i < 40; i++) put<u64>(a.vdata + 128 + 8 * i, (i << 8) | (u64(i) << 48));
        b.drawable({{a, c}}, {b.shader({1})}, at);
        // With zero bones the skeleton pointer at +24 is not written. Otherwise it leads to a
        // record whose 16-bit bone count is at +108.
        if (bones) {
            u64 skeleton = g.alloc(128);
            put<u16>(skeleton + 108, bones);
            put<u64>(at + 24, skeleton);
        }
        return at;
    }

    // The builder is constructed from the image, so the image has to be declared first: members
    // are initialised in declaration order.
    game_fixture::GameImage g;
    Builder b{g};
};

// All steps work on one growing list, and each relies on what the earlier ones left in it, so
// their order matters.
TEST_F(PartsTest, DrawablesBecomePartsByNameOrHash) {
    base::Vec<DetectedPart> list;
    // The two pistol names differ only in case, which must not split them into two parts.
    u64 pistol1 = drawable("w_pi_pistol", 12), pistol2 = drawable("W_PI_PISTOL"), loose = drawable(nullptr);
    add_detected_part(list, 0, PartKind::SubDrawable, 0, loose, 0);
    EXPECT_TRUE(list.is_empty()) << "no name and no hash: dropped";

    // The hash passed in, 0x1111, does not survive: for this kind the hash computed from the found
    // name replaces it.
    add_detected_part(list, 0x1111, PartKind::SubDrawable, 0, pistol1, 0);
    ASSERT_EQ(list.len(), 1u);
    EXPECT_EQ(list[0].hash, joaat_lower(base::Str("w_pi_pistol"))) << "a further drawable is named by its joaat";
    EXPECT_EQ(list[0].bones, 12u);
    EXPECT_EQ(list[0].verts, 64u);
    EXPECT_EQ(list[0].meshlets, 5u);
    EXPECT_TRUE(list[0].has_bounds);

    // Another kind and another hash, yet the matching name decides: the drawable is added to the
    // existing entry.
    add_detected_part(list, 0x2222, PartKind::Main, 0, pistol2, 0);
    ASSERT_EQ(list.len(), 1u) << "the same resource name is the same part";
    EXPECT_EQ(list[0].drawables.len(), 2u);
    add_detected_part(list, 0x2222, PartKind::Main, 0, pistol2, 0);
    EXPECT_EQ(list[0].drawables.len(), 2u) << "a drawable is listed once";

    // An unnamed drawable whose hash is a named part's joins it.
    add_detected_part(list, list[0].hash, PartKind::Component, 0, loose, 0);
    // The same unnamed drawable was dropped at the start with hash 0. Now its hash leads to the
    // entry, which holds both pistols and this one.
    ASSERT_EQ(list.len(), 1u);
    EXPECT_EQ(list[0].drawables.len(), 3u);

    // Not a drawable: listed with no counts and no bounds, its bones still read.
    u64 broken = page("w_at_scope") + 512;
    // No geometry is built at this address. Only the name and the skeleton pointer are there,
    // which is enough to list the part.
    u64 skeleton = g.alloc(128);
    put<u16>(skeleton + 108, 7);
    put<u64>(broken + 24, skeleton);
    add_detected_part(list, 0x3333, PartKind::Main, 0, broken, 0);
    ASSERT_EQ(list.len(), 2u);
    EXPECT_EQ(list[1].hash, 0x3333u) << "a Main part keeps its model hash";
    EXPECT_EQ(list[1].verts, 0u);
    EXPECT_FALSE(list[1].has_bounds);
    EXPECT_EQ(list[1].bones, 7u);
}

// The object pool and the local ped, for the parts scan.
class ScanTest : public PartsTest {
protected:
    // These are offsets into the game image; g.at turns them into addresses.
    static constexpr u64 PED_POOL = quarn_rt::game::POOL_GLOBALS[0], OBJECT_POOL = quarn_rt::game::POOL_GLOBALS[2],
                         LOCAL_PED = quarn_rt::game::LOCAL_PED, FILTER = quarn_rt::game::OBJECT_FILTER;
    // The stride of a pool item. It has to cover the highest entity field written below, the
    // 32-bit id at 0x9C.
    static constexpr u32 ITEM = 0x200;

    // Static because the filter is called as a plain function and has no fixture to reach. It
    // therefore keeps its value from one test to the next.
    static inline u32 refused_id = 0;
    // A nonzero answer keeps the object out of the scan. The attribute selects the Windows x64
    // calling convention that the game's routines use.
    static u64 __attribute__((ms_abi)) filter(u32 id) { return id == refused_id ? 1 : 0; }
    static u64 __attribute__((ms_abi)) no_inventory(u64, u64) { return 0; }
    // The game gives the ped no script handle, so it holds no weapon the report could name.
    static u64 __attribute__((ms_abi)) no_script_handle(u64, u64*, u64) { return 0; }

    // A pool of `n` items, all live.
    u64 pool(u64 global, u32 n) {
        // Three allocations: the pool record, the items themselves, and one 32-bit flag word per
        // item. The record links the other two.
        u64 record = g.alloc(64, 8), items = g.alloc(u64(ITEM) * n, 8), flags = g.alloc(4 * n, 8);
        put<u64>(record + 0, items);
        put<u32>(record + 8, ITEM);
        put<u32>(record + 12, n);
        put<u64>(record + 40, flags);
        put<u32>(record + 48, 1);
        for (u32 i = 0; i < n; i++) put<u32>(flags + 4 * i, 1);
        // The global holds the address of the record, not of the items, so a reader follows two
        // pointers to reach the first item.
        put<u64>(g.at(global), record);
        return items;
    }
    static void place(u64 e, float x, float y, float z) {
        put<float>(e + 0x70, x);
        put<float>(e + 0x74, y);
        put<float>(e + 0x78, z);
    }
    // A world object with a model hash whose drawable hangs at +56 -> +424.
    void object(u64 e, u64 hash, u32 id, const char* name) {
        // The model hash is not in the object itself but at +0x60 of the archetype it points to.
        // The id at +0x9C is what the filter gets to see.
        u64 archetype = g.alloc(128);
        put<u64>(archetype + 0x60, hash);
        put<u64>(e + 0x20, archetype);
        put<u32>(e + 0x9C, id);
        u64 holder = g.alloc(512);
        put<u64>(e + 56, holder);
        put<u64>(holder + 424, drawable(name));
    }
};

// Four objects stand around a ped at (10, 20, 30): one just inside the limit, one just outside,
// one refused by the filter and one close by. Only the first and the last may come back.
TEST_F(ScanTest, NearbyObjectsWithin135MetresIncludingTheBoundary) {
    g.place_call(FILTER, reinterpret_cast<const void*>(&filter));
    // Both inventory routines answer 0, which leaves the object pool as the source of the expected
    // parts.
    g.place_call(0x4F3A1D0, reinterpret_cast<const void*>(&no_inventory));
    g.place_call(0x50975B0, reinterpret_cast<const void*>(&no_inventory));
    g.place_call(0x2A6520, reinterpret_cast<const void*>(&no_script_handle));
    u64 ped = pool(PED_POOL, 1);
    place(ped, 10.0f, 20.0f, 30.0f);
    put<u64>(g.at(LOCAL_PED), ped);
    u64 items = pool(OBJECT_POOL, 4);
    object(items + 0 * ITEM, 0xA1, 1, "w_at_at_boundary");
    // 1.35 away along x and still accepted. The next object is 1.36 away along y and left out, so
    // the limit is pinned between the two.
    place(items + 0 * ITEM, 11.35f, 20.0f, 30.0f);
    object(items + 1 * ITEM, 0xA2, 2, "w_at_too_far");
    place(items + 1 * ITEM, 10.0f, 21.36f, 30.0f);
    object(items + 2 * ITEM, 0xA3, 3, "w_at_refused");
    // Only 0.5 from the ped, so distance cannot be what removes this object; the filter must do
    // it.
    place(items + 2 * ITEM, 10.0f, 20.0f, 30.5f);
    refused_id = 3;
    object(items + 3 * ITEM, 0xA4, 4, "w_at_close");
    // Placed after the refused object, so finding it also shows that the scan carries on past a
    // refusal.
    place(items + 3 * ITEM, 10.0f, 20.0f, 29.5f);

    i64 borrow = 0;
    base::Vec<DetectedPart> parts = scan_equipped_parts(quarn::HandlerCtx{&borrow, 0});
    ASSERT_EQ(parts.len(), 2u);
    // Results follow pool order, not distance: the part at 1.35 comes before the one at 0.5.
    EXPECT_EQ(str(*parts[0].name), "w_at_at_boundary");
    EXPECT_EQ(parts[0].kind, PartKind::Nearby);
    EXPECT_EQ(parts[0].hash, 0xA1u) << "the object's model hash";
    // 11.35 has no exact float form, so the difference is compared with a tolerance.
    EXPECT_NEAR(parts[0].distance, 1.35f, 1e-4);
    EXPECT_EQ(str(*parts[1].name), "w_at_close");
    // The owner is the address of the pool item the part was found on.
    EXPECT_EQ(parts[1].owner, items + 3 * ITEM);

    // Not in the game: no local ped.
    put<u64>(g.at(LOCAL_PED), 0);
    // The pools still hold the same objects, so the empty result comes from the missing ped alone.
    EXPECT_TRUE(scan_equipped_parts(quarn::HandlerCtx{&borrow, 0}).is_empty());
}

}  // namespace
