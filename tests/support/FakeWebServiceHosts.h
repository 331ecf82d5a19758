#pragma once
// Stand-ins for the services the web service hands work to (webservice/WebServiceHosts.h). Each
// installs itself for its lifetime and puts back the host it replaced; each call is recorded, and
// answered by the hook a test set or else as the host without a service answers.
//
//   FakeWebServiceSyncHost sync;
//   sync.onActivate = [](const Bytes&, bool) { return true; };
//   ... sync.calls()   // {"activateConfigurationData 1834 rejectEmpty", ...}

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "webservice/TovrinWebServiceResponse.h"
#include "webservice/WebServiceHosts.h"

class FakeWebServiceSyncHost final : public WebServiceSyncHost {
public:
    FakeWebServiceSyncHost() : replaced_(WebServiceSyncHost::install(this)) {}
    ~FakeWebServiceSyncHost() override { WebServiceSyncHost::install(replaced_); }
    FakeWebServiceSyncHost(const FakeWebServiceSyncHost&) = delete;
    FakeWebServiceSyncHost& operator=(const FakeWebServiceSyncHost&) = delete;

    // Set before the calls they answer.
    std::function<std::optional<Bytes>(bool includeImages, const DocumentFilter& filter)> onConfigurationData;
    std::function<bool(const Bytes& package, bool rejectEmpty)> onActivate;

    // One line a call: the operation and its arguments.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The approval callback of the last pair request.
    PairingCompletionBlock lastPairingCompletion() const {
        std::lock_guard lock(mutex_);
        return lastPairingCompletion_;
    }

    void sendPairRequestWithPairingTransactionId(const std::string& transactionId, const std::string& deviceName,
                                                 const PairingCompletionBlock& completionBlock) override {
        std::lock_guard lock(mutex_);
        calls_.push_back("sendPairRequest " + transactionId + " " + deviceName);
        lastPairingCompletion_ = completionBlock;
    }
    void sendPairUpdateWithPairingTransactionId(const std::string& transactionId) override { record("sendPairUpdate " + transactionId); }
    void forgetPairRequest(const std::string& transactionId) override { record("forgetPairRequest " + transactionId); }
    std::optional<Bytes> configurationData(bool includeImages, const DocumentFilter& filter) override {
        record(std::string("configurationData") + (includeImages ? " images" : "") + (filter ? " filtered" : ""));
        return onConfigurationData ? onConfigurationData(includeImages, filter) : std::nullopt;
    }
    bool activateConfigurationData(const Bytes& package, bool rejectEmpty, bool senderWithoutLogin, std::string*) override {
        record("activateConfigurationData " + std::to_string(package.size()) + (rejectEmpty ? " rejectEmpty" : "") +
               (senderWithoutLogin ? " senderWithoutLogin" : ""));
        return onActivate && onActivate(package, rejectEmpty);
    }
    void receivedEventDict(const Dictionary& eventDict, const ResponseBlock&, const NotificationBlock&) override {
        record("receivedEventDict " + eventDict.objectForKey("type").description());
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    WebServiceSyncHost* const replaced_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    PairingCompletionBlock lastPairingCompletion_;
};

// Answers every voice request with the response a test gives (200 and an empty body by default).
class FakeWebServiceVoiceHost final : public WebServiceVoiceHost {
public:
    FakeWebServiceVoiceHost() : replaced_(WebServiceVoiceHost::install(this)) {}
    ~FakeWebServiceVoiceHost() override { WebServiceVoiceHost::install(replaced_); }
    FakeWebServiceVoiceHost(const FakeWebServiceVoiceHost&) = delete;
    FakeWebServiceVoiceHost& operator=(const FakeWebServiceVoiceHost&) = delete;

    std::shared_ptr<TovrinWebServiceResponse> response = TovrinWebServiceResponse::responseWithStatusCode(200);

    std::shared_ptr<TovrinWebServiceResponse> handleRequest(const std::shared_ptr<TovrinWebServiceRequest>&) override { return response; }

private:
    WebServiceVoiceHost* const replaced_;
};
