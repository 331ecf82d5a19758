// The cloud account in the group setting "sl", the room digest and the pair state.
#include <gtest/gtest.h>

#include <atomic>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigManager.h"
#include "configsync/TovrinGranule.h"
#include "foundation/DataHelpers.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/RemoteAccessService.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

// Checks three things the shared configuration derives from its settings: the stored cloud
// account, a digest of the room structure and the pairing state with the hub. The account tests
// write through the setter and inspect the raw setting, the keychain, the log and the number of
// change notices. The digest and pairing tests install small configurations and compare the
// results. The configuration, settings and overrides are shared by the whole process, so the
// fixtures clear what they touch or later tests would see it.
class CloudCredentialsTests : public ::testing::Test {
protected:
    void SetUp() override {
        // Removed before the observer is added, so that clearing an account left from elsewhere is
        // not counted as a notice of the test.
        TovrinConfiguration::removeSettingForKey(TovrinSettingCloudCredentials);
        observer_ = NotificationCenter::defaultCenter().addObserverForName(
            TovrinLoginCredentialsDidChangeNotification, nullptr, nullptr, [this](const Notification&) { ++notifications_; });
    }
    void TearDown() override {
        // The observer's block holds a pointer to this fixture, so it is removed before the
        // cleanup below and before the fixture is destroyed.
        NotificationCenter::defaultCenter().removeObserver(observer_);
        TovrinConfiguration::removeSettingForKey(TovrinSettingCloudCredentials);
    }

    static Value stored() { return TovrinConfiguration::settingForKey(TovrinSettingCloudCredentials); }

    TovrinConfiguration& configuration_ = TovrinConfiguration::shared();
    std::atomic<int> notifications_{0};
    ObserverToken observer_;
};

}  // namespace

TEST_F(CloudCredentialsTests, StoresTheAccountWithThePasswordEnciphered) {
    configuration_.setVeltisControlEmail("user@example.com", "correct horse battery");
    EXPECT_EQ(notifications_.load(), 1);
    EXPECT_EQ(configuration_.veltisControlEmail(), "user@example.com");
    EXPECT_EQ(configuration_.veltisControlPassword(), "correct horse battery");
    EXPECT_TRUE(configuration_.haveVeltisControlCredentials());

    const Value setting = stored();
    EXPECT_EQ(setting.objectForKey("email").asString(), "user@example.com");
    // The password is kept as data while the e-mail beside it is plain text.
    const auto blob = setting.objectForKey("password").asData();
    ASSERT_TRUE(blob);
    const std::string blobText(blob->begin(), blob->end());
    EXPECT_EQ(blobText.find("correct horse"), std::string::npos);
    // Neither the settings file nor anything else in the settings holds the password or its key.
    UserDefaults::standardUserDefaults().synchronize();
    // Read after synchronize(), so the file on disk already contains the account just stored and
    // the searches below look at current content.
    const std::string settings = readText(UserDefaults::standardUserDefaults().path());
    EXPECT_EQ(settings.find("correct horse"), std::string::npos);

    // The key is this installation's own: with another key the password cannot be read.
    Value key;
    ASSERT_EQ(Keychain::shared().copyMatching(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                                 {Keychain::attrService, TovrinConfiguration::credentialKeyService},
                                                                 {Keychain::returnData, true}}),
                                              &key),
              errSecSuccess);
    // The key is looked up in the keychain by its service name and has to be 64 bytes long; its
    // bytes are then searched for in the settings file.
    ASSERT_TRUE(key.asData() && key.asData()->size() == 64);
    EXPECT_EQ(settings.find(std::string(key.asData()->begin(), key.asData()->end())), std::string::npos);
    Bytes withBuiltInKey = *blob;
    EXPECT_FALSE(decryptWithKey(withBuiltInKey, ""));
}

TEST_F(CloudCredentialsTests, StoringTheSamePairAgainRewritesWithoutNotice) {
    configuration_.setVeltisControlEmail("user@example.com", "secret");
    const auto first = stored().objectForKey("password").asData();
    configuration_.setVeltisControlEmail("user@example.com", "secret");
    const auto second = stored().objectForKey("password").asData();
    ASSERT_TRUE(first && second);
    // Equal blobs would reveal that the password was stored again unchanged.
    EXPECT_NE(*first, *second);  // a new random IV
    // The notice depends on the pair's plain values and not on the stored bytes, which differ
    // here: the count stays at 1 until the password really changes.
    EXPECT_EQ(notifications_.load(), 1);
    configuration_.setVeltisControlEmail("user@example.com", "other");
    EXPECT_EQ(notifications_.load(), 2);
    EXPECT_EQ(configuration_.veltisControlPassword(), "other");
}

