// iTunes libraries: the music level assembled from counts that arrive one after the other, the
// album and artist counts of composer and genre rows in view, the artwork of rows in view, the
// detail text of a playable row and the play state a row shows.
#include <memory>
#include <vector>

#include "feedback/CommandParser.h"
#include "foundation/ObjectHelpers.h"
#include "guide/GuideActivity.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideMediaLibrary.h"
#include "guide/iTunesArtworkQueue.h"

namespace {

// A music-level entry: its row and its count request (Artists is asked for when the level opens).
struct ITunesMusicEntry {
    // Level number of the entry. It is also the row type of the favorite built from it and the
    // value kept in "musicPending", so it must be unique in the table.
    std::int64_t type;
    const char* title;
    const char* image;
    const char* singular;  // nullptr: no count text
    const char* plural;
    bool proxyShows;       // a proxy library counts nothing, so shows the entry without a count, or not at all
    // Member pointer, so one table drives every request. iTunesNextMusicPendingItem calls it with
    // a dereferenced parser, which has to be checked for null first.
    void (GuideMediaLibrary::*fetch)(CommandParser&);
};
// Searched from the top by type, and the first match wins. Audiobooks has neither singular nor
// plural, so code that builds a count text must test singular before it uses either.
constexpr ITunesMusicEntry iTunesMusicEntries[] = {
    {3, "Artists", "guide-artist36", "artist", "artists", true, &GuideMediaLibrary::dacpFetchArtistsCount},
    {5, "Albums", "guide-album36", "album", "albums", true, &GuideMediaLibrary::dacpFetchAlbumsCount},
    {7, "Audiobooks", "playlist-L-audiobook", nullptr, nullptr, true, &GuideMediaLibrary::dacpFetchAudiobooksCount},
    {9, "Composers", "guide-composers36", "composer", "composers", false, &GuideMediaLibrary::dacpFetchComposersCount},
    {11, "Genres", "guide-genre36", "genre", "genres", false, &GuideMediaLibrary::dacpFetchGenresCount},
    {13, "Songs", "guide-song36", "song", "songs", false, &GuideMediaLibrary::dacpFetchSongsCount},
    {14, "Music Videos", "playlist-L-videos", "video", "videos", true, &GuideMediaLibrary::dacpFetchMusicVideosCount},
};

// The result points into the constant table, so it stays valid. An unknown type gives nullptr,
// which callers must test.
const ITunesMusicEntry* iTunesMusicEntry(std::int64_t type) {
    for (const ITunesMusicEntry& entry : iTunesMusicEntries)
        if (entry.type == type) return &entry;
    return nullptr;
}

// A display that yields no integer reads as 0. No level handled in this file has that number, so
// such a state starts no count or artwork work.
std::int64_t iTunesCountsDisplay(const GuideDelegate& guide) { return requireNumber(guide.playlistObject("display")).asInteger().value_or(0); }

// Returns shared ownership, so the parser lives at least as long as the caller's request call.
// Null when the guide has no activity; callers then send nothing.
std::shared_ptr<CommandParser> iTunesCountsParser(const GuideDelegate& guide) {
    GuideActivity* activity = guide.activityController();
    return activity ? activity->commandParser() : nullptr;
}

// The first key holding a string wins, even when that string is empty: {"artist": "",
// "albumArtist": "X"} gives "". The fallback is used only when none of the keys holds a string.
std::string iTunesCountsName(const Value& record, std::initializer_list<std::string_view> keys, const char* fallback) {
    for (std::string_view key : keys)
        if (const std::optional<std::string> text = record.objectForKey(key).asString()) return *text;
    return fallback;
}

// The artwork a level's rows get, if any.
std::optional<iTunesArtworkQueue::Kind> iTunesArtworkKindForLevel(std::int64_t level) {
    // iTunesDidDisplayFavorite and iTunesIncArtwork both ask this, so the request and its reply
    // use the same kind while the level stays the same. A level missing here neither queues rows
    // nor accepts pictures.
    switch (level) {
        case 4: case 5: case 10: return iTunesArtworkQueue::Album;
        case 6: case 7: case 8: case 13: case 15: case 16: case 17: case 19: case 21: case 23: case 29: return iTunesArtworkQueue::Item;
        case 28: return iTunesArtworkQueue::Playlist;
        case 26: case 27: return iTunesArtworkQueue::RadioPlaylist;
        default: return std::nullopt;
    }
}

// A playing entry of the list; of the album only, when one is given.
bool iTunesAnyNowPlaying(const Value& list, const std::optional<Value>& albumID) {
    for (const Value& track : list.asArray().value_or(Array::make())) {
        if (!track.objectForKey("nowPlaying").asBool().value_or(false)) continue;
        if (!albumID) return true;
        // Ids are compared as doubles, so an integer 7 and a 7.0 match. Testing own first keeps a
        // track without a usable album id from matching an equally unusable albumID, since two
        // empty optionals compare equal.
        const std::optional<double> own = requireNumber(track.objectForKey("albumId")).asDouble();
        if (own && own == requireNumber(*albumID).asDouble()) return true;
    }
    return false;
}

}  // namespace

