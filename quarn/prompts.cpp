/*
 * Keeps timed button prompts on a board, turns presses of their buttons into actions and shows the
 * live ones as a single help line. offer_prompt writes a board entry and a matching local record;
 * prompt_input_phase acts only where both are still live, and prompt_draw_phase builds the line
 * from the entries of all owners. The input phase also sets the mode that decides between key
 * names and pad glyphs, so it has to run before drawing. Bus board access is made under the
 * region's lock, while a private board needs none.
 */
#include "quarn/prompts.h"

#include "base/mem.h"
#include "base/sort.h"
#include "quarn-rt/game_routines.h"
#include "quarn-rt/host.h"
#include "quarn-rt/pad.h"
#include "quarn-rt/pad_controls.h"

namespace quarn {

using namespace quarn_rt;

namespace {

// Holds the region's lock for the scope, early returns included. A null region locks nothing,
// which lets the private board go through the same code.
struct BoardLock {
    BusRegion* r;
    explicit BoardLock(BusRegion* region) : r(region) {
        if (r) host_lock(&r->lock);
    }
    ~BoardLock() {
        if (r) host_unlock(&r->lock);
    }
};

PromptBoard* bus_board(const BusAttachment& a) { return reinterpret_cast<PromptBoard*>(a.region->prompt_board); }

PromptBoard& private_board(PromptState& p) {
    if (!p.private_board) {
        p.private_board = Box<PromptBoard>::make();
        // The zeroed magic is what lets prompt_board_ready accept and mark the new board.
        mem_set(p.private_board.get(), 0, sizeof(PromptBoard));
    }
    return *p.private_board;
}

bool on_bus(const BusAttachment& a) { return a.attached && a.region; }

// Shifted by one because owner 0 marks a free entry: slot 0 writes as owner 1.
u16 own_id(const BusAttachment& a) { return on_bus(a) ? u16(a.slot + 1) : 1; }

// Without a bus there are no slots to ask, so the owner counts as alive. The range check keeps a
// bad id read from the board from indexing outside `slots`.
bool owner_alive(const BusRegion* bus, u16 owner, u64 now_ms) {
    if (!bus) return true;
    if (owner == 0 || owner > BUS_MOD_SLOTS) return false;
    return slot_alive(bus->slots[owner - 1], now_ms);
}

bool any_key_down(const KeySnapshot& keys) {
    for (usize vk = 1; vk < 255; vk++)
        if (keys.vk[vk] & KEY_DOWN_BIT) return true;
    return false;
}

// Sticks count beyond 12000 either way, so 12000 itself is still idle and 12001 is not; triggers
// count from 41 up. The right stick is not considered.
bool pad_active(const PadState& pad) {
    auto far = [](i16 v) { return v > 12000 || v < -12000; };
    return pad.buttons != 0 || pad.lt >= 41 || pad.rt >= 41 || far(pad.lx) || far(pad.ly);
}

bool contains(const Vec<usize>& list, usize x) {
    for (usize y : list)
        if (y == x) return true;
    return false;
}

}  // namespace

bool prompt_board_ready(PromptBoard& b) {
    if (b.magic == PROMPT_MAGIC) return true;
    // Another non-zero magic may mean a different layout, so the board is left untouched.
    if (b.magic != 0) return false;
    mem_set(b.entries, 0, sizeof b.entries);
    b.magic = PROMPT_MAGIC;
    return true;
}

// Takes no lock itself, so a caller reading the bus board must hold it. The entries are copied out
// and stay usable after the lock is released.
Vec<PromptEntry> live_prompts(const PromptBoard& board, u64 now_ms, const BusRegion* bus) {
    Vec<PromptEntry> out;
    for (const PromptEntry& e : board.entries)
        if (e.owner != 0 && now_ms < e.expiry && owner_alive(bus, e.owner, now_ms)) out.push(e);
    stable_sort(out.span(), [](const PromptEntry& x, const PromptEntry& y) {
        if (x.priority != y.priority) return x.priority > y.priority;
        return x.button < y.button;
    });
    return out;
}

Vec<PromptCandidate> prompt_board_query(const BusAttachment& a, const Vec<PromptCandidate>& candidates, u16 owner,
                                        u64 now_ms) {
    Vec<PromptCandidate> out;
    if (!on_bus(a)) return out;
    BoardLock lock(a.region);
    PromptBoard& b = *bus_board(a);
    if (!prompt_board_ready(b)) return out;
    for (const PromptCandidate& c : candidates)
        for (const PromptEntry& e : b.entries)
            if (e.owner == owner && e.button == c.button && now_ms < e.expiry) {
                out.push(c);
                // One match is enough; going on could list the same candidate twice.
                break;
            }
    return out;
}

String prompt_line(const Vec<PromptEntry>& entries, u8 pad_mode, u8 glyph_style) {
    String line;
    bool first = true;
    for (const PromptEntry& e : entries) {
        // Entries can come from other mods, and a button of 0 would wrap in the `button - 1`
        // below.
        if (e.button < 1 || e.button > PAD_BUTTON_COUNT) continue;
        if (!first) line.append("   ");
        first = false;
        Str key = fixed_field_str(e.key_name, sizeof e.key_name);
        // In keyboard mode an entry with key "E" and label "Close" reads "[E] Close"; one without
        // a key name falls back to its pad button.
        if (!pad_mode && !key.is_empty()) {
            line.append("[").append(key).append("]");
        } else {
            line.append("(").append(pad_button_name(u8(e.button - 1), glyph_style)).append(")");
        }
        line.append(" ").append(fixed_field_str(e.label, sizeof e.label));
    }
    return line;
}

bool playstation_glyphs(const BusAttachment& a, u64 now_ms) {
    if (!on_bus(a)) return false;
    for (const BusModInfo& m : bus_list_mods(a.region, now_ms)) {
        if (!m.alive) continue;
        for (Str name : SIBLING_GLYPH_MODS)
            if (m.name == name) return true;
    }
    return false;
}

bool offer_prompt(PromptState& p, const BusAttachment& a, usize prompt_index, u8 priority, Str label, Str key_name,
                  u64 expiry_ms, u64 now_ms) {
    if (prompt_index >= p.registered.len()) return false;
    u8 button = u8(p.registered[prompt_index].button + 1);
    u16 owner = own_id(a);
    BoardLock lock(on_bus(a) ? a.region : nullptr);
    PromptBoard& b = on_bus(a) ? *bus_board(a) : private_board(p);
    if (!prompt_board_ready(b)) return false;
    // This mod's entry for the button is looked for over the whole board first. Taking a free
    // entry on the way could leave two entries for one button.
    PromptEntry* slot = nullptr;
    for (PromptEntry& e : b.entries)
        if (e.owner == owner && e.button == button) slot = &e;
    // A free entry, or one whose time ran out.
    for (PromptEntry& e : b.entries)
        if (!slot && (e.owner == 0 || now_ms >= e.expiry)) slot = &e;
    // Returns before `active` is touched, so a refused offer leaves no local record.
    if (!slot) return false;
    mem_set(slot, 0, sizeof *slot);
    slot->owner = owner;
    slot->button = button;
    slot->priority = priority;
    slot->expiry = expiry_ms;
    write_fixed_field(slot->label, sizeof slot->label, label);
    write_fixed_field(slot->key_name, sizeof slot->key_name, key_name);
    // Offering again extends the existing record, which keeps one ActivePrompt per prompt.
    for (ActivePrompt& ap : p.active)
        if (ap.prompt_index == prompt_index) {
            ap.expiry_ms = expiry_ms;
            return true;
        }
    p.active.push(ActivePrompt{prompt_index, expiry_ms});
    return true;
}

void prompt_input_phase(PromptState& p, const BusAttachment& a, const KeySnapshot& keys, const PadState& pad,
                        bool held, Vec<usize>& fired, u64 now_ms) {
    // Input mode from rising edges of activity; keyboard wins a tie.
    bool pad_now = pad_active(pad);
    bool key_now = any_key_down(keys);
    // The keyboard test comes second, and that order is what lets it win when both become active
    // in one tick.
    if (pad_now && !p.previous_pad_active) p.input_mode = 1;
    if (key_now && !p.previous_key_active) p.input_mode = 0;
    p.previous_pad_active = pad_now;
    p.previous_key_active = key_now;
    // Only buttons newly down: 0x1000 before and 0x3000 now gives 0x2000. The previous state is
    // stored even while `held`, so a button kept down through a menu does not count as a fresh
    // press afterwards.
    u16 pressed = u16(pad.buttons & ~p.previous_buttons);
    p.previous_buttons = pad.buttons;

    Vec<PromptCandidate> live;
    // While held, `live` stays empty, so below no prompt button fires, no control is blocked and
    // hotkeys of prompted actions are dropped.
    if (!held) {
        Vec<ActivePrompt> kept;
        for (const ActivePrompt& ap : p.active)
            if (now_ms < ap.expiry_ms) kept.push(ap);
        p.active = move(kept);
        Vec<PromptCandidate> candidates;
        for (const ActivePrompt& ap : p.active)
            if (ap.prompt_index < p.registered.len())
                candidates.push(PromptCandidate{ap.prompt_index, u8(p.registered[ap.prompt_index].button + 1)});
        if (on_bus(a)) {
            live = prompt_board_query(a, candidates, own_id(a), now_ms);
        } else {
            PromptBoard& b = private_board(p);
            if (prompt_board_ready(b))
                for (const PromptCandidate& c : candidates)
                    for (const PromptEntry& e : b.entries)
                        if (e.owner == 1 && e.button == c.button && now_ms < e.expiry) {
                            live.push(c);
                            break;
                        }
        }
    }

    // Hotkeys of prompted actions fire only while one of their prompts is live.
    Vec<usize> kept;
    for (usize action : fired) {
        bool prompted = false, offered = false;
        for (const ButtonPrompt& bp : p.registered) prompted = prompted || bp.action_index == action;
        for (const PromptCandidate& c : live) offered = offered || p.registered[c.prompt_index].action_index == action;
        // An action with no registered prompt passes unchanged; one with several needs just one of
        // them live.
        if (!prompted || offered) kept.push(action);
    }
    fired = move(kept);

    for (PadButton b = 0; b < PAD_BUTTON_COUNT; b++) {
        if (!(pressed & pad_button_mask(b))) continue;
        // The first live candidate for the button wins. The `contains` test keeps an action from
        // running twice when its hotkey and its button arrive in the same tick.
        for (const PromptCandidate& c : live)
            if (c.button == b + 1) {
                usize action = p.registered[c.prompt_index].action_index;
                if (!contains(fired, action)) fired.push(action);
                break;
            }
    }
    // Applied on each tick the prompt is live, whether or not its button is pressed.
    for (const PromptCandidate& c : live)
        for (u32 hash : p.registered[c.prompt_index].blocked_controls) disable_control_action(hash);
}

u8 current_glyph_style(PromptState& p, const BusAttachment& a, u64 now_ms) {
    // A clock reading earlier than the last check also forces a new look.
    if (!p.glyph_checked || now_ms - p.glyph_checked_ms >= GLYPH_CHECK_MS || now_ms < p.glyph_checked_ms) {
        p.glyph_style = playstation_glyphs(a, now_ms) ? GLYPH_PLAYSTATION : GLYPH_XBOX;
        p.glyph_checked = true;
        p.glyph_checked_ms = now_ms;
    }
    return p.glyph_style;
}

void prompt_draw_phase(PromptState& p, const BusAttachment& a, u64 now_ms) {
    current_glyph_style(p, a, now_ms);
    u16 own = own_id(a);
    Vec<PromptEntry> live;
    {
        // The lock covers only the copying, so the help text calls below run without holding up
        // other mods.
        BoardLock lock(on_bus(a) ? a.region : nullptr);
        PromptBoard& b = on_bus(a) ? *bus_board(a) : private_board(p);
        if (!prompt_board_ready(b)) return;
        live = live_prompts(b, now_ms, on_bus(a) ? a.region : nullptr);
    }
    if (live.is_empty()) {
        if (p.shown) {
            help_text_clear();
            p.shown.reset();
        }
        return;
    }
    // The list is sorted by priority, so its first owner need not be the smallest. With owners 3
    // and 2 live, mod 2 draws both prompts.
    u16 drawer = live[0].owner;
    for (const PromptEntry& e : live)
        if (e.owner < drawer) drawer = e.owner;
    if (drawer != own) {
        // Forgets the line without clearing the help text, which is now the drawing mod's to
        // manage. If this mod becomes the drawer again, even an unchanged line is shown anew.
        p.shown.reset();
        return;
    }
    String text = prompt_line(live, p.input_mode, p.glyph_style);
    if (p.shown && *p.shown == text) return;
    // `shown` keeps its old value when clearing fails, so a later tick tries again.
    if (!help_text_clear()) return;
    help_text_show(text.str());
    p.shown = some(move(text));
}

void prompts_unload(PromptState& p, const BusAttachment& a) {
    if (on_bus(a)) {
        BoardLock lock(a.region);
        PromptBoard& b = *bus_board(a);
        if (prompt_board_ready(b))
            for (PromptEntry& e : b.entries)
                if (e.owner == own_id(a)) mem_set(&e, 0, sizeof e);
    }
    // Done besides the bus board, since a private board made while off the bus may still hold
    // entries, always under owner 1.
    if (p.private_board)
        for (PromptEntry& e : p.private_board->entries)
            if (e.owner == 1) mem_set(&e, 0, sizeof e);
    p.active.clear();
    // Clears the help text only if this mod has a line on record, so another mod's line is left
    // alone.
    if (p.shown) {
        help_text_clear();
        p.shown.reset();
    }
}

}  // namespace quarn
