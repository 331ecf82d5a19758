// Keychain strings: the generic read and write, the bundle seed, and the local MAC address with its
// move from the older settings.

#include <gtest/gtest.h>

#include "foundation/KeychainHelper.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"

namespace {

// The service the command controllers read the address from.
constexpr const char* localMACService = "com.tovrin.localMAC";

Dictionary itemQuery(const char* service) {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, service}});
}

// What a reader that knows only the service name (the device commands) finds.
std::optional<std::string> storedByService(const char* service) {
    Value found;
    MutableDictionary query = itemQuery(service).mutableCopy();
    query.setObject(Value(true), Keychain::returnData);
    if (Keychain::shared().copyMatching(query.copy(), &found) != errSecSuccess) return std::nullopt;
    return stringFromBytes(*found.asData());
}

class KeychainStrings : public ::testing::Test {
protected:
    void SetUp() override { forgetEverything(); }
    void TearDown() override { forgetEverything(); }
    static void forgetEverything() {
        KeychainHelper::clearLocalMACAddress();
        UserDefaults::standardUserDefaults().removeObjectForKey(KeychainHelper::localMACSettingKey);
        Keychain::shared().deleteItems(itemQuery("com.tovrin.test"));
    }
};

TEST_F(KeychainStrings, WriteAddsThenUpdatesOneItem) {
    const Dictionary query = itemQuery("com.tovrin.test");
    OSStatus status = 0;
    LogCapture log;
    EXPECT_FALSE(KeychainHelper::stringForQuery(query, &status));
    EXPECT_EQ(status, errSecItemNotFound);
    EXPECT_EQ(log.text(), "");  // a missing item is no error

    KeychainHelper::setString("first", query);
    EXPECT_EQ(KeychainHelper::stringForQuery(query, &status), "first");
    EXPECT_EQ(status, errSecSuccess);
    KeychainHelper::setString("zweite \xC3\xA9tape", query);
    EXPECT_EQ(KeychainHelper::stringForQuery(query), "zweite \xC3\xA9tape");
    EXPECT_FALSE(query.containsKey(Keychain::returnData));

    // Still one item: deleting it leaves nothing behind.
    EXPECT_EQ(Keychain::shared().deleteItems(query), errSecSuccess);
    EXPECT_FALSE(KeychainHelper::stringForQuery(query));
}

TEST_F(KeychainStrings, AFailedWriteIsLoggedWithoutTheText) {
    LogCapture log;
    // Not a generic password: the store refuses it.
    KeychainHelper::setString("hunter2-secret", Dictionary::make({{Keychain::attrClass, "cert"}, {Keychain::attrService, "com.tovrin.test"}}));
    EXPECT_TRUE(log.logged("keychain: error -50 adding com.tovrin.test: " + Keychain::messageForStatus(errSecParam)))
        << log.text();
    EXPECT_EQ(log.text().find("hunter2"), std::string::npos);
}

TEST_F(KeychainStrings, BundleSeedIsTheFirstPieceOfTheAccessGroup) {
    EXPECT_EQ(KeychainHelper::bundleSeedID(), "TOVRIN");
    EXPECT_EQ(KeychainHelper::bundleSeedID(), "TOVRIN");  // found the second time, not added again
    EXPECT_EQ(KeychainHelper::localMACAddressQuery(),
              Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                {Keychain::attrService, "com.tovrin.localMAC"},
                                {Keychain::attrAccessGroup, "TOVRIN.com.tovrin"}}));
}

TEST_F(KeychainStrings, NoAddressAnywhereIsAskedForAgain) {
    EXPECT_FALSE(KeychainHelper::localMACAddress());
    // Stored since (by another process, say): the next call finds it.
    KeychainHelper::setString("00-11-22-33-44-55", KeychainHelper::localMACAddressQuery());
    EXPECT_EQ(KeychainHelper::localMACAddress(), "00-11-22-33-44-55");
}

TEST_F(KeychainStrings, OlderSettingsMoveIntoTheKeychainOnce) {
    struct Case {
        const char* what;
        std::optional<std::string> groupSetting;
        std::optional<std::string> userDefault;
        std::string expected;
    };
    for (const Case& c : {Case{"user default", std::nullopt, "AA-BB-CC-DD-EE-01", "AA-BB-CC-DD-EE-01"},
                          Case{"group setting", "AA-BB-CC-DD-EE-02", std::nullopt, "AA-BB-CC-DD-EE-02"}}) {
        forgetEverything();
        if (c.groupSetting) UserDefaults::standardUserDefaults().setObject(Value(*c.groupSetting), KeychainHelper::localMACSettingKey);
        if (c.userDefault) UserDefaults::standardUserDefaults().setObject(Value(*c.userDefault), KeychainHelper::localMACSettingKey);

        EXPECT_EQ(KeychainHelper::localMACAddress(), c.expected) << c.what;
        EXPECT_EQ(storedByService(localMACService), c.expected) << c.what;
        // Kept for the process: the keychain is not read again, and the old settings stay.
        Keychain::shared().deleteItems(KeychainHelper::localMACAddressQuery());
        EXPECT_EQ(KeychainHelper::localMACAddress(), c.expected) << c.what;
        EXPECT_EQ(UserDefaults::standardUserDefaults().objectForKey(KeychainHelper::localMACSettingKey), Value(c.expected));
    }
}

TEST_F(KeychainStrings, SettingTheEmptyTextRemovesTheItemAndKeepsTheEmptyText) {
    KeychainHelper::setLocalMACAddress("00-11-22-33-44-55");
    EXPECT_EQ(storedByService(localMACService), "00-11-22-33-44-55");
    KeychainHelper::setLocalMACAddress("");
    EXPECT_FALSE(storedByService(localMACService));
    EXPECT_EQ(KeychainHelper::localMACAddress(), "");

    KeychainHelper::setLocalMACAddress("66-77-88-99-AA-BB");
    KeychainHelper::clearLocalMACAddress();
    EXPECT_FALSE(storedByService(localMACService));
    EXPECT_FALSE(KeychainHelper::localMACAddress());
}

}  // namespace
