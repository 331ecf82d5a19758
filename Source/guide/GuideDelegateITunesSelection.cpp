// iTunes library navigation: which level a selected row opens and which library request fills it,
// going back and to the top, the row commands, and the refresh of the shown level when the
// now-playing track changes. Requests go through the installed media library (GuideMediaLibrary.h).
#include "feedback/CommandParser.h"
#include "foundation/ObjectHelpers.h"
#include "guide/GuideActivity.h"
#include "guide/GuideCodeSets.h"
#include "guide/GuideDelegate.h"
#include "guide/GuideMediaLibrary.h"
#include "guide/ListingsSearchText.h"

namespace {

// A selected row's "userDataType" is written to "display" unchanged, so these values must equal
// the row types. iTunesPlayableRow is a row type with no level of its own; it is listed for
// comparisons with rows.
enum ITunesLevel : std::int64_t {
    iTunesTop = 1, iTunesMusicLevel = 2, iTunesArtistsLevel = 3, iTunesArtistLevel = 4, iTunesAlbumsLevel = 5, iTunesAlbumLevel = 6,
    iTunesAudiobooksLevel = 7, iTunesComposersLevel = 9, iTunesComposerLevel = 10, iTunesGenresLevel = 11, iTunesGenreLevel = 12,
    iTunesSongsLevel = 13, iTunesMusicVideosLevel = 14, iTunesMoviesLevel = 16, iTunesHomeVideosLevel = 17, iTunesTVShowsLevel = 18,
    iTunesTVShowLevel = 19, iTunesPodcastsLevel = 20, iTunesPodcastLevel = 21, iTunesULevel = 22, iTunesUCourseLevel = 23,
    iTunesRadioLevel = 25, iTunesPlaylistsLevel = 28, iTunesUserPlaylistLevel = 29, iTunesPlayableRow = 30,
    iTunesAudiobookLevel = 8, iTunesMusicVideoArtistLevel = 15, iTunesFeaturedStationsLevel = 26, iTunesMyStationsLevel = 27,
};

// What selecting a row of a level-opening type asks the library for, and how the level looks.
struct ITunesLevelOpening {
    std::int64_t type;
    const char* title;  // nullptr: the record's or the row's own name
    // Can only switch large media on; a level with false leaves the view's setting as it is.
    bool largeMedia;
    bool currentPlaylist;  // the record becomes "currentPlaylist"
    const char* groupKey = nullptr;  // a group of tracks: the record is kept under this key
};
// Types missing here open no level through selection, which is how user playlists and playable
// items are told apart. An entry with a nullptr title needs a case in the switch of
// iTunesSelectedPlaylist to supply one, or the level's title stays empty.
constexpr ITunesLevelOpening iTunesLevelOpenings[] = {
    {iTunesMusicLevel, "Music", false, true},        {iTunesArtistsLevel, "Artists", false, false},
    {iTunesArtistLevel, nullptr, true, false},        {iTunesAlbumsLevel, "Albums", true, false},
    {iTunesAlbumLevel, nullptr, true, false},         {iTunesAudiobooksLevel, "Audiobooks", true, false},
    {iTunesComposersLevel, "Composers", false, false}, {iTunesComposerLevel, nullptr, true, false},
    {iTunesGenresLevel, "Genres", false, false},      {iTunesGenreLevel, nullptr, false, false},
    {iTunesSongsLevel, "Songs", true, false},         {iTunesMusicVideosLevel, "Music Videos", false, false},
    {iTunesMoviesLevel, "Movies", true, true},        {iTunesHomeVideosLevel, "Home Videos", true, true},
    {iTunesTVShowsLevel, "TV Shows", false, true},    {iTunesPodcastsLevel, "Podcasts", false, true},
    {iTunesULevel, "iTunes U", false, true},          {iTunesRadioLevel, nullptr, false, true},
    {iTunesPlaylistsLevel, "Playlists", true, false},
    // Groups and folders the guide built from lists it holds: their rows are shown at once.
    {iTunesAudiobookLevel, nullptr, false, false},    {iTunesMusicVideoArtistLevel, nullptr, true, false},
    {iTunesTVShowLevel, nullptr, true, false, "currentTVShow"}, {iTunesPodcastLevel, nullptr, true, false, "currentPodcast"},
    {iTunesUCourseLevel, nullptr, true, false, "currentiTunesU"}, {iTunesFeaturedStationsLevel, nullptr, true, false},
    {iTunesMyStationsLevel, nullptr, true, false},
};

// True for levels whose rows come from iTunesGroupItems without a library request. Keep it in step
// with the cases of iTunesSelectedPlaylist that merely set the title.
bool iTunesIsGroupLevel(std::int64_t type) {
    return type == iTunesAudiobookLevel || type == iTunesMusicVideoArtistLevel || type == iTunesTVShowLevel || type == iTunesPodcastLevel ||
           type == iTunesUCourseLevel || type == iTunesFeaturedStationsLevel || type == iTunesMyStationsLevel;
}

// The fallback replaces a missing name, not an empty one.
std::string iTunesRecordName(const Value& record, const char* fallback) {
    return record.objectForKey("name").asString().value_or(fallback);
}

}  // namespace

