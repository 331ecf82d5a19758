#pragma once
// RunLoop: the event loop of one thread. Everything the hub does happens in a callback run by a run
// loop or by a dispatch queue (DispatchQueue.h); work is never done by blocking a run loop.
//
// Getting one
//   RunLoop::main()      the loop of the main thread (the process's initial thread); usable from
//                        any thread, but only the main thread runs it.
//   RunLoop::current()   the loop of the calling thread, created on first use. A thread that never
//                        runs its loop never runs the work queued on it.
//   One loop per thread. Loops live in shared_ptrs: code that must keep a loop past its thread's
//   end may hold loop.shared_from_this().
//
// Running (only on the loop's own thread)
//   run()                       runs until stop(); an idle loop keeps waiting for work.
//   runUntil(done, timeout)     runs until done() is true or the timeout passes; returns done().
//                               done() is asked after every callback and at least every 10 ms.
//                               Meant for tests and for start-up code that must wait. A callback
//                               may run the loop itself: what is queued meanwhile (by that callback
//                               too) and timers that come due run inside.
//   runForInterval(s), runUntilDate(d)  run for a while.
//   stop()                      from any thread: ends the innermost run in progress, or the next
//                               one when none is in progress (a stop is never lost).
//
// Scheduling (from any thread)
//   perform(fn)   queues fn; it always runs later, never inside perform. Work queued by one thread
//                 runs in the order queued.
//   Timers: Timer::scheduledTimer(loop, ...) (Timer.h).
//   Sockets of later subsystems use the loop's Boost.Asio context through RunLoopAsio.h.
//
// An exception that escapes a callback (allocation failures included) is logged at level 1 with
// the place it escaped from, and the loop goes on with its next callback: nothing a peer makes a
// handler throw can end the process. Dispatch queues and operations do the same
// (runCatchingEscapes below).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include <sys/types.h>

#include "platform/Date.h"

namespace boost::asio {
class io_context;
}
class Timer;

class RunLoop : public std::enable_shared_from_this<RunLoop> {
public:
    static RunLoop& main();
    static RunLoop* current();

    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    void run();
    void stop();
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
    void runForInterval(double seconds);
    void runUntilDate(Date date);

    void perform(std::function<void()> work);

    // True on the thread this loop belongs to.
    bool isCurrent() const;

private:
    friend class Timer;
    friend boost::asio::io_context& ioContextOf(RunLoop& loop);
    struct Impl;
    struct TimerQueue;  // the loop's scheduled timers, shared with the timers themselves
    using Clock = std::chrono::steady_clock;

    explicit RunLoop(pid_t threadId);
    static std::shared_ptr<RunLoop> make(pid_t threadId);
    // Readies the context for another run, then takes a pending stop, if any.
    bool consumeStop();
    // Seconds as a clock duration: NaN and negative give zero, huge values stop at a few decades.
    static Clock::duration durationFromSeconds(double seconds);

    // Timer support, used by Timer.cpp; the timer's fields are guarded by its queue's lock.
    // `now` is the reading `due` was computed from. A non-zero `order` replaces the timer's place
    // among timers due at the same moment.
    static void scheduleTimer(const std::shared_ptr<Timer>& timer, Clock::time_point due, Clock::time_point now,
                              std::uint64_t order = 0);
    static void unscheduleTimer(Timer& timer);
    static bool unscheduleTimerIfDue(Timer& timer);
    static bool timerScheduled(const Timer& timer);
    static void invalidateTimer(Timer& timer);
    static void fireTimerNow(Timer& timer);
    static Clock::time_point timerDue(const Timer& timer);
    static void requestTimerWakeup(TimerQueue& queue, Clock::time_point now);
    void armTimerWakeup(Clock::time_point now);
    void fireDueTimers();
    void timerFired(const std::shared_ptr<Timer>& timer);

    const pid_t threadId_;
    std::atomic<bool> stopRequested_{false};
    std::unique_ptr<Impl> impl_;
    std::shared_ptr<TimerQueue> timers_;
};

// Logs an exception that escaped a callback run at `where`; never throws (the log line is skipped
// when there is not even memory for it, and a fixed line goes to standard error instead).
void logEscapedException(const char* where, std::exception_ptr exception) noexcept;

// Runs a callback; an exception it lets escape is logged and goes no further.
template <class Callback>
void runCatchingEscapes(const char* where, Callback&& callback) noexcept {
    try {
        callback();
    } catch (...) {
        logEscapedException(where, std::current_exception());
    }
}
