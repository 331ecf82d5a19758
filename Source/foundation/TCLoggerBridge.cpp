/*
 * Passes each message the transcoder core logs on to the hub's log, translating its level on the
 * way. setGlobalLoggerBridge installs the one shared instance as the core's global logger; log
 * then turns the core level into a hub level for filing and a letter for the text.
 */
#include "foundation/TCLoggerBridge.h"

#include <memory>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

TCLoggerBridge& TCLoggerBridge::shared() {
    static TCLoggerBridge* const bridge = new TCLoggerBridge();  // lives for the whole process
    return *bridge;
}

void TCLoggerBridge::setGlobalLoggerBridge() {
    // The bridge is never destroyed, so the core's holder only borrows it.
    tc::LoggerGlobal::setGlobal(std::shared_ptr<tc::Logger>(&shared(), [](tc::Logger*) {}));
}

int TCLoggerBridge::tovrinLogLevelFromTCLogLevel(std::int64_t level) {
    switch (level) {
        case tc::LogLevelFine: return TovrinLogLevelDebug;
        case tc::LogLevelVerbose: return TovrinLogLevelVerbose;
        case tc::LogLevelInfo: return TovrinLogLevelInfo;
        case tc::LogLevelWarning: return TovrinLogLevelWarning;
        // Core level 4 has no case of its own and lands here together with unknown levels;
        // charFromTCLogLevel has to keep the same fallback so that letter and level agree.
        default: return TovrinLogLevelError;
    }
}

std::string TCLoggerBridge::charFromTCLogLevel(std::int64_t level) {
    switch (level) {
        case tc::LogLevelFine: return "F";
        case tc::LogLevelVerbose: return "V";
        case tc::LogLevelInfo: return "I";
        case tc::LogLevelWarning: return "W";
        default: return "E";
    }
}

void TCLoggerBridge::log(int level, const std::string& message) {
    TovrinLogMessage(tovrinLogLevelFromTCLogLevel(level), TovrinLogContextTranscoder, "AV[%@]: %@",
                     charFromTCLogLevel(level), message);
}
