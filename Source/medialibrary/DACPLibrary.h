#pragma once
// DACPLibrary: the hub's side of the DACP dialogue with iTunes libraries and Apple TVs, bound to
// one activity's feedback parser.
//
// What it is for
//   Replies of a DACP connection (DMAP bodies) become feedback: play state, progress, volume, the
//   now-playing (tuner) record, and the media-browser lists (playlists, speakers, artists, albums,
//   track lists, counts, artwork). Requests go the other way: library listings, playback, AirPlay
//   speakers, seeking, artwork (from the file cache when it has it).
//
// Using it
//   DACPLibrary library(parser);                 // cheap: what lasts lives in the parser
//   library.dacpFetchArtists();                  // fire and forget; the reply comes back as 32002
//   library.dacpPlayPlaylist(playlist);
//   DACPMediaLibrary::installIntoLowerLayers();  // once, at start-up: replies and send hooks reach it
//
// Devices
//   An iTunes library is a device of the code set kCodeSetITunes, an Apple TV one of
//   kCodeSetAppleTVDACP. An activity whose main device is an Apple TV
//   and whose guide device an iTunes library is a proxy library: the Apple TV plays from it.
//
// State
//   The playlists, speakers, grouped TV shows, held commands and pending retries are the parser's
//   (DACPLibraryState, one per parser). Library ids live in the device status store.
//
// Threads: none of its own. Call it on the thread of the parser's connections; delayed steps run on
// that thread's run loop and end with the parser's detach.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/KnownCodeSets.h"
#include "platform/Value.h"

class CommandController;
class CommandParser;

// One element of a DACP listing: tag number to the decoded value (number, text, or the chapter list
// under aeCD). Control prompts carry text keys instead.
struct DACPListingItem {
    std::vector<std::pair<std::uint32_t, Value>> tags;
    std::vector<std::pair<std::string, std::string>> texts;

    Value valueForTag(std::uint32_t tag) const;
    void setValueForTag(Value value, std::uint32_t tag);
};
using DACPListingItems = std::vector<DACPListingItem>;

// A fetch waiting for the library ids: whether a retry is scheduled, and how many were.
struct DACPRetry {
    bool pending = false;
    int tries = 0;
};

// What lasts between replies, per parser.
struct DACPLibraryState {
    Array dacpPlaylists = Array::make();
    Array dacpSpeakers = Array::make();
    MutableDictionary dacpTVShows = MutableDictionary::make();
    std::deque<Dictionary> dacpPlaylistCommandQueue;
    std::deque<Dictionary> dacpAirPlayCommandQueue;
    DACPRetry artistsRetry;
    DACPRetry moviesRetry;
    int retryLimit = 120;  // tries of one chain: a minute at DACPLibrary::retryDelay
};

// The now-playing record of a DACP status reply, and the tuner record's texts.
struct DACPNowPlayingTexts {
    std::optional<std::string> track, artist, album, genre;
};

class DACPLibrary {
public:
    // Retries of a fetch that waits for the library ids (at most DACPLibraryState::retryLimit).
    static constexpr double retryDelay = 0.5;
    // An artwork reply larger than this is not an image the hub keeps.
    static constexpr std::size_t maximumArtworkBytes = 4 * 1024 * 1024;

    explicit DACPLibrary(CommandParser& parser);

    // --- Replies (DACPReplyWalk.cpp, DACPReplyResults.cpp) ---
    void dacpFeedback(const Bytes& data, const std::string& command, const Dictionary& params, CommandController& controller,
                      const Dictionary& device);

    // --- Send hooks (DACPSendHooks.cpp) ---
    bool dacpWillSendCommand(const MutableDictionary& command);
    bool dacpShouldLogAbandonedCommand(const MutableDictionary& command);
    // A speaker id as the hub sends it: "0", or "0x" and hex digits; a list joins them with commas.
    static bool isAirPlaySpeakerIdList(const std::string& text);

