#pragma once
// TovrinWebSocketUpgrade: the hub's side of a WebSocket opening handshake, shared by its streams
// (the event stream and the sync stream). Each stream keeps its own order of checks:
//
//   auto handshake = TovrinWebSocketUpgrade::handshakeForRequest(*request, TovrinSyncEventStream::subprotocol);
//   if (!handshake) return TovrinWebServiceResponse::responseWithStatusCode(500);   // already logged
//   if (auto refused = TovrinWebSocketUpgrade::refusedClientVersion(*request, versionHeader, 2, rule)) return refused;
//   auto response = TovrinWebSocketUpgrade::upgradeResponse(*handshake, versionHeader, "1.5");
//
// handshakeForRequest takes the subprotocol when "Sec-WebSocket-Protocol" contains it anywhere
// (clients list several) and echoes it alone. refusedClientVersion reads the version header's
// first dot-separated piece: its leading decimal number above the highest major is "too new"; a
// number too large for 64 bits is unreadable; a piece without leading digits is accepted as 0 or
// refused as unreadable, as the stream's rule says. A missing header is accepted.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class TovrinWebServiceRequest;
class TovrinWebServiceResponse;

struct TovrinWebSocketUpgrade {
    struct Handshake {
        std::string accept;    // "Sec-WebSocket-Accept"
        std::string protocol;  // the subprotocol echoed
    };
    enum class VersionWithoutNumber { AcceptedAsZero, Refused };

    // Nothing, with the handshake's log line, without a key or without the subprotocol.
    static std::optional<Handshake> handshakeForRequest(const TovrinWebServiceRequest& request, std::string_view subprotocol);
    // The 400 reply for a client version the hub does not speak; nothing when it may connect.
    static std::shared_ptr<TovrinWebServiceResponse> refusedClientVersion(const TovrinWebServiceRequest& request,
                                                                          std::string_view versionHeader,
                                                                          std::uint64_t highestMajorVersion,
                                                                          VersionWithoutNumber rule);
    // The 101 reply with "Upgrade", "Connection", the accept value, the protocol and the hub's version.
    static std::shared_ptr<TovrinWebServiceResponse> upgradeResponse(const Handshake& handshake, std::string_view versionHeader,
                                                                      std::string_view version);
};
