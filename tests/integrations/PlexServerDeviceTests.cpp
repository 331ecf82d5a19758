// The configuration's media-server entries ("state" → "pms") and players: adds and updates from
// discovery and the account, duplicate merges that move activities, and the lookups.

#include <gtest/gtest.h>

#include "config/TovrinConfiguration.h"
#include "integrations/PlexDiscoveryHandOff.h"
#include "integrations/PlexMediaServer.h"
#include "integrations/PlexServerDevice.h"
#include "platform/NotificationCenter.h"
#include "support/ConfigurationFixtures.h"

namespace {

// Checks the bookkeeping of media servers and players directly on the shared configuration, with
// no server process. Each test installs a one-room home, calls the static functions and reads the
// configuration back. A server entry is stored under an index uuid, with the server record in "d"
// and a device uuid in "u", and activities refer to it by that index uuid in "pmsUUID". Removing
// or merging entries therefore also concerns the activities that point at them. Discovery delivers
// records with lower-case keys and the account delivers capitalised ones; both end up in one
// capitalised form.
MutableDictionary activity(const char* uuid, const char* pmsUUID) {
    return MutableDictionary::make({{"uuid", uuid}, {"name", uuid}, {"pmsUUID", pmsUUID}});
}

// The two uuids are separate: the index uuid is not in the entry itself but is the key it is
// stored under, while "u" identifies the device.
Value entry(const Value& server, const char* deviceUUID) { return Dictionary::make({{"d", server}, {"u", deviceUUID}}); }

// Default arguments are evaluated on each call, so homes made without sources or devices get fresh
// mutable arrays and share no state between tests.
void installHome(const Dictionary& pms, const MutableArray& sources = MutableArray::make(), const MutableArray& devices = MutableArray::make()) {
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"sources", sources}, {"devices", devices}})}),
                            {{"state", Dictionary::make({{"pms", pms}})}});
}

// Reads the pointer from the live configuration, not from the dictionaries the test passed in, so
// a move made by a merge is seen. An unknown activity gives nil, which equals none of the expected
// index uuids.
Value activityPointer(const char* uuid) {
    for (const Value& source : *TovrinConfiguration::shared().tovrinData().objectForKey("rooms").objectAtIndex(0).objectForKey("sources").asArray()) {
        if (source.objectForKey("uuid") == Value(uuid)) return source.objectForKey("pmsUUID");
    }
    return Value();
}

// A room without a device list counts as having no devices.
Array roomDevices() {
    return TovrinConfiguration::shared().tovrinData().objectForKey("rooms").objectAtIndex(0).objectForKey("devices").asArray().value_or(Array::make());
}

}  // namespace

TEST(PlexServerDevice, AServerSeenByDiscoveryAndThenTheAccountIsOneEntryWithBothKeySets) {
    installHome(Dictionary::make());
    PlexServerDevice::plexServerUpdatePMSDeviceFromPMSService(
        Dictionary::make({{"address", "10.0.0.5"}, {"port", 32400}, {"name", "Den"}, {"persistent", "M-1"}, {"version", "1.0"}}));
    ASSERT_EQ(PlexServerDevice::plexServers().count(), 1u);
    // The record matches the discovered entry by M-1 and is merged key by key: Version changes
    // from 1.0 to 2.0, Address is added, and Name stays "Den" because the account sent none. The
    // access token must not reach the configuration.
    PlexServerDevice::plexServerUpdatePMSDevicesFromPlexCloudDevices(Array::make({Value(Dictionary::make(
        {{"MachineIdentifier", "M-1"}, {"LocalAddresses", Array::make({"10.0.0.5"})}, {"RemotePort", 32400}, {"Version", "2.0"},
         {"Address", "203.0.113.9"}, {"AccessToken", "SECRET"}}))}));
    const Array servers = PlexServerDevice::plexServers();
    ASSERT_EQ(servers.count(), 1u);
    EXPECT_EQ(servers.objectAtIndex(0).objectForKey("Name"), Value("Den"));
    EXPECT_EQ(servers.objectAtIndex(0).objectForKey("Version"), Value("2.0"));  // the later values win
    EXPECT_EQ(servers.objectAtIndex(0).objectForKey("Address"), Value("203.0.113.9"));
    EXPECT_FALSE(servers.objectAtIndex(0).objectForKey("AccessToken"));

    // One address, another machine: another server.
    PlexServerDevice::plexServerUpdatePMSDeviceFromPMSService(Dictionary::make({{"address", "10.0.0.5"}, {"port", 32400}, {"persistent", "M-2"}}));
    EXPECT_EQ(PlexServerDevice::plexServers().count(), 2u);
    // A service without an address changes nothing.
    PlexServerDevice::plexServerUpdatePMSDeviceFromPMSService(Dictionary::make({{"port", 32400}}));
    EXPECT_EQ(PlexServerDevice::plexServers().count(), 2u);

    // The identifier alone is enough to find the entry. From its index uuid the record can be
    // reached directly or by way of the device uuid, and both ways must lead to the same server.
    const Value index = PlexServerDevice::plexServerIndexUUIDFromPMSDevice(Dictionary::make({{"MachineIdentifier", "M-1"}}));
    ASSERT_TRUE(index.isString());
    const Value deviceUUID = PlexServerDevice::plexServerPMSDeviceUUIDFromIndexUUID(*index.asString());
    EXPECT_EQ(PlexServerDevice::plexServerPMSDeviceFromDeviceUUID(*deviceUUID.asString()).objectForKey("Name"), Value("Den"));
    EXPECT_EQ(PlexServerDevice::plexServerPMSDeviceFromIndexUUID(*index.asString()).objectForKey("Name"), Value("Den"));
    EXPECT_TRUE(PlexServerDevice::plexServerPMSDeviceFromIndexUUID("").isNil());
}

