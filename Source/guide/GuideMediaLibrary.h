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
};

// nullptr puts the stand-in back.
void installGuideMediaLibrary(std::shared_ptr<GuideMediaLibrary> library);
// The installed library, or the stand-in.
std::shared_ptr<GuideMediaLibrary> guideMediaLibrary();
