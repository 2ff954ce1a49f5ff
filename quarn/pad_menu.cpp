#include "quarn/pad_menu.h"

#include "base/atomic.h"
#include "quarn-rt/log.h"
#include "quarn-rt/pad.h"
#include "quarn-rt/pad_controls.h"
#include "quarn-rt/pad_input.h"
#include "quarn/actions.h"
#include "quarn/state.h"

namespace quarn {

using namespace quarn_rt;

namespace {

constinit u16 g_pad_chord_static = 0;

}  // namespace

u16 pad_chord_static() { return atomic_load_relaxed(&g_pad_chord_static); }
void set_pad_chord_static(u16 chord) { __atomic_store_n(&g_pad_chord_static, chord, __ATOMIC_RELAXED); }

void pad_menu_tick(FrameworkState& s, const KeySnapshot& keys, u64 now_ms) {
    PadMenuState& p = s.pad_menu;
    // The picker's own-menu request and the election of a host among the mods on the bus join
    // with the bus; without it the configured chord and hold stay in use and no host is known.
    if (!s.settings.pad_menu || s.menus.is_empty()) return;
    InputSample sample = sample_inputs(keys, now_ms);
    u16 down = p.chord & merge_pad_sources(sample).buttons;
    // Held back while the chord is down only once a host is known; after a firing, until
    // PAD_CHORD_HOLD_BACK_MS past the last chord button.
    if (p.held_back_until != 0) {
        if (down != 0) p.held_back_until = now_ms + PAD_CHORD_HOLD_BACK_MS;
        else if (now_ms >= p.held_back_until) p.held_back_until = 0;
        if (p.held_back_until != 0) hold_back_all_controls();
    }
    if (!pad_chord_step(p.timer, p.chord, down, p.hold_ms, now_ms)) return;
    String chord = pad_chord_join(p.chord);
    log_args("pad menu: {} held {} ms", chord, p.hold_ms);
    p.held_back_until = now_ms + PAD_CHORD_HOLD_BACK_MS;
    hold_back_all_controls();
    for (usize i = 0; i < s.menus.len(); i++) {
        if (!s.menus[i].is_open()) continue;
        if (s.cell.rt.text_prompt) return;
        log_args("pad menu: closed with {}", chord);
        toggle_menu(s, i, now_ms);
        return;
    }
    // With no bus there is no other mod's menu open and no host: this mod's first menu opens.
    toggle_menu(s, 0, now_ms);
}

}  // namespace quarn
