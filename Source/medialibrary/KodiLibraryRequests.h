#pragma once
// KodiLibraryRequests: the guide's requests to a Kodi player beyond the library loads of the
// protocols' KodiRequests.h: counts, details, the items of a set, show, season or playlist, the
// play queues, play counts and playing a file. Each is a command of the Kodi code set with text
// parameters, sent to the given device; nothing waits for the reply.
//
//   KodiLibraryRequests::fetchMovieDetailsForItem(parser, kodi, movie);         // 32012 follows
//   KodiLibraryRequests::addItemToQueue(parser, kodi, "file", "/m/a.mp3", 0);   // param3 "\"/m/a.mp3\""
//
// Texts that the command places into its JSON-RPC body as JSON strings (a file or directory to
// queue, a last-played date) are written by the JSON writer, quotes included, so that a quote or a
// backslash in a file name stays inside the string.

#include <cstdint>
#include <string>

#include "platform/Value.h"

class CommandParser;

class KodiLibraryRequests {
public:
    // Requests without parameters (".BROWSER SONGS COUNT STATUS" and the like).
    static void fetch(CommandParser& parser, const Dictionary& device, const std::string& command);
    static void fetchNowPlayingCountForQueue(CommandParser& parser, const Dictionary& device, std::int64_t queue);
    static void fetchNowPlayingQueue(CommandParser& parser, const Dictionary& device, std::int64_t queue);
    static void fetchMovieDetailsForItem(CommandParser& parser, const Dictionary& device, const Dictionary& movie);
    static void fetchTVShowEpisodeDetailsForItem(CommandParser& parser, const Dictionary& device, const Dictionary& episode);
    // false when the item has no id (nothing sent).
    static bool fetchMovieSetForItem(CommandParser& parser, const Dictionary& device, const Dictionary& set);
    static bool fetchTVShowSeasonsForItem(CommandParser& parser, const Dictionary& device, const Dictionary& show);
    static bool fetchTVShowsForSeriesID(CommandParser& parser, const Dictionary& device, const Value& seriesID);
    static bool fetchAudioPlaylistForItem(CommandParser& parser, const Dictionary& device, const Dictionary& playlist);
    static bool fetchVideoPlaylistForItem(CommandParser& parser, const Dictionary& device, const Dictionary& playlist);

    // --- Play queues (0 audio, 1 video) ---
    static void clearQueue(CommandParser& parser, const Dictionary& device, std::int64_t queue);
    static void addItemToQueue(CommandParser& parser, const Dictionary& device, const std::string& type, const std::string& itemID,
                               std::int64_t queue);
    static void playPositionInQueue(CommandParser& parser, const Dictionary& device, std::int64_t position, std::int64_t queue);

    // --- Play counts (movies by "id", episodes by "episodeId"; other kinds send nothing) ---
    static void setItemPlayCount(CommandParser& parser, const Dictionary& device, std::uint64_t playCount, const std::string& lastPlayed,
                                 const Dictionary& item);

    // Plays a file on the activity's device; a device with "mp" (a path prefix) gets the path with
    // its first folder replaced by the prefix.
    static void mediaPlayItemID(CommandParser& parser, const Dictionary& device, const std::string& path);
};
