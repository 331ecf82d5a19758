// RemoteAccessService as a hub's client: pairing, the connection to the paired hub, unpairing and
// the hash-set sync.
#include "remoteaccess/RemoteAccessService.h"

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/HubSyncConnection.h"
#include "configsync/TovrinGranule.h"
#include "foundation/BlockHelper.h"
#include "foundation/InstalledObject.h"
#include "foundation/TovrinEventTypes.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "platform/NotificationCenter.h"
#include "remoteaccess/RemoteAccessClientCredentials.h"
#include "remoteaccess/RemoteAccessServiceEnvironment.h"
#include "remoteaccess/RemoteAccessServicePairingHandler.h"
#include "remoteaccess/RemoteAccessWebClient.h"

namespace {

using SyncEventReceiver = std::function<void(const Dictionary& event)>;
// Process-wide receiver of accepted sync events, shared by setSyncEventReceiver() and
// receivedHubSyncEvent().
InstalledObject<SyncEventReceiver> remoteAccessSyncEventReceiver;

// Puts this service's error domain on the failures reported from here, so callers can tell them
// from errors handed through from the web client.
Error remoteAccessClientError(std::int64_t code, const std::string& description) {
    return Error(RemoteAccessService::errorDomain, code, description);
}

}  // namespace

// --- Pairing --------------------------------------------------------------------------------------

void RemoteAccessService::pairWithAgent(const std::string& agentAddress, const std::optional<Bytes>& pushConfig,
                                        const PairingCompletion& completionBlock) {
    // Without a completion block there is nobody to tell, so both cases just log and return. A
    // caller that passes an empty address gets no callback.
    if (agentAddress.empty() || !completionBlock) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "pairWithAgent: missing agent address or completion block");
        return;
    }
    // Read once and captured by the completion, so the same hook that is told of the start is also
    // told of the end.
    const auto setInProgress = RemoteAccessClientHooks::installed().setPairingInProgress;
    auto handler = RemoteAccessServicePairingHandler::make(
        agentAddress, pushConfig, [completionBlock, setInProgress](bool success, bool cancelled) {
            RemoteAccessService& service = sharedService();
            // Clearing the handler comes first: by the time completionBlock runs, isPairing() is
            // false and the caller may start another pairing or an unpairing from inside it.
            service.pairingFinished();
            // Whatever the outcome, the sync listener takes datagrams again.
            if (setInProgress) setInProgress(false);
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "pairWithAgent: wrapped completion called with success=%d, cancelled=%d",
                             success ? 1 : 0, cancelled ? 1 : 0);
            completionBlock(success, cancelled);
            if (!success) return;
            // Connecting starts after the caller has heard of the successful pairing. A failure
            // here is logged and does not turn the pairing into a failed one.
            service.connectToHub([](const std::optional<Error>& error) {
                if (error) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "pairWithAgent: connecting to the hub failed: %@", error->text());
            });
        });
    {
        std::lock_guard lock(clientMutex_);
        // Checking and filling the slot happen under one lock, so of two simultaneous requests one
        // is stored and the other loses its handler before it was started.
        if (pairingHandler_) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "pairWithAgent: pairing already being handled, ignoring additional request");
            handler.reset();
        } else {
            pairingHandler_ = handler;
        }
    }
    // The rejected request is answered after the lock is released, since its block may call back
    // into this service, for example isPairing(), which takes the same lock.
    if (!handler) {
        completionBlock(false, false);
        return;
    }
    // The flag is set and the handler stored before handle() starts. The completion undoes both,
    // so starting first could let a quick finish be followed by a flag that stays on.
    if (setInProgress) setInProgress(true);
    handler->handle();
}

// Takes its own reference under the lock and cancels outside it. If cancelling leads to the
// completion, pairingFinished() needs clientMutex_, and the local reference keeps the handler
// alive while the slot is emptied.
void RemoteAccessService::cancelPairing() {
    std::shared_ptr<RemoteAccessServicePairingHandler> handler;
    {
        std::lock_guard lock(clientMutex_);
        handler = pairingHandler_;
    }
    if (handler) handler->cancel();
}

