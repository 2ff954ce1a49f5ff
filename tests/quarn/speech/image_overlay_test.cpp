/*
 * Checks the overlay that shows a list of pictures in a movie of its own. image_list_text turns
 * the entries into text, push_images makes and shows the movie when there is something to show and
 * sends the text when it changes, and images_unload empties and releases it. RecordingMovie stands
 * in for the movie operations and writes down the calls in order, so most tests compare that list.
 * images_phase runs the same path from the runtime's own list, through the globally installed
 * operations.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-rt/host.h"
#include "quarn/runtime.h"
#include "quarn/speech/image_overlay.h"
#include "quarn/state.h"
#include "quarn/tick.h"
#include "support/test_host.h"

using namespace quarn;

namespace {

using test_host::log_messages;

std::string s(Str t) { return std::string(t.data(), t.size()); }

ImageEntry entry(const char* url, f32 x, f32 y, f32 w, f32 h) { return ImageEntry{String(url), x, y, w, h}; }

std::string list_text(std::vector<ImageEntry> list) {
    return s(image_list_text(CSpan<ImageEntry>(list.data(), list.size())).str());
}

// The overlay's calls as the movie would see them.
struct RecordingMovie : MenuMovieOps {
    std::vector<std::string> calls;
    bool create_fails = false, show_fails = false, is_loaded = true;
    // Used for set, hide and images alike. Delivered means taken, NotReady asks for another try
    // later, and Failed is final for that list.
    MovieCall answer = MovieCall::Delivered;

    Result<MenuMovie, String> create(Str name, u16 scene) override {
        calls.push_back("create " + s(name) + " " + std::to_string(scene));
        if (create_fails) return err(String("the game's UI isn't up yet"));
        // The handle points back to this object, so the recorder has to live as long as the
        // overlay uses the movie.
        return MenuMovie{this, false};
    }
    bool loaded(const MenuMovie&) override { return is_loaded; }
    Result<void, String> show(MenuMovie&) override {
        calls.push_back("show");
        if (show_fails) return err(String("out of memory"));
        return Result<void, String>();
    }
    MovieCall set(MenuMovie&, const MenuSetArgs&) override {
        calls.push_back("set");
        return answer;
    }
    MovieCall hide(MenuMovie&) override {
        calls.push_back("hide");
        return answer;
    }
    MovieCall images(MenuMovie&, Str text) override {
        calls.push_back("images " + s(text));
        return answer;
    }
    void release(MenuMovie&) override { calls.push_back("release"); }
};

using Calls = std::vector<std::string>;

}  // namespace

// One line per picture: url, x, y, width and height, separated by tabs. Numbers are written with
// as few digits as read back to the same value, so 0.1f is "0.1", and without an exponent, so 1e-7
// is "0.0000001".
TEST(ImageOverlay, ListText) {
    struct Case {
        const char* name;
        std::vector<ImageEntry> list;
        const char* text;
    } cases[] = {
        {"the empty list gives the empty text", {}, ""},
        {"shortest round-trip numbers, no exponent",
         {entry("a.png", 100.0f, 0.5f, -2.25f, 0.1f)}, "a.png\t100\t0.5\t-2.25\t0.1"},
        {"large and small values are written out", {entry("b", 1e10f, 1e-7f, 0, -0.0f)},
         "b\t10000000000\t0.0000001\t0\t-0"},
        {"lines joined by LF, none after the last",
         {entry("a", 1, 2, 3, 4), entry("a", 1, 2, 3, 4), entry("c", 5, 6, 7, 8)},
         "a\t1\t2\t3\t4\na\t1\t2\t3\t4\nc\t5\t6\t7\t8"},
        // A url that would add a line or a field to the list is refused; the others stay.
        {"a url with a line feed or a tab is refused",
         {entry("x\ny\t1\t2\t3\t4", 0, 0, 1, 1), entry("ok", 1, 2, 3, 4), entry("t\tab", 0, 0, 1, 1)},
         "ok\t1\t2\t3\t4"},
        {"only refused entries give the empty text", {entry("\n", 0, 0, 1, 1)}, ""},
        {"a url with CR or spaces goes unchanged", {entry("C:\\p ic\r.png", 0, 0, 1, 1)},
         "C:\\p ic\r.png\t0\t0\t1\t1"},
    };
    for (const Case& c : cases) EXPECT_EQ(list_text(c.list), c.text) << c.name;
}

TEST(ImageOverlay, NamesAndSceneIds) {
    EXPECT_EQ(s(image_movie_name(0).str()), "quarn_images_0");
    EXPECT_EQ(s(image_movie_name(12).str()), "quarn_images_12");
    // The id is 256 plus the slot, cut to 16 bits: 65400 + 256 = 65656, and less 65536 that is
    // 120.
    EXPECT_EQ(image_scene_id(3), 259);
    EXPECT_EQ(image_scene_id(65400), 120) << "taken as 16 bits";
}

// Walks one overlay through its states: nothing to show, loading, shown, not ready, refused and
// emptied. The recorder keeps its calls throughout, so the counts below are running totals.
TEST(ImageOverlay, PushSendsEachListOnceAndOnlyOnceTheMovieShows) {
    test_host::install();
    RecordingMovie m;
    ImageOverlay o;
    // An empty list from the start: no movie, nothing logged.
    for (int i = 0; i < 3; i++) push_images(o, "", 5, m);
    EXPECT_TRUE(m.calls.empty());
    EXPECT_FALSE(o.movie);

    // The movie is made on the first list, but is still loading: the list is offered every tick.
    m.is_loaded = false;
    push_images(o, "a\t1\t2\t3\t4", 5, m);
    push_images(o, "a\t1\t2\t3\t4", 5, m);
    // Two pushes but one create: the movie is kept while it loads, and neither show nor images is
    // called before it has.
    EXPECT_EQ(m.calls, (Calls{"create quarn_images_5 261"}));
    // Loaded: shown once, then the list delivered on that same tick.
    m.is_loaded = true;
    push_images(o, "a\t1\t2\t3\t4", 5, m);
    EXPECT_EQ(m.calls, (Calls{"create quarn_images_5 261", "show", "images a\t1\t2\t3\t4"}));
    // The same list on later ticks: not called again.
    push_images(o, "a\t1\t2\t3\t4", 5, m);
    EXPECT_EQ(m.calls.size(), 3u);

    // Not ready: not taken, so the next tick offers it again.
    m.answer = MovieCall::NotReady;
    // This call is recorded although the movie didn't take it, which is why the "b" list appears
    // twice in the calls below. The third push finds it delivered and stays quiet.
    push_images(o, "b\t1\t2\t3\t4", 5, m);
    m.answer = MovieCall::Delivered;
    push_images(o, "b\t1\t2\t3\t4", 5, m);
    push_images(o, "b\t1\t2\t3\t4", 5, m);
    EXPECT_EQ(m.calls, (Calls{"create quarn_images_5 261", "show", "images a\t1\t2\t3\t4", "images b\t1\t2\t3\t4",
                              "images b\t1\t2\t3\t4"}));

    // Refused: said once, and not sent again until the list changes.
    m.answer = MovieCall::Failed;
    push_images(o, "c\t1\t2\t3\t4", 5, m);
    push_images(o, "c\t1\t2\t3\t4", 5, m);
    // Unlike NotReady, a refusal marks the list as dealt with, so the second push of "c" adds
    // neither a call nor a log line.
    EXPECT_EQ(m.calls.size(), 6u);
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"images: the movie didn't take the update"}));
    // A list that turns empty is sent (the layer then removes every picture).
    m.answer = MovieCall::Delivered;
    push_images(o, "", 5, m);
    // The recorder writes "images " plus the text, so the empty list leaves the bare word with its
    // space.
    EXPECT_EQ(m.calls.back(), "images ");
    EXPECT_EQ(m.calls.size(), 7u);
}

TEST(ImageOverlay, FailureToMakeOrShowTheMovieIsLoggedOnceAndStopsAllLaterWork) {
    // The same rule is checked for both ways to fail: when the movie can't be created, and when it
    // is created but can't be shown.
    for (bool show : {false, true}) {
        test_host::install();
        RecordingMovie m;
        ImageOverlay o;
        (show ? m.show_fails : m.create_fails) = true;
        push_images(o, "a\t1\t2\t3\t4", 0, m);
        push_images(o, "b\t1\t2\t3\t4", 0, m);
        // From here the movie would work again. That the third push still makes no call shows that
        // the failed flag holds it back, not the error itself.
        m.create_fails = m.show_fails = false;
        push_images(o, "c\t1\t2\t3\t4", 0, m);
        EXPECT_EQ(m.calls, show ? (Calls{"create quarn_images_0 256", "show"}) : (Calls{"create quarn_images_0 256"}));
        EXPECT_EQ(log_messages(),
                  std::vector<std::string>{show ? "images: can't be shown: out of memory"
                                                : "images: can't be shown: the game's UI isn't up yet"});
        EXPECT_TRUE(o.failed);
    }
}

TEST(ImageOverlay, UnloadEmptiesTheListAndTakesTheMovieAway) {
    test_host::install();
    {
        RecordingMovie m;
        ImageOverlay o;
        images_unload(o, 0, m);
        EXPECT_TRUE(m.calls.empty()) << "no list ever: no movie is made at unload either";
    }
    RecordingMovie m;
    ImageOverlay o;
    push_images(o, "a\t1\t2\t3\t4", 0, m);
    images_unload(o, 0, m);
    // The empty list goes out before the release, because after it there is no movie left to
    // clear.
    EXPECT_EQ(m.calls, (Calls{"create quarn_images_0 256", "show", "images a\t1\t2\t3\t4", "images ", "release"}));
    EXPECT_FALSE(o.movie);
    EXPECT_TRUE(log_messages().empty());
}

// The tick's phase: the list in the runtime becomes the text, a refused entry left out.
TEST(ImageOverlay, TickPhaseSendsTheRuntimesList) {
    test_host::install();
    RecordingMovie m;
    // The operations are a global pointer to a local object. It must be set back to null before
    // the test ends, or later code would use a dead recorder.
    set_menu_movie_ops(&m);
    FrameworkState* st = create<FrameworkState>();
    QUARN_LINK.mod_slot = 2;
    images_phase(*st);
    // An empty runtime list makes no movie, even though the phase has run.
    EXPECT_TRUE(m.calls.empty());
    st->cell.rt.images.push(entry("pic.png", 10, 20, 300, 150.5f));
    st->cell.rt.images.push(entry("bad\nline", 0, 0, 1, 1));
    images_phase(*st);
    images_phase(*st);
    // The second phase finds the same text and sends nothing. Slot 2 gives the name its number and
    // the scene id 256 + 2 = 258.
    EXPECT_EQ(m.calls, (Calls{"create quarn_images_2 258", "show", "images pic.png\t10\t20\t300\t150.5"}));
    // The checks in this test are EXPECT and not ASSERT, so a failed one still reaches the
    // clean-up of the globals below.
    EXPECT_EQ(st->cell.borrow, 0) << "the borrow is given back";
    QUARN_LINK.mod_slot = 0;
    set_menu_movie_ops(nullptr);
    destroy(st);
}
