#pragma once
// DispatchQueue: where work runs when it is not tied to a socket's run loop.
//
// The queues
//   DispatchQueue::main()     runs work on the main thread, through RunLoop::main().
//   DispatchQueue::global()   the default-priority global queue: a pool of max(16, 2 x cores) threads
//                             that runs work in parallel. The pool does not grow, so work on it may
//                             block for a while (a lock, a sync call to another queue) but must not
//                             wait for more than a few other global tasks at once.
//   DispatchQueue("label")    a serial queue: its work runs one at a time, in the order queued, on
//                             the global pool's threads. Destroying it lets queued work finish.
//
// Submitting (from any thread)
//   async(fn)                 queues fn and returns; it never runs inside the call.
//   sync(fn)                  runs fn and waits for it to finish; an exception it throws reaches the
//                             caller. The main queue runs it inline when called on the main thread;
//                             the global queue runs it inline on the caller's thread (nothing to
//                             wait for, so a pool full of waiters cannot deadlock); a serial queue
//                             runs it inline when called from its own work, otherwise in turn.
//   asyncAfter(seconds, fn)   queues fn after the delay (seconds x 1e9, truncated to nanoseconds).
//
// Cancelling
//   Queued work cannot be taken back. Work that belongs to an object captures a weak_ptr to it and
//   returns when the object has gone:
//     queue.asyncAfter(5.0, [weak = weak_from_this()] { if (auto self = weak.lock()) self->retry(); });
//   An object that must cancel delayed work on a run loop uses a Timer (Timer.h) and invalidates it.
//
// Run once: std::call_once.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class DispatchQueue {
public:
    using Work = std::function<void()>;

    static DispatchQueue& main();
    static DispatchQueue& global();

    explicit DispatchQueue(std::string label);
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    void async(Work work);
    void sync(const Work& work);
    void asyncAfter(double seconds, Work work);
    void asyncAfter(std::chrono::nanoseconds delay, Work work);

    // True inside work this queue runs (for the main queue: on the main thread).
    bool isCurrent() const;
    const std::string& label() const;

private:
    struct State;  // shared with queued work, so that a serial queue may be destroyed before it runs
    explicit DispatchQueue(std::shared_ptr<State> state);
    static void runAs(const State& queue, const Work& work);
    void postAndWait(const Work& work);
    std::shared_ptr<State> state_;
};
