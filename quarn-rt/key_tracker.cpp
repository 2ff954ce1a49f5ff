/*
 * Derives menu key presses from successive snapshots and translates keys into menu inputs. Within
 * a tick key_presses runs first and leaves the previous held state behind; tap_presses then uses
 * that state and the press list to add taps the snapshots missed. The translation keeps no state
 * and also serves the navigation bits of held keys.
 */
#include "quarn-rt/key_tracker.h"

#include "base/atomic.h"
#include "base/mem.h"
#include "quarn-rt/bus.h"

namespace quarn_rt {

namespace {

// A stamp later than `now` gives age 0, so such a release still counts as recent.
u64 age(u64 now, u64 then) { return now > then ? now - then : 0; }

bool contains(const Vec<Key>& list, Key k) {
    for (Key x : list)
        if (x == k) return true;
    return false;
}

// These are indices into KEYS, not virtual-key codes, and must follow any change in that table's
// order.
constexpr Key KEY_BACKSPACE = 0, KEY_ENTER = 2, KEY_ESCAPE = 8, KEY_SPACE = 9, KEY_PAGE_UP = 10, KEY_PAGE_DOWN = 11;
constexpr Key KEY_LEFT = 14, KEY_UP = 15, KEY_RIGHT = 16, KEY_DOWN = 17;
constexpr Key KEY_NUMPAD_SUBTRACT = 68, KEY_NUMPAD_DECIMAL = 69;
constexpr Key KEY_COMMA = 83, KEY_MINUS = 84, KEY_PERIOD = 85;

}  // namespace

Vec<Key> key_presses(KeyTracker& t, const KeySnapshot& snap, u64 now_ms) {
    Vec<Key> presses;
    for (Key k = 0; k < KEY_COUNT; k++) {
        // Saved before `held` is overwritten below; tap_presses needs the older value.
        t.held_before[k] = t.held[k];
        // Expiry comes before the press test: after a release at 1000 ms a press at 1049 is
        // swallowed, while at 1050 the record is dropped first and the press counts.
        if (t.released[k] && age(now_ms, t.release_ms[k]) > KEY_RELEASE_KEEP_MS) t.released[k] = false;
        bool down = key_down(snap, k);
        if (t.held[k] && !down) {
            t.released[k] = true;
            t.release_ms[k] = now_ms;
        } else if (!t.held[k] && down && !t.released[k]) {
            presses.push(k);
        }
        // Also set for a swallowed press, which therefore does not turn into a press on a later
        // tick while the key stays down.
        t.held[k] = down;
    }
    return presses;
}

void key_tracker_reset(KeyTracker& t, const KeySnapshot& snap) {
    for (Key k = 0; k < KEY_COUNT; k++) {
        t.held[k] = key_down(snap, k);
        t.held_before[k] = t.held[k];
        t.released[k] = false;
        t.release_ms[k] = 0;
    }
}

Option<const u32*> bus_tap_counters() {
    Option<BusRegion*> r = bus_find();
    if (!r || atomic_load(&(*r)->tap_magic) != TAP_MAGIC) return None;
    return static_cast<const u32*>((*r)->taps);
}

void tap_presses(TapCopy& copy, const u32* counters, const KeyTracker& t, const KeySnapshot& snap,
                 Vec<Key>& presses) {
    u32 now[256];
    // Read once into a local array, so the comparison and the stored copy use the same values; a
    // tap counted after this read shows up in the next call.
    for (u32 vk = 0; vk < 256; vk++) now[vk] = counters ? atomic_load_relaxed(&counters[vk]) : 0;
    if (copy.taken) {
        for (Key k = 0; k < KEY_COUNT; k++) {
            u8 vk = key_vk(k);
            // A key down now or held at the previous step can move its counter through an ordinary
            // press, so those are left out. Testing for inequality keeps working when a counter
            // wraps, and several taps between two ticks give one press.
            if (now[vk] == copy.counts[vk] || key_down(snap, k) || t.held_before[k] || contains(presses, k)) continue;
            presses.push(k);
        }
    }
    mem_copy(copy.counts, now, sizeof now);
    copy.taken = true;
}

Option<MenuInput> key_menu_input(Key key, bool shift) {
    // Index 27 gives '7'. Shift has no effect on digits.
    if (key >= KEY_DIGIT_0 && key < KEY_DIGIT_0 + 10) return menu_char(u32('0' + (key - KEY_DIGIT_0)));
    if (key >= KEY_A && key < KEY_A + 26) return menu_char(u32((shift ? 'A' : 'a') + (key - KEY_A)));
    switch (key) {
        case KEY_BACKSPACE: return MenuInput::Erase;
        case KEY_ENTER:
        // The numeric pad acts as a navigation pad: 5 selects, 0 goes back, and 2, 4, 6 and 8 are
        // the arrows. Its 1, 3, 7 and 9 fall through to None.
        case KEY_NUMPAD_0 + 5: return MenuInput::Select;
        case KEY_ESCAPE:
        case KEY_NUMPAD_0: return MenuInput::Back;
        case KEY_SPACE: return menu_char(' ');
        case KEY_PAGE_UP: return MenuInput::PageUp;
        case KEY_PAGE_DOWN: return MenuInput::PageDown;
        case KEY_LEFT:
        case KEY_NUMPAD_0 + 4: return MenuInput::Left;
        case KEY_UP:
        case KEY_NUMPAD_0 + 8: return MenuInput::Up;
        case KEY_RIGHT:
        case KEY_NUMPAD_0 + 6: return MenuInput::Right;
        case KEY_DOWN:
        case KEY_NUMPAD_0 + 2: return MenuInput::Down;
        case KEY_NUMPAD_DECIMAL:
        case KEY_PERIOD: return menu_char('.');
        case KEY_COMMA: return menu_char(',');
        case KEY_MINUS: return menu_char(shift ? '_' : '-');
        case KEY_NUMPAD_SUBTRACT: return menu_char('-');
        default: return None;
    }
}

u8 keyboard_nav_bits(const KeySnapshot& snap) {
    u8 bits = 0;
    for (Key k = 0; k < KEY_COUNT; k++) {
        if (!key_down(snap, k)) continue;
        // Keys that share a meaning, such as Up and Numpad8, merge into the same bits.
        if (Option<MenuInput> in = key_menu_input(k, false)) bits |= nav_mask(*in);
    }
    return bits;
}

}  // namespace quarn_rt
