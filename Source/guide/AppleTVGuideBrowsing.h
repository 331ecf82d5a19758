#pragma once
// AppleTVGuideBrowsing: the library of an Apple TV as levels of the guide (GuideDelegate hands it
// the lists and the view's callbacks while the activity's source is an Apple TV library).
//
// The top level is a chain of four fetches (artists, albums, movies, TV shows); each result adds
// its category row when its list is not empty and asks for the next list. Below it: the artists,
// one artist's albums (the full album list is kept aside and put back at the top level), the
// albums, one album's tracks, the movies, and the TV shows with their seasons and episodes (rows
// the library builds). Movies, tracks and episodes play with the Apple TV's own play request;
// "info" searches the listings for the row.
//
// Levels ("display"): 1 top, otherwise the type of the row that opened it (table in the .cpp).
//
// Threads: the guide's loop.

#include <cstdint>

#include "guide/GuideViewControllerProtocol.h"
#include "platform/Value.h"

class GuideDelegate;

class AppleTVGuideBrowsing {
public:
    enum RowType : std::int64_t {
        Top = 1, Artists = 2, Artist = 3, Albums = 4, Album = 5, Track = 6, Movies = 7, Movie = 8, TVShows = 9,
        TVShow = 10, Season = 11, Episode = 12,
    };

    // --- Lists from the intake ---
    static void incArtists(GuideDelegate& guide);
    static void incAlbums(GuideDelegate& guide);
    static void incMovies(GuideDelegate& guide);
    static void incTVShows(GuideDelegate& guide);
    static void incTVShowSeasons(GuideDelegate& guide);
    static void incTVShowEpisodes(GuideDelegate& guide);
    static void incTrackList(GuideDelegate& guide);
    static void incArtwork(GuideDelegate& guide, const Value& image, const Value& itemID);

    // --- View callbacks ---
    // false when a level was shown or left; true for a row that opens none (it plays or informs).
    static bool selectedPlaylist(GuideDelegate& guide, const Value& item, std::int64_t index);
    static void playlistCommand(GuideDelegate& guide, const std::string& command, const Array& items);
    static void didDisplayFavorite(GuideDelegate& guide, const Value& item, GuideIndexPath path);
    static void searchForFavoritesItem(GuideDelegate& guide, const Value& item);

    // The rows of the guide's lists, in list order.
    static Array artistRows(const GuideDelegate& guide);
    static Array albumRows(const GuideDelegate& guide);
    static Array movieRows(const GuideDelegate& guide);
    static Array tvShowRows(const GuideDelegate& guide);
};
