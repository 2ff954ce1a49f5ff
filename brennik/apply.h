// The apply pass: for every active mapping, the game drawables that show its target are gathered
// from the asset stores, the equipped weapon, the world's objects and the archetypes, the
// converted model is installed on each one that does not show it yet, and one status per mapping
// is kept for the menu, its changes logged once. The pass only reads the game; every write
// happens in install.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "brennik/asset_store.h"
#include "brennik/mappings.h"

namespace quarn { struct HandlerCtx; }

namespace brennik {

using namespace base;

struct ModState;
struct DetectedPart;

// One drawable found for a mapping.
struct Candidate {
    u64 drawable;
    u64 key;     // the hash or key it was found under
    Str source;  // "DrawableStore", "FragmentStore", "DwdStore", "EquippedWeapon", "WorldObject", "Archetype"
};

// One drawable found through an asset store.
struct StoreHit {
    Option<String> name;  // resource name of the slot's object
    u64 key;              // 0 when found by name
    u64 drawable;
    u32 slot;
    StoreKind kind;
};

// The first place a key was registered in a store's hash table during one mapping's lookup.
struct Registration {
    u32 slot;
    StoreKind kind;
    u64 key;
};

// A drawable of a world object whose model some active mapping's target matches.
struct WorldDrawable {
    u64 hash;
    u64 drawable;
    Option<String> name;
};

// The keys a target is looked up under, without duplicates and zeros: the hash of a hash target;
// for a name its game hash, its keys, then its joaat.
Vec<u64> probe_keys(const Target& t);
// The 32-bit hash slot scans compare: a Hash32's value, a name's joaat; none for a Hash64.
Option<u32> comparison_hash(const Target& t);

// "ErrGlbMissing(\"a.glb\")", "WaitRegisteredUnloaded(DrawableStore, 12)", ...: a status's
// variant and payload, what the pass compares to log each change once.
String status_debug_text(const ReplacementStatus& s);

// The WAIT line's where-text.
String wait_where_text(const Option<Registration>& first);

// Store lookups for one mapping: hash-table lookups of every key, then (nothing found, not a
// Hash64) the scan of every occupied slot. Fills the hits and the first registration.
void find_in_stores(CSpan<AssetStore> stores, const Target& t, CSpan<u64> keys, Vec<StoreHit>& hits,
                    Option<Registration>& first);

// The candidates in their fixed order, without duplicates by drawable.
Vec<Candidate> gather_candidates(const Target& t, CSpan<u64> keys, CSpan<StoreHit> hits,
                                 CSpan<DetectedPart> parts, CSpan<WorldDrawable> world);

// The drawables of the live world objects whose model one of the mappings' targets matches.
Vec<WorldDrawable> world_object_drawables(CSpan<Mapping> active);

void apply_mappings(ModState& state, const quarn::HandlerCtx& ctx);

// A mapping's status as the menu shows it (mapping_status over the state's installs).
ReplacementStatus status_of(const ModState& s, const Mapping& m);

}  // namespace brennik
