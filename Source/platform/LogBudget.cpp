/*
 * Grants lines from a window that opens at the first call after the previous one ran out, not on a
 * fixed grid.
 */
#include "platform/LogBudget.h"

#include <ctime>
#include <utility>

namespace {

std::int64_t logBudgetMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

LogBudget::LogBudget(int lines, double seconds) : lines_(lines), windowMilliseconds_(static_cast<std::int64_t>(seconds * 1000.0)) {}

bool LogBudget::spend(std::uint64_t* withheld) {
    const std::int64_t now = logBudgetMilliseconds();
    std::lock_guard<std::mutex> guard(mutex_);
    // The initial INT64_MIN / 2 makes the first call open a window without overflowing the
    // subtraction.
    if (now - windowStart_ >= windowMilliseconds_) {
        windowStart_ = now;
        spent_ = 0;
    }
    if (spent_ >= lines_) {
        // Leaves *withheld untouched; the count outlives window changes until a line passes.
        ++withheld_;
        return false;
    }
    ++spent_;
    *withheld = std::exchange(withheld_, 0);
    return true;
}
