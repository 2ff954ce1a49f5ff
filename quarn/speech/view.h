// The per-line decisions of the speech layout pass: the camera's projection of a head onto the
// screen, the one-time route of a line, its fades and scale, and the arrangement of the labels
// (stacked bubbles, newest subtitles at the bottom).
#pragma once
#include "base/option.h"
#include "base/types.h"
#include "base/vec.h"
#include "quarn/game_api.h"
#include "quarn/speech/board.h"
#include "quarn/speech/layout.h"

namespace quarn {

enum class LineRoute : u8 { Undecided = 0, Bubble = 1, Subtitle = 2, Hidden = 3 };

struct SpeechLabel {
    SpeechBox box;
    u64 start_ms = 0;
    f32 x = 0, y = 0;
    u32 scale_percent = 100;
    f32 alpha = 1;
    u32 colour = 0;
    f32 distance = 0;
    bool bubble = false;
    u8 klass = 0;
};

struct SpeechCamera {
    Vec3 position;
    Vec3 right, forward, up;
    f32 tan_half_fov;  // t of the projection
};

// t from the field of view in degrees: the tangent of half of it, or of 25 degrees when the fov
// is not finite or outside (1, 170).
f32 camera_tan_half_fov(f32 fov_degrees);

struct ScreenSize {
    f32 w, h;
};
// The UI view's size when usable (finite, at least 320 x 240), else 1920 x 1080.
ScreenSize speech_screen_size(f32 w, f32 h);
// clamp(H / 1080, 0.5, 3).
f32 speech_ui_factor(f32 h);

// The anchor's screen point, or none when it is behind the camera or off screen.
struct Projected {
    f32 x, y;
};
Option<Projected> project_anchor(const SpeechCamera& cam, ScreenSize screen, Vec3 anchor);

// The route once decided from the mode (0 auto, 1 bubble, 2 subtitle), the line's placement
// request and class, and whether its ped is visible (on screen, near and in sight).
LineRoute decide_route(u32 mode, u8 placement, u8 klass, bool visible);

// min((now - start) / 150, (end - now) / 400, 1), negative parts as 0.
f32 speech_time_alpha(u64 now_ms, u64 start_ms, u64 end_ms);

// 1 up to 0.8 x the distance limit, falling to 0 at it; 0 when covered or off screen.
f32 bubble_fade_target(f32 distance, f32 max_distance, bool covered, bool on_screen);
// The fade moved toward the target by at most elapsed x 0.004 (at once when no time passed).
f32 step_fade(f32 fade, f32 target, u64 elapsed_ms);

// 1 below 8 m, 0.875 below 16 m, else 0.75.
f32 bubble_distance_factor(f32 distance);

// "{icon} {name}", the icon alone, or the cleaned name.
String line_title(const BoardLine& line);

// The first of labels[0..i) whose box overlaps label i's.
Option<usize> find_label_overlap(const Vec<SpeechLabel>& labels, usize i);

// Bubbles by distance (nearest first, at most 8), each moved up above the earlier ones it
// overlaps (at most 8 moves).
void arrange_bubbles(Vec<SpeechLabel>& bubbles);
// Subtitles: the two of the highest class (earliest first within a class), newest at the bottom
// at 0.82 x H, the other above it.
void arrange_subtitles(Vec<SpeechLabel>& subtitles, f32 screen_h, f32 ui_factor);

}  // namespace quarn
