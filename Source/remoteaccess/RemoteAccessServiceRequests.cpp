// RemoteAccessService: requests through the paired hub: cached URL responses, the echo test, the
// answer to another device's pairing request that the hub forwards, and the reset of a hub.
#include "remoteaccess/RemoteAccessService.h"

#include "foundation/BlockHelper.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/DataHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/NotificationCenter.h"
#include "remoteaccess/RemoteAccessServicePairingHandler.h"
#include "remoteaccess/RemoteAccessWebClient.h"

namespace {

// Errors made by the service itself share one domain and code, so callers can tell them apart only
// by the description. Errors from the web client are passed on unchanged.
Error remoteAccessRequestError(const std::string& description) {
    return Error(RemoteAccessService::errorDomain, RemoteAccessService::errorCodeNotAvailable, description);
}

}  // namespace

// Prefers the shared client and otherwise has one made, which is not stored here. The lock is
// released before makeHubClient runs. The result can be null, so callers test it, and they call
// this without holding clientMutex_, because it takes that lock itself.
std::shared_ptr<RemoteAccessWebClient> RemoteAccessService::hubClient() {
    {
        std::lock_guard lock(clientMutex_);
        if (webClient_) return webClient_;
    }
    return makeHubClient();
}

// --- URL responses --------------------------------------------------------------------------------------

void RemoteAccessService::urlResponseForURLRequestString(const std::string& urlRequestString,
                                                         const URLResponseCompletion& completionBlock) {
    // These two refusals only log: a caller that passes an empty request string never hears back
    // through its completion.
    if (urlRequestString.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "Missing URL request string for url response request");
        return;
    }
    if (!completionBlock) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "Missing completion block for url response request");
        return;
    }
    {
        std::lock_guard lock(clientMutex_);
        // Requests with the same string share one trip to the hub. If three callers ask for the
        // same string while the first is under way, one request goes out and all three completions
        // get its answer, in the order they asked. The string must match exactly.
        if (auto running = urlResponseWaiters_.find(urlRequestString); running != urlResponseWaiters_.end()) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "URL Response request is in progress... waiting for its answer");
            running->second.push_back(completionBlock);
            return;
        }
        // The entry both marks the request as running and holds its first waiter. It has to exist
        // before the request starts, since finish finds the completions to call through it.
        urlResponseWaiters_[urlRequestString].push_back(completionBlock);
    }
    // Ends the request on each path, success or failure. The waiters are taken out and the entry
    // erased under the lock, but called after it is released, so a completion can ask for the same
    // string again: it then finds no entry and starts a new request.
    auto finish = [this, urlRequestString](const std::optional<Bytes>& body, const std::optional<Dictionary>& headers,
                                           const std::optional<Error>& error) {
        std::vector<URLResponseCompletion> waiting;
        {
            std::lock_guard lock(clientMutex_);
            if (auto running = urlResponseWaiters_.find(urlRequestString); running != urlResponseWaiters_.end()) {
                waiting = std::move(running->second);
                urlResponseWaiters_.erase(running);
            }
        }
        for (const URLResponseCompletion& completion : waiting) completion(body, headers, error);
    };
    std::shared_ptr<RemoteAccessWebClient> client = hubClient();
    // Without a client the failure is delivered before this method returns, on the caller's own
    // thread, while a reply from the hub arrives later on a worker.
    if (!client) return finish(std::nullopt, std::nullopt, remoteAccessRequestError("No paired hub to ask"));
    const std::optional<Error> notStarted = client->urlResponseForURLRequestString(
        urlRequestString,
        [finish](const Value& data, const std::optional<Error>& error) {
            if (error) return finish(std::nullopt, std::nullopt, error);
            const std::optional<Dictionary> reply = data.asDictionary();
            // The body travels as base64 text and the headers as an archived dictionary. Both must
            // be present and decode, otherwise the waiters get an error and never half a response.
            const std::optional<std::string> bodyText = reply ? reply->stringForKey("http_body_data") : std::nullopt;
            const std::optional<std::string> headersText = reply ? reply->stringForKey("http_headers") : std::nullopt;
            std::optional<Bytes> body = bodyText ? dataFromBase64String(*bodyText) : std::nullopt;
            std::optional<Dictionary> headers = headersText ? dictionaryWithArchivedString(*headersText) : std::nullopt;
            if (!body || !headers) return finish(std::nullopt, std::nullopt, remoteAccessRequestError("The hub's URL response cannot be read"));
            finish(body, headers, std::nullopt);
        },
        nullptr);
    // An operation that could not start never calls its completion, so the waiters are released
    // here. Without this the entry would stay and later requests for the string would wait on it
    // for good.
    if (notStarted) finish(std::nullopt, std::nullopt, notStarted);
}

