#pragma once
// HandledCommandReport: the report of one written command while it goes to every activity
// controller that shows the device (ActivityControllerManager::reportHandledCommand). With many
// sessions open on one device each press reaches dozens of controllers, and most of what each of
// them works out is the same for all; it is worked out once here, for the report's length:
//
//   isRelated(controller)   ActivityController::isRelatedCommandController(line()), with the line's
//                           answer for each device record asked once, not once per controller
//   webBackend()            TovrinApplication::tovrinWebBackend() (a user default), read once
//   uuidOf(record)          the "uuid" of the command's device and of each activity, read once
//   alreadyLogged(...)      the command log keeps the command once, and later controllers hear
//                           that it was logged; leftOutOfCommandLog: the log's name test, once
//   sentStatusEvent(...)    the status events already sent in the report: CoalescedEvents holds
//                           each one once for the report, so a controller whose event is one of
//                           them has nothing to add
//   sentStatus(...)         the sent status of the command as a controller went through it in
//                           full: another of the same activity without a front end only keeps
//                           its event
//
//   {
//       HandledCommandReport report(line);            // holds the report's events (CoalescedEvents)
//       ...each related controller hears the command...
//   }                                                  // each distinct event goes out here, once
//
// One per thread at a time: a report made inside another (a flushing close) is its own, and the
// outer one is current again when it ends. Outside a report, current() is nothing and callers do
// the work themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "foundation/CoalescedEvents.h"
#include "platform/RecentRecords.h"
#include "platform/Value.h"

class ActivityController;
class CommandController;

class HandledCommandReport {
public:
    // `device`: the command's device record, whose uuid every controller asks for.
    explicit HandledCommandReport(const CommandController& line, const Value& device = Value());
    ~HandledCommandReport();
    HandledCommandReport(const HandledCommandReport&) = delete;
    HandledCommandReport& operator=(const HandledCommandReport&) = delete;

    // The report under way on this thread; nothing outside one.
    static HandledCommandReport* current();

    const CommandController& line() const { return line_; }
    bool isRelated(const ActivityController& controller);
    bool webBackend();
    // The "uuid" of a record; every controller asks it of the same immutable records (the
    // command's device, its activity), which are read once.
    Value uuidOf(const Value& record);

    // Whether the command log leaves out a command of this name (`test` answers, once per name).
    template <class Test>
    bool leftOutOfCommandLog(const std::string& command, Test test) {
        if (!leftOut_ || leftOut_->first != command) leftOut_.emplace(command, test(command));
        return leftOut_->second;
    }
    // True when the command log took this command in this report already (its name, the "uuid"
    // of its device, its "param", whether it went out); otherwise it is noted as taken now.
    bool alreadyLogged(const std::string& command, const Value& device, const Value& param, bool sent);

    // A status event: its fields, compared by identity (a boolean and the number 1 are equal but
    // are not the same event), and the event made of them.
    struct StatusEvent {
        std::int64_t type = 0;
        Value value, deviceUUID, activityUUID;
        Dictionary event = Dictionary::make();
        bool sameFields(std::int64_t otherType, const Value& otherValue, const Value& otherDeviceUUID, const Value& otherActivityUUID) const;
    };
    // The event of these fields sent earlier in this report; nothing when none was.
    const StatusEvent* sentStatusEvent(std::int64_t type, const Value& value, const Value& deviceUUID, const Value& activityUUID) const;
    void statusEventSent(StatusEvent event);

    // A sent status (event type 1) that a controller went through in full in this report: the log
    // answered for its command (the log's answer stays until another command is logged), and
    // `event` is the status event it kept, nothing when none went out.
    struct SentStatus {
        Value value, lastCommand, activity;
        std::optional<StatusEvent> event;
    };
    // The one gone through for the same value, command record and activity record; nothing when
    // none was.
    const SentStatus* sentStatus(const Value& value, const Value& lastCommand, const Value& activity) const;
    void sentStatusDone(SentStatus done) { sentStatus_ = std::move(done); }

private:
    struct LoggedCommand {
        std::string command;
        Value deviceUUID;  // the device record's own node: no copy of the text
        Value param;
        bool sent = false;
    };

    // First: the events sent during the report are held until the report is over.
    const CoalescedEvents::Scope events_;
    const CommandController& line_;
    HandledCommandReport* outer_;
    RecentRecords<bool, 8> lineControls_;
    std::optional<bool> webBackend_;
    // The command's device (when it cannot change) and its uuid, read at the first ask; other
    // records' uuids are remembered in uuids_.
    std::optional<Dictionary> device_;
    std::optional<Value> deviceUUID_;
    RecentRecords<Value, 8> uuids_;
    std::optional<std::pair<std::string, bool>> leftOut_;
    std::optional<LoggedCommand> logged_;
    std::optional<SentStatus> sentStatus_;
    // Mostly one event per report: no allocation for it.
    boost::container::small_vector<StatusEvent, 1> sentStatusEvents_;
};
