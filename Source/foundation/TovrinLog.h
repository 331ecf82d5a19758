#pragma once
// The hub's one log call and its log file.
//
// Logging
//   TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "uploadLog: starting");
//   TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: error %d for %@", name, code, url);
//
//   TovrinLogMessage is a macro with the call syntax of a function: it tests the gate first and
//   evaluates its arguments only when the line will be written, so a closed gate costs a branch on
//   two flags. The format must be a constant whose conversions fit the arguments: a mismatch ("%@"
//   of a port number, a missing argument) does not compile (platform/FormatCheck.h). A text made at
//   run time is logged with "%@". A Value, Dictionary or Array argument is shown with its secrets
//   redacted (redactedForLog, SecretRedaction.h): device credentials, tokens, a granule's secret
//   value and typed text never reach a line.
//
//   Levels: 0 critical, 1 error, 2 warning, 3 information, 4 verbose, 5 debug trace. Lines at
//   levels 0 and 1 also go to standard error, whatever the gate, as one line each with the journal's
//   priority prefix ("<2>", "<3>"), so systemd's journal files them at that priority; each call
//   site gets at most standardErrorBurst such lines a minute, the rest are counted and the count
//   given with its next line. Everything that passes the gate goes to "TovrinLog.txt" in the
//   per-user temporary directory. The gate: the logging switch (TovrinLog::enable/disable, on at
//   start) and the diagnostics flag (the "diagnostics" group setting, read through TovrinLogHost).
//
//   Line: "2024-05-06 07:08:09.045 info tovrin-agent[812:4711] message\n": local time with
//   milliseconds, the level's name (levelName), program name, process id and thread id, then the
//   message ("\n" added unless it ends with one). Lines from different threads never interleave; a
//   line that cannot be written is dropped without a report. The file is created with mode 0600.
//
//   The file stays open between lines. It is opened again for the next line after an export or
//   deleteLogFile() here, and (checked at most four times a second) when another program has
//   deleted it or another file has taken its name, as a rotation does.
//
// Diagnostics upload
//   TovrinLog::shared().logFileSize()                  0 means nothing to send
//   TovrinLog::shared().logFileDataEncrypted(false)    the gzip of the log's last 48 MiB
//   TovrinLog::shared().deleteLogFile()                after a successful upload
//
// Threads: everything here may be called from any thread.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "foundation/SecretRedaction.h"
#include "platform/Format.h"
#include "platform/FormatCheck.h"
#include "platform/PlatformLog.h"
#include "platform/Value.h"

// What the log asks of the application above it. The configuration installs it when the program
// starts (TovrinConfigurationGroupSettings.cpp); until then diagnostics count as off (and are read
// once it is there) and the process is the hub agent, neither a widget nor hosting one.
class TovrinLogHost {
public:
    virtual ~TovrinLogHost() = default;
    // The "diagnostics" group setting, read when the gate is first tested.
    virtual bool collectingDiagnostics() = 0;
    // Whether this process is a widget (its lines go to the widget's own log file) ...
    virtual bool isWidget() const = 0;
    // ... or hosts one (an export sends both files).
    virtual bool hostsWidget() const = 0;
};

// The two switches tested before a line is formatted. TovrinConfiguration owns the diagnostics
// value (read from the group settings on first use, replaced by its setter); it lives here so that
// the log call reads both without a function call.
struct TovrinLogGate {
    static inline std::atomic<bool> loggingEnabled{true};
    static inline std::atomic<int> diagnostics{-1};  // -1 until first read, then 0 or 1

    static bool isOpen() {
        if (!loggingEnabled.load(std::memory_order_relaxed)) return false;
        const int cached = diagnostics.load(std::memory_order_relaxed);
        return cached > 0 || (cached < 0 && openAfterFirstRead());
    }
    static bool openAfterFirstRead();  // reads the setting through the installed TovrinLogHost

    // Whether a line at this level is written anywhere: error lines always reach standard error.
    static bool passes(int level) { return level <= TovrinLogLevelError || isOpen(); }
};

class TovrinLog {
public:
    static constexpr const char* logFileName = "TovrinLog.txt";
    static constexpr const char* widgetLogFileName = "TovrinWidgetLog.txt";
    static constexpr std::string_view delimiterLine = "-----delimiter-----\n";
    static constexpr std::uint64_t logFileExportLength = 50331648;        // 48 MiB
    static constexpr std::uint64_t widgetLogFileExportLength = 25165824;  // 24 MiB

