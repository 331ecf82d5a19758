#pragma once
// TovrinGranuleIPCMessage: a local update message of a handset's sibling process (the sync
// object's sendActivityUpdate / sendPowerUpdate, handed over unchanged) turned into state granules
// of this node's configuration.
//
//   TovrinGranuleIPCMessage::handleTovrinSyncIPCMessage(message, /*sendToMesh=*/true);
//
//   "command" "activity" with "state"   the activity's toggle state ("activity", "room")
//   "command" "activity" without        the room's current activity (the activity decides)
//   "command" "power"                   the device's power toggle state ("device", "state")
// The state is stored as given (false stays false). The granules are applied here; with
// sendToMesh they are persisted (on a handset: sent to the hub or queued), else only "sync" + 1;
// then "TovrinConfigDidChangeNotification" is posted with "configSyncId", "itemGranules" and
// "ipcSource" true. Another command, or a message that changes nothing, is logged at level 1
// ("sync") with the debug hook and changes nothing. The hub never calls it.

#include "platform/Value.h"

class TovrinGranuleIPCMessage {
public:
    static void handleTovrinSyncIPCMessage(const Dictionary& message, bool sendToMesh);
};
