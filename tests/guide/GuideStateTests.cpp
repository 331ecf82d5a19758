// The guide state without devices to command: the feedback intake, the shared helpers, the row
// builder, the live channel, the search, the headless view and the recording results.
#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinApplicationDelegate.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideActivity.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideRows.h"
#include "guide/HeadlessGuideView.h"
#include "platform/UserDefaults.h"
#include "support/LogCapture.h"
#include "support/RecordingGuideView.h"
#include "GuideTestSupport.h"

namespace {

// Three shapes count as no device: nil, an empty dictionary and a plain string that is not a
// record. The play state of 2 is dropped with them, so the value stays at its initial 0.
TEST_F(GuideStateTest, FeedbackWithoutADeviceChangesNothingAndIsLogged) {
    LogCapture log;
    for (const Value& device : {Value(), Value(Dictionary::make()), Value("D-1")}) guide.incFeedback(Value(2), FeedbackPlayState, device);
    EXPECT_EQ(guide.mediaPlayState(), 0);
    EXPECT_TRUE(log.logged("incFeedback: missing device"));
    EXPECT_TRUE(view->calls.empty());
}

// Controllers that see their devices alike ask one guide whether it reads a feedback: the answer
// must hold for what incFeedback does with it.
TEST_F(GuideStateTest, ItReadsTheBrowserItsListsChannelsAndPlayStateAndAKodiSourceReadsEverything) {
    // Volume, mute, power and input are the codes here that a plain source leaves alone. The table
    // runs again with a Kodi source, where the same four turn to true.
    const struct {
        std::int32_t code;
        bool read;
    } codes[] = {{FeedbackVolume, false},         {FeedbackMute, false},          {FeedbackPower, false},
                 {FeedbackInput, false},          {FeedbackPlayState, true},      {FeedbackTimerItems, true},
                 {FeedbackChannelFailed, true},   {FeedbackChannelNumber, true},  {FeedbackTunerUpdate, true},
                 {FeedbackBrowserNowPlayingChanged, true}, {FeedbackBrowserRecordingChanged, true}};
    for (const auto& entry : codes) {
        EXPECT_EQ(guide.readsFeedback(entry.code, activity.primary), entry.read) << entry.code;
        // A missing record is the guide's to report, whatever the code.
        EXPECT_TRUE(guide.readsFeedback(entry.code, Value(Dictionary::make()))) << entry.code;
        EXPECT_TRUE(guide.readsFeedback(entry.code, Value())) << entry.code;
    }
    // What it does not read leaves it as it was.
    guide.incFeedback(Value(2), FeedbackVolume, activity.primary);
    // readsFeedback answered false for this code and incFeedback has to agree, or a controller
    // that relies on the answer would hold back a feedback the guide needs.
    EXPECT_EQ(guide.mediaPlayState(), 0);
    EXPECT_TRUE(view->calls.empty());
    activity.xbmc = true;
    for (const auto& entry : codes) EXPECT_TRUE(guide.readsFeedback(entry.code, activity.primary)) << entry.code;
}

// The sequence 1, 1, "2", 3 gives two reloads: the repeated 1 changes nothing, the string "2" is
// not converted to a number, and 3 is a real change.
TEST_F(GuideStateTest, ThePlayStateRedrawsOnlyWhenItChangesAndIgnoresNonNumbers) {
    guide.incFeedback(Value(1), FeedbackPlayState, activity.primary);
    guide.incFeedback(Value(1), FeedbackPlayState, activity.primary);
    guide.incFeedback(Value("2"), FeedbackPlayState, activity.primary);
    EXPECT_EQ(guide.mediaPlayState(), 1);
    EXPECT_EQ(view->count("reload"), 1u);
    guide.incFeedback(Value(3), FeedbackPlayState, activity.primary);
    EXPECT_EQ(guide.mediaPlayState(), 3);
    EXPECT_EQ(view->count("reload"), 2u);
}

// A value of the wrong kind clears the stored list; the artists from the first feedback do not
// survive it.
TEST_F(GuideStateTest, ListsAreStoredWholeAndAValueOfTheWrongKindStoresNil) {
    const Value artists = list({Value(Dictionary::make({{"name", "A"}}))});
    guide.incFeedback(artists, FeedbackBrowserArtists, activity.primary);
    EXPECT_EQ(guide.artists(), artists);
    guide.incFeedback(Value("not a list"), FeedbackBrowserArtists, activity.primary);
    EXPECT_TRUE(guide.artists().isNil());

    struct Case {
        std::int32_t code;
        // A pointer to the getter, so one loop can check each code against the list it must land
        // in.
        const Value& (GuideDelegate::*list)() const;
    };
    const Case cases[] = {{FeedbackBrowserAlbums, &GuideDelegate::albums}, {FeedbackBrowserGenres, &GuideDelegate::genres},
                          {FeedbackBrowserMovies, &GuideDelegate::moviesTrackList}, {FeedbackBrowserEpisodes, &GuideDelegate::tvShowsTrackList},
                          {FeedbackBrowserAudiobookTracks, &GuideDelegate::trackList}, {FeedbackBrowserTracks, &GuideDelegate::trackList},
                          {FeedbackBrowserNowPlayingVideo, &GuideDelegate::nowPlayingVideoList},
                          {FeedbackBrowserRadioUserStations, &GuideDelegate::iTunesRadioMyStations}};
    for (const Case& c : cases) {
        // The code itself is the list's content, which makes each list different. That matters for
        // the two codes that share trackList: the second must replace what the first stored, and
        // an equal list would hide a missed update.
        const Value received = list({Value(static_cast<std::int64_t>(c.code))});
        guide.incFeedback(received, c.code, activity.primary);
        EXPECT_EQ((guide.*c.list)(), received) << c.code;
    }
}

TEST_F(GuideStateTest, ATunerUpdateWithAnEmptyTunerListDoesNothing) {
    activity.sonos = true;
    // The feedback carries nil both times; what differs is the tuner list of the activity. While
    // it is empty the guide leaves the view alone, and with one tuner it reloads.
    guide.incFeedback(Value(), FeedbackTunerUpdate, activity.primary);
    EXPECT_TRUE(view->calls.empty());
    activity.tuners = list({Value(Dictionary::make({{"name", "Song"}}))});
    guide.incFeedback(Value(), FeedbackTunerUpdate, activity.primary);
    EXPECT_EQ(view->count("reload"), 1u);
}

TEST_F(GuideStateTest, AServiceListFromAnUnrelatedDeviceIsIgnored) {
    const Value services = list({row("Netflix")});
    guide.incFeedback(services, FeedbackBrowserPlaylists, activity.primary);
    EXPECT_EQ(guide.playlists(), services);
    // The uuid D-OTHER does not belong to the activity's device, so the earlier list has to stay
    // in place.
    guide.incFeedback(list({row("Other")}), FeedbackBrowserPlaylists, Value(Dictionary::make({{"uuid", "D-OTHER"}})));
    EXPECT_EQ(guide.playlists(), services);
}

TEST_F(GuideStateTest, PlayerSourcesAreShownDirectlyWithTheirPresentation) {
    activity.primary = Value(Dictionary::make({{"uuid", "D-1"}, {"codesetuuid", kCodeSetHEOS}}));
    guide.incFeedback(list({row("Pandora"), Value(Dictionary::make({{"chname", "TuneIn"}, {"imageURL", "http://x/t.png"}}))}),
                      FeedbackBrowserServicePlaylists, activity.primary);
    // Title, back and large media are set along with the rows. The services are the top level, so
    // back is off; the station list that follows turns it on and switches large media off.
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"Pandora", "TuneIn"}));
    EXPECT_EQ(view->getPlaylistTitle(), "Services");
    EXPECT_FALSE(view->back());
    EXPECT_TRUE(view->largeMedia());
    guide.incFeedback(list({row("Station")}), FeedbackBrowserPlaylists, activity.primary);
    EXPECT_TRUE(view->back());
    EXPECT_FALSE(view->largeMedia());
}

