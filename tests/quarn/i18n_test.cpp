/*
 * Tests the translation reader, placeholder filling, lookup with its English fallback and the
 * choice of a language, and then checks the built-in texts themselves. Small tables pin the line
 * rules of parse_translation; entries_of walks a whole text by those rules and takes its values
 * from parse_translation, and problems_against compares the result with English. That comparison
 * is itself tested on short texts, next to the test that runs it on the embedded ones. The last
 * test sets our reading against that of a Python script. The current language is shared state, so
 * tests that change it set index 0 again.
 */
#include "quarn/i18n.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <vector>
#include <set>
#include <string>

#include "base/utf8.h"
#include "support/test_host.h"

using namespace quarn;
using base::Str;

namespace {

// Copies by length rather than up to a terminator, so a zero byte inside a value would still count
// in a comparison.
std::string S(const base::String& s) { return std::string(s.data(), s.len()); }
std::string S(base::Str s) { return std::string(s.data(), s.len); }

// A code without a built-in text gives an empty Str. entries_of turns that into an empty map,
// which the count of 69 in the completeness test would reject.
Str text_of(Str code) {
    for (const BuiltinText& t : builtin_texts())
        if (t.code.eq(code)) return t.text;
    return Str();
}

// Sets a language for one block. The destructor goes back to index 0, not to the language that was
// current before, so nested guards would not restore the outer one. The code must be in the
// language table, because the result of language_find is dereferenced without a test.
struct CurrentLanguage {
    explicit CurrentLanguage(Str code) { set_current_language(*language_find(code)); }
    ~CurrentLanguage() { set_current_language(0); }
};

}  // namespace

TEST(Translation, LookupFollowsTheLineRules) {
    struct Case {
        const char* name;
        const char* text;
        const char* key;
        const char* want;  // nullptr: none
    };
    const Case cases[] = {
        {"top-level key", "a = \"x\"\n", "a", "x"},
        {"section and key", "[menu]\nsearch = \"S:\"\n", "menu.search", "S:"},
        {"dotted section", "[menu.hint]\nback = \"B\"\n", "menu.hint.back", "B"},
        {"key needs its section", "[menu]\nsearch = \"S:\"\n", "search", nullptr},
        {"section brackets trimmed", "[[ menu ]]]\nx = \"1\"\n", "[ menu.x", "1"},
        {"section name trimmed", "[ menu ]\nx = \"1\"\n", "menu.x", "1"},
        {"quoted key", "[m]\n\"k\" = \"v\"\n", "m.k", "v"},
        {"white space and CR", "  [m]  \r\n\t k \t=\t \"v\"  \r\n", "m.k", "v"},
        {"byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF[m]\n\xEF\xBB\xBFk = \"v\"\n", "m.k", "v"},
        {"comment and junk lines", "# k = \"no\"\njunk line\nk = \"yes\"", "k", "yes"},
        {"first entry wins", "k = \"one\"\nk = \"two\"\n", "k", "one"},
        {"invalid first entry stops the search", "k = bare\nk = \"two\"\n", "k", nullptr},
        {"value after first equals sign", "k = \"a=b\"\n", "k", "a=b"},
        {"text after closing quote", "k = \"v\" # note\n", "k", "v"},
        {"literal string", "k = 'C:\\path \"q\"'\n", "k", "C:\\path \"q\""},
        {"empty basic string", "k = \"\"\n", "k", ""},
        {"escapes", "k = \"\\\"q\\\" \\\\ a\\nb\\tc\"\n", "k", "\"q\" \\ a\nb\tc"},
        {"other escape kept", "k = \"a\\xb\\r\"\n", "k", "a\\xb\\r"},
        {"four-digit escape", "k = \"S\\u00F6k:\"\n", "k", "Sök:"},
        {"eight-digit escape", "k = \"\\U0001F600!\"\n", "k", "\xF0\x9F\x98\x80!"},
        {"highest code point", "k = \"\\U0010FFFF\"\n", "k", "\xF4\x8F\xBF\xBF"},
        {"short four-digit escape", "k = \"\\u00F\"\n", "k", nullptr},
        {"bad hex digit", "k = \"\\u00G6\"\n", "k", nullptr},
        {"surrogate", "k = \"\\uD800\"\n", "k", nullptr},
        {"beyond U+10FFFF", "k = \"\\U00110000\"\n", "k", nullptr},
        {"bare word", "k = word\n", "k", nullptr},
        {"number", "k = 12\n", "k", nullptr},
        {"empty value", "k =\n", "k", nullptr},
        {"unclosed basic", "k = \"abc\n", "k", nullptr},
        {"escaped quote does not close", "k = \"abc\\\"\n", "k", nullptr},
        {"unclosed literal", "k = 'abc\n", "k", nullptr},
        {"no such key", "k = \"v\"\n", "other", nullptr},
    };
    for (const Case& c : cases) {
        base::Option<base::String> got = parse_translation(c.text, c.key);
        // nullptr and "" are different results: the first wants no value at all, the second wants
        // an entry that was found and is empty.
        if (!c.want) {
            EXPECT_TRUE(got.is_none()) << c.name << ": " << (got ? S(*got) : "");
        } else {
            // An ASSERT because the next line dereferences got. It leaves the whole test, so the
            // rows after a failing one are not run.
            ASSERT_TRUE(got.is_some()) << c.name;
            EXPECT_EQ(S(*got), c.want) << c.name;
        }
    }
}