    // --- Media items and track lists (DACPMediaItems.cpp) ---
    static std::int64_t mediaKindFromDACPMediaKind(std::int64_t kind);
    Array dacpTrackListFromListingItems(const DACPListingItems& items, const Value& nowPlayingTrackId,
                                        const Value& nowPlayingContainerItemId, const Dictionary& device);
    Dictionary trackFromDACPTrack(const Dictionary& track, bool iTunesU, const Dictionary& device);
    Array dacpTrackListFromDACPTrackList(const Array& tracks, const Dictionary& device);
    Array dacpATVGetTVShowsFromTrackList(const Array& episodes);
    // The chapter list of aeCD data; nil on any mismatch or truncation.
    static Value dacpChapterData(const std::uint8_t* data, std::size_t length);
    static Value mgItemCount(const Value& count, const char* singular, const char* plural);
    static Value mgSeasonCount(const Value& count) { return mgItemCount(count, "season", "seasons"); }
    static Value mgEpisodeCount(const Value& count) { return mgItemCount(count, "episode", "episodes"); }
    static Value mgWatchedFromHasBeenPlayed(const Value& hasBeenPlayed, const Value& userPlayCount);
    static Value mgComputeWatchedForTrackListItems(const Array& items);
    void incDACPMoviesTrackList(const Array& tracks, const Dictionary& device);
    void incDACPTvShowsTrackList(const Array& tracks, const Dictionary& device);
    void incPodcastsTrackList(const Array& tracks, const Dictionary& device);
    void inciTunesUTrackList(const Array& tracks, const Dictionary& device);
    void incMusicVideosTrackList(const Array& tracks, const Dictionary& device);
    void incAudiobooksTrackList(const Array& tracks, const Dictionary& device);
    void incDACPTrackList(const Array& tracks, const Dictionary& device);
    void incAudiobooksCount(std::uint64_t count, const Dictionary& device);
    // Feedback 32024: {"tovrinImage": the image bytes or null, "databaseID", "itemID"}.
    void incArtwork(const std::shared_ptr<const Bytes>& image, const Value& databaseID, const Value& itemID, const Value& device);

    // --- Listings (DACPListings.cpp) ---
    Array dacpPlaylistsFromListingItems(const DACPListingItems& items, const Value& databaseId, const Dictionary& device);
    static Array dacpiTunesRadioFeaturedStationsFromAllStations(const Array& stations);
    static Array dacpiTunesRadioMyStationsFromAllStations(const Array& stations);
    static Value dacpBasePlaylistIdFromListingItems(const DACPListingItems& items);
    Array dacpSpeakersFromListingItems(const DACPListingItems& items, const Dictionary& device);
    Array dacpArtistsFromListingItems(const DACPListingItems& items, const Dictionary& device);
    Array dacpAlbumsFromListingItems(const DACPListingItems& items, const Dictionary& device);

    // --- Now playing and the tuner record (DACPNowPlaying.cpp) ---
    // The ids of canp (four 32-bit numbers) or capl (four 64-bit numbers); a shorter body sets none.
    static void dacpNowPlayingAddNowPlayingIDs(MutableDictionary& record, const Bytes& body);
    static void dacpATVNowPlayingAddNowPlayingIDs(MutableDictionary& record, const Bytes& body);
    static void dacpNowPlayingAddTrack(MutableDictionary& record, const DACPNowPlayingTexts& texts);
    // True when the tuner record changed (feedback 3112 reported).
    bool dacpTunerUpdateForTrack(const DACPNowPlayingTexts& texts);
    void dacpTunerUpdateForAlbumArt(const Bytes& image);

