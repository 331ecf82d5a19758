#pragma once
// KodiLibraryReaders: what the Kodi family's reply handling (KodiLibraryFeedback.h) asks of the
// media library: turning the arrays of a JSON-RPC result into the media-browser items the guide
// shows, and the file browser's knowledge of the player's paths.
//
// The media library installs its readers when the program starts; until then the default readers
// hand the player's entries on as they came (each list is the reply's own array of dictionaries,
// entries of another kind dropped), so the guide still gets every list in its feedback.
//
//   KodiLibraryReaders::install(std::make_shared<MyReaders>());   // at start-up, before replies arrive
//   const auto readers = KodiLibraryReaders::installedShared();
//   Array artists = readers->artists(page);
//
// Every reader takes what the reply held (an empty array when the field was missing or of another
// kind) and gives an empty result for nothing in. Readers are called on the delivering command
// controller's thread and keep no state: what they need between replies is passed in, the device
// that answered among it (its address serves the items' images).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

// The music library the reply chain builds up (artists, albums and genres, then the songs).
struct KodiMusicLibrary {
    Array artists = Array::make();
    Array albums = Array::make();
    Array genres = Array::make();
    Array tracks = Array::make();
};

class KodiLibraryReaders {
public:
    virtual ~KodiLibraryReaders() = default;

    // --- Music ---
    virtual Array artists(const Array& entries, const Dictionary& device) const;
    virtual Array albums(const Array& entries, const Dictionary& device) const;
    virtual Array genres(const Array& entries, const Dictionary& device) const;
    virtual Array trackList(const Array& entries, const Dictionary& device) const;
    // Links library.artists, albums and genres with the complete song list (and may drop genres
    // without songs from library.genres); returns the song list.
    virtual Array trackListFinalize(const Array& tracks, KodiMusicLibrary& library) const;

    // --- Video ---
    virtual Array movies(const Array& entries, const Dictionary& device) const;
    virtual Array movieSets(const Array& entries, const Dictionary& device) const;
    // The stored movies (the last complete movie list) that the set's movies name.
    virtual Array movieSet(const Array& movies, const Array& storedMovies) const;
    virtual Value movie(const Dictionary& details, const Dictionary& device) const;
    virtual Array tvShowsList(const Array& entries, const Dictionary& device) const;
    virtual Array tvShowSeasons(const Array& entries, const Dictionary& device) const;
    virtual Array tvShowsTrackList(const Array& entries, const Dictionary& device) const;
    virtual Value tvShowEpisode(const Dictionary& details, const Dictionary& device) const;
    virtual Array musicVideosList(const Array& entries, const Dictionary& device) const;

    // --- Playlists and play queues ---
    virtual Array audioPlaylists(const Array& files, const Dictionary& device) const;
    virtual Array videoPlaylists(const Array& files, const Dictionary& device) const;
    virtual Array trackListFromDirectoryForQueue(const Array& items, std::int64_t queue, const Dictionary& device) const;
    virtual Array trackListFromDirectoryForPlaylistFile(const Array& files, const std::string& playlistFile,
                                                        const Dictionary& device) const;

    // --- File browser ---
    // The file details of one file; an empty dictionary when they cannot be read.
    virtual Dictionary fileDetails(const Dictionary& details, const std::string& fileName, const Dictionary& device) const;
    // 1: the player's paths begin with "/"; 2: Windows paths (a backslash, or a drive letter and
    // colon); 0: undecided. From the first usable "file" path of the listing.
    virtual std::int64_t serverFileType(const Array& files) const;
    virtual Array trackListFromFileBrowser(const Array& files, const std::string& searchPath, const Dictionary& device) const;
    // A root item for a drive that answered a probe ("C:"), for the device status list
    // "serverDriveList".
    virtual Dictionary driveRootItem(const std::string& drivePath) const;
    // The drive after the one that starts the path ("C:" gives "D:"); nothing after "Z".
    virtual std::optional<std::string> nextDriveLetter(const std::string& path) const;
    // Forgets the device's saved browser root ("filebrowserroot"). The default keeps it: the
    // configuration is the media library's to change.
    virtual void removeCurrentBrowserRoot(const Dictionary& device) const;

    // nullptr puts the default readers back.
    static void install(std::shared_ptr<const KodiLibraryReaders> readers);
    // The installed readers (the default ones when none are).
    static std::shared_ptr<const KodiLibraryReaders> installedShared();
};
