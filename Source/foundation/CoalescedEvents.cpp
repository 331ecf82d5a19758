#include "foundation/CoalescedEvents.h"

#include <exception>
#include <vector>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

struct HeldEvent {
    std::int64_t type;
    Dictionary params;
    std::function<void()> deliver;
};

struct ThreadScopes {
    int depth = 0;
    std::vector<HeldEvent> held;
};

thread_local ThreadScopes scopes;

}  // namespace

CoalescedEvents::Scope::Scope() { ++scopes.depth; }

CoalescedEvents::Scope::~Scope() {
    if (--scopes.depth > 0 || scopes.held.empty()) return;
    // Taken first: a delivery may open a scope of its own and hold events for it.
    std::vector<HeldEvent> held;
    held.swap(scopes.held);
    for (HeldEvent& event : held) {
        try {
            event.deliver();
        } catch (const std::exception& exception) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "CoalescedEvents: delivering event %lld failed: %@", event.type, exception.what());
        }
    }
    // Every report holds an event or two: the list keeps its room for the next one.
    held.clear();
    if (scopes.held.empty()) scopes.held.swap(held);
}

bool CoalescedEvents::hold(std::int64_t type, const Dictionary& params, std::function<void()> deliver) {
    if (scopes.depth == 0) return false;
    for (const HeldEvent& event : scopes.held)
        if (event.type == type && Value(event.params) == Value(params)) return true;
    scopes.held.push_back(HeldEvent{type, params, std::move(deliver)});
    return true;
}
