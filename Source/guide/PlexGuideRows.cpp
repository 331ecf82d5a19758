// Plex rows and their intake: the menus, one row per library record, the top level of sections
// and categories, and the lists that arrive for the level on show.
#include <algorithm>
#include <initializer_list>

#include "foundation/CollectionHelpers.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/StringComparison.h"
#include "foundation/StringDisplay.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideRows.h"
#include "guide/PlexGuide.h"
#include "platform/Format.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

struct PlexMenuRow {
    // Serves as title and as sort title.
    const char* name;
    // May be null, for a row without a named image.
    const char* image;
    // Becomes the row's userDataType, which plexSelectedPlaylist and requestForCode act on.
    std::uint64_t code;
};

// Menu rows carry no record, so a request made from one depends on the section id stored when the
// menu was opened.
Array plexMenu(std::initializer_list<PlexMenuRow> rows) {
    MutableArray menu = MutableArray::make();
    for (const PlexMenuRow& row : rows)
        menu.addObject(Value(PlexGuide::plexNewFavoritesItem(row.name, row.name, row.image ? std::optional<std::string>(row.image) : std::nullopt,
                                                             std::nullopt, std::nullopt, std::nullopt, Value(), row.code, nullptr)));
    return menu.copy();
}

// For fields that are text; plexText is for fields that may also come as numbers.
std::optional<std::string> plexString(const Value& record, std::string_view key) { return record.objectForKey(key).asString(); }

// Numbers and texts as text ("2" for 2 and for "2").
std::optional<std::string> plexText(const Value& record, std::string_view key) { return textFromValue(record.objectForKey(key)); }

// Makes an empty field count as missing, so that the fallbacks below apply to both.
std::optional<std::string> plexNonEmpty(const std::optional<std::string>& text) {
    return text && !text->empty() ? text : std::nullopt;
}

// "nameSort", else the name.
std::optional<std::string> plexSortTitle(const Value& record) {
    // An empty "nameSort" falls back as well; otherwise such records would all sort to the front.
    if (std::optional<std::string> sort = plexNonEmpty(plexString(record, "nameSort"))) return sort;
    return plexString(record, "name");
}

std::string plexDuration(const Value& record) {
    // "time" is in milliseconds. A missing one counts as 0, and a negative one is raised to 0
    // before the cast, which would turn it into a huge number.
    const std::int64_t milliseconds = requireNumber(record.objectForKey("time")).asInteger().value_or(0);
    return stringWithMilliseconds(static_cast<std::uint64_t>(std::max<std::int64_t>(milliseconds, 0)));
}

std::optional<std::string> plexGenres(const Value& record) {
    const std::optional<Array> genres = record.objectForKey("genres").asArray();
    // No list gives no text at all, which lets plexYearAndGenres tell the two cases apart.
    if (!genres) return std::nullopt;
    return stringWithArrayItemsUsingDelimiter(*genres, " / ");
}

// "1999 – Drama / Crime", or the genres alone.
std::optional<std::string> plexYearAndGenres(const Value& record) {
    const std::optional<std::string> genres = plexGenres(record);
    const std::optional<std::string> year = plexText(record, "year");
    if (year && genres) return *year + " – " + *genres;
    return genres;
}

// Writes "watched" only when the status yields a value, so a row without the key means unknown
// rather than unwatched.
void plexSetWatched(MutableDictionary& row, const Value& record) {
    const Value watched = GuideDelegate::watchedValueFromPlayedBubbleStatus(record.objectForKey("playedBubbleStatus"));
    if (!watched.isNil()) row.setObject(watched, "watched");
}

std::string plexEpisodeCount(const Value& record) {
    // Falls back to a single space, so the right-hand text is present even without a count.
    return GuideDelegate::favoritesCount(record.objectForKey("episodeCount"), "episode", "episodes").value_or(" ");
}