    static TovrinLog& shared();
    static TovrinLog& sharedLog() { return shared(); }

    static void disable();
    static void enable();
    static bool isEnabled() { return TovrinLogGate::loggingEnabled.load(std::memory_order_relaxed); }

    // Installed once when the program starts; the host stays alive for the process.
    static void setHost(TovrinLogHost* host) { host_.store(host, std::memory_order_release); }
    static TovrinLogHost* host() { return host_.load(std::memory_order_acquire); }

    std::string logFilePath() const;
    std::string widgetLogFilePath() const;
    std::uint64_t logFileSize() const;
    // The export of the log files: nothing when there is nothing to send or a step failed.
    // encipher=true wraps the gzip in an AES blob under the service key kept in the keychain
    // (service logExportKeyService); without that key there is no enciphered export.
    std::optional<Bytes> logFileDataEncrypted(bool encipher) const;
    static constexpr const char* logExportKeyService = "com.tovrin.logExportKey";
    // Appends the last at most `maximumLength` bytes of the file to `buffer`; nothing when the
    // buffer is null or the file is missing, empty or unreadable.
    void readLogFileDataForLogFilePath(const std::string& path, std::uint64_t maximumLength, Bytes* buffer) const;
    void deleteLogFile() const;

    // Held around each append ("LogFileLock"); the line is complete before it is taken.
    std::mutex& logFileLock() { return logFileLock_; }

    // Lines a minute that one call site may put on standard error.
    static constexpr int standardErrorBurst = 5;
    // "critical", "error", "warning", "info", "verbose", "debug"; levels beyond clamp to the ends.
    static const char* levelName(int level);

    // Writes one formatted message, TovrinLogGate::passes(level) already true: to standard error
    // at error level, to the file while the gate is open. `format` names the call site.
    void writeMessage(int level, std::string_view format, std::string message);

private:
    TovrinLog() = default;
    static inline constinit std::atomic<TovrinLogHost*> host_{nullptr};
    static bool isWidget();
    bool exportsWidgetLog() const;
    static std::optional<std::string> logExportKey();  // an application hosting a widget sends both files
    // The descriptor to append to the (widget) log file, opened again when needed; -1 when it cannot be opened.
    int openLogFileLocked(bool widget) const;
    bool openFileStillNamedLocked() const;
    void closeLogFileLocked() const;

    mutable std::mutex logFileLock_;  // "LogFileLock"
    // The file kept open between lines, guarded by logFileLock_.
    mutable int logFile_ = -1;
    mutable bool logFileIsWidget_ = false;
    mutable std::string logFileOpenPath_;
    mutable std::int64_t logFileNameCheckedAt_ = 0;  // milliseconds, monotonic

    void writeStandardErrorLine(int level, std::string_view format, const std::string& message);
    std::mutex standardErrorLock_;  // guards the budgets
    struct StandardErrorBudget {
        std::int64_t windowStart = 0;  // milliseconds, monotonic
        int lines = 0;
        std::uint64_t withheld = 0;
    };
    std::unordered_map<const char*, StandardErrorBudget> standardErrorBudgets_;  // by format, one per call site
};

// What a log line shows of an argument: records and containers with their secrets redacted
// (SecretRedaction.h), everything else as it is.
template <class T>
decltype(auto) tovrinLoggedArgument(const T& argument) {
    if constexpr (std::is_same_v<T, Value> || std::is_base_of_v<Dictionary, T> || std::is_base_of_v<Array, T>) {
        return redactedForLog(Value(argument));
    } else {
        return (argument);
    }
}

template <class... Args>
[[gnu::cold]] void tovrinLogWrite(int level, const char* context, CheckedFormat<std::type_identity_t<Args>...> format,
                                  const Args&... args) {
    (void)context;
    TovrinLog::shared().writeMessage(level, format.text(), stringWithFormat(format.text(), tovrinLoggedArgument(args)...));
}

// TovrinLogMessage(level, context, format, arguments...): see the top of this file.
#define TovrinLogMessage(level, context, ...) \
    (TovrinLogGate::passes(level) ? tovrinLogWrite((level), (context), __VA_ARGS__) : void())

// The millisecond part (0 to 999) of the current time of day.
int currentMilliseconds();
