// Commands that clients relay through the hub, and their feedback on the clients.
#include "activities/ActivityControllerManager.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "sync/RelayCommandTiming.h"
#include "sync/TovrinSyncService.h"

namespace {

// Reads the poll period from the nested params. A missing or non-numeric fbFreq gives 0, which
// callers take to mean a plain command instead of a repeating poll.
double hubRelayPollPeriod(const Dictionary& request) {
    return request.dictionaryForKey("params").value_or(Dictionary::make()).objectForKey("fbFreq").asDouble().value_or(0);
}

}  // namespace

// Keeps the parameters that tell one command from another and leaves out the rest, such as fbFreq.
// So {param: "A", fbFreq: 5} becomes {param: "A"}, and {fbFreq: 5} alone becomes nullopt, the same
// as no params.
std::optional<Dictionary> TovrinSyncService::paramsFromHubRelayCommandRequestParams(const std::optional<Dictionary>& params) {
    if (!params) return std::nullopt;
    MutableDictionary identifying = MutableDictionary::make();
    for (const char* key : {"param", "param2", "param3", "param4"}) {
        const Value value = params->objectForKey(key);
        if (!value.isNil()) identifying.setObject(value, key);
    }
    if (identifying.count() == 0) return std::nullopt;
    return identifying.copy();
}

// Throttles polls per command name, identifying params and device. A request with period 0 returns
// before the timing table is asked, so a user's repeated key press is not swallowed. Two polls
// that differ in param2 are judged separately.
bool TovrinSyncService::shouldDeduplicateHubRelayCommandRequest(const Dictionary& request) {
    const double period = hubRelayPollPeriod(request);
    if (period == 0) return false;
    const std::string name = request.stringForKey("command_name").value_or("");
    double remaining = 0;
    const bool throttled = RelayCommandTiming::shared().shouldThrottle(
        name, paramsFromHubRelayCommandRequestParams(request.dictionaryForKey("params")), request.stringForKey("device_uuid").value_or(""),
        period, &remaining);
    if (throttled) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "throttling relay command: %@ (%0.1f seconds)", name, remaining);
    return throttled;
}

// Executes a client's command on the hub. Missing ids, unknown devices and missing names are
// dropped with a log line and no reply to the client.
void TovrinSyncService::handleHubRelayCommandRequest(const Dictionary& request) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "TovrinSyncService: handling hub relay command request");
    if (!TovrinApplication::shared().tovrinWebBackend()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "TovrinSyncService: not the hub, dropping relay command");
        return;
    }
    const std::string uuid = request.stringForKey("device_uuid").value_or("");
    if (uuid.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "relay command missing device uuid");
        return;
    }
    // Only devices of the hub's own home are reached.
    const Value device = TovrinConfiguration::shared().deviceByUUID(uuid);
    if (!device.asDictionary()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "relay command for missing device %@, dropping", uuid);
        return;
    }
    const std::string name = request.stringForKey("command_name").value_or("");
    if (name.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "relay command missing name");
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "executing relay command: %@, for device: %@", name, uuid);
    // Cleared for a redundant poll, which skips the raw command but still lets the queued block
    // set up the activity controller.
    bool send = true;
    // A cloud thermostat: its polls pile up while a command to it is under way.
    if (device.objectForKey("codesetuuid").asString() == kCodeSetHoneywell && hubRelayPollPeriod(request) != 0) {
        const std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(device);
        if (controller && controller->isBusy()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "dropping redundant Honeywell feedback request");
            send = false;
        }
    }
    // Unlike a cleared send flag, throttling ends the request entirely, so no activity controller
    // is set up for it either.
    if (shouldDeduplicateHubRelayCommandRequest(request)) return;
    // Everything is captured by value because the block can run after this method has returned and
    // its locals are gone.
    BlockHelper::mainQueueBlock([device, request, send] {
        // The activity controller comes first; if it cannot be created, the command is not sent.
        if (!ActivityControllerManager::shared().addHeadlessManagedActivityControllerForHubRelayWithDevice(device)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "unable to create relay activity controller");
            return;
        }
        if (send) CommandController::sendRawCommandWithDictionary(request);
    });
}

// Client side of the relay: feedback from the hub goes to the activity controllers unchecked, so
// missing keys are theirs to handle.
void TovrinSyncService::handleHubRelayCommandResponse(const Dictionary& params) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "TovrinSyncService: handling hub relay command response for device %@ (feedback %@)",
                     params.objectForKey("device_uuid"), params.objectForKey("type"));
    ActivityControllerManager::shared().incomingHubRelayFeedbackEvent(params);
}

void TovrinSyncService::handleHubRelayRefreshAuth(const Dictionary& params) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules, "TovrinSyncService: handling hub relay refresh auth");
    const std::optional<std::string> uuid = params.stringForKey("device_uuid");
    // A missing uuid yields an empty Value, which is no dictionary either, so it ends in the same
    // error branch as an unknown device.
    const Value device = uuid ? TovrinConfiguration::shared().deviceByUUID(*uuid) : Value();
    if (const std::optional<Dictionary> record = device.asDictionary()) {
        TovrinApplication::shared().refreshAuthentication(*record, true);
    } else {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextGranules, "TovrinSyncService: missing hub relay refresh auth device %@", uuid.value_or("(null)"));
    }
}