// The intake methods use this to drop a list that does not belong to the level on show.
bool plexDisplayIn(std::int64_t display, std::initializer_list<std::int64_t> codes) {
    return std::find(codes.begin(), codes.end(), display) != codes.end();
}

}  // namespace

// --- Rows ----------------------------------------------------------------------------------------

MutableDictionary PlexGuide::plexNewFavoritesItem(const std::optional<std::string>& name, const std::optional<std::string>& nameSort,
                                                  const std::optional<std::string>& imageNamed, const std::optional<std::string>& imageURL,
                                                  const std::optional<std::string>& left, const std::optional<std::string>& right,
                                                  const Value& userData, std::uint64_t userDataType, GuideViewControllerProtocol* view) {
    // The rows of this family are built through here. "nameSort" is read back by showSortedRows,
    // while "userData" and "userDataType" drive selection, commands and the now playing test.
    return newGuideRow({.name = name, .nameSort = nameSort, .imageNamed = imageNamed, .imageURL = imageURL, .left = left, .right = right,
                        .userData = userData, .userDataType = userDataType},
                       view);
}

Array PlexGuide::plexMusic() {
    // The codes must match plexCategoryKeys, where 44 for example asks for "albums". The order
    // here is the order on screen.
    return plexMenu({{"Artists", "guide-artist36", 43},
                     {"Albums", "guide-album36", 44},
                     {"Genres", "guide-genre36", 45},
                     {"Decades", "playlist-years", 46},
                     {"Years", "playlist-years", 47},
                     {"Collections", "guide-playlists36", 48},
                     {"Recently Added", nullptr, 49}});
}

Array PlexGuide::plexMovieCategories() {
    // Labels and request keys differ: "Recently Released" (9) asks for "newest", and "Ratings"
    // (17) for "contentRating".
    return plexMenu({{"Unwatched", nullptr, 8},
                     {"Recently Released", nullptr, 9},
                     {"Recently Added", nullptr, 10},
                     {"Recently Watched", nullptr, 11},
                     {"On Deck", "guide-queue36", 12},
                     {"Collections", "guide-playlists36", 13},
                     {"Genres", "guide-genre36", 14},
                     {"Years", "playlist-years", 15},
                     {"Decades", "playlist-years", 16},
                     {"Ratings", nullptr, 17}});
}

Array PlexGuide::plexTVShowCategories() {
    // The kind of reply varies by row. Codes 24 and 25 bring shows, handled by plexIncTVShowList,
    // while 26 to 29 bring episodes, handled by plexIncTVShowEpisodeList. The remaining ones bring
    // filter values.
    return plexMenu({{"Unwatched", nullptr, 24},
                     {"Recently Watched", nullptr, 25},
                     {"Recently Released Episodes", nullptr, 26},
                     {"Recently Added Episodes", nullptr, 27},
                     {"Recently Watched Episodes", nullptr, 28},
                     {"On Deck", "guide-queue36", 29},
                     {"Collections", "guide-playlists36", 30},
                     {"Genres", "guide-genre36", 31},
                     {"Years", "playlist-years", 32},
                     {"Decades", "playlist-years", 33},
                     {"Ratings", nullptr, 34}});
}

