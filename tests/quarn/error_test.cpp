/*
 * Fixes what mods and logs rely on from the basic types: the number and wording of each error
 * kind, how a borrow word counts, and how values compare. The borrow tests use a bare integer as
 * the word, so each state can be read or set directly.
 */
#include <gtest/gtest.h>

#include "quarn/error.h"
#include "quarn/value.h"
#include "support/test_host.h"

using namespace quarn;

static std::string s(const base::String& x) { return std::string(x.data(), x.len()); }

TEST(Error, DisplayTexts) {
    // The position of a row is compared with the number of its kind, so rows must stay in enum
    // order. A kind added in the middle shifts every row after it.
    struct Case { Error e; const char* want; } cases[] = {
        {Error::not_in_game(), "not in game (no player yet)"},
        {Error::entity_gone(), "the entity no longer exists"},
        {Error::unknown_model(), "the game has no such model"},
        {Error::wrong_model_kind(), "wrong kind of model"},
        {Error::model_streaming(), "the model is still streaming in"},
        {Error::model_not_loaded(), "the model did not stream in in time"},
        {Error::unknown_weapon(), "the game has no such weapon"},
        {Error::no_inventory(), "the ped has no inventory"},
        {Error::not_found(), "nothing found"},
        {Error::invalid_argument("an empty store key"), "invalid argument: an empty store key"},
        {Error::refused("no"), "the game refused: no"},
        {Error::unsupported("x"), "not supported in this build yet: x"},
        {Error::io("can't write the file"), "file error: can't write the file"},
        {Error::no_such_export(), "no such mod or export (or the mod isn't running)"},
        {Error::busy(), "the other mod is busy; try again"},
        {Error::failed("{} braces stay"), "failed: {} braces stay"},
        {Error::not_ready(), "not ready yet"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        EXPECT_EQ(int(cases[i].e.kind), int(i));
        // The row with "{} braces stay" checks that a message is inserted as it is and not taken
        // for a format pattern.
        EXPECT_EQ(s(error_text(cases[i].e)), cases[i].want);
    }
    EXPECT_EQ(s(error_debug(Error::io("x"))), "Io(\"x\")");
    EXPECT_EQ(s(error_debug(Error::busy())), "Busy");
    EXPECT_EQ(s(base::format("hook failed: {}", Error::not_found())), "hook failed: nothing found");
}

// The word is 0 when free, the number of holders while shared, and -1 while held exclusively.
// Every release has to bring it back, or the next exclusive borrow would be fatal.
TEST(Borrow, SequentialBorrowsSucceed) {
    base::i64 word = 0;
    borrow_exclusive(&word);
    release_exclusive(&word);
    borrow_shared(&word);
    borrow_shared(&word);
    EXPECT_EQ(word, 2);
    release_shared(&word);
    release_shared(&word);
    borrow_exclusive(&word);
    EXPECT_EQ(word, -1);
    release_exclusive(&word);
}

TEST(Borrow, ConflictsAreFatal) {
    // A conflict ends the process, so the statement runs in a child that must exit with code 3 and
    // print the text. Setting the word by hand imitates a holder: 1 is one shared borrow, -1 an
    // exclusive one.
    EXPECT_EXIT({ test_host::install(); base::i64 w = 1; borrow_exclusive(&w); }, testing::ExitedWithCode(3), "already borrowed");
    EXPECT_EXIT({ test_host::install(); base::i64 w = -1; borrow_shared(&w); }, testing::ExitedWithCode(3), "already mutably borrowed");
}

TEST(Value, CopiesOwnTheirText) {
    Value a = Value::of_str("hello");
    Value b = a;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(std::string(b.as_str().ptr, b.as_str().len), "hello");
    // The type takes part in equality, so integer 1 and float 1.0 differ.
    EXPECT_FALSE(Value::of_int(1) == Value::of_float(1.0));
    EXPECT_TRUE(Value::of_entity(0x1000, 7) == Value::of_entity(0x1000, 7));
}
