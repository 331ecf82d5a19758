#pragma once
// SocketHelper: stateless socket utilities of the local web service, callable from any thread.
// Everything is IPv4 (an IPv4-mapped IPv6 peer counts as IPv4).
//
// Is a host on the home network?
//   SocketHelper::hostIPAddressIsOnLocalNetwork("192.168.1.77")   true when the primary interface's
//       network holds it; always for "127.0.0.1" and 169.254.x.y; never for "", junk or
//       255.255.255.255, nor for anything else while the hub has no primary interface.
//   SocketHelper::hostIsOnLocalNetwork("nas.local")   a dotted address goes to the test above, a
//       name is resolved (this may block) and tested by its addresses.
//
// The listening socket
//   int fd = SocketHelper::tcpSocketForListening(&error);              // SO_REUSEADDR, close-on-exec
//   sockaddr_in address; SocketHelper::configureSockAddr(address, INADDR_ANY, 47147);
//   SocketHelper::bindSocket(fd, address, 32, &error);                 // closes fd on failure
//   SO_REUSEPORT is never set: on Linux it would let another process share the hub's port.
//
// Address texts of a connected socket
//   peerIPAddressStringFromSocket(fd) -> "192.168.1.20"
//   peerAddressStringFromSocket(fd)   -> "192.168.1.20:51234"
//   hostAddressStringFromSocket(fd)   -> "0.0.0.0:47147" (the local end)
//   Nothing for a descriptor that is not a socket, a negative one, or a peer that is not IPv4.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"

struct sockaddr_in;

class SocketHelper {
public:
    static constexpr const char* errorDomain = "NSPOSIXErrorDomain";

    static bool isValidIPAddress(std::string_view text);
    static bool hostIsOnLocalNetwork(std::string_view host);
    static bool hostIPAddressIsOnLocalNetwork(std::string_view address);
    static bool hostNameIsOnLocalNetwork(std::string_view hostName);

    // `address` and `port` in host byte order; 0 is any address.
    static void configureSockAddr(sockaddr_in& socketAddress, std::uint32_t address, std::uint16_t port);
    static int tcpSocketForListening(Error* error);
    static bool bindSocket(int socket, const sockaddr_in& address, int backlog, Error* error);

    // "a.b.c.d" or "a.b.c.d:port"; empty for no address.
    static std::string addressStringFromSockAddr(const sockaddr_in* address, bool includePort);
    static std::optional<std::string> peerIPAddressStringFromSocket(int socket);
    static std::optional<std::string> peerAddressStringFromSocket(int socket);
    static std::optional<std::string> hostAddressStringFromSocket(int socket);
};
