#pragma once
// The levels of every log line, platform and hub alike: the lower, the graver.
enum TovrinLogLevel : int {
    TovrinLogLevelCritical = 0,
    TovrinLogLevelError = 1,
    TovrinLogLevelWarning = 2,
    TovrinLogLevelInfo = 3,
    TovrinLogLevelVerbose = 4,
    TovrinLogLevelDebug = 5,
};

