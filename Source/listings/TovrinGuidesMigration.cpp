// The guide store's upgrades of older settings: per-device line-ups into guide sources and guides,
// legacy favourites (kept at the file's root under the listings service identifier) into their
// guides, activities linked to their guide, stored line-ups and legacy entries dropped.

#include <algorithm>

#include "config/KnownCodeSets.h"
#include "foundation/FormatNumbers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "listings/Channel.h"
#include "listings/PlaylistGuideSource.h"
#include "listings/RoviGuideSource.h"
#include "listings/TovrinGuides.h"
#include "platform/Format.h"

namespace {

// Media players whose activities get the playlist guide when upgraded.
constexpr std::string_view kMigratedMediaPlayerCodeSets[] = {
    kCodeSetITunes, kCodeSetAppleTVIR, kCodeSetVLC,
    kCodeSetSonos, kCodeSetXBMC, kCodeSetRoku,
    kCodeSetRokuTV, kCodeSetWDTV,
};
// An activity gets the playlist guide when its device has this type and also a code set from the
// list above; one of the two is not enough.
constexpr std::int64_t kMediaPlayerDeviceType = 13;

bool hasText(const std::optional<std::string>& text) { return text && !text->empty(); }


// Builds the line-up a device describes. The name is a separate argument so that a caller can
// probe the stored sources under a placeholder. The result can be null, and both callers check for
// that.
std::shared_ptr<RoviGuideSource> lineUpOf(const Value& device, const std::optional<std::string>& name) {
    return RoviGuideSource::make(name, device.objectForKey("countrycode").asString(), device.objectForKey("languagecode").asString(),
                                 device.objectForKey("postalcode").asString(), device.objectForKey("channelid").asString());
}

}  // namespace

// Works in three passes whose order matters: line-ups become stored sources with a guide, the
// stored guides then take over the legacy favourites, and activities are linked last, when the
// guides they need exist. The result counts devices that yield a line-up plus linked activities,
// so two devices sharing one line-up and one linked activity give 3, although a single source was
// added.
std::uint64_t TovrinGuides::migrateTovrinData(const Dictionary& tovrinData, const MutableArray& rooms) {
    (void)tovrinData;
    // Settings that already hold this key are left as they are, and so are the caller's rooms.
    if (contents_.containsKey(TovrinChannelsKey)) return 0;
    std::uint64_t count = 0;

    // Line-ups of the devices.
    for (const Value& room : rooms) {
        for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make())) {
            const std::optional<std::string> name = device.objectForKey("channelname").asString();
            if (!hasText(name)) continue;
            const std::shared_ptr<RoviGuideSource> source = lineUpOf(device, name);
            if (!source) continue;
            // A line-up that is already stored gets no second source and no second guide; its
            // device is still counted below.
            const bool known = std::any_of(guideSources_.begin(), guideSources_.end(), [&source](const auto& stored) {
                return stored->type() == GuideTypeRovi && stored->matchesGuideSource(source.get());
            });
            if (!known) {
                // The guide is built after its source was accepted, so a refused source leaves no
                // guide pointing at it. A line-up named "Cable" gives a guide named "Cable Guide".
                if (assignGuideSource(*source)) {
                    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "TovrinGuides: migration added room guide source %@", source->description());
                    TovrinGuide guide(stringWithFormat("%@ Guide", *source->name()));
                    guide.assignGuideSource(source);
                    if (assignGuide(guide)) {
                        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "TovrinGuides: migration added room guide %@", guide.description());
                    } else {
                        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "TovrinGuides: migration skipped room guide %@", guide.description());
                    }
                } else {
                    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "TovrinGuides: migration skipped room guide source %@", source->description());
                }
            }
            ++count;
        }
    }

    // Legacy favourites into the guides of their line-up.
    for (const TovrinGuide& stored : std::vector<TovrinGuide>(guides_)) {
        // The loop walks a copy of guides_, because assignGuide at the end of the body may change
        // that list. The guide is copied as well, since the element is const.
        TovrinGuide guide(stored);
        for (const auto& source : guide.configuredGuideSources()) {
            const auto rovi = RoviGuideSource::roviGuideSourceFromGuideSource(source);
            // The service identifier is the key of the legacy list, so a source of another kind,
            // or one without an identifier, has nothing to look up.
            if (!rovi || !rovi->serviceID()) continue;
            const std::optional<Array> legacy = contents_.objectForKey(*rovi->serviceID()).asArray();
            if (!legacy || legacy->empty()) continue;
            MutableArray favorites = MutableArray::make();
            for (const Value& favorite : *legacy) {
                if (!hasText(favorite.objectForKey(FavoriteChannelKeyName).asString())) continue;
                // The edit goes to a mutable copy, tagged with the source's uuid, so that a
                // favourite still tells its line-up once it sits in a guide.
                MutableDictionary tagged = favorite.mutableCopy().asMutableDictionary().value_or(MutableDictionary::make());
                tagged.setObject(rovi->uuid(), FavoriteChannelKeyGuideSourceUUID);
                favorites.addObject(tagged);
            }
            guide.assignFavoriteChannels(favorites);
            assignGuide(guide);
        }
    }

    // Activities linked to their guide.
    for (const Value& room : rooms) {
        const std::optional<Array> devices = room.objectForKey("devices").asArray();
        const std::optional<MutableArray> activities = room.objectForKey("sources").asMutableArray();
        if (!activities) continue;
        for (const Value& activityValue : *activities) {
            const std::optional<MutableDictionary> activity = activityValue.asMutableDictionary();
            if (!activity) continue;
            if (activity->boolForKey("popup").value_or(false) || activity->boolForKey("noguide").value_or(false)) continue;
            const std::optional<std::int64_t> transition = activity->integerForKey("transition");
            // The transition is an index into the room's devices. With 3 devices, 0 to 2 pass
            // while 3 and -1 are skipped; the sign is tested before the cast, which would turn -1
            // into a huge index.
            if (!transition || *transition < 0 || !devices || static_cast<std::size_t>(*transition) >= devices->count()) continue;
            const Value device = devices->objectAtIndex(static_cast<std::size_t>(*transition));
            std::optional<TovrinGuide> guide;
            const std::string codeSet = device.objectForKey("codesetuuid").asString().value_or("");
            if (device.objectForKey("type").asInteger() == kMediaPlayerDeviceType &&
                std::find(std::begin(kMigratedMediaPlayerCodeSets), std::end(kMigratedMediaPlayerCodeSets), codeSet) !=
                    std::end(kMigratedMediaPlayerCodeSets)) {
                // Finds the playlist guide or creates it. Null is passed because it makes no
                // difference here whether the guide is new.
                guide = playlistGuideNeedsSave(nullptr);
            }
            if (!guide && hasText(device.objectForKey("channelname").asString())) {
                // Other devices are matched by line-up: a probe built from the device's fields is
                // compared with the stored sources.
                if (const std::shared_ptr<RoviGuideSource> probe = lineUpOf(device, std::string("temp"))) {
                    for (const auto& stored : guideSources_) {
                        if (stored->type() != GuideTypeRovi || !stored->matchesGuideSource(probe.get())) continue;
                        const auto holder = std::find_if(guides_.begin(), guides_.end(),
                                                         [&stored](const TovrinGuide& held) { return held.containsGuideSource(stored.get()); });
                        // A matching source that no guide holds does not end the search; a later
                        // match may have a guide.
                        if (holder != guides_.end()) {
                            guide = *holder;
                            break;
                        }
                    }
                }
            }
            if (!guide) continue;
            // The activity is const, so the write goes through a copied handle. The room sees the
            // link as long as such copies share their contents.
            MutableDictionary(*activity).setObject(guide->uuid(), "guideUUID");
            ++count;
        }
    }

    if (count > 0) isChanged_ = true;
    return count;
}

