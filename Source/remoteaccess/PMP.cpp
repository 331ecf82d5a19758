// PMP: the NAT-PMP socket, its requests and the decoding of the gateway's replies.

#include "remoteaccess/PMP.h"

#include <array>
#include <cmath>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/ip/udp.hpp>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "net/UDPSocket.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopAsio.h"
#include "remoteaccess/NATHelper.h"

using boost::asio::ip::udp;

// The socket with its receive buffer, held by shared pointer so that a pending handler can tell
// whether it still exists. The owner pointer is cleared by stopPMPListener, after which nothing
// more is delivered.
struct PMP::Listener : std::enable_shared_from_this<PMP::Listener> {
    Listener(boost::asio::io_context& io, PMP& owner) : socket(io), owner(&owner) {}

    // Starts one receive. Only one may be pending at a time, because buffer and peer are reused;
    // the handler arms the next after the datagram has been dealt with. The weak capture keeps a
    // pending receive from prolonging the listener's life.
    void arm() {
        socket.async_receive_from(boost::asio::buffer(buffer), peer,
                                  [weak = weak_from_this()](const boost::system::error_code& error, std::size_t length) {
                                      // The lock holds the listener until the handler ends, so an
                                      // observer may stop or destroy the PMP during delivery
                                      // without freeing the object whose code is running.
                                      const std::shared_ptr<Listener> self = weak.lock();
                                      // Closing the socket ends the pending receive with
                                      // operation_aborted. A receive that had already completed
                                      // may still arrive afterwards without an error, which is
                                      // what the is_open test catches.
                                      if (!self || error == boost::asio::error::operation_aborted || !self->socket.is_open()) return;
                                      // Other errors and empty datagrams are skipped, but the next
                                      // receive is still armed, so one failed read does not end
                                      // the listening.
                                      if (!error && length > 0) self->deliver(length);
                                      // Tested again because the delivery posts notifications, and
                                      // an observer may have called stopPMPListener in the
                                      // meantime.
                                      if (self->socket.is_open() && self->owner) self->arm();
                                  });
    }

    void deliver(std::size_t length) {
        const std::string address = peer.address().to_string();
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "PMP: addr:%@ srcport:%d len:%d", address, static_cast<int>(peer.port()),
                         static_cast<int>(length));
        if (!owner) return;
        // An exception that left this call would skip the arm() after it and leave the socket
        // unread. The copy is cut to the received length, which the decoders' size checks depend
        // on.
        runCatchingEscapes("PMP pmpReceive", [&] { owner->pmpReceiveData(Bytes(buffer.begin(), buffer.begin() + length), address); });
    }

    udp::socket socket;
    PMP* owner;
    std::array<std::uint8_t, maximumDatagramLength> buffer{};
    udp::endpoint peer;
};

namespace {

// Writes the high byte first whatever the host's byte order: 20443 (0x4FDB) becomes 4F DB. The
// caller must make sure that offset + 1 lies inside the buffer.
void putUInt16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value >> 8);
    bytes[offset + 1] = static_cast<std::uint8_t>(value);
}

void putUInt32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    putUInt16(bytes, offset, static_cast<std::uint16_t>(value >> 16));
    putUInt16(bytes, offset + 2, static_cast<std::uint16_t>(value));
}

// No bounds check here: the decoders compare the datagram's size before they read.
std::uint16_t readUInt16(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

// The upper half is widened to unsigned before the shift. Left as a 16-bit value it would be
// promoted to int, and 0x8000 or more would overflow into the sign bit.
std::uint32_t readUInt32(const Bytes& bytes, std::size_t offset) {
    return (static_cast<std::uint32_t>(readUInt16(bytes, offset)) << 16) | readUInt16(bytes, offset + 2);
}

// Builds the 12-byte mapping request: version 0, opcode, two reserved zero bytes, both ports,
// lifetime. TCP 20443 to 20443 for 3600 seconds gives 00 02 00 00 4F DB 4F DB 00 00 0E 10.
Bytes mappingRequest(std::uint16_t internalPort, std::uint16_t externalPort, int type, std::uint32_t lifetime) {
    Bytes request(12, 0);
    // Callers must pass one of the two type constants; another value leaves opcode 0, which is the
    // external address request.
    request[1] = type == PMP::typeUDP ? 1 : type == PMP::typeTCP ? 2 : 0;
    putUInt16(request, 4, internalPort);
    putUInt16(request, 6, externalPort);
    putUInt32(request, 8, lifetime);
    return request;
}

}  // namespace

