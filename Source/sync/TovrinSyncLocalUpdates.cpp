// The sync object's agent commands, local update messages and its hand-over of web-service events.

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/WebServiceEvents.h"
#include "configsync/TovrinGranule.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "remoteaccess/RemoteAccessService.h"
#include "sync/TovrinSync.h"
#include "sync/TovrinSyncService.h"

namespace {

// The home and change counter of the shared document, read under the configuration lock.
std::optional<std::string> configurationHome() {
    // The lock is held until the return, and the home leaves as a string of its own, so callers
    // use it without the lock. An empty home is reported as none, which leaves callers a single
    // test.
    TovrinGranule::ScopedConfigLock lock("configurationHome");
    const std::optional<std::string> home = TovrinConfiguration::shared().tovrinData().stringForKey("home");
    if (!home || home->empty()) return std::nullopt;
    return home;
}

Value configurationSyncId() {
    TovrinGranule::ScopedConfigLock lock("configurationSyncId");
    return TovrinConfiguration::shared().tovrinData().objectForKey("sync");
}

}  // namespace

// There are two routes: a command for this node's own agent is handed to rsReceiveMessage
// in-process, and one for another agent travels as a sync event. True means the command was handed
// on, not that it was carried out.
bool TovrinSync::sendAgentCommand(std::string_view command, const std::optional<std::string>& param,
                                  const std::optional<std::string>& agent, const std::optional<std::string>& address) {
    // When "command" counts as superseded, this whole block is skipped: the agent uuid is not
    // required and even a command for this node takes the sync event route.
    if (!isSupercededRSCommand("command", true)) {
        if (!agent || agent->empty() || !address || address->empty()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSync, "TovrinSync: sendAgentCommand: missing uuid/address");
            return false;
        }
        if (*agent == rsLocalSender_) {
            const std::optional<std::string> home = configurationHome();
            if (command.empty() || !param || !home) return false;
            // The message has to pass the checks of applyMessage, hence the version, the home and
            // this node as receiver. The missing sender marks it as local, so it is applied even
            // when tovrinSyncActive() is false. Its outcome is not reported back; true is returned
            // either way.
            rsReceiveMessage(Dictionary::make({{"version", TovrinSync::protocolVersion},
                                               {"command", "command"},
                                               {"acmd", command},
                                               {"param", *param},
                                               {"home", *home},
                                               {"receiver", *agent},
                                               {"sender", rsLocalSender_}}),
                             std::nullopt);
            return true;
        }
    }
    // The address is tested again because the block above may have been skipped, and an empty
    // command has not been refused yet on this route.
    if (!address || address->empty() || command.empty()) return false;
    // Another computer's agent is reached only over an authenticated sync stream, never by a
    // datagram in clear that anyone on the network could forge or read.
    MutableDictionary params = MutableDictionary::make();
    if (param) params.setObject(Value(*param), "param");
    if (command == ".SCREEN STATUS") {
        // Where the screen goes back to.
        if (const std::optional<std::string> ownAddress = TovrinNetwork::getIPAddress()) params.setObject(Value(*ownAddress), "param2");
    }
    const Dictionary request = Dictionary::make({{"ip_address", *address}, {"command", command}, {"params", params.copy()}});
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "TovrinSync: sendAgentCommand: %@", command);
    // Here the result is the service's own: true only when a sync stream from that address took
    // the command.
    if (TovrinApplication::shared().tovrinWebBackend()) return TovrinSyncService::shared().sendAgentCommandRequest(request);
    RemoteAccessService& remoteAccess = RemoteAccessService::sharedService();
    // Tested before sending so that the caller learns of the failure; the empty completion block
    // below reports nothing.
    if (!remoteAccess.haveSyncConnection()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "TovrinSync: sendAgentCommand: no sync stream to the hub for %@", command);
        return false;
    }
    remoteAccess.sendSyncEvent(request, syncEventAgentCommand, [] {});
    return true;
}

void TovrinSync::sendAgentActivity(std::string_view activityUUID) {
    // The activity must exist in the current configuration, not merely be named, or nothing is
    // sent.
    if (activityUUID.empty() || !TovrinConfiguration::shared().activityByUUID(activityUUID)) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSync, "TovrinSync: sendAgentActivity: missing activity");
        return;
    }
    // Unlike the activity and power updates, this one carries no version, home or change counter,
    // so it can be sent by a node without a home.
    const Dictionary update = Dictionary::make({{"command", "agentactivity"}, {"activity", activityUUID}});
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "TovrinSync: sendAgentActivity(IPC): %@", Value(update));
    sendLocalUpdate(update);
}

// Ends silently without an activity, a room or a home, since the update names all three. "sync"
// and "state" are optional: their keys are left out when there is no value.
void TovrinSync::sendActivityUpdate(std::string_view activityUUID, const Value& state, std::string_view roomUUID) {
    const std::optional<std::string> home = configurationHome();
    if (activityUUID.empty() || roomUUID.empty() || !home) return;
    MutableDictionary update = MutableDictionary::make({{"version", TovrinSync::protocolVersion},
                                                        {"command", "activity"},
                                                        {"activity", activityUUID},
                                                        {"room", roomUUID},
                                                        {"home", *home}});
    if (Value sync = configurationSyncId()) update.setObject(sync, "sync");
    if (state) update.setObject(state, "state");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "sendActivityUpdate: %@", Value(update));
    sendLocalUpdate(update);
}

// The state is a plain bool and is always included, so switching off is sent as false rather than
// as a missing key.
void TovrinSync::sendPowerUpdate(std::string_view deviceUUID, bool state) {
    const std::optional<std::string> home = configurationHome();
    if (deviceUUID.empty() || !home) return;
    MutableDictionary update = MutableDictionary::make(
        {{"version", TovrinSync::protocolVersion}, {"command", "power"}, {"device", deviceUUID}, {"state", state}, {"home", *home}});
    if (Value sync = configurationSyncId()) update.setObject(sync, "sync");
    sendLocalUpdate(update);
}

// The delegate is the only way out for local updates. With none set, the update is dropped without
// a log line.
void TovrinSync::sendLocalUpdate(const Dictionary& update) {
    if (TovrinSyncDelegate* target = delegate()) target->tovrinSyncSendLocalUpdate(*this, update);
}

void TovrinSync::sendWebServiceEvent(const Dictionary& params, std::int64_t type) { WebServiceEvents::send(params, type); }

void TovrinSync::setWebServiceEventHandler(WebServiceEventHandler handler) { WebServiceEvents::setHandler(std::move(handler)); }
