#pragma once
// The event types on the wire, named once for every layer that sends or reads them: the sync
// events between hub and handsets (TovrinSyncService), and the web-service events of the local
// event streams (TovrinSync::sendWebServiceEvent, the web service's connection events).
//
//   pushEventToStreamListeners(params, TovrinSyncEventTypes::eventHubRelayCommandResponse);
//   sendWebServiceEvent(event, TovrinWebServiceEventTypes::webServiceEventIncomingFeedback);

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/Value.h"

struct TovrinSyncEventTypes {
    static constexpr std::int64_t eventClientConnected = 1;
    static constexpr std::int64_t eventClientDisconnected = 2;
    static constexpr std::int64_t eventSyncRequest = 3;
    static constexpr std::int64_t eventSyncResponse = 4;
    static constexpr std::int64_t eventConfigNotify = 5;
    static constexpr std::int64_t eventConfigRestore = 6;
    static constexpr std::int64_t eventPing = 7;
    static constexpr std::int64_t eventPong = 8;
    static constexpr std::int64_t eventPairRequest = 9;
    static constexpr std::int64_t eventPairUpdate = 10;
    static constexpr std::int64_t eventConfigValidate = 11;
    static constexpr std::int64_t eventStateSyncRequest = 12;
    static constexpr std::int64_t eventStateSyncResponse = 13;
    static constexpr std::int64_t eventHubRelayCommandRequest = 14;
    static constexpr std::int64_t eventHubRelayCommandResponse = 15;
    static constexpr std::int64_t eventHubRelayRefreshAuthentication = 16;
    static constexpr std::int64_t eventLockClient = 100;
    static constexpr std::int64_t eventAgentCommand = 101;
    static constexpr std::int64_t eventAgentActivity = 102;
};

struct TovrinWebServiceEventTypes {
    static constexpr std::int64_t webServiceEventClientConnected = 1;
    static constexpr std::int64_t webServiceEventClientDisconnected = 2;
    static constexpr std::int64_t webServiceEventRawCommand = 4;
    static constexpr std::int64_t webServiceEventCommandResponse = 5;
    static constexpr std::int64_t webServiceEventIncomingFeedback = 6;
    static constexpr std::int64_t webServiceEventStatusUpdate = 7;
    static constexpr std::int64_t webServiceEventDeviceStatus = 8;
    static constexpr std::int64_t webServiceEventSubscribeActivity = 10;
    static constexpr std::int64_t webServiceEventRawURLRequest = 11;
    static constexpr std::int64_t webServiceEventRawURLResult = 12;
    static constexpr std::int64_t webServiceEventWakeOnLAN = 13;
    static constexpr std::int64_t webServiceEventHeartbeat = 14;
    static constexpr std::int64_t webServiceEventHeartbeatResponse = 15;
};

// One event as it goes to a stream: its type and its parameters.
struct TovrinEvent {
    std::int64_t type;
    Dictionary params;
};

// What a web-service event tells handsets about, and how two events of one kind may merge on their
// way to them (the events of one device report, CoalescedEvents; the frames waiting for a stream
// that falls behind, TovrinWebServiceConnection). A kind is the event's type and the parameters
// that name its subject:
//
//   type                  merge   subject
//   6 incoming feedback   state   "device_uuid", "activity_uuid", "type" (the code), "params" (its
//                                 zone and sub-address)
//   8 device status       state   "device_uuid", "key" (none: the "clear" of all the device's keys)
//   5 command response    bytes   (each counts: no subject)
//   7 status update       record  "device_uuid", "activity_uuid"
//   any other type        record  none
//
//   state   a handset keeps only the latest event of the kind: a later one replaces an earlier one
//           still waiting, and goes out where it stands itself, so that the latest of every kind
//           goes out in the order the latest ones came.
//   bytes   a record of what a device sent: each event counts, the same bytes again too.
//   record  each event counts (a press's status: sending, sent, sending again); only a copy of the
//           latest event of its kind (the same event told again by another session of the same
//           report) is dropped.
class TovrinEventKind {
public:
    enum class Merge { state, bytes, record };

    static TovrinEventKind of(std::int64_t type, const Dictionary& params);
    static Merge mergeOf(std::int64_t type);

    Merge merge() const { return merge_; }
    // Made when asked (a table of kinds asks; a report's merging only compares).
    std::size_t hash() const;
    bool operator==(const TovrinEventKind& other) const;

private:
    std::int64_t type_ = 0;
    Merge merge_ = Merge::record;
    std::array<Value, 4> subject_;
};
