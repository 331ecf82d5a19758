#pragma once
// CoalescedEvents: one device report fans out to every activity controller that shows the device,
// and each of them would tell the handsets the same thing; one read of a device holds many
// reports. While a scope is open on a thread, the events sent on that thread are held and merged
// by their kind (TovrinEventKind): a state replaces the earlier one of its kind, a device's bytes
// join the earlier ones of their kind, a copy of the latest record of its kind is dropped. When
// the outermost scope on the thread closes, what is held goes out, in order: the latest of every
// kind, so what a handset ends with is what the device said last.
//
//   {
//       CoalescedEvents::Scope scope;         // the reports of one read
//       ...each activity controller sends its status event...
//   }                                          // the merged events go out here
//
// The events of a scope go out together, as one delivery of the list (the streams then take them
// in one write).
//
// The sender's side:
//   if (CoalescedEvents::hold(type, params, &deliverEvents)) return;   // held, or merged into a held one
//   deliverEvents({{type, params}});                                     // no scope open
//
// Scopes are per thread and nest; nothing is shared between threads, so no lock is taken.

#include <cstdint>
#include <span>
#include <vector>

#include "foundation/TovrinEventTypes.h"
#include "platform/Value.h"

class CoalescedEvents {
public:
    using Delivery = void (*)(std::span<const TovrinEvent> events);

    // Held events in the order they go out, each with its kind and the delivery that takes it.
    struct Held {
        std::vector<TovrinEvent> events;
        std::vector<TovrinEventKind> kinds;
        std::vector<Delivery> deliveries;
        bool empty() const { return events.empty(); }
    };

    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    // False when no scope is open on this thread: the caller sends now. True when the event was
    // held for the scope's end, or merged into a held one. At the end each run of held events
    // with the same `deliver` goes to it as one list, in the order held.
    static bool hold(std::int64_t type, const Dictionary& params, Delivery deliver);
};
