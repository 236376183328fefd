// The console sink: lines whole and in one piece from many threads, a captured sink, and standard
// output again when the capture ends.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "config/console.h"

// Checks where console::line delivers its text: to a collecting sink, to standard output, or to a
// sink that throws. The sink is shared by all threads and outlives a test, so each test that sets
// one puts the previous one back.
TEST(Console, ThreadsWriteWholeLinesIntoTheCapture) {
    std::vector<std::string> lines;
    // The sink appends without a lock of its own, so the counts below rely on console::line
    // calling it one at a time.
    console::Sink before = console::set_sink([&](const std::string& l) { lines.push_back(l); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                console::line("[T" + std::to_string(t) + "] ", "line " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    console::line("no prefix");
    console::set_sink(before);
    // 4 threads of 200 lines plus the unprefixed one: 801.
    ASSERT_EQ(lines.size(), 801u);
    std::set<std::string> seen(lines.begin(), lines.end());
    EXPECT_EQ(seen.size(), 801u);
    EXPECT_TRUE(seen.count("[T3] line 199"));
    EXPECT_EQ(lines.back(), "no prefix");
}

TEST(Console, WithoutASinkLinesGoToStandardOutput) {
    testing::internal::CaptureStdout();
    console::line("[ROUTER] ", "casebook: gone");
    // An empty line still ends in a newline, hence the second "\n" expected.
    console::line("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ROUTER] casebook: gone\n\n");
}

TEST(Console, AThrowingSinkLosesOnlyItsLine) {
    console::Sink before = console::set_sink([](const std::string&) { throw std::runtime_error("full"); });
    EXPECT_NO_THROW(console::line("x"));
    console::set_sink(before);
    testing::internal::CaptureStdout();
    console::line("after");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "after\n");
}
