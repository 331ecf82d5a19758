// Kodi rows built from the stored lists: texts, images, controls, counted sets and orders of the
// music, video, track, file-browser, playlist and queue lists.
#include <gtest/gtest.h>

#include "KodiGuideTestSupport.h"

namespace {

using Texts = std::vector<std::string>;

// Checks the text, order and controls of artist rows. A count of 0 is shown as "0 albums", so
// artists without albums stay in the list, unlike genres; only a missing count leaves the text
// out.
TEST_F(KodiGuideTest, ArtistRowsCountTheirAlbumsAndSortLikeAList) {
    guide.setArtists(list({record({{"name", "The Zeds"}, {"albumCount", 1}}), record({{"name", "Abba"}, {"albumCount", 0}}),
                           record({{"name", "Muse"}})}));
    const Array rows = kodi().xbmcArtists();
    EXPECT_EQ(titlesOf(rows), (Texts{"Abba", "Muse", "The Zeds"}));  // "The " is not sorted on
    EXPECT_EQ(textsOf(rows, "right"), (Texts{"0 albums", "-", "1 album"}));
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("userDataType"), Value(4));
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("image"), Value("guide-artist36"));
    EXPECT_TRUE(rows.objectAtIndex(0).objectForKey("tap").isNil());
}

TEST_F(KodiGuideTest, MusicGenresLeaveOutGenresWithoutAlbums) {
    guide.setGenres(list({record({{"name", "Rock"}, {"albumCount", 2}}), record({{"name", "Empty"}, {"albumCount", 0}}),
                          record({{"name", "Unknown"}}), record({{"name", "Jazz"}, {"albumCount", 1}})}));
    const Array rows = kodi().xbmcMusicGenres();
    // A count of 0 and a missing count both drop the genre, leaving two of the four records,
    // sorted by name.
    EXPECT_EQ(titlesOf(rows), (Texts{"Jazz", "Rock"}));
    EXPECT_EQ(textsOf(rows, "right"), (Texts{"1 album", "2 albums"}));
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("userDataType"), Value(8));
}

TEST_F(KodiGuideTest, AlbumRowsOfAnArtistOrOfTheWholeLibrary) {
    guide.setAlbums(list({record({{"name", "Blue"}, {"albumArtist", "Ann"}, {"albumArtistID", 7}, {"genreid", 1}, {"trackCount", 12},
                                  {"imageURL", "http://kodi/blue.jpg"}, {"playedBubbleStatus", 1}}),
                          record({{"name", "Amber"}, {"albumArtist", "Bob"}, {"albumArtistID", 8}, {"genreid", 2}, {"trackCount", 1}})}));
    // Within one artist the name would repeat on every row, so the song count takes the left text
    // and the right stays empty. Over the whole library the artist is on the left and the count
    // moves to the right.
    const Array ofArtist = kodi().xbmcAlbumsForArtistId(Value(7));
    ASSERT_EQ(ofArtist.count(), 1u);
    const Value blue = ofArtist.objectAtIndex(0);
    EXPECT_EQ(blue.objectForKey("left"), Value("12 songs"));
    EXPECT_TRUE(blue.objectForKey("right").isNil());
    EXPECT_EQ(blue.objectForKey("imageURL"), Value("http://kodi/blue.jpg"));
    // An image address replaces the stock picture. "Amber" has none and gets "guide-album36"
    // below.
    EXPECT_TRUE(blue.objectForKey("image").isNil());
    EXPECT_TRUE(view->largeMedia());
    // The watched value runs against the stored status: status 1 gives 0.5 and, as other tests
    // here show, status 0 gives 1.0. A record without a status has no watched value.
    EXPECT_EQ(blue.objectForKey("watched"), Value(0.5));
    EXPECT_EQ(blue.objectForKey("accessory"), Value(2));
    EXPECT_TRUE(blue.objectForKey("tap").isNil());

    const Array all = kodi().xbmcAlbumsForArtistId(Value());
    EXPECT_EQ(titlesOf(all), (Texts{"Amber", "Blue"}));
    EXPECT_EQ(textsOf(all, "left"), (Texts{"Bob", "Ann"}));
    EXPECT_EQ(textsOf(all, "right"), (Texts{"1 song", "12 songs"}));
    EXPECT_EQ(all.objectAtIndex(0).objectForKey("image"), Value("guide-album36"));
    EXPECT_TRUE(all.objectAtIndex(0).objectForKey("watched").isNil());
    EXPECT_EQ(titlesOf(kodi().xbmcAlbumsForGenreId(Value(2))), Texts{"Amber"});
    // A nil genre id means no filter and returns both albums.
    EXPECT_EQ(kodi().xbmcAlbumsForGenreId(Value()).count(), 2u);

    // On the other code set the accessory of the same album falls from 2 to 0.
    onOtherCodeSet();
    EXPECT_EQ(kodi().xbmcAlbumsForArtistId(Value(7)).objectAtIndex(0).objectForKey("accessory"), Value(0));
}

