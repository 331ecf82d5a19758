#include "discovery/DNSSDService.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

DNSSDService::DNSSDService(DNSSDServiceDelegate& delegate)
    : delegate_(delegate), loop_(*RunLoop::current()), address_(TovrinNetwork::getMDNSAddress()) {}

DNSSDService::~DNSSDService() {
    cancelTimers();
    closeSocket();
}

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

void DNSSDService::servicePublish() {
    publishPending_ = false;
    if (openBroadcastSocket()) delegate_.dnssdServiceDidPublish(*this);
    if (serviceTimer_) serviceTimer_->invalidate();
    serviceTimer_ = Timer::scheduledTimer(loop_, startupInterval, true, [this](Timer&) { serviceStartupTimerFired(); });
    performSoon(&DNSSDService::serviceStartupTimerFired);
}

void DNSSDService::reportError(DNSSDErrorCode code) {
    delegate_.dnssdServiceDidNotPublishWithError(*this, Error(DNSSDErrorDomain, code, "", Dictionary::make()));
}

bool DNSSDService::openBroadcastSocket() {
    if (sockHandle_ != -1) return true;
    if (!broadcastPacket_ || broadcastPacket_->encodedData().empty()) {
        reportError(DNSSDErrorNoBroadcastPacket);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        reportError(DNSSDErrorSocketCreation);
        return false;
    }
    const int on = 1;
    bool optionsSet = setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) == 0 &&
                      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
                      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0;
    const unsigned char ttl = multicastTTL;
    optionsSet = optionsSet && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0;
    // The announcement stays on the hub's own network, whatever the default multicast route says.
    if (const std::optional<std::string> chosen = TovrinNetwork::getPrimaryInterface(); optionsSet && chosen) {
        ip_mreqn outgoing{};
        outgoing.imr_ifindex = static_cast<int>(if_nametoindex(chosen->c_str()));
        if (outgoing.imr_ifindex != 0) optionsSet = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) == 0;
    }
    if (!optionsSet) {
        ::close(fd);
        reportError(DNSSDErrorSocketOption);
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port_);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        ::close(fd);
        reportError(DNSSDErrorBind);
        return false;
    }
    sockHandle_ = fd;
    return true;
}

void DNSSDService::send(const std::shared_ptr<DNSSDServicePacket>& packet) {
    const Bytes& bytes = packet->encodedData();
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port_);
    const bool addressed = inet_pton(AF_INET, address_.c_str(), &target.sin_addr) == 1;
    const ssize_t sent = sockHandle_ == -1 || !addressed
                             ? -1
                             : ::sendto(sockHandle_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target),
                                        sizeof(target));
    if (sent != static_cast<ssize_t>(bytes.size())) delegate_.dnssdServiceSendError(*this);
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
    if (!serviceTimer_) return;
    for (int i = 0; i < shutdownRepeats; ++i) sendShutdownPacket();
    closeSocket();
    serviceTimer_->invalidate();
    serviceTimer_.reset();
    delegate_.dnssdServiceDidStop(*this);
}

void DNSSDService::closeSocket() {
    if (sockHandle_ == -1) return;
    ::close(sockHandle_);
    sockHandle_ = -1;
}
