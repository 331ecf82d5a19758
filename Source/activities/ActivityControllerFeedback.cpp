// What an activity controller does with each feedback its parser reports: its own state, the
// device status store, the feedback list's values, the front end, the guide, polling, the events
// to handsets and the manager's feedback cache.
#include <algorithm>
#include <vector>

#include "activities/ActivityController.h"
#include "activities/HandledCommandReport.h"
#include "activities/ReceivedFeedbackReport.h"
#include "activities/ActivityControllerManager.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinDevice.h"
#include "config/WebServiceEvents.h"
#include "configsync/SyncStreamListeners.h"
#include "feedback/FeedbackCodes.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinEventTypes.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "guide/GuideDelegate.h"

namespace {

// Feedback that names no zone counts as zone 0, so the zone tests below compare 0 with the
// receiver's zone, and the feedback list then matches by UUID instead of by address and zone.
std::int64_t zoneOf(const Value& params) { return params.objectForKey("zone").asInteger().value_or(0); }

// A value that yields no integer becomes 0, so a handler that must tell "nothing sent" from a real
// 0 has to test the value before it calls this.
std::int64_t integerOf(const Value& value) { return requireNumber(value).asInteger().value_or(0); }

// Nil stands for no value at all and null for a value that says "none". Events use null so that a
// field stays present in the dictionary even when there is nothing to put in it.
Value nullIfNil(const Value& value) { return value.isNil() ? Value::null() : value; }

// Codes whose newest value the manager keeps for every device.
bool isCachedCode(std::int32_t code) {
    // sendFeedbackOut asks this before it calls cacheFeedback. A code added here also gets one
    // cache record per device, which later feedback of the same code replaces.
    switch (code) {
        case FeedbackMute: case FeedbackVolume: case FeedbackPower: case FeedbackProgressElapsed: case FeedbackProgressTotal: case FeedbackPlayState: case FeedbackThermostat: case FeedbackAuthentication: case FeedbackChannelNumber: case FeedbackBrightness: case FeedbackTunerUpdate: return true;
        default: return false;
    }
}

// Codes that only the main device may report.
bool isMainDeviceOnlyCode(std::int32_t code) {
    // decideFeedback refuses these codes from any device whose UUID is not that of ownDevice().
    // Otherwise the position or play state of a second device would overwrite the single set of
    // media fields the controller holds.
    switch (code) {
        case FeedbackProgressElapsed: case FeedbackProgressTotal: case FeedbackSpeed: case FeedbackRepeatState: case FeedbackShuffleState: case FeedbackPlayState: return true;
        default: return false;
    }
}

}  // namespace

// A device of the configuration, or one of the extra records this controller made itself (second
// protocols, media servers); feedback without a device is always taken.
bool ActivityController::isKnownDevice(const Value& device) const {
    const std::optional<std::string> uuid = device.objectForKey("uuid").asString();
    if (!uuid) return true;
    ReceivedFeedbackReport* report = ReceivedFeedbackReport::current();
    // The running report may have the answer for this device already. Without a report, or when
    // the report gives no answer, the configuration is asked instead.
    const std::optional<bool> configured = report ? report->configured(device) : std::nullopt;
    if (configured ? *configured : !TovrinConfiguration::shared().deviceByUUID(*uuid).isNil()) return true;
    // These records need not be in the configuration, so a lookup there can fail for a device the
    // controller is really using. They are compared by UUID, not by content, as a record may have
    // changed since the feedback was made.
    for (const Value& role : {shadowDevice(), guideDevice(), pairingDevice(), radioDevice()})
        if (haveSameUUID(role, device)) return true;
    return false;
}

namespace {

// Identity is tried first because it settles the common case without comparing the records field
// by field.
bool sameRecord(const Value& a, const Value& b) { return a.isIdenticalTo(b) || a == b; }

}  // namespace

bool ActivityController::FeedbackRoles::alike(const FeedbackRoles& other) const {
    // A controller with a front end is like no other, not even itself: its front end has to be
    // told separately. The cheap fields are compared first, before any record is.
    if (frontEnd || other.frontEnd || pureRemote != other.pureRemote || receiverZone != other.receiverZone) return false;
    // Beyond the volume and receiver records that decideFeedback compares, this covers the role
    // records that isKnownDevice searches. A new record that a decision depends on must be added
    // here too, or two controllers could count as alike while they decide differently.
    return sameRecord(device, other.device) && sameRecord(volumeDevice, other.volumeDevice) && sameRecord(receiverDevice, other.receiverDevice) &&
           sameRecord(shadowDevice, other.shadowDevice) && sameRecord(guideDevice, other.guideDevice) &&
           sameRecord(pairingDevice, other.pairingDevice) && sameRecord(radioDevice, other.radioDevice) &&
           sameRecord(activityUUID, other.activityUUID) && (devices.isIdenticalTo(other.devices) || devices == other.devices);
}

