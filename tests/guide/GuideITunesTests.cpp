// iTunes libraries in the guide: the top level and the user playlists, the track list's titles and
// section index, the navigation between levels with the library requests it sends, the row
// commands, and what happens while no media library is installed.
#include <gtest/gtest.h>

#include "GuideTestSupport.h"
#include "config/KnownCodeSets.h"
#include "feedback/FeedbackCodes.h"
#include "support/LogCapture.h"

namespace {


// Drives the guide with feedback and row selections, then reads the outcome from the view's rows
// and title, the guide's playlist objects and the requests recorded by the library. The playlist
// objects carry the navigation: display is the number of the level shown, currentPlaylist the
// playlist being browsed, and topResolved marks the top level as built. A selection with an empty
// row and index -1 means back. Recorded requests pile up within a test, so their order and number
// count as well.
TEST_F(GuideITunesTest, TheTopLevelListsTheLibraryPlaylistsThenRadioAndOneFolderForUserPlaylists) {
    guide.setPlaylistObject(Value(1), "display");
    // The second argument is the playlist's kind and the third its item count. Eight playlists
    // become four rows: the two of kind 11 share one Radio row, and the last row stands for three
    // others, hence "3 lists".
    showPlaylists({playlist("Library", 0, 120), playlist("Smart", 5), playlist("Movies", 1, 1), playlist("Old Radio", 11), playlist("Mine", 9),
                   playlist("Radio", 11), playlist("Genius", 7), playlist("Unknown", 42)});
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"Library", "Movies", "Radio", "Playlists"}));
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("left"), Value("120 songs"));
    EXPECT_EQ(view->favoriteAtIndexPath(1).objectForKey("left"), Value("1 movie"));
    EXPECT_EQ(view->favoriteAtIndexPath(3).objectForKey("left"), Value("3 lists"));
    // 28 is the level this row opens; the test of the Playlists level selects a row of that type.
    EXPECT_EQ(view->favoriteAtIndexPath(3).objectForKey("userDataType"), Value(28));

    // The same listing again builds nothing; once the flag is cleared it does.
    view->setPlaylistItems(Array::make());
    showPlaylists({playlist("Library", 0)});
    EXPECT_TRUE(view->titles().empty());
    guide.setPlaylistObject(Value(), "topResolved");
    showPlaylists({playlist("Library", 0), playlist("Mine", 9)});
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"Library", "Playlists"}));
    EXPECT_EQ(view->favoriteAtIndexPath(1).objectForKey("left"), Value("1 list"));
}

TEST_F(GuideITunesTest, AProxyLibraryShowsNoCountsNoRadioAndNoPlaylistsFolder) {
    // Set before the listing arrives, since the rows are built from that feedback.
    activity.proxy = true;
    guide.setPlaylistObject(Value(1), "display");
    showPlaylists({playlist("Library", 0), playlist("Radio", 11), playlist("Mine", 9)});
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"Library"}));
    EXPECT_TRUE(view->favoriteAtIndexPath(0).objectForKey("left").isNil());
}

TEST_F(GuideITunesTest, TracksOfAMusicPlaylistAreNumberedByDiscButNotWhileBrowsingAllSongs) {
    // Disc 2 and track 3 give the prefix "2-3.", and 185000 milliseconds are 185 seconds, shown as
    // 3:05. A playedBubbleStatus of 1 comes out as half watched, 0.5.
    const Value track = Value(Dictionary::make({{"name", "Song"}, {"trackNumber", 3}, {"discNumber", 2}, {"discCount", 2}, {"mediaKind", 0},
                                               {"artist", "Band"}, {"time", 185000}, {"playedBubbleStatus", 1}}));
    guide.incFeedback(Value(Array::make({track})), FeedbackBrowserTracks, activity.primary);
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"2-3. Song"}));
    const Value shown = view->favoriteAtIndexPath(0);
    EXPECT_EQ(shown.objectForKey("left"), Value("Band"));
    EXPECT_EQ(shown.objectForKey("right"), Value("3:05"));
    EXPECT_EQ(shown.objectForKey("watched"), Value(0.5));
    EXPECT_EQ(shown.objectForKey("tap"), Value("play"));

    // The same track is fed again, so the flag alone accounts for the lost number.
    guide.setPlaylistObject(Value(true), "browsingAllSongs");
    guide.incFeedback(Value(Array::make({track})), FeedbackBrowserTracks, activity.primary);
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"Song"}));
}

