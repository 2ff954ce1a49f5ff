/*
 * Runs the speech work of a tick: it settles whether this mod draws, ages the board's lines and
 * turns what is left into one text frame for a UI movie. speech_phase_run drives the rest, and its
 * early returns decide how far a tick gets. State kept between ticks lives in
 * SpeechBoard::drawing: last_frame stops an unchanged frame from being sent twice, and
 * movie_failed stops further attempts at a movie. speech_unload belongs after the last tick, since
 * a later speech_phase_run could acquire a movie again.
 */
#include "quarn/speech/host.h"

#include "base/float_format.h"
#include "base/fmt.h"
#include "quarn-rt/log.h"
#include "quarn/pad_menu.h"

namespace quarn {

using quarn_rt::BusExportInfo;
using quarn_rt::log_args;
using quarn_rt::log_line;
using quarn_rt::MovieCallError;
using quarn_rt::MovieHandle;
using quarn_rt::MovieValue;
using quarn_rt::MovieValueKind;

namespace {

constexpr u8 EXPORT_KIND_SPEECH = 5;

void send_empty(SpeechBoard& b, const SpeechMovieOps& ops) { push_speech_frame(b, ops, ""); }

// A value the movie answered, as the log lines show it.
String value_text(const MovieValue& v) {
    switch (v.kind) {
        case MovieValueKind::Undefined: return String("undefined");
        case MovieValueKind::Null: return String("null");
        case MovieValueKind::Bool: return String(v.b ? "true" : "false");
        case MovieValueKind::Int: return format("{}", i64(v.i));
        case MovieValueKind::UInt: return format("{}", u64(v.u));
        case MovieValueKind::Num: return format("{}", v.num);
        case MovieValueKind::Str: return quoted_text(v.text);
        case MovieValueKind::Other: return format("a value of type {}", u64(v.other));
    }
    return String();
}

String result_text(const Result<MovieValue, MovieCallError>& r) {
    if (r.is_err()) return String(quarn_rt::movie_call_error_text(r.error()));
    return value_text(r.value());
}

String error_variable(const SpeechDrawing& d, const SpeechMovieOps& ops) {
    return result_text(ops.get(*d.movie, "root.speech_error"));
}

// LF separates labels and none follows the last, so a frame with one LF counts as 2 lines; the
// empty frame needs its own case.
u32 frame_lines(Str frame) {
    if (frame.is_empty()) return 0;
    u32 n = 1;
    for (char c : frame)
        if (c == '\n') n++;
    return n;
}

bool has_lines(const SpeechBoard& b) {
    for (const Speaker& sp : b.speakers)
        if (sp.active || !sp.queue.is_empty()) return true;
    return false;
}

void elect(SpeechBoard& b, const SpeechTick& t, u64 now_ms) {
    SpeechDrawing& d = b.drawing;
    if (d.last_election_ms && now_ms >= *d.last_election_ms && now_ms - *d.last_election_ms < SPEECH_ELECTION_MS) return;
    d.last_election_ms = now_ms == 0 ? 1 : now_ms;
    Vec<BusExportInfo> exports;
    // With no exports callback the list stays empty, and an attached mod then loses the election.
    if (t.attached && t.exports) exports = t.exports(t.exports_ctx);
    bool host = elect_speech_host(t.attached, exports, t.own_bus_slot);
    if (host == d.host) return;
    d.host = host;
    log_line(host ? Str("speech: this mod draws every mod's speech lines") : Str("speech: another mod draws speech lines"));
}

void hidden_step(SpeechBoard& b, const SpeechGame& g, bool menu, u64 now_ms) {
    SpeechDrawing& d = b.drawing;
    if (now_ms < d.next_hidden_check_ms) return;
    d.next_hidden_check_ms = now_ms + SPEECH_HIDDEN_CHECK_MS;
    SpeechHidden h = speech_hidden_check(d, g, menu, now_ms);
    if (h == d.hidden) return;
    d.hidden = h;
    if (!speech_log_allowed(b)) return;
    if (h == SpeechHidden::None) log_line("speech: screen clear: lines shown");
    else log_args("speech: hidden ({})", speech_hidden_text(h));
}

void movie_step(SpeechBoard& b, const SpeechTick& t, const SpeechMovieOps& ops) {
    SpeechDrawing& d = b.drawing;
    // A movie that can't be made or shown is tried and logged once, not on every tick.
    if (d.movie_failed) return;
    if (!d.movie) {
        Result<MovieHandle, String> made = ops.acquire(t.mod_slot);
        if (made.is_err()) {
            log_args("speech: no movie ({}); lines go to the game's subtitles", made.error());
            d.movie_failed = true;
            return;
        }
        d.movie = made.release_value();
        log_line("speech: movie loaded (this mod draws every mod's speech lines)");
    }
    if (!d.movie_shown && ops.ready(*d.movie)) {
        Result<MovieValue, MovieCallError> stage = ops.get(*d.movie, "root.speech_stage");
        // Sent straight through ops.frame, because push_speech_frame drops an empty frame while
        // last_frame is empty. Without it, a scene taken over from an earlier copy could be shown
        // with that copy's labels.
        Result<MovieValue, MovieCallError> empty = ops.frame(*d.movie, "");
        log_args("speech: movie ready (set up: {}, empty frame: {})", result_text(stage), result_text(empty));
        Result<void, String> shown = ops.show(*d.movie);
        if (shown.is_err()) {
            log_args("speech: movie can't be shown ({}); lines go to the game's subtitles", shown.error());
            // d.movie stays set after a failed show so that speech_unload still releases it; this
            // flag is what makes speech_phase_run treat it as unusable.
            d.movie_failed = true;
        } else {
            d.movie_shown = true;
        }
    }
}

void stats_step(SpeechBoard& b, u64 now_ms) {
    SpeechDrawing& d = b.drawing;
    if (now_ms < d.next_stats_ms || b.log_count >= SPEECH_LOG_LIMIT) return;
    d.next_stats_ms = now_ms + SPEECH_STATS_MS;
    b.log_count++;
    u32 said = 0, waiting = 0;
    for (const Speaker& sp : b.speakers) {
        if (sp.active) said++;
        waiting += u32(sp.queue.len());
    }
    SpeechStats& st = d.stats;
    log_args("speech: {} line(s) being said, {} waiting, {} drawn (bubble steps skipped: {} off screen, {} covered, "
             "{} far, {} fading); frame: {}",
             said, waiting, frame_lines(d.last_frame), st.off_screen, st.covered, st.far, st.fading,
             quoted_text(d.last_frame));
    st = SpeechStats();
}

}  // namespace

String speech_movie_name(u16 mod_slot, u32 n, u32 movie_hash) {
    return format("quarn_movie_{}_{}_{:08x}", u64(mod_slot), u64(n), u64(movie_hash));
}

// Each slot has its own block of 256 ids, so n must stay below SPEECH_MOVIE_INDEXES or it runs
// into the next slot's block. Slot 2 with n 5 gives SPEECH_SCENE_BASE + 773.
u32 speech_scene_id(u16 mod_slot, u32 n) { return SPEECH_SCENE_BASE + (u32(mod_slot) + 1) * 256 + n; }

// The choice is replaced only by a strictly larger number: of 2, 7, 7 the second export wins and
// the third can't displace it. Mods that see the same list in the same order therefore agree on
// one drawer.
bool elect_speech_host(bool attached, const Vec<BusExportInfo>& exports, u64 own_bus_slot) {
    if (!attached) return true;
    const BusExportInfo* chosen = nullptr;
    u32 best = 0;
    for (const BusExportInfo& e : exports) {
        if (e.kind != EXPORT_KIND_SPEECH || !e.owner_alive || !e.name.str().eq("speech_host")) continue;
        Option<u64> v = plain_decimal(e.text);
        // A number past 32 bits ranks as 0 instead of dropping out: 4294967296 counts as 0 and
        // still wins if no other export ranks higher or comes first.
        u32 n = (v && *v <= 0xFFFFFFFFull) ? u32(*v) : 0;
        if (!chosen || n > best) {
            chosen = &e;
            best = n;
        }
    }
    return chosen && chosen->owner_slot == own_bus_slot;
}

// A pause is inferred from a frame counter that stands still for SPEECH_PAUSE_MS. If checks at 0,
// 250 and 500 ms read the same value, the second is too early to tell and the third reports the
// pause. With no counter reading, pauses go undetected and the tracking is left as it was.
SpeechHidden speech_hidden_check(SpeechDrawing& d, const SpeechGame& g, bool menu, u64 now_ms) {
    bool paused = false;
    if (Option<u32> counter = g.frame_counter()) {
        if (d.counter_seen && *counter == d.last_counter) {
            paused = now_ms >= d.counter_changed_ms && now_ms - d.counter_changed_ms >= SPEECH_PAUSE_MS;
        } else {
            d.counter_seen = true;
            d.last_counter = *counter;
            d.counter_changed_ms = now_ms;
        }
    }
    if (paused) return SpeechHidden::Paused;
    if (g.cutscene()) return SpeechHidden::Cutscene;
    if (menu) return SpeechHidden::Menu;
    return SpeechHidden::None;
}

Str speech_hidden_text(SpeechHidden h) {
    switch (h) {
        case SpeechHidden::Paused: return "game paused";
        case SpeechHidden::Cutscene: return "cutscene";
        case SpeechHidden::Menu: return "menu";
        case SpeechHidden::None: break;
    }
    return "";
}

i32 frame_int(f32 v) {
    if (v != v) return 0;
    // 2147483647 has no exact f32 and rounds up to 2147483648, so this test catches the first
    // value the cast below could not hold.
    if (v >= 2147483647.0f) return 2147483647;
    if (v <= -2147483648.0f) return i32(-2147483647 - 1);
    return i32(v);
}

String speech_frame_line(const SpeechLabel& l) {
    f32 alpha = l.alpha * 100;
    u32 a = alpha > 0 ? u32(frame_int(alpha)) : 0;
    // Title and text are written as they stand, so neither may hold a TAB or LF. Lines inside the
    // text are parted by CR, which layout_speech_box puts there.
    return format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", l.bubble ? 'b' : 's', i64(frame_int(l.x)),
                  i64(frame_int(l.y)), u64(l.scale_percent), u64(a), u64(l.colour & 0xFFFFFF),
                  i64(frame_int(l.box.width)), i64(frame_int(l.box.height)), i64(frame_int(l.box.title_height)),
                  l.box.title, l.box.text);
}

