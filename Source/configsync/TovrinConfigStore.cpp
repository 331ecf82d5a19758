/*
 * Keeps homes on disk, one folder per UUID, next to a JSON manifest with two lists: local homes
 * and folders that are only cached cloud copies. The loaded home flows out through a package
 * dictionary, image paths and a preferences plist, and stored preferences and images flow back
 * into the running app. Nothing is held in memory between calls: the manifest is read, changed and
 * written back within a single method. What a clear may delete depends on those two lists, so an
 * unreadable manifest stops a change instead of being replaced by an empty one.
 */
#include "configsync/TovrinConfigStore.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigManager.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinConfigHomes.h"
#include "configsync/TovrinConfigHomesHost.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UUIDSyntax.h"
#include "platform/AtomicFile.h"
#include "platform/JSONSerialization.h"
#include "platform/PropertyListSerialization.h"
#include "platform/UserDefaults.h"

namespace fs = std::filesystem;

// The operation and format must be string literals, because they are joined to the prefix by
// adjacent-literal concatenation. __VA_OPT__ drops the comma when a message has no arguments.
#define ConfigStoreLog(level, operation, format, ...) \
    TovrinLogMessage(level, TovrinLogContextCloud, "TovrinCloud: " operation " | " format __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kConfigStoreManifestName = "Local.json";
// Homes under this key are protected: clearSharedConfigCache keeps their folders even when they
// are also marked as cached.
constexpr const char* kConfigStoreLocalKey = "configs";
// Folders under this key hold copies of cloud homes, and only these can be deleted by
// clearSharedConfigCache. Adding a home to the local list takes its mark away, and a home on the
// local list is not marked.
constexpr const char* kConfigStoreCachedKey = "cachedConfigs";
constexpr const char* kConfigStoreConfigFile = "Tovrin.plist";
constexpr const char* kConfigStoreChannelsFile = "TovrinChannels.plist";
constexpr const char* kConfigStoreCodesFile = "TovrinCodes.plist";
constexpr const char* kConfigStorePrefsFile = "TovrinLocalPrefs.plist";
constexpr const char* kConfigStoreImagesFolder = "images";
// Read and write for the owner only; used for the plists written here and for the manifest.
constexpr unsigned kConfigStoreFileMode = 0600;

// The per-home preferences, in the order they are kept.
constexpr const char* kConfigStoreLocalPrefKeys[] = {"lcsid", "lchs", "guidePositions", "beaconroom", "detectRoomBeacon",
                                                     "beaconThreshold"};
// These live in the group settings and are read and written through TovrinConfiguration, while the
// keys above live in UserDefaults. That is why the two sets are stored apart in the preferences
// file.
constexpr const char* kConfigStoreGroupPrefKeys[] = {"cat", TovrinSettingLastRoom};
// What a clear removes: the sync markers and the hub token stay with the installation.
constexpr const char* kConfigStoreClearedLocalPrefKeys[] = {"guidePositions", "beaconroom", "detectRoomBeacon", "beaconThreshold"};

// The three parts of a package and their files, in the order they are written and read.
struct ConfigStorePart {
    // Key of the part in the package dictionary, used both when saving and when loading.
    const char* key;
    const char* file;
    // Logged when the part is absent from the package as well as when writing it fails.
    const char* failure;
};
// saveConfigWithUUID and localConfigDictionaryForConfigUUID both walk this table, so what one
// writes the other finds. The file pointers are the constants above, which lets those loops tell
// the parts apart by comparing pointers instead of text.
constexpr ConfigStorePart kConfigStoreParts[] = {
    {"config", kConfigStoreConfigFile, "Failed to write config"},
    {"channels", kConfigStoreChannelsFile, "Failed to write channels"},
    {"codes", kConfigStoreCodesFile, "Failed to write codes"},
};

// For failures that have no system error code, such as a plist of the wrong type. The path travels
// in the user info.
Error configStoreFileError(std::int64_t code, const std::string& description, const std::string& path) {
    return Error("NSCocoaErrorDomain", code, description, Dictionary::make({{"NSFilePathErrorKey", path}}));
}

// Keeps the system's number and text, so a caller can still tell a full disk from a missing
// permission.
Error configStorePosixError(const std::error_code& code, const std::string& path) {
    return Error("NSPOSIXErrorDomain", code.value(), code.message(), Dictionary::make({{"NSFilePathErrorKey", path}}));
}

// A plain file name: no folder, not "." or "..", nothing hidden that could be the store's own.
bool configStoreIsPlainImageName(const std::string& name) {
    // The name is appended to the images folder, so "..", for example, would point at the home's
    // folder itself. A path ending in a slash has an empty file name and is refused too. An
    // embedded NUL would cut the path short once it reaches the system call.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Returns nothing on success. The plist is serialized before the file is touched, so content that
// cannot be serialized leaves the old file as it was.
std::optional<Error> configStoreWritePlist(const std::string& path, const Value& plist) {
    Error error;
    const std::optional<Bytes> data = PropertyListSerialization::dataWithPropertyList(plist, PropertyListFormat::XML, &error);
    if (!data) return error;
    if (!AtomicFile::write(path, *data, kConfigStoreFileMode, &error)) return error;
    return std::nullopt;
}

// The parsed file with mutable containers and leaves; nothing (and why) when it cannot be read.
Value configStoreReadPlist(const std::string& path, Error* error) {
    const std::optional<Bytes> data = AtomicFile::read(path, error);
    // An empty Value tests false, which is how callers tell a failed read from parsed content. The
    // content may be of another plist type than a dictionary, so callers that need one check for
    // it.
    if (!data) return Value();
    return PropertyListSerialization::propertyListWithData(*data, PropertyListMutability::MutableContainersAndLeaves, nullptr, error);
}

// Follows symbolic links, and answers false when the path cannot be examined.
bool configStoreIsDirectory(const std::string& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

// Looks at the entry itself without following a symbolic link, so a dangling link counts as
// existing and copyItemAtPath removes it before copying.
bool configStoreExists(const std::string& path) {
    std::error_code ignored;
    return fs::exists(fs::symlink_status(path, ignored));
}

// Nothing when the loaded data has no "home" text; callers treat that as no home to save.
std::optional<std::string> configStoreLoadedUUID() { return TovrinConfiguration::shared().tovrinData().stringForKey("home"); }

// The homes a manifest lists under `key`, as the texts it lists.
std::vector<std::string> configStoreManifestConfigs(const Dictionary& manifest, const char* key = kConfigStoreLocalKey) {
    // A missing key or a value that is not an array gives an empty list, and entries that are not
    // strings are skipped. A caller that must tell "empty" from "unreadable" has to look at the
    // raw value, as clearSharedConfigCache does.
    std::vector<std::string> configs;
    if (const std::optional<Array> listed = manifest.objectForKey(key).asArray()) {
        for (const Value& entry : *listed) {
            if (std::optional<std::string> uuid = entry.asString()) configs.push_back(*uuid);
        }
    }
    return configs;
}

bool configStoreListsUUID(const std::vector<std::string>& listed, const std::string& uuid) {
    // Compares through isSameConfigUUID rather than by text, so this answer can differ from the
    // std::find lookups used elsewhere on the same lists.
    return std::any_of(listed.begin(), listed.end(), [&](const std::string& entry) { return TovrinConfigHomes::isSameConfigUUID(entry, uuid); });
}

MutableArray configStoreArray(const std::vector<std::string>& uuids) {
    MutableArray array = MutableArray::make();
    for (const std::string& uuid : uuids) array.addObject(uuid);
    return array;
}

// The marks without `uuid`; true when one was taken away.
bool configStoreUnmarkCached(MutableDictionary& manifest, const std::string& uuid) {
    // Changes only the dictionary in memory; the caller has to write the manifest when this
    // returns true. With marks [A, B, A] and uuid A, the list becomes [B]. With marks [B], the
    // manifest is left untouched and the result is false.
    std::vector<std::string> cached = configStoreManifestConfigs(manifest, kConfigStoreCachedKey);
    // remove_if only moves the kept entries to the front; the leftover tail is cut off by the
    // erase below. An unchanged end means nothing matched.
    const auto end = std::remove_if(cached.begin(), cached.end(), [&](const std::string& entry) { return TovrinConfigHomes::isSameConfigUUID(entry, uuid); });
    if (end == cached.end()) return false;
    cached.erase(end, cached.end());
    manifest.setObject(configStoreArray(cached), kConfigStoreCachedKey);
    return true;
}

}  // namespace

// --- Paths ------------------------------------------------------------------------------------

std::string TovrinConfigStore::configsDirectory() {
    // Lies in the application group directory, while the images in use lie under the settings
    // directory. saveCurrentConfig and moveImagesForConfigUUID carry files between the two.
    return (fs::path(TovrinApplication::shared().applicationGroupDirectory()) / "Configs").string();
}

std::optional<std::string> TovrinConfigStore::configDirectoryForConfigUUID(const std::string& configUUID) {
    // The text becomes a folder name, so whatever isPlainUUID refuses yields no path at all.
    // Methods that touch a home's folder get it here and turn an empty result into a bad-parameter
    // error or an empty answer.
    if (!isPlainUUID(configUUID)) return std::nullopt;
    return (fs::path(configsDirectory()) / configUUID).string();
}

// The manifest sits among the home folders. Its name is not a UUID, so the scan in
// clearSharedConfigCache passes over it.
std::string TovrinConfigStore::localConfigsManifestPath() { return (fs::path(configsDirectory()) / kConfigStoreManifestName).string(); }

// Creates missing parents too, and succeeds at once when the directory exists, so it can be called
// before each write.
std::optional<Error> TovrinConfigStore::ensureConfigDirectory(const std::string& path) {
    if (configStoreIsDirectory(path)) return std::nullopt;
    std::error_code code;
    fs::create_directories(path, code);
    // The second look does not rely on the error code alone: if the path still is not a directory,
    // the call fails with not_a_directory even when creation reported nothing.
    if (code || !configStoreIsDirectory(path)) {
        const Error error = configStorePosixError(code ? code : std::make_error_code(std::errc::not_a_directory), path);
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: ensureConfigDirectory | Failed to create config directory at %@: %@", path, error);
        return error;
    }
    return std::nullopt;
}

// --- The loaded home --------------------------------------------------------------------------

std::optional<Error> TovrinConfigStore::saveCurrentConfig() {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const std::optional<std::string> uuid = configStoreLoadedUUID();
    ConfigStoreLog(TovrinLogLevelDebug, "saveCurrentConfig", "Saving current config %@ - %@ to disk", configuration.homeName(), uuid);
    if (!uuid) return TovrinConfigHomes::badParamError(Value("home"));
    // The package is requested without images; they are handed over separately below as paths to
    // the files in the settings directory.
    const std::optional<Dictionary> package = TovrinConfigHomesHost::current().configurationDictionaryWithImages(false);
    if (!package) return TovrinConfigHomes::unableToLoadConfigError(Value(*uuid));

    std::vector<std::string> images;
    const fs::path imagesFolder = fs::path(TovrinApplication::shared().settingsDirectory()) / kConfigStoreImagesFolder;
    std::error_code code;
    // The non-throwing forms are used for opening and advancing, so an error ends the loop and is
    // judged after it.
    for (fs::directory_iterator entry(imagesFolder, code), end; !code && entry != end; entry.increment(code)) {
        ConfigStoreLog(TovrinLogLevelDebug, "saveCurrentConfig", "Adding config image %@", entry->path().string());
        images.push_back(entry->path().string());
    }
    // A missing images folder just means a home without images. Any other listing error stops the
    // save, since the collected list could be incomplete.
    if (code && code != std::errc::no_such_file_or_directory) return configStorePosixError(code, imagesFolder.string());

    // Preferences are written only after the package and images were stored without error.
    if (std::optional<Error> error = saveConfigWithUUID(*uuid, *package, images)) return error;
    return saveCurrentConfigPrefs();
}

// Keys without a value are left out instead of being stored as empty. A restore therefore sets
// only what existed at the time of the save.
Dictionary TovrinConfigStore::currentConfigLocalPrefs() {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    MutableDictionary prefs = MutableDictionary::make();
    for (const char* key : kConfigStoreLocalPrefKeys) {
        if (const Value value = defaults.objectForKey(key)) prefs.setObject(value, key);
    }
    return prefs.copy();
}

Dictionary TovrinConfigStore::currentConfigGroupPrefs() {
    MutableDictionary prefs = MutableDictionary::make();
    for (const char* key : kConfigStoreGroupPrefKeys) {
        // settingForKey is the reading side; restorePrefsForConfigUUID puts the values back with
        // setGroupSetting.
        if (const Value value = TovrinConfiguration::settingForKey(key)) prefs.setObject(value, key);
    }
    return prefs.copy();
}

// Can be called without saving the package, because it creates the home's folder itself. The file
// is replaced as a whole, so keys that no longer have a value vanish from it.
std::optional<Error> TovrinConfigStore::saveCurrentConfigPrefs() {
    ConfigStoreLog(TovrinLogLevelDebug, "saveCurrentConfigPrefs", "Saving current config prefs");
    const std::optional<std::string> uuid = configStoreLoadedUUID();
    // No loaded home and a loaded home whose UUID is refused both end up as an empty folder, and
    // both are reported as a bad "home".
    const std::optional<std::string> folder = uuid ? configDirectoryForConfigUUID(*uuid) : std::nullopt;
    if (!folder) return TovrinConfigHomes::badParamError(Value("home"));
    if (std::optional<Error> error = ensureConfigDirectory(*folder)) return error;
    const std::string path = (fs::path(*folder) / kConfigStorePrefsFile).string();
    ConfigStoreLog(TovrinLogLevelDebug, "saveCurrentConfigPrefs", "Writing current config prefs to %@", path);
    // Two nested dictionaries keep the stores apart: "local" goes back to UserDefaults, "group" to
    // the group settings.
    const Dictionary prefs = Dictionary::make({{"local", currentConfigLocalPrefs()}, {"group", currentConfigGroupPrefs()}});
    if (std::optional<Error> error = configStoreWritePlist(path, prefs)) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: saveCurrentConfigPrefs | Error writing current config prefs");
        return error;
    }
    return std::nullopt;
}

// Restoring sets keys but removes none, so values of the previous home would remain wherever the
// next home's file has no entry. This clears the room, guide and beacon values; the group key
// "cat" is left alone.
void TovrinConfigStore::clearCurrentConfigPrefs() {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    for (const char* key : kConfigStoreClearedLocalPrefKeys) defaults.removeObjectForKey(key);
    defaults.synchronize();
    TovrinConfiguration::removeSettingForKey(TovrinSettingLastRoom);
}

// Writes each key found in the file, not just those in the key lists above, so a file holding
// other keys restores them as well. Values already set under keys absent from the file stay.
std::optional<Error> TovrinConfigStore::restorePrefsForConfigUUID(const std::string& configUUID) {
    const std::optional<std::string> folder = configDirectoryForConfigUUID(configUUID);
    if (!folder) return TovrinConfigHomes::badParamError(Value(configUUID));
    const std::string path = (fs::path(*folder) / kConfigStorePrefsFile).string();
    std::error_code code;
    const std::uintmax_t size = fs::file_size(path, code);
    ConfigStoreLog(TovrinLogLevelDebug, "restorePrefsForConfigUUID", "Loading prefs from %@ %@", path,
                   code ? code.message() : "(" + std::to_string(size) + " bytes)");
    // A home whose preferences were never saved is not a failure; there is simply nothing to
    // restore. Other errors from file_size fall through to the read below, which reports its own
    // error.
    if (code == std::errc::no_such_file_or_directory) return std::nullopt;
    Error error;
    const Value prefs = configStoreReadPlist(path, &error);
    if (!prefs.isDictionary()) {
        // Two cases meet here. When reading or parsing failed, the error is already filled in.
        // When parsing worked but gave, say, an array, there is no error yet, so one is made.
        if (prefs) error = configStoreFileError(PropertyListSerialization::kReadCorruptError, "Not a dictionary", path);
        ConfigStoreLog(TovrinLogLevelError, "restorePrefsForConfigUUID", "Failed to parse config prefs data at %@: %@", path, error);
        return error;
    }
    // The two sections are independent: a missing one, or one that is not a dictionary, is skipped
    // and the other is still restored.
    if (const std::optional<Dictionary> local = prefs.objectForKey("local").asDictionary()) {
        ConfigStoreLog(TovrinLogLevelDebug, "restorePrefsForConfigUUID", "Restoring local prefs: %@", *local);
        UserDefaults& defaults = UserDefaults::standardUserDefaults();
        for (const auto& [key, value] : *local) defaults.setObject(value, key);
        defaults.synchronize();
    }
    if (const std::optional<Dictionary> group = prefs.objectForKey("group").asDictionary()) {
        ConfigStoreLog(TovrinLogLevelDebug, "restorePrefsForConfigUUID", "Restoring group prefs: %@", *group);
        for (const auto& [key, value] : *group) TovrinConfiguration::setGroupSetting(value, key);
    }
    return std::nullopt;
}

// Copies a stored home's images into the settings directory, where the running app's images are.
// The stored files stay in place, and images already there under other names are not removed.
std::optional<Error> TovrinConfigStore::moveImagesForConfigUUID(const std::string& configUUID) {
    const std::optional<std::string> folder = configDirectoryForConfigUUID(configUUID);
    if (!folder) return TovrinConfigHomes::badParamError(Value(configUUID));
    const fs::path stored = fs::path(*folder) / kConfigStoreImagesFolder;
    // A home stored without images has no such folder, which counts as success.
    if (!configStoreIsDirectory(stored.string())) return std::nullopt;
    const fs::path settingsImages = fs::path(TovrinApplication::shared().settingsDirectory()) / kConfigStoreImagesFolder;
    if (std::optional<Error> error = ensureConfigDirectory(settingsImages.string())) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: moveImagesForConfigUUID | Failed to create image directory for config %@: %@", configUUID, *error);
        return error;
    }
    std::error_code code;
    // Opened before the loop so that a folder that cannot be listed is reported as an error
    // instead of looking like an empty one.
    fs::directory_iterator entry(stored, code);
    if (code) {
        const Error error = configStorePosixError(code, stored.string());
        ConfigStoreLog(TovrinLogLevelError, "moveImagesForConfigUUID", "Failed to list source images for config %@: %@", configUUID, error);
        return error;
    }
    // One image that fails does not hold back the rest. Each failure is logged, and the first one
    // is returned at the end.
    std::optional<Error> firstError;
    for (const fs::directory_iterator end; entry != end; entry.increment(code)) {
        const fs::path target = settingsImages / entry->path().filename();
        std::error_code copyCode;
        // Overwriting lets an image of the same name from the previous home be replaced.
        fs::copy_file(entry->path(), target, fs::copy_options::overwrite_existing, copyCode);
        if (copyCode) {
            const Error error = configStorePosixError(copyCode, target.string());
            TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: moveImagesForConfigUUID | Failed to move image %@ to %@: %@", entry->path().string(), target.string(), error);
            if (!firstError) firstError = error;
        }
        if (code) break;
    }
    return firstError;
}

