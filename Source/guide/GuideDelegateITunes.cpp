// iTunes library lists: the top level, the user playlists, the track list, artists, albums,
// composers, genres and movies as guide rows, with their names, detail texts and section index.
#include <algorithm>
#include <initializer_list>

#include "foundation/ObjectHelpers.h"
#include "foundation/StringComparison.h"
#include "guide/GuideActivity.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideRows.h"
#include "platform/Format.h"

namespace {

// Row kinds ("userDataType") and levels ("display") of the iTunes family.
enum ITunesRowType : std::uint64_t {
    // Both this list and the levels of the selection code use the same numbers: a selected row's
    // type becomes the new "display", so a row of type 28 opens level 28. Change a value here only
    // together with its twin there.
    iTunesMusic = 2, iTunesArtist = 4, iTunesAlbum = 6, iTunesComposer = 10, iTunesGenre = 12, iTunesMovies = 16,
    iTunesHomeVideos = 17, iTunesTVShows = 18, iTunesTVShow = 19, iTunesPodcasts = 20, iTunesPodcast = 21, iTunesU = 22,
    iTunesUCourse = 23, iTunesRadio = 25, iTunesPlaylistsFolder = 28, iTunesUserPlaylist = 29, iTunesPlayable = 30,
};

// Ties a library playlist, matched by its "type", to the top-level row that stands for it. The two
// nouns go to favoritesCount for the row's count text.
struct ITunesTopPlaylist {
    std::int64_t type;
    ITunesRowType row;
    const char* image;
    const char* singular;
    const char* plural;
};
// Row order on screen follows the library's list, not this table. Types found in
// iTunesUserPlaylistKinds are kept out, so one playlist cannot get its own row and also count
// towards the "Playlists" folder.
constexpr ITunesTopPlaylist iTunesTopPlaylists[] = {
    {0, iTunesMusic, "guide-song36", "song", "songs"},         {1, iTunesMovies, "playlist-movie", "movie", "movies"},
    {2, iTunesHomeVideos, "playlist-movie", "movie", "movies"}, {3, iTunesTVShows, "playlist-tv", "episode", "episodes"},
    {4, iTunesPodcasts, "playlist-podcast", "podcast", "podcasts"}, {6, iTunesU, "playlist-itunesu", "course", "courses"},
};

// Describes a playlist that belongs inside the "Playlists" folder instead of on the top level.
struct ITunesUserPlaylistKind {
    std::int64_t type;
    const char* image;
    // Shown as the right-hand text of the playlist's row.
    const char* kind;
};
constexpr ITunesUserPlaylistKind iTunesUserPlaylistKinds[] = {
    {5, "playlist-smart", "Smart Playlist"},
    {7, "playlist-genius", "Genius Playlist"},
    {8, "playlist-genius-mix", "Genius Mix"},
    {9, "guide-playlists36", "Playlist"},
};

// Serves as lookup and as test: nullptr means the type is not a user playlist. A found entry
// points into the constant table, so callers may keep the pointer.
const ITunesUserPlaylistKind* iTunesUserKind(std::int64_t type) {
    for (const ITunesUserPlaylistKind& kind : iTunesUserPlaylistKinds)
        if (kind.type == type) return &kind;
    return nullptr;
}

// A key that yields no integer reads as 0, so callers cannot tell an absent value from a stored
// zero. A playlist without a "type" is therefore handled as type 0, the music library.
std::int64_t iTunesInteger(const Value& record, std::string_view key) { return requireNumber(record.objectForKey(key)).asInteger().value_or(0); }

// The first of the keys that holds a text, else the fallback.
std::string iTunesName(const Value& record, std::initializer_list<std::string_view> keys, const char* fallback) {
    // Keys are tried in the order given. An empty text still counts as found and is returned, so
    // the fallback covers just the case where no key holds a text.
    for (std::string_view key : keys)
        if (const std::optional<std::string> text = record.objectForKey(key).asString()) return *text;
    return fallback;
}

// Formats a duration with hours only when needed: 225000 ms is 225 s and gives "3:45", while
// 3725000 ms is 3725 s and gives "1:02:05".
std::string iTunesMilliseconds(std::int64_t milliseconds) {
    // Negative times become 0 here, which keeps the unsigned casts below meaningful. The division
    // drops the rest of a second, so 59999 ms shows as "0:59".
    const std::int64_t seconds = std::max<std::int64_t>(milliseconds, 0) / 1000;
    if (seconds < 3600) return stringWithFormat("%u:%02u", static_cast<unsigned>(seconds / 60), static_cast<unsigned>(seconds % 60));
    // Minutes are taken from the total and then reduced: 3725 / 60 is 62, and 62 % 60 leaves 2
    // beside the one full hour.
    return stringWithFormat("%u:%02u:%02u", static_cast<unsigned>(seconds / 3600), static_cast<unsigned>(seconds / 60 % 60),
                            static_cast<unsigned>(seconds % 60));
}

// The media kind is the index into the array, so the order of the names matters. The bound 7 must
// follow the array's length; kinds outside it give nullptr, meaning a row without a picture.
const char* iTunesImageForMediaKind(std::int64_t kind) {
    static constexpr const char* images[] = {"guide-song36", "playlist-movie", "playlist-podcast", "playlist-L-videos",
                                             "playlist-tv", "playlist-L-audiobook", "playlist-itunesu"};
    return kind >= 0 && kind < 7 ? images[kind] : nullptr;
}

// A std::string must not be built from a null pointer, so null is turned into an empty optional
// first.
std::optional<std::string> iTunesOptional(const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; }

}  // namespace

