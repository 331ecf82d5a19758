#pragma once
// SSDPSocket: one UDP socket of the discovery browser, a member of an SSDP multicast group on the
// hub's chosen interface (TOVRIN_INTERFACE, or the default route's), delivering each datagram with
// its sender to a handler on the run loop that opened it.
//
//   int bindError = 0;
//   auto socket = SSDPSocket::open(1900, "239.255.255.250",
//                                  [](const SSDPSocket::Datagram& d) { ... }, &bindError);
//   socket->sendTo(bytes, "239.255.255.250", 1900);
//   socket->close();   // also when it goes; the handler never runs afterwards
//
// Set-up: address and port reuse, multicast loopback off (the hub never hears itself), non-blocking;
// multicasts leave by the chosen interface and the socket is tied to it, so that neither replies
// nor searches leave by another one. A bind that fails (the port taken) leaves the socket open and
// says so in *bindError (an errno), as the responder reports a port conflict and goes on.
// Datagrams longer than receiveBufferLength are cut.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Value.h"

class SSDPSocket {
public:
    static constexpr std::size_t receiveBufferLength = 4096;

    struct Datagram {
        Bytes bytes;
        std::string address;  // dotted IPv4
        std::uint16_t port = 0;
    };
    using Handler = std::function<void(const Datagram&)>;

    // Nothing (and a level-1 log line) when no socket could be made.
    static std::unique_ptr<SSDPSocket> open(std::uint16_t port, const char* group, Handler handler, int* bindError);
    ~SSDPSocket();
    SSDPSocket(const SSDPSocket&) = delete;
    SSDPSocket& operator=(const SSDPSocket&) = delete;

    void close();
    std::uint16_t localPort() const;
    // False when the address is not dotted IPv4 or the send failed.
    bool sendTo(std::string_view bytes, const std::string& address, std::uint16_t port);

private:
    struct Receiver;
    explicit SSDPSocket(std::shared_ptr<Receiver> receiver);
    std::shared_ptr<Receiver> receiver_;
};
