/*
 * Turns notifications and user choices into pairing work in two directions: this computer with
 * another hub, and a handset with this hub. The first path goes from a question, or directly from
 * a re-pair notification, to the pair hook, whose result comes back to the main queue as an alert.
 * The second keeps the shown request in pairingAuthorizationAlert_, which doubles as the lock
 * against a second sheet, while the sheet's callback shares ownership of it. Callbacks that can
 * outlive the object hold a weak reference to alive_ and test it before they touch a member.
 */
#include "agent/AgentPairingDialogs.h"

#include <utility>

#include "config/TovrinConfiguration.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"
#include "platform/Format.h"
#include "remoteaccess/RemoteAccessService.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"
#include "sync/TovrinSyncService.h"

// The request a sheet is showing. The approval callback is taken from the sync service when the
// sheet opens: a pair update drops it there before it reaches us.
struct AgentPairingDialogs::ShownRequest {
    // Never empty for a shown request, since presenting one needs a callback looked up by this id.
    std::string transactionId;
    TovrinSyncService::PairingCompletionBlock completion;
    // Set by the first end of the sheet, so that the completion runs at most once.
    bool answered = false;
};

AgentPairingDialogs::AgentPairingDialogs(UserInterfacePort& ui, AgentShellHooks hooks, ShowAgentWindow showAgentWindow)
    : ui_(ui), hooks_(std::move(hooks)), showAgentWindow_(std::move(showAgentWindow)) {
    // An owner that set no port for the hooks gets the one the sheets use, so alerts do not fall
    // through to the application object.
    if (!hooks_.ui) hooks_.ui = &ui_;
}

AgentPairingDialogs::~AgentPairingDialogs() { stopObserving(); }

void AgentPairingDialogs::startObserving() {
    // A second call while observing does nothing; registering again would run each handler twice
    // per notification.
    if (!observers_.empty()) return;
    std::weak_ptr<int> alive = alive_;
    const auto observe = [&](const char* name, void (AgentPairingDialogs::*handler)(const Notification&)) {
        observers_.push_back(NotificationCenter::defaultCenter().addObserverForName(
            name, nullptr, &DispatchQueue::main(), [this, alive, handler](const Notification& notification) {
                // A block may still be waiting on the main queue when the observers are removed,
                // so the object's life is tested before the handler is called through this.
                if (alive.lock()) (this->*handler)(notification);
            }));
    };
    observe(TovrinSyncService::pairRequestNotification, &AgentPairingDialogs::tovrinSyncServicePairRequestNotification);
    observe(TovrinSyncService::pairUpdateNotification, &AgentPairingDialogs::tovrinSyncServicePairUpdateNotification);
    observe(RemoteAccessServiceRepairNotification, &AgentPairingDialogs::remoteAccessServiceRepairNotification);
}

void AgentPairingDialogs::stopObserving() {
    for (const ObserverToken& token : observers_) NotificationCenter::defaultCenter().removeObserver(token);
    // Emptying the list is also what lets startObserving() register again later.
    observers_.clear();
}

// --- Pairing this computer with another hub ---

void AgentPairingDialogs::pairWithAgent(const Dictionary& record) {
    if (!record.boolForKey("agent").value_or(false)) return;
    // This changes the wording of the question alone; the Pair button does the same in both cases.
    const bool alreadyPaired =
        TovrinRemoteAccessUtils::isDeviceAgent(record.stringForKey("sender")) && TovrinConfiguration::shared().veltisPairState() == 3;
    const std::string name = record.stringForKey("name").value_or("");
    const std::string question = alreadyPaired ? stringWithFormat("You are already paired with Veltis Hub (%@). You may reset the "
                                                                  "pairing and pair again.\n\nWould you like to pair again?",
                                                                  name)
                                               : stringWithFormat("Pair with Veltis Hub (%@)?", name);
    std::weak_ptr<int> alive = alive_;
    // The record is copied into the button's action, so the caller's dictionary need not outlive
    // the question. Cancel has an empty action and leaves the present pairing untouched.
    hooks_.actionSheet({{"Pair", 2,
                         [this, alive, record] {
                             if (alive.lock()) pairWithAgentAction(record);
                         }},
                        {"Cancel", 3, {}}},
                       question, "Pairing");
}

