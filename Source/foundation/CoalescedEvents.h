#pragma once
// CoalescedEvents: one device report fans out to every activity controller that shows the device,
// and each of them would tell the handsets the same thing. While a scope is open on a thread, the
// events sent on that thread are held; an event equal to one already held (the same type and equal
// parameters) is dropped, and the held events go out once each, in the order first held, when the
// outermost scope on the thread closes.
//
//   {
//       CoalescedEvents::Scope scope;         // the fan-out of one report
//       ...each activity controller sends its status event...
//   }                                          // each distinct event goes out here, once
//
// The events of one report go out together, as one delivery of the list (the streams then take
// them in one write).
//
// The sender's side:
//   if (CoalescedEvents::hold(type, params, &deliverEvents)) return;   // held, or a copy of a held one
//   deliverEvents({{type, params}});                                     // no scope open
//
// Scopes are per thread and nest; nothing is shared between threads, so no lock is taken.

#include <cstdint>
#include <span>

#include "foundation/TovrinEventTypes.h"
#include "platform/Value.h"

class CoalescedEvents {
public:
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    using Delivery = void (*)(std::span<const TovrinEvent> events);

    // False when no scope is open on this thread: the caller sends now. True when the event was
    // held for the scope's end, or dropped as a copy of a held one. At the end each run of held
    // events with the same `deliver` goes to it as one list, in the order first held.
    static bool hold(std::int64_t type, const Dictionary& params, Delivery deliver);
};
