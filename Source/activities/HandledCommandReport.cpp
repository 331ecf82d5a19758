/*
 * Remembers, while one command is being handled, answers and messages that would otherwise be
 * worked out or sent again. A report makes itself the current one of its thread when constructed,
 * and code further down the call reaches it through current(). It caches device UUIDs, whether the
 * line controls a device and the web backend setting, and it keeps the last logged command and the
 * statuses already sent so that callers can recognise repeats.
 */
#include "activities/HandledCommandReport.h"

#include <algorithm>
#include <utility>

#include "activities/ActivityController.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"

namespace {

// One per thread, so commands handled on different threads do not see each other's report; null
// when none is active.
thread_local HandledCommandReport* currentReport = nullptr;

// A uuid's text in place; a uuid that is not text counts as empty.
std::string_view textOf(const Value& uuid) {
    // The view points into the Value's own text, so the Value must outlive it.
    const std::string* text = uuid.stringPointer();
    return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

HandledCommandReport::HandledCommandReport(const CommandController& line, const Value& device)
    : line_(line), outer_(std::exchange(currentReport, this)) {
    // Only an immutable record is kept, because its UUID is read once and then reused; a mutable
    // record could change it.
    if (std::optional<Dictionary> record = device.asDictionary(); record && !record->isMutable()) device_ = std::move(record);
}

// Reports nest, so they must be destroyed in reverse order and on the thread that constructed
// them, or the wrong report becomes current.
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

Value HandledCommandReport::uuidOf(const Value& record) {
    const std::optional<Dictionary> dictionary = record.asDictionary();
    if (!dictionary) return Value();
    // The handled device is recognised by identity, which spares the lookup in the general cache.
    if (device_ && device_->isIdenticalTo(*dictionary)) {
        if (!deviceUUID_) deviceUUID_ = dictionary->objectForKey("uuid");
        return *deviceUUID_;
    }
    if (const Value* known = uuids_.find(*dictionary)) return *known;
    Value uuid = dictionary->objectForKey("uuid");
    uuids_.remember(*dictionary, uuid);
    return uuid;
}

bool HandledCommandReport::alreadyLogged(const std::string& command, const Value& device, const Value& param, bool sent) {
    Value uuidValue = uuidOf(device);
    // Only the latest command is compared, so A, B, A counts as three new commands. Missing and
    // non-text UUIDs both compare as empty.
    if (logged_ && logged_->command == command && textOf(logged_->deviceUUID) == textOf(uuidValue) && logged_->param == param &&
        logged_->sent == sent)
        return true;
    logged_ = LoggedCommand{command, std::move(uuidValue), param, sent};
    // A new command makes the remembered status obsolete, so the next sentStatus() finds nothing;
    // the list of sent events stays.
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
    // Points into the list itself, so use the result before statusEventSent() adds to it.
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
