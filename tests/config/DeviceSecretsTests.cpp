// Device secrets in the keychain, keyed by the device: what a stored home held moves there once,
// durably, and leaves the document; a failed keychain write loses nothing.

#include <filesystem>

#include <gtest/gtest.h>

#include "config/DeviceSecrets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/SecretRedaction.h"
#include "platform/PropertyListSerialization.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/SmallDisk.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

Dictionary deviceRecord(const char* uuid, std::initializer_list<std::pair<std::string_view, Value>> more = {}) {
    MutableDictionary record = MutableDictionary::make({{"uuid", uuid}, {"name", uuid}, {"address", "10.0.0.5"}});
    for (const auto& [key, value] : more) record.setObject(value, key);
    return record.copy();
}

// A home as a hub kept it before the secrets moved: passwords in device records, a media-server
// password in the activity that opens its player, tokens (and this hub's and another node's vendor
// tokens) in the state.
MutableDictionary homeWithSecrets() {
    const Array devices = Array::make({
        deviceRecord("D-1", {{"auth1", "owner"}, {"auth2", "pw-one"}, {"cookie", "ck-one"}}),
        deviceRecord("D-2", {{"auth2", ""}}),  // a cleared password
        deviceRecord("D-3", {{"auth2", 4711}}),  // a number, as a handset may write one
        Dictionary::make({{"name", "no identifier"}, {"auth2", "pw-lost"}}),
        deviceRecord("PLAYER", {{"codesetuuid", kCodeSetPlexMediaPlayer}}),
    });
    const Array sources = Array::make({Dictionary::make({{"uuid", "A-1"}, {"open", "PLAYER"}, {"pmsPass", "pw-media"}, {"name", "Movies"}})});
    const Dictionary tokens = Dictionary::make(
        {{"D-1", Dictionary::make({{"atoken", "at-one"},
                                   {"rtoken", "rt-one"},
                                   {"lasttoken", 12},
                                   {"vtoken", Dictionary::make({{TovrinApplication::shared().localSenderID(), "vt-own"}, {"OTHER-NODE", "vt-other"}})}})}});
    return MutableDictionary::make({{"version", 74},
                                    {"home", "H-1"},
                                    {"sync", 20},
                                    {"rooms", Array::make({Dictionary::make({{"uuid", "R-1"}, {"devices", devices}, {"sources", sources}})})},
                                    {"state", Dictionary::make({{"token", tokens},
                                                                {"pms", Dictionary::make({{"X", 1},
                                                                                          {"PMS-1", Dictionary::make({{"u", "PLAYER"},
                                                                                                                      {"d", Dictionary::make({{"Address", "10.0.0.9"},
                                                                                                                                              {"AccessToken", "mt-one"}})}})}})}})}});
}

