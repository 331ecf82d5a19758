#pragma once
// ReceivedFeedbackReport: one feedback of a shared reply parse while it goes to every member that
// wants the device (SharedReplyParse.h). With many sessions open on a chatty device each feedback
// reaches dozens of activity controllers, and much of what each works out is the same for all; it
// is worked out once here, for the report's length:
//
//   configured(device)         whether the home still holds the device, looked up once
//   webBackend()               TovrinApplication::tovrinWebBackend() (a user default), read once
//   pureActivityController()   the manager's slot, read once
//   eventSent(...)             the incoming-feedback events sent in the report: CoalescedEvents
//                              holds each once for the report, so a controller whose event has the
//                              very same fields has nothing to add
//   cached(...)                the feedback cache took a record of the very same fields in the
//                              report: taking it again would change nothing
//
//   {
//       ReceivedFeedbackReport report(device);                           // holds the report's events
//       for (auto& member : wanting) member->incomingFeedback(code, value, device, params);
//   }                                                                     // each distinct event goes out here
//
// One per thread at a time; outside one, current() is nothing and controllers do the work
// themselves.

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "foundation/CoalescedEvents.h"
#include "platform/Value.h"

class ActivityController;

class ReceivedFeedbackReport {
public:
    // `device`: the feedback's device record.
    explicit ReceivedFeedbackReport(const Value& device);
    ~ReceivedFeedbackReport();
    ReceivedFeedbackReport(const ReceivedFeedbackReport&) = delete;
    ReceivedFeedbackReport& operator=(const ReceivedFeedbackReport&) = delete;

    static ReceivedFeedbackReport* current();

    // Nothing for another record than the report's: the caller looks it up itself.
    std::optional<bool> configured(const Value& device);
    bool webBackend();
    std::shared_ptr<ActivityController> pureActivityController();

    // The fields of an event or a cache record, compared by identity (a boolean and the number 1
    // are equal but are not the same feedback).
    struct Fields {
        std::int32_t code = 0;
        Value value, deviceUUID, params, activityUUID;
        bool same(const Fields& other) const;
    };
    // True when an event of these fields went out in this report; otherwise it is noted as sent.
    bool eventSent(const Fields& event);
    // True when the cache took a record of these fields in this report; otherwise it is noted.
    bool cached(const Fields& record);

private:
    // First: the events sent during the report are held until the report is over.
    const CoalescedEvents::Scope events_;
    ReceivedFeedbackReport* outer_;
    Value device_;
    std::optional<bool> configured_;
    std::optional<bool> webBackend_;
    std::optional<std::shared_ptr<ActivityController>> pureActivityController_;
    boost::container::small_vector<Fields, 2> sentEvents_;
    std::optional<Fields> cachedRecord_;
};
