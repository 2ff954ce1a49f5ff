/*
 * Checks how spoken lines get onto the screen: camera and screen defaults, projection of a world
 * point, the choice between bubble, subtitle and nothing, fades, titles and the layout of labels.
 * The functions are called directly with plain values, and the expected numbers stand in tables or
 * beside the call. Both arrange functions work in place: they reorder the vector they are given,
 * drop labels over a limit and write y, so the tests read the results back by index.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quarn/speech/view.h"

using namespace quarn;

namespace {

SpeechCamera looking_north() {
    // At the origin, looking along +y, x to the right, z up, 50 degrees of field of view.
    return SpeechCamera{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, camera_tan_half_fov(50)};
}

// Leaves the scale at its default, on which the stacking test relies: the heights it expects are
// those of a 40 high box at 100 percent.
SpeechLabel bubble(f32 distance, f32 x, f32 y) {
    SpeechLabel l;
    l.box.width = 100;
    l.box.height = 40;
    l.x = x;
    l.y = y;
    l.distance = distance;
    l.bubble = true;
    return l;
}

}  // namespace

TEST(SpeechView, CameraAndScreenFallBackToDefaults) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    EXPECT_NEAR(camera_tan_half_fov(50), std::tan(25 * M_PI / 180), 1e-6);
    EXPECT_NEAR(camera_tan_half_fov(90), 1.0, 1e-6);
    // NaN, 1 and 170 degrees are refused just like 1e9, and each gives the tangent for 50 degrees,
    // about 0.466.
    for (f32 bad : {nan, 0.5f, 1.0f, 170.0f, 1e9f}) EXPECT_NEAR(camera_tan_half_fov(bad), std::tan(25 * M_PI / 180), 1e-6) << bad;

    // Width and height stand or fall together: 319 by 240 misses only in its width, yet both sides
    // become the default. 320 by 240 is still taken as it is.
    struct { f32 w, h, ew, eh; } sizes[] = {
        {2560, 1440, 2560, 1440}, {320, 240, 320, 240}, {319, 240, 1920, 1080}, {800, 100, 1920, 1080},
        {nan, 1080, 1920, 1080}, {INFINITY, 1080, 1920, 1080},
    };
    for (auto c : sizes) {
        ScreenSize s = speech_screen_size(c.w, c.h);
        EXPECT_EQ(s.w, c.ew);
        EXPECT_EQ(s.h, c.eh);
    }
    // The factor is height over 1080, held between 0.5 and 3: 240 / 1080 is about 0.22 and is
    // raised to 0.5, 10000 / 1080 is about 9.3 and is cut to 3.
    EXPECT_EQ(speech_ui_factor(1080), 1.0f);
    EXPECT_EQ(speech_ui_factor(2160), 2.0f);
    EXPECT_EQ(speech_ui_factor(240), 0.5f);
    EXPECT_EQ(speech_ui_factor(10000), 3.0f);
}

TEST(SpeechView, ProjectionOfTheAnchor) {
    SpeechCamera cam = looking_north();
    ScreenSize screen{1920, 1080};
    Option<Projected> p = project_anchor(cam, screen, {0, 10, 0});
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->x, 960, 1e-3);
    EXPECT_NEAR(p->y, 540, 1e-3);
    // Up and right of the centre: y shrinks, x grows.
    p = project_anchor(cam, screen, {1, 10, 1});
    ASSERT_TRUE(p);
    EXPECT_GT(p->x, 960);
    EXPECT_LT(p->y, 540);
    EXPECT_FALSE(project_anchor(cam, screen, {0, -10, 0})) << "behind the camera";
    EXPECT_FALSE(project_anchor(cam, screen, {0, 0.35f, 0})) << "too close";
    // 50 across at a depth of 10 is a ratio of 5, far past the half-view tangent of about 0.47.
    EXPECT_FALSE(project_anchor(cam, screen, {50, 10, 0})) << "far to the side";
    EXPECT_FALSE(project_anchor(cam, screen, {0, 10, std::numeric_limits<f32>::quiet_NaN()}));
}

TEST(SpeechView, Routes) {
    // Mode 0 follows the placement, while 1 and 2 override it: placement 2 still gives a bubble
    // under mode 1, and placement 1 a subtitle under mode 2. When the line is not visible, class 1
    // falls back to a subtitle under placements 0 and 2, where class 0 is hidden.
    struct { u32 mode; u8 placement, klass; bool visible; LineRoute route; } cases[] = {
        {0, 0, 1, true, LineRoute::Bubble},     {0, 0, 1, false, LineRoute::Subtitle},
        {0, 0, 0, false, LineRoute::Hidden},    {0, 2, 0, true, LineRoute::Subtitle},
        {0, 2, 0, false, LineRoute::Hidden},    {0, 2, 1, false, LineRoute::Subtitle},
        {0, 1, 3, false, LineRoute::Hidden},    {0, 1, 0, true, LineRoute::Bubble},
        {1, 2, 1, true, LineRoute::Bubble},     {1, 0, 2, false, LineRoute::Hidden},
        {2, 1, 0, true, LineRoute::Subtitle},   {2, 1, 0, false, LineRoute::Hidden},
    };
    for (auto c : cases) {
        EXPECT_EQ(decide_route(c.mode, c.placement, c.klass, c.visible), c.route)
            << c.mode << " " << int(c.placement) << " " << int(c.klass) << " " << c.visible;
    }
}

TEST(SpeechView, FadesAndScale) {
    // Half alpha 75 ms after the start fits a linear rise over 150 ms; half alpha 200 ms before
    // 5000 fits a fall over 400 ms.
    EXPECT_EQ(speech_time_alpha(1000, 1000, 5000), 0.0f);
    EXPECT_EQ(speech_time_alpha(1075, 1000, 5000), 0.5f);
    EXPECT_EQ(speech_time_alpha(3000, 1000, 5000), 1.0f);
    EXPECT_EQ(speech_time_alpha(4800, 1000, 5000), 0.5f);
    EXPECT_EQ(speech_time_alpha(6000, 1000, 5000), 0.0f);

    // Full up to 80 percent of the limit, then linear down to zero: with a limit of 30 the fall
    // starts at 24, and 27 gives (30 - 27) / 6 = 0.5. Either flag can force zero at any distance,
    // and so does a NaN distance.
    EXPECT_EQ(bubble_fade_target(10, 30, false, true), 1.0f);
    EXPECT_EQ(bubble_fade_target(24, 30, false, true), 1.0f);
    EXPECT_NEAR(bubble_fade_target(27, 30, false, true), 0.5f, 1e-5);
    EXPECT_EQ(bubble_fade_target(30, 30, false, true), 0.0f);
    EXPECT_EQ(bubble_fade_target(31, 30, false, true), 0.0f);
    EXPECT_EQ(bubble_fade_target(10, 30, true, true), 0.0f);
    EXPECT_EQ(bubble_fade_target(10, 30, false, false), 0.0f);
    EXPECT_EQ(bubble_fade_target(std::numeric_limits<f32>::quiet_NaN(), 30, false, true), 0.0f);

    // An elapsed time of 0 jumps straight to the target. Otherwise 100 ms moves the fade by 0.4,
    // and the step stops at the target: 0.9 + 0.4 ends at 1.
    EXPECT_EQ(step_fade(0, 1, 0), 1.0f);
    EXPECT_NEAR(step_fade(0, 1, 100), 0.4f, 1e-6);
    EXPECT_NEAR(step_fade(1, 0, 100), 0.6f, 1e-6);
    EXPECT_EQ(step_fade(0.9f, 1, 100), 1.0f);

    // The scale of a bubble: distance factor x ui factor x sizes x 20 + 0.5, five percent steps.
    struct { f32 distance, screen_h; u32 percent; } cases[] = {{15, 1080, 90}, {5, 1080, 100}, {20, 2160, 150}};
    for (auto c : cases) {
        f32 scale = speech_ui_factor(c.screen_h) * 1.0f * bubble_distance_factor(c.distance) * 20 + 0.5f;
        EXPECT_EQ(speech_scale_percent(scale), c.percent) << c.distance;
    }
}

TEST(SpeechView, Titles) {
    BoardLine line;
    // An icon alone gets no trailing space; with a speaker, one space joins the two.
    line.icon = 0x2605u;
    EXPECT_EQ(std::string(line_title(line).data(), line_title(line).len()), "\xE2\x98\x85");
    line.speaker = "  Big   Tony ";
    EXPECT_EQ(std::string(line_title(line).data(), line_title(line).len()), "\xE2\x98\x85 Big Tony");
    line.icon.reset();
    // A speaker made of whitespace alone counts as no speaker, so nothing is left for the title.
    line.speaker = "\t \t";
    EXPECT_TRUE(line_title(line).is_empty());
}

TEST(SpeechView, BubblesStackNearestFirst) {
    Vec<SpeechLabel> b;
    b.push(bubble(30, 500, 500));
    b.push(bubble(10, 500, 500));
    b.push(bubble(20, 500, 500));
    arrange_bubbles(b);
    ASSERT_EQ(b.len(), 3u);
    EXPECT_EQ(b[0].distance, 10.0f);
    EXPECT_EQ(b[0].y, 500.0f) << "the nearest stays";
    // Each box is 40 + 12 tall at 100 percent; the next sits 4 above the one below.
    EXPECT_EQ(b[1].y, 500.0f - 52 - 4);
    EXPECT_EQ(b[2].y, 500.0f - 2 * (52 + 4));
    for (usize i = 1; i < b.len(); i++) EXPECT_FALSE(find_label_overlap(b, i));

    Vec<SpeechLabel> many;
    // The boxes stand 1000 apart in x and come in farthest first, with distances 12 down to 1.
    // Only the eight nearest stay, and the NaN label must neither take one of those places nor
    // upset the sort.
    for (int i = 0; i < 12; i++) many.push(bubble(f32(12 - i), f32(i * 1000), 500));
    many.push(bubble(std::numeric_limits<f32>::quiet_NaN(), 0, 0));
    arrange_bubbles(many);
    EXPECT_EQ(many.len(), 8u);
    EXPECT_EQ(many[0].distance, 1.0f);
    EXPECT_EQ(many[7].distance, 8.0f);
}

TEST(SpeechView, SubtitlesNewestAtTheBottom) {
    Vec<SpeechLabel> s;
    auto sub = [](u8 klass, u64 start) {
        SpeechLabel l;
        l.klass = klass;
        l.start_ms = start;
        l.box.height = 50;
        l.scale_percent = 100;
        return l;
    };
    s.push(sub(1, 100));
    s.push(sub(3, 300));
    s.push(sub(1, 50));
    s.push(sub(2, 200));
    // Of four labels two remain. The first sits at 0.82 x 1080 = 885.6, and the next goes up by
    // its own height of 50 plus a gap of 6, to 829.6.
    arrange_subtitles(s, 1080, 1);
    ASSERT_EQ(s.len(), 2u);
    EXPECT_EQ(s[0].start_ms, 300u);
    EXPECT_EQ(s[1].start_ms, 200u);
    EXPECT_NEAR(s[0].y, 0.82f * 1080, 1e-3);
    EXPECT_NEAR(s[1].y, 0.82f * 1080 - (6 + 50), 1e-3);
}
