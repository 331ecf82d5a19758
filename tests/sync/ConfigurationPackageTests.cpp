// The configuration package, exported and activated, checked against python3's gzip and plistlib.

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "SyncTestSupport.h"
#include "config/DeviceSecrets.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/DataHelpers.h"
#include "foundation/SecretRedaction.h"
#include "listings/Favorites.h"
#include "platform/JSONSerialization.h"
#include "platform/PropertyListSerialization.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// The script has two modes: "build" turns a JSON spec into a package, "inspect" prints a package
// as JSON.
const std::string kTool = (fixturesDirectory() / "sync" / "package_tool.py").string();

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Seeds the settings folder with channels, user codes and one image of known content, so that a
// test can tell a replaced, a cleared and an untouched part of the home from each other.
class ConfigurationPackageTest : public SyncTest {
protected:
    // The home "H-1" that expectUnchanged() looks for is not set in this body, so it has to be in
    // place once SyncTest::SetUp() returns. The images folder is emptied first because the tests
    // compare its complete listing.
    void SetUp() override {
        SyncTest::SetUp();
        settings_ = TovrinApplication::shared().settingsDirectory();
        images_ = settings_ + "/images";
        fs::remove_all(images_);
        fs::create_directories(images_);
        writeFile(images_ + "/old.png", bytesOf("old image"));
        ASSERT_TRUE(Favorites::resetWithDictionary(channels_));
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(codes_));
        // Attached after the seeding, so that delegate_.calls holds only what the test itself
        // causes.
        TovrinApplication::shared().tovrinSync().setDelegate(&delegate_);
    }
    void TearDown() override {
        // The shared sync object outlives this fixture, while delegate_ is a member of it; the
        // pointer has to be taken back before the fixture is destroyed.
        TovrinApplication::shared().tovrinSync().setDelegate(nullptr);
        TovrinApplication::shared().syncUserCodes(Value());
        Favorites::reset();
        fs::remove_all(images_);
        SyncTest::TearDown();
    }

    // A package python3 makes from a JSON spec ("bytes:" strings become data).
    Bytes pythonPackage(const std::string& spec) {
        // Both files lie one level above the settings folder, apart from what the tests list and
        // compare. Each call overwrites them, so a package has to be read back before the next one
        // is built.
        const std::string specPath = settings_ + "/../spec.json";
        const std::string packagePath = settings_ + "/../package.gz";
        writeText(specPath, spec);
        const auto result = NetworkNamespace::run({"/usr/bin/python3", kTool, "build", specPath, packagePath});
        // ASSERT cannot be used in a function that returns a value, so a failed build is recorded
        // with the script's output and the read below still runs.
        EXPECT_EQ(result.status, 0) << result.output;
        return readFile(packagePath);
    }

    // Gives a bad payload a good gzip layer, so that the refusal has to come from what is inside
    // it.
    static Bytes gzipped(const Bytes& bytes) { return compressGZip(bytes).value(); }

    // What must not change when a package is refused.
    void expectUnchanged() {
        // The home is checked in memory, the channels, codes and images on disk: a refusal that
        // came after one of them had been written would show in that part.
        EXPECT_EQ(TovrinConfiguration::shared().tovrinData().stringForKey("home"), "H-1");
        EXPECT_EQ(TovrinConfiguration::propertyListForPathAndFile(settings_ + "/TovrinChannels.plist"), Value(channels_));
        EXPECT_EQ(TovrinConfiguration::propertyListForPathAndFile(settings_ + "/TovrinCodes.plist"), Value(codes_));
        EXPECT_EQ(entriesStartingWith(images_, ""), std::vector<std::string>{"old.png"});
        EXPECT_EQ(readText(images_ + "/old.png"), "old image");
        // The dot in the prefix matters: the live folder "images" does not match it, while a
        // sibling such as "images.new" would.
        EXPECT_EQ(entriesStartingWith(settings_, "images."), std::vector<std::string>{}) << "a staging folder was left behind";
        // The recorded calls are not cleared between the cases of a loop, so one wrong switch also
        // fails the cases that follow it. The first failure is the one to look at.
        EXPECT_TRUE(delegate_.calls.empty()) << "the configuration was switched";
    }

    std::string settings_;
    std::string images_;
    Dictionary channels_ = Dictionary::make({{"favorites", Array::make({"BBC One", "Arte"})}});
    Array codes_ = Array::make({Dictionary::make({{"codesetuuid", "C-1"}, {"commands", Dictionary::make({{"POWER", "0000 006D"}})}})});
    RecordingSyncDelegate delegate_;
};