TEST_F(KodiGuideTest, SongTitlesCarryDiscAndTrackOnlyWithinAnAlbum) {
    struct Case {
        Value disc, track;
        bool inAlbum;
        const char* title;
    };
    // Disc 2 and track 5 give "2-5. Name". The disc brings "2-" and the track "5. ", and either
    // can be missing on its own. Outside an album neither is shown, even when both are known.
    const Case cases[] = {
        {Value(2), Value(5), true, "2-5. Name"}, {Value(), Value(5), true, "5. Name"}, {Value(2), Value(), true, "2-Name"},
        {Value(), Value(), true, "Name"},        {Value(2), Value(5), false, "Name"},
    };
    for (const Case& c : cases) {
        MutableDictionary song = MutableDictionary::make({{"name", "Name"}, {"artist", "Ann"}, {"time", 3725}});
        song.setObject(c.disc, "discNumber");
        song.setObject(c.track, "trackNumber");
        // The song has no album id of its own; a second argument that is not nil is enough to mean
        // "within an album".
        const MutableDictionary row = kodi().xbmcSongForSong(Value(song), c.inAlbum ? Value(1) : Value());
        EXPECT_EQ(row.objectForKey("chname"), Value(c.title)) << c.title;
        // 3725 seconds are 1 hour, 2 minutes and 5 seconds. Minutes and seconds are padded once
        // there are hours, and a song without a time shows "0:00".
        EXPECT_EQ(row.objectForKey("right"), Value("1:02:05"));
        EXPECT_EQ(row.objectForKey("tap"), Value("play"));
        EXPECT_EQ(row.objectForKey("userDataType"), Value(10));
    }
    EXPECT_EQ(kodi().xbmcSongForSong(record({{"name", "Short"}}), Value()).objectForKey("right"), Value("0:00"));
}

TEST_F(KodiGuideTest, AlbumSongsSortByDiscThenTrackAsNumbers) {
    guide.setTrackList(list({record({{"name", "Ten"}, {"albumId", 1}, {"discNumber", 1}, {"trackNumber", 10}}),
                             record({{"name", "Other album"}, {"albumId", 2}, {"trackNumber", 1}}),
                             record({{"name", "Disc two"}, {"albumId", 1}, {"discNumber", 2}, {"trackNumber", 1}}),
                             record({{"name", "Two"}, {"albumId", 1}, {"discNumber", 1}, {"trackNumber", 2}}),
                             record({{"name", "Bare"}, {"albumId", 1}})}));
    // Numbers are compared as numbers: as text, track "10" would come before "2". The song without
    // disc and track goes first.
    EXPECT_EQ(titlesOf(kodi().xbmcSongsForAlbumId(Value(1), true)), (Texts{"Bare", "1-2. Two", "1-10. Ten", "2-1. Disc two"}));
    // Without sorting the stored order remains, but the titles still carry disc and track because
    // an album is given.
    EXPECT_EQ(titlesOf(kodi().xbmcSongsForAlbumId(Value(1), false)), (Texts{"1-10. Ten", "2-1. Disc two", "1-2. Two", "Bare"}));
    // A nil album takes in the songs of both albums, ordered by plain name and without numbers.
    EXPECT_EQ(titlesOf(kodi().xbmcSongsForAlbumId(Value(), true)), (Texts{"Bare", "Disc two", "Other album", "Ten", "Two"}));
}

