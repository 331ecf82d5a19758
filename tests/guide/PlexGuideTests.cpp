// The Plex family's rows and intake (pure builders, the top level, the lists by level) and its
// navigation, commands, search and play state against a recording library.
#include <gtest/gtest.h>

#include "feedback/FeedbackCodes.h"
#include "guide/PlexGuide.h"
#include "guide/PlexGuideMediaLibrary.h"
#include "GuideTestSupport.h"

namespace {

Value plexRecord(std::initializer_list<std::pair<std::string_view, Value>> fields) { return Value(Dictionary::make(fields)); }

// The library requests the guide made, as "request arguments".
class RecordingPlexLibrary final : public PlexGuideMediaLibrary {
public:
    void plexFetchPlaylists(CommandParser&) override { calls.push_back("playlists"); }
    // Key and section are separated by a space, so "items genre/7 1" reads as key "genre/7" in
    // section "1".
    void plexFetchItems(CommandParser&, const std::string& key, const std::string& section) override {
        calls.push_back("items " + key + " " + section);
    }
    void plexFetchChildren(CommandParser&, const Value& id) override { calls.push_back("children " + id.description()); }
    void plexFetchEpisodesForSeason(CommandParser&, const Value& id, const Value& number) override {
        calls.push_back("episodes " + id.description() + " " + number.description());
    }
    void plexFetchSongsForAlbum(CommandParser&, const Value& id, const Value& index) override {
        calls.push_back("songs " + id.description() + " " + index.description());
    }
    void plexFetchPlaylistItems(CommandParser&, const Value& playlist) override { calls.push_back("playlist " + playlist.objectForKey("stringId").description()); }
    // The suffix " resume" shows that the item reached the library with its playOffset still in
    // it. The same item played from the start must arrive without that field and is written
    // without the suffix. The last dictionary is not recorded.
    void plexPlayItem(CommandParser&, const Dictionary& item, const std::string& id, const Dictionary&) override {
        calls.push_back("play " + item.objectForKey("name").description() + " " + id + (item.objectForKey("playOffset").isNil() ? "" : " resume"));
    }
    std::vector<std::string> calls;
};

class PlexGuideTest : public GuideStateTest {
protected:
    // The base fixture goes first here and last in TearDown, so the Plex library is installed and
    // removed while the base set-up is in place.
    void SetUp() override {
        GuideStateTest::SetUp();
        activity.plex = true;
        installPlexGuideMediaLibrary(library);
    }
    void TearDown() override {
        installPlexGuideMediaLibrary(nullptr);
        GuideStateTest::TearDown();
    }
    // Plays the part of a server reply: the code says which list has arrived, and the activity's
    // primary record is named as its source.
    void feed(const Value& value, std::int32_t code) { guide.incFeedback(value, code, activity.primary); }
    void setDisplay(std::int64_t code) { guide.setPlaylistObject(Value(code), "display"); }
    // Gives the first row with that title, or a nil Value when there is none. A misspelled title
    // therefore does not fail here but reaches the guide as a nil row, the same value the tests
    // pass along with index -1 to go back.
    Value rowNamed(const std::string& name) {
        for (const Value& row : view->favoritesObj())
            if (row.objectForKey("chname") == Value(name)) return row;
        return Value();
    }

    std::shared_ptr<RecordingPlexLibrary> library = std::make_shared<RecordingPlexLibrary>();
};

// Films stands before Movies here while the top level is expected to show Movies first, so a guide
// that merely kept the reply's order would fail. Photos, type 2, must yield no row. The stringId
// values are what later appear as the section in requests, such as "items all 5" for Films.
Value plexSections() {
    return Value(Array::make({plexRecord({{"name", "Films"}, {"stringId", "5"}, {"type", 1}}),
                              plexRecord({{"name", "Movies"}, {"nameSort", "Movies"}, {"stringId", "1"}, {"type", 1}}),
                              plexRecord({{"name", "TV Shows"}, {"stringId", "2"}, {"type", 3}}),
                              plexRecord({{"name", "Photos"}, {"stringId", "9"}, {"type", 2}}),
                              plexRecord({{"name", "Music"}, {"stringId", "3"}, {"type", 0}})}));
}

}  // namespace

