// The home configuration document: loading, installing, the change counter and saving.

#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/DataHelpers.h"
#include "platform/Keychain.h"
#include "platform/PropertyListSerialization.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Builds a home with one room and the given number of devices, numbered from "D-0". With
// deviceCount 0 the room is still there but its device list is empty, which the isConfigured test
// relies on.
MutableDictionary documentWithRooms(std::uint64_t sync, std::size_t deviceCount = 1) {
    MutableArray devices = MutableArray::make();
    for (std::size_t i = 0; i < deviceCount; ++i) {
        devices.addObject(MutableDictionary::make({{"uuid", "D-" + std::to_string(i)}, {"name", "TV"}, {"auth1", "owner"}}));
    }
    MutableArray rooms = MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"name", "Living"}, {"devices", devices}})});
    return MutableDictionary::make({{"version", 74}, {"home", "H-1"}, {"sync", sync}, {"rooms", rooms}});
}

std::vector<std::string> settingsEntriesStartingWith(std::string_view prefix) {
    return entriesStartingWith(TovrinApplication::shared().settingsDirectory(), prefix);
}

// Gives each test an empty home in the real settings directory. The configuration, application and
// keychain are shared by the process, so whatever a test changes in them has to be undone here or
// it would reach the next test.
class ConfigurationDocument : public ::testing::Test {
protected:
    // Tests that loop over cases call this again before each case, so it has to work on a fixture
    // that is already set up.
    void SetUp() override {
        TovrinApplication& application = TovrinApplication::shared();
        application.setAppClass(TovrinAppClass::hubAgent);
        application.setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        // The hub's own agent entry, refreshed at every install, is not what these tests are about:
        // remote access does nothing here.
        // (Some tests set up again part way: the host put back at the end stays the one before.)
        ConfigurationRemoteAccess* const replaced = ConfigurationRemoteAccess::install(&noRemoteAccess);
        // On a second call the host being replaced is this fixture's own. Remembering it would
        // make TearDown install a member that is destroyed right afterwards.
        if (replaced != &noRemoteAccess) previousRemoteAccess = replaced;
        // Installing an empty value also sets the high-water mark back to 0. Without this, a test
        // that starts at sync 2 would inherit a higher counter from the one before.
        configuration.setCurrentTovrinData(Value());
        for (const auto& entry : fs::directory_iterator(application.settingsDirectory())) {
            const std::string name = entry.path().filename().string();
            // Matching by prefix also catches the ".corrupt-" and ".imported-" copies, which some
            // tests count.
            if (name.rfind("Tovrin.plist", 0) == 0 || name.rfind("configuration.sconf", 0) == 0) fs::remove(entry.path());
        }
        // The import key is removed as well, or the import case that needs a missing key could
        // find one stored earlier.
        Keychain::shared().deleteItems(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                         {Keychain::attrService, TovrinConfiguration::configurationImportKeyService}}));
    }
    void TearDown() override {
        // The hooks set by the import tests capture the fixture or a local case, so they must not
        // stay installed after the test.
        TovrinConfiguration::setImportActivationForTesting(nullptr);
        ConfigurationRemoteAccess::install(previousRemoteAccess);
        // The widget test changes the application class, and this puts the usual one back.
        TovrinApplication::shared().setAppClass(TovrinAppClass::hubAgent);
        configuration.setCurrentTovrinData(Value());
    }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // Has to live until TearDown has installed the previous host again, since only its address is
    // handed over.
    ConfigurationRemoteAccess noRemoteAccess;
    ConfigurationRemoteAccess* previousRemoteAccess = nullptr;
};

// With no file, the load returns false, leaves the document empty, creates nothing in the settings
// directory and writes no loadRooms line to the log.
TEST_F(ConfigurationDocument, MissingFileIsAQuietFirstRun) {
    LogCapture log;
    EXPECT_FALSE(configuration.loadRoomsSaveAndBroadcast(true));
    EXPECT_TRUE(configuration.tovrinData().empty());
    EXPECT_TRUE(settingsEntriesStartingWith("Tovrin.plist").empty());
    EXPECT_FALSE(log.contains("loadRooms"));
}