void AgentPairingDialogs::pairWithAgentAction(const Dictionary& record, bool showAlert) {
    const std::string address = record.stringForKey("address").value_or("");
    if (address.empty()) {
        // Nothing to pair with: the hub's own pairing and role stay as they are.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "pairWithAgentAction: hub record without address: %@", record);
        if (showAlert) hooks_.alert("This Veltis Hub was not able to be paired with the selected Veltis Hub.", "Pairing Failed");
        return;
    }
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // From here on the old credentials and the master role are given up whatever the pairing's
    // outcome, which is why the address is checked first.
    configuration.removeRemoteAccessCredentials();
    configuration.enableMasterMode(false, false);
    std::weak_ptr<int> alive = alive_;
    hooks_.pair(address, std::nullopt, [this, alive, showAlert](bool success, bool cancelled) {
        // A silent pairing, as remote access asks for, ends here and queues nothing. The flag is
        // captured by value, so this test needs no living object.
        if (!showAlert) return;
        // The pairing's thread goes on; nothing waits for the main loop.
        BlockHelper::mainQueueBlock([this, alive, success, cancelled] {
            if (!alive.lock()) return;
            // Three outcomes: success and failure each get a notice, while a cancelled pairing
            // gets none.
            if (success) {
                hooks_.alert("This Veltis Hub has been paired.", "Pairing Complete");
            } else if (!cancelled) {
                hooks_.alert("This Veltis Hub was not able to be paired with the selected Veltis Hub.", "Pairing Failed");
            }
        });
    });
}

void AgentPairingDialogs::remoteAccessServiceRepairNotification(const Notification& notification) {
    const std::optional<Dictionary> agent = notification.userInfo.dictionaryForKey("agent");
    if (!agent) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "remoteAccessServiceRepairNotification: no hub record");
        return;
    }
    std::weak_ptr<int> alive = alive_;
    // The record is copied because the notification may be gone when the block runs. No question
    // is asked on this path, and false keeps the result silent.
    BlockHelper::mainQueueBlock([this, alive, record = *agent] {
        if (alive.lock()) pairWithAgentAction(record, false);
    });
}

// --- A handset's pairing request ---

void AgentPairingDialogs::presentPairingAuthorizationDialogForRequest(const Dictionary& request) {
    const std::string transactionId = request.stringForKey("transactionId").value_or("");
    const std::string deviceName = request.stringForKey("deviceName").value_or("");
    const std::string title = "Pairing Request";
    const std::string question = stringWithFormat("Would you like to pair with the device \"%@\"?", deviceName);
    // Tested before the callback is looked up, so a request arriving behind a hidden window or an
    // open sheet leaves the shown one undisturbed.
    if (!ui_.isHandsetWindowVisible() || pairingAuthorizationAlert_) return;
    TovrinSyncService::PairingCompletionBlock completion =
        transactionId.empty() ? nullptr : TovrinSyncService::shared().pairRequestCompletionBlock(transactionId);
    if (!completion || deviceName.empty()) return;

    auto shown = std::make_shared<ShownRequest>(ShownRequest{transactionId, std::move(completion)});
    // Stored before the sheet begins: a sheet answered at once runs its callback inside
    // beginSheet, and storing afterwards would leave a finished request here that blocks later
    // ones.
    pairingAuthorizationAlert_ = shown;
    if (showAgentWindow_) {
        showAgentWindow_();
    } else {
        ui_.showHandsetWindow();
    }
    std::weak_ptr<int> alive = alive_;
    ui_.beginSheet(title, question, {"Deny", "Approve"}, [this, alive, shown](UserInterfacePort::ButtonChoice choice) {
        // The comparison keeps the late end of an earlier sheet from clearing a newer request.
        if (alive.lock() && pairingAuthorizationAlert_ == shown) pairingAuthorizationAlert_.reset();
        if (std::exchange(shown->answered, true)) return;
        // The choice is the button's index: 1 is Approve and gives true, while 0 for Deny or no
        // choice at all gives false. It uses the shared request alone, so the answer is delivered
        // even after the dialogs object is gone.
        shown->completion(choice == std::size_t{1});
    });
}

void AgentPairingDialogs::dismissPairingAuthorizationDialog() {
    if (!pairingAuthorizationAlert_) return;
    // Cleared before the sheet is ended, so a nested call finds nothing to dismiss. The request
    // itself lives on in the sheet's callback, which still has to run its completion.
    pairingAuthorizationAlert_.reset();
    ui_.endSheet();
}

void AgentPairingDialogs::tovrinSyncServicePairRequestNotification(const Notification& notification) {
    presentPairingAuthorizationDialogForRequest(notification.userInfo);
}

// Only the shown transaction's update closes the sheet: another handset's decision must not deny
// the request on screen.
void AgentPairingDialogs::tovrinSyncServicePairUpdateNotification(const Notification& notification) {
    if (!pairingAuthorizationAlert_) return;
    // An update without an id compares unequal as well and leaves the sheet open.
    if (notification.userInfo.stringForKey("transactionId") != pairingAuthorizationAlert_->transactionId) return;
    dismissPairingAuthorizationDialog();
}

std::optional<std::string> AgentPairingDialogs::pairingAuthorizationTransactionId() const {
    if (!pairingAuthorizationAlert_) return std::nullopt;
    return pairingAuthorizationAlert_->transactionId;
}
