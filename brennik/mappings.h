// Mappings: which game model a `.glb` replaces (its `Target`), how it is placed (`Transform`), and
// what became of it (`ReplacementStatus`). Plain data and pure functions; the one part that
// touches the game, the key set of a name target, lives in keys.h.
#pragma once
#include "base/option.h"
#include "base/span.h"
#include "base/str.h"
#include "base/types.h"
#include "base/vec.h"
#include "brennik/text_map.h"

namespace brennik {

using namespace base;

// ---------------------------------------------------------------------------------------------
// Targets

enum class TargetKind : u8 { Name, Hash32, Hash64 };

// What a mapping replaces. A name target keeps its normalised name (trimmed, ASCII lower-case,
// one model extension stripped), its `joaat`, and what compute_key_set adds: the game's own hash
// of the name and every key the game may file the model under. A Hash32 is never 0; a Hash64 is
// above 0xFFFFFFFF.
struct Target {
    TargetKind kind = TargetKind::Hash32;
    u64 value = 0;           // Hash32 (low 32 bits) or Hash64
    String name;             // Name only
    Option<u64> game_hash;   // Name only
    Vec<u64> keys;           // Name only
    u32 joaat = 0;           // Name only

    static Target hash32(u32 v);
    static Target hash64(u64 v);
    // A name target for an already normalised name; keys empty, no game hash.
    static Target named(Str normalised);

    bool is_name() const { return kind == TargetKind::Name; }
};

bool operator==(const Target& a, const Target& b);

// The value of a hash target; for a name, its game hash when known, else its joaat.
u64 primary_hash(const Target& t);

// Hexadecimal ("0x..."), signed or unsigned decimal, or else a model name. Blank text, a
// hexadecimal text that is not 1 to 16 digits or is zero, a decimal whose low 32 bits are zero,
// and a name that is empty once normalised give none.
Option<Target> parse_target(Str text);

// "h32:0000abcd", "h64:0000000100000000", "name:w_at_pi_supp": the key tables are filed under.
String target_canonical_text(const Target& t);
// "0x0000ABCD", "0x0000000100000000", "w_at_pi_supp (0x1234ABCD)".
String target_display_text(const Target& t);

// Whether the game model with this hash (and, when known, resource name) is the target.
bool target_matches(const Target& t, u64 hash, Option<Str> name);

// Trimmed, ASCII lower-cased, and the first of ".#dr", ".#ft", ".#dd", ".ydr", ".zdr", ".yft",
// ".zft", ".ydd", ".zdd", ".glb" it ends with removed once.
String strip_model_ext(Str text);
// The name and, unless it already ends in "_hi" or "+hi", its two high-detail spellings.
Vec<String> model_name_variants(Str text);
// Jenkins one-at-a-time over the bytes with 'A'..'Z' lower-cased.
u32 joaat_lower(Bytes bytes);
inline u32 joaat_lower(Str s) { return joaat_lower(s.bytes()); }
// joaat_lower of four texts at once (out[i] of texts[i]): the same values, the four hashes kept in
// step over their common length so that none waits on another.
void joaat_lower_4(const Str texts[4], u32 out[4]);


// ---------------------------------------------------------------------------------------------
// Transforms and mappings

struct Transform {
    f32 scale[3] = {1, 1, 1};
    f32 offset[3] = {0, 0, 0};     // metres
    f32 rotation[3] = {0, 0, 0};   // degrees
    bool flip_winding = false;
    bool auto_align = false;
};

bool operator==(const Transform& a, const Transform& b);

// Scale: not finite or |s| < 0.0001 -> 1, else within [-100, 100]; offset: not finite -> 0, else
// within [-50, 50]; rotation: not finite -> 0, else within [-360, 360].
void clamp_transform(Transform& t);

struct Mapping {
    Target target;
    String glb;     // a file name of the .glb catalogue
    String label;   // may be empty
    Transform transform;
    bool enabled = true;
    // The player restored what it replaced: it installs nothing until enabled again in the menu
    // or read again from the file. Kept in memory only; the file keeps `enabled` as it was.
    bool held = false;
};

// Whether the apply pass installs the mapping.
inline bool mapping_on(const Mapping& m) { return m.enabled && !m.held; }

// Every field but `held`, which is the running mod's, not the mapping's.
bool operator==(const Mapping& a, const Mapping& b);

// Replaces, in place, the first mapping with the same canonical text or primary hash as m, or
// that m's primary hash matches; otherwise appends m.
void upsert_mapping(Vec<Mapping>& list, Mapping m);

// The mappings of one list by every value upsert_mapping compares, so that a reader adding many
// mappings finds each one's match in constant time instead of comparing texts with every entry.
// Keys may collide: every candidate is checked with the same rule before it is used.
class MappingIndex {
public:
    void add(const Mapping& m, u32 index);
    // Calls f(index) for every mapping added under `key` (and some others).
    template <class F> void each(u64 key, F f) const {
        if (slots_.is_empty()) return;
        usize mask = slots_.len() - 1;
        for (usize i = usize(mix(key)) & mask; slots_[i].used; i = (i + 1) & mask)
            if (slots_[i].key == key) f(slots_[i].index);
    }
    static u64 mix(u64 k) {
        k ^= k >> 33;
        k *= 0xFF51AFD7ED558CCDull;
        k ^= k >> 33;
        return k;
    }

private:
    struct Slot { u64 key; u32 index; bool used; };
    void put(u64 key, u32 index);
    Vec<Slot> slots_;
    usize count_ = 0;
};

// upsert_mapping with the list's index kept beside it (the index must hold every entry).
void upsert_mapping(Vec<Mapping>& list, Mapping m, MappingIndex& index);
// Removes every mapping with this canonical text or that the hash matches.
void remove_mapping(Vec<Mapping>& list, Str canonical, u64 hash);

// The apply pass's walk: from `pos`, the next mapping that is on and whose glb is not blank;
// `pos` moves past it.
Option<Mapping> next_active_mapping(CSpan<Mapping> list, usize& pos);

// What the menu's editor holds for one mapping.
struct MappingEditorValues {
    Target target;
    String glb;
    String label;
    Transform transform;
    bool enabled = true;
};
Mapping mapping_from_editor(const MappingEditorValues& e);

// ---------------------------------------------------------------------------------------------
// Status

enum class StatusKind : u8 {
    Disabled = 0,
    Live = 1,
    WaitRegisteredUnloaded = 2,
    WaitNotFound = 3,
    ErrGlbMissing = 4,
    ErrGlbParse = 5,
    ErrHostTooSmall = 6,
};

struct ReplacementStatus {
    StatusKind kind = StatusKind::WaitNotFound;
    u64 drawables = 0, verts = 0, tris = 0;  // Live
    Str source;                              // Live: a static text
    u32 slot = 0;                            // WaitRegisteredUnloaded
    Str store;                               // WaitRegisteredUnloaded: a static text
    String text;                             // ErrGlbMissing: the .glb name; ErrGlbParse: the error

