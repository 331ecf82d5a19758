#pragma once
// KodiFileBrowser: what the guide asks of a Kodi player's file system: a folder's listing (".."
// goes up a level, up from the top goes to the root of the player's path type), a file's details,
// and the device's saved browsing root ("filebrowserroot" of the home configuration).
//
//   KodiFileBrowser::fetchListForPath(parser, kodi, "/media/music/..");   // lists "/media/"
//   KodiFileBrowser::toggleCurrentBrowserRoot(parser, item);              // true: item is the root now
//
// The listings come back as feedback 32022 through the family's reply handling; nothing here waits.

#include <string>

#include "platform/Value.h"

class CommandParser;

class KodiFileBrowser {
public:
    // The device that Kodi requests go to: the activity's guide device when it is a Kodi player,
    // else the activity's device.
    static Dictionary xbmcDevice(const CommandParser& parser);

    // The listing of the device's saved root, or of "/".
    static void fetchList(CommandParser& parser, const Dictionary& device);
    // Nothing for an empty path; backslashes read as "/".
    static void fetchListForPath(CommandParser& parser, const Dictionary& device, std::string path);
    static void fetchFileDetailsForFile(CommandParser& parser, const Dictionary& device, const std::string& file);

    // The saved root is the activity's device's.
    static bool isCurrentBrowserRoot(const CommandParser& parser, const Dictionary& item);
    static bool toggleCurrentBrowserRoot(CommandParser& parser, const Dictionary& item);
    static void removeCurrentBrowserRoot(CommandParser& parser);
};