// --- Stored homes -----------------------------------------------------------------------------

std::optional<Error> TovrinConfigStore::saveConfig(const TovrinConfigMetadata& config, const Dictionary& configDict) {
    return saveConfig(config, configDict, {});
}

std::optional<Error> TovrinConfigStore::saveConfig(const TovrinConfigMetadata& config, const Dictionary& configDictionary,
                                                   const std::vector<std::string>& images) {
    ConfigStoreLog(TovrinLogLevelDebug, "saveConfig", "Saving config %@ to disk", config.configUUID());
    // Metadata may come without a UUID, and without one there is no folder to save into.
    if (!config.configUUID()) return TovrinConfigHomes::badParamError(Value("configUUID"));
    return saveConfigWithUUID(*config.configUUID(), configDictionary, images);
}

// Merges a package into the home's folder: parts that are present replace their file, images are
// added or overwritten, and everything else stays. This differs from the overload that takes a
// path, which makes the folder mirror its source.
std::optional<Error> TovrinConfigStore::saveConfigWithUUID(const std::string& configUUID, const Dictionary& configDictionary,
                                                           const std::vector<std::string>& images) {
    const std::optional<std::string> folder = configDirectoryForConfigUUID(configUUID);
    if (!folder) return TovrinConfigHomes::badParamError(Value(configUUID));
    const fs::path imagesFolder = fs::path(*folder) / kConfigStoreImagesFolder;
    std::optional<Error> failure = ensureConfigDirectory(*folder);
    // The images folder is created only when there is something to put in it. Both folders must be
    // ready before the first write, so a failure here leaves the stored files unchanged.
    if (!failure && !images.empty()) failure = ensureConfigDirectory(imagesFolder.string());
    if (failure) {
        ConfigStoreLog(TovrinLogLevelError, "saveConfigWithUUID", "Caught exception while saving config %@: %@", configUUID, *failure);
        return failure;
    }

    // From here on the save goes as far as it can. With an unwritable channels file, for instance,
    // codes and images are still written and the channels error is returned.
    std::optional<Error> firstError;
    for (const ConfigStorePart& part : kConfigStoreParts) {
        const std::string path = (fs::path(*folder) / part.file).string();
        if (part.file == kConfigStoreConfigFile) ConfigStoreLog(TovrinLogLevelDebug, "saveConfigWithUUID", "Writing config to %@", path);
        if (part.file == kConfigStoreChannelsFile) ConfigStoreLog(TovrinLogLevelDebug, "saveConfigWithUUID", "Writing channels to %@", path);
        if (part.file == kConfigStoreCodesFile) ConfigStoreLog(TovrinLogLevelDebug, "saveConfigWithUUID", "Writing codes to %@", path);
        const Value content = configDictionary.objectForKey(part.key);
        std::optional<Error> error;
        if (content) error = configStoreWritePlist(path, content);
        // An absent part keeps the file already there; one that cannot be written fails the save.
        if (!content || error) ConfigStoreLog(TovrinLogLevelError, "saveConfigWithUUID", "%@", part.failure);
        if (error && !firstError) firstError = error;
    }

    for (const std::string& image : images) {
        const std::string name = fs::path(image).filename().string();
        const fs::path target = imagesFolder / name;
        ConfigStoreLog(TovrinLogLevelDebug, "saveConfigWithUUID", "Writing image %@ to %@", image, target.string());
        std::error_code code;
        // Only the last path component is used, so images from different folders that share a file
        // name end up as one file, the later one winning.
        if (configStoreIsPlainImageName(name)) {
            fs::copy_file(image, target, fs::copy_options::overwrite_existing, code);
        } else {
            // A refused name takes the same route as a failed copy: it is logged, remembered as
            // the first error if none came before, and the next image follows.
            code = std::make_error_code(std::errc::invalid_argument);
        }
        if (code) {
            const Error error = configStorePosixError(code, image);
            TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: saveConfigWithUUID | Failed to copy image from %@ to %@: %@", image, target.string(), error);
            if (!firstError) firstError = error;
        }
    }
    return firstError;
}

