// Install and restore over a drawable built in test memory: what an install changes, that every
// change is recorded and undone byte for byte, and what is left alone when the game moved on.
#include "brennik/install.h"

#include <gtest/gtest.h>

#include <string>

#include "brennik/install_fixture.h"
#include "brennik/sga_flush.h"
#include "brennik/tex_bind.h"
#include "support/test_host.h"

using namespace brennik;
using namespace install_fixture;

namespace {

constexpr u64 DESC = 0x0000'0100'0004'0003ull;  // 3 clusters
constexpr u32 DIFFUSE = 0xC8E8C282;

struct Lists {
    base::Vec<InstalledReplacement> installed;
    base::Vec<SkipEntry> skip;
    StatusMap status;
    u64 generation = 1;
    InstallBook book() { return InstallBook{installed, skip, generation}; }
};

bool logged(const std::string& part) {
    for (const std::string& l : test_host::debug_lines())
        if (l.find(part) != std::string::npos) return true;
    return false;
}


class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        sga_flush_reset();
        texture_table_reset();
    }

    // Model 0: a small qualifying geometry, the large primary, one without clusters; model 1:
    // one more qualifying geometry. Shader 0 lacks the diffuse sampler, shader 1 has it.
    Drawable weapon() {
        Geometry small = b.geometry(40, 256, DESC, 1);
        Geometry large = b.geometry(64, 256, DESC, 2);
        Geometry empty = b.geometry(64, 256, 0, 3);
        Geometry other = b.geometry(48, 256, DESC, 4);
        return b.drawable({{small, large, empty}, {other}},
                          {b.shader({0x1111, 0x2222}), b.shader({DIFFUSE, 0x3333, 0x4444})});
    }

    InstallOutcome install(Lists& l, const Drawable& d, const quarn::GlbModel& model, u64 key = 0xABCD) {
        InstallRequest req{"h32:0000abcd", key, d.drawable, "DrawableStore", &mapping};
        ConvertedModelView view{&model, 1, "gun.glb"};
        return install_converted(l.book(), req, view);
    }

    game_fixture::GameImage g;
    Builder b{g};
    Mapping mapping = [] {
        Mapping m;
        m.target = Target::hash32(0xABCD);
        m.glb = "gun.glb";
        return m;
    }();
};