// Builds one row per playlist record; a value that is no array gives an empty list.
Array PlexGuide::plexPlaylists(const Value& playlists, GuideViewControllerProtocol* view) {
    MutableArray rows = MutableArray::make();
    for (const Value& playlist : playlists.asArray().value_or(Array::make())) {
        const std::optional<std::string> count = GuideDelegate::favoritesCount(playlist.objectForKey("count"), "item", "items");
        std::optional<std::string> time;
        // Tested first because plexDuration turns a missing time into a zero duration, which would
        // then be shown.
        if (!requireNumber(playlist.objectForKey("time")).isNil()) time = plexDuration(playlist);
        std::string right = count.value_or("");
        // Count and time are joined with a dash, as in "12 items - " and the time. Either one may
        // stand alone.
        if (time) right += right.empty() ? *time : " - " + *time;
        // Both sides are optionals, so a playlist without a type is simply not equal to 5.
        const bool smart = requireNumber(playlist.objectForKey("type")).asInteger() == std::optional<std::int64_t>(5);
        // Code 57 makes selection fetch the playlist's items from the whole record, which is why
        // the record travels as userData.
        MutableDictionary row = plexNewFavoritesItem(plexString(playlist, "name"), plexSortTitle(playlist),
                                                     smart ? "playlist-smart" : "guide-playlists36", plexString(playlist, "imageURL"),
                                                     plexNonEmpty(plexString(playlist, "synopsis")), right, playlist, 57, view);
        row.setObject(Value(1), "accessory");
        rows.addObject(Value(row));
    }
    return rows.copy();
}

// Serves movie lists and mixed playlists alike; isPlaylist only switches the accessory off. Code
// 23 is a leaf, so selecting the row opens no further level.
MutableDictionary PlexGuide::plexMovieForMovie(const Value& movie, bool isPlaylist, GuideViewControllerProtocol* view) {
    MutableDictionary row = plexNewFavoritesItem(plexString(movie, "name"), plexSortTitle(movie), "playlist-movie", plexString(movie, "imageURL"),
                                                 plexYearAndGenres(movie), plexDuration(movie), movie, 23, view);
    row.setObject(Value("info"), "tap");
    row.setObject(Value(isPlaylist ? 0 : 1), "accessory");
    plexSetWatched(row, movie);
    return row;
}

// Code 40 makes selection ask for the show's children, and those seasons are then accepted by
// plexIncTVShowSeasonList.
MutableDictionary PlexGuide::plexTVShowForTVShow(const Value& show, GuideViewControllerProtocol* view) {
    MutableDictionary row = plexNewFavoritesItem(plexString(show, "name"), plexSortTitle(show), "playlist-tv", plexString(show, "imageURL"),
                                                 plexYearAndGenres(show), plexEpisodeCount(show), show, 40, view);
    row.setObject(Value("open"), "tap");
    row.setObject(Value(5), "extraAccessory");
    plexSetWatched(row, show);
    return row;
}

MutableDictionary PlexGuide::plexTVShowSeasonForTVShowSeason(const Value& season, GuideViewControllerProtocol* view) {
    // The name doubles as the sort title, as season lists keep the order in which they arrive.
    // Code 41 needs "id" and "seasonNumber" in the record to fetch the episodes.
    MutableDictionary row = plexNewFavoritesItem(plexString(season, "name"), plexString(season, "name"), "playlist-tv",
                                                 plexString(season, "imageURL"), std::nullopt, plexEpisodeCount(season), season, 41, view);
    plexSetWatched(row, season);
    return row;
}

MutableDictionary PlexGuide::plexTVShowEpisodeForTVShowEpisode(const Value& episode, bool isPlaylist, GuideViewControllerProtocol* view) {
    std::optional<std::string> title = plexString(episode, "name");
    // Number 3 and name "Pilot" give "3. Pilot". Only the title gets the number; the sort title is
    // still taken from the record.
    if (const std::optional<std::string> number = plexText(episode, "episodeNumber")) title = *number + ". " + title.value_or("");
    std::optional<std::string> season;
    if (const std::optional<std::string> number = plexText(episode, "seasonNumber")) season = "Season " + *number;
    std::optional<std::string> left = season;
    // Inside a show the series is known, so only "Season 2" is shown. A playlist mixes series, so
    // there the series name goes in front, followed by " - " and the season.
    if (const std::optional<std::string> series = plexNonEmpty(plexString(episode, "seriesName")); isPlaylist && series)
        left = *series + " - " + season.value_or("");
    MutableDictionary row = plexNewFavoritesItem(title, plexSortTitle(episode), "playlist-tv", plexString(episode, "imageURL"), left,
                                                 plexDuration(episode), episode, 42, view);
    row.setObject(Value("info"), "tap");
    row.setObject(Value(isPlaylist ? 0 : 1), "accessory");
    plexSetWatched(row, episode);
    return row;
}