TEST(PlexServerDevice, DuplicatesMergeIntoTheBestEntryAndTheirActivitiesFollow) {
    const Value best = Dictionary::make({{"MachineIdentifier", "M-1"}, {"LocalAddresses", Array::make({"10.0.0.5"})}});
    const Value richer = Dictionary::make({{"LocalAddresses", Array::make({"10.0.0.5"})}, {"Port", 32400}});
    const Value plain = Dictionary::make({{"LocalAddresses", "10.0.0.5"}});
    // Visited in every order: the result does not depend on it.
    const std::vector<std::vector<std::pair<const char*, Value>>> orders = {
        {{"I-PLAIN", plain}, {"I-RICH", richer}, {"I-BEST", best}},
        {{"I-BEST", best}, {"I-RICH", richer}, {"I-PLAIN", plain}},
        {{"I-RICH", richer}, {"I-PLAIN", plain}, {"I-BEST", best}},
    };
    for (const auto& order : orders) {
        MutableDictionary pms = MutableDictionary::make();
        // The same text serves as index uuid and device uuid here, which is enough because the
        // checks go by the index uuid.
        for (const auto& [key, server] : order) pms.setObject(entry(server, key), key);
        installHome(pms.copy(), MutableArray::make({activity("A-1", "I-PLAIN"), activity("A-2", "I-RICH"), activity("A-3", "I-BEST")}));
        PlexServerDevice::handleDuplicatePMSDevices();
        const Value state = PlexServerDevice::pmsState();
        EXPECT_EQ(state.asDictionary()->allKeys(), std::vector<std::string>{"I-BEST"}) << order.front().first;
        // The surviving record is unchanged: the Port of the richer duplicate is not copied into
        // it. Merging here means choosing one entry and dropping the others.
        EXPECT_EQ(state.objectForKey("I-BEST").objectForKey("d"), best);
        // A-1 and A-2 have to be moved from entries that are gone, while A-3 already pointed at
        // the survivor and must stay there.
        for (const char* uuid : {"A-1", "A-2", "A-3"}) EXPECT_EQ(activityPointer(uuid), Value("I-BEST")) << order.front().first << " " << uuid;
    }
}

TEST(PlexServerDevice, TwoIdentifiedServersBehindOneAddressBothStay) {
    const Value first = Dictionary::make({{"MachineIdentifier", "M-1"}, {"LocalAddresses", Array::make({"10.0.0.5"})}});
    const Value second = Dictionary::make({{"MachineIdentifier", "M-2"}, {"LocalAddresses", Array::make({"10.0.0.5"})}, {"Name", "New"}});
    installHome(Dictionary::make({{"I-1", entry(first, "U-1")}, {"I-2", entry(second, "U-2")}}),
                MutableArray::make({activity("A-1", "I-1"), activity("A-2", "I-2")}));
    PlexServerDevice::handleDuplicatePMSDevices();
    EXPECT_EQ(PlexServerDevice::pmsState().count(), 2u);
    EXPECT_EQ(activityPointer("A-1"), Value("I-1"));
    EXPECT_EQ(activityPointer("A-2"), Value("I-2"));
}

