/*
 * Turns the text a player gives into a Target, decides which game models that target stands for,
 * keeps lists of mappings free of rivals and words the outcome as a status. Text passes through
 * parse_target, which tries the number forms before it settles for a name; the Target then goes
 * into a Mapping, and upsert_mapping places it by primary_hash and target_matches. The same
 * matching later serves removal and the status of installed replacements. Nothing is remembered
 * here between calls: lists and the MappingIndex belong to the caller, who must keep the two in
 * step.
 */
#include "brennik/mappings.h"

#include "base/fmt.h"
#include "base/utf8.h"

namespace brennik {

// ---------------------------------------------------------------------------------------------
// Text helpers

namespace {

// Unicode's White_Space property.
bool is_unicode_space(u32 cp) {
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Leaves v untouched when c is no hex digit, so a caller may read v only after true.
bool hex_digit_value(char c, u32& v) {
    if (c >= '0' && c <= '9') { v = u32(c - '0'); return true; }
    if (c >= 'a' && c <= 'f') { v = u32(c - 'a' + 10); return true; }
    if (c >= 'A' && c <= 'F') { v = u32(c - 'A' + 10); return true; }
    return false;
}

// [+|-] digits, no overflow.
Option<i64> parse_i64_decimal(Str s) {
    usize i = 0;
    bool neg = false;
    if (i < s.len && (s.ptr[i] == '+' || s.ptr[i] == '-')) neg = s.ptr[i++] == '-';
    if (i == s.len) return None;
    u64 mag = 0;
    for (; i < s.len; i++) {
        if (!is_ascii_digit(s.ptr[i])) return None;
        // The builtins report a result that does not fit instead of letting it wrap, so 20 or more
        // digits cannot turn into a wrong small number.
        if (__builtin_mul_overflow(mag, u64(10), &mag) || __builtin_add_overflow(mag, u64(s.ptr[i] - '0'), &mag))
            return None;
    }
    // The negative side reaches one further: "-9223372036854775808" is accepted, the same digits
    // without the sign are not.
    u64 limit = neg ? (u64(1) << 63) : (u64(1) << 63) - 1;
    if (mag > limit) return None;
    // Negated while still unsigned, because a magnitude of 2^63 has no positive i64 to negate.
    return neg ? i64(0 - mag) : i64(mag);
}

// [+] digits, no overflow.
Option<u64> parse_u64_decimal(Str s) {
    usize i = 0;
    if (i < s.len && s.ptr[i] == '+') i++;
    if (i == s.len) return None;
    u64 v = 0;
    for (; i < s.len; i++) {
        if (!is_ascii_digit(s.ptr[i])) return None;
        if (__builtin_mul_overflow(v, u64(10), &v) || __builtin_add_overflow(v, u64(s.ptr[i] - '0'), &v)) return None;
    }
    return v;
}

// The kind follows the value, not the number of digits written: 0x00000000ABCD becomes a Hash32,
// 0x100000000 a Hash64.
Option<Target> hash_target(u64 v) {
    if (v == 0) return None;
    return v > 0xFFFFFFFFull ? Target::hash64(v) : Target::hash32(u32(v));
}

}  // namespace

namespace {

// Relies on u32 wrapping. The byte must be unsigned: a sign-extended byte of 0x80 or more would
// give another hash.
inline u32 joaat_step(u32 h, u8 b) {
    h += (b >= 'A' && b <= 'Z') ? u32(b + 32) : u32(b);
    h += h << 10;
    h ^= h >> 6;
    return h;
}

// Zero stays zero through all three steps, so an empty text hashes to 0. That is why callers
// refuse empty names.
inline u32 joaat_finish(u32 h) {
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

}  // namespace

// For "a" or "A" the step goes 0x61, 0x18461, 0x18270, and the finish 0xD95F0, 0xD9442,
// 0xCA2E9442.
u32 joaat_lower(Bytes bytes) {
    u32 h = 0;
    for (u8 b : bytes) h = joaat_step(h, b);
    return joaat_finish(h);
}

void joaat_lower_4(const Str texts[4], u32 out[4]) {
    usize common = min(min(texts[0].len, texts[1].len), min(texts[2].len, texts[3].len));
    const u8* p[4];
    u32 h[4] = {0, 0, 0, 0};
    for (usize k = 0; k < 4; k++) p[k] = reinterpret_cast<const u8*>(texts[k].ptr);
    for (usize i = 0; i < common; i++) {
        h[0] = joaat_step(h[0], p[0][i]);
        h[1] = joaat_step(h[1], p[1][i]);
        h[2] = joaat_step(h[2], p[2][i]);
        h[3] = joaat_step(h[3], p[3][i]);
    }
    // Each hash carries on alone from where the shared rounds stopped: lengths 5, 7, 5 and 9 share
    // 5 rounds, then take 0, 2, 0 and 4 more. One empty text makes `common` 0 and leaves all the
    // work to this loop.
    for (usize k = 0; k < 4; k++) {
        for (usize i = common; i < texts[k].len; i++) h[k] = joaat_step(h[k], p[k][i]);
        out[k] = joaat_finish(h[k]);
    }
}

// Lower-cases before comparing, so ".YDR" is found too. The loop stops at the first hit:
// "a.ydr.glb" becomes "a.ydr", not "a". A bare extension leaves an empty string, which callers
// have to handle.
String strip_model_ext(Str text) {
    static const char* const kExts[] = {".#dr", ".#ft", ".#dd", ".ydr", ".zdr", ".yft", ".zft", ".ydd", ".zdd", ".glb"};
    String n = to_ascii_lower(trim_white_space(text));
    for (const char* e : kExts) {
        Str ext(e);
        if (n.str().ends_with(ext)) {
            n.truncate(n.len() - ext.len);
            break;
        }
    }
    return n;
}

Vec<String> model_name_variants(Str text) {
    Vec<String> out;
    String n = strip_model_ext(text);
    if (n.is_empty()) return out;
    bool hi = n.len() >= 3 && (n.str().ends_with("_hi") || n.str().ends_with("+hi"));
    // Copied before n is moved into the list, as n may not be read after that. The plain name goes
    // first, and compute_key_set gathers its keys in this order.
    String a = n, b = n;
    out.push(move(n));
    if (!hi) {
        a.append("_hi");
        b.append("+hi");
        out.push(move(a));
        out.push(move(b));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Targets

Target Target::hash32(u32 v) {
    Target t;
    t.kind = TargetKind::Hash32;
    t.value = v;
    return t;
}

Target Target::hash64(u64 v) {
    Target t;
    t.kind = TargetKind::Hash64;
    t.value = v;
    return t;
}

// Hashes and stores the text as it stands, without trimming or stripping; parse_target runs
// strip_model_ext first.
Target Target::named(Str normalised) {
    Target t;
    t.kind = TargetKind::Name;
    t.name = String(normalised);
    t.joaat = joaat_lower(normalised);
    return t;
}

// Exact equality, including the order of `keys`. Two targets for one name differ when only one has
// been through compute_key_set; same_canonical is the looser test.
bool operator==(const Target& a, const Target& b) {
    if (a.kind != b.kind) return false;
    if (!a.is_name()) return a.value == b.value;
    if (!(a.name == b.name) || a.joaat != b.joaat || a.keys.len() != b.keys.len()) return false;
    if (a.game_hash.is_some() != b.game_hash.is_some()) return false;
    if (a.game_hash && *a.game_hash != *b.game_hash) return false;
    for (usize i = 0; i < a.keys.len(); i++)
        if (a.keys[i] != b.keys[i]) return false;
    return true;
}

// For a name the result can change once compute_key_set has filled game_hash, so values taken
// before and after that call need not agree.
u64 primary_hash(const Target& t) {
    if (!t.is_name()) return t.value;
    return t.game_hash ? *t.game_hash : u64(t.joaat);
}

Option<Target> parse_target(Str text) {
    Str s = trim_white_space(text);
    if (s.is_empty()) return None;

    if (s.starts_with("0x") || s.starts_with("0X")) {
        // The rest without '_' separators: 1 to 16 characters, an optional '+' and hex digits.
        char digits[16];
        usize n = 0;
        for (char c : s.sub(2)) {
            if (c == '_') continue;
            // A '+' takes one of the 16 places too. With at most 16 digits the shifts below cannot
            // push a bit out of v.
            if (n == sizeof digits) return None;
            digits[n++] = c;
        }
        usize i = (n > 0 && digits[0] == '+') ? 1 : 0;
        if (n == i) return None;
        u64 v = 0;
        for (; i < n; i++) {
            u32 d;
            if (!hex_digit_value(digits[i], d)) return None;
            v = (v << 4) | d;
        }
        return hash_target(v);  // a hexadecimal text never falls back to a name
    }

    if (Option<i64> v = parse_i64_decimal(s); v && *v != 0) {
        // Only positive values get here, and they keep all their bits: "4294967297" becomes a
        // Hash64, while "-1" goes on to become Hash32 0xFFFFFFFF.
        if (*v > 0xFFFFFFFFll) return Target::hash64(u64(*v));
        // Negative and small values keep the low 32 bits of their two's complement. Those bits are
        // zero for a multiple of 2^32 ("-4294967296"), and a Hash32 of 0 would match every hash
        // whose low half is zero: such a text is no target at all.
        u32 low = u32(u64(*v));
        if (low == 0) return None;
        return Target::hash32(low);
    }
    // Catches the decimals above the i64 maximum, such as "9223372036854775808", which the signed
    // parser refuses.
    if (Option<u64> v = parse_u64_decimal(s); v && *v != 0) return hash_target(*v);

    // Anything else names a model. A name that is empty once normalised (".ydr") would hash to 0
    // and match every hash whose low half is zero, so it is refused like the zero hash.
    String n = strip_model_ext(s);
    if (n.is_empty()) return None;
    return Target::named(n);
}

// Fixed-width digits and lower case give each target a single spelling. The game hash and keys
// stay out of it, so the text of a name is the same before and after compute_key_set.
String target_canonical_text(const Target& t) {
    switch (t.kind) {
    case TargetKind::Hash32: return format("h32:{:08x}", u32(t.value));
    case TargetKind::Hash64: return format("h64:{:016x}", t.value);
    case TargetKind::Name: break;
    }
    String s("name:");
    s.append(to_ascii_lower(t.name));
    return s;
}

String target_display_text(const Target& t) {
    switch (t.kind) {
    case TargetKind::Hash32: return format("0x{:08X}", u32(t.value));
    case TargetKind::Hash64: return format("0x{:016X}", t.value);
    case TargetKind::Name: break;
    }
    return format("{} (0x{:08X})", t.name, t.joaat);
}

// The name can only confirm a match: when it fails, the hash is still tried. A Hash64 target
// ignores the name.
bool target_matches(const Target& t, u64 hash, Option<Str> name) {
    if (name) {
        String n = strip_model_ext(*name);
        if (!n.is_empty()) {
            if (t.kind == TargetKind::Hash32 && joaat_lower(n) == u32(t.value)) return true;
            if (t.is_name()) {
                // Works one way: target "w_pi" accepts the resource "w_pi_hi.ydr", but target
                // "w_pi_hi" does not accept "w_pi".
                for (const String& v : model_name_variants(t.name))
                    if (n.str().eq_ignore_ascii_case(v)) return true;
            }
        }
    }
    if (hash == 0) return false;
    switch (t.kind) {
    case TargetKind::Name:
        if (t.game_hash && *t.game_hash == hash) return true;
        for (u64 k : t.keys)
            if (k == hash) return true;
        // Only the low half counts here and for Hash32: 0x51234ABCD matches a joaat of 0x1234ABCD.
        // The game hash, the keys and Hash64 compare all 64 bits.
        return u32(hash) == t.joaat;
    case TargetKind::Hash64: return hash == t.value;
    case TargetKind::Hash32: return u32(hash) == u32(t.value);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Transforms and mappings

bool operator==(const Transform& a, const Transform& b) {
    // Floats are compared exactly, so a transform holding a NaN differs even from its own copy.
    for (int i = 0; i < 3; i++) {
        if (a.scale[i] != b.scale[i] || a.offset[i] != b.offset[i] || a.rotation[i] != b.rotation[i]) return false;
    }
    return a.flip_winding == b.flip_winding && a.auto_align == b.auto_align;
}

// NaN fails the first test; infinity fails the second, since infinity minus itself is NaN.
static bool finite(f32 v) { return v == v && v - v == 0.0f; }

void clamp_transform(Transform& t) {
    for (int i = 0; i < 3; i++) {
        f32 s = t.scale[i];
        f32 mag = s < 0 ? -s : s;
        // A scale close to zero becomes 1, not the nearest allowed value, and the sign survives:
        // 0.00001 gives 1, -250 gives -100. Finiteness needs its own test because a NaN magnitude
        // is not below the limit.
        t.scale[i] = (!finite(s) || mag < 0.0001f) ? 1.0f : clamp(s, -100.0f, 100.0f);
        t.offset[i] = finite(t.offset[i]) ? clamp(t.offset[i], -50.0f, 50.0f) : 0.0f;
        t.rotation[i] = finite(t.rotation[i]) ? clamp(t.rotation[i], -360.0f, 360.0f) : 0.0f;
    }
}

bool operator==(const Mapping& a, const Mapping& b) {
    return a.target == b.target && a.glb == b.glb && a.label == b.label && a.transform == b.transform &&
           a.enabled == b.enabled;
}

namespace {

// The keys a target is found under: its 64-bit hashes, its 32-bit ones and its canonical name.
constexpr u64 KEY_WIDE = 1, KEY_NARROW = 2, KEY_NAME = 3;
// The kind flips the top two bits, so one value filed as wide and as narrow gets two different
// keys. mix is reversible, so within a kind only equal values share a key; across kinds a chance
// clash remains possible.
u64 index_key(u64 kind, u64 value) { return MappingIndex::mix(value) ^ (kind << 62); }
// Must fold case just as same_canonical does, or a name spelled in other case would be missed by
// the index.
u64 name_key(const Target& t) {
    u64 h = 0xCBF29CE484222325ull;  // FNV-1a of the lower-case name
    for (char c : t.name) h = (h ^ u8(c >= 'A' && c <= 'Z' ? c + 32 : c)) * 0x100000001B3ull;
    return index_key(KEY_NAME, h);
}

// Gives the same answer as comparing the two target_canonical_text results, without building
// strings.
bool same_canonical(const Target& a, const Target& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case TargetKind::Hash32: return u32(a.value) == u32(b.value);
    case TargetKind::Hash64: return a.value == b.value;
    case TargetKind::Name: return a.name.str().eq_ignore_ascii_case(b.name);
    }
    return false;
}

// upsert_mapping's rule: whether m replaces old.
bool replaces(const Target& old, const Target& m, u64 h) {
    // h is m's primary hash. The rule is not symmetric: an old Hash32 0x1234ABCD gives way to a
    // Hash64 0x51234ABCD through its low half, but an old Hash64 0x51234ABCD stays when Hash32
    // 0x1234ABCD arrives.
    return same_canonical(old, m) || primary_hash(old) == h || target_matches(old, h, None);
}

}  // namespace

void MappingIndex::put(u64 key, u32 index) {
    // Keeps the table at most half full, so a probe always meets a free slot and ends. Sizes are
    // 64 and its doublings, as the mask needs a power of two: the 33rd entry makes 66 > 64 and
    // grows it to 128.
    if ((count_ + 1) * 2 > slots_.len()) {
        Vec<Slot> old = move(slots_);
        slots_ = Vec<Slot>();
        slots_.resize(old.len() ? old.len() * 2 : 64);
        // The nested put calls count every entry again. They cannot grow the table a second time,
        // as it has just doubled.
        count_ = 0;
        for (const Slot& s : old)
            if (s.used) put(s.key, s.index);
    }
    // `each` must start from this same slot and step the same way, or it would stop at a gap
    // before reaching the entry. A key already present is not merged; it takes another slot.
    usize mask = slots_.len() - 1, i = usize(mix(key)) & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = Slot{key, index, true};
    count_++;
}

// Files the target under every value that `replaces` may compare; a value left out here would make
// the indexed upsert append where the plain one replaces. An index filed twice does no harm, since
// the lookup just considers it again.
void MappingIndex::add(const Mapping& m, u32 index) {
    const Target& t = m.target;
    put(index_key(KEY_WIDE, primary_hash(t)), index);
    if (t.kind == TargetKind::Hash32) put(index_key(KEY_NARROW, u32(t.value)), index);
    if (t.is_name()) {
        put(index_key(KEY_NARROW, t.joaat), index);
        if (t.game_hash) put(index_key(KEY_WIDE, *t.game_hash), index);
        for (u64 k : t.keys) put(index_key(KEY_WIDE, k), index);
        put(name_key(t), index);
    }
}

void upsert_mapping(Vec<Mapping>& list, Mapping m, MappingIndex& index) {
    const u64 h = primary_hash(m.target);
    usize best = list.len();
    // Keeps the lowest matching position, which is the one the plain scan finds first. Keys of a
    // replaced target stay in the index, so each candidate is tested against what the list holds
    // now.
    auto consider = [&](u32 i) {
        if (i < best && i < list.len() && replaces(list[i].target, m.target, h)) best = i;
    };
    index.each(index_key(KEY_WIDE, h), consider);
    index.each(index_key(KEY_NARROW, u32(h)), consider);
    if (m.target.is_name()) index.each(name_key(m.target), consider);
    // Must run before m is moved away. With no match `best` equals the list length, which is the
    // position the push below gives m. Positions have to stay put for this, so an index no longer
    // fits a list that remove_mapping has shortened.
    index.add(m, u32(best));
    if (best < list.len()) list[best] = move(m);
    else list.push(move(m));
}

void upsert_mapping(Vec<Mapping>& list, Mapping m) {
    const u64 h = primary_hash(m.target);
    for (Mapping& old : list) {
        if (replaces(old.target, m.target, h)) {
            // The entire entry is overwritten, `held` included. Later entries that would match as
            // well are left alone.
            old = move(m);
            return;
        }
    }
    list.push(move(m));
}

// A hash of 0 matches no target, so then only the canonical text decides. Otherwise the low-half
// rule applies: 0x51234ABCD also removes a Hash32 of 0x1234ABCD.
void remove_mapping(Vec<Mapping>& list, Str canonical, u64 hash) {
    list.retain([&](const Mapping& m) {
        return !(target_canonical_text(m.target).str() == canonical || target_matches(m.target, hash, None));
    });
}

Option<Mapping> next_active_mapping(CSpan<Mapping> list, usize& pos) {
    while (pos < list.len) {
        // Advances before testing, so skipped mappings are not visited again. The caller gets a
        // copy and starts a walk with pos at 0.
        const Mapping& m = list[pos++];
        if (mapping_on(m) && !trim_white_space(m.glb).is_empty()) return m;
    }
    return None;
}

// `held` keeps its default of false, so a mapping built from the editor is no longer held back.
Mapping mapping_from_editor(const MappingEditorValues& e) {
    Mapping m;
    m.target = e.target;
    m.glb = e.glb;
    m.label = e.label;
    m.transform = e.transform;
    m.enabled = e.enabled;
    return m;
}

// ---------------------------------------------------------------------------------------------
// Status

ReplacementStatus ReplacementStatus::live(u64 drawables, u64 verts, u64 tris, Str source) {
    ReplacementStatus s = ReplacementStatus::of(StatusKind::Live);
    s.drawables = drawables;
    s.verts = verts;
    s.tris = tris;
    s.source = source;
    return s;
}

ReplacementStatus ReplacementStatus::wait_registered_unloaded(u32 slot, Str store) {
    ReplacementStatus s = ReplacementStatus::of(StatusKind::WaitRegisteredUnloaded);
    s.slot = slot;
    s.store = store;
    return s;
}

// The text is copied into the status, whereas `source` and `store` are plain views whose
// characters must outlive it.
ReplacementStatus ReplacementStatus::err_glb_missing(Str glb) {
    ReplacementStatus s = ReplacementStatus::of(StatusKind::ErrGlbMissing);
    s.text = String(glb);
    return s;
}

ReplacementStatus ReplacementStatus::err_glb_parse(Str error) {
    ReplacementStatus s = ReplacementStatus::of(StatusKind::ErrGlbParse);
    s.text = String(error);
    return s;
}

// Compares only the fields that belong to the kind; the kinds under default carry no data.
bool operator==(const ReplacementStatus& a, const ReplacementStatus& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case StatusKind::Live:
        return a.drawables == b.drawables && a.verts == b.verts && a.tris == b.tris && a.source == b.source;
    case StatusKind::WaitRegisteredUnloaded: return a.slot == b.slot && a.store == b.store;
    case StatusKind::ErrGlbMissing:
    case StatusKind::ErrGlbParse: return a.text == b.text;
    default: return true;
    }
}

String status_text(const ReplacementStatus& s) {
    switch (s.kind) {
    case StatusKind::Disabled: return String("Disabled");
    case StatusKind::Live: return format("LIVE via {} ({} drw, {}v/{}t)", s.source, s.drawables, s.verts, s.tris);
    case StatusKind::WaitRegisteredUnloaded:
        return format("WAIT: found in {}[{}], not streamed in yet (equip weapon)", s.store, s.slot);
    case StatusKind::WaitNotFound:
        return String("WAIT: model not resident yet (equip weapon or check hash/name in log)");
    case StatusKind::ErrGlbMissing: return format("ERR: '{}' not found in mods\\weapon_models\\", s.text);
    case StatusKind::ErrGlbParse: return format("ERR: GLB parse failed ({})", s.text);
    // The escaped bytes are an em dash in UTF-8. The space after \x94 is needed: a hex digit there
    // would be read as part of the escape.
    case StatusKind::ErrHostTooSmall: return String("ERR: host VB too small \xE2\x80\x94 decimate .glb triangle count");
    }
    return String();
}

Str status_tag(const ReplacementStatus& s) {
    switch (s.kind) {
    case StatusKind::Disabled: return "OFF";
    case StatusKind::Live: return "LIVE";
    case StatusKind::WaitRegisteredUnloaded:
    case StatusKind::WaitNotFound: return "WAIT";
    // A StatusKind added later shows as "ERR" until it gets a case of its own.
    default: return "ERR";
    }
}

// The hash test lets an install filed under another spelling of the model count, for instance one
// filed by name for a mapping that gives its hash.
bool install_serves(const InstalledView& v, Str canonical, const Target& target) {
    return v.intact && (v.target_text == canonical || target_matches(target, v.key_hash, None));
}

}  // namespace brennik