PMP::PMP() = default;

PMP::~PMP() { stopPMPListener(); }

// The socket is bound to the run loop of the calling thread, so replies are read there. When the
// bind fails, listener_ stays null: the requests return false and a later start tries again.
void PMP::startPMPListener() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "PMP: startPMPListener");
    if (listener_) return;
    // The socket as the protocol wants it: port 5350 on every address, shared.
    auto listener = std::make_shared<Listener>(ioContextOf(*RunLoop::current()), *this);
    if (const UDPSocketFailure failure = openUDPSocket(listener->socket, {.port = PMP::clientPort})) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPortMapping, "PMP: cannot bind UDP port %d: %@", static_cast<int>(PMP::clientPort),
                         failure.error.message());
        return;
    }
    listener_ = listener;
    listener_->arm();
}

bool PMP::stopPMPListener() {
    if (!listener_) return false;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "PMP: stopPMPListener");
    // Cleared before the close, because a handler that has locked the listener can outlive the
    // reset below and must not reach this object any more.
    listener_->owner = nullptr;
    boost::system::error_code ignored;
    // The overload with an error code does not throw, which matters since the destructor comes
    // through here.
    listener_->socket.close(ignored);
    listener_.reset();
    return true;
}

// Version 0 and opcode 0 form the whole request. True means only that the datagram was sent; the
// address arrives later as a notification.
bool PMP::queryExternalIP() {
    if (!listener_) return false;
    return pmpSend(Bytes{0, 0}, gatewayIPAddress());
}

bool PMP::addPortMapping(std::uint16_t internalPort, std::uint16_t suggestedExternalPort, int type, double lifetime) {
    if (!listener_) return false;
    // Converting a double outside the 32-bit range would be undefined, so the value is clamped
    // first: 3600.9 becomes 3600, 1e10 becomes 4294967295, and negative, infinite or NaN lifetimes
    // become 0.
    const double whole = std::isfinite(lifetime) && lifetime > 0 ? std::min(std::trunc(lifetime), 4294967295.0) : 0.0;
    return pmpSend(mappingRequest(internalPort, suggestedExternalPort, type, static_cast<std::uint32_t>(whole)), gatewayIPAddress());
}

// External port 0 with lifetime 0 is the protocol's form of a delete. pmpReceiveMappingResponse
// recognises the answer by the same two zeros.
bool PMP::deletePortMapping(std::uint16_t internalPort, int type) {
    if (!listener_) return false;
    return pmpSend(mappingRequest(internalPort, 0, type, 0), gatewayIPAddress());
}

bool PMP::pmpSend(const Bytes& datagram, const std::optional<std::string>& address) {
    if (!listener_ || datagram.empty() || !address) return false;
    boost::system::error_code error;
    // Takes dotted IPv4 text only; anything else yields false instead of an exception.
    const auto target = boost::asio::ip::make_address_v4(*address, error);
    if (error) return false;
    // Sent from the listener's own socket, so the gateway answers to the port that is being read.
    const std::size_t sent = listener_->socket.send_to(boost::asio::buffer(datagram), udp::endpoint(target, gatewayPort), 0, error);
    if (error || sent != datagram.size()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "PMP: pmpSend: failed to send (2) - %ld",
                         error ? static_cast<long>(-1) : static_cast<long>(sent));
        return false;
    }
    return true;
}

std::optional<std::string> PMP::gatewayIPAddress() {
    // A held address, looked up or set from outside, is used without consulting the routing table
    // until it is forgotten.
    if (gatewayIPAddress_) return gatewayIPAddress_;
    const std::optional<std::string> interface = TovrinNetwork::getPrimaryInterface();
    std::uint32_t address = 0;
    Error error;
    if (!interface || !NATHelper::gatewayAddressForInterface(*interface, &address, &error)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPortMapping, "NAT: Error %@ determining gateway address for interface: %@",
                         error.description.empty() ? std::string("(null)") : error.text(), interface.value_or("(null)"));
        return std::nullopt;
    }
    const std::optional<std::string> text = TovrinNetwork::addressString(address);
    // Without a default route there is nobody to ask; the next request looks again.
    if (address == 0 || !text) return text;
    gatewayIPAddress_ = text;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "NAT: Determined gateway IP address: %@", *text);
    return gatewayIPAddress_;
}

