/*
 * Creates the one RemoteAccessService and connects it to the layers below, which know it only
 * through the interfaces they define. Small adapters forward relay and transcode calls to the
 * shared service, and installIntoLowerLayers() registers them. The two pairing-state answers come
 * from the configuration and the stored credentials unless a test has fixed them.
 */
#include "remoteaccess/RemoteAccessService.h"

#include <atomic>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "net/URLConnectionQueue.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "remoteaccess/RemoteAccessServiceHeartbeatHandler.h"
#include "remoteaccess/TovrinApplicationRemoteAccess.h"

namespace {

// The configuration asks remote access through its host.
[[maybe_unused]] const bool remoteAccessServiceTellsConfiguration = installConfigurationRemoteAccess();

// -1: not set by a test; else 0 or 1.
std::atomic<int> clientTokenForTesting{-1};
std::atomic<int> inPairedDeviceListForTesting{-1};

// Folds the optional into one atomic int: nothing gives -1, false 0 and true 1, so a reader tests
// for >= 0 before using the value.
int flagForTesting(std::optional<bool> value) { return value ? (*value ? 1 : 0) : -1; }

// The relay of a handset that reaches its hub through the remote-access service.
class RemoteAccessRelay : public URLConnectionQueueRelay {
public:
    bool haveRemoteConnection() override { return RemoteAccessService::sharedService().haveRemoteConnection(); }
    // Passes no completion, so the caller does not hear whether the event could be sent.
    void sendEvent(const Dictionary& params, std::int64_t type) override {
        RemoteAccessService::sharedService().sendEvent(params, type, nullptr);
    }
    std::uint64_t heartbeatQuality() override { return RemoteAccessServiceHeartbeatHandler::shared().quality(); }
};

// The "/transcode" route of a process that is not the hub forwards through the remote-access client.
class RemoteAccessTranscodeProxy : public TranscodeProxy {
public:
    bool needToProxyVideo() override { return RemoteAccessService::sharedService().needToProxyVideo(); }
    std::optional<Error> proxyGetForPath(const std::string& path, Completion completion, std::function<void()>* cancelBlock) override {
        return RemoteAccessService::sharedService().proxyGetForPath(path, std::move(completion), cancelBlock);
    }
};

}  // namespace

bool RemoteAccessService::isInPairedDeviceList() const {
    // Loaded once into a local, so the test for "set" and the answer come from the same value even
    // if a test changes it meanwhile.
    if (const int forTesting = inPairedDeviceListForTesting.load(); forTesting >= 0) return forTesting == 1;
    return TovrinConfiguration::shared().haveRemoteAccessPairedDeviceWithID(TovrinApplication::shared().localSenderID());
}

bool RemoteAccessService::haveClientAuthenticationToken() {
    if (const int forTesting = clientTokenForTesting.load(); forTesting >= 0) return forTesting == 1;
    return RemoteAccessClientCredentials::haveClientAuthenticationToken();
}

void RemoteAccessService::setClientPairingForTesting(std::optional<bool> haveToken, std::optional<bool> inPairedDeviceList) {
    clientTokenForTesting.store(flagForTesting(haveToken));
    inPairedDeviceListForTesting.store(flagForTesting(inPairedDeviceList));
}

RemoteAccessService& RemoteAccessService::sharedService() {
    // Created on first use and never deleted, so references stay valid until the process ends.
    // start() runs inside the static's initialization, so it must not call sharedService() on the
    // same thread: that would re-enter an unfinished initialization.
    static RemoteAccessService* const service = [] {
        auto* created = new RemoteAccessService();
        created->start();
        return created;
    }();
    return *service;
}

void RemoteAccessService::installIntoLowerLayers() {
    // Registered by plain pointer, which is sound because the service is never destroyed.
    FetchURLResponseOperation::setResponseSource(&sharedService());
    URLConnectionQueueManager::setRelay(std::make_shared<RemoteAccessRelay>());
    TranscodeProxy::install(std::make_shared<RemoteAccessTranscodeProxy>());
}

bool RemoteAccessService::needToProxyVideo() const { return !TovrinApplication::shared().isTovrinAgent() && haveRemoteConnection(); }
