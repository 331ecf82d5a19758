#pragma once
// HubServicesSwitch: the hub services of the agent shell (VeltisHub in agent/: sync listener, web service, cloud
// connection and timers), as the configuration's master-mode switch starts and stops them.
//
// The shell owns those services; it installs what starting and stopping them means:
//   HubServicesSwitch::shared().setServiceHandlers([] { ...start... }, [] { ...stop... });
// Without handlers (a process that runs no hub services) both calls log at level 3 and do nothing.
// servicesRunning() tells what the last call was. Threads: any thread; handlers run outside the lock.

#include <functional>
#include <mutex>

class HubServicesSwitch {
public:
    static HubServicesSwitch& shared();

    void startServices();
    void stopServices();
    bool servicesRunning() const;

    void setServiceHandlers(std::function<void()> start, std::function<void()> stop);

private:
    HubServicesSwitch() = default;
    mutable std::mutex mutex_;
    std::function<void()> start_;
    std::function<void()> stop_;
    bool running_ = false;
};
