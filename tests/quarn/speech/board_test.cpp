/*
 * Feeds speech commands to a SpeechBoard and checks what becomes of each line: started, queued,
 * interrupting another, or dropped with a reason. say() and clear() build the commands as value
 * lists, and dispatch_speech_command applies them for a sender at a given millisecond, putting
 * removed active lines into `taken`. speech_board_step moves time on: it ends active lines, starts
 * queued ones and forgets idle speakers. A line's length follows from its text unless seconds are
 * given, so the time stamps in the tests depend on the strings used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "quarn/speech/board.h"

using namespace quarn;

namespace {

// The defaults make a valid command, so a test names only what it changes. Designated initialisers
// must follow the field order here. A higher klass outranks a lower one, and 0 is ambient talk.
struct Say {
    u64 ped = 0x1000;
    u32 handle = 7;
    std::string text = "hello";
    f64 seconds = 0;
    i64 klass = 1;
    std::string icon;
    bool with_icon = false;
};

// Position carries the meaning, and tests overwrite values by index: 0 is the version, 4 the text,
// 9 the class. Eleven values are the least a say needs; the icon is an optional twelfth.
Vec<Value> say(const Say& s) {
    Vec<Value> v;
    v.push(Value::of_int(1));
    v.push(Value::of_str("say"));
    v.push(Value::of_int(i64(s.ped)));
    v.push(Value::of_int(s.handle));
    v.push(Value::of_str(Str(s.text.data(), s.text.size())));
    v.push(Value::of_float(s.seconds));
    v.push(Value::of_str("Bob"));
    v.push(Value::of_int(0x7F112233));
    v.push(Value::of_int(0));
    v.push(Value::of_int(s.klass));
    v.push(Value::of_float(1.0));
    if (s.with_icon) v.push(Value::of_str(Str(s.icon.data(), s.icon.size())));
    return v;
}

Vec<Value> clear(u64 ped, u32 handle) {
    Vec<Value> v;
    v.push(Value::of_int(1));
    v.push(Value::of_str("clear"));
    v.push(Value::of_int(i64(ped)));
    v.push(Value::of_int(handle));
    return v;
}

// A board with its switches and the lines taken off it. `taken` keeps growing from call to call
// until a test clears it.
struct Board {
    SpeechBoard b;
    SpeechSwitches sw;
    Vec<ActiveLine> taken;
    Option<LineOutcome> send(const Say& s, u64 now, Str sender = "alpha") {
        return dispatch_speech_command(b, sw, sender, say(s), now, taken);
    }
    Speaker& speaker(u64 ped) {
        for (Speaker& sp : b.speakers) {
            if (sp.ped.address == ped) return sp;
        }
        ADD_FAILURE() << "no speaker " << ped;
        return b.speakers[0];
    }
};

const LineOutcome STARTED{LineOutcomeKind::Started};
const LineOutcome QUEUED{LineOutcomeKind::Queued};
const LineOutcome INTERRUPTED{LineOutcomeKind::Interrupted};
LineOutcome dropped(DropReason r) { return {LineOutcomeKind::Dropped, r}; }

std::string text_of(const ActiveLine& l) { return std::string(l.line.text.data(), l.line.text.len()); }

}  // namespace

TEST(SpeechBoard, LineDurations) {
    // By text alone, one character gives 2000 ms, ten give 2050 and two hundred give 9000. Given
    // seconds replace that, within 500 to 30000 ms, and min_seconds can only lengthen a line.
    // Zero, negative and NaN seconds count as not given, while an infinite minimum ends at the
    // upper limit.
    struct { usize chars; f32 seconds, min_seconds; u64 ms; } cases[] = {
        {10, 0, 0, 2050}, {200, 0, 0, 9000}, {10, 40, 0, 30000}, {5, 0, 5, 5000},
        {1, 0, 0, 2000}, {10, 0.1f, 0, 500}, {10, 12, 0, 12000}, {10, -1, 0, 2050},
        {10, NAN, 0, 2050}, {10, 0, NAN, 2050}, {10, 1e30f, 0, 30000}, {10, 0, INFINITY, 30000},
    };
    for (auto c : cases) {
        std::string text(c.chars, 'x');
        EXPECT_EQ(line_duration_ms(Str(text.data(), text.size()), c.seconds, c.min_seconds), c.ms)
            << c.chars << " chars, " << c.seconds << " s, min " << c.min_seconds;
    }
    // Characters, not bytes: ten e-acute last as long as ten x.
    std::string accented;
    for (int i = 0; i < 10; i++) accented += "\xC3\xA9";
    EXPECT_EQ(line_duration_ms(Str(accented.data(), accented.size()), 0, 0), 2050u);
}

TEST(SpeechBoard, CommandFormat) {
    Say s;
    Option<BoardLine> line = read_say_command(say(s), "alpha");
    ASSERT_TRUE(line);
    // The command carried 0x7F112233: the top byte is cut off and only the lower 24 bits are kept.
    EXPECT_EQ(line->colour, 0x112233u);
    EXPECT_EQ(line->ped.address, 0x1000u);
    EXPECT_EQ(line->ped.handle, 7u);
    EXPECT_FALSE(line->icon);

    // A class above 3 becomes 3, but a negative one becomes 2 and not 0.
    struct { i64 in; u8 klass; } classes[] = {{0, 0}, {1, 1}, {2, 2}, {-5, 2}, {3, 3}, {99, 3}};
    for (auto c : classes) {
        s.klass = c.in;
        EXPECT_EQ(read_say_command(say(s), "a")->klass, c.klass) << c.in;
    }
    s.klass = 1;
    s.with_icon = true;
    s.icon = "\xE2\x98\x85 star";
    // Only the first character counts: the three bytes decode to U+2605 and the rest is ignored. A
    // plain letter such as "x" gives no icon.
    EXPECT_EQ(*read_say_command(say(s), "a")->icon, 0x2605u);
    s.icon = "x";
    EXPECT_FALSE(read_say_command(say(s), "a")->icon);

    Vec<Value> ten = say(Say{});
    ten.pop();
    Board b;
    EXPECT_FALSE(dispatch_speech_command(b.b, b.sw, "a", ten, 0, b.taken)) << "a say with 10 values is ignored";
    Vec<Value> bad = say(Say{});
    bad[0] = Value::of_int(0);
    EXPECT_FALSE(dispatch_speech_command(b.b, b.sw, "a", bad, 0, b.taken)) << "version must be positive";
    bad = say(Say{});
    bad[4] = Value::of_int(3);
    EXPECT_FALSE(dispatch_speech_command(b.b, b.sw, "a", bad, 0, b.taken)) << "the text must be a text";
    // With speech off there is no outcome at all, not even a Dropped one.
    b.sw.enabled = false;
    EXPECT_FALSE(b.send(Say{.text = "other"}, 0)) << "nothing happens while speech is off";
}

TEST(SpeechBoard, AdmissionOutcomes) {
    // The same text twice from one ped is a repeat; from another ped it is fine.
    Board b;
    EXPECT_EQ(*b.send(Say{.ped = 1, .text = "hi"}, 1000), STARTED);
    EXPECT_EQ(*b.send(Say{.ped = 1, .text = "hi"}, 2000), dropped(DropReason::JustSaid));
    EXPECT_EQ(*b.send(Say{.ped = 2, .text = "hi"}, 2000), STARTED);

    // Two ambient lines 2 s apart.
    Board a;
    EXPECT_EQ(*a.send(Say{.ped = 1, .klass = 0}, 10000), STARTED);
    EXPECT_EQ(*a.send(Say{.ped = 2, .klass = 0}, 12000), dropped(DropReason::AmbientSpacing));
    a.sw.ambient = false;
    EXPECT_EQ(*a.send(Say{.ped = 3, .klass = 0}, 20000), dropped(DropReason::AmbientOff));

    // Interrupt by a higher class; a lower class waits.
    Board c;
    EXPECT_EQ(*c.send(Say{.text = "one", .klass = 1}, 100), STARTED);
    // Class 2 beats the active class 1, so "one" moves to `taken` and "two" starts at once without
    // passing through the queue.
    EXPECT_EQ(*c.send(Say{.text = "two", .klass = 2}, 200), INTERRUPTED);
    ASSERT_EQ(c.taken.len(), 1u);
    EXPECT_EQ(text_of(c.taken[0]), "one");
    EXPECT_EQ(text_of(*c.speaker(0x1000).active), "two");
    EXPECT_EQ(*c.send(Say{.text = "three", .klass = 1}, 300), QUEUED);
    // Class 3 would be enough to interrupt, so this shows that the repeat check comes before the
    // class comparison.
    EXPECT_EQ(*c.send(Say{.text = "two", .klass = 3}, 300), dropped(DropReason::JustSaid)) << "the active text";
    EXPECT_EQ(*c.send(Say{.text = "four", .klass = 0}, 5000), dropped(DropReason::TalkedLately));
}

TEST(SpeechBoard, QueueOrderAndLimit) {
    Board b;
    // The highest class is active, so the lines that follow can only queue.
    EXPECT_EQ(*b.send(Say{.text = "active", .klass = 3}, 0), STARTED);
    EXPECT_EQ(*b.send(Say{.text = "a1", .klass = 1}, 10), QUEUED);
    EXPECT_EQ(*b.send(Say{.text = "a2", .klass = 2}, 20), QUEUED);
    EXPECT_EQ(*b.send(Say{.text = "a3", .klass = 1}, 30), QUEUED);
    // An ambient line cannot join a ped that is speaking, so the class-0 line is placed directly.
    BoardLine low;
    low.text = "low";
    low.ped = {0x1000, 7};
    b.speaker(0x1000).queue.push(low);
    auto order = [&] {
        std::string out;
        for (const BoardLine& l : b.speaker(0x1000).queue) out += std::string(l.text.data(), l.text.len()) + ",";
        return out;
    };
    // Higher classes come first, and within a class the earlier arrival: a2 has class 2, while a1
    // and a3 share class 1.
    EXPECT_EQ(order(), "a2,a1,a3,low,");
    EXPECT_EQ(*b.send(Say{.text = "a4", .klass = 1}, 40), QUEUED) << "replaces the queued class-0 line";
    EXPECT_EQ(order(), "a2,a1,a3,a4,");
    // The queue holds four, and a newcomer must outrank the lowest one waiting. Class 1 against
    // class 1 is not enough.
    EXPECT_EQ(*b.send(Say{.text = "a5", .klass = 1}, 50), dropped(DropReason::QueueFull));
    EXPECT_EQ(*b.send(Say{.text = "a6", .klass = 2}, 50), QUEUED);
    // a6 pushes out a4, the last line of the lowest class, and takes its place behind a2, which
    // has the same class and came earlier.
    EXPECT_EQ(order(), "a2,a6,a1,a3,");
}

TEST(SpeechBoard, SpeakerLimit) {
    Board b;
    for (u64 p = 1; p <= SPEECH_SPEAKER_LIMIT; p++) {
        EXPECT_EQ(*b.send(Say{.ped = p, .text = "x" + std::to_string(p)}, 0), STARTED);
    }
    EXPECT_EQ(*b.send(Say{.ped = 100, .klass = 1}, 0), dropped(DropReason::TooManySpeakers)) << "none idle";
    // Ends the line of ped 3 and leaves it idle. An idle speaker can be replaced, but the ambient
    // line below may not do so; only the class-1 line gets the place.
    ASSERT_TRUE(take_speaker_line(b.b, {3, 7}, 10));
    EXPECT_EQ(*b.send(Say{.ped = 100, .klass = 0}, 10), dropped(DropReason::TooManySpeakers));
    EXPECT_EQ(*b.send(Say{.ped = 100, .klass = 1}, 10), STARTED);
    EXPECT_EQ(b.b.speakers.len(), SPEECH_SPEAKER_LIMIT);
    EXPECT_EQ(b.b.speakers.last().ped.address, 100u);
    for (const Speaker& sp : b.b.speakers) EXPECT_NE(sp.ped.address, 3u) << "the idle speaker made room";
}

TEST(SpeechBoard, StepEndsLinesStartsQueuedOnesAndForgetsIdleSpeakers) {
    Board b;
    EXPECT_EQ(*b.send(Say{.text = "0123456789", .klass = 1}, 1000), STARTED);  // ends at 3050
    EXPECT_EQ(*b.send(Say{.text = "next", .klass = 1}, 1100), QUEUED);
    Vec<ActiveLine> done;
    // Ten characters last 2050 ms, so the line ends at 1000 + 2050 = 3050. At 3049 it is still
    // active; the end itself no longer belongs to it.
    speech_board_step(b.b, 0, 3049, done);
    EXPECT_TRUE(done.is_empty());
    speech_board_step(b.b, 0, 3050, done);
    ASSERT_EQ(done.len(), 1u);
    EXPECT_FALSE(b.speaker(0x1000).active);
    // The time since the previous step: 3050 - 3049.
    EXPECT_EQ(b.b.step_elapsed_ms, 1u);
    speech_board_step(b.b, 0, 3399, done);
    EXPECT_FALSE(b.speaker(0x1000).active) << "the gap after a line";
    // The gap is 350 ms, counted from the end of the line: 3050 + 350 = 3400.
    speech_board_step(b.b, 0, 3400, done);
    ASSERT_TRUE(b.speaker(0x1000).active);
    EXPECT_EQ(text_of(*b.speaker(0x1000).active), "next");
    EXPECT_EQ(b.speaker(0x1000).active->start_ms, 3400u);
    EXPECT_EQ(b.speaker(0x1000).talked_lately_ms, 3050u + 25000);

    // After the last line ends, the ped takes no ambient line for 25 s, then is forgotten.
    u64 end = b.speaker(0x1000).active->end_ms;
    speech_board_step(b.b, 0, end, done);
    EXPECT_EQ(*b.send(Say{.text = "amb", .klass = 0}, end + 24999), dropped(DropReason::TalkedLately));
    speech_board_step(b.b, 0, end + 24999, done);
    EXPECT_EQ(b.b.speakers.len(), 1u);
    speech_board_step(b.b, 0, end + 25000, done);
    EXPECT_TRUE(b.b.speakers.is_empty());

    // The clock going back counts as no time passed.
    speech_board_step(b.b, 0, 10, done);
    // The previous step was later than 10. A plain unsigned subtraction would wrap round to a huge
    // number here.
    EXPECT_EQ(b.b.step_elapsed_ms, 0u);
}

TEST(SpeechBoard, ClearsAndDrain) {
    Board b;
    EXPECT_EQ(*b.send(Say{.ped = 1, .text = "a"}, 1000, "alpha"), STARTED);
    // Equal classes do not interrupt, so "b" waits behind "a".
    EXPECT_EQ(*b.send(Say{.ped = 1, .text = "b"}, 1000, "beta"), QUEUED);
    EXPECT_EQ(*b.send(Say{.ped = 1, .text = "c"}, 1000, "alpha"), QUEUED);
    EXPECT_EQ(*b.send(Say{.ped = 2, .text = "d"}, 1000, "beta"), STARTED);
    Vec<Value> cm;
    cm.push(Value::of_int(1));
    cm.push(Value::of_str("clear_mod"));
    // Clears have no outcome to report, so false is the normal answer here. "a" was active and
    // goes to `taken`; the queued "c" from the same mod vanishes without a trace there.
    EXPECT_FALSE(dispatch_speech_command(b.b, b.sw, "alpha", cm, 2000, b.taken));
    ASSERT_EQ(b.taken.len(), 1u);
    EXPECT_EQ(text_of(b.taken[0]), "a");
    ASSERT_EQ(b.speaker(1).queue.len(), 1u);
    EXPECT_EQ(std::string(b.speaker(1).queue[0].text.data(), 1), "b");
    // The usual gap of 350 ms, counted from the clear at 2000.
    EXPECT_EQ(b.speaker(1).next_allowed_ms, 2350u);
    EXPECT_TRUE(b.speaker(2).active) << "the other mod's line stays";

    b.taken.clear();
    // Sender "x" clears a line that came from "beta": a clear by ped does not ask who sent the
    // line.
    EXPECT_FALSE(dispatch_speech_command(b.b, b.sw, "x", clear(2, 7), 5000, b.taken));
    ASSERT_EQ(b.taken.len(), 1u);
    EXPECT_EQ(b.speaker(2).next_allowed_ms, 5350u);
    // Ambient talk is held off until 9999, about 5 s after the clear, and not for the 25 s that
    // follow a line which ran to its end.
    EXPECT_EQ(b.speaker(2).talked_lately_ms, 4999u + 5000);
    EXPECT_FALSE(dispatch_speech_command(b.b, b.sw, "x", clear(9, 7), 5000, b.taken)) << "an unknown ped";
    EXPECT_EQ(b.taken.len(), 1u);

    Vec<ActiveLine> all = drain_speech_board(b.b);
    // "b" is still queued for ped 1, but no step has started it, and the drain returns only active
    // lines.
    EXPECT_TRUE(all.is_empty()) << "no line is active";
    EXPECT_EQ(*b.send(Say{.ped = 3, .text = "e"}, 6000), STARTED);
    all = drain_speech_board(b.b);
    EXPECT_EQ(all.len(), 1u);
    // The drain leaves no speaker behind, so queued lines go with them.
    EXPECT_TRUE(b.b.speakers.is_empty());
}

TEST(SpeechBoard, HashIsFnv1a) {
    // Empty input returns the hash's start value unchanged. The "a" case pins the order of xor
    // before multiply, since the reverse order gives a different number.
    EXPECT_EQ(fnv1a32(""), 0x811C9DC5u);
    EXPECT_EQ(fnv1a32("a"), 0xE40C292Cu);
    EXPECT_EQ(fnv1a32("foobar"), 0xBF9CF968u);
}

TEST(SpeechBoard, OutcomeLogLines) {
    // The ped address is printed in lower-case hex and the handle in decimal. The largest 32-bit
    // handle below would come out as -1 if it were treated as signed.
    String started = line_outcome_log("alpha", {0xABC0, 7}, STARTED);
    EXPECT_EQ(std::string(started.data(), started.len()), "speech: line from alpha on ped 0xabc0/7: Started");
    String drop = line_outcome_log("beta", {0x10, 4294967295u}, dropped(DropReason::QueueFull));
    EXPECT_EQ(std::string(drop.data(), drop.len()),
              "speech: line from beta on ped 0x10/4294967295: Dropped(\"the ped's queue is full\")");
}
