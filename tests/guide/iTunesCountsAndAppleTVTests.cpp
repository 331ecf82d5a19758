// iTunes libraries: the music level built from counts, the composer and genre counts, artwork for
// rows in view, the play state of rows, the grouped lists and the radio folders; and the library of
// an Apple TV as guide levels.
#include <gtest/gtest.h>

#include "GuideTestSupport.h"
#include "feedback/FeedbackCodes.h"
#include "guide/AppleTVGuideBrowsing.h"
#include "guide/GuideCodeSets.h"
#include "platform/RunLoop.h"

namespace {

using Texts = std::vector<std::string>;

// Tests leave fields out on purpose: a track without an artist, an album or an episode number
// exercises the fallbacks of the grouping and titling code.
Value iTunesTrack(std::initializer_list<std::pair<std::string_view, Value>> fields) { return Value(Dictionary::make(fields)); }

// Joins title and left text so that one comparison covers row order, names and counts. A missing
// title reads "?" and a missing left text "-", so an album row without a count compares as
// "Albums|-".
Texts leftTexts(const RecordingGuideView& view) {
    Texts texts;
    for (const Value& row : view.favoritesObj()) texts.push_back(row.objectForKey("chname").asString().value_or("?") + "|" + row.objectForKey("left").asString().value_or("-"));
    return texts;
}

// The condition is never true, so the loop runs until the 0.05 limit ends it and deferred work
// gets its turn. Artwork requests are checked after such a spin, whereas count requests are
// checked straight after the call that causes them.
void spinGuideLoop() { RunLoop::current()->runUntil([] { return false; }, 0.05); }

class ITunesCountsTest : public GuideITunesTest {
protected:
    // Enters the level the way a tap on its row does, so the guide itself sends the first count
    // request.
    void openMusic() {
        guide.guideViewControllerSelectedPlaylist(view.get(), rowOfType("Music", 2, playlist("Music", 0)), 0);
    }
    // A count reply is a bare number. It does not say what it counts, so the feedback code alone
    // ties it to an entry.
    void count(std::int32_t code, std::int64_t value) { guide.incFeedback(Value(value), code, activity.primary); }
};

// Each reply triggers the next request, so the counts have to be fed in the order of the chain. A
// zero moves the chain on as well but leaves no row: seven counts, two of them zero, give five
// rows.
TEST_F(ITunesCountsTest, TheMusicLevelIsBuiltOneCountAfterTheOther) {
    openMusic();
    EXPECT_EQ(library->requests, (Texts{"artistsCount"}));
    count(FeedbackBrowserArtistsCount, 12);
    count(FeedbackBrowserAlbumsCount, 1);
    count(FeedbackBrowserAudiobooksCount, 0);
    count(FeedbackBrowserComposersCount, 0);
    count(FeedbackBrowserGenresCount, 2);
    count(FeedbackBrowserSongsCount, 30);
    count(FeedbackBrowserMusicVideosCount, 1);
    EXPECT_EQ(library->requests, (Texts{"artistsCount", "albumsCount", "audiobooksCount", "composersCount", "genresCount", "songsCount", "musicVideosCount"}));
    EXPECT_EQ(leftTexts(*view), (Texts{"Artists|12 artists", "Albums|1 album", "Genres|2 genres", "Songs|30 songs", "Music Videos|1 video"}))
        << "no entry for what the library has none of";
    // The last count removes the pending list altogether instead of leaving an empty array behind.
    EXPECT_TRUE(guide.playlistObject("musicPending").isNil());
}

// For a proxy library a zero does not mean that there is nothing. Artists, albums, audiobooks and
// music videos appear without a left text, while composers, genres and songs get no row.
TEST_F(ITunesCountsTest, AProxyLibraryShowsItsEntriesWithoutCounts) {
    activity.proxy = true;
    openMusic();
    for (const std::int32_t code : {FeedbackBrowserArtistsCount, FeedbackBrowserAlbumsCount, FeedbackBrowserAudiobooksCount, FeedbackBrowserComposersCount,
                                    FeedbackBrowserGenresCount, FeedbackBrowserSongsCount, FeedbackBrowserMusicVideosCount})
        count(code, 0);
    EXPECT_EQ(leftTexts(*view), (Texts{"Artists|-", "Albums|-", "Audiobooks|-", "Music Videos|-"}));
}

TEST_F(ITunesCountsTest, ACountThatComesAfterTheLevelWasLeftIsAskedForAgainOnTheWayBack) {
    openMusic();
    count(FeedbackBrowserArtistsCount, 4);
    guide.guideViewControllerSelectedPlaylist(view.get(), view->favoriteAtIndexPath(0), 0);  // Artists
    // This answers the albumsCount request that the artists count set off, but the Artists level
    // is open by now. The count is not used up: 5, the albums entry, still heads the pending list.
    count(FeedbackBrowserAlbumsCount, 9);
    EXPECT_EQ(guide.playlistObject("musicPending").objectAtIndex(0), Value(5));
    // An empty value with index -1 goes back one level. Being on the music level again repeats the
    // request at the head of the list, hence the second albumsCount; the repeated reply then moves
    // the chain on to audiobooks.
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1);
    EXPECT_EQ(library->requests, (Texts{"artistsCount", "albumsCount", "artists", "albumsCount"}));
    count(FeedbackBrowserAlbumsCount, 9);
    EXPECT_EQ(library->requests.back(), "audiobooksCount");
    // Selecting the music level again starts the chain over.
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1);
    openMusic();
    // Six entries for seven counts: the artists count is requested at once on entry and is not in
    // the list. The albums entry is back although its count had already arrived, so nothing is
    // carried over from the earlier visit.
    EXPECT_EQ(guide.playlistObject("musicPending"), Value(Array::make({5, 7, 9, 11, 13, 14})));
}