TEST_F(GuideStateTest, RecordingResultsRaiseTheirAlertsOnlyWhenComplete) {
    const Value recording = Value(Dictionary::make({{"chname", "News"}, {"subscriptionId", "S-1"}}));
    // Neither result is complete: status 3 has no alert even with success set, and status 1
    // without a success value cannot tell success from failure.
    guide.incFeedback(Value(Dictionary::make({{"recordingStatus", 3}, {"success", true}})), FeedbackBrowserRecordingChanged, activity.primary);
    guide.incFeedback(Value(Dictionary::make({{"recordingStatus", 1}})), FeedbackBrowserRecordingChanged, activity.primary);
    EXPECT_TRUE(host.alerts.empty());

    // Status 1 answers a request to schedule and status 2 a request to delete. The four results
    // give three alerts, because a delete that worked is silent.
    guide.incFeedback(Value(Dictionary::make({{"recordingStatus", 1}, {"success", true}, {"recordingDict", recording}})),
                      FeedbackBrowserRecordingChanged, activity.primary);
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"News"}));
    guide.incFeedback(Value(Dictionary::make({{"recordingStatus", 1}, {"success", false}})), FeedbackBrowserRecordingChanged, activity.primary);
    guide.incFeedback(Value(Dictionary::make({{"recordingStatus", 2}, {"success", false}, {"recordingID", "R"}})),
                      FeedbackBrowserRecordingChanged, activity.primary);
    guide.incFeedback(Value(Dictionary::make({{"recordingStatus", 2}, {"success", true}, {"recordingID", "R"}})),
                      FeedbackBrowserRecordingChanged, activity.primary);
    EXPECT_EQ(host.alerts, (std::vector<std::string>{"Recording Success: Recording scheduled successfully.",
                                                     "Recording Failed: Failed to schedule recording.", "Delete Failed: Failed to delete recording."}));

    // A TiVo row of the same OnePass is completed in place, not added again.
    activity.tivo = true;
    // Rows are matched by subscriptionId S-1. The new record has no chname, so News surviving
    // below shows that its keys are merged into the old row and do not replace it.
    guide.incFeedback(Value(Dictionary::make({{"recordingStatus", 1}, {"success", true},
                                              {"recordingDict", Dictionary::make({{"subscriptionId", "S-1"}, {"keepBehavior", "all"}})}})),
                      FeedbackBrowserRecordingChanged, activity.primary);
    ASSERT_EQ(view->favoritesCount(), 1u);
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("keepBehavior"), Value("all"));
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("chname"), Value("News"));
}