void expectNoSecretText(const std::string& text) {
    for (const char* secret : {"pw-one", "pw-media", "at-one", "rt-one", "vt-own", "vt-other", "ck-one", "mt-one"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
}

class DeviceSecretsTest : public ::testing::Test {
protected:
    void SetUp() override {
        becomeHubForTesting();
        previousRemoteAccess = ConfigurationRemoteAccess::install(&noRemoteAccess);
        installHubConfiguration(MutableArray::make());  // and no secrets kept from earlier tests
        configuration.setCurrentTovrinData(Value());
        fs::remove(TovrinConfiguration::configurationFilePath());
    }
    void TearDown() override {
        ConfigurationRemoteAccess::install(previousRemoteAccess);
        configuration.setCurrentTovrinData(Value());
    }

    Value storedDevice(const char* uuid) { return configuration.deviceByUUID(uuid); }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    ConfigurationRemoteAccess noRemoteAccess;
    ConfigurationRemoteAccess* previousRemoteAccess = nullptr;
};

TEST_F(DeviceSecretsTest, AStoredHomesSecretsMoveToTheKeychainOnceAndLeaveTheFile) {
    ASSERT_TRUE(DeviceSecrets::setPassword("D-2", "pw-stale"));
    const auto data = PropertyListSerialization::dataWithPropertyList(Value(homeWithSecrets()), PropertyListFormat::Binary);
    ASSERT_TRUE(data);
    writeFile(TovrinConfiguration::configurationFilePath(), *data);

    LogCapture log;
    ASSERT_TRUE(configuration.loadRoomsSaveAndBroadcast(true));

    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("D-1"), "pw-one");
    EXPECT_FALSE(DeviceSecrets::passwordForDeviceUUID("D-2"));  // the document's empty one clears it
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("D-3"), "4711");
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("PLAYER"), "pw-media");
    EXPECT_EQ(DeviceSecrets::accessTokenForDeviceUUID("D-1"), Value("at-one"));
    EXPECT_EQ(DeviceSecrets::refreshTokenForDeviceUUID("D-1"), Value("rt-one"));
    EXPECT_EQ(DeviceSecrets::secretForDeviceUUID(DeviceSecrets::vendorTokenService, "D-1"), "vt-own");
    EXPECT_EQ(DeviceSecrets::secretForDeviceUUID(DeviceSecrets::cookieService, "D-1"), "ck-one");
    EXPECT_EQ(DeviceSecrets::secretForDeviceUUID(DeviceSecrets::mediaServerTokenService, "PMS-1"), "mt-one");
    EXPECT_EQ(configuration.accessTokenForDevice(storedDevice("D-1")), Value("at-one"));

    // What is left: everything but the secrets, in memory and on disk, which the move saved.
    const Value onDisk = readDocumentFile();
    for (const Value& document : {Value(configuration.tovrinData()), onDisk}) {
        const Value devices = document.objectForKey("rooms").objectAtIndex(0).objectForKey("devices");
        EXPECT_EQ(devices.objectAtIndex(0), Value(deviceRecord("D-1", {{"auth1", "owner"}})));
        EXPECT_EQ(devices.objectAtIndex(1), Value(deviceRecord("D-2")));
        EXPECT_EQ(devices.objectAtIndex(3).objectForKey("auth2"), Value("pw-lost"));  // no identifier to keep it under
        EXPECT_EQ(document.objectForKey("rooms").objectAtIndex(0).objectForKey("sources").objectAtIndex(0),
                  Value(Dictionary::make({{"uuid", "A-1"}, {"open", "PLAYER"}, {"name", "Movies"}})));
        EXPECT_EQ(document.objectForKey("state").objectForKey("token"), Value(Dictionary::make({{"D-1", Dictionary::make({{"lasttoken", 12}})}})));
        EXPECT_EQ(document.objectForKey("state").objectForKey("pms"),
                  Value(Dictionary::make({{"X", 1}, {"PMS-1", Dictionary::make({{"u", "PLAYER"}, {"d", Dictionary::make({{"Address", "10.0.0.9"}})}})}})));
        expectNoSecretText(document.description());
    }
    EXPECT_GT(onDisk.objectForKey("sync").asInteger().value_or(0), 20);
    expectNoSecretText(log.text());

    // Once: a second start finds nothing to move and writes nothing.
    const std::uint64_t writes = configuration.fileWrites();
    configuration.setCurrentTovrinData(Value());
    ASSERT_TRUE(configuration.loadRoomsSaveAndBroadcast(true));
    EXPECT_EQ(configuration.fileWrites(), writes);
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("D-1"), "pw-one");
}

// A package pushed from a handset is validated like a loaded home: its secrets move too. An older
// one has its devices given identifiers by the pass, so even the device that came without one has
// its password kept.
TEST_F(DeviceSecretsTest, AnInstalledDocumentIsValidatedIntoTheKeychainWhateverItsVersion) {
    for (const std::int64_t version : {60, 74}) {
        SCOPED_TRACE(version);
        MutableDictionary home = homeWithSecrets();
        home.setObject(Value(version), "version");
        configuration.setCurrentTovrinData(Value(home));
        EXPECT_GT(configuration.validateRoomsData(), 0);
        expectNoSecretText(Value(configuration.tovrinData()).description());
        EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("PLAYER"), "pw-media");
        EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("D-1"), "pw-one");
        const Value unnamed = configuration.tovrinData().objectForKey("rooms").objectAtIndex(0).objectForKey("devices").objectAtIndex(3);
        ASSERT_EQ(unnamed.objectForKey("name"), Value("no identifier"));
        if (version < 74) {
            const std::string uuid = unnamed.objectForKey("uuid").asString().value_or("");
            ASSERT_FALSE(uuid.empty());
            EXPECT_FALSE(unnamed.objectForKey("auth2"));
            EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID(uuid), "pw-lost");
        } else {
            EXPECT_EQ(unnamed.objectForKey("auth2"), Value("pw-lost"));  // no identifier to keep it under
        }
        installHubConfiguration(MutableArray::make());
    }
}

// A record made in memory (not stored yet) still reads its own password; a stored device's kept
// one wins over a record that still carries an old one.
TEST_F(DeviceSecretsTest, APasswordIsReadFromTheKeychainFirst) {
    EXPECT_EQ(DeviceSecrets::passwordForDevice(deviceRecord("NEW", {{"auth2", "in-record"}})), "in-record");
    EXPECT_FALSE(DeviceSecrets::passwordForDevice(deviceRecord("NEW")));
    ASSERT_TRUE(DeviceSecrets::setPassword("NEW", "kept"));
    EXPECT_EQ(DeviceSecrets::passwordForDevice(deviceRecord("NEW", {{"auth2", "in-record"}})), "kept");
    EXPECT_EQ(DeviceSecrets::passwordForDevice(deviceRecord("NEW")), "kept");
    ASSERT_TRUE(DeviceSecrets::setPassword("NEW", ""));
    EXPECT_FALSE(DeviceSecrets::passwordForDeviceUUID("NEW"));
    EXPECT_FALSE(DeviceSecrets::setPassword("", "pw"));  // nothing to key it by
}

