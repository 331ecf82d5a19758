// The Kodi family's items, read from replies recorded from Kodi itself (tests/fixtures/kodi) and
// from hand-written records for what the small recorded library does not show.
#include <gtest/gtest.h>

#include "config/DeviceStatus.h"
#include "medialibrary/KodiMediaLibraryReaders.h"
#include "medialibrary/KodiReadingHelpers.h"
#include "platform/JSONSerialization.h"
#include "support/LogCapture.h"
#include "KodiPlexVLCHarness.h"

namespace {

using Lines = std::vector<std::string>;

Value kodiJSON(const std::string& text) { return JSONSerialization::JSONObjectWithData(bytesFromString(text), 0, nullptr); }
// Text that does not hold an array becomes an empty array, so a mistyped literal shows up as
// missing items, and goes unnoticed where a check expects an empty result. Keep that in mind when
// editing the drop cases.
Array kodiEntries(const std::string& json) { return kodiJSON(json).asArray().value_or(Array::make()); }
Value kodiItem(std::initializer_list<std::pair<std::string_view, Value>> fields) { return Value(Dictionary::make(fields)); }

// The defaults describe a player without credentials. Tests that need a protected one pass auth1
// and auth2, which are set after the defaults.
Dictionary kodiPlayer(std::initializer_list<std::pair<std::string_view, Value>> more = {}) {
    MutableDictionary device = MutableDictionary::make({{"uuid", "KODI-READ-1"}, {"address", "10.0.0.5"}, {"port", 8080}});
    for (const auto& [key, value] : more) device.setObject(value, key);
    return device.copy();
}

// One const instance is enough for the tests, because whatever depends on the player comes in
// through the device argument or, for the version, through DeviceStatus.
const KodiMediaLibraryReaders kReaders;

}  // namespace

