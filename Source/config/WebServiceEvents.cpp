/*
 * Routes web service events to one process-wide handler. Both ways out of send(), the direct one
 * and the one through CoalescedEvents::hold, end in deliver(), so finding the handler and dropping
 * events without one happen in a single place.
 */
#include "config/WebServiceEvents.h"

#include <mutex>

#include "foundation/CoalescedEvents.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

struct InstalledHandler {
    std::mutex lock;
    WebServiceEvents::Handler handler;
};

InstalledHandler& installedHandler() {
    static InstalledHandler instance;
    return instance;
}

void deliver(std::span<const TovrinEvent> events) {
    // A copy is called outside the lock: a handler that sends an event or calls setHandler itself
    // would otherwise block on the mutex.
    WebServiceEvents::Handler handler;
    {
        InstalledHandler& installed = installedHandler();
        std::lock_guard guard(installed.lock);
        handler = installed.handler;
    }
    if (!handler) {
        for (const TovrinEvent& event : events)
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "sendWebServiceEvent: no event stream; event %lld not sent", event.type);
        return;
    }
    handler(events);
}

}  // namespace

void WebServiceEvents::send(const Dictionary& params, std::int64_t type) {
    if (CoalescedEvents::hold(type, params, &deliver)) return;
    // The span points at this local event, so a handler that keeps events past its return must
    // copy them.
    const TovrinEvent event{type, params};
    deliver(std::span<const TovrinEvent>(&event, 1));
}

void WebServiceEvents::setHandler(Handler handler) {
    InstalledHandler& installed = installedHandler();
    std::lock_guard guard(installed.lock);
    installed.handler = std::move(handler);
}