TEST(PlexGuideRows, RecordsBecomeRows) {
    struct Case {
        const char* what;
        MutableDictionary row;
        Dictionary expected;
    };
    // Times are in milliseconds: 10230000 is 10230 seconds, or 2 hours, 50 minutes and 30 seconds,
    // hence "2:50:30". A playedBubbleStatus of 1 becomes a watched value of 0.5.
    const Value movie = plexRecord({{"name", "Heat"}, {"nameSort", "Heat"}, {"year", 1995}, {"genres", Array::make({"Crime", "Drama"})},
                                    {"time", 10230000}, {"playedBubbleStatus", 1}, {"imageURL", "http://pms/heat.jpg"}, {"mediaKind", 1}});
    const Value show = plexRecord({{"name", "The Wire"}, {"nameSort", "Wire"}, {"episodeCount", 1}});
    // 2700000 milliseconds give "45:00". The episode number goes into the title, "1. Pilot", but
    // not into nameSort; series and season fill the left text of the playlist form.
    const Value episode = plexRecord({{"name", "Pilot"}, {"episodeNumber", 1}, {"seasonNumber", 2}, {"seriesName", "Lost"}, {"time", 2700000}});
    // With a disc number of 2, disc and track both precede the title, "2-3. Song". Unlike the
    // episode, the song carries the prefix in nameSort too. 185000 milliseconds are 185 seconds,
    // hence "3:05".
    const Value song = plexRecord({{"name", "Song"}, {"discNumber", 2}, {"trackNumber", 3}, {"album", "LP"}, {"artist", "Band"}, {"time", 185000}});
    // The bool argument asks for the playlist form of a row: a movie then gets accessory 0 where
    // the plain list gives 1, and a song's left text names artist and album instead of the album
    // alone. For albums the number is the position in the list: without an index, the album at
    // position 0 is titled "All Tracks", while the one at position 1 keeps its own name. In both
    // cases nameSort remains "LP".
    const Case cases[] = {
        {"movie", PlexGuide::plexMovieForMovie(movie, false, nullptr),
         Dictionary::make({{"chname", "Heat"}, {"nameSort", "Heat"}, {"userDataType", 23u}, {"imageURL", "http://pms/heat.jpg"},
                           {"left", "1995 – Crime / Drama"}, {"right", "2:50:30"}, {"userData", movie}, {"tap", "info"}, {"accessory", 1},
                           {"watched", 0.5}})},
        {"movie without time in a playlist", PlexGuide::plexMovieForMovie(plexRecord({{"name", "X"}}), true, nullptr),
         Dictionary::make({{"chname", "X"}, {"nameSort", "X"}, {"userDataType", 23u}, {"right", "0:00"}, {"userData", plexRecord({{"name", "X"}})},
                           {"tap", "info"}, {"accessory", 0}})},
        {"show", PlexGuide::plexTVShowForTVShow(show, nullptr),
         Dictionary::make({{"chname", "The Wire"}, {"nameSort", "Wire"}, {"userDataType", 40u}, {"right", "1 episode"}, {"userData", show},
                           {"tap", "open"}, {"extraAccessory", 5}})},
        {"episode in a playlist", PlexGuide::plexTVShowEpisodeForTVShowEpisode(episode, true, nullptr),
         Dictionary::make({{"chname", "1. Pilot"}, {"nameSort", "Pilot"}, {"userDataType", 42u}, {"left", "Lost - Season 2"}, {"right", "45:00"},
                           {"userData", episode}, {"tap", "info"}, {"accessory", 0}})},
        {"song of disc 2", PlexGuide::plexSongForSong(song, false, nullptr),
         Dictionary::make({{"chname", "2-3. Song"}, {"nameSort", "2-3. Song"}, {"userDataType", 56u}, {"left", "LP"}, {"right", "3:05"},
                           {"userData", song}, {"tap", "play"}})},
        {"song without numbers in a playlist", PlexGuide::plexSongForSong(plexRecord({{"name", "Solo"}, {"artist", "Band"}, {"album", "LP"}}), true, nullptr),
         Dictionary::make({{"chname", "Solo"}, {"nameSort", "Solo"}, {"userDataType", 56u}, {"left", "Band - LP"}, {"right", "0:00"},
                           {"userData", plexRecord({{"name", "Solo"}, {"artist", "Band"}, {"album", "LP"}})}, {"tap", "none"}})},
        {"first album without index", PlexGuide::plexAlbumForAlbum(plexRecord({{"name", "LP"}, {"trackCount", 12}}), 0, nullptr),
         Dictionary::make({{"chname", "All Tracks"}, {"nameSort", "LP"}, {"userDataType", 51u}, {"right", "12 songs"},
                           {"userData", plexRecord({{"name", "LP"}, {"trackCount", 12}})}})},
        {"later album without index", PlexGuide::plexAlbumForAlbum(plexRecord({{"name", "LP"}}), 1, nullptr),
         Dictionary::make({{"chname", "LP"}, {"nameSort", "LP"}, {"userDataType", 51u}, {"userData", plexRecord({{"name", "LP"}})}})},
    };
    for (const Case& c : cases) {
        Dictionary row = c.row.copy();
        // Named images exist only where the resource provider has them; compare the rest.
        MutableDictionary withoutImage = row.mutableCopy();
        withoutImage.removeObjectForKey("image");
        // The whole dictionary is compared, so a surplus key fails just as a missing one does.
        // This is how the cases prove absence, for example that a movie without a
        // playedBubbleStatus has no "watched" and an album no "tap".
        EXPECT_EQ(Value(withoutImage.copy()), Value(c.expected)) << c.what;
    }
}

