// The local store of homes under "Configs": saving, loading, copying restored homes, the manifest.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinConfigStore.h"
#include "foundation/DataHelpers.h"
#include "platform/JSONSerialization.h"
#include "platform/PropertyListSerialization.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/FakeConfigHomesHost.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// The tests here call TovrinConfigStore's static functions and then check the outcome on disk,
// through the store's own readers, or both. The state they share is not held in an object: it is
// the folder under configsDirectory(), the installed configuration and the user defaults, so the
// fixture resets the folder and the configuration before each test. Saving writes one folder per
// home, while listing a home in the manifest is a separate call, so a test that needs a home both
// stored and listed makes both calls. Most store calls return an optional error, so ASSERT_FALSE
// on one means the step worked.
constexpr const char* kHomeA = "0A1B2C3D-0000-4000-8000-00000000000A";
constexpr const char* kHomeB = "0A1B2C3D-0000-4000-8000-00000000000B";
// The home that SetUp installs as the current configuration. It differs from A and B so that a
// result about the loaded home cannot be confused with one about a stored home.
constexpr const char* kLoadedHome = "0A1B2C3D-0000-4000-8000-0000000000FF";

class ConfigStore : public ::testing::Test {
protected:
    // Clears before the test as well as after it, because a run that ended before TearDown would
    // leave homes and a manifest behind. The configuration is installed again each time, so a
    // setting changed by one test does not come from the same configuration object in the next.
    void SetUp() override {
        fs::remove_all(TovrinConfigStore::configsDirectory());
        fs::remove_all(settingsImages());
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make()}})}),
                                {{"home", kLoadedHome}, {"homeName", "Loaded"}});
    }
    void TearDown() override { fs::remove_all(TovrinConfigStore::configsDirectory()); }

    static fs::path home(const std::string& uuid) { return fs::path(TovrinConfigStore::configsDirectory()) / uuid; }
    static fs::path settingsImages() { return fs::path(TovrinApplication::shared().settingsDirectory()) / "images"; }
    // Builds the three parts that a save splits into separate property lists. Only the home name
    // varies, so a name read back tells which save a file came from, while equal channels and
    // codes let a test compare whole packages.
    static Dictionary package(const std::string& name) {
        return Dictionary::make({{"config", Dictionary::make({{"homeName", name}, {"rooms", Array::make({Dictionary::make({{"uuid", "R-9"}})})}})},
                                 {"channels", Dictionary::make({{"c", 1}})},
                                 {"codes", Array::make({"code"})}});
    }
    // Writes a source picture outside the store and returns its path, since a save takes paths and
    // stores each picture under the path's last component. The same name used twice overwrites the
    // earlier source file.
    static std::string image(const std::string& name, const std::string& content) {
        const fs::path path = tempPath("source-images") / name;
        fs::create_directories(path.parent_path());
        writeText(path, content);
        return path.string();
    }

    // Google Test builds a new fixture for each test, so this exists before SetUp runs and lasts
    // until after TearDown.
    FakeConfigHomesHost host;
};

// Saves one home without pictures and one with a picture, so the two folders show that "images" is
// created on demand and not as part of every home.
TEST_F(ConfigStore, FirstSaveMakesTheHomeAndImagesOnlyWhenGiven) {
    ASSERT_FALSE(TovrinConfigStore::saveConfigWithUUID(kHomeA, package("A"), {}));
    EXPECT_TRUE(fs::is_regular_file(home(kHomeA) / "Tovrin.plist"));
    EXPECT_FALSE(fs::exists(home(kHomeA) / "images"));

    ASSERT_FALSE(TovrinConfigStore::saveConfigWithUUID(kHomeB, package("B"), {image("tv.png", "png")}));
    EXPECT_EQ(readText(home(kHomeB) / "images" / "tv.png"), "png");

    const std::optional<Dictionary> loaded = TovrinConfigStore::localConfigDictionaryForConfigUUID(kHomeB);
    ASSERT_TRUE(loaded);
    // Comparing the whole dictionary also shows that loading adds no key of its own, for example
    // none for the stored picture.
    EXPECT_EQ(*loaded, package("B"));
    // Written as XML property lists.
    EXPECT_EQ(readText(home(kHomeB) / "TovrinCodes.plist").rfind("<?xml", 0), 0u);
}

