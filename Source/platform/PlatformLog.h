#pragma once
// How platform code logs without knowing the hub's log: a line goes to the sink that a higher layer
// installs when the program starts (foundation's log, TovrinLog.cpp, installs itself).
//
//   PlatformLogMessage(TovrinLogLevelWarning, "UserDefaults: %@ not stored: %@", key, problem);
//   PlatformLogFailure(TovrinLogLevelError, "UserDefaults: cannot save settings: %@", problem);
//
// The calls have TovrinLogMessage's and TovrinLogFailure's form without the context: the format is
// checked against its arguments when the program is compiled. PlatformLogMessage formats its
// arguments only when the sink takes a line at that level, and goes to the sink alone (the log
// file). PlatformLogFailure is for a failure of the program itself that its operator must act on
// (a file it cannot write, a thread it cannot start): it goes to the sink as well, and at levels
// critical and error also to standard error as one journal record (writeStandardErrorRecord).
// Without a sink, lines go nowhere and failures to standard error alone.
//
// Threads: any thread may log; a sink is installed before the threads that log start (or swapped
// by a test that owns the process), and must stay alive while installed.

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/Format.h"
#include "platform/FormatCheck.h"
#include "platform/LogLevel.h"

class PlatformLogSink {
public:
    virtual ~PlatformLogSink() = default;
    // Whether a line at this level is written anywhere (0 critical ... 5 debug).
    virtual bool passes(int level) const = 0;
    // One formatted line; `format` names the call site.
    virtual void write(int level, std::string_view format, std::string message) = 0;
};

class PlatformLog {
public:
    // The sink installed before, so that a test can put it back; nullptr removes the sink.
    static PlatformLogSink* setSink(PlatformLogSink* sink) { return sink_.exchange(sink); }
    static PlatformLogSink* sink() { return sink_.load(std::memory_order_acquire); }

    static bool passes(int level) {
        PlatformLogSink* const installed = sink();
        return installed && installed->passes(level);
    }
    static void write(int level, std::string_view format, std::string message);
    static void writeFailure(int level, std::string_view format, std::string message);

    // Records a call site may put on standard error a minute; the rest are counted, and the count
    // is given with its next record.
    static constexpr int standardErrorBurst = 5;
    // One record for systemd's journal, at levels critical ("<2>") and error ("<3>") only: the
    // priority prefix, the message with its line breaks folded into spaces, one "\n". `format`
    // names the call site for the budget above. A journal socket is written without waiting, so a
    // journal that cannot keep up loses the record rather than holding up the thread; a pipe, a
    // file or a terminal is written as usual.
    static void writeStandardErrorRecord(int level, std::string_view format, std::string_view message);

private:
    static inline constinit std::atomic<PlatformLogSink*> sink_{nullptr};
};

template <class... Args>
[[gnu::cold]] void platformLogWrite(int level, CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    PlatformLog::write(level, format.text(), stringWithFormat(format.text(), args...));
}

template <class... Args>
[[gnu::cold]] void platformLogFailureWrite(int level, CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    PlatformLog::writeFailure(level, format.text(), stringWithFormat(format.text(), args...));
}

#define PlatformLogMessage(level, ...) \
    (PlatformLog::passes(level) ? platformLogWrite((level), __VA_ARGS__) : void())

// A failure is rare: its arguments are always formatted.
#define PlatformLogFailure(level, ...) platformLogFailureWrite((level), __VA_ARGS__)
