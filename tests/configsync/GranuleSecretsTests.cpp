// A handset's granules that bring device secrets: the hub keeps them in the keychain, never in the
// document, its file or its log, and passes the change on without them.

#include <gtest/gtest.h>

#include "config/DeviceSecrets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranuleSecrets.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

// The first test searches for these as plain substrings, so none of them may turn up in ordinary
// test data such as uuids, names or paths. "pw-two" is planted by SetUp, the other four arrive in
// granules.
constexpr const char* kSecrets[] = {"pw-new", "pw-one", "pw-two", "at-one", "rt-one"};

class GranuleSecrets : public ::testing::Test {
protected:
    // Becomes the hub before installing a document with one room and two devices. D-2's password
    // goes straight into the keychain, so the document has no auth2 for it from the start.
    void SetUp() override {
        becomeHubForTesting();
        TovrinGranule::setPairStateForTesting(0);
        installHubConfiguration(MutableArray::make({MutableDictionary::make(
            {{"uuid", "R-1"},
             {"devices", MutableArray::make({MutableDictionary::make({{"uuid", "D-1"}, {"auth1", "owner"}}),
                                             MutableDictionary::make({{"uuid", "D-2"}, {"name", "Amp"}})})}})}));
        ASSERT_TRUE(DeviceSecrets::setPassword("D-2", "pw-two"));
    }
    // The pair state and the configuration are shared by the whole process, so both are reset
    // here; otherwise the next test would start with this fixture's rooms.
    void TearDown() override {
        TovrinGranule::setPairStateForTesting(std::nullopt);
        configuration.setCurrentTovrinData(Value());
    }

    Value device(const char* uuid) { return configuration.deviceByUUID(uuid); }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
};

TEST_F(GranuleSecrets, AHandsetsSecretsGoToTheKeychainNotTheDocument) {
    // The capture has to exist before the granules are applied, or a secret logged on the way in
    // would go unnoticed.
    LogCapture log;
    // Operation 2 adds and 1 changes. Index 2 is one past the two installed devices, so D-NEW is
    // appended. The secrets come in three shapes: inside a whole record, alone at their own path,
    // and in a token entry keyed by device uuid.
    TovrinGranule::applyGranules(Array::make({
        itemGranule("tovrin{rooms}[0]{devices}[2]", 2, Dictionary::make({{"uuid", "D-NEW"}, {"auth1", "u"}, {"auth2", "pw-new"}})),
        itemGranule("tovrin{rooms}[0]{devices}[0]{auth2}", 1, "pw-one"),
        itemGranule("state{state}", 1, Dictionary::make({{"token", Dictionary::make({{"D-1", Dictionary::make(
                                                                        {{"atoken", "at-one"}, {"rtoken", "rt-one"}, {"lasttoken", 9}})}})}})),
        // A handset that never had D-2's password sends its record without it: the kept one stays.
        itemGranule("tovrin{rooms}[0]{devices}[1]", 1, Dictionary::make({{"uuid", "D-2"}, {"name", "Amplifier"}})),
    }));
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("D-NEW"), "pw-new");
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("D-1"), "pw-one");
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("D-2"), "pw-two");
    EXPECT_EQ(configuration.accessTokenForDevice(device("D-1")), Value("at-one"));
    EXPECT_EQ(configuration.refreshTokenForDevice(device("D-1")), Value("rt-one"));
    EXPECT_EQ(configuration.lastTokenRefreshForDevice(device("D-1")), Value(9));
    // The user name in auth1 is not treated as a secret and stays in the document.
    EXPECT_EQ(device("D-NEW").objectForKey("auth1"), Value("u"));
    EXPECT_EQ(device("D-2").objectForKey("name"), Value("Amplifier"));

    // The file may be read only after pending saves are done. Finding "Amplifier" in it then
    // proves that it holds the applied change, so the missing secrets below are not just the sign
    // of an older file.
    configuration.waitForSaves();
    const std::string saved = readDocumentFile().description();
    EXPECT_NE(saved.find("Amplifier"), std::string::npos);
    for (const char* secret : kSecrets) {
        EXPECT_EQ(Value(configuration.tovrinData()).description().find(secret), std::string::npos) << secret;
        EXPECT_EQ(saved.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.text().find(secret), std::string::npos) << secret;
    }
}

