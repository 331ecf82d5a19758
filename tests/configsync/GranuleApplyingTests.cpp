// Applying granules to the live configuration, building them, and reading the granules of a path.

#include <filesystem>

#include <gtest/gtest.h>

#include "config/DeviceSecrets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/RecordingChannelGuides.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// The braced list becomes one array, so several granules in one call form a single batch applied
// in the order written. Nothing comes back from the call, so the tests judge the outcome by the
// document, the files, the guides and the log.
void apply(std::initializer_list<Value> granules) { TovrinGranule::internalApplyGranules(Array::make(granules)); }

Bytes bytes(std::string_view text) { return bytesFromString(text); }

// The configuration is shared by the whole process and the images lie on disk, so neither goes
// away with the fixture object. SetUp and TearDown therefore both reset the document and delete
// the images directory.
class GranuleApplying : public ::testing::Test {
protected:
    // Tests count on what is absent here as much as on what is present: homeName and
    // homeDescription are missing, and there is one room with one device. The six top-level
    // entries are also quoted in an expected message of BadGranulesAreRefusedAndChangeNothingElse,
    // so adding a key here means changing that text.
    void SetUp() override {
        configuration.setCurrentTovrinData(MutableDictionary::make({
            {"version", 74},
            {"sync", 5},
            {"home", "H-1"},
            {"rooms", MutableArray::make({MutableDictionary::make({{"uuid", "R-1"},
                                                                   {"name", "Living"},
                                                                   {"devices", MutableArray::make({MutableDictionary::make({{"uuid", "D-1"}})})}})})},
            {"lastActivities", MutableDictionary::make({{"R-1", 0}})},
            {"triggers", MutableArray::make()},
        }));
        // Removes the directory itself and not just its contents, since ItemGranulesOfAPath first
        // checks what reading gives when no directory exists.
        fs::remove_all(imagesDirectory());
    }
    void TearDown() override {
        configuration.setCurrentTovrinData(Value());
        fs::remove_all(imagesDirectory());
    }

    static std::string imagesDirectory() { return TovrinApplication::shared().settingsDirectory() + "/images"; }
    Array rooms() { return configuration.roomsArray(); }
    // A deep copy, so a change made in place to the live document could not alter the comparison
    // value too. The dereference requires the document to be a dictionary, which SetUp ensures.
    Dictionary snapshot() { return *copyOf(configuration.tovrinData()).asDictionary(); }
    static Value copyOf(const Value& value) { return value.deepCopy(); }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    RecordingChannelGuides guides;
};

// An addition may name an index up to the current count. With one room, index 1 appends and makes
// the count 2; index 3 then lies beyond 2, so it is refused and the count stays.
TEST_F(GranuleApplying, ArrayAddAppendsAtTheCountAndRefusesBeyond) {
    LogCapture log;
    apply({itemGranule("tovrin{rooms}[1]", 2, Dictionary::make({{"uuid", "R-2"}}))});
    ASSERT_EQ(rooms().count(), 2u);
    EXPECT_FALSE(rooms().objectAtIndex(1).isMutable());  // published frozen, as every record
    apply({itemGranule("tovrin{rooms}[3]", 2, Dictionary::make({{"uuid", "R-4"}}))});
    EXPECT_EQ(rooms().count(), 2u);
    EXPECT_TRUE(log.logged("applyGranuleOperation: addition specifies out-of-bounds array index 3"));
    // The cached rooms follow the document after every granule.
    EXPECT_TRUE(Value(configuration.roomsArray()).isIdenticalTo(configuration.tovrinData().objectForKey("rooms")));
}

// The first modify carries a copy with equal content, so identity, not equality, tells whether the
// stored record was kept. The second leaves out name and devices, and the record becomes exactly
// the new value: a modify replaces and does not merge.
TEST_F(GranuleApplying, EqualModifyKeepsTheStoredValue) {
    const Value before = rooms().objectAtIndex(0);
    apply({itemGranule("tovrin{rooms}[0]", 1, copyOf(before))});
    EXPECT_TRUE(rooms().objectAtIndex(0).isIdenticalTo(before));
    apply({itemGranule("tovrin{rooms}[0]", 1, Dictionary::make({{"uuid", "R-1"}}))});
    EXPECT_FALSE(rooms().objectAtIndex(0).isIdenticalTo(before));
    EXPECT_EQ(rooms().objectAtIndex(0), Value(Dictionary::make({{"uuid", "R-1"}})));
}