TEST_F(ConfigurationPackageTest, ExportReadsBackThroughPythonGzipAndPlistlib) {
    // A byte above 0x7F and a zero byte show that images travel as data: handling them as text
    // could cut the content at the zero or alter the 0x89.
    writeFile(images_ + "/tv.png", Bytes{0x89, 'P', 'N', 'G', 0, 1, 2});
    const std::string packagePath = settings_ + "/../exported.gz";
    for (bool withImages : {true, false}) {
        SCOPED_TRACE(withImages ? "with images" : "without images");
        const std::optional<Bytes> package = TovrinSync::configurationData(withImages);
        ASSERT_TRUE(package);
        writeFile(packagePath, *package);
        const auto result = NetworkNamespace::run({"/usr/bin/python3", kTool, "inspect", packagePath});
        ASSERT_EQ(result.status, 0) << result.output;
        const Value read = JSONSerialization::JSONObjectWithData(bytesOf(result.output));
        ASSERT_TRUE(read.isDictionary()) << result.output;
        EXPECT_EQ(read.objectForKey("config").objectForKey("home"), Value("H-1"));
        EXPECT_EQ(read.objectForKey("config").objectForKey("rooms").objectAtIndex(0).objectForKey("uuid"), Value("R-1"));
        EXPECT_EQ(read.objectForKey("channels"), Value(channels_));
        EXPECT_EQ(read.objectForKey("codes"), Value(codes_));
        if (withImages) {
            // JSON has no type for data, so the script prints each image as "bytes:" and its
            // base64 text. The listing has to hold both the seeded image and the one added above.
            EXPECT_EQ(read.objectForKey("images"),
                      Value(Dictionary::make({{"old.png", "bytes:" + base64String(bytesOf("old image"))},
                                              {"tv.png", "bytes:" + base64String(Bytes{0x89, 'P', 'N', 'G', 0, 1, 2})}})));
        } else {
            EXPECT_FALSE(read.objectForKey("images"));
        }
    }
}

