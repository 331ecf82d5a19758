// The diagnostics log kept to a size: the full file becomes the one old file, and the writer goes
// on in a new one.
#include "foundation/TovrinLogRotation.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Past the writer's check for a renamed file, so that the next line goes to the new one.
void letTheWriterNoticeTheRename() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

TEST(TovrinLogRotation, AFullLogBecomesTheOldFileAndTheWriterStartsANewOne) {
    LogCapture capture;
    const std::string path = TovrinLog::shared().logFilePath();
    const std::string old = TovrinLogRotation::oldLogFilePath();
    fs::remove(old);
    for (int i = 0; i < 40; ++i) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "first run line %d", i);
    const auto size = fs::file_size(path);
    EXPECT_FALSE(TovrinLogRotation::rotateIfLarge(size + 1));  // below the cap: nothing happens
    EXPECT_FALSE(fs::exists(old));

    ASSERT_TRUE(TovrinLogRotation::rotateIfLarge(size));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_NE(readText(old).find("first run line 39"), std::string::npos);
    letTheWriterNoticeTheRename();
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "second run line");
    EXPECT_TRUE(capture.logged("second run line"));
    EXPECT_EQ(readText(path).find("first run line"), std::string::npos);

    // Only one old file is kept: the next rotation replaces it.
    for (int i = 0; i < 40; ++i) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDefault, "third run line %d", i);
    ASSERT_TRUE(TovrinLogRotation::rotateIfLarge(1));
    EXPECT_EQ(readText(old).find("first run line"), std::string::npos);
    EXPECT_NE(readText(old).find("third run line 39"), std::string::npos);
    EXPECT_EQ(entriesStartingWith(fs::path(path).parent_path(), "TovrinLog"), (std::vector<std::string>{"TovrinLog.old.txt"}));
    fs::remove(old);
}

TEST(TovrinLogRotation, NothingToRotateWithoutALog) {
    TovrinLog::shared().deleteLogFile();
    EXPECT_FALSE(TovrinLogRotation::rotateIfLarge(0));
    EXPECT_FALSE(fs::exists(TovrinLogRotation::oldLogFilePath()));
}

}  // namespace
