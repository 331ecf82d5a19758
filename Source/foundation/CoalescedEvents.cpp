/*
 * Collects a thread's events, merges them by kind and sends them on in runs. hold() merges into
 * the list that scopes.target points at, which is the thread's own or a window's. A Scope saves
 * that pointer and puts it back when it closes, so scopes have to close in the reverse order of
 * opening. The three vectors in Held run in parallel: one index means one event in all of them.
 */
#include "foundation/CoalescedEvents.h"

#include <exception>
#include <utility>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

// `target` starts out pointing into this same object, so a copied or moved ThreadScopes would
// point at the wrong list.
struct ThreadScopes {
    int depth = 0;
    CoalescedEvents::Held own;
    CoalescedEvents::Held* target = &own;  // where hold() puts events: `own`, or a scope's window
};

thread_local ThreadScopes scopes;

void erase(CoalescedEvents::Held& held, std::size_t at) {
    held.events.erase(held.events.begin() + static_cast<std::ptrdiff_t>(at));
    held.kinds.erase(held.kinds.begin() + static_cast<std::ptrdiff_t>(at));
    held.deliveries.erase(held.deliveries.begin() + static_cast<std::ptrdiff_t>(at));
}

// `event` into `held` by the rule of its kind.
void merge(CoalescedEvents::Held& held, TovrinEvent event, std::optional<TovrinEventKind> kind, CoalescedEvents::Delivery deliver) {
    const bool mergesWithHeld = TovrinEventKind::mergeOf(event.type) != TovrinEventKind::Merge::bytes;
    // An event of a bytes type starts at 0 and skips the search. For the others the newest held
    // event is looked at first.
    for (std::size_t at = mergesWithHeld ? held.events.size() : 0; at-- > 0;) {
        if (held.events[at].type != event.type) continue;
        if (!kind) kind = TovrinEventKind::of(event.type, event.params);
        // A reference, so that a kind worked out here is stored and need not be made again for the
        // next event.
        std::optional<TovrinEventKind>& heldKind = held.kinds[at];
        if (!heldKind) heldKind = TovrinEventKind::of(held.events[at].type, held.events[at].params);
        if (!(*heldKind == *kind)) continue;
        switch (kind->merge()) {
        case TovrinEventKind::Merge::state:
            // The newer state goes to the end and does not take the old place: A1, B1 followed by
            // A2 becomes B1, A2. heldKind refers into the list and is not used after this.
            erase(held, at);
            break;
        case TovrinEventKind::Merge::bytes:  // never: each counts
            break;
        case TovrinEventKind::Merge::record:
            // Comparison stops at the latest of the kind: records r1, r2, r1 are all kept, while
            // r1, r1 becomes one.
            if (Value(held.events[at].params) == Value(event.params)) return;  // a copy of the latest
            break;
        }
        break;  // only the latest of the kind counts
    }
    held.events.push_back(std::move(event));
    held.kinds.push_back(std::move(kind));
    held.deliveries.push_back(deliver);
}

void deliverAll(const CoalescedEvents::Held& held) {
    // A run ends where the delivery changes: d, d, e makes two calls and d, e, d makes three,
    // since grouping further would change the order.
    for (std::size_t first = 0; first < held.events.size();) {
        std::size_t end = first + 1;
        while (end < held.events.size() && held.deliveries[end] == held.deliveries[first]) ++end;
        // A failed run is logged and the next one still goes out. This runs from Scope's
        // destructor, where an escaping exception would end the program.
        try {
            held.deliveries[first](std::span<const TovrinEvent>(held.events).subspan(first, end - first));
        } catch (const std::exception& exception) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "CoalescedEvents: delivering event %lld failed: %@",
                             held.events[first].type, exception.what());
        }
        first = end;
    }
}

void clear(CoalescedEvents::Held& held) {
    held.events.clear();
    held.kinds.clear();
    held.deliveries.clear();
}

}  // namespace

CoalescedEvents::Scope::Scope() : outerTarget_(scopes.target) { ++scopes.depth; }

CoalescedEvents::Scope::Scope(Window* window) : outerTarget_(scopes.target) {
    ++scopes.depth;
    // With a null window the scope behaves like a plain one and keeps the outer target.
    if (window) scopes.target = &window->held_;
}

CoalescedEvents::Scope::~Scope() {
    scopes.target = outerTarget_;
    if (--scopes.depth > 0 || scopes.own.empty()) return;
    // Taken first: a delivery may open a scope of its own and hold events for it.
    Held held;
    std::swap(held, scopes.own);
    deliverAll(held);
    // Every report holds an event or two: the lists keep their room for the next one.
    clear(held);
    if (scopes.own.empty()) std::swap(held, scopes.own);
}

void CoalescedEvents::Window::release() {
    Held held;
    std::swap(held, held_);
    // Opened so that the merged events go out when it closes at the end of this function, or stay
    // with an outer scope if there is one.
    const Scope scope;
    for (std::size_t at = 0; at < held.events.size(); ++at)
        merge(*scopes.target, std::move(held.events[at]), std::move(held.kinds[at]), held.deliveries[at]);
}

bool CoalescedEvents::hold(std::int64_t type, const Dictionary& params, Delivery deliver) {
    if (scopes.depth == 0) return false;
    merge(*scopes.target, TovrinEvent{type, params}, std::nullopt, deliver);
    return true;
}