TEST(Translation, PlaceholdersAreFilledOnce) {
    struct Case {
        const char* text;
        const char* want;
    };
    // "keys" is given twice and the first one, "Del", is used. An empty name is allowed and fills
    // `{}`. The value of "label" looks like a placeholder itself, which shows whether inserted
    // text is scanned again.
    const TrArg args[] = {{"keys", "Del"}, {"label", "{keys}"}, {"a_1", "A"}, {"", "empty"}, {"keys", "second"}};
    // A brace that doesn't open a well-formed name is copied and the scan goes on right after it.
    // So `{{keys}}` keeps its outer braces and becomes `{Del}`, and `{x {keys}` becomes `{x Del`.
    // Blanks and hyphens are not part of a name, so `{ keys }` and `{k-s}` stay as written.
    const Case cases[] = {
        {"{keys}, {clear}: Remove key", "Del, {clear}: Remove key"},
        {"no braces", "no braces"},
        {"{label} stays", "{keys} stays"},  // inserted values are not scanned again
        {"{a_1}{keys}", "ADel"},
        {"{}", "empty"},
        {"{ keys }", "{ keys }"},
        {"{k-s}", "{k-s}"},
        {"{{keys}}", "{Del}"},
        {"open { only", "open { only"},
        {"} {keys", "} {keys"},
        {"{x {keys}", "{x Del"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(S(fill_placeholders(c.text, args)), c.want) << c.text;
    // These two go through the current language and expect English words, so they rely on index 0
    // being set. A placeholder without an argument, here {clear}, stays in the text, and an
    // argument without a placeholder is ignored.
    EXPECT_EQ(S(tr_args("menu.hint.unbind", {{"keys", "Del"}})), "Del, {clear}: Remove key");
    EXPECT_EQ(S(tr_args("menu.failed", {{"label", "Speed"}, {"error", "busy"}, {"unused", "x"}})),
              "Couldn't change Speed: busy");
}

TEST(Translation, TrFallsBackToEnglishThenTheKey) {
    EXPECT_EQ(S(tr("menu.search")), "Search:");
    EXPECT_EQ(S(tr("no.such.key")), "no.such.key");
    {
        CurrentLanguage sv("sv");
        EXPECT_EQ(S(tr("menu.search")), "Sök:");
        EXPECT_EQ(S(tr("no.such.key")), "no.such.key");
    }
    {
        CurrentLanguage ja("ja");  // no built-in texts: English
        EXPECT_EQ(S(tr("menu.search")), "Search:");
    }
    set_current_language(1000);  // readers clamp the index
    EXPECT_EQ(current_language(), LANGUAGE_COUNT - 1);
    EXPECT_EQ(S(tr("menu.home")), "Home");
    // The lines below name their language and don't need this; it is for later tests, which expect
    // English again and would otherwise run with index 1000.
    set_current_language(0);
    // builtin_text takes the code in either case, as "SV" shows, and has no fallback: a language
    // without texts and a key that is absent both give none, where tr would go on to English or
    // the key.
    EXPECT_EQ(S(builtin_text("SV", "menu.search").value_or("none")), "Sök:");
    EXPECT_TRUE(builtin_text("ja", "menu.search").is_none());
    EXPECT_TRUE(builtin_text("sv", "menu.nothing").is_none());
}

TEST(Languages, TableAndFind) {
    EXPECT_EQ(S(LANGUAGES[0].code), "en");
    EXPECT_EQ(S(LANGUAGES[28].code), "he");
    // A miss would show as 99 and fail the comparison instead of dereferencing none. The positions
    // 24 and 28 are fixed here, so inserting a row before them breaks this test.
    EXPECT_EQ(language_find("ZH-tw").value_or(99), 24u);
    // language_find wants a whole code from the table, so "zh" alone finds nothing. Choosing zh-CN
    // for it is left to language_for_tag.
    EXPECT_TRUE(language_find("zh").is_none());
    const Str subs[] = {"Latn", "hant"};
    EXPECT_TRUE(subtag_match(subs, "Hant"));
    EXPECT_FALSE(subtag_match(subs, "Hans"));
    EXPECT_FALSE(subtag_match(base::CSpan<Str>(), "Hant"));
}

TEST(Languages, PickFromTagsAndLocales) {
    struct Case {
        const char* value;
        const char* code;
    };
    // A script subtag outweighs the region: zh-HK gives zh-TW, but zh-Hans-HK gives zh-CN. An
    // encoding after '.' and a modifier after '@' don't count, so fr_FR@euro is fr. Tags that lead
    // nowhere give en, so the result can index LANGUAGES directly. In the last row the cut falls
    // inside a two-byte character and leaves invalid UTF-8, while the long ASCII tag above it
    // still gives sv.
    const Case cases[] = {
        {"sv", "sv"},           {"  DE  ", "de"},       {"pt-BR", "pt-BR"},     {"pt_PT", "pt-BR"},
        {"pt", "pt-BR"},        {"zh_Hant_TW", "zh-TW"}, {"zh-HK", "zh-TW"},    {"zh-MO", "zh-TW"},
        {"zh-Hans-HK", "zh-CN"}, {"zh", "zh-CN"},       {"zh-CN", "zh-CN"},     {"zh-SG", "zh-CN"},
        {"zh-Hant", "zh-TW"},   {"zh-x-y-z-Hant", "zh-CN"},  // only three subtags after the primary count
        {"iw", "he"},           {"iw_IL", "he"},        {"in", "id"},           {"no", "nb"},
        {"nn-NO", "nb"},        {"nb_NO.UTF-8", "nb"},  {"en_US.UTF-8", "en"},  {"sr_RS@latin", "en"},
        {"fr_FR@euro", "fr"},   {"de-AT", "de"},        {"ja", "ja"},           {"xx", "en"},
        {"", "en"},             {"   ", "en"},          {".UTF-8", "en"},       {"@x", "en"},
        {"de\xFF", "en"},  // not UTF-8
        {"sv-aaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "sv"},
        {"sv-aaaaaaaaaaaaaaaaaaaaaaaaaaaa\xC3\xB6", "en"},  // a character cut at 32 bytes
    };
    for (const Case& c : cases) EXPECT_EQ(S(LANGUAGES[language_for_tag(c.value)].code), c.code) << c.value;
}

TEST(Languages, PickSetsTheLanguageAndLogsIt) {
    struct Case {
        const char* toml;
        const char* code;
        const char* line;  // nullptr: no language line
    };
    // English logs no language line, whether it was asked for, left out or reached from the
    // unknown code xx. The last row has both sections in different case and bare values, and the
    // later sv_SE is used rather than fr.
    const Case cases[] = {
        {"[quarn]\nlanguage = \"en_US.UTF-8\"\n", "en", nullptr},
        {"", "en", nullptr},
        {"[quarn]\nlanguage = \"xx\"\n", "en", nullptr},
        {"[quarn]\nlanguage = \"ja\"\n", "ja", "language: Japanese (ja), menus in English"},
        {"[QUARN]\nlanguage = fr\n[quarn]\nLanguage = sv_SE\n", "sv", "language: Swedish (sv), menus in Swedish"},
    };
    for (const Case& c : cases) {
        // Done anew for each case, because the search below would otherwise meet the language line
        // of the case before.
        test_host::install();
        quarn_rt::ParsedConfig p = quarn_rt::parse_config(c.toml);
        pick_language(p.entries.span());
        EXPECT_EQ(S(LANGUAGES[current_language()].code), c.code) << c.toml;
        bool found = false;
        for (const std::string& l : test_host::debug_lines())
            if (l.find("language:") != std::string::npos) {
                // EXPECT_NE records a failure but goes on, so the next line still has to test for
                // null before it searches for the text.
                EXPECT_NE(c.line, nullptr) << l;
                if (c.line) EXPECT_NE(l.find(c.line), std::string::npos) << l;
                found = true;
            }
        EXPECT_EQ(found, c.line != nullptr) << c.toml;
        set_current_language(0);
    }
}

// ---- every built-in text against the English one ----

namespace {

// Full key -> value of every entry line, by the reader's line rules (section headers, `key =`).
std::map<std::string, std::string> entries_of(Str text) {
    std::map<std::string, std::string> out;
    std::string section;
    std::string t = S(text);
    size_t pos = 0;
    // With `<=` a text that ends in a newline gets one more turn on an empty line, which is
    // skipped. The last turn sets pos to size + 1 and ends the loop.
    while (pos <= t.size()) {
        size_t nl = t.find('\n', pos);
        if (nl == std::string::npos) nl = t.size();
        Str line = Str(t.data() + pos, nl - pos).trim();
        pos = nl + 1;
        if (line.is_empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // One opening bracket and the trailing run of closing ones are dropped, as in the `[[
            // menu ]]]` row above. Text after the closing bracket would stay in the section name.
            std::string s = S(line.sub(1));
            while (!s.empty() && s.back() == ']') s.pop_back();
            section = S(Str(s.data(), s.size()).trim());
            continue;
        }
        isize eq = line.find('=');
        if (eq < 0) continue;
        std::string key = S(line.sub(0, usize(eq)).trim());
        std::string full = section.empty() ? key : section + "." + key;
        // EXPECT, since gtest's ASSERT macros can't be used in a function that returns a value.
        // After a duplicate the map still holds one entry, with the value parse_translation gives
        // for that key.
        EXPECT_EQ(out.count(full), 0u) << "duplicate key " << full;
        base::Option<base::String> v = parse_translation(text, Str(full.data(), full.size()));
        // An unreadable value is kept under a marker instead of being left out, so
        // problems_against can tell it from a missing key. The control byte keeps the marker apart
        // from ordinary menu text.
        out[full] = v ? S(*v) : std::string("\x01invalid");
    }
    return out;
}

std::set<std::string> placeholders(const std::string& v) {
    std::set<std::string> out;
    // The search resumes one character after the opening brace, not after the closing one. In `{x
    // {keys}` the first try gives the name `x {keys`, which is refused, and the second finds keys.
    // The set ignores order and repeats, so a translation may move its placeholders.
    for (size_t i = v.find('{'); i != std::string::npos; i = v.find('{', i + 1)) {
        size_t close = v.find('}', i + 1);
        if (close == std::string::npos) break;
        std::string name = v.substr(i + 1, close - i - 1);
        bool ok = true;
        // The cast matters for UTF-8 text: bytes from 0x80 up can be negative as char, and isalnum
        // is undefined for those.
        for (char c : name) ok = ok && (isalnum(static_cast<unsigned char>(c)) || c == '_');
        if (ok) out.insert(name);
    }
    return out;
}

// What keeps a text from matching the English one: a missing key, an extra key, an invalid or
// empty value, a different set of placeholders.
std::vector<std::string> problems_against(const std::map<std::string, std::string>& english, Str text) {
    std::vector<std::string> out;
    std::map<std::string, std::string> entries = entries_of(text);
    for (const auto& [key, value] : english) {
        auto it = entries.find(key);
        // The tests form one chain, so a key is reported once at most. The marker has to be caught
        // before the placeholders are compared, or an invalid value would be reported as a
        // placeholder difference.
        if (it == entries.end()) out.push_back("lacks " + key);
        else if (it->second == "\x01invalid") out.push_back("invalid " + key);
        else if (it->second.empty()) out.push_back("empty " + key);
        else if (placeholders(it->second) != placeholders(value)) out.push_back("placeholders of " + key);
    }
    for (const auto& [key, value] : entries)
        if (!english.count(key)) out.push_back("extra " + key);
    return out;
}

}  // namespace

TEST(Translation, TheCompletenessCheckCatchesEachFault) {
    std::map<std::string, std::string> english = entries_of("[m]\na = \"{keys}: A\"\nb = \"B {x} {y}\"\n");
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    // The wanted lists depend on the order of the result: English keys in map order first, then
    // the extra ones. In the last row the section header is missing, so a and b are read as
    // top-level keys and give two "lacks" and two "extra" lines.
    const Case cases[] = {
        {"[m]\na = \"{keys}: Ah\"\nb = \"{y} B {x}\"\n", {}},
        {"[m]\na = \"{keys}: Ah\"\n", {"lacks m.b"}},
        {"[m]\na = \"{keys}: Ah\"\nb = \"{x}{y}\"\nc = \"C\"\n", {"extra m.c"}},
        {"[m]\na = \"{key}: Ah\"\nb = \"{x}{y}\"\n", {"placeholders of m.a"}},
        {"[m]\na = \"Ah\"\nb = \"{x}{y}{z}\"\n", {"placeholders of m.a", "placeholders of m.b"}},
        {"[m]\na = Ah\nb = \"\"\n", {"invalid m.a", "empty m.b"}},
        {"a = \"{keys}\"\nb = \"{x}{y}\"\n", {"lacks m.a", "lacks m.b", "extra a", "extra b"}},
    };
    for (const Case& c : cases) EXPECT_EQ(problems_against(english, c.text), c.want) << c.text;
}

TEST(Translation, EveryTextHoldsTheEnglishKeysAndPlaceholders) {
    std::vector<std::string> flagged, embedded;
    for (const LanguageRow& r : LANGUAGES)
        if (r.has_texts) flagged.push_back(S(r.code));
    for (const BuiltinText& t : builtin_texts()) embedded.push_back(S(t.code));
    // The number of translations and the 69 English keys below are written out, so adding either
    // means changing them here. A new English key also has to go into the other texts, or they are
    // reported as lacking it.
    EXPECT_EQ(flagged.size(), 21u);
    EXPECT_EQ(embedded, flagged) << "one built-in text for each row that has texts, in table order";

    std::map<std::string, std::string> english = entries_of(text_of("en"));
    ASSERT_EQ(english.size(), 69u);
    for (const BuiltinText& t : builtin_texts()) {
        std::string code = S(t.code);
        EXPECT_TRUE(t.text.starts_with("#")) << code << ": a text begins with comment lines";
        EXPECT_TRUE(base::utf8_valid(t.text)) << code;
        for (const std::string& p : problems_against(english, t.text)) ADD_FAILURE() << code << ": " << p;
    }
}

// Python's own TOML reader agrees with ours on every entry of every built-in text: the same full
// keys, and the same value bytes for each (the escapes and quoting taken the same way).
TEST(Translation, EveryTextReadsTheSameWithPythonsTomlReader) {
    for (const BuiltinText& t : builtin_texts()) {
        std::string code = S(t.code);
        // Python reads the file in the source tree while our reader gets the embedded text, so an
        // embedded copy that differs from its file in a key or value fails here too.
        std::string path = std::string(QUARN_SOURCE_DIR) + "/assets/i18n/" + code + ".toml";
        std::string cmd = "python3 " + std::string(QUARN_SOURCE_DIR) + "/tools/toml_entries.py '" + path + "'";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr) << cmd;
        std::string out;
        char buf[4096];
        // The output is read to its end before pclose. Closing the pipe early could make the
        // script fail while writing, and its exit status would no longer tell whether the text was
        // accepted.
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ASSERT_EQ(pclose(p), 0) << code << ": tomllib refused the text";

        std::map<std::string, std::string> ours = entries_of(t.text);
        std::set<std::string> seen;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            if (nl == std::string::npos) nl = out.size();
            std::string line = out.substr(pos, nl - pos);
            pos = nl + 1;
            if (line.empty()) continue;
            // A line is the full key, a tab and the value in hex. Because of the hex, a newline or
            // tab inside a value can't be taken for a separator.
            size_t tab = line.find('\t');
            ASSERT_NE(tab, std::string::npos) << line;
            std::string key = line.substr(0, tab), hex = line.substr(tab + 1);
            ASSERT_NE(hex, "!") << code << " " << key << " is not a string";
            std::string value;
            // Two digits make one byte: "c3b6" becomes 0xC3 0xB6, the letter ö.
            for (size_t i = 0; i + 1 < hex.size(); i += 2) value.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
            seen.insert(key);
            base::Option<base::String> v = parse_translation(t.text, Str(key.data(), key.size()));
            ASSERT_TRUE(v.is_some()) << code << " " << key;
            EXPECT_EQ(S(*v), value) << code << " " << key;
        }
        // The loop above checks that our reader finds what Python listed; this is the other
        // direction. Equal counts then mean equal sets of keys.
        for (const auto& [key, value] : ours) EXPECT_TRUE(seen.count(key)) << code << ": tomllib lacks " << key;
        EXPECT_EQ(seen.size(), ours.size()) << code;
    }
}
