/*
 * Checks that messages logged through the transcoder's global logger reach the hub log with
 * converted levels once the bridge is installed, and that the global logger can be replaced or
 * removed.
 */
#include "foundation/TCLoggerBridge.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "transcoder/logger.h"

namespace {

class TCLoggerBridgeTest : public ::testing::Test {
protected:
    // The global logger outlives the fixture, so it is cleared here to keep one test's bridge or
    // recorder out of the next.
    void TearDown() override { tc::LoggerGlobal::setGlobal(nullptr); }
    LogCapture log_;
};

TEST_F(TCLoggerBridgeTest, LevelTable) {
    // The two scales run in opposite directions: core level 0 is hub level 5, and core level 4 is
    // hub level 1. Anything higher, such as 99, stays at 1 and "E".
    const struct {
        std::int64_t core;
        int hub;
        const char* letter;
    } table[] = {{0, 5, "F"}, {1, 4, "V"}, {2, 3, "I"}, {3, 2, "W"}, {4, 1, "E"}, {5, 1, "E"}, {99, 1, "E"}};
    for (const auto& row : table) {
        EXPECT_EQ(TCLoggerBridge::tovrinLogLevelFromTCLogLevel(row.core), row.hub) << row.core;
        EXPECT_EQ(TCLoggerBridge::charFromTCLogLevel(row.core), row.letter) << row.core;
    }
}

TEST_F(TCLoggerBridgeTest, CoreMessagesReachTheHubLogOnceInstalled) {
    tc::LoggerGlobal::log(3, "before the bridge");
    TCLoggerBridge::setGlobalLoggerBridge();
    EXPECT_EQ(tc::LoggerGlobal::global().get(), &TCLoggerBridge::shared());
    tc::LoggerGlobal::log(3, "x");
    // The bare percent sign must come out unchanged, which shows the message is not used as a
    // format string.
    tc::LoggerGlobal::log(0, "fine detail 100%");

    const std::string text = log_.text();
    EXPECT_EQ(text.find("before the bridge"), std::string::npos);
    EXPECT_NE(text.find("] AV[W]: x\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] AV[F]: fine detail 100%\n"), std::string::npos) << text;
}

TEST_F(TCLoggerBridgeTest, ReplacingOrRemovingTheGlobalLogger) {
    struct Recording : tc::Logger {
        std::vector<std::pair<int, std::string>> messages;
        void log(int level, const std::string& message) override { messages.emplace_back(level, message); }
    };
    auto recording = std::make_shared<Recording>();
    tc::LoggerGlobal::setGlobal(recording);
    tc::LoggerGlobal::log(4, "kept");
    tc::LoggerGlobal::setGlobal(nullptr);
    tc::LoggerGlobal::log(4, "dropped");
    // The test's own shared pointer keeps the recorder alive after the global one is dropped, so
    // its messages can still be read.
    ASSERT_EQ(recording->messages.size(), 1u);
    EXPECT_EQ(recording->messages[0], (std::pair<int, std::string>(4, "kept")));
}

}  // namespace
