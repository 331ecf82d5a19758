#include "devices/HeldFollowUps.h"

#include <vector>

#include "platform/RunLoop.h"

namespace {

struct Held {
    int depth = 0;
    std::vector<std::function<void()>> work;
};

thread_local Held held;

}  // namespace

HeldFollowUps::HeldFollowUps() { ++held.depth; }

HeldFollowUps::~HeldFollowUps() {
    if (--held.depth > 0) return;
    // The scope is closed while this runs: the work holds nothing more.
    std::vector<std::function<void()>> due;
    due.swap(held.work);
    for (const std::function<void()>& work : due) runCatchingEscapes("HeldFollowUps", work);
    due.clear();
    held.work.swap(due);  // its storage, for the next scope
}

bool HeldFollowUps::open() { return held.depth > 0; }

void HeldFollowUps::hold(std::function<void()> work) { held.work.push_back(std::move(work)); }
