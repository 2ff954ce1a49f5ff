/*
 * Checks the queue that holds a movie's calls until they can run, and the stores that keep what
 * the calls gave back. The tests work on a bare MovieEntry and never run a command: they queue
 * invokes, sets and reads, then look at the order and arguments left in the entry. Results and
 * outcomes are stored by hand, as a finished batch would be, and read back through the same
 * functions that queue the calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn-rt/movie_queue.h"
#include "support/test_host.h"

using namespace quarn_rt;

namespace {

std::string text(const base::String& s) { return std::string(s.str().ptr, s.str().len); }

// One letter a command: I invoke, C coalescing invoke, S set, G get; then the name.
std::vector<std::string> shape(const MovieEntry& e) {
    std::vector<std::string> out;
    for (const MovieCommand& c : e.commands) {
        char k = c.kind == MovieCommandKind::SetVariable   ? 'S'
                 : c.kind == MovieCommandKind::GetVariable ? 'G'
                 : c.coalesce                              ? 'C'
                                                           : 'I';
        out.push_back(std::string(1, k) + " " + text(c.name));
    }
    return out;
}

base::Vec<MovieArg> one_int(int v) {
    base::Vec<MovieArg> a;
    a.push(MovieArg::int32(v));
    return a;
}

class MovieQueue : public ::testing::Test {
protected:
    void SetUp() override { test_host::install(); }
    // The coalescing flag is taken from the method's name, so a test picks the behaviour by the
    // name it passes.
    void invoke(const char* m, int v = 0) { movie_queue_invoke(e, m, one_int(v), movie_method_coalesces(m)); }
    MovieEntry e;
};

TEST_F(MovieQueue, OnlyTheThreePerFrameMethodsCoalesce) {
    EXPECT_TRUE(movie_method_coalesces("root.quarn_images"));
    EXPECT_TRUE(movie_method_coalesces("root.quarn_show"));
    EXPECT_TRUE(movie_method_coalesces("root.speech_frame"));
    EXPECT_FALSE(movie_method_coalesces("root.quarn_set"));
    // The match is on the whole name; a longer name that starts the same doesn't coalesce.
    EXPECT_FALSE(movie_method_coalesces("root.speech_frame2"));
}

TEST_F(MovieQueue, TwoFramesBeforeTheNextAdvanceRunOnlyTheNewerArguments) {
    invoke("root.speech_frame", 1);
    movie_queue_set_variable(e, "root.x", MovieArg::int32(5));
    movie_queue_get_variable(e, "root.speech_stage");
    invoke("root.speech_frame", 2);
    ASSERT_EQ(shape(e), (std::vector<std::string>{"C root.speech_frame", "S root.x", "G root.speech_stage"}));
    // The newer frame took over the place of the waiting one: still first in the queue, but with
    // argument 2. A set and a read in between don't prevent that.
    EXPECT_EQ(e.commands[0].args[0].i, 2);
}

TEST_F(MovieQueue, CoalescingStopsAtAnInvokeThatDoesNotCoalesce) {
    // The waiting frame sits before a quarn_set: replacing it would reorder the two, so the newer
    // frame is queued after the set.
    invoke("root.speech_frame", 1);
    invoke("root.quarn_set");
    invoke("root.speech_frame", 2);
    ASSERT_EQ(shape(e), (std::vector<std::string>{"C root.speech_frame", "I root.quarn_set", "C root.speech_frame"}));
    EXPECT_EQ(e.commands[0].args[0].i, 1);
    EXPECT_EQ(e.commands[2].args[0].i, 2);
    // Non-coalescing calls never merge.
    invoke("root.quarn_set");
    EXPECT_EQ(e.commands.len(), 4u);
}

TEST_F(MovieQueue, AFullQueueDropsTheOldestReorderableCommandElseTheOldest) {
    // 256 non-coalescing invokes: the oldest goes when a 257th comes.
    for (int i = 0; i < 256; i++) invoke("root.quarn_set", i);
    invoke("root.quarn_set", 256);
    ASSERT_EQ(e.commands.len(), MOVIE_QUEUE_LIMIT);
    // Arguments 0 to 255 fill the queue; adding 256 pushes out 0, so the first is now 1 and the
    // length stays at the limit.
    EXPECT_EQ(e.commands[0].args[0].i, 1);
    EXPECT_EQ(e.commands.last().args[0].i, 256);

    // A SetVariable in the middle goes first, however old the invokes around it are.
    e.commands.clear();
    // 255 invokes and one set make 256, so the queue is full before the last invoke arrives.
    for (int i = 0; i < 255; i++) invoke("root.quarn_set", i);
    movie_queue_set_variable(e, "root.x", MovieArg::int32(1));
    std::swap(e.commands[10], e.commands[255]);  // the set now sits at index 10
    invoke("root.quarn_set", 999);
    ASSERT_EQ(e.commands.len(), MOVIE_QUEUE_LIMIT);
    // If an invoke had been dropped in place of the set, the set would still be found here.
    for (const MovieCommand& c : e.commands) EXPECT_EQ(c.kind, MovieCommandKind::Invoke);

    // A coalescing invoke counts as reorderable too.
    e.commands.clear();
    invoke("root.quarn_set", -1);
    invoke("root.quarn_images", 7);
    // One plain invoke, one coalescing invoke and these 254 fill the queue. The next one must drop
    // index 1 and spare the older plain invoke at index 0, which still holds -1.
    for (int i = 0; i < 254; i++) invoke("root.quarn_set", i);
    invoke("root.quarn_set", 999);
    EXPECT_EQ(e.commands[0].args[0].i, -1);
    EXPECT_EQ(text(e.commands[1].name), "root.quarn_set");
}

TEST_F(MovieQueue, FirstReadIsUndefinedAndQueuesOneReadOnly) {
    MovieValue v = movie_queue_get_variable(e, "root.speech_stage");
    EXPECT_EQ(v.kind, MovieValueKind::Undefined);
    // The same read is already waiting, so asking again adds nothing to the queue.
    movie_queue_get_variable(e, "root.speech_stage");
    ASSERT_EQ(shape(e), (std::vector<std::string>{"G root.speech_stage"}));
    // A second path gets its own read; a non-coalescing invoke after the waiting read hides it.
    movie_queue_get_variable(e, "root.speech_error");
    invoke("root.quarn_set");
    // The earlier read would give the value from before the invoke, so a read behind it has to be
    // queued as a new command.
    movie_queue_get_variable(e, "root.speech_stage");
    EXPECT_EQ(shape(e), (std::vector<std::string>{"G root.speech_stage", "G root.speech_error", "I root.quarn_set",
                                                  "G root.speech_stage"}));
}

TEST_F(MovieQueue, ResultsReplaceByPathAndKeepTheNewestSixteen) {
    auto value = [](const char* path, int v) {
        MovieResult r;
        r.path = base::String(path);
        r.value.kind = MovieValueKind::Int;
        r.value.i = v;
        return r;
    };
    base::Vec<MovieResult> batch;
    batch.push(value("root.a", 1));
    batch.push(value("root.a", 2));
    movie_store_results(e, move(batch));
    ASSERT_EQ(e.results.len(), 1u);
    // Two results for one path in a batch leave one entry, holding the later value.
    EXPECT_EQ(movie_queue_get_variable(e, "root.a").i, 2);

    // The batch was moved away, so it is given a fresh vector before it is filled again.
    batch = base::Vec<MovieResult>();
    for (int i = 0; i < 17; i++) batch.push(value(("root.v" + std::to_string(i)).c_str(), i));
    movie_store_results(e, move(batch));
    // root.a and the 17 new results make 18, two over the limit of 16.
    ASSERT_EQ(e.results.len(), MOVIE_RESULTS_LIMIT);
    // root.a (the oldest) and root.v0 were dropped.
    EXPECT_EQ(text(e.results[0].path), "root.v1");
    EXPECT_EQ(movie_queue_get_variable(e, "root.a").kind, MovieValueKind::Undefined);
}

TEST_F(MovieQueue, TheLastOutcomeOfAMethodIsWhatCounts) {
    // A method that hasn't run yet doesn't count as failed.
    EXPECT_FALSE(movie_last_invoke_failed(e, "root.quarn_set"));
    base::Vec<MovieInvokeOutcome> ran;
    // The second field is true when the call succeeded. root.quarn_set appears twice in this
    // batch, and its later false is what the query reports.
    ran.push(MovieInvokeOutcome{base::String("root.quarn_set"), true});
    ran.push(MovieInvokeOutcome{base::String("root.quarn_hide"), false});
    ran.push(MovieInvokeOutcome{base::String("root.quarn_set"), false});
    movie_store_outcomes(e, move(ran));
    EXPECT_TRUE(movie_last_invoke_failed(e, "root.quarn_set"));
    EXPECT_TRUE(movie_last_invoke_failed(e, "root.quarn_hide"));
    ran = base::Vec<MovieInvokeOutcome>();
    ran.push(MovieInvokeOutcome{base::String("root.quarn_set"), true});
    movie_store_outcomes(e, move(ran));
    EXPECT_FALSE(movie_last_invoke_failed(e, "root.quarn_set"));
    // One outcome is kept for each method, so the second batch replaced an entry and added none.
    EXPECT_EQ(e.outcomes.len(), 2u);
}

}  // namespace
