#pragma once
// GuideMediaLibrary: the library requests the guide's iTunes and Apple TV browsing sends. The
// media libraries (Source/medialibrary, above the guide) implement them and install one object at
// start-up; every request goes out through the activity's feedback parser and nothing waits for
// its reply, which comes back later as feedback through the guide's intake.
//
//   installGuideMediaLibrary(std::make_shared<DACPGuideLibrary>());   // once, at start-up
//   guideMediaLibrary().dacpFetchArtists(parser);
//
// Until a library is installed, guideMediaLibrary() answers with a stand-in that sends nothing,
// logs "no media library: <request>" (level 2, "dvc") and reports nothing back, so a guide never
// shows a list that did not come from a library.
//
// Threads: installed before activity controllers run and may be replaced; callers take the
// current object under a short lock and call it without the lock.

#include <memory>
#include <string>

#include "platform/Value.h"

class CommandParser;

class GuideMediaLibrary {
public:
    virtual ~GuideMediaLibrary() = default;

    // --- Counts (reported as 32040) ---
    virtual void dacpFetchArtistsCount(CommandParser& parser) = 0;

    // --- Lists (reported as 32001 ... 32036) ---
    virtual void dacpFetchPlaylists(CommandParser& parser) = 0;
    virtual void dacpFetchPlaylist(CommandParser& parser, const Value& playlist) = 0;
    virtual void dacpFetchArtists(CommandParser& parser) = 0;
    virtual void dacpFetchAlbums(CommandParser& parser) = 0;
    virtual void dacpFetchComposers(CommandParser& parser) = 0;
    virtual void dacpFetchGenres(CommandParser& parser) = 0;
    virtual void dacpFetchSongs(CommandParser& parser) = 0;
    virtual void dacpFetchAudiobooks(CommandParser& parser) = 0;
    virtual void dacpFetchMusicVideos(CommandParser& parser) = 0;
    virtual void dacpFetchAlbumsForArtist(CommandParser& parser, const Value& artist) = 0;
    virtual void dacpFetchAlbumsForComposer(CommandParser& parser, const std::string& composer) = 0;
    virtual void dacpFetchArtistsForGenre(CommandParser& parser, const std::string& genre) = 0;
    virtual void dacpFetchSongsForAlbum(CommandParser& parser, const Value& album, bool saveState) = 0;

    // --- Playback ---
    virtual void dacpPlayPlaylist(CommandParser& parser, const Value& playlist) = 0;
    virtual void dacpPlayPlaylistItem(CommandParser& parser, const Value& playlist, const Value& item) = 0;
    virtual void dacpATVProxyPlayItem(CommandParser& parser, const Value& item) = 0;

    // --- Music-level and row counts, artwork, Apple TV libraries ---
    // A library that offers none of these leaves the defaults, which send nothing and log as the
    // stand-in does.
    virtual void dacpFetchAlbumsCount(CommandParser&) { missing("dacpFetchAlbumsCount"); }
    virtual void dacpFetchAudiobooksCount(CommandParser&) { missing("dacpFetchAudiobooksCount"); }
    virtual void dacpFetchComposersCount(CommandParser&) { missing("dacpFetchComposersCount"); }
    virtual void dacpFetchGenresCount(CommandParser&) { missing("dacpFetchGenresCount"); }
    virtual void dacpFetchSongsCount(CommandParser&) { missing("dacpFetchSongsCount"); }
    virtual void dacpFetchMusicVideosCount(CommandParser&) { missing("dacpFetchMusicVideosCount"); }
    virtual void dacpFetchAlbumsForComposerCount(CommandParser&, const std::string&) { missing("dacpFetchAlbumsForComposerCount"); }
    virtual void dacpFetchArtistsForGenreCount(CommandParser&, const std::string&) { missing("dacpFetchArtistsForGenreCount"); }
    virtual void dacpFetchArtworkForAlbum(CommandParser&, const Value&) { missing("dacpFetchArtworkForAlbum"); }
    virtual void dacpFetchArtworkForItem(CommandParser&, const Value&) { missing("dacpFetchArtworkForItem"); }
    virtual void dacpFetchArtworkForPlaylist(CommandParser&, const Value&) { missing("dacpFetchArtworkForPlaylist"); }
    virtual void dacpFetchArtworkForiTunesRadioPlaylist(CommandParser&, const Value&) { missing("dacpFetchArtworkForiTunesRadioPlaylist"); }
    virtual void dacpFetchMovies(CommandParser&) { missing("dacpFetchMovies"); }
    virtual void dacpFetchTVShows(CommandParser&) { missing("dacpFetchTVShows"); }
    virtual void dacpFetchTVShowSeasonsForTVShow(CommandParser&, const Value&) { missing("dacpFetchTVShowSeasonsForTVShow"); }
    virtual void dacpFetchTVShowEpisodesForSeason(CommandParser&, const Value&) { missing("dacpFetchTVShowEpisodesForSeason"); }
    virtual void dacpATVResetNavigationState(CommandParser&) { missing("dacpATVResetNavigationState"); }
    virtual void dacpATVPlayItem(CommandParser&, const Value&) { missing("dacpATVPlayItem"); }

protected:
    // Logs "no media library: <request>" (level 2, "dvc").
    static void missing(const char* request);
};

// nullptr puts the stand-in back.
void installGuideMediaLibrary(std::shared_ptr<GuideMediaLibrary> library);
// The installed library, or the stand-in.
std::shared_ptr<GuideMediaLibrary> guideMediaLibrary();