TEST_F(ITunesCountsTest, ComposerRowsInViewAreCountedOneAfterTheOther) {
    // Puts the guide on the composer level directly, without walking through the menus, so the
    // request list holds nothing but the composer counts.
    guide.setPlaylistObject(Value(9), "display");
    guide.incFeedback(Value(Array::make({"Bach", "Mozart", "Satie"})), FeedbackBrowserComposers, activity.primary);
    for (std::size_t index = 0; index < 3; ++index) guide.guideViewControllerDidDisplayFavorite(view.get(), view->favoriteAtIndexPath(index), index, index);
    // Bach is shown a second time while his count is still on its way. That must not add a second
    // request, and Mozart and Satie have to wait for the reply.
    guide.guideViewControllerDidDisplayFavorite(view.get(), view->favoriteAtIndexPath(0), 0, 0);
    EXPECT_EQ(library->requests, (Texts{"albumsForComposerCount:Bach"}));
    // The reply names its composer, so the count finds its row by name. It also releases the next
    // request, here the one for Mozart.
    guide.incFeedback(Value(Dictionary::make({{"composer", "Bach"}, {"albumsCount", 2}})), FeedbackBrowserComposerAlbumsCount, activity.primary);
    EXPECT_EQ(library->requests.back(), "albumsForComposerCount:Mozart");
    guide.guideViewControllerDidDisplayFavorite(view.get(), view->favoriteAtIndexPath(0), 0, 0);
    EXPECT_EQ(library->requests.size(), 2u) << "a counted composer is not queued again";
    guide.incFeedback(Value(Dictionary::make({{"composer", "Mozart"}, {"albumsCount", 1}})), FeedbackBrowserComposerAlbumsCount, activity.primary);
    guide.incFeedback(Value(Dictionary::make({{"composer", "Satie"}, {"albumsCount", 3}})), FeedbackBrowserComposerAlbumsCount, activity.primary);
    EXPECT_EQ(leftTexts(*view), (Texts{"Bach|2 albums", "Mozart|1 album", "Satie|3 albums"}));
    EXPECT_TRUE(guide.playlistObject("albumsForComposerPending").isNil());
}