void PMP::pmpReceiveData(const Bytes& datagram, const std::string& senderAddress) {
    if (datagram.empty()) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "PMP: pmpReceive from %@: %@", senderAddress, Value(datagram));
    const std::optional<std::string> gateway = gatewayIPAddress();
    // A plain text comparison, so an address given to setGatewayIPAddress must be in the same
    // dotted form as the sender's.
    if (!gateway || senderAddress != *gateway) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping,
                         "PMP: Ignoring PMP response from device other than the gateway. senderAddress=%@, gateway=%@", senderAddress,
                         gateway.value_or("(null)"));
        return;
    }
    if (datagram.size() <= 2) return;
    if (datagram[0] != 0) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "PMP: Ignoring PMP response with version %d", static_cast<int>(datagram[0]));
        return;
    }
    const int opcode = datagram[1];
    // A reply carries the request's opcode plus 128: 129 answers a UDP mapping, 130 a TCP one, 128
    // the address query.
    if (opcode == 129 || opcode == 130) {
        pmpReceiveMappingResponse(datagram);
    } else if (opcode == 128) {
        pmpReceiveExternalIPResponse(datagram);
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "PMP: Ignoring PMP message with op %d", opcode);
    }
}

void PMP::pmpReceiveExternalIPResponse(const Bytes& datagram) {
    if (datagram.size() != 12) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping,
                         "PMP: Expected response length of 12 bytes for determining external IP. Received %lu bytes",
                         static_cast<unsigned long>(datagram.size()));
        return;
    }
    const int result = readUInt16(datagram, 2);
    if (result != 0) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "PMP: Determining external IP failed with result code: %d", result);
        const Error error = NATHelper::pmpErrorWithResultCode(result, "PMP failed to determine external IP");
        NotificationCenter::defaultCenter().postNotificationName(PMPDetermineExternalIPFailedNotification, {},
                                                                 Dictionary::make({{"error", NATHelper::valueWithError(error)}}));
        return;
    }
    // readUInt32 yields host order while addressString takes network order, so the bytes are
    // turned back. Without this the address would read reversed on a little-endian machine.
    const std::uint32_t address = htonl(readUInt32(datagram, 8));
    const std::string text = TovrinNetwork::addressString(address).value_or(std::string());
    NotificationCenter::defaultCenter().postNotificationName(PMPDetermineExternalIPFinishedNotification, {},
                                                             Dictionary::make({{"externalIP", text}}));
}

void PMP::pmpReceiveMappingResponse(const Bytes& datagram) {
    // With exactly 16 bytes the reads below, the last ending at byte 15, stay inside the datagram.
    if (datagram.size() != 16) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping,
                         "PMP: Expected response length of 16 bytes for mapping response. Received %lu bytes",
                         static_cast<unsigned long>(datagram.size()));
        return;
    }
    const int opcode = datagram[1];
    const int result = readUInt16(datagram, 2);
    const std::uint16_t internalPort = readUInt16(datagram, 8);
    const std::uint16_t externalPort = readUInt16(datagram, 10);
    const std::uint32_t lifetime = readUInt32(datagram, 12);
    const char* portType = opcode == 129 ? "udp" : opcode == 130 ? "tcp" : "";
    MutableDictionary userInfo = MutableDictionary::make({{"internalPort", internalPort}, {"portType", portType}});
    // External port 30001 with lifetime 3600 counts as an add, 0 with 0 as a delete. The result
    // code plays no part, so a failure is sorted by the same two fields.
    const bool answersAdd = externalPort != 0 || lifetime != 0;
    // Delete notifications carry neither key, so observers must not expect them there.
    if (answersAdd) {
        userInfo.setObject(externalPort, "externalPort");
        userInfo.setObject(lifetime, "lifetime");
    }
    const char* name = answersAdd ? PMPAddMappingFinishedNotification : PMPDeleteMappingFinishedNotification;
    // The error joins the port and protocol already collected, which lets an observer match a
    // failure to its request as well.
    if (result != 0) {
        const Error error = NATHelper::pmpErrorWithResultCode(
            result, answersAdd ? "PMP failed to add port mapping" : "PMP failed to delete port mapping");
        userInfo.setObject(NATHelper::valueWithError(error), "error");
        name = answersAdd ? PMPAddMappingFailedNotification : PMPDeleteMappingFailedNotification;
    }
    NotificationCenter::defaultCenter().postNotificationName(name, {}, userInfo.copy());
}