bool RemoteAccessService::isPairing() const {
    std::lock_guard lock(clientMutex_);
    return pairingHandler_ != nullptr;
}

// Moves the handler out under the lock, so a second call finds nothing and posts no second
// notification. The moved reference keeps the handler alive for reading its error afterwards.
void RemoteAccessService::pairingFinished() {
    std::shared_ptr<RemoteAccessServicePairingHandler> handler;
    {
        std::lock_guard lock(clientMutex_);
        handler = std::move(pairingHandler_);
        pairingHandler_ = nullptr;
    }
    if (!handler) return;
    const std::optional<Error> error = handler->pairingError();
    // Observers tell the outcome by the "error" key: present with the description on failure,
    // absent otherwise.
    NotificationCenter::defaultCenter().postNotificationName(
        "pairingDidFinish", nullptr, error ? Dictionary::make({{"error", error->description}}) : Dictionary::make());
}

// --- The connection to the paired hub ---------------------------------------------------------------

std::shared_ptr<RemoteAccessWebClient> RemoteAccessService::makeHubClient() {
    const auto makeWebClient = RemoteAccessClientHooks::installed().makeWebClient;
    const std::optional<std::string> address = TovrinConfiguration::shared().remoteAccessAgentIP();
    const std::optional<std::string> token = RemoteAccessClientCredentials::clientAuthenticationToken();
    // Factory, address and token are all required. Null therefore also covers a device that has
    // not been paired yet.
    if (!makeWebClient || !address || address->empty() || !token) return nullptr;
    return makeWebClient(pairedHubEndpoint(*address, *token));
}

// One place for the paired hub's endpoint, used by both makeHubClient() and connectToHub(), so the
// two present the same port and sender ID.
RemoteAccessHubEndpoint RemoteAccessService::pairedHubEndpoint(const std::string& address, const std::string& token) {
    return RemoteAccessHubEndpoint{address, RemoteAccessServicePairingHandler::hubPort(), TovrinApplication::shared().localSenderID(), token, true};
}

// Drops the present connection, makes a client for the paired hub and logs in. The completion is
// optional and receives no error on success.
void RemoteAccessService::connectToHub(std::function<void(const std::optional<Error>&)> completion) {
    auto report = [completion](const std::optional<Error>& error) {
        if (completion) completion(error);
    };
    // Cleanup precedes the checks, so a call that ends with "No paired hub to connect to" has run
    // it as well.
    cleanupAll();
    const std::optional<std::string> address = TovrinConfiguration::shared().remoteAccessAgentIP();
    const std::optional<std::string> token = RemoteAccessClientCredentials::clientAuthenticationToken();
    // The order of the tests matters: address and token are dereferenced in the last one, which is
    // reached just when both are present.
    if (!address || address->empty() || !token || !updateWebClientWithHost(pairedHubEndpoint(*address, *token))) {
        return report(remoteAccessClientError(errorCodeNotAvailable, "No paired hub to connect to"));
    }
    // As the availability check decides: a hub off the home network is reached with the event stream too.
    setLocallyConnected(RemoteAccessServiceEnvironment::installed()->hostIsOnLocalNetwork(*address));
    // The cancelled flag is not passed on, so a cancelled login reaches the caller as an error. A
    // failure that carries no error gets a general one, because a missing error means success to
    // the completion.
    loginWithCompletion([report](bool success, bool, const std::optional<Error>& error) {
        if (success) return report(std::nullopt);
        report(error.value_or(remoteAccessClientError(errorCodeNotAvailable, "Login failed")));
    });
}

