// Kodi browsing through the guide's entry points: restart, levels and back, the top menu built from
// the chain of counts, the menus and lists that replies fill, the row commands with the requests
// they send, the search and the play state.
#include <gtest/gtest.h>

#include "KodiGuideTestSupport.h"
#include "config/KnownCodeSets.h"
#include "feedback/FeedbackCodes.h"
#include "config/DeviceStatus.h"

namespace {

using Texts = std::vector<std::string>;

// Drives Kodi browsing through the guide's entry points: choose() selects a row, command() runs a
// row command and feed() delivers a reply. Results are read in three places: library->requests
// holds what was sent, view holds what is shown, and level() tells where browsing stands. Requests
// and view calls pile up over a test, so a test either clears them or compares against an earlier
// count.
class KodiNavigationTest : public KodiGuideTest {
protected:
    // A nil row turns the index into a navigation code: -1 goes back one level and -2 restarts.
    // With a real row the index is the row's position.
    bool choose(const Value& row, std::int64_t index = 0) { return guide.guideViewControllerSelectedPlaylist(view.get(), row, index); }
    void command(const std::string& name, std::initializer_list<Value> rows, std::int64_t index = 0) {
        guide.guideViewControllerPlaylistCommand(view.get(), name, Array::make(rows), index);
    }
    // Sends the reply in the name of the current activity.primary, so a test that replaces the
    // device also changes where later replies come from.
    void feed(const Value& value, std::int32_t type) { guide.incFeedback(value, type, activity.primary); }
    void restart() { choose(Value(), -2); }
    // Ids count from 0 and track numbers from 1: songs(3) gives ids 0, 1, 2 with tracks 1, 2, 3.
    // The songs share one albumID, so an album filter keeps either the whole list or none of it.
    static Value songs(int count, const Value& albumID = Value()) {
        MutableArray made = MutableArray::make();
        for (int i = 0; i < count; ++i) {
            MutableDictionary song = MutableDictionary::make({{"name", "Song " + std::to_string(i)}, {"id", i}, {"trackNumber", i + 1}});
            song.setObject(albumID, "albumId");
            made.addObject(song);
        }
        return Value(made);
    }
};

TEST_F(KodiNavigationTest, RestartShowsAnEmptyTopLevel) {
    // Fills the state, a stored list and a visible row first, so that the checks below prove the
    // restart cleared them and did not merely find them empty.
    for (const char* key : {"topResolved", "cachedSeriesId", "browsingAllSongs", "displaySeasonNumber"}) guide.setPlaylistObject(Value(true), key);
    guide.setPlaylists(list({record({{"name", "x"}})}));
    view->addFavorite(rowOf(3, "Artists"));
    EXPECT_FALSE(choose(Value(), 5));  // no row reads as a restart
    EXPECT_EQ(view->getPlaylistTitle(), "Kodi");
    EXPECT_TRUE(view->favoritesObj().empty());
    EXPECT_FALSE(view->sectionIndexes());
    EXPECT_EQ(level(), 1);
    for (const char* key : {"topResolved", "cachedSeriesId", "browsingAllSongs", "displaySeasonNumber"})
        EXPECT_TRUE(guide.playlistObject(key).isNil()) << key;
    EXPECT_TRUE(guide.playlists().isNil());
    // A restart only resets state and view; it asks the library for nothing by itself.
    EXPECT_TRUE(library->requests.empty());
}

TEST_F(KodiNavigationTest, SongsGetSectionIndexesOnlyWhenBrowsingAll) {
    restart();
    // The 25 songs share album 4, so the whole library and the album show the same number of rows.
    // Only the way in differs, which isolates the section index rule from the length of the list.
    guide.setTrackList(songs(25, Value(4)));
    EXPECT_FALSE(choose(rowOf(9, "Songs")));
    EXPECT_EQ(view->favoritesCount(), 25u);
    EXPECT_TRUE(view->sectionIndexes());
    EXPECT_EQ(guide.playlistObject("browsingAllSongs"), Value(true));
    EXPECT_EQ(view->getPlaylistTitle(), "Songs");
    EXPECT_TRUE(view->back());

    // Opening an album after the full song list has to drop "browsingAllSongs" again, or the album
    // would count as browsing everything and keep its section indexes.
    EXPECT_FALSE(choose(rowOf(6, "Album", record({{"id", 4}}))));
    EXPECT_EQ(view->favoritesCount(), 25u);
    EXPECT_FALSE(view->sectionIndexes());
    EXPECT_TRUE(guide.playlistObject("browsingAllSongs").isNil());
}

TEST_F(KodiNavigationTest, TwentyArtistsTurnSectionIndexesOn) {
    // Tests both sides of the limit: 19 artists leave the indexes off and 20 turn them on.
    for (const int count : {19, 20}) {
        MutableArray artists = MutableArray::make();
        for (int i = 0; i < count; ++i) artists.addObject(record({{"name", "Artist " + std::to_string(i)}}));
        guide.setArtists(Value(artists));
        choose(rowOf(3, "Artists"));
        EXPECT_EQ(view->sectionIndexes(), count == 20) << count;
    }
}

TEST_F(KodiNavigationTest, BackRestoresTheLevelOrRestartsAtTheTop) {
    restart();
    choose(rowOf(2, "Music"));
    // Opening Music sends one request, for the artists.
    EXPECT_EQ(library->requests, Texts{kodiFetch(KodiGuideFetch::Artists)});
    choose(rowOf(3, "Artists"));
    choose(rowOf(4, "Ann", record({{"id", 7}})));
    EXPECT_EQ(level(), 4);
    // Counts the view calls before going back. One more afterwards means that the earlier level
    // was restored by the view's pop and was not built again.
    const std::size_t calls = view->calls.size();
    EXPECT_FALSE(choose(Value(), -1));
    EXPECT_EQ(level(), 3);
    EXPECT_EQ(view->calls.size(), calls + 1);  // the pop alone
    choose(Value(), -1);
    EXPECT_EQ(level(), 2);
    // Gives the list a row, so that the empty list after the next step back shows a real restart.
    view->addFavorite(rowOf(3, "Artists"));
    choose(Value(), -1);  // pops the top level: restart
    EXPECT_EQ(level(), 1);
    EXPECT_TRUE(view->favoritesObj().empty());
    EXPECT_EQ(view->getPlaylistTitle(), "Kodi");
}

TEST_F(KodiNavigationTest, TVShowSeasonsAndEpisodes) {
    restart();
    // Plants the id of another series. Opening show 5 must forget it, or episodes cached for
    // series 11 could be taken for those of this show.
    guide.setPlaylistObject(Value(11), "cachedSeriesId");
    const Value show = record({{"id", 5}, {"name", "Show"}});
    choose(rowOf(22, "Show", show));
    EXPECT_TRUE(guide.playlistObject("cachedSeriesId").isNil());
    EXPECT_EQ(library->requests, Texts{"seasons:5"});

    const Value season2 = record({{"seasonNumber", 2}, {"seriesId", 5}, {"name", "Season 2"}});
    choose(rowOf(24, "Season 2", season2));
    // The request names the series, not the season: season 2 of series 5 sends "episodes:5". The
    // reply therefore brings other seasons too, and narrowing it down is left to the moment it
    // arrives.
    EXPECT_EQ(library->requests.back(), "episodes:5");
    EXPECT_TRUE(view->favoritesObj().empty());

    // The episodes arrive: filtered to the season, and the series is remembered.
    feed(list({record({{"name", "A"}, {"seasonNumber", 1}, {"seriesId", 5}}), record({{"name", "B"}, {"seasonNumber", 2}, {"seriesId", 5}})}),
         FeedbackBrowserEpisodes);
    // Episode A belongs to season 1 and is filtered out of the rows, but it stays stored, as the
    // "All Episodes" step below relies on.
    EXPECT_EQ(view->titles(), Texts{"B"});
    EXPECT_EQ(guide.playlistObject("cachedSeriesId"), Value(5));

    // Back at the seasons, "All Episodes" of show 5 matches the remembered series id 5. Both
    // stored episodes are shown and the request count stays the same.
    choose(Value(), -1);
    const std::size_t sent = library->requests.size();
    choose(rowOf(23, "All Episodes", show));
    EXPECT_EQ(view->titles(), (Texts{"A", "B"}));
    EXPECT_EQ(library->requests.size(), sent);
}

TEST_F(KodiNavigationTest, GenreTitles) {
    restart();
    // The title comes from the row's type, and only sometimes from its text: type 8 named "Jazz"
    // gives the fixed "Music Genres", type 16 gives its own "Drama", and type 25 named "Genres"
    // gives "TV Show Genres".
    choose(rowOf(8, "Jazz", record({{"id", 1}})));
    EXPECT_EQ(view->getPlaylistTitle(), "Music Genres");
    choose(rowOf(16, "Drama"));
    EXPECT_EQ(view->getPlaylistTitle(), "Drama");
    choose(rowOf(25, "Genres"));
    EXPECT_EQ(view->getPlaylistTitle(), "TV Show Genres");
}

TEST_F(KodiNavigationTest, FileBrowserEntries) {
    restart();
    choose(rowOf(45, "File Browser"));
    EXPECT_EQ(library->requests, Texts{kodiFetch(KodiGuideFetch::FileBrowserList)});
    // Puts a row in the list so that the clearing done by opening a folder can be seen.
    view->addFavorite(rowOf(46, "x"));
    const std::size_t levels = view->levelCount();

    // A folder (fileType 1) opens in place: its path is requested and the list is emptied, while
    // level 45 and the number of view levels stay. Going deeper into folders thus adds no steps
    // for the view to go back through.
    EXPECT_FALSE(choose(rowOf(46, "Music/", record({{"path", "/m/Music/"}, {"fileType", 1}}))));
    EXPECT_EQ(library->requests.back(), "files:/m/Music/");
    EXPECT_TRUE(view->favoritesObj().empty());
    EXPECT_EQ(view->getPlaylistTitle(), "File Browser");
    EXPECT_EQ(level(), 45);
    EXPECT_EQ(view->levelCount(), levels);

    const std::size_t sent = library->requests.size();
    // For a file the return value is the result and no request goes out. "/m/FILM.MKV" gives true,
    // so the extension's case doesn't matter, and "/m/notes.txt" gives false. An entry with no
    // fileType gives true, while fileType 0 gives false.
    EXPECT_TRUE(choose(rowOf(46, "film", record({{"path", "/m/FILM.MKV"}, {"fileType", 2}}))));
    EXPECT_FALSE(choose(rowOf(46, "notes", record({{"path", "/m/notes.txt"}, {"fileType", 2}}))));
    EXPECT_TRUE(choose(rowOf(46, "odd", record({{"path", "/m/odd"}}))));
    EXPECT_FALSE(choose(rowOf(46, "other", record({{"path", "/m/x"}, {"fileType", 0}}))));
    EXPECT_EQ(library->requests.size(), sent);
}

TEST_F(KodiNavigationTest, ARefusedRequestRestarts) {
    restart();
    choose(rowOf(11, "Movies"));
    choose(rowOf(13, "Movie Sets"));
    // The set's record has no id, so its contents can't be requested. Instead of staying on a
    // level that no reply would fill, browsing returns to level 1.
    EXPECT_FALSE(choose(rowOf(14, "Set without id", record({{"name", "S"}}))));
    EXPECT_EQ(level(), 1);
    EXPECT_EQ(view->getPlaylistTitle(), "Kodi");
}

TEST_F(KodiNavigationTest, TheLoadingRowIsALevelOfItsOwn) {
    restart();
    view->addFavorite(rowOf(2, "Music"));
    // The type is the largest unsigned 32-bit number, which doesn't fit a signed 32-bit integer,
    // hence the 64-bit value. A type that matches no menu still pushes one level and empties the
    // list.
    EXPECT_FALSE(choose(Value(Dictionary::make({{"userDataType", Value(std::uint64_t(4294967295u))}, {"chname", "Loading items..."}}))));
    EXPECT_EQ(view->count("push"), 1u);
    EXPECT_TRUE(view->favoritesObj().empty());
}

// --- The top menu ------------------------------------------------------------------------------

TEST_F(KodiNavigationTest, TopMenuFromTheChainOfCounts) {
    // Each count that arrives while the top level is shown triggers the request for the next one,
    // from songs through movies, shows, music videos and playlists to the two queues. The songs
    // count is fed without having been asked for, and nothing follows the last queue count, so
    // eight replies lead to seven requests.
    restart();
    // Starts without stored audio playlists, so the "1 playlist" below can only come from the
    // reply.
    guide.setAudioPlaylists(Value());
    feed(Value(1200), FeedbackBrowserSongsCount);
    feed(Value(0), FeedbackBrowserMoviesCount);
    feed(Value(3), FeedbackBrowserTVShowsCount);
    feed(Value(0), FeedbackBrowserMusicVideosCount);
    feed(list({record({{"name", "Mix"}, {"stringId", "special://mix.m3u"}})}), FeedbackBrowserAudioPlaylists);
    feed(list({}), FeedbackBrowserVideoPlaylists);
    feed(Value(0), FeedbackBrowserNowPlayingAudioCount);
    feed(Value(0), FeedbackBrowserNowPlayingVideoCount);
    // Zero counts leave their rows out: no Movies, Music Videos or Now Playing. File Browser
    // depends on no count and is there regardless.
    EXPECT_EQ(view->titles(), (Texts{"Music", "TV Shows", "Playlists", "File Browser"}));
    EXPECT_EQ(textsOf(view->favoritesObj(), "right"), (Texts{"1200 songs", "3 shows", "1 playlist", "-"}));
    EXPECT_EQ(library->requests, (Texts{kodiFetch(KodiGuideFetch::MoviesCount), kodiFetch(KodiGuideFetch::TVShowsCount),
                                        kodiFetch(KodiGuideFetch::MusicVideosCount), kodiFetch(KodiGuideFetch::AudioPlaylists),
                                        kodiFetch(KodiGuideFetch::VideoPlaylists), "queueCount:0", "queueCount:1"}));

    // A second songs count without a restart changes nothing.
    feed(Value(1300), FeedbackBrowserSongsCount);
    EXPECT_EQ(view->favoritesCount(), 4u);
    EXPECT_EQ(library->requests.size(), 7u);
}

TEST_F(KodiNavigationTest, LeavingTheTopStopsTheChain) {
    restart();
    feed(Value(10), FeedbackBrowserSongsCount);
    choose(rowOf(2, "Music"));
    // Opening Music sent a request of its own, so the list is cleared to leave only what the late
    // reply might send.
    library->requests.clear();
    // The movies count arrives when the top level is no longer shown. It must neither ask for the
    // next count nor put a Movies row (type 11) into the Music menu.
    feed(Value(5), FeedbackBrowserMoviesCount);
    EXPECT_TRUE(library->requests.empty());
    EXPECT_FALSE(kodi().xbmcFavoritesListContainsItemWithUserDataType(11));
}

TEST_F(KodiNavigationTest, NowPlayingCountsTheQueuesThatHoldItems) {
    // The inputs are item counts, but the text counts queues that hold something: 5 and 2 items
    // give "2 queues", not 7. A null text marks the case where no row may appear.
    struct Case {
        int audio, video;
        const char* right;
    };
    for (const Case& c : {Case{5, 0, "1 queue"}, Case{5, 2, "2 queues"}, Case{0, 0, nullptr}}) {
        // Starts each case from an empty top level, so a row left by the case before can't satisfy
        // the check.
        restart();
        feed(Value(c.audio), FeedbackBrowserNowPlayingAudioCount);
        feed(Value(c.video), FeedbackBrowserNowPlayingVideoCount);
        const Texts titles = view->titles();
        const bool shown = std::find(titles.begin(), titles.end(), "Now Playing") != titles.end();
        EXPECT_EQ(shown, c.right != nullptr) << c.audio << "/" << c.video;
        // No other count has been fed since the restart, so the Now Playing row is the first one.
        if (c.right) { EXPECT_EQ(view->favoritesObj().objectAtIndex(0).objectForKey("right"), Value(c.right)); }
    }
}

TEST_F(KodiNavigationTest, ProgressShowsOneLoadingRowWhereALoadIsAwaited) {
    restart();
    choose(rowOf(37, "Playlists"));
    view->addFavorite(rowOf(38, "Audio Playlists"));
    // Level 37 waits for no load, so the progress is ignored and its row stays alone. The same
    // progress under Music, which does wait, becomes a single "Loading items..." row reading "300
    // / 1200 songs".
    feed(Value(Dictionary::make({{"current", 300}, {"total", 1200}})), FeedbackBrowserFetchProgress);
    EXPECT_EQ(view->titles(), Texts{"Audio Playlists"});
    choose(Value(), -1);
    choose(rowOf(2, "Music"));
    feed(Value(Dictionary::make({{"current", 300}, {"total", 1200}})), FeedbackBrowserFetchProgress);
    ASSERT_EQ(view->titles(), Texts{"Loading items..."});
    EXPECT_EQ(view->favoritesObj().objectAtIndex(0).objectForKey("left"), Value("300 / 1200 songs"));
}

TEST_F(KodiNavigationTest, MusicMenuAndAStrayTrackList) {
    restart();
    choose(rowOf(2, "Music"));
    feed(list({record({{"name", "Ann"}})}), FeedbackBrowserArtists);
    feed(list({record({{"name", "Blue"}})}), FeedbackBrowserAlbums);
    // The album count is needed here, because genres without albums are left out of the rows.
    feed(list({record({{"name", "Jazz"}, {"albumCount", 1}})}), FeedbackBrowserGenres);
    feed(songs(3), FeedbackBrowserTracks);
    EXPECT_EQ(view->titles(), (Texts{"Artists", "Albums", "Genres", "Songs"}));
    EXPECT_EQ(view->favoritesObj().objectAtIndex(3).objectForKey("right"), Value("3 songs"));

    // A track list that arrives again, or at a level that waits for none, adds no "Songs" row.
    feed(songs(3), FeedbackBrowserTracks);
    EXPECT_EQ(view->favoritesCount(), 4u);
    choose(rowOf(3, "Artists"));
    // Remembers whatever the Artists level shows, so that the check is about the track list
    // changing nothing and not about how artist rows look.
    const Texts artists = view->titles();
    feed(songs(2), FeedbackBrowserTracks);
    EXPECT_EQ(view->titles(), artists);
    EXPECT_EQ(guide.trackList().count(), 2u);  // still stored
}

TEST_F(KodiNavigationTest, ListsAWaitingLevelShows) {
    restart();
    choose(rowOf(38, "Audio Playlists"));
    // A playlist is identified by its "stringId", a path, where artists and albums use a numeric
    // id.
    choose(rowOf(39, "Mix", record({{"stringId", "special://mix.m3u"}})));
    EXPECT_EQ(library->requests.back(), "audioPlaylist:special://mix.m3u");
    feed(list({record({{"name", "Zed"}, {"mediaKind", 0}}), record({{"name", "Abe"}, {"mediaKind", 0}})}), FeedbackBrowserTracks);
    // Playlist entries keep the order of the reply. Sorting by name would put "Abe" first and
    // break the playing order.
    EXPECT_EQ(view->titles(), (Texts{"Zed", "Abe"}));

    choose(rowOf(45, "File Browser"));
    // File lists arrive under the same feedback code as tracks, so the waiting level decides how a
    // reply is read. An empty list at the file browser opens the configuration help once.
    feed(list({}), FeedbackBrowserTracks);
    EXPECT_EQ(view->count("configHelp"), 1u);
    feed(list({record({{"name", "a.mp3"}, {"path", "/a.mp3"}, {"fileType", 2}})}), FeedbackBrowserTracks);
    EXPECT_EQ(view->titles(), Texts{"\u2026/a.mp3"});

    feed(record({{"name", "Film"}}), FeedbackBrowserMovieDetails);
    EXPECT_EQ(view->count("refresh:Film"), 1u);
}

TEST_F(KodiNavigationTest, MovieSetsOpenAllMovies) {
    restart();
    choose(rowOf(11, "Movies"));
    feed(list({record({{"name", "Film"}, {"year", 2001}, {"genres", list({Value("Drama")})}})}), FeedbackBrowserMovies);
    EXPECT_EQ(view->titles(), Texts{"All Movies"});
    // The movies reply also asks for the movie sets, and the menu shows "All Movies" in the
    // meantime.
    EXPECT_EQ(library->requests.back(), kodiFetch(KodiGuideFetch::MovieSets));
    // No row is chosen here: the reply with the sets itself moves browsing to level 12 and lists
    // the films.
    feed(list({record({{"name", "Set"}, {"id", 1}})}), FeedbackBrowserMovieSets);
    EXPECT_EQ(level(), 12);
    EXPECT_EQ(view->titles(), Texts{"Film"});
    EXPECT_EQ(view->levelCount(), 2u);  // the top level and the movies menu
}

TEST_F(KodiNavigationTest, SeasonsOnlyWhileTheirShowIsOpen) {
    restart();
    // The stored show supplies the "All Episodes" row with its count of 10, its image and its
    // watched value; a playedBubbleStatus of 0 becomes 1.0. The season records carry none of these
    // for the whole show.
    guide.setTvShowsList(list({record({{"id", 5}, {"name", "Show"}, {"episodeCount", 10}, {"imageURL", "http://i/s.jpg"}, {"playedBubbleStatus", 0}})}));
    const Value seasons = list({record({{"seriesId", 5}, {"seasonNumber", 1}, {"name", "Season 1"}, {"episodeCount", 1}}),
                                record({{"seriesId", 5}, {"seasonNumber", 2}, {"name", "Season 2"}})});
    choose(rowOf(20, "TV Shows"));
    // No show is open at level 20, so the seasons are not shown. The same reply is accepted once
    // show 5 has been opened.
    feed(seasons, FeedbackBrowserSeasons);
    EXPECT_TRUE(view->favoritesObj().empty());
    choose(rowOf(22, "Show", record({{"id", 5}})));
    feed(seasons, FeedbackBrowserSeasons);
    EXPECT_EQ(view->titles(), (Texts{"All Episodes", "Season 1", "Season 2"}));
    // One episode takes the singular, and a season without a count gets a blank text instead of "0
    // episodes".
    EXPECT_EQ(textsOf(view->favoritesObj(), "right"), (Texts{"10 episodes", "1 episode", " "}));
    EXPECT_EQ(view->favoritesObj().objectAtIndex(0).objectForKey("watched"), Value(1.0));
    EXPECT_EQ(view->favoritesObj().objectAtIndex(0).objectForKey("imageURL"), Value("http://i/s.jpg"));
}

// --- Commands ----------------------------------------------------------------------------------

TEST_F(KodiNavigationTest, PlayingASongPlaysItsAlbumFromThatSong) {
    command("play", {rowOf(10, "Song", record({{"mediaKind", 0}, {"albumId", 7}, {"trackNumber", 3}, {"id", 30}}))});
    // The order matters: the queue is emptied, the whole album is added, and only then is a
    // position played. Positions count from 0, so track 3 becomes position 2.
    EXPECT_EQ(library->requests, (Texts{"clear:0", "add:albumid:7:0", "playPosition:2:0"}));
}

TEST_F(KodiNavigationTest, PlayingASongOfASecondDiscFindsItsPlace) {
    // Four songs of album 7 lie on two discs with two tracks each. The position is the song's
    // place among them: disc 2, track 2 is position 3, whereas its track number alone would give
    // 1. The song of album 8 must not be counted.
    guide.setTrackList(list({record({{"id", 1}, {"albumId", 7}, {"discNumber", 1}, {"trackNumber", 1}}),
                             record({{"id", 2}, {"albumId", 7}, {"discNumber", 1}, {"trackNumber", 2}}),
                             record({{"id", 3}, {"albumId", 7}, {"discNumber", 2}, {"trackNumber", 1}}),
                             record({{"id", 4}, {"albumId", 7}, {"discNumber", 2}, {"trackNumber", 2}}),
                             record({{"id", 9}, {"albumId", 8}, {"discNumber", 1}, {"trackNumber", 1}})}));
    struct Case {
        Value song;
        const char* position;
    };
    const Case cases[] = {
        {record({{"id", 4}, {"mediaKind", 0}, {"albumId", 7}, {"discNumber", 2}, {"trackNumber", 2}}), "playPosition:3:0"},
        {record({{"id", 3}, {"mediaKind", 0}, {"albumId", 7}, {"discNumber", 2}, {"trackNumber", 1}}), "playPosition:2:0"},
        // Not among the stored songs and without a track number: the album's start, never -1.
        {record({{"id", 50}, {"mediaKind", 0}, {"albumId", 70}}), "playPosition:0:0"},
        {record({{"id", 51}, {"mediaKind", 0}, {"albumId", 70}, {"trackNumber", 0}}), "playPosition:0:0"},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that the play request is at index 2 every time.
        library->requests.clear();
        command("play", {rowOf(10, "Song", c.song)});
        // Asserts instead of expecting, because the next line reads the third element and would
        // run past the end of a shorter list.
        ASSERT_EQ(library->requests.size(), 3u);
        EXPECT_EQ(library->requests[2], c.position) << c.song;
    }
}

TEST_F(KodiNavigationTest, PlayingVideoQueueEntriesAndPlaylists) {
    command("play", {rowOf(19, "Film", record({{"mediaKind", 1}, {"id", 12}, {"file", "/v/film.mkv"}}))});
    // A film is added by "movieid" and goes to queue 1, the video queue, where audio uses queue 0.
    EXPECT_EQ(library->requests, (Texts{"clear:1", "add:movieid:12:1", "playPosition:0:1"}));

    library->requests.clear();
    // This entry is already in a queue, so nothing is cleared or added. Its track number 2 becomes
    // position 1 in playlist 1.
    command("play", {rowOf(29, "Ep", record({{"mediaKind", 4}, {"playlistId", 1}, {"playlistTrackNumber", 2}}))});
    EXPECT_EQ(library->requests, Texts{"playPosition:1:1"});

    library->requests.clear();
    // The playlist row doesn't say which queue it belongs to; the level does. At 42 nothing is
    // sent, while at 38, the audio playlists, the playlist is added to queue 0 as a directory.
    atLevel(42);
    command("play", {rowOf(39, "Mix", record({{"stringId", "special://mix.m3u"}}))});
    EXPECT_TRUE(library->requests.empty());
    atLevel(38);
    command("play", {rowOf(39, "Mix", record({{"stringId", "special://mix.m3u"}}))});
    EXPECT_EQ(library->requests, (Texts{"clear:0", "add:directory:special://mix.m3u:0", "playPosition:0:0"}));

    library->requests.clear();
    command("play", {rowOf(46, "a.flac", record({{"path", "/m/a.flac"}, {"fileType", 2}}))});
    // A file has no media kind here, so its extension picks the queue: ".flac" goes to audio queue
    // 0.
    EXPECT_EQ(library->requests, (Texts{"clear:0", "add:file:/m/a.flac:0", "playPosition:0:0"}));
}

TEST_F(KodiNavigationTest, APlayerBrowsedThroughKodiPlaysFilesByPath) {
    activity.primary = Value(Dictionary::make({{"uuid", "DUNE-1"}, {"codesetuuid", kCodeSetDune}}));
    command("play", {rowOf(19, "Film", record({{"mediaKind", 1}, {"id", 12}, {"file", "/v/film.mkv"}}))});
    command("play", {rowOf(10, "Song", record({{"mediaKind", 0}, {"albumId", 7}}))});
    command("queue", {rowOf(19, "Film", record({{"mediaKind", 1}, {"id", 12}}))});
    // With the Dune code set only the film's path is sent, with no queue requests around it. The
    // song has no "file", and queueing is not available, so neither of these adds a request.
    EXPECT_EQ(library->requests, Texts{"playFile:/v/film.mkv"});

    // A stacked file asks which part to play; a view that asks nobody, as the hub's, plays the first.
    const Value stacked = rowOf(19, "Stacked", record({{"mediaKind", 1}, {"id", 13}, {"file", "stack://a/b/x1.mkv , a/b/x2.mkv"}}));
    command("play", {stacked});
    ASSERT_EQ(host.sheets, Texts{"Stacked File: Please select the file to play."});
    ASSERT_EQ(view->sheetButtons.size(), 1u);
    // The stack is split at its commas into parts. The buttons show only the last piece of each
    // path, but the request keeps the whole of it: "x1.mkv" plays "a/b/x1.mkv".
    EXPECT_EQ(textsOf(view->sheetButtons[0], "message"), (Texts{"x1.mkv", "x2.mkv", "Cancel"}));
    EXPECT_EQ(library->requests, (Texts{"playFile:/v/film.mkv", "playFile:a/b/x1.mkv"}));
    // The part chosen plays; a cancel plays nothing.
    view->sheetAnswer = 1;
    command("play", {stacked});
    EXPECT_EQ(library->requests.back(), "playFile:a/b/x2.mkv");
    view->sheetAnswer = 2;
    command("play", {stacked});
    // The three requests are the plain film, the first part and the second part; the cancel added
    // none.
    EXPECT_EQ(library->requests.size(), 3u);
}

TEST_F(KodiNavigationTest, QueueingRows) {
    command("queue", {rowOf(10, "Song", record({{"mediaKind", 0}, {"id", 30}})), rowOf(6, "Album", record({{"id", 7}})),
                      rowOf(46, "Folder/", record({{"path", "/m/Folder/"}, {"fileType", 1}})),
                      rowOf(46, "clip.avi", record({{"path", "/m/clip.avi"}, {"fileType", 2}}))});
    // Rows go out in the order given, and each picks its own queue: the song and album go to 0 and
    // "clip.avi" to 1. The folder is passed over without stopping the rows after it, and no queue
    // is cleared first.
    EXPECT_EQ(library->requests, (Texts{"add:songid:30:0", "add:albumid:7:0", "add:file:/m/clip.avi:1"}));

    library->requests.clear();
    command("queue", {rowOf(10, "Song", record({{"mediaKind", 0}, {"id", 30}})), rowOf(0, "Odd", record({{"mediaKind", 2}, {"id", 1}})),
                      rowOf(19, "Film", record({{"mediaKind", 1}, {"id", 12}}))});
    // Nothing is sent from the row with media kind 2 onwards: the film after it is dropped as
    // well, while the song before it has already gone out.
    EXPECT_EQ(library->requests, Texts{"add:songid:30:0"});

    // An id that is not a number is not sent.
    library->requests.clear();
    command("queue", {rowOf(19, "Film", record({{"mediaKind", 1}, {"id", "12,\"x\":1"}}))});
    // The request still goes out, but with nothing between the colons, so the quote and comma in
    // the id can't become part of the command.
    EXPECT_EQ(library->requests, Texts{"add:movieid::1"});
}

TEST_F(KodiNavigationTest, ClearQueueOnlyOnAQueue) {
    atLevel(42);
    // The command takes no rows, so the level alone says which queue is meant. Level 42 names none
    // and sends nothing, while 43 clears queue 0 and then restarts at level 1.
    command("clearqueue", {});
    EXPECT_TRUE(library->requests.empty());
    atLevel(43);
    command("clearqueue", {});
    EXPECT_EQ(library->requests, Texts{"clear:0"});
    EXPECT_EQ(level(), 1);
}

TEST_F(KodiNavigationTest, BrowseRootToggle) {
    const Value folder = rowOf(46, "Music/", record({{"path", "/m/Music/"}, {"fileType", 1}}));
    // The first toggle makes the folder the browse root and shows the alert; the second takes it
    // back silently. Both reload the view, so the running counts end at one alert and two reloads.
    command("togglefavorite", {folder});
    EXPECT_EQ(view->count("setRootAlert"), 1u);
    EXPECT_TRUE(guide.guideViewControllerIsCurrentFavoriteItem(view.get(), folder));
    command("togglefavorite", {folder});
    EXPECT_EQ(view->count("setRootAlert"), 1u);
    EXPECT_EQ(view->count("reload"), 2u);
    EXPECT_FALSE(guide.guideViewControllerIsCurrentFavoriteItem(view.get(), folder));
}

TEST_F(KodiNavigationTest, InfoSearchesOrOpensDetails) {
    // The level and media kind choose the search: an episode gives 7, a film 2, a show 6 and an
    // artist 1. An episode is searched by series and title with the year cut off, so "Show (2004)"
    // and "Pilot" become "Show Pilot".
    atLevel(23);
    command("info", {rowOf(29, "1. Pilot", record({{"mediaKind", 4}, {"seriesName", "Show (2004)"}, {"name", "Pilot"}}))});
    command("info", {rowOf(19, "Film", record({{"mediaKind", 1}, {"name", "Film"}}))});
    atLevel(21);
    command("info", {rowOf(22, "Show", record({{"name", "Show"}}))});
    atLevel(3);
    command("info", {rowOf(4, "Ann", record({{"name", "Ann"}}))});
    // A title over two lines keeps its year.
    atLevel(23);
    command("info", {rowOf(29, "1. Pilot", record({{"mediaKind", 4}, {"seriesName", "Two\nLines (2004)"}, {"name", "Pilot"}}))});
    EXPECT_EQ(view->calls, (Texts{"search:7:Show Pilot", "search:2:Film", "search:6:Show", "search:1:Ann", "search:7:Two\nLines (2004) Pilot"}));

    view->calls.clear();
    // The records have no name, and the text of the row is not used in its place. With nothing to
    // search for, the details open instead, and the index given last, 4 or 5, is passed on.
    kodi().xbmcPlaylistCommand("info", Array::make({rowOf(19, "Film", record({{"mediaKind", 1}}))}), KodiGuideRect{0, 0, 300, 40}, 4);
    kodi().xbmcPlaylistCommand("info", Array::make({rowOf(29, "Ep", record({{"mediaKind", 4}}))}), KodiGuideRect{0, 0, 300, 40}, 5);
    EXPECT_EQ(view->calls, (Texts{"openMovie:1:4", "openEpisode:1:5"}));
}

TEST_F(KodiNavigationTest, PlayStateOfRows) {
    // Replaces the tuners with a single record, so each call leaves exactly one thing playing.
    const auto playing = [&](const Value& nowPlaying) { activity.tuners = list({record({{"userData", nowPlaying}})}); };
    const auto state = [&](const Value& row) { return guide.guideViewControllerGetPlayStateForFavorite(view.get(), row); };
    guide.setMediaPlayState(1);
    // Artist rows are matched through the key "artistiId", spelled as it stands here: its value 2
    // equals the artist row's id.
    playing(record({{"mediaKind", 0}, {"id", 30}, {"albumId", 7}, {"artistiId", 2}}));
    atLevel(3);
    EXPECT_EQ(state(rowOf(4, "Ann", record({{"id", 2}}))), 1);
    atLevel(5);
    EXPECT_EQ(state(rowOf(6, "Blue", record({{"id", 7}}))), 1);
    EXPECT_EQ(state(rowOf(6, "Red", record({{"id", 8}}))), 0);
    // The album that had the state at level 5 has none at level 2, so an equal id counts only at a
    // level that lists such items.
    atLevel(2);
    EXPECT_EQ(state(rowOf(6, "Blue", record({{"id", 7}}))), 0);

    // Episode 5 of season 2 plays: the season row has the state, "All Episodes" has not.
    playing(record({{"mediaKind", 4}, {"id", 55}, {"seriesId", 5}, {"seasonNumber", 2}}));
    atLevel(22);
    const Value all = rowOf(23, "All Episodes", record({{"id", 5}}));
    const Value season2 = rowOf(24, "Season 2", record({{"seriesId", 5}, {"seasonNumber", 2}}));
    // Exactly one of the two rows may carry the state. While season 2 is in the season list its
    // own row does; once the list holds only season 1, "All Episodes" takes over.
    guide.setTvShowSeasonList(list({record({{"seasonNumber", 1}}), record({{"seasonNumber", 2}})}));
    EXPECT_EQ(state(season2), 1);
    EXPECT_EQ(state(all), 0);
    guide.setTvShowSeasonList(list({record({{"seasonNumber", 1}})}));
    EXPECT_EQ(state(all), 1);
    EXPECT_EQ(state(season2), 0);
    atLevel(24);
    // The row's "episodeId" 55 is compared with the "id" of what is playing; the series matches as
    // well.
    EXPECT_EQ(state(rowOf(29, "Ep", record({{"seriesId", 5}, {"episodeId", 55}}))), 1);

    // A play state of 3 is not passed on: the row that matched just before now gives 0.
    guide.setMediaPlayState(3);
    EXPECT_EQ(state(rowOf(29, "Ep", record({{"seriesId", 5}, {"episodeId", 55}}))), 0);

    guide.setMediaPlayState(2);
    playing(record({{"mediaKind", 0}, {"id", 30}}));
    atLevel(43);
    // Rows of a play queue also depend on the active player. Player 0 matches the row's playlistId
    // 0 at level 43, but the same row at level 44, the other queue, has no state.
    DeviceStatus::sharedDeviceStatus().setStatusObjectForDevice(Value(0), activity.primary, "xbmcActivePlayerID");
    EXPECT_EQ(state(rowOf(10, "Song", record({{"id", 30}, {"playlistId", 0}}))), 2);
    atLevel(44);
    EXPECT_EQ(state(rowOf(10, "Song", record({{"id", 30}, {"playlistId", 0}}))), 0);
    // The device status is shared by the whole process, so a player id left behind would reach
    // tests that run later.
    DeviceStatus::sharedDeviceStatus().removeAllStatusObjectsForDevice(activity.primary);
}

TEST_F(KodiNavigationTest, NothingReachesTheFamilyForAnotherSource) {
    // With this flag off, replies, selections and commands must all pass the Kodi code by. A
    // stored "topResolved" would show that the count had been handled after all.
    activity.xbmc = false;
    feed(Value(100), FeedbackBrowserSongsCount);
    EXPECT_FALSE(choose(rowOf(2, "Music")));
    command("play", {rowOf(10, "Song", record({{"mediaKind", 0}, {"albumId", 7}}))});
    EXPECT_TRUE(library->requests.empty());
    EXPECT_TRUE(guide.playlistObject("topResolved").isNil());
}

}  // namespace
