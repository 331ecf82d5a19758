#include "transcoder/logger.h"

#include <mutex>

namespace tc {

namespace {
// Never destroyed: sessions log while static objects are torn down at exit, and the transcoder
// module's statics go before those of the program that loaded it (the HLS service's holder).
struct LoggerGlobalState {
    std::mutex mutex;
    std::shared_ptr<Logger> logger;
};

LoggerGlobalState& loggerGlobalState() {
    static LoggerGlobalState* const state = new LoggerGlobalState();
    return *state;
}
}  // namespace

void LoggerGlobal::setGlobal(std::shared_ptr<Logger> logger) {
    LoggerGlobalState& state = loggerGlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.logger = std::move(logger);
}

std::shared_ptr<Logger> LoggerGlobal::global() {
    LoggerGlobalState& state = loggerGlobalState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.logger;
}

void LoggerGlobal::log(int level, const std::string& message) {
    // Called outside the lock: a logger may take its own locks, or replace itself.
    if (const std::shared_ptr<Logger> logger = global()) logger->log(level, message);
}

}  // namespace tc