TEST_F(ConfigurationPackageTest, APythonPackageBecomesTheHome) {
    // The image's base64 text AAECAw== stands for the bytes 0, 1, 2, 3, which the check of new.png
    // below expects on disk.
    const Bytes package = pythonPackage(R"({
        "config": {"version": 74, "home": "H-9", "sync": 30, "rooms": [{"uuid": "R-9", "name": "Den"}]},
        "channels": {"favorites": ["NDR"]},
        "codes": [{"codesetuuid": "C-9"}],
        "images": {"new.png": "bytes:AAECAw=="}
    })");
    // Set beforehand so that the check at the end proves the activation turned it off; without
    // this line a flag that was already false would pass too.
    TovrinApplication::shared().tovrinSync().setAnyHome(true);
    // The second argument asks for an empty home to be refused. This one has a room, so it must
    // pass even so.
    ASSERT_TRUE(TovrinSync::activateConfigurationData(package, true));
    const Dictionary document = TovrinConfiguration::shared().tovrinData();
    EXPECT_EQ(document.stringForKey("home"), "H-9");
    EXPECT_EQ(TovrinConfiguration::shared().roomsArray().objectAtIndex(0).objectForKey("uuid"), Value("R-9"));
    EXPECT_EQ(TovrinConfiguration::propertyListForPathAndFile(settings_ + "/TovrinChannels.plist"),
              Value(Dictionary::make({{"favorites", Array::make({"NDR"})}})));
    EXPECT_EQ(TovrinConfiguration::propertyListForPathAndFile(settings_ + "/TovrinCodes.plist"),
              Value(Array::make({Dictionary::make({{"codesetuuid", "C-9"}})})));
    // The whole folder is replaced: images the package does not hold are gone.
    EXPECT_EQ(entriesStartingWith(images_, ""), std::vector<std::string>{"new.png"});
    // The listing above proves only the name; this proves that the "bytes:" text was decoded and
    // not stored as it stands.
    EXPECT_EQ(readFile(images_ + "/new.png"), (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(entriesStartingWith(settings_, "images."), std::vector<std::string>{});
    // Exactly one call is expected: a second switch, or any other kind of call, would make the
    // list differ.
    EXPECT_EQ(delegate_.kinds(), std::vector<std::string>{"switchedConfiguration"});
    EXPECT_FALSE(TovrinApplication::shared().tovrinSync().anyHome());
}

TEST_F(ConfigurationPackageTest, WhatThePackageLacksIsClearedExceptTheImages) {
    LogCapture log;
    // The channels are present but empty, while the codes and images are missing altogether. The
    // three take different paths below.
    const Bytes package = pythonPackage(R"({"config": {"home": "H-9", "rooms": [{"uuid": "R-9"}]}, "channels": {}})");
    ASSERT_TRUE(TovrinSync::activateConfigurationData(package, false));
    // An empty channels dictionary is only logged as suspicious. It is still taken: the file
    // afterwards holds an empty dictionary in place of the seeded favorites.
    EXPECT_TRUE(log.logged("activateConfiguration: suspicious incoming favorites: {\n}")) << log.text();
    EXPECT_EQ(TovrinConfiguration::propertyListForPathAndFile(settings_ + "/TovrinChannels.plist"), Value(Dictionary::make()));
    // Missing codes remove the file itself, so no old code sets survive from the previous home.
    EXPECT_FALSE(fs::exists(settings_ + "/TovrinCodes.plist"));
    // Missing images are the exception: a package exported without them must not cost the home the
    // images it has.
    EXPECT_EQ(entriesStartingWith(images_, ""), std::vector<std::string>{"old.png"});

    // Now the channels key is missing too, and the file goes, where the empty dictionary above
    // left a file behind. The empty room list is accepted because the second argument is false.
    ASSERT_TRUE(TovrinSync::activateConfigurationData(pythonPackage(R"({"config": {"home": "H-9", "rooms": []}})"), false));
    EXPECT_FALSE(fs::exists(settings_ + "/TovrinChannels.plist"));
}

TEST_F(ConfigurationPackageTest, UnchangedUserCodesAreNotWrittenAgain) {
    const auto before = fs::last_write_time(settings_ + "/TovrinCodes.plist");
    // Moved back an hour, so that a rewrite shows even if it fell within the file system's time
    // resolution of the seeding.
    fs::last_write_time(settings_ + "/TovrinCodes.plist", before - std::chrono::hours(1));
    // Read back rather than computed, since the file system may store the time more coarsely than
    // it was given.
    const auto aged = fs::last_write_time(settings_ + "/TovrinCodes.plist");
    // The codes equal the seeded ones. The package goes to activateConfiguration() as a
    // dictionary, so neither gzip nor property list decoding takes part.
    MutableDictionary package = MutableDictionary::make({{"config", Dictionary::make({{"home", "H-1"}, {"rooms", Array::make()}})},
                                                         {"codes", codes_}});
    ASSERT_TRUE(TovrinSync::activateConfiguration(package.copy(), false));
    EXPECT_EQ(fs::last_write_time(settings_ + "/TovrinCodes.plist"), aged);
}

struct RefusedPackage {
    const char* name;
    std::string spec;  // built by python; empty: use `bytes`
    Bytes bytes;
};

TEST_F(ConfigurationPackageTest, UndecodableOrUnsafePackagesAreRefusedAndChangeNothing) {
    // A valid property list whose top level is an array: it decodes, but cannot hold the "config"
    // key.
    const Bytes plistArray = PropertyListSerialization::dataWithPropertyList(Array::make({"config"}), PropertyListFormat::Binary).value();
    // Linux limits a file name to 255 bytes, so 300 characters are refused when the file is
    // created and not by a check of the name's characters.
    const std::string longName(300, 'n');
    // The first four cases fail as packages, the next two on "config", the rest on "images". Those
    // last ones carry a good home with one room, which leaves the images as the only reason to
    // refuse. The final case also holds a writable "ok.png": even if that one is written first,
    // nothing of it may reach the live folder.
    const RefusedPackage cases[] = {
        {"not gzip", "", bytesOf("plain text")},
        {"empty", "", Bytes()},
        {"gzip of text", "", gzipped(bytesOf("not a property list"))},
        {"gzip of an array", "", gzipped(plistArray)},
        {"no config", R"({"channels": {"favorites": []}})", {}},
        {"config not a dictionary", R"({"config": ["rooms"]})", {}},
        {"images not a dictionary", R"({"config": {"home": "H-9", "rooms": [{"uuid": "R-9"}]}, "images": ["a.png"]})", {}},
        {"parent folder", R"({"config": {"home": "H-9", "rooms": [{"uuid": "R-9"}]}, "images": {"../escaped.png": "bytes:AA=="}})", {}},
        {"sub folder", R"({"config": {"home": "H-9", "rooms": [{"uuid": "R-9"}]}, "images": {"a/b.png": "bytes:AA=="}})", {}},
        {"dot dot", R"({"config": {"home": "H-9", "rooms": [{"uuid": "R-9"}]}, "images": {"..": "bytes:AA=="}})", {}},
        {"empty name", R"({"config": {"home": "H-9", "rooms": [{"uuid": "R-9"}]}, "images": {"": "bytes:AA=="}})", {}},
        {"NUL in name", R"({"config": {"home": "H-9", "rooms": [{"uuid": "R-9"}]}, "images": {"a\u0000.png": "bytes:AA=="}})", {}},
        // The file system refuses a name this long: the images cannot all be written.
        {"image not writable", R"({"config": {"home": "H-9", "rooms": [{"uuid": "R-9"}]}, "images": {"ok.png": "bytes:AA==", ")" +
                                   longName + R"(": "bytes:AA=="}})",
         {}},
    };
    for (const RefusedPackage& refused : cases) {
        SCOPED_TRACE(refused.name);
        // The case "empty" has neither a spec nor bytes, so it takes the left branch and passes a
        // package of zero length.
        const Bytes package = refused.spec.empty() ? refused.bytes : pythonPackage(refused.spec);
        // The second argument is false, so no case can be refused merely for having no rooms.
        EXPECT_FALSE(TovrinSync::activateConfigurationData(package, false));
        expectUnchanged();
        // Seen from the images folder, "../escaped.png" is this path in the settings folder, which
        // expectUnchanged() does not look at.
        EXPECT_FALSE(fs::exists(settings_ + "/escaped.png"));
    }
}