// Chooses the detail text by media kind; iTunesGroupItems uses it for the rows inside a group. An
// empty result means the row has no detail text, which is also the answer for an unknown kind.
std::optional<std::string> GuideDelegate::iTunesLeftForTrack(const Value& track, std::int64_t mediaKind) const {
    switch (mediaKind) {
        case 0: return iTunesCountsName(track, {"artist", "albumArtist"}, "Unknown Artist");
        case 1: {
            // An Apple TV source shows the artist for this kind, with no "Unknown" fallback: a
            // missing or empty artist gives no text.
            if (isAppleTVSource()) {
                const std::optional<std::string> artist = track.objectForKey("artist").asString();
                return artist && !artist->empty() ? artist : std::nullopt;
            }
            // Other sources show the number of chapters. Zero chapters gives no text instead of a
            // count of 0.
            const std::size_t chapters = track.objectForKey("chapters").count();
            return chapters ? favoritesCount(Value(static_cast<std::int64_t>(chapters)), "chapter", "chapters") : std::nullopt;
        }
        case 2: return iTunesCountsName(track, {"album", "albumArtist"}, "Unknown Podcast");
        case 3: {
            // No current playlist, or one whose type is 0 or unreadable, puts the album first;
            // another type puts the artist first. A track with album "A" and artist "B" shows "A"
            // in the first case and "B" in the second.
            const Value current = playlistObject("currentPlaylist");
            const bool musicPlaylist = current.isNil() || requireNumber(current.objectForKey("type")).asInteger().value_or(0) == 0;
            return musicPlaylist ? iTunesCountsName(track, {"album", "artist", "albumArtist"}, "Unknown Album")
                                 : iTunesCountsName(track, {"artist", "albumArtist"}, "Unknown Artist");
        }
        case 4: return iTunesCountsName(track, {"seriesName", "artist", "albumArtist"}, "Unknown TV Show");
        case 5: return iTunesCountsName(track, {"album"}, "Unknown Audiobook");
        case 6: return iTunesCountsName(track, {"album"}, "Unknown iTunes U Album");
        default: return std::nullopt;
    }
}

// --- Music-level counts --------------------------------------------------------------------------

void GuideDelegate::iTunesIncMusicCount(std::int64_t entryType, const Value& count) {
    // One link of a chain: handling a count on the music level ends by asking for the next pending
    // one, so the entries are added one by one as their counts come in.
    const ITunesMusicEntry* entry = iTunesMusicEntry(entryType);
    if (!entry) return;
    if (iTunesCountsDisplay(*this) != 2) {
        // Left before the count came: asked for again when the music level shows again.
        iTunesQueueNextMusicPendingItem(entryType);
        return;
    }
    // A count that is not a number becomes 0, which hides the entry unless the library is a proxy.
    const std::int64_t number = requireNumber(count).asInteger().value_or(0);
    const bool proxy = isProxyDAAP();
    std::optional<std::string> left;
    // Albums with 12 shows with a count text, and with 0 it is left out. On a proxy the number is
    // ignored: Albums shows without text, Songs does not show.
    bool shown = proxy ? entry->proxyShows : number != 0;
    if (!proxy && entry->singular) left = favoritesCount(Value(number), entry->singular, entry->plural);
    if (shown)
        if (GuideViewControllerProtocol* view = guideView())
            view->addFavorite(Value(iTunesNewFavoritesItem(entry->title, entry->image, left, std::nullopt, Value(), static_cast<std::uint64_t>(entry->type))));
    // Reached also when the entry was hidden or there is no view, so that one empty category does
    // not hold up the ones still pending.
    iTunesNextMusicPendingItem();
}

