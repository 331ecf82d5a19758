// Pairing, cookie, redirect and user-input callbacks of command controllers, and the PIN a front
// end answers a pairing with. Cookies and PINs are secrets: kept in the keychain, never logged.
#include <atomic>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "devices/DeviceCookies.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "feedback/FeedbackFamily.h"
#include "foundation/DebugBreak.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

// Null means that no handler is set. The variable is atomic so that setSamsungPINHandler can store
// a new handler while userEnteredPIN, possibly on another thread, loads the current one.
std::atomic<CommandParser::PINPairingHandler> samsungPINHandler{nullptr};

// A missing or non-string entry gives an empty string, so callers can compare code sets without
// testing for nil first.
std::string codeSetOf(const Value& device) { return device.objectForKey("codesetuuid").asString().value_or(""); }
// Two devices without a uuid both give an empty string and would compare equal. The cookie
// callback therefore also requires the controller's uuid to be non-empty before it accepts the
// device it was passed.
std::string uuidOf(const Value& device) { return device.objectForKey("uuid").asString().value_or(""); }

// The parameters carry the PIN: kept out of the controller's log lines and write traces.
void sendPairingCommand(CommandController& controller, const char* name, const Value& device, const std::optional<Dictionary>& params) {
    // A device that is not a dictionary sends nothing, and the result of the send is dropped, so
    // callers never learn whether the command went out.
    if (const std::optional<Dictionary> record = device.asDictionary()) {
        (void)controller.sendCommand(name, *record, CommandSendOptions{}, params,
                                     Dictionary::make({{CommandController::secretControlKey, true}}));
    }
}

}  // namespace

// The device is chosen in a fixed order: the shadow device if this controller drives it, then the
// configured device with the controller's uuid, then the device passed in if its uuid matches. The
// cookie is then stored, the activity gets the updated record, and authentication is announced.
// Without a match, target stays nil.
void CommandParser::commandControllerReceivedCookie(CommandController& controller, const std::string& cookie, const Value& device) {
    Value target;
    const Value shadow = shadowDevice();
    const bool fromShadow = !shadow.isNil() && controller.isControllingDevice(shadow);
    if (fromShadow) {
        target = shadow;
    } else if (Value configured = TovrinConfiguration::shared().deviceByUUID(controller.deviceUUID()); !configured.isNil()) {
        target = configured;
    } else if (uuidOf(device) == controller.deviceUUID() && !controller.deviceUUID().empty()) {
        target = device;
    }
    // Logs the uuid and not the cookie. This comes before the code set test, so cookies that are
    // then ignored leave a line too.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "cp: receivedCookie for %@", uuidOf(target));

    const std::string codeSet = codeSetOf(target);
    Value owner = target;
    std::string kept = cookie;
    // Here a cookie received through the shadow device is stored under the parser's own device,
    // and everything from "; path=" on is cut off: "id=7; path=/" is kept as "id=7".
    if (codeSet == kCodeSetKaleidescapeWeb) {
        if (fromShadow) owner = this->device();
        if (const std::size_t path = kept.find("; path="); path != std::string::npos) kept.erase(path);
    } else if (codeSet != kCodeSetSonyTV && codeSet != kCodeSetLGWebOS && codeSet != kCodeSetLGTV) {
        return;
    }
    // Comes before the comparison with the stored cookie, so receiving the same cookie again still
    // reports the pairing as complete.
    incPairingComplete(target);

    // Has to be read before setCookie replaces it, because it decides two things: an unchanged
    // cookie ends the method here, and a missing one makes this the first pairing, which shows the
    // alert further down.
    const std::optional<std::string> before = DeviceCookies::cookieForDevice(owner);
    if (before == kept) return;
    const std::string ownerUUID = uuidOf(owner);
    DeviceCookies::setCookie(kept, ownerUUID);
    // A cookie an older build kept in the record leaves the synced configuration.
    if (!TovrinConfiguration::shared().deviceByUUID(ownerUUID).objectForKey("cookie").isNil()) {
        TovrinGranule::updateDeviceUUID(ownerUUID, Value(), "cookie");
    }
    // The cookie goes into a copy of the record that is handed to the activity and to
    // incAuthentication; this copy is not written to the configuration. An owner that is not a
    // dictionary gives a record holding just the cookie.
    MutableDictionary updated = owner.asDictionary() ? owner.asDictionary()->mutableCopy() : MutableDictionary::make();
    updated.setObject(kept, "cookie");
    if (const auto activity = activityController()) activity->updateDevice(Value(updated.copy()));
    // A cookie that replaces an earlier one is stored and announced without an alert.
    if (!before && codeSetOf(owner) != kCodeSetKaleidescapeWeb) {
        TovrinApplication::shared().showAlertMessage("Pairing has completed. Additional commands may now be available for this device.",
                                                     "Pairing Complete");
    }
    incAuthentication(Value(updated.copy()));
}