// No labels give the same empty frame that send_empty pushes, so a tick with lines but nothing to
// draw clears the movie too.
String build_speech_frame(const Vec<SpeechLabel>& labels) {
    String out;
    for (usize i = 0; i < labels.len(); i++) {
        if (i) out.push('\n');
        out.append(speech_frame_line(labels[i]));
    }
    return out;
}

// last_frame moves on only once a frame counts as delivered. A call error or a negative answer
// leaves it alone, so the next tick tries again, and frame_error_logged holds those retries to one
// log line.
void push_speech_frame(SpeechBoard& board, const SpeechMovieOps& ops, Str frame) {
    SpeechDrawing& d = board.drawing;
    if (d.last_frame.str().eq(frame)) return;
    if (!d.movie) {
        d.last_frame = String(frame);
        return;
    }
    Result<MovieValue, MovieCallError> r = ops.frame(*d.movie, frame);
    if (r.is_err()) {
        // A movie still loading takes the frame on a later tick.
        if (r.error() == MovieCallError::NotReady) return;
        if (!d.frame_error_logged) {
            d.frame_error_logged = true;
            log_args("speech: the movie didn't take the frame: {} ({}); frame {}",
                     quarn_rt::movie_call_error_text(r.error()), error_variable(d, ops), quoted_text(frame));
        }
        return;
    }
    const MovieValue& v = r.value();
    if (v.kind == MovieValueKind::Int && v.i < 0) {
        if (!d.frame_error_logged) {
            d.frame_error_logged = true;
            log_args("speech: the movie failed on the frame: {}; frame {}", error_variable(d, ops), quoted_text(frame));
        }
        return;
    }
    // Logs only the step from a blank frame to a drawn one. The limit is tested last because
    // speech_log_allowed spends a count whenever it says yes.
    if (v.kind == MovieValueKind::Int && v.i > 0 && d.last_frame.is_empty() && speech_log_allowed(board))
        log_args("speech: drawing {} line(s)", i64(v.i));
    d.last_frame = String(frame);
}

