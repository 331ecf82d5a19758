/*
 * Sends alerts, action sheets and pairings to the owner's function when one is set, and otherwise
 * to a default: the user-interface port, the application object, the log or the shared
 * remote-access service.
 */
#include "agent/AgentShellHooks.h"

#include "agent/Alert.h"
#include "config/TovrinApplication.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "remoteaccess/RemoteAccessService.h"

void AgentShellHooks::alert(const std::string& message, const std::string& title) const {
    if (showAlertMessage) {
        showAlertMessage(message, title);
    } else if (ui) {
        Alert::showAlertMessage(*ui, message, title);
    } else {
        // The application state object hands it to the host's delegate, as other subsystems' alerts.
        TovrinApplication::shared().showAlertMessage(message, title);
    }
}

void AgentShellHooks::actionSheet(const std::vector<ActionSheet::Button>& buttons, const std::string& message,
                                  const std::string& title) const {
    if (showActionSheet) {
        showActionSheet(buttons, message, title);
        return;
    }
    if (ui) {
        ActionSheet::showActionSheetButtons(*ui, buttons, message, title);
        return;
    }
    // No button's action runs on this path, so the caller must not count on an answer. The titles
    // are collected just for the log line.
    MutableArray titles = MutableArray::make();
    for (const ActionSheet::Button& button : buttons) titles.addObject(button.message);
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "showActionSheetButtons: %@: %@: %@ (nobody to answer)", title, message, titles);
}

void AgentShellHooks::pair(const std::string& address, const std::optional<Bytes>& pushConfig, PairingCompletion completion) const {
    if (pairWithAgent) {
        // The completion arrived by value, so moving it on leaves the caller's own copy intact.
        pairWithAgent(address, pushConfig, std::move(completion));
    } else {
        RemoteAccessService::sharedService().pairWithAgent(address, pushConfig, completion);
    }
}
