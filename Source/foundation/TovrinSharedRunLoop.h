#pragma once
// TovrinSharedRunLoop: a named background thread that does nothing but run a RunLoop, so that
// connections (the web client's requests and event streams: "TovrinWebClient") can live on it.
//
//   auto shared = TovrinSharedRunLoop::sharedRunLoopWithName("TovrinWebClient");
//   if (!shared) fail("Failed to create runloop");
//   BlockHelper::runLoopBlock(shared->runLoop(), [] { ... });
//
// One instance per name: while an instance lives, every request for its name returns it. A
// started thread keeps its instance alive until stop(); afterwards the next request for the name
// starts a new thread. The loop never runs dry: a daily keep-alive timer that does nothing stays
// scheduled on it. The thread carries the name (cut to 15 bytes by the system).
//
// sharedRunLoopWithName waits up to 15 s for a new thread to start and returns nullptr when it does
// not; such a thread ends as soon as it starts. All methods may be called from any thread.

#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

class RunLoop;
class Timer;

class TovrinSharedRunLoop : public std::enable_shared_from_this<TovrinSharedRunLoop> {
public:
    static constexpr double kStartTimeout = 15.0;
    static constexpr double kKeepAliveInterval = 86400.0;

    static std::shared_ptr<TovrinSharedRunLoop> sharedRunLoopWithName(const std::string& name);

    ~TovrinSharedRunLoop();
    TovrinSharedRunLoop(const TovrinSharedRunLoop&) = delete;
    TovrinSharedRunLoop& operator=(const TovrinSharedRunLoop&) = delete;

    // The thread's loop; nullptr before the start and once the loop has returned.
    RunLoop* runLoop() const;
    const std::string& name() const { return name_; }
    std::shared_ptr<Timer> keepAliveRunLoopTimer() const;

    // Invalidates the keep-alive timer, makes the loop return and forgets the name's registration.
    void stop();

private:
    explicit TovrinSharedRunLoop(std::string name);
    static std::shared_ptr<TovrinSharedRunLoop> initWithName(const std::string& name);
    static void run(std::shared_ptr<TovrinSharedRunLoop> self);
    void unregister();

    const std::string name_;
    std::binary_semaphore started_{0};
    mutable std::mutex mutex_;
    RunLoop* runLoop_ = nullptr;
    std::shared_ptr<RunLoop> runLoopOwner_;  // keeps the loop valid for callers that kept runLoop()
    std::weak_ptr<Timer> keepAliveRunLoopTimer_;  // the loop owns the timer
    bool abandoned_ = false;  // the creator stopped waiting for the start
};
