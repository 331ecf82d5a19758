#pragma once
// What the activity tests share: a home with one room, its devices and code sets, a device on
// loopback that records the lines it is sent and answers them, and recorders for the events that
// reach handsets.
//
//   ActivityTest fixture: installs the home (room "R-1", activity "A-1" opening "D-TV" with volume
//   on "D-AVR"), the hub role, the event recorders; tears everything down after each test.
//   LineDevice device;  device.reply = [](const std::string& line) -> std::string { ... };
//   device.port(), device.lines()  (each line without its CR LF)

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplicationDelegate.h"
#include "platform/Value.h"

// A TCP line device on 127.0.0.1 (port 0), served by its own thread.
class LineDevice {
public:
    LineDevice();
    ~LineDevice();
    LineDevice(const LineDevice&) = delete;
    LineDevice& operator=(const LineDevice&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<std::string> lines() const;
    std::size_t count(const std::string& line) const;
    // Connections accepted so far.
    std::size_t connections() const;
    // Set before the first connection. Returns the bytes to send back ("" for none).
    std::function<std::string(const std::string&)> reply;
    // Sends bytes to every connected peer.
    void push(const std::string& bytes);

private:
    void serve();
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::vector<int> peers_;
    std::size_t accepted_ = 0;
    std::thread thread_;
};

struct RecordedEvent {
    std::int64_t type;
    Dictionary params;
};

class RecordingHost : public TovrinApplicationDelegate {
public:
    void pairWithPairingContext(const Value& context) override { pairings.push_back(context); }
    void showAlertMessage(const std::string& message, const std::string& title) override { alerts.push_back(title + ": " + message); }
    void refreshAuthentication(const Dictionary& request, bool fromRelay) override {
        (void)fromRelay;
        refreshes.push_back(Value(request));
    }
    std::vector<Value> pairings;
    std::vector<std::string> alerts;
    std::vector<Value> refreshes;
};

// A front end that records what it is told.
class RecordingFrontEnd : public ActivityUIProtocol {
public:
    void updateStatus(std::int64_t type, const Value& value, const Value& lastCommand) override {
        statuses.push_back(std::to_string(type) + ":" + value.description());
        statusRecords.push_back(lastCommand);
    }
    void updateWithValue(const Value& value, const Dictionary&, const Dictionary&, const Value&) override {
        displayed.push_back(value.description());
    }
    void incomingFeedback(std::int32_t code, const Value& value, const Value&, const Value&) override {
        feedback.push_back(std::to_string(code) + ":" + value.description());
    }
    ActivityController* activityController() override { return nullptr; }
    std::optional<bool> hasVRView() override { return vrView; }
    std::optional<bool> vrView;
    std::vector<std::string> statuses, displayed, feedback;
    std::vector<Value> statusRecords;  // the record each status names, as handed over
};

class ActivityTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Devices of the home: the TV on `device`, the receiver on `receiverLine`.
    static Dictionary tvDevice(std::uint16_t port);
    static Dictionary receiverDevice(std::uint16_t port);
    void installHome(const std::vector<Value>& extraDevices = {}, const std::vector<Value>& extraActivities = {});
    void installCodeSets(const std::vector<Value>& extra = {});
    static Value codeSet(const char* uuid, Dictionary codes, Dictionary metadata = Dictionary::make(), std::int64_t type = 23);

    static Value installedActivity();
    static Value installedDevice(const char* uuid);
    void runFor(double seconds);
    bool runUntil(const std::function<bool()>& done, double timeout = 3.0);
    std::vector<RecordedEvent> events(std::int64_t type) const;
    std::vector<RecordedEvent> syncEvents(std::int64_t type) const;

    LineDevice device;        // the TV's connection
    LineDevice receiverLine;  // the receiver's connection
    RecordingHost host;

private:
    // Event 5 is published on the replying controller's loop, which may be another thread.
    // Shared with the recording blocks: an event the hub queued before tear-down may still arrive
    // after the test object is gone.
    struct Recorded {
        std::mutex lock;
        std::vector<RecordedEvent> web;
        std::vector<RecordedEvent> sync;
    };
    std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
};
