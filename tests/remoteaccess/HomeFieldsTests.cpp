// The home's display fields and the remote-access part of the configuration.

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/Keychain.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "webservice/TovrinAgentAuthenticator.h"

namespace {

// Checks how the shared configuration stores and reads the home's name, description and
// coordinates and its remote-access part. Values go in through the setters and come back through
// the typed readers or straight from the stored document, which shows whether a key is really
// there. SetUp installs a fresh hub configuration and TearDown resets the shared singletons,
// because those outlive a test. Where a call must change nothing, the test saves the document's
// sync value beforehand and compares it afterwards.
class HomeFields : public ::testing::Test {
protected:
    void SetUp() override {
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})}));
        TovrinGranule::setPairStateForTesting(0);
    }
    // The location, account and document set here live in process-wide objects, so a leftover
    // would feed the next test. For instance, the created description must fail first while no
    // location text has been detected.
    void TearDown() override {
        TovrinGranule::setPairStateForTesting(std::nullopt);
        TovrinAccountManager::shared().logout();
        TovrinApplication::shared().setDetectedLocationString(std::nullopt);
        TovrinApplication::shared().setDetectedLocationLatitude(0);
        TovrinApplication::shared().setDetectedLocationLongitude(0);
        configuration.setCurrentTovrinData(Value());
    }
    // Goes round the typed readers, so a test can tell a key that was removed from one whose
    // stored value a reader rejects.
    Value document(std::string_view key) { return configuration.tovrinData().objectForKey(key); }
    Value syncCounter() { return document("sync"); }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
};

// With no remoteAccess part stored, remote access still reads as enabled: absence means on, and it
// takes an explicit false to turn it off. A lookup without an identifier is answered with false,
// like one for an unknown device.
TEST_F(HomeFields, WithoutRemoteAccessEverythingReadsAsDefaults) {
    EXPECT_TRUE(configuration.remoteAccessEnabled());
    EXPECT_TRUE(configuration.allRemoteAccessPairedDevices().empty());
    EXPECT_FALSE(configuration.haveRemoteAccessPairedDeviceWithID(std::string("P-1")));
    EXPECT_FALSE(configuration.haveRemoteAccessPairedDeviceWithID(std::nullopt));
    EXPECT_FALSE(configuration.remoteAccessAgent());
    EXPECT_FALSE(configuration.remoteAccessCertificate());
    EXPECT_FALSE(configuration.homeMapCoordinates());
    configuration.setRemoteAccessEnabled(false);
    EXPECT_FALSE(configuration.remoteAccessEnabled());
}

TEST_F(HomeFields, AgentReadersAreTypeTested) {
    setDocumentValue(Dictionary::make({{"agent", Dictionary::make({{"name", ""},
                                                                   {"internalHost", "192.168.1.4"},
                                                                   {"externalHost", 7},
                                                                   {"externalPort", "443"}})}}),
                     "remoteAccess");
    EXPECT_EQ(configuration.remoteAccessAgentNameOrIP(), "192.168.1.4");  // an empty name does not count
    EXPECT_EQ(configuration.remoteAccessAgentIP(), "192.168.1.4");
    // The stored host is the number 7 and the stored port is the text "443". Neither is converted:
    // a value of the wrong type reads as absent.
    EXPECT_FALSE(configuration.remoteAccessAgentExternalHostname());
    EXPECT_FALSE(configuration.remoteAccessAgentExternalPort());

    configuration.setRemoteAccessAgentExternalHostname(std::string("hub.example.net"), Value(47148));
    EXPECT_EQ(configuration.remoteAccessAgentExternalHostname(), "hub.example.net");
    EXPECT_EQ(configuration.remoteAccessAgentExternalPort(), Value(47148));
    // The new address replaces internalHost inside the existing agent record, which is where
    // remoteAccessAgentIP reads it from.
    configuration.updateRemoteAccessAgentIP(std::string("192.168.1.5"));
    EXPECT_EQ(configuration.remoteAccessAgentIP(), "192.168.1.5");
}

// Both address setters only amend an agent that is already stored. Without one they must neither
// create a remoteAccess part nor move the sync value.
TEST_F(HomeFields, AgentAddressesNeedAStoredAgent) {
    const Value before = syncCounter();
    configuration.updateRemoteAccessAgentIP(std::string("192.168.1.5"));
    configuration.setRemoteAccessAgentExternalHostname(std::string("hub.example.net"), Value(1));
    EXPECT_FALSE(document("remoteAccess"));
    EXPECT_EQ(syncCounter(), before);
}

