/*
 * Passes formatted lines to the installed sink and puts grave failures on standard error as well.
 * A failure goes to standard error first, where its call site's budget may hold it back, and then
 * to the sink, whether or not the first step wrote anything. No outcome is reported back to the
 * caller.
 */
#include "platform/PlatformLog.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/LogBudget.h"

namespace {

// Whether the call site may write a record now; `withheld` gets the count held back before it.
bool spendStandardErrorBudget(std::string_view format, std::uint64_t& withheld) {
    // Never destroyed: threads may log during exit.
    static std::mutex* const lock = new std::mutex;
    // Keyed by the address of the format, not its text. Entries are not removed and the map does
    // not move them when it grows, so the pointer found under the lock stays valid after it.
    static auto* const budgets = new std::unordered_map<const char*, LogBudget>;  // by format, one per call site
    LogBudget* budget = nullptr;
    {
        std::lock_guard<std::mutex> guard(*lock);
        budget = &budgets->try_emplace(format.data(), PlatformLog::standardErrorBurst, 60.0).first->second;
    }
    return budget->spend(&withheld);
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void PlatformLog::write(int level, std::string_view format, std::string message) {
    if (PlatformLogSink* const installed = sink()) installed->write(level, format, std::move(message));
}

void PlatformLog::writeFailure(int level, std::string_view format, std::string message) {
    // Before the sink, which takes the message by move.
    writeStandardErrorRecord(level, format, message);
    if (PlatformLogSink* const installed = sink(); installed && installed->passes(level)) {
        installed->write(level, format, std::move(message));
    }
}

void PlatformLog::writeStandardErrorRecord(int level, std::string_view format, std::string_view message) {
    if (level > TovrinLogLevelError) return;
    std::uint64_t withheld = 0;
    if (!spendStandardErrorBudget(format, withheld)) return;

    // Several lines would be several records: each line break, with the indentation after it, is
    // folded into one space.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    std::string record = level <= TovrinLogLevelCritical ? "<2>" : "<3>";
    record.reserve(record.size() + message.size() + 64);
    for (std::size_t at = 0; at < message.size(); ++at) {
        const char c = message[at];
        // For example, a line break followed by two spaces comes out as one space, while two
        // spaces within a line stay.
        if (c != '\n' && c != '\r') {
            record += c;
            continue;
        }
        while (at + 1 < message.size() && std::string_view("\r\n\t ").find(message[at + 1]) != std::string_view::npos) ++at;
        record += ' ';
    }
    if (withheld > 0) record += stringWithFormat(" (and %llu more like this not shown)", static_cast<unsigned long long>(withheld));
    record += '\n';
    // Standard error may not be a socket; send() then fails with ENOTSOCK and plain writes take
    // over. MSG_NOSIGNAL keeps a closed journal socket from ending the process with SIGPIPE.
    const ssize_t sent = ::send(STDERR_FILENO, record.data(), record.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == ENOTSOCK) writeAll(STDERR_FILENO, record);
}
