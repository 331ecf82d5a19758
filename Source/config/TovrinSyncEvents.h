#pragma once
// TovrinSyncEvents: what the layers below the sync object tell it: the activity and power changes
// it announces to the other hubs and handsets as local updates.
//
// The sync layer installs it when the program starts (TovrinSync::installIntoLowerLayers, from
// agent/main.cpp), handing everything to the application's sync object on the caller's thread.
// Until then nothing is told: as with a sync object that has no delegate, the updates are dropped.
//
//   TovrinSyncEvents::current().sendPowerUpdate("D-1", true);
//
// Threads: any thread may send; the events are installed once, before anything sends, and stay alive.

#include <atomic>
#include <string_view>

#include "platform/Value.h"

// The base class drops every event: it stands in until the sync layer installs its own.
class TovrinSyncEvents {
public:
    virtual ~TovrinSyncEvents() = default;

    virtual void sendActivityUpdate(std::string_view /*activityUUID*/, const Value& /*state*/, std::string_view /*roomUUID*/) {}
    virtual void sendPowerUpdate(std::string_view /*deviceUUID*/, bool /*state*/) {}

    // Returns the events installed before, so that a test can put them back; nullptr removes them.
    static TovrinSyncEvents* install(TovrinSyncEvents* events) { return installed_.exchange(events, std::memory_order_acq_rel); }
    static TovrinSyncEvents& current() {
        static TovrinSyncEvents dropped;
        TovrinSyncEvents* const events = installed_.load(std::memory_order_acquire);
        return events ? *events : dropped;
    }

private:
    static inline constinit std::atomic<TovrinSyncEvents*> installed_{nullptr};
};
