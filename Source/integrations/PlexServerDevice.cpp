/*
 * Maintains the configuration's table of media servers and answers lookups in it by index UUID,
 * device UUID or matching record. Servers from the network or the account meet in
 * addUpdatePMSDeviceFromDevice, which merges duplicates, strips secrets, then updates a matching
 * entry or adds one through TovrinGranule. Lookups start from pmsState, so a missing table reads
 * as no servers. guideDeviceForActivity joins an activity's table entry, or a fallback from
 * PlexDeviceCache, with the owner's user name. The cache's list is shared between threads and is
 * touched only under its lock.
 */
#include "integrations/PlexServerDevice.h"

#include <map>
#include <set>

#include "activities/MediaServerGuideDevices.h"
#include "config/DeviceSecrets.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/SecretRedaction.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "integrations/PlexCloud.h"

namespace {

// Missing or malformed "rooms" give an empty array, so callers can loop without a check.
Array configuredRooms() { return TovrinConfiguration::shared().tovrinData().objectForKey("rooms").asArray().value_or(Array::make()); }

// Calls visit(activity) for every activity of every room.
template <class Visit>
void forEachActivity(Visit visit) {
    for (const Value& room : configuredRooms()) {
        const std::optional<Array> sources = room.objectForKey("sources").asArray();
        if (!sources) continue;
        for (const Value& activity : *sources) visit(activity);
    }
}

// Nil and other non-dictionary values count as empty, as does a dictionary without keys.
bool isEmptyRecord(const Value& server) { return !server.isDictionary() || server.count() == 0; }

}  // namespace

// Anything but a dictionary under "pms" becomes nil, so the asDictionary() test in the callers
// covers both a missing and a malformed table.
Value PlexServerDevice::pmsState() {
    const Value pms = TovrinConfiguration::shared().tovrinData().objectForKey("state").objectForKey("pms");
    return pms.isDictionary() ? pms : Value();
}

// Each call makes a new "u", so this serves new entries only; an update has to carry the old "u"
// over or lookups by device UUID would stop matching.
Value PlexServerDevice::newStateDictWithPMSDevice(const Value& server) {
    if (isEmptyRecord(server)) return Value();
    return Dictionary::make({{"d", server}, {"u", stringWithUUID()}});
}

// Works in three steps: judge each pair of matching entries, follow the verdicts to the best entry
// of each group, then move the activities and remove the losers.
void PlexServerDevice::handleDuplicatePMSDevices() {
    const std::optional<Dictionary> pms = pmsState().asDictionary();
    if (!pms) return;
    const std::vector<DictionaryEntry>& entries = pms->entries();
    // worse index UUID → better index UUID. Each unordered pair is judged once, so that a tie
    // cannot point two entries at each other; the order the rule gives is then acyclic.
    std::map<std::string, std::string> worseToBetter;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
            const Value first = entries[i].value.objectForKey("d");
            const Value second = entries[j].value.objectForKey("d");
            if (!PlexCloud::isPlexServer(first, second)) continue;
            // The winner is told by identity, not equality, since two duplicates may hold equal
            // contents. A later verdict overwrites an earlier one for the same loser: with A
            // better than B and B better than C, C is first mapped to A, then to B.
            if (PlexCloud::betterPlexServer(first, second).isIdenticalTo(first)) {
                worseToBetter[entries[j].key] = entries[i].key;
            } else {
                worseToBetter[entries[i].key] = entries[j].key;
            }
        }
    }
    if (worseToBetter.empty()) return;
    std::map<std::string, std::string> worseToBest;
    for (const auto& [worse, better] : worseToBetter) {
        std::string best = better;
        std::set<std::string> seen{worse};
        // Follows the links to the end: C to B, then B to A, which has no link of its own, so C
        // ends at A. The seen set ends the walk if the links ever lead back to an entry already
        // visited.
        for (auto next = worseToBetter.find(best); next != worseToBetter.end() && seen.insert(best).second; next = worseToBetter.find(best)) {
            best = next->second;
        }
        worseToBest[worse] = best;
    }
    // Moves are collected during the walk and written after it, so the rooms are not changed while
    // they are being iterated.
    std::vector<std::pair<std::string, std::string>> moves;
    forEachActivity([&](const Value& activity) {
        const std::string pointer = activity.objectForKey("pmsUUID").asString().value_or("");
        const auto best = worseToBest.find(pointer);
        if (best == worseToBest.end()) return;
        if (const std::optional<std::string> uuid = activity.objectForKey("uuid").asString()) moves.emplace_back(*uuid, best->second);
    });
    // Activities move before the worse entries go. In between, both entries exist, so a moved
    // activity finds a server under its old or its new pointer.
    for (const auto& [activityUUID, best] : moves) TovrinGranule::updateActivityUUID(activityUUID, Value(best), "pmsUUID");
    for (const auto& [worse, best] : worseToBest) TovrinGranule::removePlexMediaServerStateForIndexUUID(worse);
}

