#pragma once
// PlexMediaContainerReaders: a Plex Media Server's XML media containers (elements of XMLParser's
// tree: "name", "attributes", "valueArray") as the media item records the guide shows, in the key
// vocabulary every family uses ("name", "nameSort", "id", "playlistFile", "time", "imageURL",
// "mediaKind" ...). Every container reader keeps the server's order and drops, with a level-2
// "plex" log line, each child that lacks what identifies it.
//
//   PlexMediaContainerReaders readers(server);              // server: the guide's device record
//   Array movies = readers.movies(container);               // container: the "MediaContainer" element
//   std::optional<Dictionary> item = readers.metadata(element);
//
// Image URLs point at the server ("http://address:port/library/..."); they carry no token: the
// token travels in request headers only (URLConnection::generatePlexHomeAuthHeadersForAuthToken for
// the hub's own fetches).
// The sections and playlists readers also record the server's section keys and playlist ids in the
// device status of the server ("movieDatabaseIDs", "tvShowDatabaseIDs", "musicDatabaseIDs",
// "playlistDatabaseIDs"); the caller resets those lists before.

#include <optional>
#include <string>

#include "platform/Value.h"

class PlexMediaContainerReaders {
public:
    explicit PlexMediaContainerReaders(Dictionary server);

    Array librarySections(const Value& container) const;
    Array playlists(const Value& container) const;
    Array movies(const Value& container) const;
    Array tvShows(const Value& container) const;
    Array seasons(const Value& container) const;
    Array episodes(const Value& container) const;
    Array artists(const Value& container) const;
    // parentID: the artist whose albums these are (nothing when unknown).
    Array albums(const Value& container, const std::optional<std::string>& parentID) const;
    Array songs(const Value& container) const;
    Array collections(const Value& container) const;
    Array genres(const Value& container) const;
    Array decades(const Value& container) const;
    Array years(const Value& container) const;
    Array ratings(const Value& container) const;

    std::optional<Dictionary> movie(const Value& element) const;
    std::optional<Dictionary> episode(const Value& element, const Dictionary& topAttributes) const;
    std::optional<Dictionary> album(const Value& element, const std::optional<std::string>& parentID) const;
    std::optional<Dictionary> song(const Value& element, const Dictionary& topAttributes) const;
    // The record of the element's kind (movie, episode, album, song); nothing for another kind.
    std::optional<Dictionary> metadata(const Value& element) const;
    // The records of a playlist's items, each with "playlistId"; empty without a playlist id.
    Array trackListFromPlaylist(const Array& elements, const std::string& playlistID) const;

    // "http://address:port<path>" on the server; "" for an empty path or a server without address.
    std::string imageURLForThumbnail(const std::string& path) const;

    static bool isMovieElement(const Value& element);
    static bool isTVShowEpisodeElement(const Value& element);
    static bool isAlbumElement(const Value& element);
    static bool isSongElement(const Value& element);
    // The credits of a movie or episode: the cast, then (only with a cast) directors, writers and
    // studios.
    static Array programCredits(const Array& cast, const Array& directors, const Array& writers, const Array& studios);

private:
    Dictionary server_;
};
