/*
 * Adapts the guide's calls to the two sets of static Kodi requests. Each fetch or queue call picks
 * its target device afresh through KodiFileBrowser::xbmcDevice, so a change of the activity's
 * guide device takes effect on the next call, and loosely typed guide values are turned into
 * dictionaries before they are passed on. The object holds no state of its own. Calls that return
 * bool hand back the answer of the request layer, where false from a fetch means that nothing was
 * sent.
 */
#include "medialibrary/KodiGuideLibraryImpl.h"

#include "feedback/CommandParser.h"
#include "medialibrary/KodiFileBrowser.h"
#include "medialibrary/KodiLibraryRequests.h"
#include "protocols/KodiRequests.h"

namespace {

// A value that isn't a dictionary becomes an empty one. The id or path lookups further down then
// find nothing, so a bad row ends in a false result instead of a failed dereference.
Dictionary kodiGuideRecord(const Value& record) { return record.asDictionary().value_or(Dictionary::make()); }

}  // namespace

// Shares one instance with the guide; since the class has no fields, calls for different parsers
// can't disturb each other.
void KodiGuideLibraryImpl::install() { installKodiGuideLibrary(std::make_shared<KodiGuideLibraryImpl>()); }

void KodiGuideLibraryImpl::xbmcFetch(CommandParser& parser, KodiGuideFetch request) {
    const Dictionary device = KodiFileBrowser::xbmcDevice(parser);
    // There is no default case: a new KodiGuideFetch value sends nothing until it gets its own
    // line here.
    switch (request) {
        case KodiGuideFetch::Artists: xbmcFetchArtists(parser, device); break;
        case KodiGuideFetch::Movies: xbmcFetchMovies(parser, device); break;
        case KodiGuideFetch::TVShows: xbmcFetchTVShows(parser, device); break;
        // From here on the lists and counts differ only in their command name, so they share one
        // parameterless request. The three above have functions of their own in the protocol
        // layer.
        case KodiGuideFetch::MusicVideos: KodiLibraryRequests::fetch(parser, device, ".BROWSER MUSIC VIDEOS STATUS"); break;
        case KodiGuideFetch::MovieSets: KodiLibraryRequests::fetch(parser, device, ".BROWSER MOVIE SETS STATUS"); break;
        case KodiGuideFetch::MoviesCount: KodiLibraryRequests::fetch(parser, device, ".BROWSER MOVIES COUNT STATUS"); break;
        case KodiGuideFetch::TVShowsCount: KodiLibraryRequests::fetch(parser, device, ".BROWSER TVSHOWS COUNT STATUS"); break;
        case KodiGuideFetch::MusicVideosCount: KodiLibraryRequests::fetch(parser, device, ".BROWSER MUSIC VIDEOS COUNT STATUS"); break;
        case KodiGuideFetch::AudioPlaylists: KodiLibraryRequests::fetch(parser, device, ".BROWSER PLAYLISTS AUDIO STATUS"); break;
        case KodiGuideFetch::VideoPlaylists: KodiLibraryRequests::fetch(parser, device, ".BROWSER PLAYLISTS VIDEO STATUS"); break;
        // The one case that goes through KodiFileBrowser, as it lists folders and not the library.
        case KodiGuideFetch::FileBrowserList: KodiFileBrowser::fetchList(parser, device); break;
    }
}

void KodiGuideLibraryImpl::xbmcFetchNowPlayingCountForQueue(CommandParser& parser, std::int64_t queue) {
    KodiLibraryRequests::fetchNowPlayingCountForQueue(parser, KodiFileBrowser::xbmcDevice(parser), queue);
}

void KodiGuideLibraryImpl::xbmcFetchNowPlayingQueue(CommandParser& parser, std::int64_t queue) {
    KodiLibraryRequests::fetchNowPlayingQueue(parser, KodiFileBrowser::xbmcDevice(parser), queue);
}

