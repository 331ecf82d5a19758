/*
 * Bridges the web service to the sync code: pairing announcements and stream events are forwarded
 * to the shared TovrinSyncService, while configuration packages go to the static functions of
 * TovrinSync. The adapter keeps no state of its own and passes results back unchanged. Nothing
 * reaches it until installWebServiceSyncHost has registered it.
 */
#include "sync/TovrinSyncWebServiceHost.h"

#include "sync/TovrinSync.h"
#include "sync/TovrinSyncService.h"
#include "webservice/WebServiceHosts.h"

namespace {

class SyncServiceWebServiceHost final : public WebServiceSyncHost {
public:
    void sendPairRequestWithPairingTransactionId(const std::string& transactionId, const std::string& deviceName,
                                                 const PairingCompletionBlock& completionBlock) override {
        TovrinSyncService::shared().sendPairRequestWithPairingTransactionId(transactionId, deviceName, completionBlock);
    }
    void sendPairUpdateWithPairingTransactionId(const std::string& transactionId) override {
        TovrinSyncService::shared().sendPairUpdateWithPairingTransactionId(transactionId);
    }
    void forgetPairRequest(const std::string& transactionId) override { TovrinSyncService::shared().forgetPairRequest(transactionId); }

    std::optional<Bytes> configurationData(bool includeImages, const DocumentFilter& filter) override {
        return TovrinSync::configurationData(includeImages, filter);
    }
    bool activateConfigurationData(const Bytes& package, bool rejectEmpty, bool senderWithoutLogin, std::string* unsaved) override {
        // The web service knows the sender's login state only as a bool; TovrinSync wants a
        // HomeSender, so true becomes handsetWithoutLogin and false handsetWithLogin. Swapping the
        // two would still compile.
        return TovrinSync::activateConfigurationData(
            package, rejectEmpty, senderWithoutLogin ? TovrinSync::HomeSender::handsetWithoutLogin : TovrinSync::HomeSender::handsetWithLogin,
            unsaved);
    }

    void receivedEventDict(const Dictionary& eventDict, const ResponseBlock& responseBlock,
                           const NotificationBlock& notificationBlock) override {
        TovrinSyncService::shared().receivedEventDict(eventDict, responseBlock, notificationBlock);
    }
};

}  // namespace

bool installWebServiceSyncHost() {
    // A function-local static is built on the first call, so it is ready even when that call comes
    // from another file's static initializer, and the installed pointer stays valid until program
    // exit.
    static SyncServiceWebServiceHost host;
    WebServiceSyncHost::install(&host);
    return true;
}