// The first matching entry is updated and ends the call; merging duplicates beforehand is what
// keeps a second match from being left behind with older data.
void PlexServerDevice::addUpdatePMSDeviceFromDevice(const Value& server, const std::string& source) {
    if (isEmptyRecord(server)) return;
    handleDuplicatePMSDevices();
    // Secrets are removed before the record is compared, merged or stored, so no later step has to
    // think of them.
    const Value record = withoutSecrets(server);
    const Value name = PlexCloud::nameForPlexServer(record);
    if (const std::optional<Dictionary> pms = pmsState().asDictionary()) {
        for (const DictionaryEntry& entry : pms->entries()) {
            const Value stored = entry.value.objectForKey("d");
            if (!PlexCloud::isPlexServer(stored, record)) continue;
            // Stored keys that the new record lacks survive, and shared keys take the new value:
            // {a: 1, b: 2} updated with {b: 3} gives {a: 1, b: 3}. A stored value that is no
            // dictionary starts from empty.
            MutableDictionary merged = stored.asDictionary().value_or(Dictionary::make()).mutableCopy();
            merged.addEntriesFromDictionary(*record.asDictionary());
            // Both the index UUID and "u" are kept, so activities pointing here and guide devices
            // made from this entry stay valid.
            TovrinGranule::updatePlexMediaServerState(Dictionary::make({{"d", merged.copy()}, {"u", entry.value.objectForKey("u")}}), entry.key);
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "%@: updated PMS device \"%@\" (%@)", source, name, entry.key);
            return;
        }
    }
    // Without a match the entry gets two separate new UUIDs: this one is its key in the table, the
    // other becomes its "u".
    const std::string indexUUID = stringWithUUID();
    TovrinGranule::updatePlexMediaServerState(newStateDictWithPMSDevice(record), indexUUID);
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "%@: added PMS device \"%@\" (%@)", source, name, indexUUID);
}

// A service that cannot be turned into a server record is logged and leaves the table unchanged.
void PlexServerDevice::plexServerUpdatePMSDeviceFromPMSService(const Value& service) {
    const Value server = PlexCloud::plexServerForNetService(service);
    if (server.isNil()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDiscovery, "plexServerUpdatePMSDeviceFromPMSService: failed to create pms device from service");
        return;
    }
    addUpdatePMSDeviceFromDevice(server, "plexServerUpdatePMSDeviceFromPMSService");
}

// Servers are handled one at a time, so duplicates are looked for again before each, and empty
// records are skipped.
void PlexServerDevice::plexServerUpdatePMSDevicesFromPlexCloudDevices(const Array& servers) {
    for (const Value& server : servers) addUpdatePMSDeviceFromDevice(server, "plexServerUpdatePMSDevicesFromPlexCloudDevices");
}

bool PlexServerDevice::isActivityConfiguredForIndexUUID(const std::string& indexUUID) {
    // Without this check an activity that stores an empty "pmsUUID" would count as a match.
    if (indexUUID.empty()) return false;
    bool found = false;
    forEachActivity([&](const Value& activity) { found = found || activity.objectForKey("pmsUUID") == Value(indexUUID); });
    return found;
}

Array PlexServerDevice::plexServers() {
    MutableArray servers = MutableArray::make();
    if (const std::optional<Dictionary> pms = pmsState().asDictionary()) {
        for (const DictionaryEntry& entry : pms->entries()) servers.addObject(entry.value.objectForKey("d"));
    }
    return servers.copy();
}

