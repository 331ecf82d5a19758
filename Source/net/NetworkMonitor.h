#pragma once
// NetworkMonitor: whether the host can reach the network at large, and a notification when that
// changes. Remote access asks it before it decides how to reach an agent.
//
//   if (NetworkMonitor::shared().isNetworkReachable()) ...
//   NotificationCenter::defaultCenter().addObserverForName(NetworkMonitor::reachabilityDidChangeNotification,
//                                                          nullptr, &DispatchQueue::main(), block);
//
// Reachable means: a default route (IPv4 or IPv6) leads out through an interface that is up and
// running and is not loopback. The answer is read fresh from the kernel's routing tables for every
// question (a netlink dump), never cached.
//
// Watching: a netlink socket subscribed to link, address and route events is read on the run loop
// (shared(): the main loop). After each batch of events the reachability is worked out again; when
// it differs from the last answer, "reachabilityDidChange" is posted once, on that loop's thread,
// with no object and the monitor as sender. Observers ask isNetworkReachable() themselves.
//
// Network namespaces: the monitor watches and answers for the namespace of the thread that made
// it. When the netlink sockets cannot be made, nothing is watched and every answer is "not
// reachable" (flags 0).
//
// Every query may be made from any thread. A monitor made with its own loop is destroyed on that
// loop's thread, or while the loop still runs.

#include <cstdint>
#include <memory>

class RunLoop;

class NetworkMonitor {
public:
    static constexpr const char* reachabilityDidChangeNotification = "reachabilityDidChange";
    // The one flag the monitor reports, numbered as the platform's reachability flags are.
    static constexpr std::uint32_t reachabilityFlagReachable = 2;

    // The process's monitor, watching on the main run loop; made on first use.
    static NetworkMonitor& shared();

    explicit NetworkMonitor(RunLoop& runLoop);
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // 0 when nothing is reachable or the routing tables cannot be read.
    std::uint32_t currentNetworkReachabilityFlags() const;
    static bool isNetworkReachableWithFlags(std::uint32_t flags) { return (flags & reachabilityFlagReachable) != 0; }
    bool isNetworkReachable() const { return isNetworkReachableWithFlags(currentNetworkReachabilityFlags()); }
    // A desktop host has no cellular path: any reachable network counts as Wi-Fi.
    bool isNetworkReachableViaWiFi() const { return isNetworkReachable(); }
    bool isNetworkReachableViaWWAN() const { return false; }
    // Whether set-up succeeded and changes are being watched.
    bool isMonitoring() const;

private:
    struct Watcher;  // the netlink sockets and the loop's wait on them

    void createReachability();
    void cleanupReachability();

    std::shared_ptr<RunLoop> runLoop_;
    std::shared_ptr<Watcher> watcher_;
};