MutableDictionary PlexGuide::plexSongForSong(const Value& song, bool isPlaylist, GuideViewControllerProtocol* view) {
    std::string title;
    // Disc 1, track 4 gives "1-4. " before the name; without a disc number it is "4. ", and
    // without either the name stands alone.
    if (const std::optional<std::string> disc = plexText(song, "discNumber")) title += *disc + "-";
    if (const std::optional<std::string> track = plexText(song, "trackNumber")) title += *track + ". ";
    title += plexString(song, "name").value_or("");
    std::optional<std::string> left = plexString(song, "album");
    // As with episodes, the artist is added only in a playlist, where neighbouring songs may come
    // from different artists.
    if (const std::optional<std::string> artist = plexNonEmpty(plexString(song, "artist")); isPlaylist && artist)
        left = *artist + " - " + left.value_or("");
    MutableDictionary row = plexNewFavoritesItem(title, title, "guide-song36", plexString(song, "imageURL"), left, plexDuration(song), song, 56, view);
    // A tap plays a song in an album list but does nothing of its own in a playlist.
    row.setObject(Value(isPlaylist ? "none" : "play"), "tap");
    plexSetWatched(row, song);
    return row;
}

MutableDictionary PlexGuide::plexArtistForArtist(const Value& artist, GuideViewControllerProtocol* view) {
    // Code 50 makes selection ask for the artist's children, which arrive as albums.
    return plexNewFavoritesItem(plexString(artist, "name"), plexSortTitle(artist), "guide-artist36", plexString(artist, "imageURL"), std::nullopt,
                                plexGenres(artist), artist, 50, view);
}

// The position is the place in the library's reply, before any sorting.
MutableDictionary PlexGuide::plexAlbumForAlbum(const Value& album, std::size_t position, GuideViewControllerProtocol* view) {
    std::optional<std::string> title = plexString(album, "name");
    // A first entry whose index is 0 or missing stands for the whole set and is retitled. Its sort
    // title still comes from the record, so showSortedRows places it by that and not by "All
    // Tracks".
    if (position == 0 && requireNumber(album.objectForKey("index")).asInteger().value_or(0) == 0) title = "All Tracks";
    MutableDictionary row = plexNewFavoritesItem(title, plexSortTitle(album), "guide-album36", plexString(album, "imageURL"),
                                                 plexString(album, "albumArtist"),
                                                 GuideDelegate::favoritesCount(album.objectForKey("trackCount"), "song", "songs"), album, 51, view);
    plexSetWatched(row, album);
    return row;
}