// The table is keyed by index UUID, so finding a "u" takes a scan of the entries.
Value PlexServerDevice::plexServerPMSDeviceFromDeviceUUID(const std::string& deviceUUID) {
    if (deviceUUID.empty()) return Value();
    if (const std::optional<Dictionary> pms = pmsState().asDictionary()) {
        for (const DictionaryEntry& entry : pms->entries()) {
            if (entry.value.objectForKey("u") == Value(deviceUUID)) return entry.value.objectForKey("d");
        }
    }
    return Value();
}

// The index UUID is the table's key, so this is a direct lookup. It returns the server record,
// while plexServerPMSDeviceUUIDFromIndexUUID returns the "u" beside it.
Value PlexServerDevice::plexServerPMSDeviceFromIndexUUID(const std::string& indexUUID) {
    if (indexUUID.empty()) return Value();
    return pmsState().objectForKey(indexUUID).objectForKey("d");
}

Value PlexServerDevice::plexServerPMSDeviceUUIDFromIndexUUID(const std::string& indexUUID) {
    if (indexUUID.empty()) return Value();
    return pmsState().objectForKey(indexUUID).objectForKey("u");
}

// Entries are matched with PlexCloud::isPlexServer rather than compared whole, so the given record
// need not equal the stored one. The first match wins.
Value PlexServerDevice::plexServerIndexUUIDFromPMSDevice(const Value& server) {
    if (isEmptyRecord(server)) return Value();
    if (const std::optional<Dictionary> pms = pmsState().asDictionary()) {
        for (const DictionaryEntry& entry : pms->entries()) {
            if (PlexCloud::isPlexServer(server, entry.value.objectForKey("d"))) return Value(entry.key);
        }
    }
    return Value();
}

// With an empty server list nothing counts as discovered, so every named entry that no activity
// uses can become a candidate.
Dictionary PlexServerDevice::plexServersToDeleteFromDiscoveredPMSDevices(const Array& servers) {
    MutableDictionary candidates = MutableDictionary::make();
    const std::optional<Dictionary> pms = pmsState().asDictionary();
    if (!pms) return candidates.copy();
    for (const DictionaryEntry& entry : pms->entries()) {
        const Value stored = entry.value.objectForKey("d");
        bool discovered = false;
        for (const Value& server : servers) discovered = discovered || PlexCloud::isPlexServer(server, stored);
        if (discovered || isActivityConfiguredForIndexUUID(entry.key)) continue;
        const Value name = PlexCloud::nameForPlexServer(stored);
        // The result is keyed by name, so of two candidates with the same name only the first is
        // listed. An entry whose name is not a string is left out.
        if (const std::string* text = name.stringPointer(); text && !candidates.containsKey(*text)) candidates.setObject(entry.key, *text);
    }
    return candidates.copy();
}

// Removes the entry without looking at activities; a caller wanting only unused entries takes them
// from plexServersToDeleteFromDiscoveredPMSDevices.
void PlexServerDevice::plexServerDeletePMSDeviceFromIndexUUID(const std::string& indexUUID) {
    TovrinGranule::removePlexMediaServerStateForIndexUUID(indexUUID);
}

