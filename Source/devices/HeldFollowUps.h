#pragma once
// The work a command controller does after writing a command (its report, the step to the next
// entry of its queue) can wait on this thread while a HeldFollowUps is open, so that the answer to
// the request that caused the write leaves right behind the command. Scopes nest; the outermost
// runs what was held, in the order held, when it closes. Without an open scope nothing waits.
#include <functional>

class HeldFollowUps {
public:
    HeldFollowUps();
    ~HeldFollowUps();
    HeldFollowUps(const HeldFollowUps&) = delete;
    HeldFollowUps& operator=(const HeldFollowUps&) = delete;

    // A scope is open on this thread.
    static bool open();
    // Runs `work` when the outermost scope closes; only while open(). An exception it lets escape
    // is logged and the rest still run.
    static void hold(std::function<void()> work);
};
