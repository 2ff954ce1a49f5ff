/*
 * Checks how speech text is measured and fitted into a box before it is drawn. Widths come from a
 * glyph table in font units, cleaning prepares the raw text, and layout_speech_box wraps it,
 * shortens the title and works out the size. Scale and label rectangles then turn that size into
 * screen space. Expected sizes are mostly recomputed from text_width, so they follow the table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quarn/speech/layout.h"

using namespace quarn;

namespace {
std::string s(const String& v) { return std::string(v.data(), v.len()); }
// Turns font units into pixels for body text: 2048 units make 20 px, so an "M" of 1767 units is
// about 17.3 px wide. Titles are measured with 17 and the bold widths instead.
f32 px20(const std::string& t) { return text_width(Str(t.data(), t.size()), false) * 20 / 2048; }
}  // namespace

TEST(SpeechGlyphs, TableHasTheFontsWidthsInOrder) {
    // Strictly rising code points also rule out two entries for the same character.
    for (usize i = 1; i < SPEECH_GLYPH_COUNT; i++) EXPECT_LT(SPEECH_FONT_GLYPHS[i - 1].cp, SPEECH_FONT_GLYPHS[i].cp);
    struct { u32 cp; u16 regular, bold; } known[] = {{' ', 651, 713}, {'?', 1087, 1188}, {'a', 1255, 1382}, {'M', 1767, 2038}};
    for (auto k : known) {
        const SpeechGlyph* g = speech_glyph(k.cp);
        ASSERT_NE(g, nullptr) << k.cp;
        EXPECT_EQ(g->regular, k.regular) << k.cp;
        EXPECT_EQ(g->bold, k.bold) << k.cp;
    }
    for (u32 icon : SPEECH_ICONS) EXPECT_NE(speech_glyph(icon), nullptr) << icon;
    EXPECT_NE(speech_glyph(0x2026), nullptr);
    EXPECT_EQ(speech_glyph(0x7F), nullptr);
    EXPECT_EQ(speech_glyph(0x20AC), nullptr);
}

TEST(SpeechText, WidthCountsMissingGlyphsAsQuestionMarks) {
    EXPECT_EQ(text_width("aM", false), 1255.0f + 1767.0f);
    EXPECT_EQ(text_width("aM", true), 1382.0f + 2038.0f);
    // The font has no euro sign, so it is given the 1087 units of "?", the character that cleaning
    // puts in its place.
    EXPECT_EQ(text_width("\xE2\x82\xAC", false), 1087.0f);  // the euro sign
    EXPECT_EQ(text_width("", false), 0.0f);
}

TEST(SpeechText, CleaningFoldsWhiteSpaceAndReplacesMissingCharacters) {
    struct { const char* in; const char* out; } cases[] = {
        {"  hello \t\n world  ", "hello world"},
        {"\xC2\xA0" "a\xE2\x80\x83" "b\xE3\x80\x80", "a b"},  // no-break, em and ideographic spaces
        {"price \xE2\x82\xAC" "5", "price ?5"},
        {"caf\xC3\xA9 \xE2\x98\x85", "caf\xC3\xA9 \xE2\x98\x85"},
        {"\t \t", ""},
        {"bad \xFF byte", "bad ? byte"},
    };
    for (auto c : cases) EXPECT_EQ(s(clean_speech_text(c.in)), c.out) << c.in;
}

// Wrapping has the maximum width less 20 px to work with, 340 of 360 here. The box is the widest
// line plus 24 px, but at least 64.
TEST(SpeechLayout, BoxSizesFollowTheWidestLineAndTitle) {
    SpeechBox box = layout_speech_box("", "Hi", 360, 4);
    EXPECT_EQ(s(box.text), "Hi");
    EXPECT_EQ(box.lines, 1u);
    EXPECT_EQ(box.width, 64.0f);  // narrow text: 40 + 20 + 4
    // One line needs 20 x 1.17 + 24 = 47.4, rounded up to 48. Two lines with a title need 46.8 +
    // 22 + 24 = 92.8, so 93.
    EXPECT_EQ(box.height, std::ceil(20 * 1.17f + 24));
    EXPECT_EQ(box.title_height, 0.0f);

    std::string words = "The quick brown fox jumps over the lazy dog";
    box = layout_speech_box("Name", Str(words.data(), words.size()), 360, 4);
    EXPECT_EQ(box.lines, 2u);
    EXPECT_EQ(box.title_height, 22.0f);
    EXPECT_EQ(box.height, std::ceil(2 * 20 * 1.17f + 22 + 24));
    std::string text = s(box.text);
    size_t cr = text.find('\r');
    ASSERT_NE(cr, std::string::npos);
    std::string first = text.substr(0, cr), second = text.substr(cr + 1);
    EXPECT_EQ(first + " " + second, words) << "wrapping breaks at a space";
    EXPECT_LE(px20(first), 340.0f);
    // Adding the next word to the first line would pass the limit, so the break isn't made earlier
    // than needed.
    EXPECT_GT(px20(first + " " + second.substr(0, second.find(' '))), 340.0f) << "each line holds as much as fits";
    EXPECT_EQ(box.width, std::ceil(std::max(px20(first), px20(second)) + 24));

    SpeechBox empty = layout_speech_box("", "", 360, 4);
    EXPECT_EQ(empty.lines, 1u);
    EXPECT_EQ(s(empty.text), "");
}

TEST(SpeechLayout, LongWordsBreakByCharacterAndExtraLinesEndInAnEllipsis) {
    // At about 17.3 px each, no more than 19 of these fit in 340 px, so 50 need at least three
    // lines and can still stay within the four allowed.
    std::string word(50, 'M');
    SpeechBox box = layout_speech_box("", Str(word.data(), word.size()), 360, 4);
    EXPECT_GT(box.lines, 1u);
    std::string joined;
    for (char c : s(box.text)) {
        if (c != '\r') joined.push_back(c);
    }
    EXPECT_EQ(joined, word) << "nothing is lost when the word fits in the lines";
    size_t start = 0;
    std::string text = s(box.text);
    while (start <= text.size()) {
        size_t end = text.find('\r', start);
        if (end == std::string::npos) end = text.size();
        EXPECT_LE(px20(text.substr(start, end - start)), 340.0f);
        // Steps over the CR. After the last line this goes one past the size and ends the loop.
        start = end + 1;
    }

    std::string many;
    for (int i = 0; i < 40; i++) many += "word" + std::to_string(i) + " ";
    box = layout_speech_box("", Str(many.data(), many.size()), 360, 4);
    EXPECT_EQ(box.lines, 4u);
    text = s(box.text);
    ASSERT_GE(text.size(), 3u);
    // The ellipsis takes three bytes in UTF-8, so the character before it is the fourth from the
    // end, as checked below.
    EXPECT_EQ(text.substr(text.size() - 3), "\xE2\x80\xA6");
    std::string last = text.substr(text.rfind('\r') + 1);
    EXPECT_LE(px20(last), 340.0f);
    EXPECT_NE(last[last.size() - 4], ' ') << "no white space before the ellipsis";
}

TEST(SpeechLayout, TitleIsShortenedToTheBoxOrDropped) {
    std::string title(60, 'W');
    SpeechBox box = layout_speech_box(Str(title.data(), title.size()), "x", 360, 4);
    EXPECT_FALSE(box.title.is_empty());
    EXPECT_LE(text_width(box.title, true) * 17 / 2048, 340.0f);
    EXPECT_LT(box.title.len(), title.size());
    EXPECT_EQ(box.width, std::ceil(text_width(box.title, true) * 17 / 2048 + 24));
    // A box too narrow for even one character has no title.
    box = layout_speech_box("W", "x", 20, 4);
    EXPECT_TRUE(box.title.is_empty());
    EXPECT_EQ(box.title_height, 0.0f);
}

// The scale is cut to a whole number, multiplied by 5 and held between 25 and 400: 18 gives 90,
// 79.9 gives 79 x 5 = 395, and 4.9 gives 20, raised to 25. NaN ends at the lower limit.
TEST(SpeechLayout, ScalePercentSaturatesBeforeTheClamp) {
    const f32 inf = std::numeric_limits<f32>::infinity();
    struct { f32 scale; u32 percent; } cases[] = {
        {20 * 0.875f + 0.5f, 90}, {20.5f, 100}, {2 * 0.75f * 20 + 0.5f, 150},
        {4.9f, 25}, {-3, 25}, {79.9f, 395}, {80, 400}, {1e30f, 400}, {inf, 400}, {-inf, 25},
        {std::numeric_limits<f32>::quiet_NaN(), 25},
    };
    for (auto c : cases) EXPECT_EQ(speech_scale_percent(c.scale), c.percent) << c.scale;
}

TEST(SpeechLayout, LabelRectsOverlapOnlyWhenBothAxesCross) {
    SpeechBox box;
    box.width = 100;
    box.height = 50;
    // The point given is the middle of the bottom edge: 100 wide around 500 is 450 to 550. A
    // bubble adds 12 to the height, so the top is 300 - 50 - 12 = 238.
    LabelRect a = label_rect(500, 300, 100, box, true);
    EXPECT_EQ(a.left, 450.0f);
    EXPECT_EQ(a.right, 550.0f);
    EXPECT_EQ(a.top, 238.0f);
    EXPECT_EQ(a.bottom, 300.0f);
    EXPECT_EQ(label_rect(500, 300, 200, box, false).top, 200.0f);
    EXPECT_TRUE(labels_overlap(a, label_rect(520, 280, 100, box, true)));
    EXPECT_FALSE(labels_overlap(a, label_rect(600, 300, 100, box, true))) << "touching edges do not overlap";
    // The second label's bottom edge lies exactly on the first one's top, 238, which counts as
    // touching. One pixel lower they cross.
    EXPECT_FALSE(labels_overlap(a, label_rect(500, 238, 100, box, true)));
    EXPECT_TRUE(labels_overlap(a, label_rect(500, 239, 100, box, true)));
}
