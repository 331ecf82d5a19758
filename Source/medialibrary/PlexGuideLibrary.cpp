/*
 * Connects the guide's browsing interfaces to the concrete Plex and VLC libraries. A call arrives
 * on one of the two adapter objects with the parser it concerns, and is handed on to a
 * static-style library function with the same arguments. The adapters keep no state of their own,
 * so a result or a change of state goes through that parser. plexFetchPlaylistItems() is the one
 * that checks its input before forwarding.
 */
#include "medialibrary/PlexGuideLibrary.h"

#include "medialibrary/PlexMediaServerLibrary.h"
#include "medialibrary/VLCMediaLibrary.h"
#include "protocols/ProtocolFeedbackHelpers.h"

// One shared instance of each adapter can serve every parser, because the parser comes in with
// each call.
void PlexGuideLibrary::installIntoLowerLayers() {
    installPlexGuideMediaLibrary(std::make_shared<PlexGuideLibrary>());
    installVLCGuideMediaLibrary(std::make_shared<VLCGuideLibrary>());
}

void PlexGuideLibrary::plexFetchPlaylists(CommandParser& parser) { PlexMediaServerLibrary::fetchPlaylists(parser); }

void PlexGuideLibrary::plexFetchItems(CommandParser& parser, const std::string& key, const std::string& section) {
    PlexMediaServerLibrary::fetchItems(parser, key, section);
}

// The word "children" selects the kind of subitem for the general subitem fetch. The id is passed
// on as a Value, without the text check that playlist items get below.
void PlexGuideLibrary::plexFetchChildren(CommandParser& parser, const Value& id) { PlexMediaServerLibrary::fetchSubitems(parser, "children", id); }

void PlexGuideLibrary::plexFetchEpisodesForSeason(CommandParser& parser, const Value& seasonID, const Value& seasonNumber) {
    PlexMediaServerLibrary::fetchEpisodesForSeason(parser, seasonID, seasonNumber);
}

void PlexGuideLibrary::plexFetchSongsForAlbum(CommandParser& parser, const Value& albumID, const Value& index) {
    PlexMediaServerLibrary::fetchSongsForAlbum(parser, albumID, index);
}

void PlexGuideLibrary::plexFetchPlaylistItems(CommandParser& parser, const Value& playlist) {
    // The playlist has to carry its id as text under "stringId", the key under which
    // PlexMediaContainerReaders::playlists() stores the ratingKey. If it is missing or empty,
    // nothing is fetched and the caller gets no sign of it.
    const std::optional<std::string> id = textFromValue(playlist.objectForKey("stringId"));
    if (id && !id->empty()) PlexMediaServerLibrary::fetchPlaylistsSubitems(parser, "items", *id);
}

void PlexGuideLibrary::plexPlayItem(CommandParser& parser, const Dictionary& item, const std::string& sectionOrPlaylistID,
                                    const Dictionary& player) {
    PlexMediaServerLibrary::playItem(parser, item, sectionOrPlaylistID, player);
}

void VLCGuideLibrary::vlcFetchPlaylists(CommandParser& parser) { VLCMediaLibrary::fetchPlaylists(parser); }
void VLCGuideLibrary::vlcPlayPlaylistItem(CommandParser& parser, const Dictionary& entry) { VLCMediaLibrary::playPlaylistItem(parser, entry); }
void VLCGuideLibrary::vlcClearPlaylist(CommandParser& parser) { VLCMediaLibrary::clearPlaylist(parser); }
void VLCGuideLibrary::vlcFetchFileBrowserListForDevice(CommandParser& parser, const Dictionary& device) {
    VLCMediaLibrary::fetchFileBrowserListForDevice(parser, device);
}
void VLCGuideLibrary::vlcFetchFileBrowserListForURI(CommandParser& parser, const std::string& uri, const Dictionary& device) {
    VLCMediaLibrary::fetchFileBrowserListForURI(parser, uri, device);
}
void VLCGuideLibrary::vlcPlayBrowserItemWithURI(CommandParser& parser, const std::string& uri) { VLCMediaLibrary::playBrowserItemWithURI(parser, uri); }
void VLCGuideLibrary::vlcEnqueueBrowserItemWithURI(CommandParser& parser, const std::string& uri) {
    VLCMediaLibrary::enqueueBrowserItemWithURI(parser, uri);
}
bool VLCGuideLibrary::vlcIsCurrentBrowserRoot(const CommandParser& parser, const Dictionary& entry) {
    return VLCMediaLibrary::isCurrentBrowserRoot(parser, entry);
}
bool VLCGuideLibrary::vlcToggleCurrentBrowserRoot(CommandParser& parser, const Dictionary& entry) {
    return VLCMediaLibrary::toggleCurrentBrowserRoot(parser, entry);
}
