// Whole configurations as item granules: from a directory, from memory and from a service backup.

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/DataHelpers.h"
#include "platform/PropertyListSerialization.h"
#include "support/LogCapture.h"
#include "support/StoredConfigurationDirectory.h"
#include "support/TestFiles.h"

namespace {

// Checks how a whole configuration becomes an ordered array of item granules from three sources:
// plist files in a directory, a dictionary in memory and a gzipped property list. The assertions
// address granules by position, so the order is part of what is checked: the main level comes
// first and, where images are included, the list of their names comes last. Input of the wrong
// class or format must give no result and a log line that names the cause.
class StoredConfigurations : public StoredConfigurationDirectory {};

TEST_F(StoredConfigurations, DirectoryWithOnlyTheConfiguration) {
    writePlist("Tovrin.plist", config());
    const auto granules = TovrinGranule::itemGranulesFromConfigAtPath(directory);
    ASSERT_TRUE(granules);
    // Four granules for the configuration plus the image list, which is present even when there
    // are no images. The in-memory call below passes false for images and gets 4.
    ASSERT_EQ(granules->count(), 5u);
    const Value main = granules->objectAtIndex(0);
    EXPECT_EQ(main.objectForKey("path"), Value("tovrin"));
    EXPECT_EQ(main.objectForKey("operation"), Value(2));
    // Both keys are cut out of the main value. The activities reappear in the granule right after
    // it, keyed by the room's uuid.
    EXPECT_FALSE(main.objectForKey("dataValue").objectForKey("sync"));
    EXPECT_FALSE(main.objectForKey("dataValue").objectForKey("lastActivities"));
    EXPECT_EQ(granules->objectAtIndex(1).objectForKey("dataValue"),
              Value(Dictionary::make({{"lastActivities", Dictionary::make({{"R-1", 0}})}})));
    EXPECT_EQ(granules->objectAtIndex(2).objectForKey("dataValue"), Value(Dictionary::make()));
    EXPECT_EQ(granules->objectAtIndex(3).objectForKey("dataValue"), Value(Array::make()));
    EXPECT_EQ(granules->objectAtIndex(4).objectForKey("dataKey"), Value("list"));
    EXPECT_EQ(granules->objectAtIndex(4).objectForKey("dataValue"), Value(Array::make()));

    // In memory: "sync" stays, images only when asked.
    const auto memory = TovrinGranule::itemGranulesFromConfig(config(), directory, false);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->count(), 4u);
    EXPECT_EQ(memory->objectAtIndex(0).objectForKey("dataValue").objectForKey("sync"), Value(12));
}

TEST_F(StoredConfigurations, MalformedFilesAreRefused) {
    LogCapture log;
    // An array is a valid property list root, so the file can be parsed and the refusal rests on
    // the root's class alone.
    writePlist("Tovrin.plist", Array::make({1}));
    EXPECT_FALSE(TovrinGranule::itemGranulesFromConfigAtPath(directory));
    EXPECT_TRUE(log.logged("itemGranulesFromConfigAtPath: invalid Tovrin.plist class NSArray"));
    // A good main file has to be back in place first, or its own refusal would hide the one for
    // TovrinCodes.plist.
    writePlist("Tovrin.plist", config());
    writePlist("TovrinCodes.plist", Dictionary::make({{"a", 1}}));
    EXPECT_FALSE(TovrinGranule::itemGranulesFromConfigAtPath(directory));
    EXPECT_TRUE(log.logged("itemGranulesFromConfigAtPath: invalid TovrinCodes.plist class NSDictionary"));
    EXPECT_FALSE(TovrinGranule::itemGranulesFromConfigAtPath(directory + "/missing"));
    EXPECT_TRUE(log.logged("itemGranulesFromConfigAtPath: missing Tovrin.plist file"));
    EXPECT_FALSE(TovrinGranule::itemGranulesFromTovrinServiceBackupData(bytesFromString("not gzip at all")));
    EXPECT_NE(log.text().find("itemGranulesFromTovrinServiceBackupData: invalid backup data"), std::string::npos);
}

TEST_F(StoredConfigurations, BackupLeavesEmptyImagesOut) {
    const Dictionary backup = Dictionary::make({
        {"config", config()},
        {"images", Dictionary::make({{"a.png", Value(bytesFromString("png"))}, {"empty.png", Value(Bytes{})}})},
    });
    const auto data = compressGZip(*PropertyListSerialization::dataWithPropertyList(backup, PropertyListFormat::XML));
    const auto granules = TovrinGranule::itemGranulesFromTovrinServiceBackupData(*data);
    ASSERT_TRUE(granules);
    // Four configuration granules, one for a.png and the image list make 6. A granule for
    // empty.png would make 7.
    ASSERT_EQ(granules->count(), 6u);
    EXPECT_EQ(granules->objectAtIndex(4).objectForKey("path"), Value("images/a.png"));
    EXPECT_EQ(granules->objectAtIndex(5).objectForKey("dataValue"), Value(Array::make({"a.png"})));
    EXPECT_FALSE(granules->objectAtIndex(0).objectForKey("dataValue").objectForKey("sync"));

    // The main level and an image alone yield no widget granules, while the full set yields one,
    // so its source is among the other four.
    EXPECT_FALSE(TovrinGranule::jsonEncodedWidgetGranulesFromJSONEncodedItemGranules(
        Array::make({granules->objectAtIndex(0), granules->objectAtIndex(4)})));
    EXPECT_EQ(TovrinGranule::jsonEncodedWidgetGranulesFromJSONEncodedItemGranules(*granules)->count(), 1u);
}

}  // namespace

