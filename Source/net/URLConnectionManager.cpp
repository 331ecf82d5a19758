/*
 * Holds a strong reference to each registered connection together with the time it was added.
 * Entries are added and removed by the connections, while a repeating timer walks the same list
 * and only reports. The recursive lock guards the list and the timer pointer, and both debug
 * breaks are raised after it is released.
 */
#include "net/URLConnectionManager.h"

#include <algorithm>

#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URLConnection.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

URLConnectionManager& URLConnectionManager::shared() {
    static URLConnectionManager* const manager = new URLConnectionManager();  // lives for the whole process
    return *manager;
}

URLConnectionManager::URLConnectionManager() {
    // The timer is created by a block on the main run loop, not on the thread that first calls
    // shared(). Capturing this is sound because the manager is never destroyed.
    RunLoop::main().perform([this] {
        std::lock_guard lock(lock_);
        timer_ = Timer::scheduledTimer(RunLoop::main(), staleCheckInterval, true, [this](Timer&) { staleTimerDidFire(); });
    });
}

void URLConnectionManager::addURLConnection(const std::shared_ptr<URLConnection>& connection) {
    if (!connection) return;
    std::lock_guard lock(lock_);
    urlConnections_.push_back({connection, Date::now()});
}

void URLConnectionManager::removeURLConnection(const URLConnection& connection) {
    std::shared_ptr<URLConnection> removed;  // released after the lock: its destructor may log
    {
        std::lock_guard lock(lock_);
        auto it = std::find_if(urlConnections_.begin(), urlConnections_.end(),
                               [&](const Entry& entry) { return entry.urlConnection.get() == &connection; });
        if (it != urlConnections_.end()) {
            removed = std::move(it->urlConnection);
            urlConnections_.erase(it);
            // Success leaves here, so the debug break below is reached only when the connection
            // was not in the list.
            return;
        }
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextURL, "URLConnectionManager: missing connection: %@", connection.description());
    }
    DebugBreak::debugBreak();
}

void URLConnectionManager::staleTimerDidFire() { reportStaleConnections(Date::now()); }

std::size_t URLConnectionManager::reportStaleConnections(Date now) {
    std::size_t stale = 0;
    {
        std::lock_guard lock(lock_);
        for (const Entry& entry : urlConnections_) {
            // An entry added at second 0 is skipped at 119 and counted at 120, since 120 > 120 is
            // false. It stays listed, so later ticks report it again.
            if (entry.dateAdded.dateByAddingTimeInterval(staleConnectionAge) > now) continue;
            ++stale;
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextURL, "URLConnectionManager: stale connection: %@ %@",
                             entry.urlConnection->description(), entry.urlConnection->request().loggingDescription());
        }
    }
    if (stale > 0) DebugBreak::debugBreak();
    return stale;
}

std::size_t URLConnectionManager::count() const {
    std::lock_guard lock(lock_);
    return urlConnections_.size();
}

bool URLConnectionManager::containsURLConnection(const URLConnection& connection) const {
    std::lock_guard lock(lock_);
    return std::any_of(urlConnections_.begin(), urlConnections_.end(),
                       [&](const Entry& entry) { return entry.urlConnection.get() == &connection; });
}
