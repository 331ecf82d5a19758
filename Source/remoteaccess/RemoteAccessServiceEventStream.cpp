// RemoteAccessService from outside the home: the event stream of web-service events to the paired
// hub, what goes out on it and what comes back.
#include "remoteaccess/RemoteAccessService.h"

#include "activities/ActivityControllerManager.h"
#include "config/DeviceStatus.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "foundation/BlockHelper.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/TovrinEventTypes.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URLConnectionQueue.h"
#include "platform/JSONSerialization.h"
#include "platform/NotificationCenter.h"
#include "remoteaccess/RemoteAccessServiceHeartbeatHandler.h"
#include "remoteaccess/RemoteAccessWebClient.h"

namespace {

using WebServiceEvents = TovrinWebServiceEventTypes;

}  // namespace

// A list of what is let in: a type not named here is dropped by handleWebServiceEvent. Receiving a
// new type needs an entry here as well as a case in that method's switch.
bool RemoteAccessService::hubMaySendWebServiceEventType(std::int64_t type) {
    switch (type) {
        case WebServiceEvents::webServiceEventCommandResponse:
        case WebServiceEvents::webServiceEventIncomingFeedback:
        case WebServiceEvents::webServiceEventStatusUpdate:
        case WebServiceEvents::webServiceEventDeviceStatus:
        case WebServiceEvents::webServiceEventRawURLResult:
        case WebServiceEvents::webServiceEventHeartbeatResponse:
            return true;
        default:
            return false;
    }
}

void RemoteAccessService::setHaveRemoteConnection(bool haveRemoteConnection) {
    // Only a change of value gets past this line, so repeated calls with the same state post
    // nothing.
    if (haveRemoteConnection_.exchange(haveRemoteConnection) == haveRemoteConnection) return;
    // The heartbeat follows the connection from the first one on.
    RemoteAccessServiceHeartbeatHandler::shared();
    // The notification names no state; an observer has to read haveRemoteConnection() when it
    // runs.
    BlockHelper::mainQueueBlock([] { NotificationCenter::defaultCenter().postNotificationName("raConnectionStatusDidChange"); });
}

// Asks for the stream but does not raise the connection flag: that waits for event 1 in
// handleEventType. On the home network it lowers the flag instead and opens nothing.
void RemoteAccessService::registerEventStream(const std::shared_ptr<RemoteAccessWebClient>& client) {
    if (locallyConnected()) {
        setHaveRemoteConnection(false);
        return;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(clientMutex_);
        generation = connectionGeneration_;
    }
    const std::optional<Error> refused = client->registerEventStreamHandler(
        [this, generation](std::int64_t type, const std::optional<Bytes>& data, const std::optional<Error>& error) {
            // A late event of a stream whose web client was dropped must not touch the next connection.
            {
                std::lock_guard lock(clientMutex_);
                if (generation != connectionGeneration_) return;
            }
            handleEventType(type, data, error);
        });
    if (refused) TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextRemoteAccess, "registerEventStreams: event stream not opened: %@", refused->text());
}

// A given completion hears an error if there is no connection, the parameters cannot be encoded or
// the stream is closed, and std::nullopt once the client reports the data as written. The client
// pointer is copied under the lock, so a teardown on another thread cannot free it during the
// send.
void RemoteAccessService::sendEvent(const Dictionary& params, std::int64_t type,
                                    const std::function<void(std::optional<Error>)>& completion) {
    auto notSent = [&](const std::string& why) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextRemoteAccess, "sendEvent: %@; event %lld not sent", why, type);
        if (completion) completion(Error(errorDomain, errorCodeNotAvailable, "Remote access is not available"));
    };
    std::shared_ptr<RemoteAccessWebClient> client;
    {
        std::lock_guard lock(clientMutex_);
        client = webClient_;
    }
    if (!client || !haveRemoteConnection()) return notSent("no remote connection");
    const std::optional<std::string> archived = archivedString(params);
    // The parameters are encoded twice: first into an archived string, which then becomes the
    // "params" member of the JSON object beside "type". handleEventType unpacks incoming events of
    // the same shape in reverse order.
    const std::optional<Bytes> json =
        archived ? JSONSerialization::dataWithJSONObject(Dictionary::make({{"type", type}, {"params", *archived}})) : std::nullopt;
    if (!json) return notSent("the parameters cannot be encoded");
    std::function<void()> written;
    // The callback owns a copy of the completion, so moving it into the client leaves the original
    // usable for reporting a closed stream on the next line.
    if (completion) written = [completion] { completion(std::nullopt); };
    if (!client->sendEventStreamData(*json, std::move(written))) notSent("the event stream is closed");
}