TEST_F(InstallTest, InstallChangesEveryRecordedPlaceAndRestoreGivesBackEveryByte) {
    Drawable d = weapon();
    Snapshot before;
    before.add_drawable(d);
    Lists l;
    quarn::GlbModel model = quad_model();

    ASSERT_TRUE(install(l, d, model).installed);
    ASSERT_EQ(l.installed.len(), 1u);
    const PatchSet& p = l.installed[0].patch;

    // The whole model went into the primary: one record, the geometry with the most vertex data.
    ASSERT_EQ(p.records.len(), 1u);
    const Geometry& large = d.geoms[0][1];
    EXPECT_EQ(p.records[0].geometry, large.geometry);
    EXPECT_EQ(p.records[0].saved_vertex_bytes.len(), large.vertex_size);
    EXPECT_EQ(p.records[0].saved_index_bytes.len(), large.index_size);
    EXPECT_EQ(p.triangle_total, 2u);
    EXPECT_EQ(p.vertex_total, 4u);
    EXPECT_EQ(get<u32>(large.decl + 312), (4u << 10) | 0x155);  // low 10 bits kept
    EXPECT_EQ(get<u64>(large.ib + 8), p.records[0].written_descriptor);
    EXPECT_TRUE(install_intact(p));

    // Every other geometry with an index buffer is hidden: the rest of the primary's model and the
    // other model.
    EXPECT_EQ(p.hidden_geometries.len(), 3u);
    EXPECT_EQ(get<u64>(d.geoms[0][0].ib + 8), DESC & ~0x7FFFull);
    EXPECT_EQ(get<u64>(d.geoms[1][0].ib + 8), DESC & ~0x7FFFull);
    // Lower-detail slots show the main model list; the patched geometry uses the diffuse shader.
    EXPECT_EQ(p.lod_redirects.len(), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(get<u64>(d.drawable + 88 + 8 * i), d.list);
    ASSERT_EQ(p.shader_changes.len(), 1u);
    EXPECT_EQ(get<u16>(get<u64>(d.models[0] + 32) + 2), 1);
    EXPECT_TRUE(logged("gpu_flush[weapon_install]"));
    EXPECT_TRUE(logged("brennik: APPLIED 'gun.glb' -> '0x0000ABCD' via DrawableStore hash=0x000000000000abcd"));
    EXPECT_NE(before.first_difference(), 0u);

    // Restore twice: once.
    EXPECT_EQ(restore_all_in(l.book(), l.status), 1u);
    EXPECT_EQ(before.first_difference(), 0u);
    EXPECT_TRUE(logged("gpu_flush[weapon_restore]"));
    EXPECT_TRUE(logged("brennik: restored 1 weapon/part drawable(s) to original"));
    EXPECT_TRUE(l.installed.is_empty());
}

TEST_F(InstallTest, RestoreInstallRunsOnce) {
    Drawable d = weapon();
    Lists l;
    quarn::GlbModel model = quad_model();
    ASSERT_TRUE(install(l, d, model).installed);
    PatchSet p = std::move(l.installed[0].patch);
    RestoreCounts first = restore_install(p);
    EXPECT_EQ(first.records_restored, 1u);
    EXPECT_TRUE(first.flushed);
    // The game writes the geometry again; a second restore must not touch it.
    put<u8>(d.geoms[0][1].vdata + 200, 0x5A);
    RestoreCounts second = restore_install(p);
    EXPECT_EQ(second.records_restored + second.hidden_restored + second.lods_restored, 0u);
    EXPECT_EQ(get<u8>(d.geoms[0][1].vdata + 200), 0x5A);
}

TEST_F(InstallTest, EqualSizesMakeTheLaterGeometryPrimary) {
    Geometry a = b.geometry(64, 256, DESC, 1);
    Geometry c = b.geometry(64, 256, DESC, 2);
    Drawable d = b.drawable({{a, c}}, {b.shader({DIFFUSE, 1, 2})});
    base::Vec<GeometryInfo> geoms = scan_drawable_geometries(d.drawable);
    ASSERT_EQ(geoms.len(), 2u);
    base::Vec<usize> t = choose_targets(geoms.span());
    ASSERT_EQ(t.len(), 2u);
    EXPECT_EQ(t[0], 1u);
    EXPECT_EQ(t[1], 0u);
}

TEST_F(InstallTest, ModelLargerThanEveryTargetIsSpreadAndTheRestLogged) {
    // Two targets of 40 vertices each; 24 quads need 96 vertices.
    Geometry a = b.geometry(40, 1024, DESC, 1);
    Geometry c = b.geometry(40, 1024, DESC, 2);
    Drawable d = b.drawable({{a, c}}, {b.shader({DIFFUSE, 1, 2})});
    Snapshot before;
    before.add_drawable(d);
    Lists l;
    quarn::GlbModel model = quad_model(24);
    ASSERT_TRUE(install(l, d, model).installed);
    const PatchSet& p = l.installed[0].patch;
    EXPECT_EQ(p.records.len(), 2u);
    EXPECT_LT(p.triangle_total, 48u);
    EXPECT_GT(p.triangle_total, 16u);
    EXPECT_TRUE(logged("fitted " + std::to_string(p.triangle_total) + "/48 tris (host VB capacity limit"));
    restore_all_in(l.book(), l.status);
    EXPECT_EQ(before.first_difference(), 0u);
}

TEST_F(InstallTest, HostTooSmallLeavesTheDrawableAsItWasAndSkipsIt) {
    struct Case {
        const char* what;
        u32 vertices, words;
        u64 desc;
    };
    const Case cases[] = {
        {"no clusters", 64, 256, 0},
        {"cluster data below 16 bytes", 64, 3, DESC},
        {"no vertex data past the header", 0, 256, DESC},
    };
    for (const Case& c : cases) {
        Geometry geo = b.geometry(c.vertices, c.words, c.desc, 7);
        Drawable d = b.drawable({{geo}}, {b.shader({DIFFUSE, 1, 2})});
        Snapshot before;
        before.add_drawable(d);
        Lists l;
        quarn::GlbModel model = quad_model();
        InstallOutcome o = install(l, d, model);
        EXPECT_FALSE(o.installed) << c.what;
        EXPECT_EQ(o.failure.kind, StatusKind::ErrHostTooSmall) << c.what;
        ASSERT_EQ(l.skip.len(), 1u) << c.what;
        EXPECT_EQ(l.skip[0].drawable, d.drawable);
        EXPECT_EQ(before.first_difference(), 0u) << c.what;
    }
    // Every host buffer too small for even a part: the too-small line names the largest buffers.
    Geometry tiny = b.geometry(1, 256, DESC, 9);
    Drawable d = b.drawable({{tiny}}, {b.shader({DIFFUSE, 1, 2})});
    Lists l;
    quarn::GlbModel model = quad_model();
    EXPECT_FALSE(install(l, d, model).installed);
    EXPECT_TRUE(logged("host buffers too small for 2 tris (geoms=1, max_vb=136B, max_md=1024B)"));
}

TEST_F(InstallTest, MissingModelIsErrGlbMissingWithTheGlbName) {
    Drawable d = weapon();
    Lists l;
    InstallRequest req{"h32:0000abcd", 0xABCD, d.drawable, "DrawableStore", &mapping};
    InstallOutcome o = install_converted(l.book(), req, ConvertedModelView{nullptr, 0, "gun.glb"});
    EXPECT_EQ(o.failure.kind, StatusKind::ErrGlbMissing);
    EXPECT_TRUE(o.failure.text == "gun.glb");
    EXPECT_EQ(l.skip.len(), 1u);
}

TEST_F(InstallTest, ReinstallOnTheSameDrawableRestoresTheOldOneFirst) {
    Drawable d = weapon();
    Snapshot before;
    before.add_drawable(d);
    Lists l;
    quarn::GlbModel model = quad_model();
    ASSERT_TRUE(install(l, d, model).installed);
    quarn::GlbModel bigger = quad_model(2);
    ASSERT_TRUE(install(l, d, bigger).installed);
    ASSERT_EQ(l.installed.len(), 1u);
    // The second install saved the game's bytes, not the first install's.
    EXPECT_EQ(l.installed[0].patch.triangle_total, 4u);
    restore_all_in(l.book(), l.status);
    EXPECT_EQ(before.first_difference(), 0u);

    // A reinstall that then fails still leaves the drawable as the game had it.
    ASSERT_TRUE(install(l, d, model).installed);
    InstallRequest req{"h32:0000abcd", 0xABCD, d.drawable, "DrawableStore", &mapping};
    quarn::GlbModel empty;
    EXPECT_FALSE(install_converted(l.book(), req, ConvertedModelView{&empty, 0, "x"}).installed);
    EXPECT_TRUE(l.installed.is_empty());
    EXPECT_EQ(before.first_difference(), 0u);
}

// Two drawables over one model list: the second install must save the game's bytes, not the
// first install's, so that the game's model comes back whichever is restored first.
TEST_F(InstallTest, SecondInstallOverSharedGeometrySavesTheGameBytes) {
    for (int order = 0; order < 2; order++) {
        Drawable a = weapon();
        Drawable c = b.sharing(a);
        Snapshot before;
        before.add_drawable(a);
        before.add_drawable(c);
        Lists l;
        quarn::GlbModel model = quad_model();
        quarn::GlbModel other = quad_model(2);
        ASSERT_TRUE(install(l, a, model).installed);
        ASSERT_TRUE(install(l, c, other).installed);
        ASSERT_EQ(l.installed.len(), 2u);
        const InstallRecord& ra = l.installed[0].patch.records[0];
        const InstallRecord& rc = l.installed[1].patch.records[0];
        EXPECT_EQ(rc.geometry, ra.geometry);
        EXPECT_TRUE(rc.saved_vertex_bytes.len() == ra.saved_vertex_bytes.len() &&
                    std::memcmp(rc.saved_vertex_bytes.data(), ra.saved_vertex_bytes.data(),
                                ra.saved_vertex_bytes.len()) == 0);
        EXPECT_EQ(rc.saved_descriptor, DESC);
        EXPECT_EQ(rc.saved_count_word, ra.saved_count_word);

        if (order == 0) {
            restore_replacement(l.installed[0]);
            restore_replacement(l.installed[1]);
        } else {
            restore_replacement(l.installed[1]);
            restore_replacement(l.installed[0]);
        }
        EXPECT_EQ(before.first_difference(), 0u) << "order " << order;
    }
}

// Restoring one of two replacements over shared geometry leaves the other one's model in place;
// restoring that one then gives back the game's bytes.
TEST_F(InstallTest, RestoringOneOfTwoSharingReplacementsLeavesTheOtherIntact) {
    Drawable a = weapon();
    Drawable c = b.sharing(a);
    Snapshot before;
    before.add_drawable(a);
    Lists l;
    quarn::GlbModel model = quad_model();
    ASSERT_TRUE(install(l, a, model).installed);
    ASSERT_TRUE(install(l, c, model).installed);
    l.installed[1].target_text = "name:other";
    EXPECT_EQ(restore_matching_in(l.book(), l.status, "name:other", 0), 1u);
    ASSERT_EQ(l.installed.len(), 1u);
    EXPECT_TRUE(install_intact(l.installed[0].patch)) << "the first replacement still shows its model";
    EXPECT_EQ(get<u64>(a.geoms[0][0].ib + 8), DESC & ~0x7FFFull) << "its hidden geometry stays hidden";
    EXPECT_EQ(prune_installed_in(l.book()), 0u);
    restore_all_in(l.book(), l.status);
    EXPECT_EQ(before.first_difference(), 0u);
}

// Only some records alive: the live ones, the hidden geometries, the lower-detail slots and the
// shader indices come back, and what was written back is flushed.
TEST_F(InstallTest, PartlyAliveReplacementRestoresWhatIsStillTheModsAndFlushesIt) {
    Geometry a = b.geometry(40, 1024, DESC, 1);
    Geometry c = b.geometry(40, 1024, DESC, 2);
    Geometry hidden = b.geometry(32, 1024, DESC, 3);
    Drawable d = b.drawable({{a, c}, {hidden}}, {b.shader({1, 2}), b.shader({DIFFUSE, 1, 2})});
    Lists l;
    quarn::GlbModel model = quad_model(24);
    Snapshot before;
    before.add_drawable(d);
    ASSERT_TRUE(install(l, d, model).installed);
    PatchSet& p = l.installed[0].patch;
    ASSERT_EQ(p.records.len(), 2u);

    // The game replaces the second target's vertex data.
    const InstallRecord& gone = p.records[1];
    u64 gone_data = gone.vertex_data;
    std::vector<u8> game_bytes(gone.saved_vertex_bytes.len(), 0xEE);
    std::memcpy(reinterpret_cast<void*>(gone_data), game_bytes.data(), game_bytes.size());
    EXPECT_FALSE(install_alive(gone));
    EXPECT_TRUE(install_alive(p.records[0]));
    EXPECT_FALSE(install_intact(p));

    int flushes = test_host::count_lines_containing("gpu_flush[weapon_restore]");
    RestoreCounts n = restore_install(p);
    EXPECT_EQ(n.records_restored, 1u);
    EXPECT_EQ(n.records_gone, 1u);
    EXPECT_EQ(n.hidden_restored, 1u);
    EXPECT_EQ(n.lods_restored, 3u);
    EXPECT_EQ(n.shaders_restored, 2u);
    EXPECT_TRUE(n.flushed);
    EXPECT_EQ(test_host::count_lines_containing("gpu_flush[weapon_restore] path=unified_mem bufs=2"), 1);
    EXPECT_EQ(test_host::count_lines_containing("gpu_flush[weapon_restore]"), flushes + 1);
    // The game's new bytes stay; everything else is as before.
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(gone_data), game_bytes.data(), game_bytes.size()), 0);
    // With the gone record's own places put back by hand, everything is as before.
    const InstallRecord& r = p.records[1];
    std::memcpy(reinterpret_cast<void*>(gone_data), r.saved_vertex_bytes.data(), game_bytes.size());
    std::memcpy(reinterpret_cast<void*>(r.index_data), r.saved_index_bytes.data(), r.saved_index_bytes.len());
    std::memcpy(reinterpret_cast<void*>(r.declaration), r.saved_offsets, sizeof(r.saved_offsets));
    put<u32>(r.declaration + 312, r.saved_count_word);
    put<u64>(r.index_buffer + 8, r.saved_descriptor);
    EXPECT_EQ(before.first_difference(), 0u);
}

