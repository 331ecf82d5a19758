/*
 * Runs the installed start or stop handler and records which was asked for last. Each call copies
 * its handler and sets the flag under one lock. It runs the copy after unlocking, so a handler may
 * call back into the switch without deadlock.
 */
#include "config/HubServicesSwitch.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

HubServicesSwitch& HubServicesSwitch::shared() {
    static HubServicesSwitch hubSwitch;
    return hubSwitch;
}

void HubServicesSwitch::startServices() {
    std::function<void()> start;
    {
        std::lock_guard lock(mutex_);
        start = start_;
        // Set before the handler runs, and even without one, so it records the request and not its
        // outcome.
        running_ = true;
    }
    if (start) {
        start();
    } else {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "startServices: no hub services installed");
    }
}

void HubServicesSwitch::stopServices() {
    std::function<void()> stop;
    {
        std::lock_guard lock(mutex_);
        stop = stop_;
        running_ = false;
    }
    if (stop) {
        stop();
    } else {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "stopServices: no hub services installed");
    }
}

bool HubServicesSwitch::servicesRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void HubServicesSwitch::setServiceHandlers(std::function<void()> start, std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    start_ = std::move(start);
    stop_ = std::move(stop);
}
