// The event pump: once a tick, after the scheduled tasks, the events this mod queued for itself
// and those other mods wrote into the bus ring since the last tick (at most the newest 256) go to
// the subscriptions, by name or to every name ("*").
#pragma once
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/bus.h"
#include "quarn/callback.h"
#include "quarn/error.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;

struct FrameworkState;
struct Registry;

// What a subscription receives: the event's name, the sending mod's name (empty when the sending
// slot is unknown, and for this mod's own events) and its values.
struct BusEvent {
    String name;
    String sender;
    Vec<Value> values;
};

using EventHandler = Callback<Res<>(const HandlerCtx&, const BusEvent&)>;
struct Subscription {
    String name;  // an event name, or "*" for every event
    EventHandler handler;
};

// Registration: a callback for the events named `name` ("*": all of them).
void subscribe_event(Registry& r, Str name, EventHandler handler);

// An event this mod sends itself, delivered by the next pump (it does not go on the bus).
void queue_local_event(const HandlerCtx& ctx, Str name, const Vec<Value>& values);

struct EventPump {
    bool loss_reported = false;  // the current burst of lost events was logged
};

// The event pump, each tick: local events first, then the bus's in sequence order; a payload that does not
// decode drops its event silently. Events older than the ring's newest 256 are lost; a burst of
// losses is logged once, and again only after a pump that lost nothing. A failing subscription is
// logged and the others still run; with `quarn.profile_actions` each call is timed as
// "event:{name}".
void pump_events(FrameworkState& s, u64 now_ms);

}  // namespace quarn