TEST_F(ConfigurationPackageTest, AnEmptyHomeIsRefusedOnlyWhenAsked) {
    // What makes a home empty here is its room list: it has an identifier, and the package even
    // brings an image. Both calls below use this same spec, so only the flag can explain the
    // different outcome.
    const std::string spec = R"({"config": {"home": "H-9", "rooms": []}, "images": {"new.png": "bytes:AA=="}})";
    LogCapture log;
    EXPECT_FALSE(TovrinSync::activateConfigurationData(pythonPackage(spec), true));
    EXPECT_TRUE(log.logged("activateConfiguration: rejecting empty config")) << log.text();
    expectUnchanged();
    EXPECT_TRUE(TovrinSync::activateConfigurationData(pythonPackage(spec), false));
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().stringForKey("home"), "H-9");
}

// --- A home from a sender without a login ---

// The loaded home: a receiver with a login (the password in the keychain), a Hue bridge, the home's
// Hue user, an empty second room, and the hub's remote access with a paired handset.
MutableDictionary loadedHomeWithSecrets() {
    // Three secrets of different kinds: "auth1" and "pin" are read back from the device record,
    // "auth2" from the keychain. Address, port, method, code set and type are all filled in, so
    // that each can be changed on its own.
    const Value receiver(Dictionary::make({{"uuid", "D-AVR"}, {"name", "Receiver"}, {"address", "10.0.0.5"}, {"port", 23}, {"method", "lineio-crlf"},
                                           {"codesetuuid", "AVR-CS"}, {"type", 16}, {"auth1", "user-1"}, {"pin", "4711"}, {"auth2", "pass-1"}}));
    const Value bridge(Dictionary::make({{"uuid", "D-HUE"}, {"name", "Bridge"}, {"address", "10.0.0.6"}, {"method", "http"}, {"codesetuuid", kCodeSetHue}}));
    // The edits address the rooms by position: R-1 is the living room at index 0, with the
    // receiver at 0 and the bridge at 1, and R-2 is the den at index 1. Reordering them here would
    // make the cases change the wrong record.
    return MutableDictionary::make({{"version", 74}, {"home", "H-1"}, {"sync", 10}, {"hueUsername", "hue-user-1"},
                                    {"rooms", Array::make({Dictionary::make({{"uuid", "R-1"}, {"devices", Array::make({receiver, bridge})}}),
                                                           Dictionary::make({{"uuid", "R-2"}, {"devices", Array::make()}})})},
                                    {"remoteAccess", Dictionary::make({{"enabled", true}, {"agent", Dictionary::make({{"agent", "HUB-1"}})},
                                                                       {"pairedDevices", Array::make({Dictionary::make({{"deviceId", "P-1"}})})}})}});
}

