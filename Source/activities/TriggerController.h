#pragma once
// TriggerController: runs the home's time and device triggers.
//
// Triggers are not run in this build. What exists is what the rest of the hub calls:
//   TovrinApplication::shared().triggerController().triggersChanged();   logs (level 2) that nothing was armed
//   commandParser()            the trigger controller's own feedback parser, made on first use, with
//                              this object as its delegate and no activity controller
//   wantsFeedbackForDevice(d)  YES for a device of devices(); else, in the hub role while a
//                              web-service connection is active, for a device a configured trigger
//                              names ("deviceuuid"); NO for a record without "uuid"
//   incomingFeedback(...)      the triggers would be matched here; this build logs (level 5) and
//                              runs nothing
//   updateStatus(...)          does nothing
//   runActivityWithUUID(uuid, seconds, mode)   stores the one-shot time trigger {"uuid", "type"
//                              "time", "runuuid", "runmode", "once" true, "date"} in the
//                              configuration's "triggers"; it runs once time triggers are armed

#include <memory>
#include <mutex>
#include <string_view>

#include "feedback/CommandParser.h"
#include "platform/Value.h"

class TriggerController : public CommandParserDelegate {
public:
    TriggerController() = default;
    TriggerController(const TriggerController&) = delete;
    TriggerController& operator=(const TriggerController&) = delete;

    // Re-reads the trigger list of the shared configuration and re-arms the triggers.
    void triggersChanged();
    void runActivityWithUUID(std::string_view activityUUID, double afterDelay, bool setActivityMode);

    std::shared_ptr<CommandParser> commandParser();
    // The devices the trigger controller watches itself; none in this build.
    Array devices() const { return Array::make(); }
    // Whether a web-service connection is active (the local web service sets it).
    static void setWebServiceConnectionActive(bool active);

    void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) override;
    void updateStatus(std::int64_t status, const Value& value, const Value& lastCommand) override;
    bool wantsFeedbackForDevice(const Value& device) override;

private:
    std::mutex lock_;
    std::shared_ptr<CommandParser> commandParser_;
};