TEST_F(ConfigStore, IdentifiersThatAreNotCanonicalUUIDsNameNoFolder) {
    // Each entry fails in its own way: one climbs out of the folder, one starts with a valid UUID
    // but ends in "/..", which would resolve to the Configs folder itself, and one has the right
    // length of 36 with underscores where the hyphens belong.
    for (const std::string uuid : {"../escape", "H-1", "", "0A1B2C3D-0000-4000-8000-00000000000A/..", "0A1B2C3D_0000_4000_8000_00000000000A"}) {
        SCOPED_TRACE(uuid);
        EXPECT_FALSE(TovrinConfigStore::configDirectoryForConfigUUID(uuid));
        const std::optional<Error> error = TovrinConfigStore::saveConfigWithUUID(uuid, package("X"), {});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "TovrinConfigManager");
        EXPECT_EQ(error->code, 1);
        // Deleting has to refuse too. If the UUID followed by "/.." were accepted, the path to
        // remove would be the folder that holds every home.
        EXPECT_TRUE(TovrinConfigStore::deleteLocalConfigWithConfigUUID(uuid));
        EXPECT_TRUE(TovrinConfigStore::updateLocalConfigManifestWithConfigUUID(uuid));
        EXPECT_FALSE(TovrinConfigStore::localConfigDictionaryForConfigUUID(uuid));
    }
    // "Configs/../escape" would land beside Configs, so that is where a folder made by mistake
    // would show up.
    EXPECT_FALSE(fs::exists(fs::path(TovrinConfigStore::configsDirectory()).parent_path() / "escape"));
    // Lower case hexadecimal digits still count as canonical, so the check is on the form and not
    // on the letter case.
    EXPECT_TRUE(TovrinConfigStore::configDirectoryForConfigUUID("0a1b2c3d-0000-4000-8000-00000000000a"));
}

TEST_F(ConfigStore, ImageNamesArePlainFileNames) {
    // The second path has ".." as its last component. Used as a picture name, it would point from
    // "images" back to the home's own folder.
    const std::optional<Error> error = TovrinConfigStore::saveConfigWithUUID(kHomeA, package("A"), {image("ok.png", "ok"), tempPath("source-images").string() + "/.."});
    ASSERT_TRUE(error);  // the bad name is reported, the good one kept
    EXPECT_EQ(readText(home(kHomeA) / "images" / "ok.png"), "ok");
    // Counting the entries shows that the refused picture was not stored under some other name.
    EXPECT_EQ(std::distance(fs::directory_iterator(home(kHomeA) / "images"), fs::directory_iterator()), 1);
}

