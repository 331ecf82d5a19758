/*
 * Tests whether hosts are on the local network, opens and binds listening sockets, and turns
 * socket addresses into text. A host given as an address is compared with the link-local and
 * primary networks under their netmasks; a name is resolved first and each result goes through
 * that same test until one matches. The socket functions report failures through Error and close
 * the descriptor they were working on. Addresses stay in network byte order throughout, and ports
 * are converted only when stored or printed.
 */
#include "net/SocketHelper.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/TovrinNetwork.h"
#include "platform/Format.h"

namespace {

// The IPv4 address and port of a socket address, both in network byte order.
bool ipv4OfSocketAddress(const sockaddr_storage& storage, std::uint32_t* address, std::uint16_t* port) {
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        *address = v4.sin_addr.s_addr;
        *port = v4.sin_port;
        return true;
    }
    if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        // A mapped address has ten zero bytes, two 0xFF bytes and then the four IPv4 bytes, hence
        // the offset of 12 below. Other IPv6 addresses are refused and leave the outputs
        // untouched.
        if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return false;
        std::memcpy(address, v6.sin6_addr.s6_addr + 12, sizeof *address);
        *port = v6.sin6_port;
        return true;
    }
    return false;
}

enum class End { Peer, Local };

// Asks the kernel for one end of the socket. Sockets without a peer, descriptors that are not
// sockets and families without an IPv4 form all end in nullopt.
std::optional<std::string> addressTextOfSocket(int socket, End end, bool includePort) {
    if (socket < 0) return std::nullopt;
    // sockaddr_storage has room for every address family, so an IPv6 end is not cut short.
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* raw = reinterpret_cast<sockaddr*>(&storage);
    const int result = end == End::Peer ? getpeername(socket, raw, &length) : getsockname(socket, raw, &length);
    if (result != 0) return std::nullopt;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    if (!ipv4OfSocketAddress(storage, &address, &port)) return std::nullopt;
    const auto text = TovrinNetwork::addressString(address);
    if (!text) return std::nullopt;
    if (!includePort) return text;
    // The port arrives as the bytes C8 22 and ntohs makes 51234 of them on any host.
    return stringWithFormat("%@:%u", *text, static_cast<unsigned>(ntohs(port)));
}

// inet_addr's answer, with its error value told apart from 255.255.255.255 by refusing both.
std::optional<std::uint32_t> parsedAddress(std::string_view text) {
    // A string_view need not end in a null byte, which inet_addr relies on.
    const std::string copy(text);
    const in_addr_t address = inet_addr(copy.c_str());
    if (address == INADDR_NONE) return std::nullopt;
    return address;
}

// Returns false in every case, so a bool function can record the error and leave in one statement.
bool setError(Error* error, int errnoValue, const char* description) {
    Error::set(error, SocketHelper::errorDomain, errnoValue, description);
    return false;
}

}  // namespace

bool SocketHelper::isValidIPAddress(std::string_view text) {
    if (text.empty()) return false;
    const std::string copy(text);
    in_addr address{};
    return inet_aton(copy.c_str(), &address) != 0;
}

bool SocketHelper::hostIsOnLocalNetwork(std::string_view host) {
    if (host.empty()) return false;
    // Literal addresses take this path so that they never reach the resolver.
    if (isValidIPAddress(host)) return hostIPAddressIsOnLocalNetwork(host);
    return hostNameIsOnLocalNetwork(host);
}

bool SocketHelper::hostIPAddressIsOnLocalNetwork(std::string_view text) {
    if (text.empty()) return false;
    if (text == "127.0.0.1") return true;
    const auto address = parsedAddress(text);
    if (!address) return false;
    const auto linkLocalMask = parsedAddress(TovrinNetwork::getLinkLocalNetmaskAddress());
    const auto linkLocalNetwork = parsedAddress(TovrinNetwork::getLinkLocalNetworkAddress());
    // Tested before the primary network, so a link-local host is recognised even when there is no
    // primary interface.
    if (linkLocalMask && linkLocalNetwork && (*address & *linkLocalMask) == *linkLocalNetwork) return true;

    const auto network = TovrinNetwork::getPrimaryIPv4Network();
    if (!network) return false;
    return (*address & network->netmask) == (network->address & network->netmask);
}

// A name counts when it resolves to an address reached directly, without a gateway: one on the
// primary network (or link-local, or this machine).
bool SocketHelper::hostNameIsOnLocalNetwork(std::string_view hostName) {
    if (hostName.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    const std::string name(hostName);
    if (getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0 || !results) return false;
    bool local = false;
    // One local address is enough, and the loop stops there. It leaves only through its condition,
    // so the result list is always freed below.
    for (const addrinfo* entry = results; entry && !local; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || !entry->ai_addr) continue;
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
        if (const auto text = TovrinNetwork::addressString(v4->sin_addr.s_addr)) local = hostIPAddressIsOnLocalNetwork(*text);
    }
    freeaddrinfo(results);
    return local;
}

void SocketHelper::configureSockAddr(sockaddr_in& socketAddress, std::uint32_t address, std::uint16_t port) {
    // Clears the sin_zero padding along with the fields. Port 47147 is then stored as the bytes B8
    // 2B.
    std::memset(&socketAddress, 0, sizeof socketAddress);
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = htonl(address);
}

// Returns a descriptor the caller owns, or -1 with the error set. The socket is not bound yet,
// which matters because SO_REUSEADDR must be set before bind; it lets a restarted service take its
// port while old connections are in TIME_WAIT.
int SocketHelper::tcpSocketForListening(Error* error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        setError(error, errno, "Failed to allocate socket");
        return -1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        // Saved first, since close may overwrite errno.
        const int saved = errno;
        ::close(fd);
        setError(error, saved, "Failed to set SO_REUSEADDR on socket");
        return -1;
    }
    return fd;
}

// Takes a descriptor from tcpSocketForListening(). After false it is already closed, and the
// caller must not use or close it again; after true it is listening and still the caller's.
bool SocketHelper::bindSocket(int socket, const sockaddr_in& address, int backlog, Error* error) {
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int saved = errno;
        ::close(socket);
        return setError(error, saved, "Failed to bind socket");
    }
    if (::listen(socket, backlog) != 0) {
        const int saved = errno;
        ::close(socket);
        return setError(error, saved, "Failed to put socket into listening state");
    }
    return true;
}

// A null address and one that cannot be put into text both give an empty string, unlike the socket
// variants below, which return nullopt.
std::string SocketHelper::addressStringFromSockAddr(const sockaddr_in* address, bool includePort) {
    if (!address) return "";
    const auto text = TovrinNetwork::addressString(address->sin_addr.s_addr);
    if (!text) return "";
    if (!includePort) return *text;
    return stringWithFormat("%@:%d", *text, static_cast<int>(ntohs(address->sin_port)));
}

std::optional<std::string> SocketHelper::peerIPAddressStringFromSocket(int socket) {
    return addressTextOfSocket(socket, End::Peer, false);
}

std::optional<std::string> SocketHelper::peerAddressStringFromSocket(int socket) {
    return addressTextOfSocket(socket, End::Peer, true);
}

// Needs no connected peer, so it also works on a listening socket.
std::optional<std::string> SocketHelper::hostAddressStringFromSocket(int socket) {
    return addressTextOfSocket(socket, End::Local, true);
}