// Groups the sections by type, then lists the movie, show and music sections, followed by a "by
// Category" row for each movie and show section.
Array PlexGuide::plexTopLevelRows(const Value& sections) {
    std::vector<Value> movies, shows, music;
    for (const Value& section : sections.asArray().value_or(Array::make())) {
        // The fallback is -1 because 0 is a real type, music. Sections without a known type get no
        // row.
        switch (requireNumber(section.objectForKey("type")).asInteger().value_or(-1)) {
            case 1: movies.push_back(section); break;
            case 3: shows.push_back(section); break;
            case 0: music.push_back(section); break;
            default: break;
        }
    }
    // The section named as its kind first; the rest keep the server's order.
    const auto preferFirst = [](std::vector<Value>& group, const char* name) {
        // A stable partition moves matches forward and leaves the others in order: "Kids",
        // "Movies", "Old" becomes "Movies", "Kids", "Old".
        std::stable_partition(group.begin(), group.end(), [name](const Value& section) {
            std::optional<std::string> key = plexNonEmpty(plexString(section, "nameSort"));
            if (!key) key = plexString(section, "name");
            // Compared as optionals, so a section with neither sort name nor name does not match.
            return key == std::optional<std::string>(name);
        });
    };
    preferFirst(movies, "Movies");
    preferFirst(shows, "TV Shows");
    preferFirst(music, "Music");
    MutableArray rows = MutableArray::make();
    const auto addRow = [&rows](const Value& section, const std::optional<std::string>& title, const char* image, std::uint64_t code) {
        // The section itself is the row's record, from which plexSelectedPlaylist takes the
        // "stringId" that later requests need.
        rows.addObject(Value(plexNewFavoritesItem(title, title, image, std::nullopt, std::nullopt, std::nullopt, section, code, nullptr)));
    };
    for (const Value& section : movies) addRow(section, plexString(section, "name"), "playlist-movie", 2);
    for (const Value& section : shows) addRow(section, plexString(section, "name"), "playlist-tv", 3);
    // Music has no second row below, as code 4 already opens a category menu.
    for (const Value& section : music) addRow(section, plexString(section, "name"), "guide-song36", 4);
    // Same section as the code 2 row, but code 5 opens the local category menu instead of asking
    // for all movies.
    for (const Value& section : movies) addRow(section, plexString(section, "name").value_or("") + " by Category", "playlist-movie", 5);
    for (const Value& section : shows) addRow(section, plexString(section, "name").value_or("") + " by Category", "playlist-tv", 6);
    return rows.copy();
}

bool PlexGuide::plexShouldEnableSectionIndexesForDataSource(const Array& rows) {
    // Also covers the empty list, so there is a first row to look at below.
    if (rows.count() < 20) return false;
    // The first row stands for the whole list, which works because the lists tested here hold rows
    // of one type.
    const std::int64_t type = requireNumber(rows.firstObject().objectForKey("userDataType")).asInteger().value_or(0);
    return plexDisplayIn(type, {23, 24, 25, 40, 50, 51});
}

// --- Intake --------------------------------------------------------------------------------------

std::int64_t PlexGuide::display() const { return requireNumber(guide_.playlistObject("display")).asInteger().value_or(0); }

// Two different replies arrive here in a fixed order, and the two flags tell them apart: the first
// carries the sections, the second the playlists.
void PlexGuide::plexIncPlaylists() {
    GuideViewControllerProtocol* view = guide_.guideView();
    // Sections come first, playlists second; both as 32026.
    if (guide_.playlistObject("topResolved").asBool().value_or(false)) {
        // Later replies are ignored, so the "Playlists" row is not added twice.
        if (guide_.playlistObject("playlistsResolved").asBool().value_or(false)) return;
        // Set before the count is tested, so an empty reply also counts as the playlists having
        // arrived.
        guide_.setPlaylistObject(Value(true), "playlistsResolved");
        if (guide_.playlists().count() == 0) return;
        // The row carries no record: choosing it with code 7 makes plexSelectedPlaylist read the
        // playlists from the guide.
        if (view) view->addFavorite(Value(plexNewFavoritesItem("Playlists", "Playlists", "guide-playlists36", std::nullopt, std::nullopt,
                                                               std::nullopt, Value(), 7, view)));
        return;
    }
    // Set even without a view, because the next reply must be taken as playlists either way.
    guide_.setPlaylistObject(Value(true), "topResolved");
    if (!view) return;
    // At this first reply the guide's playlists value holds the library sections.
    for (const Value& row : plexTopLevelRows(guide_.playlists())) view->addFavorite(row);
}

