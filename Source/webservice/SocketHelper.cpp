/*
 * Asks the system for the far end of a connected socket and writes it as IPv4 address and port,
 * giving up with nothing at the first step that fails.
 */
#include "webservice/SocketHelper.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "net/TovrinNetwork.h"
#include "platform/Format.h"

std::optional<std::string> SocketHelper::peerAddressStringFromSocket(int socket) {
    if (socket < 0) return std::nullopt;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;

    std::uint32_t address = 0;  // network byte order
    std::uint16_t port = 0;     // network byte order
    if (peer.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
        address = v4.sin_addr.s_addr;
        port = v4.sin_port;
    } else if (peer.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
        if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return std::nullopt;
        // A mapped address carries its IPv4 address in the last 4 of its 16 bytes, already in
        // network byte order, so the copy has the same form as s_addr above.
        std::memcpy(&address, v6.sin6_addr.s6_addr + 12, sizeof address);
        port = v6.sin6_port;
    } else {
        return std::nullopt;
    }
    const auto text = TovrinNetwork::addressString(address);
    if (!text) return std::nullopt;
    return stringWithFormat("%@:%u", *text, static_cast<unsigned>(ntohs(port)));
}
