// The application's code-set side: user codes through "TovrinCodes.plist" (read back by python),
// the blaster list, and the backing store's keys as keychain settings.
#include <filesystem>

#include <gtest/gtest.h>

#include "CodeSetsTestSupport.h"
#include "codesets/CodeSetKeys.h"
#include "codesets/TovrinCodeSetMonitor.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/PropertyListSerialization.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// The application object is shared by the whole process, so SetUp clears what an earlier test may
// have left. It deletes the user codes file but does not reload, so a test that needs loaded codes
// gone calls reloadUserCodes after removing the file.
class ApplicationCodeSetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove(userCodesPath());
        // The lines held in memory must go as well as the cached file removed below; otherwise a
        // blaster lookup could still answer from an earlier test's list.
        application.setGcmLines(std::nullopt);
        application.setResources(nullptr);
        fs::remove(application.applicationCachesDirectory() + "/gcm");
    }
    // A test's resources point at its own test files, so they must not stay set for whatever runs
    // next.
    void TearDown() override { application.setResources(nullptr); }

    fs::path userCodesPath() { return fs::path(application.settingsDirectory()) / "TovrinCodes.plist"; }

    TovrinApplication& application = TovrinApplication::shared();
};

// The POWER code ends in a real carriage return, a character that must survive both the property
// list and the lookup.
Dictionary userCodeSet(const char* uuid) {
    return Dictionary::make({{"uuid", uuid}, {"brand", "Mine"}, {"cat", "Box"}, {"type", 23}, {"method", "ip"},
                             {"codes", Value(Dictionary::make({{"POWER", "PWR\r"}}))}});
}

// Plays the part of the application's bundled files: a member left unset means that the resource
// does not exist.
struct Resources : TovrinCoreResources {
    std::optional<std::string> gcm;
    std::optional<std::string> index;
    std::optional<std::string> pathForResource(std::string_view name, std::string_view type) const override {
        return name == "TovrinCodeSetsIndex" && type == "plist" ? index : std::nullopt;
    }
    std::optional<std::string> gcmFileName() const override { return gcm; }
};

}  // namespace

// Follows one code set from the sync call to the file, to an independent reader and back through a
// lookup, then takes it away again with an empty array, which deletes the file instead of writing
// an empty list.
TEST_F(ApplicationCodeSetsTest, SyncedUserCodesAreWrittenReadByPythonAndServedByLookups) {
    ASSERT_TRUE(application.syncUserCodes(Value(Array::make({Value(userCodeSet("USR-A"))}))));
    EXPECT_TRUE(application.haveUserCodes());
    // Python exits with 0 only if both values match. The doubled backslash leaves \r for python's
    // own string literal, which turns it into the carriage return.
    EXPECT_EQ(runCommand("python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                         "sys.exit(0 if d[0]['uuid']=='USR-A' and d[0]['codes']['POWER']=='PWR\\r' else 1)\" " +
                         quoted(userCodesPath())),
              0);
    EXPECT_EQ(application.userCodes()->count(), 1u);
    auto found = application.codeSetLookup(Dictionary::make({{"codesetuuid", "USR-A"}}));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->codeWithName("POWER"), Value("PWR\r"));

    ASSERT_TRUE(application.syncUserCodes(Value(Array::make())));
    EXPECT_FALSE(fs::exists(userCodesPath()));
    EXPECT_EQ(application.userCodes(), Array::make());
    // The lookup must still return an object for the removed identifier, since the result is
    // dereferenced; it is the type that changes.
    EXPECT_NE(application.codeSetLookup(Dictionary::make({{"codesetuuid", "USR-A"}}))->codeSetType(), 3u);  // no longer a user code set
}

