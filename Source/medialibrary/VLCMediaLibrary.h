#pragma once
// VLCMediaLibrary: what the guide asks of a VLC player, and the replies only the media library
// reads. A VLC activity has two device records: the primary one speaks VLC's remote-control text
// interface, the activity's shadow device its HTTP interface; the HTTP commands (".HTTP ...") are
// looked up in the primary device's code set and sent raw on the shadow device's connection.
//
//   VLCMediaLibrary::install();                                    // at start-up
//   VLCMediaLibrary::fetchPlaylists(parser);                       // feedback 32026 follows
//   VLCMediaLibrary::fetchFileBrowserListForURI(parser, "file:///music/..", device);   // lists file:///
//   VLCMediaLibrary::toggleCurrentBrowserRoot(parser, item);       // true: the item's uri is the root now
//
// Browse listings come back as feedback 32022 (browser items with "type", "path", "name", "uri",
// "displayName", and for files "size" and "extension"). A listing that comes back empty forgets
// the saved root and lists "file:///" once more; an empty "file:///" ends there. Remote-control
// replies are read once the interface's generation is known (".IS OLDRC STATUS", asked on the
// first reply): whether the player plays, then its chapter.
//
// Everything runs on the caller's thread (the guide's, or the delivering command controller's).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

class CommandParser;

class VLCMediaLibrary {
public:
    // Installs the reading of browse listings and remote-control replies (VLCLibraryReplies).
    static void install();

    static void fetchPlaylists(CommandParser& parser);
    static void playPlaylistItem(CommandParser& parser, const Dictionary& entry);
    static void clearPlaylist(CommandParser& parser);
    static void fetchFileBrowserListForDevice(CommandParser& parser, const Dictionary& device);
    static void fetchFileBrowserListForURI(CommandParser& parser, const std::string& uri, const Dictionary& device);
    static void playBrowserItemWithURI(CommandParser& parser, const std::string& uri);
    static void enqueueBrowserItemWithURI(CommandParser& parser, const std::string& uri);

    static bool isCurrentBrowserRoot(const CommandParser& parser, const Dictionary& item);
    static bool toggleCurrentBrowserRoot(CommandParser& parser, const Dictionary& item);
    static void removeCurrentBrowserRoot(CommandParser& parser);
    static bool isMediaLibraryRoot(const Dictionary& entry);

    // The entries of a remote-control table ("| name" lines; " *" marks the selected one).
    static std::map<std::string, bool> parseTableValues(const std::vector<std::string>& lines);
    // The URI a browse request carries for the given one; nothing when ".." cannot go up.
    static std::optional<std::string> normalisedBrowseURI(const std::string& uri);
};
