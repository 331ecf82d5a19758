// The media-server records the configuration validates and looks up.
#include <gtest/gtest.h>

#include "config/PlexServerRecords.h"

namespace {

TEST(PlexServerRecords, AServerOutsideTheHomeIsReachedAtItsAddressAndRemotePort) {
    const Value server = Dictionary::make({{"LocalAddresses", "203.0.113.9,203.0.113.10"},
                                           {"Address", "198.51.100.4"},
                                           {"RemotePort", 41000},
                                           {"MachineIdentifier", "M-1"}});
    const Value device = PlexServerRecords::deviceForPlexServer(server);
    EXPECT_EQ(device.objectForKey("address"), Value("198.51.100.4"));
    EXPECT_EQ(device.objectForKey("port"), Value(41000));
    EXPECT_EQ(device.objectForKey("codesetuuid"), Value(kCodeSetPlexMediaServer));
    EXPECT_EQ(device.objectForKey("machineIdentifier"), Value("M-1"));
    // The server's MachineIdentifier goes to machineIdentifier alone; it isn't reused as the
    // device's uuid, which stays absent.
    EXPECT_FALSE(device.objectForKey("uuid"));
}

TEST(PlexServerRecords, AServerWithoutAnyAddressOrPortGivesNoDevice) {
    EXPECT_FALSE(PlexServerRecords::deviceForPlexServer(Dictionary::make({{"Name", "Den"}})));
    // An address without a port is not completed with defaultPort here, unlike the opposite
    // conversion in the next test, so the result is null.
    EXPECT_FALSE(PlexServerRecords::deviceForPlexServer(Dictionary::make({{"Address", "198.51.100.4"}})));
}

TEST(PlexServerRecords, ADeviceGivesBackTheServerItNames) {
    // With no port in the device record the server gets defaultPort; the second case shows that a
    // given 32500 is kept.
    EXPECT_EQ(PlexServerRecords::plexServerForPlexDevice(Dictionary::make({{"address", "10.0.0.5"}})),
              Value(Dictionary::make({{"LocalAddresses", "10.0.0.5"}, {"Port", PlexServerRecords::defaultPort}})));
    EXPECT_EQ(PlexServerRecords::plexServerForPlexDevice(Dictionary::make({{"address", "10.0.0.5"}, {"port", 32500}})),
              Value(Dictionary::make({{"LocalAddresses", "10.0.0.5"}, {"Port", 32500}})));
    // An empty address counts as no address: the result is null, not a record with an empty
    // LocalAddresses.
    EXPECT_FALSE(PlexServerRecords::plexServerForPlexDevice(Dictionary::make({{"address", ""}})));
}

TEST(PlexServerRecords, SameServerAndTheBetterOfTwo) {
    const Value named = Dictionary::make({{"MachineIdentifier", "M-1"}, {"LocalAddresses", "10.0.0.5"}});
    const Value sameName = Dictionary::make({{"MachineIdentifier", "M-1"}, {"LocalAddresses", "10.0.0.6"}});
    const Value sameAddress = Dictionary::make({{"LocalAddresses", "10.0.0.5"}, {"Port", 32400}});
    const Value other = Dictionary::make({{"LocalAddresses", "10.0.0.7"}});
    const Value empty = Dictionary::make({});
    struct Case {
        Value server, candidate;
        bool same;
    };
    for (const Case& c : {Case{named, sameName, true}, Case{named, sameAddress, true}, Case{named, other, false},
                          Case{empty, empty, false}}) {
        EXPECT_EQ(PlexServerRecords::isPlexServer(c.server, c.candidate), c.same);
    }
    EXPECT_EQ(PlexServerRecords::betterPlexServer(sameAddress, named), named);
    EXPECT_EQ(PlexServerRecords::betterPlexServer(named, sameAddress), named);
    EXPECT_EQ(PlexServerRecords::betterPlexServer(sameAddress, other), sameAddress);
    EXPECT_EQ(PlexServerRecords::betterPlexServer(other, Dictionary::make({{"LocalAddresses", "10.0.0.8"}})),
              Value(Dictionary::make({{"LocalAddresses", "10.0.0.8"}})));
}

TEST(PlexServerRecords, ThePlayerApplicationOnAnAppleTV) {
    const auto withProduct = [](const Value& product) {
        return Dictionary::make({{"serviceAttributes", Dictionary::make({{"product", product}})}});
    };
    EXPECT_TRUE(PlexServerRecords::isPlexAppDevice(withProduct(Value("Plex for Apple TV"))));
    EXPECT_FALSE(PlexServerRecords::isPlexAppDevice(withProduct(Value("Plex Media Server"))));
    // A product that is a number, or a record with no serviceAttributes at all, must answer false.
    EXPECT_FALSE(PlexServerRecords::isPlexAppDevice(withProduct(Value(1))));
    EXPECT_FALSE(PlexServerRecords::isPlexAppDevice(Dictionary::make({})));
}

}  // namespace