// The keychain cannot be written (a read-only disk): the document keeps what it could not move,
// and the next pass moves it once the disk is back.
TEST_F(DeviceSecretsTest, ASecretTheKeychainCannotTakeStaysInTheDocument) {
    RUN_WITH_OWN_MOUNTS();
    std::string whyNot;
    const auto disk = SmallDisk::mount(TovrinApplication::shared().settingsDirectory(), 256 * 1024, &whyNot);
    ASSERT_TRUE(disk) << whyNot;
    disk->setReadOnly(true);
    configuration.setCurrentTovrinData(Value(homeWithSecrets()));
    configuration.validateRoomsData();
    EXPECT_EQ(storedDevice("D-1").objectForKey("auth2"), Value("pw-one"));
    EXPECT_EQ(storedDevice("D-1").objectForKey("cookie"), Value("ck-one"));
    EXPECT_EQ(configuration.tovrinData().objectForKey("state").objectForKey("pms").objectForKey("PMS-1").objectForKey("d").objectForKey("AccessToken"),
              Value("mt-one"));
    EXPECT_EQ(configuration.tovrinData().objectForKey("state").objectForKey("token").objectForKey("D-1").objectForKey("atoken"), Value("at-one"));
    EXPECT_FALSE(DeviceSecrets::passwordForDeviceUUID("D-1"));

    disk->setReadOnly(false);
    configuration.validateRoomsData();
    EXPECT_FALSE(storedDevice("D-1").objectForKey("auth2"));
    EXPECT_FALSE(storedDevice("D-1").objectForKey("cookie"));
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("D-1"), "pw-one");
    EXPECT_EQ(DeviceSecrets::accessTokenForDeviceUUID("D-1"), Value("at-one"));
    EXPECT_EQ(DeviceSecrets::secretForDeviceUUID(DeviceSecrets::cookieService, "D-1"), "ck-one");
    EXPECT_EQ(DeviceSecrets::secretForDeviceUUID(DeviceSecrets::mediaServerTokenService, "PMS-1"), "mt-one");
}

// The keys the keychain holds are the ones the redaction names as kept there: each is a secret key
// (a copy without secrets never shows one), and only the exact spelling moves.
TEST_F(DeviceSecretsTest, TheStoredKeysAreTheKeychainKeysOfTheOneList) {
    for (const char* key : {DeviceSecrets::passwordKey, DeviceSecrets::mediaServerPasswordKey, DeviceSecrets::accessTokenKey,
                            DeviceSecrets::refreshTokenKey, DeviceSecrets::vendorTokenKey, DeviceSecrets::cookieKey,
                            DeviceSecrets::mediaServerTokenKey}) {
        EXPECT_TRUE(DeviceSecrets::isStoredKey(key)) << key;
        EXPECT_TRUE(isSecretKey(key)) << key;
    }
    for (const char* key : {"auth1", "pin", "hueUsername", "lasttoken", "atv4", "AUTH2", "accesstoken", "name"}) {
        EXPECT_FALSE(DeviceSecrets::isStoredKey(key)) << key;
    }
}

}  // namespace

namespace {

// Which homes the keychain completes, so that a missing keychain beside them is news.
TEST(DeviceSecretsHomes, AHomeExpectsTheKeychainWhenItHasPairedHandsetsOrMovedTokens) {
    const struct {
        const char* name;
        Value document;
        bool expects;
    } cases[] = {
        {"an empty home", Value(Dictionary::make()), false},
        {"rooms without secrets", Value(Dictionary::make({{"rooms", Array::make({Dictionary::make({{"uuid", "R-1"}})})}})), false},
        {"a paired handset", Value(Dictionary::make({{"remoteAccess", Dictionary::make({{"pairedDevices", Array::make({Dictionary::make({{"deviceId", "P"}})})}})}})), true},
        {"no paired handset", Value(Dictionary::make({{"remoteAccess", Dictionary::make({{"pairedDevices", Array::make()}})}})), false},
        {"a token entry whose tokens moved", Value(Dictionary::make({{"state", Dictionary::make({{"token", Dictionary::make({{"D-1", Dictionary::make({{"lasttoken", 5}})}})}})}})), true},
        {"a token entry that still holds its token",
         Value(Dictionary::make({{"state", Dictionary::make({{"token", Dictionary::make({{"D-1", Dictionary::make({{"atoken", "t"}})}})}})}})), false},
    };
    for (const auto& c : cases) EXPECT_EQ(DeviceSecrets::homeExpectsStore(c.document), c.expects) << c.name;
}

}  // namespace
