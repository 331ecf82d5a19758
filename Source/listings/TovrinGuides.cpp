/*
 * Keeps guide sources and guides as records in one dictionary, contents_, and answers queries from
 * two vectors of objects built from those records. An edit puts a new contents_ in place through
 * editTable, rebuilds the caches it affects and sets isChanged_; sources have to be cached before
 * guides, which look them up. save() hands the whole contents to the granule layer, while
 * syncGuides() takes a received value, writes it to the settings file and reloads. The classes
 * near the end adapt the store to two interfaces of lower layers, which installIntoLowerLayers()
 * registers.
 */
#include "listings/TovrinGuides.h"

#include <algorithm>

#include "codesets/TovrinCodeSet.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/TovrinGranule.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "listings/Rovi.h"
#include "listings/TovrinChannelsFile.h"
#include "platform/Error.h"
#include "platform/Format.h"
#include "platform/PropertyListSerialization.h"

namespace {

#define LOG_GUIDES(...) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, __VA_ARGS__)

// Media players whose activities browse a playlist guide.
constexpr std::string_view kMediaPlayerCodeSets[] = {
    kCodeSetITunes, kCodeSetAppleTVDACP, kCodeSetAppleTVMediaRemote,
    kCodeSetVLC, kCodeSetSonos, kCodeSetHEOS,
    kCodeSetXBMC, kCodeSetDune, kCodeSetMede8er,
    kCodeSetLGWebOS, kCodeSetPlexHomeTheater, kCodeSetPlexMediaPlayer,
    kCodeSetKaleidescape, kCodeSetRoku, kCodeSetRokuTV,
    kCodeSetSamsungTV2016, kCodeSetSamsungTV2018, kCodeSetWDTV,
};

// Sorts in place by the name that the callable `name` takes from an item. The sort is stable, so
// items whose names compare equal keep the order they had in the cache.
template <class Item>
void sortByName(std::vector<Item>& items, auto name) {
    std::stable_sort(items.begin(), items.end(),
                     [&name](const Item& a, const Item& b) { return TovrinGuides::guideNameLess(name(a), name(b)); });
}

}  // namespace

// --- Construction -------------------------------------------------------------------------------

std::optional<TovrinGuides> TovrinGuides::initWithSettingsFile(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // The constructor only stores the path. A store whose load fails is dropped here, so callers
    // get either a loaded store or nothing.
    TovrinGuides guides(path);
    if (!guides.loadGuidesSettings()) return std::nullopt;
    return guides;
}

std::string TovrinGuides::defaultSettingsFile() {
    return TovrinApplication::shared().settingsDirectory() + "/" + TovrinChannelsFileName;
}

std::optional<TovrinGuides> TovrinGuides::defaultGuides() { return initWithSettingsFile(defaultSettingsFile()); }

// Fills contents_ and both caches from the settings file, and returns false when the file could
// not be read, could not be loaded or has the wrong root type. After a failure the contents and
// the caches are empty.
bool TovrinGuides::loadGuidesSettings() {
    // Contents that are already present count as loaded and the file is not read again. reload()
    // has to empty contents_ first for this reason.
    if (!contents_.empty()) return true;
    contents_ = Dictionary::make();
    guideSources_.clear();
    guides_.clear();
    const TovrinChannelsFile::Contents file = TovrinChannelsFile::contents(guidesSettingsFile_);
    switch (file.failure) {
        case TovrinChannelsFile::Failure::reading:
            LOG_GUIDES("TovrinGuides: error reading guides settings %@", file.problem);
            return false;
        case TovrinChannelsFile::Failure::loading:
            LOG_GUIDES("TovrinGuides: error loading guides settings %@", file.problem);
            return false;
        case TovrinChannelsFile::Failure::rootType:
            LOG_GUIDES("TovrinGuides: guides settings root object type mismatch %@", file.problem);
            return false;
        case TovrinChannelsFile::Failure::none:
            break;
    }
    // Having no root without a failure is not an error: the store stays empty, counts as loaded
    // and can take its first records.
    if (file.root) {
        contents_ = *file.root;
        cacheGuideSources();  // guides look their sources up here
        cacheGuides();
    }
    isChanged_ = false;
    return true;
}

