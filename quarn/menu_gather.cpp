/*
 * Turns one tick of keyboard and pad state into MenuCommand entries on a MenuSlot.
 * gather_menu_inputs collects the key presses, picks the pad source and hides chord buttons, then
 * either feeds a running capture or hands both devices' inputs to queue_menu_inputs, which drops
 * double reads and steps the repeat. Held bits, repeat times and the source of each press live in
 * the slot from tick to tick, so the order of updates matters. An opening menu needs both resets
 * before its first gathering: menu_keys_reset seeds the key tracker, menu_input_reset the pad and
 * held records.
 */
#include "quarn/menu_gather.h"

#include "quarn-rt/log.h"
#include "quarn-rt/bus.h"
#include "quarn-rt/key_tracker.h"
#include "quarn-rt/pad_nav.h"
#include "quarn/menu_bindings.h"

namespace quarn {

using namespace quarn_rt;

namespace {

// Only these inputs can start the automatic repeat in queue_menu_inputs; a held Select, for
// instance, does not repeat through it.
bool is_direction(MenuInput in) {
    switch (in) {
        case MenuInput::Up:
        case MenuInput::Down:
        case MenuInput::PageUp:
        case MenuInput::PageDown:
        case MenuInput::Left:
        case MenuInput::Right: return true;
        default: return false;
    }
}

// An input on navigation bit 3 gives 0x08. Zero means the input has no bit, and queue_menu_inputs
// then keeps it without any double-read check.
u8 bit_mask(MenuInput in) {
    Option<u8> b = nav_bit(in);
    return b ? u8(1u << *b) : u8(0);
}

// Stops at 0 when the clock reads earlier than the stored time; a plain unsigned subtraction would
// wrap to a huge age and end every wait at once.
u64 since(u64 now, u64 then) { return now > then ? now - then : 0; }

}  // namespace

usize queue_menu_inputs(MenuSlot& slot, const GatheredInputs& in, u64 now_ms) {
    // The pad wins when both devices give inputs in one tick, and a tick without inputs leaves the
    // last source as it was.
    if (!in.pads.is_empty()) slot.last_source_pad = true;
    else if (!in.keys.is_empty()) slot.last_source_pad = false;

    // A press counts once however many devices read it.
    Vec<MenuInput> kept;
    // Directions already kept this tick. The keyboard is walked first, so a fresh press that both
    // devices report is kept from the keyboard.
    u8 kept_bits = 0;
    usize dropped = 0;
    for (int device = 0; device < 2; device++) {
        bool keyboard = device == 0;
        const Vec<MenuInput>& list = keyboard ? in.keys : in.pads;
        u8 held_before = keyboard ? slot.held_key_nav : slot.held_pad_nav;
        for (MenuInput input : list) {
            u8 m = bit_mask(input);
            if (m == 0) {
                kept.push(input);
                continue;
            }
            bool keep;
            if (kept_bits & m) {
                keep = false;
            } else if ((slot.held_key_nav | slot.held_pad_nav) & m) {
                // Held at the previous tick: only the device that held it, and gave its last press,
                // goes on pressing it.
                bool source_keyboard = (slot.nav_source & m) != 0;
                // If the pad has been holding Down and a key now reports Down too, the key's press
                // is dropped, while a further press from the pad still passes.
                keep = (held_before & m) && source_keyboard == keyboard;
            } else {
                // The slot's time is the last tick that saw the direction held. Last held at 1000,
                // a new press at 1100 is dropped and one at 1120 is kept.
                const RepeatSlot& r = slot.repeat_slots[*nav_bit(input)];
                keep = !(r.held && since(now_ms, r.ms) < MENU_DOUBLE_READ_MS);
                if (keep) slot.nav_source = keyboard ? u8(slot.nav_source | m) : u8(slot.nav_source & ~m);
            }
            if (keep) {
                kept_bits |= m;
                kept.push(input);
            } else {
                dropped++;
            }
        }
    }
    // These may change only after the loop above, which compares each press with what was held at
    // the previous tick.
    slot.held_key_nav = in.key_nav_held;
    slot.held_pad_nav = in.pad_nav_held;
    u8 held_now = in.key_nav_held | in.pad_nav_held;
    for (u8 bit = 0; bit < 8; bit++)
        if (held_now & (1u << bit)) slot.repeat_slots[bit] = RepeatSlot{true, now_ms};
    if (dropped) log_args("menu: {} press(es) read twice counted once", u64(dropped));

    // The automatic repeat follows the last direction pressed while it stays held.
    Option<MenuInput> repeated;
    Option<MenuInput> last_direction;
    for (MenuInput input : kept)
        if (is_direction(input)) last_direction = some(input);
    // A fresh direction restarts the timing even if it was only tapped; the next tick without it
    // held clears the repeat in the last branch.
    if (last_direction) {
        slot.repeat = MenuRepeat{now_ms, last_direction, now_ms + MENU_REPEAT_DELAY_MS};
    } else if (slot.repeat.input) {
        if (held_now & bit_mask(*slot.repeat.input)) {
            if (now_ms >= slot.repeat.next) {
                repeated = slot.repeat.input;
                bool fast = since(now_ms, slot.repeat.first) >= MENU_REPEAT_FAST_AFTER_MS;
                // The next time counts from this tick, not from the missed due time, so a slow
                // tick yields one repeat and no burst. Pressed at 1000, a direction first repeats
                // from 1320, then about every 75 ms, and every 30 ms from 2200 on.
                slot.repeat.next = now_ms + (fast ? MENU_REPEAT_FAST_MS : MENU_REPEAT_MS);
            }
        } else {
            slot.repeat = MenuRepeat{};
        }
    }
    for (MenuInput input : kept) slot.commands.push(MenuCommand{MenuCommandKind::Input, input, false, false, BindChord()});
    if (repeated) slot.commands.push(MenuCommand{MenuCommandKind::Input, *repeated, true, false, BindChord()});
    return dropped;
}

void menu_input_reset(MenuSlot& slot, const InputSample& sample, u8 key_nav, u16 chord, u64 now_ms) {
    slot.repeat = MenuRepeat{};
    PadSourceState& src = slot.pad_source;
    src = PadSourceState{};
    src.kb_busy_before = sample.keyboard_busy;
    // With the keyboard not busy, buttons down on either present pad are recorded as masked before
    // the sources are merged, so both pads' buttons are covered.
    if (!sample.keyboard_busy) {
        u16 down = 0;
        if (pad_present(sample.game_pad)) down |= sample.game_pad.buttons;
        if (pad_present(sample.gameinput)) down |= sample.gameinput.buttons;
        src.masked_buttons = down;
    }
    PadState pad = merge_pad_sources(sample);
    // A fully held chord is hidden as a whole; otherwise a hidden button stays hidden only while
    // it is still down. This has to precede pad_nav_reset and pad_nav_bits, which must see the pad
    // without those buttons.
    if (chord != 0 && (pad.buttons & chord) == chord) slot.hidden_buttons = chord;
    else slot.hidden_buttons &= pad.buttons;
    pad.buttons &= u16(~slot.hidden_buttons);
    pad_nav_reset(slot.pad_nav, pad);
    u8 pad_nav = pad_nav_bits(pad);
    for (RepeatSlot& r : slot.repeat_slots) r = RepeatSlot{};
    u8 held = key_nav | pad_nav;
    for (u8 bit = 0; bit < 8; bit++)
        if (held & (1u << bit)) slot.repeat_slots[bit] = RepeatSlot{true, now_ms};
    slot.held_key_nav = key_nav;
    // A direction held on both devices at the reset counts as the keyboard's, since only key_nav
    // sets source bits.
    slot.nav_source = key_nav;
    slot.held_pad_nav = pad_nav;
}

const u8 MENU_KEY_VKS[] = {0x25, 0x26, 0x27, 0x28, 0x0D, 0x1B, 0x08, 0x21, 0x22, 0x60, 0x62, 0x64, 0x65, 0x66, 0x68};

bool menu_key_down(const KeySnapshot& keys) {
    for (u8 vk : MENU_KEY_VKS)
        if (keys.vk[vk] & KEY_DOWN_BIT) return true;
    return false;
}

void gather_menu_inputs(MenuSlot& slot, const KeySnapshot& keys, const InputSample& sample, const GatherSettings& g,
                        u64 now_ms) {
    GatheredInputs in;
    Vec<Key> presses = menu_key_presses(slot, keys, now_ms);

    // The chord that opens the pad menu stays hidden from the menu until its buttons are let go.
    PadState pad = select_pad_source(slot.pad_source, sample, now_ms);
    if (g.chord != 0 && (pad.buttons & g.chord) == g.chord) slot.hidden_buttons = g.chord;
    else slot.hidden_buttons &= pad.buttons;
    pad.buttons &= u16(~slot.hidden_buttons);
    Vec<PadButton> pad_presses = pad_nav(slot.pad_nav, pad, now_ms);
    // While a row is being bound, the keys and the pad are read for its chord instead.
    if (slot.memory.capture) {
        // The key and pad readers above have already run for this tick. Returning here queues no
        // menu input and leaves the held bits and the repeat untouched while the capture lasts.
        read_capture(slot, presses, keys, pad.buttons);
        return;
    }
    in.keys = menu_key_inputs(slot, presses, keys, g);
    in.key_nav_held = menu_keyboard_nav_bits(keys);
    for (PadButton b : pad_presses) {
        Option<MenuInput> input = pad_menu_input(b);
        if (input) in.pads.push(*input);
    }
    in.pad_nav_held = pad_nav_bits(pad);

    // Holding the pad bind button asks for a binding once per hold.
    if (g.bind_button != 0 && g.bind_allowed && (pad.buttons & g.bind_button) == g.bind_button) {
        // Zero stands for "not held", so a hold that begins at time 0 is stored as 1. Held from
        // 2000, the button asks at the first tick from 2600 on, and pad_bind_fired blocks another
        // request until the hold ends. Hidden chord buttons are already gone from pad.buttons and
        // cannot start a hold.
        if (slot.pad_bind_since == 0) slot.pad_bind_since = now_ms ? now_ms : 1;
        if (!slot.pad_bind_fired && since(now_ms, slot.pad_bind_since) >= MENU_PAD_BIND_HOLD_MS) {
            slot.pad_bind_fired = true;
            slot.capture_ready = false;
            slot.commands.push(MenuCommand{MenuCommandKind::BindRequest, MenuInput::Back, false, true, BindChord()});
        }
    } else {
        slot.pad_bind_since = 0;
        slot.pad_bind_fired = false;
    }
    queue_menu_inputs(slot, in, now_ms);
}

void menu_keys_reset(MenuSlot& slot, const KeySnapshot& keys) {
    key_tracker_reset(slot.key_tracker, keys);
    // Taps counted while the menu was closed are not presses of the menu.
    slot.tap_counts = TapCopy{};
}

Vec<Key> menu_key_presses(MenuSlot& slot, const KeySnapshot& keys, u64 now_ms) {
    Vec<Key> presses = key_presses(slot.key_tracker, keys, now_ms);
    Option<const u32*> counters = bus_tap_counters();
    tap_presses(slot.tap_counts, counters ? *counters : nullptr, slot.key_tracker, keys, presses);
    return presses;
}

Vec<MenuInput> menu_key_inputs(MenuSlot& slot, const Vec<Key>& presses, const KeySnapshot& keys,
                               const GatherSettings& g) {
    bool ctrl = key_down(keys, KEY_CTRL), shift = key_down(keys, KEY_SHIFT), alt = key_down(keys, KEY_ALT);
    Vec<MenuInput> out;
    for (Key key : presses) {
        // The modifiers must match exactly: with Ctrl+B as the bind key, Ctrl+Shift+B goes on to
        // key_menu_input as an ordinary press. They are read from this tick's snapshot and apply
        // to all its presses.
        if (g.bind_allowed && g.bind_key && g.bind_key->key == key && bool(g.bind_key->ctrl) == ctrl &&
            bool(g.bind_key->shift) == shift && bool(g.bind_key->alt) == alt) {
            slot.commands.push(MenuCommand{MenuCommandKind::BindRequest, MenuInput::Back, false, false, BindChord()});
            slot.capture_ready = false;
            continue;
        }
        Option<MenuInput> input = key_menu_input(key, shift);
        if (input) out.push(*input);
    }
    return out;
}

u8 menu_keyboard_nav_bits(const KeySnapshot& keys) { return keyboard_nav_bits(keys); }

bool menu_key_types(Key key) {
    // Asked without Shift, so the answer is about the key's unshifted input only.
    Option<MenuInput> input = key_menu_input(key, false);
    return input && is_menu_char(*input);
}

}  // namespace quarn