// The outcome depends on what is wrong with the file: a readable property list whose root is not
// an array is deleted, while bytes that cannot be parsed at all are left in place. Both make the
// reload fail.
TEST_F(ApplicationCodeSetsTest, ReloadReadsAFileMadeByPythonAndRefusesWhatIsNoArray) {
    writeText(testPath("codes.json"), R"([{"uuid": "USR-P", "brand": "Py", "cat": "", "type": 16, "method": "tcp", "codes": {"ON": "1"}}])");
    ASSERT_TRUE(runTool("plist " + quoted(userCodesPath()) + " unused " + quoted(testPath("codes.json"))));
    EXPECT_TRUE(application.reloadUserCodes());
    EXPECT_TRUE(application.codeSetLookup(Dictionary::make({{"codesetuuid", "USR-P"}})));

    LogCapture log;
    writeFile(userCodesPath(), *PropertyListSerialization::dataWithPropertyList(Value(Dictionary::make({{"a", 1}})), PropertyListFormat::Binary));
    EXPECT_FALSE(application.reloadUserCodes());
    EXPECT_TRUE(log.logged("TovrinCodeSets: user codes root object type mismatch NSDictionary"));
    EXPECT_FALSE(fs::exists(userCodesPath()));
    EXPECT_EQ(application.userCodes(), Array::make());

    writeText(userCodesPath(), "not a property list");
    EXPECT_FALSE(application.reloadUserCodes());
    EXPECT_TRUE(fs::exists(userCodesPath()));  // kept for rescue
    fs::remove(userCodesPath());
    // A missing file is no failure: it just means that there are no user codes.
    EXPECT_TRUE(application.reloadUserCodes());

    EXPECT_FALSE(application.syncUserCodes(Value("a string")));
    EXPECT_TRUE(log.logged("syncUserCodes: ignoring invalid user codes NSString a string"));
}

// fileUpdated acts on the file name alone. The user codes name must reach the application's
// reload, while the channels name must leave the configuration data as it was.
TEST_F(ApplicationCodeSetsTest, TheConfigurationsFileHookReloadsTheUserCodesAndIgnoresTheGuides) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    writeFile(userCodesPath(), *PropertyListSerialization::dataWithPropertyList(Array::make({Dictionary::make({{"name", "My TV"}})}),
                                                                                PropertyListFormat::Binary));
    configuration.fileUpdated("TovrinCodes.plist");
    ASSERT_TRUE(application.userCodes());
    EXPECT_EQ(application.userCodes()->count(), 1u);

    configuration.setCurrentTovrinData(MutableDictionary::make(
        {{"version", 74}, {"home", "H-1"}, {"sync", 3}, {"rooms", MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})})}}));
    const Dictionary before = configuration.tovrinData();
    configuration.fileUpdated("TovrinChannels.plist");
    EXPECT_TRUE(Value(configuration.tovrinData()).isIdenticalTo(before));
    configuration.setCurrentTovrinData(Value());
    // The file has to go before the reload, or the application would load "My TV" once more and
    // keep it for later tests.
    fs::remove(userCodesPath());
    application.reloadUserCodes();
}

// Each usable line is one address or a range that includes both ends, and leading spaces are
// allowed. "# VX" makes a match a Veltis blaster, a line without it a Tovrin one. Blank lines and
// lines that are not hexadecimal are skipped.
TEST_F(ApplicationCodeSetsTest, BlasterRangesMarkersAndFirstMatch) {
    writeText(application.applicationCachesDirectory() + "/gcm",
              "000C1E000000-000C1E0000FF # VX\n"
              "000C1E000010\n"
              "\n"
              "not hex\n"
              "  000C1E100000-000C1E1000FF\n"
              "000C1E200000 # VX\n");
    auto device = [](const char* persistent) { return Dictionary::make({{"persistent", persistent}}); };
    // Starts as false, so the true checked below can only come from the call.
    bool veltis = false;
    EXPECT_TRUE(application.isBlasterDevice(device("000C1E000000"), &veltis));
    EXPECT_TRUE(veltis);
    EXPECT_TRUE(application.isVeltisBlasterDevice(device("000C1E0000FF")));
    // This address lies in the marked range of the first line and also equals the unmarked second
    // line; the first decides, so it is Veltis. Lower-case digits match the upper-case list.
    EXPECT_TRUE(application.isVeltisBlasterDevice(device("000c1e000010")));  // the earlier line wins
    EXPECT_TRUE(application.isTovrinBlasterDevice(device("000C1E100080")));
    EXPECT_TRUE(application.isVeltisBlasterDevice(device("000C1E200000")));
    // One above the last single address: a line without a dash matches only itself.
    EXPECT_FALSE(application.isBlasterDevice(device("000C1E200001")));
    EXPECT_FALSE(application.isBlasterDevice(device("000C1E00000")));    // 11 characters
    EXPECT_FALSE(application.isBlasterDevice(device("000C1E0000000")));  // 13 characters
    EXPECT_FALSE(application.isBlasterDevice(Dictionary::make()));
}

