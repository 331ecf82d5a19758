// The guide store and its channels file: the file format (checked with python3's plistlib), the
// records it refuses, edits, and the channels level arriving through the granule layer.

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/ChannelGuidesSync.h"
#include "configsync/TovrinGranule.h"
#include "listings/Channel.h"
#include "listings/Favorites.h"
#include "listings/PlaylistGuideSource.h"
#include "listings/RoviGuideSource.h"
#include "listings/TovrinGuides.h"
#include "support/ChannelGuidesHub.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Asks the store for its own path, so the scripts and the guides work on the same file.
std::string channelsPath() { return TovrinGuides::defaultSettingsFile(); }

// Runs a python3 script with the channels file's path as sys.argv[1]; plistlib is the peer.
int python(const std::string& script) {
    // The script finds the loaded property list in d. A failed Python assert ends the interpreter
    // with a non-zero status, so a result of 0 means that every check in the script held. The
    // value after the comma of an assert is printed when it fails.
    writeText(tempPath("check.py"), "import plistlib, sys\nd = plistlib.load(open(sys.argv[1], 'rb'))\n" + script);
    return runCommand("python3 '" + tempPath("check.py").string() + "' '" + channelsPath() + "'");
}

// Writes the channels file with python3's plistlib (binary), from a Python literal.
void writeWithPython(const std::string& literal) {
    writeText(tempPath("write.py"), "import plistlib, sys\nplistlib.dump(" + literal + ", open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)\n");
    // ASSERT_EQ needs a function that returns void, and it leaves this helper, not the test that
    // called it. The test is marked as failed but runs on.
    ASSERT_EQ(runCommand("python3 '" + tempPath("write.py").string() + "' '" + channelsPath() + "'"), 0);
}

// The source ID is "1" followed by the number, so channel 2 has the ID "12" and channel 10 has
// "110". The file check below relies on this.
Dictionary roviChannel(const std::string& number, const std::string& name, const std::string& sourceUUID) {
    return Dictionary::make({{"Channel", number}, {"DisplayName", name}, {"SourceId", "1" + number},
                             {"ImageUrl", "http://logos/" + name + ".png"}, {"guideSourceUUID", sourceUUID}});
}

class ChannelGuides : public ChannelGuidesHub {
protected:
    // A listings guide with two favourites and a playlist guide, saved through the granule layer.
    struct Saved {
        std::string listingsSource, listingsGuide, playlistGuide;
    };
    Saved saveTwoGuides() {
        // Checked with EXPECT because this method returns a value, which the ASSERT macros do not
        // allow.
        std::optional<TovrinGuides> guides = TovrinGuides::defaultGuides();
        EXPECT_TRUE(guides);
        const auto cable = RoviGuideSource::make("Cable", "US", "en", "94105", "12345");
        TovrinGuide living(std::string("Living Room Guide"));
        living.assignGuideSource(cable);
        // The favourites are given as 10, then 2, and the file is expected to hold 2, then 10.
        // That is neither the order given nor text order, where "10" precedes "2", but the order
        // of the channel numbers.
        living.assignFavoriteChannels(Array::make({Channel::channelFromRoviChannel(roviChannel("10", "CBS", cable->uuid())),
                                                   Channel::channelFromRoviChannel(roviChannel("2", "ABC", cable->uuid()))}));
        living.setLocked(Value(true));
        TovrinGuide media(std::string("Media Guide"));
        // This source gets no name, so the file shows the default one, "Media Provider".
        media.assignGuideSource(std::make_shared<PlaylistGuideSource>());
        // Assigning a guide brings its sources into the store too; there is no separate call for
        // them here. The file changes when save is called.
        EXPECT_TRUE(guides->assignGuide(living));
        EXPECT_TRUE(guides->assignGuide(media));
        EXPECT_TRUE(guides->save());
        // The playlist source's UUID is not returned; the test finds that source through the
        // guide's own list.
        return {cable->uuid(), living.uuid(), media.uuid()};
    }

};

}  // namespace

