// Brennik's own menu through the real DLL, in the weapon world of the demo (the pistol in the
// player's hand replaced by the blaster, a component and a part beside it): F7 opens "Brennik",
// the parts and mappings pages list what the game and the mapping file hold, the part editor's
// scale changes the pistol's drawable at once, and "Save" writes mods\weapon_models.toml, which
// the mod reads back on reload (and a host-side check reads with Python's tomllib, see
// tools/check_weapon_models.py). The menu closes on each page it shows, so the replay of the
// recorded movie calls pictures the root, parts and mappings pages and the editor's first and
// last rows (build/movies/standin/mod_menu_edits_the_pistol_live-closed-<1..5>.png).
#include <cmath>
#include <string>

#include "game/game.h"
#include "game/script.h"
#include "game/ui.h"
#include "host/host.h"
#include "lib/keyboard.h"
#include "lib/log.h"
#include "lib/render.h"
#include "lib/scenario.h"
#include "scenarios/install.h"

using namespace standin;

namespace {

constexpr uint8_t VK_F7_ = 0x76, VK_DOWN_ = 0x28, VK_RIGHT_ = 0x27, VK_RETURN_ = 0x0D;

// One press: two frames down, then up long enough that the next press of the same key is not
// taken for a bounce.
void press(uint8_t vk) { key_tap(vk, 2, 10); }
void press_times(uint8_t vk, int n) {
    for (int i = 0; i < n; i++) press(vk);
}

// The arguments of the last root.quarn_set the menu movie took (JSON, so a row's fields are
// separated by "\\t"), after the UI drew.
std::string last_set() { return last_movie_invoke("root.quarn_set"); }

// F7, then the parts page (the root's second row), then the pistol (its first part row).
void open_pistol_editor() {
    press(VK_F7_);
    press(VK_DOWN_);
    press(VK_RETURN_);
    press(VK_DOWN_);
    press(VK_RETURN_);
}
bool shows(const std::string& args, const std::string& text) { return args.find(text) != std::string::npos; }

size_t lines(const std::string& part) { return count_lines_with(log_text(), part); }

// A picture's size along each axis.
float extent(const Picture& p, int axis) { return p.max[axis] - p.min[axis]; }

}  // namespace