// Handles three moves: no item with index -1 goes back one level, no item with another index goes
// to the top, and an item opens its level. Returns true only when the item opens no level, leaving
// the row to the caller; without a command parser it changes nothing.
bool GuideDelegate::iTunesSelectedPlaylist(const Value& item, std::int64_t index) {
    const std::shared_ptr<CommandParser> parser = activityController_ ? activityController_.load()->commandParser() : nullptr;
    if (!parser) return false;
    GuideMediaLibrary& library = *guideMediaLibrary();
    GuideViewControllerProtocol* view = guideView();
    if (index == -1 && item.isNil()) {
        // Each opened level pushed its predecessor, so the pop yields where to return to. With no
        // view or nothing left to pop, going back ends at the top level.
        const std::optional<Value> saved = view ? view->setPlaylistPopPlaylist() : std::nullopt;
        if (!saved) return iTunesShowTopLevel();
        // The level being left must be read before "display" is overwritten, as its flag is
        // cleared further down.
        const std::int64_t left = requireNumber(playlistObject("display")).asInteger().value_or(0);
        const Value returned = saved->objectForKey("display");
        setPlaylistObject(returned, "display");
        // Back on the music level: a count chain cut short goes on.
        if (returned == Value(std::int64_t{iTunesMusicLevel})) iTunesNextMusicPendingItem();
        // Nil is stored when the earlier level held no playlist, so the playlist of the level just
        // left does not linger and affect track numbering or playback.
        setPlaylistObject(saved->objectForKey("currentPlaylist"), "currentPlaylist");
        // iTunesIncPlaylists skips a level whose flag is set. Clearing the folder's flag on
        // leaving it, and the top's flag on returning there, lets their rows be built again.
        if (left == iTunesPlaylistsLevel) setPlaylistObject(Value(), "playlistsResolved");
        if (returned == Value(std::int64_t{iTunesTop})) setPlaylistObject(Value(), "topResolved");
        // These values describe the level just left. If "browsingAllSongs" stayed, for example,
        // the next album would be shown without track numbers.
        for (const char* key : {"browsingAllSongs", "currentAlbum", "currentTVShow", "currentPodcast", "currentiTunesU", "imageForItemsPending"})
            setPlaylistObject(Value(), key);
        return false;
    }
    if (item.isNil()) return iTunesShowTopLevel();

    const std::int64_t type = requireNumber(item.objectForKey("userDataType")).asInteger().value_or(0);
    const Value record = item.objectForKey("userData");
    // Stays null for a type without an entry; a found entry lives in the constant table.
    const ITunesLevelOpening* opening = nullptr;
    for (const ITunesLevelOpening& candidate : iTunesLevelOpenings)
        if (candidate.type == type) opening = &candidate;
    if (!opening) return true;  // a user playlist, a playable item: no level opens

    // Composer and genre rows have no record, so their displayed name serves as both the request's
    // argument and the new title.
    const std::string rowName = item.objectForKey("chname").asString().value_or("");
    std::string title = opening->title ? opening->title : "";
    // Sends the request that fits the level and settles titles the table leaves open. The
    // navigation state is changed afterwards, in one place for every type.
    switch (type) {
        case iTunesArtistsLevel: library.dacpFetchArtists(*parser); break;
        case iTunesArtistLevel:
            library.dacpFetchAlbumsForArtist(*parser, record);
            title = iTunesRecordName(record, "Unknown Artist");
            break;
        case iTunesAlbumsLevel: library.dacpFetchAlbums(*parser); break;
        case iTunesAlbumLevel:
            library.dacpFetchSongsForAlbum(*parser, record, true);
            title = iTunesRecordName(record, "Unknown Album");
            break;
        case iTunesAudiobooksLevel: library.dacpFetchAudiobooks(*parser); break;
        case iTunesComposersLevel: library.dacpFetchComposers(*parser); break;
        case iTunesComposerLevel:
            library.dacpFetchAlbumsForComposer(*parser, rowName);
            // Drops the pending mark of an earlier composer, so that it does not carry over to
            // this one; genres do the same with their own key.
            setPlaylistObject(Value(), "albumsForComposerPending");
            title = rowName;
            break;
        case iTunesGenresLevel: library.dacpFetchGenres(*parser); break;
        case iTunesGenreLevel:
            library.dacpFetchArtistsForGenre(*parser, rowName);
            setPlaylistObject(Value(), "artistsForGenrePending");
            title = rowName;
            break;
        case iTunesSongsLevel: library.dacpFetchSongs(*parser); break;
        case iTunesMusicVideosLevel: library.dacpFetchMusicVideos(*parser); break;
        case iTunesRadioLevel:
            library.dacpFetchPlaylist(*parser, record);
            title = iTunesRecordName(record, "");
            break;
        case iTunesPlaylistsLevel: library.dacpFetchPlaylists(*parser); break;
        // The music level has no list to fetch. Its requests are the counts started near the end
        // of this method.
        case iTunesMusicLevel: break;
        case iTunesTVShowLevel:
        case iTunesAudiobookLevel:
        case iTunesMusicVideoArtistLevel:
        case iTunesPodcastLevel:
        case iTunesUCourseLevel:
        case iTunesFeaturedStationsLevel:
        // The rows of these groups are already held, so nothing is requested and the title is the
        // row's own name.
        case iTunesMyStationsLevel: title = rowName; break;
        default: library.dacpFetchPlaylist(*parser, record); break;  // the library's movie, TV, podcast and iTunes U playlists
    }

    // Both values have to be read before they are replaced, because they form the state that going
    // back restores.
    const Value leaving = playlistObject("display");
    const Value heldPlaylist = playlistObject("currentPlaylist");
    setPlaylistObject(Value(type), "display");
    MutableDictionary saved = MutableDictionary::make({{"display", leaving}});
    // The key is left out when there is no playlist; reading it back then gives nil, which clears
    // the value.
    if (!heldPlaylist.isNil()) saved.setObject(heldPlaylist, "currentPlaylist");
    if (view) view->setPlaylistPushPlaylist(Value(saved));
    setPlaylistObject(Value(), "imageForItemsPending");
    // Levels without this flag keep the playlist above them. Music > Albums > an album still has
    // the music record, and a TV show still has the TV playlist, which playing and reloading rely
    // on.
    if (opening->currentPlaylist) setPlaylistObject(record, "currentPlaylist");
    if (type == iTunesAlbumLevel) setPlaylistObject(record, "currentAlbum");
    // The record of a TV show, podcast or course is kept under its own key, beside the playlist it
    // came from.
    if (opening->groupKey) setPlaylistObject(record, opening->groupKey);
    // Written for every level, so opening anything but Songs also clears a flag left from before.
    setPlaylistObject(type == iTunesSongsLevel ? Value(true) : Value(), "browsingAllSongs");
    if (view) {
        view->setPlaylistBack(true);
        view->setPlaylistTitle(title);
        if (opening->largeMedia) view->setPlaylistLargeMedia(true);
        // Off until the new rows are known; the list builders turn it on again if the list is long
        // enough and of a suitable kind.
        view->setPlaylistShowSectionIndexes(false);
    }
    if (type == iTunesMusicLevel) {
        library.dacpFetchArtistsCount(*parser);
        // Levels whose counts are still to be fetched after the artists: albums, audiobooks,
        // composers, genres, songs and music videos. Returning to the music level calls
        // iTunesNextMusicPendingItem to continue with them.
        setPlaylistObject(Value(MutableArray::make({5, 7, 9, 11, 13, 14})), "musicPending");
    }
    // Group levels show their rows immediately. The others get an empty list, so rows of the
    // previous level cannot be selected while the request is under way.
    if (view) view->setPlaylistItems(iTunesIsGroupLevel(type) ? iTunesGroupItems(type, record) : Array::make());
    return false;
}

