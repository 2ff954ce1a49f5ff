/*
 * Finds which pool items appeared or went between two looks and hands the differences to handlers.
 * track_entities drives it: it collects the kinds asked for, fetches and sorts their live items
 * through the EntityGame table, and lets compare merge them with the stored list. Handlers run
 * only after every watched kind's list has been replaced. Stored lists must stay in the order of
 * before, because the merge relies on it.
 */
#include "quarn/entity_events.h"

#include "base/sort.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/log.h"
#include "quarn/game_api.h"
#include "quarn/state.h"

namespace quarn {

namespace {

// Two refs are the same entity when neither sorts before the other, so an address reused under a
// new handle counts as one removal and one creation.
bool before(const EntityRef& a, const EntityRef& b) {
    return a.address != b.address ? a.address < b.address : a.handle < b.handle;
}

TrackedEntity first_seen(const EntityRef& e, const EntityGame& g) {
    Option<u64> m = g.model(e);
    return TrackedEntity{e, m.is_some(), m.value_or(0)};
}

// Walks the sorted new list beside the sorted stored one: entries only in the new one were
// created, entries only in the stored one removed; the rest keep their stored model word.
Vec<TrackedEntity> compare(const Vec<TrackedEntity>& stored, Vec<EntityRef>& now, const EntityGame& g,
                           Vec<EntityRef>& created, Vec<TrackedEntity>& removed) {
    // With stored addresses 10 and 20 against 20 and 30, 10 is removed, 20 kept and 30 created;
    // next becomes 20, 30, already sorted for the following look.
    Vec<TrackedEntity> next;
    usize i = 0, j = 0;
    while (i < stored.len() || j < now.len()) {
        if (j == now.len() || (i < stored.len() && before(stored[i].entity, now[j]))) {
            removed.push(stored[i++]);
        } else if (i == stored.len() || before(now[j], stored[i].entity)) {
            created.push(now[j]);
            next.push(first_seen(now[j++], g));
        } else {
            next.push(stored[i++]);
            j++;
        }
    }
    return next;
}

}  // namespace

void forget_entities(EntityWatch& w) {
    // None, not an empty list: against an empty list the next look would report every live item as
    // created, while None makes it record a new baseline.
    for (Option<Vec<TrackedEntity>>& k : w.kinds) k = None;
}

Vec<u8> watched_kinds(const Vec<EntityCreatedWatch>& created, const Vec<EntityRemovedWatch>& removed) {
    bool asked[quarn_rt::POOL_KIND_COUNT] = {};
    for (const EntityCreatedWatch& c : created)
        if (c.kind < quarn_rt::POOL_KIND_COUNT) asked[c.kind] = true;
    for (const EntityRemovedWatch& r : removed)
        if (r.kind < quarn_rt::POOL_KIND_COUNT) asked[r.kind] = true;
    Vec<u8> kinds;
    for (u8 k = 0; k < quarn_rt::POOL_KIND_COUNT; k++)
        if (asked[k]) kinds.push(k);
    return kinds;
}

void track_entities(FrameworkState& s, u64 now_ms, const EntityGame& g) {
    EntityWatch& w = s.events.entities;
    GameWatchers& h = s.events.watchers;
    Vec<u8> kinds = watched_kinds(h.created, h.removed);
    if (kinds.is_empty() || now_ms - w.last_look_ms < ENTITY_LOOK_MS) return;
    w.last_look_ms = now_ms;
    Vec<EntityRef> created;
    Vec<TrackedEntity> removed;
    for (u8 k : kinds) {
        Vec<EntityRef> now = g.live_items(PoolKind(k));
        stable_sort(now.span(), before);
        // The baseline reads each model now, because a removed handler gets this stored word and
        // the entity may no longer be readable by then.
        if (!w.kinds[k]) {
            Vec<TrackedEntity> baseline;
            for (const EntityRef& e : now) baseline.push(first_seen(e, g));
            w.kinds[k] = move(baseline);
            continue;
        }
        w.kinds[k] = compare(*w.kinds[k], now, g, created, removed);
    }
    // The created and removed lists mix all watched kinds, hence the kind test in each loop. When
    // an address was reused, the new entity's created handlers run before the old one's removed
    // handlers.
    HandlerCtx ctx = handler_ctx(s, now_ms);
    for (const EntityRef& e : created)
        for (EntityCreatedWatch& c : h.created) {
            if (c.kind != u8(e.kind)) continue;
            Res<> r = c.handler(ctx, e);
            if (r.is_err()) quarn_rt::log_args("entity created handler failed: {}", r.error());
        }
    for (const TrackedEntity& t : removed)
        for (EntityRemovedWatch& c : h.removed) {
            if (c.kind != u8(t.entity.kind)) continue;
            Res<> r = c.handler(ctx, RemovedEntity{t.model_known, t.model, t.entity});
            if (r.is_err()) quarn_rt::log_args("entity removed handler failed: {}", r.error());
        }
}

namespace {

Vec<EntityRef> live_items(PoolKind kind) {
    Vec<EntityRef> out;
    if (!quarn_rt::game_offsets_usable()) return out;
    Option<quarn_rt::PoolView> v = quarn_rt::pool_view(kind);
    if (!v) return out;
    for (u64 a : quarn_rt::pool_live_slots_in(*v)) {
        quarn_rt::PoolAnswer ans = quarn_rt::pool_handle_in(*v, a);
        if (ans.live) out.push(EntityRef{a, ans.handle, kind});
    }
    return out;
}

Option<u64> model(const EntityRef& e) {
    // A model of 0 still counts as known: entity_model_info succeeds with 0 when there is no model
    // info, and only its failures become None.
    Res<u64> m = entity_model_info(e);
    if (m.is_err()) return None;
    return *m;
}

constinit const EntityGame GAME{live_items, model};

}  // namespace

const EntityGame& entity_game() { return GAME; }

}  // namespace quarn
