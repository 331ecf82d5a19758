#include "foundation/CoalescedEvents.h"

#include <exception>
#include <vector>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

struct ThreadScopes {
    int depth = 0;
    std::vector<TovrinEvent> held;
    std::vector<CoalescedEvents::Delivery> deliveries;  // one per held event
};

thread_local ThreadScopes scopes;

}  // namespace

CoalescedEvents::Scope::Scope() { ++scopes.depth; }

CoalescedEvents::Scope::~Scope() {
    if (--scopes.depth > 0 || scopes.held.empty()) return;
    // Taken first: a delivery may open a scope of its own and hold events for it.
    std::vector<TovrinEvent> held;
    std::vector<Delivery> deliveries;
    held.swap(scopes.held);
    deliveries.swap(scopes.deliveries);
    for (std::size_t first = 0; first < held.size();) {
        std::size_t end = first + 1;
        while (end < held.size() && deliveries[end] == deliveries[first]) ++end;
        try {
            deliveries[first](std::span<const TovrinEvent>(held).subspan(first, end - first));
        } catch (const std::exception& exception) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "CoalescedEvents: delivering event %lld failed: %@", held[first].type,
                             exception.what());
        }
        first = end;
    }
    // Every report holds an event or two: the lists keep their room for the next one.
    held.clear();
    deliveries.clear();
    if (scopes.held.empty()) {
        scopes.held.swap(held);
        scopes.deliveries.swap(deliveries);
    }
}

bool CoalescedEvents::hold(std::int64_t type, const Dictionary& params, Delivery deliver) {
    if (scopes.depth == 0) return false;
    for (const TovrinEvent& event : scopes.held)
        if (event.type == type && Value(event.params) == Value(params)) return true;
    scopes.held.push_back(TovrinEvent{type, params});
    scopes.deliveries.push_back(deliver);
    return true;
}
