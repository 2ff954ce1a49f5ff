/*
 * Checks format's width, fill, base and escape handling, output into a fixed buffer, and UTF-8
 * validation, repair and cutting, each against literal expected text.
 */
#include <gtest/gtest.h>

#include "base/fmt.h"
#include "base/utf8.h"

using namespace base;

static std::string s(const String& x) { return std::string(x.data(), x.len()); }

TEST(Fmt, Specs) {
    EXPECT_EQ(s(format("[{:>6}.{:03}]", 61u, 4u)), "[    61.004]");
    EXPECT_EQ(s(format("{} {} {}", -5, true, Str("x"))), "-5 true x");
    EXPECT_EQ(s(format("{:#x} {:08X} {:x}", 255u, 0xBEEFu, 0u)), "0xff 0000BEEF 0");
    EXPECT_EQ(s(format("{:<4}|{:>4}", "ab", "cd")), "ab  |  cd");
    // Doubled braces print as single ones, and a placeholder with no argument left stays in the
    // text.
    EXPECT_EQ(s(format("{{}} {} {}", 1)), "{} 1 {}");
    // The width of 10 includes the 0x prefix, leaving eight digits.
    EXPECT_EQ(s(format("{:#010x}", 0x1234u)), "0x00001234");
}

// Ten characters are offered to eight bytes: seven are kept and the rest dropped.
TEST(Fmt, FixedBufferKeepsRoomForNul) {
    char buf[8];
    FixedBufOut out(buf, sizeof buf);
    fmt_to(out, "{}{}", "abcd", "efghij");
    EXPECT_EQ(out.len(), 7u);
    EXPECT_EQ(std::string(buf, 7), "abcdefg");
}

TEST(Utf8, ValidityAndLossyDecoding) {
    struct Case { std::string in; bool valid; std::string lossy; } cases[] = {
        {"plain", true, "plain"},
        {"\xC3\xA9t\xC3\xA9", true, "\xC3\xA9t\xC3\xA9"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"\xC0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE2\x82", false, "\xEF\xBF\xBD"},                     // truncated
    };
    for (auto& c : cases) {
        Bytes b(reinterpret_cast<const u8*>(c.in.data()), c.in.size());
        EXPECT_EQ(utf8_valid(b), c.valid) << c.in;
        EXPECT_EQ(s(utf8_lossy(b)), c.lossy) << c.in;
    }
    // Byte 2 falls inside the two-byte character, so the cut moves back to 1.
    EXPECT_EQ(utf8_cut(Str("a\xC3\xA9"), 2).len, 1u);
}