TEST_F(ChannelGuides, SavedGuidesAreWrittenInTheChannelsFormatThroughTheChannelsLevel) {
    const Saved saved = saveTwoGuides();
    // The granule made the file on this hub: a binary property list of mode 0600.
    ASSERT_TRUE(fs::exists(channelsPath()));
    // The first eight bytes of a binary property list are its signature and format version.
    EXPECT_EQ(readText(channelsPath()).substr(0, 8), "bplist00");
    struct stat status {};
    ASSERT_EQ(::stat(channelsPath().c_str(), &status), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also carries. Owner
    // read and write are the bits expected.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // Comparing whole dictionaries makes an extra key fail as surely as a missing one. The test
    // "is True" accepts a real boolean but not the number 1. The playlist guide has neither lock
    // nor favourites, so its record must have no data entry at all, and the root must hold the one
    // key tovrinChannels.
    EXPECT_EQ(python("c = d['tovrinChannels']\n"
                     "s = c['guideSources']['" + saved.listingsSource + "']\n"
                     "assert s == {'name': 'Cable', 'type': 1, 'countryCode': 'US', 'languageCode': 'en', 'postalCode': '94105',"
                     " 'serviceID': '12345'}, s\n"
                     "g = c['guides']['" + saved.listingsGuide + "']\n"
                     "assert g['name'] == 'Living Room Guide' and g['guideSourceUUIDs'] == ['" + saved.listingsSource + "'], g\n"
                     "assert g['data']['locked'] is True, g\n"
                     "assert [f['channel'] for f in g['data']['favoriteChannels']] == ['2', '10'], g\n"
                     "assert g['data']['favoriteChannels'][0] == {'guideSourceUUID': '" + saved.listingsSource + "', 'id': '12',"
                     " 'chname': 'ABC', 'channel': '2', 'imageURL': 'http://logos/ABC.png'}, g\n"
                     "m = c['guides']['" + saved.playlistGuide + "']\n"
                     "p = c['guideSources'][m['guideSourceUUIDs'][0]]\n"
                     "assert p == {'name': 'Media Provider', 'type': 2} and 'data' not in m, (m, p)\n"
                     "assert list(d) == ['tovrinChannels'], list(d)\n"),
              0);

    // Read back: every guide, source and favourite, and the types.
    const std::optional<TovrinGuides> guides = TovrinGuides::defaultGuides();
    ASSERT_TRUE(guides);
    EXPECT_EQ(guides->numberOfGuides(), 2u);
    const std::optional<TovrinGuide> living = guides->guideWithUUID(saved.listingsGuide);
    ASSERT_TRUE(living);
    // A guide's record in the file has no type of its own; the type comes from its source.
    EXPECT_EQ(living->type(), GuideTypeRovi);
    EXPECT_TRUE(living->isLocked());
    EXPECT_EQ(living->numberOfFavoriteChannels(), 2u);
    EXPECT_EQ(guides->guideWithUUID(saved.playlistGuide)->type(), GuideTypePlaylist);
    EXPECT_EQ(guides->allGuidesWithType(GuideTypeRovi, true).size(), 1u);
    // The change counter rose: the change went the way of every configuration change.
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("sync"), Value(6));
}

TEST_F(ChannelGuides, AFileWrittenByAnotherProgramLoadsAsThePartsGiveIt) {
    // The records differ from what save writes: the IDs are short names, S-1 has no postal code,
    // S-2 has a type of 3 and S-3 has none.
    writeWithPython("{'tovrinChannels': {"
                    "'guideSources': {'S-1': {'type': 1, 'name': 'Cable', 'countryCode': 'US', 'languageCode': 'en', 'serviceID': '7'},"
                    "                 'S-2': {'type': 3, 'name': 'Odd'}, 'S-3': {'name': 'Untyped'}},"
                    "'guides': {'G-1': {'name': 'den', 'guideSourceUUIDs': ['S-1'], 'data': {'favoriteChannels': ["
                    "    {'guideSourceUUID': 'S-1', 'channel': '4', 'chname': 'NBC', 'id': '14'}]}},"
                    "           'G-2': {'name': 'Kitchen', 'guideSourceUUIDs': ['S-2', 'S-1']}}}}");
    const std::optional<TovrinGuides> guides = TovrinGuides::defaultGuides();
    ASSERT_TRUE(guides);
    EXPECT_EQ(guides->guideSourceWithUUID("S-2")->type(), GuideTypePlaylist);  // type 3 reads as a playlist source
    EXPECT_EQ(guides->guideSourceWithUUID("S-3")->type(), GuideTypePlaylist);
    // A missing postal code stays absent and does not become an empty text. It may be missing,
    // whereas a listings source without a serviceID is skipped as incomplete in a later test.
    EXPECT_EQ(RoviGuideSource::roviGuideSourceFromGuideSource(guides->guideSourceWithUUID("S-1"))->postalCode(), std::nullopt);
    // Locale order: "den" before "Kitchen", where byte order would put "Kitchen" first.
    const std::vector<TovrinGuide> sorted = guides->allGuidesSorted(true);
    ASSERT_EQ(sorted.size(), 2u);
    EXPECT_EQ(sorted[0].name(), "den");
    // G-2 names S-2 before S-1. S-2 reads as a playlist source, so the guide is one too, although
    // a listings source follows.
    EXPECT_EQ(sorted[1].type(), GuideTypePlaylist);  // the first source decides
    EXPECT_EQ(guides->guideWithUUID("G-1")->favoriteChannels().objectAtIndex(0).objectForKey("chname"), Value("NBC"));
}