// The loaded home as a client without a login fetched it, with `edit` applied to a device record.
Dictionary postedCopy(const std::function<void(MutableArray& living, MutableArray& den)>& edit) {
    // The copy has to be deep and mutable: the edits work on arrays two levels down, and the
    // loaded document must stay as it is for the activation to compare with.
    MutableDictionary copy = *withoutSecrets(Value(TovrinConfiguration::shared().tovrinData())).deepMutableCopy().asMutableDictionary();
    MutableArray rooms = *copy.objectForKey("rooms").asMutableArray();
    // These handles refer to the arrays inside the copy, which is why nothing is written back
    // after the edit.
    MutableArray living = *rooms.objectAtIndex(0).objectForKey("devices").asMutableArray();
    MutableArray den = *rooms.objectAtIndex(1).objectForKey("devices").asMutableArray();
    edit(living, den);
    return copy.copy();
}

// One record of `devices`, changed (a nil value removes the key).
void change(MutableArray& devices, std::size_t index, std::initializer_list<std::pair<std::string_view, Value>> entries) {
    // Works on a copy of the record and puts it back in its place. One record may sit in two
    // arrays, as in the case of a second record of the same uuid; changing it in place would move
    // both.
    MutableDictionary record = *devices.objectAtIndex(index).mutableCopy().asMutableDictionary();
    for (const auto& [key, value] : entries) record.setObject(value, key);
    devices.replaceObjectAtIndex(index, record);
}

// Activates edited copies of a home full of secrets as different senders, then looks at what is
// left in the document and in the keychain.
class SenderWithoutLoginTest : public ConfigurationPackageTest {
protected:
    // Run anew for each case, because an activation may have removed the password and cookie or
    // stored another login.
    void load() {
        MutableDictionary home = loadedHomeWithSecrets();
        TovrinConfiguration::shared().updateTovrinData(Value(home));
        TovrinConfiguration::shared().validateRoomsData();  // the password goes to the keychain
        // Without this, a password that never reached the keychain would look like one the
        // activation had removed. A failing ASSERT leaves only load(), not the test that called
        // it.
        ASSERT_EQ(DeviceSecrets::passwordForDeviceUUID("D-AVR"), "pass-1");
        // The cookie is no part of the home's document, so it is put into the keychain directly.
        DeviceSecrets::setSecret(DeviceSecrets::cookieService, "ck-1", "D-AVR");
    }
    // The package holds nothing but the home, and an empty one would not be refused, so the sender
    // is the only thing that varies.
    static bool activate(const Dictionary& posted, bool senderWithoutLogin) {
        return TovrinSync::activateConfiguration(Dictionary::make({{"config", posted}}), false,
                                                 senderWithoutLogin ? TovrinSync::HomeSender::handsetWithoutLogin
                                                                    : TovrinSync::HomeSender::handsetWithLogin);
    }
    // Searches all rooms, since some cases move the record to the den. With two records of the
    // uuid the first room's wins: for the second record added to the den, that is the living
    // room's, whose address never changed.
    static Value receiver() {
        for (const Value& room : TovrinConfiguration::shared().roomsArray()) {
            // A room without a device list counts as one with no devices.
            for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make())) {
                if (device.objectForKey("uuid") == Value("D-AVR")) return device;
            }
        }
        return Value();
    }
};

