#pragma once
// The requests of the Kodi (and Plex Home Theater) family: library lists and counts, the paged
// loads of songs, movies and TV shows, the player status and the file browser. The guide calls
// them with the Kodi device; the family's reply handling calls the chained ones (the music chain,
// the next page, the player status after the active-player reply).
//
//   xbmcFetchArtists(parser, kodi);     // artists, then albums, genres and the songs in pages
//   xbmcFetchMovies(parser, kodi);      // pages of 150 movies, needs "moviesCount" (the count reply)
//   xbmcFetchPlayerStatus(parser, kodi, Value(1));
//
// A request is a command of the device's code set sent by name through the device's command
// controller, with "param"/"param2" texts; it waits for no reply. The state the replies build up
// (the music library, the pending pages, the play state) is the parser's: KodiFamilyState.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "platform/Value.h"
#include "protocols/KodiLibraryReaders.h"

class CommandParser;

// The three libraries that are loaded in pages.
enum class KodiPagedLibrary { Songs, Movies, TVShows };

struct KodiFamilyState {
    KodiMusicLibrary music;                           // xbmcArtists, xbmcAlbums, xbmcGenres, xbmcTrackList
    Array movies = Array::make();                     // xbmcMovies
    std::optional<MutableArray> pendingSongs;         // raw entries while a paged load runs
    std::optional<MutableArray> pendingMovies;
    std::optional<MutableArray> pendingTVShows;
    std::int64_t mediaPlayState = 0;                  // 1 playing, 2 paused, 3 stopped, 4 fast forward, 5 rewind
    std::unordered_map<std::string, int> versionRequests;  // ".VERSION STATUS" sent, by device uuid
    std::unordered_set<std::string> versionUnavailable;   // devices whose version reply lacked it
    bool plexServerStatusRequested = false;
    // A page request that no reply answers within pageTimeout seconds is asked again, at most
    // kKodiPageRetries times; then the load ends and the request is reported as failed.
    double pageTimeout = 30.0;
    std::uint64_t pageRequests[3] = {0, 0, 0};  // by library: requests sent, so a late check knows its own
    int lostPages[3] = {0, 0, 0};               // by library: unanswered requests of the current page

    std::optional<MutableArray>& pending(KodiPagedLibrary library);
};

// Unanswered page requests asked again before a load gives up.
inline constexpr int kKodiPageRetries = 2;
// The status value of a page request that went unanswered (the request timed out).
inline constexpr std::uint64_t kKodiPageTimedOut = 408;

// Entries per page request.
inline constexpr std::int64_t kKodiPageSize = 150;

// The device status key of a library's count ("songsCount", "moviesCount", "tvShowsCount").
const char* kodiCountKey(KodiPagedLibrary library);
// The library's count as the device status holds it; 0 when absent.
std::uint64_t kodiLibraryCount(const Dictionary& device, KodiPagedLibrary library);

// Sends one request of the family to the device through its command controller.
void sendKodiRequest(CommandParser& parser, const Dictionary& device, const std::string& name,
                     const std::optional<Dictionary>& params = std::nullopt);

void xbmcFetchArtists(CommandParser& parser, const Dictionary& device);
void xbmcFetchAlbums(CommandParser& parser, const Dictionary& device);
void xbmcFetchGenres(CommandParser& parser, const Dictionary& device);

// Starts a paged load: only when the library's count is above 0 and no load of it runs; makes the
// empty pending list and asks for the first page.
void xbmcFetchSongs(CommandParser& parser, const Dictionary& device);
void xbmcFetchMovies(CommandParser& parser, const Dictionary& device);
void xbmcFetchTVShows(CommandParser& parser, const Dictionary& device);
void xbmcFetchPaged(CommandParser& parser, const Dictionary& device, KodiPagedLibrary library);
// The next page ("param" = entries pending, "param2" = that plus 150, at most the count): true
// when it was asked for; false when the count is 0, no load runs or every entry is in.
bool xbmcFetchMore(CommandParser& parser, const Dictionary& device, KodiPagedLibrary library);
// Asks for the page again when no reply comes in time, and ends the load after the retries.
void watchKodiPage(CommandParser& parser, const Dictionary& device, KodiPagedLibrary library, const Dictionary& params);
// A reply to the library's page request came (whatever it held).
void kodiPageAnswered(CommandParser& parser, KodiPagedLibrary library);

// ".PLAYER STATUS" / ".PLAYER ITEM STATUS" of a player id (a number); nothing for another value.
void xbmcFetchPlayerStatus(CommandParser& parser, const Dictionary& device, const Value& playerID);
void xbmcFetchPlayerItemStatus(CommandParser& parser, const Dictionary& device, const Value& playerID);

// The listing of the device's saved browser root ("filebrowserroot"), or of the top level.
void xbmcFetchFileBrowserList(CommandParser& parser, const Dictionary& device);
void xbmcFetchFileBrowserListForPath(CommandParser& parser, const Dictionary& device, const std::string& path);