// Common builder for the rows of the lists below. Callers add "tap", "accessory" and "watched"
// afterwards where a row needs them; the selection code later reads "userData" and "userDataType"
// back from the row.
MutableDictionary GuideDelegate::iTunesNewFavoritesItem(const std::optional<std::string>& name, const std::optional<std::string>& imageNamed,
                                                        const std::optional<std::string>& left, const std::optional<std::string>& right,
                                                        const Value& userData, std::uint64_t userDataType) {
    return newGuideRow({.name = name, .imageNamed = imageNamed, .left = left, .right = right, .userData = userData, .userDataType = userDataType},
                       nullptr);
}

// Gives the number put before a track's title, or nothing when there is none. Track 5 on disc 2 of
// 3 becomes "2-5"; the same track on a single-disc album becomes "5".
std::optional<std::string> GuideDelegate::iTunesChannelNumberForTrack(const Value& track, std::int64_t mediaKind) {
    const std::int64_t disc = iTunesInteger(track, "discNumber");
    // The disc is named only if it is known and the set has more than one, since otherwise it
    // would tell the user nothing.
    const std::string prefix = disc != 0 && iTunesInteger(track, "discCount") > 1 ? std::to_string(disc) + "-" : "";
    std::int64_t number = 0;
    if (mediaKind == 0 || mediaKind == 3 || mediaKind == 5) {
        number = iTunesInteger(track, "trackNumber");
    } else if (mediaKind == 2 || mediaKind == 4 || mediaKind == 6) {
        // These kinds are numbered by episode first; the track number stands in when the episode
        // number is absent or 0.
        number = iTunesInteger(track, "episodeNumber");
        if (number == 0) number = iTunesInteger(track, "trackNumber");
    }
    // Kinds handled by neither branch, such as 1, also end here with 0. The disc prefix is dropped
    // too, so a title is not preceded by a bare "2-".
    if (number == 0) return std::nullopt;
    return prefix + std::to_string(static_cast<std::uint32_t>(number));
}

