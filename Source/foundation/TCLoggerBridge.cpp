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
        case 0: return 5;
        case 1: return 4;
        case 2: return 3;
        case 3: return 2;
        default: return 1;
    }
}

std::string TCLoggerBridge::charFromTCLogLevel(std::int64_t level) {
    switch (level) {
        case 0: return "F";
        case 1: return "V";
        case 2: return "I";
        case 3: return "W";
        default: return "E";
    }
}

void TCLoggerBridge::log(int level, const std::string& message) {
    TovrinLogMessage(tovrinLogLevelFromTCLogLevel(level), TovrinLogContextTranscoder, "AV[%@]: %@",
                     charFromTCLogLevel(level), message);
}
