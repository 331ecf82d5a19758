#pragma once
// LogBudget: how many lines a flood may write. Up to `lines` lines in each window of `seconds`;
// the rest are only counted, and the count goes with the next line that is written, so a reader
// learns how many were held back.
//
//   LogBudget budget(10, 10.0);                   // ten lines each ten seconds
//   std::uint64_t withheld = 0;
//   if (budget.spend(&withheld)) log(line, withheld);   // withheld: held back since the last line
//
// Where a peer decides how often a line is written (a datagram, a request that fails the same way
// each time), spend before formatting it. Any thread (its own lock); the window runs on the
// monotonic clock.

#include <cstdint>
#include <mutex>

class LogBudget {
public:
    LogBudget(int lines, double seconds);

    // Whether a line may be written now; *withheld gets the count held back before it.
    bool spend(std::uint64_t* withheld);

private:
    const int lines_;
    const std::int64_t windowMilliseconds_;
    std::mutex mutex_;
    std::int64_t windowStart_ = INT64_MIN / 2;  // milliseconds, monotonic
    int spent_ = 0;
    std::uint64_t withheld_ = 0;
};