std::size_t ActivityController::FeedbackRoles::hash() const {
    // Roles that are alike must hash the same, so only fields that alike compares may go in. Zone
    // 2 on a pure remote starts at 2 * 31 + 1 = 63.
    std::size_t hash = static_cast<std::size_t>(receiverZone) * 31 + (pureRemote ? 1 : 0);
    // The shadow, guide, pairing and radio records are left out. Roles that differ only there
    // share a hash, and alike tells them apart.
    for (const Value* record : {&device, &volumeDevice, &receiverDevice, &activityUUID})
        hash = hash * 1'000'003 ^ record->hash();
    // Only the number of devices is mixed in, which is cheaper than hashing each record and still
    // equal for equal lists.
    return hash * 1'000'003 ^ devices.count();
}

ActivityController::FeedbackRoles ActivityController::feedbackRoles() const {
    FeedbackRoles roles;
    {
        // One lock around all these copies gives a set of records that belong together. Taken one
        // by one, a change of activity in between could pair the old device with the new receiver.
        std::lock_guard lock(publishedLock_);
        roles.device = device_;
        roles.volumeDevice = volumeDevice_;
        roles.receiverDevice = receiverDevice_;
        roles.shadowDevice = shadowDevice_;
        roles.guideDevice = guideDevice_;
        roles.pairingDevice = pairingDevice_;
        roles.radioDevice = radioDevice_;
        roles.activityUUID = activity_.objectForKey("uuid");
        roles.devices = publishedDevices_;
    }
    // These three come from accessors after the lock is released, so they are not part of the
    // locked snapshot above.
    roles.receiverZone = receiverZone();
    roles.pureRemote = pureRemote();
    roles.frontEnd = uivc() != nullptr;
    return roles;
}

bool ActivityController::wantsFeedbackForDevice(const Value& record) {
    // Feedback without a device record is refused here, although isKnownDevice takes it. As
    // sendFeedbackOut asks this of the pure controller, such feedback is not copied to it.
    if (!record.asDictionary()) return false;
    return wantsFeedbackFromController(TovrinApplication::shared().controllerForDevice(record, false).get());
}

// Inside a report on this line, its answers for the device records are asked once for all.
bool ActivityController::wantsFeedbackFromController(const CommandController* controller) const {
    if (!controller) return false;
    HandledCommandReport* report = HandledCommandReport::current();
    // The report's answer holds only for the line the report is about. For any other controller
    // the question is put directly, even while a report is running.
    return report && &report->line() == controller ? report->isRelated(*this) : isRelatedCommandController(*controller);
}

void ActivityController::incomingFeedback(std::int32_t code, const Value& value, const Value& deviceIn, const Value& params) {
    // A parser on another loop hands the feedback over; what it passed is frozen for the trip.
    const Value device = deviceIn.asDictionary() ? deviceIn : Value();
    if (!onOwnerLoop()) {
        // The call starts again from the top on the owner loop, so the decision is made there,
        // against the state the controller has at that moment and not the one it had when the
        // parser spoke.
        handOver([code, value = value.deepCopy(), device = device.deepCopy(), params = params.deepCopy()](ActivityController& c) {
            c.incomingFeedback(code, value, device, params);
        });
        return;
    }
    // Tested only on the owner loop, because the controller may have been detached while the
    // feedback was on its way.
    if (detached()) return;
    // The decision is made once, before any handler runs, so a handler that changes the
    // controller's state cannot alter who else hears of this same feedback.
    FeedbackPass pass(code, value, device, params, decideFeedback(code, device, params));
    handleFeedback(pass, true);
}

namespace {

// Power comes as text from some parsers: handsets and the state get its number.
std::optional<Value> powerNumberOf(const Value& value) {
    const std::optional<std::string> text = value.asString();
    if (!text) return std::nullopt;
    // atoll reads leading digits and gives 0 for text without any: "1" becomes 1, while "on"
    // becomes 0. A value that is not text returns nothing above, and the caller then keeps it as
    // it is.
    return Value(static_cast<std::int64_t>(std::atoll(text->c_str())));
}

}  // namespace

ActivityController::FeedbackPass::FeedbackPass(std::int32_t code, const Value& value, const Value& device, const Value& params,
                                               FeedbackDecision decision)
    : code_(code), value_(value), device_(device.isDictionary() ? device : kNoRecord), params_(params), decision_(std::move(decision)) {}

const Value& ActivityController::FeedbackPass::powerNumber() {
    // Worked out at the first request and kept, so all who use the pass see the same number and
    // the text is parsed once.
    if (!powerNumber_) {
        const std::optional<Value> number = powerNumberOf(value_);
        powerNumber_ = number ? *number : value_;
    }
    return *powerNumber_;
}

float ActivityController::FeedbackPass::readVolume(std::int32_t format) {
    // The format is stored beside the result because the converted volume is right for that format
    // alone. A call with another format replaces the pair. A value without a number is converted
    // as 0.
    volume_.emplace(format, ntohVolume(requireNumber(value_).asDouble().value_or(0), format));
    return volume_->second;
}

// The assignment stores the answer in the pass before it is returned, so later controllers of the
// same pass can do without the question.
bool ActivityController::FeedbackPass::askGuide(GuideDelegate& guide) { return *(guideReads_ = guide.readsFeedback(code_, device_)); }

// Kept like the guide's answer: the gate is asked once, however many controllers handle the pass.
bool ActivityController::FeedbackPass::askLog() { return *(logged_ = TovrinLogGate::passes(TovrinLogLevelDebug)); }

