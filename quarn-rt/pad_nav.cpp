/*
 * Turns one tick's pad readings into menu navigation. select_pad_source picks the one source that
 * drives the menu and returns its reading; pad_nav compares a reading with the buttons already
 * held to produce presses and repeats, and pad_menu_input gives those their menu meaning. Nothing
 * is kept here between calls: the caller owns both state structs and passes the time in.
 */
#include "quarn-rt/pad_nav.h"

namespace quarn_rt {

namespace {

// A `then` later than `now` counts as age 0; a plain subtraction would wrap to a huge age and end
// every hold at once.
u64 age(u64 now, u64 then) { return now > then ? now - then : 0; }

bool any_active(const PadState& p) {
    for (PadButton b = 0; b < PAD_BUTTON_COUNT; b++)
        if (pad_button_active(p, b)) return true;
    return false;
}

// Up, Down, Left, Right, LB and RB repeat while held.
bool repeating(PadButton b) { return b <= 3 || b == 8 || b == 9; }

const PadState& part_of(const InputSample& s, u8 source) {
    if (source == PAD_SOURCE_GAME_PAD) return s.game_pad;
    if (source == PAD_SOURCE_GAMEINPUT) return s.gameinput;
    return s.xinput;
}

// The source's part as the menu sees it: absent parts have nothing active.
Option<PadState> masked_part(const PadSourceState& st, const InputSample& s, u8 source) {
    PadState p = part_of(s, source);
    if (!pad_present(p)) return None;
    // Only button bits are masked, so a direction held on the stick still counts as active.
    if (source != PAD_SOURCE_XINPUT) p.buttons = u16(p.buttons & ~st.masked_buttons);
    if (!any_active(p)) return None;
    return p;
}

bool usable(const InputSample& s, u8 source) { return source == PAD_SOURCE_XINPUT || !s.keyboard_busy; }

}  // namespace

PadState select_pad_source(PadSourceState& st, const InputSample& s, u64 now_ms) {
    u16 bits = 0;
    if (pad_present(s.gameinput)) bits |= s.gameinput.buttons;
    if (pad_present(s.game_pad)) bits |= s.game_pad.buttons;
    // A busy keyboard clears the mask; the first free tick masks whatever is held, and later ticks
    // can only remove bits. With A (0x1000) held as the keyboard goes free, the mask is 0x1000;
    // releasing A makes it 0, and the next press passes.
    if (s.keyboard_busy) bits = 0;
    else if (!st.kb_busy_before) bits &= st.masked_buttons;
    st.masked_buttons = bits;
    st.kb_busy_before = s.keyboard_busy;

    PadState empty;
    empty.connected = (s.xinput.connected == 1 || s.gameinput.connected == 1 || s.game_pad.connected == 1) ? 1 : 0;

    if (st.active != PAD_SOURCE_NONE && usable(s, st.active)) {
        if (Option<PadState> p = masked_part(st, s, st.active)) {
            st.waiting = 0;
            return *p;
        }
        // An idle source keeps its claim for 120 ms, shutting the others out. Idle from 1000, it
        // still returns empty at 1119; at 1120 the claim ends and the same call looks for a new
        // source.
        if (!st.waiting) {
            st.waiting = 1;
            st.idle_since = now_ms;
            return empty;
        }
        if (age(now_ms, st.idle_since) < PAD_SOURCE_HOLD_MS) return empty;
        st.active = PAD_SOURCE_NONE;
        st.waiting = 0;
    }
    const u8 order[3] = {PAD_SOURCE_GAME_PAD, PAD_SOURCE_GAMEINPUT, PAD_SOURCE_XINPUT};
    for (u8 source : order) {
        if (!usable(s, source)) continue;
        if (Option<PadState> p = masked_part(st, s, source)) {
            st.active = source;
            st.waiting = 0;
            return *p;
        }
    }
    return empty;
}

Vec<PadButton> pad_nav(PadNavState& st, const PadState& p, u64 now_ms) {
    Vec<PadButton> pressed;
    // Released at 1000, a button is still suppressed at 1049 and free again at 1050.
    for (PadButton b = 0; b < PAD_BUTTON_COUNT; b++)
        if (st.released[b] && age(now_ms, st.release_ms[b]) > NAV_RELEASE_KEEP_MS) st.released[b] = false;
    for (PadButton b = 0; b < PAD_BUTTON_COUNT; b++) {
        bool active = pad_button_active(p, b);
        if (st.held[b]) {
            if (!active) {
                st.held[b] = false;
                st.released[b] = true;
                st.release_ms[b] = now_ms;
            } else if (repeating(b) && st.repeats[b] && now_ms >= st.next_repeat[b]) {
                pressed.push(b);
                // Counted from now, not from the due time, so a late tick gives one repeat and no
                // burst.
                st.next_repeat[b] = now_ms + NAV_REPEAT_MS;
            }
            continue;
        }
        if (!active) continue;
        st.held[b] = true;
        if (st.released[b]) {
            // A bounce becomes held without a press, and stays silent until it is released.
            st.repeats[b] = false;
            continue;
        }
        pressed.push(b);
        st.repeats[b] = repeating(b) && !st.repeat_disabled;
        st.next_repeat[b] = now_ms + NAV_REPEAT_DELAY_MS;
    }
    return pressed;
}

void pad_nav_reset(PadNavState& st, const PadState& p) {
    for (PadButton b = 0; b < PAD_BUTTON_COUNT; b++) {
        // Buttons already down give no press until they are let go.
        st.held[b] = pad_button_active(p, b);
        st.repeats[b] = false;
        st.released[b] = false;
    }
}

Option<MenuInput> pad_menu_input(PadButton b) {
    switch (b) {
        case 0: return MenuInput::Up;
        case 1: return MenuInput::Down;
        case 2: return MenuInput::Left;
        case 3: return MenuInput::Right;
        case 4: return MenuInput::Select;
        case 5: return MenuInput::Back;
        case 8: return MenuInput::PageUp;
        case 9: return MenuInput::PageDown;
        default: return None;
    }
}

u8 pad_nav_bits(const PadState& p) {
    u8 bits = 0;
    for (PadButton b = 0; b < PAD_BUTTON_COUNT; b++) {
        if (!pad_button_active(p, b)) continue;
        if (Option<MenuInput> in = pad_menu_input(b)) bits |= nav_mask(*in);
    }
    return bits;
}

}  // namespace quarn_rt
