// A Plex Media Server's XML media containers (sections, playlists, movies, shows, seasons,
// episodes, music, metadata, play queues, timelines) as the server's HTTP replies deliver them,
// fed through the dispatcher with the media library's readers installed.
//
// Input: [row: plex-server, plex-media-player] [device choice] [split mode] [command choice]
//        [reply bytes...]
#include <cstddef>
#include <cstdint>

#include "fuzz/FamilyReplies.h"
#include "medialibrary/PlexMediaServerLibrary.h"

namespace {

constexpr const char* kPlexRows[] = {"plex-server", "plex-media-player"};
constexpr const char* kPlexCommands[] = {".STATUS", ".BROWSER SERVER STATUS", ".BROWSER ITEMS STATUS", ".BROWSER METADATA STATUS",
                                         ".BROWSER SUBITEMS STATUS", ".BROWSER PLAYLIST STATUS", ".BROWSER PLAYLISTS STATUS",
                                         ".BROWSER PLAYLISTS SUBITEMS STATUS", ".BROWSER SET ITEM PLAYED STATUS", ".NOW PLAYING STATUS",
                                         ".PLAYQUEUE CREATE INTERNAL", ".UNSUBSCRIBE INTERNAL", ".PLAY SET", ".PLAYLIST ITEM SET"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    static const bool installed = [] {
        PlexMediaServerLibrary::install();
        return true;
    }();
    (void)installed;
    FuzzInput input(data, size);
    feedFamilyReplies(input, kPlexRows, kPlexCommands);
    return 0;
}