// Three feedbacks give two calls, because the second 5.1 equals the stored channel. The channel is
// kept as text.
TEST_F(GuideStateTest, TheLiveChannelTellsTheViewOncePerChange) {
    guide.incFeedback(Value("5.1"), FeedbackChannelNumber, activity.primary);
    guide.incFeedback(Value("5.1"), FeedbackChannelNumber, activity.primary);
    guide.incFeedback(Value("7"), FeedbackChannelNumber, activity.primary);
    EXPECT_EQ(guide.liveChannel(), std::optional<std::string>("7"));
    EXPECT_EQ(view->calls, (std::vector<std::string>{"liveChannel:5.1", "liveChannel:7"}));
}

TEST_F(GuideStateTest, TuningAnHDHomeRunSendsNothingAndReportsTheChannelAsLive) {
    activity.primary = Value(Dictionary::make({{"uuid", "D-1"}, {"codesetuuid", kCodeSetHDHomeRun}}));
    // A null view is accepted. No channel feedback arrives in this test, so the guide itself has
    // to set the live channel from the channel asked for.
    guide.guideViewControllerChannelHit(nullptr, "9.2", activity.primary);
    EXPECT_EQ(guide.lastChannelHit(), std::optional<std::string>("9.2"));
    EXPECT_EQ(guide.publishedLastChannelHit(), std::optional<std::string>("9.2"));
    EXPECT_EQ(guide.liveChannel(), std::optional<std::string>("9.2"));
    EXPECT_EQ(UserDefaults::standardUserDefaults().stringForKey("lchannel"), std::optional<std::string>("9.2"));
}

TEST_F(GuideStateTest, ARefusedChannelChangeOffersTheForceOnceNoAlertIsShowing) {
    // NO_LIVE has its own wording; another reason, such as BUSY, is quoted as received.
    guide.incFeedback(Value("NO_LIVE"), FeedbackChannelFailed, activity.primary);
    guide.incFeedback(Value("BUSY"), FeedbackChannelFailed, activity.primary);
    // With an alert on screen the third refusal raises no sheet, so the count stays at 2.
    host.showing = true;
    guide.incFeedback(Value("BUSY"), FeedbackChannelFailed, activity.primary);
    ASSERT_EQ(host.sheets.size(), 2u);
    EXPECT_EQ(host.sheets[0],
              "Channel Change Blocked: TiVo was not able to change the channel because it is not live.\nTap Force to force the channel change.");
    EXPECT_EQ(host.sheets[1], "Channel Change Blocked: TiVo couldn't change the channel: BUSY\nTap Force to force the channel change.");
    EXPECT_EQ(host.sheetButtons[0].objectAtIndex(0).objectForKey("message"), Value("Force"));
    EXPECT_EQ(host.sheetButtons[0].objectAtIndex(1).objectForKey("type"), Value(3));
}

