/*
 * Converts whole stored configurations into granule lists without applying them. The sources are a
 * configuration directory, a dictionary in memory combined with such a directory, and a compressed
 * backup. Each is split into main data and state, which go with channels and codes through one
 * shared builder that makes a root granule per level; image granules and their file list follow
 * where images are wanted. A part that is required but missing or unusable ends the conversion
 * with no value instead of a partial list. Two smaller helpers expand a hash granule by its path
 * and pick the state granules out of a list.
 */
#include "configsync/TovrinGranuleStoredConfigurations.h"

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranuleLog.h"
#include "foundation/DataHelpers.h"
#include "foundation/ObjectHelpers.h"
#include "platform/Error.h"
#include "platform/PropertyListSerialization.h"

namespace {


// The five state keys of a configuration, moved into a dictionary of their own.
MutableDictionary stateOf(const Dictionary& config) {
    // The source keeps its keys; leaving them out of the main data is the job of mainOf. Both have
    // to be given the same configuration, so that each key ends up in exactly one of the two
    // levels.
    MutableDictionary state = MutableDictionary::make();
    for (const std::string& key : TovrinConfiguration::stateKeys()) {
        // Absent keys are left out. A configuration with none of them gives an empty dictionary
        // rather than nil, which the shared builder accepts as state.
        if (Value value = config.objectForKey(key)) state.setObject(value, key);
    }
    return state;
}

// The counterpart of stateOf: everything but the state keys. With keepSync false, a configuration
// holding "sync", "powerToggleState" and one other key is reduced to that other key.
MutableDictionary mainOf(const Dictionary& config, bool keepSync) {
    MutableDictionary main = config.mutableCopy();
    main.removeObjectsForKeys(TovrinConfiguration::stateKeys());
    if (!keepSync) main.removeObjectForKey("sync");
    return main;
}

// The channels and codes files of a configuration directory; false (logged) for a file of the
// wrong kind.
bool readChannelsAndCodes(const std::string& path, Value* channels, Value* codes) {
    *channels = TovrinConfiguration::propertyListForPathAndFile(path + "/TovrinChannels.plist");
    // Having no channels is normal and stands for an empty dictionary; a list of another kind is
    // an error and stops the caller.
    if (!*channels) *channels = Dictionary::make();
    if (!channels->isDictionary()) {
        logFailure("itemGranulesFromConfigAtPath: invalid TovrinChannels.plist class %@", channels->typeName());
        return false;
    }
    *codes = TovrinConfiguration::propertyListForPathAndFile(path + "/TovrinCodes.plist");
    // Codes are kept in an array, unlike the channels, so the empty default and the check differ.
    if (!*codes) *codes = Array::make();
    if (!codes->isArray()) {
        logFailure("itemGranulesFromConfigAtPath: invalid TovrinCodes.plist class %@", codes->typeName());
        return false;
    }
    return true;
}

// The level granules followed by the image granules and the file list of the directory.
std::optional<Array> withImagesOfDirectory(const Array& levelGranules, const std::string& path) {
    // Filled by the call below as a second result: the granule that lists the files, apart from
    // the granules of the images themselves.
    std::optional<Dictionary> fileList;
    const std::optional<Array> images = TovrinGranule::granulesForItemAtPath(
        path + "/" + TovrinGranuleImagesDirectoryName, TovrinGranuleLevelImages, TovrinGranuleOperationModify, true, &fileList);
    if (!images) {
        logFailureAndBreak("itemGranulesFromConfigAtPath: failed to generate images list");
        return std::nullopt;
    }
    if (!fileList) {
        logFailureAndBreak("itemGranulesFromConfigAtPath: failed to generate images list granule");
        return std::nullopt;
    }
    // Level granules first, then images, then the list of files; the backup conversion below keeps
    // the same order.
    MutableArray granules = levelGranules.mutableCopy();
    granules.addObjectsFromArray(*images);
    granules.addObject(*fileList);
    return Array(granules);
}

}  // namespace