// Rows 0 to 3 carry the ids 1 to 4, so a request "albumArt:3" belongs to row 2. Keep the two
// numberings apart when reading the checks: the pending list holds row indexes, the requests hold
// ids.
TEST_F(ITunesCountsTest, ArtworkIsAskedForTheRowsInViewOneAtATime) {
    guide.setPlaylistObject(Value(5), "display");
    guide.incFeedback(Value(Array::make({iTunesTrack({{"id", 1}, {"name", "A"}}), iTunesTrack({{"id", 2}, {"name", "B"}}),
                                         iTunesTrack({{"id", 3}, {"name", "C"}}), iTunesTrack({{"id", 4}, {"name", "D"}})})),
                      FeedbackBrowserAlbums, activity.primary);
    for (std::size_t index = 0; index < 3; ++index) guide.guideViewControllerDidDisplayFavorite(view.get(), view->favoriteAtIndexPath(index), index, index);
    spinGuideLoop();
    EXPECT_EQ(library->requests, (Texts{"albumArt:1"}));
    // Scrolled on: row 1 left the view while row 0's picture was on its way.
    view->visibleRows = std::vector<GuideIndexPath>{2, 3};
    guide.guideViewControllerDidDisplayFavorite(view.get(), view->favoriteAtIndexPath(3), 3, 3);
    // Row 0 stays because its request is still running, row 1 is dropped because it is no longer
    // among the visible rows, and row 3 joins at the end. Pictures for rows scrolled past would
    // only hold up the visible ones.
    EXPECT_EQ(guide.playlistObject("imageForItemsPending"), Value(Array::make({0, 2, 3})));

    const Value picture = Value(std::string("picture-bytes"));
    // The reply is matched by itemID: 1 is the id of row 0, while the databaseID 41 belongs to no
    // row here.
    guide.incFeedback(Value(Dictionary::make({{"tovrinImage", picture}, {"databaseID", 41}, {"itemID", 1}})), FeedbackBrowserArtwork, activity.primary);
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("image"), picture);
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("userFlags"), Value(1));
    spinGuideLoop();
    EXPECT_EQ(library->requests.back(), "albumArt:3");
    // A reply without a picture must set the mark too, or the row would be asked for again each
    // time it is shown.
    guide.incFeedback(Value(Dictionary::make({{"tovrinImage", Value::null()}, {"itemID", 3}})), FeedbackBrowserArtwork, activity.primary);
    EXPECT_EQ(view->favoriteAtIndexPath(2).objectForKey("userFlags"), Value(1)) << "no picture still marks the row";
    // Row 2 is shown again but already marked, so the next request goes to row 3, whose id is 4.
    guide.guideViewControllerDidDisplayFavorite(view.get(), view->favoriteAtIndexPath(2), 2, 2);
    spinGuideLoop();
    EXPECT_EQ(library->requests.back(), "albumArt:4") << "a marked row is not asked for again";
    // A reply for another row ends the requests of the level.
    guide.guideViewControllerDidDisplayFavorite(view.get(), view->favoriteAtIndexPath(1), 1, 1);
    // The request for id 4 is still open when a reply for 99 comes in. No row is marked, and
    // nothing more is requested although row 1 was just shown.
    guide.incFeedback(Value(Dictionary::make({{"itemID", 99}})), FeedbackBrowserArtwork, activity.primary);
    spinGuideLoop();
    EXPECT_EQ(library->requests.back(), "albumArt:4");
    EXPECT_TRUE(view->favoriteAtIndexPath(3).objectForKey("userFlags").isNil());
}