// Builds two different levels from the same playlists_ array, chosen by "display": the top level
// or the contents of the "Playlists" folder. On other levels it returns without touching the view.
void GuideDelegate::iTunesIncPlaylists() {
    GuideViewControllerProtocol* view = guideView();
    const std::int64_t display = requireNumber(playlistObject("display")).asInteger().value_or(0);
    const Array lists = playlists_.asArray().value_or(Array::make());
    MutableArray rows = MutableArray::make();
    if (display == 1) {
        // The flag lets the top level be built once per visit; a repeated call leaves the shown
        // rows alone. Going back to the top, or resetting it, clears the flag so that the rows can
        // be built again.
        if (playlistObject("topResolved").asBool().value_or(false)) return;
        setPlaylistObject(Value(true), "topResolved");
        const bool proxy = isProxyDAAP();
        // Radio is held back during the loop so that its row comes after the library rows,
        // wherever it stood in the list. If several playlists have type 11, the last one is used.
        Value radio;
        std::uint64_t userPlaylists = 0;
        for (const Value& playlist : lists) {
            const std::int64_t type = iTunesInteger(playlist, "type");
            if (type == 11) radio = playlist;
            if (iTunesUserKind(type)) ++userPlaylists;
            for (const ITunesTopPlaylist& top : iTunesTopPlaylists) {
                if (top.type != type) continue;
                // With a DAAP proxy the rows carry no counts, and the radio and "Playlists" rows
                // further down are left out as well.
                const std::optional<std::string> count =
                    proxy ? std::nullopt : favoritesCount(playlist.objectForKey("count"), top.singular, top.plural);
                // The whole playlist record travels as the row's user data, because the selection
                // code needs it to request the contents.
                rows.addObject(Value(iTunesNewFavoritesItem(playlist.objectForKey("name").asString(), top.image, count, std::nullopt, playlist, top.row)));
            }
        }
        if (!proxy) {
            if (!radio.isNil())
                rows.addObject(Value(iTunesNewFavoritesItem(radio.objectForKey("name").asString(), "guide-station36",
                                                            favoritesCount(radio.objectForKey("count"), "station", "stations"), std::nullopt, radio, iTunesRadio)));
            // No single record stands behind this row, so its user data is nil. Playlists of types
            // 0, 5, 9 and 11 give a music row, a radio row and this folder with a count of 2.
            if (userPlaylists > 0)
                rows.addObject(Value(iTunesNewFavoritesItem("Playlists", "guide-playlists36", favoritesCount(Value(userPlaylists), "list", "lists"),
                                                            std::nullopt, Value(), iTunesPlaylistsFolder)));
        }
    } else if (display == iTunesPlaylistsFolder) {
        // Works like "topResolved" but for the folder. A reload of the media browser must clear it
        // before fetching, or the new list would be ignored here.
        if (playlistObject("playlistsResolved").asBool().value_or(false)) return;
        setPlaylistObject(Value(true), "playlistsResolved");
        for (const Value& playlist : lists) {
            const ITunesUserPlaylistKind* kind = iTunesUserKind(iTunesInteger(playlist, "type"));
            if (!kind) continue;
            MutableDictionary row = iTunesNewFavoritesItem(playlist.objectForKey("name").asString(), kind->image,
                                                           favoritesCount(playlist.objectForKey("count"), "item", "items"), kind->kind, playlist,
                                                           iTunesUserPlaylist);
            // Selecting a user playlist opens no level by itself; the tap names the "open"
            // command, which iTunesPlaylistCommand carries out.
            row.setObject(Value("open"), "tap");
            row.setObject(Value(1), "accessory");
            rows.addObject(Value(row));
        }
    } else {
        return;
    }
    if (view) view->setPlaylistItems(rows.copy());
}

