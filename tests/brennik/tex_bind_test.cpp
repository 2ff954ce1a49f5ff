// Texture binding over shaders built in test memory, with the game's texture routines as test
// functions that change the parameter blocks and keep reference counts.
#include "brennik/tex_bind.h"

#include <gtest/gtest.h>

#include "brennik/install.h"
#include "brennik/install_fixture.h"
#include "brennik/sga_flush.h"

using namespace brennik;
using namespace install_fixture;

namespace {

// Sampler parameter hashes. The tests match snapshot entries against them, and OTHER is the one
// here that binding leaves unset.
constexpr u32 DIFFUSE = 0xC8E8C282, NORMAL = 0xD7C38241, FLAT0 = 0x7C0055B9, FLAT1 = 0x0CD27763, OTHER = 0xC1C01CC4;
constexpr u64 DESC = 0x0000'0100'0004'0003ull;

class TexBindTest : public ::testing::Test {
protected:
    void SetUp() override {
        // These resets clear state that outlives a test. FullTextureTableStillBinds fills every
        // table slot, so without the reset a later test could find no room for its own textures.
        sga_flush_reset();
        texture_table_reset();
        a = b.shader({DIFFUSE, NORMAL, OTHER});
        c = b.shader({DIFFUSE, FLAT0, FLAT1});
        t1 = g.alloc(64);
        t2 = g.alloc(64);
        // The game's own values: counted objects, one plain value, and empty parameters.
        set_raw(a.block, 0, t1 | OBJECT_BIT);
        // No OBJECT_BIT here, so the value is not an object address and no reference is counted
        // for it. It must still come back bit for bit after a restore.
        set_raw(a.block, 1, 0x1234);
        // t1 now sits in two parameters, so its count is 2 before any snapshot, while t2 has 1.
        set_raw(c.block, 0, t1 | OBJECT_BIT);
        set_raw(c.block, 1, t2 | OBJECT_BIT);
        // The shader order a, c fixes the snapshot order: entries 0 to 2 come from a and 3 to 5
        // from c.
        d = b.drawable({{b.geometry(64, 256, DESC, 1)}}, {a, c});
        dictionaries();
    }

    // Asset records 0..7 are texture dictionaries (kind 9) except record 7; dictionary i holds
    // one texture, tex[i].
    void dictionaries() {
        u64 assets = g.alloc(0x3BA8, 8);
        u64 records = g.alloc(264 * 8, 8);
        put<u64>(g.at(0x78D5450), assets);
        put<u32>(assets + 0x3B9C, 8);
        put<u64>(assets + 0x3BA0, records);
        u64 array = g.alloc(8 * 8, 8);
        put<u64>(g.at(0xAB42EC0), array);
        put<u32>(g.at(0xAB42EC8), 8);
        put<u32>(g.at(0xAB42ECC), 8);
        for (int i = 0; i < 8; i++) {
            put<u32>(records + 264 * i, u32(i));
            // Record 7 differs from the rest only in its kind. Its dictionary is built just like
            // the others, so a refusal of index 7 comes from the kind check and not from missing
            // data.
            put<u32>(records + 264 * i + 0x90, i == 7 ? 5 : 9);
            u64 dict = g.alloc(64, 8);
            u64 hashes = g.alloc(8, 8), textures = g.alloc(8, 8);
            // The address alone matters: tests tell from tex[i] which dictionary a bound texture
            // came from.
            tex[i] = g.alloc(64);
            put<u64>(dict + 32, hashes);
            // The counts at 40 and 56 both say one entry, matching the 8-byte arrays allocated
            // above.
            put<u16>(dict + 40, 1);
            put<u64>(dict + 48, textures);
            put<u16>(dict + 56, 1);
            put<u64>(textures, tex[i]);
            put<u64>(array + 8 * i, dict);
        }
    }

    // An installed replacement on the drawable (its geometry patched, its snapshot taken).
    InstalledReplacement installed() {
        base::Vec<InstalledReplacement> list;
        base::Vec<SkipEntry> skip;
        Mapping m;
        m.target = Target::hash32(0xABCD);
        m.glb = "gun.glb";
        quarn::GlbModel model = quad_model();
        InstallRequest req{"h32:0000abcd", 0xABCD, d.drawable, "DrawableStore", &m};
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_TRUE(install_converted(InstallBook{list, skip, 1}, req, ConvertedModelView{&model, 1, "gun.glb"}).installed);
        // Installing adds the replacement to the list, and popping it hands ownership to the test,
        // which then has to restore it or release its snapshot.
        return list.pop();
    }

