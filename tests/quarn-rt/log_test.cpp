/*
 * Checks the log's line format, its file and debugger output, and the fatal path that ends the
 * process. The file tests share a fixture that gives each test its own path and closes the log
 * afterwards; they steer the clock and write failures through the test host, then compare the
 * whole file byte for byte. The last two tests run in a child process because the calls they make
 * don't return.
 */
#include <gtest/gtest.h>

#include "quarn-rt/host.h"
#include "quarn-rt/log.h"
#include "support/test_host.h"

using namespace quarn_rt;

namespace {

std::string s(const base::String& x) { return std::string(x.data(), x.len()); }

struct LogFile : testing::Test {
    std::string path;
    std::u16string wide;
    void SetUp() override {
        test_host::install();
        // The test's own name goes into the directory, so no test reads a file another one wrote.
        path = test_host::temp_dir(testing::UnitTest::GetInstance()->current_test_info()->name()) + "/quarn.log";
        wide = test_host::wpath(path);
    }
    // The open log is state shared by the whole process; a null path closes it before the next
    // test.
    void TearDown() override { log_open(nullptr); }
    const base::u16* w() const { return reinterpret_cast<const base::u16*>(wide.c_str()); }
};

}  // namespace

TEST(LogFormat, SecondsFieldAndMilliseconds) {
    // Seconds are padded to six places and grow beyond that when needed: 61234 ms is 61 s and 234
    // ms, and 1234567 s takes seven places.
    struct Case { uint64_t ms; const char* want; } cases[] = {
        {0, "[     0.000] hi\r\n"},
        {61234, "[    61.234] hi\r\n"},
        {1234567890, "[1234567.890] hi\r\n"},
    };
    for (auto& c : cases) EXPECT_EQ(s(log_format_line(c.ms, "hi")), c.want) << c.ms;
}

TEST_F(LogFile, WritesFileAndDebuggerCopy) {
    test_host::set_now_ms(5000);
    log_open(w());
    ASSERT_TRUE(log_is_open());
    test_host::set_now_ms(5000 + 61234);
    log_line(base::Str("a\0b", 3));
    log_line("ends with a break\n");
    // The explicit length keeps the zero byte: 13 for the time field and its space, 3 for the text
    // and 2 for the line end make 18.
    EXPECT_EQ(test_host::read_all(path), std::string("[    61.234] a\0b\r\n", 18) + "[    61.234] ends with a break\n\r\n");
    auto& dbg = test_host::debug_lines();
    ASSERT_GE(dbg.size(), 2u);
    // The line before the last belongs to the first message. The debugger copy drops the zero byte
    // that the file keeps.
    EXPECT_EQ(dbg[dbg.size() - 2], "quarn: [    61.234] ab\r\n");
}

TEST_F(LogFile, ClockEarlierThanReferenceCountsAsZero) {
    test_host::set_now_ms(10000);
    log_open(w());
    // An unsigned 9000 - 10000 would wrap to a huge time, so an earlier clock has to be held at
    // zero.
    test_host::set_now_ms(9000);
    log_line("x");
    EXPECT_EQ(test_host::read_all(path), "[     0.000] x\r\n");
}

TEST_F(LogFile, ReopenEmptiesTheFileAndRestartsTheClock) {
    test_host::set_now_ms(1000);
    log_open(w());
    test_host::set_now_ms(3000);
    log_line("first");
    log_open(w());
    test_host::set_now_ms(3500);
    log_line("second");
    // The second open at 3000 is the new reference, so 3500 prints as 0.500.
    EXPECT_EQ(test_host::read_all(path), "[     0.500] second\r\n");
}

TEST_F(LogFile, FailedWriteClosesTheFileForGood) {
    log_open(w());
    test_host::set_write_fails(true);
    log_line("lost");
    test_host::set_write_fails(false);
    EXPECT_FALSE(log_is_open());
    // Writes work again by now, yet the file stays closed and empty while the debugger still gets
    // the line.
    log_line("debugger only");
    EXPECT_EQ(test_host::read_all(path), "");
    EXPECT_EQ(test_host::debug_lines().back(), "quarn: [     0.000] debugger only\r\n");
}

TEST_F(LogFile, UnopenablePathLeavesNoFile) {
    std::u16string bad = test_host::wpath("/nonexistent-dir/x/quarn.log");
    log_open(reinterpret_cast<const base::u16*>(bad.c_str()));
    EXPECT_FALSE(log_is_open());
}

TEST_F(LogFile, FatalTextIsCutAt511Bytes) {
    log_open(w());
    std::string msg(600, 'm');
    log_fatal("src/x.cpp", 12, 5, base::Str(msg.data(), msg.size()));
    std::string got = test_host::read_all(path);
    std::string head = "quarn: FATAL: panicked at src/x.cpp:12:5:\n";
    ASSERT_EQ(got.size(), 511u);
    EXPECT_EQ(got.substr(0, head.size()), head);
    // The head takes 42 bytes, which leaves 469 for the message; the line end is cut off with the
    // rest.
    EXPECT_EQ(got.substr(head.size()), std::string(511 - head.size(), 'm'));
    EXPECT_EQ(test_host::debug_lines().back(), got);
}

TEST_F(LogFile, ShortFatalTextKeepsItsLineEnd) {
    log_open(w());
    log_fatal("f.cpp", 1, 2, "boom");
    EXPECT_EQ(test_host::read_all(path), "quarn: FATAL: panicked at f.cpp:1:2:\nboom\r\n");
}

TEST(Fatal, AllocationFailureTakesTheFatalPath) {
    EXPECT_EXIT(
        {
            test_host::install();
            test_host::set_alloc_fails(true);
            base::mem_alloc(12345);
        },
        testing::ExitedWithCode(3), "quarn: FATAL: panicked at .*\nmemory allocation of 12345 bytes failed");
}

TEST(Fatal, SizeOverflowIsCapacityOverflow) {
    EXPECT_EXIT(
        {
            test_host::install();
            base::checked_mul(~base::usize(0), 2);
        },
        testing::ExitedWithCode(3), "capacity overflow");
}
