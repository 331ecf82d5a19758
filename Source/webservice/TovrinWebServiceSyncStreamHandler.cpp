/*
 * Upgrades a request to a WebSocket and carries JSON sync events both ways between its client and
 * WebServiceSyncHost. The GET handler enters a write callback for the peer in the shared registry
 * and installs a read handler that passes incoming frames to a queue of that client. Outgoing
 * events go through notify, which encodes them once, copies the registry under its lock and runs
 * the callbacks without it. Callbacks hold the response weakly, so a client that has gone shows up
 * as a callback returning false and its entry is dropped after the round.
 */
#include "webservice/TovrinWebServiceSyncStreamHandler.h"

#include <atomic>
#include <exception>
#include <memory>
#include <vector>

#include "foundation/ObjectHelpers.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinEventStream.h"
#include "platform/DispatchQueue.h"
#include "platform/Error.h"
#include "platform/JSONSerialization.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceConnection.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"
#include "webservice/TovrinWebSocketUpgrade.h"

namespace {

// {"type": type, "params": params in their JSON-safe form} as compact JSON; nothing (and the
// error) when it cannot be written.
std::optional<Bytes> eventData(std::int64_t type, const Dictionary& params, Error* error) {
    const Dictionary event = Dictionary::make({{"type", Value(type)}, {"params", copyWithDeepCopiedValuesJSONEncoded(Value(params))}});
    // A throw from the serializer is turned into an ordinary failure, an empty optional with the
    // error filled in, so that callers have one thing to test and need no try of their own.
    try {
        return JSONSerialization::dataWithJSONObject(event, 0, error);
    } catch (const std::exception& exception) {
        *error = Error(JSONSerialization::kErrorDomain, JSONSerialization::kWriteInvalidError, exception.what());
        return std::nullopt;
    }
}

std::string addressOfPeerIdentifier(const std::string& peerIdentifier) { return peerIdentifier.substr(0, peerIdentifier.find(':')); }

}  // namespace