// Starts the iTunes guide afresh, forgetting all levels and flags, and requests the playlists
// again. Returns false like a selection that was dealt with here, so callers can pass the result
// on.
bool GuideDelegate::iTunesShowTopLevel() {
    GuideViewControllerProtocol* view = guideView();
    if (view) view->resetPlaylistState();
    // Has to come before "display" is set, or the new level would be wiped too. It also removes
    // "topResolved", without which iTunesIncPlaylists would refuse to build the rows.
    if (playlistDict_) playlistDict_->removeAllObjects();
    playlists_ = Value();
    removeAllStatusObjects();
    setPlaylistObject(Value(std::int64_t{iTunesTop}), "display");
    if (view) view->setPlaylistTitle("iTunes");
    // Without a parser no request is sent, and the top level stays titled but empty.
    if (const std::shared_ptr<CommandParser> parser = activityController_ ? activityController_.load()->commandParser() : nullptr)
        guideMediaLibrary()->dacpFetchPlaylists(*parser);
    if (view) view->setPlaylistItems(Array::make());
    return false;
}

// Runs a command on the first of the items; further items are ignored, as are commands other than
// "open", "play" and "info". Nothing happens without an item or a parser.
void GuideDelegate::iTunesPlaylistCommand(const std::string& command, const Array& items) {
    const std::shared_ptr<CommandParser> parser = activityController_ ? activityController_.load()->commandParser() : nullptr;
    if (items.empty() || !parser) return;
    const Value row = items.firstObject();
    const Value record = row.objectForKey("userData");
    const std::int64_t type = requireNumber(row.objectForKey("userDataType")).asInteger().value_or(0);
    GuideMediaLibrary& library = *guideMediaLibrary();
    GuideViewControllerProtocol* view = guideView();
    if (command == "open") {
        // Opening is accepted only while the folder is shown. A second "open" finds the display
        // already at the user playlist and is dropped, so the level is not pushed twice.
        if (playlistObject("display") != Value(std::int64_t{iTunesPlaylistsLevel})) return;
        library.dacpFetchPlaylist(*parser, record);
        // Saves the same two values as iTunesSelectedPlaylist, since its back branch will read
        // them.
        MutableDictionary saved = MutableDictionary::make({{"display", std::int64_t{iTunesPlaylistsLevel}}});
        if (const Value held = playlistObject("currentPlaylist"); !held.isNil()) saved.setObject(held, "currentPlaylist");
        if (view) view->setPlaylistPushPlaylist(Value(saved));
        setPlaylistObject(Value(type), "display");
        // Tracks of this level are played, and the level is reloaded, through this record.
        setPlaylistObject(record, "currentPlaylist");
        if (view) {
            view->setPlaylistTitle(record.objectForKey("name").asString().value_or(""));
            view->setPlaylistLargeMedia(true);
            view->setPlaylistItems(Array::make());
        }
    } else if (command == "play") {
        // With the Apple TV code set the record alone is sent, whatever the row's type. Otherwise
        // a track is played together with its current playlist, while a user playlist is played as
        // a whole.
        if (codeSetUUID() == std::optional<std::string>(kCodeSetAppleTVDACP)) library.dacpATVProxyPlayItem(*parser, record);
        else if (type == iTunesPlayableRow) library.dacpPlayPlaylistItem(*parser, playlistObject("currentPlaylist"), record);
        else if (type == iTunesUserPlaylistLevel) library.dacpPlayPlaylist(*parser, record);
    } else if (command == "info" && view) {
        const std::int64_t level = requireNumber(playlistObject("display")).asInteger().value_or(0);
        // A show's name for a search: its series name, else its album, then the other names.
        const auto showName = [](const Value& track) -> std::optional<std::string> {
            // The first key holding a text ends the search, even if that text is empty. An empty
            // "seriesName" therefore gives no name at all and "album" is not tried.
            for (const char* key : {"seriesName", "album", "artist", "albumArtist"})
                if (const std::optional<std::string> text = track.objectForKey(key).asString()) return text->empty() ? std::nullopt : text;
            return std::nullopt;
        };
        // Media kind 1, a movie, is checked before the level, so a movie inside any playlist is
        // searched by its name, or by the row's name if the record has none.
        if (requireNumber(record.objectForKey("mediaKind")).asInteger() == std::optional<std::int64_t>(1)) {
            view->searchWithFilter(record.objectForKey("name").asString().value_or(row.objectForKey("chname").asString().value_or("")), 2);
        } else if (level == iTunesTVShowsLevel) {
            if (const std::optional<std::string> show = showName(record)) view->searchWithFilter(show, 6);
        } else if (level == iTunesTVShowLevel) {
            // Inside a show the filter is built from the show's name and the episode's name; if
            // none can be built, no search is opened.
            if (const std::optional<std::string> filter = searchFilterForSeries(showName(record), record.objectForKey("name").asString()))
                view->searchWithFilter(filter, 7);
        } else {
            // Other rows have no fitting search term, so the search is called without a filter.
            view->searchWithFilter(std::nullopt, 0);
        }
    }
}

