/*
 * Lowers the soft descriptor limit of the test process to 256, checks that raiseOpenFileLimit
 * lifts it to the hard limit and is repeatable, then restores the original.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "platform/ProcessLimits.h"

namespace {

TEST(ProcessLimitsTests, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    // With a hard limit of 256 or less, the limit could not end up above 256 as checked below.
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to lower the soft one";
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(openFileLimit(), 256u);

    const std::uint64_t raised = raiseOpenFileLimit();
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(raised, now.rlim_cur);
    // An infinite hard limit is not required to be reached exactly.
    if (original.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(now.rlim_cur, original.rlim_max);
    }
    EXPECT_GT(now.rlim_cur, 256u);
    EXPECT_EQ(raiseOpenFileLimit(), raised);  // already there

    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
}

}  // namespace