TEST(PlexGuideRows, PlaylistRowsAndMenus) {
    // The three records cover the parts of the right text: count and time joined by " - ", a count
    // of one in the singular with no time after it, and a time without a count. 60000 milliseconds
    // give "1:00", without an hour part. The third record's empty synopsis must leave out the left
    // text instead of storing an empty one.
    const Array rows = PlexGuide::plexPlaylists(
        Value(Array::make({plexRecord({{"name", "Road Trip"}, {"count", 12}, {"time", 3600000}, {"synopsis", "Drive"}, {"stringId", "101"}}),
                           plexRecord({{"name", "One"}, {"count", 1}, {"type", 5}}), plexRecord({{"name", "Timed"}, {"time", 60000}, {"synopsis", ""}})})),
        nullptr);
    ASSERT_EQ(rows.count(), 3u);
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("right"), Value("12 items - 1:00:00"));
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("left"), Value("Drive"));
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("accessory"), Value(1));
    EXPECT_EQ(rows.objectAtIndex(1).objectForKey("right"), Value("1 item"));
    EXPECT_EQ(rows.objectAtIndex(2).objectForKey("right"), Value("1:00"));
    EXPECT_EQ(rows.objectAtIndex(2).objectForKey("left"), Value());

    // Reads the userDataType of each row in menu order, so a reordered menu fails as well as a
    // changed code. A row without a code shows up as -1.
    const auto codes = [](const Array& menu) {
        std::vector<std::int64_t> found;
        for (const Value& row : menu) found.push_back(row.objectForKey("userDataType").asInteger().value_or(-1));
        return found;
    };
    // These codes matter beyond the menus, because the guide uses them as display levels. Genres
    // is the seventh movie category, code 14, and 14 is the level the navigation test finds after
    // coming back from a single genre. Renumbering a menu thus also shifts which replies its level
    // accepts.
    EXPECT_EQ(codes(PlexGuide::plexMusic()), (std::vector<std::int64_t>{43, 44, 45, 46, 47, 48, 49}));
    EXPECT_EQ(codes(PlexGuide::plexMovieCategories()), (std::vector<std::int64_t>{8, 9, 10, 11, 12, 13, 14, 15, 16, 17}));
    EXPECT_EQ(codes(PlexGuide::plexTVShowCategories()), (std::vector<std::int64_t>{24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34}));
    EXPECT_EQ(PlexGuide::plexTVShowCategories().objectAtIndex(2).objectForKey("chname"), Value("Recently Released Episodes"));
}