TEST_F(ConfigurationDocument, SavesABinaryPropertyListThatPlistutilReads) {
    configuration.setCurrentTovrinData(documentWithRooms(3));
    configuration.saveRoomsAndIncrement(true, false);

    const std::string path = TovrinConfiguration::configurationFilePath();
    const Bytes bytes = readFile(path);
    // Stops the test here if the file is too short, because the next line reads its first eight
    // bytes.
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "bplist00");
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // the home's layout and accounts are its owner's

    const fs::path xml = fs::path(TovrinApplication::shared().settingsDirectory()).parent_path() / "Tovrin.xml";
    // An independent reader checks the format, so a mistake shared by this program's own writer
    // and reader would still show. The plistutil command has to be installed for this to pass.
    ASSERT_EQ(runCommand("plistutil -i '" + path + "' -o '" + xml.string() + "'"), 0);
    const std::string text = readText(xml);
    EXPECT_NE(text.find("<string>Living</string>"), std::string::npos);
    EXPECT_NE(text.find("<key>sync</key>"), std::string::npos);
    EXPECT_EQ(settingsEntriesStartingWith("Tovrin.plist"), std::vector<std::string>{"Tovrin.plist"});  // no temporaries left
}

// The document starts at sync 4 and the save raises it to 5, the value expected after loading.
TEST_F(ConfigurationDocument, LoadInstallsTheSavedDocument) {
    configuration.setCurrentTovrinData(documentWithRooms(4));
    configuration.saveRoomsAndIncrement(true, false);
    const Dictionary saved = configuration.tovrinData().copy();
    // Clears the document and the high-water mark, so everything checked below must have come from
    // the file.
    configuration.setCurrentTovrinData(Value());

    EXPECT_TRUE(configuration.loadRoomsSaveAndBroadcast(true));
    EXPECT_EQ(Value(configuration.tovrinData()), Value(saved));
    EXPECT_EQ(configuration.syncHighwater(), 5u);
    // Readers share the published document: the rooms are its own array, frozen.
    EXPECT_TRUE(Value(configuration.roomsArray()).isIdenticalTo(configuration.tovrinData().objectForKey("rooms")));
    EXPECT_FALSE(configuration.tovrinData().objectForKey("rooms").isMutable());
    EXPECT_FALSE(configuration.roomsArray().objectAtIndex(0).isMutable());
}

