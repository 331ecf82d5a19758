// TovrinSync: the configuration package that carries a whole home to another node.

#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "config/DeviceSecrets.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "discovery/CloudServiceEntries.h"
#include "foundation/DataHelpers.h"
#include "foundation/SecretRedaction.h"
#include "foundation/StringGenerators.h"
#include "foundation/StringValidation.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "listings/Favorites.h"
#include "platform/AtomicFile.h"
#include "platform/Error.h"
#include "platform/PropertyListSerialization.h"
#include "sync/TovrinSync.h"

namespace fs = std::filesystem;

namespace {

// A package inflates to at most this much; a larger one is refused rather than filling memory.
constexpr std::size_t kMaximumPackageLength = 512u * 1024 * 1024;

std::string settingsPath(std::string_view name) { return TovrinApplication::shared().settingsDirectory() + "/" + std::string(name); }

// file name -> bytes of every readable file of the images folder.
MutableDictionary imagesOf(const std::string& directory) {
    MutableDictionary images = MutableDictionary::make();
    std::error_code error;
    MutableArray names = MutableArray::make();
    for (const auto& entry : fs::directory_iterator(directory, error)) {
        if (!entry.is_regular_file(error)) continue;
        const std::string name = entry.path().filename().string();
        names.addObject(name);
        if (std::optional<Bytes> bytes = AtomicFile::read(entry.path().string())) images.setObject(std::move(*bytes), name);
    }
    if (names.count() > 0) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "configurationData: loaded images %@", names);
    return images;
}

// A folder beside `target` that does not exist yet.
std::string siblingPath(const std::string& target, std::string_view label) {
    return target + "." + std::string(label) + "-" + stringWithUUID();
}

// The images of a package, written into a new folder beside the images folder. Nothing (logged,
// the folder removed) when an entry has an unsafe name or a file cannot be written, so that a bad
// package leaves the images as they were; `unsaved` then says which file could not be written.
std::optional<std::string> stageImages(const Dictionary& images, std::string* unsaved) {
    for (const auto& [name, data] : images) {
        if (!isSafeFileName(name)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSync, "activateConfiguration: refusing image name %@", Value(name));
            return std::nullopt;
        }
    }
    const std::string staging = siblingPath(settingsPath(TovrinGranuleImagesDirectoryName), "incoming");
    std::error_code error;
    fs::create_directories(staging, error);
    auto fail = [&](const std::string& why) -> std::optional<std::string> {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextSync, "activateConfiguration: images not written (%@); images folder kept", why);
        if (unsaved) *unsaved = why;
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return std::nullopt;
    };
    if (error) return fail(error.message());
    for (const auto& [name, data] : images) {
        const std::shared_ptr<const Bytes> bytes = data.asData();
        if (!bytes) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextSync, "activateConfiguration: image %@ is not data; skipped", Value(name));
            continue;
        }
        Error writeError;
        if (!AtomicFile::write(staging + "/" + name, *bytes, 0644, &writeError)) return fail(writeError.description);
    }
    return staging;
}

// Puts the staged folder in place of the images folder; the old one goes only after that.
void installImages(const std::string& staging) {
    const std::string images = settingsPath(TovrinGranuleImagesDirectoryName);
    const std::string old = siblingPath(images, "old");
    std::error_code error;
    const bool hadImages = fs::exists(images, error);
    if (hadImages) fs::rename(images, old, error);
    if (!error) fs::rename(staging, images, error);
    if (error) {
        TovrinLogFailure(TovrinLogLevelError, TovrinLogContextSync, "activateConfiguration: cannot replace the images folder: %@", error.message());
        std::error_code ignored;
        if (hadImages && !fs::exists(images, ignored)) fs::rename(old, images, ignored);
        fs::remove_all(staging, ignored);
        return;
    }
    if (hadImages) fs::remove_all(old, error);
}

// --- A home from a sender without a login ---

using UUIDs = std::set<std::string, std::less<>>;

// What decides where and how a device is reached: a record that changes one of them sends what it
// holds somewhere else.
constexpr const char* kDeviceDestinationKeys[] = {"address", "port", "method", "codesetuuid", "type"};

// The home's own secrets (top-level keys) and the kind of device each goes to.
struct HomeSecret {
    const char* key;
    const char* codeSetUUID;
};
constexpr HomeSecret kHomeSecrets[] = {{CloudServiceEntries::hueUsernameKey, kCodeSetHue}};

template <class Visit>
void forEachDevice(const Dictionary& document, Visit visit) {
    for (const Value& room : document.objectForKey("rooms").asArray().value_or(Array::make())) {
        for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make())) {
            const std::optional<Dictionary> record = device.asDictionary();
            const std::string* uuid = device.objectForKey("uuid").stringPointer();
            if (record && uuid && !uuid->empty()) visit(*uuid, *record);
        }
    }
}