// Makes the target match the source, including its absence. If the source has no
// TovrinCodes.plist, an old one at the target is removed and the result is true. The error pointer
// may be null.
bool TovrinConfigStore::copyItemAtPath(const std::string& source, const std::string& toPrunedPath, Error* error) {
    const bool sourceExists = configStoreExists(source);
    if (configStoreExists(toPrunedPath)) {
        std::error_code code;
        // The target has to go first because the copy below has no overwrite option and would fail
        // on an existing file.
        fs::remove_all(toPrunedPath, code);
        if (code) {
            if (error) *error = configStorePosixError(code, toPrunedPath);
            return false;
        }
    }
    if (!sourceExists) return true;
    std::error_code code;
    fs::copy(source, toPrunedPath, fs::copy_options::recursive, code);
    if (code) {
        if (error) *error = configStorePosixError(code, toPrunedPath);
        return false;
    }
    return true;
}

// Replaces a stored home with the contents of another folder. The three plists are mirrored one
// after the other, then the images folder is rebuilt. Unlike the dictionary overload, it stops at
// the first failure and returns that error.
std::optional<Error> TovrinConfigStore::saveConfigWithUUID(const std::string& configUUID, const std::string& atPath) {
    const std::optional<std::string> folder = configDirectoryForConfigUUID(configUUID);
    if (!folder) return TovrinConfigHomes::badParamError(Value(configUUID));
    // Logs and wraps the error in one step, so each exit below can be a single return.
    const auto fail = [&](const Error& error) {
        ConfigStoreLog(TovrinLogLevelError, "saveConfigWithUUID", "Caught exception while saving config at path %@: %@", atPath, error);
        return std::optional<Error>(error);
    };
    if (!configStoreExists(atPath)) return fail(configStoreFileError(4, "File not found", atPath));
    if (!configStoreIsDirectory(atPath)) return fail(configStoreFileError(259, "Expected directory", atPath));
    if (std::optional<Error> error = ensureConfigDirectory(*folder)) return fail(*error);

    for (const char* file : {kConfigStoreConfigFile, kConfigStoreChannelsFile, kConfigStoreCodesFile}) {
        const std::string target = (fs::path(*folder) / file).string();
        if (file == kConfigStoreConfigFile) ConfigStoreLog(TovrinLogLevelDebug, "saveConfigWithUUID", "Copying config to %@", target);
        if (file == kConfigStoreChannelsFile) ConfigStoreLog(TovrinLogLevelDebug, "saveConfigWithUUID", "Copying channels to %@", target);
        if (file == kConfigStoreCodesFile) ConfigStoreLog(TovrinLogLevelDebug, "saveConfigWithUUID", "Copying codes to %@", target);
        Error error;
        // A plist missing from the source is not an error here: copyItemAtPath deletes the stored
        // one and reports success.
        if (!copyItemAtPath((fs::path(atPath) / file).string(), target, &error)) return fail(error);
    }

    const fs::path imagesFolder = fs::path(*folder) / kConfigStoreImagesFolder;
    std::error_code ignored;
    // Done before looking at the source images, so a source without an images folder also leaves
    // the home without the old ones. The copies below do not overwrite and count on this folder
    // having been emptied.
    fs::remove_all(imagesFolder, ignored);
    const fs::path sourceImages = fs::path(atPath) / kConfigStoreImagesFolder;
    if (!configStoreIsDirectory(sourceImages.string())) return std::nullopt;
    std::error_code code;
    // The listing is finished before anything is copied. A listing error therefore shows up before
    // the first image is written, and an empty source does not create an empty images folder.
    std::vector<fs::path> entries;
    for (fs::directory_iterator entry(sourceImages, code), end; !code && entry != end; entry.increment(code)) {
        entries.push_back(entry->path());
    }
    if (code) return fail(configStorePosixError(code, sourceImages.string()));
    if (entries.empty()) return std::nullopt;
    if (std::optional<Error> error = ensureConfigDirectory(imagesFolder.string())) return fail(*error);
    ConfigStoreLog(TovrinLogLevelDebug, "saveConfigWithUUID", "Copying images to %@", imagesFolder.string());
    for (const fs::path& entry : entries) {
        const fs::path target = imagesFolder / entry.filename();
        ConfigStoreLog(TovrinLogLevelDebug, "saveConfigWithUUID", "Copying image to %@", target.string());
        // Recursive, so a subfolder inside the images folder is copied with its contents.
        fs::copy(entry, target, fs::copy_options::recursive, code);
        if (code) return fail(configStorePosixError(code, target.string()));
    }
    return std::nullopt;
}

