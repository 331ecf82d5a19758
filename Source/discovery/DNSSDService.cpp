/*
 * Drives the announcement as a chain of timers on one run loop. publish() queues servicePublish(),
 * which opens the socket and starts a repeating timer; after the start-up rounds that timer is
 * replaced by the slower broadcast timer. serviceTimer_ doubles as the running flag that publish()
 * and stop() test. The callbacks capture a bare this, so every timer has to be invalidated before
 * the object goes.
 */
#include "discovery/DNSSDService.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <boost/asio/ip/udp.hpp>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "net/UDPSocket.h"
#include "platform/RunLoop.h"
#include "platform/RunLoopAsio.h"
#include "platform/Timer.h"

using boost::asio::ip::udp;

struct DNSSDService::BroadcastSocket {
    explicit BroadcastSocket(boost::asio::io_context& io) : socket(io) {}
    udp::socket socket;
};

// Needs a current run loop on the calling thread, as the pointer is dereferenced at once.
DNSSDService::DNSSDService(DNSSDServiceDelegate& delegate)
    : delegate_(delegate), loop_(*RunLoop::current()), address_(TovrinNetwork::getMDNSAddress()) {}

DNSSDService::~DNSSDService() {
    cancelTimers();
    closeSocket();
}

// Runs a step from a zero-delay timer instead of inside the caller, so publish() returns before
// any delegate call. Spent timers are dropped here, which keeps the list from growing.
void DNSSDService::performSoon(void (DNSSDService::*step)()) {
    std::erase_if(pendingPerforms_, [](const std::shared_ptr<Timer>& timer) { return !timer->isValid(); });
    pendingPerforms_.push_back(Timer::scheduledTimer(loop_, 0, false, [this, step](Timer&) { (this->*step)(); }));
}

void DNSSDService::cancelTimers() {
    for (const std::shared_ptr<Timer>& timer : pendingPerforms_) timer->invalidate();
    pendingPerforms_.clear();
    if (serviceTimer_) serviceTimer_->invalidate();
    serviceTimer_.reset();
}

// A publication already on its way counts as running: two would cut the start-up burst short.
void DNSSDService::publish() {
    if (serviceTimer_ || publishPending_) return;
    publishPending_ = true;
    performSoon(&DNSSDService::servicePublish);
}

// Takes over from publishPending_: from here on serviceTimer_ marks the run. A failed open is
// reported but does not end the run, so stop() is still needed to end the timers.
void DNSSDService::servicePublish() {
    publishPending_ = false;
    if (openBroadcastSocket()) delegate_.dnssdServiceDidPublish(*this);
    if (serviceTimer_) serviceTimer_->invalidate();
    serviceTimer_ = Timer::scheduledTimer(loop_, startupInterval, true, [this](Timer&) { serviceStartupTimerFired(); });
    // The repeating timer first fires after a full interval; this extra call makes the first round
    // immediate.
    performSoon(&DNSSDService::serviceStartupTimerFired);
}

void DNSSDService::reportError(DNSSDErrorCode code) {
    delegate_.dnssdServiceDidNotPublishWithError(*this, Error(DNSSDErrorDomain, code, "", Dictionary::make()));
}