// Repeats the request behind the shown rows, so that details such as the watched state are fetched
// anew. Row type and level together pick the request; lists of artists, albums or genres match no
// branch and stay as they are.
void GuideDelegate::iTunesReloadCurrentMediaBrowser() {
    GuideViewControllerProtocol* view = guideView();
    const std::shared_ptr<CommandParser> parser = activityController_ ? activityController_.load()->commandParser() : nullptr;
    if (!view || !parser || view->favoritesCount() == 0) return;
    // The first row stands for the whole list, which the check above has shown not to be empty.
    const std::int64_t type = requireNumber(view->favoritesObj().firstObject().objectForKey("userDataType")).asInteger().value_or(0);
    const std::int64_t level = requireNumber(playlistObject("display")).asInteger().value_or(0);
    GuideMediaLibrary& library = *guideMediaLibrary();
    if (type == iTunesPlayableRow) {
        if (level == iTunesMoviesLevel || level == iTunesHomeVideosLevel || level == iTunesTVShowLevel || level == iTunesPodcastLevel ||
            level == iTunesUCourseLevel || level == iTunesUserPlaylistLevel) {
            view->setPlaylistReload();
            // For a show, podcast or course this fetches the whole playlist above it, because
            // opening a group leaves "currentPlaylist" unchanged.
            library.dacpFetchPlaylist(*parser, playlistObject("currentPlaylist"));
        } else if (level == iTunesAlbumLevel) {
            view->setPlaylistReload();
            // An album is not a playlist, so it is requested by the record kept when its level was
            // opened.
            library.dacpFetchSongsForAlbum(*parser, playlistObject("currentAlbum"), false);
        }
    } else if (type == iTunesUserPlaylistLevel) {
        view->setPlaylistReload();
        // Must be cleared before the reply comes, since iTunesIncPlaylists returns early while it
        // is set and the refreshed list would not be shown.
        setPlaylistObject(Value(), "playlistsResolved");
        library.dacpFetchPlaylists(*parser);
    }
}
