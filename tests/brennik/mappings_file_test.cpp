/*
 * Checks that weapon model mappings survive the trip from text to memory and back. The tests start
 * with single values and one-line mappings, go on to whole files and the merge with settings, and
 * end with the writer, whose output is compared as exact text and then read back. Most comparisons
 * go through a compact one-line summary of a mapping, so a failed row shows readable text instead
 * of a struct. The tests share no mutable state and can run in any order; only the default
 * template needs a fixture from the source tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/float_format.h"
#include "quarn-rt/config.h"
#include "brennik/mappings_file.h"

using namespace base;
using namespace brennik;

namespace {

// Builds the copy from pointer and length, so the view needs no terminating zero and gtest can
// print and compare the result.
std::string s(Str x) { return std::string(x.ptr, x.len); }
std::string s(const String& x) { return std::string(x.data(), x.len()); }

// Uses the general formatter, which prints whole numbers without a decimal part: a scale of 2
// shows as "2" here, while the file writer produces "2.0". Expected summaries and expected file
// text therefore differ in style.
std::string vec_text(const f32 (&v)[3]) {
    return s(format("{},{},{}", v[0], v[1], v[2]));
}

// One mapping in one line, for table comparisons.
std::string summary(const Mapping& m) {
    // The canonical target text carries its kind as a prefix, such as "h32:00001234" or
    // "name:gun", so a hash and a name can't be mistaken for each other in a comparison.
    std::string out = s(target_canonical_text(m.target)) + "|" + s(m.glb);
    if (!m.label.is_empty()) out += "|label=" + s(m.label);
    const Transform& t = m.transform;
    Transform def;
    // A default transform adds nothing, which keeps most expected strings short. As soon as one
    // part differs, all three vectors are printed: a mapping with only the winding flipped gives
    // "s=1,1,1|o=0,0,0|r=0,0,0|flip".
    if (!(t == def)) {
        out += "|s=" + vec_text(t.scale) + "|o=" + vec_text(t.offset) + "|r=" + vec_text(t.rotation);
        if (t.flip_winding) out += "|flip";
        if (t.auto_align) out += "|align";
    }
    if (!m.enabled) out += "|off";
    return out;
}

// Keeps the list order, so comparing two results also checks the position of each entry, not just
// its presence.
std::vector<std::string> summaries(CSpan<Mapping> list) {
    std::vector<std::string> out;
    for (const Mapping& m : list) out.push_back(summary(m));
    return out;
}

using Lines = std::vector<std::string>;

// Binary mode stops the platform from translating line ends, which a byte-for-byte comparison
// depends on. A file that can't be opened yields an empty string rather than an error, so the
// caller has to check for that.
std::string read_fixture(const char* name) {
    std::ifstream f(std::string(QUARN_SOURCE_DIR) + "/tests/brennik/fixtures/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(MappingsValues, BoolFloatVectorString) {
    // Three outcomes are folded into an int, so that refused text (-1) stays distinct from a valid
    // false (0). Case and outer blanks don't matter, but a quoted word is refused.
    struct BoolCase { const char* text; int want; } bools[] = {  // -1 unset
        {"1", 1}, {" ON ", 1}, {"Yes", 1}, {"TRUE", 1}, {"0", 0}, {"no", 0}, {"Off", 0}, {"false", 0},
        {"\"true\"", -1}, {"2", -1}, {"", -1}, {"t", -1},
    };
    for (const BoolCase& c : bools) {
        Option<bool> b = quarn_rt::parse_bool_setting(Str(c.text));
        EXPECT_EQ(b ? int(*b) : -1, c.want) << c.text;
    }

    // Only plain decimal notation with a complete exponent passes. 1e39 is well formed but lies
    // beyond the largest f32, about 3.4e38, and is refused instead of becoming infinity.
    struct FloatCase { const char* text; bool ok; f32 want; } floats[] = {
        {" 2 ", true, 2.0f}, {"-1.5e2", true, -150.0f}, {"+.5", true, 0.5f}, {"1.", true, 1.0f},
        {"0.1", true, 0.1f}, {"1e39", false, 0}, {"inf", false, 0}, {"nan", false, 0}, {"1,0", false, 0},
        {"", false, 0}, {"0x10", false, 0}, {"1e", false, 0},
    };
    for (const FloatCase& c : floats) {
        Option<f32> f = parse_float(Str(c.text));
        EXPECT_EQ(bool(f), c.ok) << c.text;
        // The value is read only when there is one and it was expected; a wrong verdict has
        // already been reported by the check above.
        if (f && c.ok) EXPECT_EQ(*f, c.want) << c.text;
    }

    // The two parsers accept separate notations: the bare list belongs to one-line mappings, the
    // bracketed one to the file. No row passes both, and a trailing comma or a missing bracket
    // fails both.
    struct VecCase { const char* text; bool list_ok; bool vec_ok; } vecs[] = {
        {"1, 2, 3", true, false}, {"[1, 2, 3]", false, true}, {" [ 1,2 ,3 ] ", false, true},
        {"[2, 2]", false, false}, {"[1, 2, 3,]", false, false}, {"1,2,3,", false, false},
        {"[]", false, false}, {"[1,x,3]", false, false}, {"[1, 2, 3", false, false},
    };
    for (const VecCase& c : vecs) {
        EXPECT_EQ(bool(parse_float_list(Str(c.text))), c.list_ok) << c.text;
        EXPECT_EQ(bool(parse_vec3(Str(c.text))), c.vec_ok) << c.text;
    }
    Option<Vec3> v = parse_vec3("[1.5, -2, 3e1]");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->v[0], 1.5f);
    EXPECT_EQ(v->v[1], -2.0f);
    EXPECT_EQ(v->v[2], 30.0f);

    // Single quotes keep their content raw, so \n stays two characters. Double quotes resolve \",
    // \\, \n and \t and leave an unknown escape such as \q as written. Text without a matching
    // pair of quotes comes back trimmed, with any stray quote still in it.
    struct StrCase { const char* text; const char* want; } strs[] = {
        {" 'a\\nb' ", "a\\nb"},
        {"\"a\\\"b\\\\c\\nd\\te\"", "a\"b\\c\nd\te"},
        {"\"x\\qy\"", "x\\qy"},
        {"\"end\\\"", "end\\"},  // a backslash right before the closing quote stays
        {"plain text ", "plain text"},
        {"\"", "\""},
        {"'", "'"},
        {"\"\"", ""},
        {"'mixed\"", "'mixed\""},
    };
    for (const StrCase& c : strs) EXPECT_EQ(s(parse_toml_string(Str(c.text))), c.want) << c.text;
}

TEST(MappingsValues, MappingLines) {
    // The fields are target, glb, scale, offset, rotation, flip, align, enabled and label, and
    // anything after the label is ignored. A missing or zero target or a blank glb rejects the
    // line, while a bad optional field just leaves its default: "1,2" is no offset, yet the flip
    // after it still counts. A single scale number fills all three axes, and a rotation of 720 is
    // limited to 360.
    struct Case { const char* line; const char* want; } cases[] = {
        {"0x1234|gun.glb", "h32:00001234|gun.glb"},
        {"0x1234|gun.glb||||||no", "h32:00001234|gun.glb|off"},
        {"0x1234|gun.glb||||||maybe", "h32:00001234|gun.glb"},
        {"0x1234|gun.glb|2,2,3", "h32:00001234|gun.glb|s=2,2,3|o=0,0,0|r=0,0,0"},
        {"0x1234|gun.glb|2", "h32:00001234|gun.glb|s=2,2,2|o=0,0,0|r=0,0,0"},
        {"0x1234|gun.glb|[2,2,3]", "h32:00001234|gun.glb"},
        {" w_pi_pistol.ydr | gun.glb | 1 | 0.1, 0, 0 | 0,0,720 | yes | on | 1 | Pistol one | extra",
         "name:w_pi_pistol|gun.glb|label=Pistol one|s=1,1,1|o=0.1,0,0|r=0,0,360|flip|align"},
        {"0x1234|gun.glb|0|1,2|x|true", "h32:00001234|gun.glb|s=1,1,1|o=0,0,0|r=0,0,0|flip"},
        {"0x1234| |2", "none"},
        {"0x1234", "none"},
        {"0x0|gun.glb", "none"},
        {"|gun.glb", "none"},
        {"", "none"},
    };
    for (const Case& c : cases) {
        Option<Mapping> m = parse_mapping_line(Str(c.line));
        EXPECT_EQ(m ? summary(*m) : "none", c.want) << c.line;
    }
}

TEST(MappingsReader, TableOfFiles) {
    // The word "enabled" means the file's switch at top level and the entry's own switch inside a
    // replace table, so many rows turn on which table is current. An unknown [table] ends the top
    // level; an unknown [[table]] leaves that state as it was. Repeated targets merge: 0x10, 0x20,
    // 0x10 gives two entries, with 0x10 still first but holding the later glb. Offsets are limited
    // too, so 100 reads as 50.
    struct Case {
        const char* name;
        std::string text;
        bool enabled;
        Lines mappings;
    } cases[] = {
        {"only a switch", "enabled = false\n", false, {}},
        {"quoted switch is ignored", "enabled = \"false\"\n", true, {}},
        {"top level before headers, in [mod] and [general]",
         "mapping_a = \"0x1|a.glb\"\n[mod]\nmapping_b = '0x2|b.glb'\n[GENERAL]\nmapping_c = 0x3|c.glb\n", true,
         {"h32:00000001|a.glb", "h32:00000002|b.glb", "h32:00000003|c.glb"}},
        {"not top level after [other]", "[other]\nenabled = false\nmapping_x = \"0x1|a.glb\"\n", true, {}},
        {"[replace.0xABCD] opens an entry", "[replace.0xABCD]\nglb = \"a.glb\"\nenabled = false\n", true,
         {"h32:0000abcd|a.glb|off"}},
        {"[replace.<target>] clears the flag", "[replace.0x1]\nglb = a.glb\n[[other]]\nenabled = false\n", true,
         {"h32:00000001|a.glb"}},
        {"other [[ ]] keeps the flag", "[[other]]\nenabled = false\n", false, {}},
        {"mappings.'quoted' and weapons.",
         "[mappings.'w_pi_pistol.ydr']\nfile = p.glb\n[weapons.0x5]\nmesh = 'w.glb'\n", true,
         {"name:w_pi_pistol|p.glb", "h32:00000005|w.glb"}},
        {"two entries for one hash: later values, earlier place",
         "[[replace]]\nhash = \"0x10\"\nglb = \"first.glb\"\n[[replace]]\nhash = \"0x20\"\nglb = \"mid.glb\"\n"
         "[[REPLACE]]\nhash = 0x10\nglb = \"second.glb\"\nlabel = \"L\"\n",
         true, {"h32:00000010|second.glb|label=L", "h32:00000020|mid.glb"}},
        {"zero hash dropped", "[[replace]]\nhash = \"0x0\"\nglb = \"a.glb\"\n", true, {}},
        {"entry without glb dropped", "[[weapon]]\nmodel = \"gun\"\nglb = \"  \"\n", true, {}},
        {"comments and quotes",
         "[[mapping]]\nhash = 0x1\nglb = \"a#b.glb\"\n[[mapping]]\nhash = 0x2\nglb = a.glb # note\n"
         "[[mapping]]\nhash = 0x3 # the third\nglb = 'it''s#x.glb'\nlabel = \"say \\\"#hi\\\"\" # c\n",
         true, {"h32:00000001|a#b.glb", "h32:00000002|a.glb", "h32:00000003|it''s#x.glb|label=say \"#hi\""}},
        {"scale forms",
         "[[replace]]\nhash=1\nglb=a\nscale = 2\n[[replace]]\nhash=2\nglb=b\nscale = [2, 2]\n"
         "[[replace]]\nhash=3\nglb=c\nscale = [0, 1, 1]\n[[replace]]\nhash=4\nglb=d\nscale=[1,2,3]\n",
         true,
         {"h32:00000001|a|s=2,2,2|o=0,0,0|r=0,0,0", "h32:00000002|b", "h32:00000003|c",
          "h32:00000004|d|s=1,2,3|o=0,0,0|r=0,0,0"}},
        {"aliases and flags",
         "[[weapons]]\n  TARGET = 'w_at_ar_supp_02'\n  Mesh = s.glb\n  pos = [0.5, 100, -1]\n  rot = [1, 2, 3]\n"
         "  flip = yes\n  align = 1\n  name = Suppressor\n  unknown = 5\n",
         true, {"name:w_at_ar_supp_02|s.glb|label=Suppressor|s=1,1,1|o=0.5,50,-1|r=1,2,3|flip|align"}},
        {"a later target line replaces the entry's target, a bad one does not",
         "[[replace]]\nhash = 0x1\nmodel = \"0xZZ\"\nglb = a.glb\n[[replace]]\nhash = 0x2\ntarget = 0x3\nglb = b.glb\n",
         true, {"h32:00000001|a.glb", "h32:00000003|b.glb"}},
        {"lines without '=' and stray text",
         "garbage line\n[[replace]]\nhash\n= 0x5\nhash = 0x6\nglb = g.glb\n", true, {"h32:00000006|g.glb"}},
        {"byte-order mark and CR LF",
         "\xEF\xBB\xBF" "enabled = false\r\n[[replace]]\r\nhash = \"0x7\"\r\nglb = \"c r.glb\"\r\n", false,
         {"h32:00000007|c r.glb"}},
        {"unterminated quote keeps the rest of the line",
         "[[replace]]\nhash = 0x8\nglb = \"open.glb # not a comment\nlabel = \"x\n", true,
         {"h32:00000008|\"open.glb # not a comment|label=\"x"}},
        {"last line without a line feed", "[[replace]]\nhash = 0x9\nglb = last.glb", true, {"h32:00000009|last.glb"}},
        {"empty file", "", true, {}},
    };
    for (const Case& c : cases) {
        // The length is passed along with the pointer, so the parser gets the exact extent of the
        // text, including a last line without a line feed.
        WeaponModelsFile f = parse_weapon_models(Str(c.text.data(), c.text.size()));
        EXPECT_EQ(f.enabled, c.enabled) << c.name;
        EXPECT_EQ(summaries(f.mappings.span()), c.mappings) << c.name;
    }
}

TEST(MappingsReader, InvalidUtf8IsReplacedNotFatal) {
    // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
    // the "b" of the file name is one.
    std::string text = "[[replace]]\nhash = 0x1\nglb = \"a\xFF" "b.glb\"\n";
    WeaponModelsFile f = parse_weapon_models_bytes(Bytes(reinterpret_cast<const u8*>(text.data()), text.size()));
    ASSERT_EQ(f.mappings.len(), 1u);
    // The single bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and the characters around it
    // stay.
    EXPECT_EQ(s(f.mappings[0].glb), "a\xEF\xBF\xBD" "b.glb");
}

TEST(MappingsReader, SettingsMergeFileWins) {
    // The file supplies 0x1 and the name gun; the settings lines below compete with both and with
    // each other.
    Vec<Mapping> list = parse_weapon_models("mapping_0 = \"0x1|file.glb\"\n[[replace]]\nmodel = gun\nglb = g.glb\n").mappings;
    Vec<Mapping> settings;
    for (const char* line : {"0x1|settings.glb", "0xFFFF00000001|wide.glb", "0x2|two.glb", "0x2|again.glb",
                             "gun.ydr|other.glb", "0x3|three.glb"})
        settings.push(*parse_mapping_line(Str(line)));
    // An existing entry wins, whether it came from the file or from an earlier settings line: 0x2
    // keeps two.glb and not again.glb, and gun.ydr yields to the file's gun. The wide hash, whose
    // low 32 bits equal 1, doesn't appear in the result either. New targets are appended in
    // settings order.
    merge_settings_mappings(list, settings.span());
    EXPECT_EQ(summaries(list.span()),
              (Lines{"h32:00000001|file.glb", "name:gun|g.glb", "h32:00000002|two.glb", "h32:00000003|three.glb"}));
}

TEST(MappingsWriter, DefaultTemplateByteForByte) {
    std::string want = read_fixture("weapon_models_default.toml");
    // An unreadable fixture arrives as empty text, so this stops the test before the comparison
    // gives a misleading difference.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(s(DEFAULT_WEAPON_MODELS_TEXT), want);
    EXPECT_EQ(std::count(want.begin(), want.end(), '\n'), 29);
    // The template reads as an enabled file with no entries (its examples are comments).
    WeaponModelsFile f = parse_weapon_models(DEFAULT_WEAPON_MODELS_TEXT);
    EXPECT_TRUE(f.enabled);
    EXPECT_TRUE(f.mappings.is_empty());
}

TEST(MappingsWriter, EscapeAndFormatFloat) {
    // Quotes, backslashes and line feeds are escaped so that a value stays on one line. CR LF
    // shrinks to a single \n, so the carriage return is lost, and a tab passes through unchanged.
    struct Esc { const char* in; const char* out; } escs[] = {
        {"a\"b", "a\\\"b"}, {"c:\\x", "c:\\\\x"}, {"l1\nl2", "l1\\nl2"}, {"cr\r\nlf", "cr\\nlf"}, {"tab\t", "tab\t"},
    };
    for (const Esc& e : escs) EXPECT_EQ(s(escape_toml_string(Str(e.in))), e.out);

    // Output has at least one decimal and no exponent, even for 0.0000001. It carries as many
    // digits as the value needs, so a third becomes 0.33333334.
    struct Flt { f32 v; const char* out; } flts[] = {
        {1.0f, "1.0"}, {0.25f, "0.25"}, {0.12345f, "0.12345"}, {100.0f, "100.0"}, {0.0000001f, "0.0000001"},
        {-0.00004f, "-0.00004"}, {-0.0f, "0.0"}, {-2.5f, "-2.5"}, {360.0f, "360.0"}, {0.00006f, "0.00006"},
        {1.99999f, "1.99999"}, {-100.0f, "-100.0"},
        // Once rounded to four decimals: a scale of 0.00025 came back 0.0003, an offset of 4e-5 as 0.
        {0.00025f, "0.00025"}, {4e-5f, "0.00004"}, {0.1f, "0.1"}, {1.0f / 3, "0.33333334"},
    };
    for (const Flt& f : flts) {
        EXPECT_EQ(s(format_float(f.v)), f.out) << f.v;
        // Negative zero is written as "0.0" and still passes, because -0.0 and 0.0 compare equal.
        EXPECT_EQ(*parse_float(format_float(f.v)), f.v) << f.v;  // reads back as the same float
    }
}

TEST(MappingsWriter, SavedTextExact) {
    Vec<Mapping> list;
    Mapping a;
    a.target = Target::hash32(0xABCD);
    a.glb = "gun.glb";
    // Only one component of each vector is changed, so a swapped axis or a lost default would show
    // up in the expected text.
    a.transform.scale[0] = 2;
    a.transform.offset[1] = -0.125f;
    a.transform.rotation[2] = 90;
    list.push(a);
    Mapping b;
    b.target = *parse_target("w_at_pi_supp");
    b.target.keys.push(1);  // keys are never written
    b.glb = "sup\"er.glb";
    b.label = "My \"quiet\" one\r\n2";
    b.transform.flip_winding = true;
    b.transform.auto_align = true;
    b.enabled = false;
    list.push(b);
    Mapping c;
    c.target = Target::hash64(0x1234567890ull);
    c.glb = "wide.glb";
    list.push(c);
    // The label and auto_align lines appear only when they are set, whereas flip_winding and
    // enabled are written for every entry. A 32-bit hash takes eight hex digits and a 64-bit one
    // sixteen, so the width alone keeps the two kinds apart on reading.
    std::string want =
        "# Brennik \xE2\x80\x94 weapon_models.toml\n"
        "# Place custom .glb models in: <game>\\mods\\weapon_models\\\n"
        "\n"
        "enabled = true\n"
        "\n[[replace]]\nhash = \"0x0000ABCD\"\nglb = \"gun.glb\"\n"
        "scale = [2.0, 1.0, 1.0]\noffset = [0.0, -0.125, 0.0]\nrotation = [0.0, 0.0, 90.0]\n"
        "flip_winding = false\nenabled = true\n"
        "\n[[replace]]\nmodel = \"w_at_pi_supp\"\nglb = \"sup\\\"er.glb\"\nlabel = \"My \\\"quiet\\\" one\\n2\"\n"
        "scale = [1.0, 1.0, 1.0]\noffset = [0.0, 0.0, 0.0]\nrotation = [0.0, 0.0, 0.0]\n"
        "flip_winding = true\nauto_align = true\nenabled = false\n"
        "\n[[replace]]\nhash = \"0x0000001234567890\"\nglb = \"wide.glb\"\n"
        "scale = [1.0, 1.0, 1.0]\noffset = [0.0, 0.0, 0.0]\nrotation = [0.0, 0.0, 0.0]\n"
        "flip_winding = false\nenabled = true\n";
    EXPECT_EQ(s(weapon_models_text(true, list.span())), want);
    EXPECT_EQ(s(weapon_models_text(false, CSpan<Mapping>())),
              "# Brennik \xE2\x80\x94 weapon_models.toml\n# Place custom .glb models in: <game>\\mods\\weapon_models\\\n"
              "\nenabled = false\n");
}

// load(save(m)) == m once the mapping is clamped and its numbers rounded as the file keeps them.
TEST(MappingsWriter, RoundTrip) {
    // These labels hold characters with a meaning in the file format: quotes, backslashes, a hash
    // sign, a line feed and outer blanks. Each must come back unchanged.
    const char* labels[] = {"", "plain", "quote \" and back\\slash", "hash # inside", "line\nfeed", "tab\tkept",
                            "  spaces kept  ", "\xC3\xA9t\xC3\xA9"};
    const char* targets[] = {"0x1", "0xFFFFFFFF", "0x100000000", "0xFEDCBA9876543210", "w_pi_pistol", "a+hi", "+", "0",
                             "we'ird \"name\"", "back\\slash"};
    Vec<Mapping> list;
    u32 seed = 1;
    // A fixed seed makes every run use the same values. The shift drops the low bits, because the
    // lowest bit of this generator simply alternates, and the flags below take exactly that bit.
    auto next = [&]() { seed = seed * 1103515245u + 12345u; return seed >> 8; };
    for (usize i = 0; i < 40; i++) {
        Mapping m;
        m.target = *parse_target(targets[i % array_len(targets)]);
        m.glb = format("model {}'s.glb", i);
        m.label = String(labels[i % array_len(labels)]);
        for (int k = 0; k < 3; k++) {
            // The raw ranges are about ±206 for scale, ±100 for offset and -600 to 769 for
            // rotation. Offsets and rotations thus go past their limits of 50 and 360, which gives
            // the clamp real work.
            m.transform.scale[k] = f32(i32(next() % 40001) - 20000) / 97.0f;
            m.transform.offset[k] = f32(i32(next() % 2000001) - 1000000) / 9973.0f;
            m.transform.rotation[k] = f32(next() % 1000) * 1.37f - 600.0f;
        }
        m.transform.flip_winding = next() & 1;
        m.transform.auto_align = next() & 1;
        m.enabled = next() & 1;
        clamp_transform(m.transform);
        for (int k = 0; k < 3; k++) {
            // Sends each number through the writer's text form, so the expected value is the one
            // that a reader can recover from the file.
            for (f32* v : {&m.transform.scale[k], &m.transform.offset[k], &m.transform.rotation[k]})
                *v = *parse_float(format_float(*v));
        }
        clamp_transform(m.transform);
        list.push(m);
    }
    // Distinct targets only (the reader merges entries for one target).
    Vec<Mapping> unique;
    // Forty rows share ten target spellings, so at most ten entries remain, each with the values
    // of the last row for its target.
    for (const Mapping& m : list) upsert_mapping(unique, m);

    String text = weapon_models_text(false, unique.span());
    WeaponModelsFile back = parse_weapon_models(text);
    EXPECT_FALSE(back.enabled);
    ASSERT_EQ(back.mappings.len(), unique.len());
    // The summaries are compared first because they print a readable difference; the equality
    // check after them covers the mapping through its own operator.
    for (usize i = 0; i < unique.len(); i++) EXPECT_EQ(summary(back.mappings[i]), summary(unique[i]));
    for (usize i = 0; i < unique.len(); i++) EXPECT_TRUE(back.mappings[i] == unique[i]) << summary(unique[i]);
}

namespace {

// A file of many tables (once quadratic: 10,000 took 4 s) reads as the plain one-by-one upsert
// reads it: the same entries in the same order, later tables replacing earlier ones of the same
// target by hash, by name in any case, and by a name whose hash a hex target spells.
TEST(MappingsReader, ManyTablesReadAsOneByOneUpserts) {
    std::string text = "enabled = true\n";
    Vec<Mapping> want;
    uint32_t x = 7;
    auto next = [&] { return x = x * 1103515245 + 12345; };
    const char* names[] = {"w_pi_pistol", "W_PI_PISTOL", "w_ar_rifle", "w_sg_shotgun"};
    for (int i = 0; i < 10000; i++) {
        std::string target;
        switch (next() % 4) {
        // The decimal digits are read as hex: 10000005 becomes 0x10000005, which has eight digits
        // and fits in 32 bits. The remainder limits the number of distinct targets, so repeats are
        // certain over this many tables.
        case 0: target = "hash = \"0x" + std::to_string(10000000 + next() % 3000) + "\""; break;
        case 1: target = "hash = \"0x" + std::to_string(1000000000000ull + next() % 3000) + "\""; break;
        case 2: target = std::string("model = \"") + names[next() % 4] + "\""; break;
        default: {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", joaat_lower(Str(names[next() % 4])));
            target = std::string("hash = \"") + hex + "\"";
        }
        }
        std::string table = "[[replace]]\n" + target + "\nglb = \"m" + std::to_string(i) + ".glb\"\n";
        text += table;
        // Parsing each table alone means it can't be merged with an earlier one, so the reference
        // list depends only on upsert_mapping.
        WeaponModelsFile one = parse_weapon_models(Str(table.data(), table.size()));
        ASSERT_EQ(one.mappings.len(), 1u);
        upsert_mapping(want, one.mappings[0]);
    }
    WeaponModelsFile got = parse_weapon_models(Str(text.data(), text.size()));
    // The lengths must agree before the loop indexes both lists, and the loop stops at the first
    // mismatch instead of reporting thousands.
    ASSERT_EQ(got.mappings.len(), want.len());
    for (usize i = 0; i < want.len(); i++) ASSERT_TRUE(got.mappings[i] == want[i]) << i;
    // These bounds guard the test data itself: the list has to be long, and more than 1,000 of the
    // 10,000 tables must have replaced an earlier entry.
    EXPECT_GT(want.len(), 500u);
    EXPECT_LT(want.len(), 9000u);
}

}  // namespace
