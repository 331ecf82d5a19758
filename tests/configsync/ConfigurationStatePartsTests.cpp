// The state parts of the configuration: readers and the power, toggle and feedback writers.

#include <gtest/gtest.h>

#include "config/DeviceSecrets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "support/ConfigurationFixtures.h"

namespace {

// Covers the parts of the configuration that sit beside the rooms: power toggles, device feedback,
// tokens and Apple TV pairing. SetUp installs one room plus a state with a token record for D-1
// and pairing records for P-1 and P-2, so each test starts from the same document. The tests write
// through the shared configuration and read back through its lookups. Because that object is
// shared by the whole process, TearDown clears the document and the pair state again.
class StateParts : public ::testing::Test {
protected:
    void SetUp() override {
        installHubConfiguration(
            MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})}),
            {{"state", MutableDictionary::make({{"token", MutableDictionary::make({{"D-1", MutableDictionary::make({{"atoken", "in-document"}, {"lasttoken", 7}})}})},
                                                {"atv4", MutableDictionary::make({{"P-1", MutableDictionary::make({{"sltk", Value(Bytes{1})}})},
                                                                                  {"P-2", MutableDictionary::make({{"sltk", Value(Bytes{})}})}})}})}});
        TovrinGranule::setPairStateForTesting(0);
    }
    void TearDown() override {
        TovrinGranule::setPairStateForTesting(std::nullopt);
        configuration.setCurrentTovrinData(Value());
    }
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // The lookups by device need only the uuid of the record they are given, so nothing else is
    // filled in.
    const Dictionary device = Dictionary::make({{"uuid", "D-1"}});
};

TEST_F(StateParts, PowerStateReadsOffUntilFlipped) {
    EXPECT_FALSE(configuration.powerStateForDevice(device));
    configuration.togglePowerStateForDevice(device);
    EXPECT_TRUE(configuration.powerStateForDevice(device));
    configuration.togglePowerStateForDevice(Dictionary::make());  // no uuid: nothing
    // The single entry is D-1's. The record without a uuid must not leave an entry under some
    // empty key, which would make the count 2.
    EXPECT_EQ(configuration.tovrinData().objectForKey("powerToggleState").count(), 1u);
}

// Elements match on "fbt" and "param" together, and the result says whether the list changed.
// Elements a and b share type 5 but not the param, so both stay; sending a again changes nothing
// and gives false.
TEST_F(StateParts, FeedbackElementsMergeByParam) {
    const Dictionary a = Dictionary::make({{"fbt", 5}, {"param", "a"}, {"value", 1}});
    const Dictionary b = Dictionary::make({{"fbt", 5}, {"param", "b"}, {"value", 2}});
    EXPECT_TRUE(configuration.updateDeviceFeedbackElement(a, "D-1"));
    EXPECT_TRUE(configuration.updateDeviceFeedbackElement(b, "D-1"));
    EXPECT_FALSE(configuration.updateDeviceFeedbackElement(a, "D-1"));
    EXPECT_TRUE(configuration.updateDeviceFeedbackElement(Dictionary::make({{"fbt", 5}, {"param", "a"}, {"value", 3}}), "D-1"));
    const Value list = configuration.deviceFeedbacksForDeviceUUID("D-1");
    ASSERT_EQ(list.count(), 2u);
    EXPECT_EQ(list.objectAtIndex(0).objectForKey("value"), Value(3));  // replaced in place
    EXPECT_TRUE(configuration.updateDeviceFeedbackElement(Dictionary::make({{"fbt", 6}, {"value", 9}}), "D-1"));
    EXPECT_TRUE(configuration.updateDeviceFeedbackElement(Dictionary::make({{"fbt", 6}, {"value", 9}}), "D-1"));  // no param: appended
    EXPECT_EQ(configuration.deviceFeedbacksForDeviceUUID("D-1").count(), 4u);
    // Without a param the type alone decides: the answer is 3, from the entry of "a", although "b"
    // of the same type holds 2.
    EXPECT_EQ(configuration.lastFeedbackForType(5, std::nullopt, "D-1"), Value(3));
    EXPECT_EQ(configuration.lastFeedbackForType(5, std::string("b"), "D-1"), Value(2));
    EXPECT_FALSE(configuration.lastFeedbackForType(7, std::nullopt, "D-1"));
}

TEST_F(StateParts, TokenAndPairingReaders) {
    // A token is read from the keychain only; the refresh time from the state.
    EXPECT_FALSE(configuration.accessTokenForDevice(device));
    ASSERT_TRUE(DeviceSecrets::setTokens("D-1", Value("kept"), Value("kept-refresh")));
    EXPECT_EQ(configuration.accessTokenForDevice(device), Value("kept"));
    EXPECT_EQ(configuration.refreshTokenForDevice(device), Value("kept-refresh"));
    // The 7 is "lasttoken" from the state SetUp installed; storing tokens in the keychain left it
    // alone.
    EXPECT_EQ(configuration.lastTokenRefreshForDevice(device), Value(7));
    EXPECT_FALSE(configuration.accessTokenForDevice(Dictionary::make({{"uuid", "D-9"}})));
    // TearDown clears only the document, so the keychain entry has to be removed here or it would
    // outlive the test.
    DeviceSecrets::removeSecretsForDeviceUUID("D-1");
    EXPECT_TRUE(configuration.atv4IsPairedForPersistentUUID("P-1"));
    // P-2 has a record, but its "sltk" is empty; P-3 has no record at all. Both count as unpaired.
    EXPECT_FALSE(configuration.atv4IsPairedForPersistentUUID("P-2"));
    EXPECT_FALSE(configuration.atv4IsPairedForPersistentUUID("P-3"));
}

}  // namespace
