#include "support/LogCapture.h"

#include <cctype>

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

bool LogCapture::containsWord(const std::string& word) const { return ::containsWord(text(), word); }

bool containsWord(const std::string& all, const std::string& word) {
    const auto isWordCharacter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = all.find(word); at != std::string::npos; at = all.find(word, at + 1)) {
        const bool openBefore = at == 0 || !isWordCharacter(all[at - 1]);
        const std::size_t end = at + word.size();
        const bool openAfter = end == all.size() || !isWordCharacter(all[end]);
        if (openBefore && openAfter) return true;
    }
    return false;
}

bool LogCapture::logged(const std::string& message) const { return text().find("] " + message + "\n") != std::string::npos; }