// Reads back the package that saveConfigWithUUID stores. A missing file just leaves its key out,
// so a home with no files gives an empty dictionary, while a refused UUID or an unreadable file
// gives nothing.
std::optional<Dictionary> TovrinConfigStore::localConfigDictionaryForConfigUUID(const std::string& configUUID) {
    const std::optional<std::string> folder = configDirectoryForConfigUUID(configUUID);
    if (!folder) return std::nullopt;
    MutableDictionary package = MutableDictionary::make();
    for (const ConfigStorePart& part : kConfigStoreParts) {
        const std::string path = (fs::path(*folder) / part.file).string();
        if (!configStoreExists(path)) continue;
        // Pointer comparison again; these flags only choose the wording of the log messages.
        const bool config = part.file == kConfigStoreConfigFile, channels = part.file == kConfigStoreChannelsFile;
        if (config) ConfigStoreLog(TovrinLogLevelDebug, "localConfigDictionaryForConfigUUID", "Loading config data from %@", path);
        else if (channels) ConfigStoreLog(TovrinLogLevelDebug, "localConfigDictionaryForConfigUUID", "Loading guide favorites from %@", path);
        else ConfigStoreLog(TovrinLogLevelDebug, "localConfigDictionaryForConfigUUID", "Loading user code sets from %@", path);
        Error error;
        const Value content = configStoreReadPlist(path, &error);
        if (!content) {
            if (config) ConfigStoreLog(TovrinLogLevelError, "localConfigDictionaryForConfigUUID", "Failed to parse config data from %@: %@", path, error);
            else if (channels) ConfigStoreLog(TovrinLogLevelError, "localConfigDictionaryForConfigUUID", "Failed to parse favorites data from %@: %@", path, error);
            else ConfigStoreLog(TovrinLogLevelError, "localConfigDictionaryForConfigUUID", "Failed to parse user codesets data from %@: %@", path, error);
            TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: localConfigDictionaryForConfigUUID | Encountered one or more errors loading config from %@", *folder);
            // One damaged part discards the whole package, so a caller never takes a partly read
            // home for a home that lacks that part.
            return std::nullopt;
        }
        package.setObject(content, part.key);
    }
    return package.copy();
}

