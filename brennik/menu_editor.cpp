/*
 * Builds the pages of the in-game menu and carries out what the player does on them. The root page
 * leads to a list of equipped parts and a list of mappings, and both lead to one editor page,
 * which works on the editor_ fields, a working copy of one mapping. An edit there goes from those
 * fields into the state's list and the live model, while the file is written on a save, a removal
 * or a change of the mod switch. The list pages fill side tables along with their rows, so the two
 * must be rebuilt together.
 */
#include "brennik/menu_editor.h"

#include "base/fmt.h"
#include "base/float_format.h"
#include "brennik/apply.h"
#include "brennik/install.h"
#include "brennik/keys.h"
#include "brennik/mappings_file.h"
#include "brennik/mappings_store.h"
#include "brennik/report.h"

namespace brennik {

using namespace quarn;

namespace {

Option<Str> rid(Str id) { return some(id); }

// The texts are copied into the row, but the id stays a view. Every id given here is a string
// literal, so it outlives the row. Rows without an id are recognised by their position instead.
MenuRow make_row(Str label, RowKind kind, Str detail, Option<Str> id, Str help) {
    MenuRow r = row_new(label, kind);
    r.detail = String(detail);
    r.id = id;
    r.help = String(help);
    return r;
}

// The result of row_float is used without a test, which relies on the limits and steps being fixed
// constants at each call.
MenuRow float_row(Str label, f64 value, f64 min, f64 max, f64 step, Str id, Str help = Str()) {
    MenuRow r = *row_float(label, value, min, max, step);
    r.id = rid(id);
    r.help = String(help);
    return r;
}

// Counts installed replacements whose patch is still in place, not mappings, so the number can
// differ from the length of the mapping list.
usize live_count(const ModState& s) {
    usize n = 0;
    for (const InstalledReplacement& r : s.installed)
        if (install_intact(r.patch)) n++;
    return n;
}

f32 size_of(const DetectedPart& p, usize axis) {
    f32 d = p.max[axis] - p.min[axis];
    // A box turned inside out gives 0 rather than a negative size. The comparison is false for NaN
    // too, so that also becomes 0.
    return d > 0 ? d : 0;
}

// The first match in list order wins. The pointer goes into s.mappings, so it must not be kept
// across a change to that list; callers copy what they need from it.
const Mapping* first_match(const ModState& s, const DetectedPart& p) {
    Option<Str> name;
    if (p.name) name = some(p.name->str());
    for (const Mapping& m : s.mappings)
        if (target_matches(m.target, p.hash, name)) return &m;
    return nullptr;
}

// Both sides are lowered, so case does not matter for ASCII letters; other characters have to
// match exactly.
bool contains_lower(Str text, Str filter) { return to_ascii_lower(text).str().contains(to_ascii_lower(filter).str()); }

// Null means that another page, or none, is on top, and callers then leave the menu as it is. The
// pointer goes into menu.pages and may not be used after a page is pushed.
MenuPage* top_page(MenuState& menu, u32 id) {
    if (menu.pages.is_empty()) return nullptr;
    MenuPage& p = menu.pages[menu.pages.len() - 1];
    return p.id == id ? &p : nullptr;
}

void notify_text(Str text) { toast(text); }

}  // namespace

usize restore_all_held(ModState& s) {
    usize n = restore_all(s);
    // The mark is separate from the mapping's enabled flag, which the writer saves, so a restore
    // from the menu does not change what a later save writes for that flag. Loading the file
    // replaces the whole list, and these marks with it.
    for (Mapping& m : s.mappings) m.held = true;
    return n;
}

usize restore_matching_held(ModState& s, Str canonical, u64 hash) {
    usize n = restore_matching(s, canonical, hash);
    // Marks entries by the same two tests merge_settings_mappings uses, the same text or a match
    // on the hash, so an entry is found even when it names the part in another way.
    for (Mapping& m : s.mappings)
        if (target_canonical_text(m.target).str() == canonical || target_matches(m.target, hash, None))
            m.held = true;
    return n;
}

String target_hash_text(const Target& t) {
    switch (t.kind) {
        case TargetKind::Hash64: return format("0x{:016X}", t.value);
        case TargetKind::Hash32: return format("0x{:08X}", u32(t.value));
        // A name is shown by its 32-bit hash, so the title of the editor page has the same form
        // for each kind of target.
        case TargetKind::Name: return format("0x{:08X}", t.joaat);
    }
    return String();
}

// Without bounds the text is empty, which build_part_page takes as the sign to leave that piece
// out of its description.
String part_bounds_text(const DetectedPart& p) {
    if (!p.has_bounds) return String();
    return format("Bounds {:.3}x{:.3}x{:.3}m", size_of(p, 0), size_of(p, 1), size_of(p, 2));
}

// A part counts as live when an intact replacement was installed under its name or its hash. The
// name is put into the "name:" form first because target_text is compared as a whole.
bool part_is_live(const ModState& s, const DetectedPart& p) {
    String named;
    if (p.name) named = format("name:{}", strip_model_ext(*p.name));
    for (const InstalledReplacement& r : s.installed) {
        if (!install_intact(r.patch)) continue;
        if (p.name && r.target_text == named.str()) return true;
        // Comparing the low 32 bits lets a 64-bit key meet a 32-bit hash: 0x0000000189ABCDEF and
        // 0x89ABCDEF agree. The test for zero keeps parts without a hash from matching on an empty
        // key.
        if (p.hash != 0 && (r.key_hash == p.hash || u32(r.key_hash) == u32(p.hash))) return true;
    }
    return false;
}

MenuPage MenuEditor::build_root_page(const HandlerCtx& ctx) {
    // This method and handle_menu_event borrow the state; the other methods get it as a ModState&
    // and work under that borrow.
    Borrowed s(state);
    if (!s->initialised) ensure_initialised(*s);
    // Runs before the counts below are taken, so the page shows the parts held at the moment it is
    // built.
    refresh_equipped_parts(*s, ctx);
    usize parts = s->equipped_parts.len(), live = live_count(*s), glbs = s->glb_files.len();
    Vec<MenuRow> rows;
    rows.push(make_row("Mod Enabled", RowKind::toggle(s->enabled), Str(), rid("mod_enabled"),
                       format("Active swaps: {} | Available .glb files: {} (mods\\weapon_models\\)", u64(live),
                              u64(glbs))));
    rows.push(make_row(format("Equipped Weapon & Parts ({})", u64(parts)), RowKind::submenu(),
                       parts == 0 ? String("Hold a gun") : format("{} found", u64(parts)), rid("equipped"),
                       "Inspect held weapon + all attached components (receiver, clip, scope, suppressor, grip, "
                       "flashlight) with exact hex hashes."));
    rows.push(make_row(format("Configured Mappings ({})", u64(s->mappings.len())), RowKind::submenu(),
                       format("{} live", u64(live)), rid("mappings"),
                       "View, edit, or remove hash -> .glb entries from weapon_models.toml."));
    rows.push(make_row("Dump Equipped Weapon Hashes", RowKind::action(), "equipped_weapon_hashes.txt", rid("dump"),
                       "Writes all equipped gun & part hex hashes + exact meter bounds for Blender."));
    rows.push(make_row("Rescan weapon_models/ & Reload Config", RowKind::action(), format("{} .glb", u64(glbs)),
                       rid("reload"), "Refreshes mods\\weapon_models\\ and reloads mods\\weapon_models.toml."));
    rows.push(make_row("Restore All Originals", RowKind::action(), format("{} active", u64(live)), rid("restore_all"),
                       "Cleanly restores all original weapon meshes and textures."));
    return page_new(PAGE_ROOT, "Brennik", move(rows));
}

// Row 0 is the refresh action and the parts follow, so row r belongs to part_row_keys[r - 1].
// Filtered parts are left out of the rows and both tables alike, which keeps that rule true; a new
// fixed row at the top would need a change in handle_menu_event too.
Vec<MenuRow> MenuEditor::build_parts_page(ModState& s) {
    Vec<MenuRow> rows;
    rows.push(make_row("Refresh Equipped Weapon Scan", RowKind::action(),
                       format("{} part(s)", u64(s.equipped_parts.len())), rid("rescan_parts"),
                       "Re-scans held weapon, CWeapon components, and attached gun parts."));
    part_rows.clear();
    part_row_keys.clear();
    for (usize i = 0; i < s.equipped_parts.len(); i++) {
        const DetectedPart& p = s.equipped_parts[i];
        const Mapping* m = first_match(s, p);
        Str glb = m ? m->glb.str() : Str();
        String display = part_display_text(p);
        Str role = part_kind_text(p.kind);
        // Searches the name, the role and the assigned model together, so typing part of a .glb
        // name finds the part that uses it.
        if (!parts_filter.is_empty() && !contains_lower(format("{} {} {}", display, role, glb), parts_filter)) continue;
        String label = format("{}{} \xE2\x80\x94 {}", part_is_live(s, p) ? "[LIVE] " : "", display, role);
        // A non-empty glb can only come from a mapping, so m is not null where it is dereferenced.
        // Parts without a model show vertex count and rig instead.
        String detail = !glb.is_empty() ? (mapping_on(*m) ? String(glb) : format("{} (off)", glb))
                                         : format("{}v {}", u64(p.verts), rig_text(p));
        String size;
        if (p.has_bounds) size = format(" | size {:.2}x{:.2}x{:.2}m", size_of(p, 0), size_of(p, 1), size_of(p, 2));
        String help = format("Verts: {} | Meshlets: {} | Rig: {}{}. Select to assign a .glb & tune live.", u64(p.verts),
                             u64(p.meshlets), rig_text(p), size);
        rows.push(make_row(label, RowKind::submenu(), detail, None, help));
        part_rows.push(i);
        // The hash and name are kept, not just the index, because a new scan may reorder the parts
        // while these rows are still on screen.
        part_row_keys.push(PartRowKey{p.hash, p.name});
    }
    // Tests the full list rather than the rows, so a filter that hides every part does not claim
    // that no weapon is held.
    if (s.equipped_parts.is_empty())
        rows.push(make_row("(No equipped weapon parts detected)", RowKind::action(), Str(), rid("noop_empty"),
                           "Equip a firearm and select Refresh Equipped Weapon Scan."));
    return rows;
}

// There is no fixed first row here, so row r belongs directly to mapping_row_targets[r], unlike on
// the parts page.
Vec<MenuRow> MenuEditor::build_mappings_page(ModState& s) {
    Vec<MenuRow> rows;
    mapping_rows.clear();
    mapping_row_targets.clear();
    for (usize i = 0; i < s.mappings.len(); i++) {
        const Mapping& m = s.mappings[i];
        String display = target_display_text(m.target);
        if (!mappings_filter.is_empty() &&
            !contains_lower(format("{} {} {}", display, m.glb, m.label), mappings_filter))
            continue;
        ReplacementStatus st = status_of(s, m);
        const Transform& t = m.transform;
        String help = format("{} | Scale [{:.2},{:.2},{:.2}] Offset [{:.2},{:.2},{:.2}]m", status_text(st), t.scale[0],
                             t.scale[1], t.scale[2], t.offset[0], t.offset[1], t.offset[2]);
        rows.push(make_row(format("[{}] {}", status_tag(st), display), RowKind::submenu(), m.glb, None, help));
        mapping_rows.push(i);
        // The canonical text identifies the mapping on a later click, even after the list has
        // shifted.
        mapping_row_targets.push(target_canonical_text(m.target));
    }
    // This placeholder takes row 0 while mapping_row_targets is empty, so activating it fails the
    // bounds test and does nothing.
    if (s.mappings.is_empty())
        rows.push(make_row("(No mappings configured yet)", RowKind::action(), Str(), rid("noop_empty"),
                           "Open Equipped Weapon & Parts to assign a .glb, or edit mods\\weapon_models.toml."));
    return rows;
}

// Needs editor_target to be set. The values come from the editor_ fields; the state supplies only
// the list of model files.
MenuPage MenuEditor::build_part_page(ModState& s) {
    const Target& t = *editor_target;
    String display = target_display_text(t);
    String description = bounds_text.is_empty() ? format("Target: {} ({})", display, editor_label)
                                                 : format("Target: {} | {} | {}", display, editor_label, bounds_text);
    glb_options.clear();
    // Entry 0 stands for no model, so file i sits at i + 1. With a.glb and b.glb on disk, an
    // editor_glb of "B.GLB" gives index 2, since case is ignored.
    glb_options.push(String("(None / Original)"));
    for (const String& g : s.glb_files) glb_options.push(g);
    // Stays 0 when the model is not among the files found, while editor_glb keeps its name until
    // the player picks something.
    u64 index = 0;
    if (!editor_glb.is_empty())
        for (usize i = 0; i < glb_options.len(); i++)
            if (glb_options[i].str().eq_ignore_ascii_case(editor_glb)) {
                index = i;
                break;
            }
    const Transform& x = editor_transform;
    Vec<MenuRow> rows;
    MenuRow pick = make_row("GLB Model", RowKind::choice(index, glb_options.len()), Str(), rid("glb_pick"), description);
    pick.options = glb_options;
    pick.wrap = true;
    rows.push(move(pick));
    rows.push(make_row("Enabled", RowKind::toggle(editor_enabled), Str(), rid("part_enabled"),
                       "Toggle this hash replacement live."));
    // Shows the mean of the three axes: 1, 1 and 4 give 2. The first cast makes the sum run in
    // double precision. Its range starts at 0.05, while a single axis may go down to -20.
    rows.push(float_row("Scale (Uniform)", (f64(x.scale[0]) + x.scale[1] + x.scale[2]) / 3, 0.05, 20, 0.05,
                        "scale_uniform", "Uniformly scales X, Y, Z together with instant GPU re-flush."));
    rows.push(float_row("Scale X", x.scale[0], -20, 20, 0.05, "scale_x"));
    rows.push(float_row("Scale Y", x.scale[1], -20, 20, 0.05, "scale_y"));
    rows.push(float_row("Scale Z", x.scale[2], -20, 20, 0.05, "scale_z"));
    rows.push(float_row("Offset X (m)", x.offset[0], -5, 5, 0.01, "off_x"));
    rows.push(float_row("Offset Y (m)", x.offset[1], -5, 5, 0.01, "off_y"));
    rows.push(float_row("Offset Z (m)", x.offset[2], -5, 5, 0.01, "off_z"));
    rows.push(float_row("Rotation X (deg)", x.rotation[0], -180, 180, 5, "rot_x"));
    rows.push(float_row("Rotation Y (deg)", x.rotation[1], -180, 180, 5, "rot_y"));
    rows.push(float_row("Rotation Z (deg)", x.rotation[2], -180, 180, 5, "rot_z"));
    rows.push(make_row("Flip Winding", RowKind::toggle(x.flip_winding), Str(), rid("flip_winding"),
                       "Flip triangle winding if the mesh appears inside-out."));
    rows.push(make_row("Auto-Align to Host Bounds", RowKind::toggle(x.auto_align), Str(), rid("auto_align"),
                       "Center custom .glb onto the original part's bounding box before Offset."));
    rows.push(make_row("Save Mapping to weapon_models.toml", RowKind::action(), Str(), rid("save_toml"),
                       "Persists this part's .glb and Scale/Offset/Rotation to mods\\weapon_models.toml."));
    rows.push(make_row("Restore This Part", RowKind::action(), Str(), rid("restore_part"),
                       "Immediately reverts this weapon/part back to its original GTA VI mesh & textures."));
    rows.push(make_row("Remove Mapping", RowKind::action(), Str(), rid("delete_mapping"),
                       "Restores original mesh and deletes this entry from weapon_models.toml."));
    return page_new(PAGE_EDITOR, format("Part {}", target_hash_text(t)), move(rows));
}

// A snapshot of the editor's fields, from which mapping_from_editor makes the mapping to store.
// Needs editor_target to be set.
MappingEditorValues MenuEditor::editor_values() const {
    MappingEditorValues v;
    v.target = *editor_target;
    v.glb = editor_glb;
    v.label = editor_label;
    v.transform = editor_transform;
    v.enabled = editor_enabled;
    return v;
}

// Needed when code changes an editor field the player did not move directly; otherwise the rows
// would go on showing the old value. Does nothing if the editor is not the top page.
void MenuEditor::show_editor_values(ModState& s, MenuState& menu) {
    if (MenuPage* p = top_page(menu, PAGE_EDITOR)) {
        page_set_rows(*p, move(build_part_page(s).rows));
        apply_window(*p);
    }
}

// Goes through all open pages, since the list lies under the editor. Rebuilding also refills the
// side tables, so rows and tables stay in step for the next click.
void MenuEditor::show_lists_below(ModState& s, MenuState& menu) {
    for (MenuPage& p : menu.pages) {
        if (p.id == PAGE_PARTS) page_set_rows(p, build_parts_page(s));
        if (p.id == PAGE_MAPPINGS) page_set_rows(p, build_mappings_page(s));
    }
}

void MenuEditor::open_part_editor(ModState& s, usize part, MenuState& menu) {
    if (part >= s.equipped_parts.len()) return;
    const DetectedPart& p = s.equipped_parts[part];
    const Mapping* m = first_match(s, p);
    Option<Target> t;
    // An existing mapping's own target comes first, so that editing changes that entry instead of
    // adding a second one for the same part. Next comes the part's name, and its hash is the last
    // resort.
    if (m) t = some(m->target);
    if (!t && p.name) t = parse_target(*p.name);
    // A hash that fits 32 bits becomes a Hash32 target; from 0x100000000 upward it needs the
    // 64-bit kind, as the cast would cut it.
    if (!t) t = some(p.hash > 0xFFFFFFFFull ? Target::hash64(p.hash) : Target::hash32(u32(p.hash)));
    editor_target = move(t);
    editor_label = String(part_kind_text(p.kind));
    bounds_text = part_bounds_text(p);
    // Keeps the part's own hash, which may differ in form from the target's, for the restore and
    // remove calls of the editor.
    editor_hash = p.hash;
    if (m) {
        editor_glb = m->glb;
        editor_transform = m->transform;
        editor_enabled = mapping_on(*m);
    } else {
        editor_glb = String();
        editor_transform = Transform{};
        editor_enabled = true;
    }
    menu.pages.push(build_part_page(s));
}

void MenuEditor::open_mapping_editor(ModState& s, usize mapping, MenuState& menu) {
    if (mapping >= s.mappings.len()) return;
    const Mapping& m = s.mappings[mapping];
    editor_target = some(m.target);
    editor_label = m.label.is_empty() ? String("Configured Mapping") : m.label;
    // A mapping may be opened with no such part equipped, so there are no bounds to show; without
    // this line those of the last part would remain.
    bounds_text = String();
    editor_glb = m.glb;
    editor_transform = m.transform;
    editor_enabled = mapping_on(m);
    // With no detected part at hand, the hash is derived from the target itself.
    editor_hash = primary_hash(m.target);
    menu.pages.push(build_part_page(s));
}

// Carries the editor's fields into the list and onto the live model. It does not write the file,
// but save_weapon_models writes the whole list, so edits made here also go out with a later save
// for another mapping.
void MenuEditor::apply_part_edit(ModState& s, const HandlerCtx& ctx) {
    if (!editor_target) return;
    if (!editor_glb.is_empty() && editor_enabled) {
        Mapping m = mapping_from_editor(editor_values());
        clamp_transform(m.transform);
        // A target made by parse_target has not been through load_weapon_models, which computes
        // the keys of each mapping it loads, so that step is done here before the mapping joins
        // the list.
        compute_key_set(m.target);
        // The old replacement is taken off before the new values go in, so the edited mapping is
        // applied to the original part.
        restore_matching(s, target_canonical_text(m.target), primary_hash(m.target));
        upsert_mapping(s.mappings, move(m));
        // The same resets load_weapon_models makes after a change of the list, so that results
        // recorded for the old values do not stand in the way of the new ones.
        s.config_generation++;
        s.skip_list.clear();
        s.status_logged.clear();
        // With the mod off the edit is still kept in the list; it is only not applied.
        if (s.enabled) apply_mappings(s, ctx);
        return;
    }
    // Reached when the mapping is off or has no model: the original comes back, and nothing is
    // applied.
    restore_matching(s, target_canonical_text(*editor_target), editor_hash);
    // A switched-off mapping with a model is stored all the same, so its transform is not lost and
    // a save can keep it.
    if (!editor_glb.is_empty()) upsert_mapping(s.mappings, mapping_from_editor(editor_values()));
}

void MenuEditor::handle_menu_event(const HandlerCtx& ctx, MenuState& menu, const MenuEvent& e) {
    Option<Str> id = event_row_id(e, menu.pages);
    // Rows without an id give an empty key, which equals none of the ids below; the list pages
    // handle those rows by number.
    Str key = id ? *id : Str();
    Borrowed s(state);
    switch (e.page_id) {
        case PAGE_ROOT:
            if (e.kind == MenuEventKind::Activated) {
                if (key.eq("equipped")) {
                    refresh_equipped_parts(*s, ctx);
                    // The filter is cleared here and on the new page alike, so the rows built now
                    // match the empty filter box the page opens with.
                    parts_filter = String();
                    MenuPage p = page_new(PAGE_PARTS, "Equipped Weapon & Parts", build_parts_page(*s));
                    p.filter = some(String());
                    menu.pages.push(move(p));
                } else if (key.eq("mappings")) {
                    mappings_filter = String();
                    MenuPage p = page_new(PAGE_MAPPINGS, "Configured Mappings", build_mappings_page(*s));
                    p.filter = some(String());
                    menu.pages.push(move(p));
                } else if (key.eq("dump")) {
                    DumpResult d = dump_hashes(*s, ctx);
                    notify_text(d.written ? format("Dumped {} weapon part(s) + bounds to equipped_weapon_hashes.txt",
                                                   u64(d.parts))
                                          : String("Failed to write equipped_weapon_hashes.txt"));
                } else if (key.eq("reload")) {
                    ReloadCounts c = reload_all(*s, ctx);
                    notify_text(format("Reloaded weapon_models.toml ({} mappings, {} .glb files)", u64(c.mappings),
                                       u64(c.glb_files)));
                } else if (key.eq("restore_all")) {
                    // Uses the held form, so the mappings are marked as well as restored.
                    // Switching the mod off below calls plain restore_all instead, which leaves
                    // the marks alone and lets the mappings be applied when it is switched on
                    // again.
                    usize n = restore_all_held(*s);
                    notify_text(format("Restored {} replaced weapon/part drawable(s) to original.", u64(n)));
                }
            } else if (e.kind == MenuEventKind::Toggled && key.eq("mod_enabled")) {
                // The new switch has to be in the state before the calls below, since
                // save_weapon_models writes s->enabled. The save also writes out any editor
                // changes the list holds by then.
                s->enabled = e.flag;
                s->config_generation++;
                s->skip_list.clear();
                s->status_logged.clear();
                if (e.flag)
                    apply_mappings(*s, ctx);
                else
                    restore_all(*s);
                save_weapon_models(*s);
                notify_text(e.flag ? "Brennik enabled." : "Brennik disabled \xE2\x80\x94 originals restored.");
            }
            return;
        case PAGE_PARTS:
            if (e.kind == MenuEventKind::Activated) {
                if (key.eq("rescan_parts")) {
                    refresh_equipped_parts(*s, ctx);
                    if (MenuPage* p = top_page(menu, PAGE_PARTS)) page_set_rows(*p, build_parts_page(*s));
                } else if (e.row >= 1 && e.row - 1 < part_row_keys.len()) {
                    // The part the row was listed for, wherever it stands in the list now.
                    const PartRowKey& k = part_row_keys[e.row - 1];
                    for (usize i = 0; i < s->equipped_parts.len(); i++) {
                        const DetectedPart& p = s->equipped_parts[i];
                        // Names agree when both are missing or both are present and equal.
                        // Checking presence first is what makes the dereference of k.name valid.
                        bool same_name = p.name.is_some() == k.name.is_some() && (!p.name || *p.name == *k.name);
                        if (p.hash == k.hash && same_name) {
                            open_part_editor(*s, i, menu);
                            return;
                        }
                    }
                    // The part is no longer equipped, so the page is drawn again to show the
                    // current list. This refills part_row_keys, to which k refers, so it has to
                    // come after the search.
                    if (MenuPage* p = top_page(menu, PAGE_PARTS)) page_set_rows(*p, build_parts_page(*s));
                }
            } else if (e.kind == MenuEventKind::FilterChanged) {
                parts_filter = e.text;
                if (MenuPage* p = top_page(menu, PAGE_PARTS)) page_set_rows(*p, build_parts_page(*s));
            }
            return;
        case PAGE_MAPPINGS:
            if (e.kind == MenuEventKind::Activated) {
                if (e.row < mapping_row_targets.len()) {
                    // The mapping the row was listed for: a list changed since (a mapping removed)
                    // shows the page again as it now is instead of opening another entry.
                    Str want = mapping_row_targets[e.row];
                    for (usize i = 0; i < s->mappings.len(); i++)
                        if (target_canonical_text(s->mappings[i].target).str() == want) {
                            open_mapping_editor(*s, i, menu);
                            return;
                        }
                    if (MenuPage* p = top_page(menu, PAGE_MAPPINGS)) page_set_rows(*p, build_mappings_page(*s));
                }
            } else if (e.kind == MenuEventKind::FilterChanged) {
                mappings_filter = e.text;
                if (MenuPage* p = top_page(menu, PAGE_MAPPINGS)) page_set_rows(*p, build_mappings_page(*s));
            }
            return;
        case PAGE_EDITOR:
            // The editor's methods dereference the target without testing it, so this is the guard
            // for all of them.
            if (!editor_target) return;
            on_editor_event(*s, ctx, menu, e, key);
            // The list under the editor shows what the edit, restore or removal made of it
            // ([LIVE] tags, statuses, models) when the player goes back to it.
            show_lists_below(*s, menu);
            return;
        default: return;
    }
}

// Sorts by the kind of event first and then by row id; an id that does not belong to that kind
// changes nothing. Changed values go through apply_part_edit at once, while the action rows each
// do their own work.
void MenuEditor::on_editor_event(ModState& s, const HandlerCtx& ctx, MenuState& menu, const MenuEvent& e, Str id) {
    bool value_event = e.kind == MenuEventKind::IntChanged || e.kind == MenuEventKind::FloatChanged;
    // Whole-number and decimal rows share one path, so a value arrives as a float either way. For
    // other kinds of event the result is not used.
    f32 v = f32(e.kind == MenuEventKind::IntChanged ? f64(e.i_value) : e.f_value);
    Transform& t = editor_transform;
    if (e.kind == MenuEventKind::Toggled) {
        if (id.eq("part_enabled")) editor_enabled = e.flag;
        else if (id.eq("flip_winding")) t.flip_winding = e.flag;
        else if (id.eq("auto_align")) t.auto_align = e.flag;
        else return;
        apply_part_edit(s, ctx);
        return;
    }
    if (value_event) {
        struct Slot { Str id; f32* at; };
        // Ties each row id of build_part_page to the number it edits, so a renamed row has to be
        // renamed here too. The pointers lead into editor_transform, which means a write through
        // one changes the editor's own copy.
        Slot slots[] = {{"scale_x", &t.scale[0]},  {"scale_y", &t.scale[1]},  {"scale_z", &t.scale[2]},
                        {"off_x", &t.offset[0]},   {"off_y", &t.offset[1]},   {"off_z", &t.offset[2]},
                        {"rot_x", &t.rotation[0]}, {"rot_y", &t.rotation[1]}, {"rot_z", &t.rotation[2]}};
        for (const Slot& sl : slots)
            if (id.eq(sl.id)) {
                *sl.at = v;
                apply_part_edit(s, ctx);
                return;
            }
        if (id.eq("scale_uniform")) {
            // Overwrites all three axes, so differences between them are lost: 1, 1, 4 set to 2.05
            // becomes 2.05 on each. The page is redrawn because the rows for X, Y and Z have to
            // follow.
            t.scale[0] = t.scale[1] = t.scale[2] = v;
            show_editor_values(s, menu);
            apply_part_edit(s, ctx);
        }
        return;
    }
    if (e.kind == MenuEventKind::ChoiceChanged) {
        if (!id.eq("glb_pick")) return;
        // Entry 0 means no model, and an index past the options, possible if the list has shrunk,
        // is treated the same way.
        editor_glb = e.index == 0 || e.index >= glb_options.len() ? String() : glb_options[usize(e.index)];
        apply_part_edit(s, ctx);
        return;
    }
    if (e.kind != MenuEventKind::Activated) return;
    String canonical = target_canonical_text(*editor_target);
    if (id.eq("save_toml")) {
        if (editor_glb.is_empty()) {
            notify_text("Select a .glb model first before saving.");
            return;
        }
        // The writer works from the list, not from the editor, so the current values are put there
        // first. This also covers a mapping saved without any edit.
        upsert_mapping(s.mappings, mapping_from_editor(editor_values()));
        // Also false when the file had not been read whole; save_weapon_models then leaves it
        // untouched.
        notify_text(save_weapon_models(s) ? "Saved mapping to mods\\weapon_models.toml"
                                          : "Failed to save mods\\weapon_models.toml");
    } else if (id.eq("restore_part")) {
        // Turns off only the editor's copy. In the list the mapping is marked as held and its own
        // flag stays, and no file is written, so the mapping returns with the next load.
        editor_enabled = false;
        usize n = restore_matching_held(s, canonical, editor_hash);
        show_editor_values(s, menu);  // "Enabled" shows the mapping off, as it now is
        notify_text(format("Restored part ({} drawable(s) reverted).", u64(n)));
    } else if (id.eq("delete_mapping")) {
        // Both fields are cleared because the page stays open after the removal. A model picked
        // afterwards is stored but not applied until Enabled is turned on again.
        editor_glb = String();
        editor_enabled = false;
        // Runs while the mapping is still listed; the entry is then removed and the shortened list
        // saved, so the file no longer holds it at the next load.
        restore_matching(s, canonical, editor_hash);
        remove_mapping(s.mappings, canonical, editor_hash);
        save_weapon_models(s);
        show_editor_values(s, menu);
        notify_text("Removed mapping & restored original part.");
    }
}

}  // namespace brennik