// Neither record has an identifier or a port, so nothing ranks one above the other. The test
// leaves open which one wins and reads the surviving key back; what must hold is that one entry is
// left and both activities point at it.
TEST(PlexServerDevice, ATieKeepsOneEntryAndMovesTheOthersActivities) {
    const Value first = Dictionary::make({{"LocalAddresses", Array::make({"10.0.0.5"})}});
    const Value second = Dictionary::make({{"LocalAddresses", Array::make({"10.0.0.5", "10.0.0.6"})}});
    installHome(Dictionary::make({{"I-1", entry(first, "U-1")}, {"I-2", entry(second, "U-2")}}),
                MutableArray::make({activity("A-1", "I-1"), activity("A-2", "I-2")}));
    PlexServerDevice::handleDuplicatePMSDevices();
    const std::vector<std::string> kept = PlexServerDevice::pmsState().asDictionary()->allKeys();
    // Has to stop the test on failure, because front() on an empty vector is undefined.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(activityPointer("A-1"), Value(kept.front()));
    EXPECT_EQ(activityPointer("A-2"), Value(kept.front()));
}

TEST(PlexServerDevice, DeletionCandidatesAreUndiscoveredUnusedEntriesByName) {
    installHome(Dictionary::make({{"I-1", entry(Dictionary::make({{"Name", "Den"}, {"MachineIdentifier", "M-1"}}), "U-1")},
                                  {"I-2", entry(Dictionary::make({{"Name", "Attic"}, {"MachineIdentifier", "M-2"}}), "U-2")},
                                  {"I-3", entry(Dictionary::make({{"Name", "Used"}, {"MachineIdentifier", "M-3"}}), "U-3")},
                                  {"I-4", entry(Dictionary::make({{"MachineIdentifier", "M-4"}}), "U-4")}}),
                MutableArray::make({activity("A-1", "I-3")}));
    // I-1 drops out because M-1 was discovered, and I-3 because activity A-1 uses it. The rest are
    // returned as name to index uuid, and I-4, which has no Name, is listed under its identifier
    // M-4.
    EXPECT_EQ(PlexServerDevice::plexServersToDeleteFromDiscoveredPMSDevices(Array::make({Value(Dictionary::make({{"MachineIdentifier", "M-1"}}))})),
              Dictionary::make({{"Attic", "I-2"}, {"M-4", "I-4"}}));
    EXPECT_TRUE(PlexServerDevice::isActivityConfiguredForIndexUUID("I-3"));
    EXPECT_FALSE(PlexServerDevice::isActivityConfiguredForIndexUUID("I-2"));
    EXPECT_FALSE(PlexServerDevice::isActivityConfiguredForIndexUUID(""));
    // Deletion takes the index uuid, which is the value side of the candidates returned above.
    PlexServerDevice::plexServerDeletePMSDeviceFromIndexUUID("I-2");
    EXPECT_FALSE(PlexServerDevice::pmsState().objectForKey("I-2"));
}

TEST(PlexDeviceCache, ALocallyFoundServerIsHandedOutOnceThenTheConfiguredOne) {
    installHome(Dictionary::make({{"I-1", entry(Dictionary::make({{"Name", "Configured"}}), "U-1")}}));
    PlexDeviceCache::cacheLocallyDetectedNetService(Dictionary::make({{"address", "10.0.0.5"}, {"port", 32400}, {"name", "Local"}}));
    // Same address and port as the one before, so it is not a second server, and the name cached
    // first is kept.
    PlexDeviceCache::cacheLocallyDetectedNetService(Dictionary::make({{"address", "10.0.0.5"}, {"port", 32400}, {"name", "Same"}}));
    // This lookup does not use the cached server up: the next call still gets "Local". That call
    // does, so the one after it falls through to the configured entry.
    EXPECT_EQ(PlexDeviceCache::anyCachedPlexServer().objectForKey("Name"), Value("Local"));
    EXPECT_EQ(PlexDeviceCache::anyPlexServerOptionalOwnerUsername(std::nullopt, std::nullopt).objectForKey("Name"), Value("Local"));
    EXPECT_EQ(PlexDeviceCache::anyPlexServerOptionalOwnerUsername(std::nullopt, std::nullopt).objectForKey("Name"), Value("Configured"));
}

