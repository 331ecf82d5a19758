#pragma once
// How platform code reports a failure without knowing the hub's log: a line goes to the sink that a
// higher layer installs when the program starts (foundation's log, TovrinLog.cpp, installs itself).
//
//   PlatformLogMessage(TovrinLogLevelError, "UserDefaults: cannot save settings: %@", problem);
//
// The call has TovrinLogMessage's form without the context: the format is checked against its
// arguments when the program is compiled, and the arguments are formatted only when the sink takes
// a line at that level. Without a sink, lines at error level and above go to standard error with
// the journal's priority prefix, the rest nowhere.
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
        return installed ? installed->passes(level) : level <= 1;
    }
    static void write(int level, std::string_view format, std::string message);

private:
    static inline constinit std::atomic<PlatformLogSink*> sink_{nullptr};
};

template <class... Args>
[[gnu::cold]] void platformLogWrite(int level, CheckedFormat<std::type_identity_t<Args>...> format, const Args&... args) {
    PlatformLog::write(level, format.text(), stringWithFormat(format.text(), args...));
}

#define PlatformLogMessage(level, ...) \
    (PlatformLog::passes(level) ? platformLogWrite((level), __VA_ARGS__) : void())
