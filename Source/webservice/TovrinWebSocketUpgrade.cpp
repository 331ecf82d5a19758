/*
 * Answers a WebSocket opening request in stateless steps that a stream calls in its own order.
 * handshakeForRequest turns the client's key into the accept value, refusedClientVersion yields a
 * reply only when the client's version rules it out, and upgradeResponse writes the 101 headers
 * from the Handshake made earlier. An empty result means "stop" from the first but "carry on" from
 * the second, so callers must not test them alike.
 */
#include "webservice/TovrinWebSocketUpgrade.h"

#include <charconv>
#include <limits>

#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinWebSocketFrame.h"
#include "platform/Format.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// Overflow is kept apart from missing digits because the caller's rule may let a piece without
// digits pass, while an overflowing one is refused under either rule.
enum class Reading { Number, NoDigits, TooLarge };

// The leading decimal digits of a version piece.
Reading leadingNumber(std::string_view piece, std::uint64_t* value) {
    *value = 0;
    // from_chars skips no blanks, takes no sign for an unsigned value and stops at the first
    // non-digit: "2beta" reads as 2, while "v2", "-1" and an empty piece have no digits. On
    // failure it leaves *value alone, so the 0 set above stands.
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), *value);
    if (error == std::errc::result_out_of_range) return Reading::TooLarge;
    if (error != std::errc() || end == piece.data()) return Reading::NoDigits;
    return Reading::Number;
}

}  // namespace

std::optional<TovrinWebSocketUpgrade::Handshake> TovrinWebSocketUpgrade::handshakeForRequest(const TovrinWebServiceRequest& request,
                                                                                             std::string_view subprotocol) {
    const std::optional<std::string> key = request.headerValue("Sec-WebSocket-Key");
    std::optional<std::string> protocol;
    if (const auto offered = request.headerValue("Sec-WebSocket-Protocol"); offered && offered->find(subprotocol) != std::string::npos) {
        protocol = std::string(subprotocol);
    }
    if (!key || !protocol) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb,
                         "Missing one or more header values for WebSocket handshake:\n\tSec-WebSocket-Key: %@\n\tSec-WebSocket-Protocol: %@",
                         key ? Value(*key) : Value(), protocol ? Value(*protocol) : Value());
        return std::nullopt;
    }
    // Both optionals hold a value from here on, so a Handshake is never half filled.
    return Handshake{webSocketAcceptValueForKey(*key), std::move(*protocol)};
}

std::shared_ptr<TovrinWebServiceResponse> TovrinWebSocketUpgrade::refusedClientVersion(const TovrinWebServiceRequest& request,
                                                                                       std::string_view versionHeader,
                                                                                       std::uint64_t highestMajorVersion,
                                                                                       VersionWithoutNumber rule) {
    const auto clientVersion = request.headerValue(versionHeader);
    if (!clientVersion) return nullptr;
    const std::string_view major = componentsSeparatedByString(*clientVersion, ".").front();
    std::uint64_t number = 0;
    const Reading reading = leadingNumber(major, &number);
    // This test must come before the comparison below: an overflowing number leaves 0 in `number`,
    // which would otherwise pass as an old version. A piece without digits also leaves 0, and
    // under AcceptedAsZero it is meant to pass that way.
    if (reading == Reading::TooLarge || (reading == Reading::NoDigits && rule == VersionWithoutNumber::Refused)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "WebSocket client speaks an invalid verison of the event stream protocol");
        return TovrinWebServiceResponse::badParamsResponseWithMessage(
            stringWithFormat("Unable to parse reported event stream version %@", std::string(major)));
    }
    // Only the major part counts: with a highest major of 2, "2.9" may connect and "3.0" is
    // refused.
    if (number > highestMajorVersion) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "WebSocket client speaks a newer version of the event stream protocol");
        return TovrinWebServiceResponse::badParamsResponseWithMessage("Reported event stream version is too new");
    }
    return nullptr;
}

std::shared_ptr<TovrinWebServiceResponse> TovrinWebSocketUpgrade::upgradeResponse(const Handshake& handshake,
                                                                                  std::string_view versionHeader,
                                                                                  std::string_view version) {
    // setValue takes the value first and the header name second, which is easy to swap in the two
    // lines where "Upgrade" is once the name and once the value.
    auto response = TovrinWebServiceResponse::responseWithStatusCode(101);
    response->setValue("websocket", "Upgrade");
    response->setValue("Upgrade", "Connection");
    response->setValue(handshake.accept, "Sec-WebSocket-Accept");
    response->setValue(handshake.protocol, "Sec-WebSocket-Protocol");
    response->setValue(version, versionHeader);
    return response;
}