// The devices of `posted` (by "uuid") that the loaded home does not reach as the posted record
// says: new ones, and those with another address, port, method, code set or type. A uuid that
// one posted record keeps and another moves is moved.
UUIDs movedDevices(const Dictionary& posted, const Dictionary& loaded) {
    std::map<std::string, Dictionary, std::less<>> loadedDevices;
    forEachDevice(loaded, [&](const std::string& uuid, const Dictionary& record) { loadedDevices.emplace(uuid, record); });
    UUIDs moved;
    forEachDevice(posted, [&](const std::string& uuid, const Dictionary& record) {
        const auto found = loadedDevices.find(uuid);
        const bool same = found != loadedDevices.end() && std::ranges::all_of(kDeviceDestinationKeys, [&](const char* key) {
                              return record.objectForKey(key).isEqual(found->second.objectForKey(key));
                          });
        if (!same) moved.insert(uuid);
    });
    return moved;
}

// Whether a moved device is of the kind a home secret goes to, as posted or as loaded.
bool movesDeviceOfKind(const Dictionary& posted, const Dictionary& loaded, const UUIDs& moved, std::string_view codeSetUUID) {
    bool found = false;
    for (const Dictionary* document : {&posted, &loaded}) {
        forEachDevice(*document, [&](const std::string& uuid, const Dictionary& record) {
            found = found || (moved.contains(uuid) && record.objectForKey("codesetuuid").isEqual(Value(codeSetUUID)));
        });
    }
    return found;
}

// A home from a sender that was shown it without its secrets (no login), made fit to load: each
// secret the sender never saw stays, but only where it went before. A device the sender moved
// (`moved`) keeps none it did not bring (its keychain items go with activateConfiguration), the
// home's own secrets stay only while their devices stay, and "remoteAccess" (the hub's identity
// and its paired handsets) stays as the loaded home has it.
Dictionary homeOfSenderWithoutLogin(const Dictionary& posted, const Dictionary& loaded, const UUIDs& moved) {
    MutableDictionary home = withUnseenSecretsKept(Value(posted), Value(loaded), moved).asDictionary().value_or(posted).mutableCopy();
    for (const HomeSecret& secret : kHomeSecrets) {
        if (!posted.containsKey(secret.key) && movesDeviceOfKind(posted, loaded, moved, secret.codeSetUUID)) home.removeObjectForKey(secret.key);
    }
    home.setObject(loaded.objectForKey("remoteAccess"), "remoteAccess");
    return home.copy();
}

// A home from a handset with a login, with the loaded home's paired handsets: those change by
// pairing and unpairing only.
Dictionary withPairedHandsetsOf(const Dictionary& posted, const Dictionary& loaded) {
    const Value pairedDevices = loaded.objectForKey("remoteAccess").objectForKey("pairedDevices");
    const Value postedRemoteAccess = posted.objectForKey("remoteAccess");
    if (postedRemoteAccess.objectForKey("pairedDevices") == pairedDevices) return posted;
    MutableDictionary remoteAccess = postedRemoteAccess.asDictionary().value_or(Dictionary::make()).mutableCopy();
    remoteAccess.setObject(pairedDevices, "pairedDevices");
    MutableDictionary home = posted.mutableCopy();
    home.setObject(remoteAccess.copy(), "remoteAccess");
    return home.copy();
}

}  // namespace

MutableDictionary TovrinSync::configurationDictionaryWithImages(bool includeImages, const DocumentFilter& filter) {
    MutableDictionary package = MutableDictionary::make();
    const std::string channelsPath = settingsPath(Favorites::fileName);
    std::error_code exists;
    if (fs::exists(channelsPath, exists)) {
        Error error;
        if (std::optional<Bytes> data = AtomicFile::read(channelsPath, &error)) {
            if (Value channels = PropertyListSerialization::propertyListWithData(*data)) package.setObject(channels, "channels");
        } else {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "configurationData: error loading favorites %@", error);
        }
    }
    TovrinApplication& application = TovrinApplication::shared();
    if (std::optional<Array> codes = application.userCodes(); codes && !codes->empty()) {
        package.setObject(*codes, "codes");
    } else if (Value file = TovrinConfiguration::propertyListForPathAndFile(settingsPath("TovrinCodes.plist"))) {
        package.setObject(file, "codes");
    }
    if (includeImages) package.setObject(imagesOf(settingsPath(TovrinGranuleImagesDirectoryName)), "images");
    {
        // The document and its counter are read together.
        TovrinGranule::ScopedConfigLock lock("configurationData:");
        const Dictionary document = TovrinConfiguration::shared().tovrinData();
        package.setObject(filter ? filter(document) : document, "config");
    }
    return package;
}

std::optional<Bytes> TovrinSync::configurationData(bool includeImages, const DocumentFilter& filter) {
    const MutableDictionary package = configurationDictionaryWithImages(includeImages, filter);
    Error error;
    std::optional<Bytes> encoded = PropertyListSerialization::dataWithPropertyList(package, PropertyListFormat::Binary, &error);
    if (!encoded) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Failed to create plist from config data: %@", error);
        return std::nullopt;
    }
    return compressGZip(*encoded);
}