// False when the record has no numeric "id"; an id of 0 is still sent.
bool KodiGuideLibraryImpl::xbmcFetchMovieSetForItem(CommandParser& parser, const Value& movieSet) {
    return KodiLibraryRequests::fetchMovieSetForItem(parser, KodiFileBrowser::xbmcDevice(parser), kodiGuideRecord(movieSet));
}

bool KodiGuideLibraryImpl::xbmcFetchTVShowSeasonsForItem(CommandParser& parser, const Value& show) {
    return KodiLibraryRequests::fetchTVShowSeasonsForItem(parser, KodiFileBrowser::xbmcDevice(parser), kodiGuideRecord(show));
}

// Takes the bare id where its neighbours take a record, so it skips the dictionary step. A value
// that isn't a number gives false.
bool KodiGuideLibraryImpl::xbmcFetchTVShowsForSeriesId(CommandParser& parser, const Value& seriesID) {
    return KodiLibraryRequests::fetchTVShowsForSeriesID(parser, KodiFileBrowser::xbmcDevice(parser), seriesID);
}

// Playlists are addressed by the file text under "stringId", not by a number; without it the
// result is false and no request goes out.
bool KodiGuideLibraryImpl::xbmcFetchAudioPlaylistForItem(CommandParser& parser, const Value& playlist) {
    return KodiLibraryRequests::fetchAudioPlaylistForItem(parser, KodiFileBrowser::xbmcDevice(parser), kodiGuideRecord(playlist));
}

bool KodiGuideLibraryImpl::xbmcFetchVideoPlaylistForItem(CommandParser& parser, const Value& playlist) {
    return KodiLibraryRequests::fetchVideoPlaylistForItem(parser, KodiFileBrowser::xbmcDevice(parser), kodiGuideRecord(playlist));
}

// The path may still end in ".." or hold backslashes, as KodiFileBrowser settles both. An empty
// one is ignored without notice.
void KodiGuideLibraryImpl::xbmcFetchFileBrowserListForPath(CommandParser& parser, const std::string& path) {
    KodiFileBrowser::fetchListForPath(parser, KodiFileBrowser::xbmcDevice(parser), path);
}

void KodiGuideLibraryImpl::xbmcClearQueue(CommandParser& parser, std::int64_t queue) {
    KodiLibraryRequests::clearQueue(parser, KodiFileBrowser::xbmcDevice(parser), queue);
}

void KodiGuideLibraryImpl::xbmcAddItemType(CommandParser& parser, const std::string& type, const std::string& itemID, std::int64_t queue) {
    KodiLibraryRequests::addItemToQueue(parser, KodiFileBrowser::xbmcDevice(parser), type, itemID, queue);
}

void KodiGuideLibraryImpl::xbmcPlayPosition(CommandParser& parser, std::int64_t position, std::int64_t queue) {
    KodiLibraryRequests::playPositionInQueue(parser, KodiFileBrowser::xbmcDevice(parser), position, queue);
}

// Uses parser.device() instead of xbmcDevice, and that choice also decides whose "mp" prefix
// rewrites the path.
void KodiGuideLibraryImpl::mediaPlayXBMCItemID(CommandParser& parser, const std::string& path) {
    KodiLibraryRequests::mediaPlayItemID(parser, kodiGuideRecord(parser.device()), path);
}

// The comparison is with the root saved on the activity's device, even when listings come from a
// separate guide device.
bool KodiGuideLibraryImpl::xbmcIsCurrentBrowserRoot(CommandParser& parser, const Value& entry) {
    return KodiFileBrowser::isCurrentBrowserRoot(parser, kodiGuideRecord(entry));
}

// Returns the new state, not success: true when the entry is now the root, false when the root was
// cleared.
bool KodiGuideLibraryImpl::xbmcToggleCurrentBrowserRoot(CommandParser& parser, const Value& entry) {
    return KodiFileBrowser::toggleCurrentBrowserRoot(parser, kodiGuideRecord(entry));
}