TEST(PlexMediaPlayer, PlayersRefreshTheirDevicesAndJoinARoomOncePerAddress) {
    const Value existing = Dictionary::make({{"uuid", "D-1"}, {"codesetuuid", kCodeSetPlexMediaPlayer}, {"persistent", "ATV-1"},
                                             {"address", "10.0.0.20"}, {"name", "My Apple TV"}});
    installHome(Dictionary::make(), MutableArray::make(), MutableArray::make({existing}));
    const auto player = [](const char* persistent, const char* address) {
        return Value(Dictionary::make({{"codesetuuid", kCodeSetPlexMediaPlayer}, {"persistent", persistent}, {"address", address},
                                       {"port", 32500}, {"name", "Apple TV"},
                                       {"serviceAttributes", Dictionary::make({{"product", "Plex for Apple TV"}})}}));
    };
    PlexMediaPlayer::updatePlexMediaPlayers(Array::make({player("ATV-1", "10.0.0.21")}), std::nullopt);
    ASSERT_EQ(roomDevices().count(), 1u);
    EXPECT_EQ(roomDevices().objectAtIndex(0).objectForKey("address"), Value("10.0.0.21"));
    EXPECT_EQ(roomDevices().objectAtIndex(0).objectForKey("uuid"), Value("D-1"));
    EXPECT_TRUE(PlexMediaPlayer::isPlexAppDevice(roomDevices().objectAtIndex(0)));

    PlexMediaPlayer::updatePlexMediaPlayers(Array::make({player("ATV-2", "10.0.0.21"), player("ATV-3", "10.0.0.22")}), std::string("R-1"));
    ASSERT_EQ(roomDevices().count(), 2u);  // the first shares the address of a device the room has
    EXPECT_EQ(roomDevices().objectAtIndex(1).objectForKey("persistent"), Value("ATV-3"));
    // The player record carries no uuid, so one has to be assigned when it joins the room.
    EXPECT_TRUE(roomDevices().objectAtIndex(1).objectForKey("uuid").isString());
    // An unknown room uuid adds the player nowhere; it does not fall back to the room that exists.
    PlexMediaPlayer::updatePlexMediaPlayers(Array::make({player("ATV-4", "10.0.0.23")}), std::string("NO-ROOM"));
    EXPECT_EQ(roomDevices().count(), 2u);
}

// A server that discovery announces is remembered for the run and joins the configuration's entries.
TEST(PlexDiscoveryHandOff, ADiscoveredServerIsCachedAndWrittenToTheEntries) {
    installHome(Dictionary::make());
    PlexDiscoveryHandOff::followDiscoveredServers();
    PlexDiscoveryHandOff::followDiscoveredServers();  // once, however often it is asked
    // The entries are checked right after posting with no wait, so the observer has to finish its
    // work before the post returns. The record goes both to the cache for this run and to the
    // configuration.
    NotificationCenter::defaultCenter().postNotificationName(
        PlexDiscoveryHandOff::discoveredServerNotification, Value(),
        Dictionary::make({{"address", "10.0.0.5"}, {"port", 32400}, {"name", "Den"}, {"persistent", "M-1"}, {"brand", "Plex"}}));
    ASSERT_EQ(PlexServerDevice::plexServers().count(), 1u);
    EXPECT_EQ(PlexServerDevice::plexServers().objectAtIndex(0).objectForKey("Name"), Value("Den"));
    EXPECT_FALSE(PlexDeviceCache::anyCachedPlexServer().isNil());
    // A record without an address changes nothing.
    NotificationCenter::defaultCenter().postNotificationName(PlexDiscoveryHandOff::discoveredServerNotification, Value(),
                                                            Dictionary::make({{"port", 32400}}));
    EXPECT_EQ(PlexServerDevice::plexServers().count(), 1u);
}