// A device record a sender without a login sends elsewhere (another address, port, method, code set
// or type, or a record of its uuid in another room) keeps no secret it did not bring: none of the
// home's file is put back, and the keychain's items of that device are gone. One it did not move
// keeps them all. The home's Hue user stays only while no Hue bridge moved.
TEST_F(SenderWithoutLoginTest, ADeviceMovedKeepsOnlyTheSecretsItBrings) {
    // The expectations follow from the edit: a new name is no move, while a new address, port,
    // method, code set or type is. The port given as the text "23" counts as a move although the
    // loaded number is 23, so values are compared with their type.
    const struct {
        const char* name;
        std::function<void(MutableArray& living, MutableArray& den)> edit;
        std::optional<std::string> user;      // the receiver's "auth1" after the activation
        std::optional<std::string> password;  // its password in the keychain
        bool hueUser;                         // whether the home keeps its Hue user
    } cases[] = {
        {"nothing moved (a name changed)", [](MutableArray& living, MutableArray&) { change(living, 0, {{"name", Value("Amp")}}); }, "user-1", "pass-1",
         true},
        {"another address", [](MutableArray& living, MutableArray&) { change(living, 0, {{"address", Value("10.0.0.99")}}); }, std::nullopt,
         std::nullopt, true},
        {"another port", [](MutableArray& living, MutableArray&) { change(living, 0, {{"port", Value(2323)}}); }, std::nullopt, std::nullopt, true},
        {"the port as text", [](MutableArray& living, MutableArray&) { change(living, 0, {{"port", Value("23")}}); }, std::nullopt, std::nullopt, true},
        {"another method", [](MutableArray& living, MutableArray&) { change(living, 0, {{"method", Value("http")}}); }, std::nullopt, std::nullopt,
         true},
        {"another code set", [](MutableArray& living, MutableArray&) { change(living, 0, {{"codesetuuid", Value("OTHER-CS")}}); }, std::nullopt,
         std::nullopt, true},
        {"another type", [](MutableArray& living, MutableArray&) { change(living, 0, {{"type", Value(5)}}); }, std::nullopt, std::nullopt, true},
        {"its uuid in another room",
         [](MutableArray& living, MutableArray& den) {
             // Changed before it is added to the den, so the record arrives there already with the
             // new address and is then removed from its old room.
             change(living, 0, {{"address", Value("10.0.0.99")}});
             den.addObject(living.objectAtIndex(0));
             living.removeObjectAtIndex(0);
         },
         std::nullopt, std::nullopt, true},
        {"a second record of its uuid elsewhere",
         [](MutableArray& living, MutableArray& den) {
             // The living room's record stays exactly as loaded. It must lose its secrets all the
             // same, because they are kept by uuid and the den's record with the same uuid points
             // to another address.
             den.addObject(living.objectAtIndex(0));
             change(den, 0, {{"address", Value("10.0.0.99")}});
         },
         std::nullopt, std::nullopt, true},
        {"moved with a login of its own",
         [](MutableArray& living, MutableArray&) {
             // The new login is taken, but the old "pin" and cookie must still go: bringing some
             // secrets does not earn back the others.
             change(living, 0, {{"address", Value("10.0.0.99")}, {"auth1", Value("user-2")}, {"auth2", Value("pass-2")}});
         },
         "user-2", "pass-2", true},
        {"the Hue bridge moved", [](MutableArray& living, MutableArray&) { change(living, 1, {{"address", Value("10.0.0.99")}}); }, "user-1",
         "pass-1", false},
        {"a new Hue bridge",
         [](MutableArray&, MutableArray& den) {
             // The record has no name or method; its code set is enough to make it a Hue bridge.
             // Its address is not one the loaded home had, so the home's Hue user goes, while the
             // receiver keeps its login.
             den.addObject(Dictionary::make({{"uuid", "D-HUE-2"}, {"address", "10.0.0.99"}, {"codesetuuid", kCodeSetHue}}));
         },
         "user-1", "pass-1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load();
        // Every case is accepted: a moved device costs its secrets, not the whole activation.
        ASSERT_TRUE(activate(postedCopy(c.edit), true));
        // What it did not bring: what stays where nothing moved, gone where it did.
        const bool kept = c.user == std::optional<std::string>("user-1");
        // For "user-2" the flag above is false, so in that case a login is expected here while the
        // pin and the cookie are expected to be gone.
        EXPECT_EQ(receiver().objectForKey("auth1").asString(), c.user);
        EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("D-AVR"), c.password);
        EXPECT_EQ(receiver().objectForKey("pin").asString(), kept ? std::optional<std::string>("4711") : std::nullopt);
        EXPECT_EQ(DeviceSecrets::secretForDeviceUUID(DeviceSecrets::cookieService, "D-AVR"), kept ? std::optional<std::string>("ck-1") : std::nullopt);
        // Independent of the receiver: moving the receiver leaves the Hue user in place, and
        // moving the bridge leaves the receiver's login.
        EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("hueUsername").asString(),
                  c.hueUser ? std::optional<std::string>("hue-user-1") : std::nullopt);
    }
}

