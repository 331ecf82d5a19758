// The diagnostics log kept to its cap as it is written: the line that fills the file ends it, the
// file becomes the one old file, and the next line starts a new one.
#include "foundation/TovrinLogRotation.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

std::uint64_t sizeOf(const std::string& path) { return fs::exists(path) ? fs::file_size(path) : 0; }

// The number in the first or last "burst line <n>" of a text; -1 when it has none.
long lineNumber(const std::string& text, bool last) {
    const std::string mark = "burst line ";
    const std::size_t at = last ? text.rfind(mark) : text.find(mark);
    return at == std::string::npos ? -1 : std::stol(text.substr(at + mark.size()));
}

class LogRotation : public ::testing::Test {
protected:
    void SetUp() override { fs::remove(old); }
    void TearDown() override {
        TovrinLogRotation::setMaximumSizeForTesting(0);
        fs::remove(old);
    }

    LogCapture capture;
    const std::string path = TovrinLog::shared().logFilePath();
    const std::string old = TovrinLogRotation::oldLogFilePath();
};

// A burst at diagnostic rates: never a moment when either file is more than one line past the cap,
// and no line lost where one file ends and the next begins.
TEST_F(LogRotation, ABurstOfLinesNeverCarriesAFilePastItsCap) {
    struct Case {
        const char* name;
        std::uint64_t cap;  // 0: the default
        std::size_t lineLength;
    };
    for (const Case& c : {Case{"SmallCap", 64 * 1024, 300}, Case{"DefaultCap", 0, 4096}}) {
        SCOPED_TRACE(c.name);
        TovrinLog::shared().deleteLogFile();
        fs::remove(old);
        TovrinLogRotation::setMaximumSizeForTesting(c.cap);
        const std::uint64_t cap = TovrinLogRotation::maximumSize();
        const std::string padding(c.lineLength, 'x');
        // Each written line is the padding plus a prefix of well under 100 bytes.
        const std::uint64_t longestLine = c.lineLength + 100;
        const long lines = static_cast<long>(cap * 5 / 2 / c.lineLength);
        std::uint64_t largest = 0;
        for (long n = 0; n < lines; ++n) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "burst line %ld %@", n, padding);
            largest = std::max(largest, sizeOf(path));
        }
        EXPECT_LT(largest, cap + longestLine);
        EXPECT_GE(sizeOf(old), cap);
        EXPECT_LT(sizeOf(old), cap + longestLine);
        EXPECT_EQ(entriesStartingWith(fs::path(path).parent_path(), "TovrinLog"),
                  (std::vector<std::string>{"TovrinLog.old.txt", "TovrinLog.txt"}));
        const std::string current = readText(path);
        EXPECT_EQ(lineNumber(current, true), lines - 1);
        EXPECT_EQ(lineNumber(readText(old), true) + 1, lineNumber(current, false));
    }
}

// A file left large by an earlier run counts from its size: the first line ends it.
TEST_F(LogRotation, ALogLeftLargeIsRotatedByTheFirstLine) {
    TovrinLog::shared().deleteLogFile();
    TovrinLogRotation::setMaximumSizeForTesting(4096);
    writeText(path, std::string(8192, 'y') + "\n");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "burst line 1");
    EXPECT_FALSE(fs::exists(path));
    const std::string kept = readText(old);
    EXPECT_EQ(kept.find(std::string(8192, 'y')), 0u);
    EXPECT_EQ(lineNumber(kept, true), 1);

    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "burst line 2");
    EXPECT_TRUE(capture.logged("burst line 2"));
    EXPECT_EQ(lineNumber(readText(path), false), 2);
}

}  // namespace