TEST(PlexGuideRows, SectionIndexesFromTwentyRowsOfTheListedKinds) {
    const auto rowsOf = [](std::size_t count, std::uint64_t type) {
        MutableArray rows = MutableArray::make();
        for (std::size_t i = 0; i < count; ++i) rows.addObject(Value(Dictionary::make({{"userDataType", type}})));
        return rows.copy();
    };
    // Both conditions have to hold. 19 rows of kind 23 miss the count by one, and 40 rows of kind
    // 41 have the count but not a listed kind.
    EXPECT_TRUE(PlexGuide::plexShouldEnableSectionIndexesForDataSource(rowsOf(20, 23)));
    EXPECT_FALSE(PlexGuide::plexShouldEnableSectionIndexesForDataSource(rowsOf(19, 23)));
    EXPECT_FALSE(PlexGuide::plexShouldEnableSectionIndexesForDataSource(rowsOf(40, 41)));
    EXPECT_FALSE(PlexGuide::plexShouldEnableSectionIndexesForDataSource(Array::make()));
}

TEST_F(PlexGuideTest, TheTopLevelListsSectionsThenCategoriesThenPlaylistsOnce) {
    // Sections and playlists arrive under the same feedback code, so the order of the feeds
    // matters: sections first, playlists second. Four sections give rows of their own, and the
    // movie and TV sections each add a category row; Music adds none.
    feed(plexSections(), FeedbackBrowserPlaylists);
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"Movies", "Films", "TV Shows", "Music", "Movies by Category", "Films by Category",
                                                        "TV Shows by Category"}));
    feed(Value(Array::make({plexRecord({{"name", "Mix"}})})), FeedbackBrowserPlaylists);
    feed(Value(Array::make({plexRecord({{"name", "Mix"}})})), FeedbackBrowserPlaylists);
    EXPECT_EQ(view->titles().back(), "Playlists");
    // Four sections, three category rows and one Playlists row make eight; the repeated playlists
    // reply must not make it nine.
    EXPECT_EQ(view->favoritesCount(), 8u);
}

TEST_F(PlexGuideTest, AnEmptyPlaylistsReplyAddsNoPlaylistsRowUntilARestart) {
    feed(plexSections(), FeedbackBrowserPlaylists);
    // The empty reply still counts as the playlists answer. The filled one after it comes too
    // late, and the list stays at the seven rows from the sections.
    feed(Value(Array::make()), FeedbackBrowserPlaylists);
    feed(Value(Array::make({plexRecord({{"name", "Mix"}})})), FeedbackBrowserPlaylists);
    EXPECT_EQ(view->favoritesCount(), 7u);
    // Index -2 with a nil row starts the top level over, unlike -1, which goes back one level. It
    // sends one "playlists" request, and the guide then takes a sections reply followed by a
    // playlists reply once more.
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -2);
    EXPECT_EQ(library->calls, std::vector<std::string>{"playlists"});
    feed(plexSections(), FeedbackBrowserPlaylists);
    feed(Value(Array::make({plexRecord({{"name", "Mix"}})})), FeedbackBrowserPlaylists);
    EXPECT_EQ(view->titles().back(), "Playlists");
}

