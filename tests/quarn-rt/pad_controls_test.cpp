/*
 * Checks the argument words that hold_back_all_controls and disable_control_action hand to a
 * native routine: a fake placed at its address in a game image records them in g_calls, which the
 * test empties before each round.
 */
#include <gtest/gtest.h>

#include <vector>

#include "brennik/game_fixture.h"
#include "quarn-rt/natives.h"
#include "quarn-rt/pad_controls.h"
#include "support/test_host.h"
#include "quarn-rt/game/input.h"

using namespace quarn_rt;
using namespace quarn_rt::game;

namespace {

std::vector<std::vector<uint64_t>> g_calls;

__attribute__((ms_abi)) void fake_control_action(NativeCallCtx* ctx) {
    g_calls.push_back(std::vector<uint64_t>(ctx->args, ctx->args + ctx->arg_count));
    EXPECT_EQ(ctx->result_count, 0u);
}

}  // namespace

TEST(PadControls, HoldBackCallsTheControlActionRoutineForEveryControlInOrder) {
    test_host::install();
    game_fixture::GameImage g;
    g.place_call(GAME_DISABLE_CONTROL_ACTION, reinterpret_cast<const void*>(&fake_control_action));
    g_calls.clear();
    hold_back_all_controls();
    ASSERT_EQ(g_calls.size(), CONTROL_ACTION_COUNT);
    // A record is three words: 0, the control's hash, then a flag that is 1 here and 0 for the
    // single control below.
    for (size_t i = 0; i < CONTROL_ACTION_COUNT; i++)
        EXPECT_EQ(g_calls[i], (std::vector<uint64_t>{0, CONTROL_ACTION_HASHES[i], 1})) << i;
    EXPECT_EQ(CONTROL_ACTION_HASHES[0], 0x4CF871D0u);
    EXPECT_EQ(CONTROL_ACTION_HASHES[143], 0xC8722109u);

    g_calls.clear();
    disable_control_action(0x3ABBE990);
    EXPECT_EQ(g_calls, (std::vector<std::vector<uint64_t>>{{0, 0x3ABBE990, 0}})) << "one control, flag false";

    // Emptied before the timestamp changes, so it stays empty only if neither function reaches the
    // fake.
    g_calls.clear();
    QUARN_LINK.game_timestamp = 0x12345678;
    hold_back_all_controls();
    disable_control_action(0x3ABBE990);
    EXPECT_TRUE(g_calls.empty()) << "another game build: the routine is not called";
}
