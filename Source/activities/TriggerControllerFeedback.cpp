// Device-feedback triggers: the watched devices, the 1.5 s watch that keeps them connected or asks
// them for status, and the edge matching of their feedback.
#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>

#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "activities/TriggerController.h"
#include "codesets/TovrinCodeSet.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/FeedbackCodes.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "protocols/FeedbackRoutingTable.h"

namespace {

// Shared by the whole process rather than kept per controller. It is atomic because
// wantsFeedbackForDevice() reads it on whatever thread asks.
std::atomic<bool> webServiceConnectionActive{false};

constexpr double kWatchInterval = 1.5;
// Counted in visits to connected held-open devices, not in seconds: with one such device, ten
// visits at 1.5 s make one status request every 15 s.
constexpr std::uint32_t kHeldOpenStatusEvery = 10;

// Searched linearly, so the order has no meaning. HomeKit devices are recognised by their "method"
// instead and need no entry here.
constexpr std::array<std::string_view, 7> kEligibleCodeSets = {kCodeSetISY, kCodeSetLutron, kCodeSetNest, kCodeSetHue,
                                                               kCodeSetVera, kCodeSetIPort, kCodeSetSensorState};

std::string codeSetOf(const Value& device) { return device.objectForKey("codesetuuid").asString().value_or(""); }

bool isHomeKitDevice(const Value& device) { return device.objectForKey("method").asString() == "hk"; }

// Keypads and Lutron repeaters report only over a connection kept open.
bool heldOpenByWatch(const Value& device) {
    const std::string codeSet = codeSetOf(device);
    return codeSet == kCodeSetIPort || codeSet == kCodeSetLutron;
}

// The value as a trigger's "param2" compares with it: texts as they are, numbers in their short
// form (booleans 1 and 0), nothing as the empty text.
std::string valueText(const Value& value) {
    // Nothing becomes the empty text, which no "param2" can equal, since nonEmptyString() treats
    // an empty "param2" as absent. Such a report can only run triggers without "param2".
    if (value.isNil() || value.isNull()) return "";
    return value.description();
}

// Folds empty text into "absent", so a record stored with "param1": "" sets no condition, just
// like one without the key.
std::optional<std::string> nonEmptyString(const Value& value) {
    std::optional<std::string> text = value.asString();
    if (text && text->empty()) text.reset();
    return text;
}

}  // namespace

void TriggerController::setWebServiceConnectionActive(bool active) { webServiceConnectionActive.store(active); }
bool TriggerController::isWebServiceConnectionActive() { return webServiceConnectionActive.load(); }

// --- Devices ---

bool TriggerController::passiveTriggerDevice(const Value& device) {
    // Passive decides how reports are matched, held open decides how the connection is kept. iPort
    // is both, Nest only passive, Lutron only held open.
    const std::string codeSet = codeSetOf(device);
    return codeSet == kCodeSetIPort || codeSet == kCodeSetNest;
}

Array TriggerController::eligibleTriggerDevices() {
    std::vector<Value> rooms;
    for (const Value& room : TovrinConfiguration::shared().roomsArray()) {
        std::vector<Value> eligible;
        if (const auto devices = room.objectForKey("devices").asArray()) {
            for (const Value& device : *devices) {
                const std::string codeSet = codeSetOf(device);
                if (isHomeKitDevice(device) ||
                    std::find(kEligibleCodeSets.begin(), kEligibleCodeSets.end(), codeSet) != kEligibleCodeSets.end())
                    eligible.push_back(device);
            }
        }
        // Added even when empty, so that index i of the result stays room i of the configuration.
        rooms.push_back(Value(Array::make(std::move(eligible))));
    }
    return Array::make(std::move(rooms));
}

