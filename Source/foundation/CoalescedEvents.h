#pragma once
// CoalescedEvents: one device report fans out to every activity controller that shows the device,
// and each of them would tell the handsets the same thing; one read of a device holds many
// reports. While a scope is open on a thread, the events sent on that thread are held and merged
// by their kind (TovrinEventKind): a state replaces the earlier one of its kind, a copy of the
// latest record of its kind is dropped, a device's bytes each count. When the outermost scope on
// the thread closes, what is held goes out, in order: the latest of every kind, so what a handset
// ends with is what the device said last.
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
// A window holds one source's events across its scopes (a device that floods its line): while a
// scope made with a window is open, what the thread holds goes into the window, merged with what
// the window holds already, and stays there past the scope until the owner releases it.
//
//   CoalescedEvents::Window window;                      // the source's, on its thread
//   { CoalescedEvents::Scope report(&window); ... }      // held in the window
//   window.release();                                    // later, outside its scopes: out, merged
//
// Scopes are per thread and nest; a window belongs to the thread that uses it. Nothing is shared
// between threads, so no lock is taken.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundation/TovrinEventTypes.h"
#include "platform/Value.h"

class CoalescedEvents {
public:
    using Delivery = void (*)(std::span<const TovrinEvent> events);

    // Held events in the order they go out, each with its kind (made once another event of its
    // type is held: most reports hold one of each type) and the delivery that takes it.
    struct Held {
        std::vector<TovrinEvent> events;
        std::vector<std::optional<TovrinEventKind>> kinds;
        std::vector<Delivery> deliveries;
        bool empty() const { return events.empty(); }
    };

    class Window {
    public:
        Window() = default;
        Window(const Window&) = delete;
        Window& operator=(const Window&) = delete;
        bool empty() const { return held_.empty(); }
        // What the window holds goes out as a scope's end sends it (or into the scope open on the
        // thread); the window is empty again. Not from inside a scope made with this window.
        void release();

    private:
        friend class CoalescedEvents;
        Held held_;
    };

    class Scope {
    public:
        Scope();
        // With a window: what is held while the scope is open goes into the window instead.
        explicit Scope(Window* window);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Held* outerTarget_;
    };

    // False when no scope is open on this thread: the caller sends now. True when the event was
    // held for the scope's end, or merged into a held one. At the end each run of held events
    // with the same `deliver` goes to it as one list, in the order held.
    static bool hold(std::int64_t type, const Dictionary& params, Delivery deliver);
};
