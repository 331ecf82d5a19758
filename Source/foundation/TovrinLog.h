#pragma once
// The hub's log calls and its log file.
//
// Logging
//   TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "uploadLog: starting");
//   TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "%@: error %d for %@", name, code, url);
//   TovrinLogFailure(TovrinLogLevelError, TovrinLogContextWeb, "Cannot listen on TCP port %d: %@", port, why);
//
//   TovrinLogMessage is a macro with the call syntax of a function: it tests the gate first and
//   evaluates its arguments only when the line will be written, so a closed gate costs a branch on
//   two flags. The format must be a constant whose conversions fit the arguments: a mismatch ("%@"
//   of a port number, a missing argument) does not compile (platform/FormatCheck.h). A text made at
//   run time is logged with "%@". A Value, Dictionary or Array argument is shown with its secrets
//   redacted (redactedForLog, SecretRedaction.h): device credentials, tokens, a granule's secret
//   value and typed text never reach a line.
//
//   Levels: 0 critical, 1 error, 2 warning, 3 information, 4 verbose, 5 debug trace. Every line goes
//   to the log file alone, at its level: a device that does not answer, a client's bad request or
//   an unreachable cloud is the log's business, not the journal's.
//
//   What the file holds: lines at levels 0 and 1 always, so that the errors of a hub are there to
//   read and to send with the diagnostics even when diagnostics were off; the other levels only
//   while diagnostics are collected. Both need the logging switch (TovrinLog::enable/disable, on at
//   start). Diagnostics: the "diagnostics" group setting, read through TovrinLogHost. The writer
//   rotates the file as it fills (TovrinLogRotation), so it stays near a few megabytes either way.
//
//   Standard error: only TovrinLogFailure, the call that marks a failure of the hub itself that its
//   operator must act on (a port it cannot bind, a file it cannot read or write, an identity it
//   cannot make, a peer it must reach and cannot after its retries, a setting that cannot be used).
//   It writes its line to the file as TovrinLogMessage does and, at levels 0 and 1, one record on
//   standard error for systemd's journal: "<2>" or "<3>", the message with its line breaks folded
//   into spaces, a few records a minute per call site (PlatformLog::writeStandardErrorRecord). At a
//   lower level it goes to the file alone, so that a failure said once at error level can repeat as
//   warnings. Its arguments are always evaluated. Platform code has PlatformLogFailure.
//
//   Line: "2024-05-06 07:08:09.045 info tovrin-agent[812:4711] message\n": local time with
//   milliseconds, the level's name (levelName), program name, process id and thread id, then the
//   message ("\n" added unless it ends with one). Lines from different threads never interleave; a
//   line that cannot be written is dropped. The first line that cannot be written (a full disk, a
//   folder that cannot be written) is reported by one journal record naming the file and why, and
//   the next report waits until a line has been written again. The file is created with mode 0600.
//
//   The file stays open between lines. It is opened again for the next line after an export,
//   deleteLogFile() or a rotation here, and (checked at most four times a second) when another
//   program has deleted it or another file has taken its name.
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

    // Whether a line at this level goes to the file: errors whenever logging is on.
    static bool passes(int level) {
        return level <= TovrinLogLevelError ? loggingEnabled.load(std::memory_order_relaxed) : isOpen();
    }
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

    // "critical", "error", "warning", "info", "verbose", "debug"; levels beyond clamp to the ends.
    static const char* levelName(int level);

    // Writes one formatted message to the file, TovrinLogGate::passes(level) already true.
    void writeMessage(int level, std::string_view format, std::string message);
    // A failure of the hub: the journal's record on standard error (levels 0 and 1), and the file's
    // line when the gate passes it. `format` names the call site.
    void writeFailure(int level, std::string_view format, std::string message);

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
    // A line of this many bytes is in the file: rotates it once it is full.
    void noteLineWrittenLocked(std::size_t bytes) const;

    mutable std::mutex logFileLock_;  // "LogFileLock"
    // The file kept open between lines, guarded by logFileLock_.
    mutable int logFile_ = -1;
    mutable bool logFileIsWidget_ = false;
    mutable std::string logFileOpenPath_;
    mutable std::int64_t logFileNameCheckedAt_ = 0;  // milliseconds, monotonic
    mutable std::uint64_t logFileBytes_ = 0;         // its size: at open, plus what was written since
    mutable bool logFileFailing_ = false;            // a line was lost and the journal heard of it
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

template <class... Args>
[[gnu::cold]] void tovrinLogFailureWrite(int level, const char* context, CheckedFormat<std::type_identity_t<Args>...> format,
                                         const Args&... args) {
    (void)context;
    TovrinLog::shared().writeFailure(level, format.text(), stringWithFormat(format.text(), tovrinLoggedArgument(args)...));
}

// TovrinLogMessage(level, context, format, arguments...): see the top of this file.
#define TovrinLogMessage(level, context, ...) \
    (TovrinLogGate::passes(level) ? tovrinLogWrite((level), (context), __VA_ARGS__) : void())

// TovrinLogFailure(level, context, format, arguments...): a failure of the hub itself that its
// operator must act on; see the top of this file.
#define TovrinLogFailure(level, context, ...) tovrinLogFailureWrite((level), (context), __VA_ARGS__)

// The millisecond part (0 to 999) of the current time of day.
int currentMilliseconds();