TEST_F(PlexGuideTest, ListsArriveOnlyForTheirLevelSortedAndIndexed) {
    MutableArray movies = MutableArray::make();
    // The films are added from 19 down to 0, so keeping the reply's order would fail. Sorting by
    // plain text would fail too, since it puts "Film 9" after "Film 19".
    for (int i = 19; i >= 0; --i) movies.addObject(plexRecord({{"name", "Film " + std::to_string(i)}}));
    movies.addObject(plexRecord({{"name", "The Abyss"}}));
    feed(Value(movies.copy()), FeedbackBrowserMovies);
    EXPECT_EQ(view->favoritesCount(), 0u) << "no level entered: the list is only stored";
    EXPECT_EQ(guide.moviesTrackList().count(), 21u);

    // Level 9 is one of the movie category codes, so the same reply that was only stored before
    // now fills the view. Its 21 rows also pass the minimum of twenty for section indexes.
    setDisplay(9);
    feed(Value(movies.copy()), FeedbackBrowserMovies);
    ASSERT_EQ(view->favoritesCount(), 21u);
    EXPECT_EQ(view->titles().front(), "The Abyss") << "articles are ignored when sorting";
    EXPECT_EQ(view->titles()[1], "Film 0");
    EXPECT_EQ(view->titles().back(), "Film 19") << "numbers compare by value";
    EXPECT_TRUE(view->sectionIndexes());

    setDisplay(41);
    // B, number 2, comes before A, number 1, so sorting by title or by number would swap the two.
    feed(Value(Array::make({plexRecord({{"name", "B"}, {"episodeNumber", 2}}), plexRecord({{"name", "A"}, {"episodeNumber", 1}})})), FeedbackBrowserEpisodes);
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"2. B", "1. A"})) << "episodes keep the server's order";

    // At level 57 a tracks reply may mix kinds. Records with mediaKind 0, 1 and 4 become song,
    // movie and episode rows; 7 and a missing kind are dropped. The rows take their playlist form,
    // which the "Band - LP" text and the accessory of 0 confirm.
    setDisplay(57);
    feed(Value(Array::make({plexRecord({{"name", "S"}, {"mediaKind", 0}, {"artist", "Band"}, {"album", "LP"}}), plexRecord({{"name", "M"}, {"mediaKind", 1}}),
                            plexRecord({{"name", "E"}, {"mediaKind", 4}}), plexRecord({{"name", "photo"}, {"mediaKind", 7}}), plexRecord({{"name", "none"}})})),
         FeedbackBrowserTracks);
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"S", "M", "E"}));
    EXPECT_EQ(rowNamed("S").objectForKey("left"), Value("Band - LP"));
    EXPECT_EQ(rowNamed("M").objectForKey("accessory"), Value(0));

    // The view still holds the rows of level 57. Emptying it first makes sure that the titles
    // checked below come from the genres reply.
    view->setPlaylistItems(Array::make());
    setDisplay(31);
    feed(Value(Array::make({plexRecord({{"name", "Drama"}, {"id", 7}})})), FeedbackBrowserGenres);
    feed(Value(Array::make({plexRecord({{"name", "PG"}, {"stringId", "PG"}})})), FeedbackBrowserRatings);
    EXPECT_EQ(view->titles(), std::vector<std::string>{"Drama"}) << "ratings belong to 17 and 34 only";
    // The kind of a genre row depends on the level it was listed at: 36 here, under a TV show
    // category.
    EXPECT_EQ(rowNamed("Drama").objectForKey("userDataType"), Value(36u));
}

TEST_F(PlexGuideTest, NavigationAsksTheLibraryForEachLevel) {
    feed(plexSections(), FeedbackBrowserPlaylists);
    const Value films = rowNamed("Films");
    // The last argument is the row's position, and Films is second at the top level. The result is
    // false when the guide moves to another level, forward or back, and true for a leaf such as
    // the movie row at the end of this test.
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), films, 1));
    EXPECT_EQ(library->calls.back(), "items all 5");
    EXPECT_EQ(guide.playlistObject("display"), Value(2u));
    EXPECT_EQ(view->getPlaylistTitle(), "Films");

    // Back to the categories of Movies and into its genres and one genre.
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1));
    EXPECT_EQ(library->calls.back(), "playlists") << "back to the top asks the server again";
    // Going back to the top started it over, so the sections have to be fed again before the
    // category row is looked up by name.
    feed(plexSections(), FeedbackBrowserPlaylists);
    // The ten rows are the movie categories 8 to 17. The guide has to remember the section of the
    // chosen category row, because neither "Genres" nor "Drama" names one, yet both requests below
    // end in section 1, that of Movies.
    guide.guideViewControllerSelectedPlaylist(view.get(), rowNamed("Movies by Category"), 4);
    EXPECT_EQ(view->favoritesCount(), 10u);
    guide.guideViewControllerSelectedPlaylist(view.get(), rowNamed("Genres"), 6);
    EXPECT_EQ(library->calls.back(), "items genre 1");
    feed(Value(Array::make({plexRecord({{"name", "Drama"}, {"id", 7}})})), FeedbackBrowserGenres);
    // The genre's id 7 is appended to the key, giving "genre/7", and the level moves from 14 to
    // 19.
    guide.guideViewControllerSelectedPlaylist(view.get(), rowNamed("Drama"), 0);
    EXPECT_EQ(library->calls.back(), "items genre/7 1");
    EXPECT_EQ(guide.playlistObject("display"), Value(19u));

    // Back one level: display 14 again, the view keeps its list, nothing is asked.
    const std::size_t asked = library->calls.size();
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1));
    EXPECT_EQ(guide.playlistObject("display"), Value(14));
    EXPECT_EQ(library->calls.size(), asked);

    // Leaves push nothing and change nothing.
    const std::size_t pushes = view->count("push");
    const Value movieRow(PlexGuide::plexMovieForMovie(plexRecord({{"name", "Heat"}, {"mediaKind", 1}}), false, nullptr));
    EXPECT_TRUE(guide.guideViewControllerSelectedPlaylist(view.get(), movieRow, 0));
    EXPECT_EQ(view->count("push"), pushes);
    EXPECT_EQ(guide.playlistObject("display"), Value(14));
}