void RemoteAccessService::handleEventType(std::int64_t type, const std::optional<Bytes>& data, const std::optional<Error>& error) {
    // Read before the switch changes the flag, because the last line compares the state before the
    // event with the state after it.
    const bool wasConnected = haveRemoteConnection();
    switch (type) {
        case 1:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handleEventType: kTovrinWebClientEvent_Opened");
            // Must come before the activity update, which returns at once while the flag is down,
            // as sendEvent would.
            setHaveRemoteConnection(true);
            // The hub learns which activity this client follows.
            currentActivityUpdate();
            break;
        case 2: {
            // Leaving the switch rather than the method keeps the connection test at the end in
            // play for bad data too.
            if (!data || error) break;
            Error parseError;
            const std::optional<Dictionary> event = JSONSerialization::JSONObjectWithData(*data, 0, &parseError).asDictionary();
            if (!event) {
                // The payload may carry device replies: only its size is logged.
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Failed to deserialize JSON payload: %lu bytes, %@",
                                 static_cast<unsigned long>(data->size()), parseError.text());
                break;
            }
            // A missing or non-integer type becomes 0, and hubMaySendWebServiceEventType then
            // decides on it like any other number.
            const std::int64_t number = event->objectForKey("type").asInteger().value_or(0);
            std::optional<Dictionary> params;
            if (const auto archived = event->stringForKey("params"); archived && !archived->empty()) {
                params = dictionaryWithArchivedString(*archived);
            }
            // Events whose params are missing, empty or cannot be unpacked end here. The others
            // are copied into the block, since the handlers run on the main queue after this call
            // may have returned.
            if (params) BlockHelper::mainQueueBlock([this, params = *params, number] { handleWebServiceEvent(params, number); });
            break;
        }
        // A close and an error differ only in what is logged; both lower the flag and so lead to
        // the teardown below.
        case 3:
        case 4:
            if (type == 3) {
                TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "handleEventType: kTovrinWebClientEvent_Closed");
            } else {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextRemoteAccess, "Error occurred while handling event stream: %@",
                                 error ? error->text() : std::string("(null)"));
            }
            setHaveRemoteConnection(false);
            break;
        case 5:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Received ping");
            break;
        case 6:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextRemoteAccess, "Received pong");
            break;
        default:
            break;
    }
    // Runs after each event, pings and unknown types included, and does nothing while the
    // connection is up. Event 1 gives (true, false) and returns; event 3 after it gives (false,
    // true) and brings a teardown with an immediate check; event 4 before any opening gives
    // (false, false) and a delayed one.
    streamEventHandled(haveRemoteConnection(), wasConnected);
}

// Hands an event to the part of the program that owns its kind. The type is tested first, so a
// refused event is neither logged nor dispatched.
void RemoteAccessService::handleWebServiceEvent(const Dictionary& params, std::int64_t type) {
    if (!hubMaySendWebServiceEventType(type)) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Handling webservice event with type: %ld", static_cast<long>(type));
    switch (type) {
        case WebServiceEvents::webServiceEventCommandResponse:
            CommandController::receivedCommandResponseWithDictionary(params);
            return;
        case WebServiceEvents::webServiceEventIncomingFeedback:
            ActivityControllerManager::shared().incomingFeedbackEvent(params);
            return;
        case WebServiceEvents::webServiceEventStatusUpdate:
            ActivityControllerManager::shared().updateStatusEvent(params);
            return;
        case WebServiceEvents::webServiceEventDeviceStatus:
            DeviceStatus::shared().receivedDeviceStatusEvent(params);
            return;
        case WebServiceEvents::webServiceEventRawURLResult: {
            const std::optional<std::string> queueUUID = params.stringForKey("queue_uuid");
            const auto queue = queueUUID ? URLConnectionQueueManager::queueWithUUID(*queueUUID) : nullptr;
            // Results naming no queue, or one that can no longer be found, are dropped.
            if (!queue) return;
            // Switched on before the results are handed over, so that they already arrive with
            // caching on. A false or absent value leaves the queue's setting as it was.
            if (params.objectForKey("queue_cache").asBool().value_or(false)) queue->setCacheResponses(true);
            queue->rawResultsWithDictionary(params);
            return;
        }
        case WebServiceEvents::webServiceEventHeartbeatResponse:
            RemoteAccessServiceHeartbeatHandler::shared().receivedHeartbeatResponse(params);
            return;
        default:
            return;
    }
}