// Adds the device a trigger names to the list being built. Several triggers may share a device,
// which is then listed, polled and published once.
void TriggerController::addWatchedDevice(const Value& trigger, std::vector<Value>& watch) {
    const std::string deviceUUID = trigger.objectForKey("deviceuuid").asString().value_or("");
    for (const Value& watched : watch)
        if (watched.objectForKey("uuid").asString() == deviceUUID) return;
    const Value device = deviceUUID.empty() ? Value() : TovrinConfiguration::shared().deviceByUUID(deviceUUID);
    // Only dictionaries get into the list; watchDeviceTriggers() relies on that when it unwraps
    // each record without a check.
    if (!device.asDictionary()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "triggersChanged: skipping trigger %@: its device %@ is not configured",
                         trigger.objectForKey("uuid"), deviceUUID);
        return;
    }
    watch.push_back(device);
}

// Replaces the watch list. The old list is compared with the new one before it is overwritten,
// because only the old records tell which controllers are out of date.
void TriggerController::rebuildWatch(std::vector<Value> watch) {
    TovrinApplication& application = TovrinApplication::shared();
    for (const Value& old : devices_) {
        const Value uuid = old.objectForKey("uuid");
        const auto counterpart =
            std::find_if(watch.begin(), watch.end(), [&](const Value& device) { return device.objectForKey("uuid") == uuid; });
        // Whole records are compared: a device keeps its controller and open connection only if no
        // field changed. A device no longer watched is closed too.
        if (counterpart != watch.end() && *counterpart == old) continue;
        // The next use makes a fresh controller from the current record.
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "triggersChanged: updating controller for changed device %@", old);
        application.closeControllerForDevice(old);
    }
    devices_ = std::move(watch);
    publishDevices();
    watching_ = !devices_.empty();
    // A running watch keeps its rhythm: reloads come with every clock set and trigger edit, and a
    // clock set each second (a time server after a resume) would otherwise keep it from ever firing.
    if (!watching_) stopWatchTimer();
    // Safe to call in every case: it returns at once when nothing is watched or a timer is already
    // running.
    startWatchTimer();
}

void TriggerController::startWatchTimer() {
    if (!watching_ || watchDeviceTimer_ || clock_) return;
    // The callback holds a bare `this`. The token dies with the controller, so a tick that comes
    // later finds it gone and does nothing.
    const std::weak_ptr<int> alive = alive_;
    watchDeviceTimer_ = Timer::scheduledTimer(ownerLoop_, kWatchInterval, true, [alive, this](Timer&) {
        if (alive.lock()) watchDeviceTriggers();
    });
}

void TriggerController::stopWatchTimer() {
    if (watchDeviceTimer_) watchDeviceTimer_->invalidate();
    // The pointer must be cleared as well as the timer stopped, since startWatchTimer() makes no
    // new timer while one is set.
    watchDeviceTimer_.reset();
}

void TriggerController::publishDevices() {
    // Both copies are built before the lock is taken, so other threads wait only for two moves,
    // and both change under one lock, so the array and the uuid set agree.
    std::set<std::string> uuids;
    for (const Value& device : devices_)
        if (const auto uuid = device.objectForKey("uuid").asString()) uuids.insert(*uuid);
    Array published = Array::make(devices_);
    std::lock_guard lock(publishedLock_);
    publishedDevices_ = std::move(published);
    publishedDeviceUUIDs_ = std::move(uuids);
}

Array TriggerController::devices() const {
    std::lock_guard lock(publishedLock_);
    return publishedDevices_;
}

// Reads matches_ without a lock, so it belongs on the main loop, unlike devices().
std::set<std::string> TriggerController::matches() const {
    std::set<std::string> uuids;
    if (matches_)
        for (const auto& [uuid, value] : *matches_) uuids.insert(uuid);
    return uuids;
}

// --- The watch ---

