// The per-tick layout pass of the drawing mod: every active line's ped projected, probed for
// sight, routed once, faded and scaled into a label; gone peds' lines cleared; bubbles stacked
// and subtitles placed.
#include "base/float_format.h"
#include "base/fmt.h"
#include "base/math.h"
#include "quarn-rt/log.h"
#include "quarn/speech/host.h"

namespace quarn {

using quarn_rt::log_args;

namespace {

// A line is probed again once this long has passed since its last probe; in between, its stored
// sight state is used.
constexpr u64 PROBE_INTERVAL_MS = 400;
// One budget for the whole pass, spent in the order of the board's speakers. A speaker whose probe
// gave a result is not due again for a while, so the budget reaches later speakers on the
// following ticks.
constexpr u32 PROBES_PER_TICK = 2;
constexpr f32 ANCHOR_ABOVE_HEAD = 0.32f;
constexpr f32 PROBE_ABOVE_HEAD = 0.25f;
// A hit within this distance of the probed point counts as reaching the head, so something
// touching the head does not cover it.
constexpr f32 PROBE_NEAR = 0.6f;

f32 length(Vec3 a, Vec3 b) {
    f32 dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return sqrt_f32(dx * dx + dy * dy + dz * dz);
}

Str route_name(LineRoute r) {
    switch (r) {
        case LineRoute::Bubble: return "Bubble";
        case LineRoute::Subtitle: return "Subtitle";
        case LineRoute::Hidden: return "Hidden";
        case LineRoute::Undecided: break;
    }
    return "Undecided";
}

Str sight_name(SightState s) {
    switch (s) {
        case SightState::InSight: return "Some(true)";
        case SightState::Covered: return "Some(false)";
        case SightState::Unknown: break;
    }
    return "None";
}

// None when the game gives no position or no rotation. The pass then goes on without a projection:
// nothing is on screen and the distance is infinite, so a line routed on such a tick counts as not
// visible.
Option<SpeechCamera> read_camera(const SpeechGame& g) {
    Option<Vec3> pos = g.camera_position();
    Option<Vec3> rot = g.camera_rotation();
    if (!pos || !rot) return None;
    quarn_rt::Rotation3 m = quarn_rt::rotation_from_euler(rot->x, rot->y, rot->z);
    SpeechCamera c;
    c.position = *pos;
    c.right = Vec3{m.m[0], m.m[1], m.m[2]};
    c.forward = Vec3{m.m[3], m.m[4], m.m[5]};
    c.up = Vec3{m.m[6], m.m[7], m.m[8]};
    c.tan_half_fov = camera_tan_half_fov(g.camera_fov());
    return c;
}

// One probe from the camera to just above the head; the sight state after it.
SightState probe_sight(const SpeechGame& g, const SpeechCamera& cam, PedKey ped, Vec3 head, Option<EntityRef> ignore,
                       SightState before) {
    Vec3 to{head.x, head.y, head.z + PROBE_ABOVE_HEAD};
    Res<Option<ProbeHit>> r = g.probe(cam.position, to, ignore);
    // A failed probe keeps the earlier state. A line that was Unknown stays Unknown and is
    // therefore due again on the next tick, without waiting for the interval.
    if (r.is_err()) return before;
    const Option<ProbeHit>& hit = r.value();
    if (!hit || length(hit->position, to) <= PROBE_NEAR) return SightState::InSight;
    if (hit->entity) {
        Option<EntityRef> vehicle = g.ped_vehicle(ped);
        // A ped's own vehicle does not cover it. Address and handle must both match, so another
        // entity that shares just one of them still counts as cover.
        if (vehicle && vehicle->address == hit->entity->address && vehicle->handle == hit->entity->handle)
            return SightState::InSight;
    }
    return SightState::Covered;
}

// The game's help text for a line the movie cannot draw, once per line, after the movie failed.
void help_fallback(ActiveLine& a, const SpeechGame& g, u64 now_ms) {
    // The flag takes what show_help reports, so a help text that was not shown is tried again on
    // the next tick.
    if (a.help_shown) return;
    String name = clean_speech_text(a.line.speaker);
    String text = clean_speech_text(a.line.text);
    String shown = name.is_empty() ? move(text) : format("{}: {}", name, text);
    // The comparison keeps the unsigned subtraction from wrapping once the end has passed; the
    // time left is then capped to 32 bits.
    u64 left = a.end_ms > now_ms ? a.end_ms - now_ms : 0;
    if (left > 0xFFFFFFFFull) left = 0xFFFFFFFFull;
    quarn_rt::HelpShown r = g.show_help(shown, left);
    a.help_shown = r.shown;
    a.help_id = r.id;
}

// A label of the line: its box laid out `width` wide in at most `lines` lines.
SpeechLabel line_label(const ActiveLine& a, f32 width, u32 lines, f32 x, f32 y, f32 scale, f32 alpha, f32 distance,
                       bool bubble) {
    SpeechLabel l;
    l.box = layout_speech_box(line_title(a.line), clean_speech_text(a.line.text), width, lines);
    l.start_ms = a.start_ms;
    l.x = x;
    l.y = y;
    l.scale_percent = speech_scale_percent(scale);
    l.alpha = alpha;
    l.colour = a.line.colour;
    l.distance = distance;
    l.bubble = bubble;
    l.klass = a.line.klass;
    return l;
}

}  // namespace

Vec<SpeechLabel> speech_layout_pass(SpeechBoard& board, const SpeechConfig& c, const SpeechGame& g,
                                    bool movie_usable, u64 now_ms) {
    SpeechDrawing& d = board.drawing;
    Option<SpeechCamera> cam = read_camera(g);
    ScreenSize screen{1920, 1080};
    if (Option<quarn_rt::ViewSize> v = g.screen()) screen = speech_screen_size(v->width, v->height);
    else screen = speech_screen_size(0, 0);
    f32 u = speech_ui_factor(screen.h);
    Option<EntityRef> ignore = g.probe_ignore();
    // step_fade moves 0.004 per millisecond, so 250 ms already covers a whole fade from 0 to 1;
    // capping a long pause at 1000 ms changes no fade.
    u64 elapsed = board.step_elapsed_ms < 1000 ? board.step_elapsed_ms : 1000;
    u32 probes = PROBES_PER_TICK;
    // Peds found gone are collected here and their lines taken out after the loop, because the
    // loop holds references into the speakers it is walking.
    Vec<PedKey> gone;
    Vec<SpeechLabel> bubbles, subtitles;

    for (Speaker& sp : board.speakers) {
        if (!sp.active) continue;
        ActiveLine& a = *sp.active;
        PedKey ped = a.line.ped;
        if (!g.ped_live(ped)) {
            gone.push(ped);
            continue;
        }
        Option<Vec3> head = g.head(ped);
        // Without a head position the line sits out this tick, and its route, fade and sight keep
        // their values.
        if (!head) continue;
        Vec3 anchor{head->x, head->y, head->z + ANCHOR_ABOVE_HEAD};
        Projected at{0, 0};
        bool on_screen = false;
        if (cam) {
            if (Option<Projected> p = project_anchor(*cam, screen, anchor)) {
                at = *p;
                on_screen = true;
            }
        }
        f32 distance = cam ? length(*head, cam->position) : __builtin_inff();
        bool near = distance <= c.distance;

        if (on_screen && near) {
            // The comparison with the last probe time comes before the subtraction: a clock that
            // went back makes the line due at once instead of wrapping to a huge interval.
            bool due = a.sight == SightState::Unknown || !a.last_probe_ms || now_ms < *a.last_probe_ms ||
                       now_ms - *a.last_probe_ms >= PROBE_INTERVAL_MS;
            if (due && probes > 0) {
                probes--;
                a.last_probe_ms = now_ms;
                SightState before = a.sight;
                a.sight = probe_sight(g, *cam, ped, *head, ignore, before);
                // Misses count the covered results since the last clear one and stop at 255.
                if (a.sight == SightState::InSight) a.misses = 0;
                else if (a.sight == SightState::Covered && a.misses < 255) a.misses++;
                if (before != SightState::Unknown && before != a.sight && speech_log_allowed(board))
                    log_args("speech: ped {:#x} {}", ped.address,
                             a.sight == SightState::InSight ? Str("back in sight") : Str("out of sight (covered)"));
            } else if (due && a.sight == SightState::Unknown && LineRoute(a.route) == LineRoute::Undecided) {
                // Routing now would read the Unknown sight as not visible and fix a route that the
                // line keeps for the rest of its life.
                continue;  // its first probe waits for the next tick
            }
        }

        // Decided once and then kept. A line that is off screen or too far gets here without a
        // probe and counts as not visible: in auto mode with no placement request, class 1 becomes
        // a subtitle and class 0 stays hidden even if the ped walks into view later.
        if (LineRoute(a.route) == LineRoute::Undecided) {
            bool visible = on_screen && near && a.sight == SightState::InSight;
            LineRoute r = decide_route(c.mode, a.line.placement, a.line.klass, visible);
            a.route = u8(r);
            if (speech_log_allowed(board))
                log_args("speech: ped {:#x} line shown as {} ({:.1} m, on screen {}, line of sight {})", ped.address,
                         route_name(r), distance, on_screen, sight_name(a.sight));
        }

        f32 time_alpha = speech_time_alpha(now_ms, a.start_ms, a.end_ms);
        f32 size = a.line.size * c.size;
        LineRoute route = LineRoute(a.route);
        if (route == LineRoute::Bubble) {
            if (!movie_usable) {
                if (d.movie_failed) help_fallback(a, g, now_ms);
                continue;
            }
            f32 target = bubble_fade_target(distance, c.distance, a.sight == SightState::Covered, on_screen);
            // Stepped before the off-screen exit, so a bubble that leaves the screen loses its
            // fade there and climbs back gradually when it returns.
            a.fade = step_fade(a.fade, target, elapsed);
            if (!on_screen) {
                d.stats.off_screen++;
                continue;
            }
            f32 alpha = time_alpha * a.fade;
            // Too faint to draw, so no box is laid out. The statistics name one reason, cover
            // before distance.
            if (alpha < 0.02f) {
                if (a.sight == SightState::Covered) d.stats.covered++;
                else if (near) d.stats.fading++;
                else d.stats.far++;
                continue;
            }
            // The factor 20 and the added half round the scale to steps of 5 percent. With u and
            // size 1 at 10 m this is 0.875 x 20 + 0.5 = 18, which gives 90 percent.
            f32 scale = u * size * bubble_distance_factor(distance) * 20 + 0.5f;
            bubbles.push(line_label(a, 360, 4, at.x, at.y, scale, alpha, distance, true));
        } else if (route == LineRoute::Subtitle) {
            if (!movie_usable) {
                if (d.movie_failed) help_fallback(a, g, now_ms);
                continue;
            }
            // Its y is set when the subtitles are placed.
            subtitles.push(line_label(a, 900, 2, screen.w * 0.5f, 0, u * size * 20 + 0.5f, time_alpha, distance, false));
        }
    }

    for (PedKey ped : gone) {
        // Taking the line hands over its help id, which is needed to remove a help text that would
        // otherwise outlive its ped.
        Option<ActiveLine> taken = take_speaker_line(board, ped, now_ms);
        if (taken && taken->help_shown) g.remove_help(taken->help_id);
    }
    arrange_bubbles(bubbles);
    arrange_subtitles(subtitles, screen.h, u);
    for (SpeechLabel& l : subtitles) bubbles.push(move(l));
    return bubbles;
}

}  // namespace quarn