// --- Caches -------------------------------------------------------------------------------------

Dictionary TovrinGuides::table(const char* name) const {
    // A missing level, or one that is not a dictionary, gives an empty table, so callers can loop
    // over it or test for a key without checking first.
    return contents_.objectForKey(TovrinChannelsKey).objectForKey(name).asDictionary().value_or(Dictionary::make());
}

// Rebuilds the source cache from contents_. The old objects are released by the store, so a raw
// pointer from cachedGuideSource() must not be kept across this call.
void TovrinGuides::cacheGuideSources() {
    guideSources_.clear();
    for (const auto& [uuid, record] : table(TovrinChannelsKeyGuideSources)) {
        const std::optional<Dictionary> fields = record.asDictionary();
        // A record that is not a dictionary becomes a null source and is skipped below in the same
        // way as one that fromRecord refuses.
        std::shared_ptr<GuideSource> source = fields ? GuideSource::fromRecord(uuid, *fields) : nullptr;
        if (!source) {
            LOG_GUIDES("TovrinGuides: skipping guide source %@ with incomplete record %@", uuid, record);
            continue;
        }
        guideSources_.push_back(std::move(source));
    }
}

// Rebuilds the guide cache from contents_. It relies on guideSources_ being up to date, because
// the source references are checked against it and each guide is built with this store at hand.
void TovrinGuides::cacheGuides() {
    guides_.clear();
    for (const auto& [uuid, record] : table(TovrinChannelsKeyGuides)) {
        const std::optional<Dictionary> fields = record.asDictionary();
        if (!fields) {
            LOG_GUIDES("TovrinGuides: skipping guide %@ with record of type %@", uuid, record.typeName());
            continue;
        }
        // This loop only logs the references it cannot resolve. The guide itself is still cached
        // below, even when none of its sources is known.
        if (const std::optional<Array> sourceUUIDs = fields->arrayForKey(GuideKeyGuideSourceUUIDs)) {
            for (const Value& sourceUUID : *sourceUUIDs) {
                if (!cachedGuideSource(sourceUUID.asString().value_or(""))) {
                    LOG_GUIDES("TovrinGuides: guide %@ skipping unknown guide source %@", uuid, sourceUUID);
                }
            }
        }
        guides_.emplace_back(uuid, *fields, *this);
    }
}

// Gives a borrowed pointer into the cache, or null when the UUID is unknown. It is for use inside
// the store; the public lookups return copies.
const GuideSource* TovrinGuides::cachedGuideSource(std::string_view uuid) const {
    for (const auto& source : guideSources_)
        if (source->uuid() == uuid) return source.get();
    return nullptr;
}

// --- Queries ------------------------------------------------------------------------------------

bool TovrinGuides::guideNameLess(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // Letter case second, as a person reads a list, whatever collation the process runs under.
    const int folded = localizedCompare(lowercaseString(a.value_or("")), lowercaseString(b.value_or("")), false);
    // The folded comparison decides first: "abc" and "Abd" are compared as "abc" and "abd", so the
    // capital plays no part. Only when that gives 0, as for "News" and "NEWS", do the original
    // spellings decide. A missing name is compared as an empty one.
    return folded != 0 ? folded < 0 : localizedCompare(a.value_or(""), b.value_or(""), false) < 0;
}

// Returns copies of the matching sources, in cache order unless `sorted` is set. Changing a copy
// does not touch the store until it is passed to assignGuideSource().
std::vector<std::shared_ptr<GuideSource>> TovrinGuides::allGuideSourcesWithType(std::uint32_t type, bool sorted) const {
    std::vector<std::shared_ptr<GuideSource>> copies;
    for (const auto& source : guideSources_)
        if (source->type() == type) copies.push_back(source->copy());
    if (sorted) sortByName(copies, [](const std::shared_ptr<GuideSource>& source) { return source->name(); });
    return copies;
}

