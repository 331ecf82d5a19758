#pragma once
// TCLoggerBridge: carries the transcoder core's log messages into the hub's log.
//
//   TCLoggerBridge::setGlobalLoggerBridge();   // once, when the HLS service starts
//
// A core message x at core level 3 becomes the line "AV[W]: x", logged at hub level 2 under the
// context "av". Core levels and what they become:
//   0 "F" -> 5,  1 "V" -> 4,  2 "I" -> 3,  3 "W" -> 2,  4 "E" -> 1;  any other level: "E" -> 1.

#include <cstdint>
#include <string>

#include "transcoder/logger.h"

class TCLoggerBridge : public tc::Logger {
public:
    static TCLoggerBridge& shared();
    static void setGlobalLoggerBridge();

    static int tovrinLogLevelFromTCLogLevel(std::int64_t level);
    static std::string charFromTCLogLevel(std::int64_t level);

    void log(int level, const std::string& message) override;

private:
    TCLoggerBridge() = default;
};
