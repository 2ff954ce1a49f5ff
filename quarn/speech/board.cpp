/*
 * Decides which spoken lines are shown, when they start and how long they last. A say command is
 * parsed into a BoardLine and judged by admit_line; it then starts at once, waits in its speaker's
 * queue until speech_board_step starts it, or is dropped. Times are absolute milliseconds supplied
 * by the caller. Active lines ended by a clear, an interrupt or the step are handed back to the
 * caller. start_line overwrites the active line, so code that must hand the old one back takes it
 * out first.
 */
#include "quarn/speech/board.h"

#include "base/fmt.h"
#include "base/utf8.h"
#include "quarn/bus_values.h"
#include "quarn/speech/layout.h"

namespace quarn {

Str drop_reason_text(DropReason r) {
    switch (r) {
        case DropReason::AmbientOff: return "ambient lines are off";
        case DropReason::AmbientSpacing: return "another ambient line just started";
        case DropReason::TooManySpeakers: return "too many speakers";
        case DropReason::JustSaid: return "the ped just said that";
        case DropReason::TalkedLately: return "the ped talked lately";
        case DropReason::QueueFull: return "the ped's queue is full";
    }
    return "";
}

Str line_outcome_name(LineOutcomeKind k) {
    switch (k) {
        case LineOutcomeKind::Started: return "Started";
        case LineOutcomeKind::Queued: return "Queued";
        case LineOutcomeKind::Interrupted: return "Interrupted";
        case LineOutcomeKind::Dropped: return "Dropped";
    }
    return "";
}

String line_outcome_log(Str sender, PedKey ped, LineOutcome outcome) {
    if (outcome.kind == LineOutcomeKind::Dropped) {
        return format("speech: line from {} on ped {:#x}/{}: Dropped(\"{}\")", sender, ped.address, ped.handle,
                      drop_reason_text(outcome.reason));
    }
    return format("speech: line from {} on ped {:#x}/{}: {}", sender, ped.address, ped.handle,
                  line_outcome_name(outcome.kind));
}

u32 fnv1a32(Str text) {
    u32 h = 0x811C9DC5u;
    for (usize i = 0; i < text.len; i++) {
        // The cast keeps bytes from 0x80 upwards from being sign-extended before the xor. Empty
        // text returns the starting value.
        h ^= u8(text.ptr[i]);
        h *= 16777619u;
    }
    return h;
}

namespace {

Option<f64> value_as_number(const Vec<Value>& values, usize i) {
    if (i >= values.len()) return None;
    const Value& v = values[i];
    if (v.kind() == Value::Kind::Float) return v.as_float();
    // Whole numbers are accepted too, so a sender may give 2 instead of 2.0.
    if (v.kind() == Value::Kind::Int) return f64(v.as_int());
    return None;
}

Option<Str> value_as_text(const Vec<Value>& values, usize i) {
    if (i >= values.len() || values[i].kind() != Value::Kind::Str) return None;
    return values[i].as_str();
}

Option<PedKey> read_ped(const Vec<Value>& values) {
    Option<i64> address = value_as_i64(values, 2);
    Option<i64> handle = value_as_i64(values, 3);
    if (!address || !handle) return None;
    // The handle keeps only its low 32 bits, so a handle sent as -1 becomes 0xFFFFFFFF.
    return PedKey{u64(*address), u32(u64(*handle))};
}

Option<usize> find_speaker(const SpeechBoard& board, PedKey ped) {
    for (usize i = 0; i < board.speakers.len(); i++) {
        if (board.speakers[i].ped == ped) return i;
    }
    return None;
}

// Removes the speakers `drop` picks; the others keep their order.
template <class Drop>
void remove_speakers(SpeechBoard& board, Drop drop) {
    // The list is rebuilt, so indexes and references to speakers taken before the call must not be
    // used after it.
    Vec<Speaker> kept;
    kept.reserve(board.speakers.len());
    for (usize i = 0; i < board.speakers.len(); i++) {
        if (!drop(board.speakers[i], i)) kept.push(move(board.speakers[i]));
    }
    board.speakers = move(kept);
}

// Length and hash rule out most differences; the final comparison settles texts that share a hash.
bool same_text(Str a, Str b) { return a.len == b.len && fnv1a32(a) == fnv1a32(b) && a.eq(b); }

LineOutcome dropped(DropReason r) { return {LineOutcomeKind::Dropped, r}; }

// Queued before the first line of a lower class; the full queue gives up its last line only to a
// higher class.
LineOutcome queue_line(Speaker& sp, BoardLine line) {
    if (sp.queue.len() >= SPEECH_QUEUE_LIMIT) {
        // The queue is sorted by class, so its last line has the lowest one. With classes 3, 2, 2,
        // 1 waiting, a new class 2 line pushes out the 1 and goes behind the other 2s, while a new
        // class 1 line is refused.
        if (!(sp.queue.last().klass < line.klass)) return dropped(DropReason::QueueFull);
        sp.queue.pop();
    }
    usize at = sp.queue.len();
    for (usize i = 0; i < sp.queue.len(); i++) {
        if (sp.queue[i].klass < line.klass) {
            at = i;
            break;
        }
    }
    sp.queue.insert(at, move(line));
    return {LineOutcomeKind::Queued};
}

}  // namespace

Option<BoardLine> read_say_command(const Vec<Value>& values, Str sender) {
    // Indexes 0 to 10 are required; only the icon at index 11 may be absent.
    if (values.len() < 11) return None;
    Option<Str> text = value_as_text(values, 4);
    Option<f64> seconds = value_as_number(values, 5);
    Option<Str> speaker = value_as_text(values, 6);
    Option<i64> colour = value_as_i64(values, 7);
    Option<i64> placement = value_as_i64(values, 8);
    Option<i64> klass = value_as_i64(values, 9);
    Option<f64> size = value_as_number(values, 10);
    Option<PedKey> ped = read_ped(values);
    if (!text || !seconds || !speaker || !colour || !placement || !klass || !size || !ped) return None;
    BoardLine line;
    line.text = String(*text);
    line.speaker = String(*speaker);
    line.sender = String(sender);
    line.ped = *ped;
    line.colour = u32(u64(*colour) & 0xFFFFFF);
    line.seconds = f32(*seconds);
    line.size = f32(*size);
    // Unknown placements fall back to automatic instead of rejecting the line.
    line.placement = (*placement == 1 || *placement == 2) ? u8(*placement) : 0;
    i64 k = *klass;
    // Negative classes count as 2 and values above 2 as 3, so -1 gives 2 and 7 gives 3.
    line.klass = k == 0 ? 0 : k == 1 ? 1 : (k == 2 || k < 0) ? 2 : 3;
    // Only the first code point of the icon text is used. One that is not a speech icon leaves the
    // line without an icon, but still valid.
    if (Option<Str> icon = value_as_text(values, 11); icon && !icon->is_empty()) {
        usize i = 0;
        u32 cp = utf8_next_lossy(*icon, i);
        if (is_speech_icon(cp)) line.icon = cp;
    }
    return line;
}

Option<LineOutcome> dispatch_speech_command(SpeechBoard& board, const SpeechSwitches& sw, Str sender,
                                            const Vec<Value>& values, u64 now_ms, Vec<ActiveLine>& taken) {
    if (!sw.enabled || values.len() < 2) return None;
    Option<i64> version = value_as_i64(values, 0);
    Option<Str> verb = value_as_text(values, 1);
    // A positive version of any size is accepted.
    if (!version || *version <= 0 || !verb) return None;
    if (verb->eq("clear")) {
        Option<PedKey> ped = read_ped(values);
        if (!ped) return None;
        if (Option<ActiveLine> line = take_speaker_line(board, *ped, now_ms)) taken.push(line.take());
        return None;
    }
    if (verb->eq("clear_mod")) {
        for (Speaker& sp : board.speakers) {
            // Walking backwards keeps the positions still to be visited valid while lines are
            // removed.
            for (usize i = sp.queue.len(); i > 0; i--) {
                if (sp.queue[i - 1].sender.str().eq(sender)) sp.queue.remove(i - 1);
            }
            if (sp.active && sp.active->line.sender.str().eq(sender)) {
                taken.push(sp.active.take());
                // Queued lines from other senders stay and can start after this gap. The
                // talked-lately time is left alone, unlike in take_speaker_line.
                sp.next_allowed_ms = now_ms + SPEECH_GAP_MS;
            }
        }
        return None;
    }
    if (!verb->eq("say")) return None;
    Option<BoardLine> line = read_say_command(values, sender);
    if (!line) return None;
    return admit_line(board, sw, line.take(), now_ms, taken);
}

LineOutcome admit_line(SpeechBoard& board, const SpeechSwitches& sw, BoardLine line, u64 now_ms,
                       Vec<ActiveLine>& taken) {
    const bool ambient = line.klass == 0;
    if (ambient) {
        if (!sw.ambient) return dropped(DropReason::AmbientOff);
        // The spacing covers the whole board: an ambient line started at 10000 holds back ambient
        // lines of every ped until 13000.
        if (board.last_ambient_ms && now_ms < *board.last_ambient_ms + SPEECH_AMBIENT_SPACING_MS) {
            return dropped(DropReason::AmbientSpacing);
        }
    }

    Option<usize> found = find_speaker(board, line.ped);
    if (!found) {
        if (board.speakers.len() >= SPEECH_SPEAKER_LIMIT) {
            Option<usize> idle;
            if (!ambient) {
                // Only a line above ambient may displace an idle speaker. The displaced speaker
                // loses its repeat memory and pause times as well.
                for (usize i = 0; i < board.speakers.len(); i++) {
                    if (!board.speakers[i].active && board.speakers[i].queue.is_empty()) {
                        idle = i;
                        break;
                    }
                }
            }
            if (!idle) return dropped(DropReason::TooManySpeakers);
            const usize gone = *idle;
            remove_speakers(board, [&](const Speaker&, usize i) { return i == gone; });
        }
        // A new speaker has no history and zero times, so its line passes the checks below and
        // starts at once.
        Speaker sp;
        sp.ped = line.ped;
        board.speakers.push(move(sp));
        found = board.speakers.len() - 1;
    }
    const usize index = *found;
    // The reference is taken only now, because adding or removing speakers above can move them in
    // memory.
    Speaker& sp = board.speakers[index];

    // Memory runs from a line's start: text started at 1000 is forgotten at 7000.
    for (usize i = sp.recent.len(); i > 0; i--) {
        if (now_ms >= sp.recent[i - 1].expiry_ms) sp.recent.remove(i - 1);
    }
    const u32 hash = fnv1a32(line.text);
    for (const RecentHash& r : sp.recent) {
        if (r.hash == hash) return dropped(DropReason::JustSaid);
    }
    // A line can be shown for up to 30 seconds, longer than the repeat memory, so the active text
    // is compared as well. Queued lines need their own check because their hash is stored only
    // when they start.
    if (sp.active && same_text(sp.active->line.text, line.text)) return dropped(DropReason::JustSaid);
    for (const BoardLine& q : sp.queue) {
        if (same_text(q.text, line.text)) return dropped(DropReason::JustSaid);
    }

    if (!ambient) {
        // Only a strictly higher class interrupts, and it does so without waiting for the gap. The
        // queue is kept and continues after the new line.
        if (sp.active && sp.active->line.klass < line.klass) {
            taken.push(sp.active.take());
            start_line(board, index, move(line), now_ms);
            return {LineOutcomeKind::Interrupted};
        }
        // Lines already waiting keep their turn, even when nobody is speaking because the gap is
        // still running.
        if (sp.active || !sp.queue.is_empty()) return queue_line(sp, move(line));
    } else if (sp.active || !sp.queue.is_empty() || now_ms < sp.talked_lately_ms) {
        return dropped(DropReason::TalkedLately);
    }

    if (now_ms >= sp.next_allowed_ms) {
        start_line(board, index, move(line), now_ms);
        return {LineOutcomeKind::Started};
    }
    // Nothing is active or queued here, but the gap after the last line has not passed, so the
    // line waits for a later step.
    return queue_line(sp, move(line));
}

// Length is counted in code points, not bytes. Automatic time is held within 2 to 9 seconds: 20
// characters give 0.055 * 20 + 1.5 = 2.6 s, 5 characters give 2 s and 200 give 9 s. A positive
// `seconds` replaces that result and is bound only by the later limits.
u64 line_duration_ms(Str text, f32 seconds, f32 min_seconds) {
    usize chars = 0;
    usize i = 0;
    while (i < text.len) {
        utf8_next_lossy(text, i);
        chars++;
    }
    f32 secs = 0.055f * f32(chars) + 1.5f;
    if (secs < 2) secs = 2;
    if (secs > 9) secs = 9;
    if (seconds > 0) secs = seconds;
    // Comparing the minimum with itself is false for NaN, so a NaN minimum is ignored.
    if (min_seconds == min_seconds && secs < min_seconds) secs = min_seconds;
    if (!(secs >= 0.5f)) secs = 0.5f;
    if (secs > 30) secs = 30;
    return u64(secs * 1000);
}

void start_line(SpeechBoard& board, usize speaker, BoardLine line, u64 now_ms) {
    Speaker& sp = board.speakers[speaker];
    // Duration and hash are computed before the line is moved away, since both need its text.
    u64 duration = line_duration_ms(line.text, line.seconds, board.min_seconds);
    sp.recent.push({fnv1a32(line.text), now_ms + SPEECH_REPEAT_MEMORY_MS});
    if (line.klass == 0) board.last_ambient_ms = now_ms;
    ActiveLine active;
    active.line = move(line);
    active.start_ms = now_ms;
    active.end_ms = now_ms + duration;
    sp.active = move(active);
}

Option<ActiveLine> take_speaker_line(SpeechBoard& board, PedKey ped, u64 now_ms) {
    Option<usize> found = find_speaker(board, ped);
    if (!found) return None;
    Speaker& sp = board.speakers[*found];
    // The queue is emptied even when no line is active; in that case the pause times stay as they
    // are.
    sp.queue.clear();
    if (!sp.active) return None;
    ActiveLine line = sp.active.take();
    sp.next_allowed_ms = now_ms + SPEECH_GAP_MS;
    // The talked-lately time counts from the millisecond before the clear, but never from before
    // the line's start. A line started at 8000 and cleared at 10000 allows the next line at 10350
    // and ambient lines from 9999 + 5000 = 14999.
    u64 base = now_ms == 0 ? 0 : now_ms - 1;
    if (line.start_ms > base) base = line.start_ms;
    u64 lately = SPEECH_TALKED_LATELY_MS < SPEECH_CLEAR_TALKED_LATELY_MS ? SPEECH_TALKED_LATELY_MS
                                                                          : SPEECH_CLEAR_TALKED_LATELY_MS;
    sp.talked_lately_ms = base + lately;
    return line;
}

Vec<ActiveLine> drain_speech_board(SpeechBoard& board) {
    Vec<ActiveLine> out;
    for (Speaker& sp : board.speakers) {
        if (sp.active) out.push(sp.active.take());
    }
    // Queued lines and repeat memory go with the speakers, while the board's ambient spacing stays
    // in force.
    board.speakers.clear();
    return out;
}

void speech_board_step(SpeechBoard& board, f32 min_seconds, u64 now_ms, Vec<ActiveLine>& finished) {
    board.min_seconds = min_seconds;
    // The first step, or a clock that went backwards, counts as no elapsed time.
    board.step_elapsed_ms =
        (board.previous_step_ms && now_ms >= *board.previous_step_ms) ? now_ms - *board.previous_step_ms : 0;
    board.previous_step_ms = now_ms;

    for (usize i = 0; i < board.speakers.len(); i++) {
        Speaker& sp = board.speakers[i];
        if (sp.active && now_ms >= sp.active->end_ms) {
            u64 end = sp.active->end_ms;
            finished.push(sp.active.take());
            // Pauses count from the planned end, so a late step does not lengthen them. A line due
            // to end at 5000 but noticed at 5400 has its gap over at 5350, and the next queued
            // line starts in this same step.
            sp.next_allowed_ms = end + SPEECH_GAP_MS;
            sp.talked_lately_ms = end + SPEECH_TALKED_LATELY_MS;
        }
        if (!sp.active && !sp.queue.is_empty() && now_ms >= sp.next_allowed_ms) {
            BoardLine next = sp.queue.remove(0);
            start_line(board, i, move(next), now_ms);
        }
    }

    // Removal comes after the loop because it shifts indexes. A speaker stays while its
    // talked-lately time or a repeat hash is still running, as dropping it earlier would let a
    // repeated line through.
    remove_speakers(board, [&](const Speaker& sp, usize) {
        if (sp.active || !sp.queue.is_empty() || now_ms < sp.talked_lately_ms) return false;
        for (const RecentHash& r : sp.recent) {
            if (r.expiry_ms > now_ms) return false;
        }
        return true;
    });
}

}  // namespace quarn
