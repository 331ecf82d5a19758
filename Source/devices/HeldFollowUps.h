#pragma once
// The work a command controller does after writing a command (its report, the step to the next
// entry of its queue) can wait on this thread while a HeldFollowUps is open, so that the answer to
// the request that caused the write leaves right behind the command. Scopes nest; the outermost
// settles what was held, in the order held, when it closes. Without an open scope nothing waits.
#include <memory>

class HeldFollowUps {
public:
    // What holds work back: its settle runs when the outermost scope closes, unless it has gone.
    class Follower {
    public:
        virtual void settleHeldFollowUp() = 0;

    protected:
        ~Follower() = default;
    };

    HeldFollowUps();
    ~HeldFollowUps();
    HeldFollowUps(const HeldFollowUps&) = delete;
    HeldFollowUps& operator=(const HeldFollowUps&) = delete;

    // A scope is open on this thread.
    static bool open();
    // Settles `follower` when the outermost scope closes; only while open(). An exception it lets
    // escape is logged and the rest still run. Held by a weak reference: nothing is allocated
    // per write but the list's room, kept from scope to scope.
    static void hold(std::weak_ptr<Follower> follower);
};