// Puts the type at the front, so it is the next one asked for, ahead of what was already waiting.
// A missing list starts as an empty one.
void GuideDelegate::iTunesQueueNextMusicPendingItem(std::int64_t entryType) {
    MutableArray pending = playlistObject("musicPending").asArray().value_or(Array::make()).mutableCopy();
    pending.insertObject(Value(entryType), 0);
    setPlaylistObject(Value(pending.copy()), "musicPending");
}

void GuideDelegate::iTunesNextMusicPendingItem() {
    const Array pending = playlistObject("musicPending").asArray().value_or(Array::make());
    // The key is set to nil, not left as an empty array, once nothing is pending.
    if (pending.empty()) {
        setPlaylistObject(Value(), "musicPending");
        return;
    }
    const std::int64_t next = requireNumber(pending.firstObject()).asInteger().value_or(0);
    if (const ITunesMusicEntry* entry = iTunesMusicEntry(next); entry && next != 3)
        if (const std::shared_ptr<CommandParser> parser = iTunesCountsParser(*this)) ((*guideMediaLibrary()).*(entry->fetch))(*parser);
    // The list holds only types not yet asked for: [5, 7, 9] sends the Albums request and stores
    // [7, 9]. This differs from the composer and genre queues, where the name in flight stays at
    // the head.
    MutableArray rest = pending.mutableCopy();
    rest.removeObjectAtIndex(0);
    setPlaylistObject(Value(rest.copy()), "musicPending");
}

// --- Composer and genre counts -------------------------------------------------------------------

void GuideDelegate::iTunesIncNameCount(bool composer, const std::string& name, const Value& count) {
    const char* queueKey = composer ? "albumsForComposerPending" : "artistsForGenrePending";
    if (GuideViewControllerProtocol* view = guideView()) {
        const Array rows = view->favoritesObj();
        for (std::size_t index = 0; index < rows.count(); ++index) {
            // Rows are found by name, as the reply carries no position. A row without a "chname"
            // compares unequal and is skipped, and the search ends at the first match.
            if (rows.objectAtIndex(index).objectForKey("chname").asString() != name) continue;
            MutableDictionary row = rows.objectAtIndex(index).asDictionary().value_or(Dictionary::make()).mutableCopy();
            const std::optional<std::string> left =
                composer ? favoritesCount(count, "album", "albums") : favoritesCount(count, "artist", "artists");
            // An empty "left" is what iTunesDidDisplayFavorite takes as not yet counted, so a row
            // whose count gives no text can be queued again when it next comes into view.
            row.setObject(left ? Value(*left) : Value(std::string()), "left");
            view->replaceFavoriteAtIndex(index, Value(row.copy()));
            break;
        }
    }
    MutableArray queue = playlistObject(queueKey).asArray().value_or(Array::make()).mutableCopy();
    // Removed by name, not by position, so the queue stays right even if the answer is not for its
    // head. This happens whether or not a row was found or a view exists.
    queue.removeObject(Value(name));
    if (queue.count() == 0) {
        setPlaylistObject(Value(), queueKey);
        return;
    }
    // Stored before the next request goes out, with the next name still in it. From ["Jazz",
    // "Rock"], a reply for "Jazz" stores ["Rock"] and asks for "Rock".
    setPlaylistObject(Value(queue.copy()), queueKey);
    if (const std::shared_ptr<CommandParser> parser = iTunesCountsParser(*this)) {
        const std::string next = queue.firstObject().asString().value_or("");
        if (composer) guideMediaLibrary()->dacpFetchAlbumsForComposerCount(*parser, next);
        else guideMediaLibrary()->dacpFetchArtistsForGenreCount(*parser, next);
    }
}