TEST_F(KodiGuideTest, SongsWithTheSamePlaceAndTitlesThatSortAlikeKeepTheirStoredOrder) {
    guide.setTrackList(list({record({{"name", "First"}, {"albumId", 1}, {"discNumber", 1}, {"trackNumber", 3}}),
                             record({{"name", "Early"}, {"albumId", 1}, {"discNumber", 1}, {"trackNumber", 1}}),
                             record({{"name", "Second"}, {"albumId", 1}, {"discNumber", 1}, {"trackNumber", 3}})}));
    // "First" and "Second" share disc 1, track 3, so only a stable sort keeps them as stored.
    // "Early" was stored between them and still moves to the front.
    EXPECT_EQ(titlesOf(kodi().xbmcSongsForAlbumId(Value(1), true)), (Texts{"1-1. Early", "1-3. First", "1-3. Second"}));
    // "The Band" sorts as "Band", so it ties with "band" and "Band"; ties keep the stored order.
    guide.setArtists(list({record({{"name", "band"}}), record({{"name", "The Band"}}), record({{"name", "Abba"}}), record({{"name", "Band"}})}));
    EXPECT_EQ(titlesOf(kodi().xbmcArtists()), (Texts{"Abba", "band", "The Band", "Band"}));
}

TEST_F(KodiGuideTest, OneFamilyFollowsTheStoredSongsFromCallToCall) {
    // One object is kept across the changes below, where the other tests call kodi() anew.
    // Whatever it remembers between calls must not outlive the list it was taken from.
    const KodiGuideFamily family(guide);
    guide.setTrackList(list({record({{"name", "Old"}, {"albumId", 1}, {"trackNumber", 1}})}));
    EXPECT_EQ(titlesOf(family.xbmcSongsForAlbumId(Value(1), true)), Texts{"1. Old"});
    guide.setTrackList(list({record({{"name", "New"}, {"albumId", 1}, {"trackNumber", 2}}), record({{"name", "Other"}, {"albumId", 2}})}));
    EXPECT_EQ(titlesOf(family.xbmcSongsForAlbumId(Value(1), true)), Texts{"2. New"});
    EXPECT_EQ(titlesOf(family.xbmcSongsForAlbumId(Value(2), true)), Texts{"Other"});
    EXPECT_TRUE(family.xbmcSongsForAlbumId(Value(3), true).empty());

    // Records changed in place under the same list move to their new album.
    MutableDictionary moving = MutableDictionary::make({{"name", "Moving"}, {"albumId", 1}});
    MutableArray songs = MutableArray::make({Value(moving)});
    guide.setTrackList(Value(songs));
    EXPECT_EQ(titlesOf(family.xbmcSongsForAlbumId(Value(1), false)), Texts{"Moving"});
    // Changes the record that the stored list holds, while the list itself is the same object as
    // at the last call. An index remembered per list would still find the song under album 1.
    moving.setObject(Value(2), "albumId");
    EXPECT_TRUE(family.xbmcSongsForAlbumId(Value(1), false).empty());
    // The list grows without another setTrackList() call, and the next lookup must still see the
    // new song.
    songs.addObject(record({{"name", "Added"}, {"albumId", 2}}));
    EXPECT_EQ(titlesOf(family.xbmcSongsForAlbumId(Value(2), false)), (Texts{"Moving", "Added"}));
}

