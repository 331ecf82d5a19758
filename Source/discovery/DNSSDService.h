#pragma once
// DNSSDService: announces a service over multicast DNS with prepared messages (DNSSDServicePacket):
// a start-up burst, then a periodic message, and good-byes when stopped.
//
//   DNSSDService service(delegate);             // on the run loop of this thread
//   service.setStartupPacket(startup);          // sent twice at once, at 0.25 s and at 0.5 s
//   service.setBroadcastPacket(broadcast);      // required; at 0.75 s, then every 2 s
//   service.setShutdownPacket(goodbye);         // sent 6 times by stop()
//   service.publish();
//   ...
//   service.stop();
//
// The socket is IPv4 UDP, bound to `port` (5353) on any address with address and port reuse, and
// sends to `address` (224.0.0.251). Its multicasts leave by the hub's chosen interface (as the
// discovery sockets' do) with the IP TTL of 255 that RFC 6762 asks of every multicast DNS message;
// no group is joined, as it only speaks.
//
// The start-up counter is never reset: a service published again after stop() goes straight to its
// periodic message. Everything runs on the run loop that was current when the service was made;
// publish() and stop() are called there, and the delegate is called there.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "discovery/DNSSDServicePacket.h"
#include "platform/Error.h"

class DNSSDService;
class RunLoop;
class Timer;

class DNSSDServiceDelegate {
public:
    virtual ~DNSSDServiceDelegate() = default;
    virtual void dnssdServiceDidPublish(DNSSDService&) {}
    virtual void dnssdServiceDidNotPublishWithError(DNSSDService&, const Error&) {}
    virtual void dnssdServiceSendError(DNSSDService&) {}
    virtual void dnssdServiceDidStop(DNSSDService&) {}
};

inline constexpr const char* DNSSDErrorDomain = "DNSSDErrorDomain";

enum DNSSDErrorCode : std::int64_t {
    DNSSDErrorNoBroadcastPacket = 1,
    DNSSDErrorSocketCreation = 2,
    DNSSDErrorSocketOption = 3,
    DNSSDErrorBind = 4,
};

class DNSSDService {
public:
    static constexpr double startupInterval = 0.25;
    static constexpr double broadcastInterval = 2.0;
    static constexpr std::uint32_t startupRounds = 3;
    static constexpr int shutdownRepeats = 6;
    static constexpr std::uint8_t multicastTTL = 255;

    explicit DNSSDService(DNSSDServiceDelegate& delegate);
    ~DNSSDService();  // stops the timers and closes the socket, without good-byes
    DNSSDService(const DNSSDService&) = delete;
    DNSSDService& operator=(const DNSSDService&) = delete;

    void publish();  // nothing while it runs or is about to
    void stop();

    // The steps of publish(), callable on their own.
    void servicePublish();
    bool openBroadcastSocket();
    void sendStartupPacket();
    void sendBroadcastPacket();
    void sendShutdownPacket();
    void serviceStartupTimerFired();
    void serviceBroadcastTimerFired();

    int sockHandle() const;  // -1 while no socket is open
    std::uint32_t startupCounter() const { return startupCounter_; }
    const std::string& address() const { return address_; }
    void setAddress(std::string address) { address_ = std::move(address); }
    std::uint16_t port() const { return port_; }
    void setPort(std::uint16_t port) { port_ = port; }
    const std::shared_ptr<DNSSDServicePacket>& startupPacket() const { return startupPacket_; }
    void setStartupPacket(std::shared_ptr<DNSSDServicePacket> packet) { startupPacket_ = std::move(packet); }
    const std::shared_ptr<DNSSDServicePacket>& broadcastPacket() const { return broadcastPacket_; }
    void setBroadcastPacket(std::shared_ptr<DNSSDServicePacket> packet) { broadcastPacket_ = std::move(packet); }
    const std::shared_ptr<DNSSDServicePacket>& shutdownPacket() const { return shutdownPacket_; }
    void setShutdownPacket(std::shared_ptr<DNSSDServicePacket> packet) { shutdownPacket_ = std::move(packet); }
    std::shared_ptr<Timer> serviceTimer() const { return serviceTimer_; }

private:
    void performSoon(void (DNSSDService::*step)());
    void send(const std::shared_ptr<DNSSDServicePacket>& packet);
    void closeSocket();
    void reportError(DNSSDErrorCode code);
    void cancelTimers();

    DNSSDServiceDelegate& delegate_;
    RunLoop& loop_;
    struct BroadcastSocket;  // behind Boost.Asio, in DNSSDService.cpp
    std::unique_ptr<BroadcastSocket> socket_;
    std::uint32_t startupCounter_ = 0;
    std::string address_;
    std::uint16_t port_ = 5353;
    std::shared_ptr<DNSSDServicePacket> startupPacket_;
    std::shared_ptr<DNSSDServicePacket> broadcastPacket_;
    std::shared_ptr<DNSSDServicePacket> shutdownPacket_;
    std::shared_ptr<Timer> serviceTimer_;
    bool publishPending_ = false;
    std::vector<std::shared_ptr<Timer>> pendingPerforms_;  // zero-delay steps, cancelled by stop()
};
