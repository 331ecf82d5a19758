#pragma once
// PlatformLogCapture: LogCapture for the platform's own tests, which link no log: while it lives,
// every PlatformLogMessage line, at any level, is kept here instead of going to the installed sink,
// which is put back when it ends.
//
//   PlatformLogCapture log;
//   codeThatLogs();
//   EXPECT_TRUE(log.logged("RunLoop: exception escaped a callback: handler failed"));
//
// Not for tests running at the same time in one process: the sink is the process's.

#include <mutex>
#include <string>
#include <string_view>

#include "platform/PlatformLog.h"

class PlatformLogCapture final : public PlatformLogSink {
public:
    PlatformLogCapture();
    ~PlatformLogCapture() override;
    PlatformLogCapture(const PlatformLogCapture&) = delete;
    PlatformLogCapture& operator=(const PlatformLogCapture&) = delete;

    // Every captured message, each ending in "\n".
    std::string text() const;
    // Whether a line is exactly this message.
    bool logged(const std::string& message) const;

    bool passes(int level) const override;
    void write(int level, std::string_view format, std::string message) override;

private:
    PlatformLogSink* before_;
    mutable std::mutex mutex_;
    std::string text_;
};