// The path goes after /image/ with its colons, slashes and @ left alone, while a space, %, & and ?
// are escaped: "x 100%&y?" becomes "x%20100%25%26y%3F". An empty path, or a device with no
// address, must give an empty string rather than half a URL.
TEST(KodiReadingHelpers, ImageURLsCarryNoCredentials) {
    struct Case {
        const char* path;
        Dictionary device;
        const char* url;
    };
    const Case cases[] = {
        {"image://music@/a/b.jpg/", kodiPlayer(), "http://10.0.0.5:8080/image/image://music@/a/b.jpg/"},
        {"special://x 100%&y?.png", kodiPlayer(), "http://10.0.0.5:8080/image/special://x%20100%25%26y%3F.png"},
        // A password-protected player: the URL that reaches handsets still holds none of it.
        {"image://a.jpg/", kodiPlayer({{"auth1", "kodi"}, {"auth2", "s3cret"}}), "http://10.0.0.5:8080/image/image://a.jpg/"},
        {"", kodiPlayer(), ""},
        {"image://a.jpg/", Dictionary::make({{"port", 8080}}), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(xbmcImageURLFromImageURI(c.device, c.path), c.url) << c.path;
    // Credentials go in a request header instead of the URL, in the HTTP Basic form that joins
    // user and password with a colon.
    EXPECT_EQ(xbmcImageRequestHeaders(kodiPlayer({{"auth1", "kodi"}, {"auth2", "s3cret"}})),
              Dictionary::make({{"Authorization", "Basic a29kaTpzM2NyZXQ="}}));
    // A user without a password still gets a header, with nothing after the colon.
    EXPECT_EQ(xbmcImageRequestHeaders(kodiPlayer({{"auth1", "kodi"}})), Dictionary::make({{"Authorization", "Basic a29kaTo="}}));
    // With no credentials there must be no Authorization key at all, not one with a blank value.
    EXPECT_TRUE(xbmcImageRequestHeaders(kodiPlayer()).empty());
}

TEST(KodiReadingHelpers, FirstValidIDAndPlayedRules) {
    // Names and ids are matched by position, and the first pair with a text name and a numeric id
    // wins.
    EXPECT_EQ(xbmcFirstValidID(Array::make({"A", "B"}), Array::make({7, 8})), Value(7));
    // Two names against one id yield nothing, even though the first pair would be usable alone.
    EXPECT_EQ(xbmcFirstValidID(Array::make({"A", "B"}), Array::make({7})), Value());
    // The number 3 is not a name, so position 0 is passed over and "B" supplies its own id, 8, not
    // the 7 that comes first in the id list.
    EXPECT_EQ(xbmcFirstValidID(Array::make({3, "B"}), Array::make({7, 8})), Value(8));
    // An id sent as text is not converted to a number.
    EXPECT_EQ(xbmcFirstValidID(Array::make({"A"}), Array::make({"7"})), Value());

    struct Case {
        const char* record;
        // Each rule's expected answer for the same record; nullopt means the rule cannot decide.
        // The episode rule compares watched with total episodes first, so 10 of 10 gives 0 despite
        // a playcount of 0, and 4 of 10 gives 1. Without those counts it answers as the count rule
        // does. The last-played rule needs both fields: an empty date gives 2 even with a
        // playcount of 3. A playcount of true is not taken as a number.
        std::optional<std::int64_t> count, lastPlayed, episode;
    };
    const Case cases[] = {
        {R"({"playcount":0})", 2, std::nullopt, 2},
        {R"({"playcount":3,"lastplayed":""})", 0, 2, 0},
        {R"({"playcount":0,"lastplayed":"2024-01-01"})", 2, 1, 2},
        {R"({"playcount":1,"lastplayed":"2024-01-01"})", 0, 0, 0},
        {R"({"playcount":true,"lastplayed":"2024-01-01"})", std::nullopt, std::nullopt, std::nullopt},
        {R"({"episode":10,"watchedepisodes":10,"playcount":0})", 2, std::nullopt, 0},
        {R"({"episode":10,"watchedepisodes":4})", std::nullopt, std::nullopt, 1},
        {R"({})", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const KodiRecord record(kodiJSON(c.record));
        EXPECT_EQ(kodiCountRule(record), c.count) << c.record;
        EXPECT_EQ(kodiLastPlayedRule(record), c.lastPlayed) << c.record;
        EXPECT_EQ(kodiEpisodeRule(record), c.episode) << c.record;
    }
}

TEST(KodiMediaLibraryReaders, MusicRecordedFromKodi) {
    const Dictionary device = kodiPlayer();
    // The fixtures hold whole replies, so the list sits under "result" and then under its own key.
    // A wrong key gives an empty list instead of a failure here.
    auto result = [](const char* file, const char* key) {
        return kodiJSON(mediaLibraryFixture(std::string("kodi/") + file)).objectForKey("result").objectForKey(key).asArray().value_or(Array::make());
    };
    KodiMusicLibrary music;
    music.artists = kReaders.artists(result("artists.json", "artists"), device);
    music.albums = kReaders.albums(result("albums.json", "albums"), device);
    music.genres = kReaders.genres(result("genres.json", "genres"), device);
    // Finalizing takes the tracks and the library together and also writes into music: artists and
    // genres get their albumCount and albums their trackCount. The checks on music therefore have
    // to come after this call.
    const Array tracks = kReaders.trackListFinalize(kReaders.trackList(result("songs-page.json", "songs"), device), music);

    // Items are compared whole, so an unexpected extra key fails just like a missing one. The
    // track counts 2 and 1 add up to the three tracks checked next.
    EXPECT_EQ(music.albums, Array::make({kodiItem({{"name", "Loopback"}, {"id", 1}, {"albumArtist", "The Testers"}, {"albumArtistID", 2}, {"trackCount", 2}}),
                                         kodiItem({{"name", "Namespaces"}, {"id", 2}, {"albumArtist", "Solo Act"}, {"albumArtistID", 3}, {"trackCount", 1}})}))
        << "no \"genreid\" array in the albums reply: neither genre key";
    // ASSERT stops the test here, so the indexed read below cannot run on a shorter list.
    ASSERT_EQ(tracks.count(), 3u);
    // Keys are matched letter for letter, artistiId included, so a change of spelling in the
    // reader shows up here.
    EXPECT_EQ(tracks.objectAtIndex(0), kodiItem({{"name", "First Light"}, {"album", "Loopback"}, {"albumId", 1}, {"id", 1}, {"time", 3},
                                                 {"artist", "The Testers"}, {"artistiId", 2}, {"trackNumber", 1}, {"genre", "Jazz"},
                                                 {"genreId", 1}, {"mediaKind", 0}}));
    std::vector<std::string> genres;
    // Joining name and count into one string checks both, and the order of the genres, in a single
    // comparison with a readable failure message.
    for (const Value& genre : music.genres) genres.push_back(*genre.objectForKey("name").asString() + "=" + genre.objectForKey("albumCount").description());
    EXPECT_EQ(genres, (Lines{"Jazz=1", "Rock=1"}));
    for (const Value& artist : music.artists) {
        // Artists are picked out by name because their position is not part of what is tested; a
        // missing name falls back to empty text instead of being dereferenced.
        const std::string name = artist.objectForKey("name").asString().value_or("");
        if (name == "The Testers" || name == "Solo Act") {
            EXPECT_EQ(artist.objectForKey("albumCount"), Value(1)) << artist;
        }
    }
}

TEST(KodiMediaLibraryReaders, RecordsWithoutWhatIdentifiesThemAreDropped) {
    const Dictionary device = kodiPlayer();
    // A record needs a non-empty name and a numeric id. The first fails on its name, the second
    // has no id, and the third has its id as text, which leaves C alone.
    EXPECT_EQ(kReaders.artists(kodiEntries(R"([{"artist":"","artistid":1},{"artist":"A"},{"artist":"B","artistid":"2"},{"artist":"C","artistid":3,"thumbnail":""}])"), device),
              Array::make({kodiItem({{"name", "C"}, {"id", 3}})}))
        << "an empty thumbnail gives no imageURL";
    // Name and id have to come from the same position. Genre 5 is not text, so "Pop" is taken with
    // id 2, not with the 1 at the front of the id list. The playcount of 0 gives status 2.
    EXPECT_EQ(kReaders.albums(kodiEntries(R"([{"label":"X","albumid":4,"artist":["A","B"],"artistid":[7,8],"genre":[5,"Pop"],"genreid":[1,2],"playcount":0}])"), device),
              Array::make({kodiItem({{"name", "X"}, {"id", 4}, {"albumArtist", "A"}, {"albumArtistID", 7}, {"genre", "Pop"}, {"genreid", 2},
                                     {"playedBubbleStatus", 2}})}));
    // The first song has an empty album name and the second has no songid; either is enough to
    // drop a song.
    EXPECT_EQ(kReaders.trackList(kodiEntries(R"([{"label":"S","album":"","albumid":1,"songid":1},{"label":"S","album":"A","albumid":1}])"), device),
              Array::make());
    // Track and disc 0 leave their keys out. The status follows the last-played rule: a playcount
    // of 3 with an empty date gives 2, where the count rule would have given 0.
    const Array song = kReaders.trackList(kodiEntries(R"([{"label":"S","album":"A","albumid":1,"songid":2,"track":0,"disc":0,"lastplayed":"","playcount":3}])"), device);
    EXPECT_EQ(song, Array::make({kodiItem({{"name", "S"}, {"album", "A"}, {"albumId", 1}, {"id", 2}, {"playedBubbleStatus", 2}, {"mediaKind", 0}})}));
}

TEST(KodiMediaLibraryReaders, FinalizingCountsDiscsAndGenres) {
    const Dictionary device = kodiPlayer();
    KodiMusicLibrary music;
    music.artists = kReaders.artists(kodiEntries(R"([{"artist":"A","artistid":1}])"), device);
    music.albums = kReaders.albums(kodiEntries(R"([{"label":"Two Discs","albumid":10},{"label":"Late Start","albumid":11},{"label":"Unnumbered","albumid":12}])"), device);
    music.genres = kReaders.genres(kodiEntries(R"([{"label":"Jazz","genreid":1},{"label":"Rock","genreid":2},{"label":"Folk","genreid":3},{"label":"Empty","genreid":4}])"), device);
    // The songs are arranged so that each count has a trap: a1 and a2 are both track 1 but on
    // different discs, b1 has no disc 1 beside it, c1 and c2 have no numbers, and x points at an
    // album and an artist that the library does not hold.
    const Array songs = kReaders.trackList(kodiEntries(R"([
        {"label":"a1","album":"Two Discs","albumid":10,"songid":1,"track":1,"disc":1,"artist":["A"],"artistid":[1],"genre":["Jazz"],"genreid":[1]},
        {"label":"a2","album":"Two Discs","albumid":10,"songid":2,"track":1,"disc":2,"artist":["A"],"artistid":[1],"genre":["Jazz"],"genreid":[1]},
        {"label":"b1","album":"Late Start","albumid":11,"songid":3,"track":1,"disc":2,"genre":["Rock"],"genreid":[2]},
        {"label":"c1","album":"Unnumbered","albumid":12,"songid":4,"genre":["Folk"],"genreid":[3]},
        {"label":"c2","album":"Unnumbered","albumid":12,"songid":5,"genre":["Rock"],"genreid":[2]},
        {"label":"x","album":"Nowhere","albumid":99,"songid":6,"artist":["Z"],"artistid":[9]}])"), device);
    // The capture has to exist before finalizing, since the messages checked at the end are logged
    // during that call.
    LogCapture log;
    const Array tracks = kReaders.trackListFinalize(songs, music);

    // The first track is on disc 1 yet reports 2: the count belongs to the album and is copied to
    // its tracks.
    EXPECT_EQ(tracks.objectAtIndex(0).objectForKey("discCount"), Value(2));
    EXPECT_EQ(tracks.objectAtIndex(1).objectForKey("discCount"), Value(2));
    EXPECT_EQ(tracks.objectAtIndex(3).objectForKey("discCount"), Value()) << "no disc numbers: no disc count";
    // Artist A has two songs on one album, so this counts distinct albums, not songs.
    EXPECT_EQ(music.artists.objectAtIndex(0).objectForKey("albumCount"), Value(1));
    EXPECT_EQ(music.albums.objectAtIndex(0).objectForKey("trackCount"), Value(2));
    // Jazz by its track 1 on disc 1; Folk by the unnumbered album's first song; Rock's only
    // numbered album starts on disc 2, so Rock goes, as does the genre no song names.
    std::vector<std::string> genres;
    for (const Value& genre : music.genres) genres.push_back(*genre.objectForKey("name").asString() + "=" + genre.objectForKey("albumCount").description());
    // Jazz stays at 1 although a2 is also a track 1, because a2 is on disc 2 and must not count
    // the same album twice.
    EXPECT_EQ(genres, (Lines{"Jazz=1", "Folk=1"}));
    // Ids that match nothing in the library are logged and do not stop finalizing. Searching for
    // the text keeps the check independent of other log lines.
    EXPECT_NE(log.text().find("xbmc: error: missing artist for artist ID 9"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("xbmc: error: missing album for album ID 99 with track count 1"), std::string::npos) << log.text();
}

TEST(KodiMediaLibraryReaders, MoviesWithCredits) {
    const Dictionary device = kodiPlayer();
    const Array movies = kReaders.movies(kodiEntries(R"([
        {"label":"Film","movieid":5,"runtime":5400,"year":2001,"rating":7.5,"top250":0,"genre":["Drama",3],"thumbnail":"image://t.jpg/",
         "cast":[{"name":"Ann","role":""},{"name":"Bob","role":4},{"name":"Cy","role":"Lead","thumbnail":"image://c.jpg/"}],
         "director":["Dee"],"writer":["Wes"],"studio":["Big Studio"],"country":["FR"],"mpaa":"Rated PG","plot":"Story","votes":"1,234",
         "file":"/m/film.mkv","set":"","lastplayed":""},
        {"label":"No Cast","movieid":6,"director":["Dee"],"mpaa":"PG-13","playcount":2},
        {"label":"","movieid":7}])"), device);
    // The third record has an empty label and is dropped. Stopping on a wrong count protects the
    // reads at index 0 and 1.
    ASSERT_EQ(movies.count(), 2u);
    const Value film = movies.objectAtIndex(0);
    // Pins which empty values survive: top250 of 0 and an empty set vanish, but an empty
    // lastplayed is kept and a missing playcount is reported as 0. Bob's numeric role removes him
    // from both starring and the credits, while Ann's empty role becomes "Guest Star". Credits run
    // cast, director, writer, studio, and their flags are the strings "true" and "false", not
    // booleans. "Rated PG" is cut to "PG".
    EXPECT_EQ(film, kodiItem({{"name", "Film"}, {"id", 5}, {"time", 5400}, {"year", 2001}, {"scoreRating", 7.5},
                              {"genres", Value(Array::make({"Drama"}))}, {"imageURL", "http://10.0.0.5:8080/image/image://t.jpg/"},
                              {"lastPlayed", ""}, {"playedBubbleStatus", 2}, {"playCount", 0},
                              {"directors", Value(Array::make({"Dee"}))}, {"studio", "Big Studio"}, {"writers", Value(Array::make({"Wes"}))},
                              {"starring", Value(Array::make({"Ann", "Cy"}))},
                              {"ProgramCredit", Value(Array::make({
                                   kodiItem({{"CreditName", "Ann"}, {"PartName", "Guest Star"}, {"IsCelebrity", "true"}, {"IsTovrinCastMember", "true"}, {"IsOrganization", "false"}}),
                                   kodiItem({{"CreditName", "Cy"}, {"PartName", "Lead"}, {"IsCelebrity", "true"}, {"IsTovrinCastMember", "true"}, {"IsOrganization", "false"},
                                             {"ImageUrl", "http://10.0.0.5:8080/image/image://c.jpg/"}}),
                                   kodiItem({{"CreditName", "Dee"}, {"PartName", "Director"}, {"IsCelebrity", "false"}, {"IsTovrinCastMember", "false"}, {"IsOrganization", "false"}}),
                                   kodiItem({{"CreditName", "Wes"}, {"PartName", "Writer"}, {"IsCelebrity", "false"}, {"IsTovrinCastMember", "false"}, {"IsOrganization", "false"}}),
                                   kodiItem({{"CreditName", "Big Studio"}, {"PartName", "Production Company"}, {"IsCelebrity", "false"}, {"IsTovrinCastMember", "false"}, {"IsOrganization", "true"}}),
                               }))},
                              {"country", "FR"}, {"file", "/m/film.mkv"}, {"rating", "PG"}, {"synopsis", "Story"}, {"votes", 1}, {"mediaKind", 1}}));
    const Value noCast = movies.objectAtIndex(1);
    EXPECT_EQ(noCast.objectForKey("ProgramCredit"), Value()) << "no cast: no credits at all";
    // The director list does not depend on the cast, unlike the credits, which are left out even
    // though Dee is known.
    EXPECT_EQ(noCast.objectForKey("directors"), Value(Array::make({"Dee"})));
    EXPECT_EQ(noCast.objectForKey("rating"), Value("PG-13"));
    EXPECT_EQ(noCast.objectForKey("playCount"), Value(2));
    // A playcount of 2 without a lastplayed field leaves the last-played rule undecided, and an
    // undecided rule means no key rather than a default value.
    EXPECT_EQ(noCast.objectForKey("playedBubbleStatus"), Value());
    // A single record without a movieid gives a null value. In the set lookup that follows, 40
    // matches no stored movie and "5" is text, so it does not find movie 5; unmatched entries are
    // skipped.
    EXPECT_EQ(kReaders.movie(Dictionary::make({{"label", "x"}}), device), Value());
    // A set names stored movies by id; the stored items themselves are reported.
    EXPECT_EQ(kReaders.movieSet(kodiEntries(R"([{"movieid":6},{"movieid":40},{"movieid":"5"}])"), movies), Array::make({noCast}));
}

TEST(KodiMediaLibraryReaders, ShowsSeasonsEpisodesAndSets) {
    const Dictionary device = kodiPlayer();
    // Repeated tvshowid values collapse to the record with more episodes: id 1 keeps 5 over 3. On
    // a tie the earlier record stays, so id 3 is "Tie" and not "Tie later". The result does not
    // follow the order of the input.
    const Array shows = kReaders.tvShowsList(kodiEntries(R"([
        {"label":"Same","tvshowid":1,"episode":3},{"label":"Other","tvshowid":2,"episode":10,"watchedepisodes":10,"playcount":0},
        {"label":"Same","tvshowid":1,"episode":5},{"label":"Tie","tvshowid":3,"episode":5},{"label":"Tie later","tvshowid":3,"episode":5}])"), device);
    std::vector<std::string> names;
    for (const Value& show : shows) names.push_back(*show.objectForKey("name").asString() + "/" + show.objectForKey("episodeCount").description());
    EXPECT_EQ(names, (Lines{"Other/10", "Same/5", "Tie/5"}));
    // The show has a playcount of 0, which alone would give 2; all 10 of its 10 episodes being
    // watched takes precedence and gives 0.
    EXPECT_EQ(shows.objectAtIndex(0).objectForKey("playedBubbleStatus"), Value(0));

    // Watching 0 of 8 episodes gives status 2. The second season is dropped for its empty
    // showtitle, although its label and ids are usable.
    EXPECT_EQ(kReaders.tvShowSeasons(kodiEntries(R"([{"label":"Season 1","season":1,"episode":8,"showtitle":"S","tvshowid":1,"watchedepisodes":0},{"label":"x","season":1,"episode":8,"showtitle":"","tvshowid":1}])"), device),
              Array::make({kodiItem({{"name", "Season 1"}, {"episodeCount", 8}, {"seasonNumber", 1}, {"seriesName", "S"}, {"seriesId", 1}, {"playedBubbleStatus", 2}})}));
    const Value episode = kReaders.tvShowEpisode(Dictionary::make({{"title", "Pilot"}, {"tvshowid", 1}, {"episodeid", 9}, {"season", 1}, {"episode", 1},
                                                                  {"studio", Value(Array::make({"Net"}))}, {"cast", Value(Array::make({kodiItem({{"name", "Ann"}})}))}}),
                                                device);
    // Episodes carry 4 here and in the queue below, against 1 for movies and 0 for songs.
    EXPECT_EQ(episode.objectForKey("mediaKind"), Value(4));
    EXPECT_EQ(episode.objectForKey("ProgramCredit").count(), 1u) << "episodes get no studio credits";
    EXPECT_EQ(episode.objectForKey("studio"), Value());

    // Alpha comes out first although it was listed second. A set without a playcount gets no
    // status key, and the one with an empty label is dropped.
    const Array sets = kReaders.movieSets(kodiEntries(R"([{"label":"The Zebra Films","setid":2},{"label":"Alpha","setid":1,"playcount":1},{"label":"","setid":3}])"), device);
    EXPECT_EQ(sets, Array::make({kodiItem({{"name", "Alpha"}, {"id", 1}, {"playedBubbleStatus", 0}}), kodiItem({{"name", "The Zebra Films"}, {"id", 2}})}));
}

TEST(KodiMediaLibraryReaders, PlaylistsAndQueues) {
    const Dictionary device = kodiPlayer();
    // The extension is removed from the name but kept in stringId, and it sets the type: .m3u
    // gives 0 and .xsp gives 5. The file ending in upper-case .M3U produces no item.
    EXPECT_EQ(kReaders.audioPlaylists(kodiEntries(R"([{"label":"Mix.m3u","file":"/p/Mix.m3u"},{"label":"Smart.xsp","file":"/p/Smart.xsp"},{"label":"Up","file":"/p/Up.M3U"}])"), device),
              Array::make({kodiItem({{"name", "Mix"}, {"stringId", "/p/Mix.m3u"}, {"type", 0}}), kodiItem({{"name", "Smart"}, {"stringId", "/p/Smart.xsp"}, {"type", 5}})}));
    // The same .m3u extension gives type 1 here, so the type depends on the reader used as well as
    // on the file.
    EXPECT_EQ(kReaders.videoPlaylists(kodiEntries(R"([{"label":"Films","file":"/p/Films.m3u"}])"), device).objectAtIndex(0).objectForKey("type"), Value(1));

    // The picture is left out but still uses up its place: the remaining items are numbered 1, 3
    // and 4, so each number stays the entry's position in the list received. Time comes from
    // duration for the song and from runtime for the episode. An entry with just a label is kept,
    // without id or mediaKind.
    const Array queue = kReaders.trackListFromDirectoryForQueue(kodiEntries(R"([
        {"type":"song","title":"One","id":1,"duration":200,"artist":["A"]},
        {"type":"picture","title":"Pic","id":2},
        {"label":"Stream"},
        {"type":"episode","title":"Ep","id":4,"runtime":1500,"season":2,"episode":5,"showtitle":"Show"}])"), 0, device);
    EXPECT_EQ(queue, Array::make({kodiItem({{"name", "One"}, {"id", 1}, {"playlistId", 0}, {"playlistTrackNumber", 1}, {"mediaKind", 0}, {"time", 200}, {"artist", "A"}}),
                                  kodiItem({{"name", "Stream"}, {"playlistId", 0}, {"playlistTrackNumber", 3}}),
                                  kodiItem({{"name", "Ep"}, {"id", 4}, {"playlistId", 0}, {"playlistTrackNumber", 4}, {"mediaKind", 4}, {"time", 1500},
                                            {"episodeNumber", 5}, {"seasonNumber", 2}, {"seriesName", "Show"}})}));
    // A duration of 0 is kept as a time of 0 rather than left out, and an entry without a type
    // gets mediaKind 0. The playlist path passed in is copied to playlistFile.
    EXPECT_EQ(kReaders.trackListFromDirectoryForPlaylistFile(kodiEntries(R"([{"label":"Radio","file":"http://r/x","duration":0},{"label":"","file":"y"}])"), "/p/list.pls", device),
              Array::make({kodiItem({{"name", "Radio"}, {"file", "http://r/x"}, {"playlistFile", "/p/list.pls"}, {"playlistTrackNumber", 1}, {"time", 0}, {"mediaKind", 0}})}));
    EXPECT_EQ(kReaders.trackListFromDirectoryForPlaylistFile(kodiEntries(R"([{"label":"Stream"}])"), "/p/Mix.m3u", device), Array::make())
        << "label items only in a queue";
}

TEST(KodiMediaLibraryReaders, FileBrowserListings) {
    const Dictionary device = kodiPlayer();
    // The version lives in the shared DeviceStatus, not in the device dictionary, and stays until
    // it is set again. Each read that depends on it needs the right setVersion call before it.
    auto setVersion = [&](std::int64_t major, std::int64_t minor, std::int64_t patch) {
        DeviceStatus::shared().setStatusObjectForDevice(Value(Dictionary::make({{"major", major}, {"minor", minor}, {"patch", patch}})), Value(device),
                                                        "serverVersionDict");
    };
    const Array entries = kodiEntries(R"([{"label":"Music","file":"/media/Music/","filetype":"directory"},
        {"label":"a.mp3","file":"/media/a.mp3","filetype":"file","size":2000},{"label":"big","file":"/media/big","filetype":"file","size":5000000},
        {"label":"odd","file":"/media/odd","filetype":"link"},{"label":"","file":"/x","filetype":"file"}])");
    setVersion(6, 13, 4);
    const Array older = kReaders.trackListFromFileBrowser(entries, "/media/", device);
    // Four named entries plus the added parent make five; the entry with the empty label is
    // dropped.
    ASSERT_EQ(older.count(), 5u);
    // The parent's path is the listed folder with ".." appended, not resolved to the folder above.
    EXPECT_EQ(older.objectAtIndex(0), kodiItem({{"name", ".."}, {"path", "/media/.."}, {"fileType", 1}, {"size", 0}}));
    EXPECT_EQ(older.objectAtIndex(1), kodiItem({{"name", "Music"}, {"path", "/media/Music/"}, {"isRootPathItem", false}, {"fileType", 1}}));
    // Up to 6.13.4 the reported size is multiplied by 1000; from 6.13.5 the same 2000 is taken
    // unchanged, as checked further down.
    EXPECT_EQ(older.objectAtIndex(2).objectForKey("size"), Value(2000000));
    // The scaled size no longer fits in 32 bits, so the value has to stay 64-bit all the way
    // through.
    EXPECT_EQ(older.objectAtIndex(3).objectForKey("size"), Value(static_cast<std::int64_t>(5000000000)));
    // An entry with an unfamiliar filetype is still listed, with fileType 0.
    EXPECT_EQ(older.objectAtIndex(4).objectForKey("fileType"), Value(0));
    setVersion(6, 13, 5);
    // Without a parent item every index moves down by one, so Music is at 0 and a.mp3 at 1.
    const Array newer = kReaders.trackListFromFileBrowser(entries, "/", device);
    EXPECT_EQ(newer.count(), 4u) << "no parent item at the root";
    EXPECT_EQ(newer.objectAtIndex(0).objectForKey("isRootPathItem"), Value(true));
    EXPECT_EQ(newer.objectAtIndex(1).objectForKey("size"), Value(2000));

    // Version 6.13.5 is still set from above, so the size of 10 is not scaled. The file name comes
    // from the argument, not from the record.
    EXPECT_EQ(kReaders.fileDetails(Dictionary::make({{"size", 10}, {"lastmodified", "today"}}), "a.mp3", device),
              Dictionary::make({{"file", "a.mp3"}, {"size", 10}, {"lastModified", "today"}}));
    setVersion(6, 13, 4);
    // An empty file name gives an empty dictionary, even when a size was received.
    EXPECT_EQ(kReaders.fileDetails(Dictionary::make({{"size", 10}}), "", device), Dictionary::make());

    // The empty path is passed over and the next entry decides: a leading slash gives 1.
    EXPECT_EQ(kReaders.serverFileType(kodiEntries(R"([{"file":""},{"file":"/a"}])")), 1);
    EXPECT_EQ(kReaders.serverFileType(kodiEntries(R"([{"file":"C:\\a"}])")), 2);
    EXPECT_EQ(kReaders.serverFileType(kodiEntries(R"([{"file":"\\\\server\\share"}])")), 2);
    EXPECT_EQ(kReaders.serverFileType(kodiEntries(R"([{"file":"smb://x"}])")), 0);
    // A slash is added to the path but not to the name.
    EXPECT_EQ(kReaders.driveRootItem("E:"), Dictionary::make({{"name", "E:"}, {"path", "E:/"}, {"isRootPathItem", true}, {"fileType", 1}}));
    // The next letter keeps the colon, and Z ends the sequence with nullopt instead of wrapping
    // round to A.
    EXPECT_EQ(kReaders.nextDriveLetter("C:"), std::optional<std::string>("D:"));
    EXPECT_EQ(kReaders.nextDriveLetter("Z:"), std::nullopt);
    EXPECT_EQ(kReaders.nextDriveLetter("~:"), std::nullopt) << "probing never runs past the letters";
}