// Orders rows by "nameSort" and shows them in one step, replacing what the level had. Rows with
// equal sort titles keep their order of arrival.
void PlexGuide::showSortedRows(MutableArray rows) {
    // The sort titles are read once, not at every comparison.
    std::vector<std::pair<std::string, Value>> keyed;
    keyed.reserve(rows.count());
    // A row without a sort title gets an empty key instead of being dropped.
    for (const Value& row : rows) keyed.emplace_back(row.objectForKey("nameSort").asString().value_or(""), row);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return appleListStyleLocalizedCompare(a.first, b.first) == OrderedAscending; });
    std::vector<Value> sorted;
    sorted.reserve(keyed.size());
    // Moves the rows out, so keyed must not be read after this loop.
    for (auto& [key, row] : keyed) sorted.push_back(std::move(row));
    const Array shown = Array::make(std::move(sorted));
    if (GuideViewControllerProtocol* view = guide_.guideView()) {
        view->setPlaylistItems(shown);
        // Decided on the sorted rows just handed over, so the index setting fits the list on show.
        view->setPlaylistShowSectionIndexes(plexShouldEnableSectionIndexesForDataSource(shown));
    }
}

void PlexGuide::plexIncMoviesTrackList() {
    // Levels that expect movies: a whole section (2), the plain categories (8 to 12) and a chosen
    // filter value (18 to 22). A reply that arrives after the level was left is dropped here.
    if (!plexDisplayIn(display(), {2, 8, 9, 10, 11, 12, 18, 19, 20, 21, 22})) return;
    MutableArray rows = MutableArray::make();
    for (const Value& movie : guide_.moviesTrackList().asArray().value_or(Array::make()))
        rows.addObject(Value(plexMovieForMovie(movie, false, guide_.guideView())));
    showSortedRows(rows);
}

void PlexGuide::plexIncTVShowList() {
    // The show section, its two show categories and the show filter values 35 to 39. Levels 26 to
    // 29 are left out because they list episodes.
    if (!plexDisplayIn(display(), {3, 24, 25, 35, 36, 37, 38, 39})) return;
    MutableArray rows = MutableArray::make();
    for (const Value& show : guide_.tvShowsList().asArray().value_or(Array::make())) rows.addObject(Value(plexTVShowForTVShow(show, guide_.guideView())));
    showSortedRows(rows);
}

void PlexGuide::plexIncArtists() {
    // All artists (43), or those of a chosen genre (52) or collection (55).
    if (!plexDisplayIn(display(), {43, 52, 55})) return;
    MutableArray rows = MutableArray::make();
    for (const Value& artist : guide_.artists().asArray().value_or(Array::make())) rows.addObject(Value(plexArtistForArtist(artist, guide_.guideView())));
    showSortedRows(rows);
}

void PlexGuide::plexIncAlbums() {
    // Albums come from the album and recently added categories (44, 49), from an artist (50), and
    // from a chosen decade or year (53, 54).
    if (!plexDisplayIn(display(), {44, 49, 50, 53, 54})) return;
    MutableArray rows = MutableArray::make();
    // Counts in reply order, because plexAlbumForAlbum may retitle only the first album received.
    std::size_t position = 0;
    for (const Value& album : guide_.albums().asArray().value_or(Array::make()))
        rows.addObject(Value(plexAlbumForAlbum(album, position++, guide_.guideView())));
    showSortedRows(rows);
}

void PlexGuide::plexIncTVShowSeasonList() {
    GuideViewControllerProtocol* view = guide_.guideView();
    // Only a show's level expects seasons. The rows go to the view unsorted, in reply order.
    if (display() != 40 || !view) return;
    MutableArray rows = MutableArray::make();
    for (const Value& season : guide_.tvShowSeasonList().asArray().value_or(Array::make())) rows.addObject(Value(plexTVShowSeasonForTVShowSeason(season, view)));
    view->setPlaylistItems(rows.copy());
}

void PlexGuide::plexIncTVShowEpisodeList() {
    GuideViewControllerProtocol* view = guide_.guideView();
    // Episodes belong to a season (41) or to one of the episode categories (26 to 29). Reply order
    // is kept, which for the recent lists is the point of the category.
    if (!plexDisplayIn(display(), {26, 27, 28, 29, 41}) || !view) return;
    MutableArray rows = MutableArray::make();
    for (const Value& episode : guide_.tvShowsTrackList().asArray().value_or(Array::make()))
        rows.addObject(Value(plexTVShowEpisodeForTVShowEpisode(episode, false, view)));
    view->setPlaylistItems(rows.copy());
}