TEST_F(CloudCredentialsTests, AHalfGivenPairClearsTheAccount) {
    struct Case {
        const char* name;
        std::optional<std::string> email;
        std::optional<std::string> password;
    } cases[] = {
        {"empty password", "user@example.com", ""},
        {"no password", "user@example.com", std::nullopt},
        {"empty e-mail", "", "secret"},
        {"neither", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from a complete account, because the previous one has cleared it and
        // clearing nothing gives no notice.
        configuration_.setVeltisControlEmail("user@example.com", "secret");
        // Taken after the account is stored, so the + 1 below counts the clearing alone.
        const int before = notifications_.load();
        configuration_.setVeltisControlEmail(c.email, c.password);
        // The whole setting goes, e-mail included; a half account is not left behind.
        EXPECT_TRUE(stored().isNil());
        EXPECT_FALSE(configuration_.haveVeltisControlCredentials());
        EXPECT_EQ(notifications_.load(), before + 1);
    }
    // Clearing what is not there announces nothing.
    const int before = notifications_.load();
    configuration_.setVeltisControlEmail(std::nullopt, "");
    EXPECT_EQ(notifications_.load(), before);
}

TEST_F(CloudCredentialsTests, AnUnreadablePasswordReadsAsNothing) {
    struct Case {
        const char* name;
        Value password;
    } cases[] = {
        {"text instead of data", Value("secret")},
        {"empty data", Value(Bytes{})},
        // Not whole cipher blocks: whole blocks of filler would pass the padding check once in a few
        // hundred keys, the stored form having no check of its own.
        {"not a blob we enciphered", Value(Bytes(67, 0x41))},
        {"a number", Value(42)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes the raw setting past the setter, which would encipher a password and so could not
        // produce these values. The filler blob has 67 bytes, an odd number and therefore no
        // multiple of an even block size.
        TovrinConfiguration::setGroupSetting(Value(Dictionary::make({{"email", "user@example.com"}, {"password", c.password}})),
                                             TovrinSettingCloudCredentials);
        EXPECT_EQ(configuration_.veltisControlEmail(), "user@example.com");
        EXPECT_EQ(configuration_.veltisControlPassword(), std::nullopt);
        // An e-mail alone is not an account: it stays readable, but the credentials count as
        // missing.
        EXPECT_FALSE(configuration_.haveVeltisControlCredentials());
    }
    // A number is not converted to text, so the e-mail reads as absent too.
    TovrinConfiguration::setGroupSetting(Value(Dictionary::make({{"email", 7}})), TovrinSettingCloudCredentials);
    EXPECT_EQ(configuration_.veltisControlEmail(), std::nullopt);
}

TEST_F(CloudCredentialsTests, NoPartOfThePasswordIsLogged) {
    LogCapture log;
    configuration_.setVeltisControlEmail("user@example.com", "hunter2hunter2xyz");
    configuration_.veltisControlPassword();
    configuration_.setVeltisControlEmail("user@example.com", "");
    // The parts are the first four characters, the last four and the repeated middle, so a log
    // line that shows just the beginning or end of the password is caught as well.
    for (const char* part : {"hunt", "2xyz", "hunter2"}) EXPECT_EQ(log.text().find(part), std::string::npos) << log.text();
}

TEST(RoomHash, DigestOfTheRoomsStructure) {
    installHubConfiguration(MutableArray::make());
    // Without rooms there is no digest at all, rather than the digest of an empty text.
    EXPECT_EQ(TovrinConfiguration::shared().hashRooms(), std::nullopt);

    const auto home = [](const char* deviceName, bool moved) {
        MutableArray first = MutableArray::make({Value(MutableDictionary::make({{"uuid", "D-1"}, {"name", deviceName}}))});
        MutableArray second = MutableArray::make();
        // The device is built in the first list; swapping the lists puts it in the second room
        // with everything else unchanged.
        if (moved) std::swap(first, second);
        return MutableArray::make(
            {Value(MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"color", 3}, {"devices", Value(first)},
                                            {"sources", Value(MutableArray::make({Value(MutableDictionary::make({{"uuid", "A-1"}}))}))}})),
             Value(MutableDictionary::make({{"uuid", "R-2"}, {"name", "Den"}, {"devices", Value(second)}}))});
    };
    installHubConfiguration(home("TV", false));
    const auto digest = TovrinConfiguration::shared().hashRooms();
    ASSERT_TRUE(digest);
    // Each room adds its uuid, name, color, device uuids and source uuids, in that order and
    // without separators. Den has no color and adds nothing for it. After the move the text would
    // be R-1Living3A-1R-2DenD-1, which is why the digest changes, while device names do not occur
    // in it.
    const std::string input = "R-1Living3D-1A-1R-2Den";
    EXPECT_EQ(*digest, sha256Digest(Bytes(input.begin(), input.end())));

    installHubConfiguration(home("Television", false));  // renaming a device changes nothing
    EXPECT_EQ(TovrinConfiguration::shared().hashRooms(), digest);
    installHubConfiguration(home("TV", true));  // moving it to the other room does
    EXPECT_NE(TovrinConfiguration::shared().hashRooms(), digest);
}