// Matching ignores case and looks anywhere in the name, so NEWS finds Night News. The first filter
// hides Sports, so the search for sport can find it only if the guide goes back to the list from
// before the filter.
TEST_F(GuideStateTest, TheSearchAlwaysFiltersTheWholeListAndAnEmptySearchShowsItAll) {
    view->setPlaylistItems(Array::make({row("The News"), row("Sports"), row("Night News")}));
    guide.guideViewControllerSearch(view.get(), "NEWS");
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"The News", "Night News"}));
    guide.guideViewControllerSearch(view.get(), "sport");
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"Sports"}));
    guide.guideViewControllerSearch(view.get(), "");
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"The News", "Sports", "Night News"}));
    guide.guideViewControllerSearch(view.get(), "zzz");
    EXPECT_TRUE(view->titles().empty());
}

// The reset takes out single keys and keeps the dictionary, so state that is not about paging,
// here cat, survives it.
TEST_F(GuideStateTest, PandoraResetDropsThePagingKeysOnly) {
    for (const char* key : {"TotalMatches", "id", "cat"}) guide.setPlaylistObject(Value(1), key);
    guide.incFeedback(Value(), FeedbackBrowserPandoraSearchReset, activity.primary);
    EXPECT_TRUE(guide.playlistObject("TotalMatches").isNil());
    EXPECT_TRUE(guide.playlistObject("id").isNil());
    EXPECT_EQ(guide.playlistObject("cat"), Value(1));
}

TEST_F(GuideStateTest, ThePlaylistStateIsMadeOnFirstUseAndNilRemovesAKey) {
    EXPECT_FALSE(guide.hasPlaylistDict());
    // Storing nil adds no value but still creates the dictionary, so hasPlaylistDict tells that
    // the state was touched, not that it holds a key.
    guide.setPlaylistObject(Value(), "display");
    EXPECT_TRUE(guide.hasPlaylistDict());
    guide.setPlaylistObject(Value(2), "display");
    // An empty key is ignored and does not disturb the value under display.
    guide.setPlaylistObject(Value(3), "");
    EXPECT_EQ(guide.playlistObject("display"), Value(2));
    guide.setPlaylistObject(Value(), "display");
    EXPECT_TRUE(guide.playlistObject("display").isNil());
    guide.resetPlaylistObjects();
    EXPECT_FALSE(guide.hasPlaylistDict());
}

// Without a controller the lookups give nil or false instead of failing. A feedback still counts,
// as it brings its own device record with a uuid, and storing the play state needs no activity.
TEST_F(GuideStateTest, ADetachedGuideReadsEveryDeviceAsNil) {
    guide.setActivityController(nullptr);
    EXPECT_TRUE(guide.device().isNil());
    EXPECT_TRUE(guide.activityRecord().isNil());
    EXPECT_FALSE(guide.isiTunesSource());
    guide.incFeedback(Value(1), FeedbackPlayState, Value(Dictionary::make({{"uuid", "D-1"}})));
    EXPECT_EQ(guide.mediaPlayState(), 1);
}

