#include "guide/GuideMediaLibrary.h"

#include <string>

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/InstalledObject.h"

namespace {

// Stands in until a library is installed: sends nothing and reports nothing, so nothing shows a
// list or a success that no library gave.
class MissingGuideMediaLibrary final : public GuideMediaLibrary {
public:
    void dacpFetchArtistsCount(CommandParser&) override { missing("dacpFetchArtistsCount"); }
    void dacpFetchPlaylists(CommandParser&) override { missing("dacpFetchPlaylists"); }
    void dacpFetchPlaylist(CommandParser&, const Value&) override { missing("dacpFetchPlaylist"); }
    void dacpFetchArtists(CommandParser&) override { missing("dacpFetchArtists"); }
    void dacpFetchAlbums(CommandParser&) override { missing("dacpFetchAlbums"); }
    void dacpFetchComposers(CommandParser&) override { missing("dacpFetchComposers"); }
    void dacpFetchGenres(CommandParser&) override { missing("dacpFetchGenres"); }
    void dacpFetchSongs(CommandParser&) override { missing("dacpFetchSongs"); }
    void dacpFetchAudiobooks(CommandParser&) override { missing("dacpFetchAudiobooks"); }
    void dacpFetchMusicVideos(CommandParser&) override { missing("dacpFetchMusicVideos"); }
    void dacpFetchAlbumsForArtist(CommandParser&, const Value&) override { missing("dacpFetchAlbumsForArtist"); }
    void dacpFetchAlbumsForComposer(CommandParser&, const std::string&) override { missing("dacpFetchAlbumsForComposer"); }
    void dacpFetchArtistsForGenre(CommandParser&, const std::string&) override { missing("dacpFetchArtistsForGenre"); }
    void dacpFetchSongsForAlbum(CommandParser&, const Value&, bool) override { missing("dacpFetchSongsForAlbum"); }
    void dacpPlayPlaylist(CommandParser&, const Value&) override { missing("dacpPlayPlaylist"); }
    void dacpPlayPlaylistItem(CommandParser&, const Value&, const Value&) override { missing("dacpPlayPlaylistItem"); }
    void dacpATVProxyPlayItem(CommandParser&, const Value&) override { missing("dacpATVProxyPlayItem"); }
};

InstalledObject<GuideMediaLibrary> installedGuideMediaLibrary;

}  // namespace

void GuideMediaLibrary::missing(const char* request) { TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDevice, "no media library: %s", request); }

void installGuideMediaLibrary(std::shared_ptr<GuideMediaLibrary> library) { installedGuideMediaLibrary.install(std::move(library)); }

std::shared_ptr<GuideMediaLibrary> guideMediaLibrary() {
    // Built on the first call, which C++ makes thread-safe for a local static, and then handed to
    // every caller that finds no library.
    static const std::shared_ptr<GuideMediaLibrary> standIn = std::make_shared<MissingGuideMediaLibrary>();
    // Read once into a local, so the test and the return see the same object even if another
    // thread installs a different one in between.
    std::shared_ptr<GuideMediaLibrary> library = installedGuideMediaLibrary.current();
    return library ? library : standIn;
}
