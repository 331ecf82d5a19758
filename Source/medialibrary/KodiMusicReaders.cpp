// The music library of the Kodi family: artists, albums, genres, songs, and the pass that links
// them once every song is in.
#include <unordered_map>
#include <unordered_set>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "medialibrary/KodiMediaLibraryReaders.h"
#include "medialibrary/KodiReadingHelpers.h"

namespace {

// Sets nameKey and idKey from the parallel arrays, both or neither.
void setKodiNameAndID(MutableDictionary& item, const KodiRecord& record, const char* namesField, const char* idsField,
                      const char* nameKey, const char* idKey) {
    const Array names = record.array(namesField);
    // The name and the id are both looked up from the first text in the name array, so they come
    // from the same position: names [null, "Abba"] with ids [4, 9] give "Abba" and 9.
    const std::optional<std::string> name = firstText(names);
    const Value id = xbmcFirstValidID(names, record.array(idsField));
    // A missing or empty name, a non-numeric id, or arrays of different length leave both keys
    // unset, so a reader of the item never finds a name without its id. An empty first name ends
    // the search even when a later one is filled.
    if (id.isNil() || !name || name->empty()) return;
    item.setObject(Value(*name), nameKey);
    item.setObject(id, idKey);
}


using KodiIDSet = std::unordered_set<Value, ValueHash>;
template <typename Count>
using KodiCounts = std::unordered_map<Value, Count, ValueHash>;

// These overloads let kodiWithCounts take either a set of album ids, counted by its size, or a
// ready number.
Value kodiCountOf(const KodiIDSet& ids) { return Value(static_cast<std::int64_t>(ids.size())); }
Value kodiCountOf(std::int64_t count) { return Value(count); }
// Turns the id set into a Value, which the log format prints through %@.
Value kodiLoggable(const KodiIDSet& ids) {
    MutableSet set = MutableSet::make();
    for (const Value& id : ids) set.addObject(id);
    return Value(set.copy());
}
Value kodiLoggable(std::int64_t count) { return Value(count); }

// Sets key on the first item of each id the map names; logs the ids no item has.
template <typename Count, typename LogMissing>
Array kodiWithCounts(const Array& items, const KodiCounts<Count>& counts, const char* key, LogMissing logMissing) {
    KodiCounts<std::size_t> firstIndex;
    // try_emplace keeps the first index for a repeated id, so later duplicates of an item get no
    // count.
    for (std::size_t i = 0; i < items.count(); ++i) firstIndex.try_emplace(items.objectAtIndex(i).objectForKey("id"), i);
    MutableArray updated = items.mutableCopy();
    // The map has no fixed order, but each id writes to its own index, so the result is the same
    // in any order.
    for (const auto& [id, count] : counts) {
        const auto at = firstIndex.find(id);
        if (at == firstIndex.end()) {
            logMissing(id, kodiLoggable(count));
            continue;
        }
        MutableDictionary changed = updated.objectAtIndex(at->second).asDictionary()->mutableCopy();
        changed.setObject(kodiCountOf(count), key);
        updated.replaceObjectAtIndex(at->second, Value(changed.copy()));
    }
    return updated.copy();
}

}  // namespace

// The base class has to be named here, because this class's own install() hides the base overload
// that takes the readers. One const instance then serves the replies, which works because the
// readers hold no state.
void KodiMediaLibraryReaders::install() { KodiLibraryReaders::install(std::make_shared<const KodiMediaLibraryReaders>()); }

Array KodiMediaLibraryReaders::artists(const Array& entries, const Dictionary& device) const {
    return kodiItemsFromRecords(entries, [&](const KodiRecord& r) -> std::optional<Dictionary> {
        // Artists are named by "artist", unlike albums, genres and songs, which are named by
        // "label".
        const std::optional<std::string> name = r.nonEmptyText("artist");
        const Value id = r.number("artistid");
        if (!name || id.isNil()) return std::nullopt;
        MutableDictionary item = MutableDictionary::make({{"name", *name}, {"id", id}});
        setKodiImageURL(item, "imageURL", r, "thumbnail", device);
        setKodiImageURL(item, "backdropURL", r, "fanart", device);
        return item.copy();
    });
}

