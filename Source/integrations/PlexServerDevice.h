#pragma once
// The media servers the home knows, kept in the configuration's "state" → "pms": index UUID →
// {"d": server record, "u": device UUID}. Activities point at an entry by their "pmsUUID".
//
//   PlexServerDevice::plexServerUpdatePMSDeviceFromPMSService(service);       // found on the network
//   PlexServerDevice::plexServerUpdatePMSDevicesFromPlexCloudDevices(list);   // the account's list
//   Value server = PlexServerDevice::plexServerPMSDeviceFromIndexUUID(activity's "pmsUUID");
//
// An add or update first merges duplicate entries (the worse entry goes, its activities move to
// the best one of its group), then writes the new record over the matching entry's keys, or adds
// an entry. Records written here never carry an "AccessToken": tokens stay in the secret store.
// Every write is a configuration granule; reads take the published configuration.
//
// An activity of a media-server client gets its server as its guide device through
// guideDeviceForActivity (installed for the activity controllers by installIntoLowerLayers).
//
// PlexDeviceCache remembers the servers found on the network in this run, and answers "some
// server" for an activity without one.
//
// Threads: any; the writes serialise through the configuration's granules, the cache has a lock.

#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"

class PlexServerDevice {
public:
    static Value pmsState();
    // {"d": record, "u": a new UUID}; nil for an empty record.
    static Value newStateDictWithPMSDevice(const Value& server);
    static void handleDuplicatePMSDevices();
    static void addUpdatePMSDeviceFromDevice(const Value& server, const std::string& source);
    static void plexServerUpdatePMSDeviceFromPMSService(const Value& service);
    static void plexServerUpdatePMSDevicesFromPlexCloudDevices(const Array& servers);

    static bool isActivityConfiguredForIndexUUID(const std::string& indexUUID);
    static Array plexServers();
    static Value plexServerPMSDeviceFromDeviceUUID(const std::string& deviceUUID);
    static Value plexServerPMSDeviceFromIndexUUID(const std::string& indexUUID);
    static Value plexServerPMSDeviceUUIDFromIndexUUID(const std::string& indexUUID);
    static Value plexServerIndexUUIDFromPMSDevice(const Value& server);
    // Display name → index UUID of the entries that none of the servers matches and no activity uses.
    static Dictionary plexServersToDeleteFromDiscoveredPMSDevices(const Array& servers);
    static void plexServerDeletePMSDeviceFromIndexUUID(const std::string& indexUUID);

    // The guide device of a media-server client's activity: a new record of the server its
    // "pmsUUID" names, else of any server (PlexDeviceCache), with the owner's credentials of the
    // client's record (the media-player record at the client's address for the Apple TV plug-in),
    // under the "uuid" of the server's entry; nil without a server or an entry. The owner's password
    // is left out once the secret store holds it: the server's connection signs in with the stored
    // one and sends the token it gets.
    static Value guideDeviceForActivity(const Value& activity, const Value& client);
    // Gives activity controllers their media-server guide devices; once, at start-up.
    static void installIntoLowerLayers();
};

class PlexDeviceCache {
public:
    static PlexDeviceCache& shared();

    static void cacheLocallyDetectedNetService(const Value& service);
    static Value anyCachedPlexServer();
    static Value anyConfiguredPlexServer();
    // The account's first server (when the credentials make an account with a server list), else
    // a server found on the network (once: the list is emptied), else a configured one.
    static Value anyPlexServerOptionalOwnerUsername(const std::optional<std::string>& ownerUsername,
                                                    const std::optional<std::string>& ownerPassword);

private:
    PlexDeviceCache() = default;
    std::mutex mutex_;
    MutableArray cachedLocalPlexServers_ = MutableArray::make();
};
