// The handset event stream: the WebSocket handshake of GET "/api/v1/stream" and the push of one
// event to every open stream.

#include <cstdint>
#include <exception>
#include <string>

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
    if (!params || !hasPushResponses_) return;
    std::vector<ResponsePointer> listeners = allResponses();
    if (listeners.empty()) return;
    try {
        // Every listener gets the same bytes: the message is made once for all of them.
        const std::optional<std::string> archived = archivedString(*params);
        if (!archived) return;
        const std::optional<Bytes> message =
            JSONSerialization::dataWithJSONObject(Dictionary::make({{"type", Value(type)}, {"params", Value(*archived)}}));
        if (!message) return;
        // Encoded once as one frame; one task per run loop writes it to that loop's streams.
        TovrinWebWriteBatch batch(encodedWebSocketPacketWithTextPayload(*message, false));
        for (const ResponsePointer& response : listeners) response->addFrameToBatch(batch, *message);
        batch.post();
    } catch (const std::exception& exception) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "Caught exception attemping to push event to listeners: %@", exception.what());
    }
}
