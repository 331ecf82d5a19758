/*
 * Runs a multicast UDP socket on the current run loop's I/O context. Opening makes the socket,
 * ties it to an interface and group, binds it and starts a receive; each completed receive hands a
 * datagram to the handler and starts the next. The socket, handler and buffer live in a shared
 * Receiver, so a completion that arrives after the owner has gone can detect this and stop.
 */
#include "discovery/SSDPSocket.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "net/UDPSocket.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopAsio.h"

using boost::asio::ip::udp;

// Pending receives hold only a weak reference, so they do not keep the Receiver alive once its
// SSDPSocket is destroyed.
struct SSDPSocket::Receiver : std::enable_shared_from_this<SSDPSocket::Receiver> {
    Receiver(boost::asio::io_context& io, Handler handler) : socket(io), handler(std::move(handler)) {}

    // One receive is outstanding at a time, because each writes into the same buffer and peer.
    void arm() {
        socket.async_receive_from(boost::asio::buffer(buffer), peer,
                                  [weak = weak_from_this()](const boost::system::error_code& error, std::size_t length) {
                                      const std::shared_ptr<Receiver> self = weak.lock();
                                      // The open check catches a receive that had already
                                      // completed successfully when close was called, and so does
                                      // not report operation_aborted.
                                      if (!self || error == boost::asio::error::operation_aborted || !self->socket.is_open()) return;
                                      // Errors and empty datagrams are dropped and receiving goes
                                      // on. The IPv4 test must come first, since to_v4 throws for
                                      // other addresses.
                                      if (!error && length > 0 && self->peer.address().is_v4()) self->deliver(length);
                                      // Tested again because the handler may have closed the
                                      // socket during deliver.
                                      if (self->socket.is_open()) self->arm();
                                  });
    }

    void deliver(std::size_t length) {
        // The bytes are copied out, so the datagram does not depend on the buffer that the next
        // receive overwrites.
        Datagram datagram{Bytes(buffer.begin(), buffer.begin() + length), peer.address().to_v4().to_string(), peer.port()};
        // The handler may close this socket; it stays alive until the call returns.
        const std::shared_ptr<Receiver> keep = shared_from_this();
        runCatchingEscapes("SSDPSocket receive", [&] { handler(datagram); });
    }

    udp::socket socket;
    Handler handler;
    std::array<std::uint8_t, receiveBufferLength> buffer{};
    udp::endpoint peer;
};

namespace {

// Ties the descriptor to the chosen interface: group membership, outgoing multicasts and every
// other datagram. Without a chosen interface the kernel decides, as it does for the sync socket.
void useChosenInterface(int fd, const char* group) {
    // An interface index of 0 leaves the choice to the kernel. It stays 0 when no interface is
    // chosen, and also when if_nametoindex does not know the name.
    ip_mreqn membership{};
    inet_pton(AF_INET, group, &membership.imr_multiaddr);
    membership.imr_address.s_addr = htonl(INADDR_ANY);
    const std::optional<std::string> chosen = TovrinNetwork::getPrimaryInterface();
    if (chosen) membership.imr_ifindex = static_cast<int>(if_nametoindex(chosen->c_str()));
    // A non-zero index implies that a name was chosen, so dereferencing it below is valid.
    if (membership.imr_ifindex != 0) {
        ip_mreqn outgoing{};
        outgoing.imr_ifindex = membership.imr_ifindex;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing));
        // IP_MULTICAST_IF steers only outgoing multicasts; this option covers the remaining
        // traffic. A refusal is logged and set-up continues.
        if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, chosen->c_str(), static_cast<socklen_t>(chosen->size())) != 0) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "SSDPSocket: cannot tie the socket to %@: %s", *chosen, std::strerror(errno));
        }
    }
    // The second attempt is made only if a particular interface was asked for, as otherwise it
    // would repeat the same call.
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0 && membership.imr_ifindex != 0) {
        // An interface that takes no multicast group (loopback alone): the kernel chooses.
        membership.imr_ifindex = 0;
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership));
    }
}

}  // namespace

// Must be called where a run loop is current. A null result leaves *bindError at 0, so callers
// must test the pointer as well as the error.
std::unique_ptr<SSDPSocket> SSDPSocket::open(std::uint16_t port, const char* group, Handler handler, int* bindError) {
    *bindError = 0;
    auto receiver = std::make_shared<Receiver>(ioContextOf(*RunLoop::current()), std::move(handler));
    // Binding is left out here so that the interface is set first and a taken port can be reported
    // without losing the socket.
    if (const UDPSocketFailure failure = openUDPSocket(receiver->socket, {.port = port, .binds = false})) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDiscovery, "SSDPSocket: cannot make a socket for port %d: %@ failed: %@",
                         static_cast<int>(port), std::string(failure.step), failure.error.message());
        return nullptr;
    }
    useChosenInterface(receiver->socket.native_handle(), group);
    // A port another program holds is reported and the socket kept: it still sends.
    boost::system::error_code error;
    // Bound to the wildcard address because on Linux a socket bound to one unicast address does
    // not receive group datagrams.
    receiver->socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), port), error);
    if (error) *bindError = error.value();
    // Also armed after a failed bind: the first send gives the socket a local port, and replies to
    // that port arrive through this receive.
    receiver->arm();
    return std::unique_ptr<SSDPSocket>(new SSDPSocket(std::move(receiver)));
}

SSDPSocket::SSDPSocket(std::shared_ptr<Receiver> receiver) : receiver_(std::move(receiver)) {}

SSDPSocket::~SSDPSocket() { close(); }

// May be called repeatedly, as the destructor does after an explicit close. The pending receive
// ends with operation_aborted.
void SSDPSocket::close() {
    boost::system::error_code ignored;
    receiver_->socket.close(ignored);
}

// Returns 0 for a closed socket.
std::uint16_t SSDPSocket::localPort() const {
    boost::system::error_code error;
    const udp::endpoint local = receiver_->socket.local_endpoint(error);
    return error ? 0 : local.port();
}

// Host names are not looked up: text that is not an IPv4 address fails before anything is sent.
bool SSDPSocket::sendTo(std::string_view bytes, const std::string& address, std::uint16_t port) {
    boost::system::error_code error;
    const auto target = boost::asio::ip::make_address_v4(address, error);
    if (error || !receiver_->socket.is_open()) return false;
    receiver_->socket.send_to(boost::asio::buffer(bytes.data(), bytes.size()), udp::endpoint(target, port), 0, error);
    return !error;
}
