// Send status of the activity's commands: the command log, the reactions to authorisation and
// pairing errors of devices that need tokens, pairing or registration, the front end, and event 7.
#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "activities/HandledCommandReport.h"
#include "activities/ServiceBrowserTokenRequests.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/WebServiceEvents.h"
#include "configsync/SyncStreamListeners.h"
#include "configsync/TovrinGranuleStateEdits.h"
#include "devices/CommandController.h"
#include "devices/DeviceCookies.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinEventTypes.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"
#include "protocols/EcobeeFeedback.h"

namespace {

// Turns nil into an explicit null, so the status event built in updateStatus carries a null where
// a value or uuid is missing.
Value statusNullIfNil(const Value& value) { return value.isNil() ? Value::null() : value; }

// Wraps the device under the key "d", the shape pairWithPairingContext is handed here. A nil
// device gives a nil context, not a dictionary with a nil entry.
Value pairingContext(const Value& device) {
    return device.isNil() ? Value() : Value(Dictionary::make({{"d", device}}));
}

// Sends one named command to the controller of the device, with the device record itself as the
// parameters. Without a record or a controller it does nothing, so callers may pass a nil device.
void sendFor(const Value& device, const std::string& name) {
    const std::optional<Dictionary> record = device.asDictionary();
    if (!record) return;
    if (const auto controller = TovrinApplication::shared().controllerForDevice(device))
        controller->sendCommand(name, *record, std::nullopt);
}

}  // namespace