std::optional<Array> TovrinGranuleStoredConfigurations::internalItemGranulesFromConfigPartsTovrinData(const Value& tovrinData,
                                                                                                     const Value& state,
                                                                                                     const Value& channels,
                                                                                                     const Value& codes) {
    // Empty main data is refused like missing data. This also catches a configuration that
    // consists of nothing but state keys, since mainOf leaves nothing of it.
    if (!tovrinData.isDictionary() || tovrinData.count() == 0) {
        logFailure("internalItemGranulesFromConfigPartsTovrinData: missing tovrin data");
        return std::nullopt;
    }
    // State has to be present but may be empty, as for a home where nothing has been switched yet.
    if (!state) {
        logFailure("internalItemGranulesFromConfigPartsTovrinData: missing state");
        return std::nullopt;
    }
    // Ties a level to its content; kind is the wording used in the log when the granule cannot be
    // made.
    struct Part {
        std::uint64_t level;
        Value value;
        const char* kind;
    };
    // The order here is the order of the result. Missing channels and codes become empty
    // containers, so a successful call gives exactly four granules.
    const Part parts[] = {
        {TovrinGranuleLevelTovrin, tovrinData, "Tovrin data"},
        {TovrinGranuleLevelState, state, "Tovrin State data"},
        {TovrinGranuleLevelChannels, channels ? channels : Value(Dictionary::make()),
         "Tovrin Channels data"},
        {TovrinGranuleLevelCodes, codes ? codes : Value(Array::make()),
         "Tovrin Codes data"},
    };
    MutableArray granules = MutableArray::make();
    for (const Part& part : parts) {
        // A root path has no keys after the level, so each granule carries its level as a whole
        // instead of a single entry.
        const std::optional<std::string> path = TovrinGranule::pathForTovrinGranuleLevel(part.level, TovrinGranuleAtomTypeRootOnly);
        std::optional<MutableDictionary> granule;
        // If there is no path the granule stays empty, and the test below handles both failures.
        if (path) granule = TovrinGranule::granuleForItem(part.value, TovrinGranuleOperationAdd, *path);
        if (!granule) {
            // The whole part may be large and hold credentials: its kind says enough.
            logFailureAndBreak("internalItemGranulesFromConfigPartsTovrinData: unable to create item granule for %s %@", part.kind, part.value.typeName());
            // One failed part discards the granules already made, so callers never receive an
            // incomplete set of levels.
            return std::nullopt;
        }
        granules.addObject(*granule);
    }
    return Array(granules);
}

std::optional<Array> TovrinGranuleStoredConfigurations::itemGranulesFromConfigAtPath(const std::string& path) {
    if (path.empty()) {
        logFailure("itemGranulesFromConfigAtPath: missing path");
        return std::nullopt;
    }
    const Value config = TovrinConfiguration::propertyListForPathAndFile(path + "/" + TovrinConfiguration::fileName);
    if (!config) {
        logFailure("itemGranulesFromConfigAtPath: missing Tovrin.plist file");
        return std::nullopt;
    }
    if (!config.isDictionary()) {
        logFailure("itemGranulesFromConfigAtPath: invalid Tovrin.plist class %@", config.typeName());
        return std::nullopt;
    }
    Value channels;
    Value codes;
    if (!readChannelsAndCodes(path, &channels, &codes)) return std::nullopt;
    // Can be dereferenced because the kind was checked above.
    const Dictionary dictionary = *config.asDictionary();
    const std::optional<Array> levels =
        internalItemGranulesFromConfigPartsTovrinData(mainOf(dictionary, false), stateOf(dictionary), channels, codes);
    if (!levels) return std::nullopt;
    return withImagesOfDirectory(*levels, path);
}

std::optional<Array> TovrinGranuleStoredConfigurations::itemGranulesFromConfig(const Dictionary& config, const std::string& atPath,
                                                                               bool includeImages) {
    // A deep copy, so the granules share no mutable containers with the caller's dictionary, and
    // later edits there cannot alter them.
    const Value copy = mutableCopyWithDeepCopiedMutableValues(config);
    const Dictionary dictionary = copy.asDictionary().value_or(Dictionary::make());
    Value channels;
    Value codes;
    // The dictionary supplies main data and state; channels and codes are still read from the
    // directory, even when images are not wanted.
    if (!readChannelsAndCodes(atPath, &channels, &codes)) return std::nullopt;
    const std::optional<Array> levels =
        internalItemGranulesFromConfigPartsTovrinData(mainOf(dictionary, true), stateOf(dictionary), channels, codes);
    // Returns the four level granules alone when images are not wanted, and passes a failure on
    // unchanged.
    if (!levels || !includeImages) return levels;
    return withImagesOfDirectory(*levels, atPath);
}

