#pragma once
// LogindWakeObserver: tells the agent that the computer woke from sleep. logind announces sleep
// and wake as its Manager's "PrepareForSleep" signal on the system bus (true before sleeping,
// false on waking); the observer listens for it over sd-bus on a run loop.
//
//   auto observer = LogindWakeObserver::start(RunLoop::main(), [] { ... woke ... });
//   // nothing (and an info line) where there is no system bus; the observer stops when it goes
//
// start() and the destructor never wait for the bus: the connection, its authentication and the
// subscription go on on the loop as the bus answers ("listening for logind's PrepareForSleep" in
// the log once it has), so a bus that takes connections and never answers holds neither start-up
// nor stop.
//
// The agent already maps libsystemd (D-Bus's client library links it), so listening costs a bus
// connection and no library: host control's module, which also speaks to logind, stays unopened.
//
// Threads: made, run and destroyed on its run loop's thread; the callback runs there.

#include <functional>
#include <memory>

class RunLoop;

class LogindWakeObserver {
public:
    static std::unique_ptr<LogindWakeObserver> start(RunLoop& loop, std::function<void()> woke);
    ~LogindWakeObserver();
    LogindWakeObserver(const LogindWakeObserver&) = delete;
    LogindWakeObserver& operator=(const LogindWakeObserver&) = delete;

private:
    struct Bus;
    explicit LogindWakeObserver(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
    std::shared_ptr<Bus> bus_;
};
