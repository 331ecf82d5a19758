#include "platform/WallClockTimer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/PlatformLog.h"
#include "platform/RunLoopAsio.h"

namespace {

// With no date the timer still has to be armed: the kernel reports clock changes only to an
// armed absolute timer. A year ahead is re-armed by the owner long before it matters.
constexpr double kNoDateHorizon = 365.0 * 86400.0;

timespec timespecFromDate(Date date) {
    double seconds = date.timeIntervalSince1970();
    if (!std::isfinite(seconds)) seconds = 0;
    // Zero would disarm the timer: an instant that early fires at once anyway.
    seconds = std::clamp(seconds, 1e-9, 4e9);
    timespec result{};
    result.tv_sec = static_cast<time_t>(std::floor(seconds));
    result.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
    if (result.tv_nsec >= 1000000000L) result.tv_nsec = 999999999L;
    if (result.tv_sec == 0 && result.tv_nsec == 0) result.tv_nsec = 1;
    return result;
}

}  // namespace

struct WallClockTimer::Impl {
    Impl(RunLoop& loop, int descriptor) : stream(ioContextOf(loop), descriptor) {}
    boost::asio::posix::stream_descriptor stream;
};

std::shared_ptr<WallClockTimer> WallClockTimer::make(RunLoop& loop, Callback fired, Callback clockChanged) {
    const int descriptor = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (descriptor < 0) {
        PlatformLogFailure(TovrinLogLevelError, "WallClockTimer: no timer: %s", std::string(std::strerror(errno)));
        return nullptr;
    }
    std::shared_ptr<WallClockTimer> timer(new WallClockTimer(loop, descriptor, std::move(fired), std::move(clockChanged)));
    timer->armAt(std::nullopt);
    timer->waitForExpiry();
    return timer;
}

WallClockTimer::WallClockTimer(RunLoop& loop, int descriptor, Callback fired, Callback clockChanged)
    : impl_(std::make_unique<Impl>(loop, descriptor)), fired_(std::move(fired)), clockChanged_(std::move(clockChanged)) {}

WallClockTimer::~WallClockTimer() { invalidate(); }

bool WallClockTimer::isValid() const { return impl_->stream.is_open(); }

void WallClockTimer::invalidate() {
    boost::system::error_code ignored;
    impl_->stream.close(ignored);
    fired_ = nullptr;
    clockChanged_ = nullptr;
    date_.reset();
}

void WallClockTimer::armAt(std::optional<Date> date) {
    if (!isValid()) return;
    date_ = date;
    setKernelTimer();
}

bool WallClockTimer::setKernelTimer() {
    itimerspec spec{};
    spec.it_value = timespecFromDate(date_ ? *date_ : Date::now().dateByAddingTimeInterval(kNoDateHorizon));
    if (::timerfd_settime(impl_->stream.native_handle(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0) return true;
    PlatformLogMessage(TovrinLogLevelError, "WallClockTimer: cannot arm: %s", std::string(std::strerror(errno)));
    return false;
}

void WallClockTimer::waitForExpiry() {
    impl_->stream.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                             [weak = weak_from_this()](const boost::system::error_code& error) {
                                 if (error) return;
                                 if (const auto self = weak.lock()) self->expiryReadable();
                             });
}

void WallClockTimer::expiryReadable() {
    if (!isValid()) return;
    std::uint64_t expirations = 0;
    const ssize_t got = ::read(impl_->stream.native_handle(), &expirations, sizeof expirations);
    const int error = got < 0 ? errno : 0;
    // A set clock cancels the armed time; arm it again so that the next change is heard too.
    if (got < 0 && error == ECANCELED) setKernelTimer();
    waitForExpiry();
    // The callbacks may invalidate or destroy this timer: take what they need first.
    const auto keep = shared_from_this();
    if (got == static_cast<ssize_t>(sizeof expirations)) {
        // A date is spent once reached (a clock set later re-arms the timer, and must not fire it
        // again); a timer with no date only wakes to stay armed.
        const bool dateReached = date_.has_value();
        date_.reset();
        setKernelTimer();
        if (dateReached && fired_) runCatchingEscapes("WallClockTimer", [&] { fired_(); });
    } else if (error == ECANCELED && clockChanged_) {
        runCatchingEscapes("WallClockTimer", [&] { clockChanged_(); });
    }
}
