#include "platform/PlatformLog.h"

#include <unistd.h>

void PlatformLog::write(int level, std::string_view format, std::string message) {
    if (PlatformLogSink* const installed = sink()) {
        installed->write(level, format, std::move(message));
        return;
    }
    std::string line = level <= 0 ? "<2>" : "<3>";
    line += message;
    if (line.back() != '\n') line.push_back('\n');
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
}
