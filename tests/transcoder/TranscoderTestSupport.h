#pragma once
// What the transcoder tests share: a logger that keeps the core's lines, sinks into memory, and a
// callback that can be waited for.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "transcoder/logger.h"
#include "transcoder/transcoder.h"

class RecordingTranscoderLogger : public tc::Logger {
public:
    void log(int level, const std::string& message) override {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back(std::to_string(level) + " " + message);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    // Counts lines, not occurrences. Works on the copy from lines(), which takes the mutex itself;
    // locking here as well would deadlock.
    std::size_t count(const std::string& fragment) {
        std::size_t n = 0;
        for (const std::string& line : lines())
            if (line.find(fragment) != std::string::npos) ++n;
        return n;
    }
    std::string text() {
        std::string all;
        for (const std::string& line : lines()) all += line + "\n";
        return all;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Installs a recording logger for the test's life.
class ScopedTranscoderLog {
public:
    ScopedTranscoderLog() : logger(std::make_shared<RecordingTranscoderLogger>()) { tc::LoggerGlobal::setGlobal(logger); }
    ~ScopedTranscoderLog() { tc::LoggerGlobal::setGlobal(nullptr); }
    std::shared_ptr<RecordingTranscoderLogger> logger;
};

class MemoryTranscoderSink : public tc::TranscoderSink {
public:
    std::string name() override { return "memory"; }
    bool isOpen() override { return open_; }
    // A nullopt stores nothing and reports 0. The write that reaches the limit is still kept
    // whole, and the sink closes after it.
    std::int32_t write(const std::optional<std::vector<std::uint8_t>>& bytes) override {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!bytes) return 0;
        data_.insert(data_.end(), bytes->begin(), bytes->end());
        if (closeAfter_ && data_.size() >= closeAfter_) open_ = false;
        return static_cast<std::int32_t>(bytes->size());
    }
    std::vector<std::uint8_t> data() {
        std::lock_guard<std::mutex> guard(mutex_);
        return data_;
    }
    void closeAfter(std::size_t bytes) { closeAfter_ = bytes; }

private:
    std::mutex mutex_;
    std::vector<std::uint8_t> data_;
    std::atomic<bool> open_{true};
    // 0 means no limit.
    std::atomic<std::size_t> closeAfter_{0};
};

class WaitableTranscoderCallback : public tc::TranscoderCallback {
public:
    void done() override {
        std::lock_guard<std::mutex> guard(mutex_);
        ++calls_;
        signal_.notify_all();
    }
    bool waitDone(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> guard(mutex_);
        // The predicate looks at the count first, so a done() that came before the wait is not
        // missed, and a spurious wakeup does not end it.
        return signal_.wait_for(guard, limit, [this] { return calls_ > 0; });
    }
    int calls() {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::condition_variable signal_;
    int calls_ = 0;
};