// --- Echo ----------------------------------------------------------------------------------------------------

void RemoteAccessService::echoWithData(const Bytes& data, const EchoCompletion& completionBlock) {
    // Wraps the optional completion so that the paths below can report without testing it.
    auto complete = [completionBlock](const std::optional<Bytes>& echoed, const std::optional<Error>& error) {
        if (completionBlock) completionBlock(echoed, error);
    };
    {
        std::lock_guard lock(clientMutex_);
        // Unlike URL requests, a second echo is refused and does not join the first, because each
        // echo carries its own data. The flag is tested and set under one lock, so of two
        // simultaneous callers just one goes on.
        if (echoRunning_) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Echo request is already being handled... Ignoring additional request");
            return complete(std::nullopt, remoteAccessRequestError("An echo request is already running"));
        }
        echoRunning_ = true;
    }
    // The flag is cleared before the completion runs, so a completion may start the next echo at
    // once. Each path after the flag was set has to end here, or echoes would stay refused.
    auto finish = [this, complete](const std::optional<Bytes>& echoed, const std::optional<Error>& error) {
        {
            std::lock_guard lock(clientMutex_);
            echoRunning_ = false;
        }
        complete(echoed, error);
    };
    std::shared_ptr<RemoteAccessWebClient> client = hubClient();
    if (!client) return finish(std::nullopt, remoteAccessRequestError("No paired hub to ask"));
    const std::optional<Error> notStarted = client->echoWithData(
        data,
        [finish](const Value& reply, const std::optional<Error>& error) {
            if (error) return finish(std::nullopt, error);
            const std::optional<std::string> text = reply.asDictionary() ? reply.asDictionary()->stringForKey("data") : std::nullopt;
            // The echoed bytes are handed over as decoded and are not compared with those sent; a
            // caller that wants to know whether they match compares them itself.
            std::optional<Bytes> echoed = text ? dataFromBase64String(*text) : std::nullopt;
            if (!echoed) return finish(std::nullopt, remoteAccessRequestError("The hub's echo cannot be read"));
            finish(echoed, std::nullopt);
        },
        nullptr);
    if (notStarted) finish(std::nullopt, notStarted);
}

// --- Resetting a hub -----------------------------------------------------------------------------------------

void RemoteAccessService::resetAgent(const std::string& agentAddress, const std::optional<std::string>& resetKey,
                                     const ResetCompletion& completionBlock) {
    {
        std::lock_guard lock(clientMutex_);
        if (resetRunning_) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Reset request is already being handled... Ignoring additional request");
            if (completionBlock) completionBlock(std::nullopt, remoteAccessRequestError("A reset request is already running"));
            return;
        }
        resetRunning_ = true;
    }
    // Used when the hub's answer is in. It clears the running flag first, so the completion can go
    // straight on to a second reset call, for example with the key it has just received.
    auto finish = [this, completionBlock](const std::optional<std::string>& key, const std::optional<Error>& error) {
        {
            std::lock_guard lock(clientMutex_);
            resetRunning_ = false;
        }
        if (error) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "RemoteAccessServiceResetHandler: request failed: %@", error->text());
        if (!completionBlock) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextRemoteAccess, "RemoteAccessServiceResetHandler: missing completion block");
            return;
        }
        completionBlock(key, error);
    };
    // A client of its own for the address named: the paired hub's certificate is pinned (the
    // configuration's), and the shared client's endpoint is left alone.
    const auto makeWebClient = RemoteAccessClientHooks::installed().makeWebClient;
    // The endpoint has neither identifier nor token, so this client does not log in as this node.
    // An empty address or a missing hook gives no client, and so does a hook that returns null for
    // an unusable endpoint.
    std::shared_ptr<RemoteAccessWebClient> client =
        agentAddress.empty() || !makeWebClient
            ? nullptr
            : makeWebClient(RemoteAccessHubEndpoint{agentAddress, RemoteAccessServicePairingHandler::hubPort(), std::nullopt, std::nullopt, true});
    std::optional<Error> notStarted;
    if (!client) {
        notStarted = remoteAccessRequestError(agentAddress.empty() ? "Missing hub address" : "Remote access is not available");
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "RemoteAccessServiceResetHandler: requesting reset");
        notStarted = client->resetAgent(
            agentAddress, resetKey,
            // The client is kept until its answer is in.
            [finish, client](const Value& data, const std::optional<Error>& error) {
                // A missing key is not an error in itself: a successful answer without one reaches
                // the completion with both key and error empty.
                const std::optional<std::string> key =
                    data.asDictionary() ? data.asDictionary()->stringForKey("key") : std::nullopt;
                // The key is the hub's secret for the next call: only whether one came is logged.
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "RemoteAccessServiceResetHandler: reset completed: %@, %@",
                                 key ? "key received" : "no key", error ? error->text() : std::string("(null)"));
                // When an error came, a key in the same reply is dropped, so the completion never
                // gets both.
                finish(error ? std::nullopt : key, error);
            },
            nullptr);
    }
    // Covers both a missing client and a request that did not start. The client's completion will
    // not run in either case, so the running flag is cleared and the caller told here.
    if (notStarted) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "RemoteAccessServiceResetHandler: failed to initiate request: %@", notStarted->text());
        {
            std::lock_guard lock(clientMutex_);
            resetRunning_ = false;
        }
        if (completionBlock) completionBlock(std::nullopt, notStarted);
    }
}

