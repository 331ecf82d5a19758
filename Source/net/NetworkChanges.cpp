/*
 * Subscribes to the kernel's routing reports when constructed and, at each question, empties the
 * socket's queue to learn whether anything arrived; any doubt is answered as a change.
 */
#include "net/NetworkChanges.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

int openRouteNetlinkSocket(std::uint32_t groups, bool nonBlocking) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close may overwrite errno, and the caller is to see why bind failed.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

NetworkChanges::NetworkChanges() : socket_(openRouteNetlinkSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE, true)) {}

NetworkChanges::~NetworkChanges() {
    if (socket_ >= 0) ::close(socket_);
}

bool NetworkChanges::changedSinceLastAsked() {
    if (socket_ < 0) return true;
    bool changed = !asked_;
    asked_ = true;
    // What changed does not matter, only that something did.
    char buffer[8192];
    // Reads until the queue is empty, since a report left behind would make the next question
    // answer true for an old change.
    while (true) {
        const ssize_t length = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
        // ENOBUFS means the queue overflowed. Reading goes on, as later reports may still be
        // waiting.
        if (length > 0 || (length < 0 && errno == ENOBUFS)) {  // a report, or some were lost
            changed = true;
            continue;
        }
        if (length < 0 && errno == EINTR) continue;
        if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return changed;
        return true;  // the subscription failed: nothing can be kept
    }
}
