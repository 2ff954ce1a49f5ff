// The mod's menu (F7): the switch, the equipped weapon and its parts, the configured mappings, and
// the editor that assigns a .glb to a part or mapping and tunes its transform live. Pages and
// rows are data (quarn/menu.h); every handler borrows the mod's state for its own work and shows
// its outcome as a notification.
#pragma once
#include "base/option.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "brennik/mappings.h"
#include "brennik/mod.h"
#include "quarn/menu.h"

namespace brennik {

using namespace base;
using quarn::MenuEvent;
using quarn::MenuPage;
using quarn::MenuRow;
using quarn::MenuState;

inline constexpr u32 PAGE_ROOT = 1;
inline constexpr u32 PAGE_PARTS = 2;
inline constexpr u32 PAGE_MAPPINGS = 3;
inline constexpr u32 PAGE_EDITOR = 4;

// What a listed part row stands for: found again by these when the row is chosen, so a list
// that changed since the page was built never opens another part.
struct PartRowKey {
    u64 hash = 0;
    Option<String> name;
};

class MenuEditor : public quarn::MenuProvider {
public:
    explicit MenuEditor(SharedState state) : state(move(state)) {}

    Res<MenuPage> root_page(const HandlerCtx& ctx) override { return build_root_page(ctx); }
    Res<> handle_event(const HandlerCtx& ctx, MenuState& menu, MenuEvent e) override {
        handle_menu_event(ctx, menu, move(e));
        return {};
    }

    MenuPage build_root_page(const HandlerCtx& ctx);
    void handle_menu_event(const HandlerCtx& ctx, MenuState& menu, const MenuEvent& e);
    Vec<MenuRow> build_parts_page(ModState& s);
    Vec<MenuRow> build_mappings_page(ModState& s);
    MenuPage build_part_page(ModState& s);
    void open_part_editor(ModState& s, usize part, MenuState& menu);
    void open_mapping_editor(ModState& s, usize mapping, MenuState& menu);
    void apply_part_edit(ModState& s, const HandlerCtx& ctx);

    Option<Target> editor_target;
    String editor_label;
    String bounds_text;
    String editor_glb;
    Transform editor_transform;
    u64 editor_hash = 0;
    bool editor_enabled = true;
    String parts_filter;
    String mappings_filter;
    Vec<usize> part_rows;
    Vec<usize> mapping_rows;
    Vec<String> glb_options;
    SharedState state;

    // For each listed row, what it was listed for (see PartRowKey).
    Vec<PartRowKey> part_row_keys;
    Vec<String> mapping_row_targets;  // canonical target texts

private:
    void on_editor_event(ModState& s, const HandlerCtx& ctx, MenuState& menu, const MenuEvent& e, Str id);
    MappingEditorValues editor_values() const;
    // The shown editor page's rows rebuilt from the editor's values (selection kept).
    void show_editor_values(ModState& s, MenuState& menu);
    // The parts and mappings pages in the stack rebuilt from the state (no rescan).
    void show_lists_below(ModState& s, MenuState& menu);
};

// The player's restore: every replacement restored, and every mapping held (Mapping::held) so
// that the next watchdog pass does not install it again (until enabled again or reloaded).
usize restore_all_held(ModState& s);
// The same for one target: the mappings it serves are held.
usize restore_matching_held(ModState& s, Str canonical, u64 hash);

// "0x{:08X}" of a Hash32 or a name's joaat, "0x{:016X}" of a Hash64.
String target_hash_text(const Target& t);
// "Bounds {:.3}x{:.3}x{:.3}m", or empty for a part without bounds.
String part_bounds_text(const DetectedPart& p);
// Whether an intact installed replacement shows this part.
bool part_is_live(const ModState& s, const DetectedPart& p);

}  // namespace brennik