// --- The upgrade ---------------------------------------------------------------------------------------

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceSyncStreamGETHandler::handle() {
    // The base class's checks run first; a response from them ends the request before anything is
    // registered for the peer.
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;
    const RequestPointer& request = this->request();
    // A plain GET leaves by an exception carrying the 400, unlike the refusals below, which are
    // returned as responses.
    if (!request->isWebSocketRequest()) {
        throw TovrinWebServiceException::exceptionWithStatusCode(400, "Failure", "Requires WebSocket");
    }

    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Checking WebSocket handshake request");
    const auto handshake = TovrinWebSocketUpgrade::handshakeForRequest(*request, TovrinSyncEventStream::subprotocol);
    if (!handshake) return TovrinWebServiceResponse::responseWithStatusCode(500);
    // All refusals come before the registration below, so a client that is turned down gets
    // neither a registry entry nor a read handler.
    if (auto refused = TovrinWebSocketUpgrade::refusedClientVersion(*request, TovrinSyncEventStream::versionHeader,
                                                                    TovrinSyncEventStream::highestMajorVersion,
                                                                    TovrinWebSocketUpgrade::VersionWithoutNumber::Refused)) {
        return refused;
    }
    auto response = TovrinWebSocketUpgrade::upgradeResponse(*handshake, TovrinSyncEventStream::versionHeader,
                                                            TovrinSyncEventStream::version);

    // The connection owns the response; a client whose connection has gone is found out by the
    // next write and forgotten.
    const std::string peer = request->peerIdentifierString();
    // A strong reference would keep the response alive from the registry: the lock in the
    // callbacks would go on succeeding after the connection had ended, and notify would not find
    // out that the client has gone.
    const std::weak_ptr<TovrinWebServiceResponse> weakResponse = response;
    auto& streams = TovrinWebServiceSyncStreamHandler::shared();
    // The presence of the widget header marks the peer as a widget; its value is not looked at.
    // The mark decides in notify which params the client is sent.
    streams.addWebSocketObserverForPeerIdentifier(peer, request->headerValue(TovrinSyncEventStream::widgetHeader).has_value(),
                                                  [weakResponse](const Bytes& data) {
                                                      // The locked pointer keeps the response alive for
                                                      // the length of the write. True means that the
                                                      // response took the frame, not that the client has
                                                      // received it.
                                                      const auto client = weakResponse.lock();
                                                      if (!client) return false;
                                                      client->addDataForWriting(data);
                                                      return true;
                                                  });

    // Answers this one client directly, past the registry. As in notify, a type of 0 or below is
    // dropped, but here empty params are still sent. A client that has gone is passed over in
    // silence; its registry entry stays until the next delivery finds it.
    WebServiceSyncHost::ResponseBlock responseBlock = [weakResponse](std::int64_t type, const Dictionary& params) {
        if (type <= 0) return;
        const auto client = weakResponse.lock();
        if (!client) return;
        Error error;
        const auto data = eventData(type, params, &error);
        if (!data) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Invalid response dict, conversion failed with error %@", error);
            return;
        }
        client->addDataForWriting(*data);
    };

    // Frames come in on the connection's run loop; they are handled on the request queue, one at
    // a time per client so that a client's events keep their order. A client that keeps sending
    // faster than its events are handled is disconnected rather than queued without end.
    auto frames = std::make_shared<DispatchQueue>("TovrinSyncStream " + peer);
    // Counted up in the read handler and down in the queue's task, which may run on different
    // threads, hence atomic. Both outlive this method, hence shared.
    auto backlog = std::make_shared<std::atomic<std::size_t>>(0);
    // The login the stream was opened with must still hold for each frame: one that expired ends
    // what the client may still send (unpairing the handset closes the stream at once).
    std::weak_ptr<TovrinWebService> service = api() ? api()->webService() : std::weak_ptr<TovrinWebService>();
    // The cookies are copied from the upgrade request, so each frame is checked against the login
    // that opened the stream. The service is held weakly so that an open stream does not keep it
    // alive; when it has gone, or there was none, the client counts as logged out.
    auto stillLoggedIn = [service, cookies = request->cookies()] {
        const auto running = service.lock();
        return running && running->authenticator().haveValidAuthenticationCookie(cookies);
    };
    if (const auto& instance = this->instance()) {
        instance->registerReadHandler(
            [frames, backlog, responseBlock, peer, stillLoggedIn](const Bytes& payload, const TovrinWebServiceInstance::RequestPointer&,
                                                                  const TovrinWebServiceInstance::ConnectionPointer& connection,
                                                                  const std::shared_ptr<TovrinWebServiceInstance>&) {
                // Checked before the frame is counted, so this way out has no count to give back.
                if (!stillLoggedIn()) {
                    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "Sync stream client %@ is no longer logged in; disconnecting", peer);
                    if (connection) connection->close();
                    return;
                }
                // fetch_add returns the count before this frame, which makes test and count one
                // step. With 255 frames pending the new one is the 256th and is queued; with 256
                // it is refused, and its count is taken back because no task will do so. The frame
                // being handled still counts as pending.
                if (backlog->fetch_add(1) >= maximumPendingFrames) {
                    backlog->fetch_sub(1);
                    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Sync stream client %@ sends faster than its events are handled; disconnecting",
                                     peer);
                    if (connection) connection->close();
                    return;
                }
                // The payload is captured by value: the handler's reference need not outlive the
                // call, while the task may run much later.
                frames->async([payload, backlog, responseBlock, peer] {
                    // Gives the frame's place back however the task ends: handled, not a JSON
                    // object, or by an exception. A place missed on the early return would be lost
                    // for good, and 256 such frames would get the client disconnected.
                    struct Handled {
                        std::atomic<std::size_t>& backlog;
                        ~Handled() { backlog.fetch_sub(1); }
                    } handled{*backlog};
                    Error error;
                    const Value parsed = JSONSerialization::JSONObjectWithData(payload, 0, &error);
                    // Valid JSON of another shape, such as an array, is turned away here as well.
                    const auto event = parsed.asDictionary();
                    if (!event) {
                        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Invalid JSON data, conversion failed with error %@", error);
                        return;
                    }
                    // An exception costs the client this one event: it is logged here and does not
                    // leave the task, so the queue can go on with the next frame. The notification
                    // block leaves the sender out, so a client does not get its own event back.
                    try {
                        WebServiceSyncHost::current().receivedEventDict(
                            *event, responseBlock, TovrinWebServiceSyncStreamHandler::shared().notificationBlockExcludingPeerIdentifier(peer));
                    } catch (const std::exception& exception) {
                        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Caught exception handling sync event from %@: %@", peer, exception.what());
                    }
                });
            },
            request);
    }

    // Set last, once the registry entry and the read handler are in place; a refused upgrade
    // leaves the flag untouched.
    request->setCompletedWebSocketHandshake(true);
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "tovrinWebSocketSyncStreamHandler: connected sync stream from: %@ v%@, user agent: %@",
                     request->headerValue("Host"), request->headerValue(TovrinSyncEventStream::versionHeader),
                     request->headerValue(TovrinSyncEventStream::userAgentHeader));
    return response;
}

