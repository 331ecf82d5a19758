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

void deliver(const Dictionary& params, std::int64_t type) {
    WebServiceEvents::Handler handler;
    {
        InstalledHandler& installed = installedHandler();
        std::lock_guard guard(installed.lock);
        handler = installed.handler;
    }
    if (!handler) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "sendWebServiceEvent: no event stream; event %lld not sent", type);
        return;
    }
    handler(params, type);
}

}  // namespace

void WebServiceEvents::send(const Dictionary& params, std::int64_t type) {
    if (CoalescedEvents::hold(type, params, [params, type] { deliver(params, type); })) return;
    deliver(params, type);
}

void WebServiceEvents::setHandler(Handler handler) {
    InstalledHandler& installed = installedHandler();
    std::lock_guard guard(installed.lock);
    installed.handler = std::move(handler);
}