TEST_F(ChannelGuides, UnusableFilesAndRecords) {
    // A null logLine means that no particular line is expected for the case.
    struct Case {
        const char* name;
        std::string bytes;  // empty: no file
        bool loads;
        const char* logLine;
    };
    const Case cases[] = {
        {"missing", "", true, nullptr},
        {"root array", "<plist version=\"1.0\"><array/></plist>", false, "TovrinGuides: guides settings root object type mismatch NSArray"},
        {"not a property list", "garbage", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case wrote, so that empty bytes really mean no file. Removing a
        // file that does not exist is no error.
        fs::remove(channelsPath());
        if (!c.bytes.empty()) writeText(channelsPath(), c.bytes);
        // Made before the load and new for each case, so it holds the lines of this load and of
        // the save below, not those of an earlier case.
        LogCapture log;
        const std::optional<TovrinGuides> guides = TovrinGuides::defaultGuides();
        // A missing file is a valid, empty store. A file with the wrong root or unreadable content
        // gives no store, so callers can tell "no guides yet" from "guides that could not be
        // read".
        EXPECT_EQ(guides.has_value(), c.loads);
        if (c.logLine) { EXPECT_TRUE(log.logged(c.logLine)) << log.text(); }
        if (guides) {
            EXPECT_EQ(guides->numberOfGuides(), 0u);
            // The loaded store is const and save is not, hence the copy. Save returns true
            // although it writes nothing, so a true result does not prove that a file was written.
            TovrinGuides copy = *guides;
            EXPECT_TRUE(copy.save());
            EXPECT_TRUE(log.logged("TovrinGuides: skipping save, guides unchanged"));
        }
    }
    // A zero-length file is an empty store too.
    writeText(channelsPath(), "");
    EXPECT_TRUE(TovrinGuides::defaultGuides());
}

TEST_F(ChannelGuides, IncompleteSourcesAndUnknownSourceReferencesAreSkippedWithALogLine) {
    // S-1 has a listings type but no serviceID, and S-9 is named by the guide without having a
    // record. Both are dropped with a log line of their own, and the rest of the file still loads.
    writeWithPython("{'tovrinChannels': {"
                    "'guideSources': {'S-1': {'type': 1, 'name': 'Cable', 'countryCode': 'US', 'languageCode': 'en'},"
                    "                 'S-2': {'type': 2, 'name': 'Media'}},"
                    "'guides': {'G-1': {'name': 'Den', 'guideSourceUUIDs': ['S-1', 'S-9', 'S-2']}}}}");
    LogCapture log;
    const std::optional<TovrinGuides> guides = TovrinGuides::defaultGuides();
    ASSERT_TRUE(guides);
    // Two records are in the file, and the incomplete one is not counted.
    EXPECT_EQ(guides->numberOfGuideSources(), 1u);
    EXPECT_TRUE(log.contains("TovrinGuides: skipping guide source S-1 with incomplete record")) << log.text();
    EXPECT_TRUE(log.logged("TovrinGuides: guide G-1 skipping unknown guide source S-9")) << log.text();
    const std::optional<TovrinGuide> guide = guides->guideWithUUID("G-1");
    ASSERT_TRUE(guide);
    ASSERT_EQ(guide->configuredGuideSources().size(), 1u);  // the sources it can use, in order
    EXPECT_EQ(guide->configuredGuideSources()[0]->uuid(), "S-2");
}

TEST_F(ChannelGuides, RemovingASourceTakesItOutOfEveryGuideSoTheFileLoadsAgain) {
    const Saved saved = saveTwoGuides();
    std::optional<TovrinGuides> guides = TovrinGuides::defaultGuides();
    ASSERT_TRUE(guides);
    // The test holds its own shared pointer, so the source can still be passed to the second call
    // after the store has let go of it.
    const std::shared_ptr<GuideSource> cable = guides->guideSourceWithUUID(saved.listingsSource);
    ASSERT_TRUE(cable);
    EXPECT_TRUE(guides->removeGuideSource(*cable));
    // The second removal finds nothing and says so by returning false.
    EXPECT_FALSE(guides->removeGuideSource(*cable));
    guides->save();
    // Both favourites came from the removed source, so they go with it. The guide keeps its two
    // lists, now empty, and no reference to the source is left in the file.
    EXPECT_EQ(python("g = d['tovrinChannels']['guides']['" + saved.listingsGuide + "']\n"
                     "assert g['guideSourceUUIDs'] == [] and g['data']['favoriteChannels'] == [], g\n"
                     "assert '" + saved.listingsSource + "' not in d['tovrinChannels']['guideSources']\n"),
              0);
    LogCapture log;
    const std::optional<TovrinGuides> again = TovrinGuides::defaultGuides();
    ASSERT_TRUE(again);
    // The guide outlives its last source and then has no type. Assigning a guide without sources
    // is refused, but one that loses them this way stays in the store.
    EXPECT_EQ(again->guideWithUUID(saved.listingsGuide)->type(), GuideTypeNone);
    EXPECT_FALSE(log.contains("skipping unknown guide source"));
}

TEST_F(ChannelGuides, AssignRefusesUnchangedCopiesAndGuidesWithoutSources) {
    const Saved saved = saveTwoGuides();
    std::optional<TovrinGuides> guides = TovrinGuides::defaultGuides();
    ASSERT_TRUE(guides);
    // Works on a copy: changes to living reach the store when it is assigned again.
    TovrinGuide living = *guides->guideWithUUID(saved.listingsGuide);
    EXPECT_FALSE(guides->assignGuide(living));  // an unchanged copy
    // A refused assignment must not mark the store as changed, or the next save would write the
    // file for nothing.
    EXPECT_FALSE(guides->isChanged());
    EXPECT_FALSE(guides->assignGuide(TovrinGuide(std::string("Empty"))));
    living.setName(std::string("Den Guide"));
    EXPECT_TRUE(guides->assignGuide(living));
    EXPECT_EQ(guides->guideWithUUID(saved.listingsGuide)->name(), "Den Guide");
    std::shared_ptr<GuideSource> cable = guides->guideSourceWithUUID(saved.listingsSource);
    EXPECT_FALSE(guides->assignGuideSource(*cable));
    // The new name makes the source differ from the stored one, so the call that was refused above
    // now succeeds.
    cable->setName(std::string("Cable TV"));
    EXPECT_TRUE(guides->assignGuideSource(*cable));
    // Guides pick up the new source.
    EXPECT_EQ(guides->guideWithUUID(saved.listingsGuide)->configuredGuideSources()[0]->name(), "Cable TV");
}

TEST_F(ChannelGuides, AReceivedChannelsLevelReplacesTheFileAndAnythingElseIsRefused) {
    const Saved saved = saveTwoGuides();
    // The deep copy shares nothing with the store it was taken from, so it stays a fixed reference
    // for the comparisons below.
    const Dictionary before = *Value(TovrinGuides::defaultGuides()->guidesSettingsContents()).deepCopy().asDictionary();
    // A restore hands the whole level back: every guide and favourite comes through.
    Favorites::reset();
    // With the favourites cleared first, those found after the level is applied must have come
    // from it.
    EXPECT_FALSE(Favorites::haveFavorites());
    TovrinGranule::internalApplyGranules(Array::make({TovrinGranule::granuleForItem(Value(before), 1, "channels").value()}));
    // Applying the level also refreshes the favourites; nothing else in the test asks for a
    // reload.
    EXPECT_TRUE(Favorites::haveFavorites());
    EXPECT_EQ(TovrinGuides::defaultGuides()->guidesSettingsContents(), before);
    EXPECT_EQ(TovrinGuides::defaultGuides()->guideWithUUID(saved.listingsGuide)->numberOfFavoriteChannels(), 2u);

    LogCapture log;
    // A text stands where the level should be a dictionary. It is refused with a log line naming
    // its class, and the guides already stored stay as they were.
    TovrinGranule::internalApplyGranules(Array::make({TovrinGranule::granuleForItem(Value("X"), 1, "channels").value()}));
    EXPECT_TRUE(log.logged("TovrinGuides: sync guides ignoring invalid guides NSString"));
    EXPECT_EQ(TovrinGuides::defaultGuides()->guidesSettingsContents(), before);
}

TEST_F(ChannelGuides, GuideForActivityAndDeviceTypes) {
    const Saved saved = saveTwoGuides();
    // Starts at 9 so that the type checked below must have been written by the call.
    std::uint32_t type = 9;
    // Both output pointers may be null when the caller does not want the values.
    EXPECT_FALSE(TovrinGuides::guideForActivity(Dictionary::make(), nullptr, nullptr));
    const std::optional<TovrinGuide> guide =
        TovrinGuides::guideForActivity(Dictionary::make({{"guideUUID", saved.listingsGuide}}), &type, nullptr);
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->uuid(), saved.listingsGuide);
    EXPECT_EQ(type, GuideTypeRovi);
    LogCapture log;
    EXPECT_FALSE(TovrinGuides::guideForActivity(Dictionary::make({{"guideUUID", "G-none"}}), &type, nullptr));
    // A lookup that fails sets the type back to none; the listings type from the call before must
    // not linger.
    EXPECT_EQ(type, GuideTypeNone);
    EXPECT_TRUE(log.logged("guideForActivity: guide not found"));

    struct Case {
        Dictionary device;
        std::uint32_t type;
    };
    // The code set or the device family decides the type. A device that has neither, like the last
    // one, gets none.
    const Case cases[] = {
        {Dictionary::make({{"codesetuuid", kCodeSetXBMC}}), GuideTypePlaylist},
        {Dictionary::make({{"family", kDeviceFamilyMusicCast}}), GuideTypePlaylist},
        {Dictionary::make({{"codesetuuid", kCodeSetHDHomeRun}}), GuideTypeRovi},
        {Dictionary::make({{"uuid", "D-1"}}), GuideTypeNone},
    };
    for (const Case& c : cases) EXPECT_EQ(TovrinGuides::guideTypeForDevice(Value(c.device)), c.type) << Value(c.device);
}