// Re-stores the line-ups that hold channels, then drops legacy root entries. Those entries are
// where migrateTovrinData looks for old favourites, so that method has to run first or the
// favourites under the dropped keys are lost. Two rewritten sources and three dropped entries give
// 5.
std::uint64_t TovrinGuides::migrate() {
    std::uint64_t count = 0;
    for (const auto& stored : std::vector<std::shared_ptr<GuideSource>>(guideSources_)) {
        const auto rovi = RoviGuideSource::roviGuideSourceFromGuideSource(stored);
        if (!rovi || rovi->numberOfChannels() == 0) continue;
        const std::shared_ptr<GuideSource> rewritten = rovi->copy();
        rewritten->setIsChanged(true);
        assignGuideSource(*rewritten);
        ++count;
    }
    std::vector<std::string> legacyKeys;
    for (const auto& [key, value] : contents_) {
        // A legacy entry has a key that reads as a nonzero number and an array as its value.
        // Failing either test keeps the entry, so a dictionary under a numeric key stays.
        if (integerValue(key) == 0 || !value.isArray()) continue;
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "TovrinGuides: migrate: removing legacy guide provider: %@", key);
        legacyKeys.push_back(key);
    }
    if (!legacyKeys.empty()) {
        // The keys go in one step from a mutable copy, which is then frozen and put in place of
        // contents_.
        MutableDictionary root = contents_.mutableCopy();
        root.removeObjectsForKeys(legacyKeys);
        contents_ = *Value(root).freeze().asDictionary();
        isChanged_ = true;
        count += legacyKeys.size();
    }
    return count;
}

// Returns a copy of the first playlist guide, or builds one, assigns it and returns that. The
// optional flag tells the caller whether a guide was created, and it is set to false first so that
// the early return reports correctly.
TovrinGuide TovrinGuides::playlistGuideNeedsSave(bool* created) {
    if (created) *created = false;
    for (const TovrinGuide& guide : guides_)
        if (guide.isPlaylistGuide()) return guide;
    TovrinGuide guide(std::string("Media Guide"));
    guide.assignGuideSource(std::make_shared<PlaylistGuideSource>());
    assignGuide(guide);
    if (created) *created = true;
    return guide;
}