namespace {

// Gives the pairing tests a clean start by undoing the pairing overrides, the sharing setting and
// the hub role after each one. Without this a forced state would decide the outcome of later
// tests.
class PairStateTests : public ::testing::Test {
protected:
    void TearDown() override {
        RemoteAccessService::setClientPairingForTesting(std::nullopt, std::nullopt);
        TovrinConfiguration::removeSettingForKey(TovrinSettingSharedConfig);
        UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        TovrinApplication::shared().setTovrinAgent(false);
        TovrinGranule::setPairStateForTesting(std::nullopt);
    }
    // Installs a configuration without rooms whose agent entry has an internal host or lacks it.
    // It replaces the one installed before, so a host from an earlier row does not remain.
    static void setAgentInternalHost(bool present) {
        MutableDictionary agent = MutableDictionary::make({{"agent", "S-1"}, {"name", "Hub"}});
        if (present) agent.setObject("192.168.1.20", "internalHost");
        installHubConfiguration(MutableArray::make(), {{"remoteAccess", Value(MutableDictionary::make({{"agent", Value(agent)}}))}});
    }
};

}  // namespace

TEST_F(PairStateTests, StatesByTokenInternalHostListAndSharing) {
    struct Case {
        bool token, internalHost, inList, shared;
        std::uint64_t state;
        bool paired;
    } cases[] = {
        {true, true, true, false, 1, true},    {true, true, true, true, 1, true},
        {false, false, false, false, 0, false}, {false, false, false, true, 0, false},
        {true, false, false, false, 4, false},  {true, false, false, true, 2, true},
        {false, true, true, false, 3, false},   {false, true, true, true, 2, true},
        {true, true, false, false, 4, false},   {false, false, true, false, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.token << c.internalHost << c.inList << c.shared);
        RemoteAccessService::setClientPairingForTesting(c.token, c.inList);
        setAgentInternalHost(c.internalHost);
        TovrinConfiguration::setGroupSettingBool(c.shared, TovrinSettingSharedConfig);
        EXPECT_EQ(TovrinConfiguration::shared().veltisPairState(), c.state);
        EXPECT_EQ(TovrinConfiguration::shared().isVeltisPaired(), c.paired);
        EXPECT_EQ(TovrinGranule::pairState(), c.state);  // the granule layer asks the same
    }
}

TEST_F(PairStateTests, TheHubIsPairedWhateverRemoteAccessSays) {
    TovrinApplication::shared().setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");
    // Without the hub role these inputs match the table's last row, a list entry alone, which
    // gives 4. The 1 below therefore comes from the role.
    RemoteAccessService::setClientPairingForTesting(false, true);
    setAgentInternalHost(false);
    EXPECT_EQ(TovrinConfiguration::shared().veltisPairState(), 1u);
    EXPECT_TRUE(TovrinConfiguration::shared().isVeltisPaired());
    // The agent flag stays set, so the change from 1 to 4 shows that both flags are needed for the
    // hub role.
    UserDefaults::standardUserDefaults().setBool(false, "mastermode");
    EXPECT_EQ(TovrinConfiguration::shared().veltisPairState(), 4u);
}

TEST_F(PairStateTests, ASharedHomeWithoutListEntryLogsNothing) {
    LogCapture log;
    RemoteAccessService::setClientPairingForTesting(true, false);
    setAgentInternalHost(false);
    TovrinConfiguration::setGroupSettingBool(true, TovrinSettingSharedConfig);
    EXPECT_EQ(TovrinConfiguration::shared().veltisPairState(), 2u);
    // Checked before the second half, because the captured log keeps growing and the line expected
    // there would be found here.
    EXPECT_EQ(log.text().find("isVeltisPaired"), std::string::npos) << log.text();
    TovrinConfiguration::setGroupSettingBool(false, TovrinSettingSharedConfig);
    EXPECT_EQ(TovrinConfiguration::shared().veltisPairState(), 4u);
    // Once sharing is off the same token no longer suffices, and the line names the inputs behind
    // the refusal: just the token is present.
    EXPECT_TRUE(log.logged("isVeltisPaired: paired: no, intHost: no, catoken: yes, shared: no"));
}