TEST_F(ChannelGuides, TheConfigurationReachesTheGuidesItsListsShow) {
    const Saved saved = saveTwoGuides();
    // This is the configuration's own view of the store, made of plain records, so its code can
    // list guides without using TovrinGuides directly.
    const std::unique_ptr<ConfigurationGuides::Guides> guides = ConfigurationGuides::current().defaultGuides();
    ASSERT_TRUE(guides);
    const std::vector<ConfigurationGuides::Guide> listings = guides->allGuidesWithType(GuideTypeRovi, true);
    ASSERT_EQ(listings.size(), 1u);
    EXPECT_EQ(listings[0].uuid, saved.listingsGuide);
    EXPECT_EQ(listings[0].type, GuideTypeRovi);
    EXPECT_EQ(listings[0].name, "Living Room Guide");
    ASSERT_EQ(listings[0].configuredGuideSources.count(), 1u);
    // The UUID stands inside the record here, whereas in the file it is the key under which the
    // record is stored.
    EXPECT_EQ(listings[0].configuredGuideSources.objectAtIndex(0).objectForKey("uuid"), Value(saved.listingsSource));
    EXPECT_EQ(listings[0].configuredGuideSources.objectAtIndex(0).objectForKey("serviceID"), Value("12345"));

    std::uint32_t type = 0;
    // The type is passed by reference here, so unlike the pointer of
    // TovrinGuides::guideForActivity it cannot be left out.
    const std::optional<ConfigurationGuides::Guide> media =
        guides->guideForActivity(Value(Dictionary::make({{"guideUUID", saved.playlistGuide}})), type);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->uuid, saved.playlistGuide);
    EXPECT_EQ(type, GuideTypePlaylist);
    EXPECT_FALSE(guides->guideForActivity(Value(Dictionary::make()), type));
    // As in the store itself, an activity that names no guide resets the type; it was the playlist
    // type after the call before.
    EXPECT_EQ(type, GuideTypeNone);

    // An unreadable file gives the lists no guides rather than empty ones.
    writeText(channelsPath(), "garbage");
    EXPECT_FALSE(ConfigurationGuides::current().defaultGuides());
}
