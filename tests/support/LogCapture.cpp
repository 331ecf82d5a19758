/*
 * Saves the log gate's two flags, opens the gate over an emptied log file, and puts both flags
 * back at the end. The queries read the file afresh through text(), so they see what has been
 * written up to that call. The free containsWord does the matching for the member of the same
 * name, which strips line prefixes first.
 */
#include "support/LogCapture.h"

#include <cctype>

#include "foundation/TovrinLog.h"
#include "support/TestFiles.h"

// The initializer list saves the flags before enable() runs, so the destructor restores the values
// from before the capture.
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

// Only the messages: a line's prefix holds the process and thread ids, which can spell any number.
bool LogCapture::containsWord(const std::string& word) const {
    std::string messages;
    std::size_t start = 0;
    const std::string all = text();
    while (start < all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(start, end - start);
        // A line counts as dated when it starts with a digit and has '-' at index 4. Other lines,
        // such as the later lines of a message with line breaks, are kept whole.
        const bool dated = line.size() > 4 && line[4] == '-' && std::isdigit(static_cast<unsigned char>(line[0])) != 0;
        const std::size_t prefixEnd = dated ? line.find("] ") : std::string::npos;
        messages += prefixEnd == std::string::npos ? line : line.substr(prefixEnd + 2);
        messages += '\n';
        start = end + 1;
    }
    return ::containsWord(messages, word);
}

bool containsWord(const std::string& all, const std::string& word) {
    const auto isWordCharacter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    // A rejected match does not end the search: "1234" in "12345 1234" fails at 0 because of the 5
    // and is accepted at 6.
    for (std::size_t at = all.find(word); at != std::string::npos; at = all.find(word, at + 1)) {
        const bool openBefore = at == 0 || !isWordCharacter(all[at - 1]);
        const std::size_t end = at + word.size();
        const bool openAfter = end == all.size() || !isWordCharacter(all[end]);
        if (openBefore && openAfter) return true;
    }
    return false;
}

bool LogCapture::logged(const std::string& message) const { return text().find("] " + message + "\n") != std::string::npos; }