std::vector<std::shared_ptr<GuideSource>> TovrinGuides::allGuideSourcesSorted(bool sorted) const {
    std::vector<std::shared_ptr<GuideSource>> copies;
    for (const auto& source : guideSources_) copies.push_back(source->copy());
    if (sorted) sortByName(copies, [](const std::shared_ptr<GuideSource>& source) { return source->name(); });
    return copies;
}

std::vector<TovrinGuide> TovrinGuides::allGuidesSorted(bool sorted) const {
    // Copies the whole cache before sorting, so the order of guides_ itself does not change.
    std::vector<TovrinGuide> copies(guides_);
    if (sorted) sortByName(copies, [](const TovrinGuide& guide) { return guide.name(); });
    return copies;
}

std::vector<TovrinGuide> TovrinGuides::allGuidesWithType(std::uint32_t type, bool sorted) const {
    std::vector<TovrinGuide> copies;
    for (const TovrinGuide& guide : guides_)
        if (guide.isGuideType(type)) copies.push_back(guide);
    if (sorted) sortByName(copies, [](const TovrinGuide& guide) { return guide.name(); });
    return copies;
}

// Leaves the test to containsGuideSource() of each guide, and returns the matches in cache order
// without sorting them.
std::vector<TovrinGuide> TovrinGuides::allGuidesWithGuideSource(const GuideSource& source) const {
    std::vector<TovrinGuide> copies;
    for (const TovrinGuide& guide : guides_)
        if (guide.containsGuideSource(&source)) copies.push_back(guide);
    return copies;
}

std::size_t TovrinGuides::numberOfGuideSourcesWithType(std::uint32_t type) const {
    return std::count_if(guideSources_.begin(), guideSources_.end(), [type](const auto& source) { return source->type() == type; });
}

std::size_t TovrinGuides::numberOfGuidesWithType(std::uint32_t type) const {
    return std::count_if(guides_.begin(), guides_.end(), [type](const TovrinGuide& guide) { return guide.isGuideType(type); });
}

std::shared_ptr<GuideSource> TovrinGuides::guideSourceWithUUID(std::string_view uuid) const {
    const GuideSource* source = cachedGuideSource(uuid);
    return source ? source->copy() : nullptr;
}

std::optional<TovrinGuide> TovrinGuides::guideWithUUID(std::string_view uuid) const {
    for (const TovrinGuide& guide : guides_)
        if (guide.uuid() == uuid) return guide;
    return std::nullopt;
}

// Finds a stored source by matchesGuideSource() instead of by a UUID lookup. With several matches
// the first in cache order wins; a null argument gives null.
std::shared_ptr<GuideSource> TovrinGuides::guideSourceWithGuideSource(const GuideSource* source) const {
    if (!source) return nullptr;
    for (const auto& stored : guideSources_)
        if (stored->matchesGuideSource(source)) return stored->copy();
    return nullptr;
}

// --- Records ------------------------------------------------------------------------------------

void TovrinGuides::editTable(const char* name, const std::function<void(MutableDictionary&)>& edit) {
    // Works on mutable copies of the three nested levels: root, channels and the named table.
    // Other root entries and the other table are carried over as they are. Neither the caches nor
    // isChanged_ are touched here, so each caller has to bring them up to date.
    MutableDictionary root = contents_.mutableCopy();
    MutableDictionary channels = root.objectForKey(TovrinChannelsKey).asDictionary().value_or(Dictionary::make()).mutableCopy();
    // A table that is missing, or is not a dictionary, starts out empty, so the first record can
    // be added to a store that has read nothing.
    MutableDictionary records = channels.objectForKey(name).asDictionary().value_or(Dictionary::make()).mutableCopy();
    // contents_ still holds the old root while `edit` runs; it is replaced only after all levels
    // have been put back together.
    edit(records);
    // The levels go back from the inside out: the frozen table into channels, then the frozen
    // channels into the root.
    channels.setObject(Value(records).freeze(), name);
    root.setObject(Value(channels).freeze(), TovrinChannelsKey);
    contents_ = *Value(root).freeze().asDictionary();
}

