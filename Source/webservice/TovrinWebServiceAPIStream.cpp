// The handset event stream: the WebSocket handshake of GET "/api/v1/stream" and the push of one
// event to every open stream.

#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

#include "foundation/CollectionHelpers.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinEventStream.h"
#include "platform/JSONSerialization.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

constexpr std::string_view kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The leading decimal digits of a version piece: 0 without any, the largest value when they do not fit.
std::uint64_t majorVersionNumber(std::string_view piece) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (error == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    if (error != std::errc() || end == piece.data()) return 0;
    return value;
}

}  // namespace

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::getStreamWithRequest(const RequestPointer& request,
                                                                               const InstancePointer& instance) {
    if (!(instance && instance->useSSL())) return sslRedirectResponseForRequest(request);
    if (!isRequestAuthenticated(request)) return TovrinWebServiceResponse::unauthorizedResponseWithMessage(std::nullopt);
    if (!request->isWebSocketRequest()) return TovrinWebServiceResponse::responseWithStatusCode(400);

    TovrinLogMessage(5, TovrinLogContextWeb, "Checking WebSocket handshake request");
    const std::optional<std::string> key = request->headerValue("Sec-WebSocket-Key");
    std::optional<std::string> accept;
    if (key) {
        const std::string text = *key + std::string(kWebSocketGUID);
        accept = base64SHA1String(Bytes(text.begin(), text.end()));
    }
    std::optional<std::string> protocol;
    if (const auto offered = request->headerValue("Sec-WebSocket-Protocol");
        offered && offered->find(TovrinEventStream::subprotocol) != std::string::npos) {
        protocol = TovrinEventStream::subprotocol;
    }
    if (!accept || !protocol) {
        TovrinLogMessage(5, TovrinLogContextWeb,
                         "Missing one or more header values for WebSocket handshake:\n\tSec-WebSocket-Key: %@\n\tSec-WebSocket-Protocol: %@",
                         key ? Value(*key) : Value(), protocol ? Value(*protocol) : Value());
        return TovrinWebServiceResponse::responseWithStatusCode(500);
    }

    if (const auto clientVersion = request->headerValue(TovrinEventStream::versionHeader)) {
        const std::string_view major = componentsSeparatedByString(*clientVersion, ".").front();
        const std::uint64_t number = majorVersionNumber(major);
        if (number == std::numeric_limits<std::uint64_t>::max()) {
            TovrinLogMessage(1, TovrinLogContextWeb, "WebSocket client speaks an invalid verison of the event stream protocol");
            return TovrinWebServiceResponse::badParamsResponseWithMessage(
                stringWithFormat("Unable to parse reported event stream version %@", std::string(major)));
        }
        if (number > TovrinEventStream::highestMajorVersion) {
            TovrinLogMessage(5, TovrinLogContextWeb, "WebSocket client speaks a newer version of the event stream protocol");
            return TovrinWebServiceResponse::badParamsResponseWithMessage("Reported event stream version is too new");
        }
    }

    auto response = TovrinWebServiceResponse::responseWithStatusCode(101);
    response->setValue("websocket", "Upgrade");
    response->setValue("Upgrade", "Connection");
    response->setValue(*accept, "Sec-WebSocket-Accept");
    response->setValue(*protocol, "Sec-WebSocket-Protocol");
    response->setValue(TovrinEventStream::version, TovrinEventStream::versionHeader);
    addResponse(response);
    request->setCompletedWebSocketHandshake(true);
    return response;
}

void TovrinWebServiceAPI::pushEventToStreamListeners(const std::optional<Dictionary>& params, std::int64_t type) {
    if (!params) return;
    std::vector<ResponsePointer> listeners = allResponses();
    if (listeners.empty()) return;
    try {
        // Every listener gets the same bytes: the message is made once for all of them.
        const std::optional<std::string> archived = archivedString(*params);
        if (!archived) return;
        const std::optional<Bytes> message =
            JSONSerialization::dataWithJSONObject(Dictionary::make({{"type", Value(type)}, {"params", Value(*archived)}}));
        if (!message) return;
        for (const ResponsePointer& response : listeners) response->addDataForWriting(*message);
    } catch (const std::exception& exception) {
        TovrinLogMessage(1, TovrinLogContextWeb, "Caught exception attemping to push event to listeners: %@", exception.what());
    }
}
