#pragma once
// PMP: the hub's NAT-PMP client (RFC 6886). It owns one UDP socket (port 5350), sends the three
// requests a mapping request needs to port 5351 of the default gateway, and posts every decoded
// reply of the gateway on the default notification centre (no object). It remembers nothing it
// sent: retransmission, time-outs and matching replies to requests are the mapping request's.
//
//   PMP pmp;
//   pmp.startPMPListener();                          // on the thread whose run loop reads replies
//   pmp.addPortMapping(20443, 20443, PMP::typeTCP, 3600);
//   // -> "addMappingFinished" {"internalPort", "externalPort", "portType": "tcp", "lifetime"}
//
// Replies are judged alone: a datagram from anyone but the gateway, of another version, with an
// unknown opcode or of the wrong length is dropped with a log line and posts nothing. A mapping
// reply with external port and lifetime 0 answers a delete, any other an add.
//
// The gateway is looked up in the routing table on first use and kept; "0.0.0.0" (no default
// route) is not kept, and forgetGatewayIPAddress() drops the held one, so that a hub that started
// before its network, or whose network changed, finds its gateway again.
//
// Threads: one thread, the one that started the listener (its run loop reads and posts).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

inline constexpr const char* PMPDetermineExternalIPFinishedNotification = "determineExternalIPFinished";
inline constexpr const char* PMPDetermineExternalIPFailedNotification = "determineExternalIPFailed";
inline constexpr const char* PMPAddMappingFinishedNotification = "addMappingFinished";
inline constexpr const char* PMPAddMappingFailedNotification = "addMappingFailed";
inline constexpr const char* PMPDeleteMappingFinishedNotification = "deleteMappingFinished";
inline constexpr const char* PMPDeleteMappingFailedNotification = "deleteMappingFailed";

class PMP {
public:
    static constexpr std::uint16_t clientPort = 5350;
    static constexpr std::uint16_t gatewayPort = 5351;
    static constexpr int typeUDP = 1;
    static constexpr int typeTCP = 2;
    static constexpr std::size_t maximumDatagramLength = 8192;

    PMP();
    ~PMP();
    PMP(const PMP&) = delete;
    PMP& operator=(const PMP&) = delete;

    // --- Listener ---
    void startPMPListener();  // does nothing when it runs already
    bool stopPMPListener();   // false when it did not run
    bool isListening() const { return listener_ != nullptr; }

    // --- Requests: false when there is no socket or the datagram did not go out whole ---
    bool queryExternalIP();
    bool addPortMapping(std::uint16_t internalPort, std::uint16_t suggestedExternalPort, int type, double lifetime);
    bool deletePortMapping(std::uint16_t internalPort, int type);
    bool pmpSend(const Bytes& datagram, const std::optional<std::string>& address);

    // --- Gateway ---
    std::optional<std::string> gatewayIPAddress();
    void setGatewayIPAddress(std::optional<std::string> address) { gatewayIPAddress_ = std::move(address); }
    void forgetGatewayIPAddress() { gatewayIPAddress_.reset(); }

    // --- Receiving ---
    void pmpReceiveData(const Bytes& datagram, const std::string& senderAddress);
    void pmpReceiveExternalIPResponse(const Bytes& datagram);
    void pmpReceiveMappingResponse(const Bytes& datagram);

private:
    struct Listener;
    std::shared_ptr<Listener> listener_;
    std::optional<std::string> gatewayIPAddress_;
};