bool ActivityController::FeedbackPass::askLoop(const RunLoop* loop) {
    // The loop is remembered together with the answer, since the answer says nothing about another
    // loop. The loop must not be null.
    checkedLoop_ = loop;
    return onCheckedLoop_ = loop->isCurrent();
}

void ActivityController::leadFeedback(FeedbackPass& pass) {
    // Away from the owner loop the pass is given up and only its plain values are handed on.
    // incomingFeedback then copies them, changes loop and builds a new pass with a new decision.
    if (!onOwnerLoop()) return incomingFeedback(pass.code(), pass.value(), pass.device(), pass.params());
    // Here the decision already in the pass is used as it stands; decideFeedback is not asked
    // again.
    if (!detached()) handleFeedback(pass, true);
}

ActivityController::FeedbackDecision ActivityController::decideFeedback(std::int32_t code, const Value& device, const Value& params) const {
    // This method is const and only fills in the decision, which keeps it free of side effects:
    // nothing is logged, stored or sent here. The zone and param are kept so that later steps need
    // not look them up in params again.
    FeedbackDecision decision;
    decision.zone = zoneOf(params);
    decision.param = params.objectForKey("param");
    decision.known = isKnownDevice(device);
    if (!decision.known) {
        decision.taken = false;
        return decision;
    }
    // A refused code goes no further than handleFeedback: it reaches neither the state nor the
    // feedback list, the handsets or the cache. That differs from "applies" below, which for most
    // codes holds back only the controller's own state.
    if (isMainDeviceOnlyCode(code) && !haveSameUUID(device, ownDevice())) {
        decision.taken = false;
        return decision;
    }
    switch (code) {
        case FeedbackMute:
        case FeedbackVolume: decision.applies = isVolumeFeedbackDevice(device, decision.zone); break;
        case FeedbackPower: {
            const std::int64_t zone = decision.zone;
            // Without a device the zone alone decides. With one, the whole record must equal the
            // receiver's, not just the UUID. For a receiver in zone 2, its feedback for zone 1
            // does not apply, so switching off another room leaves this one's state alone.
            decision.applies = device.isNil() ? zone == receiverZone() : (device == receiverDevice() && zone == receiverZone());
            break;
        }
        case FeedbackInput: {
            const Value receiver = receiverDevice();
            // More lenient than power: a controller without a receiver takes the input text of any
            // known device, and the zone counts only when both records are there.
            decision.applies = device.isNil() || receiver.isNil() || (device == receiver && decision.zone == receiverZone());
            break;
        }
        case FeedbackMode: {
            const Value receiver = receiverDevice();
            // As for input, but the zone plays no part: a mode reported for any zone of the
            // receiver is taken.
            decision.applies = device.isNil() || receiver.isNil() || device == receiver;
            break;
        }
        // Only the main device's tuners are kept.
        case FeedbackTunerUpdate: decision.applies = haveSameUUID(device, ownDevice()); break;
        default: break;
    }
    return decision;
}

// What a lead and its followers do alike; only what goes out of it (the pure controller's copy,
// the events, the cache) is the lead's alone.
void ActivityController::handleFeedback(FeedbackPass& pass, bool sendsOut) {
    const FeedbackDecision& decision = pass.decision();
    if (!decision.known) {
        // Its parser saw it before the device was deleted: nothing of it may come back to life.
        if (sendsOut)
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "incomingFeedback: dropping feedback %d for a device no longer configured: %@",
                             static_cast<int>(pass.code()), pass.device().objectForKey("uuid"));
        return;
    }
    // State first, news second: whoever is told can read the new state from the controller, and
    // the cache reads the tuner list that applyFeedback has just stored.
    if (decision.taken && applyFeedback(pass, sendsOut)) tellFeedback(pass, sendsOut);
}

