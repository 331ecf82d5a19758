/*
 * Answers whether a default route leaves through a working interface, and posts a notification
 * when that answer changes. A shared Watcher holds two netlink sockets: one wakes the run loop on
 * kernel events, the other carries the dumps that compute the answer. Each wake-up drains the
 * event socket, runs a fresh link and route dump, compares the result with the last one and waits
 * again. Dumps may come from several threads and take turns under a mutex, while the event stream
 * and the last flags belong to the loop's thread once watching has started.
 */
#include "net/NetworkMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/NetworkChanges.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoopAsio.h"

namespace {

// Limits each single recv on the query socket, not a whole dump. Only whole seconds survive the
// cast where it is used: 2.5 would act as 2, and 0.5 as 0, which SO_RCVTIMEO takes as waiting
// without end.
constexpr double kDumpTimeoutSeconds = 2.0;

// One rtnetlink dump request ("give me every link" or "every route") and its replies, on a
// blocking socket with a receive time-out. Replies of an earlier, abandoned dump are skipped by
// their sequence number.
class NetlinkDump {
public:
    NetlinkDump(int fd, std::uint32_t sequence) : fd_(fd), sequence_(sequence) {}

    // True only when the whole request went out. NLMSG_LENGTH counts the 16-byte header plus the
    // 1-byte body, so 17 bytes are sent although the padded struct is larger. The destination's
    // port id stays 0, which addresses the kernel.
    bool request(std::uint16_t type, std::uint8_t family) {
        struct {
            nlmsghdr header;
            rtgenmsg body;
        } message{};
        message.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
        message.header.nlmsg_type = type;
        message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        message.header.nlmsg_seq = sequence_;
        message.body.rtgen_family = family;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return ::sendto(fd_, &message, message.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
               static_cast<ssize_t>(message.header.nlmsg_len);
    }

    // Calls `each` for every reply message until the dump's end; false when it failed.
    template <class Each>
    bool receive(Each each) {
        // A dump may span many datagrams, and one datagram may hold many messages, hence the two
        // nested loops. A time-out surfaces as recv returning -1 and ends the dump as failed, even
        // if `each` has already seen some replies.
        std::vector<char> buffer(32768);
        while (true) {
            const ssize_t length = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0) return false;
            int remaining = static_cast<int>(length);
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
                 header = NLMSG_NEXT(header, remaining)) {
                if (header->nlmsg_seq != sequence_) continue;
                if (header->nlmsg_type == NLMSG_DONE) return true;
                if (header->nlmsg_type == NLMSG_ERROR) return false;
                each(header);
            }
        }
    }

private:
    int fd_;
    std::uint32_t sequence_;
};

// IFF_UP is the administrative state, IFF_RUNNING the operational one. An Ethernet port that is
// enabled but has no cable is up without running, so it does not count.
bool isUsableLink(const ifinfomsg* link) {
    const unsigned flags = link->ifi_flags;
    return (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
}

// The interfaces a default route of this message leaves through (one, or each hop of a multipath
// route); nothing when the message is not a usable default route.
std::vector<int> defaultRouteInterfaces(const nlmsghdr* header) {
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
    // A destination prefix length of 0 is what makes a route the default one; a subnet route with
    // length 24 stops here.
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST || route->rtm_table == RT_TABLE_LOCAL) return {};
    if (route->rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) return {};
    std::vector<int> interfaces;
    int length = static_cast<int>(RTM_PAYLOAD(header));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(int)) {
            int index;
            // Copied out byte by byte because the attribute's payload is raw buffer memory, not an
            // int object.
            std::memcpy(&index, RTA_DATA(attribute), sizeof index);
            interfaces.push_back(index);
        } else if (attribute->rta_type == RTA_MULTIPATH) {
            int hopsLength = static_cast<int>(RTA_PAYLOAD(attribute));
            // The remaining length is reduced first because it needs the current hop's rtnh_len;
            // after the step `hop` already points at the next one. Dead hops are left out one by
            // one, so a multipath route with one live hop still yields that interface.
            for (const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attribute)); RTNH_OK(hop, hopsLength);
                 hopsLength -= RTNH_ALIGN(hop->rtnh_len), hop = RTNH_NEXT(hop)) {
                if (!(hop->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN))) interfaces.push_back(hop->rtnh_ifindex);
            }
        }
    }
    return interfaces;
}

}  // namespace

// Held by shared_ptr so that tasks and waits queued on the loop can refer to it weakly after the
// monitor has let go of it.
struct NetworkMonitor::Watcher : std::enable_shared_from_this<Watcher> {
    const void* owner = nullptr;  // the monitor, as the notification's sender
    int eventFd = -1;             // subscribed to changes; handed to `events` on the loop
    int queryFd = -1;             // for dumps; guarded by queryMutex
    mutable std::mutex queryMutex;
    mutable std::uint32_t querySequence = 0;
    std::optional<boost::asio::posix::stream_descriptor> events;  // touched on the loop's thread only
    std::uint32_t lastFlags = 0;                                  // loop's thread only
    std::atomic<bool> monitoring{false};

    ~Watcher() {
        if (queryFd >= 0) ::close(queryFd);
        // Once `events` exists it owns the descriptor and closes it itself, so closing here as
        // well would hit the same number twice. This branch covers a watcher whose start() never
        // ran.
        if (!events && eventFd >= 0) ::close(eventFd);
    }