void TriggerController::watchDeviceTriggers() {
    // Off the main loop this queues the same call and returns; the queued run finds itself on the
    // loop and goes on.
    if (handOver([](TriggerController& c) { c.watchDeviceTriggers(); })) return;
    TovrinApplication& application = TovrinApplication::shared();
    const std::vector<Value> watched = devices_;  // a send may reload and so replace the list
    for (const Value& device : watched) {
        if (isHomeKitDevice(device)) continue;
        const std::shared_ptr<CommandController> controller = application.controllerForDevice(device);
        if (!controller) continue;
        const Dictionary record = *device.asDictionary();
        // An open controller is either held open and counted towards the next full status, or
        // closes by itself and is asked whenever it is idle. One that is held open but not yet
        // connected, or busy, is left until a later tick.
        if (controller->isOpen()) {
            if (controller->noAutoClose() && controller->isConnected()) {
                // One counter for all held-open devices: every tenth visit asks for a full status.
                statusPollingIndex_ = (statusPollingIndex_ + 1) % kHeldOpenStatusEvery;
                if (statusPollingIndex_ == 0) controller->sendCommand(".STATUS", record, std::nullopt);
            } else if (!controller->noAutoClose() && !controller->isBusy()) {
                sendFeedbackStatusCommands(device, *controller);
            }
            continue;
        }
        if (heldOpenByWatch(device)) {
            // Set before connecting, so the connection is kept from its start and later visits
            // take the held-open branch above.
            controller->setNoAutoClose(true);
            controller->connect();
        }
        if (!controller->isBusy()) sendFeedbackStatusCommands(device, *controller);
    }
}

void TriggerController::sendFeedbackStatusCommands(const Value& device, CommandController& controller) {
    const std::optional<Dictionary> record = device.asDictionary();
    if (!record) return;
    const std::shared_ptr<TovrinCodeSet> codeSet = TovrinApplication::shared().codeSetLookup(*record);
    if (!codeSet) return;
    // One full status stands in for the separate questions below, so the triggers are not
    // consulted at all.
    if (codeSet->hasCommandName(".STATUS")) {
        controller.sendCommand(".STATUS", *record, std::nullopt);
        return;
    }
    const Value uuid = device.objectForKey("uuid");
    for (const Value& trigger : TovrinConfiguration::shared().triggersArray().asArray().value_or(Array::make())) {
        if (trigger.objectForKey("type").asString() != "device" || trigger.objectForKey("deviceuuid") != uuid) continue;
        const std::optional<std::int64_t> code = trigger.objectForKey("fb").asInteger();
        if (!code) continue;
        const std::optional<std::string> command = ActivityController::feedbackCommand(static_cast<std::int32_t>(*code));
        // A feedback code without a query command, or one this code set lacks, is not asked for;
        // such a trigger depends on what the device reports unasked.
        if (!command || !codeSet->hasCommandName(*command)) continue;
        std::optional<Dictionary> params;
        // "param1" travels as "param", the same key under which matchFeedback() looks for it in
        // the report.
        if (const Value param = trigger.objectForKey("param1"); !param.isNil()) params = Dictionary::make({{"param", param}});
        controller.sendCommand(*command, *record, params);
    }
}

// --- Matching ---

std::shared_ptr<CommandParser> TriggerController::commandParser() {
    // The first caller creates the parser and later ones share it; the lock keeps two threads from
    // each making one.
    std::lock_guard guard(parserLock_);
    if (!commandParser_) commandParser_ = CommandParser::commandParserWithDelegate(this, {}, feedbackRoutingTable());
    return commandParser_;
}

Value TriggerController::findTriggersForDevice(const Value& device, std::int32_t feedbackType) {
    if (!isTriggerAgent()) return Value();
    const Value uuid = device.objectForKey("uuid");
    // Without this check a device lacking a "uuid" could compare equal to the missing "deviceuuid"
    // of a time trigger.
    if (uuid.isNil()) return Value();
    std::vector<Value> found;
    for (const Value& trigger : TovrinConfiguration::shared().triggersArray().asArray().value_or(Array::make())) {
        if (trigger.objectForKey("deviceuuid") != uuid) continue;
        const std::optional<std::int64_t> code = trigger.objectForKey("fb").asInteger();
        // A release (7009) also returns the press triggers (7008), not to run them but so that
        // matchFeedback() can end their hold.
        if (code == feedbackType || (code == FeedbackButtonPress && feedbackType == FeedbackButtonRelease)) found.push_back(trigger);
    }
    if (found.empty()) return Value();
    return Value(Array::make(std::move(found)));
}