// Separates two outcomes that both log a failed part: a part absent from the package still lets
// the save succeed, while a part that cannot be written makes the save return an error.
TEST_F(ConfigStore, AbsentPartKeepsTheOlderFileAndAFailedWriteIsReported) {
    ASSERT_FALSE(TovrinConfigStore::saveConfigWithUUID(kHomeA, package("A"), {}));
    LogCapture log;
    // Holds a new config and an empty codes list but no "channels" key. The codes part is present
    // though empty, so channels is the only part missing.
    Dictionary withoutChannels = Dictionary::make({{"config", package("A2").objectForKey("config")}, {"codes", Array::make()}});
    EXPECT_FALSE(TovrinConfigStore::saveConfigWithUUID(kHomeA, withoutChannels, {}));
    EXPECT_TRUE(log.logged("TovrinCloud: saveConfigWithUUID | Failed to write channels"));
    // The value 1 comes from the first save, as the second had no channels to write.
    EXPECT_EQ(TovrinConfigStore::localConfigDictionaryForConfigUUID(kHomeA)->objectForKey("channels"), Value(Dictionary::make({{"c", 1}})));

    // A folder in the way of "TovrinCodes.plist": the write fails and the save says so.
    fs::remove(home(kHomeA) / "TovrinCodes.plist");
    // The inner folder keeps "TovrinCodes.plist" from being empty, so a plain remove could not
    // clear it out of the way.
    fs::create_directories(home(kHomeA) / "TovrinCodes.plist" / "in-the-way");
    const std::optional<Error> error = TovrinConfigStore::saveConfigWithUUID(kHomeA, package("A3"), {});
    ASSERT_TRUE(error);
    EXPECT_TRUE(log.logged("TovrinCloud: saveConfigWithUUID | Failed to write codes"));
    // The other parts were still written.
    EXPECT_EQ(TovrinConfigStore::localConfigDictionaryForConfigUUID(kHomeA), std::nullopt);
    // Read straight from the file because the loader returns nothing for this home while the codes
    // path is a folder. "A3" shows that the config part reached the disk although the save
    // reported an error.
    EXPECT_EQ(readPropertyList(home(kHomeA) / "Tovrin.plist").stringForKey("homeName"), std::optional<std::string>("A3"));
}

// A part whose file is gone only loses its key in the result, but a part that is there and cannot
// be parsed makes the whole load return nothing. Callers can thus tell an incomplete home from a
// damaged one.
TEST_F(ConfigStore, LoadingLeavesOutMissingPartsAndRefusesCorruptOnes) {
    ASSERT_FALSE(TovrinConfigStore::saveConfigWithUUID(kHomeA, package("A"), {}));
    fs::remove(home(kHomeA) / "TovrinCodes.plist");
    const std::optional<Dictionary> loaded = TovrinConfigStore::localConfigDictionaryForConfigUUID(kHomeA);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->objectForKey("codes"));
    EXPECT_TRUE(loaded->objectForKey("channels"));

    LogCapture log;
    // Only the config file is damaged and the channels file is still good, so the empty result
    // shows that no partial dictionary is handed out.
    writeText(home(kHomeA) / "Tovrin.plist", "not a property list");
    EXPECT_FALSE(TovrinConfigStore::localConfigDictionaryForConfigUUID(kHomeA));
    EXPECT_TRUE(log.logged("TovrinCloud: localConfigDictionaryForConfigUUID | Encountered one or more errors loading config from " +
                           home(kHomeA).string()));
}

// Covers the overload that takes a source folder in place of a dictionary. The source goes through
// three states, absent, a regular file, then a folder, and the first two must be refused with
// different codes.
TEST_F(ConfigStore, CopyingARestoredHome) {
    const fs::path source = tempPath("restored");
    fs::remove_all(source);
    const std::optional<Error> missing = TovrinConfigStore::saveConfigWithUUID(kHomeA, source.string());
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code, 4);
    EXPECT_EQ(missing->description, "File not found");

    writeText(source, "a file");
    const std::optional<Error> file = TovrinConfigStore::saveConfigWithUUID(kHomeA, source.string());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->code, 259);
    EXPECT_EQ(file->description, "Expected directory");
    // The regular file has to go first, since a folder cannot be created at a path that a file
    // occupies.
    fs::remove(source);

    // An older copy's codes and images go: the home mirrors the source.
    ASSERT_FALSE(TovrinConfigStore::saveConfigWithUUID(kHomeA, package("old"), {image("old.png", "old")}));
    fs::create_directories(source / "images");
    // Written in binary form, unlike the XML that a dictionary save produces, so the load at the
    // end also shows that the reader accepts both.
    writeFile(source / "Tovrin.plist", *PropertyListSerialization::dataWithPropertyList(package("new").objectForKey("config"), PropertyListFormat::Binary));
    writeText(source / "images" / "new.png", "new");
    ASSERT_FALSE(TovrinConfigStore::saveConfigWithUUID(kHomeA, source.string()));
    // The source has no codes file, so the stored one must disappear. This is the opposite of a
    // dictionary save, where an absent part leaves the older file in place.
    EXPECT_FALSE(fs::exists(home(kHomeA) / "TovrinCodes.plist"));
    EXPECT_FALSE(fs::exists(home(kHomeA) / "images" / "old.png"));
    EXPECT_EQ(readText(home(kHomeA) / "images" / "new.png"), "new");
    EXPECT_EQ(TovrinConfigStore::localConfigDictionaryForConfigUUID(kHomeA)->objectForKey("config").objectForKey("homeName"), Value("new"));
}

