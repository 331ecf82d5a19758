#pragma once
// What the handset list and the pairing dialogs need of the rest of the shell and of remote access,
// handed in by their owner so that each is driven alone in tests.
//
//   AgentShellHooks hooks;
//   hooks.showAlertMessage = [](auto& message, auto& title) { Alert::showAlertMessage(message, title); };
//   hooks.showActionSheet  = [](auto& buttons, auto& message, auto& title) { ... };
//   hooks.pairWithAgent    = ...;   // empty: RemoteAccessService::sharedService().pairWithAgent
//
// An empty alert or action-sheet hook shows nothing: the text is logged and no choice is made.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

// One button of an action sheet: its title, a number carried for the caller (1 yes, 2 pair,
// 3 no/cancel) and what choosing it does (may be empty).
struct ActionSheetChoice {
    std::string message;
    std::int64_t type = 0;
    std::function<void()> action;
};

struct AgentShellHooks {
    // A notice that does not wait for the user.
    std::function<void(const std::string& message, const std::string& title)> showAlertMessage;
    // A modal question; the chosen button's action runs before it returns.
    std::function<void(const std::vector<ActionSheetChoice>& buttons, const std::string& message, const std::string& title)>
        showActionSheet;
    // Pairs this computer with the hub at the address, pushing the configuration package when
    // given; the completion gets (success, cancelled), on any thread.
    using PairingCompletion = std::function<void(bool success, bool cancelled)>;
    std::function<void(const std::string& address, const std::optional<Bytes>& pushConfig, PairingCompletion completion)>
        pairWithAgent;

    // The calls through the hooks, with the defaults above for empty ones.
    void alert(const std::string& message, const std::string& title) const;
    void actionSheet(const std::vector<ActionSheetChoice>& buttons, const std::string& message, const std::string& title) const;
    void pair(const std::string& address, const std::optional<Bytes>& pushConfig, PairingCompletion completion) const;
};