// An empty file (what a power cut during a write leaves) is reported as the others are, though
// with no home in it the load still counts as a first run.
TEST_F(ConfigurationDocument, EmptyUnreadableOrForeignFileIsKeptAsideNotReplaced) {
    struct Case {
        const char* name;
        Bytes contents;
        const char* why;
        bool loaded;
    };
    // The loaded column does not follow from the contents of the home, which is empty in all three
    // cases: only the empty file makes the load return false. The first case has no reason text,
    // so only the start of its log message is checked.
    const std::vector<Case> cases = {
        {"random bytes", Bytes{0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xff, 0x13, 0x07, 0x99}, "", true},
        {"not a dictionary", *PropertyListSerialization::dataWithPropertyList(Value("just text"), PropertyListFormat::Binary),
         " (not a configuration);", true},
        {"empty", Bytes{}, " (the file is empty);", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the copy kept by the previous case. Otherwise the count of one below would fail
        // from the second case on.
        SetUp();
        writeFile(TovrinConfiguration::configurationFilePath(), c.contents);
        LogCapture log;

        EXPECT_EQ(configuration.loadRoomsSaveAndBroadcast(true), c.loaded);
        EXPECT_TRUE(configuration.tovrinData().empty());
        EXPECT_FALSE(fs::exists(TovrinConfiguration::configurationFilePath()));
        // The rest of the name after "corrupt-" is not fixed here, so the copy is found by its
        // prefix.
        const auto kept = settingsEntriesStartingWith("Tovrin.plist.corrupt-");
        ASSERT_EQ(kept.size(), 1u);
        // The copy has to be byte for byte what was on file, because the original path no longer
        // exists.
        EXPECT_EQ(readFile(fs::path(TovrinApplication::shared().settingsDirectory()) / kept[0]), c.contents);
        const std::string said = log.text();
        EXPECT_NE(said.find(" error "), std::string::npos) << said;
        EXPECT_NE(said.find("loadRooms: cannot load \"" + TovrinConfiguration::configurationFilePath() + "\"" + c.why), std::string::npos)
            << said;

        // The empty home that the start-up then saves does not touch the kept copy.
        configuration.saveRoomsAndIncrement(true, false);
        EXPECT_EQ(readFile(fs::path(TovrinApplication::shared().settingsDirectory()) / kept[0]), c.contents);
    }
}

TEST_F(ConfigurationDocument, VersionOneArrayIsInstalledAsANewDocument) {
    // The old format has an array at the top level where a current document has a dictionary.
    writeFile(TovrinConfiguration::configurationFilePath(),
              *PropertyListSerialization::dataWithPropertyList(Array::make({Dictionary::make({{"name", "Old"}})}),
                                                               PropertyListFormat::Binary));
    LogCapture log;
    EXPECT_TRUE(configuration.loadRoomsSaveAndBroadcast(true));
    // The old rooms are dropped; the migration pass makes what is left a current, empty home.
    EXPECT_EQ(configuration.tovrinData().objectForKey("rooms").count(), 0u);
    EXPECT_EQ(configuration.tovrinData().objectForKey("version"), Value(74));
    EXPECT_TRUE(configuration.tovrinData().stringForKey("home"));
    EXPECT_TRUE(log.logged("loadRooms: warning: Ignoring Tovrin v1 configuration"));
}

// Follows one counter through saves, installs and outside updates. The expected values depend on
// the steps before them: 7, 8, 8 after a lower document, 12, and 0 after the reset.
TEST_F(ConfigurationDocument, ChangeCounterNeverFalls) {
    configuration.setCurrentTovrinData(documentWithRooms(7));
    setDocumentValue(5, "sync");  // the document lags the high-water mark

    // Without an increment the higher of the two numbers is written: the document says 5, the mark
    // says 7, so 7 is stored. The next save adds one to that and gives 8, not 6.
    configuration.saveRoomsAndIncrement(false, false);
    EXPECT_EQ(configuration.tovrinData().objectForKey("sync"), Value(7));
    configuration.saveRoomsAndIncrement(true, false);
    EXPECT_EQ(configuration.tovrinData().objectForKey("sync"), Value(8));
    EXPECT_EQ(configuration.syncHighwater(), 8u);
    EXPECT_EQ(readDocumentFile().objectForKey("sync"), Value(8));

    // A received document with a lower counter is written with the higher one.
    configuration.setCurrentTovrinData(documentWithRooms(2));
    // Installing a document with sync 2 leaves the mark at 8, and the save below then writes 8
    // over the 2.
    EXPECT_EQ(configuration.syncHighwater(), 8u);
    configuration.saveConfig();
    EXPECT_EQ(readDocumentFile().objectForKey("sync"), Value(8));

    // A counter applied from elsewhere: higher values are taken, lower ones keep the mark.
    configuration.saveConfigSyncId(Value(12));
    EXPECT_EQ(readDocumentFile().objectForKey("sync"), Value(12));
    configuration.saveConfigSyncId(Value(3));
    EXPECT_EQ(configuration.tovrinData().objectForKey("sync"), Value(12));
    EXPECT_EQ(configuration.syncHighwater(), 12u);
    // Neither a number given as text nor an empty value is taken as a counter. The text would
    // otherwise have raised the file from 12 to 13.
    configuration.saveConfigSyncId(Value("13"));
    configuration.saveConfigSyncId(Value());
    EXPECT_EQ(readDocumentFile().objectForKey("sync"), Value(12));

    // Only an install of nothing (a reset) starts over.
    configuration.setCurrentTovrinData(Value());
    EXPECT_EQ(configuration.syncHighwater(), 0u);
}

TEST_F(ConfigurationDocument, SaveGivesADocumentWithoutRoomsAnEmptyRoomsArray) {
    configuration.setCurrentTovrinData(MutableDictionary::make({{"version", 74}}));
    configuration.saveRoomsAndIncrement(true, false);
    EXPECT_EQ(readDocumentFile().objectForKey("rooms"), Value(Array::make()));
    // The document had no counter, so counting starts from 0 and the first save gives 1.
    EXPECT_EQ(readDocumentFile().objectForKey("sync"), Value(1));
}

// The first case meets all three conditions, and each of the others breaks exactly one: counter 9
// instead of 10, no devices, or no file on disk.
TEST_F(ConfigurationDocument, ConfiguredNeedsTheFileACounterAboveNineAndDevices) {
    struct Case {
        std::uint64_t sync;
        std::size_t devices;
        bool saved;
        bool configured;
    };
    for (const Case& c : {Case{10, 1, true, true}, Case{9, 1, true, false}, Case{10, 0, true, false}, Case{10, 1, false, false}}) {
        SCOPED_TRACE(testing::Message() << "sync " << c.sync << " devices " << c.devices << " saved " << c.saved);
        // Deletes the file saved by the case before, without which the last case, which is not
        // saved, would still find one.
        SetUp();
        configuration.setCurrentTovrinData(documentWithRooms(c.sync, c.devices));
        if (c.saved) configuration.saveConfig();
        EXPECT_EQ(configuration.isConfigured(), c.configured);
    }
}

// A trigger is dropped only if it is a time trigger, runs once and has its date behind it. One
// second in the past is enough. The repeating trigger with the same past date stays, as does the
// device trigger, which runs once but has no date, so three of the four remain.
TEST_F(ConfigurationDocument, ExpiredOneTimeTriggersAreRemoved) {
    const Date now = Date::now();
    MutableDictionary document = documentWithRooms(1);
    MutableArray triggers = MutableArray::make({
        MutableDictionary::make({{"uuid", "T-past"}, {"type", "time"}, {"once", true}, {"date", now.dateByAddingTimeInterval(-1)}}),
        MutableDictionary::make({{"uuid", "T-repeat"}, {"type", "time"}, {"once", false}, {"date", now.dateByAddingTimeInterval(-1)}}),
        MutableDictionary::make({{"uuid", "T-future"}, {"type", "time"}, {"once", true}, {"date", now.dateByAddingTimeInterval(3600)}}),
        MutableDictionary::make({{"uuid", "T-device"}, {"type", "device"}, {"once", true}}),
    });
    document.setObject(triggers, "triggers");
    configuration.updateTovrinData(document);

    const Value stored = configuration.triggersArray();
    EXPECT_EQ(stored.count(), 3u);
    // With the expired entry gone from the front, the repeating trigger moves up to index 0.
    EXPECT_EQ(stored.objectAtIndex(0).objectForKey("uuid"), Value("T-repeat"));
    // The accessor hands out the document's own array, not a copy of it.
    EXPECT_TRUE(stored.isIdenticalTo(configuration.tovrinData().objectForKey("triggers")));
    EXPECT_EQ(triggers.count(), 4u);  // the caller's own list is not the document's
}

// Edits to a detached configuration must not reach the shared one. The copy loses its rooms and
// gains a "homeName", while the shared home keeps its one room and has no such key.
TEST_F(ConfigurationDocument, DetachedCopyIsIndependent) {
    configuration.setCurrentTovrinData(documentWithRooms(2));
    std::unique_ptr<TovrinConfiguration> copy = TovrinConfiguration::copySharedTovrinConfiguration();
    ASSERT_TRUE(copy);
    {
        // The edit lives only in this block, so it has ended before the copy is read.
        TovrinConfiguration::Edit edit(*copy, "test");
        edit.root().setObject(MutableArray::make(), "rooms");
        edit.root().setObject("Other", "homeName");
    }
    EXPECT_EQ(copy->roomsArray().count(), 0u);
    EXPECT_EQ(configuration.roomsArray().count(), 1u);
    EXPECT_FALSE(configuration.tovrinData().containsKey("homeName"));

    // Bytes that are no property list give a null pointer, not an empty configuration, so callers
    // have to test the result.
    EXPECT_FALSE(TovrinConfiguration::tovrinConfigurationWithTovrinNSData(Bytes{1, 2, 3}));
    const auto fromBytes = TovrinConfiguration::tovrinConfigurationWithTovrinNSData(
        *PropertyListSerialization::dataWithPropertyList(documentWithRooms(4), PropertyListFormat::Binary));
    ASSERT_TRUE(fromBytes);
    // A configuration made from bytes takes its mark from its own document: 4, although the shared
    // one stands at 2.
    EXPECT_EQ(fromBytes->syncHighwater(), 4u);
}

// Goes through all three ways of saving, since each of them could write the file on its own.
TEST_F(ConfigurationDocument, WidgetProcessNeverWritesTheFile) {
    TovrinApplication::shared().setAppClass(TovrinAppClass::widget);
    configuration.setCurrentTovrinData(documentWithRooms(2));
    configuration.saveRoomsAndIncrement(true, false);
    configuration.saveConfig();
    configuration.saveConfigSyncId(Value(30));
    EXPECT_FALSE(fs::exists(TovrinConfiguration::configurationFilePath()));
}

// --- The import file ------------------------------------------------------------------------------

class ConfigurationImport : public ConfigurationDocument {
protected:
    // Writes a package that is compressed first and then encrypted, the reverse of the order in
    // which an import unpacks it. The loop ends only because encrypting the same content again can
    // give a different blob.
    void writeImportFile(std::string_view key) {
        // A wrong key passes the padding check once in 256 blobs: use a blob it does not.
        for (;;) {
            Bytes package = *compressGZip(bytesFromString("package"));
            ASSERT_TRUE(encryptWithKey(package, key));
            // Decryption works in place, so it is tried on a copy and the package itself stays
            // intact for writing.
            Bytes probe = package;
            // The key tried here has to be the one the "wrong key" case stores. With another text
            // there, that case could now and then get past decryption.
            if (decryptWithKey(probe, "other key")) continue;
            writeFile(importPath(), package);
            return;
        }
    }
    // Adds the key under the service name the import looks up. SetUp deletes the entry again.
    static void storeKey(std::string_view key) {
        Keychain::shared().add(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                 {Keychain::attrService, TovrinConfiguration::configurationImportKeyService},
                                                 {Keychain::valueData, Value(bytesFromString(key))}}));
    }
    static std::string importPath() { return TovrinApplication::shared().settingsDirectory() + "/configuration.sconf"; }

    int activations = 0;
};