// Acts on one command name of one code set. The camera whose address equals param2 gets the
// redirect URL and takes param3 as its time; the new list then goes to the configuration, the
// activity's record, and out as a camera event.
void CommandParser::commandControllerReceivedRedirect(CommandController&, const std::string& url, const Value& name, const Value& params,
                                                      const Value& device) {
    if (codeSetOf(device) != kCodeSetRing || name.asString() != std::optional<std::string>(".DOWNLOAD STATUS")) return;
    const std::optional<Array> cameras = device.objectForKey("mcams").asArray();
    if (!cameras || cameras->count() == 0) return;
    const Value camera = params.objectForKey("param2");
    for (std::size_t index = 0; index < cameras->count(); ++index) {
        const Value entry = cameras->objectAtIndex(index);
        // An entry that already has this URL is skipped, so a repeated redirect causes no write
        // and no event.
        if (!entry.asDictionary() || !(entry.objectForKey("address") == camera) || entry.objectForKey("url") == Value(url)) continue;
        MutableDictionary changed = entry.asDictionary()->mutableCopy();
        changed.setObject(url, "url");
        changed.setObject(params.objectForKey("param3"), "time");
        // One entry is replaced at its own index, which keeps the order of the list and the other
        // cameras.
        MutableArray list = cameras->mutableCopy();
        list.replaceObjectAtIndex(index, Value(changed.copy()));
        TovrinGranule::updateDeviceUUID(uuidOf(device), Value(list.copy()), "mcams");
        MutableDictionary record = device.asDictionary()->mutableCopy();
        record.setObject(Value(list.copy()), "mcams");
        if (const auto activity = activityController()) activity->updateDevice(Value(record.copy()));
        incomingFeedback(FeedbackCameraChanged, Value(changed.copy()), device);
        return;
    }
}

bool CommandParser::commandControllerRequestUserInputWithReason(CommandController& controller, const std::string& reason, const Value& device) {
    if (codeSetOf(device) != kCodeSetAppleTVMediaRemote) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser,
                         "command controller %@ is requesting user input for the following reason \"%@\", but there is no handler to respond to the request",
                         controller.description(), reason);
        DebugBreak::debugBreak();
        return false;
    }
    // Handsets see the request: the device (without its credentials) and the reason. The answer
    // comes back through userEnteredPIN, which finds the device's controller again.
    return requestPairingPIN(Value(Dictionary::make({{"d", withoutSecrets(device)}, {"r", reason}})), device);
}

