/*
 * Turns a line's state and the camera into a label's position, strength and size, and keeps labels
 * apart. The per-line functions hold no state, so the caller stores the route and the fade between
 * ticks. The two arrange functions sort and shorten finished lists in place and then set heights,
 * so they have to run after the labels of a tick are collected.
 */
#include "quarn/speech/view.h"

#include "base/math.h"
#include "base/sort.h"
#include "quarn-rt/game_routines.h"

namespace quarn {

namespace {

// The first test rejects NaN; the second rejects both infinities, because infinity minus itself is
// NaN.
bool finite(f32 v) { return v == v && v - v == 0.0f; }
f32 abs_f32(f32 v) { return v < 0 ? -v : v; }
f32 dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

LabelRect rect_of(const SpeechLabel& l) { return label_rect(l.x, l.y, l.scale_percent, l.box, l.bubble); }

// IEEE total order of two floats.
u32 total_key(f32 v) {
    u32 bits = __builtin_bit_cast(u32, v);
    // Flipping negative values and setting the top bit of the others makes a plain unsigned
    // comparison order the floats. An infinite distance sorts behind the finite ones, and even NaN
    // gets a fixed place, which the sort needs.
    return (bits & 0x80000000u) ? ~bits : bits | 0x80000000u;
}

}  // namespace

f32 camera_tan_half_fov(f32 fov_degrees) {
    f32 a = (finite(fov_degrees) && fov_degrees > 1 && fov_degrees < 170) ? fov_degrees * 0.5f * 0.017453292f
                                                                          : 0.4363323f;
    f32 s, c;
    quarn_rt::sin_cos(a, s, c);
    if (abs_f32(c) <= 0.0001f) return 0.4663f;
    return abs_f32(s / c);
}

ScreenSize speech_screen_size(f32 w, f32 h) {
    if (finite(w) && finite(h) && w >= 320 && h >= 240) return {w, h};
    return {1920, 1080};
}

f32 speech_ui_factor(f32 h) {
    f32 u = h / 1080;
    // Written as a negation so that NaN also ends up at 0.5.
    if (!(u >= 0.5f)) return 0.5f;
    return u > 3 ? 3 : u;
}

Option<Projected> project_anchor(const SpeechCamera& cam, ScreenSize screen, Vec3 anchor) {
    Vec3 d{anchor.x - cam.position.x, anchor.y - cam.position.y, anchor.z - cam.position.z};
    f32 depth = dot(d, cam.forward);
    // Keeps the divisor below away from zero and also rejects a NaN depth.
    if (!(depth > 0.35f)) return None;
    f32 t = cam.tan_half_fov;
    f32 x_ndc = dot(d, cam.right) / ((screen.w / screen.h) * t * depth);
    f32 y_ndc = dot(d, cam.up) / (t * depth);
    // The margins let an anchor slightly past the edge keep its label: at 1920 wide, x_ndc 1.05
    // gives x = 1968.
    if (!finite(x_ndc) || !finite(y_ndc) || abs_f32(x_ndc) > 1.05f || abs_f32(y_ndc) > 1.1f) return None;
    return Projected{screen.w * (x_ndc * 0.5f + 0.5f), screen.h * (0.5f - y_ndc * 0.5f)};
}

LineRoute decide_route(u32 mode, u8 placement, u8 klass, bool visible) {
    if (mode == 2 || (mode == 0 && placement == 2)) {
        return (visible || klass > 0) ? LineRoute::Subtitle : LineRoute::Hidden;
    }
    if (mode == 1 || (mode == 0 && placement == 1)) return visible ? LineRoute::Bubble : LineRoute::Hidden;
    // Auto mode without a placement request: a line that cannot be a bubble falls back to a
    // subtitle only above class 0, whereas a forced bubble is hidden whatever its class.
    if (visible) return LineRoute::Bubble;
    return klass > 0 ? LineRoute::Subtitle : LineRoute::Hidden;
}

f32 speech_time_alpha(u64 now_ms, u64 start_ms, u64 end_ms) {
    f32 in = now_ms > start_ms ? f32(now_ms - start_ms) / 150 : 0;
    f32 out = end_ms > now_ms ? f32(end_ms - now_ms) / 400 : 0;
    f32 a = in < out ? in : out;
    return a < 1 ? a : 1;
}

f32 bubble_fade_target(f32 distance, f32 max_distance, bool covered, bool on_screen) {
    if (!(distance <= max_distance) || covered || !on_screen) return 0;
    // With a limit of 20 m the bubble is full up to 16 m, and at 18 m the target is (20 - 18) / 4
    // = 0.5.
    f32 full = 0.8f * max_distance;
    if (distance <= full) return 1;
    return (max_distance - distance) / (max_distance - full);
}

f32 step_fade(f32 fade, f32 target, u64 elapsed_ms) {
    if (elapsed_ms == 0) return target;
    f32 most = f32(elapsed_ms) * 0.004f;
    if (target > fade) return target - fade > most ? fade + most : target;
    return fade - target > most ? fade - most : target;
}

f32 bubble_distance_factor(f32 distance) {
    if (distance < 8) return 1;
    if (distance < 16) return 0.875f;
    return 0.75f;
}

String line_title(const BoardLine& line) {
    String name = clean_speech_text(line.speaker);
    if (!line.icon) return name;
    String out;
    out.push_char(*line.icon);
    if (!name.is_empty()) {
        out.push(' ');
        out.append(name);
    }
    return out;
}

Option<usize> find_label_overlap(const Vec<SpeechLabel>& labels, usize i) {
    LabelRect mine = rect_of(labels[i]);
    for (usize j = 0; j < i; j++) {
        if (labels_overlap(rect_of(labels[j]), mine)) return j;
    }
    return None;
}

void arrange_bubbles(Vec<SpeechLabel>& bubbles) {
    stable_sort(bubbles.span(), [](const SpeechLabel& a, const SpeechLabel& b) {
        return total_key(a.distance) < total_key(b.distance);
    });
    while (bubbles.len() > 8) bubbles.pop();
    for (usize i = 1; i < bubbles.len(); i++) {
        // Moving above one label can run into another earlier one, so the search repeats; the cap
        // bounds the work. Earlier, nearer bubbles stay where they are.
        for (u32 moves = 0; moves < 8; moves++) {
            Option<usize> hit = find_label_overlap(bubbles, i);
            if (!hit) break;
            bubbles[i].y = rect_of(bubbles[*hit]).top - 4;
        }
    }
}

void arrange_subtitles(Vec<SpeechLabel>& subtitles, f32 screen_h, f32 ui_factor) {
    // This order picks which two stay; the second sort below only sets their places, newest first.
    stable_sort(subtitles.span(), [](const SpeechLabel& a, const SpeechLabel& b) {
        if (a.klass != b.klass) return a.klass > b.klass;
        return a.start_ms < b.start_ms;
    });
    while (subtitles.len() > 2) subtitles.pop();
    stable_sort(subtitles.span(), [](const SpeechLabel& a, const SpeechLabel& b) { return a.start_ms > b.start_ms; });
    for (usize i = 0; i < subtitles.len(); i++) {
        if (i == 0) {
            subtitles[i].y = 0.82f * screen_h;
        } else {
            const SpeechLabel& prev = subtitles[i - 1];
            // On a 1080 high screen the first sits at 885.6; if it is 50 high at 100 percent, the
            // second goes to 885.6 - 56 = 829.6.
            subtitles[i].y = prev.y - (ui_factor * 6 + f32(prev.scale_percent) / 100 * prev.box.height);
        }
    }
}

}  // namespace quarn
