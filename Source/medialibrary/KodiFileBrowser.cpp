/*
 * Turns the guide's folder requests into Kodi requests and keeps the saved browsing root of the
 * activity's device. A requested path is brought to forward slashes first, and only then is a
 * trailing ".." resolved to the folder above. The root methods share one helper, which writes the
 * configuration under the device's uuid and then refreshes the activity; the root check reads
 * parser.device(), so it depends on that refresh.
 */
#include "medialibrary/KodiFileBrowser.h"

#include <algorithm>

#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "configsync/TovrinGranule.h"
#include "feedback/CommandParser.h"
#include "protocols/KodiRequests.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// The root of the player's path type; going there forgets the drives found so far.
std::string kodiBrowserRoot(const Dictionary& device) {
    DeviceStatus& status = DeviceStatus::shared();
    status.setStatusObjectForDevice(Value(), Value(device), "serverDriveList");
    // 2 is what KodiMediaLibraryReaders::serverFileType returns for drive-letter or backslash
    // paths. Any other status, or none yet, gives "/".
    return status.statusObjectForDevice(Value(device), "serverFileType").asInteger() == 2 ? "C:" : "/";
}

// The folder above a path that ends in "..".
std::string kodiParentFolder(const std::string& path, const Dictionary& device) {
    // Two cuts: "/media/music/.." becomes "/media/music", then "/media/" with its slash kept.
    // "C:/.." becomes "C:", which has no slash left, so the root is used.
    const auto cut = path.rfind('/');
    if (cut == std::string::npos) return kodiBrowserRoot(device);
    const std::string above = path.substr(0, cut);
    const auto keep = above.rfind('/');
    if (keep == std::string::npos) return kodiBrowserRoot(device);
    return above.substr(0, keep + 1);
}

// A nil root clears the saved one. Without a uuid there is no configuration entry to address, so
// nothing is written or refreshed.
void setBrowserRoot(CommandParser& parser, const Value& root) {
    const std::string uuid = parser.device().objectForKey("uuid").asString().value_or("");
    if (uuid.empty()) return;
    TovrinGranule::updateDeviceUUID(uuid, root, "filebrowserroot");
    refreshActivityDevice(parser, uuid);
}

}  // namespace

Dictionary KodiFileBrowser::xbmcDevice(const CommandParser& parser) {
    const Value guide = parser.guideDevice();
    if (guide.objectForKey("codesetuuid").asString() == kCodeSetXBMC) return *guide.asDictionary();
    return parser.device().asDictionary().value_or(Dictionary::make());
}

void KodiFileBrowser::fetchList(CommandParser& parser, const Dictionary& device) { xbmcFetchFileBrowserList(parser, device); }

void KodiFileBrowser::fetchListForPath(CommandParser& parser, const Dictionary& device, std::string path) {
    if (path.empty()) return;
    // This must come before the ".." step, which searches for "/" only: "C:\Films\.." turns into
    // "C:/Films/.." and lists "C:/".
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.ends_with("..")) path = kodiParentFolder(path, device);
    xbmcFetchFileBrowserListForPath(parser, device, path);
}

void KodiFileBrowser::fetchFileDetailsForFile(CommandParser& parser, const Dictionary& device, const std::string& file) {
    if (file.empty()) return;
    sendKodiRequest(parser, device, ".BROWSER FILE STATUS", Dictionary::make({{"param", file}, {"param2", "files"}}));
}

bool KodiFileBrowser::isCurrentBrowserRoot(const CommandParser& parser, const Dictionary& item) {
    const std::optional<std::string> path = item.stringForKey("path");
    return path && parser.device().objectForKey("filebrowserroot").asString() == path;
}

bool KodiFileBrowser::toggleCurrentBrowserRoot(CommandParser& parser, const Dictionary& item) {
    const std::optional<std::string> path = item.stringForKey("path");
    // Toggling the present root, or an item without a path, clears whatever root is saved and
    // returns false.
    const bool becomesRoot = !isCurrentBrowserRoot(parser, item) && path;
    setBrowserRoot(parser, becomesRoot ? Value(*path) : Value());
    return becomesRoot;
}

void KodiFileBrowser::removeCurrentBrowserRoot(CommandParser& parser) { setBrowserRoot(parser, Value()); }