void GuideDelegate::iTunesDidDisplayFavorite(const Value& item, GuideIndexPath path) {
    const std::int64_t level = iTunesCountsDisplay(*this);
    // Composers (9) and genres (11) need a count per row; the other levels fall through to the
    // artwork queue.
    if (level == 9 || level == 11) {
        const bool composer = level == 9;
        const char* queueKey = composer ? "albumsForComposerPending" : "artistsForGenrePending";
        const std::optional<std::string> name = item.objectForKey("chname").asString();
        MutableArray queue = playlistObject(queueKey).asArray().value_or(Array::make()).mutableCopy();
        // Only a "left" that is present and empty marks a row as waiting for its count; a row
        // without the key is not asked for. The containsObject test keeps a name from being queued
        // twice when its row scrolls in again.
        if (name && item.objectForKey("left").asString() == std::optional<std::string>("") && !queue.containsObject(Value(*name))) {
            queue.addObject(Value(*name));
            // A count of 1 means the queue was empty, so no request is running and this one must
            // start it. Otherwise iTunesIncNameCount reaches the name when the earlier replies are
            // in.
            if (queue.count() == 1)
                if (const std::shared_ptr<CommandParser> parser = iTunesCountsParser(*this)) {
                    if (composer) guideMediaLibrary()->dacpFetchAlbumsForComposerCount(*parser, *name);
                    else guideMediaLibrary()->dacpFetchArtistsForGenreCount(*parser, *name);
                }
        }
        setPlaylistObject(Value(queue.copy()), queueKey);
        return;
    }
    if (const std::optional<iTunesArtworkQueue::Kind> kind = iTunesArtworkKindForLevel(level)) iTunesArtworkQueue::queueRow(*this, item, path, *kind);
}

// The level is read again when the picture arrives. If the guide has moved to a level without
// artwork, the picture is dropped.
void GuideDelegate::iTunesIncArtwork(const Value& image, const Value& itemID) {
    if (const std::optional<iTunesArtworkQueue::Kind> kind = iTunesArtworkKindForLevel(iTunesCountsDisplay(*this)))
        iTunesArtworkQueue::incArtwork(*this, image, itemID, "id", *kind);
}

// --- Play state ----------------------------------------------------------------------------------

std::int64_t GuideDelegate::iTunesPlayStateForFavorite(const Value& item) const {
    // A row shows the player's state only when it is, or contains, the playing item; otherwise the
    // result is 0. Rows without a record are ruled out first.
    const Value record = item.objectForKey("userData");
    if (record.isNil()) return 0;
    bool playing = false;
    switch (requireNumber(item.objectForKey("userDataType")).asInteger().value_or(0)) {
        // For a group row the record's album decides. A record without an "albumId" still passes a
        // filled optional, so it does not turn into the "anything playing" case the radio folders
        // use.
        case 19: playing = iTunesAnyNowPlaying(tvShowsTrackList_, record.objectForKey("albumId")); break;
        case 21: playing = iTunesAnyNowPlaying(podcastsTrackList_, record.objectForKey("albumId")); break;
        case 23: playing = iTunesAnyNowPlaying(iTunesUTrackList_, record.objectForKey("albumId")); break;
        case 26: playing = iTunesAnyNowPlaying(iTunesRadioFeatured_, std::nullopt); break;
        case 27: playing = iTunesAnyNowPlaying(iTunesRadioMyStations_, std::nullopt); break;
        // These rows stand for a single item, so their own record tells. iTunesGroupItems gives
        // type 30 to its tracks and stations.
        case 29:
        case 30: playing = record.objectForKey("nowPlaying").asBool().value_or(false); break;
        default: break;
    }
    return playing ? mediaPlayState_ : 0;
}
