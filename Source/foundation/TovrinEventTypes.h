#pragma once
// The event types on the wire, named once for every layer that sends or reads them: the sync
// events between hub and handsets (TovrinSyncService), and the web-service events of the local
// event streams (TovrinSync::sendWebServiceEvent, the web service's connection events).
//
//   pushEventToStreamListeners(params, TovrinSyncEventTypes::eventHubRelayCommandResponse);
//   sendWebServiceEvent(event, TovrinWebServiceEventTypes::webServiceEventIncomingFeedback);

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
