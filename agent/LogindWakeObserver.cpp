#include "agent/LogindWakeObserver.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/RunLoopAsio.h"
#include "platform/Timer.h"

namespace {

// The subscription's answer, once the bus has taken the connection; sd-bus bounds the
// authentication before it by itself.
constexpr std::uint64_t subscribeTimeoutMicroseconds = 5'000'000;

double secondsUntilMonotonic(std::uint64_t microseconds) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const double nowMicroseconds = static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
    return (static_cast<double>(microseconds) - nowMicroseconds) / 1e6;
}

}  // namespace

// Nothing here waits for the bus: the connection, its authentication and the subscription proceed
// as the bus answers, on the loop, and a bus that never answers costs nothing but its socket.
struct LogindWakeObserver::Bus : std::enable_shared_from_this<Bus> {
    sd_bus* bus = nullptr;
    sd_bus_slot* match = nullptr;
    std::function<void()> woke;
    // A duplicate of the bus's socket, so that the loop waits on it and sd-bus keeps its own.
    std::optional<boost::asio::posix::stream_descriptor> socket;
    std::shared_ptr<Timer> deadline;  // sd-bus's next time-out: the authentication's, the answer's
    bool waitingToRead = false;
    bool waitingToWrite = false;
    bool wokeUp = false;   // set by the signal's callback, acted on once sd-bus is done with it
    bool refused = false;  // the bus refused the subscription
    bool stopped = false;

    ~Bus() {
        stop();
        sd_bus_slot_unref(match);
        // Not flushed: a bus that never answered would hold the stop for its whole time-out.
        sd_bus_close_unref(bus);
    }

    void stop() {
        stopped = true;
        if (deadline) deadline->invalidate();
        if (socket) {
            boost::system::error_code ignored;
            socket->close(ignored);
        }
    }

    static int signalArrived(sd_bus_message* message, void* userData, sd_bus_error*) {
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
        if (!sleeping) static_cast<Bus*>(userData)->wokeUp = true;
        return 0;
    }

    static int subscriptionAnswered(sd_bus_message* answer, void* userData, sd_bus_error*) {
        if (const sd_bus_error* error = sd_bus_message_get_error(answer)) {
            static_cast<Bus*>(userData)->refused = true;
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault,
                             "LogindWakeObserver: cannot listen for logind's PrepareForSleep (%s); waking from sleep goes unnoticed",
                             error->message ? error->message : error->name);
        } else {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "LogindWakeObserver: listening for logind's PrepareForSleep");
        }
        return 0;
    }

    // Reads and writes what the bus allows; the callback runs after sd-bus is done with the
    // message. False once the bus has failed or refused (a restarted bus daemon, an authentication
    // that timed out): the observer then stops rather than spin on it.
    bool process() {
        int result = 0;
        while ((result = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (std::exchange(wokeUp, false) && woke) woke();
        if (result < 0) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "LogindWakeObserver: the system bus failed (%s); waking from sleep goes unnoticed",
                             std::strerror(-result));
            return false;
        }
        return !refused;
    }

    void proceed() {
        if (stopped) return;
        if (!process()) {
            stop();
            return;
        }
        const int events = sd_bus_get_events(bus);
        if (events > 0 && (events & POLLIN) && !waitingToRead) wait(boost::asio::posix::stream_descriptor::wait_read, waitingToRead);
        if (events > 0 && (events & POLLOUT) && !waitingToWrite) wait(boost::asio::posix::stream_descriptor::wait_write, waitingToWrite);
        std::uint64_t due = UINT64_MAX;
        if (sd_bus_get_timeout(bus, &due) >= 0 && due != UINT64_MAX) {
            deadline->scheduleAfter(secondsUntilMonotonic(due));
        } else {
            deadline->unschedule();
        }
    }

    void wait(boost::asio::posix::stream_descriptor::wait_type type, bool& waiting) {
        waiting = true;
        socket->async_wait(type, [weak = weak_from_this(), &waiting](const boost::system::error_code& error) {
            const auto self = weak.lock();
            if (!self) return;
            waiting = false;
            if (!error) self->proceed();
        });
    }
};

std::unique_ptr<LogindWakeObserver> LogindWakeObserver::start(RunLoop& loop, std::function<void()> woke) {
    auto bus = std::make_shared<Bus>();
    bus->woke = std::move(woke);
    // Connects and sends the greeting without waiting for an answer.
    if (const int problem = sd_bus_open_system(&bus->bus); problem < 0) {
        bus->bus = nullptr;
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "LogindWakeObserver: no system bus (%s); waking from sleep goes unnoticed",
                         std::strerror(-problem));
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus->bus, subscribeTimeoutMicroseconds);
    if (const int problem =
            sd_bus_match_signal_async(bus->bus, &bus->match, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                      "PrepareForSleep", &Bus::signalArrived, &Bus::subscriptionAnswered, bus.get());
        problem < 0) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault,
                         "LogindWakeObserver: cannot listen for logind's PrepareForSleep (%s); waking from sleep goes unnoticed", std::strerror(-problem));
        return nullptr;
    }
    const int socket = sd_bus_get_fd(bus->bus);
    const int copy = socket < 0 ? -1 : ::dup(socket);
    if (copy < 0) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "LogindWakeObserver: no socket to wait on; waking from sleep goes unnoticed");
        return nullptr;
    }
    bus->socket.emplace(ioContextOf(loop), copy);
    bus->deadline = Timer::keptTimer(loop, [weak = std::weak_ptr<Bus>(bus)](Timer&) {
        if (const auto self = weak.lock()) self->proceed();
    });
    bus->proceed();
    return std::unique_ptr<LogindWakeObserver>(new LogindWakeObserver(std::move(bus)));
}

LogindWakeObserver::~LogindWakeObserver() = default;
