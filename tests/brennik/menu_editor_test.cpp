/*
 * Drives the menu editor with the events a menu driver would send and checks the pages, the shared
 * state and the saved file afterwards. A fixture owns the state, the editor and the page stack;
 * each event goes to the handler, which may push a page, rebuild those on the stack or change the
 * mappings. Pages are snapshots of the state, so a test fills the state first and builds the page
 * after it. Row positions shift as lists change, and much of what is tested is that an activated
 * row still leads to its own mapping.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "brennik/menu_editor.h"
#include "brennik/mappings_file.h"
#include "brennik/mappings_store.h"
#include "brennik/report.h"
#include "quarn-rt/files.h"
#include "quarn-rt/host.h"
#include "support/test_host.h"

using namespace base;
using namespace brennik;
using namespace quarn;

namespace {

std::string s(Str x) { return std::string(x.ptr, x.len); }

// The editor over a state without a game, in a game folder of the test's own. The mod is
// switched off unless a test needs the apply pass, which needs a game.
class MenuEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_host::install();
        // These globals outlive a test, so they are cleared each time; otherwise a game set up by
        // an earlier test would still be in effect here.
        QUARN_LINK.game_base = 0;
        QUARN_LINK.game_timestamp = 0;
        QUARN_GAME_TABLE = nullptr;
        quarn_rt::statics().game_table = nullptr;
        quarn_rt::files_forget_functions();
        // Read before the working directory changes, because TearDown returns to this path.
        old_cwd_ = std::filesystem::current_path();
        dir_ = test_host::temp_dir("menu_editor_" +
                                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::filesystem::current_path(dir_);
        // Natively this is a relative path, so it must come after the change of directory to land
        // in the test's own folder.
        std::filesystem::create_directories("C:/game/mods");
        st().initialised = true;
        st().enabled = false;
        // The order matters to the picker: option 0 is no model, so Pistol.glb is option 1 and
        // supp.glb option 2.
        st().glb_files.push(String("Pistol.glb"));
        st().glb_files.push(String("supp.glb"));
    }
    // The working directory belongs to the whole process, and the tests that follow would
    // otherwise start inside this folder.
    void TearDown() override { std::filesystem::current_path(old_cwd_); }

    // Gives the tests the same state the editor works on, so they can prepare it and see the
    // editor's changes without a reload.
    ModState& st() { return shared.peek(); }
    static Mapping mapping(const char* target, const char* glb, bool enabled = true) {
        Mapping m;
        // Dereferenced without a check: the text must be one that parses.
        m.target = *parse_target(target);
        m.glb = glb;
        m.enabled = enabled;
        return m;
    }
    static DetectedPart part(u64 hash, const char* name, PartKind kind, u32 verts) {
        DetectedPart p;
        p.hash = hash;
        // A null name leaves the Option empty, and the part is then labelled by its hash alone.
        if (name) p.name = some(String(name));
        p.kind = kind;
        p.verts = verts;
        p.meshlets = 3;
        return p;
    }
    // Calls the handler directly with the fixture's page stack, so pushed and rebuilt pages can be
    // read from menu as soon as this returns.
    void event(MenuEvent e) { editor.handle_menu_event(HandlerCtx{&borrow, 0}, menu, e); }
    // The arguments are in the opposite order to those of MenuEvent::activated, page first.
    void activate(u32 page, usize row) { event(MenuEvent::activated(row, page)); }
    // The row with this id on the top page, as the driver would report a value change on it.
    void change(Str id, MenuEventKind kind, f64 f, u64 index = 0) {
        // Needs at least one page on the stack, since an empty one would make the index wrap
        // around.
        MenuPage& p = menu.pages[menu.pages.len() - 1];
        for (usize i = 0; i < p.rows.len(); i++)
            if (p.rows[i].id && *p.rows[i].id == id) {
                MenuEvent e;
                // Both the float and the index are filled whatever the kind, but i_value is not,
                // so an IntChanged sent from here carries that field's default.
                e.kind = kind, e.row = i, e.page_id = p.id, e.row_id = p.rows[i].id, e.f_value = f, e.index = index;
                event(e);
                // Returns at once, because the handler may have rebuilt the page and the row
                // reference p would then no longer be good to read.
                return;
            }
        FAIL() << "no row " << s(id);
    }
    usize row_of(Str id) {
        MenuPage& p = menu.pages[menu.pages.len() - 1];
        for (usize i = 0; i < p.rows.len(); i++)
            if (p.rows[i].id && *p.rows[i].id == id) return i;
        // FAIL can be used only in functions returning void, so this records the failure and the
        // test goes on with row 0.
        ADD_FAILURE() << "no row " << s(id);
        return 0;
    }
    void toggle(Str id, bool on) {
        MenuEvent e;
        // The new state travels in flag, not in the float or index that change fills, which is why
        // toggles have their own helper.
        e.kind = MenuEventKind::Toggled, e.row = row_of(id), e.page_id = menu.pages[menu.pages.len() - 1].id, e.flag = on;
        event(e);
    }
    // A reference into the live stack: fetch it again after an event, which may push or replace
    // pages.
    const MenuPage& top() { return menu.pages[menu.pages.len() - 1]; }
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const MenuRow& r : top().rows) out.push_back(s(r.label));
        return out;
    }
    // Without a game a notice ends up in the debug log. Matching the prefix and the words after it
    // pins the text at both ends, so a longer notice that merely contains it does not count.
    static bool noticed(const std::string& text) {
        for (const std::string& l : test_host::debug_lines())
            if (l.find("brennik: " + text + " (the game shows") != std::string::npos) return true;
        return false;
    }
    // Starts from an empty stack and builds the page from the state as it is now, so a test calls
    // it again after changing the state by hand.
    void open_root() {
        menu.pages.clear();
        menu.pages.push(editor.build_root_page(HandlerCtx{&borrow, 0}));
    }

    // Declared before the editor, which is constructed from it; members are built in this order
    // and destroyed in reverse.
    SharedState shared;
    MenuEditor editor{shared};
    MenuState menu;
    i64 borrow = 0;
    std::filesystem::path old_cwd_;
    std::string dir_;
};

}  // namespace

TEST_F(MenuEditorTest, RootPageWithoutAPlayer) {
    st().mappings.push(mapping("0x1234ABCD", "Pistol.glb"));
    open_root();
    const MenuPage& p = top();
    EXPECT_EQ(s(p.title), "Brennik");
    // The numbers in the labels come from the state: no parts, one mapping and the two .glb files
    // from SetUp. Nothing is live because nothing is installed.
    struct Want { const char* label; const char* detail; const char* id; } want[] = {
        {"Mod Enabled", "", "mod_enabled"},
        {"Equipped Weapon & Parts (0)", "Hold a gun", "equipped"},
        {"Configured Mappings (1)", "0 live", "mappings"},
        {"Dump Equipped Weapon Hashes", "equipped_weapon_hashes.txt", "dump"},
        {"Rescan weapon_models/ & Reload Config", "2 .glb", "reload"},
        {"Restore All Originals", "0 active", "restore_all"},
    };
    // Stops the test here on a wrong count, since the loop below indexes six rows.
    ASSERT_EQ(p.rows.len(), 6u);
    for (usize i = 0; i < 6; i++) {
        EXPECT_EQ(s(p.rows[i].label), want[i].label);
        EXPECT_EQ(s(p.rows[i].detail), want[i].detail) << want[i].label;
        EXPECT_EQ(s(*p.rows[i].id), want[i].id);
    }
    EXPECT_EQ(s(p.rows[0].help), "Active swaps: 0 | Available .glb files: 2 (mods\\weapon_models\\)");
    EXPECT_EQ(p.rows[0].kind.tag, RowKindTag::Toggle);
    EXPECT_FALSE(p.rows[0].kind.on);
}

TEST_F(MenuEditorTest, PartsPageRowsFilterAndEditor) {
    st().equipped_parts.push(part(0x1234ABCD, nullptr, PartKind::Main, 900));
    // The hash 0xBEEF is deliberately not the joaat of the name, so it shows which of the two a
    // page prints.
    DetectedPart supp = part(0xBEEF, "w_at_pi_supp", PartKind::Component, 120);
    supp.has_bounds = true;
    supp.max[0] = 0.25f, supp.max[1] = 0.05f, supp.min[2] = 1.0f;  // z: negative size shows as 0
    st().equipped_parts.push(supp);
    st().mappings.push(mapping("w_at_pi_supp", "supp.glb", false));
    MenuState& m = menu;
    m.pages.push(page_new(PAGE_ROOT, "Brennik", {}));
    // Built after the parts and the mapping were added, as the rows do not follow later changes by
    // themselves.
    m.pages.push(page_new(PAGE_PARTS, "Equipped Weapon & Parts", editor.build_parts_page(st())));
    EXPECT_EQ(labels(), (std::vector<std::string>{"Refresh Equipped Weapon Scan", "0x1234ABCD \xE2\x80\x94 Equipped Weapon (Main)",
                                                  "w_at_pi_supp (0x0000BEEF) \xE2\x80\x94 Weapon Attachment (Component)"}));
    EXPECT_EQ(s(top().rows[0].detail), "2 part(s)");
    // A part without a mapping shows its vertex count here; one with a mapping shows the model and
    // whether it is off.
    EXPECT_EQ(s(top().rows[1].detail), "900v rigid");
    EXPECT_EQ(s(top().rows[2].detail), "supp.glb (off)");
    EXPECT_EQ(s(top().rows[2].help),
              "Verts: 120 | Meshlets: 3 | Rig: rigid | size 0.25x0.05x0.00m. Select to assign a .glb & tune live.");

    // The filter reads the display text, the role and the mapping's model.
    MenuEvent f;
    // The search text is upper case while the model's name is lower case, so the match has to
    // ignore case.
    f.kind = MenuEventKind::FilterChanged, f.page_id = PAGE_PARTS, f.text = "SUPP.GLB";
    event(f);
    // The refresh row stays through every filter, so two rows mean one matching part.
    EXPECT_EQ(top().rows.len(), 2u);
    f.text = "nothing like it";
    event(f);
    EXPECT_EQ(labels(), (std::vector<std::string>{"Refresh Equipped Weapon Scan"}));
    // An empty filter brings all rows back, which the activation of row 2 below relies on.
    f.text = "";
    event(f);

    // A part with a mapping opens with the mapping's values; its page title and description.
    activate(PAGE_PARTS, 2);
    ASSERT_EQ(top().id, PAGE_EDITOR);
    // The title shows the hash of the mapping's target, the joaat of its name, and not the 0xBEEF
    // of the detected part.
    EXPECT_EQ(s(top().title), s(format("Part 0x{:08X}", joaat_lower("w_at_pi_supp"))));
    EXPECT_EQ(s(top().rows[0].help),
              "Target: w_at_pi_supp (0x" + s(format("{:08X}", joaat_lower("w_at_pi_supp"))) +
                  ") | Weapon Attachment (Component) | Bounds 0.250x0.050x0.000m");
    EXPECT_EQ(top().rows[0].kind.index, 2u) << "supp.glb is the third option";
    EXPECT_FALSE(top().rows[1].kind.on);
    EXPECT_EQ(top().rows.len(), 17u);

    // A part without a mapping: its hash, no model, enabled, the default transform.
    menu.pages.pop();
    activate(PAGE_PARTS, 1);
    EXPECT_EQ(s(top().title), "Part 0x1234ABCD");
    // This part has no bounds set, so the description ends after its role.
    EXPECT_EQ(s(top().rows[0].help), "Target: 0x1234ABCD (Equipped Weapon (Main))");
    EXPECT_EQ(top().rows[0].kind.index, 0u);
    EXPECT_TRUE(top().rows[1].kind.on);
    EXPECT_DOUBLE_EQ(top().rows[2].kind.f_value, 1.0);
}

TEST_F(MenuEditorTest, NoPartsAndNoMappingsRows) {
    menu.pages.push(page_new(PAGE_PARTS, "Equipped Weapon & Parts", editor.build_parts_page(st())));
    EXPECT_EQ(labels(), (std::vector<std::string>{"Refresh Equipped Weapon Scan", "(No equipped weapon parts detected)"}));
    // Parts start at row 1, below the refresh row, so the placeholder stands where the first part
    // would be and must not be taken for one.
    activate(PAGE_PARTS, 1);
    EXPECT_EQ(top().id, PAGE_PARTS) << "the empty row opens nothing";
    menu.pages.push(page_new(PAGE_MAPPINGS, "Configured Mappings", editor.build_mappings_page(st())));
    EXPECT_EQ(labels(), (std::vector<std::string>{"(No mappings configured yet)"}));
    activate(PAGE_MAPPINGS, 0);
    EXPECT_EQ(top().id, PAGE_MAPPINGS);
}

TEST_F(MenuEditorTest, MappingsPageAndRemoveThenBackNeverOpensAnotherMapping) {
    Mapping a = mapping("0x0000AAAA", "Pistol.glb");
    // A scale that is not the default makes this mapping recognisable in the help text of its row.
    a.transform.scale[0] = 2;
    a.label = "first";
    st().mappings.push(a);
    st().mappings.push(mapping("0x0000BBBB", "supp.glb"));
    st().mappings.push(mapping("0x0000CCCC", "supp.glb"));
    st().enabled = true;  // statuses other than OFF
    open_root();
    // Row 2 of the root page is the list of configured mappings.
    activate(PAGE_ROOT, 2);
    ASSERT_EQ(top().id, PAGE_MAPPINGS);
    EXPECT_EQ(labels(), (std::vector<std::string>{"[WAIT] 0x0000AAAA", "[WAIT] 0x0000BBBB", "[WAIT] 0x0000CCCC"}));
    EXPECT_EQ(s(top().rows[0].detail), "Pistol.glb");
    EXPECT_EQ(s(top().rows[0].help), s(status_text(ReplacementStatus::wait_not_found())) +
                                         " | Scale [2.00,1.00,1.00] Offset [0.00,0.00,0.00]m");

    activate(PAGE_MAPPINGS, 0);
    ASSERT_EQ(top().id, PAGE_EDITOR);
    EXPECT_EQ(s(top().rows[0].help), "Target: 0x0000AAAA (first)");
    activate(PAGE_EDITOR, row_of("delete_mapping"));
    EXPECT_TRUE(noticed("Removed mapping & restored original part."));
    ASSERT_EQ(st().mappings.len(), 2u);
    // Deleting also writes the file, with no separate save: the mappings that remain are found
    // there.
    EXPECT_NE(test_host::read_all("C:/game/mods/weapon_models.toml").find("0x0000BBBB"), std::string::npos);
    menu.pages.pop();  // Back
    // The list under the editor was already rebuilt by the deletion, so going back shows no row
    // for the removed mapping.
    EXPECT_EQ(labels(), (std::vector<std::string>{"[WAIT] 0x0000BBBB", "[WAIT] 0x0000CCCC"}));
    activate(PAGE_MAPPINGS, 1);
    EXPECT_EQ(s(top().title), "Part 0x0000CCCC");
    menu.pages.pop();

    // A page built before the list changed: its rows still find the mapping they were built for,
    // and one whose mapping is gone shows the page as it now is.
    st().mappings.remove(0);
    // The list now has one entry, so row 1 used as an index would be past its end. The row has to
    // find 0x0000CCCC by its target.
    activate(PAGE_MAPPINGS, 1);
    EXPECT_EQ(s(top().title), "Part 0x0000CCCC");
    menu.pages.pop();
    // Row 0 was built for 0x0000BBBB. By index it would open 0x0000CCCC, the wrong mapping;
    // instead nothing opens and the page is refreshed.
    activate(PAGE_MAPPINGS, 0);
    EXPECT_EQ(top().id, PAGE_MAPPINGS);
    EXPECT_EQ(labels(), (std::vector<std::string>{"[WAIT] 0x0000CCCC"}));
}

TEST_F(MenuEditorTest, EditorValuesChoiceSaveAndRestore) {
    st().equipped_parts.push(part(0x1234ABCD, nullptr, PartKind::Main, 900));
    menu.pages.push(page_new(PAGE_PARTS, "Equipped Weapon & Parts", editor.build_parts_page(st())));
    // Kept to show later that saving changes this row on a page further down the stack.
    std::string unmapped = s(menu.pages[0].rows[1].detail);
    activate(PAGE_PARTS, 1);
    ASSERT_EQ(top().id, PAGE_EDITOR);

    activate(PAGE_EDITOR, row_of("save_toml"));
    EXPECT_TRUE(noticed("Select a .glb model first before saving."));
    // Without a model the save is refused before the list is touched, so no mapping with an empty
    // model is left behind.
    EXPECT_TRUE(st().mappings.is_empty());

    // Choosing a model puts the mapping in memory at once; values follow live.
    change("glb_pick", MenuEventKind::ChoiceChanged, 0, 1);
    EXPECT_EQ(s(editor.editor_glb), "Pistol.glb");
    ASSERT_EQ(st().mappings.len(), 1u);
    // One uniform change sets all three axes. 1.5 and 0.25 have exact binary forms, so the float
    // comparisons below can be exact.
    change("scale_uniform", MenuEventKind::FloatChanged, 1.5);
    EXPECT_DOUBLE_EQ(top().rows[row_of("scale_y")].kind.f_value, 1.5) << "the page is rebuilt in place";
    change("off_z", MenuEventKind::FloatChanged, 0.25);
    change("rot_y", MenuEventKind::IntChanged, 0);  // an IntChanged carries i_value: 0
    toggle("flip_winding", true);
    // Refers into the list, so it is good only until the list is next changed.
    const Transform& t = st().mappings[0].transform;
    EXPECT_EQ(t.scale[0], 1.5f);
    EXPECT_EQ(t.scale[2], 1.5f);
    EXPECT_EQ(t.offset[2], 0.25f);
    EXPECT_TRUE(t.flip_winding);
    std::string before = test_host::read_all("C:/game/mods/weapon_models.toml");
    EXPECT_EQ(before.find("Pistol.glb"), std::string::npos) << "live edits stay in memory";

    activate(PAGE_EDITOR, row_of("save_toml"));
    EXPECT_TRUE(noticed("Saved mapping to mods\\weapon_models.toml"));
    EXPECT_NE(s(menu.pages[0].rows[1].detail), unmapped);
    EXPECT_EQ(s(menu.pages[0].rows[1].detail), "Pistol.glb") << "the parts page below names the model";
    // Read back through the file's own parser, so the check covers what a later load would get and
    // not just the text written.
    WeaponModelsRead back = read_weapon_models_file();
    ASSERT_EQ(back.file.mappings.len(), 1u);
    const Mapping& saved = back.file.mappings[0];
    EXPECT_EQ(s(target_canonical_text(saved.target)), "h32:1234abcd");
    EXPECT_EQ(s(saved.glb), "Pistol.glb");
    EXPECT_TRUE(saved.transform == st().mappings[0].transform);

    // The restore holds: the mapping is held, so the next pass does not install it again; the
    // file's switch is left as it was.
    activate(PAGE_EDITOR, row_of("restore_part"));
    EXPECT_TRUE(noticed("Restored part (0 drawable(s) reverted)."));
    // Held is separate from enabled: it keeps the mapping from being applied again while the
    // user's own switch stays on.
    EXPECT_TRUE(st().mappings[0].held);
    EXPECT_TRUE(st().mappings[0].enabled);
    usize pos = 0;
    EXPECT_FALSE(next_active_mapping(st().mappings.span(), pos)) << "the apply pass skips it";
    // The editor shows a held mapping as off although its enabled flag is still true, so switching
    // it on there is a real change that can end the hold.
    EXPECT_FALSE(editor.editor_enabled);
    EXPECT_FALSE(top().rows[row_of("part_enabled")].kind.on) << "the page shows the mapping off";
    EXPECT_EQ(s(menu.pages[0].rows[1].detail), "Pistol.glb (off)") << "the parts page below shows it off";
    // Enabled again in the editor: the hold ends.
    toggle("part_enabled", true);
    EXPECT_FALSE(st().mappings[0].held);
    EXPECT_TRUE(st().mappings[0].enabled);

    // "(None / Original)" leaves the list as it is.
    change("glb_pick", MenuEventKind::ChoiceChanged, 0, 0);
    EXPECT_TRUE(editor.editor_glb.is_empty());
    // Clearing the model empties the editor's field alone; the mapping made earlier stays until it
    // is deleted.
    EXPECT_EQ(st().mappings.len(), 1u);
}

TEST_F(MenuEditorTest, RestoreAllHoldsAndModSwitchIsSaved) {
    st().mappings.push(mapping("0x0000AAAA", "Pistol.glb"));
    st().mappings.push(mapping("0x0000BBBB", "supp.glb"));
    open_root();
    // Row 5 is the restore entry. With nothing installed it reverts 0 drawables, yet it still puts
    // every mapping on hold.
    activate(PAGE_ROOT, 5);
    EXPECT_TRUE(noticed("Restored 0 replaced weapon/part drawable(s) to original."));
    for (const Mapping& m : st().mappings) EXPECT_TRUE(m.held && m.enabled);

    // Read before the switch is used, so the check below can demand exactly one step.
    u64 gen = st().config_generation;
    st().enabled = true;
    // Rebuilt because enabled was set directly; the page now shows the switch on, and the toggle
    // turns it off.
    open_root();
    toggle("mod_enabled", false);
    EXPECT_FALSE(st().enabled);
    EXPECT_EQ(st().config_generation, gen + 1);
    EXPECT_TRUE(noticed("Brennik disabled \xE2\x80\x94 originals restored."));
    WeaponModelsRead back = read_weapon_models_file();
    // The switch reaches the file at once, without a save from the editor page.
    EXPECT_FALSE(back.file.enabled);
    ASSERT_EQ(back.file.mappings.len(), 2u);
    for (const Mapping& m : back.file.mappings) EXPECT_TRUE(m.enabled) << "a held mapping is saved as the file had it";
}
