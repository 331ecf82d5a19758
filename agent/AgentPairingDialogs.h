#pragma once
// AgentPairingDialogs: the two kinds of pairing the user sees on the hub.
//
// A handset asks this hub to pair (the sync service posts "TovrinSyncServicePairRequestNotification"
// with "transactionId" and "deviceName"; the approval callback stays with TovrinSyncService):
// while the handset window is on screen, a sheet "Pairing Request" asks to "Deny" or "Approve".
// One sheet at a time; a request that cannot be shown stays with the sync service, which expires
// it. A pair update of the shown transaction ("TovrinSyncServicePairUpdateNotification": decided
// elsewhere, say by a paired handset through the API) closes the sheet, which then reports "not
// approved" (the decision already taken stands). Headless, the sheet simply waits for that.
//
// This computer pairs with another hub (a double click on a hub in the handset window, or a
// re-pair asked by remote access): pairWithAgent() asks first ("Pairing"),
// pairWithAgentAction() pairs and reports "Pairing Complete" or "Pairing Failed".
//
//   AgentPairingDialogs dialogs(ui, hooks);
//   dialogs.startObserving();   // pair requests and updates, remote-access re-pairs
//
// Threads: main thread only; notifications are observed on the main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/AgentShellHooks.h"
#include "agent/UserInterfacePort.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

class AgentPairingDialogs {
public:
    // Brings the handset window to the front (the shell's showAgentWindow); empty: the port's
    // showHandsetWindow().
    using ShowAgentWindow = std::function<void()>;

    AgentPairingDialogs(UserInterfacePort& ui, AgentShellHooks hooks, ShowAgentWindow showAgentWindow = {});
    ~AgentPairingDialogs();
    AgentPairingDialogs(const AgentPairingDialogs&) = delete;
    AgentPairingDialogs& operator=(const AgentPairingDialogs&) = delete;

    void startObserving();
    void stopObserving();

    // --- Pairing this computer with another hub ---
    void pairWithAgent(const Dictionary& record);
    void pairWithAgentAction(const Dictionary& record, bool showAlert = true);
    void remoteAccessServiceRepairNotification(const Notification& notification);

    // --- A handset's pairing request ---
    void presentPairingAuthorizationDialogForRequest(const Dictionary& request);
    void dismissPairingAuthorizationDialog();
    void tovrinSyncServicePairRequestNotification(const Notification& notification);
    void tovrinSyncServicePairUpdateNotification(const Notification& notification);
    // The transaction whose sheet is shown, nothing without a sheet.
    std::optional<std::string> pairingAuthorizationTransactionId() const;

private:
    struct ShownRequest;

    UserInterfacePort& ui_;
    AgentShellHooks hooks_;
    ShowAgentWindow showAgentWindow_;
    std::shared_ptr<ShownRequest> pairingAuthorizationAlert_;
    std::vector<ObserverToken> observers_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
