#pragma once
// PlexGuide: the Plex family of an activity's guide. It turns the replies of the activity's Plex
// Media Server (its guide device) into guide rows, walks the library level by level and turns a
// chosen row or a command into requests of the Plex library (PlexGuideMediaLibrary.h).
//
//   PlexGuide(guide).plexIncMoviesTrackList();           // intake of 32009, after the core stored it
//   PlexGuide(guide).plexSelectedPlaylist(row, 0);       // a view chose a row: the next level is asked for
//
// It keeps no state of its own: the lists are the guide's properties, the level on show is the
// playlist state's "display" (the row code that opened it, 1 at the top) and "playlistStringId"
// (the section or playlist later requests refer to). Without a view every row goes nowhere and the
// intake of a list stops at its "display" test (no level was entered).
//
// Row codes ("userDataType", which double as display codes): 2 movie section, 3 TV section, 4 music
// section, 5/6 "by Category" rows, 7 "Playlists", 8-17 movie categories, 18-22 movie filter values,
// 23 movie, 24-34 TV categories, 35-39 TV filter values, 40 TV show, 41 season, 42 episode, 43-49
// music menu, 50 artist, 51 album, 52-55 music filter values, 56 song, 57 playlist.
//
// Threads: the guide's (the activity controller's loop).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

class GuideDelegate;
class GuideViewControllerProtocol;

class PlexGuide {
public:
    explicit PlexGuide(GuideDelegate& guide) : guide_(guide) {}

    // --- Rows (pure: the view only hears that artwork URLs call for large media) ---
    static MutableDictionary plexNewFavoritesItem(const std::optional<std::string>& name, const std::optional<std::string>& nameSort,
                                                  const std::optional<std::string>& imageNamed, const std::optional<std::string>& imageURL,
                                                  const std::optional<std::string>& left, const std::optional<std::string>& right,
                                                  const Value& userData, std::uint64_t userDataType, GuideViewControllerProtocol* view);
    static Array plexMusic();
    static Array plexMovieCategories();
    static Array plexTVShowCategories();
    static Array plexPlaylists(const Value& playlists, GuideViewControllerProtocol* view);
    static MutableDictionary plexMovieForMovie(const Value& movie, bool isPlaylist, GuideViewControllerProtocol* view);
    static MutableDictionary plexTVShowForTVShow(const Value& show, GuideViewControllerProtocol* view);
    static MutableDictionary plexTVShowSeasonForTVShowSeason(const Value& season, GuideViewControllerProtocol* view);
    static MutableDictionary plexTVShowEpisodeForTVShowEpisode(const Value& episode, bool isPlaylist, GuideViewControllerProtocol* view);
    static MutableDictionary plexSongForSong(const Value& song, bool isPlaylist, GuideViewControllerProtocol* view);
    static MutableDictionary plexArtistForArtist(const Value& artist, GuideViewControllerProtocol* view);
    // position: the record's place in its list (the first album of an artist may be "All Tracks").
    static MutableDictionary plexAlbumForAlbum(const Value& album, std::size_t position, GuideViewControllerProtocol* view);
    // The top level: section rows, then "by Category" rows (first reply of 32026).
    static Array plexTopLevelRows(const Value& sections);
    static bool plexShouldEnableSectionIndexesForDataSource(const Array& rows);

    // --- Intake (after the core stored the list) ---
    void plexIncPlaylists();
    void plexIncMoviesTrackList();
    void plexIncTVShowList();
    void plexIncTVShowSeasonList();
    void plexIncTVShowEpisodeList();
    void plexIncArtists();
    void plexIncAlbums();
    void plexIncTrackList();
    void plexIncGenres();
    void plexIncDecades();
    void plexIncYears();
    void plexIncRatings();
    void plexIncCollections();
    void plexIncDetails(const Value& details);  // 32012, 32016

    // --- Navigation, commands, search and play state ---
    // True when nothing new is shown (a leaf row).
    bool plexSelectedPlaylist(const Value& row, std::int64_t index);
    void plexPlaylistCommand(const std::string& command, const Array& rows, double rectangleWidth, std::int64_t index);
    std::int64_t plexPlayStateForFavorite(const Value& row) const;
    static bool plexIsCurrentFavorite(const Value&) { return false; }
    void plexSearchForFavoritesItem(const Value& row);
    bool plexIsNowPlayingItem(const Value& record) const;
    // The guide's resume-or-restart sheet for a movie or episode with a saved position.
    void showResumePlayCommandForItem(const Dictionary& item, const std::string& playlistStringID);

private:
    std::int64_t display() const;
    void showSortedRows(MutableArray rows);
    void addFilterRows(const Value& list, std::initializer_list<std::pair<std::int64_t, std::uint64_t>> codes, const char* image);
    void restart();
    void requestForCode(std::uint64_t code, const Value& record);
    void playItem(const Dictionary& item, const std::string& playlistStringID);

    GuideDelegate& guide_;
};