// Writes the record under the source's UUID, replacing one that is already there. Only the source
// cache is rebuilt; assignGuide() stores sources this way before it writes the guide that uses
// them.
void TovrinGuides::addGuideSourceInternal(const GuideSource& source) {
    editTable(TovrinChannelsKeyGuideSources,
              [&source](MutableDictionary& records) { records.setObject(source.guideSourceDictionary(), source.uuid()); });
    cacheGuideSources();
    isChanged_ = true;
}

// Replaces an existing record only. With an unknown UUID it returns before the contents or
// isChanged_ are touched.
void TovrinGuides::updateGuideSourceInternal(const GuideSource& source) {
    if (!table(TovrinChannelsKeyGuideSources).containsKey(source.uuid())) return;
    editTable(TovrinChannelsKeyGuideSources,
              [&source](MutableDictionary& records) { records.setObject(source.guideSourceDictionary(), source.uuid()); });
    cacheGuideSources();
    cacheGuides();  // guides hold copies of their sources
    isChanged_ = true;
}

// Takes the source out of both tables in two edits, then rebuilds both caches once. With guide
// sources [A, B] and A removed, the guide keeps [B] and loses the favourites that name A. A guide
// whose only source was A keeps its record, with an empty source list.
void TovrinGuides::removeGuideSourceInternal(const GuideSource& source) {
    const std::string& uuid = source.uuid();
    if (!table(TovrinChannelsKeyGuideSources).containsKey(uuid)) return;
    editTable(TovrinChannelsKeyGuideSources, [&uuid](MutableDictionary& records) { records.removeObjectForKey(uuid); });
    // A guide record naming a missing source would not load again: the source leaves the guides
    // too, with the favourites that came from it.
    editTable(TovrinChannelsKeyGuides, [&uuid](MutableDictionary& records) {
        // The loop walks a copy because its body writes changed records back into `records`.
        for (const auto& [guideUUID, record] : Dictionary(records).copy()) {
            const std::optional<Array> sources = record.objectForKey(GuideKeyGuideSourceUUIDs).asArray();
            // Guides that do not use the source are skipped, so their records stay exactly as they
            // were.
            if (!sources || !sources->containsObject(Value(uuid))) continue;
            MutableDictionary changed = record.mutableCopy().asMutableDictionary().value_or(MutableDictionary::make());
            MutableArray kept = sources->mutableCopy();
            kept.removeObject(Value(uuid));
            changed.setObject(kept, GuideKeyGuideSourceUUIDs);
            // Favourites are filtered only where the record has a list of them; otherwise its data
            // entry is left alone.
            if (const std::optional<Array> favorites = record.objectForKey(GuideKeyData).objectForKey(GuideKeyFavoriteChannels).asArray()) {
                // Favourites are collected into a new list, which keeps their order. One without a
                // source UUID stays, because an empty optional never equals the UUID being
                // removed.
                MutableArray keptFavorites = MutableArray::make();
                for (const Value& favorite : *favorites)
                    if (favorite.objectForKey(FavoriteChannelKeyGuideSourceUUID).asString() != uuid) keptFavorites.addObject(favorite);
                MutableDictionary data = record.objectForKey(GuideKeyData).mutableCopy().asMutableDictionary().value_or(MutableDictionary::make());
                data.setObject(keptFavorites, GuideKeyFavoriteChannels);
                changed.setObject(data, GuideKeyData);
            }
            // The deep copy separates the stored record from the mutable pieces it was put
            // together from.
            records.setObject(Value(changed).deepCopy(), guideUUID);
            LOG_GUIDES("TovrinGuides: removed guide source %@ from guide %@", uuid, guideUUID);
        }
    });
    // Sources come first: cacheGuides() checks references against guideSources_, which must no
    // longer hold the removed source.
    cacheGuideSources();
    cacheGuides();
    isChanged_ = true;
}