// --- The manifest -----------------------------------------------------------------------------

std::optional<MutableDictionary> TovrinConfigStore::localConfigsManifest() {
    const std::string path = localConfigsManifestPath();
    Error error;
    const std::optional<Bytes> data = AtomicFile::read(path, &error);
    if (!data) {
        // Only a file that does not exist counts as a fresh start; a permission or read error does
        // not.
        if (error.code == ENOENT) return MutableDictionary::make();
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: localConfigsManifest | Failed to parse local config manifest %@: %@", path, error);
        return std::nullopt;
    }
    const Value manifest = JSONSerialization::JSONObjectWithData(*data, JSONSerialization::MutableContainers, &error);
    // Valid JSON of another type, such as a bare array, is treated like a parse failure.
    if (!manifest.isDictionary()) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: localConfigsManifest | Failed to parse local config manifest %@: %@", path, error);
        return std::nullopt;
    }
    return manifest.asMutableDictionary();
}

// Replaces the whole manifest, so callers pass the dictionary they read, with their change made in
// it; keys they did not touch are then kept.
std::optional<Error> TovrinConfigStore::writeLocalConfigManifest(const Dictionary& manifest) {
    Error error;
    // Serialized first, so a manifest that cannot be expressed as JSON never reaches the file.
    const std::optional<Bytes> data = JSONSerialization::dataWithJSONObject(manifest, JSONSerialization::PrettyPrinted, &error);
    if (!data) {
        ConfigStoreLog(TovrinLogLevelError, "writeLocalConfigManifest", "Failed to serialize local config manifest: %@ (error: %@)", manifest, error);
        return error;
    }
    // On a first run the Configs folder may not exist yet, and the write needs it.
    if (std::optional<Error> folderError = ensureConfigDirectory(configsDirectory())) return folderError;
    if (!AtomicFile::write(localConfigsManifestPath(), *data, kConfigStoreFileMode, &error)) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: writeLocalConfigManifest | Failed to write config manifest");
        return error;
    }
    return std::nullopt;
}

