#pragma once
// URLConnectionManager: the registry of live HTTP client connections. Every URLConnection
// registers itself when it is created and leaves when it is cancelled, so the registry owns it in
// between: a request keeps running when its creator drops its reference.
//
// Every 15 s (a timer on the main run loop, scheduled when the registry is first used) it logs
// each connection registered for 120 s or more as "URLConnectionManager: stale connection: ..."
// (level 2): a connection that nobody cancelled. Stale entries stay registered.
//
// Threads: registration on the creating thread, removal on the connection's run loop, the stale
// check on the main thread; one recursive lock covers all three.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Date.h"

class Timer;
class URLConnection;

class URLConnectionManager {
public:
    static constexpr double staleCheckInterval = 15.0;
    static constexpr double staleConnectionAge = 120.0;

    static URLConnectionManager& shared();

    void addURLConnection(const std::shared_ptr<URLConnection>& connection);
    // By identity; a connection that is not registered is logged and changes nothing.
    void removeURLConnection(const URLConnection& connection);
    void staleTimerDidFire();
    // Logs the connections that are stale at `now`; returns how many there were.
    std::size_t reportStaleConnections(Date now);

    std::size_t count() const;
    bool containsURLConnection(const URLConnection& connection) const;

private:
    struct Entry {
        std::shared_ptr<URLConnection> urlConnection;
        Date dateAdded;
    };

    URLConnectionManager();

    mutable std::recursive_mutex lock_;
    std::vector<Entry> urlConnections_;
    std::shared_ptr<Timer> timer_;
};