std::optional<Bytes> TovrinSync::userCodesData() {
    std::optional<Bytes> data = AtomicFile::read(settingsPath("TovrinCodes.plist"));
    if (!data || data->empty()) return std::nullopt;
    return data;
}

std::optional<Dictionary> TovrinSync::configurationPackageWithData(const Bytes& data) {
    const std::optional<Bytes> inflated = dataWithGZIPData(data, kMaximumPackageLength);
    if (!inflated) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSync, "activateConfigurationData: %lu bytes are not a compressed package; nothing activated",
                         static_cast<unsigned long>(data.size()));
        return std::nullopt;
    }
    Error error;
    const Value plist = PropertyListSerialization::propertyListWithData(*inflated, PropertyListMutability::MutableContainersAndLeaves,
                                                                        nullptr, &error);
    const std::optional<Dictionary> package = plist.asDictionary();
    if (!package) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSync, "activateConfigurationData: not a package (%@); nothing activated",
                         plist ? Value(plist.typeName()) : Value(error.description));
        return std::nullopt;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "activateConfigurationData, compressed = %ld, full = %ld", static_cast<long>(data.size()),
                     static_cast<long>(inflated->size()));
    return package;
}

bool TovrinSync::activateConfigurationData(const Bytes& data, bool rejectEmpty, HomeSender sender, std::string* unsaved) {
    const std::optional<Dictionary> package = configurationPackageWithData(data);
    return package && activateConfiguration(*package, rejectEmpty, sender, unsaved);
}

bool TovrinSync::activateConfiguration(const std::optional<Dictionary>& package, bool rejectEmpty, HomeSender sender, std::string* unsaved) {
    if (!package) return true;
    std::optional<Dictionary> config = package->dictionaryForKey("config");
    UUIDs moved;
    if (config && sender == HomeSender::handsetWithoutLogin) {
        const Dictionary loaded = TovrinConfiguration::shared().tovrinData();
        moved = movedDevices(*config, loaded);
        config = homeOfSenderWithoutLogin(*config, loaded, moved);
    } else if (config && sender == HomeSender::handsetWithLogin) {
        config = withPairedHandsetsOf(*config, TovrinConfiguration::shared().tovrinData());
    }
    const Value channels = package->objectForKey("channels");
    const Value images = package->objectForKey("images");
    const Value codes = package->objectForKey("codes");
    const Value rooms = config ? config->objectForKey("rooms") : Value();

    if (rejectEmpty && rooms.count() == 0) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "activateConfiguration: rejecting empty config");
        return false;
    }
    if (!config) {
        // Installing nothing would leave the node without a home.
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSync, "activateConfiguration: package without a configuration; nothing activated");
        return false;
    }
    // The images are written first: a package whose images cannot be written changes nothing.
    std::optional<std::string> stagedImages;
    if (images) {
        const std::optional<Dictionary> imageFiles = images.asDictionary();
        if (!imageFiles) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextSync, "activateConfiguration: images are a %@, not a dictionary; nothing activated",
                             images.typeName());
            return false;
        }
        stagedImages = stageImages(*imageFiles, unsaved);
        if (!stagedImages) return false;
    }

    // Before the home is loaded: what a moved device brings itself goes into the store with it.
    if (!moved.empty()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextSync, "activateConfiguration: %lu device(s) moved by a sender without a login keep no secret",
                         static_cast<unsigned long>(moved.size()));
        for (const std::string& uuid : moved) DeviceSecrets::removeSecretsForDeviceUUID(uuid);
    }
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    configuration.updateTovrinData(*config);
    const std::int64_t corrections = configuration.validateRoomsData();

    if (channels.isDictionary() && channels.count() == 0) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "activateConfiguration: suspicious incoming favorites: %@", channels);
    }
    // From here on the change is in effect: a file that cannot be written now is written by its
    // writer's retry once the disk allows, and `unsaved` says which.
    std::string problems;
    const auto unsavedFile = [&problems](const std::string& problem) { problems += (problems.empty() ? "" : "; ") + problem; };
    if (!Favorites::resetWithDictionary(channels.asDictionary())) unsavedFile("cannot write " + settingsPath(Favorites::fileName));

    TovrinApplication& application = TovrinApplication::shared();
    const std::optional<Array> currentCodes = application.userCodes();
    const bool sameCodes = codes.count() > 0 && currentCodes && Value(*currentCodes) == codes;
    // The user codes live in their file alone: codes that cannot be written stay as they were.
    if (std::string problem; !sameCodes && !application.syncUserCodes(codes.count() > 0 ? codes : Value(), &problem) && !problem.empty()) {
        unsavedFile(problem + ", so the user codes stay as they were");
    }

    if (stagedImages) installImages(*stagedImages);

    application.updatedRooms();
    if (std::string problem; !configuration.saveRoomsAndIncrement(corrections > 0, corrections > 0, &problem)) unsavedFile(problem);
    if (unsaved) *unsaved = problems;
    application.tovrinSync().switchedConfiguration();
    if (application.codesetSupport()) {
        application.reloadUserCodes();
        application.forceCodeSetUpdate();
    }
    return true;
}