    // Reads the count kept by the test functions that stand in for the game's texture routines.
    int refs(u64 o) { return texture_game().refs[o]; }

    game_fixture::GameImage g;
    // Members are initialised in declaration order, so g has to stay above b, which is built on
    // it.
    Builder b{g};
    Shader a, c;
    Drawable d;
    u64 t1 = 0, t2 = 0, tex[8] = {};
};

// Checks that a snapshot covers all six samplers, whether they hold an object, a plain value or
// nothing, and that taking and releasing it leaves the reference counts balanced.
TEST_F(TexBindTest, SnapshotTakesEverySamplerOnceWithAReferenceOnEachObject) {
    ShaderTextureSnapshot snap;
    snapshot_shader_textures(snap, d.group);
    ASSERT_EQ(snap.entries.len(), 6u);
    EXPECT_EQ(snap.entries[0].param_hash, DIFFUSE);
    EXPECT_EQ(snap.entries[0].held, t1);
    EXPECT_EQ(snap.entries[1].param_hash, NORMAL);
    EXPECT_EQ(snap.entries[1].held, 0u);  // a plain value holds nothing
    EXPECT_EQ(snap.entries[1].saved_value, 0x1234u);
    EXPECT_EQ(snap.entries[2].param_hash, OTHER);
    EXPECT_EQ(snap.entries[3].shader, c.shader);
    // Two references from the parameters plus one for each of the two entries that hold t1 make 4.
    // For t2 it is 1 + 1.
    EXPECT_EQ(refs(t1), 4);
    EXPECT_EQ(refs(t2), 2);
    snapshot_shader_textures(snap, d.group);
    EXPECT_EQ(snap.entries.len(), 6u) << "a second snapshot adds nothing";
    EXPECT_EQ(refs(t1), 4);
    // Releasing gives up only the snapshot's own references, so the counts return to what the
    // parameter blocks hold.
    release_texture_snapshot(snap);
    EXPECT_TRUE(snap.entries.is_empty());
    EXPECT_EQ(refs(t1), 2);
    EXPECT_EQ(refs(t2), 1);
}

// Follows one binding through to its restore. The restore may touch a parameter only while it
// still shows the texture that binding put there; anything the game has written since then stays.
TEST_F(TexBindTest, BindSetsTheModelTexturesAndRestorePutsBackOnlyWhatIsStillTheMods) {
    InstalledReplacement r = installed();
    ASSERT_FALSE(r.textures_bound);
    // Diffuse and flat, no normal texture: the flat one goes into the normal sampler too.
    ASSERT_TRUE(bind_replacement_textures(r, ModelTextureAssets{1, base::None, 3}));
    EXPECT_TRUE(r.textures_bound);
    // Asset 1 is the diffuse dictionary and asset 3 the flat one, so tex[1] and tex[3] are
    // expected. Parameters are 8 bytes apart: parameter 2 of a block is read at offset 16.
    EXPECT_EQ(get<u64>(a.block + 0), tex[1] | OBJECT_BIT);
    EXPECT_EQ(get<u64>(a.block + 8), tex[3] | OBJECT_BIT);
    EXPECT_EQ(get<u64>(c.block + 0), tex[1] | OBJECT_BIT);
    EXPECT_EQ(get<u64>(c.block + 8), tex[3] | OBJECT_BIT);
    EXPECT_EQ(get<u64>(c.block + 16), tex[3] | OBJECT_BIT);
    EXPECT_EQ(get<u64>(a.block + 16), 0u) << "a sampler the binding does not set";
    EXPECT_TRUE(texture_table_contains(tex[1]));
    EXPECT_TRUE(texture_table_contains(tex[3]));
    EXPECT_FALSE(texture_table_contains(0)) << "a free slot is not a member";

    // The game puts a texture of its own into one bound parameter.
    u64 own = g.alloc(64);
    // This takes the place of tex[1] in c's diffuse parameter, so the value no longer matches what
    // was bound.
    set_raw(c.block, 0, own | OBJECT_BIT);
    TextureRestoreCounts n = restore_shader_textures(r.shader_snapshot);
    EXPECT_EQ(get<u64>(c.block + 0), own | OBJECT_BIT) << "the game's own texture stays";
    EXPECT_EQ(get<u64>(a.block + 0), t1 | OBJECT_BIT);
    EXPECT_EQ(get<u64>(a.block + 8), 0x1234u) << "a plain value comes back as it was";
    EXPECT_EQ(get<u64>(c.block + 8), t2 | OBJECT_BIT);
    EXPECT_EQ(get<u64>(c.block + 16), 0u);
    EXPECT_EQ(n.entries, 6u);
    // The four restored are a's diffuse and normal and c's two flat samplers. The two left alone
    // are OTHER, which was never bound, and c's diffuse, which now shows the game's texture. Of
    // the four, only t1 and t2 are held objects; the others are the plain 0x1234 and an empty
    // value.
    EXPECT_EQ(n.restored, 4u);
    EXPECT_EQ(n.restored_held, 2u);
    EXPECT_EQ(n.left_alone, 2u);
    // Reference counts: what each parameter shows now, nothing held by the snapshot.
    EXPECT_EQ(refs(t1), 1);
    EXPECT_EQ(refs(t2), 1);
    EXPECT_TRUE(r.shader_snapshot.entries.is_empty());
    // The restore handed the game only objects it held references on.
    EXPECT_EQ(texture_game().restore_calls, 2);
}

// A missing diffuse texture does not stop the normal from being bound, and the diffuse parameter
// keeps the game's t1.
TEST_F(TexBindTest, NormalWithoutDiffuseBindsOnlyTheNormalSamplers) {
    InstalledReplacement r = installed();
    ASSERT_TRUE(bind_replacement_textures(r, ModelTextureAssets{base::None, 2, base::None}));
    EXPECT_EQ(get<u64>(a.block + 0), t1 | OBJECT_BIT);
    EXPECT_EQ(get<u64>(a.block + 8), tex[2] | OBJECT_BIT);
    EXPECT_EQ(get<u64>(c.block + 16), 0u) << "no flat texture, no flat samplers";
    restore_replacement(r);
    EXPECT_EQ(get<u64>(a.block + 8), 0x1234u);
}

TEST_F(TexBindTest, BindingWaitsForAnIntactInstallAndDictionariesThatReadBack) {
    InstalledReplacement r = installed();
    // The refusal leaves both the flag and the parameters as they were.
    EXPECT_FALSE(bind_replacement_textures(r, ModelTextureAssets{7, base::None, base::None})) << "asset kind 5";
    EXPECT_FALSE(r.textures_bound);
    EXPECT_EQ(get<u64>(a.block + 0), t1 | OBJECT_BIT);
    // Only the geometry patch is undone here. The snapshot keeps its references, which is why the
    // test releases it by hand at the end.
    restore_install(r.patch);
    EXPECT_FALSE(bind_replacement_textures(r, ModelTextureAssets{1, base::None, base::None})) << "restored";
    EXPECT_EQ(get<u64>(a.block + 0), t1 | OBJECT_BIT);
    // Neither diffuse nor normal: bound without any change.
    InstalledReplacement fresh = installed();
    // An empty choice counts as success and sets the flag without one set call, unlike the
    // refusals above, which return false.
    EXPECT_TRUE(bind_replacement_textures(fresh, ModelTextureAssets{}));
    EXPECT_TRUE(fresh.textures_bound);
    EXPECT_EQ(texture_game().set_calls, 0);
    restore_replacement(fresh);
    release_texture_snapshot(r.shader_snapshot);
}

TEST_F(TexBindTest, FullTextureTableStillBinds) {
    // Starts at 1, so the first key is 0x100010, the address used again below for the duplicate
    // check. Insert returns false both for a full table and for a member already present.
    for (u64 i = 1; i <= TEXTURE_TABLE_SLOTS; i++) EXPECT_TRUE(texture_table_insert(0x100000 + 16 * i));
    EXPECT_FALSE(texture_table_insert(0x900000)) << "every slot taken";
    EXPECT_FALSE(texture_table_insert(0x100010)) << "already a member";
    InstalledReplacement r = installed();
    // Binding does not depend on the table insert: tex[1] reaches the parameter although no slot
    // is left to record it.
    ASSERT_TRUE(bind_replacement_textures(r, ModelTextureAssets{1, base::None, base::None}));
    EXPECT_EQ(get<u64>(a.block + 0), tex[1] | OBJECT_BIT);
    EXPECT_FALSE(texture_table_contains(tex[1]));
    // Its mod value still marks the parameter as the mod's.
    restore_replacement(r);
    EXPECT_EQ(get<u64>(a.block + 0), t1 | OBJECT_BIT);
}

TEST_F(TexBindTest, DictionaryFirstTextureNeedsAKind9Asset) {
    EXPECT_EQ(dictionary_first_texture(4).value_or(0), tex[4]);
    EXPECT_FALSE(dictionary_first_texture(7).has_value());
    // With eight records the last valid index is 7, so 8 is the first one refused.
    EXPECT_FALSE(dictionary_first_texture(8).has_value()) << "past the asset count";
    EXPECT_FALSE(dictionary_first_texture(-1).has_value());
}

}  // namespace