// Fills both an album (51) and a playlist (57). Each track's own kind picks its row, since a
// playlist may mix songs, movies and episodes.
void PlexGuide::plexIncTrackList() {
    GuideViewControllerProtocol* view = guide_.guideView();
    const std::int64_t code = display();
    if ((code != 51 && code != 57) || !view) return;
    // Passed on to the row builders, which add artist or series names and change the tap or
    // accessory in a playlist.
    const bool playlist = code == 57;
    MutableArray rows = MutableArray::make();
    for (const Value& track : guide_.trackList().asArray().value_or(Array::make())) {
        // The fallback is -1 because 0 means a song; a track without a kind is skipped instead of
        // being shown as one.
        switch (requireNumber(track.objectForKey("mediaKind")).asInteger().value_or(-1)) {
            case 4: rows.addObject(Value(plexTVShowEpisodeForTVShowEpisode(track, playlist, view))); break;
            case 1: rows.addObject(Value(plexMovieForMovie(track, playlist, view))); break;
            case 0: rows.addObject(Value(plexSongForSong(track, playlist, view))); break;
            default: break;
        }
    }
    view->setPlaylistItems(rows.copy());
}

// Each pair holds a level that asked for this list and the code its value rows get. If the level
// on show is in no pair, the list is ignored.
void PlexGuide::addFilterRows(const Value& list, std::initializer_list<std::pair<std::int64_t, std::uint64_t>> codes, const char* image) {
    const std::int64_t shown = display();
    // At level 14 the genre list finds {14, 19}, so its rows carry 19. Choosing one makes
    // plexFilterKeys build "genre/" plus its id.
    const auto code = std::find_if(codes.begin(), codes.end(), [shown](const auto& pair) { return pair.first == shown; });
    GuideViewControllerProtocol* view = guide_.guideView();
    if (code == codes.end() || !view) return;
    // Appends to the list, which plexSelectedPlaylist emptied when the level was opened. The whole
    // value record goes along, since the request later needs its "id" or "stringId".
    for (const Value& value : list.asArray().value_or(Array::make()))
        view->addFavorite(Value(plexNewFavoritesItem(plexString(value, "name"), plexString(value, "name"),
                                                     image ? std::optional<std::string>(image) : std::nullopt, std::nullopt, std::nullopt,
                                                     std::nullopt, value, code->second, view)));
}

// The pairs stand for movies, music and TV shows. A new pair needs its first code in a menu and
// plexCategoryKeys, and its second in plexFilterKeys.
void PlexGuide::plexIncGenres() { addFilterRows(guide_.genres(), {{14, 19}, {45, 52}, {31, 36}}, "guide-genre36"); }
void PlexGuide::plexIncDecades() { addFilterRows(guide_.decades(), {{16, 21}, {46, 53}, {33, 38}}, "playlist-years"); }
void PlexGuide::plexIncYears() { addFilterRows(guide_.years(), {{15, 20}, {47, 54}, {32, 37}}, "playlist-years"); }
// Two pairs only, as the music menu has no ratings row; these rows carry no image.
void PlexGuide::plexIncRatings() { addFilterRows(guide_.ratings(), {{17, 22}, {34, 39}}, nullptr); }
void PlexGuide::plexIncCollections() { addFilterRows(guide_.collections(), {{13, 18}, {48, 55}, {30, 35}}, "guide-queue36"); }

// Passed straight to the view without a level check, unlike the lists above.
void PlexGuide::plexIncDetails(const Value& details) {
    if (GuideViewControllerProtocol* view = guide_.guideView()) view->refreshItem(details);
}
