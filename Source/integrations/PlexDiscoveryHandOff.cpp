// PlexDiscoveryHandOff: the media-server integration's part of a discovered server.
#include "integrations/PlexDiscoveryHandOff.h"

#include <mutex>
#include <optional>

#include "config/PlexServerRecords.h"
#include "integrations/PlexCloud.h"
#include "integrations/PlexMediaServer.h"
#include "integrations/PlexServerDevice.h"
#include "platform/NotificationCenter.h"

// Registers through call_once, so a second call adds no further observer; with two observers, one
// notification would hand the same server off twice.
void PlexDiscoveryHandOff::followDiscoveredServers() {
    static std::once_flag once;
    std::call_once(once, [] {
        NotificationCenter::defaultCenter().addObserverForName(discoveredServerNotification, nullptr, nullptr,
                                                               [](const Notification& note) { handOffDiscoveredServer(note.userInfo); });
    });
}

void PlexDiscoveryHandOff::handOffDiscoveredServer(const Value& service) {
    if (service.isNil()) return;
    PlexDeviceCache::cacheLocallyDetectedNetService(service);
    PlexServerDevice::plexServerUpdatePMSDeviceFromPMSService(service);
    // Found on the network, the server is probed without the account's credentials.
    const Value device = PlexServerRecords::deviceForPlexServer(PlexCloud::plexServerForNetService(service));
    // The record is nil when the service lacks an address or a port; the two steps above have
    // already run by then, and just the probe is left out.
    if (device.isNil()) return;
    // Unforced, so a server announced again before its next allowed probe ends here with succeeded
    // false.
    PlexMediaServer::shared().plexMediaServer(device, /*force=*/false, [](bool succeeded, const Array& players) {
        if (succeeded && !players.empty()) PlexMediaPlayer::updatePlexMediaPlayers(players, std::nullopt);
    });
}
