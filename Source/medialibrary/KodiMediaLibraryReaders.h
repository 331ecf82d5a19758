#pragma once
// KodiMediaLibraryReaders: the media library's readers of the Kodi family's JSON-RPC results,
// installed over the protocols' pass-through readers at start-up. They turn the player's records
// into the media item records the guide shows (one key vocabulary for every family), drop records
// that lack what identifies them, and link the music library once all songs are in.
//
//   KodiLibraryReaders::install(std::make_shared<KodiMediaLibraryReaders>());
//
// Image URLs point at the answering device's web server and carry no credentials. Each reader is
// stateless and may run on any thread; what it needs between replies is passed in.

#include "protocols/KodiLibraryReaders.h"

class KodiMediaLibraryReaders final : public KodiLibraryReaders {
public:
    // Installs these readers for every Kodi reply from now on (at start-up).
    static void install();

    // --- Music (artists, albums, genres, songs) ---
    Array artists(const Array& entries, const Dictionary& device) const override;
    Array albums(const Array& entries, const Dictionary& device) const override;
    Array genres(const Array& entries, const Dictionary& device) const override;
    Array trackList(const Array& entries, const Dictionary& device) const override;
    // Adds "albumCount" to artists and genres, "trackCount" to albums and "discCount" to tracks, and
    // drops the genres that no album counts for. An album counts for the genre of its track 1 on
    // disc 1; an album none of whose songs carries a track number counts for the genre of its first
    // song, so that a library without track numbers keeps its genres.
    Array trackListFinalize(const Array& tracks, KodiMusicLibrary& library) const override;

    // --- Video ---
    Array movies(const Array& entries, const Dictionary& device) const override;
    Array movieSets(const Array& entries, const Dictionary& device) const override;
    Array movieSet(const Array& movies, const Array& storedMovies) const override;
    Value movie(const Dictionary& details, const Dictionary& device) const override;
    Array tvShowsList(const Array& entries, const Dictionary& device) const override;
    Array tvShowSeasons(const Array& entries, const Dictionary& device) const override;
    Array tvShowsTrackList(const Array& entries, const Dictionary& device) const override;
    Value tvShowEpisode(const Dictionary& details, const Dictionary& device) const override;
    Array musicVideosList(const Array& entries, const Dictionary& device) const override;

    // --- Playlists and play queues ---
    Array audioPlaylists(const Array& files, const Dictionary& device) const override;
    Array videoPlaylists(const Array& files, const Dictionary& device) const override;
    Array trackListFromDirectoryForQueue(const Array& items, std::int64_t queue, const Dictionary& device) const override;
    Array trackListFromDirectoryForPlaylistFile(const Array& files, const std::string& playlistFile,
                                                const Dictionary& device) const override;

    // --- File browser ---
    Dictionary fileDetails(const Dictionary& details, const std::string& fileName, const Dictionary& device) const override;
    std::int64_t serverFileType(const Array& files) const override;
    Array trackListFromFileBrowser(const Array& files, const std::string& searchPath, const Dictionary& device) const override;
    Dictionary driveRootItem(const std::string& drivePath) const override;
    std::optional<std::string> nextDriveLetter(const std::string& path) const override;
    void removeCurrentBrowserRoot(const Dictionary& device) const override;

    // The credits of a movie or episode: the cast, then (only with a cast) directors, writers and
    // studios; flag values are the texts "true" and "false".
    static Array programCredits(const Array& cast, const Array& directors, const Array& writers, const Array& studios,
                                const Dictionary& device);
};
