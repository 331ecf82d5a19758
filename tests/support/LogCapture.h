#pragma once
// LogCapture: opens the log gate for one test and reads back what the test logged.
//
//   TEST(Something, LogsAMismatch) {
//       LogCapture log;
//       codeThatLogs();
//       EXPECT_TRUE(log.logged("error: NSDictionary: attempt to read key \"port\" ..."));
//       EXPECT_EQ(log.text(), "");   // or: nothing at all was logged
//   }
//
// Or as a fixture member, so that every test of the fixture logs. While it lives the logging
// switch is on and diagnostics are collected; the gate's flags are set directly, so the stored
// "diagnostics" setting stays as it was. The log file is deleted when the capture starts and when
// it ends, and the gate is put back as it was.
//
// Not for tests running at the same time in one process: the gate and the log file are shared.

#include <string>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The whole log file; empty when nothing was logged.
    std::string text() const;
    // Whether a line ends with exactly this message (after the "] " that closes the line prefix).
    bool logged(const std::string& message) const;
    // Whether the log holds this text anywhere.
    bool contains(const std::string& fragment) const;
    // Whether the log's messages hold this word (see containsWord below); line prefixes are left out.
    bool containsWord(const std::string& word) const;

private:
    bool loggingEnabled_;
    int diagnostics_;
};

// Whether the text holds this word with no letter or digit right beside it. Short secrets such as
// PINs are looked for this way: hex dumps, digests and random identifiers hold any 4 digits.
bool containsWord(const std::string& text, const std::string& word);