TEST_F(PlexGuideTest, AlbumsSeasonsAndPlaylistsAskWithTheirRecords) {
    // The rows come from the guide's own builders, so this also checks that the record stored in
    // each row is enough to make the next request. A show passes its id, a season its id and
    // seasonNumber, an album its id and index, and a playlist its stringId.
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(PlexGuide::plexTVShowForTVShow(plexRecord({{"id", 9}}), nullptr)), 0);
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(PlexGuide::plexTVShowSeasonForTVShowSeason(plexRecord({{"id", 90}, {"seasonNumber", 1}}), nullptr)), 0);
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(PlexGuide::plexAlbumForAlbum(plexRecord({{"id", 50}, {"index", 1}}), 1, nullptr)), 0);
    guide.guideViewControllerSelectedPlaylist(view.get(), PlexGuide::plexPlaylists(Value(Array::make({plexRecord({{"stringId", "101"}})})), nullptr).objectAtIndex(0), 0);
    EXPECT_EQ(library->calls, (std::vector<std::string>{"children 9", "episodes 90 1", "songs 50 1", "playlist 101"}));
    // The playlist's id has to be kept because play requests pass playlistStringId on, as the next
    // test shows.
    EXPECT_EQ(guide.playlistObject("playlistStringId"), Value("101"));
}

TEST_F(PlexGuideTest, PlayOffersResumeForStartedVideosAndInfoSearchesOrOpensDetails) {
    // This value is the "1" at the end of each recorded play request.
    guide.setPlaylistObject(Value("1"), "playlistStringId");
    setDisplay(2);
    const Value started(PlexGuide::plexMovieForMovie(plexRecord({{"name", "Heat"}, {"mediaKind", 1}, {"playOffset", 3725000}}), false, nullptr));
    // The answer is the position of the chosen button: 0 resumes, 1 plays from the start and 2
    // cancels.
    view->sheetAnswer = 2;  // Cancel
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make({started}), 0);
    EXPECT_EQ(view->calls.back(), "sheet:Play Options");
    EXPECT_TRUE(library->calls.empty()) << "nothing plays when the user cancels";
    view->sheetAnswer = 0;
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make({started}), 0);
    view->sheetAnswer = 1;
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make({started}), 0);
    EXPECT_EQ(library->calls, (std::vector<std::string>{"play Heat 1 resume", "play Heat 1"}));
    // With no answer set and the calls emptied, the comparison at the end also proves that playing
    // the song, which has no playOffset, opened no sheet.
    view->sheetAnswer.reset();
    view->calls.clear();

    const Value song(PlexGuide::plexSongForSong(plexRecord({{"name", "Song"}, {"mediaKind", 0}}), false, nullptr));
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make({song}), 0);
    EXPECT_EQ(library->calls.back(), "play Song 1");
    // An empty selection must request nothing, so the count stays at three: Heat twice and the
    // song once.
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make(), 0);
    EXPECT_EQ(library->calls.size(), 3u);

    // With 320 as the last argument, info opens the details and hands on the row's index; with 0
    // it searches the listings instead. The episode search drops the year, so "Lost (2004)" and
    // "Pilot" become "Lost Pilot". An episode without a series name gives no search, which is why
    // five commands leave only four calls.
    guide.guideViewControllerPlaylistCommand(view.get(), "info", Array::make({started}), 4, 320);
    const Value episode(PlexGuide::plexTVShowEpisodeForTVShowEpisode(plexRecord({{"name", "Pilot"}, {"seriesName", "Lost (2004)"}, {"mediaKind", 4}}), false, nullptr));
    guide.guideViewControllerPlaylistCommand(view.get(), "info", Array::make({episode}), 5, 320);
    guide.guideViewControllerPlaylistCommand(view.get(), "info", Array::make({episode}), 5, 0);
    guide.guideViewControllerPlaylistCommand(view.get(), "info", Array::make({started}), 5, 0);
    const Value nameless(PlexGuide::plexTVShowEpisodeForTVShowEpisode(plexRecord({{"name", "Pilot"}, {"mediaKind", 4}}), false, nullptr));
    guide.guideViewControllerPlaylistCommand(view.get(), "info", Array::make({nameless}), 5, 0);
    EXPECT_EQ(view->calls, (std::vector<std::string>{"movie:2:4", "episode:2:5", "search:7:Lost Pilot", "search:2:Heat"}));
}