TEST_F(KodiGuideTest, PlayQueueEntriesNeverOfferTheQueue) {
    // Having a "playlistId" marks a queue entry, whatever its value: 0 is the audio queue and must
    // not be read as missing.
    const Value entry = record({{"name", "Queued"}, {"playlistId", 0}, {"mediaKind", 0}});
    const Value song = record({{"name", "Free"}, {"mediaKind", 0}});
    EXPECT_EQ(kodi().xbmcSongForSong(entry, Value()).objectForKey("accessory"), Value(0));
    EXPECT_EQ(kodi().xbmcSongForSong(song, Value()).objectForKey("accessory"), Value(2));
    const MutableDictionary queuedMovie = kodi().xbmcMovieForMovie(record({{"name", "M"}, {"playlistId", 1}}));
    // A film has two controls, info (1) and queue (2). For an entry already queued both are
    // switched off, not just the queue one.
    EXPECT_EQ(queuedMovie.objectForKey("accessory"), Value(0));
    EXPECT_EQ(queuedMovie.objectForKey("extraAccessory"), Value(0));
    const MutableDictionary movie = kodi().xbmcMovieForMovie(record({{"name", "M"}}));
    EXPECT_EQ(movie.objectForKey("accessory"), Value(1));
    EXPECT_EQ(movie.objectForKey("extraAccessory"), Value(2));
    EXPECT_EQ(movie.objectForKey("tap"), Value("info"));
    // The other code set has no queue control either, so songs lose their accessory and episodes
    // their extra one.
    onOtherCodeSet();
    EXPECT_EQ(kodi().xbmcSongForSong(song, Value()).objectForKey("accessory"), Value(0));
    EXPECT_EQ(kodi().xbmcTVShowForTVShow(record({{"name", "E"}})).objectForKey("extraAccessory"), Value(0));
}

TEST_F(KodiGuideTest, GenresAreCountedOncePerTitle) {
    guide.setTvShowsList(list({record({{"name", "A"}, {"genres", list({Value("Drama")})}}),
                               record({{"name", "B"}, {"genres", list({Value("Drama"), Value("Comedy")})}}),
                               record({{"name", "C"}, {"genres", list({Value("Drama")})}}), record({{"name", "D"}})}));
    const Array rows = kodi().xbmcTVShowGenres();
    // Drama appears in A, B and C and counts 3, while Comedy appears only in B. D has no genres
    // and adds nothing.
    EXPECT_EQ(titlesOf(rows), (Texts{"Comedy", "Drama"}));
    EXPECT_EQ(textsOf(rows, "right"), (Texts{"1 show", "3 shows"}));
    EXPECT_EQ(rows.objectAtIndex(1).objectForKey("userData"), Value("Drama"));
    EXPECT_EQ(rows.objectAtIndex(1).objectForKey("userDataType"), Value(26));
    EXPECT_EQ(titlesOf(kodi().xbmcTVShowsForGenre("Drama")), (Texts{"A", "B", "C"}));

    // Uses the same records as movies, so the differences come from the row builder: movie genre
    // rows have type 16, count movies and carry no "userData", where show genres carry the name.
    guide.setMoviesTrackList(guide.tvShowsList());
    const Array movieGenres = kodi().xbmcMovieGenres();
    EXPECT_TRUE(movieGenres.objectAtIndex(0).objectForKey("userData").isNil());
    EXPECT_EQ(movieGenres.objectAtIndex(0).objectForKey("userDataType"), Value(16));
    EXPECT_EQ(textsOf(movieGenres, "right"), (Texts{"1 movie", "3 movies"}));
}

TEST_F(KodiGuideTest, YearsComeNewestFirstAndMatchNumbers) {
    guide.setMoviesTrackList(list({record({{"name", "Old"}, {"year", 1999}}), record({{"name", "Mid"}, {"year", 2005}}),
                                   record({{"name", "New"}, {"year", 2019}}), record({{"name", "Mid 2"}, {"year", 2005}}),
                                   record({{"name", "Undated"}})}));
    const Array rows = kodi().xbmcMovieYears();
    // Years run from high to low, the opposite of the name lists. The undated film belongs to no
    // year and is not counted.
    EXPECT_EQ(titlesOf(rows), (Texts{"2019", "2005", "1999"}));
    EXPECT_EQ(textsOf(rows, "right"), (Texts{"1 movie", "2 movies", "1 movie"}));
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("userData"), Value("2019"));
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("image"), Value("playlist-years"));
    // Years are stored as numbers, but the row passes on text. "2005" must therefore match the
    // number 2005, or opening a year would show nothing.
    EXPECT_EQ(titlesOf(kodi().xbmcMoviesForYear("2005")), (Texts{"Mid", "Mid 2"}));
    guide.setMusicVideosList(guide.moviesTrackList());
    EXPECT_EQ(kodi().xbmcMusicVideoYears().objectAtIndex(0).objectForKey("userDataType"), Value(35));
}

