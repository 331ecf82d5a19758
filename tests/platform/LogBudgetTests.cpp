// A budget lets a flood write its first lines in each window, counts the rest, and hands that
// count to the first line of a later window.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/LogBudget.h"

namespace {

TEST(LogBudgetTests, AFloodWritesItsFirstLinesAndTheNextWindowSaysHowManyWereHeldBack) {
    LogBudget budget(3, 2.0);
    int written = 0;
    for (int line = 0; line < 10; ++line) {
        std::uint64_t withheld = 99;
        if (!budget.spend(&withheld)) continue;
        ++written;
        EXPECT_EQ(withheld, 0u);
    }
    EXPECT_EQ(written, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    std::uint64_t withheld = 0;
    ASSERT_TRUE(budget.spend(&withheld));
    EXPECT_EQ(withheld, 7u);
    ASSERT_TRUE(budget.spend(&withheld));
    EXPECT_EQ(withheld, 0u);
}

}  // namespace