// --- Another device's pairing request ----------------------------------------------------------------------

bool RemoteAccessService::isPairingTransactionHandled(const std::string& transactionId) const {
    std::lock_guard lock(handledMutex_);
    return handledPairingTransactionIDs_.contains(transactionId);
}

std::optional<std::string> RemoteAccessService::pairingRequestTransactionId() const {
    std::lock_guard lock(clientMutex_);
    return pairingRequestTransaction_;
}

// Remembers a finished transaction so that repeated messages about it are ignored for a while. A
// missing or empty ID is skipped, which lets cleanupPairingRequest pass on whatever it found.
void RemoteAccessService::addHandledPairingTransactionId(const std::optional<std::string>& transactionId) {
    if (!transactionId || transactionId->empty()) return;
    {
        std::lock_guard lock(handledMutex_);
        // At the cap the container's first entry gives way to the new one, which bounds the memory
        // used. The delayed removal of an entry that has already gone simply erases nothing.
        if (handledPairingTransactionIDs_.size() >= handledPairingTransactionCap) handledPairingTransactionIDs_.erase(handledPairingTransactionIDs_.begin());
        handledPairingTransactionIDs_.insert(*transactionId);
    }
    BlockHelper::mainQueueBlock([this, id = *transactionId] { forgetHandledPairingTransactionId(id); }, handledPairingTransactionSeconds);
}

void RemoteAccessService::forgetHandledPairingTransactionId(const std::string& transactionId) {
    std::lock_guard lock(handledMutex_);
    handledPairingTransactionIDs_.erase(transactionId);
}

// Starts fetching the details of another device's request. One request is followed at a time, and
// pairingRequestTransaction_ is the slot it occupies from here until cleanupPairingRequest empties
// it.
void RemoteAccessService::handlePairingRequest(const Dictionary& message) {
    const std::optional<std::string> transactionId = message.stringForKey("transactionId");
    if (!transactionId || transactionId->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "handlePairingRequest: missing pairing transaction ID in request message");
        return;
    }
    if (isPairing()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handlePairingRequest: pairing in progress, ignoring request");
        return;
    }
    if (isPairingTransactionHandled(*transactionId)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handlePairingRequest: pairing request for %@ already handled, ignoring request",
                         *transactionId);
        return;
    }
    // Fetched before the lock below is taken, because hubClient locks clientMutex_ too.
    std::shared_ptr<RemoteAccessWebClient> client = hubClient();
    {
        std::lock_guard lock(clientMutex_);
        // Testing and claiming the slot happen under one lock, so of two messages arriving
        // together just one goes on. The missing client is tested before the claim, which leaves
        // the slot free for a later request.
        if (pairingRequestTransaction_) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handlePairingRequest: pairing request already being handled, ignoring request");
            return;
        }
        if (!client) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "handlePairingRequest: no paired hub to ask");
            return;
        }
        // Claimed before the fetch starts: the answer may arrive on a worker at once, and
        // receivedPairingInfo drops answers whose ID is not in the slot.
        pairingRequestTransaction_ = transactionId;
    }
    RemoteAccessWebClient::CancelBlock cancel;
    const std::optional<Error> notStarted = client->requestPairingInfoForTransactionId(
        transactionId,
        [this, id = *transactionId](const Value& details, const std::optional<Error>& error) {
            // The error is only logged; whether the request goes on depends on the details holding
            // a device name.
            if (error) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "handlePairingRequest: fetching the request failed: %@", error->text());
            receivedPairingInfo(id, details);
        },
        &cancel);
    if (notStarted) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "handlePairingRequest: %@", notStarted->text());
        // The cleanup also marks the ID as handled, so a repeat of this message is ignored until
        // the ID is forgotten.
        cleanupPairingRequest();
        return;
    }
    std::lock_guard lock(clientMutex_);
    // The request may have been cleaned up before this line is reached. The callback is then
    // dropped, so it cannot end up attached to a later transaction.
    if (pairingRequestTransaction_ == transactionId) cancelPairingRequestFetch_ = std::move(cancel);
}