TEST_F(KodiGuideTest, MovieDetailTextJoinsYearAndGenres) {
    struct Case {
        Value year, genres;
        const char* left;
    };
    const Case cases[] = {
        {Value(2012), list({Value("Action"), Value("Drama")}), "2012 \u2013 Action / Drama"},
        {Value(), list({Value("Action"), Value("Drama")}), "Action / Drama"},
        {Value(2012), Value(), nullptr},
    };
    for (const Case& c : cases) {
        MutableDictionary movie = MutableDictionary::make({{"name", "Film"}});
        movie.setObject(c.year, "year");
        movie.setObject(c.genres, "genres");
        // A null pointer in the table stands for a row without the text, so it is compared with a
        // nil Value and not with an empty string.
        EXPECT_EQ(kodi().xbmcMovieForMovie(Value(movie)).objectForKey("left"), c.left ? Value(c.left) : Value());
    }
}

TEST_F(KodiGuideTest, EpisodeAndShowRows) {
    const MutableDictionary episode = kodi().xbmcTVShowForTVShow(record({{"episodeNumber", 3}, {"name", "Pilot"}, {"seasonNumber", 1}, {"time", 61}}));
    // The episode number leads the title, as a track number does within an album. The 61 seconds
    // become "1:01".
    EXPECT_EQ(episode.objectForKey("chname"), Value("3. Pilot"));
    EXPECT_EQ(episode.objectForKey("left"), Value("Season 1"));
    EXPECT_EQ(episode.objectForKey("right"), Value("1:01"));
    EXPECT_EQ(episode.objectForKey("userDataType"), Value(29));

    const Array shows = kodi().xbmcTVShowsForTVShows(list({record({{"name", "Show"}, {"year", 2001}, {"episodeCount", 1}}), record({{"name", "Bare"}})}));
    // The rows are sorted by name, so the first text belongs to "Bare", which was stored second
    // and has neither year nor episode count.
    EXPECT_EQ(textsOf(shows, "left"), (Texts{"-", "2001"}));
    EXPECT_EQ(textsOf(shows, "right"), (Texts{" ", "1 episode"}));
    for (const Value& show : shows) {
        EXPECT_EQ(show.objectForKey("accessory"), Value(5));
        EXPECT_TRUE(show.objectForKey("tap").isNil());
    }
    const MutableDictionary video = kodi().xbmcMusicVideoForMusicVideo(record({{"name", "Clip"}, {"artist", "Ann"}}));
    EXPECT_EQ(video.objectForKey("tap"), Value("play"));
    EXPECT_EQ(video.objectForKey("accessory"), Value(2));
    // A music video is played by a tap and has only the queue control; films and episodes, by
    // contrast, have an extra one.
    EXPECT_TRUE(video.objectForKey("extraAccessory").isNil());
}

TEST_F(KodiGuideTest, EpisodesOfASeason) {
    guide.setTvShowsTrackList(list({record({{"name", "One"}, {"seasonNumber", 1}}), record({{"name", "Two"}, {"seasonNumber", 2}}),
                                    record({{"name", "Three"}, {"seasonNumber", 2}})}));
    guide.setPlaylistObject(Value(2), "displaySeasonNumber");
    atLevel(20);
    // Level 20 is not waiting for episodes, so there is no result at all and the pending season
    // number is kept for the level that will use it.
    EXPECT_FALSE(kodi().xbmcTVShowEpisodesForSeasonNumber(Value(2)).has_value());
    EXPECT_FALSE(guide.playlistObject("displaySeasonNumber").isNil());

    atLevel(24);
    // At level 24 the episodes are filtered to the season and the pending number is used up.
    EXPECT_EQ(titlesOf(*kodi().xbmcTVShowEpisodesForSeasonNumber(Value(2))), (Texts{"Two", "Three"}));
    EXPECT_TRUE(guide.playlistObject("displaySeasonNumber").isNil());
    // Season -1 means no filter and returns the episodes of both seasons.
    EXPECT_EQ(titlesOf(*kodi().xbmcTVShowEpisodesForSeasonNumber(Value(-1))), (Texts{"One", "Two", "Three"}));
    guide.setPlaylistObject(Value(9), "displaySeasonNumber");
    // A season without episodes gives an empty list that does have a value. That is different from
    // no value, which means there is nothing to show yet, as when no episodes are stored at all.
    EXPECT_TRUE(kodi().xbmcTVShowEpisodesForSeasonNumber(Value(9))->empty());
    EXPECT_TRUE(guide.playlistObject("displaySeasonNumber").isNil());
    guide.setTvShowsTrackList(Value());
    EXPECT_FALSE(kodi().xbmcTVShowEpisodesForSeasonNumber(Value()).has_value());
}

