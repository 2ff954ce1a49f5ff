// Entity events: the live items of the game's pools that handlers ask for, looked at every 250 ms
// and compared with the last look; an entity is the same while its address and handle are.
#pragma once
#include "base/option.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn-rt/pools.h"
#include "quarn/callback.h"
#include "quarn/error.h"
#include "quarn/value.h"

namespace quarn {

using namespace base;
using quarn_rt::EntityRef;
using quarn_rt::PoolKind;

struct FrameworkState;

// What a removed-entity handler receives: the model word read when the entity was first seen.
struct RemovedEntity {
    bool model_known;
    u64 model;
    EntityRef entity;
};

using EntityCreatedHandler = Callback<Res<>(const HandlerCtx&, const EntityRef&)>;
using EntityRemovedHandler = Callback<Res<>(const HandlerCtx&, const RemovedEntity&)>;
struct EntityCreatedWatch {
    u8 kind;  // a pool kind, below POOL_KIND_COUNT
    EntityCreatedHandler handler;
};
struct EntityRemovedWatch {
    u8 kind;
    EntityRemovedHandler handler;
};

// What a look asks of the game; the default table (entity_game()) reads the running game's pools.
struct EntityGame {
    Vec<EntityRef> (*live_items)(PoolKind kind);
    Option<u64> (*model)(const EntityRef& e);  // none when it cannot be read
};
const EntityGame& entity_game();

struct TrackedEntity {
    EntityRef entity;
    bool model_known;
    u64 model;
};
// Per pool kind: the entities of the last look, sorted by address, then handle; none before the
// kind's first look.
struct EntityWatch {
    u64 last_look_ms = 0;
    Option<Vec<TrackedEntity>> kinds[quarn_rt::POOL_KIND_COUNT];
};
inline constexpr u64 ENTITY_LOOK_MS = 250;

void forget_entities(EntityWatch& w);

// The pool kinds the handlers ask for, ascending, each once.
Vec<u8> watched_kinds(const Vec<EntityCreatedWatch>& created, const Vec<EntityRemovedWatch>& removed);

// At most every 250 ms: each watched kind's live items against the last look. The first look at a
// kind only records; after it, entities that appeared go to the kind's created handlers, then
// those that went to its removed handlers. A failing handler is logged and the others still run.
void track_entities(FrameworkState& s, u64 now_ms, const EntityGame& g);

}  // namespace quarn