TEST_F(ConfigurationImport, SuccessfulImportIsConsumedOnce) {
    storeKey("import key");
    writeImportFile("import key");
    configuration.setCurrentTovrinData(documentWithRooms(1));
    configuration.saveConfig();  // a home on file that the import replaces
    TovrinConfiguration::setImportActivationForTesting([this](const Bytes& package) {
        ++activations;
        // The hook receives the package decrypted but still compressed, so unpacking is left to
        // the activation.
        EXPECT_EQ(dataWithGZIPData(package), bytesFromString("package"));
        TovrinConfiguration::shared().updateTovrinData(documentWithRooms(20));
        return true;
    });

    EXPECT_TRUE(configuration.loadRoomsSaveAndBroadcast(true));
    EXPECT_EQ(activations, 1);
    // The home on file had sync 1 and the activation installed 20, so a value of 20 shows that the
    // import won over the file.
    EXPECT_EQ(configuration.syncHighwater(), 20u);
    EXPECT_FALSE(fs::exists(importPath()));
    // The used file is renamed, not deleted. Under its new name it is no longer found as an
    // import, which is why the second load does not raise the activation count.
    EXPECT_EQ(settingsEntriesStartingWith("configuration.sconf.imported-").size(), 1u);

    EXPECT_TRUE(configuration.loadRoomsSaveAndBroadcast(true));  // the next start loads the file
    EXPECT_EQ(activations, 1);
}

