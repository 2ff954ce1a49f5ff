/*
 * Runs parse_target and the functions that work on its result through tables of input and expected
 * value, with no game, files or shared state, so the tests can run in any order. A target is
 * parsed to a 32-bit hash, a 64-bit hash or a name, and its canonical text then serves as the
 * identity by which lists are edited and statuses looked up. Matching, upserting and removing
 * build on the same comparison rules, which is why the low half of a hash and the keys of a name
 * come back in several tests. The status tests at the end turn installs and recorded errors into
 * the one line shown for a mapping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "brennik/mappings.h"

using namespace base;
using namespace brennik;

namespace {

// Built from pointer and length, so the result does not depend on a terminating zero after the
// text.
std::string s(Str x) { return std::string(x.ptr, x.len); }
std::string s(const String& x) { return std::string(x.data(), x.len()); }

// "h32:..." / "h64:..." / "name:..." or "none".
std::string parsed(const char* text) {
    // The canonical text carries both the kind and the value, so one expected string checks which
    // kind was chosen as well as the number.
    Option<Target> t = parse_target(Str(text));
    return t ? s(target_canonical_text(*t)) : "none";
}

// The target's keys stay as the caller left them: a test that needs a match by key must push the
// key before calling this.
Mapping mapping(Target t, const char* glb, bool enabled = true) {
    Mapping m;
    m.target = move(t);
    m.glb = String(glb);
    m.enabled = enabled;
    return m;
}

}  // namespace

// The size of the value picks the kind: 0xFFFFFFFF still fits a 32-bit target, while 0x100000000
// becomes a 64-bit one. Negative decimals keep their low 32 bits, so -4294967297, which is -(2^32
// + 1), ends as ffffffff. Decimal text that is zero or does not fit 64 bits falls back to a name,
// but text starting with 0x is refused instead of becoming a name.
TEST(Target, ParseTable) {
    struct Case { const char* text; const char* want; } cases[] = {
        {"0x0000_ABCD", "h32:0000abcd"},
        {"0x", "none"},
        {"0x0", "none"},
        {"0x12345678123456781", "none"},      // 17 digits
        {"0xG1", "none"},
        {"0X1_0000_0000", "h64:0000000100000000"},
        {"0x+1f", "h32:0000001f"},
        {"0x+", "none"},
        {"0x+1234567812345678", "none"},      // '+' and 16 digits are 17 characters
        {"0xffffffffffffffff", "h64:ffffffffffffffff"},
        {"0x__1__", "h32:00000001"},
        {"4660", "h32:00001234"},
        {"-1", "h32:ffffffff"},
        {"+4294967295", "h32:ffffffff"},
        {"4294967296", "h64:0000000100000000"},
        {"9223372036854775808", "h64:8000000000000000"},   // beyond i64: the unsigned reading
        {"18446744073709551615", "h64:ffffffffffffffff"},
        {"18446744073709551616", "name:18446744073709551616"},
        {"-4294967296", "none"},              // low 32 bits zero: refused, never a Hash32 of 0
        {"-9223372036854775808", "none"},
        {"-4294967297", "h32:ffffffff"},
        {"0", "name:0"},
        {"+", "name:+"},
        {"-", "name:-"},
        {"-0", "name:-0"},
        {"  W_AT_PI_SUPP.YDR  ", "name:w_at_pi_supp"},
        {"\xC2\xA0w_pi_pistol\xE3\x80\x80", "name:w_pi_pistol"},  // Unicode white space trimmed
        {"prop.glb.ydr", "name:prop.glb"},    // one extension only
        {".ydr", "none"},                     // empty once normalised
        {"", "none"},
        {" \t ", "none"},
    };
    // The brackets in the message make leading, trailing or purely blank input visible when a case
    // fails.
    for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.want) << "[" << c.text << "]";
}

TEST(Target, NameFieldsAndTexts) {
    Option<Target> t = parse_target(" W_AT_PI_SUPP.YDR ");
    ASSERT_TRUE(t);
    EXPECT_EQ(s(t->name), "w_at_pi_supp");
    EXPECT_EQ(t->joaat, 0xC2E47B1Eu);
    // Parsing leaves the key set and the game hash empty; they are filled in separately, and
    // matching by them works only after that.
    EXPECT_TRUE(t->keys.is_empty());
    EXPECT_FALSE(t->game_hash);
    EXPECT_EQ(s(target_display_text(*t)), "w_at_pi_supp (0xC2E47B1E)");
    EXPECT_EQ(primary_hash(*t), 0xC2E47B1Eu);
    // Once a game hash is set it takes precedence over the joaat as the primary hash.
    t->game_hash = 0x1122334455667788ull;
    EXPECT_EQ(primary_hash(*t), 0x1122334455667788ull);

    // The display form is upper case and padded to 8 or 16 digits, so the width tells the kind
    // even for small values. The canonical form is lower case with a prefix instead.
    EXPECT_EQ(s(target_display_text(Target::hash32(0xABCD))), "0x0000ABCD");
    EXPECT_EQ(s(target_display_text(Target::hash64(0x100000000ull))), "0x0000000100000000");
    EXPECT_EQ(s(target_canonical_text(Target::hash32(0xABCD))), "h32:0000abcd");
}

TEST(Target, JoaatLower) {
    EXPECT_EQ(joaat_lower(Str("adder")), 0xB779A091u);  // a hash the game's vehicle lists carry
    // Case is folded before hashing, so names that differ only in ASCII case give one hash.
    EXPECT_EQ(joaat_lower(Str("ABC")), joaat_lower(Str("abc")));
    EXPECT_EQ(joaat_lower(Str("abc")), 0xED131F5Bu);
    EXPECT_EQ(joaat_lower(Str("")), 0u);
}

// A plain name yields itself, then the _hi and the +hi form, in that order. A name that already
// ends in either suffix yields just itself, so w_pi_pistol_hi does not grow into
// w_pi_pistol_hi_hi. The bare word hi has no separator before it and is treated as a plain name.
TEST(Target, NameVariants) {
    struct Case { const char* text; std::vector<std::string> want; } cases[] = {
        {" W_AT_PI_SUPP.YDR ", {"w_at_pi_supp", "w_at_pi_supp_hi", "w_at_pi_supp+hi"}},
        {"w_pi_pistol_hi.ydr", {"w_pi_pistol_hi"}},
        {"gun+HI", {"gun+hi"}},
        {"hi", {"hi", "hi_hi", "hi+hi"}},
        {"a.#ft", {"a", "a_hi", "a+hi"}},
        {"  ", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const String& v : model_name_variants(Str(c.text))) got.push_back(s(v));
        EXPECT_EQ(got, c.want) << c.text;
    }
    EXPECT_EQ(s(strip_model_ext(" Foo.ZDD ")), "foo");
    // An extension outside the recognised model set is part of the name and stays.
    EXPECT_EQ(s(strip_model_ext("foo.dds")), "foo.dds");
}

TEST(Target, Matching) {
    Target name = *parse_target("w_at_pi_supp");
    name.keys.push(0xABCD);
    // Copied after the key was pushed, so the two name targets differ in the game hash alone, and
    // the pair of cases with 0x5555000000000001 isolates its effect.
    Target name_hashed = name;
    name_hashed.game_hash = 0x5555000000000001ull;
    // The table holds pointers, so the targets must be declared before it and outlive the loop.
    struct Case { const Target* t; u64 hash; const char* name; bool want; };
    Target h32 = Target::hash32(0x1234);
    Target h32_j = Target::hash32(0xC2E47B1E);  // joaat of w_at_pi_supp
    Target h64 = Target::hash64(0x100001234ull);
    Case cases[] = {
        {&h32, 0xFFFFFFFF00001234ull, nullptr, true},
        {&h32, 0x1235, nullptr, false},
        {&h32, 0, nullptr, false},
        {&h32_j, 0, "W_AT_PI_SUPP.ydr", true},      // by name, whatever the hash
        {&h32, 0x1234, "other", true},              // the name fails, the hash decides
        {&h64, 0x100001234ull, nullptr, true},
        {&h64, 0x1234, nullptr, false},             // no truncation for 64-bit targets
        {&h64, 0, "w_at_pi_supp", false},           // never by name
        {&name, 0xABCD, nullptr, true},             // a key
        {&name, 0x77777777C2E47B1Eull, nullptr, true},  // low half equals the joaat
        {&name, 0x5555000000000001ull, nullptr, false},
        {&name_hashed, 0x5555000000000001ull, nullptr, true},
        {&name, 0, "w_at_pi_supp_HI.YDR", true},     // a variant, any case
        {&name, 0, "w_at_pi_supp_lod", false},
        {&name, 0, "", false},
    };
    // A null name is passed as an absent Option, which is a different input from the present but
    // empty name in the last case.
    for (const Case& c : cases)
        EXPECT_EQ(target_matches(*c.t, c.hash, c.name ? Option<Str>(Str(c.name)) : Option<Str>()), c.want)
            << s(target_canonical_text(*c.t)) << " hash " << std::hex << c.hash << " name " << (c.name ? c.name : "-");
}

// Each field has its own range: scale within 100, offset within 50 and rotation within 360, on
// both sides of zero. Thus -250 becomes -100 as a scale and -50 as an offset but stays as a
// rotation. A scale smaller in size than 0.0001 goes back to 1, since it would flatten the model
// to nothing, while 0.0001 itself is kept. Values that are not finite become the neutral 1 or 0.
TEST(Transform, Clamps) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN(), inf = std::numeric_limits<f32>::infinity();
    struct Case { f32 in, scale, offset, rotation; } cases[] = {
        {0.00005f, 1.0f, 0.00005f, 0.00005f},
        {-0.00005f, 1.0f, -0.00005f, -0.00005f},
        {0.0001f, 0.0001f, 0.0001f, 0.0001f},
        {-250.0f, -100.0f, -50.0f, -250.0f},
        {720.0f, 100.0f, 50.0f, 360.0f},
        {-720.0f, -100.0f, -50.0f, -360.0f},
        {nan, 1.0f, 0.0f, 0.0f},
        {inf, 1.0f, 0.0f, 0.0f},
        {-inf, 1.0f, 0.0f, 0.0f},
        {2.5f, 2.5f, 2.5f, 2.5f},
    };
    for (const Case& c : cases) {
        Transform t;
        // The same input goes to all three axes of all three fields, so a clamp that skips an axis
        // shows up.
        for (int i = 0; i < 3; i++) t.scale[i] = t.offset[i] = t.rotation[i] = c.in;
        clamp_transform(t);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(t.scale[i], c.scale) << c.in;
            EXPECT_EQ(t.offset[i], c.offset) << c.in;
            EXPECT_EQ(t.rotation[i], c.rotation) << c.in;
        }
    }
}

TEST(MappingList, UpsertReplacesInPlaceOrAppends) {
    Vec<Mapping> list;
    Target named = *parse_target("w_at_pi_supp");
    // The key has to be there before the upsert: the canonical text of a Hash32 differs from that
    // of a name, so the key is what links the two entries.
    named.keys.push(0xABCD);
    upsert_mapping(list, mapping(Target::hash32(0x1111), "a.glb"));
    upsert_mapping(list, mapping(named, "b.glb"));
    upsert_mapping(list, mapping(Target::hash64(0x200000000ull), "c.glb"));
    ASSERT_EQ(list.len(), 3u);

    // 0xABCD is one of the name target's keys: that entry is replaced where it stands.
    upsert_mapping(list, mapping(Target::hash32(0xABCD), "d.glb"));
    ASSERT_EQ(list.len(), 3u);
    EXPECT_EQ(s(list[1].glb), "d.glb");
    // The whole entry is exchanged, target included: the name target is gone and later lookups by
    // that name no longer find it here.
    EXPECT_EQ(list[1].target.kind, TargetKind::Hash32);

    // Same canonical text.
    upsert_mapping(list, mapping(Target::hash32(0x1111), "e.glb", false));
    EXPECT_EQ(list.len(), 3u);
    EXPECT_EQ(s(list[0].glb), "e.glb");
    // The enabled flag comes from the new mapping and is not carried over from the old one.
    EXPECT_FALSE(list[0].enabled);

    // A Hash32 whose value is the low half of an existing Hash32's value? Different value: appended.
    upsert_mapping(list, mapping(Target::hash32(0x2222), "f.glb"));
    EXPECT_EQ(list.len(), 4u);

    // An existing Hash32 matches a 64-bit hash with its low half.
    upsert_mapping(list, mapping(Target::hash64(0x900000002222ull), "g.glb"));
    EXPECT_EQ(list.len(), 4u);
    // 0x900000002222 has the low half 0x2222, which is the value of the entry appended just before
    // at index 3.
    EXPECT_EQ(s(list[3].glb), "g.glb");
}

TEST(MappingList, RemoveByTextOrHash) {
    Vec<Mapping> list;
    list.push(mapping(Target::hash32(0x1234), "a.glb"));
    list.push(mapping(*parse_target("gun"), "b.glb"));
    list.push(mapping(Target::hash32(0x5678), "c.glb"));
    list.push(mapping(Target::hash64(0x700001234ull), "d.glb"));
    // Text of the name, hash that the first Hash32 matches by its low half.
    remove_mapping(list, "name:gun", 0xAAAA00001234ull);
    // Text and hash are alternative reasons to remove, applied in one call: gun goes by its text
    // and a.glb by the low half 0x1234. d.glb has that same low half but stays, because a 64-bit
    // target compares the full value. The survivors keep their order.
    ASSERT_EQ(list.len(), 2u);
    EXPECT_EQ(s(list[0].glb), "c.glb");
    EXPECT_EQ(s(list[1].glb), "d.glb");
}

TEST(MappingList, NextActiveSkipsDisabledAndBlankGlb) {
    Vec<Mapping> list;
    list.push(mapping(Target::hash32(1), "a.glb", false));
    list.push(mapping(Target::hash32(2), " \t"));
    list.push(mapping(Target::hash32(3), "c.glb"));
    list.push(mapping(Target::hash32(4), "d.glb"));
    // The position is the caller's cursor: each call moves it past the entry it returns, so the
    // loop ends without the list being changed.
    usize pos = 0;
    std::vector<std::string> got;
    while (Option<Mapping> m = next_active_mapping(list.span(), pos)) got.push_back(s(m->glb));
    EXPECT_EQ(got, (std::vector<std::string>{"c.glb", "d.glb"}));
    // After the last call the cursor stands at the length of the list, so a further call would
    // find nothing either.
    EXPECT_EQ(pos, 4u);
}

TEST(MappingList, FromEditorCopiesEverything) {
    MappingEditorValues e;
    e.target = *parse_target("0x99");
    e.glb = "x.glb";
    e.label = "Label";
    // Values that differ from the defaults, so a transform that was not copied would fail the
    // comparison.
    e.transform.scale[1] = 3;
    e.transform.auto_align = true;
    e.enabled = false;
    Mapping m = mapping_from_editor(e);
    EXPECT_EQ(m.target, e.target);
    EXPECT_EQ(s(m.glb), "x.glb");
    EXPECT_EQ(s(m.label), "Label");
    EXPECT_EQ(m.transform, e.transform);
    EXPECT_FALSE(m.enabled);
}

// The tag is a coarser reading of the status: both waiting states share WAIT and the three
// failures share ERR, while the text keeps the details.
TEST(Status, TextsAndTags) {
    struct Case { ReplacementStatus st; const char* text; const char* tag; };
    Case cases[] = {
        {ReplacementStatus::disabled(), "Disabled", "OFF"},
        {ReplacementStatus::live(2, 1200, 400, "DrawableStore"), "LIVE via DrawableStore (2 drw, 1200v/400t)", "LIVE"},
        {ReplacementStatus::wait_registered_unloaded(17, "FragmentStore"),
         "WAIT: found in FragmentStore[17], not streamed in yet (equip weapon)", "WAIT"},
        {ReplacementStatus::wait_not_found(), "WAIT: model not resident yet (equip weapon or check hash/name in log)", "WAIT"},
        {ReplacementStatus::err_glb_missing("gun.glb"), "ERR: 'gun.glb' not found in mods\\weapon_models\\", "ERR"},
        {ReplacementStatus::err_glb_parse("bad magic"), "ERR: GLB parse failed (bad magic)", "ERR"},
        {ReplacementStatus::err_host_too_small(), "ERR: host VB too small \xE2\x80\x94 decimate .glb triangle count", "ERR"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(s(status_text(c.st)), c.text);
        EXPECT_EQ(s(status_tag(c.st)), c.tag);
    }
}

// The answer is decided in steps: the mod's switch, the mapping's own switch, intact installs, the
// recorded status, and last the waiting state. Each expectation removes one reason and so reaches
// the next step.
TEST(Status, MappingStatusOrder) {
    Target named = *parse_target("gun");
    named.keys.push(0x4444);
    Mapping m = mapping(named, "gun.glb");
    StatusMap status;
    // Recorded under the canonical text of the target. It stays in the map throughout, so the live
    // result below shows that an install outranks an old error.
    status.set("name:gun", ReplacementStatus::err_glb_missing("gun.glb"));

    InstalledView installs[] = {
        {true, "h32:00000001", 0x1, 100, 30, "Equipped"},     // someone else's
        {true, "name:gun", 0x9999, 100, 50, "DrawableStore"},  // by text
        {false, "name:gun", 0x9999, 1000, 1000, "Dead"},       // not intact
        {true, "h32:00004444", 0x4444, 10, 5, "WorldObject"},  // by a key of the target
    };
    CSpan<InstalledView> all(installs, 4);

    EXPECT_EQ(mapping_status(false, all, status, m), ReplacementStatus::disabled());
    Mapping off = m;
    off.enabled = false;
    EXPECT_EQ(mapping_status(true, all, status, off), ReplacementStatus::disabled());
    // Two installs count: 100 + 10 vertices and 50 + 5 triangles. The damaged one would have added
    // 1000 to each, and the source named is that of the earlier match.
    EXPECT_EQ(mapping_status(true, all, status, m), ReplacementStatus::live(2, 110, 55, "DrawableStore"));
    // A span of one leaves just the install that belongs to another target, so the recorded error
    // comes through.
    EXPECT_EQ(mapping_status(true, CSpan<InstalledView>(installs, 1), status, m),
              ReplacementStatus::err_glb_missing("gun.glb"));
    StatusMap empty;
    EXPECT_EQ(mapping_status(true, CSpan<InstalledView>(installs, 1), empty, m), ReplacementStatus::wait_not_found());
}

// Keys are kept sorted, so h32 entries come before name entries whatever the order of insertion.
// Setting name:b again replaces its value and adds no second entry.
TEST(Status, TextMapKeepsKeyOrder) {
    StatusLogMap map;
    map.set("name:b", String("1"));
    map.set("h32:00000002", String("2"));
    map.set("name:a", String("3"));
    map.set("name:b", String("4"));
    std::vector<std::string> keys, values;
    for (const auto& e : map) {
        keys.push_back(s(e.key));
        values.push_back(s(e.value));
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"h32:00000002", "name:a", "name:b"}));
    EXPECT_EQ(values, (std::vector<std::string>{"2", "3", "4"}));
    EXPECT_TRUE(map.remove("name:a"));
    // Removing an absent key is harmless and reported by the return value.
    EXPECT_FALSE(map.remove("name:a"));
    EXPECT_EQ(map.get("name:a"), nullptr);
    EXPECT_EQ(s(*map.get("name:b")), "4");
}
