#include "guide/KodiGuideLibrary.h"

#include "foundation/InstalledObject.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

// Stands in until a library is installed: sends nothing, so no list or playback is reported that
// no player was asked for.
class MissingKodiGuideLibrary final : public KodiGuideLibrary {
public:
    void xbmcFetch(CommandParser&, KodiGuideFetch) override { missing("xbmcFetch"); }
    void xbmcFetchNowPlayingCountForQueue(CommandParser&, std::int64_t) override { missing("xbmcFetchNowPlayingCountForQueue"); }
    void xbmcFetchNowPlayingQueue(CommandParser&, std::int64_t) override { missing("xbmcFetchNowPlayingQueue"); }
    bool xbmcFetchMovieSetForItem(CommandParser&, const Value&) override { return missing("xbmcFetchMovieSetForItem"); }
    bool xbmcFetchTVShowSeasonsForItem(CommandParser&, const Value&) override { return missing("xbmcFetchTVShowSeasonsForItem"); }
    bool xbmcFetchTVShowsForSeriesId(CommandParser&, const Value&) override { return missing("xbmcFetchTVShowsForSeriesId"); }
    bool xbmcFetchAudioPlaylistForItem(CommandParser&, const Value&) override { return missing("xbmcFetchAudioPlaylistForItem"); }
    bool xbmcFetchVideoPlaylistForItem(CommandParser&, const Value&) override { return missing("xbmcFetchVideoPlaylistForItem"); }
    void xbmcFetchFileBrowserListForPath(CommandParser&, const std::string&) override { missing("xbmcFetchFileBrowserListForPath"); }
    void xbmcClearQueue(CommandParser&, std::int64_t) override { missing("xbmcClearQueue"); }
    void xbmcAddItemType(CommandParser&, const std::string&, const std::string&, std::int64_t) override { missing("xbmcAddItemType"); }
    void xbmcPlayPosition(CommandParser&, std::int64_t, std::int64_t) override { missing("xbmcPlayPosition"); }
    void mediaPlayXBMCItemID(CommandParser&, const std::string&) override { missing("mediaPlayXBMCItemID"); }
    // A question rather than a request: it answers NO without a log line, unlike its neighbours.
    bool xbmcIsCurrentBrowserRoot(CommandParser&, const Value&) override { return false; }
    bool xbmcToggleCurrentBrowserRoot(CommandParser&, const Value&) override { return missing("xbmcToggleCurrentBrowserRoot"); }

private:
    // Returns false so that a bool override can log and refuse in one expression; void overrides
    // drop the result. Navigation takes the NO as a refusal and restarts the browsing.
    static bool missing(const char* request) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "no Kodi library: %s", request);
        return false;
    }
};

InstalledObject<KodiGuideLibrary> installedKodiGuideLibrary;

}  // namespace

void installKodiGuideLibrary(std::shared_ptr<KodiGuideLibrary> library) { installedKodiGuideLibrary.install(std::move(library)); }

std::shared_ptr<KodiGuideLibrary> kodiGuideLibrary() {
    // Built on the first call, even when a library is already installed, and then shared;
    // concurrent first calls still build just one.
    static const std::shared_ptr<KodiGuideLibrary> standIn = std::make_shared<MissingKodiGuideLibrary>();
    std::shared_ptr<KodiGuideLibrary> library = installedKodiGuideLibrary.current();
    return library ? library : standIn;
}