Array KodiMediaLibraryReaders::albums(const Array& entries, const Dictionary& device) const {
    return kodiItemsFromRecords(entries, [&](const KodiRecord& r) -> std::optional<Dictionary> {
        const std::optional<std::string> label = r.nonEmptyText("label");
        const Value id = r.number("albumid");
        if (!label || id.isNil()) return std::nullopt;
        MutableDictionary item = MutableDictionary::make({{"name", *label}, {"id", id}});
        setKodiNameAndID(item, r, "artist", "artistid", "albumArtist", "albumArtistID");
        // An album stores its genre id as "genreid", while a song uses "genreId".
        // trackListFinalize reads only the song's key.
        setKodiNameAndID(item, r, "genre", "genreid", "genre", "genreid");
        setKodiImageURL(item, "imageURL", r, "thumbnail", device);
        setKodiImageURL(item, "backdropURL", r, "fanart", device);
        if (auto played = kodiCountRule(r)) item.setObject(Value(*played), "playedBubbleStatus");
        return item.copy();
    });
}

Array KodiMediaLibraryReaders::genres(const Array& entries, const Dictionary& device) const {
    return kodiItemsFromRecords(entries, [&](const KodiRecord& r) -> std::optional<Dictionary> {
        const std::optional<std::string> label = r.nonEmptyText("label");
        const Value id = r.number("genreid");
        if (!label || id.isNil()) return std::nullopt;
        MutableDictionary item = MutableDictionary::make({{"name", *label}, {"id", id}});
        setKodiImageURL(item, "imageURL", r, "thumbnail", device);
        return item.copy();
    });
}

Array KodiMediaLibraryReaders::trackList(const Array& entries, const Dictionary& device) const {
    return kodiItemsFromRecords(entries, [&](const KodiRecord& r) -> std::optional<Dictionary> {
        const std::optional<std::string> label = r.nonEmptyText("label"), album = r.nonEmptyText("album");
        const Value albumID = r.number("albumid"), songID = r.number("songid");
        // The album name and both ids are required, since trackListFinalize groups songs by
        // "albumId". A song that belongs to no album is therefore dropped.
        if (!label || !album || albumID.isNil() || songID.isNil()) return std::nullopt;
        MutableDictionary item = MutableDictionary::make({{"name", *label}, {"album", *album}, {"albumId", albumID}, {"id", songID}});
        item.setObject(r.number("duration"), "time");
        setKodiImageURL(item, "imageURL", r, "thumbnail", device);
        setKodiImageURL(item, "backdropURL", r, "fanart", device);
        // trackListFinalize reads the artist id back under exactly this spelling, so the key must
        // be changed in both places or in neither.
        setKodiNameAndID(item, r, "artist", "artistid", "artist", "artistiId");
        // Only the low 32 bits are tested, so 0 and 4294967296 both count as no track number.
        // Leaving the key out matters later: trackListFinalize takes a song without it as
        // unnumbered.
        if (const auto track = r.number("track").asUnsigned(); track && (*track & 0xFFFFFFFFu) != 0) item.setObject(r.number("track"), "trackNumber");
        // A disc number of 0 is left out in the same way, and trackListFinalize then treats the
        // song as being on disc 1 when it looks for the album's genre.
        if (const auto disc = r.number("disc").asUnsigned(); disc && (*disc & 0xFFFFFFFFu) != 0) item.setObject(r.number("disc"), "discNumber");
        setKodiNameAndID(item, r, "genre", "genreid", "genre", "genreId");
        if (auto played = kodiLastPlayedRule(r)) item.setObject(Value(*played), "playedBubbleStatus");
        item.setObject(Value(0), "mediaKind");
        return item.copy();
    });
}