TEST_F(PlexGuideTest, PlayStateFollowsTheNowPlayingItem) {
    // The now playing item is read from the activity's tuners, with its record under userData.
    // Only the id tells the two rows below apart, 40 against 41, so just the first takes on the
    // media play state.
    activity.tuners = Value(Array::make({plexRecord({{"trackNumber", 3}, {"userData", plexRecord({{"mediaKind", 1}, {"id", 40}})}})}));
    const Value playing(PlexGuide::plexMovieForMovie(plexRecord({{"name", "A"}, {"mediaKind", 1}, {"id", 40}}), false, nullptr));
    const Value other(PlexGuide::plexMovieForMovie(plexRecord({{"name", "B"}, {"mediaKind", 1}, {"id", 41}}), false, nullptr));
    guide.setMediaPlayState(2);
    EXPECT_EQ(guide.guideViewControllerGetPlayStateForFavorite(view.get(), playing), 2);
    EXPECT_EQ(guide.guideViewControllerGetPlayStateForFavorite(view.get(), other), 0);
    guide.setMediaPlayState(3);
    EXPECT_EQ(guide.guideViewControllerGetPlayStateForFavorite(view.get(), playing), 0) << "stopped reads as not playing";

    // Music: by album and track number in an album's list.
    guide.setMediaPlayState(1);
    // For music the track number sits beside userData, not in it. What is compared depends on the
    // level: at 51 a row's albumId is matched with id 50 and its track with 3, at 43 a row's id is
    // matched with albumArtistID 7, and at 23 an equal id of 50 is not enough.
    activity.tuners = Value(Array::make({plexRecord({{"trackNumber", 3}, {"userData", plexRecord({{"id", 50}, {"albumArtistID", 7}})}})}));
    setDisplay(51);
    // The level is kept in guide, so a PlexGuide made on the spot sees the latest setDisplay.
    EXPECT_TRUE(PlexGuide(guide).plexIsNowPlayingItem(plexRecord({{"albumId", 50}, {"trackNumber", 3}})));
    EXPECT_FALSE(PlexGuide(guide).plexIsNowPlayingItem(plexRecord({{"albumId", 50}, {"trackNumber", 4}})));
    setDisplay(43);
    EXPECT_TRUE(PlexGuide(guide).plexIsNowPlayingItem(plexRecord({{"id", 7}})));
    setDisplay(23);
    EXPECT_FALSE(PlexGuide(guide).plexIsNowPlayingItem(plexRecord({{"id", 50}})));
    EXPECT_FALSE(guide.guideViewControllerIsCurrentFavoriteItem(view.get(), playing));
}

TEST_F(PlexGuideTest, WithoutAViewListsAreStoredAndNothingIsShown) {
    // Replies can arrive while no view is attached. The guide must still mark the top level as
    // resolved and store the movies.
    guide.setGuideView(nullptr);
    feed(plexSections(), FeedbackBrowserPlaylists);
    EXPECT_EQ(guide.playlistObject("topResolved"), Value(true));
    setDisplay(2);
    feed(Value(Array::make({plexRecord({{"name", "A"}})})), FeedbackBrowserMovies);
    EXPECT_EQ(guide.moviesTrackList().count(), 1u);
}
