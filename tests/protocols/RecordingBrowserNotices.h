#pragma once
// RecordingBrowserNotices: stands in for the discovery browser (which sits above the parsers) while
// it lives, and records what the parsers tell it, one line per notice: "<address> <key> <update>".
//
//   RecordingBrowserNotices notices;
//   ... deliver a reply ...
//   EXPECT_EQ(notices.lines(), (std::vector<std::string>{"127.0.0.1 manifest 0"}));

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocols/ServiceBrowserNotices.h"

class RecordingBrowserNotices {
public:
    RecordingBrowserNotices() { ServiceBrowserNotices::install(recorder_); }
    ~RecordingBrowserNotices() { ServiceBrowserNotices::install(nullptr); }
    RecordingBrowserNotices(const RecordingBrowserNotices&) = delete;
    RecordingBrowserNotices& operator=(const RecordingBrowserNotices&) = delete;

    std::vector<std::string> lines() const { return recorder_->lines(); }
    // The manifest of the last notice (nil when none).
    Value lastManifest() const { return recorder_->lastManifest(); }

private:
    class Recorder final : public ServiceBrowserNotices {
    public:
        void updateManifests(const std::string& address, const Value& manifest, const std::string& manifestKey, bool update,
                             const std::optional<std::string>& error) const override {
            std::lock_guard lock(mutex_);
            lines_.push_back(address + " " + manifestKey + " " + (update ? "1" : "0") + (error ? " " + *error : ""));
            last_ = manifest;
        }
        std::vector<std::string> lines() const {
            std::lock_guard lock(mutex_);
            return lines_;
        }
        Value lastManifest() const {
            std::lock_guard lock(mutex_);
            return last_;
        }

    private:
        mutable std::mutex mutex_;
        mutable std::vector<std::string> lines_;
        mutable Value last_;
    };
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};