// Turns the fetched tracks into playable rows. Titles get numbers in a music context, such as an
// album, and stay plain in other playlists and in the list of all songs.
void GuideDelegate::iTunesIncTrackList() {
    const Value current = playlistObject("currentPlaylist");
    const bool allSongs = playlistObject("browsingAllSongs").asBool().value_or(false);
    // An album reached through the music level still has the music library, type 0, as its current
    // playlist, so its tracks are numbered. "browsingAllSongs" switches this off because track
    // numbers of mixed albums would make no sense side by side.
    const bool numbered = (current.isNil() || iTunesInteger(current, "type") == 0) && !allSongs;
    MutableArray rows = MutableArray::make();
    for (const Value& track : trackList_.asArray().value_or(Array::make())) {
        const std::int64_t kind = iTunesInteger(track, "mediaKind");
        const std::string name = track.objectForKey("name").asString().value_or("");
        std::optional<std::string> image = iTunesOptional(iTunesImageForMediaKind(kind));
        std::string title = name;
        if (numbered) {
            // Inside music only two pictures are used, replacing the one chosen by media kind.
            // Kind 3 also keeps its plain name, while a song with track number 7 becomes "7. "
            // followed by its name.
            image = kind == 3 ? "playlist-L-videos" : "guide-song36";
            if (kind != 3)
                if (const std::optional<std::string> number = iTunesChannelNumberForTrack(track, kind)) title = *number + ". " + name;
        }
        const std::optional<std::string> left = iTunesLeftForTrack(track, kind);
        // The same range as in iTunesImageForMediaKind: a track of an unknown kind gets neither
        // picture nor duration.
        const std::optional<std::string> right =
            kind >= 0 && kind < 7 ? std::optional<std::string>(iTunesMilliseconds(iTunesInteger(track, "time"))) : std::nullopt;
        MutableDictionary row = iTunesNewFavoritesItem(title, image, left, right, track, iTunesPlayable);
        row.setObject(Value("play"), "tap");
        row.setObject(watchedValueFromPlayedBubbleStatus(track.objectForKey("playedBubbleStatus")), "watched");
        rows.addObject(Value(row));
    }
    if (GuideViewControllerProtocol* view = guideView()) {
        view->setPlaylistItems(rows.copy());
        view->setPlaylistShowSectionIndexes(iTunesShouldEnableSectionIndexesForDataSource(rows.copy()));
    }
}

// Artist rows show their album count on the left and nothing on the right. The record is kept as
// user data for the request that lists the artist's albums.
void GuideDelegate::iTunesIncArtists() {
    const bool proxy = isProxyDAAP();
    MutableArray rows = MutableArray::make();
    for (const Value& artist : artists_.asArray().value_or(Array::make()))
        rows.addObject(Value(iTunesNewFavoritesItem(iTunesName(artist, {"name"}, "Unknown Artist"), "guide-artist36",
                                                    proxy ? std::nullopt : favoritesCount(artist.objectForKey("albumCount"), "album", "albums"),
                                                    std::nullopt, artist, iTunesArtist)));
    if (GuideViewControllerProtocol* view = guideView()) {
        view->setPlaylistItems(rows.copy());
        view->setPlaylistShowSectionIndexes(iTunesShouldEnableSectionIndexesForDataSource(rows.copy()));
    }
}

// Differs from the artist list in its texts: the album artist stands on the left and the song
// count moves to the right.
void GuideDelegate::iTunesIncAlbums() {
    const bool proxy = isProxyDAAP();
    MutableArray rows = MutableArray::make();
    for (const Value& album : albums_.asArray().value_or(Array::make()))
        rows.addObject(Value(iTunesNewFavoritesItem(iTunesName(album, {"name"}, "Unknown Album"), "guide-album36",
                                                    album.objectForKey("albumArtist").asString(),
                                                    proxy ? std::nullopt : favoritesCount(album.objectForKey("trackCount"), "song", "songs"), album,
                                                    iTunesAlbum)));
    if (GuideViewControllerProtocol* view = guideView()) {
        view->setPlaylistItems(rows.copy());
        view->setPlaylistShowSectionIndexes(iTunesShouldEnableSectionIndexesForDataSource(rows.copy()));
    }
}

// Composers arrive as plain names, not records, so the user data is nil and the selection code
// asks for albums by the row's name. Section indexes are not set here; they were turned off when
// the level opened.
void GuideDelegate::iTunesIncComposers() {
    MutableArray rows = MutableArray::make();
    for (const Value& name : composers_.asArray().value_or(Array::make()))
        rows.addObject(Value(iTunesNewFavoritesItem(name.asString(), "guide-composers36", std::string(), std::nullopt, Value(), iTunesComposer)));
    if (GuideViewControllerProtocol* view = guideView()) view->setPlaylistItems(rows.copy());
}