    // --- Library requests (DACPLibraryRequests.cpp) ---
    Value dacpiTunesDevice() const;
    Value dacpAppleTVDevice() const;
    Value dacpGuideDevice() const;
    static bool dacpIsiTunes(const Value& device);
    static bool dacpIsAppleTV(const Value& device);
    // Main device an Apple TV, guide device an iTunes library (and, when given, device that library).
    bool dacpIsProxyDAAP(const Value& device = Value()) const;
    void dacpFetchPlaylistsForDatabaseId(const Value& databaseId);
    void dacpFetchPlaylists();
    bool dacpFetchPlaylist(const Dictionary& playlist);
    void dacpFetchAudiobooks();
    void dacpFetchAudiobooksCount();
    void dacpFetchComposers();
    void dacpFetchComposersCount();
    void dacpFetchGenres();
    void dacpFetchGenresCount();
    void dacpFetchMusicVideos();
    void dacpFetchMusicVideosCount();
    void dacpFetchArtists();
    void dacpFetchArtistsCount();
    void dacpFetchArtistsForGenre(const std::string& genre);
    void dacpFetchArtistsForGenreCount(const std::string& genre);
    void dacpFetchAlbumsForArtist(const Dictionary& artist);
    void dacpFetchAlbumsForComposer(const std::string& composer);
    void dacpFetchAlbumsForComposerCount(const std::string& composer);
    void dacpFetchAlbums();
    void dacpFetchAlbumsCount();
    void dacpFetchSongs();
    void dacpFetchSongsCount();
    void dacpFetchSongsForAlbum(const Dictionary& album, bool saveState);
    void dacpFetchMovies();
    void dacpFetchTVShows();
    void dacpATVResetNavigationState();
    void dacpFetchTVShowSeasonsForTVShow(const Dictionary& show);
    void dacpFetchTVShowEpisodesForSeason(const Dictionary& season);
    // A name inside a DAAP query ('daap.songartist:%@'): a quote or backslash gets a backslash, so
    // that the name cannot end the quoted value; the connection percent-encodes the rest.
    static std::string daapQueryEscaped(const std::string& value);

    // --- Playback, AirPlay speakers and artwork (DACPPlayback.cpp) ---
    static std::string dacpSpeakerIdText(const Dictionary& speaker);
    void dacpSetAirPlaySpeaker(const Dictionary& speaker);
    void dacpToggleSetAirPlaySpeaker(const Dictionary& speaker);
    void dacpSetAirPlaySpeakerByName(const std::string& name);
    void dacpToggleSetAirPlaySpeakerByName(const std::string& name);
    void dacpPlayPlaylist(const Dictionary& playlist);
    void dacpPlayPlaylistItem(const Dictionary& playlist, const Dictionary& item);
    void dacpATVPlayItem(const Dictionary& item);
    void dacpATVProxyPlayItem(const Dictionary& item);
    void dacpPlaySet(std::uint64_t seconds);
    static std::optional<std::string> dacpImageCacheKeyForDatabaseID(const Value& databaseID, const Value& itemID);
    void dacpFetchArtworkForAlbum(const Dictionary& album);
    void dacpFetchArtworkForItem(const Dictionary& item);
    void dacpFetchArtworkForPlaylistContainerId(const Value& containerId, const Value& databaseId);
    void dacpFetchArtworkForPlaylist(const Dictionary& playlist);
    void dacpFetchArtworkForiTunesRadioPlaylist(const Dictionary& station);

    DACPLibraryState& state();
    CommandParser& parser() { return parser_; }

    // A device's library state in the device status store; the number formats of parameters.
    static Value libraryStatus(const Value& device, std::string_view key);
    static std::string decimal32Text(const Value& number);  // "%u"
    static std::string decimal64Text(const Value& number);  // "%llu"

private:
    // Sends through the target device's controller: no delay, no repeat, no refresh, no toggle.
    void sendToDevice(const Value& target, const std::string& command, const Dictionary& params);
    // The fetch with the target's database id as "param" (and its base playlist id as "param2").
    void simpleFetch(const Value& target, const char* command, const char* proxyCommand, bool needsBasePlaylist);
    void fetchArtwork(const Dictionary& record, const char* command);
    // Runs fetch again after retryDelay, unless a retry is already scheduled; gives up (logged)
    // after the state's retryLimit.
    void retryLater(DACPRetry DACPLibraryState::*retry, void (DACPLibrary::*fetch)(), const char* what);
    void relayTrackList(const Array& tracks, const Dictionary& device, std::int32_t code, bool iTunesU);

    CommandParser& parser_;
};

// Installs the DACP reply reader and send hooks into the feedback parser (once, at start-up).
class DACPMediaLibrary {
public:
    static void installIntoLowerLayers();
};
