#pragma once
// TovrinLogRotation: keeps the diagnostics log to a few megabytes.
//
// The log writer (TovrinLog) counts the bytes of the file it appends to, from the file's size when
// it opened it. The line that takes "TovrinLog.txt" to maximumSize() or beyond is the file's last:
// the writer renames it to "TovrinLog.old.txt" (replacing the file kept the time before) and starts
// a new "TovrinLog.txt" with the next line. So at most two files are kept, each at most
// maximumSize() plus one line, however fast lines come. A check is one comparison per line.

#include <cstdint>
#include <string>

class TovrinLogRotation {
public:
    static constexpr const char* oldLogFileName = "TovrinLog.old.txt";
    static constexpr std::uint64_t defaultMaximumSize = 4 * 1024 * 1024;

    static std::string oldLogFilePath();
    static std::uint64_t maximumSize();
    // Tests: a smaller cap; 0 restores the default.
    static void setMaximumSizeForTesting(std::uint64_t bytes);

    // Renames the full log to the old file; the caller (the writer) holds the log's lock and drops
    // its descriptor. True when renamed.
    static bool rotate(const std::string& logFilePath);
};
