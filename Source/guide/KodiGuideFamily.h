#pragma once
// KodiGuideFamily: the Kodi (XBMC) family of an activity's guide: the rows of a Kodi player's
// library, its navigation level by level, the intake of the player's replies and the commands on
// rows. It keeps no state of its own: everything lives in the guide (its stored lists and its
// playlist state), so one is made for each call:
//
//   KodiGuideFamily(guide).xbmcSelectedPlaylist(row, 0);          // open a row
//   Array rows = KodiGuideFamily(guide).xbmcArtists();             // rows of the stored artists
//
// Row kinds ("userDataType") double as the level codes kept under "display": 1 the top menu,
// 2 Music, 3 Artists, 4 an artist, 5 Albums, 6 an album, 7 Genres, 8 a genre, 9 Songs, 10 a song,
// 11 Movies ... 19 a movie, 20 TV Shows ... 29 an episode, 30 Music Videos ... 36 a music video,
// 37 Playlists ... 41 a video playlist, 42 Now Playing, 43/44 the audio/video queue, 45 File
// Browser, 46 a file-browser entry.
//
// The list builders read only the guide's stored lists and their arguments, send nothing and
// change no stored list; besides the rows they return, they tell the view to use large media for
// rows with artwork, and the episodes of a season forget "displaySeasonNumber".
//
// Requests go out through the installed KodiGuideLibrary; nothing waits for a reply.
//
// Threads: the guide's (the activity controller's loop).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "guide/GuideRows.h"
#include "platform/Value.h"

class CommandParser;
class GuideDelegate;
class GuideViewControllerProtocol;

// The rectangle a view gives with a command; only its width is read (0: no place to show details).
struct KodiGuideRect {
    double x = 0, y = 0, width = 0, height = 0;
};

class KodiGuideFamily {
public:
    explicit KodiGuideFamily(GuideDelegate& guide) : guide_(guide) {}

    // --- Rows (KodiGuideLists.cpp, KodiGuideVideoLists.cpp, KodiGuideTrackLists.cpp) ---
    MutableDictionary xbmcNewFavoritesItem(const GuideRowFields& fields) const;
    // 2 on the Kodi code set (rows get the add-to-queue control), else 0.
    std::int64_t xbmcQueueAccessory() const;
    Array xbmcArtists() const;
    Array xbmcMusicGenres() const;
    Array xbmcAlbumsForArtistId(const Value& artistID) const;
    Array xbmcAlbumsForGenreId(const Value& genreID) const;
    MutableDictionary xbmcSongForSong(const Value& song, const Value& albumID) const;
    Array xbmcSongsForAlbumId(const Value& albumID, bool sort) const;

    Array xbmcTVShowGenres() const;
    Array xbmcTVShowYears() const;
    Array xbmcTVShowsForGenre(const std::string& genre) const;
    Array xbmcTVShowsForYear(const std::string& year) const;
    Array xbmcTVShowsForTVShows(const Value& shows) const;
    MutableDictionary xbmcTVShowForTVShow(const Value& episode) const;
    // nil when no episode level is on show (or nothing is stored and no season is given).
    std::optional<Array> xbmcTVShowEpisodesForSeasonNumber(const Value& seasonNumber) const;
    Array xbmcMovieGenres() const;
    Array xbmcMovieYears() const;
    Array xbmcMoviesForGenre(const std::string& genre) const;
    Array xbmcMoviesForYear(const std::string& year) const;
    Array xbmcMoviesForMovies(const Value& movies) const;
    MutableDictionary xbmcMovieForMovie(const Value& movie) const;
    Array xbmcMovieSets() const;
    Array xbmcMusicVideoGenres() const;
    Array xbmcMusicVideoYears() const;
    Array xbmcMusicVideosForGenre(const std::string& genre) const;
    Array xbmcMusicVideosForYear(const std::string& year) const;
    Array xbmcMusicVideosForMusicVideos(const Value& videos) const;
    MutableDictionary xbmcMusicVideoForMusicVideo(const Value& video) const;

    MutableDictionary xbmcNonDatabaseItemForTrack(const Value& entry) const;
    Array xbmcTracksForTrackList(const Value& entries) const;
    Array xbmcTracksForBrowserList(const Value& entries) const;
    Array xbmcPlaylists() const;
    Array xbmcAudioPlaylists() const;
    Array xbmcVideoPlaylists() const;
    Array xbmcQueues() const;

    // --- Navigation (KodiGuideNavigation.cpp) ---
    // index -2 restarts, -1 goes back, anything else chooses the row. YES when the row opened no
    // list (a leaf, a playable file, a builder that gave nothing).
    bool xbmcSelectedPlaylist(const Value& row, std::int64_t index);
    bool xbmcShouldEnableSectionIndexesForDataSource(const Array& rows) const;
    bool xbmcIsCurrentFavorite(const Value& row) const;

    // --- Result intake (KodiGuideIntake.cpp) ---
    // Called by the guide's intake after it stored the value, for a Kodi source.
    void xbmcIncFeedback(const Value& value, std::int32_t type);
    void xbmcIncSongsCount(std::uint64_t count);
    void xbmcIncMoviesCount(std::uint64_t count);
    void xbmcIncTVShowsCount(std::uint64_t count);
    void xbmcIncMusicVideosCount(std::uint64_t count);
    void xbmcIncAudioPlaylists();
    void xbmcIncVideoPlaylists();
    void xbmcIncNowPlayingAudioCount(std::uint64_t count);
    void xbmcIncNowPlayingVideoCount(std::uint64_t count);
    void xbmcIncFetchLimitsProgress(std::uint64_t current, std::uint64_t total);
    void xbmcIncArtists();
    void xbmcIncAlbums();
    void xbmcIncGenres();
    void xbmcIncTrackList();
    void xbmcIncMovies();
    void xbmcIncMovieSets();
    void xbmcIncTVShowList();
    void xbmcIncTVShowSeasonList();
    void xbmcIncTVShowEpisodes();
    void xbmcIncMusicVideos();
    void xbmcIncNowPlayingAudio();
    void xbmcIncNowPlayingVideo();
    void xbmcIncMoviesTrackList(const Value& movies);
    void xbmcIncDetails(const Value& record);
    bool xbmcFavoritesListContainsItemWithUserDataType(std::uint64_t kind) const;

    // --- Commands, search and play state (KodiGuideCommands.cpp) ---
    // "play", "queue", "togglefavorite", "clearqueue", "info"; any other command does nothing.
    void xbmcPlaylistCommand(const std::string& command, const Array& rows, KodiGuideRect at, std::uint64_t index);
    void xbmcSearchForFavoritesItem(const Value& row);
    std::int64_t xbmcPlayStateForFavorite(const Value& row) const;
    // The queue position of a song when its whole album is queued: its place among the album's
    // stored songs by disc and track; 0 when nothing tells it.
    std::int64_t xbmcAlbumPositionForSong(const Value& song) const;

private:
    GuideViewControllerProtocol* view() const;
    std::uint32_t display() const;
    void setDisplay(std::uint32_t code);
    CommandParser* parser() const;
    void restart();
    void showRows(const std::optional<Array>& rows);
    void xbmcPlay(const Value& row);
    void xbmcQueue(const Array& rows);
    void xbmcPlayFile(const std::string& path);
    void appendMenuRow(const char* title, const char* imageNamed, std::uint64_t kind, const Value& count, const char* singular,
                       const char* plural);

    GuideDelegate& guide_;
};