Array KodiMediaLibraryReaders::trackListFinalize(const Array& tracks, KodiMusicLibrary& library) const {
    // Sets of album ids are used here because many songs share an album: ten songs by one artist
    // on one album must add 1 to "albumCount", not 10.
    KodiCounts<KodiIDSet> albumsPerArtist, albumsPerGenre;
    // The second map holds the highest disc number seen, not the number of different discs: songs
    // on discs 1 and 3 give 3.
    KodiCounts<std::int64_t> tracksPerAlbum, discsPerAlbum;
    // Albums none of whose songs has a track number count for the genre of their first song.
    KodiCounts<Value> unnumberedAlbumGenre;
    KodiIDSet numberedAlbums;
    for (const Value& track : tracks) {
        const Value albumID = track.objectForKey("albumId");
        if (const Value artist = track.objectForKey("artistiId"); !artist.isNil()) albumsPerArtist[artist].insert(albumID);
        if (albumID.isNil()) continue;
        ++tracksPerAlbum[albumID];
        const Value discNumber = track.objectForKey("discNumber");
        // A song without a disc number yields 0 and does not enter its album into discsPerAlbum.
        const std::int64_t disc = discNumber.asInteger().value_or(0);
        if (disc != 0) {
            // The first disc number is stored and later ones only raise it: 2, 1, 3 leaves 2, 2,
            // 3.
            const auto [at, added] = discsPerAlbum.try_emplace(albumID, disc);
            if (!added && disc > at->second) at->second = disc;
        }
        const Value trackNumber = track.objectForKey("trackNumber"), genre = track.objectForKey("genreId");
        // This has to come before the genre test below. A numbered song without a genre still
        // marks its album as numbered and so rules out the first-song fallback.
        if (!trackNumber.isNil()) numberedAlbums.insert(albumID);
        if (genre.isNil()) continue;
        // For unnumbered songs the first one with a genre wins, so the order of the tracks
        // matters. For numbered songs only track 1 on disc 1, or with no disc number, decides:
        // track 1 of disc 2 adds nothing, and an album holding only tracks 2 and 3 counts for no
        // genre.
        if (trackNumber.isNil())
            unnumberedAlbumGenre.try_emplace(albumID, genre);
        else if (trackNumber.asInteger() == 1 && (discNumber.isNil() || disc == 1))
            albumsPerGenre[genre].insert(albumID);
    }
    // The fallback has to wait until all tracks are read, because a later song of the same album
    // may still carry a track number.
    for (const auto& [album, genre] : unnumberedAlbumGenre)
        if (!numberedAlbums.contains(album)) albumsPerGenre[genre].insert(album);

    library.artists = kodiWithCounts(library.artists, albumsPerArtist, "albumCount", [](const Value& id, const Value& albums) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "xbmc: error: missing artist for artist ID %@ with album IDs %@", id, albums);
    });
    library.albums = kodiWithCounts(library.albums, tracksPerAlbum, "trackCount", [](const Value& id, const Value& count) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "xbmc: error: missing album for album ID %@ with track count %@", id, count);
    });
    MutableArray finished = MutableArray::make();
    KodiIDSet albumsWithTracks;
    for (const Value& track : tracks) {
        // Each track of an album with a known disc number gets the album's highest one, even if
        // the track has none itself. Tracks of other albums pass through unchanged, and the order
        // is kept.
        const auto discs = discsPerAlbum.find(track.objectForKey("albumId"));
        if (discs == discsPerAlbum.end()) {
            finished.addObject(track);
            continue;
        }
        albumsWithTracks.insert(discs->first);
        MutableDictionary changed = track.asDictionary()->mutableCopy();
        changed.setObject(Value(discs->second), "discCount");
        finished.addObject(Value(changed.copy()));
    }
    for (const auto& [album, discs] : discsPerAlbum)
        if (!albumsWithTracks.contains(album))
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "xbmc: error: missing tracks for album ID %@ with number of discs %@", album, Value(discs));
    const Array genres = kodiWithCounts(library.genres, albumsPerGenre, "albumCount", [](const Value& id, const Value& albums) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "xbmc: error: missing genre for genre ID %@ with album IDs %@", id, albums);
    });
    MutableArray kept = MutableArray::make();
    // kodiWithCounts sets "albumCount" only on genres that some album counted for, so a missing
    // key marks a genre to drop. The counting must therefore run before this filter.
    for (const Value& genre : genres)
        if (!genre.objectForKey("albumCount").isNil()) kept.addObject(genre);
    library.genres = kept.copy();
    // The artists, albums and genres were replaced inside library, while the tracks come back only
    // as the return value, so a caller needs both.
    return finished.copy();
}
