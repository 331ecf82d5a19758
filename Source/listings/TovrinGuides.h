#pragma once
// TovrinGuides: the guide store: a short-lived view of a channels file ("TovrinChannels.plist")
// with its guide sources and channel guides.
//
//   std::optional<TovrinGuides> guides = TovrinGuides::defaultGuides();   // nothing when unreadable
//   for (const TovrinGuide& guide : guides->allGuidesWithType(GuideTypeRovi, true)) ...
//   std::optional<TovrinGuide> guide = guides->guideWithUUID(uuid);       // a copy
//   guide->assignFavoriteChannels(favourites);
//   guides->assignGuide(*guide);   // true when the store changed
//   guides->save();                // one channels-level granule holding the whole file
//
// The file (binary property list):
//   {"tovrinChannels": {"guideSources": {uuid: source record}, "guides": {uuid: guide record}},
//    "<listings service id>": [legacy favourites]}      (the last only in old files; see migrate())
// Everything handed out is a copy. Every user makes its own store; two stores do not see each
// other's edits. A store reads the published contents of its file (TovrinChannelsFile): any
// thread may make one and reads whole guides, never a half-applied change.
//
// Saving: save() publishes the contents as a granule of the channels level (level 4, root path),
// which the granule layer applies (syncGuides() of a fresh store, writing the file) and persists
// and announces like every configuration change. syncGuides() is also where a restore or a
// peer's channels level arrives.
//
// Records that cannot be used are left out of the caches, each with a log line: a listings source
// without its name, country, language or service identifier, and a guide's reference to a source
// the file does not hold. Removing a source also removes it from every guide record, so the store
// never writes a guide naming a source that is not there.
//
// Logging: level 3, context "def".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configsync/ChannelGuidesSync.h"
#include "listings/GuideSource.h"
#include "listings/TovrinGuide.h"
#include "platform/Value.h"

inline constexpr const char* TovrinChannelsFileName = "TovrinChannels.plist";
inline constexpr const char* TovrinChannelsKey = "tovrinChannels";
inline constexpr const char* TovrinChannelsKeyGuideSources = "guideSources";
inline constexpr const char* TovrinChannelsKeyGuides = "guides";

class TovrinGuides {
public:
    // initWithSettingsFile: nothing for an empty path or a file that cannot be loaded.
    static std::optional<TovrinGuides> initWithSettingsFile(const std::string& path);
    // A fresh store of the settings directory's channels file.
    static std::optional<TovrinGuides> defaultGuides();
    static std::string defaultSettingsFile();
    // A store that has read nothing: what a received channels level replaces an unreadable file with.
    static TovrinGuides unloaded(const std::string& path) { return TovrinGuides(path); }

    const std::string& guidesSettingsFile() const { return guidesSettingsFile_; }
    const Dictionary& guidesSettingsContents() const { return contents_; }
    bool isChanged() const { return isChanged_; }
    void setIsChanged(bool changed) { isChanged_ = changed; }

    // --- Queries (copies) ---
    std::vector<std::shared_ptr<GuideSource>> allGuideSourcesSorted(bool sorted) const;
    std::vector<TovrinGuide> allGuidesSorted(bool sorted) const;
    std::vector<std::shared_ptr<GuideSource>> allGuideSourcesWithType(std::uint32_t type, bool sorted) const;
    std::vector<TovrinGuide> allGuidesWithType(std::uint32_t type, bool sorted) const;
    std::vector<TovrinGuide> allGuidesWithGuideSource(const GuideSource& source) const;
    std::size_t numberOfGuideSources() const { return guideSources_.size(); }
    std::size_t numberOfGuides() const { return guides_.size(); }
    std::size_t numberOfGuideSourcesWithType(std::uint32_t type) const;
    std::size_t numberOfGuidesWithType(std::uint32_t type) const;
    std::shared_ptr<GuideSource> guideSourceWithUUID(std::string_view uuid) const;
    std::optional<TovrinGuide> guideWithUUID(std::string_view uuid) const;
    std::shared_ptr<GuideSource> guideSourceWithGuideSource(const GuideSource* source) const;

    // --- Edits (true when the store changed) ---
    bool assignGuideSource(const GuideSource& source);
    bool removeGuideSource(const GuideSource& source);
    bool assignGuide(const TovrinGuide& guide);
    bool removeGuide(const TovrinGuide& guide);

    // --- Persistence ---
    bool save();                 // always true; a channels granule when changed
    bool saveGuidesSettings();   // writes the file
    bool reload();
    void reset();                // deletes the file and reloads
    // The value of a channels-level root granule: a dictionary becomes the file; anything else is
    // refused with a log line and the file stays.
    bool syncGuides(const Value& guides);

    // --- Upgrades of older settings (TovrinGuidesMigration.cpp) ---
    // Converts the rooms' per-device line-ups into sources and guides and links the activities
    // (each gets "guideUUID"); `rooms` holds mutable room records, changed in place.
    std::uint64_t migrateTovrinData(const Dictionary& tovrinData, const MutableArray& rooms);
    // Drops stored line-ups and legacy root entries.
    std::uint64_t migrate();
    // The store's playlist guide, made now (and `created` set) when there is none.
    TovrinGuide playlistGuideNeedsSave(bool* created);

    // --- Class operations ---
    // Locale-aware order of names.
    static bool guideNameLess(const std::optional<std::string>& a, const std::optional<std::string>& b);
    // The guide the activity names ("guideUUID") and its type; without one, the type a media
    // player calls for. Nothing when outType is null.
    static std::optional<TovrinGuide> guideForActivity(const Value& activity, std::uint32_t* outType,
                                                       const TovrinGuides* optionalGuides);
    static std::uint32_t guideTypeForDevice(const Value& device);

    std::string description() const;

    // Makes the settings directory's channels file the one a received channels level goes to, and
    // its guides the ones the configuration upgrades and lists (ConfigurationGuides); called once
    // at start-up.
    static void installIntoLowerLayers();

private:
    explicit TovrinGuides(std::string path) : guidesSettingsFile_(std::move(path)) {}

    bool loadGuidesSettings();
    void cacheGuideSources();
    void cacheGuides();
    // The contents with one table changed: `edit` gets the mutable table (created when missing).
    void editTable(const char* table, const std::function<void(MutableDictionary&)>& edit);
    Dictionary table(const char* name) const;
    void addGuideSourceInternal(const GuideSource& source);
    void updateGuideSourceInternal(const GuideSource& source);
    void removeGuideSourceInternal(const GuideSource& source);
    void addGuideInternal(const TovrinGuide& guide);
    void updateGuideInternal(const TovrinGuide& guide);
    void removeGuideInternal(const TovrinGuide& guide);
    const GuideSource* cachedGuideSource(std::string_view uuid) const;

    std::string guidesSettingsFile_;
    Dictionary contents_ = Dictionary::make();  // immutable; every edit publishes a new root
    std::vector<std::shared_ptr<GuideSource>> guideSources_;
    std::vector<TovrinGuide> guides_;
    bool isChanged_ = false;
};
