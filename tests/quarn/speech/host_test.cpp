/*
 * Checks how one mod is elected to draw speech lines, how labels become a text frame, and how that
 * frame reaches a movie or gives way to help texts. The game and the movie are replaced by tables
 * of plain functions that take their answers from g_fake and g_movie and record calls there. A
 * test queues lines with speech_command, runs speech_phase_run or a lower step at a made-up time,
 * then looks at the board, the recorded calls and the log. Both globals are shared between tests,
 * so they must be reset before use; the SpeechHost fixture does so in SetUp.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "quarn/speech/host.h"
#include "support/test_host.h"

using namespace quarn;
using quarn_rt::BusExportInfo;
using quarn_rt::MovieCallError;
using quarn_rt::MovieHandle;
using quarn_rt::MovieValue;
using quarn_rt::MovieValueKind;

namespace {

// ---- a game for the drawing: a camera at the origin looking along +y, peds by address ----

struct FakePed {
    bool live = true;
    Vec3 head{0, 10, 0};
    bool has_head = true;
};

// The defaults describe a scene in which a line can be drawn: a camera, a clear view, no cutscene.
// The fakes read these fields at call time, so a test can change one between two runs and the next
// run sees it.
struct FakeGame {
    bool camera = true;
    f32 fov = 50;
    std::map<u64, FakePed> peds;
    std::vector<std::pair<Vec3, Vec3>> probes;
    bool probe_hits = false;  // a wall 1 m in front of the camera
    // A counter that stands still makes the host treat the game as paused. A test that needs
    // drawing to go on past that limit has to raise the value or set it to None.
    Option<u32> counter = some(u32(1));
    bool cutscene = false;
    std::vector<std::string> help_shown;
    std::vector<u32> help_removed;
    u32 next_help = 100;
};
FakeGame g_fake;

Option<Vec3> fake_camera_position() { return g_fake.camera ? some(Vec3{0, 0, 0}) : None; }
Option<Vec3> fake_camera_rotation() { return g_fake.camera ? some(Vec3{0, 0, 0}) : None; }
f32 fake_fov() { return g_fake.fov; }
Option<quarn_rt::ViewSize> fake_screen() { return some(quarn_rt::ViewSize{1920, 1080}); }
Option<EntityRef> fake_ignore() { return None; }
// The count comes first because operator[] on the map would add a default, live ped for an unknown
// address.
bool fake_live(PedKey p) { return g_fake.peds.count(p.address) && g_fake.peds[p.address].live; }
Option<Vec3> fake_head(PedKey p) {
    // An address not yet in the map gets a default ped here, 10 m in front of the camera, and
    // counts as live from then on.
    FakePed& f = g_fake.peds[p.address];
    if (!f.has_head) return None;
    return f.head;
}
Option<EntityRef> fake_vehicle(PedKey) { return None; }
Res<Option<ProbeHit>> fake_probe(Vec3 from, Vec3 to, Option<EntityRef>) {
    g_fake.probes.push_back({from, to});
    // The typed empty Option is a successful probe that hit nothing, which means a clear line of
    // sight and not a failed probe.
    if (!g_fake.probe_hits) return Option<ProbeHit>();
    return some(ProbeHit{None, Vec3{0, 1, 0}, Vec3{0, -1, 0}});
}
quarn_rt::HelpShown fake_show_help(Str text, u64 ms) {
    // Text and duration are joined as "text|ms", so one string comparison checks both.
    g_fake.help_shown.push_back(std::string(text.data(), text.size()) + "|" + std::to_string(ms));
    return {true, g_fake.next_help++};
}
void fake_remove_help(u32 id) { g_fake.help_removed.push_back(id); }
Option<u32> fake_counter() { return g_fake.counter; }
bool fake_cutscene() { return g_fake.cutscene; }

// The entries are matched to the fields by position. The camera position and rotation functions
// have the same type, so swapping them would still compile.
const SpeechGame FAKE_GAME{fake_camera_position, fake_camera_rotation, fake_fov, fake_screen, fake_ignore,
                           fake_live, fake_head, fake_vehicle, fake_probe, fake_show_help, fake_remove_help,
                           fake_counter, fake_cutscene};

// ---- a speech movie: records frames, answers as told ----

struct FakeMovie {
    bool acquire_fails = false;
    std::string acquire_error = "the game's UI isn't up yet";
    bool ready = true;
    std::vector<std::string> frames;
    std::vector<std::string> reads;
    // Null selects the normal answer in fake_frame. This is a plain function pointer, so a lambda
    // assigned to it can't capture anything.
    Result<MovieValue, MovieCallError> (*answer)(Str) = nullptr;
    int shows = 0, releases = 0, acquires = 0;
};
FakeMovie g_movie;

MovieValue int_value(i32 v) {
    MovieValue m;
    m.kind = MovieValueKind::Int;
    m.i = v;
    return m;
}

// The attempt is counted before the failure is decided, so tests can see whether a failed acquire
// is tried again. The other fakes ignore the handle's contents.
Result<MovieHandle, String> fake_acquire(u16) {
    g_movie.acquires++;
    if (g_movie.acquire_fails) return err(String(Str(g_movie.acquire_error.c_str())));
    MovieHandle h;
    h.state = 1;
    h.movie = 0x5000;
    return h;
}
bool fake_ready(const MovieHandle&) { return g_movie.ready; }
Result<MovieValue, MovieCallError> fake_frame(const MovieHandle&, Str f) {
    g_movie.frames.push_back(std::string(f.data(), f.size()));
    if (g_movie.answer) return g_movie.answer(f);
    // The normal answer is the number of lines in the frame: 0 for the empty frame, otherwise one
    // more than the line feeds, so "a\nb" gives 2.
    i32 n = f.is_empty() ? 0 : 1;
    for (char c : f) n += c == '\n';
    return int_value(n);
}
// The stage path answers 2, which shows up in the "movie ready" log line. Other paths give the
// error text that the failure messages are expected to quote.
Result<MovieValue, MovieCallError> fake_get(const MovieHandle&, Str path) {
    g_movie.reads.push_back(std::string(path.data(), path.size()));
    if (path.eq("root.speech_stage")) return int_value(2);
    MovieValue v;
    v.kind = MovieValueKind::Str;
    v.text = String("error 1009");
    return v;
}
Result<void, String> fake_show(MovieHandle&) {
    g_movie.shows++;
    return {};
}
void fake_release(MovieHandle&) { g_movie.releases++; }

const SpeechMovieOps FAKE_MOVIE{fake_acquire, fake_ready, fake_frame, fake_get, fake_show, fake_release};

// Builds the eleven values of a "say" message in the order speech_command reads them. The ped's
// address and the 7 after it together name the ped, which the log prints as 0x1000/7.
Vec<Value> say(u64 ped, const char* text, i64 klass = 1, i64 placement = 0, f64 size = 1.0, const char* name = "Bob") {
    Vec<Value> v;
    v.push(Value::of_int(1));
    v.push(Value::of_str("say"));
    v.push(Value::of_int(i64(ped)));
    v.push(Value::of_int(7));
    v.push(Value::of_str(text));
    v.push(Value::of_float(0));
    v.push(Value::of_str(name));
    v.push(Value::of_int(0xFFCC00));
    // Placement goes before class in the message, although this helper takes klass first. Both are
    // integers, so mixing them up would compile and only change the routing.
    v.push(Value::of_int(placement));
    v.push(Value::of_int(klass));
    v.push(Value::of_float(size));
    return v;
}

// "alpha" (this mod) beats in bus slot 0, "beta" in slot 1; another slot names a second copy.
BusExportInfo host_export(const char* owner, const char* text, bool alive = true, u8 kind = 5,
                          const char* name = "speech_host", int slot = -1) {
    // A negative slot means "pick by owner"; 0 and above is used as given, which is how a case
    // gets two exports of "alpha" from different slots.
    u16 at = slot >= 0 ? u16(slot) : std::string(owner) == "alpha" ? 0 : 1;
    return BusExportInfo{String(owner), String(name), String(text), alive, kind, at};
}

bool has(const std::vector<std::string>& lines, const std::string& want) {
    for (const std::string& l : lines)
        if (l == want) return true;
    return false;
}
size_t count_prefix(const std::vector<std::string>& lines, const std::string& p) {
    size_t n = 0;
    // rfind with start position 0 can match only at the beginning of the line, so a prefix found
    // further along is not counted.
    for (const std::string& l : lines) n += l.rfind(p, 0) == 0;
    return n;
}

// Gives each test a fresh board and tick, with this mod as the drawing one. Tests reach into
// board.drawing and board.speakers to set up states directly, such as a loaded movie or a help
// text already shown.
class SpeechHost : public ::testing::Test {
protected:
    void SetUp() override {
        test_host::install();
        g_fake = FakeGame();
        g_movie = FakeMovie();
        board.drawing.host = true;
        // Elections are a second apart, so a test that sets host to false by hand must do its runs
        // before 1001 ms; a later run would elect again and overwrite the value.
        board.drawing.last_election_ms = 1;  // no election for a while: not on the bus, this mod draws
        tick.own_bus_slot = 0;
    }
    void add(u64 ped, const char* text, u64 now, i64 klass = 1, i64 placement = 0, f64 size = 1.0) {
        // Indexing is enough to create the ped with default values. One that a test has already
        // placed is left as it is.
        g_fake.peds[ped];
        speech_command(board, sw, "sender", say(ped, text, klass, placement, size), now, FAKE_GAME);
    }
    void run(u64 now) { speech_phase_run(board, tick, FAKE_GAME, FAKE_MOVIE, now); }
    std::vector<std::string> log() { return test_host::log_messages(); }

    SpeechBoard board;
    SpeechSwitches sw;
    SpeechTick tick;
};

}  // namespace

// Each case lists exports in bus order and says whether the copy in slot 0 draws. The largest
// number wins, and on a tie the export that comes first.
TEST(SpeechElection, FirstLargestLiveExportDraws) {
    struct Case {
        const char* what;
        bool attached;
        std::vector<BusExportInfo> exports;
        bool alpha_draws;
    };
    std::vector<Case> cases = {
        {"not on the bus", false, {}, true},
        {"on the bus without a host export", true, {}, false},
        {"equal numbers keep the first", true, {host_export("alpha", "1"), host_export("beta", "1")}, true},
        {"equal numbers keep the first (other order)", true, {host_export("beta", "1"), host_export("alpha", "1")}, false},
        {"a larger number takes over", true, {host_export("alpha", "1"), host_export("beta", " +2 ")}, false},
        {"a dead owner counts for nothing", true, {host_export("beta", "9", false), host_export("alpha", "1")}, true},
        {"other kinds and names are not host exports", true,
         {host_export("beta", "9", true, 4), host_export("beta", "9", true, 5, "pad_host"), host_export("alpha", "1")}, true},
        {"a text that is no number counts 0", true, {host_export("beta", "x"), host_export("alpha", "0")}, false},
        {"beyond u32 counts 0", true, {host_export("alpha", "1"), host_export("beta", "4294967296")}, true},
        {"a second copy of this mod with a larger number draws, not this copy", true,
         {host_export("alpha", "1"), host_export("alpha", "2", true, 5, "speech_host", 2)}, false},
        {"this copy's larger number beats a second copy's", true,
         {host_export("alpha", "1", true, 5, "speech_host", 2), host_export("alpha", "3")}, true},
    };
    for (const Case& c : cases) {
        Vec<BusExportInfo> v;
        for (const BusExportInfo& e : c.exports)
            v.push(BusExportInfo{e.owner, e.name, e.text, e.owner_alive, e.kind, e.owner_slot});
        // The last argument is this copy's own slot. The owner name alone can't decide, since two
        // copies of "alpha" may be on the bus with different numbers.
        EXPECT_EQ(elect_speech_host(c.attached, v, 0), c.alpha_draws) << c.what;
    }
}

// The election is stamped 1 at time 0, so 999 is 998 ms later and reads no exports, while 1001 is
// exactly 1000 ms later and does.
TEST(SpeechElection, ChangesAreLoggedAndRunOncePerSecond) {
    test_host::install();
    // Static, so that the captureless exports lambda can reach them. Statics outlive the test
    // body, hence the explicit reset below for repeated runs.
    static int reads = 0;
    static bool beta_wins = false;
    reads = 0;
    beta_wins = false;
    SpeechBoard board;
    SpeechTick t;
    t.attached = true;
    t.own_bus_slot = 0;
    t.exports = [](void*) {
        reads++;
        Vec<BusExportInfo> v;
        v.push(host_export("alpha", "1"));
        if (beta_wins) v.push(host_export("beta", "2"));
        return v;
    };
    g_fake = FakeGame();
    g_movie = FakeMovie();
    speech_phase_run(board, t, FAKE_GAME, FAKE_MOVIE, 0);
    EXPECT_TRUE(board.drawing.host);
    EXPECT_EQ(*board.drawing.last_election_ms, 1u);  // a stamp of 0 would mean "never"
    speech_phase_run(board, t, FAKE_GAME, FAKE_MOVIE, 999);
    EXPECT_EQ(reads, 1);
    beta_wins = true;
    speech_phase_run(board, t, FAKE_GAME, FAKE_MOVIE, 1001);
    EXPECT_EQ(reads, 2);
    EXPECT_FALSE(board.drawing.host);
    std::vector<std::string> want = {"speech: this mod draws every mod's speech lines",
                                     "speech: another mod draws speech lines"};
    EXPECT_EQ(test_host::log_messages(), want);
}

// A label becomes one line of tab-separated fields, from the kind ("b" for a bubble, "s"
// otherwise) to the text. Line breaks inside the text are CR, because LF separates labels in a
// frame.
TEST(SpeechFrame, LinesOfElevenFields) {
    SpeechLabel l;
    l.box.title = String("\xE2\x98\x85 Bob");
    l.box.text = String("one\rtwo");
    l.box.width = 124;
    l.box.height = 95;
    l.box.title_height = 22;
    l.x = 960.9f;
    l.y = -3.7f;
    l.scale_percent = 90;
    // Alpha is sent as a whole percentage with the fraction cut off: 0.555 gives 55. Positions are
    // cut towards zero too, so 960.9 becomes 960 and -3.7 becomes -3.
    l.alpha = 0.555f;
    l.colour = 0xFFCC00;
    l.bubble = true;
    EXPECT_EQ(std::string(speech_frame_line(l).str().data(), speech_frame_line(l).len()),
              "b\t960\t-3\t90\t55\t16763904\t124\t95\t22\t\xE2\x98\x85 Bob\tone\rtwo");
    // Positions: NaN 0, saturating at the i32 range; alpha below 0 is 0.
    l.x = NAN;
    l.y = 1e20f;
    l.alpha = -0.5f;
    l.bubble = false;
    String line = speech_frame_line(l);
    // The first 22 characters end after "16", the start of the colour 16763904, so the comparison
    // covers kind, position, scale and alpha.
    EXPECT_EQ(std::string(line.str().data(), line.len()).substr(0, 22), "s\t0\t2147483647\t90\t0\t16");
    EXPECT_EQ(frame_int(-1e20f), -2147483647 - 1);
    EXPECT_EQ(frame_int(-2.9f), -2);

    Vec<SpeechLabel> two;
    two.push(SpeechLabel());
    two.push(SpeechLabel());
    String f = build_speech_frame(two);
    // Two labels give one line feed: it stands between lines and doesn't follow the last.
    EXPECT_EQ(std::count(f.begin(), f.end(), '\n'), 1);
    EXPECT_TRUE(build_speech_frame(Vec<SpeechLabel>()).is_empty());
}

TEST(SpeechFrame, MovieNameAndScene) {
    // The third number is written as eight lower-case hex digits padded with zeros, so 0xABC
    // becomes 00000abc.
    String n = speech_movie_name(3, 0, 0xABC);
    EXPECT_EQ(std::string(n.str().data(), n.len()), "quarn_movie_3_0_00000abc");
    n = speech_movie_name(0, 255, 0xDEADBEEF);
    EXPECT_EQ(std::string(n.str().data(), n.len()), "quarn_movie_0_255_deadbeef");
    // The id is a fixed base plus 256 times the first argument plus one, plus the second. (2, 5)
    // lies 3 x 256 + 5 = 773 above the base, and second values up to 255 stay out of the next
    // block.
    EXPECT_EQ(speech_scene_id(0, 0), 0x51554152u + 256);
    EXPECT_EQ(speech_scene_id(2, 5), 0x51554152u + 3 * 256 + 5);
}

// The rule under test is that last_frame changes only when the movie has taken a frame, or when
// there is no movie. A new frame is compared with last_frame, so a failed one still differs and is
// sent again.
TEST_F(SpeechHost, PushSendsEachFrameOnceAndRetriesAFailedOne) {
    // No movie: the frame is only remembered.
    push_speech_frame(board, FAKE_MOVIE, "a");
    EXPECT_TRUE(g_movie.frames.empty());
    EXPECT_EQ(std::string(board.drawing.last_frame.str().data(), 1), "a");

    // A default handle is enough to count as a loaded movie, since the fake operations don't look
    // into it. The remembered "a" differs from the empty frame, so that one is sent.
    board.drawing.movie = MovieHandle();
    push_speech_frame(board, FAKE_MOVIE, "");
    push_speech_frame(board, FAKE_MOVIE, "b\t1");
    push_speech_frame(board, FAKE_MOVIE, "b\t1");
    EXPECT_EQ(g_movie.frames, (std::vector<std::string>{"", "b\t1"}));
    EXPECT_EQ(count_prefix(log(), "speech: drawing 1 line(s)"), 1u);

    // The movie's script failed (-1): logged once with root.speech_error, sent again every tick.
    g_movie.answer = [](Str) -> Result<MovieValue, MovieCallError> { return int_value(-1); };
    push_speech_frame(board, FAKE_MOVIE, "x");
    push_speech_frame(board, FAKE_MOVIE, "x");
    // Two accepted frames plus "x" twice make four: the failure message is given once, but the
    // sending isn't held back.
    EXPECT_EQ(g_movie.frames.size(), 4u);
    EXPECT_TRUE(has(log(), "speech: the movie failed on the frame: \"error 1009\"; frame \"x\""));
    EXPECT_EQ(count_prefix(log(), "speech: the movie failed"), 1u);

    // The layer refused: the frame is kept for the next tick, and the one-shot latch stays set.
    g_movie.answer = [](Str) -> Result<MovieValue, MovieCallError> { return err(MovieCallError::NoSuchMember); };
    push_speech_frame(board, FAKE_MOVIE, "y");
    // The script failure above already set frame_error_logged, and both kinds of failure share
    // that latch, so this refusal stays silent until the test clears it.
    EXPECT_EQ(count_prefix(log(), "speech: the movie didn't take"), 0u);
    board.drawing.frame_error_logged = false;
    push_speech_frame(board, FAKE_MOVIE, "y\tz\r\\");
    EXPECT_TRUE(has(log(), "speech: the movie didn't take the frame: the movie has no such function or variable "
                           "(\"error 1009\"); frame \"y\\tz\\r\\\\\""));
    // Neither "x" nor either "y" frame was accepted, so the last good frame is still the
    // remembered one.
    EXPECT_EQ(std::string(board.drawing.last_frame.str().data(), board.drawing.last_frame.len()), "b\t1");

    // Any other answer: the frame counts as sent.
    g_movie.answer = [](Str) -> Result<MovieValue, MovieCallError> { return MovieValue::undefined(); };
    push_speech_frame(board, FAKE_MOVIE, "q");
    push_speech_frame(board, FAKE_MOVIE, "q");
    EXPECT_EQ(g_movie.frames.back(), "q");
    // Six calls up to here and one for "q"; the second "q" equals the remembered frame and isn't
    // sent.
    EXPECT_EQ(g_movie.frames.size(), 7u);
}

TEST_F(SpeechHost, ANonHostDrainsItsBoardAndSendsTheEmptyFrame) {
    add(0x1000, "hello there", 10);
    // Marks the line as having a help text on screen, so that draining the board has to take that
    // text down as well.
    board.speakers[0].active->help_shown = true;
    board.speakers[0].active->help_id = 42;
    board.drawing.host = false;
    board.drawing.movie = MovieHandle();
    // Must differ from the empty frame. Otherwise the push would find nothing new and the movie
    // would get no call.
    board.drawing.last_frame = String("old");
    run(20);
    EXPECT_TRUE(board.speakers.is_empty());
    EXPECT_EQ(g_fake.help_removed, std::vector<u32>{42});
    EXPECT_EQ(g_movie.frames, std::vector<std::string>{""});
    // speech.enabled off drains the host's board the same way.
    board.drawing.host = true;
    tick.config.enabled = false;
    add(0x1000, "again", 30);
    run(40);
    EXPECT_TRUE(board.speakers.is_empty());
}

// Follows one line from the first tick, where the movie is acquired, shown and checked, to the
// drawn label and the statistics line ten seconds later.
TEST_F(SpeechHost, MovieMadeShownAndFedTheLabels) {
    g_fake.counter = None;  // a game without a frame counter never counts as paused
    add(0x1000, "hello there", 10);
    // The line has to outlive the last run at 10010 ms, so its end is moved well past that.
    board.speakers[0].active->end_ms = 20000;
    run(10);
    EXPECT_EQ(g_movie.acquires, 1);
    EXPECT_EQ(g_movie.shows, 1);
    EXPECT_TRUE(has(log(), "speech: movie loaded (this mod draws every mod's speech lines)"));
    // The 2 is fake_get's answer for the stage, and the 0 is fake_frame's line count for the empty
    // frame sent as a check.
    EXPECT_TRUE(has(log(), "speech: movie ready (set up: 2, empty frame: 0)"));
    EXPECT_TRUE(has(log(), "speech: ped 0x1000 line shown as Bubble (10.0 m, on screen true, line of sight Some(true))"));
    // The line has only just started (time alpha 0): nothing drawn yet, counted as fading.
    EXPECT_EQ(g_movie.frames, std::vector<std::string>{""});
    EXPECT_TRUE(has(log(), "speech: 1 line(s) being said, 0 waiting, 0 drawn (bubble steps skipped: 0 off screen, "
                           "0 covered, 0 far, 1 fading); frame: \"\""));
    run(200);
    ASSERT_EQ(g_movie.frames.size(), 2u);
    EXPECT_EQ(g_movie.frames[1].substr(0, 2), "b\t");
    EXPECT_NE(g_movie.frames[1].find("\tBob\thello there"), std::string::npos);
    EXPECT_TRUE(has(log(), "speech: drawing 1 line(s)"));
    // The next statistics line 10 s after the first, with the frame drawn.
    run(9000);
    // Still the one from 10 ms: at 9000 only 8990 ms have passed. At 10010 the full 10000 have,
    // and the second line appears.
    EXPECT_EQ(count_prefix(log(), "speech: 1 line(s) being said"), 1u);
    run(10010);
    EXPECT_EQ(count_prefix(log(), "speech: 1 line(s) being said, 0 waiting, 1 drawn"), 1u);
    EXPECT_EQ(g_movie.acquires, 1);
    EXPECT_EQ(g_movie.shows, 1);
}

TEST_F(SpeechHost, PausedCutsceneOrMenuSendTheEmptyFrame) {
    board.drawing.movie = MovieHandle();
    // Together with the handle above this skips the set-up, so no checking frame is sent and the
    // frame counts below start from zero.
    board.drawing.movie_shown = true;
    add(0x1000, "a long line that stays on screen for a good while", 0);
    run(200);
    ASSERT_EQ(g_movie.frames.size(), 1u);
    // The counter stands still: 300 ms after it was first seen the game counts as paused.
    run(450);
    // The counter was first seen at 200, so at 450 it has stood for 250 ms, short of the limit. At
    // 700 it is 500 ms and the lines are hidden.
    EXPECT_EQ(g_movie.frames.size(), 1u);
    run(700);
    EXPECT_EQ(g_movie.frames.back(), "");
    EXPECT_TRUE(has(log(), "speech: hidden (game paused)"));
    g_fake.counter = some(u32(2));
    run(950);
    EXPECT_TRUE(has(log(), "speech: screen clear: lines shown"));
    EXPECT_EQ(g_movie.frames.back().substr(0, 2), "b\t");
    // A cutscene, then a menu (checked every 250 ms, with the counter moving on).
    g_fake.cutscene = true;
    // The counter has to move before each check, or the pause reason could appear in place of the
    // one being tested.
    g_fake.counter = some(u32(3));
    run(1200);
    EXPECT_TRUE(has(log(), "speech: hidden (cutscene)"));
    g_fake.cutscene = false;
    g_fake.counter = some(u32(4));
    tick.menu = true;
    run(1450);
    EXPECT_TRUE(has(log(), "speech: hidden (menu)"));
    EXPECT_EQ(g_movie.frames.back(), "");
    // Hidden reasons never touch the board.
    EXPECT_TRUE(board.speakers[0].active);
}

// When the movie can't be had, each line is shown once as a help text, lasting as long as the line
// has left. The fake hands out ids 100 and 101 in that order.
TEST_F(SpeechHost, WithoutAMovieLinesGoToTheHelpText) {
    g_movie.acquire_fails = true;
    add(0x1000, "  hello \t there ", 1000);
    add(0x2000, "no name", 1000);
    // A name made of white space counts as no name, so the text goes out without the "name: " in
    // front.
    board.speakers[1].active->line.speaker = String(" \t ");
    // The end times are computed by speech_command, so the expected durations are derived from
    // them: the end minus the 1000 at which the run happens.
    u64 end = board.speakers[0].active->end_ms, end2 = board.speakers[1].active->end_ms;
    run(1000);
    EXPECT_TRUE(has(log(), "speech: no movie (the game's UI isn't up yet); lines go to the game's subtitles"));
    EXPECT_EQ(g_fake.help_shown,
              (std::vector<std::string>{"Bob: hello there|" + std::to_string(end - 1000), "no name|" + std::to_string(end2 - 1000)}));
    run(1100);
    EXPECT_EQ(g_movie.acquires, 1);  // the failure latch holds
    // Still two after the second tick: help_shown on the line keeps its text from being shown
    // again.
    EXPECT_EQ(g_fake.help_shown.size(), 2u);
    // When the lines end their help texts go.
    run(end > end2 ? end : end2);
    EXPECT_EQ(g_fake.help_removed, (std::vector<u32>{100, 101}));
}

// Calls the layout pass directly, without election or movie, so the number of probes and the
// labels of a single tick can be checked.
TEST_F(SpeechHost, LayoutPassProbesTwoPedsATickAndClearsGonePeds) {
    board.drawing.movie = MovieHandle();
    board.drawing.movie_shown = true;
    add(0x1000, "one", 0);
    add(0x2000, "two", 0);
    add(0x3000, "three", 0);
    // The peds are placed at about 10, 15 and 5 m. The nearest is the last one added, which shows
    // that the labels are sorted by distance and not by board order.
    g_fake.peds[0x2000].head = Vec3{1, 15, 0};
    g_fake.peds[0x3000].head = Vec3{-1, 5, 0};
    SpeechConfig c;
    Vec<SpeechLabel> labels = speech_layout_pass(board, c, FAKE_GAME, true, 200);
    EXPECT_EQ(g_fake.probes.size(), 2u);
    // The probe ends 0.25 m above the head.
    EXPECT_NEAR(g_fake.probes[0].second.z, 0.25f, 1e-6);
    EXPECT_EQ(labels.len(), 2u);
    // The third line got no probe this tick, so its route stays open and it has no label yet. The
    // next pass spends its single probe on it.
    EXPECT_EQ(LineRoute(board.speakers[2].active->route), LineRoute::Undecided);
    labels = speech_layout_pass(board, c, FAKE_GAME, true, 300);
    EXPECT_EQ(g_fake.probes.size(), 3u);
    ASSERT_EQ(labels.len(), 3u);
    // Nearest first; 5 m 100 %, 10 m and 15 m 90 % (20 x 0.875 + 0.5 = 18, times 5).
    EXPECT_EQ(labels[0].scale_percent, 100u);
    EXPECT_EQ(labels[1].scale_percent, 90u);
    EXPECT_EQ(labels[2].scale_percent, 90u);
    EXPECT_NEAR(labels[0].distance, std::sqrt(26.0f), 1e-4);

    // A ped gone from its pool: its line is cleared (its help text removed).
    board.speakers[0].active->help_shown = true;
    board.speakers[0].active->help_id = 9;
    // The map entry stays but is no longer live. Its line is dropped with its help text, while the
    // other two keep their labels.
    g_fake.peds[0x1000].live = false;
    labels = speech_layout_pass(board, c, FAKE_GAME, true, 400);
    EXPECT_FALSE(board.speakers[0].active);
    EXPECT_EQ(g_fake.help_removed, std::vector<u32>{9});
    EXPECT_EQ(labels.len(), 2u);
}

// Four lines each miss out on a bubble for a different mix of reasons. The class decides what
// happens then: class 1 falls back to a subtitle and class 0 is hidden.
TEST_F(SpeechHost, CoveredFarAndBehindTheCameraAreCounted) {
    SpeechConfig c;
    // Puts the ped at 30 m out of range while the others, at 10 and 12 m, stay within it.
    c.distance = 25;
    add(0x1000, "covered", 0);
    add(0x2000, "far", 0);
    add(0x3000, "behind", 0, 1);
    add(0x4000, "behind ambient", 0, 0);
    g_fake.peds[0x2000].head = Vec3{0, 30, 0};
    g_fake.peds[0x3000].head = Vec3{0, -10, 0};
    g_fake.peds[0x4000].head = Vec3{0, -12, 0};
    g_fake.probe_hits = true;
    Vec<SpeechLabel> labels = speech_layout_pass(board, c, FAKE_GAME, true, 0);
    // Covered: no bubble. Far: beyond speech.distance, nothing probed, a class-1 line becomes a
    // subtitle; behind the camera the same; an ambient line there is hidden.
    EXPECT_EQ(LineRoute(board.speakers[0].active->route), LineRoute::Subtitle);
    EXPECT_EQ(board.speakers[0].active->sight, SightState::Covered);
    EXPECT_EQ(board.speakers[0].active->misses, 1);
    EXPECT_EQ(LineRoute(board.speakers[1].active->route), LineRoute::Subtitle);
    EXPECT_EQ(LineRoute(board.speakers[2].active->route), LineRoute::Subtitle);
    EXPECT_EQ(LineRoute(board.speakers[3].active->route), LineRoute::Hidden);
    // Only the ped in front and in range is probed; a far or off-screen line is settled without
    // spending one.
    EXPECT_EQ(g_fake.probes.size(), 1u);
    // Two subtitles at most.
    EXPECT_EQ(labels.len(), 2u);
    for (const SpeechLabel& l : labels) EXPECT_FALSE(l.bubble);
    EXPECT_TRUE(has(log(), "speech: ped 0x3000 line shown as Subtitle (10.0 m, on screen false, line of sight None)"));

    // A bubble whose ped then walks off: counted as off screen, then far once the fade is gone.
    SpeechBoard b2;
    b2.drawing.host = true;
    // Resets the probe hits as well, so the new ped is in clear view and its line can start as a
    // bubble.
    g_fake = FakeGame();
    g_fake.peds[0x5000];
    speech_command(b2, sw, "s", say(0x5000, "bubble", 1, 1), 0, FAKE_GAME);
    speech_layout_pass(b2, c, FAKE_GAME, true, 0);
    EXPECT_EQ(LineRoute(b2.speakers[0].active->route), LineRoute::Bubble);
    g_fake.peds[0x5000].head = Vec3{0, -5, 0};
    speech_layout_pass(b2, c, FAKE_GAME, true, 100);
    EXPECT_EQ(b2.drawing.stats.off_screen, 1u);
    g_fake.peds[0x5000].head = Vec3{0, 40, 0};
    // The layout pass is called directly, so the elapsed time is given by hand: a whole second is
    // enough for the fade to finish, after which the ped at 40 m counts as far.
    b2.step_elapsed_ms = 1000;
    speech_layout_pass(b2, c, FAKE_GAME, true, 1100);
    EXPECT_EQ(b2.drawing.stats.far, 1u);
}

// Unloading clears the lines and their help texts, sends the empty frame while the movie is still
// held, and then releases it.
TEST_F(SpeechHost, UnloadEmptiesTheMovieAndLetsItGo) {
    board.drawing.movie = MovieHandle();
    board.drawing.last_frame = String("b\t1");
    add(0x1000, "bye", 0);
    board.speakers[0].active->help_shown = true;
    board.speakers[0].active->help_id = 5;
    speech_unload(board, FAKE_GAME, FAKE_MOVIE);
    EXPECT_TRUE(board.speakers.is_empty());
    EXPECT_EQ(g_fake.help_removed, std::vector<u32>{5});
    EXPECT_EQ(g_movie.frames, std::vector<std::string>{""});
    EXPECT_EQ(g_movie.releases, 1);
    EXPECT_FALSE(board.drawing.movie);
}

// Outcomes are logged only while this mod draws, so the same message isn't repeated by every mod
// that receives it. The line count is capped for the board.
TEST_F(SpeechHost, OnlyTheDrawingModLogsOutcomesAndAtMost60Lines) {
    add(0x1000, "first", 0);
    EXPECT_TRUE(has(log(), "speech: line from sender on ped 0x1000/7: Started"));
    add(0x1000, "first", 0);
    EXPECT_TRUE(has(log(), "speech: line from sender on ped 0x1000/7: Dropped(\"the ped just said that\")"));
    board.drawing.host = false;
    add(0x1000, "second", 0);
    EXPECT_EQ(count_prefix(log(), "speech: line from"), 2u);
    board.drawing.host = true;
    for (int i = 0; i < 100; i++) add(0x1000, "first", 0);
    // Two were logged before the loop, so 58 of its 100 drops are written before the cap of 60
    // stops them.
    EXPECT_EQ(count_prefix(log(), "speech: line from"), 60u);
}
