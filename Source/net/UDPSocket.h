#pragma once
// Opening a UDP socket of the hub's protocols through Boost.Asio, with the options they share:
//
//   boost::asio::ip::udp::socket socket(ioContextOf(*RunLoop::current()));
//   const UDPSocketFailure failure = openUDPSocket(socket, {.port = 5350});
//   if (failure) ...failure.step ("bind", "SO_REUSEPORT", ...) and failure.error...
//
// The socket is IPv4 and non-blocking, shares its port with the other programs of the host that
// speak the protocol (SO_REUSEADDR and SO_REUSEPORT, where the options ask for it), does not hear
// its own multicasts (unless asked), and is bound to the port on every address. A failed step closes it again.
// Group memberships by interface index, which Boost.Asio does not offer for IPv4, are set on
// socket.native_handle() by the protocol.

#include <cstdint>
#include <optional>

#include <boost/asio/ip/udp.hpp>

struct UDPSocketOptions {
    std::uint16_t port = 0;
    bool sharesPort = true;          // SO_REUSEADDR and SO_REUSEPORT
    bool broadcast = false;          // SO_BROADCAST
    std::optional<int> multicastTTL = std::nullopt;  // IP_MULTICAST_TTL
    bool binds = true;               // false: the protocol binds it itself, after its own options
    bool hearsOwnMulticasts = false;  // IP_MULTICAST_LOOP as the kernel sets it
};

struct UDPSocketFailure {
    const char* step = nullptr;  // the option or call that failed; none on success
    boost::system::error_code error;
    explicit operator bool() const { return step != nullptr; }
};

UDPSocketFailure openUDPSocket(boost::asio::ip::udp::socket& socket, const UDPSocketOptions& options);
