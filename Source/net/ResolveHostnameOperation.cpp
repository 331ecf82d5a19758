/*
 * Looks up a host name with getaddrinfo inside an operation and reports the first IPv4 and first
 * IPv6 address through callbacks. The queue class hands operations to one shared OperationQueue,
 * created on demand and dropped when everything is cancelled. main() runs the lookup, which stores
 * its addresses under the operation's mutex, then calls at most one callback and marks the
 * operation complete. The shared queue pointer has a mutex of its own, held only while the pointer
 * is read or swapped.
 */
#include "net/ResolveHostnameOperation.h"

#include <span>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"

// --- ResolveHostnameOperation --------------------------------------------------------------------

ResolveHostnameOperation::ResolveHostnameOperation(std::string hostname, CompleteBlock completeBlock, FailedBlock failedBlock)
    : hostname_(std::move(hostname)), completeBlock_(std::move(completeBlock)), failedBlock_(std::move(failedBlock)) {}

std::shared_ptr<ResolveHostnameOperation> ResolveHostnameOperation::initWithHostname(std::string hostname,
                                                                                     CompleteBlock completeBlock,
                                                                                     FailedBlock failedBlock) {
    // Uses new because the constructor is protected and std::make_shared could not reach it.
    return std::shared_ptr<ResolveHostnameOperation>(
        new ResolveHostnameOperation(std::move(hostname), std::move(completeBlock), std::move(failedBlock)));
}

// Returns a copy taken under the lock, so the caller's string stays valid whatever a later lookup
// stores.
std::optional<std::string> ResolveHostnameOperation::ipv4Address() const {
    std::lock_guard lock(mutex_);
    return ipv4Address_;
}

std::optional<std::string> ResolveHostnameOperation::ipv6Address() const {
    std::lock_guard lock(mutex_);
    return ipv6Address_;
}

bool ResolveHostnameOperation::resolveHostname() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;

    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSocket, "resolveHostname: looking up %@", hostname_);
    if (hostname_.empty()) return false;

    addrinfo* results = nullptr;
    const int status = getaddrinfo(hostname_.c_str(), nullptr, &hints, &results);
    if (status != 0 || !results) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "resolveHostname: error \"%s\" resolving hostname \"%@\"",
                         status != 0 ? gai_strerror(status) : "no result", hostname_);
        if (results) freeaddrinfo(results);
        return false;
    }

    std::optional<std::string> ipv4;
    std::optional<std::string> ipv6;
    for (const addrinfo* result = results; result; result = result->ai_next) {
        if (result->ai_family == AF_INET && result->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
            const auto text = TovrinNetwork::addressString(address->sin_addr.s_addr);
            if (!text || text->empty()) continue;
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSocket, "resolveHostname: host \"%@\" has IPv4 address %@", hostname_, *text);
            // Later addresses of a family are only logged. For a list of IPv4 A, IPv6 B, IPv4 C,
            // the result is A and B.
            if (!ipv4) ipv4 = text;
        } else if (result->ai_family == AF_INET6 && result->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(result->ai_addr);
            const auto text = TovrinNetwork::address6String(std::span<const std::uint8_t>(address->sin6_addr.s6_addr, 16));
            if (!text || text->empty()) continue;
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSocket, "resolveHostname: host \"%@\" has IPv6 address %@", hostname_, *text);
            if (!ipv6) ipv6 = text;
        }
    }
    freeaddrinfo(results);

    {
        // Locked only for the store, so the getters never wait for the resolver. Both fields are
        // replaced together: a repeated lookup that finds no IPv6 address clears the earlier one.
        std::lock_guard lock(mutex_);
        ipv4Address_ = ipv4;
        ipv6Address_ = ipv6;
    }
    if (ipv4 || ipv6) return true;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSocket, "resolveHostname: host \"%@\" has no address", hostname_);
    return false;
}

// A running getaddrinfo is not interrupted; cancellation is looked at once it returns, and then
// suppresses both callbacks.
void ResolveHostnameOperation::main() {
    const bool resolved = resolveHostname();
    if (!isCancelled()) {
        CompleteBlock complete;
        FailedBlock failed;
        {
            // The callbacks are copied under the lock and called outside it. ipv4Address() and
            // ipv6Address() take the same non-recursive mutex, so calling with it held would
            // deadlock.
            std::lock_guard lock(mutex_);
            complete = completeBlock_;
            failed = failedBlock_;
        }
        if (resolved && complete) {
            complete(*this, ipv4Address(), ipv6Address());
        } else if (!resolved && failed) {
            failed(*this);
        }
    }
    // Reached on success, failure and cancellation alike, since an asynchronous operation has to
    // report its own end.
    completeOperation();
}

void ResolveHostnameOperation::releaseCallbacks() { releaseCallbacksGuardedBy(mutex_, completeBlock_, failedBlock_); }

// --- ResolveHostnameOperationQueue ----------------------------------------------------------------

namespace {

struct SharedResolveQueue {
    std::mutex mutex;
    std::shared_ptr<OperationQueue> queue;
};

// Allocated once and never destroyed, so the mutex stays usable for threads still running during
// process exit.
SharedResolveQueue& sharedResolveQueue() {
    static SharedResolveQueue* const shared = new SharedResolveQueue();
    return *shared;
}

}  // namespace

void ResolveHostnameOperationQueue::resolveHostname(const std::shared_ptr<ResolveHostnameOperation>& operation) {
    if (!operation) return;
    std::shared_ptr<OperationQueue> queue;
    {
        auto& shared = sharedResolveQueue();
        std::lock_guard lock(shared.mutex);
        if (!shared.queue) shared.queue = OperationQueue::make(defaultWidth);
        // The local copy keeps the queue alive through addOperation even if another thread drops
        // the shared pointer meanwhile.
        queue = shared.queue;
    }
    queue->addOperation(operation);
}

// Acts on the operation alone; the shared queue and its other lookups stay as they are.
void ResolveHostnameOperationQueue::cancelResolveHostnameOperation(const std::shared_ptr<ResolveHostnameOperation>& operation) {
    if (operation) operation->cancel();
}

void ResolveHostnameOperationQueue::cancelAllResolveHostnameOperations() {
    std::shared_ptr<OperationQueue> queue;
    {
        auto& shared = sharedResolveQueue();
        std::lock_guard lock(shared.mutex);
        // Takes the queue out under the lock and cancels after releasing it, so cancellation work
        // never runs with the shared mutex held. The next resolveHostname() finds no queue and
        // makes one.
        queue = std::move(shared.queue);
        shared.queue.reset();
    }
    if (queue) queue->cancelAllOperations();
}

std::shared_ptr<OperationQueue> ResolveHostnameOperationQueue::queue() {
    auto& shared = sharedResolveQueue();
    std::lock_guard lock(shared.mutex);
    return shared.queue;
}