// A returned error means the request was not started. Without a client it is returned directly and
// the completion is not called, so callers have to look at the return value too.
std::optional<Error> RemoteAccessService::proxyGetForPath(const std::string& path, TranscodeProxy::Completion completion,
                                                         std::function<void()>* cancelBlock) {
    std::shared_ptr<RemoteAccessWebClient> client;
    {
        std::lock_guard lock(clientMutex_);
        // The copied pointer keeps the client alive during the call, even if another thread
        // replaces webClient_ once the lock is released.
        client = webClient_;
    }
    if (!client) return remoteAccessClientError(errorCodeNotAvailable, "No connection to the hub");
    return client->proxyGetForPath(path, std::move(completion), cancelBlock);
}

// List of the event types accepted from the hub. Everything else is refused by default, so a new
// type must be added here before acceptedHubSyncEvent() lets it through.
bool RemoteAccessService::hubMaySendSyncEventType(std::int64_t type) {
    switch (type) {
        case TovrinSyncEventTypes::eventClientConnected:
        case TovrinSyncEventTypes::eventClientDisconnected:
        case TovrinSyncEventTypes::eventSyncResponse:
        case TovrinSyncEventTypes::eventConfigNotify:
        case TovrinSyncEventTypes::eventPong:
        case TovrinSyncEventTypes::eventPairRequest:
        case TovrinSyncEventTypes::eventPairUpdate:
        case TovrinSyncEventTypes::eventStateSyncResponse:
        case TovrinSyncEventTypes::eventHubRelayCommandResponse:
        case TovrinSyncEventTypes::eventHubRelayRefreshAuthentication:
            return true;
        default:
            return false;
    }
}

void RemoteAccessService::setSyncEventReceiver(std::function<void(const Dictionary& event)> receiver) {
    // An empty function is stored as a null pointer and not wrapped. receivedHubSyncEvent() tests
    // just the pointer, and calling an empty std::function throws.
    remoteAccessSyncEventReceiver.install(receiver ? std::make_shared<SyncEventReceiver>(std::move(receiver)) : nullptr);
}

// Turns stream events into sync events for the receiver: 1 opened, 2 message, 3 closed, 4 error, 5
// ping, 6 pong. Opening and closing produce connect and disconnect events made here, while
// messages go through acceptedHubSyncEvent() first.
void RemoteAccessService::receivedHubSyncEvent(std::int64_t streamEvent, const std::optional<Bytes>& data, const std::optional<Error>& error) {
    // Taken before the switch changes the flag. The last call passes old and new state together,
    // so a transition can be told from an event that changed nothing: opening gives false then
    // true, a ping gives the same value twice.
    const bool wasConnected = haveSyncConnectionFlag_.load();
    std::optional<Dictionary> event;
    switch (streamEvent) {
        case 1:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handleSyncEventType: kTovrinWebClientEvent_Opened");
            // The stream is open: sync events go out through it.
            HubSyncConnection::setTransport([this](const Dictionary& params, std::int64_t type, const std::function<void()>& written) {
                // The client is looked up for each send and not captured, so the transport does
                // not keep an old client alive or write to one that has been replaced.
                const std::shared_ptr<RemoteAccessWebClient> client = currentWebClient();
                const std::optional<Bytes> json =
                    JSONSerialization::dataWithJSONObject(Dictionary::make({{"type", type}, {"params", params}}));
                if (!client || !json) return;
                client->sendSyncEventStreamData(*json, written);
            });
            setHaveSyncConnection(true);
            event = Dictionary::make({{"type", TovrinSyncEventTypes::eventClientConnected}, {"params", Dictionary::make()}});
            // What changed on either side while apart is exchanged once the hub heard of this client.
            BlockHelper::mainQueueBlock([] { TovrinGranule::loginSync(); }, 0.0);
            break;
        case 3:
        // Close and error share the teardown below. They differ in that a close also gives the
        // receiver a disconnect event, while an error is logged and delivers none.
        case 4:
            if (streamEvent == 3) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handleSyncEventType: kTovrinWebClientEvent_Closed");
                event = Dictionary::make({{"type", TovrinSyncEventTypes::eventClientDisconnected}, {"params", Dictionary::make()}});
            } else {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "handleSyncEventType: kTovrinWebClientEvent_Error: %@",
                                 error ? error->text() : std::string("(null)"));
            }
            // Without its transport HubSyncConnection no longer sends through this stream. It is
            // removed before the connection flag is cleared.
            HubSyncConnection::setTransport(nullptr);
            setHaveSyncConnection(false);
            break;
        case 5:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handleSyncEventType: ping");
            break;
        case 6:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handleSyncEventType: pong");
            break;
        case 2:
            // A message without data, or one that comes with an error, is dropped without an
            // event, but streamEventHandled() still runs for it.
            if (data && !error) event = acceptedHubSyncEvent(*data);
            break;
        default:
            break;
    }
    // The receiver hears of the event before streamEventHandled() does its follow-up work.
    if (event) {
        if (const auto receiver = remoteAccessSyncEventReceiver.current()) (*receiver)(*event);
    }
    streamEventHandled(haveSyncConnectionFlag_.load(), wasConnected);
}