TEST_F(KodiGuideTest, MovieSetsKeepTheirStoredOrder) {
    guide.setMovieSets(list({record({{"name", "Zed"}, {"playedBubbleStatus", 0}}), record({{"name", "Alpha"}})}));
    const Array rows = kodi().xbmcMovieSets();
    // Sets are not sorted by name, unlike artists: "Zed" stays ahead of "Alpha".
    EXPECT_EQ(titlesOf(rows), (Texts{"Zed", "Alpha"}));
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("watched"), Value(1.0));
    EXPECT_TRUE(rows.objectAtIndex(0).objectForKey("accessory").isNil());
    EXPECT_EQ(rows.objectAtIndex(0).objectForKey("userDataType"), Value(14));
}

TEST_F(KodiGuideTest, TrackListRowsByMediaKind) {
    const Array rows = kodi().xbmcTracksForTrackList(list({record({{"mediaKind", 0}, {"name", "Song"}, {"discNumber", 1}, {"trackNumber", 4}}),
                                                           record({{"mediaKind", 2}, {"name", "Skipped"}}), record({{"name", "notes.txt"}}),
                                                           record({{"mediaKind", 4}, {"name", "Ep"}, {"episodeNumber", 2}}),
                                                           record({{"name", "tune.MP3"}}), record({{"name", "film.mkv"}})}));
    // Media kind 2 is skipped, while records without a kind are kept and treated as files. The
    // order is that of the list, and the song shows no disc or track although it has both.
    EXPECT_EQ(titlesOf(rows), (Texts{"Song", "notes.txt", "2. Ep", "tune.MP3", "film.mkv"}));
    // For records without a kind the extension picks the image, whatever its case: "tune.MP3"
    // looks like a song and "film.mkv" like a film. "notes.txt" gets the plain file image, and no
    // tap either.
    EXPECT_EQ(textsOf(rows, "image"), (Texts{"guide-song36", "playlist-file", "playlist-tv", "guide-song36", "playlist-movie"}));
    const Value plain = rows.objectAtIndex(1);
    EXPECT_EQ(plain.objectForKey("left"), Value(" "));
    EXPECT_TRUE(plain.objectForKey("right").isNil());
    EXPECT_TRUE(plain.objectForKey("tap").isNil());
    EXPECT_EQ(plain.objectForKey("userDataType"), Value(46));
}