Value PlexServerDevice::guideDeviceForActivity(const Value& activity, const Value& client) {
    // For an Apple TV remote the credentials come from the media-player record at the same
    // address, not from the client itself.
    const Value owner = client.objectForKey("codesetuuid") == Value(kCodeSetAppleTVMediaRemote)
                            ? TovrinConfiguration::shared().deviceByPMPAddress(client.objectForKey("address").asString().value_or(""))
                            : client;
    const std::optional<std::string> ownerUsername = owner.objectForKey("auth1").asString();
    const std::optional<std::string> ownerPassword = DeviceSecrets::passwordForDevice(owner);

    Value indexUUID;
    Value server;
    if (const std::optional<std::string> pmsUUID = activity.objectForKey("pmsUUID").asString()) {
        server = plexServerPMSDeviceFromIndexUUID(*pmsUUID);
        // The index is set only when the entry really holds a server, so a pointer to a removed
        // entry falls through to the fallback below.
        if (server) indexUUID = Value(*pmsUUID);
    }
    if (!server) server = PlexDeviceCache::anyPlexServerOptionalOwnerUsername(ownerUsername, ownerPassword);
    std::optional<MutableDictionary> candidate =
        server ? PlexCloud::deviceForPlexServer(server).mutableCopy().asMutableDictionary() : std::nullopt;
    if (!candidate) return Value();
    // A fallback server brings no index with it, so its entry is found by matching. A server that
    // is not in the table yields no index, then no device UUID, and the result is nil.
    if (!indexUUID) indexUUID = plexServerIndexUUIDFromPMSDevice(server);
    const Value deviceUUID = plexServerPMSDeviceUUIDFromIndexUUID(indexUUID.asString().value_or(""));
    if (!deviceUUID) return Value();
    // The entry's "u" survives updates, so the same entry gives a guide device with the same
    // "uuid" on every call.
    candidate->setObject(deviceUUID, "uuid");
    // The owner's name goes in the record; the account keeps the password in the secret store.
    if (ownerUsername) candidate->setObject(*ownerUsername, "auth1");
    if (ownerUsername && ownerPassword) PlexCloud::initWithOwnerUsername(*ownerUsername, *ownerPassword);
    return candidate->copy();
}

void PlexServerDevice::installIntoLowerLayers() {
    // A thin adapter: the lower layer knows only the interface, and each call is forwarded to the
    // static function above.
    class Installed final : public MediaServerGuideDevices {
    public:
        Value guideDeviceForActivity(const Value& activity, const Value& client) override {
            return PlexServerDevice::guideDeviceForActivity(activity, client);
        }
    };
    installMediaServerGuideDevices(std::make_shared<Installed>());
}

PlexDeviceCache& PlexDeviceCache::shared() {
    // Built on first use; the language makes that initialisation safe when several threads arrive
    // together.
    static PlexDeviceCache cache;
    return cache;
}

void PlexDeviceCache::cacheLocallyDetectedNetService(const Value& service) {
    // The conversion is done before taking the lock, which then covers just the comparison and the
    // insert. A server already in the list keeps its first record.
    const Value server = PlexCloud::plexServerForNetService(service);
    if (server.isNil()) return;
    PlexDeviceCache& cache = shared();
    std::lock_guard lock(cache.mutex_);
    for (const Value& cached : cache.cachedLocalPlexServers_) {
        if (PlexCloud::isPlexServer(server, cached)) return;
    }
    cache.cachedLocalPlexServers_.addObject(server);
}

// Leaves the list as it is, unlike anyPlexServerOptionalOwnerUsername, which empties it on a hit.
Value PlexDeviceCache::anyCachedPlexServer() {
    PlexDeviceCache& cache = shared();
    std::lock_guard lock(cache.mutex_);
    return cache.cachedLocalPlexServers_.firstObject();
}

Value PlexDeviceCache::anyConfiguredPlexServer() {
    if (const std::optional<Dictionary> pms = PlexServerDevice::pmsState().asDictionary()) {
        for (const DictionaryEntry& entry : pms->entries()) {
            if (const Value server = entry.value.objectForKey("d")) return server;
        }
    }
    return Value();
}

Value PlexDeviceCache::anyPlexServerOptionalOwnerUsername(const std::optional<std::string>& ownerUsername,
                                                          const std::optional<std::string>& ownerPassword) {
    // An empty user name or password counts as missing and goes straight to the local servers, as
    // does an account without servers.
    if (ownerUsername && ownerPassword && !ownerUsername->empty() && !ownerPassword->empty()) {
        if (const std::shared_ptr<PlexCloud> cloud = PlexCloud::initWithOwnerUsername(*ownerUsername, *ownerPassword)) {
            if (const std::optional<Array> servers = cloud->servers(); servers && !servers->empty()) return withoutSecrets(servers->firstObject());
        }
    }
    {
        // The inner scope releases the lock before the configured servers are read.
        PlexDeviceCache& cache = shared();
        std::lock_guard lock(cache.mutex_);
        if (const Value local = cache.cachedLocalPlexServers_.firstObject()) {
            // After this, calls without a usable account get a configured server until another
            // service is cached.
            cache.cachedLocalPlexServers_.removeAllObjects();
            return local;
        }
    }
    return anyConfiguredPlexServer();
}