// Type 1 is the outcome of a send, with value as a bool. Type 2 is an error status, with value as
// its number. Any other type goes straight to the front end. All of them then reach the web event
// at the end, unless the shortcut for repeated reports returns first.
void ActivityController::updateStatus(std::int64_t type, const Value& value, const Value& lastCommand) {
    if (!onOwnerLoop()) {
        // Off the owner loop the call is queued to run there again. It takes deep copies, so the
        // caller can go on changing its own records while the call waits.
        handOver([type, value = value.deepCopy(), lastCommand = lastCommand.deepCopy()](ActivityController& c) {
            c.updateStatus(type, value, lastCommand);
        });
        return;
    }
    // Tested on the owner loop, so a call that was handed over sees whether the controller was
    // detached while it waited.
    if (detached()) return;
    HandledCommandReport* report = HandledCommandReport::current();
    // Every session that shows the device hears each report: one without a front end, after
    // another of its activity went through the same status, only keeps the event that went out.
    if (type == 1 && report && !uivc())
        if (const HandledCommandReport::SentStatus* done = report->sentStatus(value, lastCommand, ownActivity())) {
            // Report after report the event is mostly the one it keeps already.
            if (done->event && !(lastStatusEvent_ && lastStatusEvent_->event.isIdenticalTo(done->event->event)))
                lastStatusEvent_ = done->event;
            return;
        }
    TovrinApplication& application = TovrinApplication::shared();
    Value device = lastCommand.objectForKey("device");
    // A device entry that is not a dictionary counts as no device, so the nil checks below cover
    // both cases.
    if (!device.asDictionary()) device = Value();

    if (type == 1) {
        // A value that does not read as a bool counts as a failed send.
        const bool sent = value.asBool().value_or(false);
        // Every session that shows the device gets here for each report: no empty record made when
        // the command is one.
        const std::optional<Dictionary> record = lastCommand.asDictionary();
        const Dictionary params = record ? *record : Dictionary::make();
        // The result decides whether the front end hears of the command. When it is false only the
        // front end is passed over: the web event below does not depend on it.
        const bool logged = ActivityControllerManager::shared().commandLogAddNamedCommand(lastCommand.objectForKey("name"), device, params, sent);
        // A report's record may be its line's own, a node of a mutable kind: the front end keeps an
        // immutable copy, which no holder of the line's record can reach.
        if (logged)
            if (ActivityUIProtocol* frontEnd = uivc()) frontEnd->updateStatus(type, value, lastCommand.copy());
    } else if (type == 2) {
        // A value that is no number becomes 0, which matches no case below and is only logged and
        // passed on.
        const std::uint64_t status = value.asUnsigned().value_or(0);
        const auto controller = device.isNil() ? nullptr : application.controllerForDevice(device);
        // Read before the next line can clear the device, so the branches below still choose by
        // code set when the device is nil.
        const std::string codeSet = device.objectForKey("codesetuuid").asString().value_or("");
        // If the controller found reports another uuid than the record, the device is dropped.
        // From here on sendFor then does nothing, pairing contexts are nil and the web event
        // carries a null device_uuid.
        if (controller && device.objectForKey("uuid").asString() != std::optional<std::string>(controller->deviceUUID())) device = Value();
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "ActivityController:updateStatus: %ld - %@ - %@", static_cast<long>(status),
                         device.objectForKey("brand"), device.objectForKey("uuid"));
        // Set by 401 and 403 to ask for the second step after the switch: registration, pairing
        // start or the alert. Other statuses leave it false.
        bool followUp = false;
        switch (status) {
            case 503:
                if (codeSet == kCodeSetITunes) application.pairWithiTunes(device);
                break;
            case 500:
                // The parser and the controller are both dereferenced here, which is why the
                // condition tests both.
                if (codeSet == kCodeSetEcobee && controller && commandParser())
                    EcobeeFeedback::ecobeeTokenNeedsRefresh(*commandParser(), device, true, *controller);
                break;
            case 400:
                if (codeSet == kCodeSetNest) {
                    application.closeAllControllersForDevice(device);
                    recalculateDevicesList();
                    // This comes on top of the updateStatus call that each type 2 status makes to
                    // the front end further down.
                    if (ActivityUIProtocol* frontEnd = uivc()) frontEnd->commandLogUpdated();
                } else if (codeSet == kCodeSetHoneywell || codeSet == kCodeSetEcobee) {
                    // A headless managed controller under the web backend does not refresh the
                    // login itself: it pushes a sync event that carries only the device's uuid. In
                    // every other case the application refreshes it directly.
                    if (application.tovrinWebBackend() && ActivityControllerManager::shared().isHeadlessManagedActivityController(this, 2)) {
                        // The uuid is also nil when the device was dropped above because its
                        // controller has another one. Nothing is pushed then.
                        if (const Value uuid = device.objectForKey("uuid"); !uuid.isNil()) {
                            SyncStreamListeners::pushEvent(Dictionary::make({{"device_uuid", uuid}}), TovrinSyncEventTypes::eventHubRelayRefreshAuthentication);
                        } else {
                            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "ActivityController:updateStatus: missing refresh authentication device");
                            DebugBreak::debugBreak();
                        }
                    } else if (const std::optional<Dictionary> record = device.asDictionary()) {
                        application.refreshAuthentication(*record, false);
                    }
                }
                break;
            case 401:
                // Set before the code set is looked at, so a branch that starts pairing or
                // registration here still goes through the step after the switch.
                followUp = true;
                if (codeSet == kCodeSetSonyTV || codeSet == kCodeSetSonyBluRay2012) {
                    application.pairWithPairingContext(pairingContext(device));
                } else if (codeSet == kCodeSetDISH) {
                    // While a pairing is running, a further 401 does not register again.
                    if (!application.isPairing()) attemptRegistrationForDevice(device);
                } else if (codeSet == kCodeSetLGWebOS) {
                    // The device refused its key: ask again without it, so that it offers a new one.
                    MutableDictionary copy = device.asDictionary() ? device.asDictionary()->mutableCopy() : MutableDictionary::make();
                    // The key is removed from a copy. The device itself keeps its entry, and the
                    // steps after this branch go on using that one.
                    copy.removeObjectForKey("cookie");
                    DeviceCookies::setCookie("", device.objectForKey("uuid").asString().value_or(""));
                    // This must be tested before the pairing call below, which may change the
                    // answer. The command goes out only if no pairing was running when the 401
                    // came in.
                    if (!application.isPairing()) sendFor(Value(copy), ".AUTH 1 STATUS");
                    application.pairWithPairingContext(Value(Dictionary::make({{"d", Value(copy)}})));
                } else if (codeSet == kCodeSetLGTV) {
                    // With a stored cookie the set is only asked for its pairing state. Without
                    // one it is registered and the pairing is opened as well.
                    if (DeviceCookies::cookieForDevice(device)) {
                        sendFor(device, ".PAIR STATUS");
                    } else {
                        attemptRegistrationForDevice(device);
                        application.pairWithPairingContext(pairingContext(device));
                    }
                } else if (codeSet == kCodeSetRing) {
                    if (const std::optional<Dictionary> record = device.asDictionary()) {
                        application.refreshAuthentication(*record, false);
                        ServiceBrowserTokenRequests::installedShared()->getRingAccessToken(*record);
                    }
                } else if (codeSet == kCodeSetInsteonWeb || codeSet == kCodeSetHoneywell) {
                    const std::optional<Date> last = TovrinConfiguration::shared().lastTokenRefreshForDevice(device).asDate();
                    // At most one refresh in 60 seconds for a device. With the last one at second
                    // 1000, a 401 at 1045 or 1060 does nothing and one at 1061 refreshes. A device
                    // with no recorded date refreshes at once.
                    if (!last || now().timeIntervalSinceReferenceDate() - last->timeIntervalSinceReferenceDate() > 60.0) {
                        // The time is noted before the token command is sent, so it marks the
                        // attempt and not its success.
                        if (const std::optional<std::string> uuid = device.objectForKey("uuid").asString())
                            TovrinGranuleStateEdits::updateTokenLastRefreshForDeviceUUID(*uuid);
                        updateDevice(device);
                        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextController, "ActivityController:updateStatus: refreshing token");
                        sendFor(device, ".TOKEN STATUS");
                    }
                } else {
                    showForbiddenAlert();
                    // The alert has just been dealt with, so the step after the switch is skipped.
                    followUp = false;
                }
                break;
            case 403: followUp = true; break;
            default: break;
        }
        if (followUp) {
            // The queued blocks hold only a weak pointer: they do not keep the controller alive,
            // and do nothing if it is gone when they run.
            std::weak_ptr<ActivityController> weak = weak_from_this();
            if (codeSet == kCodeSetSonyTV || codeSet == kCodeSetSonyBluRay2012) {
                if (!attemptedRegistration()) {
                    // Set before the block is queued, so a second refusal that arrives before the
                    // block runs does not queue another registration. It goes to the branch below,
                    // which opens pairing for a Sony TV without a cookie.
                    setAttemptedRegistration(true);
                    DispatchQueue::main().async([weak, device] {
                        if (const auto controller = weak.lock()) controller->attemptRegistrationForDevice(device);
                    });
                } else if (codeSet == kCodeSetSonyTV && !DeviceCookies::cookieForDevice(device)) {
                    application.pairWithPairingContext(pairingContext(device));
                }
            } else if (codeSet == kCodeSetVizio) {
                DispatchQueue::main().async([weak, device] {
                    if (const auto controller = weak.lock()) controller->attemptPairingStartForDevice(device);
                });
            } else {
                // Reached by every other code set, including those that began pairing in the
                // switch. showForbiddenAlert shows something only if it has a text for the
                // activity's own device.
                showForbiddenAlert();
            }
        }
        if (ActivityUIProtocol* frontEnd = uivc()) frontEnd->updateStatus(type, value, lastCommand);
    } else {
        if (ActivityUIProtocol* frontEnd = uivc()) frontEnd->updateStatus(type, value, lastCommand);
    }

    const bool web = report ? report->webBackend() : application.tovrinWebBackend();
    if (web) {
        // Nil is replaced before the fields are compared as well as before they are sent, so both
        // use the same form.
        const Value eventValue = statusNullIfNil(value);
        const Value deviceUUID = statusNullIfNil(report ? report->uuidOf(device) : device.objectForKey("uuid"));
        const Value activityUUID = statusNullIfNil(report ? report->uuidOf(ownActivity()) : ownActivity().objectForKey("uuid"));
        // Every session that shows the device gets here for each report: the first one's event is
        // held for the report, and the same event again would be dropped as a copy of it.
        if (const HandledCommandReport::StatusEvent* sent = report ? report->sentStatusEvent(type, eventValue, deviceUUID, activityUUID) : nullptr) {
            // Although this controller sends nothing, it keeps the event as its last one, so its
            // next comparison is made against what really went out.
            lastStatusEvent_ = *sent;
        } else {
            // The dictionary is built again only when one of the four fields differs. Otherwise
            // the one kept from last time is sent again.
            if (!lastStatusEvent_ || !lastStatusEvent_->sameFields(type, eventValue, deviceUUID, activityUUID)) {
                lastStatusEvent_ = HandledCommandReport::StatusEvent{type, eventValue, deviceUUID, activityUUID,
                                                                     Dictionary::make({{"type", Value(type)},
                                                                                       {"value", eventValue},
                                                                                       {"device_uuid", deviceUUID},
                                                                                       {"activity_uuid", activityUUID}})};
            }
            WebServiceEvents::send(lastStatusEvent_->event, TovrinWebServiceEventTypes::webServiceEventStatusUpdate);
            // Lets the controllers that handle the same report later find this event and take the
            // branch above.
            if (report) report->statusEventSent(*lastStatusEvent_);
        }
    }
    // A command without a device record is not logged but breaks into the debugger: each controller
    // goes through that in full.
    if (type == 1 && report && device.isDictionary())
        report->sentStatusDone({value, lastCommand, ownActivity(), web ? lastStatusEvent_ : std::nullopt});
}