// The per-code handlers: what the feedback does to the controller's own state.
bool ActivityController::applyFeedback(FeedbackPass& pass, bool sendsOut) {
    // Returns false only for a tuner update that does not apply. In the other cases where
    // "applies" is false the state is left alone but the result is still true, so a display bound
    // to that other device or zone gets its value.
    const std::int32_t code = pass.code();
    const Value& value = pass.value();
    const Value& device = pass.device();
    const FeedbackDecision& decision = pass.decision();
    switch (code) {
        case FeedbackMute:
            if (decision.applies) receivedMuteFeedbackValue(value);
            break;
        case FeedbackPower:
            // The handset value and not the raw one, because the handler needs a number and some
            // parsers send power as text.
            if (decision.applies) receivedPowerFeedbackValue(pass.handsetValue());
            break;
        case FeedbackInput:
            if (decision.applies) receivedInputFeedbackValue(value);
            break;
        case FeedbackMode:
            if (decision.applies) receivedModeFeedbackValue(value);
            break;
        case FeedbackVolume:
            if (decision.applies) receivedVolumeFeedbackValue(pass);
            break;
        case FeedbackProgressChapter: setProgressChapter(integerOf(value)); break;
        case FeedbackProgressElapsed: receivedTotalElapsedFeedbackValue(value); break;
        case FeedbackProgressTotal: receivedTotalSecondsFeedbackValue(value); break;
        case FeedbackProgressChapters: receivedChaptersFeedbackValue(value); break;
        // The speed on the wire is converted with this controller's own speed format. A value
        // without a number goes in as 0.
        case FeedbackSpeed: setSpeed(ntohSpeed(requireNumber(value).asDouble().value_or(0), speedFormat())); break;
        case FeedbackRepeatState: setMediaRepeatState(integerOf(value)); break;
        case FeedbackShuffleState: setMediaShuffleState(integerOf(value)); break;
        case FeedbackMediaKind: {
            const Value kind(integerOf(value));
            // An unchanged kind does not reach the setter.
            if (!(mediaKind() == kind)) setMediaKind(kind);
            break;
        }
        case FeedbackPlayState: setMediaPlayState(integerOf(value)); break;
        case FeedbackKeyboardString:
            // The value itself is not used: for this code set its arrival is what clears the saved
            // text. Other code sets keep theirs.
            if (deviceCodeSetUUID_ == kCodeSetAppleTVDACP) setSavedKeyboardString(std::nullopt);
            break;
        case FeedbackDVRInfo: receivedDVRInfoFeedbackValue(value); break;
        case FeedbackDVRItems: receivedDVRItemsFeedbackValue(value); break;
        case FeedbackThermostat: receivedThermoUpdate(value); break;
        case FeedbackKaleidescapePlayers: setKaleidescapePlayers(value); break;
        case FeedbackAirPlayState:
            if (!(airPlayState() == value)) setAirPlayState(value);
            break;
        case FeedbackTunerUpdate:
            // A nil value leaves the stored tuners as they are but still counts as handled, so
            // this test comes before the one on the device.
            if (value.isNil()) break;
            if (!decision.applies) {
                if (sendsOut) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "incomingFeedback: dropping non-primary tuner update");
                // The false stops tellFeedback as well, so the list of another device's tuners
                // goes to no front end, handset or cache.
                return false;
            }
            receivedTunerStatus(value);
            break;
        case FeedbackManifest: receivedManifestStatusFeedbackValue(value, device); break;
        case FeedbackReceiverPowerState:
            if (const std::optional<std::int64_t> status = requireClass(value, ValueFamily::Number).asInteger())
                setReceiverOnStatus(*status);
            else
                TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "incomingFeedback: invalid receiver on status %@", value);
            break;
        default: break;
    }

    return true;
}

// Who hears of a feedback taken: its feedback list, front end, guide and polling, and, from a
// lead or a controller alone, the pure controller, the handsets and the cache.
void ActivityController::tellFeedback(FeedbackPass& pass, bool sendsOut) {
    const std::int32_t code = pass.code();
    const Value& value = pass.value();
    const Value& device = pass.device();
    const Value& params = pass.params();
    const FeedbackDecision& decision = pass.decision();
    ActivityUIProtocol* const frontEnd = uivc();
    // Without a feedback list neither its values nor its polling stamps have anywhere to go; the
    // line of a follower would repeat the one of the controller it follows.
    const bool listed = internalFeedbacks_.count() != 0;
    // Most feedback is none of the guide's: the first of a pass to ask answers for all.
    const bool guideReads = guideDelegate_ && pass.guideReads(*guideDelegate_);
    // A follower without a list, front end or interested guide skips all of this, including the
    // making of the text.
    if (listed || frontEnd || guideReads || sendsOut) {
        // The front end and the guide get texts "1"/"0" for mute and power; handsets get numbers.
        std::optional<Value> onText;
        if (code == FeedbackMute || code == FeedbackPower) {
            const Value& tested = code == FeedbackMute ? value : pass.handsetValue();
            // A number other than 0 is on; nil, 0 and text are off. Mute 1 gives "1" and mute 0
            // gives "0". Power is tested in its handset form, so power sent as text has been
            // turned into a number before it gets here.
            const bool on = tested.asDouble().value_or(0) != 0 && !tested.asString();
            onText.emplace(on ? "1" : "0");
        }
        const Value& frontendValue = onText ? *onText : value;
        if (listed) updateFrontendWithFeedback(code, frontendValue, device, params, decision);
        else if (sendsOut) logFrontendFeedback(code, frontendValue, device, decision);
        if (frontEnd) frontEnd->incomingFeedback(code, frontendValue, device, params);
        if (guideReads) guideDelegate_->incFeedback(frontendValue, code, device);
        // Comes after the values are shown, and only with a list, where the polling stamps are
        // kept.
        if (listed) responseReceived(device, code);
    }

    // A follower's tuner record is its own list: the cache takes it from each.
    if (sendsOut || code == FeedbackTunerUpdate) sendFeedbackOut(code, pass.handsetValue(), device, params, sendsOut);
}

