// The JSON chunk parser: grammar table, strings and escapes, numbers, depth, trailing filler,
// and the lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include <cmath>
#include <cstdlib>
#include <string>

#include "quarn/glb/json.h"

using namespace base;
using namespace quarn;

namespace {

// The tree's strings are slices of the text, so each text is kept for the whole test run.
Result<JsonTree, GlbError> parse(const std::string& text) {
    // A deque leaves its elements where they are when it grows at the end. In a vector, growth
    // would move the strings, and slices into short ones stored inside the string object would
    // dangle.
    static std::deque<std::string> kept;
    const std::string& s = kept.emplace_back(text);
    return parse_glb_json(Bytes(reinterpret_cast<const u8*>(s.data()), s.size()));
}

// Copies by length, so a NUL inside a decoded string survives into the comparison.
std::string str(Str s) { return std::string(s.ptr, s.len); }

TEST(Json, GrammarTable) {
    struct Case { std::string text; bool ok; };
    // Numbers are read more loosely than the JSON standard has it, as 007 passes. After the value,
    // spaces and NULs may alternate, but a newline behind a NUL is refused. The last two strings
    // hold a lead byte without its follower and an encoded surrogate, neither of which is valid
    // UTF-8. Rows with an explicit length do so to keep their NUL bytes.
    const Case cases[] = {
        {"[]", true}, {"[ \t\r\n]", true}, {"{}", true}, {"{ }", true},
        {"[1,]", false}, {"[,1]", false}, {"{\"a\":1,}", false}, {"{,}", false},
        {"[1 2]", false}, {"{\"a\" 1}", false}, {"{1:2}", false}, {"{\"a\":}", false},
        {"-", false}, {"1.", false}, {".5", false}, {"1e", false}, {"1e+", false}, {"1E-", false},
        {"-0", true}, {"007", true}, {"1E+2", true}, {"2.5e-3", true}, {"-", false}, {"--1", false},
        {"+1", false}, {"t", false}, {"r", false}, {"u", false}, {"tru", false}, {"nul", false},
        {"true", true}, {"false", true}, {"null", true}, {"truex", false}, {"[truex]", false},
        {"[true,false,null]", true}, {"{} \0\0 ", true}, {std::string("{}\0\n", 4), false},
        {std::string("{} \0 \0", 6), true}, {"{}\t", true}, {"{}x", false}, {"", false}, {"   ", false},
        {"[\"a\tb\"]", false}, {"[\"a\\tb\"]", true}, {"\"\\x\"", false}, {"\"\\u12\"", false},
        {"\"\\u12G4\"", false}, {"\"abc", false}, {"\"\\", false}, {"[1,[2,[3]]]", true},
        {"{\"a\":{\"b\":[]}}", true}, {"[1]]", false}, {"\"\xC3\"", false}, {"\"\xED\xA0\x80\"", false},
    };
    for (const Case& c : cases) {
        auto r = parse(c.text);
        EXPECT_EQ(r.is_ok(), c.ok) << "'" << c.text << "'";
        if (!r.is_ok()) EXPECT_EQ(r.error(), GlbError::InvalidJson);
    }
}

TEST(Json, DepthLimitCountsArraysAndObjectsTogether) {
    EXPECT_TRUE(parse(std::string(64, '[') + std::string(64, ']')).is_ok());
    EXPECT_FALSE(parse(std::string(65, '[') + std::string(65, ']')).is_ok());
    // Each of the 32 rounds opens an object and an array, 64 levels in all. The 1 in the middle
    // adds no level, but one more bracket around it makes 65.
    std::string mixed;
    for (int i = 0; i < 32; i++) mixed += "{\"k\":[";
    std::string close;
    for (int i = 0; i < 32; i++) close += "]}";
    EXPECT_TRUE(parse(mixed + "1" + close).is_ok());
    EXPECT_FALSE(parse("[" + mixed + "1" + close + "]").is_ok());
}

TEST(Json, ValueCountIsBounded) {
    // A flat array of tiny values: at the limit it parses, one value more is refused as too large
    // instead of growing the tree without bound.
    auto array_of = [](u64 values) {
        // The array counts as a value itself, so the loop starts at 1 and writes one zero fewer
        // than asked: array_of(3) is [0,0].
        std::string s = "[";
        for (u64 i = 1; i < values; i++) s += i == 1 ? "0" : ",0";
        return s + "]";
    };
    EXPECT_TRUE(parse(array_of(JSON_MAX_VALUES)).is_ok());
    auto r = parse(array_of(JSON_MAX_VALUES + 1));
    ASSERT_TRUE(r.is_err());
    // A separate code from InvalidJson, because the text is well formed and only its size is
    // refused.
    EXPECT_EQ(r.error(), GlbError::JsonTooLarge);
}

TEST(Json, StringsAndEscapes) {
    struct Case { const char* text; std::string value; };
    const Case cases[] = {
        {"\"\\ud83d\\ude00\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate pair stays two U+FFFD
        {"\"\\u00e9\"", "\xC3\xA9"},
        {"\"\\u20AC\"", "\xE2\x82\xAC"},
        {"\"\\u0000\"", std::string("\0", 1)},
        {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "\"/\\\b\f\n\r\t"},
        {"\"h\xC3\xA9llo\"", "h\xC3\xA9llo"},
        {"\"\"", ""},
    };
    for (const Case& c : cases) {
        auto r = parse(c.text);
        ASSERT_TRUE(r.is_ok()) << c.text;
        ASSERT_TRUE(r->is_string());
        EXPECT_EQ(str(r->as_string()), c.value) << c.text;
    }
}

TEST(Json, NumbersAreCorrectlyRoundedLikeStrtod) {
    // The edges of double: 1e309 overflows to infinity, 4.9e-324 is the smallest positive value,
    // and the number after it lies just above half of that and must round up, not to zero.
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one,
    // 9007199254740992.
    const char* cases[] = {"0", "-0", "007", "1E+2", "0.1", "3.141592653589793238462643383279",
                           "1e308", "1e309", "-1e400", "4.9e-324", "2.4703282292062328e-324",
                           "123456789012345678901234567890e-10", "9007199254740993"};
    for (const char* c : cases) {
        auto r = parse(c);
        ASSERT_TRUE(r.is_ok()) << c;
        ASSERT_TRUE(r->is_number());
        double want = std::strtod(c, nullptr);
        // Needed because -0 == 0 holds, so the comparison below would miss a lost sign.
        EXPECT_EQ(std::signbit(r->as_number()), std::signbit(want)) << c;
        EXPECT_EQ(r->as_number(), want) << c;
    }
}

// Digits gathered straight into an integer, the fast path and the exact fallback agree with
// strtod on the forms exporters write: %.17g and %.9g of random values, fixed notation with
// leading zeros, 19 and 20 significant digits, trailing zeros, exponents in both cases.
TEST(Json, RandomNumbersMatchStrtod) {
    // A fixed seed gives the same numbers on each run, so that a failure can be repeated.
    std::mt19937_64 rng(11);
    const char* forms[] = {"%.17g", "%.9g", "%.20f", "%.3e", "%.18E", "%.25g", "%.1f"};
    std::string doc = "[";
    std::vector<std::string> texts;
    for (int i = 0; i < 20000; i++) {
        // The shift leaves 53 random bits, as many as a double holds, so the division gives an
        // exact value from 0 up to but not including 1. It is then scaled by a power of two from
        // -60 to 19.
        double v = std::ldexp(double(rng() >> 11) / double(1ull << 53), int(rng() % 80) - 60);
        if (i % 3 == 0) v = -v;
        char text[64];
        std::snprintf(text, sizeof text, forms[i % 7], v);
        texts.push_back(text);
        doc += (i ? "," : "") + texts.back();
    }
    for (const char* t : {"1234567890123456789", "12345678901234567890", "0.00000000000000000001234567890123456789",
                          "1.50000000000000000000", "9007199254740993", "-9007199254740995.0", "1e-400", "-0.0e5",
                          "100000000000000000000000", "0.3", "7.2057594037927933e-1"}) {
        texts.push_back(t);
        doc += std::string(",") + t;
    }
    auto r = parse(doc + "]");
    ASSERT_TRUE(r.is_ok());
    // The indices of texts and items must line up before the loop reads both.
    ASSERT_EQ(r->items().len, texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        double want = std::strtod(texts[i].c_str(), nullptr);
        double got = r->items().ptr[i].as_number();
        // Compares bits, so that 0 and -0 differ.
        EXPECT_TRUE(std::memcmp(&want, &got, 8) == 0) << texts[i];
    }
}

TEST(Json, ObjectsKeepOrderAndDuplicates) {
    auto r = parse("{\"a\": 1, \"b\": [true, null, \"x\"], \"a\": 2}");
    ASSERT_TRUE(r.is_ok());
    // Both "a" members are kept in the tree; it is the lookup that settles on the first.
    ASSERT_EQ(r->members().len, 3u);
    EXPECT_EQ(json_get(*r, "a")->as_number(), 1.0);  // the first of duplicates
    const JsonValue* b = json_get(*r, "b");
    ASSERT_EQ(json_len(b), 3u);
    EXPECT_TRUE(json_at(b, 0)->as_bool());
    EXPECT_TRUE(json_at(b, 1)->is_null());
    EXPECT_EQ(str(json_at(b, 2)->as_string()), "x");
    // Reading past the end gives null, and json_get takes null in turn, so lookups can be chained
    // without a check at each step.
    EXPECT_EQ(json_at(b, 3), nullptr);
    EXPECT_EQ(json_get(*r, "c"), nullptr);
    EXPECT_EQ(json_get(b, "a"), nullptr);  // not an object
    EXPECT_EQ(json_get(nullptr, "a"), nullptr);
}

TEST(Json, VectorsAndIndices) {
    auto r = parse("{\"v\": [1, \"s\", 3], \"two\": [1, 2], \"four\": [1, 2, 3, 4, 5], \"big\": [1e300, 0, 0]}");
    ASSERT_TRUE(r.is_ok());
    const f32 zero3[3] = {0, 0, 0};
    f32 out[3];
    json_vec3_or(json_get(*r, "v"), zero3, out);
    // The string in the middle gives 0 for its own place and leaves its neighbours alone.
    EXPECT_EQ(out[0], 1.0f); EXPECT_EQ(out[1], 0.0f); EXPECT_EQ(out[2], 3.0f);
    const f32 def3[3] = {7, 8, 9};
    json_vec3_or(json_get(*r, "two"), def3, out);
    // Two entries are too few for three, so the whole default is used and the 1 and 2 are not
    // mixed in.
    EXPECT_EQ(out[0], 7.0f); EXPECT_EQ(out[1], 8.0f); EXPECT_EQ(out[2], 9.0f);
    json_vec3_or(json_get(*r, "big"), zero3, out);
    // 1e300 is a finite double but too large for a float, so the result is infinite and has to be
    // caught by whoever uses it.
    EXPECT_TRUE(std::isinf(out[0]));
    const f32 def4[4] = {0, 0, 0, 1};
    f32 out4[4];
    json_vec4_or(json_get(*r, "four"), def4, out4);
    // The fifth entry is ignored; extra entries do no harm, unlike missing ones.
    EXPECT_EQ(out4[3], 4.0f);

    struct Case { const char* text; bool some; u64 value; };
    // Fractions are cut off, so 2.9 gives 2. Numbers too large for 64 bits stop at the largest
    // u64, and 18446744073709551616 is 2^64, the first of them. Negative numbers and values of
    // other types give none, but -0 counts as 0.
    const Case cases[] = {
        {"2.9", true, 2}, {"0", true, 0}, {"-0", true, 0}, {"-1", false, 0}, {"1e30", true, ~u64(0)},
        {"18446744073709551616", true, ~u64(0)}, {"\"3\"", false, 0}, {"true", false, 0}, {"null", false, 0},
        {"4294967296", true, 4294967296ull},
    };
    for (const Case& c : cases) {
        auto v = parse(c.text);
        ASSERT_TRUE(v.is_ok()) << c.text;
        Option<u64> i = json_index(&*v);
        EXPECT_EQ(i.is_some(), c.some) << c.text;
        if (c.some && i) EXPECT_EQ(*i, c.value) << c.text;
    }
    // A missing member can be passed straight on and reads as no index.
    EXPECT_TRUE(json_index(nullptr).is_none());
}

}  // namespace
