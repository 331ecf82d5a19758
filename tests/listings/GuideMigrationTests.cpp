// The upgrade of older settings: per-device line-ups into guides, legacy favourites (written by
// python3's plistlib in the old root form) into them, and activities linked to their guide, run
// the way the configuration runs it.

#include <filesystem>

#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/ChannelGuidesSync.h"
#include "configsync/TovrinGranule.h"
#include "listings/Favorites.h"
#include "listings/TovrinGuides.h"
#include "support/ChannelGuidesHub.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

// Builds device and activity records in the older form, and reads back which guide an activity was
// linked to.
class GuideMigration : public ChannelGuidesHub {
protected:
    static MutableDictionary device(const char* uuid, const char* lineUp, const char* channelID, std::int64_t type = 5,
                                    const char* codeSet = "C-1") {
        MutableDictionary record = MutableDictionary::make({{"uuid", uuid}, {"type", type}, {"codesetuuid", codeSet}});
        // A device without a line-up gets none of the five line-up keys, so channelID is not read
        // and may be null as well.
        if (lineUp) {
            record.setObject(lineUp, "channelname");
            record.setObject("US", "countrycode");
            record.setObject("en", "languagecode");
            record.setObject("94105", "postalcode");
            record.setObject(channelID, "channelid");
        }
        return record;
    }
    // The transition is a position in the room's device list: with four devices, 0 means the
    // first, 2 the third, and 9 none.
    static MutableDictionary activity(const char* uuid, std::int64_t transition, bool popup = false) {
        return MutableDictionary::make({{"uuid", uuid}, {"transition", transition}, {"popup", popup}});
    }
    // Looks in the first room, with the index counting in the order of its "sources". An activity
    // that was not linked gives an empty Value, which the tests check as false.
    static Value activityGuide(std::size_t index) {
        return TovrinConfiguration::shared().roomsArray().objectAtIndex(0).objectForKey("sources").objectAtIndex(index).objectForKey("guideUUID");
    }
};

}  // namespace

TEST_F(GuideMigration, LineUpsLegacyFavouritesAndActivitiesBecomeGuides) {
    const std::string path = TovrinGuides::defaultSettingsFile();
    writeText(tempPath("legacy.py"),
              "import plistlib, sys\n"
              "plistlib.dump({'12345': [{'chname': 'CBS', 'channel': '10', 'id': '110'}, {'channel': '3'},"
              " {'chname': 'ABC', 'channel': '2', 'id': '102'}], '0': ['kept']}, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)\n");
    // The legacy file has to exist before the migration runs. Its root key 12345 equals the
    // line-up id of two devices below, so its favourites have a guide to go to; key 0 matches no
    // device and has to survive.
    ASSERT_EQ(runCommand("python3 '" + tempPath("legacy.py").string() + "' '" + path + "'"), 0);
    TovrinConfiguration::shared().setCurrentTovrinData(MutableDictionary::make({
        {"version", 60},
        {"sync", 5},
        {"rooms", MutableArray::make({MutableDictionary::make({
                      {"uuid", "R-1"},
                      {"devices", MutableArray::make({device("D-1", "Comcast", "12345"), device("D-2", "Comcast HD", "12345"),
                                                      device("D-3", nullptr, nullptr, 13, kCodeSetSonos),
                                                      device("D-4", "Dish", "")})},
                      {"sources", MutableArray::make({activity("A-1", 0), activity("A-2", 2), activity("A-3", 2), activity("A-4", 1, true),
                                                      activity("A-5", 9)})},
                  })})},
    }));

    // Has to exist before the migration, or the log line checked below would not be captured.
    LogCapture log;
    // Two devices of one line-up, and three linked activities.
    const std::int64_t changes = ConfigurationGuides::current().migrateGuides(TovrinConfiguration::shared().tovrinData(),
                                                                               TovrinApplication::shared().settingsDirectory());
    // D-1 and D-2 count separately although they end up sharing one source. The activities are
    // A-1, A-2 and A-3, and the root entry is 12345.
    EXPECT_EQ(changes, 2 + 3 + 1);  // devices, activities, one legacy root entry
    EXPECT_TRUE(log.logged("TovrinGuides: migrate: removing legacy guide provider: 12345")) << log.text();

    const std::optional<TovrinGuides> guides = TovrinGuides::defaultGuides();
    ASSERT_TRUE(guides);
    // Both devices carry line-up id 12345, so they share one source and one guide, which takes its
    // name from "Comcast", the first device, and not from "Comcast HD".
    EXPECT_EQ(guides->numberOfGuideSourcesWithType(GuideTypeRovi), 1u);
    const std::vector<TovrinGuide> listings = guides->allGuidesWithType(GuideTypeRovi, false);
    // This must stop the test on failure, because listings[0] is read from here on.
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings[0].name(), "Comcast Guide");
    const std::vector<TovrinGuide> media = guides->allGuidesWithType(GuideTypePlaylist, false);
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].name(), "Media Guide");
    // A-1 has transition 0, which is D-1 with its line-up, so it gets the listings guide. A-2 and
    // A-3 have transition 2, the Sonos device D-3, so both get the playlist guide.
    EXPECT_EQ(activityGuide(0), Value(listings[0].uuid()));
    EXPECT_EQ(activityGuide(1), Value(media[0].uuid()));
    EXPECT_EQ(activityGuide(2), Value(media[0].uuid()));  // the playlist guide is made once
    EXPECT_FALSE(activityGuide(3));                      // a pop-up gets none
    EXPECT_FALSE(activityGuide(4));                      // out of range

    // The file as python reads it: current form, the favourites with a name moved into the guide, in channel order.
    writeText(tempPath("check.py"),
              "import plistlib, sys\n"
              "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
              "assert sorted(d) == ['0', 'tovrinChannels'], sorted(d)\n"
              "g = d['tovrinChannels']['guides']['" + listings[0].uuid() + "']\n"
              "f = g['data']['favoriteChannels']\n"
              "assert [x['channel'] for x in f] == ['2', '10'], f\n"
              "assert all(x['guideSourceUUID'] == g['guideSourceUUIDs'][0] for x in f), f\n");
    // A failed assert makes python exit with a non-zero status. The legacy file listed channels
    // 10, 3 and 2; channel 3 has no name and is left behind, and the others come out as 2, 10. The
    // root entry 0 is still there, and each moved favourite now names the guide's source.
    EXPECT_EQ(runCommand("python3 '" + tempPath("check.py").string() + "' '" + path + "'"), 0);

    // Once upgraded, nothing more to do.
    EXPECT_EQ(ConfigurationGuides::current().migrateGuides(TovrinConfiguration::shared().tovrinData(),
                                                           TovrinApplication::shared().settingsDirectory()),
              0);
}

