#include "guide/PlexGuideMediaLibrary.h"

#include "foundation/InstalledObject.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"

namespace {

void plexGuideLibraryMissing(const char* request) { TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "no media library: %s", request); }

// Stand in until the libraries are installed: nothing is sent and nothing reported.
class MissingPlexGuideMediaLibrary final : public PlexGuideMediaLibrary {
public:
    void plexFetchPlaylists(CommandParser&) override { plexGuideLibraryMissing("plexFetchPlaylists"); }
    void plexFetchItems(CommandParser&, const std::string&, const std::string&) override { plexGuideLibraryMissing("plexFetchItems"); }
    void plexFetchChildren(CommandParser&, const Value&) override { plexGuideLibraryMissing("plexFetchChildren"); }
    void plexFetchEpisodesForSeason(CommandParser&, const Value&, const Value&) override { plexGuideLibraryMissing("plexFetchEpisodesForSeason"); }
    void plexFetchSongsForAlbum(CommandParser&, const Value&, const Value&) override { plexGuideLibraryMissing("plexFetchSongsForAlbum"); }
    void plexFetchPlaylistItems(CommandParser&, const Value&) override { plexGuideLibraryMissing("plexFetchPlaylistItems"); }
    void plexPlayItem(CommandParser&, const Dictionary&, const std::string&, const Dictionary&) override { plexGuideLibraryMissing("plexPlayItem"); }
};

// The VLC counterpart. Its two bool methods must still answer something, and false claims no
// browser root.
class MissingVLCGuideMediaLibrary final : public VLCGuideMediaLibrary {
public:
    void vlcFetchPlaylists(CommandParser&) override { plexGuideLibraryMissing("vlcFetchPlaylists"); }
    void vlcPlayPlaylistItem(CommandParser&, const Dictionary&) override { plexGuideLibraryMissing("vlcPlayPlaylistItem"); }
    void vlcClearPlaylist(CommandParser&) override { plexGuideLibraryMissing("vlcClearPlaylist"); }
    void vlcFetchFileBrowserListForDevice(CommandParser&, const Dictionary&) override { plexGuideLibraryMissing("vlcFetchFileBrowserListForDevice"); }
    void vlcFetchFileBrowserListForURI(CommandParser&, const std::string&, const Dictionary&) override {
        plexGuideLibraryMissing("vlcFetchFileBrowserListForURI");
    }
    void vlcPlayBrowserItemWithURI(CommandParser&, const std::string&) override { plexGuideLibraryMissing("vlcPlayBrowserItemWithURI"); }
    void vlcEnqueueBrowserItemWithURI(CommandParser&, const std::string&) override { plexGuideLibraryMissing("vlcEnqueueBrowserItemWithURI"); }
    // Not logged, unlike its neighbours: it is a question that asks for nothing to be sent, so no
    // request is lost.
    bool vlcIsCurrentBrowserRoot(const CommandParser&, const Dictionary&) override { return false; }
    bool vlcToggleCurrentBrowserRoot(CommandParser&, const Dictionary&) override {
        plexGuideLibraryMissing("vlcToggleCurrentBrowserRoot");
        // By the interface, false means the root was cleared, so the caller does not take the
        // entry for the new root.
        return false;
    }
};

// One holder per interface, so either library can be installed or taken away without touching the
// other.
InstalledObject<PlexGuideMediaLibrary> installedPlexGuideMediaLibrary;
InstalledObject<VLCGuideMediaLibrary> installedVLCGuideMediaLibrary;

}  // namespace

void installPlexGuideMediaLibrary(std::shared_ptr<PlexGuideMediaLibrary> library) { installedPlexGuideMediaLibrary.install(std::move(library)); }

std::shared_ptr<PlexGuideMediaLibrary> plexGuideMediaLibrary() {
    static const std::shared_ptr<PlexGuideMediaLibrary> standIn = std::make_shared<MissingPlexGuideMediaLibrary>();
    // Read once into a local: the pointer tested is the pointer returned, even if an install
    // happens in between.
    std::shared_ptr<PlexGuideMediaLibrary> library = installedPlexGuideMediaLibrary.current();
    return library ? library : standIn;
}

void installVLCGuideMediaLibrary(std::shared_ptr<VLCGuideMediaLibrary> library) { installedVLCGuideMediaLibrary.install(std::move(library)); }

std::shared_ptr<VLCGuideMediaLibrary> vlcGuideMediaLibrary() {
    static const std::shared_ptr<VLCGuideMediaLibrary> standIn = std::make_shared<MissingVLCGuideMediaLibrary>();
    std::shared_ptr<VLCGuideMediaLibrary> library = installedVLCGuideMediaLibrary.current();
    return library ? library : standIn;
}
