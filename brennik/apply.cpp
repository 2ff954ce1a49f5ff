/*
 * Matches mappings to drawables in the game's memory and hands those without a live install to
 * install_replacement. apply_mappings drives it: equipped parts and world objects are scanned once
 * per pass, then each mapping goes through probe_keys, find_in_stores and gather_candidates. No
 * candidates leads to wait_case; otherwise one live install is enough for a live status, and a
 * failure shows only when there is none. ModState carries what lasts between passes: installs and
 * skips count only for the current config_generation, and status_logged holds the last logged text
 * so that an unchanged state stays quiet.
 */
#include "brennik/apply.h"

#include "base/fmt.h"
#include "brennik/game_mem.h"
#include "brennik/install.h"
#include "brennik/mod.h"
#include "brennik/report.h"
#include "brennik/tex_bind.h"
#include "quarn-rt/game_build.h"
#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "quarn-rt/pools.h"
#include "quarn-rt/game/assets.h"
#include "quarn-rt/game/entities.h"

namespace brennik {

using namespace quarn_rt::game;

using quarn_rt::log_args;

namespace {


// Keeps the order of first appearance. Zero is dropped because a key of 0 stands for "no key" in
// the hits and registrations.
void push_key(Vec<u64>& keys, u64 k) {
    if (k == 0) return;
    for (u64 x : keys)
        if (x == k) return;
    keys.push(k);
}

// Compares the drawable alone, so one reached again under another key or from another store is not
// listed twice.
bool has_drawable(CSpan<StoreHit> hits, u64 d) {
    for (const StoreHit& h : hits)
        if (h.drawable == d) return true;
    return false;
}

void add_hits(Vec<StoreHit>& hits, const AssetStore& store, u64 object, u64 key, u32 slot) {
    Option<String> name;
    bool named = false;
    for (u64 d : object_drawables(store.kind, object)) {
        if (has_drawable(hits.span(), d)) continue;
        // The name is searched for only once a new drawable turns up, and once per object. The
        // separate flag is needed because a failed search also leaves `name` empty and would
        // otherwise be repeated for each drawable.
        if (!named) {
            name = object_resource_name(object);
            named = true;
        }
        hits.push(StoreHit{name, key, d, slot, store.kind});
    }
}

// The first source to offer a drawable wins, so the order of calls in gather_candidates decides
// which key and source an install is given.
void add_candidate(Vec<Candidate>& list, u64 d, u64 key, Str source) {
    for (const Candidate& c : list)
        if (c.drawable == d) return;
    list.push(Candidate{d, key, source});
}

}  // namespace

// The order matters, as find_in_stores records the first registration it meets. A name without a
// game hash, with keys 5, 0, 5 and joaat 7, yields 5, 7. A hash target of 0 yields no keys, which
// skips the table lookups.
Vec<u64> probe_keys(const Target& t) {
    Vec<u64> keys;
    switch (t.kind) {
        case TargetKind::Hash32:
        case TargetKind::Hash64: push_key(keys, t.value); break;
        case TargetKind::Name:
            if (t.game_hash) push_key(keys, *t.game_hash);
            for (u64 k : t.keys) push_key(keys, k);
            push_key(keys, t.joaat);
            break;
    }
    return keys;
}

Option<u32> comparison_hash(const Target& t) {
    switch (t.kind) {
        case TargetKind::Hash32: return u32(t.value);
        case TargetKind::Name: return t.joaat;
        case TargetKind::Hash64: return None;
    }
    return None;
}

String status_debug_text(const ReplacementStatus& s) {
    switch (s.kind) {
        case StatusKind::Disabled: return "Disabled";
        case StatusKind::Live:
            return format("Live({}, {}, {}, {})", s.drawables, s.verts, s.tris, s.source);
        case StatusKind::WaitRegisteredUnloaded: return format("WaitRegisteredUnloaded({}, {})", s.store, u64(s.slot));
        case StatusKind::WaitNotFound: return "WaitNotFound";
        case StatusKind::ErrGlbMissing: return format("ErrGlbMissing(\"{}\")", s.text);
        case StatusKind::ErrGlbParse: return format("ErrGlbParse(\"{}\")", s.text);
        case StatusKind::ErrHostTooSmall: return "ErrHostTooSmall";
    }
    return "";
}

// The key is 0 when the slot was found by its name and has no counted hash entry of its own.
String wait_where_text(const Option<Registration>& first) {
    if (!first) return "not in DrawableStore/FragmentStore/DwdStore map";
    return format("registered in {}[{}] key={:#018x} (not loaded)", store_kind_name(first->kind), u64(first->slot),
                  first->key);
}

void find_in_stores(CSpan<AssetStore> stores, const Target& t, CSpan<u64> keys, Vec<StoreHit>& hits,
                    Option<Registration>& first) {
    if (!stores.is_empty() && !keys.is_empty()) {
        for (const AssetStore& store : stores) {
            for (u64 key : keys) {
                Option<u32> slot = store_find_slot(store, key);
                if (!slot) continue;
                // Recorded before the object is looked at, so a key whose slot holds nothing
                // resident still counts as registered. That is how wait_case tells an unloaded
                // model from an unknown one.
                if (!first) first = Registration{*slot, store.kind, key};
                if (Option<u64> object = store_slot_object(store, *slot)) add_hits(hits, store, *object, key, *slot);
            }
        }
    }
    // A Hash64 has neither a name nor a 32-bit hash to compare, so the scan below could not match
    // anything for it.
    if (!hits.is_empty() || t.kind == TargetKind::Hash64) return;

    // Nothing by key: every occupied, resident slot is compared by its own hash entry and name.
    Option<u32> cmp = comparison_hash(t);
    Vec<String> variants;
    if (t.is_name()) variants = model_name_variants(t.name);
    // Slots are looked at in groups of four: their names are read and hashed together, then the
    // four are decided in slot order.
    struct Looked {
        u32 slot;
        u64 object;
        u64 key;       // the slot's own hash entry key, 0 when not counted
        bool matched;  // by that key already
        u8 len;        // the resource name (as it stands in memory), when not matched by key
        char name[RESOURCE_NAME_MAX];
    };
    constexpr usize GROUP = 4;
    ResourceNameWindow window;
    Looked group[GROUP];
    usize held = 0;
    // Decides the slots held so far and empties the group. A held slot does not record its store,
    // so this must run with the store the slots came from.
    auto decide = [&](const AssetStore& store) {
        if (held == 0) return;
        Str texts[GROUP];
        // All four texts are hashed at once, so unused places get an empty text instead of what an
        // earlier group left there.
        for (usize k = 0; k < GROUP; k++) texts[k] = k < held ? Str(group[k].name, group[k].len) : Str();
        u32 hashes[GROUP];
        joaat_lower_4(texts, hashes);
        for (usize k = 0; k < held; k++) {
            const Looked& l = group[k];
            bool match = l.matched;
            if (!match) {
                for (const String& v : variants)
                    if (texts[k].eq_ignore_ascii_case(v)) match = true;
                if (!match && cmp && hashes[k] == *cmp) match = true;
            }
            if (!match) continue;
            if (!first) first = Registration{l.slot, store.kind, l.key};
            add_hits(hits, store, l.object, l.key, l.slot);
        }
        held = 0;
    };
    for (const AssetStore& store : stores) {
        SlotScan scan(store);
        while (Option<ResidentSlot> r = scan.next()) {
            Looked& l = group[held];
            l.slot = r->slot;
            l.object = r->object;
            l.key = r->own_key ? *r->own_key : 0;
            // Only the low 32 bits of the slot's key are compared: 0xAABBCCDD11223344 matches a
            // hash of 0x11223344. A match here saves the search for the name.
            l.matched = cmp && r->own_key && u32(l.key) == *cmp;
            l.len = 0;
            if (!l.matched) {
                // The name as it stands beside the object: both comparisons ignore ASCII case, so
                // it needs no lower-cased copy.
                Option<Str> name = object_resource_name_in(r->object, window);
                // `held` has not grown yet, so the next slot simply overwrites this entry.
                if (!name) continue;  // nothing to compare: not a match
                // The name points into `window`, which the next slot's search overwrites, so it
                // has to be copied before the group is decided.
                mem_copy(l.name, name->ptr, name->len);
                l.len = u8(name->len);
            }
            if (++held == GROUP) decide(store);
        }
        // Decides the rest of this store: ten held slots go as 4, 4 and 2. Without this call the
        // last two would be mixed into the next store's group or lost.
        decide(store);
    }
}

Vec<Candidate> gather_candidates(const Target& t, CSpan<u64> keys, CSpan<StoreHit> hits, CSpan<DetectedPart> parts,
                                 CSpan<WorldDrawable> world) {
    Vec<Candidate> list;
    for (const StoreHit& h : hits) add_candidate(list, h.drawable, h.key, store_kind_name(h.kind));
    for (const DetectedPart& p : parts) {
        Option<Str> name;
        if (p.name) name = p.name->str();
        if (!target_matches(t, p.hash, name)) continue;
        for (u64 d : p.drawables) add_candidate(list, d, p.hash, "EquippedWeapon");
    }
    for (const WorldDrawable& w : world) {
        if (w.drawable == 0) continue;
        Option<Str> name;
        if (w.name) name = w.name->str();
        if (target_matches(t, w.hash, name)) add_candidate(list, w.drawable, w.hash, "WorldObject");
    }
    // Archetypes come last and are asked for every probed key, even when the stores already gave
    // hits.
    for (u64 key : keys)
        for (u64 d : collect_archetype_drawables(key)) add_candidate(list, d, key, "Archetype");
    return list;
}

// Filters by model hash before collecting drawables and reading names, so that work is done only
// for objects some mapping wants. Objects that share a drawable add it once.
Vec<WorldDrawable> world_object_drawables(CSpan<Mapping> active) {
    Vec<WorldDrawable> out;
    for (u64 item : quarn_rt::pool_live_slots(quarn_rt::PoolKind::Objects)) {
        Option<u64> archetype = read_u64(item + ENTITY_ARCHETYPE);
        if (!archetype || *archetype == 0) continue;
        Option<u64> hash = read_u64(*archetype + ARCHETYPE_MODEL_HASH);
        if (!hash || *hash == 0) continue;
        bool wanted = false;
        for (const Mapping& m : active)
            if (target_matches(m.target, *hash, None)) {
                wanted = true;
                break;
            }
        if (!wanted) continue;
        for (u64 d : collect_weapon_drawables(item)) {
            bool seen = false;
            for (const WorldDrawable& w : out)
                if (w.drawable == d) seen = true;
            if (!seen) out.push(WorldDrawable{*hash, d, object_resource_name(d)});
        }
    }
    return out;
}

// install_intact is evaluated on each call, so the status reflects the patches as they are now and
// not as they were when installed.
ReplacementStatus status_of(const ModState& s, const Mapping& m) {
    return mapping_status(
        s.enabled, s.installed,
        [](const InstalledReplacement& r) {
            return InstalledView{install_intact(r.patch), r.target_text.str(), r.key_hash, r.patch.vertex_total,
                                 r.patch.triangle_total, r.source};
        },
        s.status, m);
}

namespace {

// An install from an earlier generation, or one whose patch is no longer intact, does not count,
// which lets apply_mappings install on that drawable again.
bool live_for_generation(const ModState& s, u64 drawable) {
    for (const InstalledReplacement& r : s.installed)
        if (r.drawable == drawable && r.config_generation == s.config_generation && install_intact(r.patch))
            return true;
    return false;
}

// A skip holds only for the generation it was recorded in; once config_generation changes, the
// drawable is tried again.
bool skipped(const ModState& s, u64 drawable) {
    for (const SkipEntry& e : s.skip_list)
        if (e.drawable == drawable && e.generation == s.config_generation) return true;
    return false;
}

String joined_parts(CSpan<DetectedPart> parts, Str sep) {
    String out;
    for (usize i = 0; i < parts.len; i++) {
        if (i) out.append(sep);
        out.append(part_display_text(parts[i]));
    }
    return out;
}

void wait_case(ModState& s, const Mapping& m, Str k, const Option<Registration>& first, usize keys_probed,
               usize stores_ok, CSpan<DetectedPart> parts) {
    ReplacementStatus st = first ? ReplacementStatus::wait_registered_unloaded(first->slot, store_kind_name(first->kind))
                                 : ReplacementStatus::wait_not_found();
    // Set on every pass, before the check that may suppress the log line, so the stored status is
    // current even when nothing is logged.
    s.status.set(k, st);
    String t = status_debug_text(st);
    t.append("|eq=");
    // The equipped parts belong to the compared text, so changing weapons logs a new WAIT line
    // although the status is the same. A change in keys_probed or stores_ok alone does not.
    t.append(joined_parts(parts, ","));
    if (const String* logged = s.status_logged.get(k))
        if (*logged == t) return;
    s.status_logged.set(k, t);
    u32 joaat32 = m.target.is_name() ? m.target.joaat : u32(m.target.value);
    log_args("brennik: [WAIT] target='{}' glb='{}' joaat32=0x{:08X} keys_probed={} stores_ok={} ({}) | "
             "equipped_parts=[{}]",
             target_display_text(m.target), m.glb, joaat32, u64(keys_probed), u64(stores_ok), wait_where_text(first),
             joined_parts(parts, ", "));
}

}  // namespace

void apply_mappings(ModState& s, const quarn::HandlerCtx& ctx) {
    if (!s.enabled) return;
    // Every step below reads the game at the measured build's offsets: without that game there is
    // nothing to apply to.
    if (!quarn_rt::game_offsets_usable() || !plausible_ptr(quarn_rt::game_base())) return;
    Vec<Mapping> active;
    usize pos = 0;
    while (Option<Mapping> m = next_active_mapping(s.mappings.span(), pos)) active.push(move(*m));
    if (active.is_empty()) return;

    Vec<DetectedPart> parts = scan_equipped_parts(ctx);
    Vec<WorldDrawable> world = world_object_drawables(active.span());

    for (const Mapping& m : active) {
        // The statuses are stored under this text, so mappings whose targets have the same
        // canonical text share one entry.
        String k = target_canonical_text(m.target);
        Vec<u64> keys = probe_keys(m.target);
        Vec<AssetStore> stores = enum_asset_stores();
        Vec<StoreHit> hits;
        Option<Registration> first;
        find_in_stores(stores.span(), m.target, keys.span(), hits, first);
        Vec<Candidate> candidates = gather_candidates(m.target, keys.span(), hits.span(), parts.span(), world.span());
        if (candidates.is_empty()) {
            wait_case(s, m, k, first, keys.len(), stores.len(), parts.span());
            continue;
        }

        usize live = 0;
        Option<ReplacementStatus> failure;
        for (const Candidate& c : candidates) {
            if (live_for_generation(s, c.drawable)) {
                live++;
                continue;
            }
            // Skipped drawables count neither as live nor as failed. If every candidate is
            // skipped, neither branch below runs and the status of an earlier pass stays.
            if (skipped(s, c.drawable)) continue;
            InstallOutcome o = install_replacement(s, ctx, k, c.key, c.drawable, c.source, m);
            if (o.installed) live++;
            else failure = move(o.failure);
        }

        if (live > 0) {
            s.status.set(k, status_of(s, m));
            // Forgets the last logged text, so the same failure or wait is logged again if it
            // returns after the mapping was live.
            s.status_logged.remove(k);
        } else if (failure) {
            String t = status_debug_text(*failure);
            const String* logged = s.status_logged.get(k);
            if (!logged || !(*logged == t)) {
                log_args("brennik: mapping '{}' ({}) -> {}", target_display_text(m.target), m.glb,
                         status_text(*failure));
                s.status_logged.set(k, t);
            }
            s.status.set(k, *failure);
        }
    }
    // Runs after the installs of all mappings, and also when some of them are still waiting or
    // failed.
    bind_model_textures(s);
}

}  // namespace brennik