// Filters one message from the hub. It must be a JSON dictionary with a numeric "type" from the
// accepted list; anything else is logged and yields no event, so the receiver does not see it.
std::optional<Dictionary> RemoteAccessService::acceptedHubSyncEvent(const Bytes& data) {
    Error parseError;
    // Valid JSON that is not a dictionary, such as an array, fails here just like broken JSON.
    const std::optional<Dictionary> event = JSONSerialization::JSONObjectWithData(data, 0, &parseError).asDictionary();
    if (!event) {
        // The payload may carry device replies: only its size is logged.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "handleSyncEventType: error %@ deserializing JSON payload: %lu bytes", parseError.text(),
                         static_cast<unsigned long>(data.size()));
        return std::nullopt;
    }
    const Value type = event->objectForKey("type");
    if (!type.isNumber()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "receivedSyncEvent: dropping a message without a sync event type");
        return std::nullopt;
    }
    // A number that cannot be given as an integer becomes -1 and then has to pass the same checks
    // as other types.
    const std::int64_t number = type.asInteger().value_or(-1);
    if (number == TovrinSyncEventTypes::eventAgentCommand) {
        // Host control is not offered on a client: a hub's agent command is never run here.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "receivedSyncEvent: refusing agent command from the hub: host control is not available");
        return std::nullopt;
    }
    // Agent commands have been refused above with their own log line; this refuses whatever else
    // is not on the list.
    if (!hubMaySendSyncEventType(number)) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextRemoteAccess, "receivedSyncEvent: refusing sync event %lld from the hub", number);
        return std::nullopt;
    }
    // Another device asks the hub to pair, or that request ended: this node may answer it.
    if (number == TovrinSyncEventTypes::eventPairRequest || number == TovrinSyncEventTypes::eventPairUpdate) {
        const std::optional<Dictionary> params = event->dictionaryForKey("params");
        MutableDictionary message = MutableDictionary::make();
        // The hub's key "pairing_transaction" is renamed to "transactionId" for the handlers. If
        // it is missing, the handler is still called, with an empty message.
        if (const auto transactionId = params ? params->stringForKey("pairing_transaction") : std::nullopt) {
            message.setObject(Value(*transactionId), "transactionId");
        }
        // Pairing events are handled here and also returned, so the receiver gets them as well.
        if (number == TovrinSyncEventTypes::eventPairRequest) {
            handlePairingRequest(message.copy());
        } else {
            handlePairingUpdate(message.copy());
        }
    }
    return event;
}

// --- Unpairing and the hash-set sync -------------------------------------------------------------------