// Each case stops the import at a different step: looking up the key, decrypting, or activating.
// All three must end with the saved home loaded and the import file unchanged.
TEST_F(ConfigurationImport, FailedImportLeavesTheFileAndLoadsTheHome) {
    struct Case {
        const char* name;
        const char* storedKey;  // nullptr: no key
        bool activates;
    };
    // In the first two cases the hook would accept the package if it were called, so the failure
    // has to come from an earlier step.
    for (const Case& c : {Case{"no key", nullptr, true}, Case{"wrong key", "other key", true}, Case{"activation fails", "import key", false}}) {
        SCOPED_TRACE(c.name);
        SetUp();
        if (c.storedKey) storeKey(c.storedKey);
        writeImportFile("import key");
        const Bytes importBytes = readFile(importPath());
        configuration.setCurrentTovrinData(documentWithRooms(6));
        configuration.saveConfig();
        // Empties the document and resets its mark after saving, so sync 6 can come only from
        // loading the file.
        configuration.setCurrentTovrinData(Value());
        TovrinConfiguration::setImportActivationForTesting([&c](const Bytes&) { return c.activates; });

        EXPECT_TRUE(configuration.loadRoomsSaveAndBroadcast(true));
        EXPECT_EQ(configuration.syncHighwater(), 6u);  // the home on file was loaded
        // The import file keeps its name and bytes, so it is still there for a later start.
        EXPECT_EQ(readFile(importPath()), importBytes);
    }
}

