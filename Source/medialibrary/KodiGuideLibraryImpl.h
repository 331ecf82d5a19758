#pragma once
// KodiGuideLibraryImpl: the guide's Kodi requests (KodiGuideLibrary), answered by the Kodi family's
// requests, KodiLibraryRequests and KodiFileBrowser over the activity's parser. Every request goes
// to the activity's Kodi device (KodiFileBrowser::xbmcDevice), playing a file by path to the
// activity's own device.
//
//   KodiGuideLibraryImpl::install();   // once, at start-up

#include "guide/KodiGuideLibrary.h"

class KodiGuideLibraryImpl final : public KodiGuideLibrary {
public:
    static void install();

    void xbmcFetch(CommandParser& parser, KodiGuideFetch request) override;
    void xbmcFetchNowPlayingCountForQueue(CommandParser& parser, std::int64_t queue) override;
    void xbmcFetchNowPlayingQueue(CommandParser& parser, std::int64_t queue) override;
    bool xbmcFetchMovieSetForItem(CommandParser& parser, const Value& movieSet) override;
    bool xbmcFetchTVShowSeasonsForItem(CommandParser& parser, const Value& show) override;
    bool xbmcFetchTVShowsForSeriesId(CommandParser& parser, const Value& seriesID) override;
    bool xbmcFetchAudioPlaylistForItem(CommandParser& parser, const Value& playlist) override;
    bool xbmcFetchVideoPlaylistForItem(CommandParser& parser, const Value& playlist) override;
    void xbmcFetchFileBrowserListForPath(CommandParser& parser, const std::string& path) override;
    void xbmcClearQueue(CommandParser& parser, std::int64_t queue) override;
    void xbmcAddItemType(CommandParser& parser, const std::string& type, const std::string& itemID, std::int64_t queue) override;
    void xbmcPlayPosition(CommandParser& parser, std::int64_t position, std::int64_t queue) override;
    void mediaPlayXBMCItemID(CommandParser& parser, const std::string& path) override;
    bool xbmcIsCurrentBrowserRoot(CommandParser& parser, const Value& entry) override;
    bool xbmcToggleCurrentBrowserRoot(CommandParser& parser, const Value& entry) override;
};