TEST_F(ConfigStore, ManifestListsLocalHomesOnce) {
    // With no manifest file the result is an empty dictionary and not an empty optional, which is
    // kept for a manifest that exists but cannot be parsed.
    EXPECT_EQ(TovrinConfigStore::localConfigsManifest()->count(), 0u);
    writeText(TovrinConfigStore::localConfigsManifestPath(), "");
    fs::remove(TovrinConfigStore::localConfigsManifestPath());
    ASSERT_FALSE(TovrinConfigStore::updateLocalConfigManifestWithConfigUUID(kHomeA));
    // Listing A a second time succeeds without adding an entry, so after B is added the list is
    // exactly A, B.
    ASSERT_FALSE(TovrinConfigStore::updateLocalConfigManifestWithConfigUUID(kHomeA));
    ASSERT_FALSE(TovrinConfigStore::updateLocalConfigManifestWithConfigUUID(kHomeB));
    EXPECT_EQ(TovrinConfigStore::localConfigsManifest()->objectForKey("configs"), Value(Array::make({kHomeA, kHomeB})));

    // A home the cloud now lists stops being local; other keys of the manifest stay.
    MutableDictionary manifest = *TovrinConfigStore::localConfigsManifest();
    // The value comes first and the key second: this stores "kept" under the key "other".
    manifest.setObject("kept", "other");
    ASSERT_FALSE(TovrinConfigStore::writeLocalConfigManifest(manifest));
    ASSERT_FALSE(TovrinConfigStore::updateLocalConfigManifestWithRemoteConfigs({TovrinConfigMetadata::configMetadataWithName("A", kHomeA)}));
    // The list was A, B and the cloud reported A, so only B is left.
    EXPECT_EQ(TovrinConfigStore::localConfigsManifest()->objectForKey("configs"), Value(Array::make({kHomeB})));
    EXPECT_EQ(TovrinConfigStore::localConfigsManifest()->objectForKey("other"), Value("kept"));

    ASSERT_FALSE(TovrinConfigStore::saveConfigWithUUID(kHomeB, package("B"), {}));
    ASSERT_FALSE(TovrinConfigStore::deleteLocalConfigWithConfigUUID(kHomeB));
    EXPECT_FALSE(fs::exists(home(kHomeB)));
    // Removing the last entry leaves an empty list under the key, not a missing key.
    EXPECT_EQ(TovrinConfigStore::localConfigsManifest()->objectForKey("configs"), Value(Array::make()));

    // A manifest that cannot be parsed reads as none, and nothing writes over it.
    writeText(TovrinConfigStore::localConfigsManifestPath(), "{broken");
    EXPECT_FALSE(TovrinConfigStore::localConfigsManifest());
    // Returning an error here matters: starting again from an empty manifest would drop every home
    // that the damaged file still names.
    EXPECT_TRUE(TovrinConfigStore::updateLocalConfigManifestWithConfigUUID(kHomeA));
    EXPECT_EQ(readText(TovrinConfigStore::localConfigsManifestPath()), "{broken");
}

