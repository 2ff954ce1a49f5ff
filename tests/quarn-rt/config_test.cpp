#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quarn-rt/config.h"
#include "support/test_host.h"

using namespace quarn_rt;

namespace {

std::string s(base::Str v) { return std::string(v.ptr, v.len); }

// "key=value" per entry, "line N: message" per error.
struct Flat {
    std::vector<std::string> entries;
    std::vector<std::string> errors;
};

Flat flat(const std::string& text) {
    ParsedConfig p = parse_config(base::Str(text.data(), text.size()));
    Flat f;
    for (const ConfigEntry& e : p.entries) f.entries.push_back(s(e.key) + "=" + s(e.value));
    for (const ConfigError& e : p.errors) f.errors.push_back(s(config_error_text(e)));
    return f;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(ParseConfig, LinesHeadersAndKeys) {
    test_host::install();
    struct Case {
        const char* text;
        Lines entries;
        Lines errors;
    } cases[] = {
        // the default section, a dotted key before any header, and a header's lower case
        {"enabled = true\nspeech.size = 1.5\n[Speech]\nSize = 2\n",
         {"quarn.enabled=true", "speech.size=1.5", "speech.size=2"}, {}},
        // comments, blank lines, CR LF, a last line without LF, Unicode white space around a line
        {"# top\r\n\r\n  a = 1  \r\n\xE2\x80\x83" "b = 2\xC2\xA0", {"quarn.a=1", "quarn.b=2"}, {}},
        // byte-order marks at a line's start are dropped; white space after them is not trimmed again
        {"\xEF\xBB\xBFx = 1\n\xEF\xBB\xBF\xEF\xBB\xBFy = 2\n\xEF\xBB\xBF # c\n", {"quarn.x=1", "quarn.y=2"},
         {"line 3: expected `key = value`"}},
        // headers: a comment after one is fine; other text, empty or doubled dots, and [[ are not
        {"[a] # c\nk = 1\n[b] x\nk = 2\n[ ]\n[a..b]\n[[t]]\n[open\nk = 3\n",
         {"a.k=1", "a.k=2", "a.k=3"},
         {"line 3: unexpected text after the section header", "line 5: bad section name", "line 6: bad section name",
          "line 7: arrays of tables (`[[...]]`) are not supported", "line 8: section header without `]`"}},
        // a header name is trimmed and lower-cased; keys under it keep their dots
        {"[ Keys.Extra ]\nMenu.Open = F7\n", {"keys.extra.menu.open=F7"}, {}},
        // the key rule
        {"no equals\n.a = 1\na. = 1\na..b = 1\na b = 1\n = 1\nok_-.9 = 1\n",
         {"ok_-.9=1"},
         {"line 1: expected `key = value`", "line 2: bad key (use letters, digits, `_`, `-` and `.`)",
          "line 3: bad key (use letters, digits, `_`, `-` and `.`)", "line 4: bad key (use letters, digits, `_`, `-` and `.`)",
          "line 5: bad key (use letters, digits, `_`, `-` and `.`)", "line 6: bad key (use letters, digits, `_`, `-` and `.`)"}},
        // the first '=' splits; the rest belongs to the value
        {"a = b = c\n", {"quarn.a=b = c"}, {}},
        // duplicates are kept in order
        {"a = 1\na = 2\n", {"quarn.a=1", "quarn.a=2"}, {}},
    };
    for (const Case& c : cases) {
        Flat f = flat(c.text);
        EXPECT_EQ(f.entries, c.entries) << c.text;
        EXPECT_EQ(f.errors, c.errors) << c.text;
    }
}

TEST(ParseConfig, ValueForms) {
    test_host::install();
    struct Case {
        const char* line;
        const char* value;  // null: an error
        const char* error;
    } cases[] = {
        {R"(v = "a\"b\\c\nd\te")", "a\"b\\c\nd\te", nullptr},
        {R"(v = "x" # note)", "x", nullptr},
        {R"(v = "with # inside")", "with # inside", nullptr},
        {R"(v = "bad\q")", nullptr, R"(unknown escape (use \" \\ \n \t))"},
        {R"(v = "ends\)", nullptr, R"(unknown escape (use \" \\ \n \t))"},
        {R"(v = "x" word)", nullptr, "unexpected text after the closing quote"},
        {R"(v = "open)", nullptr, "string without a closing `\"`"},
        {R"(v = ")", nullptr, "string without a closing `\"`"},
        {R"(v = 'C:\path\q')", R"(C:\path\q)", nullptr},
        {R"(v = 'a' # c)", "a", nullptr},
        {R"(v = 'a' b)", nullptr, "unexpected text after the closing quote"},
        {R"(v = 'open)", nullptr, "string without a closing `'`"},
        {"v = plain # note", "plain", nullptr},
        {"v = a#b", "a", nullptr},
        {"v =", nullptr, "missing value"},
        {"v = # only a comment", nullptr, "missing value"},
        {"v = [1, 2]", nullptr, "arrays and inline tables are not supported"},
        {"v = {a = 1}", nullptr, "arrays and inline tables are not supported"},
        {"v = ''", "", nullptr},
        // extra rounds: an escaped basic string inside a basic string ends as its inner text
        {R"(v = "\"inner\"")", "inner", nullptr},
        {R"(v = "'lit'")", "lit", nullptr},
        // a bare value starting with a backslash that holds escaped quotes around its text
        {R"(v = \"bare\")", "bare", nullptr},
        // three levels deep
        {R"(v = "\"\\\"deep\\\"\"")", "deep", nullptr},
        // a leading quote stays when it does not read as a string of its own
        {R"(v = "\"half")", "\"half", nullptr},
        {R"(v = \x)", "\\x", nullptr},
        // a literal string keeps its backslashes, also inside the quotes it holds (mended: once
        // read as C:<TAB>emp<LF>ew)
        {R"(v = '"C:\temp\new"')", R"(C:\temp\new)", nullptr},
        {R"(v = '\"x\"')", R"(\"x\")", nullptr},
        {R"(v = "'C:\\temp'")", R"(C:\temp)", nullptr},
    };
    for (const Case& c : cases) {
        Flat f = flat(c.line);
        if (c.value) {
            EXPECT_EQ(f.entries, Lines{std::string("quarn.v=") + c.value}) << c.line;
            EXPECT_TRUE(f.errors.empty()) << c.line << ": " << (f.errors.empty() ? "" : f.errors[0]);
        } else {
            EXPECT_TRUE(f.entries.empty()) << c.line;
            EXPECT_EQ(f.errors, Lines{std::string("line 1: ") + c.error}) << c.line;
        }
    }
}

TEST(ParseConfig, ExtraRoundsStopAfterSixteen) {
    test_host::install();
    // Escaped basic strings nested 20 deep unwrap at most 16 times.
    std::string deep = "x";
    for (int i = 0; i < 20; i++) {
        std::string esc;
        for (char ch : deep) {
            if (ch == '"' || ch == '\\') esc.push_back('\\');
            esc.push_back(ch);
        }
        deep = "\"" + esc + "\"";
    }
    std::string expect = "x";
    for (int i = 0; i < 3; i++) {  // 20 levels - 1 (the line's own parse) - 16 rounds = 3 left
        std::string esc;
        for (char ch : expect) {
            if (ch == '"' || ch == '\\') esc.push_back('\\');
            esc.push_back(ch);
        }
        expect = "\"" + esc + "\"";
    }
    Flat f = flat("v = " + deep);
    ASSERT_EQ(f.entries.size(), 1u);
    EXPECT_EQ(f.entries[0], "quarn.v=" + expect);
}

TEST(ConfigLookup, LastWinsAndSectionsKeepFirstPlace) {
    test_host::install();
    ParsedConfig p = parse_config("[keys]\nmenu = F7\nreload = F8\n[quarn]\nenabled = no\n[keys]\nmenu = F9\n[keysx]\nmenu = F1\n");
    base::CSpan<ConfigEntry> e = p.entries;
    EXPECT_EQ(s(*config_lookup(e, "keys.menu")), "F9");
    EXPECT_EQ(s(*config_lookup(e, "KEYS.Menu")), "F9");
    EXPECT_FALSE(config_lookup(e, "keys.missing"));
    base::Vec<SectionEntry> keys = config_section(e, "keys");
    ASSERT_EQ(keys.len(), 2u);
    EXPECT_EQ(s(keys[0].subkey), "menu");
    EXPECT_EQ(s(keys[0].value), "F9");
    EXPECT_EQ(s(keys[1].subkey), "reload");
    EXPECT_EQ(config_section(e, "key").len(), 0u);
}

TEST(TypedReadings, BoolU64F32) {
    test_host::install();
    struct B { const char* t; int want; } bools[] = {  // -1 invalid
        {"1", 1}, {" ON ", 1}, {"Yes", 1}, {"TRUE", 1}, {"0", 0}, {"no", 0}, {"Off", 0}, {"false", 0},
        {"", -1}, {"2", -1}, {"y", -1}, {"truee", -1},
    };
    for (auto& b : bools) {
        Option<bool> v = parse_bool_setting(b.t);
        EXPECT_EQ(v ? int(*v) : -1, b.want) << b.t;
    }
    struct U { const char* t; bool ok; uint64_t want; } nums[] = {
        {"1_000", true, 1000}, {"0x1F", true, 31}, {"0X1f", true, 31}, {"+7", true, 7}, {" 42 ", true, 42},
        {"0x+10", true, 16}, {"0x_ff", true, 255}, {"18446744073709551615", true, ~0ull},
        {"0xFFFFFFFFFFFFFFFF", true, ~0ull},
        {"0x", false, 0}, {"-1", false, 0}, {"+", false, 0}, {"-", false, 0}, {"", false, 0}, {"_", false, 0},
        {"++1", false, 0}, {"1a", false, 0}, {"0x1g", false, 0}, {"18446744073709551616", false, 0},
        {"0x10000000000000000", false, 0}, {"+0x10", false, 0}, {"1 2", false, 0},
    };
    for (auto& u : nums) {
        Option<base::u64> v = parse_u64(u.t);
        ASSERT_EQ(bool(v), u.ok) << u.t;
        if (u.ok) EXPECT_EQ(*v, u.want) << u.t;
    }
    struct F { const char* t; bool ok; float want; } floats[] = {
        {"1.5", true, 1.5f}, {" -0.25 ", true, -0.25f}, {"+2", true, 2.0f}, {"1e1", true, 10.0f}, {".5", true, 0.5f},
        {"3.", true, 3.0f}, {"10", true, 10.0f}, {"0.1", true, 0.1f},
        {"10.0001", false, 0}, {"-10.5", false, 0}, {"nan", false, 0}, {"inf", false, 0}, {"1e39", false, 0},
        {"abc", false, 0}, {"", false, 0}, {"1.5x", false, 0},
    };
    for (auto& f : floats) {
        Option<float> v = parse_f32_in_range(f.t, -10.0f, 10.0f);
        ASSERT_EQ(bool(v), f.ok) << f.t;
        if (f.ok) EXPECT_EQ(*v, f.want) << f.t;
    }
}