TEST_F(HomeFields, CoordinatesAreStoredAndRemovedTogether) {
    configuration.setHomeMapCoordinates(Array::make({Value(52.5), Value(13.4)}));
    EXPECT_EQ(configuration.homeMapCoordinates(), Array::make({Value(52.5), Value(13.4)}));

    const std::vector<std::pair<const char*, Value>> invalid = {
        {"three numbers", Array::make({Value(1), Value(2), Value(3)})},
        {"number and string", Array::make({Value(1), Value("2")})},
        {"not an array", Value("52.5,13.4")},
        {"nil", Value()},
    };
    for (const auto& [name, value] : invalid) {
        // A good pair is stored again in every round. The missing keys then prove that the invalid
        // value removed both, not just that it was never written.
        configuration.setHomeMapCoordinates(Array::make({Value(52.5), Value(13.4)}));
        configuration.setHomeMapCoordinates(value);
        EXPECT_FALSE(document("homeLatitude")) << name;
        EXPECT_FALSE(document("homeLongitude")) << name;
    }
}

// An empty string and nullopt have the same effect: the key leaves the document instead of being
// kept with an empty value.
TEST_F(HomeFields, AnEmptyTextRemovesTheKey) {
    configuration.setHomeName(std::string("Flat"));
    configuration.setHomeDescription(std::string("Berlin"));
    EXPECT_EQ(configuration.homeName(), "Flat");
    EXPECT_EQ(configuration.homeDescription(), "Berlin");
    configuration.setHomeName(std::string());
    configuration.setHomeDescription(std::nullopt);
    EXPECT_FALSE(document("homeName"));
    EXPECT_FALSE(document("homeDescription"));
}

// homeName(true) makes up a name when none is stored and writes it to the document. The first name
// decides: with it the last name is appended if there is one, without it the e-mail address is
// used even when a last name exists, and "Home" is the last resort.
TEST_F(HomeFields, CreatedHomeNameComesFromTheAccountElseHome) {
    struct Case {
        const char* name;
        std::optional<TovrinAccount> account;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"signed out", std::nullopt, "Home"},
        {"first and last name", TovrinAccount{"Ada", "Lovelace", "ada@example.org"}, "Ada Lovelace"},
        {"first name only", TovrinAccount{"Ada", "", "ada@example.org"}, "Ada"},
        {"no first name", TovrinAccount{"", "Lovelace", "ada@example.org"}, "ada@example.org"},
        {"nothing at all", TovrinAccount{"", "", ""}, "Home"},
    };
    TovrinAccountManager::setAuthCookie(Dictionary::make({{"Name", "a"}, {"Value", "session"}}));  // signed in
    for (const Case& c : cases) {
        // The creating call below stores its result and a stored name wins later. Without this
        // reset the "Home" from the first case would answer for all the following ones.
        configuration.setHomeName(std::nullopt);
        TovrinAccountManager::shared().setAccount(c.account);
        // This has to come before the creating call, since afterwards a name would be stored. It
        // shows that a plain read neither invents nor saves one.
        EXPECT_FALSE(configuration.homeName(false)) << c.name;
        EXPECT_EQ(configuration.homeName(true), c.expected) << c.name;
        EXPECT_EQ(document("homeName"), Value(c.expected)) << c.name;
    }
    // The last case left "Home" stored, so the new account's first name must not show.
    TovrinAccountManager::shared().setAccount(TovrinAccount{"Other", "", ""});
    EXPECT_EQ(configuration.homeName(true), "Home");  // a stored name is kept
}

TEST_F(HomeFields, CreatedDescriptionAndCoordinatesNeedADetectedLocation) {
    LogCapture log;
    EXPECT_FALSE(configuration.homeDescription(true));
    EXPECT_TRUE(log.logged("homeDescription: failed to set default home description"));
    // One coordinate of 0 is enough for the position to count as not detected, even though the
    // longitude is 13.4.
    TovrinApplication::shared().setDetectedLocationLatitude(0);
    TovrinApplication::shared().setDetectedLocationLongitude(13.4);
    // Taken after the failed description, so the comparison below covers the failed coordinates
    // alone: no half pair may be written.
    const Value before = syncCounter();
    EXPECT_FALSE(configuration.homeMapCoordinates(true));
    EXPECT_TRUE(log.logged("TovrinCloud: home map | failed to set home coordinates"));
    EXPECT_EQ(syncCounter(), before);

    TovrinApplication::shared().setDetectedLocationString(std::string("Berlin, Germany"));
    TovrinApplication::shared().setDetectedLocationLatitude(52.5);
    EXPECT_EQ(configuration.homeDescription(true), "Berlin, Germany");
    EXPECT_EQ(configuration.homeMapCoordinates(true), Array::make({Value(52.5), Value(13.4)}));
    // The created pair is also written to the document, not just returned.
    EXPECT_EQ(document("homeLatitude"), Value(52.5));
}

