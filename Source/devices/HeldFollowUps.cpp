#include "devices/HeldFollowUps.h"

#include <vector>

#include "platform/RunLoop.h"

namespace {

struct Held {
    int depth = 0;
    std::vector<std::weak_ptr<HeldFollowUps::Follower>> followers;
};

thread_local Held held;

}  // namespace

HeldFollowUps::HeldFollowUps() { ++held.depth; }

HeldFollowUps::~HeldFollowUps() {
    if (--held.depth > 0) return;
    // The scope is closed while this runs: the work holds nothing more.
    std::vector<std::weak_ptr<Follower>> due;
    due.swap(held.followers);
    for (const std::weak_ptr<Follower>& follower : due) {
        runCatchingEscapes("HeldFollowUps", [&follower] {
            if (const std::shared_ptr<Follower> alive = follower.lock()) alive->settleHeldFollowUp();
        });
    }
    due.clear();
    held.followers.swap(due);  // its storage, for the next scope
}

bool HeldFollowUps::open() { return held.depth > 0; }

void HeldFollowUps::hold(std::weak_ptr<Follower> follower) { held.followers.push_back(std::move(follower)); }
