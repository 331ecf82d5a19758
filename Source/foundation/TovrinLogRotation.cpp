#include "foundation/TovrinLogRotation.h"

#include <cstdio>
#include <mutex>

#include <sys/stat.h>

#include "foundation/TovrinLog.h"
#include "platform/Directories.h"

std::string TovrinLogRotation::oldLogFilePath() { return Directories::temporaryDirectory() + "/" + oldLogFileName; }

bool TovrinLogRotation::rotateIfLarge(std::uint64_t maximum) {
    // Two callers at once must not both rename: the second would put the fresh file over the old one.
    static std::mutex rotating;
    std::lock_guard lock(rotating);
    const std::string path = TovrinLog::shared().logFilePath();
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) < maximum) return false;
    return std::rename(path.c_str(), oldLogFilePath().c_str()) == 0;
}
