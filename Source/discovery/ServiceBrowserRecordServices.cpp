// ServiceBrowser: records that do not come from a device's own description: the media-remote
// migration of configured Apple TVs, the placeholder of a device not seen yet, and other hubs.
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "discovery/ServiceBrowser.h"
#include "discovery/ServiceRecordKeys.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

namespace K = ServiceRecordKey;

constexpr std::int64_t hubAgentConnectionType = 13;

}  // namespace

// Walks the devices of each configured room and turns those at the service's address that still
// use the DACP code set into media-remote devices. A migrated device no longer has that code set,
// so a later call for the same service passes it by.
void ServiceBrowser::migrateDevicesMatchingService(const Dictionary& service) {
    const std::optional<std::string> address = service.stringForKey(K::address);
    // An absent address has to stop here: it would compare equal to the absent address of a device
    // that has none.
    if (!address || address->empty()) return;
    const Value netService = service.objectForKey(K::netService);
    const std::int64_t servicePort = netService.objectForKey(K::port).asInteger().value_or(0);
    // The entry may be plain text, which is then the name itself, or hold the name under its own
    // key.
    const std::optional<std::string> serviceName =
        netService.asString() ? netService.asString() : netService.objectForKey(K::name).asString();

    const Array rooms = TovrinConfiguration::shared().roomsArray();
    for (std::size_t roomIndex = 0; roomIndex < rooms.count(); ++roomIndex) {
        const std::optional<Array> devices = rooms.objectAtIndex(roomIndex).objectForKey("devices").asArray();
        if (!devices) continue;
        for (std::size_t deviceIndex = 0; deviceIndex < devices->count(); ++deviceIndex) {
            const std::optional<Dictionary> device = devices->objectAtIndex(deviceIndex).asDictionary();
            if (!device || device->stringForKey("address") != address || device->stringForKey(K::codeSetUUIDOfDevice) != kCodeSetAppleTVDACP) {
                continue;
            }
            MutableDictionary migrated = device->mutableCopy();
            migrated.setObject(kCodeSetAppleTVMediaRemote, K::codeSetUUIDOfDevice);
            migrated.setObject("plugin", "method");
            migrated.setObject(service.objectForKey(K::persistent), K::persistent);
            migrated.setObject(service.objectForKey(K::port), K::port);
            migrated.removeObjectForKey("login");
            // A port in the service entry wins over the record's own: with 7000 in the record and
            // 49152 in the entry, the device gets 49152. 0 stands for no port and changes nothing.
            if (servicePort != 0 && Value(servicePort) != service.objectForKey(K::port)) migrated.setObject(servicePort, K::port);
            if (serviceName && !serviceName->empty()) migrated.setObject(*serviceName, "name");
            // The indexes name the device's place in the configuration: the third device of the
            // first room is rooms, 0, devices, 2.
            const std::optional<std::string> path = TovrinGranule::pathForTovrinGranuleLevel(
                2, TovrinGranuleAtomTypeKey,
                {"rooms", TovrinGranuleAtomTypeIndex, static_cast<std::int64_t>(roomIndex), TovrinGranuleAtomTypeKey, "devices",
                 TovrinGranuleAtomTypeIndex, static_cast<std::int64_t>(deviceIndex)});
            if (path) TovrinGranule::updateGenericPath(*path, TovrinGranuleOperationModify, migrated.copy());
        }
    }
}

// Removes the first placeholder and returns at once, since the removal changes the list the index
// runs over. createPlaceholder calls this before adding one, so its placeholders don't pile up.
void ServiceBrowser::resetPlaceholder() {
    for (std::size_t index = 0; index < services_.count(); ++index) {
        if (services_.objectAtIndex(index).objectForKey(K::placeholder)) {
            removeServiceAtIndex(index);
            return;
        }
    }
}

// The former placeholder goes first, so it is gone even when this device is then turned down and
// nothing is returned.
std::optional<Dictionary> ServiceBrowser::createPlaceholder(const Dictionary& device) {
    resetPlaceholder();
    const Value deviceType = device.objectForKey("type");
    const Value address = device.objectForKey("address");
    const std::int32_t connectionType = CommandController::getControllerType(device);
    if (deviceType.isNil() || address.isNil() || connectionType == 0) return std::nullopt;
    MutableDictionary placeholder = MutableDictionary::make(
        {{K::placeholder, 1}, {K::type, static_cast<std::int64_t>(connectionType)}, {K::address, address}, {K::deviceType, deviceType}});
    for (const char* key : {K::brand, K::model, K::persistent}) {
        if (const Value value = device.objectForKey(key)) placeholder.setObject(value, key);
    }
    addService(placeholder);
    return placeholder.copy();
}

// A hub is known by its sender: a record whose stored announcement has the same sender is
// refreshed or, on a bye, removed; otherwise an announcement can add a new record.
void ServiceBrowser::agentUpdate(const Dictionary& announce) {
    const Value sender = announce.objectForKey("sender");
    const std::optional<std::string> command = announce.stringForKey("command");
    // A message without a command also ends here, as an absent text differs from all three.
    if (command != "announce" && command != "announcereply" && command != "bye") return;
    for (std::size_t index = 0; index < services_.count(); ++index) {
        const Value known = services_.objectAtIndex(index);
        if (known.objectForKey(K::agent).objectForKey("sender") != sender) continue;
        if (command == "bye") {
            removeServiceAtIndex(index);
        } else {
            known.asMutableDictionary()->setObject(announce, K::agent);
            publishReplacement(index);
        }
        return;
    }
    // A bye from an unlisted sender must not go on to add a record.
    if (command == "bye") return;
    if (announce.stringForKey(K::model).value_or("").find("Mac") == std::string::npos) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "agentUpdate:skipping non-OSX agent");
        return;
    }
    // The whole announcement is stored under the agent key because the loop above finds the hub
    // again by the sender in it. The port is this program's advertisedPort, not one read from the
    // announcement.
    MutableDictionary service = MutableDictionary::make({{K::type, hubAgentConnectionType},
                                                         {K::address, announce.objectForKey("address")},
                                                         {K::brand, "Veltis"},
                                                         {K::model, "Hub"},
                                                         {K::port, advertisedPort},
                                                         {K::deviceType, 1},
                                                         {K::persistent, sender},
                                                         {K::agent, announce},
                                                         {K::codeSetUUID, kCodeSetHubAgent}});
    reconcileRecognizedService(service);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "agentUpdate:added service: %@", service.objectForKey(K::address));
}
