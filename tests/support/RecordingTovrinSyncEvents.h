#pragma once
// Stands in for the sync object while it lives: installs itself as the TovrinSyncEvents that the
// layers below the sync object tell, keeps every call, and puts the events installed before back.
//
//   RecordingTovrinSyncEvents sync;
//   ... the code under test toggles an activity ...
//   EXPECT_EQ(sync.activityUpdates().back().activityUUID, "A-1");
//
// Any thread may send: the records are kept under a lock and read as copies.

#include <mutex>
#include <string>
#include <vector>

#include "config/TovrinSyncEvents.h"

class RecordingTovrinSyncEvents final : public TovrinSyncEvents {
public:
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

    void sendActivityUpdate(std::string_view activityUUID, const Value& state, std::string_view roomUUID) override {
        std::lock_guard guard(lock_);
        activityUpdates_.push_back({std::string(activityUUID), state, std::string(roomUUID)});
    }
    void sendPowerUpdate(std::string_view deviceUUID, bool state) override {
        std::lock_guard guard(lock_);
        powerUpdates_.push_back({std::string(deviceUUID), state});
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
    std::vector<ActivityUpdate> activityUpdates_;
    std::vector<PowerUpdate> powerUpdates_;
};