// Declares a home local and takes away its cached mark in the same write. With configs [A] and
// cachedConfigs [B], a call with B gives [A, B] and []; a call with A changes nothing and writes
// nothing.
std::optional<Error> TovrinConfigStore::updateLocalConfigManifestWithConfigUUID(const std::string& configUUID) {
    ConfigStoreLog(TovrinLogLevelDebug, "updateLocalConfigManifestWithConfigUUID", "Updating local config manifest with config %@", configUUID);
    if (!isPlainUUID(configUUID)) return TovrinConfigHomes::badParamError(Value(configUUID));
    std::optional<MutableDictionary> manifest = localConfigsManifest();
    if (!manifest) return TovrinConfigHomes::unableToLoadConfigError(Value(localConfigsManifestPath()));
    std::vector<std::string> configs = configStoreManifestConfigs(*manifest);
    // Must run before the early return: a home that is already listed but still marked as cached
    // needs a write to lose the mark.
    const bool unmarked = configStoreUnmarkCached(*manifest, configUUID);
    if (std::find(configs.begin(), configs.end(), configUUID) != configs.end() && !unmarked) return std::nullopt;
    // The second lookup prevents a duplicate when only the mark had to go.
    if (std::find(configs.begin(), configs.end(), configUUID) == configs.end()) configs.push_back(configUUID);
    manifest->setObject(configStoreArray(configs), kConfigStoreLocalKey);
    return writeLocalConfigManifest(*manifest);
}