std::optional<Array> TovrinGranuleStoredConfigurations::itemGranulesFromTovrinServiceBackupData(const Bytes& data) {
    if (data.empty()) {
        logFailureAndBreak("itemGranulesFromTovrinServiceBackupData: missing backup data");
        return std::nullopt;
    }
    // The backup is a property list compressed with gzip, so it has to be inflated before it can
    // be parsed.
    const std::optional<Bytes> inflated = dataWithGZIPData(data);
    if (!inflated) {
        logFailureAndBreak("itemGranulesFromTovrinServiceBackupData: invalid backup data %@", obfuscatedString(data));
        return std::nullopt;
    }
    Error error;
    const Value backup = PropertyListSerialization::propertyListWithData(*inflated, PropertyListMutability::Immutable, nullptr, &error);
    if (!backup) {
        logFailureAndBreak("itemGranulesFromTovrinServiceBackupData: deserializing backup data failed with error %@", error);
        return std::nullopt;
    }
    if (!backup.isDictionary()) {
        logFailureAndBreak("itemGranulesFromTovrinServiceBackupData: unexpected backup data plist class %@", backup.typeName());
        return std::nullopt;
    }
    // A backup without "config" turns into an empty dictionary here, which the shared builder then
    // rejects as missing main data.
    const Dictionary config = backup.objectForKey("config").asDictionary().value_or(Dictionary::make());
    const std::optional<Array> levels = internalItemGranulesFromConfigPartsTovrinData(
        mainOf(config, false), stateOf(config), backup.objectForKey("channels"), backup.objectForKey("codes"));
    if (!levels) return std::nullopt;

    std::optional<Dictionary> fileList;
    // The images are inside the backup, so their granules are made from this dictionary and not
    // from a directory. A backup without images goes on with an empty one.
    const Dictionary images = backup.objectForKey("images").asDictionary().value_or(Dictionary::make());
    const std::optional<Array> imageGranules =
        TovrinGranule::granulesForFileItems(images, TovrinGranuleLevelImages, TovrinGranuleOperationModify, &fileList);
    // The file list is required, but the image granules are not: if there are none, the result has
    // the four levels followed by the list.
    if (!fileList) {
        logFailureAndBreak("itemGranulesFromTovrinServiceBackupData: failed to generate images list granule");
        return std::nullopt;
    }
    MutableArray granules = levels->mutableCopy();
    if (imageGranules) granules.addObjectsFromArray(*imageGranules);
    granules.addObject(*fileList);
    return Array(granules);
}

std::optional<Array> TovrinGranuleStoredConfigurations::itemGranulesFromHashGranule(const Value& hashGranule) {
    if (!hashGranule) {
        logFailure("itemGranulesFromHashGranule: missing hash granule");
        return std::nullopt;
    }
    // Nothing but the path is taken from the hash granule; the items come from
    // itemGranulesForPath. A path that is not a string counts as missing.
    const std::optional<std::string> path = hashGranule.objectForKey(TovrinGranuleKeyPath).asString();
    if (!path || path->empty()) {
        logFailureAndBreak("itemGranulesFromHashGranule: missing path");
        return std::nullopt;
    }
    return TovrinGranule::itemGranulesForPath(*path);
}

// Filters and does not encode: state granules are passed on as they came, in their original order.
// A list without any gives no value rather than an empty array.
std::optional<Array> TovrinGranuleStoredConfigurations::jsonEncodedWidgetGranulesFromJSONEncodedItemGranules(const Array& itemGranules) {
    MutableArray state = MutableArray::make();
    for (const Value& granule : itemGranules) {
        if (TovrinGranule::isStateGranule(granule)) state.addObject(granule);
    }
    if (state.empty()) return std::nullopt;
    return Array(state);
}