TEST_F(GuideITunesTest, ASectionIndexNeedsTwentyArtists) {
    // Both sides of the limit are tried on one guide: 19 rows give no index, 20 give one.
    for (std::size_t count : {19u, 20u}) {
        MutableArray artists = MutableArray::make();
        for (std::size_t i = 0; i < count; ++i) artists.addObject(Value(Dictionary::make({{"name", "Artist"}, {"albumCount", 2}})));
        guide.incFeedback(Value(artists.copy()), FeedbackBrowserArtists, activity.primary);
        EXPECT_EQ(view->sectionIndexes(), count == 20u) << count;
    }
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("left"), Value("2 albums"));
}

TEST_F(GuideITunesTest, SelectingLevelsSendsTheirRequestsAndGoingBackRestoresThem) {
    guide.setPlaylistObject(Value(1), "display");
    const Value music = playlist("Library", 0);
    // The row's type becomes the new display, and the playlist it carries becomes currentPlaylist.
    // The title is "Music" although the playlist is named "Library". False is the answer for a
    // move between levels.
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), rowOfType("Library", 2, music), 0));
    EXPECT_EQ(guide.playlistObject("display"), Value(2));
    EXPECT_EQ(guide.playlistObject("currentPlaylist"), music);
    EXPECT_EQ(view->getPlaylistTitle(), "Music");
    // A queue cut down to one entry stands for counts partly fetched; without it the reset below
    // could not be told from a queue left alone.
    guide.setPlaylistObject(Value(Array::make({Value(13)})), "musicPending");

    // Selecting Music again resets the count queue to its full order and asks for the counts again.
    guide.guideViewControllerSelectedPlaylist(view.get(), rowOfType("Library", 2, music), 0);
    EXPECT_EQ(guide.playlistObject("musicPending"), Value(Array::make({5, 7, 9, 11, 13, 14})));
    // Each selection sends one request, though six entries are queued.
    EXPECT_EQ(library->requests, (std::vector<std::string>{"artistsCount", "artistsCount"}));

    // Left over from another composer. Opening a composer's level must drop it, or the old names
    // would still be pending there.
    guide.setPlaylistObject(Value(Array::make({Value("Bach")})), "albumsForComposerPending");
    guide.guideViewControllerSelectedPlaylist(view.get(), rowOfType("Bach", 10), 0);
    EXPECT_TRUE(guide.playlistObject("albumsForComposerPending").isNil());
    EXPECT_EQ(view->getPlaylistTitle(), "Bach");
    guide.guideViewControllerSelectedPlaylist(view.get(), rowOfType("Songs", 13), 0);
    EXPECT_EQ(guide.playlistObject("browsingAllSongs"), Value(true));
    EXPECT_EQ(library->requests.back(), "songs");

    // Back from Songs removes the flag and returns to the composer's level.
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1));
    EXPECT_TRUE(guide.playlistObject("browsingAllSongs").isNil());
    EXPECT_EQ(guide.playlistObject("display"), Value(10));

    // A user playlist or a playable row opens nothing.
    EXPECT_TRUE(guide.guideViewControllerSelectedPlaylist(view.get(), rowOfType("Mine", 29, playlist("Mine", 9)), 0));
    EXPECT_TRUE(guide.guideViewControllerSelectedPlaylist(view.get(), rowOfType("Song", 30), 0));
}

TEST_F(GuideITunesTest, GoingBackWithNothingSavedStartsOverFromThePlaylists) {
    // The level is set directly, without a selection, so there is no earlier level to return to.
    guide.setPlaylistObject(Value(5), "display");
    guide.setPlaylistObject(Value(true), "topResolved");
    // Gives the guide a listing, so that finding none after going back means it was dropped.
    guide.incFeedback(Value(Array::make({playlist("Library", 0)})), FeedbackBrowserPlaylists, activity.primary);
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1));
    EXPECT_TRUE(guide.playlists().isNil());
    // The flag has to go together with the listing: while it is set, a new listing builds no rows,
    // and the requested playlists would not appear.
    EXPECT_TRUE(guide.playlistObject("topResolved").isNil());
    EXPECT_EQ(guide.playlistObject("display"), Value(1));
    EXPECT_EQ(view->getPlaylistTitle(), "iTunes");
    EXPECT_EQ(library->requests, (std::vector<std::string>{"playlists"}));
}