TEST_F(KodiGuideTest, FileBrowserRowsInFolderOrder) {
    const Array rows = kodi().xbmcTracksForBrowserList(list({
        record({{"name", "song.flac"}, {"path", "/m/song.flac"}, {"fileType", 2}, {"size", 2048}}),
        record({{"name", "Music"}, {"path", "/m/Music/"}, {"fileType", 1}}),
        record({{"name", ".."}, {"path", "/m/.."}, {"fileType", 1}, {"size", 0}}),
        record({{"name", "readme.txt"}, {"path", "/m/readme.txt"}, {"fileType", 2}}),
    }));
    // The parent entry comes first, then folders, then files by name, though they were stored the
    // other way round. Folders end in a slash, and an ellipsis stands for the path before the last
    // piece.
    EXPECT_EQ(titlesOf(rows), (Texts{"..", "\u2026/Music/", "\u2026/readme.txt", "\u2026/song.flac"}));
    EXPECT_EQ(textsOf(rows, "image"), (Texts{"guide-folders36", "guide-folders36", "playlist-file", "guide-song36"}));
    // 2048 bytes divided by 1024 give "2.0 KB". A size of 0 and a missing size both leave the text
    // blank.
    EXPECT_EQ(textsOf(rows, "right"), (Texts{" ", " ", " ", "2.0 KB"}));
    EXPECT_EQ(textsOf(rows, "tap"), (Texts{"-", "-", "-", "play"}));
    // The parent entry is a folder too, but it gets no accessory, while "Music" gets 4. Among the
    // files only the playable one has a control.
    EXPECT_TRUE(rows.objectAtIndex(0).objectForKey("accessory").isNil());
    EXPECT_EQ(rows.objectAtIndex(1).objectForKey("accessory"), Value(4));
    EXPECT_TRUE(rows.objectAtIndex(2).objectForKey("accessory").isNil());
    EXPECT_EQ(rows.objectAtIndex(3).objectForKey("accessory"), Value(2));

    const Array roots = kodi().xbmcTracksForBrowserList(
        list({record({{"name", "Movies"}, {"path", "/Movies/"}, {"fileType", 1}, {"isRootPathItem", true}}),
              record({{"name", "C:"}, {"path", "C:/"}, {"fileType", 1}, {"isRootPathItem", true}}),
              record({{"name", "Music"}, {"path", "C:/Music/"}, {"fileType", 1}})}));
    EXPECT_EQ(titlesOf(roots), (Texts{"C:\\", "/Movies/", "\u2026\\Music\\"}));
}

TEST_F(KodiGuideTest, PlaylistAndQueueMenus) {
    guide.setVideoPlaylists(list({record({{"name", "b"}}), record({{"name", "Smart"}, {"type", 5}}), record({{"name", "a"}})}));
    Array menu = kodi().xbmcPlaylists();
    // Only kinds with stored playlists get a menu row, so the audio row appears once audio
    // playlists are set.
    EXPECT_EQ(titlesOf(menu), Texts{"Video Playlists"});
    EXPECT_EQ(menu.objectAtIndex(0).objectForKey("right"), Value("3 playlists"));
    EXPECT_EQ(menu.objectAtIndex(0).objectForKey("userDataType"), Value(40));
    guide.setAudioPlaylists(list({record({{"name", "Mix"}}) }));
    EXPECT_EQ(titlesOf(kodi().xbmcPlaylists()), (Texts{"Audio Playlists", "Video Playlists"}));

    const Array playlists = kodi().xbmcVideoPlaylists();
    EXPECT_EQ(titlesOf(playlists), (Texts{"a", "b", "Smart"}));
    // Type 5 marks a smart playlist and changes only its image; it is sorted and counted with the
    // others.
    EXPECT_EQ(textsOf(playlists, "image"), (Texts{"guide-playlists36", "guide-playlists36", "playlist-smart"}));
    EXPECT_EQ(playlists.objectAtIndex(0).objectForKey("accessory"), Value(1));
    EXPECT_EQ(kodi().xbmcAudioPlaylists().objectAtIndex(0).objectForKey("userDataType"), Value(39));

    EXPECT_TRUE(kodi().xbmcQueues().empty());
    guide.setNowPlayingAudioCount(Value(1));
    // A count of 0 is known but gives no row, just as a count that was never set gives none.
    guide.setNowPlayingVideoCount(Value(0));
    const Array queues = kodi().xbmcQueues();
    EXPECT_EQ(titlesOf(queues), Texts{"Now Playing Audio"});
    EXPECT_EQ(queues.objectAtIndex(0).objectForKey("right"), Value("1 item"));
    guide.setNowPlayingVideoCount(Value(4));
    // Once both queues hold items, audio comes before video, and a single item takes the singular.
    EXPECT_EQ(textsOf(kodi().xbmcQueues(), "right"), (Texts{"1 item", "4 items"}));
}

}  // namespace