void RemoteAccessService::unpairDeviceWithId(const std::string& deviceId, const PairingCompletion& completionBlock) {
    auto complete = [completionBlock](bool success, bool cancelled) {
        if (completionBlock) completionBlock(success, cancelled);
    };
    if (deviceId.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "Missing device ID for removal");
        return complete(false, false);
    }
    if (isPairing()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Pairing is in progress... Ignoring pairing request");
        return complete(false, false);
    }
    {
        std::lock_guard lock(clientMutex_);
        if (unpairingRunning_) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Device removal request is already being handled... Ignoring additional request");
            return complete(false, false);
        }
        unpairingRunning_ = true;
    }
    // Once unpairingRunning_ is set, each exit must go through finish, or later requests would be
    // ignored for good. It clears the flag before completing, so the completion can start the next
    // removal.
    auto finish = [this, complete](bool success, bool cancelled) {
        {
            std::lock_guard lock(clientMutex_);
            unpairingRunning_ = false;
        }
        complete(success, cancelled);
    };
    std::shared_ptr<RemoteAccessWebClient> client = hubClient();
    if (!client) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "Failed to initiate unpairing: no paired hub");
        return finish(false, false);
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Unpairing device with ID: %@", deviceId);
    // The returned error and the callback are two separate ways to end: finish runs for a request
    // that did not start, or from the callback once the hub has answered. Both for one request
    // would complete it twice.
    const std::optional<Error> notStarted = client->deletePairedDeviceWithId(
        deviceId,
        [finish](const Value&, const std::optional<Error>& error) {
            // A hub that refused the unpairing has not unpaired anything.
            if (error) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "Unpairing failed: %@", error->text());
            // Posted before finish, so observers run while unpairingRunning_ is still set, and a
            // removal they start directly from here is ignored.
            NotificationCenter::defaultCenter().postNotificationName(
                "unpairingDidFinish", nullptr, error ? Dictionary::make({{"error", error->description}}) : Dictionary::make());
            finish(!error, false);
        },
        nullptr);
    if (notStarted) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "Failed to initiate unpairing: %@", notStarted->text());
        finish(false, false);
    }
}

// Sends the hash set to the hub and returns the granules and the counter from its answer. One
// request runs at a time; a second one is not queued but completes with an error.
void RemoteAccessService::syncHashSet(const Value& hashSet, const SyncHashSetCompletion& completionBlock) {
    auto complete = [completionBlock](const std::optional<Array>& granules, std::optional<std::int64_t> counter,
                                      const std::optional<Error>& error) {
        if (completionBlock) completionBlock(granules, counter, error);
    };
    // Null after the block stands for both reasons not to send: a request already running, or no
    // connection. Callers get the same error for the two.
    std::shared_ptr<RemoteAccessWebClient> client;
    {
        std::lock_guard lock(clientMutex_);
        if (syncRequestRunning_) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Sync request is already being handled... Ignoring additional request");
            client = nullptr;
        } else {
            client = webClient_;
            // The flag is set just when there is a client to send with. Setting it without one
            // would block later syncs, because no callback would come to clear it.
            if (client) syncRequestRunning_ = true;
        }
    }
    if (!client) return complete(std::nullopt, std::nullopt, remoteAccessClientError(errorCodeNotAvailable, "No sync request can be sent now"));
    const std::optional<Error> notStarted = client->syncWithHashSet(
        hashSet,
        [this, complete](const std::optional<Dictionary>& result, const std::optional<Error>& error) {
            {
                // Cleared before the completion runs, and in a scope of its own that releases the
                // lock, so the completion may call syncHashSet() again directly.
                std::lock_guard lock(clientMutex_);
                syncRequestRunning_ = false;
            }
            if (error || !result) return complete(std::nullopt, std::nullopt, error);
            // An answer without "item_granules" counts as an empty list, meaning nothing to
            // exchange, and a missing "config_sync_id" leaves the counter unset. Neither is
            // treated as an error.
            complete(result->arrayForKey("item_granules").value_or(Array::make()), result->objectForKey("config_sync_id").asInteger(),
                     std::nullopt);
        },
        nullptr);
    // The request did not start, so the flag is cleared here in place of the callback, and the
    // client's own error goes to the caller.
    if (notStarted) {
        {
            std::lock_guard lock(clientMutex_);
            syncRequestRunning_ = false;
        }
        complete(std::nullopt, std::nullopt, notStarted);
    }
}