// The configuration's upgrade of an older home: the activities are linked to their guides by
// their transition devices, and only then lose the "transition" key.
TEST_F(GuideMigration, TheUpgradeOfAnOlderHomeLinksActivitiesBeforeDroppingTheirTransitions) {
    // No legacy favourites file is written here. The stored version 60 is what the upgrade starts
    // from, and transition 1 is the Sonos device D-2.
    TovrinConfiguration::shared().setCurrentTovrinData(MutableDictionary::make({
        {"version", 60},
        {"sync", 5},
        {"home", "H-1"},
        {"rooms", MutableArray::make({MutableDictionary::make({
                      {"uuid", "R-1"},
                      {"devices", MutableArray::make({device("D-1", "Comcast", "12345"),
                                                      device("D-2", nullptr, nullptr, 13, kCodeSetSonos)})},
                      {"sources", MutableArray::make({activity("A-1", 0), activity("A-2", 1), activity("A-3", 1, true)})},
                  })})},
    }));

    // A lower bound, because other steps of the upgrade may count changes of their own. The
    // line-up is that of D-1, and the linked activities are A-1 and A-2.
    EXPECT_GE(TovrinConfiguration::shared().validateRoomsData(), 1 + 1 + 2);  // the version, a line-up, two linked activities

    const std::optional<TovrinGuides> guides = TovrinGuides::defaultGuides();
    ASSERT_TRUE(guides);
    const std::vector<TovrinGuide> listings = guides->allGuidesWithType(GuideTypeRovi, false);
    const std::vector<TovrinGuide> media = guides->allGuidesWithType(GuideTypePlaylist, false);
    ASSERT_EQ(listings.size(), 1u);
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media[0].name(), "Media Guide");
    EXPECT_EQ(activityGuide(0), Value(listings[0].uuid()));
    EXPECT_EQ(activityGuide(1), Value(media[0].uuid()));
    EXPECT_FALSE(activityGuide(2));  // a pop-up gets none
    // The pop-up loses its transition too, although it was not linked to a guide. If the sources
    // were missing the loop would run zero times, but the guide checks above would already have
    // failed.
    for (const Value& activity : TovrinConfiguration::shared().roomsArray().objectAtIndex(0).objectForKey("sources").asArray().value_or(Array::make()))
        EXPECT_FALSE(activity.objectForKey("transition")) << activity.objectForKey("uuid").description();
    // One call takes the stored version from 60 to 74.
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("version"), Value(74));
}

TEST_F(GuideMigration, StoredLineUpsAreDroppedFromSourceRecords) {
    const std::string path = TovrinGuides::defaultSettingsFile();
    writeText(tempPath("lineup.py"),
              "import plistlib, sys\n"
              "plistlib.dump({'tovrinChannels': {'guideSources': {'S-1': {'type': 1, 'name': 'Cable', 'countryCode': 'US',"
              " 'languageCode': 'en', 'serviceID': '7', 'roviChannels': [{'Channel': '2'}, {'Channel': '4'}]}}}},"
              " open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)\n");
    ASSERT_EQ(runCommand("python3 '" + tempPath("lineup.py").string() + "' '" + path + "'"), 0);
    // Opened from the file just written, so the guides start with a source record that still holds
    // its channel list.
    std::optional<TovrinGuides> guides = TovrinGuides::initWithSettingsFile(path);
    ASSERT_TRUE(guides);
    // The count is per source record: S-1 gives 1, although its dropped list held two channels.
    EXPECT_EQ(guides->migrate(), 1u);
    EXPECT_FALSE(guides->guidesSettingsContents().objectForKey("tovrinChannels").objectForKey("guideSources").objectForKey("S-1").objectForKey(
        "roviChannels"));
    // The flag is still set after migrate(), which tells the caller that the removal remains to be
    // saved.
    EXPECT_TRUE(guides->isChanged());
}