// From this point a clear may delete the folder, so it should be called only once the folder holds
// the cloud's copy. The mark itself deletes nothing.
std::optional<Error> TovrinConfigStore::markCachedCloudConfig(const std::string& configUUID) {
    ConfigStoreLog(TovrinLogLevelDebug, "markCachedCloudConfig", "Marking config %@ as a cached cloud config", configUUID);
    if (!isPlainUUID(configUUID)) return TovrinConfigHomes::badParamError(Value(configUUID));
    std::optional<MutableDictionary> manifest = localConfigsManifest();
    if (!manifest) return TovrinConfigHomes::unableToLoadConfigError(Value(localConfigsManifestPath()));
    std::vector<std::string> cached = configStoreManifestConfigs(*manifest, kConfigStoreCachedKey);
    // The local list wins: a home on it is not marked, and the call still succeeds. A home already
    // marked is not added twice.
    if (configStoreListsUUID(configStoreManifestConfigs(*manifest), configUUID) || configStoreListsUUID(cached, configUUID)) return std::nullopt;
    cached.push_back(configUUID);
    manifest->setObject(configStoreArray(cached), kConfigStoreCachedKey);
    return writeLocalConfigManifest(*manifest);
}

// Takes homes that the cloud now lists off the local list. With configs [A, B] and remote homes B
// and C, configs becomes [A]; C is ignored because it was never local. Folders and existing cached
// marks are not touched.
std::optional<Error> TovrinConfigStore::updateLocalConfigManifestWithRemoteConfigs(const std::vector<TovrinConfigMetadata>& remoteConfigs) {
    ConfigStoreLog(TovrinLogLevelDebug, "updateLocalConfigManifestWithRemoteConfigs", "Updating local config manifest by removing configs that are now remote");
    std::optional<MutableDictionary> manifest = localConfigsManifest();
    // An unreadable or empty manifest has nothing to take off, and neither is reported as an
    // error.
    if (!manifest || manifest->count() == 0) return std::nullopt;
    std::set<std::string> remote;
    for (const TovrinConfigMetadata& config : remoteConfigs) {
        if (config.configUUID()) remote.insert(*config.configUUID());
    }
    MutableArray remaining = MutableArray::make();
    bool dropped = false;
    for (const std::string& uuid : configStoreManifestConfigs(*manifest)) {
        if (remote.count(uuid)) {
            ConfigStoreLog(TovrinLogLevelDebug, "updateLocalConfigManifestWithRemoteConfigs", "Local config %@ is now remote", uuid);
            dropped = true;
        } else {
            remaining.addObject(uuid);
        }
    }
    // The file is rewritten only if at least one home was taken off.
    if (!dropped) return std::nullopt;
    // The folder is not marked as a cloud copy (which a logout deletes) until the cloud's copy has
    // been fetched into it once (markCachedCloudConfig): until then it may hold the only copy.
    manifest->setObject(remaining, kConfigStoreLocalKey);
    return writeLocalConfigManifest(*manifest);
}

// Removes the folder first and the manifest entries after it. If the folder cannot be removed, the
// home stays listed and the deletion can be tried again.
std::optional<Error> TovrinConfigStore::deleteLocalConfigWithConfigUUID(const std::string& configUUID) {
    ConfigStoreLog(TovrinLogLevelDebug, "deleteLocalConfigWithConfigUUID", "Deleting local config %@", configUUID);
    const std::optional<std::string> folder = configDirectoryForConfigUUID(configUUID);
    if (!folder) return TovrinConfigHomes::badParamError(Value(configUUID));
    std::error_code code;
    // A folder that does not exist is not an error for remove_all, so a home with only a manifest
    // entry can be deleted as well.
    fs::remove_all(*folder, code);
    if (code) {
        const Error error = configStorePosixError(code, *folder);
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: deleteLocalConfigWithConfigUUID | Failed to delete local config at path %@: %@", *folder, error);
        // What counts is whether the folder is gone. If it is, despite the reported error, the
        // manifest is still brought up to date.
        if (configStoreExists(*folder)) return error;
    }
    std::optional<MutableDictionary> manifest = localConfigsManifest();
    if (!manifest) return TovrinConfigHomes::unableToLoadConfigError(Value(localConfigsManifestPath()));
    std::vector<std::string> configs = configStoreManifestConfigs(*manifest);
    // This iterator points into the local vector. Unmarking below works on the manifest and its
    // own list, so the iterator stays valid until the erase.
    const auto listed = std::find(configs.begin(), configs.end(), configUUID);
    const bool unmarked = configStoreUnmarkCached(*manifest, configUUID);
    // The home was in neither list, so the manifest already fits and is not rewritten.
    if (listed == configs.end() && !unmarked) return std::nullopt;
    if (listed != configs.end()) configs.erase(listed);
    manifest->setObject(configStoreArray(configs), kConfigStoreLocalKey);
    return writeLocalConfigManifest(*manifest);
}