// Setting the record under the guide's UUID adds or replaces it, which is why
// updateGuideInternal() can end in this method.
void TovrinGuides::addGuideInternal(const TovrinGuide& guide) {
    editTable(TovrinChannelsKeyGuides, [&guide](MutableDictionary& records) { records.setObject(guide.guideDictionary(), guide.uuid()); });
    cacheGuides();
    isChanged_ = true;
}

void TovrinGuides::updateGuideInternal(const TovrinGuide& guide) {
    if (!table(TovrinChannelsKeyGuides).containsKey(guide.uuid())) return;
    addGuideInternal(guide);
}

void TovrinGuides::removeGuideInternal(const TovrinGuide& guide) {
    if (!table(TovrinChannelsKeyGuides).containsKey(guide.uuid())) return;
    editTable(TovrinChannelsKeyGuides, [&guide](MutableDictionary& records) { records.removeObjectForKey(guide.uuid()); });
    cacheGuides();
    isChanged_ = true;
}

// --- Edits --------------------------------------------------------------------------------------

bool TovrinGuides::assignGuideSource(const GuideSource& source) {
    // A source with an unknown UUID is added whatever its own changed flag says. A known one is
    // written only when that flag is set, so handing back an unmodified copy does not mark the
    // store as changed.
    if (cachedGuideSource(source.uuid())) {
        if (!source.isChanged()) return false;
        updateGuideSourceInternal(source);
    } else {
        addGuideSourceInternal(source);
    }
    return true;
}

bool TovrinGuides::removeGuideSource(const GuideSource& source) {
    if (!cachedGuideSource(source.uuid())) return false;
    removeGuideSourceInternal(source);
    return true;
}

// Stores the guide together with its configured sources. A guide without configured sources is
// refused before anything is written.
bool TovrinGuides::assignGuide(const TovrinGuide& guide) {
    const std::vector<std::shared_ptr<GuideSource>> sources = guide.configuredGuideSources();
    if (sources.empty()) return false;
    // Sources go in before the guide, so that the rebuild of the guide cache finds every source
    // the guide refers to.
    for (const auto& source : sources) assignGuideSource(*source);
    const bool stored = std::any_of(guides_.begin(), guides_.end(), [&guide](const TovrinGuide& held) { return held.isEqualToGuide(&guide); });
    if (stored) {
        // A guide that is already held and carries no change is not written again, though its
        // sources have been through assignGuideSource() by this point.
        if (!guide.isChanged()) return false;
        updateGuideInternal(guide);
    } else {
        addGuideInternal(guide);
    }
    return true;
}

// Returns false for a UUID the store does not hold. The guide's sources stay in the store, since
// other guides may use them.
bool TovrinGuides::removeGuide(const TovrinGuide& guide) {
    if (!guideWithUUID(guide.uuid())) return false;
    removeGuideInternal(guide);
    return true;
}

// --- Persistence --------------------------------------------------------------------------------

bool TovrinGuides::save() {
    // Without this check an unchanged store would send its whole contents out as a new granule.
    if (!isChanged_) {
        LOG_GUIDES("TovrinGuides: skipping save, guides unchanged");
        return true;
    }
    // This hands the change to the granule layer and does not write the settings file from this
    // object. isChanged_ keeps its value here; saveGuidesSettings(), reload() and reset() are what
    // clear it.
    if (const std::optional<std::string> path = TovrinGranule::pathForTovrinGranuleLevel(TovrinGranuleLevelChannels, TovrinGranuleAtomTypeRootOnly)) {
        TovrinGranule::updateGenericPath(*path, TovrinGranuleOperationModify, Value(contents_));
    }
    return true;
}

