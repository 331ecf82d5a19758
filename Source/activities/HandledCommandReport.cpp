#include "activities/HandledCommandReport.h"

#include <algorithm>
#include <utility>

#include "activities/ActivityController.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"

namespace {

thread_local HandledCommandReport* currentReport = nullptr;

// A uuid's text in place; a uuid that is not text counts as empty.
std::string_view textOf(const Value& uuid) {
    const std::string* text = uuid.stringPointer();
    return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

HandledCommandReport::HandledCommandReport(const CommandController& line, const Value&)
    : line_(line), outer_(std::exchange(currentReport, this)) {}

HandledCommandReport::~HandledCommandReport() { currentReport = outer_; }

HandledCommandReport* HandledCommandReport::current() { return currentReport; }

// The line's answer for an immutable record cannot change; a mutable one is asked each time, as
// CommandController::isControllingDevice itself does.
bool HandledCommandReport::isRelated(const ActivityController& controller) {
    return controller.anyListedDevice([this](const Value& record) {
        const std::optional<Dictionary> dictionary = record.asDictionary();
        if (!dictionary) return false;
        if (const bool* known = lineControls_.find(*dictionary)) return *known;
        const bool controls = line_.isControllingDevice(record);
        lineControls_.remember(*dictionary, controls);
        return controls;
    });
}

bool HandledCommandReport::webBackend() {
    if (!webBackend_) webBackend_ = TovrinApplication::shared().tovrinWebBackend();
    return *webBackend_;
}

// Report after report asks about the same few records (the pressed device, its activity): an
// immutable record's uuid is kept for the thread's later reports too.
Value HandledCommandReport::uuidOf(const Value& record) {
    const std::optional<Dictionary> dictionary = record.asDictionary();
    if (!dictionary) return Value();
    thread_local RecentRecords<Value, 8> uuids;
    if (const Value* known = uuids.find(*dictionary)) return *known;
    Value uuid = dictionary->objectForKey("uuid");
    uuids.remember(*dictionary, uuid);
    return uuid;
}

bool HandledCommandReport::alreadyLogged(const std::string& command, const Value& device, const Value& param, bool sent) {
    Value uuidValue = uuidOf(device);
    if (logged_ && logged_->command == command && textOf(logged_->deviceUUID) == textOf(uuidValue) && logged_->param == param &&
        logged_->sent == sent)
        return true;
    logged_ = LoggedCommand{command, std::move(uuidValue), param, sent};
    sentStatus_.reset();
    return false;
}

bool HandledCommandReport::StatusEvent::sameFields(std::int64_t otherType, const Value& otherValue, const Value& otherDeviceUUID,
                                                   const Value& otherActivityUUID) const {
    return type == otherType && value.isIdenticalTo(otherValue) && deviceUUID.isIdenticalTo(otherDeviceUUID) &&
           activityUUID.isIdenticalTo(otherActivityUUID);
}

const HandledCommandReport::StatusEvent* HandledCommandReport::sentStatusEvent(std::int64_t type, const Value& value, const Value& deviceUUID,
                                                                               const Value& activityUUID) const {
    const auto found = std::find_if(sentStatusEvents_.begin(), sentStatusEvents_.end(),
                                    [&](const StatusEvent& sent) { return sent.sameFields(type, value, deviceUUID, activityUUID); });
    return found == sentStatusEvents_.end() ? nullptr : &*found;
}

void HandledCommandReport::statusEventSent(StatusEvent event) { sentStatusEvents_.push_back(std::move(event)); }

const HandledCommandReport::SentStatus* HandledCommandReport::sentStatus(const Value& value, const Value& lastCommand,
                                                                         const Value& activity) const {
    if (!sentStatus_ || !sentStatus_->value.isIdenticalTo(value) || !sentStatus_->lastCommand.isIdenticalTo(lastCommand) ||
        !sentStatus_->activity.isIdenticalTo(activity))
        return nullptr;
    return &*sentStatus_;
}