TEST(GuideHelpersTest, CountPhrases) {
    struct Case {
        Value count;
        std::optional<std::string> singular, plural, expected;
    };
    // The words default to item and items, and a count of 1 takes the singular, so 0 gives "0
    // items". A nil count or the text "3" gives no phrase at all.
    const Case cases[] = {
        {Value(1), std::nullopt, std::nullopt, "1 item"},
        {Value(0), std::nullopt, std::nullopt, "0 items"},
        {Value(3), "song", "songs", "3 songs"},
        {Value(1), "song", "songs", "1 song"},
        {Value(), "song", "songs", std::nullopt},
        {Value("3"), "song", "songs", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(GuideDelegate::favoritesCount(c.count, c.singular, c.plural), c.expected) << c.count;
}

TEST(GuideHelpersTest, WatchedValuesAndFileTypes) {
    // The scale runs backwards in steps of a half: 0 gives 1.0, 1 gives 0.5 and 2 gives 0.0.
    // Status 3 or a missing status gives nil, which keeps unknown apart from 0.0.
    EXPECT_EQ(GuideDelegate::watchedValueFromPlayedBubbleStatus(Value(0)), Value(1.0));
    EXPECT_EQ(GuideDelegate::watchedValueFromPlayedBubbleStatus(Value(1)), Value(0.5));
    EXPECT_EQ(GuideDelegate::watchedValueFromPlayedBubbleStatus(Value(2)), Value(0.0));
    EXPECT_TRUE(GuideDelegate::watchedValueFromPlayedBubbleStatus(Value(3)).isNil());
    EXPECT_TRUE(GuideDelegate::watchedValueFromPlayedBubbleStatus(Value()).isNil());

    struct Case {
        const char* extension;
        std::int64_t type;
    };
    // Extensions are matched without regard to case. Type 1 is audio, 2 is video, and 0 covers the
    // unknown and the empty extension.
    for (const Case& c : {Case{"MKV", 2}, Case{"Flac", 1}, Case{"txt", 0}, Case{"", 0}, Case{"mp3", 1}, Case{"m2ts", 2}})
        EXPECT_EQ(GuideDelegate::fileExtensionFileTypeForItemExtension(c.extension), c.type) << c.extension;
    EXPECT_EQ(GuideDelegate::fileBrowserImageNameForFileExtensionFileType(2), std::optional<std::string>("playlist-movie"));
    EXPECT_FALSE(GuideDelegate::fileBrowserImageNameForFileExtensionFileType(5));
}

TEST(GuideRowsTest, ARowCarriesAtMostOneKindOfArtwork) {
    RecordingGuideView view;
    // Artwork has an order: a channel number beats the image URL, and the URL beats a named image.
    // The row that keeps its URL switches the view to large media; the numbered one does not.
    const MutableDictionary numbered = newGuideRow({.name = "Track", .channelNumber = "3", .imageURL = "http://x/a.jpg", .userDataType = 30}, &view);
    EXPECT_EQ(numbered.objectForKey("channel"), Value("3"));
    EXPECT_TRUE(numbered.objectForKey("imageURL").isNil());
    EXPECT_FALSE(view.largeMedia());

    const MutableDictionary pictured = newGuideRow({.name = "Movie", .imageNamed = "playlist-movie", .imageURL = "http://x/a.jpg"}, &view);
    EXPECT_EQ(pictured.objectForKey("imageURL"), Value("http://x/a.jpg"));
    EXPECT_TRUE(pictured.objectForKey("image").isNil());
    EXPECT_TRUE(view.largeMedia());

    // No image resources are installed here: a name that finds no image leaves the row without one.
    const MutableDictionary plain = newGuideRow({.imageNamed = "no-such-image", .left = "L", .userDataType = 7}, nullptr);
    EXPECT_TRUE(plain.objectForKey("image").isNil());
    // A field left out of the row, here the name, reads back as nil.
    EXPECT_TRUE(plain.objectForKey("chname").isNil());
    EXPECT_EQ(plain.objectForKey("userDataType"), Value(7));
    EXPECT_EQ(plain.objectForKey("left"), Value("L"));
}

TEST(HeadlessGuideViewTest, KeepsRowsAndLevelsAndPopsNothingWhenEmpty) {
    HeadlessGuideView view;
    view.setPlaylistItems(Array::make({Value("a")}));
    view.addFavorites(Array::make({Value("b"), Value("c")}));
    view.replaceFavoriteAtIndex(1, Value("B"));
    view.removeFavoriteAtIndex(0);
    view.replaceFavoriteAtIndex(9, Value("x"));
    // The rows went from a to a, b, c, then a, B, c, then B, c. Index 9 is past the end, so that
    // replacement is ignored, not appended.
    EXPECT_EQ(view.favoritesObj(), Array::make({Value("B"), Value("c")}));
    view.setPlaylistPushPlaylist(Value(Dictionary::make({{"display", 1}})));
    // A nil level is a level of its own. The first pop returns an optional that holds nil, the
    // second the dictionary, and the third is empty, so has_value tells an exhausted stack from a
    // nil level.
    view.setPlaylistPushPlaylist(Value());
    ASSERT_TRUE(view.setPlaylistPopPlaylist().has_value());
    EXPECT_EQ(view.setPlaylistPopPlaylist(), std::optional<Value>(Value(Dictionary::make({{"display", 1}}))));
    EXPECT_FALSE(view.setPlaylistPopPlaylist().has_value());
}

}  // namespace