SCENARIO(mod_menu_edits_the_pistol_live) {
    keyboard_take_over();
    plant_control_action();
    ui_setup();
    weapon_demo_prepare("mod_menu");
    boot();
    run_frames(2);
    weapon_demo_replace();
    const PlantedDrawable& pistol = plant_weapon_world().drawables[0];
    Picture blaster = render_drawable_png(pistol.drawable, picture_path("mod_menu_4_blaster"), PositionHeader::Packed);

    // ---- the root page ----
    press(VK_F7_);
    check(lines("] menu opened; ") == 1 && lines("] menu: shown") == 1, "F7 opens brennik's menu and it is shown");
    check(lines("menu: page \"Brennik\" [en]: Mod Enabled | Equipped Weapon & Parts (3) | Configured Mappings (1)") == 1,
          "the root page \"Brennik\": the switch, three equipped parts, one mapping");
    std::string set = last_set();
    check(shows(set, "\"Brennik\"") && shows(set, "3 found") && shows(set, "1 live") && shows(set, "Restore All Originals"),
          "the movie took the title and the rows' details (3 found, 1 live)");
    press(VK_F7_);
    check(lines("] menu: closed") == 1, "F7 closes it");

    // ---- the parts page ----
    press(VK_F7_);
    press(VK_DOWN_);
    press(VK_RETURN_);
    check(lines("menu: page \"Equipped Weapon & Parts\"") == 1, "Enter on the second row opens the parts page");
    set = last_set();
    check(shows(set, "Refresh Equipped Weapon Scan") && shows(set, "3 part(s)"), "it starts with the rescan row (3 parts)");
    check(shows(set, "[LIVE] w_pi_pistol (0x8ECC910A) \xE2\x80\x94 Equipped Weapon (Main)\\tblaster.glb\\t"),
          "the pistol is listed live, with its mapping's model");
    check(shows(set, "0x3D2E1AE8 \xE2\x80\x94 Weapon Attachment (Component)") && shows(set, "36v rigid") &&
              shows(set, "0xA2479844 \xE2\x80\x94 Weapon Part / Attachment") && shows(set, "48v rigid"),
          "the component and the part beside it, with their vertex counts and rigs");
    press(VK_F7_);

    // ---- the mappings page ----
    press(VK_F7_);
    press_times(VK_DOWN_, 2);
    press(VK_RETURN_);
    check(lines("menu: page \"Configured Mappings\"") == 1, "the third row opens the mappings page");
    set = last_set();
    check(shows(set, "[LIVE] w_pi_pistol (0x5778A9B1)\\tblaster.glb\\t") &&
              shows(set, "Scale [1.00,1.00,1.00] Offset [0.00,0.00,0.00]m"),
          "the file's one mapping, its model, scale and offset");
    press(VK_F7_);

    // ---- the part editor: the scale changes the drawable at once ----
    open_pistol_editor();
    check(lines("menu: page \"Part 0x") == 1, "the pistol's row opens its editor page");
    set = last_set();
    check(shows(set, "GLB Model") && shows(set, "blaster.glb") && shows(set, "Scale (Uniform)") &&
              shows(set, "Target: w_pi_pistol"),
          "the editor shows the mapping's model, the scale rows and the target");
    size_t applied = lines("brennik: APPLIED 'blaster.glb'");
    press_times(VK_DOWN_, 2);
    press_times(VK_RIGHT_, 4);
    check(lines("brennik: APPLIED 'blaster.glb'") == applied + 4, "each step of the scale installed the blaster again");
    set = last_set();
    check(shows(set, "1.20"), "Scale (Uniform) reads 1.20 after four steps of 0.05");
    Picture scaled = render_drawable_png(pistol.drawable, picture_path("mod_menu_5_scaled"), PositionHeader::Packed);
    check(scaled.ok && blaster.ok && scaled.triangles == blaster.triangles, "the scaled blaster pictured: %s",
          scaled.summary().c_str());
    bool bigger = true;
    for (int a = 0; a < 3; a++) bigger = bigger && std::fabs(extent(scaled, a) - 1.2f * extent(blaster, a)) < 0.002f;
    check(bigger, "the drawable is 1.2 times the size on every axis (%.4f x %.4f x %.4f, was %.4f x %.4f x %.4f)",
          extent(scaled, 0), extent(scaled, 1), extent(scaled, 2), extent(blaster, 0), extent(blaster, 1),
          extent(blaster, 2));

    press(VK_F7_);

    // ---- opened again, the editor shows the edited mapping; Save writes it ----
    open_pistol_editor();
    set = last_set();
    check(shows(set, "Scale (Uniform)\\t1.20"), "the part's editor opened again keeps the edited scale (in memory only)");
    check(read_whole_file(game_folder() + L"mods\\weapon_models.toml").find("scale = [1.2") == std::string::npos,
          "nothing was written to the file yet");
    // "Save Mapping to weapon_models.toml" is row 14.
    press_times(VK_DOWN_, 14);
    press(VK_RETURN_);
    check(lines("Saved mapping to mods\\weapon_models.toml") == 1, "Save says it saved");
    std::string file = read_whole_file(game_folder() + L"mods\\weapon_models.toml");
    check(shows(file, "glb = \"blaster.glb\"") && shows(file, "scale = [1.2, 1.2, 1.2]"), "the file holds the new scale");
    print_block("mods\\weapon_models.toml", file);
    press(VK_F7_);
    check(lines("] menu: closed") == 5, "the menu was closed on each page it showed");

    // ---- the mod's reader takes the file back ----
    applied = lines("brennik: APPLIED 'blaster.glb'");
    dll().queue_action("reload_weapon_models", 20);
    run_frames(5);
    check(lines("brennik: loaded config (enabled=true, mappings=1") >= 2 && lines("brennik: APPLIED 'blaster.glb'") == applied + 1,
          "reload_weapon_models read the saved file back and installed it");
    Picture reloaded = render_drawable_png(pistol.drawable, picture_path("mod_menu_6_reloaded"), PositionHeader::Packed);
    // The picture's camera is fitted to the model, so the size shows in the bounds alone.
    bool same = reloaded.ok;
    for (int a = 0; a < 3; a++) same = same && reloaded.min[a] == scaled.min[a] && reloaded.max[a] == scaled.max[a];
    check(same, "at the saved scale: the same bounds as after the edit (%s)", reloaded.summary().c_str());
    print_block("log", log_text());
}

