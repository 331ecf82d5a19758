/*
 * Starts and stops the hub's services through two installed functions and remembers which was
 * asked for last; one mutex guards the functions and the flag.
 */
#include "config/VeltisHub.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

VeltisHub& VeltisHub::shared() {
    static VeltisHub hub;
    return hub;
}

void VeltisHub::startServices() {
    std::function<void()> start;
    {
        // The function is copied under the lock and called after its release, so it may call back
        // into this object without waiting on mutex_.
        std::lock_guard lock(mutex_);
        start = start_;
        // Set before the function runs and also when none is installed: the flag records the
        // request, not its outcome.
        running_ = true;
    }
    if (start) {
        start();
    } else {
        TovrinLogMessage(3, TovrinLogContextDefault, "startServices: no hub services installed");
    }
}

void VeltisHub::stopServices() {
    std::function<void()> stop;
    {
        std::lock_guard lock(mutex_);
        stop = stop_;
        running_ = false;
    }
    if (stop) {
        stop();
    } else {
        TovrinLogMessage(3, TovrinLogContextDefault, "stopServices: no hub services installed");
    }
}

bool VeltisHub::servicesRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void VeltisHub::setServiceHandlers(std::function<void()> start, std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    start_ = std::move(start);
    stop_ = std::move(stop);
}
