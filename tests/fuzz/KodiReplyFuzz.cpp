// Kodi's JSON-RPC replies (players, volume, the library's movies, shows, music, files and
// playlists), fed through the dispatcher with the media library's readers installed, as a Kodi
// box's HTTP replies arrive.
//
// Input: [row choice] [device choice] [split mode] [command choice] [reply bytes...]
#include <cstddef>
#include <cstdint>

#include "fuzz/FamilyReplies.h"
#include "medialibrary/KodiGuideLibraryImpl.h"
#include "medialibrary/KodiMediaLibraryReaders.h"

namespace {

constexpr const char* kKodiRows[] = {"media-centre-jsonrpc"};
constexpr const char* kKodiCommands[] = {
    ".STATUS", ".VERSION STATUS", ".VOLUME STATUS", ".PLAYER STATUS", ".PLAYER ITEM STATUS", ".NOW PLAYING STATUS", ".CHANNEL STATUS",
    ".BROWSER SERVER STATUS", ".BROWSER MOVIES STATUS", ".BROWSER MOVIES COUNT STATUS", ".BROWSER MOVIES LIMITS STATUS",
    ".BROWSER MOVIE STATUS", ".BROWSER MOVIE SETS STATUS", ".BROWSER MOVIE SET STATUS", ".BROWSER TVSHOWS STATUS",
    ".BROWSER TVSHOWS COUNT STATUS", ".BROWSER TVSHOWS LIMITS STATUS", ".BROWSER TVSHOWS SEASONS STATUS",
    ".BROWSER TVSHOWS EPISODES STATUS", ".BROWSER TVSHOWS EPISODE STATUS", ".BROWSER ARTISTS STATUS", ".BROWSER ALBUMS STATUS",
    ".BROWSER GENRES STATUS", ".BROWSER SONGS STATUS", ".BROWSER SONGS COUNT STATUS", ".BROWSER SONGS LIMITS STATUS",
    ".BROWSER MUSIC VIDEOS STATUS", ".BROWSER MUSIC VIDEOS COUNT STATUS", ".BROWSER NOW PLAYING STATUS",
    ".BROWSER NOW PLAYING COUNT STATUS", ".BROWSER PLAYLISTS AUDIO STATUS", ".BROWSER PLAYLISTS VIDEO STATUS",
    ".BROWSER PLAYLIST AUDIO STATUS", ".BROWSER PLAYLIST VIDEO STATUS", ".BROWSER FILES STATUS", ".BROWSER FILE STATUS"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    static const bool installed = [] {
        KodiGuideLibraryImpl::install();
        KodiMediaLibraryReaders::install();
        return true;
    }();
    (void)installed;
    FuzzInput input(data, size);
    feedFamilyReplies(input, kKodiRows, kKodiCommands);
    return 0;
}
