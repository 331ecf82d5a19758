#pragma once
// The transcoder core's log lines, with boost::format placeholders ("%1%", "%2%"):
//
//   tc::log(tc::LogLevelInfo, "Transcoding session starting");
//   tc::logf(tc::LogLevelWarning, "Failed to find %1% stream: %2%", "video", text);
//
// A format that does not fit its arguments never throws: the line then ends with
// "!!! Error formatting log message: " and the reason. Levels as in logger.h.

#include <boost/format.hpp>
#include <exception>
#include <sstream>
#include <string>

#include "transcoder/logger.h"

namespace tc {

inline void log(int level, const std::string& message) { LoggerGlobal::log(level, message); }

// A source URL as a log line may show it: without its user part and query, where a camera keeps
// its password or token ("rtsp://***@cam.local/live").
inline std::string redactedUrl(const std::string& url) {
    std::string text = url.substr(0, url.find_first_of("?#"));
    const std::size_t start = text.find("://");
    const std::size_t hostStart = start == std::string::npos ? 0 : start + 3;
    const std::size_t at = text.find('@', hostStart);
    if (at != std::string::npos && at < text.find('/', hostStart)) text.replace(hostStart, at - hostStart, "***");
    return text;
}

template <class... Args>
void logf(int level, const char* format, const Args&... args) {
    if (!LoggerGlobal::global()) return;
    std::ostringstream out;
    try {
        boost::format formatter(format);
        (formatter % ... % args);
        out << formatter;
    } catch (const std::exception& error) {
        out << "!!! Error formatting log message: " << error.what();
    }
    log(level, out.str());
}

}  // namespace tc
