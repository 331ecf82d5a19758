// Kodi rows: the item builder, the queue control and the music library lists.
#include "guide/KodiGuideFamily.h"


#include "config/KnownCodeSets.h"
#include "guide/GuideDelegate.h"
#include "guide/KodiGuideListRules.h"
#include "platform/Format.h"

// Asked of the guide on each use and not kept. It can be null, so callers that touch the view test
// it first.
GuideViewControllerProtocol* KodiGuideFamily::view() const { return guide_.guideView(); }

MutableDictionary KodiGuideFamily::xbmcNewFavoritesItem(const GuideRowFields& fields) const { return newGuideRow(fields, view()); }

// Accessory 2 is given only while the guide's own code set is the Kodi one; under any other code
// set the rows get 0.
std::int64_t KodiGuideFamily::xbmcQueueAccessory() const {
    return guide_.codeSetUUID() == std::optional<std::string>(kCodeSetXBMC) ? 2 : 0;
}

Array KodiGuideFamily::xbmcArtists() const {
    const Array artists = kodiRowsListOf(guide_.artists());
    std::vector<Value> rows;
    rows.reserve(artists.count());
    // userDataType decides what choosing the row opens: xbmcSelectedPlaylist reads 4 as "this
    // artist's albums" and takes the artist's id from userData, so the whole record has to travel
    // with the row.
    for (const Value& artist : artists)
        rows.emplace_back(xbmcNewFavoritesItem({.name = kodiRowText(artist, "name"), .imageNamed = "guide-artist36",
                                                .right = kodiRowCountText(artist.objectForKey("albumCount"), "album", "albums"),
                                                .userData = artist, .userDataType = 4}));
    return kodiRowsListStyle(std::move(rows));
}

Array KodiGuideFamily::xbmcMusicGenres() const {
    const Array genres = kodiRowsListOf(guide_.genres());
    std::vector<Value> rows;
    rows.reserve(genres.count());
    for (const Value& genre : genres) {
        const Value albums = genre.objectForKey("albumCount");
        // A genre with no albums, or with no count at all, gets no row, since opening it would
        // lead to an empty list.
        if (requireNumber(albums).asInteger().value_or(0) == 0) continue;
        rows.emplace_back(xbmcNewFavoritesItem({.name = kodiRowText(genre, "name"), .imageNamed = "guide-genre36",
                                                .right = kodiRowCountText(albums, "album", "albums"), .userData = genre, .userDataType = 8}));
    }
    return kodiRowsLocaleOrder(std::move(rows));
}

namespace {

// Album rows of the records the filter keeps; with an artist the song count is the left text.
template <class Keep>
Array kodiAlbumRows(const KodiGuideFamily& family, const Value& albumList, bool ofArtist, Keep keep) {
    // The same for the whole list, so it is worked out once and not per album.
    const std::int64_t accessory = family.xbmcQueueAccessory();
    std::vector<Value> rows;
    for (const Value& album : kodiRowsListOf(albumList)) {
        if (!keep(album)) continue;
        const std::optional<std::string> songs = kodiRowCountText(album.objectForKey("trackCount"), "song", "songs");
        // An artist's list would repeat the same artist on every row, so there the song count
        // moves to the left and the right stays empty; elsewhere the left shows the album artist
        // and the right the count. Type 6 makes the row open the album's songs.
        MutableDictionary row = family.xbmcNewFavoritesItem({.name = kodiRowText(album, "name"), .imageNamed = "guide-album36",
                                                             .imageURL = kodiRowText(album, "imageURL"),
                                                             .left = ofArtist ? songs : kodiRowText(album, "albumArtist"),
                                                             .right = ofArtist ? std::nullopt : songs, .userData = album, .userDataType = 6});
        row.setObject(Value(accessory), "accessory");
        kodiRowSetWatched(row, album);
        rows.emplace_back(row);
    }
    return kodiRowsListStyle(std::move(rows));
}

std::int64_t kodiSongNumber(const Value& song, std::string_view key) {
    return requireNumber(song.objectForKey(key)).asInteger().value_or(0);
}

// Where a song sits in its album: disc, then track; a missing number counts as 0.
using KodiSongPlace = std::pair<std::int64_t, std::int64_t>;

// Pairs compare by disc first and by track only within a disc, so disc 1 track 12 {1, 12} comes
// before disc 2 track 1 {2, 1}.
KodiSongPlace kodiSongPlace(const Value& song) { return {kodiSongNumber(song, "discNumber"), kodiSongNumber(song, "trackNumber")}; }

}  // namespace

Array KodiGuideFamily::xbmcAlbumsForArtistId(const Value& artistID) const {
    // A nil id means every album, laid out with the artist's name. An artist record without an
    // "id" ends up here too.
    if (artistID.isNil()) return kodiAlbumRows(*this, guide_.albums(), false, [](const Value&) { return true; });
    return kodiAlbumRows(*this, guide_.albums(), true, [&](const Value& album) { return album.objectForKey("albumArtistID") == artistID; });
}

