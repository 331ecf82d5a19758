#pragma once
// The transcoder core's log lines, with boost::format placeholders ("%1%", "%2%"):
//
//   tc::log(2, "Transcoding session starting");
//   tc::logf(3, "Failed to find %1% stream: %2%", "video", text);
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
