#pragma once
// Stands in for the sync object while it lives: installs itself as the TovrinSyncEvents that the
// layers below the sync object tell, keeps every call, and puts the events installed before back.
//
//   RecordingTovrinSyncEvents sync;
//   ... the code under test sends ...
//   EXPECT_EQ(sync.webServiceEvents(TovrinWebServiceEventTypes::webServiceEventStatusUpdate).size(), 1u);
//   EXPECT_EQ(sync.activityUpdates().back().activityUUID, "A-1");
//
// Any thread may send: the records are kept under a lock and read as copies.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "config/TovrinSyncEvents.h"

class RecordingTovrinSyncEvents final : public TovrinSyncEvents {
public:
    struct WebServiceEvent {
        std::int64_t type;
        Dictionary params;
    };
    struct ActivityUpdate {
        std::string activityUUID;
        Value state;
        std::string roomUUID;
    };
    struct PowerUpdate {
        std::string deviceUUID;
        bool state;
    };

    RecordingTovrinSyncEvents() : previous_(TovrinSyncEvents::install(this)) {}
    ~RecordingTovrinSyncEvents() override { TovrinSyncEvents::install(previous_); }
    RecordingTovrinSyncEvents(const RecordingTovrinSyncEvents&) = delete;
    RecordingTovrinSyncEvents& operator=(const RecordingTovrinSyncEvents&) = delete;

    void sendWebServiceEvent(const Dictionary& params, std::int64_t type) override {
        std::lock_guard guard(lock_);
        webServiceEvents_.push_back({type, params});
    }
    void sendActivityUpdate(std::string_view activityUUID, const Value& state, std::string_view roomUUID) override {
        std::lock_guard guard(lock_);
        activityUpdates_.push_back({std::string(activityUUID), state, std::string(roomUUID)});
    }
    void sendPowerUpdate(std::string_view deviceUUID, bool state) override {
        std::lock_guard guard(lock_);
        powerUpdates_.push_back({std::string(deviceUUID), state});
    }

    void clear() {
        std::lock_guard guard(lock_);
        webServiceEvents_.clear();
        activityUpdates_.clear();
        powerUpdates_.clear();
    }

    // The web-service events of one type, in the order they were sent.
    std::vector<WebServiceEvent> webServiceEvents(std::int64_t type) const {
        std::lock_guard guard(lock_);
        std::vector<WebServiceEvent> matching;
        for (const WebServiceEvent& event : webServiceEvents_)
            if (event.type == type) matching.push_back(event);
        return matching;
    }
    std::vector<WebServiceEvent> webServiceEvents() const {
        std::lock_guard guard(lock_);
        return webServiceEvents_;
    }
    std::vector<ActivityUpdate> activityUpdates() const {
        std::lock_guard guard(lock_);
        return activityUpdates_;
    }
    std::vector<PowerUpdate> powerUpdates() const {
        std::lock_guard guard(lock_);
        return powerUpdates_;
    }

private:
    TovrinSyncEvents* const previous_;
    mutable std::mutex lock_;
    std::vector<WebServiceEvent> webServiceEvents_;
    std::vector<ActivityUpdate> activityUpdates_;
    std::vector<PowerUpdate> powerUpdates_;
};