void ActivityController::attemptPairingStartForDevice(const Value& device) { sendFor(device, ".PAIR START STATUS"); }

void ActivityController::attemptRegistrationForDevice(const Value& device) {
    // For this Blu-ray code set the registration goes to the shadow device if there is one. With
    // no shadow device, or with another code set, it goes to the device given.
    const bool toShadow = device.objectForKey("codesetuuid").asString() == std::optional<std::string>(kCodeSetSonyBluRay2012) && !shadowDevice().isNil();
    sendFor(toShadow ? shadowDevice() : device, "REGISTER");
}

void ActivityController::showForbiddenAlert() {
    if (showForbiddenAlertComplete()) return;
    // Set before it is known whether a text exists, so a device without one uses up the attempt
    // too and is logged once, not at each refusal.
    setShowForbiddenAlertComplete(true);
    // The text is chosen by the activity's own device, which need not be the one the status was
    // about.
    const Value main = device();
    const std::optional<std::string> codeSet = main.objectForKey("codesetuuid").asString();
    std::string title, message;
    if (main.objectForKey("brand").asString() == std::optional<std::string>("VideoLAN")) {
        title = "VLC Forbidden";
        message = "VLC is not configured to allow connections from Tovrin. Feedback will not function for this device.";
    } else if (codeSet == std::optional<std::string>(kCodeSetXBMC)) {
        title = "XBMC Forbidden";
        message = "XBMC is not configured to allow connections from Tovrin. Feedback will not function for this device.";
    } else if (codeSet == std::optional<std::string>(kCodeSetPlexHomeTheater)) {
        title = "Plex Forbidden";
        message = "Plex is not configured to allow connections from Tovrin. Feedback will not function for this device.";
    } else {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "showForbiddenAlert: no alert configured for device: %@", main);
        // Leaves here because title and message are still empty.
        return;
    }
    TovrinApplication::shared().showAlertMessage(message, title);
}