// A sender with a login was shown every secret: what it moves keeps its keychain items, and its
// home's Hue user is its own to send or drop.
TEST_F(SenderWithoutLoginTest, ASenderWithALoginMovesADeviceWithItsSecrets) {
    load();
    // Taken without withoutSecrets(), unlike postedCopy(), so the user name, pin and Hue user
    // travel with the posted home.
    MutableDictionary posted = *Value(TovrinConfiguration::shared().tovrinData()).deepMutableCopy().asMutableDictionary();
    MutableArray living = *posted.objectForKey("rooms").objectAtIndex(0).objectForKey("devices").asMutableArray();
    // The receiver and the bridge both move, the same two edits that cost a sender without a login
    // the receiver's secrets and the Hue user.
    change(living, 0, {{"address", Value("10.0.0.99")}});
    change(living, 1, {{"address", Value("10.0.0.98")}});
    ASSERT_TRUE(activate(posted.copy(), false));
    EXPECT_EQ(receiver().objectForKey("auth1"), Value("user-1"));
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("D-AVR"), "pass-1");
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("hueUsername"), Value("hue-user-1"));
}

// The hub's remote access (its record and its paired handsets) is not a sender's without a login to
// change: whatever its copy holds there, or lacks, the loaded one stays. With a login the rest of it
// is taken, but not the paired handsets; the hub's own packages (an import) are taken whole.
TEST_F(SenderWithoutLoginTest, RemoteAccessStaysAsItIsWithoutALogin) {
    const struct {
        const char* name;
        Value remoteAccess;  // nil: the copy has none
    } cases[] = {
        {"no paired handsets", Value(Dictionary::make({{"enabled", true}, {"agent", Dictionary::make({{"agent", "HUB-1"}})}, {"pairedDevices", Array::make()}}))},
        {"another handset and hub", Value(Dictionary::make({{"agent", Dictionary::make({{"agent", "HUB-X"}})},
                                                            {"pairedDevices", Array::make({Dictionary::make({{"deviceId", "P-X"}})})}}))},
        {"none at all", Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        load();
        // Read before any activation; the checks after the first two compare with this value.
        const Value loaded = TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess");
        MutableDictionary posted = *Value(TovrinConfiguration::shared().tovrinData()).deepMutableCopy().asMutableDictionary();
        // For the case "none at all" the nil value removes the key, so the posted home has no
        // remote access whatever.
        posted.setObject(c.remoteAccess, "remoteAccess");
        ASSERT_TRUE(activate(posted.copy(), true));
        EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess"), loaded);
        // The same copy again, now with a login. The activation before it left the remote access
        // as loaded, so "loaded" still describes the state this one starts from.
        ASSERT_TRUE(activate(posted.copy(), false));
        const Value taken = TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess");
        // The record is replaced and not merged: the second case brings no "enabled", so the
        // loaded true must be gone. With nil posted, both sides of these two checks are nil.
        EXPECT_EQ(taken.objectForKey("agent"), c.remoteAccess.objectForKey("agent"));
        EXPECT_EQ(taken.objectForKey("enabled"), c.remoteAccess.objectForKey("enabled"));
        // Holds even where nothing was posted: for "none at all" the paired handset P-1 is what
        // remains of the loaded record.
        EXPECT_EQ(taken.objectForKey("pairedDevices"), loaded.objectForKey("pairedDevices"));
        // Comes last because it overwrites the paired handsets too, down to removing the record
        // for nil; load() restores them for the next case.
        ASSERT_TRUE(TovrinSync::activateConfiguration(Dictionary::make({{"config", posted.copy()}}), false, TovrinSync::HomeSender::hub));
        EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("remoteAccess"), c.remoteAccess);
    }
}

}  // namespace
