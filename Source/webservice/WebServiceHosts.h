#pragma once
// The services above the web service that its endpoints hand work to: one small interface each,
// owned here, implemented by that folder and installed by it when the program starts (the way
// config's hosts work, see config/TovrinConfigurationHosts.h):
//   WebServiceSyncHost::current().receivedEventDict(event, responseBlock, notificationBlock);
//   WebServiceVoiceHost::current().handleRequest(request);
//
// The sync service installs WebServiceSyncHost where it makes its singleton, the voice assistant
// WebServiceVoiceHost from AlexaService::installIntoLowerLayers(). Remote access is reached through
// config's ConfigurationRemoteAccess (the agent record, the certificate), which it installs.
//
// Without a host installed (a program that links none of that folder) current() is the interface
// itself, which serves nothing and never pretends to: pairing announcements reach no one, a
// configuration package is neither made nor activated (the endpoint answers its failure), a sync
// event is dropped with a log line, a voice request is answered 503.
//
// Threads: install() before the services run; current() from any thread. An installed host lives
// for the whole process.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/TovrinConfigurationHosts.h"
#include "configsync/SyncStreamListeners.h"
#include "platform/Value.h"

class TovrinWebServiceRequest;
class TovrinWebServiceResponse;

// sync: the pairing announcements, the configuration package and the events of the sync stream.
class WebServiceSyncHost : public InstalledConfigurationHost<WebServiceSyncHost> {
public:
    // Sends one event back to the peer whose event is being handled, and to no one else.
    using ResponseBlock = std::function<void(std::int64_t type, const Dictionary& params)>;
    // Reaches the other peers of the sync stream (SyncStreamListeners' delivery rules).
    using NotificationBlock = SyncStreamListeners::NotificationBlock;
    using PairingCompletionBlock = std::function<void(bool approved)>;
    // Sees the document and returns what goes into the package instead; runs under the
    // configuration lock.
    using DocumentFilter = std::function<Dictionary(const Dictionary& document)>;

    virtual ~WebServiceSyncHost() = default;

    // A pending pairing transaction to the paired handsets, its decision or abort, and its silent
    // expiry. The approval callback is the host's to keep until the update or the expiry.
    virtual void sendPairRequestWithPairingTransactionId(const std::string& transactionId, const std::string& deviceName,
                                                         const PairingCompletionBlock& completionBlock) {
        (void)transactionId, (void)deviceName, (void)completionBlock;
    }
    virtual void sendPairUpdateWithPairingTransactionId(const std::string& transactionId) { (void)transactionId; }
    virtual void forgetPairRequest(const std::string& transactionId) { (void)transactionId; }

    // The home as a transfer package; nothing when it cannot be made.
    virtual std::optional<Bytes> configurationData(bool includeImages, const DocumentFilter& filter) {
        (void)includeImages, (void)filter;
        return std::nullopt;
    }
    // True once the package a handset sent became the loaded home; rejectEmpty refuses a package
    // without rooms. The paired handsets stay as they are. senderWithoutLogin: the sender was shown
    // only the home without its secrets, so a secret key its records lack is no deletion, a device
    // it moved keeps no secret, and the hub's remote access stays (TovrinSync::activateConfiguration). unsaved: what could not
    // be written (with false nothing changed; with true the home is in effect and written later).
    virtual bool activateConfigurationData(const Bytes& package, bool rejectEmpty, bool senderWithoutLogin = false,
                                           std::string* unsaved = nullptr) {
        (void)package, (void)rejectEmpty, (void)senderWithoutLogin, (void)unsaved;
        return false;
    }

    // One event {"type", "params"} a sync-stream peer sent.
    virtual void receivedEventDict(const Dictionary& eventDict, const ResponseBlock& responseBlock,
                                   const NotificationBlock& notificationBlock);
};

// voice: the voice assistant's requests, POST "/api/v1/alexa".
class WebServiceVoiceHost : public InstalledConfigurationHost<WebServiceVoiceHost> {
public:
    virtual ~WebServiceVoiceHost() = default;

    virtual std::shared_ptr<TovrinWebServiceResponse> handleRequest(const std::shared_ptr<TovrinWebServiceRequest>& request);
    // True when handleRequest answers `request` without waiting for a device, a feedback or a
    // long search: it is then handled on the main thread, where its commands go out.
    virtual bool answersAtOnce(const std::shared_ptr<TovrinWebServiceRequest>& request) {
        (void)request;
        return false;
    }

    // 503 with the JSON envelope message "The voice assistant is not running on this hub" (a
    // program without the voice service, which the agent installs at start), so the assistant
    // reports a failure instead of a silent success.
    static std::shared_ptr<TovrinWebServiceResponse> unavailableResponse();
};