// Clearing a password or a token entry by path clears what the keychain keeps; an empty password
// does too.
TEST_F(GranuleSecrets, ADeletionOrAnEmptyValueClearsTheKeptSecret) {
    ASSERT_TRUE(DeviceSecrets::setPassword("D-1", "pw-one"));
    ASSERT_TRUE(DeviceSecrets::setTokens("D-1", Value("at-one"), Value("rt-one")));
    // Operation 3 deletes. Index 1 is D-2, so D-1's password, set just above, must survive.
    TovrinGranule::applyGranules(Array::make({itemGranule("tovrin{rooms}[0]{devices}[1]{auth2}", 3)}));
    EXPECT_FALSE(DeviceSecrets::passwordForDeviceUUID("D-2"));
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("D-1"), "pw-one");
    // The empty string must not be stored as a password, nor leave an auth2 key behind in the
    // record.
    TovrinGranule::applyGranules(Array::make({itemGranule("tovrin{rooms}[0]{devices}[0]{auth2}", 1, "")}));
    EXPECT_FALSE(DeviceSecrets::passwordForDeviceUUID("D-1"));
    EXPECT_FALSE(device("D-1").objectForKey("auth2"));
    // Deleting one token leaves the other in place; deleting the whole D-1 entry afterwards
    // removes the access token that was left.
    TovrinGranule::applyGranules(Array::make({itemGranule("state{state}{token}{D-1}{rtoken}", 3)}));
    EXPECT_EQ(DeviceSecrets::accessTokenForDeviceUUID("D-1"), Value("at-one"));
    EXPECT_FALSE(DeviceSecrets::refreshTokenForDeviceUUID("D-1"));
    TovrinGranule::applyGranules(Array::make({itemGranule("state{state}{token}{D-1}", 3)}));
    EXPECT_FALSE(DeviceSecrets::accessTokenForDeviceUUID("D-1"));
}

// Each case pairs a granule with the form in which it is passed on. A secret addressed by its own
// path becomes a deletion of that path without a value, whether it came as operation 1 or 2. A
// secret inside a record or a nested list is cut out, while the operation and the other keys stay.
// In the escaped case %74 stands for "t", so the key reads auth2 and must be caught, yet the path
// is passed on in its escaped spelling.
TEST(GranuleSecretsPassedOn, WithoutTheSecretsAndAsTheyAreWhenThereAreNone) {
    const struct {
        const char* name;
        Dictionary granule;
        Dictionary passedOn;
    } cases[] = {
        {"password by path", itemGranule("tovrin{rooms}[0]{devices}[0]{auth2}", 1, "pw"), itemGranule("tovrin{rooms}[0]{devices}[0]{auth2}", 3)},
        {"token by path", itemGranule("state{state}{token}{D-1}{atoken}", 2, "at"), itemGranule("state{state}{token}{D-1}{atoken}", 3)},
        {"escaped key", itemGranule("tovrin{rooms}[0]{devices}[0]{au%74h2}", 1, "pw"), itemGranule("tovrin{rooms}[0]{devices}[0]{au%74h2}", 3)},
        {"device record", itemGranule("tovrin{rooms}[0]{devices}[0]", 1, Dictionary::make({{"uuid", "D-1"}, {"auth2", "pw"}, {"auth1", "u"}})),
         itemGranule("tovrin{rooms}[0]{devices}[0]", 1, Dictionary::make({{"uuid", "D-1"}, {"auth1", "u"}}))},
        {"activity", itemGranule("tovrin{rooms}[0]{sources}[0]", 1, Dictionary::make({{"uuid", "A-1"}, {"pmsPass", "pw"}})),
         itemGranule("tovrin{rooms}[0]{sources}[0]", 1, Dictionary::make({{"uuid", "A-1"}}))},
        {"rooms", itemGranule("tovrin{rooms}", 1, Array::make({Dictionary::make({{"devices", Array::make({Dictionary::make({{"auth2", "pw"}})})}})})),
         itemGranule("tovrin{rooms}", 1, Array::make({Dictionary::make({{"devices", Array::make({Dictionary::make()})}})}))},
        {"no secret", itemGranule("tovrin{rooms}[0]{devices}[0]{name}", 1, "TV"), itemGranule("tovrin{rooms}[0]{devices}[0]{name}", 1, "TV")},
        {"user name", itemGranule("tovrin{rooms}[0]{devices}[0]{auth1}", 1, "u"), itemGranule("tovrin{rooms}[0]{devices}[0]{auth1}", 1, "u")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Value(TovrinGranuleSecrets::itemGranulesWithoutSecrets(Array::make({c.granule}))), Value(Array::make({c.passedOn}))) << c.name;
    }
    // With nothing to remove, the same array must come back, which is a stricter demand than an
    // equal copy.
    const Array clean = Array::make({itemGranule("tovrin{homeName}", 1, "Home"), itemGranule("state{lastActivities}{R-1}", 1, 0)});
    EXPECT_TRUE(Value(TovrinGranuleSecrets::itemGranulesWithoutSecrets(clean)).isIdenticalTo(clean));
}

}  // namespace
