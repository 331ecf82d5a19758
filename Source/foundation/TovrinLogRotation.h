#pragma once
// TovrinLogRotation: keeps the diagnostics log to a few megabytes.
//
//   TovrinLogRotation::rotateIfLarge();   called every few seconds by the agent
//
// When "TovrinLog.txt" has grown to maximumSize or more, it is renamed to "TovrinLog.old.txt"
// (replacing the file kept the time before), so that at most two files of about maximumSize
// each are ever kept. The log writer notices the rename within a quarter of a second and starts
// a new "TovrinLog.txt" with its next line; lines written meanwhile end the old file. A check
// costs one stat call. Any thread.

#include <cstdint>
#include <string>

class TovrinLogRotation {
public:
    static constexpr const char* oldLogFileName = "TovrinLog.old.txt";
    static constexpr std::uint64_t maximumSize = 4 * 1024 * 1024;

    static std::string oldLogFilePath();
    // True when the log was rotated.
    static bool rotateIfLarge(std::uint64_t maximum = maximumSize);
};