// The editor's restores hold and its rows resolve by what they stand for: a model given to the
// component in the editor becomes a second mapping; "Remove Mapping" on the pistol's, then Back,
// leaves the mappings page listing the component's alone, and its row opens the component's
// editor; "Restore This Part" there survives the watchdog's passes.
SCENARIO(mod_menu_restore_holds_and_remove_then_back) {
    keyboard_take_over();
    plant_control_action();
    ui_setup();
    weapon_demo_prepare("mod_menu_remove");
    const PlantedDrawable& pistol = plant_weapon_world().drawables[0];
    Picture original = render_drawable_png(pistol.drawable, picture_path("mod_menu_remove_4_original"));
    boot();
    run_frames(2);
    weapon_demo_replace();

    // The component (the parts page's second part) gets the blaster in its editor.
    press(VK_F7_);
    press(VK_DOWN_);
    press(VK_RETURN_);
    press_times(VK_DOWN_, 2);
    press(VK_RETURN_);
    check(lines("menu: page \"Part 0x3D2E1AE8\"") == 1, "the component's row opens its editor");
    press(VK_RIGHT_);
    check(lines("brennik: APPLIED 'blaster.glb' -> '0x3D2E1AE8' via FragmentStore") == 3,
          "choosing blaster.glb installs it at once on the component's three drawables");
    press(VK_F7_);

    // Two mappings now; the pistol's is removed from its editor, then Back.
    press(VK_F7_);
    press_times(VK_DOWN_, 2);
    press(VK_RETURN_);
    std::string set = last_set();
    check(shows(set, "\"1 / 2\"") && shows(set, "w_pi_pistol") && shows(set, "0x3D2E1AE8"),
          "the mappings page lists the file's mapping and the component's new one");
    press(VK_RETURN_);
    check(lines("menu: page \"Part 0x5778A9B1\"") == 1, "the first row opens the pistol's mapping");
    press_times(VK_DOWN_, 16);
    press(VK_RETURN_);
    check(lines("Removed mapping & restored original part.") == 1, "Remove Mapping says so");
    Picture restored = render_drawable_png(pistol.drawable, picture_path("mod_menu_remove_5_restored"));
    check(restored.ok && original.ok && restored.image == original.image, "the pistol is the game's own again");
    std::string file = read_whole_file(game_folder() + L"mods\\weapon_models.toml");
    check(!shows(file, "w_pi_pistol") && shows(file, "0x3D2E1AE8") && shows(file, "glb = \"blaster.glb\""),
          "the file keeps the component's mapping alone");
    press(0x1B);  // Esc: Back
    set = last_set();
    check(shows(set, "\"Configured Mappings\"") && shows(set, "\"1 / 1\"") && !shows(set, "w_pi_pistol"),
          "Back shows the mappings page as it is now: the component's mapping alone");
    press(VK_F7_);

    // Its row opens the component's mapping, not the one removed.
    press(VK_F7_);
    press_times(VK_DOWN_, 2);
    press(VK_RETURN_);
    press(VK_RETURN_);
    check(lines("menu: page \"Part 0x3D2E1AE8\"") == 2, "the remaining row opens the component's editor");
    press_times(VK_DOWN_, 15);
    press(VK_RETURN_);
    check(lines("Restored part (3 drawable(s) reverted).") == 1, "Restore This Part reverted the component's three");
    size_t applied = lines("brennik: APPLIED 'blaster.glb'");
    run_frames(60);
    check(lines("brennik: APPLIED 'blaster.glb'") == applied, "a second of watchdog passes later it is still the game's own");
    set = last_set();
    check(shows(set, "\"16 / 17\"") && shows(set, "Restore This Part"), "the editor stays open on the restore row");
    press_times(0x21, 2);  // PgUp to the top
    check(shows(last_set(), "\"1 / 17\"") && shows(last_set(), "0\\tEnabled\\t"), "its Enabled row shows the mapping off");
    press(0x1B);  // Esc: Back
    check(shows(last_set(), "[OFF] 0x3D2E1AE8\\tblaster.glb"), "and the mappings page below says it is off");
    press(VK_F7_);
    check(read_whole_file(game_folder() + L"mods\\weapon_models.toml").find("enabled = false") == std::string::npos,
          "the restore is the running game's: the file keeps the mapping enabled");
    print_block("log", log_text());
}