TEST_F(InstallTest, RestoreLeavesWhatTheGameChangedSinceAlone) {
    Drawable d = weapon();
    Lists l;
    quarn::GlbModel model = quad_model();
    ASSERT_TRUE(install(l, d, model).installed);
    // The game points a lower-detail slot elsewhere, un-hides a geometry and picks a shader.
    u64 elsewhere = g.alloc(16);
    put<u64>(d.drawable + 96, elsewhere);
    put<u64>(d.geoms[1][0].ib + 8, 0x77ull);
    u64 indices = get<u64>(d.models[0] + 32);
    put<u16>(indices + 2, 5);
    restore_all_in(l.book(), l.status);
    EXPECT_EQ(get<u64>(d.drawable + 96), elsewhere);
    EXPECT_EQ(get<u64>(d.geoms[1][0].ib + 8), 0x77ull);
    EXPECT_EQ(get<u16>(indices + 2), 5);
    EXPECT_EQ(get<u64>(d.drawable + 88), d.lods[0]);  // the untouched slots came back
}

// The game takes the drawable apart (its shader group is gone): the geometry's descriptors and
// the lower-detail slots, proven by what the install wrote there, still come back.
TEST_F(InstallTest, RestoreAfterTheDrawableStopsBeingOneStillGivesBackItsSlotsAndDescriptors) {
    Drawable d = weapon();
    Lists l;
    quarn::GlbModel model = quad_model();
    ASSERT_TRUE(install(l, d, model).installed);
    put<u64>(d.drawable + 16, 0);
    RestoreCounts n = restore_install(l.installed[0].patch);
    EXPECT_EQ(n.records_restored, 1u);
    EXPECT_EQ(n.hidden_restored, 3u);
    EXPECT_EQ(n.lods_restored, 3u);
    EXPECT_EQ(n.shaders_restored, 0u) << "a shader index is not proven by its own value";
    for (int i = 0; i < 3; i++) EXPECT_EQ(get<u64>(d.drawable + 88 + 8 * i), d.lods[i]);
    EXPECT_EQ(get<u64>(d.geoms[1][0].ib + 8), DESC);
}