// Genres follow the composers' pattern: the row's name alone identifies the genre for the next
// request.
void GuideDelegate::iTunesIncGenres() {
    MutableArray rows = MutableArray::make();
    for (const Value& name : genres_.asArray().value_or(Array::make()))
        rows.addObject(Value(iTunesNewFavoritesItem(name.asString(), "guide-genre36", std::string(), std::nullopt, Value(), iTunesGenre)));
    if (GuideViewControllerProtocol* view = guideView()) view->setPlaylistItems(rows.copy());
}

void GuideDelegate::iTunesIncMoviesTrackList() {
    MutableArray rows = MutableArray::make();
    for (const Value& track : moviesTrackList_.asArray().value_or(Array::make())) {
        // Zero chapters leave the left text out altogether, so a movie without chapters does not
        // show an empty count.
        const std::size_t chapters = track.objectForKey("chapters").count();
        MutableDictionary row = iTunesNewFavoritesItem(iTunesName(track, {"name"}, "Unknown Movie"), "playlist-movie",
                                                       chapters ? favoritesCount(Value(chapters), "chapter", "chapters") : std::nullopt,
                                                       iTunesMilliseconds(iTunesInteger(track, "time")), track, iTunesPlayable);
        row.setObject(Value("play"), "tap");
        row.setObject(Value(5), "accessory");
        row.setObject(watchedValueFromPlayedBubbleStatus(track.objectForKey("playedBubbleStatus")), "watched");
        rows.addObject(Value(row));
    }
    // Movies go through the sorting helper instead of straight to the view, so they appear by name
    // and not in library order.
    iTunesShowGuideViewFavorites(rows.copy());
}

// Sorts a copy of the rows by their shown name and hands the result to the view; the caller's
// array stays as it was.
void GuideDelegate::iTunesShowGuideViewFavorites(const Array& rows) {
    std::vector<Value> sorted = rows.values();
    // The comparison is true only for a strictly smaller name, as the sort requires; equal names
    // must give false. Being stable, the sort leaves movies with the same name in library order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Value& a, const Value& b) {
        return appleListStyleLocalizedCompare(a.objectForKey("chname").asString().value_or(""), b.objectForKey("chname").asString().value_or("")) ==
               OrderedAscending;
    });
    const Array shown = Array::make(std::move(sorted));
    if (GuideViewControllerProtocol* view = guideView()) {
        view->setPlaylistItems(shown);
        view->setPlaylistShowSectionIndexes(iTunesShouldEnableSectionIndexesForDataSource(shown));
    }
}

// Judges the whole list by its first row, so callers must pass rows in which the first one is
// typical. Empty lists get no index, nor do types not named below, such as composers and genres.
bool GuideDelegate::iTunesShouldEnableSectionIndexesForDataSource(const Array& rows) const {
    if (rows.empty()) return false;
    const Value first = rows.firstObject();
    const std::int64_t type = iTunesInteger(first, "userDataType");
    // The index starts at 20 rows: 19 artists show none, 20 do.
    const bool enough = rows.count() >= 20;
    if (type == iTunesArtist || type == iTunesAlbum || type == iTunesTVShow || type == iTunesPodcast || type == iTunesUCourse) return enough;
    if (type == iTunesPlayable) {
        const Value kind = requireNumber(first.objectForKey("userData").objectForKey("mediaKind"));
        if (kind.isNil()) return false;
        if (kind.asInteger() == std::optional<std::int64_t>(1)) return enough;
        // Songs get the index only in the list of all songs. An album with 25 tracks shows none,
        // because it is not browsed by initial letter.
        if (kind.asInteger() == std::optional<std::int64_t>(0)) return enough && playlistObject("browsingAllSongs").asBool().value_or(false);
    }
    return false;
}