// --- The registry --------------------------------------------------------------------------------------

TovrinWebServiceSyncStreamHandler& TovrinWebServiceSyncStreamHandler::shared() {
    // Not deleted on purpose: notification blocks capture this object by its bare pointer and may
    // still be called while the process ends. The language makes the first call's construction
    // thread-safe.
    static TovrinWebServiceSyncStreamHandler* handler = new TovrinWebServiceSyncStreamHandler();  // lives for the run
    return *handler;
}

void TovrinWebServiceSyncStreamHandler::addWebSocketObserverForPeerIdentifier(const std::string& peerIdentifier, bool widgetPeer,
                                                                             DataAvailableCallbackBlock callback) {
    {
        std::lock_guard lock(mutex_);
        // Each registration gets a new number, starting at 1, also when the peer identifier is
        // already in the map. The number is drawn under the lock, so two clients cannot share one.
        observerCallbacks_[peerIdentifier] = ObserverEntry{std::move(callback), widgetPeer, ++lastRegistration_};
    }
    // Called after the lock is released, so that mutex_ is not held while SyncStreamListeners
    // runs.
    updateGlobalNotificationBlock();
}

void TovrinWebServiceSyncStreamHandler::removeWebSocketObserverForPeerIdentifier(const std::string& peerIdentifier) {
    {
        std::lock_guard lock(mutex_);
        observerCallbacks_.erase(peerIdentifier);
    }
    updateGlobalNotificationBlock();
}

// Lets notify clean up from an old copy of the registry. Say a peer's entry 3 was found gone, but
// the client registered again as 4 in the meantime: the numbers differ, entry 4 stays and the
// global block is not reinstalled.
void TovrinWebServiceSyncStreamHandler::removeWebSocketObserver(const std::string& peerIdentifier, std::uint64_t registration) {
    {
        std::lock_guard lock(mutex_);
        const auto found = observerCallbacks_.find(peerIdentifier);
        if (found == observerCallbacks_.end() || found->second.registration != registration) return;
        observerCallbacks_.erase(found);
    }
    updateGlobalNotificationBlock();
}

// Hands out a copy, so the caller can run the callbacks without the lock while clients come and
// go. A callback may therefore still be called shortly after its entry was removed.
TovrinWebServiceSyncStreamHandler::ObserverCallbacks TovrinWebServiceSyncStreamHandler::webSocketObserverCallbacks() const {
    std::lock_guard lock(mutex_);
    return observerCallbacks_;
}

TovrinWebServiceSyncStreamHandler::ObserverCallbacks TovrinWebServiceSyncStreamHandler::webSocketObserverCallbacksExcludingPeerIdentifier(
    const std::string& peerIdentifier) const {
    std::lock_guard lock(mutex_);
    ObserverCallbacks callbacks = observerCallbacks_;
    // Works on the copy; an identifier that is not registered changes nothing.
    callbacks.erase(peerIdentifier);
    return callbacks;
}

void TovrinWebServiceSyncStreamHandler::updateGlobalNotificationBlock() {
    // No peer is excluded here: an event raised by the hub itself has no sender among the clients.
    SyncStreamListeners::setNotificationBlock(notificationBlockExcludingPeerIdentifier(std::nullopt));
}