    // Reads the links first, then tests each default route against them. If interface 3 is up and
    // running and a default route leaves through 3, the result is 2; if the only default route
    // leaves through 5, which is down, it is 0. A failed dump also gives 0. The lock spans both
    // dumps, since two threads reading one socket would take each other's replies.
    std::uint32_t queryFlags() const {
        std::lock_guard lock(queryMutex);
        if (queryFd < 0) return 0;
        std::set<int> usable;
        NetlinkDump links(queryFd, ++querySequence);
        const bool linksRead = links.request(RTM_GETLINK, AF_UNSPEC) && links.receive([&](const nlmsghdr* header) {
            if (header->nlmsg_type != RTM_NEWLINK) return;
            const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(header));
            if (isUsableLink(link)) usable.insert(link->ifi_index);
        });
        if (!linksRead) return 0;
        bool reachable = false;
        NetlinkDump routes(queryFd, ++querySequence);
        const bool routesRead = routes.request(RTM_GETROUTE, AF_UNSPEC) && routes.receive([&](const nlmsghdr* header) {
            if (header->nlmsg_type != RTM_NEWROUTE) return;
            // The callback cannot end the dump early, so a hit is only remembered and the
            // remaining replies are still read off the socket.
            for (const int index : defaultRouteInterfaces(header)) reachable = reachable || usable.count(index) > 0;
        });
        return routesRead && reachable ? reachabilityFlagReachable : 0;
    }

    // On the loop's thread: take over the event socket and start waiting.
    void start(RunLoop& loop) {
        events.emplace(ioContextOf(loop), eventFd);
        waitForEvents();
    }

    // One wait delivers one wake-up, so eventsArrived() has to arm the next. The handler holds a
    // weak pointer, so a pending wait does not keep the watcher alive, and closing the stream ends
    // the wait with an error.
    void waitForEvents() {
        events->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           [weak = weak_from_this()](const boost::system::error_code& error) {
                               if (error) return;
                               if (auto self = weak.lock()) self->eventsArrived();
                           });
    }

    void eventsArrived() {
        // The content does not matter: any link, address or route event may change the answer,
        // and a lost batch (ENOBUFS) is covered by asking again.
        char buffer[16384];
        // Empties the socket before asking, so a burst of events costs one query instead of one
        // each. MSG_DONTWAIT ends the loop with EAGAIN when nothing is left.
        while (true) {
            const ssize_t length = ::recv(events->native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (length > 0 || (length < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
            break;
        }
        const std::uint32_t flags = queryFlags();
        if (flags != lastFlags) {
            lastFlags = flags;
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSocket, "NetworkMonitor: network is %@",
                             isNetworkReachableWithFlags(flags) ? "reachable" : "not reachable");
            NotificationCenter::defaultCenter().postNotificationName(reachabilityDidChangeNotification, Value(),
                                                                     Dictionary::make(), owner);
        }
        waitForEvents();
    }

    // Runs on the loop's thread. Closing the stream closes the socket too, so eventFd is set to -1
    // to keep the destructor from closing a number that may since have been reused.
    void stop() {
        monitoring = false;
        if (events) {
            boost::system::error_code ignored;
            events->close(ignored);
            events.reset();
            eventFd = -1;
        }
    }
};

NetworkMonitor& NetworkMonitor::shared() {
    // Deliberately never deleted, so no destructor runs at process exit, when the main loop may
    // already be gone.
    static NetworkMonitor* monitor = new NetworkMonitor(RunLoop::main());  // lives for the whole run
    return *monitor;
}

// Keeps a strong reference to the loop, because cleanup still has to hand work to it.
NetworkMonitor::NetworkMonitor(RunLoop& runLoop) : runLoop_(runLoop.shared_from_this()) { createReachability(); }

NetworkMonitor::~NetworkMonitor() { cleanupReachability(); }

bool NetworkMonitor::isMonitoring() const { return watcher_ && watcher_->monitoring; }

std::uint32_t NetworkMonitor::currentNetworkReachabilityFlags() const { return watcher_ ? watcher_->queryFlags() : 0; }

void NetworkMonitor::createReachability() {
    cleanupReachability();
    auto watcher = std::make_shared<Watcher>();
    watcher->owner = this;
    watcher->eventFd = openRouteNetlinkSocket(
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, true);
    watcher->queryFd = openRouteNetlinkSocket(0, false);
    // On failure watcher_ stays empty, which makes every later answer 0; the local watcher's
    // destructor closes whichever socket did open.
    if (watcher->eventFd < 0 || watcher->queryFd < 0) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextSocket, "NetworkMonitor: cannot open a netlink socket: %s", std::strerror(errno));
        return;
    }
    timeval timeout{static_cast<time_t>(kDumpTimeoutSeconds), 0};
    ::setsockopt(watcher->queryFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The baseline is taken after the event socket has subscribed. A change in between is left
    // waiting on that socket and is found as soon as the wait starts.
    watcher->lastFlags = watcher->queryFlags();
    watcher->monitoring = true;
    watcher_ = watcher;
    RunLoop* loop = runLoop_.get();
    loop->perform([weak = std::weak_ptr<Watcher>(watcher), loop] {
        // If cleanup came before this task, `monitoring` is already false or the watcher is gone,
        // and no wait is started.
        if (auto self = weak.lock(); self && self->monitoring) self->start(*loop);
    });
}

void NetworkMonitor::cleanupReachability() {
    // Moving leaves watcher_ empty, so a second call returns at once.
    auto watcher = std::move(watcher_);
    if (!watcher) return;
    watcher->monitoring = false;
    if (runLoop_->isCurrent()) {
        watcher->stop();
    } else {
        // The wait belongs to the loop's thread: end it there.
        runLoop_->perform([watcher] { watcher->stop(); });
    }
}
