#pragma once
// PlexMediaServerLibrary: the Plex Media Server of an activity (its guide device) as the guide
// browses it, and its replies. Requests are code-set commands of the server with "param" and
// "param2" ("section", "key"); the server's XML replies come back through the dispatcher and are
// reported as media-browser feedback (32001 to 32026) for the server's device record.
//
//   PlexMediaServerLibrary::install();                               // at start-up
//   PlexMediaServerLibrary::fetchPlaylists(parser);                  // sections (32026), then playlists (32026)
//   PlexMediaServerLibrary::fetchItems(parser, "genre/12", "1");     // movies of a genre of section 1 (32009)
//   PlexMediaServerLibrary::playItem(parser, item, "1", player);     // on a Plex Media Player: a play queue
//
// The server a guide device stands for is the entry of its server list ("plexMediaServers") with
// the guide's own address and port; a list that holds only other servers names none. Query texts
// the commands carry are built with every inserted value percent-encoded, so that no value can add
// or change a query field; the server's token never goes into them or into item records.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

class CommandParser;

class PlexMediaServerLibrary {
public:
    // Installs the reading of the server's replies (PlexServerReplies).
    static void install();

    // --- Library fetches (to the guide device) ---
    static void fetchPlaylists(CommandParser& parser);
    static void fetchItems(CommandParser& parser, const std::string& key, const std::string& section);
    static void fetchMetadataForItemID(CommandParser& parser, const Value& id);
    static void fetchSubitems(CommandParser& parser, const std::string& subitems, const Value& id);
    static void fetchPlaylistsSubitems(CommandParser& parser, const std::string& subitems, const std::string& id);
    // Filter values ("collection", "genre", "year", "decade", "contentRating") and the items of
    // one value ("genre/12"); nothing for a missing or empty value.
    static void fetchItemsForFilter(CommandParser& parser, const std::string& filter, const Value& value, const std::string& section);
    static void fetchEpisodesForSeason(CommandParser& parser, const Value& seasonID, const Value& seasonNumber);
    static void fetchSongsForAlbum(CommandParser& parser, const Value& albumID, const Value& index);
    static void fetchServerStatus(CommandParser& parser);
    static void fetchNowPlayingStatusForItemID(CommandParser& parser, const Value& id);

    // --- Playback ---
    // By the activity's player (an Apple TV plays through the Plex Media Player at its address):
    // on a Plex Media Player songs and playlists go through a play queue the server makes (its
    // reply then plays the queue) and videos through a play-item query, a partly watched one after
    // the guide asked whether to resume; on Plex Home Theater the server is asked to play the item
    // on the player ("STOP" first, and the request 2 s later, when it is paused). device: the record
    // whose "playlistDatabaseIDs" tell whether sectionOrPlaylistID is a playlist. Other players get
    // nothing.
    static void playItem(CommandParser& parser, const Dictionary& item, const std::string& sectionOrPlaylistID, const Dictionary& device);
    static std::optional<Dictionary> playParamsForPlexHomeTheater(CommandParser& parser, const Dictionary& item, const std::string& sectionOrPlaylistID,
                                                                  const Dictionary& device);
    static void playPlayQueue(CommandParser& parser, const std::string& playQueueID, const std::string& itemKey);
    static void playSet(CommandParser& parser, std::uint32_t seconds);
    static void markItem(CommandParser& parser, const Dictionary& item, bool played);

    // --- Queries and the server's identity ---
    static std::optional<std::string> machineIdentifierForGuideDevice(const Dictionary& guide);
    static std::optional<std::string> playQueueQueryForItem(const Dictionary& item);
    static std::optional<std::string> playItemQueryForItem(CommandParser& parser, const Dictionary& item, std::optional<std::uint32_t> offset);
    // A server version text ("1.2.3.4-abc"): "major", "minor", "subMinor", "subSubMinor", "build",
    // "hash"; nothing when it is not one.
    static std::optional<Dictionary> serverVersion(const std::string& text);

private:
    static void playItemOnPlexHomeTheater(CommandParser& parser, const Dictionary& item, const std::string& id, const Dictionary& device);
};
