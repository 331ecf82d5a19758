#pragma once
// NetworkChanges: whether the links, IPv4 addresses or IPv4 routes of the calling thread's network
// namespace changed since it was last asked. A view worked out from them (the primary network,
// say) can then be kept until the kernel reports it stale, instead of being read anew for every
// peer that connects.
//
//   thread_local NetworkChanges changes;            // subscribes in this thread's namespace
//   if (changes.changedSinceLastAsked()) view = workOut();   // true at the first question
//
// The kernel queues its report of a change before the call that made the change returns, so a
// question asked after a change always answers true. A lost report (the queue overflowed) answers
// true as well. When the subscription cannot be made, every question answers true.
//
// One thread at a time; the thread must not change its namespace afterwards.

#include <cstdint>

// A socket of the kernel's routing interface (NETLINK_ROUTE), subscribed to the RTMGRP_* `groups`
// (0: none, for requests); -1 with errno when it cannot be made.
int openRouteNetlinkSocket(std::uint32_t groups, bool nonBlocking);

class NetworkChanges {
public:
    NetworkChanges();
    ~NetworkChanges();
    NetworkChanges(const NetworkChanges&) = delete;
    NetworkChanges& operator=(const NetworkChanges&) = delete;

    // Reads the reports queued since the last question, without waiting.
    bool changedSinceLastAsked();

private:
    int socket_;
    bool asked_ = false;
};