TEST_F(ITunesCountsTest, RowsShowThePlayStateOfWhatPlays) {
    guide.incFeedback(Value(2), FeedbackPlayState, activity.primary);
    // Show rows carry no play flag of their own, so these episodes supply it: album 8 has a
    // playing track, album 7 has none.
    guide.incFeedback(Value(Array::make({iTunesTrack({{"albumId", 7}, {"nowPlaying", false}}), iTunesTrack({{"albumId", 8}, {"nowPlaying", true}})})),
                      FeedbackBrowserEpisodes, activity.primary);
    guide.incFeedback(Value(Array::make({iTunesTrack({{"name", "Hits"}, {"nowPlaying", true}})})), FeedbackBrowserRadioFeatured, activity.primary);
    struct Case {
        Value row;
        std::int64_t state;
    };
    // Rows that play yield 2, the play state fed in above, and the others 0. A song is judged by
    // its own flag, a show by the episodes with its albumId, and the featured folder by its
    // stations. No list was delivered for type 27, and the Artists row has no track data at all.
    const Case cases[] = {
        {rowOfType("Song", 30, iTunesTrack({{"nowPlaying", true}})), 2},
        {rowOfType("Song", 30, iTunesTrack({{"nowPlaying", false}})), 0},
        {rowOfType("Show", 19, iTunesTrack({{"albumId", 8}})), 2},
        {rowOfType("Show", 19, iTunesTrack({{"albumId", 7}})), 0},
        {rowOfType("Featured", 26, Value(Dictionary::make())), 2},
        {rowOfType("Mine", 27, Value(Dictionary::make())), 0},
        {rowOfType("Artists", 3), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(guide.guideViewControllerGetPlayStateForFavorite(view.get(), c.row), c.state) << c.row.description();
}

TEST_F(ITunesCountsTest, TVShowsAreGroupedByAlbumAndAShownShowStaysShown) {
    guide.setPlaylistObject(Value(18), "display");
    // The tracks of Zed stand apart, and one has the albumId 3 where the other has 3.0. Both must
    // fall into one group, so ids are compared as numbers whatever their type. The groups are then
    // sorted by name, which moves Alpha from second place to first.
    const Value tracks = Value(Array::make({iTunesTrack({{"album", "Zed"}, {"albumId", 3}, {"name", "Z1"}, {"mediaKind", 4}, {"episodeNumber", 1}}),
                                            iTunesTrack({{"album", "Alpha"}, {"albumId", 1}, {"name", "A1"}, {"mediaKind", 4}}),
                                            iTunesTrack({{"album", "Zed"}, {"albumId", 3.0}, {"name", "Z2"}, {"mediaKind", 4}, {"episodeNumber", 2}}),
                                            iTunesTrack({{"album", "Mid"}, {"albumId", 2}, {"mediaKind", 4}, {"episodeNumber", 0}})}));
    guide.incFeedback(tracks, FeedbackBrowserEpisodes, activity.primary);
    EXPECT_EQ(leftTexts(*view), (Texts{"Alpha|1 episode", "Mid|1 episode", "Zed|2 episodes"}));
    EXPECT_EQ(view->favoriteAtIndexPath(2).objectForKey("accessory"), Value(5));

    guide.guideViewControllerSelectedPlaylist(view.get(), view->favoriteAtIndexPath(2), 2);
    EXPECT_EQ(view->titles(), (Texts{"1. Z1", "2. Z2"}));
    EXPECT_EQ(view->getPlaylistTitle(), "Zed");
    // The same listing arrives while a show is open. It must refresh the episodes of Zed and not
    // throw the user back to the list of shows.
    guide.incFeedback(tracks, FeedbackBrowserEpisodes, activity.primary);
    EXPECT_EQ(view->titles(), (Texts{"1. Z1", "2. Z2"})) << "a new listing shows the same show again";
    guide.guideViewControllerPlaylistCommand(view.get(), "info", Array::make({view->favoriteAtIndexPath(0)}), 0);
    // The search text is made of the album and the plain track name, without the "1. " that the
    // row title puts in front.
    EXPECT_EQ(view->calls.back(), "search:7:Zed Z1");
}

// The title "Episode 12" already contains its number 12 and stays as it is. "Pilot" does not
// contain its number 1 and becomes "1. Pilot".
TEST_F(ITunesCountsTest, PodcastsNumberOnlyEpisodesThatDoNotNameTheirNumber) {
    guide.setPlaylistObject(Value(20), "display");
    guide.incFeedback(Value(Array::make({iTunesTrack({{"album", "Cast"}, {"albumId", 5}, {"name", "Episode 12"}, {"episodeNumber", 12}, {"mediaKind", 2}}),
                                         iTunesTrack({{"album", "Cast"}, {"albumId", 5}, {"name", "Pilot"}, {"episodeNumber", 1}, {"mediaKind", 2}})})),
                      FeedbackBrowserPodcastTracks, activity.primary);
    ASSERT_EQ(view->titles(), (Texts{"Cast"}));
    guide.guideViewControllerSelectedPlaylist(view.get(), view->favoriteAtIndexPath(0), 0);
    EXPECT_EQ(view->titles(), (Texts{"Episode 12", "1. Pilot"}));
}

// Groups stand in the order of their first track, unlike TV shows. "Second" opens the list, and
// the third track joins it there, which makes two tracks.
TEST_F(ITunesCountsTest, AudiobooksAndMusicVideosKeepTheOrderTheyCameIn) {
    guide.setPlaylistObject(Value(7), "display");
    guide.incFeedback(Value(Array::make({iTunesTrack({{"album", "Second"}, {"albumId", 2}}), iTunesTrack({{"album", "First"}, {"albumId", 1}}),
                                         iTunesTrack({{"album", "Second"}, {"albumId", 2}})})),
                      FeedbackBrowserAudiobookTracks, activity.primary);
    EXPECT_EQ(leftTexts(*view), (Texts{"Second|2 tracks", "First|1 track"}));
    // Music videos are grouped under the artist. The second track has neither artist nor albumId
    // and still gets a row, under a substitute name.
    guide.incFeedback(Value(Array::make({iTunesTrack({{"artist", "Band"}, {"albumId", 4}, {"name", "Clip"}}), iTunesTrack({{"name", "Loose"}})})),
                      FeedbackBrowserMusicVideoTracks, activity.primary);
    EXPECT_EQ(leftTexts(*view), (Texts{"Band|1 video", "Unknown Artist|1 video"})) << "a track without album is not lost";
}

TEST_F(ITunesCountsTest, RadioFoldersAppearOnTheRadioLevelOnly) {
    const Value stations = Value(Array::make({iTunesTrack({{"name", "Hits"}}), iTunesTrack({{"name", "Jazz"}})}));
    // The radio level is not open yet, so the stations must not turn into rows on whatever level
    // is shown.
    guide.incFeedback(stations, FeedbackBrowserRadioFeatured, activity.primary);
    EXPECT_EQ(view->favoritesCount(), 0u);
    guide.setPlaylistObject(Value(25), "display");
    guide.incFeedback(stations, FeedbackBrowserRadioFeatured, activity.primary);
    // An empty station list makes no folder, so the featured one stands alone.
    guide.incFeedback(Value(Array::make()), FeedbackBrowserRadioUserStations, activity.primary);
    EXPECT_EQ(leftTexts(*view), (Texts{"Featured Stations|2 stations"}));
    guide.guideViewControllerSelectedPlaylist(view.get(), view->favoriteAtIndexPath(0), 0);
    EXPECT_EQ(view->titles(), (Texts{"Hits", "Jazz"}));
    EXPECT_EQ(view->favoriteAtIndexPath(1).objectForKey("tap"), Value("play"));
    EXPECT_EQ(guide.playlistObject("display"), Value(26));
}

// --- Apple TV ----------------------------------------------------------------------------------------

class AppleTVGuideTest : public GuideITunesTest {
protected:
    // The base set-up has to run first, so that these assignments have the last word and turn its
    // iTunes activity into an Apple TV one.
    void SetUp() override {
        GuideITunesTest::SetUp();
        activity.iTunes = false;
        activity.primary = Value(Dictionary::make({{"uuid", "D-1"}, {"codesetuuid", kCodeSetAppleTVDACP}}));
    }
    void deliver(std::int32_t code, std::initializer_list<Value> items) { guide.incFeedback(Value(Array::make(items)), code, activity.primary); }
    static Value named(const char* name, std::int64_t id = 0) { return iTunesTrack({{"name", name}, {"id", id}}); }
};

// Index -2 opens the top level and starts the chain. Each first reply asks for the next list, even
// the empty artists reply, which leaves no row. The second albums reply neither sets off another
// request nor changes the row, which keeps its 2 albums.
TEST_F(AppleTVGuideTest, TheTopLevelIsAChainOfFourLists) {
    EXPECT_TRUE(guide.isAppleTVSource());
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -2);
    EXPECT_EQ(view->getPlaylistTitle(), "Apple TV");
    deliver(FeedbackBrowserArtists, {});
    deliver(FeedbackBrowserAlbums, {named("One"), named("Two")});
    deliver(FeedbackBrowserAlbums, {named("One")});
    deliver(FeedbackBrowserMovies, {named("Film")});
    deliver(FeedbackBrowserTVShows, {Value(Dictionary::make({{"chname", "Show"}}))});
    EXPECT_EQ(library->requests, (Texts{"artists", "albums", "movies", "tvShows"})) << "the second albums result asks for nothing";
    EXPECT_EQ(leftTexts(*view), (Texts{"Albums|2 albums", "Movies|1 movie", "TV Shows|1 show"}));

    // An Apple TV that browses an iTunes library belongs to the iTunes family.
    activity.guide = Value(Dictionary::make({{"uuid", "D-2"}, {"codesetuuid", kCodeSetITunes}}));
    EXPECT_FALSE(guide.isAppleTVSource());
}

// The albums of one artist arrive under the same feedback code as the full list and take its place
// in albums(): two albums, then one, then two again. The full list therefore has to be kept aside
// until the top level is reached.
TEST_F(AppleTVGuideTest, AnArtistsAlbumsStandInForTheFullListUntilTheTopLevel) {
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -2);
    deliver(FeedbackBrowserArtists, {named("Band")});
    deliver(FeedbackBrowserAlbums, {named("One"), named("Two")});
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), view->favoriteAtIndexPath(0), 0));  // Artists
    EXPECT_FALSE(view->largeMedia());
    EXPECT_EQ(view->titles(), (Texts{"Band"}));
    guide.guideViewControllerSelectedPlaylist(view.get(), view->favoriteAtIndexPath(0), 0);  // Band
    EXPECT_TRUE(view->largeMedia());
    // Until the reply comes the level is empty, so the full album list does not pass for the
    // albums of this artist.
    EXPECT_TRUE(view->titles().empty());
    deliver(FeedbackBrowserAlbums, {named("Band's")});
    EXPECT_EQ(view->titles(), (Texts{"Band's"}));
    EXPECT_EQ(library->requests.back(), "albumsFor:Band");
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1);
    EXPECT_EQ(guide.albums().count(), 1u) << "back at the artists the artist's albums stay";
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1);
    EXPECT_EQ(guide.albums().count(), 2u) << "the top level puts the full list back";
    EXPECT_EQ(library->requests.back(), "resetNavigation");
}