// The pure controller's copy, the handsets' event and the manager's cache of a feedback handled.
void ActivityController::sendFeedbackOut(std::int32_t code, const Value& handsetValue, const Value& device, const Value& params, bool sendsOut) {
    // Inside a report its stored answers replace the questions to the shared manager and
    // application, which would otherwise be asked again for each feedback.
    ReceivedFeedbackReport* report = ReceivedFeedbackReport::current();
    if (sendsOut && !pureRemote()) {
        const auto pure = report ? report->pureActivityController() : ActivityControllerManager::shared().pureActivityController();
        // A pure remote does not get here and the controller itself is excluded, so a copy cannot
        // be sent round in a circle. The pure controller gets it through incomingFeedback and so
        // decides for itself and changes to its own loop if need be.
        if (pure && pure.get() != this && pure->wantsFeedbackForDevice(device)) pure->incomingFeedback(code, handsetValue, device, params);
    }

    // In a widget neither events nor the cache are served. The pure controller's copy has been
    // made by then, so the order of these steps matters.
    if (TovrinApplication::shared().appClass() == TovrinAppClass::widget) return;
    if (sendsOut && (report ? report->webBackend() : TovrinApplication::shared().tovrinWebBackend()))
        sendFeedbackEvent(code, handsetValue, device, params);
    if (isCachedCode(code)) cacheFeedback(code, handsetValue, device, params);
}

void ActivityController::guideFeedback(const Value& value, std::int32_t code, const Value& device) {
    // A true from handOver means the call was passed to the owner loop and will run again there.
    // Only that second run, or a call already on the loop, goes on to the guide.
    if (handOver([value = value.deepCopy(), code, device = device.deepCopy()](ActivityController& c) { c.guideFeedback(value, code, device); })) return;
    if (!detached() && guideDelegate_) guideDelegate_->incFeedback(value, code, device);
}

void ActivityController::guidePopPlaylist() {
    if (handOver([](ActivityController& c) { c.guidePopPlaylist(); })) return;
    // The detached test comes after the change of loop, since the controller may have been let go
    // in the meantime.
    if (!detached() && guideDelegate_) guideDelegate_->heosBrowseFailed();
}

void ActivityController::sendFeedbackEvent(std::int32_t code, const Value& value, const Value& device, const Value& params) {
    // A relay sends its event to the sync stream instead of the web service. It leaves out the
    // activity's UUID and skips the test for copies below.
    const bool relay = ActivityControllerManager::shared().isHeadlessManagedActivityController(this, 2);
    const Value activityUUID = relay ? Value() : activity().objectForKey("uuid");
    // Every member of a shared parse gets here for each feedback: an event of the very same fields
    // is held for the report already, and would be dropped as a copy of it.
    if (ReceivedFeedbackReport* report = ReceivedFeedbackReport::current();
        report && !relay && report->eventSent({code, value, device.objectForKey("uuid"), params, activityUUID}))
        return;
    // Made as the immutable event it is sent as: every device report makes one or more of these.
    std::vector<DictionaryEntry> event;
    event.reserve(5);
    // The step through 32 bits keeps a negative code within that width: -1 is sent as 4294967295
    // and not as 18446744073709551615.
    event.push_back({"type", Value(static_cast<std::uint64_t>(static_cast<std::uint32_t>(code)))});
    event.push_back({"value", nullIfNil(value)});
    event.push_back({"device_uuid", nullIfNil(device.objectForKey("uuid"))});
    // Params that are not a dictionary are sent as null, so a receiver of the event finds either a
    // dictionary or null here.
    event.push_back({"params", nullIfNil(params.asDictionary() ? params : Value())});
    if (relay) {
        SyncStreamListeners::pushEvent(Dictionary::make(std::move(event)), TovrinSyncEventTypes::eventHubRelayCommandResponse);
        return;
    }
    event.push_back({"activity_uuid", nullIfNil(activityUUID)});
    WebServiceEvents::send(Dictionary::make(std::move(event)), TovrinWebServiceEventTypes::webServiceEventIncomingFeedback);
}

void ActivityController::cacheFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) {
    // The tuner record is the controller's own list; any other record of the very same fields was
    // taken in this report already.
    if (ReceivedFeedbackReport* report = ReceivedFeedbackReport::current();
        report && code != FeedbackTunerUpdate && report->cached({code, value, device.objectForKey("uuid"), params, Value()}))
        return;
    // Listed in one go: a nil value leaves its key out.
    std::vector<DictionaryEntry> fields;
    fields.reserve(4);
    fields.push_back({"fbT", Value(static_cast<std::uint64_t>(static_cast<std::uint32_t>(code)))});
    // Only the device's UUID goes in, not its record, so the cache does not hold on to old
    // configuration data.
    if (!device.isNil()) fields.push_back({"device", device.objectForKey("uuid")});
    if (code == FeedbackTunerUpdate) {
        // The list comes from the controller and not from the value passed in, so after a refused
        // tuner value the cache gets the last good list. The copy keeps later changes to that list
        // out of the record.
        const Value tuners = tunerArray();
        if (!tuners.isNil()) fields.push_back({"value", tuners.copy()});
    } else {
        fields.push_back({"value", value});
    }
    fields.push_back({"param", params});
    MutableDictionary record = MutableDictionary::make(std::move(fields));

    ActivityControllerManager& manager = ActivityControllerManager::shared();
    std::optional<MutableArray> cache = manager.cachedFeedbacks();
    if (!cache) {
        cache = MutableArray::make();
        // The new array is given to the manager before the record is added at the end, so this
        // relies on both names meaning the same array.
        manager.setCachedFeedbacks(cache);
    }
    // Read before the record is moved into the cache below; after the move it can no longer be
    // asked.
    const Value deviceKey = record.objectForKey("device");
    for (std::size_t i = 0; i < cache->count(); ++i) {
        const Value existing = cache->objectAtIndex(i);
        if (existing.objectForKey("fbT").asInteger() != std::optional<std::int64_t>(code)) continue;
        const Value existingDevice = existing.objectForKey("device");
        // One record is kept for each pair of code and device. Volume 30 and then 35 from one
        // device leave a single record with 35, in its old place. The param is not part of the
        // match, so the newest value wins whichever zone it came from. A record without a device
        // matches nothing and is added.
        if (deviceKey.isNil() || existingDevice.isNil() || !(existingDevice == deviceKey)) continue;
        // An equal record is left untouched. Either way the method returns at once, so the moved
        // record is not used again.
        if (!(existing == Value(record))) cache->replaceObjectAtIndex(i, Value(std::move(record)));
        return;
    }
    cache->addObject(Value(std::move(record)));
}