void speech_command(SpeechBoard& board, const SpeechSwitches& sw, Str sender, const Vec<Value>& values, u64 now_ms,
                    const SpeechGame& g) {
    Vec<ActiveLine> taken;
    Option<LineOutcome> outcome = dispatch_speech_command(board, sw, sender, values, now_ms, taken);
    // Comes before the returns below, since the help texts must go whether or not the outcome is
    // logged.
    remove_line_help(taken, g);
    if (!outcome || !board.drawing.host || !speech_log_allowed(board)) return;
    Option<BoardLine> line = read_say_command(values, sender);
    if (line) log_line(line_outcome_log(sender, line->ped, *outcome));
}

void remove_line_help(const Vec<ActiveLine>& lines, const SpeechGame& g) {
    for (const ActiveLine& l : lines)
        if (l.help_shown) g.remove_help(l.help_id);
}

void speech_phase_run(SpeechBoard& board, const SpeechTick& t, const SpeechGame& g, const SpeechMovieOps& ops,
                      u64 now_ms) {
    elect(board, t, now_ms);
    Vec<ActiveLine> finished;
    speech_board_step(board, t.config.secs, now_ms, finished);
    remove_line_help(finished, g);
    // A disabled or non-drawing mod is drained every tick, so no old lines appear if it starts
    // drawing later.
    if (!t.config.enabled || !board.drawing.host) {
        remove_line_help(drain_speech_board(board), g);
        send_empty(board, ops);
        return;
    }
    // Returning before movie_step means no movie is acquired until there is a line to say.
    if (!has_lines(board)) {
        send_empty(board, ops);
        return;
    }
    hidden_step(board, g, t.menu, now_ms);
    // Runs ahead of the hidden test so that the movie can go on loading during a pause or
    // cutscene.
    movie_step(board, t, ops);
    SpeechDrawing& d = board.drawing;
    if (d.hidden != SpeechHidden::None) {
        send_empty(board, ops);
        return;
    }
    bool usable = d.movie && ops.ready(*d.movie) && !d.movie_failed;
    Vec<SpeechLabel> labels = speech_layout_pass(board, t.config, g, usable, now_ms);
    push_speech_frame(board, ops, build_speech_frame(labels));
    stats_step(board, now_ms);
}

void speech_unload(SpeechBoard& board, const SpeechGame& g, const SpeechMovieOps& ops) {
    // The blank frame needs the movie handle, so the release comes last. take() empties d.movie,
    // and a second unload finds nothing to release.
    remove_line_help(drain_speech_board(board), g);
    send_empty(board, ops);
    SpeechDrawing& d = board.drawing;
    if (d.movie) {
        MovieHandle h = d.movie.take();
        ops.release(h);
    }
}

bool speech_log_allowed(SpeechBoard& b) {
    if (b.log_count >= SPEECH_LOG_LIMIT) return false;
    b.log_count++;
    return true;
}

String quoted_text(Str s) {
    String out("\"");
    for (char c : s) {
        u8 b = u8(c);
        if (c == '"') out.append("\\\"");
        else if (c == '\\') out.append("\\\\");
        else if (c == '\t') out.append("\\t");
        else if (c == '\n') out.append("\\n");
        else if (c == '\r') out.append("\\r");
        else if (b < 0x20 || b == 0x7F) fmt_append(out, "\\u{{{:x}}}", u64(b));
        else out.push(c);
    }
    out.push('"');
    return out;
}

}  // namespace quarn
