#pragma once
// TovrinConfigStore: the homes this machine keeps besides the loaded one, below the application
// group directory:
//   Configs/Local.json                the manifest: {"configs": [UUIDs of the local homes],
//                                     "cachedConfigs": [UUIDs of cloud homes cached here], ...}
//   Configs/<UUID>/Tovrin.plist       the home's configuration        ("config" of a package)
//   Configs/<UUID>/TovrinChannels.plist, TovrinCodes.plist             ("channels", "codes")
//   Configs/<UUID>/images/            the home's image files
//   Configs/<UUID>/TovrinLocalPrefs.plist   {"local": standard user defaults, "group": group settings}
// Cloud homes loaded here are cached in the same folder and marked so in the manifest; a logout
// removes the marked folders only (a local home, a folder of unknown origin, or everything when the
// manifest is missing or unusable, stays). Identifiers are compared as UUIDs (letter case aside).
//
//   if (auto error = TovrinConfigStore::saveCurrentConfig()) ...          before switching away
//   auto package = TovrinConfigStore::localConfigDictionaryForConfigUUID(uuid);
//   TovrinConfigStore::saveConfigWithUUID(uuid, package, imagePaths);     a home from the cloud
//
// A home's identifier names a folder, so only a canonical UUID (8-4-4-4-12 hexadecimal digits) is
// accepted; anything else is refused with error 1 before the disk is touched. Image names are plain
// file names. Every write that fails is reported as an error (the first one), after the other
// parts were still written, so that a switch never goes on over a home it could not keep.
//
// Threads: none of it takes a lock; callers keep one switch or save at a time (TovrinConfigHomes).
// It touches the disk: never call it from a loop that serves button presses.

#include <optional>
#include <string>
#include <vector>

#include "config/TovrinConfigMetadata.h"
#include "platform/Error.h"
#include "platform/Value.h"

class TovrinConfigStore {
public:
    // --- Paths ---
    static std::string configsDirectory();
    // Nothing unless the identifier is a canonical UUID.
    static std::optional<std::string> configDirectoryForConfigUUID(const std::string& configUUID);
    static std::string localConfigsManifestPath();
    static std::optional<Error> ensureConfigDirectory(const std::string& path);

    // --- The loaded home ---
    static std::optional<Error> saveCurrentConfig();
    static std::optional<Error> saveCurrentConfigPrefs();
    static Dictionary currentConfigLocalPrefs();
    static Dictionary currentConfigGroupPrefs();
    static void clearCurrentConfigPrefs();
    static std::optional<Error> restorePrefsForConfigUUID(const std::string& configUUID);
    // Copies the stored images into the settings directory's "images" (copied, not moved, so that
    // a switch that fails later still finds the stored home whole).
    static std::optional<Error> moveImagesForConfigUUID(const std::string& configUUID);

    // --- Stored homes ---
    static std::optional<Error> saveConfig(const TovrinConfigMetadata& config, const Dictionary& configDict);
    static std::optional<Error> saveConfig(const TovrinConfigMetadata& config, const Dictionary& configDictionary,
                                           const std::vector<std::string>& images);
    static std::optional<Error> saveConfigWithUUID(const std::string& configUUID, const Dictionary& configDictionary,
                                                   const std::vector<std::string>& images);
    // A restored home's directory, copied as it is (its three files and its images).
    static std::optional<Error> saveConfigWithUUID(const std::string& configUUID, const std::string& atPath);
    // Makes `destination` mirror `source` (absent source: the destination goes).
    static bool copyItemAtPath(const std::string& source, const std::string& toPrunedPath, Error* error);
    // {"config", "channels", "codes"} for the files that exist; nothing when one cannot be parsed.
    static std::optional<Dictionary> localConfigDictionaryForConfigUUID(const std::string& configUUID);

    // --- The manifest ---
    // Empty when there is none; nothing when it cannot be parsed.
    static std::optional<MutableDictionary> localConfigsManifest();
    static std::optional<Error> writeLocalConfigManifest(const Dictionary& manifest);
    // Lists a local home (and takes away a mark of a cached cloud home it may have had).
    static std::optional<Error> updateLocalConfigManifestWithConfigUUID(const std::string& configUUID);
    // Local homes the cloud lists become cached cloud homes.
    static std::optional<Error> updateLocalConfigManifestWithRemoteConfigs(const std::vector<TovrinConfigMetadata>& remoteConfigs);
    // Marks a stored home as a cached cloud home, unless it is listed as a local one.
    static std::optional<Error> markCachedCloudConfig(const std::string& configUUID);
    static std::optional<Error> deleteLocalConfigWithConfigUUID(const std::string& configUUID);
    // At logout: removes the folders marked as cached cloud homes.
    static void clearSharedConfigCache();
    // Appends the local homes and, when missing, the loaded home.
    static void addLocalConfigsToArray(std::vector<TovrinConfigMetadata>& configs);
};