// Writes the settings file directly. Empty or unchanged contents count as success with nothing
// written; false means that serializing or publishing failed.
bool TovrinGuides::saveGuidesSettings() {
    if (contents_.empty()) {
        LOG_GUIDES("TovrinGuides: skipping save, no guides settings contents");
        return true;
    }
    if (!isChanged_) {
        LOG_GUIDES("TovrinGuides: skipping save, settings unchanged");
        return true;
    }
    Error error;
    std::optional<Bytes> data = PropertyListSerialization::dataWithPropertyList(Value(contents_), PropertyListFormat::Binary, &error);
    if (!data) {
        LOG_GUIDES("TovrinGuides: error %@ serializing guides settings %@", error, contents_);
        return false;
    }
    // The size is read now because the bytes are moved into publish() on the next line.
    const std::size_t length = data->size();
    if (!TovrinChannelsFile::publish(guidesSettingsFile_, contents_, std::move(data))) {
        LOG_GUIDES("TovrinGuides: error %@ writing to guides settings", guidesSettingsFile_);
        return false;
    }
    LOG_GUIDES("TovrinGuides: saved %lu bytes", length);
    // The flag is cleared only after a successful publish, so a failed write can be tried again
    // with the same store.
    isChanged_ = false;
    return true;
}

bool TovrinGuides::reload() {
    LOG_GUIDES("TovrinGuides: reloading guides%@", isChanged_ ? " (overwriting unsaved changes)" : "");
    // Contents must be emptied here, or loadGuidesSettings() would see them as already loaded and
    // return true without reading the file.
    contents_ = Dictionary::make();
    guideSources_.clear();
    guides_.clear();
    isChanged_ = false;
    return loadGuidesSettings();
}

// Clears the published file when there is one, then reloads so that contents and caches follow it.
void TovrinGuides::reset() {
    LOG_GUIDES("TovrinGuides: resetting all guides data");
    if (TovrinChannelsFile::exists(guidesSettingsFile_)) TovrinChannelsFile::publish(guidesSettingsFile_, std::nullopt);
    // Cleared before reload(), whose log line would otherwise speak of overwriting unsaved
    // changes.
    isChanged_ = false;
    reload();
}

bool TovrinGuides::syncGuides(const Value& guides) {
    if (guides && !guides.isDictionary()) {
        LOG_GUIDES("TovrinGuides: sync guides ignoring invalid guides %@", guides.typeName());
        return false;
    }
    // Written as received; the published file copies it only when a holder could still change it,
    // and the reload below reads what was published.
    contents_ = guides.asDictionary().value_or(Dictionary::make());
    // The flag has to be set by hand because contents_ was replaced without an edit;
    // saveGuidesSettings() would otherwise skip the write.
    isChanged_ = true;
    const bool saved = saveGuidesSettings();
    // Reloading happens whether or not the save worked, so after a failed write the received value
    // does not linger in the store. The return value still reports the save.
    reload();
    return saved;
}

// --- Class operations ---------------------------------------------------------------------------

