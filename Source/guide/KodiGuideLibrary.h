#pragma once
// KodiGuideLibrary: the requests the guide's Kodi browsing sends to a Kodi player. The Kodi media
// library (Source/medialibrary, above the guide) implements them and installs one object at
// start-up; every request goes to the activity's Kodi device through its command controller and
// nothing waits: the reply comes back later as feedback through the guide's intake.
//
//   installKodiGuideLibrary(std::make_shared<KodiGuideLibraryImpl>());   // once, at start-up
//   kodiGuideLibrary().xbmcFetch(parser, KodiGuideFetch::Artists);
//   kodiGuideLibrary().xbmcAddItemType(parser, "albumid", "7", 0);
//
// Until a library is installed, kodiGuideLibrary() answers with a stand-in that sends nothing and
// logs "no Kodi library: <request>" (level 2, "dvc"); its questions answer NO.
//
// Threads: installed before activity controllers run and may be replaced; callers take the
// current object under a short lock and call it without the lock.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Value.h"

class CommandParser;

// The requests without arguments. The counts come back as 32044, 32049 and 32045, the playlists
// as 32030 and 32031, the lists as 32002 (then 32001, 32006, 32022), 32009, 32013, 32018, 32010,
// and the file browser's listing of the saved root (or "/") as 32022.
enum class KodiGuideFetch {
    Artists,
    Movies,
    TVShows,
    MusicVideos,
    MovieSets,
    MoviesCount,
    TVShowsCount,
    MusicVideosCount,
    AudioPlaylists,
    VideoPlaylists,
    FileBrowserList,
};

class KodiGuideLibrary {
public:
    virtual ~KodiGuideLibrary() = default;

    virtual void xbmcFetch(CommandParser& parser, KodiGuideFetch request) = 0;
    // Queues: 0 audio, 1 video. Counts come back as 32046/32047, entries as 32032/32033.
    virtual void xbmcFetchNowPlayingCountForQueue(CommandParser& parser, std::int64_t queue) = 0;
    virtual void xbmcFetchNowPlayingQueue(CommandParser& parser, std::int64_t queue) = 0;
    // NO (and nothing sent) when the record lacks what the request needs: an "id", a series id,
    // a non-empty "stringId".
    virtual bool xbmcFetchMovieSetForItem(CommandParser& parser, const Value& movieSet) = 0;
    virtual bool xbmcFetchTVShowSeasonsForItem(CommandParser& parser, const Value& show) = 0;
    virtual bool xbmcFetchTVShowsForSeriesId(CommandParser& parser, const Value& seriesID) = 0;
    virtual bool xbmcFetchAudioPlaylistForItem(CommandParser& parser, const Value& playlist) = 0;
    virtual bool xbmcFetchVideoPlaylistForItem(CommandParser& parser, const Value& playlist) = 0;
    // A folder's listing (".." goes up); nothing for an empty path.
    virtual void xbmcFetchFileBrowserListForPath(CommandParser& parser, const std::string& path) = 0;

    // --- Play queues ---
    virtual void xbmcClearQueue(CommandParser& parser, std::int64_t queue) = 0;
    // Nothing when the type or the id is empty.
    virtual void xbmcAddItemType(CommandParser& parser, const std::string& type, const std::string& itemID, std::int64_t queue) = 0;
    virtual void xbmcPlayPosition(CommandParser& parser, std::int64_t position, std::int64_t queue) = 0;
    // Plays a file by path on the activity's own device (a player browsed through a Kodi device).
    virtual void mediaPlayXBMCItemID(CommandParser& parser, const std::string& path) = 0;

    // --- The file browser's saved root ---
    virtual bool xbmcIsCurrentBrowserRoot(CommandParser& parser, const Value& entry) = 0;
    // YES when the entry's path is the root now; NO when the root was cleared.
    virtual bool xbmcToggleCurrentBrowserRoot(CommandParser& parser, const Value& entry) = 0;
};

// nullptr puts the stand-in back.
void installKodiGuideLibrary(std::shared_ptr<KodiGuideLibrary> library);
// The installed library, or the stand-in.
std::shared_ptr<KodiGuideLibrary> kodiGuideLibrary();