// --- Atomic saving --------------------------------------------------------------------------------

TEST_F(ConfigurationDocument, KilledSaveLeavesTheOldOrTheNewFile) {
    // The two homes differ in counter and size, 100 with one device and 200 with 400 devices. The
    // counter tells which one is on file, and the size difference would show leftovers of the
    // longer file behind the shorter one.
    const MutableDictionary small = documentWithRooms(100, 1);
    const MutableDictionary large = documentWithRooms(200, 400);
    configuration.setCurrentTovrinData(small);
    // Puts a complete file in place first, so a child killed before its first save still leaves
    // something valid to read.
    configuration.saveConfig();
    // A fixed seed gives the same series of delays on each run, although the moment the kill lands
    // still depends on scheduling.
    std::mt19937 random(7);

    for (int round = 0; round < 12; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child never leaves this loop by itself. It therefore does not run the checks below
        // or the rest of the test program, and only the signal ends it.
        if (child == 0) {
            // Alternates the two documents for as long as it lives.
            for (int i = 0;; ++i) {
                // Without the reset, the small home installed after the large one would be saved
                // with 200 in place of its 100, and the comparison below would fail on an intact
                // file.
                TovrinConfiguration::shared().setCurrentTovrinData(Value());  // each file keeps its own counter
                TovrinConfiguration::shared().setCurrentTovrinData(i % 2 ? small : large);
                TovrinConfiguration::shared().saveConfig();
            }
        }
        // Waits between 2 ms and just under 22 ms, so the kills fall at different points of the
        // child's saves.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
        kill(child, SIGKILL);
        int status = 0;
        // The file is read only once the child is gone, as it could otherwise still be replacing
        // it. Waiting also keeps ended children from piling up over the twelve rounds.
        waitpid(child, &status, 0);

        const Value onFile = readDocumentFile();
        // A file cut off in the middle would not read back as a dictionary.
        ASSERT_TRUE(onFile.isDictionary()) << "round " << round;
        const auto sync = onFile.objectForKey("sync").asInteger();
        ASSERT_TRUE(sync == 100 || sync == 200) << "round " << round;
        // The whole document is compared, because a right counter alone would not rule out a
        // mixture of the two homes.
        EXPECT_EQ(onFile, *sync == 100 ? Value(small) : Value(large));
    }
}

}  // namespace
