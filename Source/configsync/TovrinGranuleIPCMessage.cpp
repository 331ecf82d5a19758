/*
 * Turns one message into state granules and hands them to TovrinGranule in a fixed order: apply,
 * then persist or raise the sync id, then notify. The command picks the builder of the granules.
 * Each branch either leaves a non-empty list behind or logs and returns, so a rejected message
 * reaches none of the later steps. Missing text fields are read as empty strings and passed on to
 * the builders.
 */
#include "configsync/TovrinGranuleIPCMessage.h"

#include <optional>
#include <string>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranuleLog.h"

void TovrinGranuleIPCMessage::handleTovrinSyncIPCMessage(const Dictionary& message, bool sendToMesh) {
    const std::string command = message.stringForKey("command").value_or("");
    std::optional<Array> granules;
    if (command == "activity") {
        const std::string room = message.stringForKey("room").value_or("");
        const std::string activity = message.stringForKey("activity").value_or("");
        const Value state = message.objectForKey("state");
        // Tests for presence, not truth: a state of false is not nil and takes the toggle path,
        // while a message without a state goes to the current-activity path.
        if (!state.isNil()) {
            granules = TovrinGranule::itemGranulesFromToggleActivityState(state, activity, room);
            if (!granules || granules->empty()) {
                return logFailureAndBreak(
                    "handleTovrinSyncIPCMessage: error creating toggle activity granules from TovrinSync IPC message %@", Value(message));
            }
        } else {
            granules = TovrinGranule::itemGranulesFromCurrentActivityIndex(TovrinConfiguration::notFoundIndex, activity, room);
            if (!granules || granules->empty()) {
                return logFailureAndBreak(
                    "handleTovrinSyncIPCMessage: error creating current activity granules from TovrinSync IPC message %@", Value(message));
            }
        }
    } else if (command == "power") {
        granules = TovrinGranule::itemGranulesFromTogglePowerState(message.objectForKey("state"), message.stringForKey("device").value_or(""));
        if (!granules || granules->empty()) {
            return logFailureAndBreak("handleTovrinSyncIPCMessage: error creating power toggle granules from TovrinSync IPC message %@",
                                      Value(message));
        }
    } else {
        // Logs the raw value, because `command` is just empty when the message gives no text for
        // it.
        return logFailureAndBreak("handleTovrinSyncIPCMessage: invalid IPC command %@", message.objectForKey("command"));
    }

    TovrinGranule::internalApplyGranules(*granules);
    if (sendToMesh) {
        TovrinGranule::persistItemGranules(*granules);
    } else {
        TovrinGranule::locallyApplyIncrementedConfigSyncId();
    }
    // Comes last, so currentConfigSyncId gives the id as it stands after the persist or the local
    // increment.
    TovrinGranule::postLocalNotificationWithUserInfo(Dictionary::make({{TovrinConfigDidChangeUserInfoConfigSyncId, TovrinGranule::currentConfigSyncId()},
                                                                       {TovrinConfigDidChangeUserInfoItemGranules, *granules},
                                                                       {TovrinConfigDidChangeUserInfoIPCSource, true}}));
}