TEST_F(GranuleApplying, DeletesAndDictionaryWarnings) {
    LogCapture log;
    // A delete needs no value. One that is sent along is reported but does not stop the deletion,
    // so the only device goes and the count falls to 0.
    apply({itemGranule("tovrin{rooms}[0]{devices}[0]", 3, "extra")});
    EXPECT_EQ(rooms().objectAtIndex(0).objectForKey("devices").count(), 0u);
    EXPECT_TRUE(log.logged("applyGranuleOperation: delete specifies extraneous array value extra"));

    // Modifying a key that is not there still stores the value, with a warning that it was
    // missing.
    apply({itemGranule("tovrin{homeName}", 1, "Home")});
    EXPECT_EQ(configuration.tovrinData().objectForKey("homeName"), Value("Home"));
    EXPECT_TRUE(log.logged("applyGranuleOperation: modify for key homeName is missing value"));

    // The log already holds applyGranuleOperation lines from the steps above, so only the text
    // added after this point is searched.
    const std::string before = log.text();
    apply({itemGranule("tovrin{homeDescription}", 3)});
    EXPECT_EQ(log.text().substr(before.size()).find("applyGranuleOperation"), std::string::npos);  // nothing to delete, nothing said
}

TEST_F(GranuleApplying, CredentialsGoToTheKeychainAndStayOutOfTheLog) {
    LogCapture log;
    // The path ends in the credential itself, and the password is filed under the uuid of the
    // device that the path passes through.
    apply({itemGranule("tovrin{rooms}[0]{devices}[0]{auth2}", 1, "hunter2")});
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("D-1"), "hunter2");
    // Here the credential arrives inside a whole device record. It must be taken out before the
    // record is stored, which the lookup of auth2 below confirms.
    apply({itemGranule("tovrin{rooms}[0]{devices}[0]", 1, Dictionary::make({{"uuid", "D-1"}, {"auth2", "hunter3"}}))});
    EXPECT_EQ(DeviceSecrets::passwordForDeviceUUID("D-1"), "hunter3");
    EXPECT_FALSE(configuration.deviceByUUID("D-1").objectForKey("auth2"));
    // Both passwords begin with the same six letters, so one search covers both.
    EXPECT_EQ(log.text().find("hunter"), std::string::npos);
    EXPECT_NE(log.text().find("logGranule: applied modify tovrin{rooms}[0]{devices}[0]{auth2} \"<redacted>\""), std::string::npos);
}

