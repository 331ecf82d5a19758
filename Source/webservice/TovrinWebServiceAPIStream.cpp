// The handset event stream: the WebSocket handshake of GET "/api/v1/stream" and the push of one
// event to every open stream.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "foundation/CollectionHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinEventStream.h"
#include "net/TovrinWebSocketFrame.h"
#include "platform/JSONSerialization.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"
#include "webservice/TovrinWebSocketUpgrade.h"

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::getStreamWithRequest(const RequestPointer& request,
                                                                               const InstancePointer& instance) {
    if (!(instance && instance->useSSL())) return sslRedirectResponseForRequest(request);
    if (!isRequestAuthenticated(request)) return TovrinWebServiceResponse::unauthorizedResponseWithMessage(std::nullopt);
    if (!request->isWebSocketRequest()) return TovrinWebServiceResponse::responseWithStatusCode(400);

    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "Checking WebSocket handshake request");
    const auto handshake = TovrinWebSocketUpgrade::handshakeForRequest(*request, TovrinEventStream::subprotocol);
    if (!handshake) return TovrinWebServiceResponse::responseWithStatusCode(500);
    if (auto refused = TovrinWebSocketUpgrade::refusedClientVersion(*request, TovrinEventStream::versionHeader,
                                                                    TovrinEventStream::highestMajorVersion,
                                                                    TovrinWebSocketUpgrade::VersionWithoutNumber::AcceptedAsZero)) {
        return refused;
    }

    auto response = TovrinWebSocketUpgrade::upgradeResponse(*handshake, TovrinEventStream::versionHeader, TovrinEventStream::version);
    response->setMaximumQueuedLength(TovrinEventStream::maximumQueuedLength);
    addResponse(response);
    request->setCompletedWebSocketHandshake(true);
    return response;
}

void TovrinWebServiceAPI::pushEventToStreamListeners(const std::optional<Dictionary>& params, std::int64_t type) {
    if (!params) return;
    const TovrinEvent event{type, *params};
    pushEventsToStreamListeners(std::span<const TovrinEvent>(&event, 1));
}

void TovrinWebServiceAPI::pushEventsToStreamListeners(std::span<const TovrinEvent> events) {
    if (events.empty() || !hasPushResponses_) return;
    std::vector<ResponsePointer> listeners = allResponses();
    if (listeners.empty()) return;
    try {
        // Every listener gets the same bytes: each message is made once for all of them.
        std::vector<Bytes> messages;
        messages.reserve(events.size());
        for (const TovrinEvent& event : events) {
            const std::optional<std::string> archived = archivedString(event.params);
            if (!archived) continue;
            std::optional<Bytes> message =
                JSONSerialization::dataWithJSONObject(Dictionary::make({{"type", Value(event.type)}, {"params", Value(*archived)}}));
            if (message) messages.push_back(std::move(*message));
        }
        if (messages.empty()) return;
        // Encoded once, the frames one after the other: one task per run loop writes them to that
        // loop's streams, one write per stream.
        Bytes frames;
        for (const Bytes& message : messages) {
            const Bytes frame = encodedWebSocketPacketWithTextPayload(message, false);
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        TovrinWebWriteBatch batch(std::move(frames));
        for (const ResponsePointer& response : listeners) response->addFramesToBatch(batch, messages);
        batch.post();
    } catch (const std::exception& exception) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Caught exception attemping to push event to listeners: %@", exception.what());
    }
}
