// The sync object's local update messages and its hand-over of web-service events.

#include "config/TovrinConfiguration.h"
#include "config/WebServiceEvents.h"
#include "configsync/TovrinGranule.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "sync/TovrinSync.h"

namespace {

// The home and change counter of the shared document, read under the configuration lock.
std::optional<std::string> configurationHome() {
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
    TovrinLogMessage(5, TovrinLogContextSync, "sendActivityUpdate: %@", Value(update));
    sendLocalUpdate(update);
}

void TovrinSync::sendPowerUpdate(std::string_view deviceUUID, bool state) {
    const std::optional<std::string> home = configurationHome();
    if (deviceUUID.empty() || !home) return;
    MutableDictionary update = MutableDictionary::make(
        {{"version", TovrinSync::protocolVersion}, {"command", "power"}, {"device", deviceUUID}, {"state", state}, {"home", *home}});
    if (Value sync = configurationSyncId()) update.setObject(sync, "sync");
    sendLocalUpdate(update);
}

void TovrinSync::sendLocalUpdate(const Dictionary& update) {
    if (TovrinSyncDelegate* target = delegate()) target->tovrinSyncSendLocalUpdate(*this, update);
}

void TovrinSync::sendWebServiceEvent(const Dictionary& params, std::int64_t type) { WebServiceEvents::send(params, type); }

void TovrinSync::setWebServiceEventHandler(WebServiceEventHandler handler) { WebServiceEvents::setHandler(std::move(handler)); }
