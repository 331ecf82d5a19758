/*
 * Lets the controllers that handle one feedback share their answers through a thread-local pointer
 * to the report under way. Each report remembers the one it displaced and puts it back at its end,
 * so reports on a thread must end in the reverse order of their making.
 */
#include "activities/ReceivedFeedbackReport.h"

#include <algorithm>
#include <utility>

#include "activities/ActivityControllerManager.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"

namespace {

thread_local ReceivedFeedbackReport* currentFeedbackReport = nullptr;

}  // namespace

ReceivedFeedbackReport::ReceivedFeedbackReport(const Value& device)
    : outer_(std::exchange(currentFeedbackReport, this)), device_(device) {}

// This runs before the members are destroyed, so the outer report is current again by the time
// events_ ends.
ReceivedFeedbackReport::~ReceivedFeedbackReport() { currentFeedbackReport = outer_; }

ReceivedFeedbackReport* ReceivedFeedbackReport::current() { return currentFeedbackReport; }

std::optional<bool> ReceivedFeedbackReport::configured(const Value& device) {
    if (!device.isIdenticalTo(device_)) return std::nullopt;
    if (!configured_) {
        const std::optional<std::string> uuid = device.objectForKey("uuid").asString();
        configured_ = uuid && !TovrinConfiguration::shared().deviceByUUID(*uuid).isNil();
    }
    return *configured_;
}

bool ReceivedFeedbackReport::webBackend() {
    if (!webBackend_) webBackend_ = TovrinApplication::shared().tovrinWebBackend();
    return *webBackend_;
}

std::shared_ptr<ActivityController> ReceivedFeedbackReport::pureActivityController() {
    // The optional tells "not asked yet" from "none": a null controller is kept as an answer too.
    if (!pureActivityController_) pureActivityController_ = ActivityControllerManager::shared().pureActivityController();
    return *pureActivityController_;
}

bool ReceivedFeedbackReport::Fields::same(const Fields& other) const {
    return code == other.code && value.isIdenticalTo(other.value) && deviceUUID.isIdenticalTo(other.deviceUUID) &&
           params.isIdenticalTo(other.params) && activityUUID.isIdenticalTo(other.activityUUID);
}

bool ReceivedFeedbackReport::eventSent(const Fields& event) {
    if (std::any_of(sentEvents_.begin(), sentEvents_.end(), [&](const Fields& sent) { return sent.same(event); })) return true;
    sentEvents_.push_back(event);
    return false;
}

bool ReceivedFeedbackReport::cached(const Fields& record) {
    // Only the latest record is kept for comparison, so records A, B, A answer false three times,
    // and A, A answers true the second time.
    if (cachedRecord_ && cachedRecord_->same(record)) return true;
    cachedRecord_ = record;
    return false;
}
