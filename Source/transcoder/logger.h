#pragma once
// The transcoder core's logging: the core reports through one process-wide tc::Logger.
//
//   tc::LoggerGlobal::setGlobal(logger);  // the host installs its logger
//   tc::LoggerGlobal::log(LogLevelWarning, "...");      // the core logs; dropped when none is set
//
// Levels run from 0 (finest detail) to 4 (errors); 3 is a warning. Any thread may log or replace
// the logger; a message logged while the logger is being replaced reaches the old or the new one.

#include <memory>
#include <string>

namespace tc {

enum LogLevel : int {
    LogLevelFine = 0,
    LogLevelVerbose = 1,
    LogLevelInfo = 2,
    LogLevelWarning = 3,
    LogLevelError = 4,
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual void log(int level, const std::string& message) = 0;
};

class LoggerGlobal {
public:
    // Replaces the process-wide logger; null removes it.
    static void setGlobal(std::shared_ptr<Logger> logger);
    static std::shared_ptr<Logger> global();
    static void log(int level, const std::string& message);
};

}  // namespace tc