// Deletes a folder only if its name is a UUID, it is marked as cached and it is not on the local
// list. With folders A, B and C, configs [A] and cachedConfigs [A, B], only B goes: A is local and
// C carries no mark.
void TovrinConfigStore::clearSharedConfigCache() {
    ConfigStoreLog(TovrinLogLevelDebug, "clearSharedConfigCache", "Clearing shared configs from the config cache");
    // Without a manifest that says which folders are cloud copies, every folder may be a home that
    // exists nowhere else: all stay.
    std::optional<MutableDictionary> manifest = localConfigsManifest();
    if (!manifest) return;
    const Value listed = manifest->objectForKey(kConfigStoreLocalKey);
    // A missing key is fine and means no local homes. A value of another type would read as an
    // empty list and take the protection from homes it was meant to name, so nothing is deleted
    // then.
    if (listed && !listed.isArray()) {
        ConfigStoreLog(TovrinLogLevelError, "clearSharedConfigCache", "Keeping every config: the local config manifest lists none readably");
        return;
    }
    const std::vector<std::string> local = configStoreManifestConfigs(*manifest);
    const std::vector<std::string> cached = configStoreManifestConfigs(*manifest, kConfigStoreCachedKey);
    MutableArray removed = MutableArray::make();
    std::vector<std::string> stillCached;
    std::error_code code;
    // Collected before deleting, because it is unspecified whether a directory iterator notices
    // entries removed while it runs.
    std::vector<fs::path> entries;
    for (fs::directory_iterator entry(configsDirectory(), code), end; !code && entry != end; entry.increment(code)) {
        entries.push_back(entry->path());
    }
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        if (!isPlainUUID(name) || !configStoreListsUUID(cached, name) || configStoreListsUUID(local, name)) continue;
        ConfigStoreLog(TovrinLogLevelDebug, "clearSharedConfigCache", "Removing cached config: %@", entry.string());
        std::error_code failed;
        fs::remove_all(entry, failed);
        // A folder that could not be deleted keeps its mark, so the next clear tries it again.
        if (failed) stillCached.push_back(name);
        else removed.addObject(name);
    }
    // The second test also catches marks that match no deleted folder. With cachedConfigs [B] and
    // no folder B, nothing is removed, but 0 differs from 1 and the stale mark is written away.
    if (removed.count() > 0 || stillCached.size() != cached.size()) {
        manifest->setObject(configStoreArray(stillCached), kConfigStoreCachedKey);
        // There is no return value to carry a failure, so it is only logged.
        if (std::optional<Error> error = writeLocalConfigManifest(*manifest)) {
            ConfigStoreLog(TovrinLogLevelError, "clearSharedConfigCache", "Failed to update the local config manifest: %@", *error);
        }
    }
    ConfigStoreLog(TovrinLogLevelDebug, "clearSharedConfigCache", "Finished removing cached configs: %@", removed);
}

// Appends the homes on the manifest's local list, then makes sure the loaded home is present.
// Entries already in the array are kept, and cached cloud copies are not added from here.
void TovrinConfigStore::addLocalConfigsToArray(std::vector<TovrinConfigMetadata>& configs) {
    ConfigStoreLog(TovrinLogLevelDebug, "addLocalConfigsToArray", "Adding local configs to array");
    const std::optional<std::string> loaded = configStoreLoadedUUID();
    // False when either UUID is missing. Without a loaded UUID nothing matches, and the current
    // configuration is appended at the end.
    const auto isLoaded = [&](const std::optional<std::string>& uuid) { return uuid && loaded && TovrinConfigHomes::isSameConfigUUID(*uuid, *loaded); };
    bool loadedListed = false;
    // An unreadable manifest adds no stored homes, but the loaded home is still handled below.
    if (const std::optional<MutableDictionary> manifest = localConfigsManifest()) {
        for (const std::string& uuid : configStoreManifestConfigs(*manifest)) {
            const std::optional<std::string> folder = configDirectoryForConfigUUID(uuid);
            if (!folder) continue;
            const std::string path = (fs::path(*folder) / kConfigStoreConfigFile).string();
            std::optional<std::string> name;
            // A listed home without a config file is still offered, just without a name. One whose
            // file exists but cannot be read as a dictionary is left out.
            if (configStoreExists(path)) {
                Error error;
                const Value config = configStoreReadPlist(path, &error);
                if (!config.isDictionary()) {
                    ConfigStoreLog(TovrinLogLevelError, "addLocalConfigsToArray", "Failed to parse local config data %@: %@", path, error);
                    continue;
                }
                name = config.asDictionary()->stringForKey("homeName");
            }
            configs.push_back(TovrinConfigMetadata::configMetadataWithName(name, uuid));
            // Set only after the entry was really added. If the loaded home's file is unreadable,
            // the flag stays false and the home is added from the running configuration instead.
            if (isLoaded(uuid)) loadedListed = true;
        }
    }
    if (loadedListed) return;
    // The loaded home may be a cloud home that the caller had already put in the array; this
    // search prevents listing it twice.
    for (const TovrinConfigMetadata& config : configs) {
        if (isLoaded(config.configUUID())) return;
    }
    configs.push_back(TovrinConfigMetadata::configMetadataForCurrentConfig());
}