std::optional<TovrinGuide> TovrinGuides::guideForActivity(const Value& activity, std::uint32_t* outType, const TovrinGuides* optionalGuides) {
    // The guide and its type are separate results: the type can be set while no guide is returned,
    // so a caller has to look at both. The type is reset to none before anything else is examined.
    if (!outType) return std::nullopt;
    *outType = GuideTypeNone;
    if (!activity) return std::nullopt;
    // An activity that names a guide is settled in this branch. If the guide is not found, the
    // result is no guide and no type; the device is not consulted instead.
    if (const std::optional<std::string> guideUUID = activity.objectForKey("guideUUID").asString()) {
        // Declared outside the inner block because optionalGuides may point into it until the
        // lookup below is done.
        std::optional<TovrinGuides> loaded;
        if (!optionalGuides) {
            loaded = defaultGuides();
            optionalGuides = loaded ? &*loaded : nullptr;
        }
        std::optional<TovrinGuide> guide = optionalGuides ? optionalGuides->guideWithUUID(*guideUUID) : std::nullopt;
        if (!guide) {
            LOG_GUIDES("guideForActivity: guide not found");
            return std::nullopt;
        }
        *outType = guide->type();
        return guide;
    }
    // Without a named guide only the playlist type can result, and only if the activity is not
    // marked as a popup. For example, a media player with no "popup" entry gives GuideTypePlaylist
    // and no guide.
    const Value device = TovrinConfiguration::shared().deviceForTransition(activity, Value());
    if (device && guideTypeForDevice(device) == GuideTypePlaylist && !activity.objectForKey("popup").asBool().value_or(false)) {
        *outType = GuideTypePlaylist;
    }
    return std::nullopt;
}

// The checks run in order and the first match wins: the media player list or device family, then
// one fixed code set, then the channel commands of the code set that is looked up. A device in the
// media player list is therefore a playlist device even if its code set has channel commands.
std::uint32_t TovrinGuides::guideTypeForDevice(const Value& device) {
    const std::string codeSet = device.objectForKey("codesetuuid").asString().value_or("");
    if (std::find(std::begin(kMediaPlayerCodeSets), std::end(kMediaPlayerCodeSets), codeSet) != std::end(kMediaPlayerCodeSets) ||
        device.objectForKey("family").asString() == kDeviceFamilyMusicCast) {
        return GuideTypePlaylist;
    }
    if (codeSet == kCodeSetHDHomeRun) return GuideTypeRovi;
    if (const std::optional<Dictionary> record = device.asDictionary()) {
        // The lookup may find nothing, so the pointer is tested before it is used; such a device
        // ends with GuideTypeNone.
        if (const std::shared_ptr<TovrinCodeSet> found = TovrinApplication::shared().codeSetLookup(*record); found && found->hasChannelCommands()) {
            return GuideTypeRovi;
        }
    }
    return GuideTypeNone;
}

std::string TovrinGuides::description() const {
    std::string text = stringWithFormat("<TovrinGuides: 0x%llx, file: %@> (\n", reinterpret_cast<std::uintptr_t>(this), guidesSettingsFile_);
    for (const auto& source : guideSources_) text += "    " + source->description() + ",\n";
    text += "),\n(\n";
    for (const TovrinGuide& guide : guides_) text += guide.descriptionIndented(true) + ",\n";
    return text + ")";
}

// --- Start-up -----------------------------------------------------------------------------------

namespace {

// Where a received channels level goes: the settings directory's file, whatever it held before.
class ChannelsLevel final : public ChannelGuidesSync {
public:
    bool syncGuides(const Value& guides) override {
        std::optional<TovrinGuides> store = TovrinGuides::initWithSettingsFile(TovrinGuides::defaultSettingsFile());
        // An existing file that cannot be loaded must not block a received level. An unloaded
        // store is enough, because syncGuides() replaces the contents as a whole.
        if (!store) store = TovrinGuides::unloaded(TovrinGuides::defaultSettingsFile());
        return store->syncGuides(guides);
    }
};

// Turns a guide into the plain form the configuration layer uses, with its sources as
// dictionaries. The initializer goes by position, so its values must stay in the order of the
// fields in ConfigurationGuides::Guide.
ConfigurationGuides::Guide guideForConfiguration(const TovrinGuide& guide) {
    ConfigurationGuides::Guide seen{guide.uuid(), guide.type(), guide.name(), Array::make()};
    MutableArray sources = MutableArray::make();
    for (const auto& source : guide.configuredGuideSources()) {
        MutableDictionary record = source->guideSourceDictionary();
        // In the channels file the UUID is the key of a source record. In a plain list that key is
        // gone, so the UUID is put into the record itself.
        record.setObject(source->uuid(), "uuid");
        sources.addObject(record);
    }
    seen.configuredGuideSources = Value(sources).freeze().asArray().value_or(Array::make());
    return seen;
}

// The guides of one read of the channels file, for the configuration's activity-guide lists.
class ConfigurationGuideList final : public ConfigurationGuides::Guides {
public:
    // Takes over the store and keeps it const, so all answers of one list come from the same read
    // of the file.
    explicit ConfigurationGuideList(TovrinGuides guides) : guides_(std::move(guides)) {}