// Looks up the configured record, then answers in the way its code set needs: through the running
// controller, through the installed handler, or by a pairing command. The "d" key is the one that
// commandControllerRequestUserInputWithReason packs the device under.
void CommandParser::userEnteredPIN(const std::string& pin, const Value& pairingContext) {
    // The context may come from a handset: only the configured device of that uuid is answered.
    const Value named = pairingContext.objectForKey("d");
    const Value device = TovrinConfiguration::shared().deviceByUUID(uuidOf(named));
    if (device.isNil()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "userEnteredPIN: no configured device %@", uuidOf(named));
        return;
    }
    const std::string codeSet = codeSetOf(device);
    const Value shadow = shadowDevice();
    // For this one code set the shadow device, if there is one, is paired in place of the
    // configured device.
    const Value target = codeSet == kCodeSetSonyBluRay2012 && !shadow.isNil() ? shadow : device;
    TovrinApplication& application = TovrinApplication::shared();

    if (codeSet == kCodeSetAppleTVMediaRemote) {
        // If no controller is found, the PIN is dropped without a log line.
        if (const auto controller = application.controllerForDevice(target, false)) controller->pluginContinuePairWithUserInput(pin);
        return;
    }
    if (codeSet == kCodeSetSamsungTVPINPairing) {
        // Loaded once into a local, so the pointer that is tested is also the one that is called,
        // even if the handler is replaced in between.
        const PINPairingHandler handler = samsungPINHandler.load();
        if (!handler) {
            logFamilyNotSupported("sakepPINReceived");
        } else if (const std::optional<Dictionary> record = target.asDictionary()) {
            handler(*this, pin, *record);
        }
        return;
    }
    // Keeps other code sets away from the final else below, which would send them ".PAIR STATUS".
    // A new code set that pairs by PIN has to be added here as well as to the branches.
    if (codeSet != kCodeSetSonyTV && codeSet != kCodeSetSonyBluRay2012 && codeSet != kCodeSetDISH && codeSet != kCodeSetLGTV &&
        codeSet != kCodeSetLGWebOS && codeSet != kCodeSetVizio) {
        return;
    }
    const std::shared_ptr<CommandController> controller = application.controllerForDevice(target);
    if (!controller) return;
    if (codeSet == kCodeSetSonyTV || codeSet == kCodeSetSonyBluRay2012) {
        // The PIN and the one-time flag are set before REGISTER is sent, because the command
        // itself carries no parameters.
        controller->setAuth2(pin);
        controller->setOneTimeAuth(true);
        sendPairingCommand(*controller, "REGISTER", target, std::nullopt);
    } else if (codeSet == kCodeSetLGTV) {
        // The cookie is stored before the status command goes out, so that the command can already
        // rely on it.
        commandControllerReceivedCookie(*controller, pin, device);  // the PIN is the LG TV's cookie
        sendPairingCommand(*controller, ".PAIR STATUS", target, Dictionary::make());
    } else if (codeSet == kCodeSetVizio) {
        // The TV pairs the PIN with the request token its pairing start answered.
        MutableDictionary params = MutableDictionary::make({{"param", pin}});
        // Without a token the command is still sent, with the PIN alone. A token of 42 is passed
        // as the string "42".
        if (const std::optional<std::int64_t> token = vizioPairingToken()) params.setObject(Value(std::to_string(*token)), "param2");
        sendPairingCommand(*controller, ".PAIR STATUS", target, params.copy());
    } else {
        // DISH and LG webOS take the PIN as the parameter.
        sendPairingCommand(*controller, ".PAIR STATUS", target, Dictionary::make({{"param", pin}}));
    }
}

// Storing null removes the handler; a PIN entered after that is only logged as not supported.
void CommandParser::setSamsungPINHandler(PINPairingHandler handler) { samsungPINHandler.store(handler); }

std::optional<std::int64_t> CommandParser::vizioPairingToken() const {
    // The optional is copied out while the lock is held, so the caller's value does not change if
    // a new pairing sets another token.
    std::lock_guard<std::mutex> lock(pairingTokenMutex_);
    return vizioPairingToken_;
}

// An empty optional clears the token, and the next PIN is then sent without param2.
void CommandParser::setVizioPairingToken(std::optional<std::int64_t> token) {
    std::lock_guard<std::mutex> lock(pairingTokenMutex_);
    vizioPairingToken_ = token;
}
