/*
 * Runs the speech part of one framework tick by packing the settings, the bus attachment and the
 * menu state into a SpeechTick and handing it, with the state's speech board, to speech_phase_run.
 * Unloading works on that same board through the same game and movie interfaces.
 */
#include "quarn/speech/phase.h"

#include "quarn-rt/host.h"
#include "quarn/profile.h"
#include "quarn/speech/host.h"
#include "quarn/state.h"

namespace quarn {

namespace {

Vec<quarn_rt::BusExportInfo> bus_exports(void* ctx) {
    FrameworkState& s = *static_cast<FrameworkState*>(ctx);
    return quarn_rt::bus_list_exports(s.cell.rt.bus.region, quarn_rt::clock_us() / 1000);
}

SpeechConfig speech_config(const SpeechSettings& set) {
    SpeechConfig c;
    c.size = set.size;
    c.secs = set.secs;
    c.distance = set.distance;
    c.mode = set.mode;
    c.enabled = set.enabled != 0;
    return c;
}

}  // namespace

void speech_phase(FrameworkState& s, u64 now_ms) {
    u64 start = s.settings.profile_actions ? quarn_rt::clock_us() : 0;
    SpeechTick t;
    t.config = speech_config(s.speech);
    t.attached = s.cell.rt.bus.attached;
    t.own_bus_slot = s.cell.rt.bus.slot;
    t.mod_slot = quarn_rt::link().mod_slot;
    bool menu_open = false;
    for (const MenuSlot& slot : s.menus) menu_open = menu_open || slot.is_open();
    // The bus is asked only when none of this state's own menus is open.
    t.menu = menu_open || quarn_rt::bus_input_held(now_ms);
    t.exports = bus_exports;
    // Must be the FrameworkState itself, since bus_exports casts this pointer straight back.
    t.exports_ctx = &s;
    speech_phase_run(s.speech_board, t, speech_game(), speech_movie_ops(), now_ms);
    if (s.settings.profile_actions) profile_sample(&s.cell.borrow, "speech", start);
}

void speech_unload_state(FrameworkState& s) { speech_unload(s.speech_board, speech_game(), speech_movie_ops()); }

}  // namespace quarn