// --- Per-code handlers ---

// The handlers below run for a device and zone decideFeedback found they apply to.

void ActivityController::receivedPowerFeedbackValue(const Value& value) {
    const std::int64_t status = integerOf(value);
    // A repeated status ends here, so the clearing below happens once, on the change to off, and
    // not with each poll that reports 0.
    if (status == receiverOnStatus()) return;
    setReceiverOnStatus(status);
    if (status == 0) {
        // With -1 stored, the next mute feedback differs from it whether it says 0 or 1, and so is
        // taken as a change.
        setReceiverMuted(-1);
        resetReceiverFeedback();
    }
}

bool ActivityController::isVolumeFeedbackDevice(const Value& device, std::int64_t zone) const {
    const Value volume = volumeDevice();
    // Without a volume device of its own the activity's main device is the one whose volume
    // counts.
    if (!haveSameUUID(device, volume.isNil() ? this->device() : volume)) return false;
    // The zone matters only when the device is the receiver. With the receiver in zone 2, its
    // volume for zone 1 is refused, while a television used for volume is taken in whatever zone
    // it reports.
    if (haveSameUUID(device, receiverDevice()) && zone != receiverZone()) return false;
    return true;
}

void ActivityController::logVolume(FeedbackPass& pass) const {
    // The volume is read from the controller and not from the pass, so the line shows what the
    // controller holds at the time of the call.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "receivedVolumeFeedbackValue: %f zone: %d", dbVolume_,
                     static_cast<int>(pass.decision().zone));
}

void ActivityController::receivedMuteFeedbackValue(const Value& value) {
    const std::int64_t muted = integerOf(value);
    if (muted != receiverMuted()) setReceiverMuted(muted);
}

void ActivityController::receivedInputFeedbackValue(const Value& value) {
    const std::optional<std::string> text = requireString(value).asString();
    // A value without text keeps the old input, and the same text again causes neither a set nor a
    // log line.
    if (text && text != receiverInputString()) {
        setReceiverInputString(text);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "receivedInputFeedbackValue: %@", *text);
    }
}

void ActivityController::receivedModeFeedbackValue(const Value& value) {
    const std::optional<std::string> text = requireString(value).asString();
    // Handled like the input above: only text that differs from the stored mode is taken.
    if (text && text != receiverModeString()) {
        setReceiverModeString(text);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "receivedModeFeedbackValue: %@", *text);
    }
}

void ActivityController::receivedTotalElapsedFeedbackValue(const Value& value) {
    const std::int64_t elapsed = integerOf(value);
    // A negative time keeps the last good position.
    if (elapsed < 0) return;
    setElapsedSeconds(elapsed);
    // Chapter 0 means the time lies before the first start or that no starts are known. The
    // current chapter is then kept rather than cleared.
    if (!progressChapters().isNil())
        if (const std::int64_t chapter = chapterFromElapsed(elapsed); chapter != 0) setProgressChapter(chapter);
}

void ActivityController::receivedTotalSecondsFeedbackValue(const Value& value) {
    const std::int64_t total = integerOf(value);
    if (total < 0) return;
    const std::int64_t elapsed = elapsedSeconds();
    setTotalSeconds(total);
    // Keeps the elapsed time within the total. With 120 seconds elapsed, a new total of 100 brings
    // the elapsed time down to 100.
    if (total < elapsed) setElapsedSeconds(total);
}

void ActivityController::receivedChaptersFeedbackValue(const Value& value) {
    const std::optional<Array> chapters = value.asArray();
    // A value that is no list changes nothing, unlike a list with a bad entry, which clears the
    // chapters below.
    if (!chapters) return;
    const bool valid = std::all_of(chapters->begin(), chapters->end(), [](const Value& chapter) {
        const std::optional<Dictionary> entry = chapter.asDictionary();
        // Only the first pair of each chapter is tested, as chapterTimesFromChapters reads no
        // other. One bad chapter refuses the whole list, while an empty list passes and replaces
        // the old one.
        return entry && entry->count() > 0 && !entry->entries().front().key.empty() && !entry->entries().front().value.isNil();
    });
    if (valid) {
        setProgressChapters(value);
    } else {
        setProgressChapters(Value());
        // The chapter number is cleared with the list, since it would otherwise point into
        // chapters that are gone.
        setProgressChapter(0);
    }
}