TEST_F(InstallTest, RestoreMatchingByTextOrKeyHashAlsoInTheLow32Bits) {
    Drawable d1 = weapon(), d2 = weapon(), d3 = weapon();
    Lists l;
    quarn::GlbModel model = quad_model();
    ASSERT_TRUE(install(l, d1, model, 0x23456789).installed);
    ASSERT_TRUE(install(l, d2, model, 0x5555).installed);
    ASSERT_TRUE(install(l, d3, model, 0x6666).installed);
    l.installed[2].target_text = "name:w_pi_pistol";
    l.skip.push(SkipEntry{1, 1});
    EXPECT_EQ(restore_matching_in(l.book(), l.status, "nothing", 0x123456789ull), 1u);
    ASSERT_EQ(l.installed.len(), 2u);
    EXPECT_EQ(l.installed[0].drawable, d2.drawable);
    EXPECT_TRUE(l.skip.is_empty());
    EXPECT_EQ(restore_matching_in(l.book(), l.status, "name:w_pi_pistol", 0), 1u);
    ASSERT_EQ(l.installed.len(), 1u);
    EXPECT_EQ(l.installed[0].drawable, d2.drawable);
}

// The watchdog's prune: a replacement that is no longer intact gives back what is still the
// mod's and is dropped; intact ones stay in order.
TEST_F(InstallTest, PruneGivesBackWhatAStaleReplacementStillHolds) {
    Drawable d1 = weapon(), d2 = weapon();
    Snapshot before1;
    before1.add_drawable(d1);
    Lists l;
    quarn::GlbModel model = quad_model();
    ASSERT_TRUE(install(l, d1, model).installed);
    ASSERT_TRUE(install(l, d2, model).installed);
    l.skip.push(SkipEntry{3, 1});
    // The game moves d1's vertex data: its record is gone.
    u64 moved = g.alloc(d1.geoms[0][1].vertex_size);
    std::memcpy(reinterpret_cast<void*>(moved), reinterpret_cast<void*>(d1.geoms[0][1].vdata),
                d1.geoms[0][1].vertex_size);
    put<u64>(d1.geoms[0][1].vb + 24, moved);

    EXPECT_EQ(prune_installed_in(l.book()), 1u);
    ASSERT_EQ(l.installed.len(), 1u);
    EXPECT_EQ(l.installed[0].drawable, d2.drawable);
    EXPECT_TRUE(l.skip.is_empty());
    // Everything but the moved geometry's record is the game's again.
    put<u64>(d1.geoms[0][1].vb + 24, d1.geoms[0][1].vdata);
    restore_install(l.installed[0].patch);  // d2, unrelated
    EXPECT_EQ(get<u64>(d1.geoms[0][0].ib + 8), DESC);
    EXPECT_EQ(get<u64>(d1.drawable + 88), d1.lods[0]);
    EXPECT_EQ(get<u16>(get<u64>(d1.models[0] + 32) + 2), 0);
    EXPECT_EQ(prune_installed_in(l.book()), 1u);  // d2 was restored: dropped as well
}