bool DNSSDService::openBroadcastSocket() {
    if (socket_) return true;
    if (!broadcastPacket_ || broadcastPacket_->encodedData().empty()) {
        reportError(DNSSDErrorNoBroadcastPacket);
        return false;
    }
    // Held locally until every step has succeeded, so a failure leaves socket_ empty and a later
    // call starts afresh.
    auto opened = std::make_unique<BroadcastSocket>(ioContextOf(loop_));
    udp::socket& socket = opened->socket;
    // Other programs of the host speak the protocol on the port too, and hear the announcement.
    const UDPSocketFailure failure =
        openUDPSocket(socket, {.port = port_, .broadcast = true, .multicastTTL = multicastTTL, .binds = false, .hearsOwnMulticasts = true});
    if (failure) {
        reportError(std::string_view(failure.step) == "socket" ? DNSSDErrorSocketCreation : DNSSDErrorSocketOption);
        return false;
    }
    boost::system::error_code error;
    // The announcement stays on the hub's own network, whatever the default multicast route says.
    if (const std::optional<std::string> chosen = TovrinNetwork::getPrimaryInterface()) {
        ip_mreqn outgoing{};
        outgoing.imr_ifindex = static_cast<int>(if_nametoindex(chosen->c_str()));
        // Index 0 means that no interface has this name; the option is then left alone and the
        // system's route decides.
        if (outgoing.imr_ifindex != 0 && setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) != 0) {
            socket.close(error);
            reportError(DNSSDErrorSocketOption);
            return false;
        }
    }
    // Binding comes last because address and port reuse must be set before it to have an effect.
    socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), port_), error);
    if (error) {
        socket.close(error);
        reportError(DNSSDErrorBind);
        return false;
    }
    socket_ = std::move(opened);
    return true;
}

void DNSSDService::send(const std::shared_ptr<DNSSDServicePacket>& packet) {
    const Bytes& bytes = packet->encodedData();
    boost::system::error_code error;
    const boost::asio::ip::address_v4 target = boost::asio::ip::make_address_v4(address_, error);
    std::size_t sent = 0;
    // Address and port are read for each packet, so setAddress() works from the next one, while
    // setPort() on an open socket changes the destination but not the bound port. Without a
    // socket, sent stays 0 and a non-empty packet is reported as a send error.
    if (socket_ && !error) sent = socket_->socket.send_to(boost::asio::buffer(bytes), udp::endpoint(target, port_), 0, error);
    if (error || sent != bytes.size()) delegate_.dnssdServiceSendError(*this);
}

void DNSSDService::sendStartupPacket() {
    if (startupPacket_) send(startupPacket_);
}

void DNSSDService::sendBroadcastPacket() {
    if (broadcastPacket_) {
        send(broadcastPacket_);
    } else {
        delegate_.dnssdServiceSendError(*this);
    }
}

// Without a shutdown packet there is nothing to say good-bye with: nothing is sent.
void DNSSDService::sendShutdownPacket() {
    if (startupPacket_ && shutdownPacket_) send(shutdownPacket_);
}

// The counter reaches 1, 2 and 3 in the sending rounds; the fourth call makes it 4, above
// startupRounds, and switches to the broadcast timer.
void DNSSDService::serviceStartupTimerFired() {
    ++startupCounter_;
    if (startupCounter_ > startupRounds) {
        if (serviceTimer_) serviceTimer_->invalidate();
        serviceTimer_ = Timer::scheduledTimer(loop_, broadcastInterval, true, [this](Timer&) { serviceBroadcastTimerFired(); });
        performSoon(&DNSSDService::serviceBroadcastTimerFired);
        return;
    }
    sendStartupPacket();
    sendStartupPacket();
}

void DNSSDService::serviceBroadcastTimerFired() { sendBroadcastPacket(); }

void DNSSDService::stop() {
    for (const std::shared_ptr<Timer>& timer : pendingPerforms_) timer->invalidate();
    pendingPerforms_.clear();
    publishPending_ = false;
    // A publication cancelled before servicePublish() ran has no timer yet: it ends here, without
    // good-byes or a delegate call.
    if (!serviceTimer_) return;
    // The good-byes must go out before closeSocket(), since send() needs the socket.
    for (int i = 0; i < shutdownRepeats; ++i) sendShutdownPacket();
    closeSocket();
    serviceTimer_->invalidate();
    serviceTimer_.reset();
    // Called last, when the state is already cleared, so the delegate may publish again from here.
    delegate_.dnssdServiceDidStop(*this);
}

void DNSSDService::closeSocket() {
    if (!socket_) return;
    boost::system::error_code ignored;
    socket_->socket.close(ignored);
    socket_.reset();
}

int DNSSDService::sockHandle() const { return socket_ ? socket_->socket.native_handle() : -1; }
