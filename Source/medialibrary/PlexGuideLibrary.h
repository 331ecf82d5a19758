/*
 * Declares two stateless adapters, one for Plex and one for VLC, each overriding a guide-side
 * interface. The guide calls through the base classes, so the dependency runs from these classes
 * to the guide's header and not the other way. Everything a call needs comes in as arguments.
 */
#pragma once
// PlexGuideLibrary and VLCGuideLibrary: the Plex and VLC libraries as the guide's browsing asks for
// them (guide/PlexGuideMediaLibrary.h), answered by PlexMediaServerLibrary and VLCMediaLibrary over
// the activity's parser. Installed at start-up:
//
//   PlexGuideLibrary::installIntoLowerLayers();   // also installs the VLC one

#include "guide/PlexGuideMediaLibrary.h"

class PlexGuideLibrary final : public PlexGuideMediaLibrary {
public:
    // Static, so start-up code can call it before any adapter object exists.
    static void installIntoLowerLayers();

    void plexFetchPlaylists(CommandParser& parser) override;
    void plexFetchItems(CommandParser& parser, const std::string& key, const std::string& section) override;
    void plexFetchChildren(CommandParser& parser, const Value& id) override;
    void plexFetchEpisodesForSeason(CommandParser& parser, const Value& seasonID, const Value& seasonNumber) override;
    void plexFetchSongsForAlbum(CommandParser& parser, const Value& albumID, const Value& index) override;
    void plexFetchPlaylistItems(CommandParser& parser, const Value& playlist) override;
    void plexPlayItem(CommandParser& parser, const Dictionary& item, const std::string& sectionOrPlaylistID, const Dictionary& player) override;
};

class VLCGuideLibrary final : public VLCGuideMediaLibrary {
public:
    void vlcFetchPlaylists(CommandParser& parser) override;
    void vlcPlayPlaylistItem(CommandParser& parser, const Dictionary& entry) override;
    void vlcClearPlaylist(CommandParser& parser) override;
    void vlcFetchFileBrowserListForDevice(CommandParser& parser, const Dictionary& device) override;
    void vlcFetchFileBrowserListForURI(CommandParser& parser, const std::string& uri, const Dictionary& device) override;
    void vlcPlayBrowserItemWithURI(CommandParser& parser, const std::string& uri) override;
    void vlcEnqueueBrowserItemWithURI(CommandParser& parser, const std::string& uri) override;
    // The parser is const here because this is a plain question; toggling below takes a mutable
    // one and also answers with a bool.
    bool vlcIsCurrentBrowserRoot(const CommandParser& parser, const Dictionary& entry) override;
    bool vlcToggleCurrentBrowserRoot(CommandParser& parser, const Dictionary& entry) override;
};