// Passes the device name on to observers on the main queue. The slot stays occupied afterwards,
// until the request is answered or an update for it arrives.
void RemoteAccessService::receivedPairingInfo(const std::string& transactionId, const Value& details) {
    {
        std::lock_guard lock(clientMutex_);
        if (pairingRequestTransaction_ != transactionId) return;  // withdrawn meanwhile
        cancelPairingRequestFetch_ = nullptr;
    }
    const std::optional<Dictionary> info = details.asDictionary();
    const std::string deviceName = info ? info->stringForKey("device_name").value_or("") : "";
    // Without a name there is nothing to show, so the request ends here and its ID counts as
    // handled.
    if (deviceName.empty()) {
        cleanupPairingRequest();
        return;
    }
    BlockHelper::mainQueueBlock(
        [deviceName] { NotificationCenter::defaultCenter().postNotificationName("receivedPairingInfo", Value(), Dictionary::make({{"deviceName", deviceName}})); });
}

// Sends the decision and frees the slot without waiting for the hub's reply, even when there is no
// client or the request cannot start. The outcome is only logged, so the caller does not learn of
// a failure.
void RemoteAccessService::respondToPairingRequestWithApprovalStatus(bool approved) {
    const std::optional<std::string> transactionId = pairingRequestTransactionId();
    if (!transactionId) return;
    if (std::shared_ptr<RemoteAccessWebClient> client = hubClient()) {
        const std::optional<Error> notStarted = client->respondToPairingRequestForTransactionId(
            transactionId, approved,
            [id = *transactionId, approved](const Value&, const std::optional<Error>& error) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Responded to pairing request %@ with approval status %d: %@", id,
                                 approved ? 1 : 0, error ? error->text() : std::string("(null)"));
            },
            nullptr);
        if (notStarted) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "respondToPairingRequest: %@", notStarted->text());
    }
    cleanupPairingRequest();
}

// An update naming the pending transaction counts as its cancellation, whatever else the message
// holds. One that follows this node's own answer is stopped by the handled test, so no
// cancellation is posted for it.
void RemoteAccessService::handlePairingUpdate(const Dictionary& message) {
    const std::optional<std::string> transactionId = message.stringForKey("transactionId");
    if (!transactionId || transactionId->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "handlePairingUpdate: missing pairing transaction ID in update message");
        return;
    }
    if (isPairingTransactionHandled(*transactionId)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handlePairingUpdate: pairing request for %@ already handled, ignoring request",
                         *transactionId);
        return;
    }
    if (pairingRequestTransactionId() != transactionId) return;
    BlockHelper::mainQueueBlock([] { NotificationCenter::defaultCenter().postNotificationName("cancelledPairingRequest"); });
    cleanupPairingRequest();
}

// The one place where the slot is emptied. With no request pending it does nothing, so a second
// call is harmless.
void RemoteAccessService::cleanupPairingRequest() {
    std::optional<std::string> transactionId;
    std::function<void()> cancel;
    {
        std::lock_guard lock(clientMutex_);
        transactionId = std::move(pairingRequestTransaction_);
        // Moving from an optional leaves it engaged with a moved-from string, so without this
        // reset the slot would still look occupied.
        pairingRequestTransaction_ = std::nullopt;
        cancel = std::move(cancelPairingRequestFetch_);
        cancelPairingRequestFetch_ = nullptr;
    }
    // Called after the lock is released, so a cancel that leads back into the service does not
    // meet clientMutex_ held.
    if (cancel) cancel();
    addHandledPairingTransactionId(transactionId);
}
