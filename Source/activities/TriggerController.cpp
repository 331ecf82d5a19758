#include "activities/TriggerController.h"

#include <atomic>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {
std::atomic<bool> webServiceConnectionActive{false};
}

void TriggerController::triggersChanged() {
    TovrinLogMessage(2, TovrinLogContextActivity, "triggersChanged: triggers are not run in this build; none armed");
}

void TriggerController::runActivityWithUUID(std::string_view activityUUID, double afterDelay, bool setActivityMode) {
    if (activityUUID.empty()) return;
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    MutableArray triggers = MutableArray::make();
    if (const auto stored = configuration.triggersArray().asArray()) triggers = stored->mutableCopy();
    triggers.addObject(Dictionary::make({{"uuid", stringWithUUID()},
                                         {"type", "time"},
                                         {"runuuid", activityUUID},
                                         {"runmode", setActivityMode},
                                         {"once", true},
                                         {"date", Date::now().dateByAddingTimeInterval(afterDelay)}}));
    configuration.updateTriggers(triggers);
}

void TriggerController::setWebServiceConnectionActive(bool active) { webServiceConnectionActive.store(active); }

std::shared_ptr<CommandParser> TriggerController::commandParser() {
    std::lock_guard guard(lock_);
    if (!commandParser_) commandParser_ = CommandParser::commandParserWithDelegate(this, {});
    return commandParser_;
}

bool TriggerController::wantsFeedbackForDevice(const Value& device) {
    const std::optional<std::string> uuid = device.objectForKey("uuid").asString();
    if (!uuid) return false;
    for (const Value& watched : devices())
        if (watched.objectForKey("uuid").asString() == uuid) return true;
    if (!TovrinApplication::shared().tovrinWebBackend() || !webServiceConnectionActive.load()) return false;
    for (const Value& trigger : TovrinConfiguration::shared().triggersArray().asArray().value_or(Array::make()))
        if (trigger.objectForKey("deviceuuid").asString() == uuid) return true;
    return false;
}

void TriggerController::incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) {
    (void)value;
    (void)params;
    TovrinLogMessage(5, TovrinLogContextActivity, "incomingFeedback: trigger feedback %d from %@ not run: triggers are not run in this build",
                     static_cast<int>(code), device.objectForKey("uuid"));
}

void TriggerController::updateStatus(std::int64_t, const Value&, const Value&) {}