bool TriggerController::wantsFeedbackForDevice(const Value& device) {
    const std::optional<std::string> uuid = device.objectForKey("uuid").asString();
    if (!uuid) return false;
    {
        // The lock covers only the lookup and is released before the configuration is searched.
        std::lock_guard lock(publishedLock_);
        if (publishedDeviceUUIDs_.count(*uuid)) return true;
    }
    // An unwatched device still counts while a web backend exists and a web-service connection is
    // active, provided some trigger names it.
    if (!TovrinApplication::shared().tovrinWebBackend() || !webServiceConnectionActive.load()) return false;
    for (const Value& trigger : TovrinConfiguration::shared().triggersArray().asArray().value_or(Array::make()))
        if (trigger.objectForKey("deviceuuid").asString() == uuid) return true;
    return false;
}

void TriggerController::incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) {
    // A parser on another loop hands the report over; what it passed is frozen for the trip.
    if (handOver([code, value = value.deepCopy(), device = device.deepCopy(), params = params.deepCopy()](TriggerController& c) {
            c.matchFeedback(code, value, device, params);
        }))
        return;
    matchFeedback(code, value, device, params);
}

void TriggerController::matchFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) {
    // Checked again here because a report may have been queued before the triggers were disabled.
    if (disabled()) return;
    const Value candidates = findTriggersForDevice(device, code);
    if (candidates.isNil()) return;
    const std::optional<std::string> parameter = params.objectForKey("param").asString();
    const std::string text = valueText(value);
    const bool passive = passiveTriggerDevice(device);
    for (const Value& trigger : *candidates.asArray()) {
        // A report about another parameter is skipped before the matches are touched, so it
        // neither runs the trigger nor ends its current match.
        if (const auto wanted = nonEmptyString(trigger.objectForKey("param1")); wanted && wanted != parameter) continue;
        const std::string uuid = trigger.objectForKey("uuid").asString().value_or("");
        if (code == FeedbackButtonRelease && trigger.objectForKey("fb").asInteger() == FeedbackButtonPress) {
            // The release ends what the press started, on every keypad, and the next press is a
            // new edge.
            if (matches_) matches_->erase(uuid);
            endHeldKey(trigger);
            continue;
        }
        const std::optional<std::string> expected = nonEmptyString(trigger.objectForKey("param2"));
        // With "param2" "1", the reports 1, 1, 0, 1 run the trigger on the first and the fourth.
        // Without "param2", the reports 20, 20, 21 run it on the first and the third.
        if (!expected || *expected == text) {
            // Passive devices leave no match behind, and neither does a record without a "uuid",
            // so both run on each matching report.
            if (!passive && !uuid.empty()) {
                if (!matches_) matches_.emplace();
                const auto matched = matches_->find(uuid);
                // Still the same condition: with "param2" as long as it holds, without it as long
                // as the device reports the same value.
                if (matched != matches_->end() && (expected || matched->second == text)) continue;
                (*matches_)[uuid] = text;
            }
            // The match is stored before the trigger runs, so a further report of the same state
            // caused by running it is not taken for a new edge.
            triggerMatched(trigger);
        } else if (matches_) {
            // Reached only when "param2" is set and differs from the report. Forgetting the match
            // makes the next equal value an edge again.
            matches_->erase(uuid);
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "incFeedback: unmatched trigger %@", uuid);
        }
    }
}

void TriggerController::endHeldKey(const Value& trigger) {
    // Only the first action is looked at, as it is the one a trigger runs.
    const Value action = trigger.objectForKey("actions").objectAtIndex(0);
    if (action.isNil()) return;
    const Value deviceUUID = action.objectForKey("deviceuuid");
    // The hold is found by the device being tracked, not by the trigger's "uuid", and the search
    // goes on after a hit.
    for (const auto& controller : ActivityControllerManager::shared().activityControllers()) {
        const Value tracked = controller->trackingDevice();
        if (tracked.isNil() || tracked.objectForKey("uuid") != deviceUUID) continue;
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "incFeedback: trigger button release");
        controller->actionButtonEndIndex(-1);
    }
}

// Triggers match on feedback alone, so status reports from the parser are ignored.
void TriggerController::updateStatus(std::int64_t, const Value&, const Value&) {}
