// The event pump: once a tick, after the scheduled tasks, the events this mod queued for itself
// and those other mods wrote into the bus ring since the last tick (at most the newest 256) go to
// the subscriptions, by name or to every name ("*"); then, while handlers listen, the game events
// of the player's situation and the entities that came and went.
#pragma once
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/bus.h"
#include "quarn/callback.h"
#include "quarn/entity_events.h"
#include "quarn/error.h"
#include "quarn/game_events.h"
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

// Game-event and entity handlers, and the zones registered at start-up (which start-up moves into
// the Runtime, where handlers may change them).
struct GameWatchers {
    Vec<GameEventHandler> game;
    Vec<EntityCreatedWatch> created;
    Vec<EntityRemovedWatch> removed;
    Vec<Zone> zones;
};

// Registration: a handler for every game event; a handler for the entities of one pool kind (0
// peds .. 4 the fifth pool) that appear, or that go (a kind past the pools: a warning, not
// registered); a zone.
void on_game_event(Registry& r, GameEventHandler handler);
bool on_entity_created(Registry& r, u8 kind, EntityCreatedHandler handler);
bool on_entity_removed(Registry& r, u8 kind, EntityRemovedHandler handler);
void register_zone(Registry& r, Zone zone);

// While the framework runs, through a HandlerCtx: zones added and removed (every zone of that
// name), and the two requests to start over (the next pump forgets the player's last snapshot,
// the reached waypoint and the zones the player is inside; or the entity lists).
void add_zone(const HandlerCtx& ctx, Zone zone);
void remove_zones(const HandlerCtx& ctx, Str name);
void request_game_event_reset(const HandlerCtx& ctx);
void request_entity_reset(const HandlerCtx& ctx);

struct EventPump {
    bool loss_reported = false;  // the current burst of lost events was logged
    GameWatchers watchers;       // zones: in the Runtime
    GameEventWatch game;
    EntityWatch entities;
};

// The event pump, each tick: local events first, then the bus's in sequence order; a payload that does not
// decode drops its event silently. Events older than the ring's newest 256 are lost; a burst of
// losses is logged once, and again only after a pump that lost nothing. A failing subscription is
// logged and the others still run; with `quarn.profile_actions` each call is timed as
// "event:{name}".
// Reset requests are honoured next, and the game is asked only while handlers listen.
void pump_events(FrameworkState& s, u64 now_ms);
void pump_events(FrameworkState& s, u64 now_ms, const PlayerGame& player, const EntityGame& entities);

}  // namespace quarn
