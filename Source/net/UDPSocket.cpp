/*
 * Opens an IPv4 UDP socket in a fixed order: open, socket options, non-blocking mode, then bind.
 * The first failure is recorded in one UDPSocketFailure and the steps after it are skipped. A
 * failed socket is closed again before the failure is returned.
 */
#include "net/UDPSocket.h"

#include <sys/socket.h>

#include <boost/asio/ip/multicast.hpp>

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Does nothing once a step has failed, so calls can follow one another without a check between
// them, and failure keeps the first failed step with its error.
template <class Option>
bool setOption(udp::socket& socket, const Option& option, const char* step, UDPSocketFailure& failure) {
    if (failure) return false;
    socket.set_option(option, failure.error);
    if (failure.error) failure.step = step;
    return !failure;
}

}  // namespace

UDPSocketFailure openUDPSocket(udp::socket& socket, const UDPSocketOptions& options) {
    UDPSocketFailure failure;
    socket.open(udp::v4(), failure.error);
    if (failure.error) {
        failure.step = "socket";
        return failure;
    }
    // Both come before bind, because the kernel looks at them when the port is claimed.
    if (options.sharesPort) {
        setOption(socket, asio::socket_base::reuse_address(true), "SO_REUSEADDR", failure);
        setOption(socket, ReusePort(true), "SO_REUSEPORT", failure);
    }
    if (options.broadcast) setOption(socket, asio::socket_base::broadcast(true), "SO_BROADCAST", failure);
    // A node must not hear its own multicasts.
    if (!options.hearsOwnMulticasts) setOption(socket, asio::ip::multicast::enable_loopback(false), "IP_MULTICAST_LOOP", failure);
    if (options.multicastTTL) setOption(socket, asio::ip::multicast::hops(*options.multicastTTL), "IP_MULTICAST_TTL", failure);
    if (!failure) {
        socket.non_blocking(true, failure.error);
        if (failure.error) failure.step = "O_NONBLOCK";
    }
    if (!failure && options.binds) {
        socket.bind(udp::endpoint(asio::ip::address_v4::any(), options.port), failure.error);
        if (failure.error) failure.step = "bind";
    }
    if (failure) {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    return failure;
}
