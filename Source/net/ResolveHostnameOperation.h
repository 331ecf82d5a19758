#pragma once
// Host-name resolution off the calling thread, on an operation queue (platform/OperationQueue.h).
//
// Resolving
//   auto op = ResolveHostnameOperation::initWithHostname("receiver.local",
//       [](ResolveHostnameOperation& op, const std::optional<std::string>& ipv4,
//          const std::optional<std::string>& ipv6) { ... },      // at least one of the two is there
//       [](ResolveHostnameOperation& op) { ... });                // nothing usable was found
//   ResolveHostnameOperationQueue::resolveHostname(op);
//
//   The system resolver (getaddrinfo) runs on the operation's own thread, and so do the callbacks:
//   a caller hops back to its own run loop itself. The first address of each family wins; a caller
//   picks the family it prefers. A caller waiting for one particular operation compares identity
//   (&op == pending.get()) to drop stale answers. Nothing is cached: every operation asks the
//   resolver again, so one failed lookup never sticks to a name.
//
// Cancelling
//   cancelResolveHostnameOperation(op)    no callback starts afterwards; a queued operation finishes
//                                         at once, a running lookup finishes silently.
//   cancelAllResolveHostnameOperations()  every queued and running one; the next resolution makes a
//                                         new queue.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/OperationQueue.h"

class ResolveHostnameOperation : public AsynchronousOperation {
public:
    using CompleteBlock = std::function<void(ResolveHostnameOperation& operation,
                                             const std::optional<std::string>& ipv4Address,
                                             const std::optional<std::string>& ipv6Address)>;
    using FailedBlock = std::function<void(ResolveHostnameOperation& operation)>;

    static std::shared_ptr<ResolveHostnameOperation> initWithHostname(std::string hostname, CompleteBlock completeBlock,
                                                                      FailedBlock failedBlock);

    const std::string& hostname() const { return hostname_; }
    // Set by the lookup, before a callback runs; read them after it.
    std::optional<std::string> ipv4Address() const;
    std::optional<std::string> ipv6Address() const;

    // The lookup itself, on the calling thread: true when an address was found.
    bool resolveHostname();

protected:
    ResolveHostnameOperation(std::string hostname, CompleteBlock completeBlock, FailedBlock failedBlock);
    void main() override;
    const char* threadName() const override { return "resolveHostname"; }
    void releaseCallbacks() override;

private:
    const std::string hostname_;
    mutable std::mutex mutex_;  // guards everything below
    CompleteBlock completeBlock_;
    FailedBlock failedBlock_;
    std::optional<std::string> ipv4Address_;
    std::optional<std::string> ipv6Address_;
};

class ResolveHostnameOperationQueue {
public:
    // Lookups that may run at once; more wait their turn.
    static constexpr std::size_t defaultWidth = 64;

    static void resolveHostname(const std::shared_ptr<ResolveHostnameOperation>& operation);
    static void cancelResolveHostnameOperation(const std::shared_ptr<ResolveHostnameOperation>& operation);
    static void cancelAllResolveHostnameOperations();
    // The current queue; nothing before the first resolution and after cancelling all.
    static std::shared_ptr<OperationQueue> queue();
};