void ActivityController::receivedDVRInfoFeedbackValue(const Value& value) {
    if (!isDishSource() || !guideDelegate_) return;
    // A value that is no dictionary is passed on as nil, so the guide does not get an object of
    // another type under this key.
    guideDelegate_->setPlaylistObject(value.asDictionary() ? value : Value(), "dishdvr");
}

void ActivityController::receivedDVRItemsFeedbackValue(const Value& value) {
    // Feedback from other kinds of source is ignored, so it cannot replace the list of recordings
    // the guide holds.
    if (!(isDishSource() || isTiVoSource() || isDirecTVSource()) || !guideDelegate_) return;
    guideDelegate_->setPlaylistObject(value, "recordings");
}

void ActivityController::receivedManifestStatusFeedbackValue(const Value& value, const Value& device) {
    // A device without a code set compares as unequal here and is passed over too.
    if (device.objectForKey("codesetuuid").asString() != std::optional<std::string>(kCodeSetNest)) return;
    // The Nest parser has stored the tree in the device record already (NestFeedback); what is
    // left is the discovery browser's news for its delegate, which the hub does not have.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "receivedManifestStatusFeedbackValue: manifest of %@ %@", device.objectForKey("uuid"),
                     std::string(value.objectForKey("manifest").isNil() ? "removed" : "stored"));
}

void ActivityController::receivedThermoUpdate(const Value& value) {
    const std::optional<Dictionary> update = value.asDictionary();
    std::optional<MutableDictionary> table = thermostatsDict().asMutableDictionary();
    // The table is changed in place, so it has to be there already and be mutable; this handler
    // does not make one.
    if (!update || !table) return;
    const std::optional<std::string> thermoID = update->stringForKey("thermoID");
    if (!thermoID) return;
    const Value entry = table->objectForKey(*thermoID);
    const std::optional<std::string> mode = update->stringForKey("hvacMode");
    Value target = update->objectForKey("targetTemp");
    Value low = update->objectForKey("targetLow");
    Value high = update->objectForKey("targetHigh");
    // Without a single target the limit that fits the mode stands in: in "heat" with a targetLow
    // of 68 the target is 68. In any other mode it stays nil.
    if (target.isNil()) target = mode == std::optional<std::string>("heat") ? low : (mode == std::optional<std::string>("cool") ? high : Value());
    if (!target.isNil() && mode != std::optional<std::string>("heat-cool")) {
        // The single target wins over the limit sent with it. In "heat" with targetTemp 70 and
        // targetLow 65, low becomes 70 and is stored as "lheat". In "heat-cool" both limits stay
        // as sent.
        if (mode == std::optional<std::string>("heat")) low = target;
        if (mode == std::optional<std::string>("cool")) high = target;
    }
    // Updates are kept for thermostats that have a view. A table holding nothing but "default"
    // also takes one, so the first real thermostat can enter it under its own ID.
    const bool viewed = !entry.objectForKey("view").isNil() || (table->count() == 1 && table->containsKey("default"));
    if (!viewed) return;
    // The changes go into a copy that replaces the entry at the end, so whoever holds the old
    // entry does not see it half updated.
    MutableDictionary changed = entry.asDictionary() ? entry.asDictionary()->mutableCopy() : MutableDictionary::make();
    const auto put = [&](const Value& v, const char* key) {
        // A field missing from the update keeps its earlier value, so a partial update does not
        // wipe the rest.
        if (!v.isNil()) changed.setObject(v, key);
    };
    put(high, "lcool");
    put(low, "lheat");
    put(update->objectForKey("hvacMode"), "mode");
    put(update->objectForKey("fan"), "fan");
    put(update->objectForKey("name"), "name");
    put(update->objectForKey("currentTemp"), "lambient");
    put(update->objectForKey("hvacState"), "lstate");
    put(update->objectForKey("fanMode"), "fanmode");
    put(update->objectForKey("away"), "away");
    // Stored before the front end is told, so the table and what is shown agree when the front end
    // looks.
    table->setObject(Value(changed), *thermoID);
    if (ActivityUIProtocol* frontEnd = uivc()) frontEnd->updateThermostat(changed);
}

// The main device's tuners.
void ActivityController::receivedTunerStatus(const Value& value) {
    const std::optional<Array> tuners = value.asArray();
    // After a refusal the earlier tuner list stays in place.
    if (!tuners) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "incomingFeedback: invalid tuner status class: %@", value.typeName());
        return;
    }
    // One entry that is no dictionary refuses the whole list. An empty list passes and so clears
    // the tuners.
    if (!std::all_of(tuners->begin(), tuners->end(), [](const Value& v) { return v.asDictionary().has_value(); })) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "incomingFeedback: invalid tuner status value: %@", value);
        return;
    }
    setTunerArray(value);
}

void ActivityController::resetReceiverFeedback() {
    // Parsers call this from their own loop.
    if (handOver([](ActivityController& controller) { controller.resetReceiverFeedback(); })) return;
    setReceiverInputString(std::string());
    setReceiverModeString(std::string());
    // The front end is told after both texts are cleared, so it finds no old input or mode if it
    // reads them back.
    if (ActivityUIProtocol* frontEnd = uivc()) frontEnd->resetReceiverFeedback();
}