// A logout removes the folders the manifest marks as cached cloud homes, and nothing else: a home
// that may exist nowhere else stays whatever the manifest looks like.
TEST_F(ConfigStore, LogoutRemovesOnlyMarkedCloudCopies) {
    const std::string lower = "0a1b2c3d-0000-4000-8000-00000000000a";
    // A piece of JSON that marks B as cached. The cases join it into a larger object, so it has no
    // braces of its own.
    const std::string marked = std::string(R"("cachedConfigs": [")") + kHomeB + R"("])";
    // The manifest is given as raw text so that a case can hold malformed shapes. B's folder goes
    // only if the text parses, "configs" is a list or absent, and B is in "cachedConfigs" but not
    // in "configs", ignoring letter case. When "configs" is a plain string, for instance, B stays
    // even though it is marked, because the local homes cannot be known.
    struct Case {
        const char* name;
        std::optional<std::string> manifest;  // nothing: no Local.json
        bool cachedGoes;
    } cases[] = {
        {"no manifest", std::nullopt, false},
        {"an empty manifest", "{}", false},
        {"configs that are not a list", std::string(R"({"configs": "0A1B2C3D-0000-4000-8000-00000000000A", )") + marked + "}", false},
        {"a manifest that cannot be parsed", std::string(R"({"configs": [)"), false},
        {"a home listed in lower case", std::string(R"({"configs": [")") + lower + R"("], )" + marked + "}", true},
        {"a cached home listed in lower case", std::string(R"({"configs": [], "cachedConfigs": [")") + "0a1b2c3d-0000-4000-8000-00000000000b" + R"("]})", true},
        {"a marked home also listed as local, in lower case",
         std::string(R"({"configs": ["0a1b2c3d-0000-4000-8000-00000000000b"], )") + marked + "}", false},
        {"no local home", std::string("{") + marked + "}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from nothing, as a folder or manifest left by the case before would
        // change what is found.
        fs::remove_all(TovrinConfigStore::configsDirectory());
        ASSERT_FALSE(TovrinConfigStore::saveConfigWithUUID(kHomeA, package("local"), {}));
        ASSERT_FALSE(TovrinConfigStore::saveConfigWithUUID(kHomeB, package("cloud"), {}));
        // No case names this home in its manifest, so it stands for a folder whose origin is
        // unknown and has to survive every time.
        ASSERT_FALSE(TovrinConfigStore::saveConfigWithUUID(kLoadedHome, package("unmarked"), {}));
        writeText(fs::path(TovrinConfigStore::configsDirectory()) / "notes.txt", "stray");
        if (c.manifest) writeText(TovrinConfigStore::localConfigsManifestPath(), *c.manifest);

        TovrinConfigStore::clearSharedConfigCache();
        EXPECT_TRUE(fs::exists(home(kHomeA) / "Tovrin.plist"));
        EXPECT_TRUE(fs::exists(home(kLoadedHome) / "Tovrin.plist"));
        EXPECT_TRUE(fs::exists(fs::path(TovrinConfigStore::configsDirectory()) / "notes.txt"));
        EXPECT_EQ(fs::exists(home(kHomeB)), !c.cachedGoes);
        // In the case without a manifest this also shows that neither the saves nor the logout
        // create one.
        EXPECT_EQ(fs::exists(TovrinConfigStore::localConfigsManifestPath()), c.manifest.has_value());
        // Once the folder is gone its mark goes too, leaving an empty list.
        if (c.cachedGoes) { EXPECT_EQ(TovrinConfigStore::localConfigsManifest()->objectForKey("cachedConfigs"), Value(Array::make())); }
    }
}

// What marks a folder as a cloud copy, and what takes the mark away.
TEST_F(ConfigStore, CloudCopiesAreMarkedUntilTheyBecomeLocal) {
    // Reads the manifest again on each call, so it shows what was last written. It dereferences
    // the result and can therefore be used only while the manifest parses.
    const auto cached = [] { return TovrinConfigStore::localConfigsManifest()->objectForKey("cachedConfigs"); };
    ASSERT_FALSE(TovrinConfigStore::markCachedCloudConfig(kHomeA));
    ASSERT_FALSE(TovrinConfigStore::markCachedCloudConfig("0a1b2c3d-0000-4000-8000-00000000000a"));  // the same home
    // The second spelling matches the first without regard to case, so there is one entry and it
    // keeps the spelling stored first.
    EXPECT_EQ(cached(), Value(Array::make({kHomeA})));

    // Listed as local: the mark goes, and a local home is never marked.
    ASSERT_FALSE(TovrinConfigStore::updateLocalConfigManifestWithConfigUUID(kHomeA));
    EXPECT_EQ(cached(), Value(Array::make()));
    // Marking a local home is not an error: the call succeeds and leaves the lists as they were.
    ASSERT_FALSE(TovrinConfigStore::markCachedCloudConfig(kHomeA));
    EXPECT_EQ(cached(), Value(Array::make()));

    // A local home the cloud lists stops being local, but its folder is not a cloud copy until the
    // cloud's copy has been fetched into it once: a logout meanwhile keeps it.
    ASSERT_FALSE(TovrinConfigStore::updateLocalConfigManifestWithConfigUUID(kHomeB));
    ASSERT_FALSE(TovrinConfigStore::saveConfigWithUUID(kHomeA, package("A"), {}));
    ASSERT_FALSE(TovrinConfigStore::updateLocalConfigManifestWithRemoteConfigs({TovrinConfigMetadata::configMetadataWithName("A", kHomeA)}));
    EXPECT_EQ(cached(), Value(Array::make()));
    EXPECT_EQ(TovrinConfigStore::localConfigsManifest()->objectForKey("configs"), Value(Array::make({kHomeB})));
    TovrinConfigStore::clearSharedConfigCache();
    // At this point A is in neither list. Having no mark is enough to keep its folder, so a home
    // is not lost between being reported by the cloud and being fetched.
    EXPECT_TRUE(fs::exists(home(kHomeA) / "Tovrin.plist"));
    ASSERT_FALSE(TovrinConfigStore::markCachedCloudConfig(kHomeA));  // fetched
    EXPECT_EQ(cached(), Value(Array::make({kHomeA})));

    // Deleting a home forgets it in both lists.
    ASSERT_FALSE(TovrinConfigStore::deleteLocalConfigWithConfigUUID(kHomeA));
    // A was marked and not local here, so this shows that deletion clears the cached list as well
    // as the local one.
    EXPECT_EQ(cached(), Value(Array::make()));

    // An unreadable manifest is not written over to mark a folder.
    writeText(TovrinConfigStore::localConfigsManifestPath(), "{broken");
    EXPECT_TRUE(TovrinConfigStore::markCachedCloudConfig(kHomeB));
    EXPECT_EQ(readText(TovrinConfigStore::localConfigsManifestPath()), "{broken");
}

TEST_F(ConfigStore, LocalHomesAndTheLoadedOneJoinTheList) {
    ASSERT_FALSE(TovrinConfigStore::saveConfigWithUUID(kHomeA, package("Cabin"), {}));
    ASSERT_FALSE(TovrinConfigStore::updateLocalConfigManifestWithConfigUUID(kHomeA));
    ASSERT_FALSE(TovrinConfigStore::updateLocalConfigManifestWithConfigUUID(kHomeB));  // listed, never stored
    std::vector<TovrinConfigMetadata> configs;
    TovrinConfigStore::addLocalConfigsToArray(configs);
    // Two listed homes plus the loaded one, in manifest order with the loaded home last.
    ASSERT_EQ(configs.size(), 3u);
    EXPECT_EQ(configs[0].configName(), std::optional<std::string>("Cabin"));
    EXPECT_FALSE(configs[0].registeredWithServer());
    EXPECT_EQ(configs[1].configUUID(), std::optional<std::string>(kHomeB));
    // B has no folder to read a name from, yet it still gets an entry that carries only its
    // identifier.
    EXPECT_EQ(configs[1].configName(), std::nullopt);
    EXPECT_EQ(configs[2].configUUID(), std::optional<std::string>(kLoadedHome));

    // The loaded home listed already (letter case aside) is not added again.
    std::vector<TovrinConfigMetadata> listed = {TovrinConfigMetadata::configMetadataWithName("x", "0a1b2c3d-0000-4000-8000-0000000000ff")};
    TovrinConfigStore::addLocalConfigsToArray(listed);
    // The one entry given, plus A and B from the manifest, makes three. A fourth would mean that
    // the loaded home was compared with regard to case.
    EXPECT_EQ(listed.size(), 3u);
}

// Preferences come from two places, user defaults and the configuration's group settings, and are
// saved in one file under "local" and "group". The test follows them through save, clear and
// restore.
TEST_F(ConfigStore, PerHomePreferencesRoundTrip) {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setObject(Value("cs-1"), "lcsid");
    defaults.setObject(Value("room-beacon"), "beaconroom");
    TovrinConfiguration::setGroupSetting(Value("R-1"), TovrinSettingLastRoom);
    ASSERT_FALSE(TovrinConfigStore::saveCurrentConfigPrefs());
    const Dictionary saved = readPropertyList(home(kLoadedHome) / "TovrinLocalPrefs.plist");
    // Whole dictionaries are compared, so a further user default written to the file would fail
    // here, even one with an empty value.
    EXPECT_EQ(saved.objectForKey("local"), Value(Dictionary::make({{"lcsid", "cs-1"}, {"beaconroom", "room-beacon"}})));
    EXPECT_EQ(saved.objectForKey("group"), Value(Dictionary::make({{"lastRoom", "R-1"}})));

    // The clear must come before the restore, or the values set above would still be there and the
    // restore would prove nothing.
    TovrinConfigStore::clearCurrentConfigPrefs();
    EXPECT_FALSE(defaults.objectForKey("beaconroom"));
    EXPECT_EQ(defaults.objectForKey("lcsid"), Value("cs-1"));  // the sync marker stays
    EXPECT_FALSE(TovrinConfiguration::settingForKey(TovrinSettingLastRoom));

    ASSERT_FALSE(TovrinConfigStore::restorePrefsForConfigUUID(kLoadedHome));
    EXPECT_EQ(defaults.objectForKey("beaconroom"), Value("room-beacon"));
    EXPECT_EQ(TovrinConfiguration::settingForKey(TovrinSettingLastRoom), Value("R-1"));
    EXPECT_FALSE(TovrinConfigStore::restorePrefsForConfigUUID(kHomeB));  // no file: nothing to restore

    writeText(home(kLoadedHome) / "TovrinLocalPrefs.plist", "garbage");
    // A damaged file is an error, while a missing one is not, because a home may never have had
    // preferences saved.
    EXPECT_TRUE(TovrinConfigStore::restorePrefsForConfigUUID(kLoadedHome));
    // User defaults are shared by the whole process and the fixture does not reset them, so the
    // keys are removed by hand to keep them out of later tests.
    defaults.removeObjectForKey("lcsid");
    defaults.removeObjectForKey("beaconroom");
}

// Saving the current configuration gathers the config, the pictures from the settings folder and
// the preferences into the loaded home's folder. The second half brings the pictures back the
// other way.
TEST_F(ConfigStore, SavingTheLoadedHomeTakesItsImages) {
    fs::create_directories(settingsImages());
    writeText(settingsImages() / "room.png", "room");
    ASSERT_FALSE(TovrinConfigStore::saveCurrentConfig());
    EXPECT_EQ(readText(home(kLoadedHome) / "images" / "room.png"), "room");
    EXPECT_EQ(readPropertyList(home(kLoadedHome) / "Tovrin.plist").stringForKey("homeName"), std::optional<std::string>("Loaded"));
    EXPECT_TRUE(fs::exists(home(kLoadedHome) / "TovrinLocalPrefs.plist"));

    // Copied back, not moved: the stored home keeps its images.
    fs::remove_all(settingsImages());
    ASSERT_FALSE(TovrinConfigStore::moveImagesForConfigUUID(kLoadedHome));
    EXPECT_EQ(readText(settingsImages() / "room.png"), "room");
    EXPECT_TRUE(fs::exists(home(kLoadedHome) / "images" / "room.png"));
    // TearDown clears only the Configs folder, so the pictures in the settings folder are removed
    // here.
    fs::remove_all(settingsImages());
}

}  // namespace
