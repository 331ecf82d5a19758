/*
 * Supplies the log writer's size limit and moves a full log aside with one rename.
 */
#include "foundation/TovrinLogRotation.h"

#include <atomic>
#include <cstdio>

#include "platform/Directories.h"

namespace {

std::atomic<std::uint64_t> maximumForTesting{0};

}  // namespace

std::string TovrinLogRotation::oldLogFilePath() { return Directories::temporaryDirectory() + "/" + oldLogFileName; }

std::uint64_t TovrinLogRotation::maximumSize() {
    const std::uint64_t set = maximumForTesting.load(std::memory_order_relaxed);
    return set > 0 ? set : defaultMaximumSize;
}

void TovrinLogRotation::setMaximumSizeForTesting(std::uint64_t bytes) { maximumForTesting.store(bytes, std::memory_order_relaxed); }

// rename replaces an earlier old file in one step but cannot cross file systems; on failure the
// log stays under its own name.
bool TovrinLogRotation::rotate(const std::string& logFilePath) {
    return std::rename(logFilePath.c_str(), oldLogFilePath().c_str()) == 0;
}