// The device identifier is the key of the list. Adding P-1 a second time replaces its entry where
// it stands, so the list holds two devices and the first one is now "New Phone".
TEST_F(HomeFields, PairedDevicesAreAddedUpdatedAndRemovedByIdentifier) {
    configuration.addRemoteAccessPairedDevice(Dictionary::make({{"deviceId", "P-1"}, {"deviceName", "Phone"}}));
    configuration.addRemoteAccessPairedDevice(Dictionary::make({{"deviceId", "P-2"}, {"deviceName", "Tablet"}}));
    configuration.addRemoteAccessPairedDevice(Dictionary::make({{"deviceId", "P-1"}, {"deviceName", "New Phone"}}));
    const Array devices = configuration.allRemoteAccessPairedDevices();
    ASSERT_EQ(devices.count(), 2u);
    EXPECT_EQ(devices.objectAtIndex(0).objectForKey("deviceName"), Value("New Phone"));
    EXPECT_TRUE(configuration.haveRemoteAccessPairedDeviceWithID(std::string("P-2")));
    // "P" begins both stored identifiers but equals neither; the match is on the whole text.
    EXPECT_FALSE(configuration.haveRemoteAccessPairedDeviceWithID(std::string("P")));

    configuration.removeRemoteAccessPairedDeviceWithID("P-1");
    EXPECT_FALSE(configuration.haveRemoteAccessPairedDeviceWithID(std::string("P-1")));
    EXPECT_TRUE(configuration.haveRemoteAccessPairedDeviceWithID(std::string("P-2")));
    // Emptying the list and dropping the part are separate steps: the first leaves the
    // remoteAccess dictionary in place, and only removeRemoteAccessPrefs takes the key away.
    configuration.removeAllRemoteAccessPairedDevices();
    EXPECT_TRUE(configuration.allRemoteAccessPairedDevices().empty());
    EXPECT_TRUE(document("remoteAccess").isDictionary());  // the rest of the part stays
    configuration.removeRemoteAccessPrefs();
    EXPECT_FALSE(document("remoteAccess"));
}

TEST_F(HomeFields, TheHubRecordsItselfAsTheAgentKeepingOtherAgentFields) {
    // The agent starts with an external host only. The update must merge name, address and this
    // node's identifier into that record, because replacing it would lose the external host.
    setDocumentValue(Dictionary::make({{"agent", Dictionary::make({{"externalHost", "hub.example.net"}})}}), "remoteAccess");
    TovrinRemoteAccessUtils::updateCurrentRemoteAccessAgentWithName(std::string("Studio"), std::string("192.168.1.4"));
    const auto agent = configuration.remoteAccessAgent();
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->objectForKey("name"), Value("Studio"));
    EXPECT_EQ(agent->objectForKey("internalHost"), Value("192.168.1.4"));
    EXPECT_EQ(agent->objectForKey("agent"), Value(TovrinApplication::shared().localSenderID()));
    EXPECT_EQ(agent->objectForKey("externalHost"), Value("hub.example.net"));
    EXPECT_EQ(TovrinRemoteAccessUtils::currentRemoteAccessAgent(), agent);

    // Two calls follow that must not count as changes: one with an empty name, which is ignored
    // although its address is new, and one repeating the values already stored.
    const Value before = syncCounter();
    TovrinRemoteAccessUtils::updateCurrentRemoteAccessAgentWithName(std::string(""), std::string("10.0.0.1"));
    TovrinRemoteAccessUtils::updateCurrentRemoteAccessAgentWithName(std::string("Studio"), std::string("192.168.1.4"));
    EXPECT_EQ(syncCounter(), before);  // nothing given, or nothing changed: no change made
}

TEST_F(HomeFields, RemovingTheAgentClearsTheRemoteAccessKeychainOnlyWhenOneWasStored) {
    LogCapture log;
    const Value before = syncCounter();
    // No agent is stored yet, so this removal has nothing to undo and must leave both the document
    // and the keychain alone.
    configuration.setRemoteAccessAgent(std::nullopt);
    EXPECT_EQ(syncCounter(), before);
    EXPECT_FALSE(log.logged("removeRemoteAccessCredentials: clearing keychain"));

    const auto keyBefore = TovrinAgentAuthenticator::masterEncryptionKey();
    ASSERT_TRUE(keyBefore);
    // Reading the key twice gives the same value. Only with that established does the different
    // value after the removal show that the keychain was cleared.
    EXPECT_EQ(TovrinAgentAuthenticator::masterEncryptionKey(), keyBefore);
    configuration.setRemoteAccessAgent(Dictionary::make({{"agent", "A-1"}, {"internalHost", "10.0.0.2"}}));
    EXPECT_TRUE(configuration.remoteAccessAgent());
    configuration.setRemoteAccessAgent(std::nullopt);
    EXPECT_NE(TovrinAgentAuthenticator::masterEncryptionKey(), keyBefore);  // earlier tokens no longer verify
    EXPECT_FALSE(configuration.remoteAccessAgent());
    EXPECT_TRUE(log.logged("setRemoteAccessAgent: removing remote access credentials"));
    EXPECT_TRUE(log.logged("removeRemoteAccessCredentials: clearing keychain"));
}

// The text comes back unchanged, line breaks and final newline included, and nullopt removes it.
TEST_F(HomeFields, CertificateIsStoredAsText) {
    configuration.updateRemoteAccessCertificate(std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    EXPECT_EQ(configuration.remoteAccessCertificate(), "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    configuration.updateRemoteAccessCertificate(std::nullopt);
    EXPECT_FALSE(configuration.remoteAccessCertificate());
}

}  // namespace