TEST_F(InstallTest, FlushListTakesEachPlausibleBufferOnce) {
    base::Vec<InstallRecord> records;
    InstallRecord a{}, c{};
    a.vertex_buffer = 0x100000;
    a.index_store = 0x200000;
    c.vertex_buffer = 0x200000;  // the same buffer as a's index store: listed once
    c.index_store = 0x1;         // implausible
    records.push(a);
    records.push(c);
    base::Vec<FlushEntry> f = build_flush_list(records.span());
    ASSERT_EQ(f.len(), 2u);
    EXPECT_EQ(f[0].buffer, 0x100000u);
    EXPECT_TRUE(f[0].tag == base::Str("vb"));
    EXPECT_EQ(f[1].buffer, 0x200000u);
    EXPECT_TRUE(f[1].tag == base::Str("md"));
}

TEST_F(InstallTest, ShaderPickPrefersParameterCountsNearThree) {
    struct Case {
        std::vector<std::vector<u32>> shaders;
        int want;  // -1: none
    };
    const Case cases[] = {
        {{{1, 2}, {DIFFUSE, 1, 2}}, 1},
        {{{DIFFUSE, 1, 2, 3, 4, 5, 6}, {DIFFUSE, 1, 2, 3, 4}, {DIFFUSE, 1}}, 2},
        {{{DIFFUSE}, {DIFFUSE, 1, 2, 3, 4, 5, 6, 7}, {DIFFUSE, 1, 2, 3, 4, 5}}, 2},
        {{{DIFFUSE, 1, 2, 3}, {DIFFUSE, 1}}, 0},  // 4 and 2 are both one from 3: the earlier
        {{{1}, {2, 3}}, -1},
    };
    for (const Case& c : cases) {
        std::vector<Shader> shaders;
        for (const auto& params : c.shaders) shaders.push_back(b.shader(params));
        Drawable d = b.drawable({{b.geometry(8, 64, DESC, 1)}}, shaders);
        base::Option<u16> pick = pick_shader_by_param_count(d.drawable);
        if (c.want < 0) EXPECT_FALSE(pick.has_value());
        else {
            ASSERT_TRUE(pick.has_value());
            EXPECT_EQ(*pick, c.want);
        }
    }
}

}  // namespace