    std::vector<ConfigurationGuides::Guide> allGuidesWithType(std::uint32_t type, bool sorted) const override {
        std::vector<ConfigurationGuides::Guide> seen;
        for (const TovrinGuide& guide : guides_.allGuidesWithType(type, sorted)) seen.push_back(guideForConfiguration(guide));
        return seen;
    }
    std::optional<ConfigurationGuides::Guide> guideForActivity(const Value& activity, std::uint32_t& outType) const override {
        // Passing the held store keeps guideForActivity() from reading the default file again.
        // outType may be set even when no guide comes back.
        const std::optional<TovrinGuide> guide = TovrinGuides::guideForActivity(activity, &outType, &guides_);
        if (!guide) return std::nullopt;
        return guideForConfiguration(*guide);
    }

private:
    const TovrinGuides guides_;
};

// What the configuration asks of the guides: the upgrade of older settings (line-ups into guides,
// activities linked to them) and the guides its activity-guide lists show.
class ListingsGuides final : public ConfigurationGuides {
public:
    std::int64_t migrateGuides(const Dictionary& tovrinData, const std::string& settingsDirectory) override {
        std::optional<TovrinGuides> guides = TovrinGuides::initWithSettingsFile(settingsDirectory + "/" + TovrinChannelsFileName);
        // A channels file that cannot be loaded ends the upgrade with 0 changes, before the rooms
        // are touched.
        if (!guides) return 0;
        MutableArray rooms = MutableArray::make();
        if (const std::optional<Array> stored = tovrinData.arrayForKey("rooms")) {
            // The migration changes room records in place, so it gets a deep mutable copy.
            // tovrinData keeps the old rooms, which the comparison below needs.
            rooms = Value(*stored).deepMutableCopy().asMutableArray().value_or(MutableArray::make());
        }
        std::uint64_t changes = guides->migrateTovrinData(tovrinData, rooms);
        // Rooms are compared by content, so the configuration is edited only when the migration
        // left them different from the stored ones.
        const bool roomsChanged = !(Value(rooms) == tovrinData.objectForKey("rooms"));
        changes += guides->migrate();
        if (roomsChanged) {
            // The edit object lives only within this block and is gone before the guides are
            // saved.
            TovrinConfiguration::Edit edit(TovrinConfiguration::shared(), "migrateTovrinData:rooms:");
            edit.root().setObject(rooms, "rooms");
        }
        // The count covers both migration steps. save() also checks isChanged_ itself, so a count
        // above 0 sends a granule only if the store is marked as changed.
        if (changes > 0) guides->save();
        return static_cast<std::int64_t>(changes);
    }

    std::unique_ptr<Guides> defaultGuides() override {
        std::optional<TovrinGuides> guides = TovrinGuides::defaultGuides();
        // Null tells the configuration that no guides could be read, which differs from a list
        // that is empty.
        if (!guides) return nullptr;
        return std::make_unique<ConfigurationGuideList>(std::move(*guides));
    }

    void resetPersistentCaches() override { Rovi::resetPersistentCaches(); }
};

}  // namespace

// Both handlers are passed by address, so they are static and live on after this function returns.
// Calling it again would install the same two objects.
void TovrinGuides::installIntoLowerLayers() {
    static ChannelsLevel channels;
    ChannelGuidesSync::install(&channels);
    static ListingsGuides configurationGuides;
    ConfigurationGuides::install(&configurationGuides);
}