TEST_F(AppleTVGuideTest, TracksSeasonsAndEpisodes) {
    guide.setPlaylistObject(Value(5), "display");
    deliver(FeedbackBrowserTracks, {iTunesTrack({{"name", "Pilot"}, {"episodeNumber", 3}, {"mediaKind", 4}, {"time", 65000}}), named("Song")});
    EXPECT_EQ(view->titles(), (Texts{"3. Pilot", "Song"}));
    // The time is in milliseconds: 65000 is 65 seconds, shown as 1:05.
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("right"), Value("1:05"));
    EXPECT_TRUE(guide.guideViewControllerSelectedPlaylist(view.get(), view->favoriteAtIndexPath(0), 0)) << "a track opens no level";
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make({view->favoriteAtIndexPath(1)}), 1);
    EXPECT_EQ(library->requests.back(), "atvPlay:Song");

    // Level numbers depend on the source. For an iTunes library 9 holds the composers, while here
    // it is the level a show is opened from.
    guide.setPlaylistObject(Value(9), "display");
    guide.guideViewControllerSelectedPlaylist(view.get(), rowOfType("Show", AppleTVGuideBrowsing::TVShow), 0);
    EXPECT_EQ(library->requests.back(), "seasonsFor:Show");
    deliver(FeedbackBrowserSeasons, {Value(Dictionary::make({{"chname", "Season 1"}}))});
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("userDataType"), Value(11));
    guide.guideViewControllerSelectedPlaylist(view.get(), view->favoriteAtIndexPath(0), 0);
    EXPECT_EQ(library->requests.back(), "episodesFor:Season 1");
    deliver(FeedbackBrowserEpisodes,
            {Value(Dictionary::make({{"chname", "Pilot"}, {"userData", iTunesTrack({{"mediaKind", 4}, {"seriesName", "Show (2001)"}, {"name", "Pilot"}})}})),
             Value(Dictionary::make({{"chname", "Nameless"}, {"userData", iTunesTrack({{"mediaKind", 4}, {"name", "Nameless"}})}}))});
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("tap"), Value("info"));
    guide.guideViewControllerPlaylistCommand(view.get(), "info", Array::make({view->favoriteAtIndexPath(0)}), 0);
    // The year in parentheses is cut from the series name before the search: "Show (2001)" and
    // "Pilot" become "Show Pilot".
    EXPECT_EQ(view->calls.back(), "search:7:Show Pilot");
    // The last call would still be the earlier search, so the number of calls is compared to show
    // that nothing was added.
    const std::size_t calls = view->calls.size();
    guide.guideViewControllerPlaylistCommand(view.get(), "info", Array::make({view->favoriteAtIndexPath(1)}), 1);
    EXPECT_EQ(view->calls.size(), calls) << "an episode without series searches nothing";
}

