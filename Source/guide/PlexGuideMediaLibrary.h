#pragma once
// PlexGuideMediaLibrary and VLCGuideMediaLibrary: the requests the guide's Plex and VLC browsing
// sends. The media libraries (Source/medialibrary, above the guide) implement them and install one
// object of each at start-up; a request goes out through the activity's feedback parser and its
// reply comes back later as feedback through the guide's intake (32001 ... 32026).
//
//   installPlexGuideMediaLibrary(std::make_shared<PlexGuideLibrary>());   // once, at start-up
//   plexGuideMediaLibrary()->plexFetchItems(parser, "unwatched", "1");    // movies (32009)
//
// Until one is installed a stand-in answers: it sends nothing, logs "no media library: <request>"
// (level 2, "dvc") and reports nothing, so no guide shows a list no library gave.
//
// Threads: installed before activity controllers run; callers take the current object under a
// short lock and call it without the lock.

#include <memory>
#include <string>

#include "platform/Value.h"

class CommandParser;

class PlexGuideMediaLibrary {
public:
    virtual ~PlexGuideMediaLibrary() = default;

    // Library sections, then playlists (both 32026).
    virtual void plexFetchPlaylists(CommandParser& parser) = 0;
    // Items of a section by key ("all", "unwatched", "genre/12" ...); nothing for an empty key or section.
    virtual void plexFetchItems(CommandParser& parser, const std::string& key, const std::string& section) = 0;
    // "children" of a show or an artist (seasons 32014, albums 32001).
    virtual void plexFetchChildren(CommandParser& parser, const Value& id) = 0;
    // Nothing when the season number or the album index is missing.
    virtual void plexFetchEpisodesForSeason(CommandParser& parser, const Value& seasonID, const Value& seasonNumber) = 0;
    virtual void plexFetchSongsForAlbum(CommandParser& parser, const Value& albumID, const Value& index) = 0;
    // The items of a playlist record (tracks 32022).
    virtual void plexFetchPlaylistItems(CommandParser& parser, const Value& playlist) = 0;
    // Plays the item on the player; an item without "playOffset" plays from its start.
    virtual void plexPlayItem(CommandParser& parser, const Dictionary& item, const std::string& sectionOrPlaylistID,
                              const Dictionary& player) = 0;
};

class VLCGuideMediaLibrary {
public:
    virtual ~VLCGuideMediaLibrary() = default;

    virtual void vlcFetchPlaylists(CommandParser& parser) = 0;                                         // 32026
    virtual void vlcPlayPlaylistItem(CommandParser& parser, const Dictionary& entry) = 0;
    virtual void vlcClearPlaylist(CommandParser& parser) = 0;
    virtual void vlcFetchFileBrowserListForDevice(CommandParser& parser, const Dictionary& device) = 0;  // 32022
    virtual void vlcFetchFileBrowserListForURI(CommandParser& parser, const std::string& uri, const Dictionary& device) = 0;
    virtual void vlcPlayBrowserItemWithURI(CommandParser& parser, const std::string& uri) = 0;
    virtual void vlcEnqueueBrowserItemWithURI(CommandParser& parser, const std::string& uri) = 0;
    virtual bool vlcIsCurrentBrowserRoot(const CommandParser& parser, const Dictionary& entry) = 0;
    // True when the entry became the root, false when the root was cleared.
    virtual bool vlcToggleCurrentBrowserRoot(CommandParser& parser, const Dictionary& entry) = 0;
};

// nullptr puts the stand-in back.
void installPlexGuideMediaLibrary(std::shared_ptr<PlexGuideMediaLibrary> library);
std::shared_ptr<PlexGuideMediaLibrary> plexGuideMediaLibrary();
void installVLCGuideMediaLibrary(std::shared_ptr<VLCGuideMediaLibrary> library);
std::shared_ptr<VLCGuideMediaLibrary> vlcGuideMediaLibrary();