// An empty cached file counts as missing data, not as an empty list. The failed load must not
// block a later one: once resources are set, the next lookup reads the bundled file.
TEST_F(ApplicationCodeSetsTest, AnEmptyCachedListFallsBackToTheResourceFile) {
    writeText(application.applicationCachesDirectory() + "/gcm", "");
    LogCapture log;
    EXPECT_FALSE(application.loadGcmLines());
    EXPECT_TRUE(log.logged("gcm: warning: missing data"));
    auto resources = std::make_shared<Resources>();
    resources->gcm = testPath("bundle-gcm").string();
    writeText(*resources->gcm, "AABBCCDDEEFF\n");
    application.setResources(resources);
    EXPECT_TRUE(application.isTovrinBlasterDevice(Dictionary::make({{"persistent", "AABBCCDDEEFF"}})));
    EXPECT_TRUE(log.logged("gcm: loaded bundle file"));
}

// The store asks its delegate for two keys, the blob key through aDataForBackingStore and the
// entry key through bDataForBackingStore. Python reading the file with the same two settings shows
// that each was used in its own role.
TEST_F(ApplicationCodeSetsTest, TheStoreUsesTheKeychainKeysAndTheFixedBlobName) {
    BackingStore* store = application.backingStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(application.aDataForBackingStore(*store), CodeSetKeys::backingStoreBlobKey());
    EXPECT_EQ(application.bDataForBackingStore(*store), CodeSetKeys::backingStoreEntryKey());
    ASSERT_TRUE(store->writeData(bytesFromString("x"), "probe.plist"));
    // The file name is part of the stored format: under another name an existing blob would no
    // longer be found.
    const std::string blob = application.applicationDatabaseCachesDirectory() + "/80D6F539-0524-0769-79CD-2C6D31D14CC4.dat";
    EXPECT_TRUE(fs::is_regular_file(blob));
    EXPECT_EQ(application.applicationDatabaseCachesDirectory(), application.applicationCachesDirectory() + "/DB");
    const Value back = toolJSON("read-blob " + quoted(fs::path(blob)) + " '" + CodeSetKeys::backingStoreBlobKey() + "' '" +
                                CodeSetKeys::backingStoreEntryKey() + "'");
    EXPECT_EQ(back.objectForKey("probe.plist").objectForKey("text"), Value("x"));
}

// The resources must be set before setupDatabaseLocation runs, because the shipped index is taken
// from them.
TEST_F(ApplicationCodeSetsTest, StartUpInstallsTheShippedIndex) {
    writeText(testPath("index.json"), R"([[["Acme", "X1", 23], "U-SHIPPED"]])");
    ASSERT_TRUE(runTool("index " + quoted(testPath("shipped.gz")) + " " + quoted(testPath("index.json"))));
    auto resources = std::make_shared<Resources>();
    resources->index = testPath("shipped.gz").string();
    application.setResources(resources);
    writeText(application.applicationDatabaseCachesDirectory() + "/TovrinCodeSetsIndex.plist", "stale plain file");
    TovrinCodeSetMonitor::setupDatabaseLocation();
    EXPECT_FALSE(fs::exists(application.applicationDatabaseCachesDirectory() + "/TovrinCodeSetsIndex.plist"));
    TovrinCodeSets& database = *application.codeSetMonitor()->tovrinCodeSets();
    // Drops any index held in memory, so the lookup has to use the one just installed.
    database.unloadCaches();
    // The index entry maps brand, model and type to an identifier, here Acme, X1 and 23 to
    // U-SHIPPED. The method "gc" is not in the entry and does not prevent the match.
    auto found = database.lookupCodeSetWithBrand(Value("Acme"), Value("X1"), Value(23), Value("gc"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->uuid(), "U-SHIPPED");
}