TEST_F(AppleTVGuideTest, ArtworkByLevel) {
    guide.setPlaylistObject(Value(2), "display");
    deliver(FeedbackBrowserArtists, {named("Band", 1)});
    view->setPlaylistItems(AppleTVGuideBrowsing::artistRows(guide));
    guide.guideViewControllerDidDisplayFavorite(view.get(), view->favoriteAtIndexPath(0), 0, 0);
    spinGuideLoop();
    EXPECT_TRUE(library->requests.empty()) << "the artist list has no artwork";

    guide.setPlaylistObject(Value(4), "display");
    guide.setAlbums(Value(Array::make({named("One", 11), named("Two", 12), named("Three", 13)})));
    // Setting the albums does not by itself fill the view here, so the rows are built from them
    // and handed over before any row is reported as shown.
    view->setPlaylistItems(AppleTVGuideBrowsing::albumRows(guide));
    for (std::size_t index = 0; index < 3; ++index) guide.guideViewControllerDidDisplayFavorite(view.get(), view->favoriteAtIndexPath(index), index, index);
    spinGuideLoop();
    EXPECT_EQ(library->requests, (Texts{"albumArt:11"}));
    guide.incFeedback(Value(Dictionary::make({{"tovrinImage", Value(std::string("art"))}, {"itemID", 11}})), FeedbackBrowserArtwork, activity.primary);
    spinGuideLoop();
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("image"), Value("art"));
    EXPECT_EQ(library->requests.back(), "albumArt:12");
}

}  // namespace
