#include "transcoder/logger.h"

#include <mutex>

namespace tc {

namespace {
std::mutex globalMutex;
std::shared_ptr<Logger> globalLogger;
}  // namespace

void LoggerGlobal::setGlobal(std::shared_ptr<Logger> logger) {
    std::lock_guard<std::mutex> lock(globalMutex);
    globalLogger = std::move(logger);
}

std::shared_ptr<Logger> LoggerGlobal::global() {
    std::lock_guard<std::mutex> lock(globalMutex);
    return globalLogger;
}

void LoggerGlobal::log(int level, const std::string& message) {
    // Called outside the lock: a logger may take its own locks, or replace itself.
    if (const std::shared_ptr<Logger> logger = global()) logger->log(level, message);
}

}  // namespace tc