TEST_F(GuideITunesTest, LeavingThePlaylistsLevelLetsItBeBuiltAgain) {
    guide.setPlaylistObject(Value(1), "display");
    guide.guideViewControllerSelectedPlaylist(view.get(), rowOfType("Playlists", 28), 0);
    // On level 28 the playlists get a row each instead of being folded into one.
    showPlaylists({playlist("Mine", 9, 4), playlist("Smart", 5, 1)});
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"Mine", "Smart"}));
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("right"), Value("Playlist"));
    EXPECT_EQ(view->favoriteAtIndexPath(1).objectForKey("left"), Value("1 item"));

    // "open" shows the playlist's tracks under its name; back returns to the Playlists level.
    guide.guideViewControllerPlaylistCommand(view.get(), "open", Array::make({view->favoriteAtIndexPath(0)}), 0);
    EXPECT_EQ(view->getPlaylistTitle(), "Mine");
    EXPECT_EQ(guide.playlistObject("display"), Value(29));
    EXPECT_EQ(library->requests.back(), "playlist:Mine");
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1);
    EXPECT_EQ(guide.playlistObject("display"), Value(28));
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1);
    // Both flags are gone after the second step back, so the next listing builds either level
    // afresh.
    EXPECT_TRUE(guide.playlistObject("playlistsResolved").isNil());
    EXPECT_TRUE(guide.playlistObject("topResolved").isNil());
}

TEST_F(GuideITunesTest, PlayCommandsPlayWithinTheCurrentPlaylistOrThroughTheAppleTV) {
    const Value mine = playlist("Mine", 9);
    const Value song = Value(Dictionary::make({{"name", "Song"}, {"mediaKind", 0}}));
    guide.setPlaylistObject(mine, "currentPlaylist");
    // A song is requested together with currentPlaylist, giving "play:Mine:Song", while a playlist
    // row needs only its own name. The Artists row carries no item and sends nothing, so four
    // commands leave two requests.
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make({rowOfType("Song", 30, song)}), 0);
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make({rowOfType("Mine", 29, mine)}), 0);
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make({rowOfType("Artists", 3)}), 0);
    guide.guideViewControllerPlaylistCommand(view.get(), "open", Array::make({rowOfType("Mine", 29, mine)}), 0);  // not on level 28
    EXPECT_EQ(library->requests, (std::vector<std::string>{"play:Mine:Song", "play:Mine"}));

    // With this code set on the primary device, the row's item is played by a proxyPlay request
    // that names no playlist, even though currentPlaylist is still set.
    activity.primary = Value(Dictionary::make({{"uuid", "D-1"}, {"codesetuuid", kCodeSetAppleTVDACP}}));
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make({rowOfType("Artists", 3, song)}), 0);
    EXPECT_EQ(library->requests.back(), "proxyPlay:Song");

    // Info goes to the view as a search and not to the library.
    guide.guideViewControllerPlaylistCommand(view.get(), "info", Array::make({rowOfType("Film", 30, Value(Dictionary::make({{"mediaKind", 1}})))}), 0);
    EXPECT_EQ(view->calls.back(), "search:2:Film");
}

TEST_F(GuideITunesTest, ANowPlayingChangeRefetchesTheShownPlaylist) {
    activity.tuners = Value(Array::make({Value(Dictionary::make({{"name", "Song"}}))}));
    guide.setPlaylistObject(playlist("Mine", 9), "currentPlaylist");
    guide.setPlaylistObject(Value(29), "display");
    // The shown row has the same name as the tuner's song, so the update concerns a track on
    // screen.
    view->setPlaylistItems(Array::make({rowOfType("Song", 30)}));
    guide.incFeedback(Value(), FeedbackTunerUpdate, activity.primary);
    EXPECT_EQ(library->requests, (std::vector<std::string>{"playlist:Mine"}));
    // On the TV show list nothing is fetched.
    guide.setPlaylistObject(Value(18), "display");
    guide.incFeedback(Value(), FeedbackTunerUpdate, activity.primary);
    EXPECT_EQ(library->requests.size(), 1u);
}

TEST_F(GuideITunesTest, WithoutALibraryTheLevelStaysEmptyAndTheMissingRequestIsLogged) {
    installGuideMediaLibrary(nullptr);
    LogCapture log;
    // An old row is put in first, so that empty titles prove the level was cleared.
    view->setPlaylistItems(Array::make({rowOfType("Old", 30)}));
    guide.guideViewControllerSelectedPlaylist(view.get(), rowOfType("Artists", 3), 0);
    EXPECT_TRUE(log.logged("no media library: dacpFetchArtists"));
    EXPECT_TRUE(view->titles().empty());
    // The title changes even though the request could not be sent: navigation does not wait for
    // the library.
    EXPECT_EQ(view->getPlaylistTitle(), "Artists");
}

}  // namespace