Array KodiGuideFamily::xbmcAlbumsForGenreId(const Value& genreID) const {
    // Unlike the artist list, this one keeps the album artist as the left text, since a genre
    // mixes artists. A nil genre keeps all albums.
    return kodiAlbumRows(*this, guide_.albums(), false,
                         [&](const Value& album) { return genreID.isNil() || album.objectForKey("genreid") == genreID; });
}

MutableDictionary KodiGuideFamily::xbmcSongForSong(const Value& song, const Value& albumID) const {
    std::optional<std::string> title = kodiRowText(song, "name");
    // Numbers are put before the title only inside an album. Disc 1, track 5, "Intro" becomes
    // "1-5. Intro"; without a disc it is "5. Intro", and without a track "1-Intro". With a nil
    // albumID the name stays as stored, which also keeps the numbers out of the title sort.
    if (!albumID.isNil()) {
        const Value disc = song.objectForKey("discNumber");
        const Value track = song.objectForKey("trackNumber");
        const std::string discPart = disc.isNil() ? "" : stringWithFormat("%@-", disc);
        const std::string trackPart = track.isNil() ? "" : stringWithFormat("%@. ", track);
        title = discPart + trackPart + title.value_or("");
    }
    MutableDictionary row = xbmcNewFavoritesItem({.name = title, .imageNamed = "guide-song36", .imageURL = kodiRowText(song, "imageURL"),
                                                  .left = kodiRowText(song, "artist"), .right = kodiRowTimeText(song), .userData = song,
                                                  .userDataType = 10});
    row.setObject(Value("play"), "tap");
    // Entries already in the play queue get 0 whatever the code set, so they are not offered for
    // queueing again.
    row.setObject(Value(kodiRowIsQueueEntry(song) ? 0 : xbmcQueueAccessory()), "accessory");
    kodiRowSetWatched(row, song);
    return row;
}

Array KodiGuideFamily::xbmcSongsForAlbumId(const Value& albumID, bool sort) const {
    std::vector<Value> rows;
    // All songs: sorting goes by title here, because disc and track numbers mean nothing across
    // albums. The nil id is passed on so that titles get no number prefix.
    if (albumID.isNil()) {
        const Array songs = kodiRowsListOf(guide_.trackList());
        rows.reserve(songs.count());
        for (const Value& song : songs) rows.emplace_back(xbmcSongForSong(song, albumID));
        return sort ? kodiRowsListStyle(std::move(rows)) : Array::make(std::move(rows));
    }
    // Held in a local because the list below keeps pointers into it; it has to outlive them.
    const Array stored = kodiRowsListOf(guide_.trackList());
    std::vector<std::pair<KodiSongPlace, const Value*>> songs;  // in stored order
    for (const Value& song : stored)
        if (song.objectForKey("albumId") == albumID) songs.emplace_back(kodiSongPlace(song), &song);
    // Sorted before the rows are made, while the numbers are at hand as a key. The stable sort
    // leaves songs with the same place, such as several without numbers, in stored order.
    if (sort) std::stable_sort(songs.begin(), songs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    rows.reserve(songs.size());
    for (const auto& [place, song] : songs) rows.emplace_back(xbmcSongForSong(*song, albumID));
    return Array::make(std::move(rows));
}

std::int64_t KodiGuideFamily::xbmcAlbumPositionForSong(const Value& song) const {
    // Kodi queues an album by disc, then track: the track number alone is the wrong place on any
    // disc after the first, and a song without one would ask for position -1.
    const Value albumID = song.objectForKey("albumId");
    // The result is zero-based: it counts the songs of the same album that sort before this one.
    // With ten songs on disc 1, the third track of disc 2 gets 10 + 2 = 12.
    const KodiSongPlace key = kodiSongPlace(song);
    std::int64_t before = 0;
    bool found = false;
    for (const Value& other : kodiRowsListOf(guide_.trackList())) {
        if (!(other.objectForKey("albumId") == albumID)) continue;
        // The song itself is recognised by an equal record or by an equal id, so a copy whose
        // other fields differ still matches. It is skipped and never counted as coming before
        // itself.
        if (other == song || (!song.objectForKey("id").isNil() && other.objectForKey("id") == song.objectForKey("id"))) {
            found = true;
            continue;
        }
        if (kodiSongPlace(other) < key) ++before;
    }
    if (found) return before;
    // Reached when the track list does not hold the song, so the count cannot be relied on. On
    // disc 1, or without a disc number, track 5 gives 4; a later disc or a missing track number
    // gives 0.
    return key.second > 0 && key.first <= 1 ? key.second - 1 : 0;
}
