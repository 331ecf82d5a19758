#include "foundation/TovrinLog.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/DataHelpers.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/TovrinLogRotation.h"
#include "platform/Compression.h"
#include "platform/Directories.h"
#include "platform/Keychain.h"
#include "platform/PlatformLog.h"
#include "platform/ThreadHelpers.h"
#include "platform/Utf16.h"

namespace {

// The file name of the running program without its extension, read once; never destroyed: threads may log during exit.
const std::string& programName() {
    static const std::string* const name = new std::string([] {
        char path[4096];
        const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        std::string file = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "tovrin";
        if (const auto slash = file.find_last_of('/'); slash != std::string::npos) file.erase(0, slash + 1);
        if (const auto dot = file.find_last_of('.'); dot != std::string::npos && dot > 0) file.erase(dot);
        return file;
    }());
    return *name;
}

// "yyyy-MM-dd HH:mm:ss.SSS" in local time, digits only, so the process locale cannot change it.
std::string timeStamp() {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
    return text;
}

// getpid() is a system call each time; the id is kept, and renewed in a forked child.
std::atomic<pid_t> cachedProcessId{0};

pid_t processId() {
    static const bool registered = [] {
        cachedProcessId.store(getpid(), std::memory_order_relaxed);
        pthread_atfork(nullptr, nullptr, [] { cachedProcessId.store(getpid(), std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    return cachedProcessId.load(std::memory_order_relaxed);
}

constexpr std::int64_t kNameCheckInterval = 250;  // milliseconds between checks for a deleted or rotated log file

std::int64_t monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The whole text, or false once a write fails.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::uint64_t fileSize(const std::string& path, bool* exists = nullptr) {
    struct stat info {};
    const bool found = stat(path.c_str(), &info) == 0;
    if (exists) *exists = found;
    return found ? static_cast<std::uint64_t>(info.st_size) : 0;
}

}  // namespace

bool TovrinLogGate::openAfterFirstRead() {
    TovrinLogHost* const host = TovrinLog::host();
    return host && host->collectingDiagnostics();
}

namespace {

// The platform's failures go to this log, from the start of the program.
class PlatformLogToTovrinLog final : public PlatformLogSink {
public:
    bool passes(int level) const override { return TovrinLogGate::passes(level); }
    void write(int level, std::string_view format, std::string message) override {
        TovrinLog::shared().writeMessage(level, format, std::move(message));
    }
};

PlatformLogToTovrinLog platformLogToTovrinLog;
[[maybe_unused]] PlatformLogSink* const platformLogBefore = PlatformLog::setSink(&platformLogToTovrinLog);

}  // namespace

TovrinLog& TovrinLog::shared() {
    static TovrinLog* const log = new TovrinLog();  // never destroyed: threads may log during exit
    return *log;
}

void TovrinLog::disable() { TovrinLogGate::loggingEnabled.store(false, std::memory_order_relaxed); }

void TovrinLog::enable() { TovrinLogGate::loggingEnabled.store(true, std::memory_order_relaxed); }

std::string TovrinLog::logFilePath() const { return Directories::temporaryDirectory() + "/" + logFileName; }

std::string TovrinLog::widgetLogFilePath() const {
    return Directories::temporaryDirectory() + "/" + widgetLogFileName;
}

bool TovrinLog::exportsWidgetLog() const {
    TovrinLogHost* const installed = host();
    return installed && installed->hostsWidget();
}

bool TovrinLog::isWidget() {
    TovrinLogHost* const installed = host();
    return installed && installed->isWidget();
}

const char* TovrinLog::levelName(int level) {
    static constexpr const char* names[] = {"critical", "error", "warning", "info", "verbose", "debug"};
    return names[level < TovrinLogLevelCritical ? 0 : level > TovrinLogLevelDebug ? 5 : level];
}

void TovrinLog::writeMessage(int level, std::string_view format, std::string message) {
    (void)format;
    if (message.empty() || message.back() != '\n') message.push_back('\n');
    if (!isValidUtf8(message)) return;
    if (!TovrinLogGate::passes(level)) return;

    char tag[64];
    std::snprintf(tag, sizeof tag, "[%d:%llu] ", static_cast<int>(processId()),
                  static_cast<unsigned long long>(threadId().value_or(0)));
    std::string line = timeStamp();
    const char* name = levelName(level);
    line.reserve(line.size() + std::strlen(name) + programName().size() + sizeof tag + message.size() + 2);
    line += ' ';
    line += name;
    line += ' ';
    line += programName();
    line += tag;
    line += message;

    const bool widget = isWidget();

    std::string lost;  // why the line could not be written, the first time
    {
        std::lock_guard<std::mutex> lock(logFileLock_);
        const int fd = openLogFileLocked(widget);
        const bool written = fd >= 0 && writeAll(fd, line);
        if (!written) {
            const int error = errno;
            if (!logFileFailing_) {
                const std::string path = widget ? widgetLogFilePath() : logFilePath();
                // A folder missing because it could not be made: its cause is the reason.
                const std::optional<Directories::Problem> cause =
                    error == ENOENT || error == ENOTDIR ? Directories::problemMaking(path.substr(0, path.rfind('/'))) : std::nullopt;
                lost = "TovrinLog: cannot write " + path + ": " + (cause ? cause->text : std::string(std::strerror(error))) +
                       "; log lines are lost until it can be written";
            }
            logFileFailing_ = true;
            if (fd >= 0) closeLogFileLocked();  // the next line tries a fresh descriptor
        } else {
            logFileFailing_ = false;
            noteLineWrittenLocked(line.size());
        }
    }
    if (!lost.empty()) PlatformLog::writeStandardErrorRecord(TovrinLogLevelError, "TovrinLog: cannot write %@", lost);
}

void TovrinLog::noteLineWrittenLocked(std::size_t bytes) const {
    logFileBytes_ += bytes;
    // Checked as it is written: a burst of lines cannot carry the file far past its cap.
    if (!logFileIsWidget_ && logFileBytes_ >= TovrinLogRotation::maximumSize()) {
        TovrinLogRotation::rotate(logFileOpenPath_);
        closeLogFileLocked();
    }
}

void TovrinLog::writeFailure(int level, std::string_view format, std::string message) {
    // The journal takes any bytes; the file only text (writeMessage checks).
    PlatformLog::writeStandardErrorRecord(level, format, message);
    if (TovrinLogGate::passes(level)) writeMessage(level, format, std::move(message));
}

int TovrinLog::openLogFileLocked(bool widget) const {
    if (logFile_ >= 0 && (widget != logFileIsWidget_ || !openFileStillNamedLocked())) closeLogFileLocked();
    if (logFile_ >= 0) return logFile_;
    // The path is worked out only here: finding the temporary directory costs system calls.
    const std::string path = widget ? widgetLogFilePath() : logFilePath();
    logFile_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (logFile_ >= 0) {
        logFileIsWidget_ = widget;
        logFileOpenPath_ = path;
        logFileNameCheckedAt_ = monotonicMilliseconds();
        struct stat opened {};
        logFileBytes_ = fstat(logFile_, &opened) == 0 ? static_cast<std::uint64_t>(opened.st_size) : 0;
    }
    return logFile_;
}

// Deleted (no link left), rotated or replaced (the name leads to another file), or the temporary
// directory moved. A few system calls, so made at most every kNameCheckInterval: until then lines
// still go to the file that was open.
bool TovrinLog::openFileStillNamedLocked() const {
    const std::int64_t now = monotonicMilliseconds();
    if (now - logFileNameCheckedAt_ < kNameCheckInterval) return true;
    logFileNameCheckedAt_ = now;
    struct stat opened {};
    if (fstat(logFile_, &opened) != 0 || opened.st_nlink == 0) return false;
    if ((logFileIsWidget_ ? widgetLogFilePath() : logFilePath()) != logFileOpenPath_) return false;
    struct stat named {};
    return lstat(logFileOpenPath_.c_str(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

void TovrinLog::closeLogFileLocked() const {
    if (logFile_ >= 0) close(logFile_);
    logFile_ = -1;
}

std::uint64_t TovrinLog::logFileSize() const {
    std::uint64_t size = fileSize(logFilePath());
    if (exportsWidgetLog()) {
        bool exists = false;
        const std::uint64_t widgetSize = fileSize(widgetLogFilePath(), &exists);
        if (exists) size += widgetSize + delimiterLine.size();
    }
    return size;
}

void TovrinLog::readLogFileDataForLogFilePath(const std::string& path, std::uint64_t maximumLength,
                                              Bytes* buffer) const {
    if (!buffer) return;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (fstat(fd, &info) != 0 || info.st_size <= 0) {
        close(fd);
        return;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t start = size > maximumLength ? size - maximumLength : 0;
    const std::size_t length = static_cast<std::size_t>(size - start);

    // A line appended meanwhile is not read: the tail stays within the maximum.
    const std::size_t original = buffer->size();
    buffer->resize(original + length);
    std::size_t got = 0;
    while (got < length) {
        const ssize_t count = pread(fd, buffer->data() + original + got, length - got, static_cast<off_t>(start + got));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            got = 0;  // a failed read leaves this file's part out
            break;
        }
        if (count == 0) break;
        got += static_cast<std::size_t>(count);
    }
    buffer->resize(original + got);
    close(fd);
}

std::optional<std::string> TovrinLog::logExportKey() {
    const Dictionary query = Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                               {Keychain::attrService, logExportKeyService},
                                               {Keychain::returnData, true}});
    Value found;
    if (Keychain::shared().copyMatching(query, &found) != errSecSuccess) return std::nullopt;
    const std::shared_ptr<const Bytes> data = found.asData();
    if (!data) return std::nullopt;
    return stringFromBytes(*data);
}

std::optional<Bytes> TovrinLog::logFileDataEncrypted(bool encipher) const {
    {
        // An uploader may delete or move the file once it is sent: the next line opens it afresh.
        std::lock_guard<std::mutex> lock(logFileLock_);
        closeLogFileLocked();
    }
    Bytes buffer;
    readLogFileDataForLogFilePath(logFilePath(), logFileExportLength, &buffer);
    if (exportsWidgetLog()) {
        buffer.insert(buffer.end(), delimiterLine.begin(), delimiterLine.end());
        readLogFileDataForLogFilePath(widgetLogFilePath(), widgetLogFileExportLength, &buffer);
        if (buffer.size() == delimiterLine.size()) return std::nullopt;  // only the delimiter
    }
    if (buffer.empty()) return std::nullopt;
    std::optional<Bytes> compressed = gzipCompress(buffer, nullptr);
    if (!compressed || compressed->empty()) return std::nullopt;
    if (encipher) {
        // The service key is a secret of the installation, kept in the keychain, never in the binary.
        const std::optional<std::string> key = logExportKey();
        if (!key || key->empty() || !encryptWithKey(*compressed, *key)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "logFileDataEncrypted: no service key to encipher with");
            return std::nullopt;
        }
    }
    return compressed;
}

void TovrinLog::deleteLogFile() const {
    std::lock_guard<std::mutex> lock(logFileLock_);
    closeLogFileLocked();
    unlink(logFilePath().c_str());
    unlink(widgetLogFilePath().c_str());
}

int currentMilliseconds() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int>(now.tv_usec / 1000);
}