    static ReplacementStatus of(StatusKind k) {
        ReplacementStatus s;
        s.kind = k;
        return s;
    }

    static ReplacementStatus disabled() { return of(StatusKind::Disabled); }
    static ReplacementStatus live(u64 drawables, u64 verts, u64 tris, Str source);
    static ReplacementStatus wait_registered_unloaded(u32 slot, Str store);
    static ReplacementStatus wait_not_found() { return of(StatusKind::WaitNotFound); }
    static ReplacementStatus err_glb_missing(Str glb);
    static ReplacementStatus err_glb_parse(Str error);
    static ReplacementStatus err_host_too_small() { return of(StatusKind::ErrHostTooSmall); }
};

bool operator==(const ReplacementStatus& a, const ReplacementStatus& b);

String status_text(const ReplacementStatus& s);
// "OFF", "LIVE", "WAIT" or "ERR".
Str status_tag(const ReplacementStatus& s);

// Last outcome per canonical target text, and the status text last logged per target.
using StatusMap = TextMap<ReplacementStatus>;
using StatusLogMap = TextMap<String>;

// One installed replacement as the status needs it.
struct InstalledView {
    bool intact;
    Str target_text;
    u64 key_hash;
    u64 verts;
    u64 tris;
    Str source;
};

// Whether an installed replacement serves mapping m: intact, and filed under m's canonical
// text or a key hash that m's target matches.
bool install_serves(const InstalledView& v, Str canonical, const Target& target);

// Disabled (mod or mapping off, or held); else Live over the intact installs that serve m; else the last
// recorded status for m's target; else WaitNotFound. `view(item)` turns one element of
// `installed` into an InstalledView.
template <class List, class ViewFn>
ReplacementStatus mapping_status(bool mod_enabled, const List& installed, ViewFn view, const StatusMap& status,
                                 const Mapping& m) {
    if (!mod_enabled || !mapping_on(m)) return ReplacementStatus::disabled();
    String k = target_canonical_text(m.target);
    ReplacementStatus live = ReplacementStatus::live(0, 0, 0, Str());
    for (const auto& item : installed) {
        InstalledView v = view(item);
        if (!install_serves(v, k, m.target)) continue;
        if (live.drawables == 0) live.source = v.source;
        live.drawables++;
        live.verts += v.verts;
        live.tris += v.tris;
    }
    if (live.drawables > 0) return live;
    if (const ReplacementStatus* s = status.get(k)) return *s;
    return ReplacementStatus::wait_not_found();
}

inline ReplacementStatus mapping_status(bool mod_enabled, CSpan<InstalledView> installed, const StatusMap& status,
                                        const Mapping& m) {
    return mapping_status(mod_enabled, installed, [](const InstalledView& v) { return v; }, status, m);
}

}  // namespace brennik
