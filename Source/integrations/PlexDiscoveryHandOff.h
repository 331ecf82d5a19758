#pragma once
// PlexDiscoveryHandOff: what happens to a media server that discovery found on the network
// (its GDM answer): it is remembered for this run, written to the configuration's "pms" entries,
// and probed for media-player apps, whose records join the configuration.
//
//   PlexDiscoveryHandOff::followDiscoveredServers();   // once, at start-up
//
// Discovery sits beside this folder, so the server arrives by its notification, on the thread
// that posts it (the browser's run loop).

#include "platform/Value.h"

class PlexDiscoveryHandOff {
public:
    // Posted by discovery with the server's record as user information.
    static constexpr const char* discoveredServerNotification = "ServiceBrowserDidDiscoverPlexMediaServerNotification";

    static void followDiscoveredServers();
    static void handOffDiscoveredServer(const Value& service);
};
