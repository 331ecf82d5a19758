#include "agent/LogindWakeObserver.h"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/RunLoopAsio.h"

namespace {

// The bus daemon answers the subscription at once or not at all: start-up never waits longer.
constexpr std::uint64_t subscribeTimeoutMicroseconds = 5'000'000;

}  // namespace

struct LogindWakeObserver::Bus : std::enable_shared_from_this<Bus> {
    sd_bus* bus = nullptr;
    sd_bus_slot* match = nullptr;
    std::function<void()> woke;
    // A duplicate of the bus's socket, so that the loop waits on it and sd-bus keeps its own.
    std::optional<boost::asio::posix::stream_descriptor> readable;
    bool wokeUp = false;  // set by the signal's callback, acted on once sd-bus is done with it

    ~Bus() {
        if (readable) {
            boost::system::error_code ignored;
            readable->close(ignored);
        }
        sd_bus_slot_unref(match);
        sd_bus_flush_close_unref(bus);
    }

    static int signalArrived(sd_bus_message* message, void* userData, sd_bus_error*) {
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
        if (!sleeping) static_cast<Bus*>(userData)->wokeUp = true;
        return 0;
    }

    // Reads what arrived; the callback runs after sd-bus is done with the message. False once the
    // bus has gone (a restarted bus daemon): the observer then stops rather than spin on it.
    bool process() {
        int result = 0;
        while ((result = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (std::exchange(wokeUp, false) && woke) woke();
        if (result < 0) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "LogindWakeObserver: the system bus went away (%d); waking from sleep goes unnoticed",
                             result);
            return false;
        }
        return true;
    }

    void waitForMessages() {
        readable->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                             [weak = weak_from_this()](const boost::system::error_code& error) {
                                 if (error) return;
                                 const auto self = weak.lock();
                                 if (!self) return;
                                 if (self->process()) self->waitForMessages();
                             });
    }
};

std::unique_ptr<LogindWakeObserver> LogindWakeObserver::start(RunLoop& loop, std::function<void()> woke) {
    auto bus = std::make_shared<Bus>();
    bus->woke = std::move(woke);
    if (const int problem = sd_bus_open_system(&bus->bus); problem < 0) {
        bus->bus = nullptr;
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "LogindWakeObserver: no system bus (%d); waking from sleep goes unnoticed",
                         problem);
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus->bus, subscribeTimeoutMicroseconds);
    if (const int problem = sd_bus_match_signal(bus->bus, &bus->match, "org.freedesktop.login1", "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", "PrepareForSleep", &Bus::signalArrived, bus.get());
        problem < 0) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault,
                         "LogindWakeObserver: cannot listen for logind's PrepareForSleep (%d); waking from sleep goes unnoticed", problem);
        return nullptr;
    }
    const int socket = sd_bus_get_fd(bus->bus);
    const int copy = socket < 0 ? -1 : ::dup(socket);
    if (copy < 0) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "LogindWakeObserver: no socket to wait on; waking from sleep goes unnoticed");
        return nullptr;
    }
    bus->readable.emplace(ioContextOf(loop), copy);
    // Messages that came with the subscription's answer are already read into sd-bus.
    if (!bus->process()) return nullptr;
    bus->waitForMessages();
    return std::unique_ptr<LogindWakeObserver>(new LogindWakeObserver(std::move(bus)));
}

LogindWakeObserver::~LogindWakeObserver() = default;
