#include "support/LogCapture.h"

#include "foundation/TovrinLog.h"
#include "support/TestFiles.h"

LogCapture::LogCapture() : loggingEnabled_(TovrinLogGate::loggingEnabled), diagnostics_(TovrinLogGate::diagnostics) {
    TovrinLog::enable();
    TovrinLogGate::diagnostics = 1;
    TovrinLog::shared().deleteLogFile();
}

LogCapture::~LogCapture() {
    TovrinLogGate::loggingEnabled = loggingEnabled_;
    TovrinLogGate::diagnostics = diagnostics_;
    TovrinLog::shared().deleteLogFile();
}

std::string LogCapture::text() const { return readText(TovrinLog::shared().logFilePath()); }

bool LogCapture::contains(const std::string& fragment) const { return text().find(fragment) != std::string::npos; }

bool LogCapture::logged(const std::string& message) const { return text().find("] " + message + "\n") != std::string::npos; }
