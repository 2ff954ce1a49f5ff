/*
 * Registers handlers and runs the pump that delivers queued and bus events, then changes in the
 * game and its entities. The registration functions fill a Registry; the HandlerCtx functions
 * change the Runtime under an exclusive borrow. pump_events takes what it needs under one such
 * borrow and releases it before any handler runs, so handlers can call the HandlerCtx functions
 * themselves. Events they queue and resets they request wait for the next pump.
 */
#include "quarn/events.h"

#include "base/fmt.h"
#include "quarn-rt/bus.h"
#include "quarn/bus_values.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "quarn/profile.h"
#include "quarn/registry.h"
#include "quarn/speech/host.h"
#include "quarn/runtime.h"
#include "quarn/state.h"

namespace quarn {

using namespace quarn_rt;

void subscribe_event(Registry& r, Str name, EventHandler handler) {
    Subscription sub;
    sub.name = String(name);
    sub.handler = move(handler);
    r.subscriptions.push(move(sub));
}

void on_game_event(Registry& r, GameEventHandler handler) { r.watchers.game.push(move(handler)); }

namespace {

// The kind later indexes arrays of POOL_KIND_COUNT entries, so a larger one is turned away here,
// with a warning and false for the caller.
bool pool_kind_known(Registry& r, u8 kind) {
    if (kind < quarn_rt::POOL_KIND_COUNT) return true;
    r.warnings.push(format("entity handler for pool kind {}: no such pool; not registered", kind));
    return false;
}

}  // namespace

bool on_entity_created(Registry& r, u8 kind, EntityCreatedHandler handler) {
    if (!pool_kind_known(r, kind)) return false;
    r.watchers.created.push(EntityCreatedWatch{kind, move(handler)});
    return true;
}

bool on_entity_removed(Registry& r, u8 kind, EntityRemovedHandler handler) {
    if (!pool_kind_known(r, kind)) return false;
    r.watchers.removed.push(EntityRemovedWatch{kind, move(handler)});
    return true;
}

void register_zone(Registry& r, Zone zone) { r.watchers.zones.push(move(zone)); }

void add_zone(const HandlerCtx& ctx, Zone zone) {
    borrow_exclusive(ctx.borrow);
    runtime_cell(ctx).rt.watch.zones.push(move(zone));
    release_exclusive(ctx.borrow);
}

void remove_zones(const HandlerCtx& ctx, Str name) {
    borrow_exclusive(ctx.borrow);
    Vec<Zone>& zones = runtime_cell(ctx).rt.watch.zones;
    // Zones that stay are moved across in their old order; a name that matches nothing leaves the
    // list as it was.
    Vec<Zone> kept;
    for (Zone& z : zones)
        if (!z.name.str().eq(name)) kept.push(move(z));
    zones = move(kept);
    release_exclusive(ctx.borrow);
}

void request_game_event_reset(const HandlerCtx& ctx) {
    borrow_exclusive(ctx.borrow);
    // Only sets a flag: the state itself is cleared by pump_events, after its event handlers have
    // run.
    runtime_cell(ctx).rt.watch.forget_game_events = true;
    release_exclusive(ctx.borrow);
}

void request_entity_reset(const HandlerCtx& ctx) {
    borrow_exclusive(ctx.borrow);
    runtime_cell(ctx).rt.watch.forget_entities = true;
    release_exclusive(ctx.borrow);
}

void queue_local_event(const HandlerCtx& ctx, Str name, const Vec<Value>& values) {
    quarn_rt::BusEvent e;
    e.name = String(name);
    // Encoded before the borrow, which then covers only the push. Local events take the same byte
    // form as bus events, so the text length limit applies to them too.
    e.payload = bus_encode(values);
    borrow_exclusive(ctx.borrow);
    runtime_cell(ctx).rt.local_events.push(move(e));
    release_exclusive(ctx.borrow);
}

void pump_events(FrameworkState& s, u64 now_ms) { pump_events(s, now_ms, player_game(), entity_game()); }

void pump_events(FrameworkState& s, u64 now_ms, const PlayerGame& player, const EntityGame& entities) {
    u64 lost = 0;
    borrow_exclusive(&s.cell.borrow);
    // The queue is emptied before delivery, so an event that a handler queues lands in the fresh
    // list; a handler that queues its own event again runs once per pump instead of looping here.
    Vec<quarn_rt::BusEvent> pending = move(s.cell.rt.local_events);
    s.cell.rt.local_events = Vec<quarn_rt::BusEvent>();
    Vec<quarn_rt::BusEvent> from_bus = bus_read_events(s.cell.rt.bus, lost);
    // Read and cleared under the same borrow, so a request made by a handler later in this pump
    // stays set for the next one.
    bool forget_game = s.cell.rt.watch.forget_game_events, forget_tracked = s.cell.rt.watch.forget_entities;
    s.cell.rt.watch.forget_game_events = s.cell.rt.watch.forget_entities = false;
    release_exclusive(&s.cell.borrow);
    for (quarn_rt::BusEvent& e : from_bus) pending.push(move(e));
    // If successive pumps lose 5, 3, 0 and 2 events, the first and the fourth log a line; the zero
    // in between ends the burst.
    if (lost == 0) {
        s.events.loss_reported = false;
    } else if (!s.events.loss_reported) {
        log_args("events: {} event(s) from other mods were overwritten before this mod read them", lost);
        s.events.loss_reported = true;
    }
    HandlerCtx ctx = handler_ctx(s, now_ms);
    for (quarn_rt::BusEvent& e : pending) {
        Option<Vec<Value>> values = bus_decode(e.payload.span());
        if (!values) continue;
        BusEvent event{move(e.name), move(e.sender), move(*values)};
        // The speech command does not consume the event: subscriptions to this name or to "*"
        // still receive it below.
        if (event.name.str().eq("quarn.speech")) {
            SpeechSwitches sw{s.speech.enabled != 0, s.speech.ambient != 0};
            speech_command(s.speech_board, sw, event.sender, event.values, now_ms, speech_game());
        }
        for (Subscription& sub : s.subscriptions) {
            if (!sub.name.str().eq("*") && !sub.name.str().eq(event.name.str())) continue;
            u64 start = s.settings.profile_actions ? clock_us() : 0;
            Res<> r = sub.handler(ctx, event);
            if (r.is_err()) log_args("event `{}` handler failed: {}", event.name, r.error());
            // The sample is filed under the subscription's name, not the event's, so all the time
            // of a "*" handler gathers under "event:*".
            if (s.settings.profile_actions) profile_sample(&s.cell.borrow, format("event:{}", sub.name).str(), start);
        }
    }
    // A reset forgets, and the game is first asked again at the next pump.
    if (forget_game) forget_game_events(s.events.game);
    if (forget_tracked) forget_entities(s.events.entities);
    // The check for listeners is made here for game events, while track_entities makes its own and
    // returns early when no kind is watched.
    if (!s.events.watchers.game.is_empty() && !forget_game) sample_game_events(s, now_ms, player);
    if (!forget_tracked) track_entities(s, now_ms, entities);
}

}  // namespace quarn
