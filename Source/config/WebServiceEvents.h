#pragma once
// WebServiceEvents: the hub's own events for the event streams of the local web service (a
// command's response, feedback, a status update, a device's status).
//
//   WebServiceEvents::send(params, TovrinWebServiceEventTypes::webServiceEventStatusUpdate);
//   WebServiceEvents::setHandler([](std::span<const TovrinEvent> events) { ... });
//
// The sync object installs the handler that pushes the events to the local web service's streams
// while that service runs (an empty handler removes it); while none is installed there is no event
// stream to push to, and an event is dropped with a level-5 line. The handler runs on the sender's
// thread, so it must be safe to call from several threads. Inside a CoalescedEvents scope (the
// reports of one read of a device) the events merge by kind, the latest of each once however many
// activity controllers send it, and reach the handler as one list when the scope closes; outside a
// scope the list holds the one event.

#include <cstdint>
#include <functional>
#include <span>

#include "foundation/TovrinEventTypes.h"
#include "platform/Value.h"

class WebServiceEvents {
public:
    using Handler = std::function<void(std::span<const TovrinEvent> events)>;

    static void send(const Dictionary& params, std::int64_t type);
    static void setHandler(Handler handler);
};