// --- Front-end values of the feedback list ---

void ActivityController::logFrontendFeedback(std::int32_t code, const Value& value, const Value& device, const FeedbackDecision& decision) {
    // The casts make the arguments fit %d and %ld, as a 64-bit integer is not a long on every
    // platform.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "incFeedback:%d address:%@ param:%@ fbString:%@ zone:%ld", static_cast<int>(code),
                     device.objectForKey("address"), decision.param, value, static_cast<long>(decision.zone));
}

void ActivityController::updateFrontendWithFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params,
                                                    const FeedbackDecision& decision) {
    const std::int64_t zone = decision.zone;
    const Value& param = decision.param;
    logFrontendFeedback(code, value, device, decision);
    // These are logged but not shown. The test comes after the log line for that reason.
    if (value.isNil() || code == 0 || code == 32054) return;
    // Its text is made for the first display that shows it: most feedback matches none.
    std::optional<Value> shownText;
    const auto shown = [&]() -> const Value& {
        // Text is shown as it is, and other values by their description. The result is kept, so
        // later displays of this feedback reuse it.
        if (!shownText) shownText = value.asString() ? value : Value(value.description());
        return *shownText;
    };

    for (const Value& item : internalFeedbacks_) {
        std::optional<MutableDictionary> entry = item.asMutableDictionary();
        // An entry that cannot be changed is passed over, because the new value has to be written
        // into it.
        if (!entry) continue;
        const Value entryParam = entry->objectForKey("param");
        if (!entryParam.isNil() && !entryParam.asString())
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "incFeedback:Unexpected fbParam type: %@", entryParam);
        if (!param.isNil() && !param.asString()) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "incFeedback:Unexpected param type: %@", param);

        const Value entryDevice = entry->objectForKey("device");
        const std::optional<Array> types = entry->arrayForKey("types");
        if (!types) continue;
        for (const Value& type : *types) {
            if (type.objectForKey("fbt").asInteger() != std::optional<std::int64_t>(code)) continue;
            // The params are compared only when both sides have one, so an entry without a param
            // takes the feedback for any. When both are there they must be equal texts: "A" does
            // not match "B", and two equal numbers do not match either.
            if (!entryParam.isNil() && !param.isNil() && !(entryParam.asString() && param.asString() && entryParam == param)) continue;
            // Feedback without a device skips this test and can match the entry of any device.
            if (!device.isNil()) {
                if (zone != 0) {
                    // With a zone, both records must have type 16 and the same address, and the
                    // entry's device must stand for that zone. The UUID is not asked, so a zone
                    // that has a record of its own is still found from the record the parser
                    // reports with.
                    if (device.objectForKey("type").asInteger() != std::optional<std::int64_t>(16) ||
                        entryDevice.objectForKey("type").asInteger() != std::optional<std::int64_t>(16) ||
                        !(device.objectForKey("address") == entryDevice.objectForKey("address")) ||
                        TovrinDevice::receiverZoneForDevice(entryDevice) != zone)
                        continue;
                } else if (!haveSameUUID(device, entryDevice)) {
                    continue;
                }
            }
            // Read once, before the displays are gone through, so each of them is compared with
            // the value from before this feedback.
            const Value previous = entry->objectForKey("value");
            if (const std::optional<Array> displays = entry->arrayForKey("displays"))
                for (const Value& display : *displays) {
                    if (display.objectForKey("fbt").asInteger() != std::optional<std::int64_t>(code)) continue;
                    // The entry gets the new value before the front end is called with it. The
                    // call itself is made even when the value is unchanged.
                    if (!(shown() == previous)) entry->setObject(shown(), "value");
                    if (ActivityUIProtocol* frontEnd = uivc())
                        frontEnd->updateWithValue(shown(), *entry, display.asDictionary().value_or(Dictionary::make()), params);
                }
            // The first type that matches settles the entry, so a second one with the same code
            // does not update the displays twice.
            break;
        }
    }
}

// --- Chapters ---

Array ActivityController::chapterTimesFromChapters() const {
    MutableArray times = MutableArray::make();
    for (const Value& chapter : progressChapters().asArray().value_or(Array::make())) {
        const std::optional<Dictionary> entry = chapter.asDictionary();
        // Each chapter is a dictionary whose first value is its start time; the key plays no part
        // here. Without chapters the result is an empty list.
        if (entry && entry->count() > 0) times.addObject(entry->entries().front().value);
    }
    return times.copy();
}

std::int64_t ActivityController::chapterFromElapsed(std::int64_t elapsed) const {
    const Array times = chapterTimesFromChapters();
    std::int64_t chapter = 0;
    for (std::size_t i = 0; i < times.count(); ++i) {
        const std::int64_t start = times.objectAtIndex(i).asInteger().value_or(0);
        // Stopping at the first later start relies on the starts being in rising order. With
        // starts 0, 300 and 900, an elapsed time of 450 gives chapter 2, and exactly 300 gives 2
        // as well.
        if (start > elapsed) break;
        // Chapters count from 1, which leaves 0 free to mean that none has begun.
        chapter = static_cast<std::int64_t>(i) + 1;
    }
    return chapter;
}