WebServiceSyncHost::NotificationBlock TovrinWebServiceSyncStreamHandler::notificationBlockExcludingPeerIdentifier(
    const std::optional<std::string>& peerIdentifier) {
    // The bare this holds because the one instance is not destroyed. The peer identifier is copied
    // into the block, which may be kept longer than the caller's string.
    return [this, peerIdentifier](std::int64_t type, const Dictionary& params, const std::optional<Dictionary>& widgetParams,
                                  const std::optional<std::string>& targetAddress) {
        (void)notify(peerIdentifier, type, params, widgetParams, targetAddress);
    };
}

// Widgets at the address get the same params as the others, so no widget params are passed. The
// answer is false for an event that notify drops, such as one with empty params.
bool TovrinWebServiceSyncStreamHandler::notifyPeersAtAddress(std::int64_t type, const Dictionary& params, const std::string& address) {
    return notify(std::nullopt, type, params, std::nullopt, address) > 0;
}

std::size_t TovrinWebServiceSyncStreamHandler::notify(const std::optional<std::string>& excludedPeer, std::int64_t type,
                                                      const Dictionary& params, const std::optional<Dictionary>& widgetParams,
                                                      const std::optional<std::string>& targetAddress) {
    if (type <= 0 || params.count() == 0) return 0;
    Error error;
    // Encoded once; every ordinary client is handed the same bytes.
    const std::optional<Bytes> data = eventData(type, params, &error);
    std::optional<Bytes> widgetData;
    // A failure to encode the widget params costs only the widgets their event. A failure of the
    // main params below ends the round for everyone, even where the widget frame was written.
    if (widgetParams) {
        Error widgetError;
        widgetData = eventData(type, *widgetParams, &widgetError);
        if (!widgetData) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextWeb, "Error %@ encoding sync notification widget event %@", widgetError, *widgetParams);
        }
    }
    if (!data || data->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Error %@ encoding sync notification event %@", error, params);
        return 0;
    }

    // The loop below walks this copy, so a removal in the meantime, on this thread or another,
    // cannot disturb it.
    const ObserverCallbacks entries =
        excludedPeer ? webSocketObserverCallbacksExcludingPeerIdentifier(*excludedPeer) : webSocketObserverCallbacks();
    // The delivery notes are a trace line: made only while the log is open.
    const bool noting = TovrinLogGate::isOpen();
    std::vector<std::string> notes;
    const auto note = [&](const std::string& peer, const char* how) {
        if (noting) notes.push_back(peer + how);
    };
    if (excludedPeer) note(*excludedPeer, "(ES)");
    std::vector<std::pair<std::string, std::uint64_t>> gone;
    std::size_t delivered = 0;
    // An entry with an empty callback counts as gone, just like one whose callback returns false.
    // The registration number is noted with the peer for the removal after the loop.
    const auto deliver = [&gone, &delivered](const std::string& peer, const ObserverEntry& entry, const Bytes& frame) {
        if (entry.dataAvailableCallbackBlock && entry.dataAvailableCallbackBlock(frame)) {
            ++delivered;
        } else {
            gone.emplace_back(peer, entry.registration);
        }
    };
    for (const auto& [peer, entry] : entries) {
        if (targetAddress) {
            if (addressOfPeerIdentifier(peer) == *targetAddress) {
                note(peer, "(M)");
                deliver(peer, entry, *data);
            } else {
                note(peer, "(EM)");
            }
        } else if (entry.widgetPeer) {
            if (widgetData) {
                note(peer, "(BW)");
                deliver(peer, entry, *widgetData);
            } else {
                note(peer, "(EW)");
            }
        } else {
            note(peer, "(BP)");
            deliver(peer, entry, *data);
        }
    }
    // Removed after the loop, each with the number seen in the copy, so a client that has
    // registered again keeps its new entry.
    for (const auto& [peer, registration] : gone) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Sync stream client %@ has gone", peer);
        removeWebSocketObserver(peer, registration);
    }
    if (!notes.empty()) {
        std::string joined;
        for (const auto& note : notes) {
            if (!joined.empty()) joined += ", ";
            joined += note;
        }
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Sync notifications: %@", joined);
    }
    return delivered;
}