// The cases share one document and run in sequence. Each must leave it unchanged, so every later
// case still starts from the contents made in SetUp.
TEST_F(GranuleApplying, BadGranulesAreRefusedAndChangeNothingElse) {
    struct Case {
        const char* name;
        Dictionary granule;
        const char* message;
    };
    // Each granule fails at a different point: reading the path, walking down to the parent, or
    // applying the operation. For example, index 4 fails during the walk because there is just one
    // room, while operation 9 has a usable path but is not a known operation.
    const Case cases[] = {
        {"unknown operation", itemGranule("tovrin{homeName}", 9, "X"), "internalApplyGranule: unknown operation 9 for path tovrin{homeName}"},
        {"missing parent", itemGranule("tovrin{remoteAccess}{agent}{name}", 1, "X"),
         "updateConfigurationPath: intermediate dictionary path atom remoteAccess not found on object <NSMutableDictionary of 6 entries>"},
        {"index into a dictionary", itemGranule("tovrin{home}[0]", 1, "X"),
         "updateConfigurationPath: intermediate array path atom points to non-array class NSString"},
        {"index past the end", itemGranule("tovrin{rooms}[4]{name}", 1, "X"), "updateConfigurationPath: intermediate array index out of bounds 4"},
        {"no path", itemGranule("", 1, "X"), "updateConfigurationPath: missing path"},
        {"unknown level", itemGranule("nothing{x}", 1, "X"), "atomsForPath: invalid root path atom name nothing in path nothing{x}"},
        {"null value", itemGranule("tovrin{homeName}", 1, Value::null()), "applyGranuleOperation: modify could not create mutable dictionary value"},
        {"set inside a value", itemGranule("tovrin{rooms}[0]{devices}", 2 + 0, Value()), "applyGranuleOperation: addition missing dictionary value for key devices"},
        {"file below a key", itemGranule("tovrin/x.png", 1, Value(bytes("png"))),
         "updateConfigurationPath: intermediate path component atom points to non-string class NSMutableDictionary"},
        {"level replaced by a string", itemGranule("tovrin", 1, "X"), "replaceConfigRootLevel: invalid config encountered NSString"},
        {"channels below the level", itemGranule("channels{x}", 1, "X"), "updateConfigurationPath: unsupported channels granule path channels{x}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Dictionary before = snapshot();
        // A new capture for each case, so a message logged by an earlier case cannot satisfy this
        // one.
        LogCapture log;
        apply({c.granule});
        EXPECT_EQ(Value(configuration.tovrinData()), Value(before));
        EXPECT_TRUE(log.logged(c.message)) << log.text();
    }
}

TEST_F(GranuleApplying, ChangesCopyOnlyTheirPathAndLeaveEarlierSnapshotsAlone) {
    // A second room is needed as a sibling that the later change does not pass through.
    apply({itemGranule("tovrin{rooms}[1]", 2, Dictionary::make({{"uuid", "R-2"}, {"devices", Array::make({Dictionary::make({{"uuid", "D-2"}})})}}))});
    // Taken directly and not through snapshot(), because a deep copy would defeat the identity
    // comparisons below.
    const Dictionary before = configuration.tovrinData();
    const Value livingRoom = rooms().objectAtIndex(0);
    const Value otherRoom = rooms().objectAtIndex(1);

    apply({itemGranule("tovrin{rooms}[0]{devices}[0]{name}", 1, "TV")});
    EXPECT_EQ(configuration.deviceByUUID("D-1").objectForKey("name"), Value("TV"));
    // The changed path is new; its siblings are the very records of the earlier snapshot.
    EXPECT_FALSE(rooms().objectAtIndex(0).isIdenticalTo(livingRoom));
    EXPECT_TRUE(rooms().objectAtIndex(1).isIdenticalTo(otherRoom));
    EXPECT_TRUE(configuration.tovrinData().objectForKey("lastActivities").isIdenticalTo(before.objectForKey("lastActivities")));
    // What a reader took before the change still reads as it was.
    EXPECT_FALSE(before.objectForKey("rooms").objectAtIndex(0).objectForKey("devices").objectAtIndex(0).objectForKey("name"));
    EXPECT_FALSE(livingRoom.objectForKey("devices").objectAtIndex(0).objectForKey("name"));
}

TEST_F(GranuleApplying, AWholeChannelsLevelGoesToTheChannelGuides) {
    apply({itemGranule("channels", 1, Dictionary::make({{"favorites", Array::make({"BBC One"})}}))});
    // Whether a level of another kind is taken is the guides' decision: it is handed over too.
    apply({itemGranule("channels", 1, "X")});
    // Stops the test here if a level was not handed over, since the next lines index into the
    // list.
    ASSERT_EQ(guides.received.size(), 2u);
    EXPECT_EQ(guides.received[0], Value(Dictionary::make({{"favorites", Array::make({"BBC One"})}})));
    EXPECT_EQ(guides.received[1], Value("X"));
    EXPECT_EQ(Value(configuration.tovrinData().objectForKey("sync")), Value(5));  // the document is not touched

    // Without channel guides the level is refused, and no file is written behind their back.
    ChannelGuidesSync::install(nullptr);
    LogCapture log;
    apply({itemGranule("channels", 1, Dictionary::make())});
    EXPECT_TRUE(log.logged("updateConfigurationPath: no channel guides to take the channels level"));
    EXPECT_FALSE(fs::exists(TovrinApplication::shared().settingsDirectory() + "/TovrinChannels.plist"));
}

// A batch is not all or nothing. The third granule fails because the room has no key named
// missing, yet the two before it stay applied and the fourth is still carried out.
TEST_F(GranuleApplying, FailedGranuleInTheMiddleOfABatch) {
    apply({itemGranule("tovrin{homeName}", 2, "One"), itemGranule("tovrin{homeDescription}", 2, "Two"),
           itemGranule("tovrin{rooms}[0]{missing}{name}", 1, "Three"), itemGranule("tovrin{homeLatitude}", 2, 1.5)});
    const Dictionary document = configuration.tovrinData();
    EXPECT_EQ(document.objectForKey("homeName"), Value("One"));
    EXPECT_EQ(document.objectForKey("homeDescription"), Value("Two"));
    EXPECT_EQ(document.objectForKey("homeLatitude"), Value(1.5));
}

TEST_F(GranuleApplying, WholeLevelsKeepTheOtherLevelAndTheCounter) {
    // Keys left out of a whole level are removed, so rooms disappears. Two entries survive though
    // the value lacks them: sync, which stays 5, and lastActivities, which belongs to the state
    // level.
    apply({itemGranule("tovrin", 1, Dictionary::make({{"version", 74}, {"home", "H-2"}}))});
    Dictionary document = configuration.tovrinData();
    EXPECT_EQ(document.objectForKey("home"), Value("H-2"));
    EXPECT_FALSE(document.containsKey("rooms"));
    EXPECT_EQ(document.objectForKey("sync"), Value(5));
    EXPECT_EQ(document.objectForKey("lastActivities"), Value(Dictionary::make({{"R-1", 0}})));
    EXPECT_EQ(configuration.roomsArray().count(), 0u);  // the cache followed

    apply({itemGranule("state", 1, Dictionary::make({{"powerToggleState", Dictionary::make({{"D-1", true}})}}))});
    // Read again because the dictionary fetched earlier keeps showing the document as it was
    // before the state level was replaced.
    document = configuration.tovrinData();
    EXPECT_FALSE(document.containsKey("lastActivities"));
    EXPECT_EQ(document.objectForKey("powerToggleState"), Value(Dictionary::make({{"D-1", true}})));
    EXPECT_EQ(document.objectForKey("home"), Value("H-2"));
}

TEST_F(GranuleApplying, ImageFiles) {
    LogCapture log;
    // Brackets in a path mark an array index, so a file name containing them is percent-encoded:
    // a%5B1%5D.png becomes a[1].png on disk. As with keys, modifying a missing file creates it and
    // logs a warning.
    apply({itemGranule("images/tv.png", 2, Value(bytes("tv"))), itemGranule("images/a%5B1%5D.png", 1, Value(bytes("a1")))});
    EXPECT_EQ(readFile(imagesDirectory() + "/tv.png"), bytes("tv"));
    EXPECT_EQ(readFile(imagesDirectory() + "/a[1].png"), bytes("a1"));
    EXPECT_TRUE(log.logged("applyGranuleOperation: modify is missing file \"" + imagesDirectory() + "/a[1].png\""));

    // A delete whose value is empty data is refused and the file remains. The last step of this
    // test deletes the same file with one byte of data, which need not match the contents.
    apply({itemGranule("images/tv.png", 3, Value(Bytes{}))});
    EXPECT_TRUE(log.logged("applyGranuleOperation: empty value"));
    EXPECT_TRUE(fs::exists(imagesDirectory() + "/tv.png"));

    writeFile(imagesDirectory() + "/old.png", bytes("old"));  // the directory exists by now
    // With the data key list, the value names the files to keep. The files old.png and a[1].png
    // are not named and are removed, tv.png stays, and new.png is not created because a list
    // carries no contents.
    apply({itemGranule("images", 1, Array::make({"tv.png", "new.png"}), "list")});
    EXPECT_TRUE(fs::exists(imagesDirectory() + "/tv.png"));
    EXPECT_FALSE(fs::exists(imagesDirectory() + "/old.png"));
    EXPECT_FALSE(fs::exists(imagesDirectory() + "/a[1].png"));
    EXPECT_FALSE(fs::exists(imagesDirectory() + "/new.png"));

    apply({itemGranule("images/tv.png", 3, Value(bytes("x")))});
    EXPECT_FALSE(fs::exists(imagesDirectory() + "/tv.png"));
}

// The first path decodes to ../escaped.png, which would land in the settings directory above
// images. The second decodes to the parent directory itself, and the third has one component too
// many.
TEST_F(GranuleApplying, FileNamesNeverLeaveTheImagesDirectory) {
    const fs::path outside = fs::path(TovrinApplication::shared().settingsDirectory()) / "escaped.png";
    for (const char* path : {"images/%2E%2E%2Fescaped.png", "images/%2E%2E", "images/a/b"}) {
        SCOPED_TRACE(path);
        apply({itemGranule(path, 2, Value(bytes("x")))});
    }
    EXPECT_FALSE(fs::exists(outside));
    // Checks that a/b is not shortened to its last component and written as b.
    EXPECT_FALSE(fs::exists(imagesDirectory() + "/b"));
}

// The dictionary builder derives the operation by comparing the stored and new values: both
// present and different gives 1, only a new one gives 2, only a stored one gives 3. Equal values,
// or none on either side, give no granule.
TEST_F(GranuleApplying, GranuleBuilders) {
    const Value home = configuration.tovrinData();
    EXPECT_FALSE(TovrinGranule::createGranuleForDictionary(home, "tovrin{home}", "H-1", "home"));  // unchanged
    auto modify = TovrinGranule::createGranuleForDictionary(home, "tovrin{home}", "H-9", "home");
    ASSERT_TRUE(modify);
    EXPECT_EQ(modify->objectForKey("operation"), Value(1));
    EXPECT_EQ(TovrinGranule::createGranuleForDictionary(home, "tovrin{homeName}", "N", "homeName")->objectForKey("operation"), Value(2));
    auto remove = TovrinGranule::createGranuleForDictionary(home, "tovrin{home}", Value(), "home");
    EXPECT_EQ(remove->objectForKey("operation"), Value(3));
    EXPECT_FALSE(remove->containsKey("dataValue"));
    EXPECT_FALSE(TovrinGranule::createGranuleForDictionary(home, "tovrin{homeName}", Value(), "homeName"));

    // For arrays the caller supplies the index and the operation, and the builder only checks
    // them. With two elements, index 2 is valid for an addition but not for a modify; a negative
    // index and the unknown operation 7 are refused.
    const Value list = Array::make({"a", "b"});
    EXPECT_TRUE(TovrinGranule::createGranuleForArray(list, "p[2]", "c", 2, 2));
    EXPECT_FALSE(TovrinGranule::createGranuleForArray(list, "p[3]", "c", 3, 2));
    EXPECT_FALSE(TovrinGranule::createGranuleForArray(list, "p[2]", "c", 2, 1));
    EXPECT_FALSE(TovrinGranule::createGranuleForArray(list, "p[0]", "c", -1, 1));
    EXPECT_FALSE(TovrinGranule::createGranuleForArray(list, "p[0]", "c", 0, 7));
    EXPECT_TRUE(TovrinGranule::createGranuleForArray(list, "p[1]", Value(), 1, 3));
}

TEST_F(GranuleApplying, ItemGranulesOfAPath) {
    auto granules = TovrinGranule::itemGranulesForPath("tovrin{rooms}[0]{name}");
    ASSERT_TRUE(granules);
    ASSERT_EQ(granules->count(), 1u);
    EXPECT_EQ(granules->objectAtIndex(0).objectForKey("dataValue"), Value("Living"));
    EXPECT_EQ(granules->objectAtIndex(0).objectForKey("operation"), Value(1));

    // Reading the whole level leaves out the counter and the state entries, matching what survives
    // when such a level is applied. The state level read below returns lastActivities instead.
    granules = TovrinGranule::itemGranulesForPath("tovrin");
    ASSERT_TRUE(granules);
    EXPECT_FALSE(granules->objectAtIndex(0).objectForKey("dataValue").objectForKey("sync"));
    EXPECT_FALSE(granules->objectAtIndex(0).objectForKey("dataValue").objectForKey("lastActivities"));
    EXPECT_EQ(TovrinGranule::itemGranulesForPath("state")->objectAtIndex(0).objectForKey("dataValue"),
              Value(Dictionary::make({{"lastActivities", Dictionary::make({{"R-1", 0}})}})));

    EXPECT_FALSE(TovrinGranule::itemGranulesForPath("images"));  // no images directory
    fs::create_directories(imagesDirectory());
    writeFile(imagesDirectory() + "/b.png", bytes("b"));
    writeFile(imagesDirectory() + "/A.png", bytes("A"));
    LogCapture log;
    granules = TovrinGranule::itemGranulesForPath("images");
    ASSERT_TRUE(granules) << log.text();
    // Two files and the closing list make three granules. A.png comes first although b.png was
    // written first, and the list follows the files.
    ASSERT_EQ(granules->count(), 3u);
    EXPECT_EQ(granules->objectAtIndex(0).objectForKey("path"), Value("images/A.png"));
    EXPECT_EQ(granules->objectAtIndex(2).objectForKey("dataKey"), Value("list"));
    granules = TovrinGranule::itemGranulesForPath("images/b.png");
    EXPECT_EQ(granules->objectAtIndex(0).objectForKey("dataValue"), Value(bytes("b")));
    // A missing file or an index past the end yields no result at all, not an empty array.
    EXPECT_FALSE(TovrinGranule::itemGranulesForPath("images/none.png"));
    EXPECT_FALSE(TovrinGranule::itemGranulesForPath("tovrin{rooms}[7]"));
}

// Needs no document, so it stands outside the fixture. A number without a text of its own, such as
// 6, gives the fallback string.
TEST(GranuleApplyingStates, ApplicationStateTexts) {
    EXPECT_EQ(TovrinGranule::tovrinGranuleApplicationStateStringFromApplicationState(1), "applied");
    EXPECT_EQ(TovrinGranule::tovrinGranuleApplicationStateStringFromApplicationState(5), "read");
    EXPECT_EQ(TovrinGranule::tovrinGranuleApplicationStateStringFromApplicationState(6), "<unknown>");
}

}  // namespace
