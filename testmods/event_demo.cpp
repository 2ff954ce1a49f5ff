// event_demo: a mod that only the stand-in's scenarios load. It listens to every game event and to
// every event other mods send ("*"), marks out one zone ("yard", a sphere of 10 m around
// (100, 0, 0)) and watches the object pool, and logs one line for each thing it hears, so that a
// scenario can follow them in order.
#include "base/fmt.h"
#include "quarn-rt/log.h"
#include "quarn/events.h"
#include "quarn/registry.h"
#include "quarn/runtime.h"

namespace event_demo {

using namespace base;
using namespace quarn;

constexpr u8 OBJECTS = 2;

i64 whole(f32 v) { return i64(v); }

Res<> heard(const HandlerCtx&, const GameEvent& e) {
    Str name = game_event_name(u8(e.kind));
    switch (e.kind) {
        case GameEventKind::EnteredVehicle:
        case GameEventKind::LeftVehicle:
            quarn_rt::log_args("event_demo: {} role {} seat {}{}", name, e.w[0], e.w[1], e.entity ? " (vehicle)" : "");
            break;
        case GameEventKind::SwitchedSeat:
            quarn_rt::log_args("event_demo: {} {} {} -> {} {}", name, e.w[0], e.w[1], e.w[2], e.w[3]);
            break;
        case GameEventKind::WantedLevelChanged:
            quarn_rt::log_args("event_demo: {} {} -> {}", name, e.w[0], e.w[1]);
            break;
        case GameEventKind::InteriorChanged:
            quarn_rt::log_args("event_demo: {} {}/{} -> {}/{}", name, e.w[0], e.w[1], e.w[2], e.w[3]);
            break;
        case GameEventKind::WaypointSet:
        case GameEventKind::WaypointReached:
            quarn_rt::log_args("event_demo: {} {} {}", name, whole(e.x), whole(e.y));
            break;
        case GameEventKind::ZoneEntered:
        case GameEventKind::ZoneLeft: quarn_rt::log_args("event_demo: {} {}", name, e.zone); break;
        default: quarn_rt::log_args("event_demo: {}", name); break;
    }
    return {};
}

Res<> object_created(const HandlerCtx&, const EntityRef& e) {
    quarn_rt::log_args("event_demo: object created, handle {:#x}", u64(e.handle));
    return {};
}

Res<> object_removed(const HandlerCtx&, const RemovedEntity& e) {
    quarn_rt::log_args("event_demo: object removed, handle {:#x}, model {:#x}", u64(e.entity.handle), e.model);
    return {};
}

Res<> any_event(const HandlerCtx&, const BusEvent& e) {
    quarn_rt::log_args("event_demo: heard {} from {} with {} value(s)", e.name, e.sender, e.values.len());
    return {};
}

void register_mod(Registry& r) {
    subscribe_event(r, "*", EventHandler::of(&any_event));
    on_game_event(r, GameEventHandler::of(&heard));
    on_entity_created(r, OBJECTS, EntityCreatedHandler::of(&object_created));
    on_entity_removed(r, OBJECTS, EntityRemovedHandler::of(&object_removed));
    Zone yard;
    yard.name = String("yard");
    yard.shape = 0;
    f32 v[6] = {100, 0, 0, 10, 0, 0};
    for (int i = 0; i < 6; i++) yard.v[i] = v[i];
    register_zone(r, move(yard));
}

}  // namespace event_demo

namespace quarn {

const ModEntry& carried_mod() {
    static constexpr ModEntry entry{"event_demo", "1.0", event_demo::register_mod};
    return entry;
}

}  // namespace quarn
