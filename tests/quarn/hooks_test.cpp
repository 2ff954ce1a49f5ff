/*
 * Checks that hooks pushed onto the framework state run once, in the order they were pushed, and
 * that a failing one is logged without stopping the next. run_start_hooks() holds its list back
 * until the game build matches and the player global is set, while unload() finds the state
 * through running_state(). Both tests change global state and reset parts of it at the end,
 * because later tests share it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brennik/game_fixture.h"
#include "quarn-rt/host.h"
#include "quarn/runtime.h"
#include "quarn/state.h"
#include "quarn/tick.h"
#include "support/test_host.h"
#include "quarn-rt/game/entities.h"

using namespace quarn;

namespace {

constexpr uint64_t PLAYER_GLOBAL = quarn_rt::game::LOCAL_PED;

// Messages the log sent to the debugger since install(), without the time field and CR LF.
using test_host::log_messages;

// The hook keeps the bare pointer, so the vector must outlive the hook; the tag and the answer are
// copied.
StartHook recording_hook(std::vector<int>* calls, int tag, Res<> answer) {
    return StartHook::of([=](const HandlerCtx& ctx) -> Res<> {
        EXPECT_EQ(*ctx.borrow, 0) << "the borrow is free while a hook runs";
        calls->push_back(tag);
        return answer;
    });
}

}  // namespace

TEST(StartHooks, RunOnceInOrderOnTheFirstTickWithAPlayer) {
    game_fixture::GameImage g;
    FrameworkState* s = create<FrameworkState>();
    std::vector<int> calls;
    s->start_hooks.push(recording_hook(&calls, 1, fail(Error::failed("first"))));
    s->start_hooks.push(recording_hook(&calls, 2, Res<>()));
    run_start_hooks(*s, 100);
    EXPECT_TRUE(calls.empty()) << "no player yet";
    // With a player in place, the wrong timestamp alone holds the hooks back in the next call.
    game_fixture::put<uint64_t>(g.at(PLAYER_GLOBAL), 0x7FF600001000ull);
    QUARN_LINK.game_timestamp = 0x12345678;
    run_start_hooks(*s, 116);
    EXPECT_TRUE(calls.empty()) << "another game build: the player global is not read";
    QUARN_LINK.game_timestamp = quarn_rt::MEASURED_GAME_TIMESTAMP;
    run_start_hooks(*s, 132);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_TRUE(s->start_hooks.is_empty());
    run_start_hooks(*s, 148);
    EXPECT_EQ(calls.size(), 2u) << "never again";
    // The second hook succeeded and leaves no line.
    EXPECT_EQ(log_messages(), std::vector<std::string>{"start hook failed: failed: first"});
    destroy(s);
    QUARN_LINK.game_timestamp = 0;  // later tests start without a game
}

TEST(Unload, HooksRunOnceAndFailuresAreLogged) {
    test_host::install();
    FrameworkState* s = create<FrameworkState>();
    std::vector<int> calls;
    s->unload_hooks.push(recording_hook(&calls, 1, fail(Error::io("can't write the file"))));
    s->unload_hooks.push(recording_hook(&calls, 2, Res<>()));
    quarn_rt::Statics& st = quarn_rt::statics();
    // unload() needs a running state and a start tag of 1; it moves the tag on to 2.
    quarn::running_state() = s;
    st.start_tag = 1;
    EXPECT_EQ(unload(), 0);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_EQ(st.start_tag, 2u);
    EXPECT_EQ(s->cell.rt.unloading, 1);
    EXPECT_TRUE(s->unload_hooks.is_empty());
    EXPECT_EQ(log_messages(), (std::vector<std::string>{"unloading: a hot-reload host stops this copy of the mod",
                                                        "unload hook failed: file error: can't write the file",
                                                        "unloaded"}));
    EXPECT_EQ(unload(), 1) << "a second unload has nothing to stop";
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(log_messages().size(), 3u) << "and logs nothing";
    // Cleared before destroy(), so the global never points at a freed state.
    quarn::running_state() = nullptr;
    st.start_tag = 0;
    destroy(s);
}
