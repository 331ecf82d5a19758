#pragma once
// What the handset list and the pairing dialogs need of the rest of the shell and of remote access,
// handed in by their owner so that each is driven alone in tests.
//
//   AgentShellHooks hooks;
//   hooks.ui = &userInterface;      // alerts and action sheets go there (Alert, ActionSheet)
//   hooks.pairWithAgent = ...;      // empty: RemoteAccessService::sharedService().pairWithAgent
//
// Tests replace showAlertMessage and showActionSheet to see what would be shown. Without them and
// without a port, an alert goes to the application state object (which hands it to its delegate)
// and an action sheet is only logged, with no choice made.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/ActionSheet.h"
#include "platform/Value.h"

class UserInterfacePort;

struct AgentShellHooks {
    UserInterfacePort* ui = nullptr;  // held without ownership
    // A notice that does not wait for the user.
    std::function<void(const std::string& message, const std::string& title)> showAlertMessage;
    // A modal question; the chosen button's action runs before it returns.
    std::function<void(const std::vector<ActionSheet::Button>& buttons, const std::string& message, const std::string& title)>
        showActionSheet;
    // Pairs this computer with the hub at the address, pushing the configuration package when
    // given; the completion gets (success, cancelled), on any thread.
    using PairingCompletion = std::function<void(bool success, bool cancelled)>;
    std::function<void(const std::string& address, const std::optional<Bytes>& pushConfig, PairingCompletion completion)>
        pairWithAgent;

    // The calls through the hooks, with the defaults above for empty ones.
    void alert(const std::string& message, const std::string& title) const;
    void actionSheet(const std::vector<ActionSheet::Button>& buttons, const std::string& message, const std::string& title) const;
    void pair(const std::string& address, const std::optional<Bytes>& pushConfig, PairingCompletion completion) const;
};
