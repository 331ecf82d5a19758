// The guides a handset may show for a room's activities: built from the channel guides the listings
// keep, the devices' code-set metadata and the media servers of the state. Reads only.
#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/ActivityGuideEntry.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/DebugBreak.h"

namespace {

// Players whose activities show no media-player guide.
constexpr std::array<std::string_view, 5> kWithoutMediaGuide = {
    kCodeSetRoku, kCodeSetRokuTV, kCodeSetSamsungTV2016,
    kCodeSetSamsungTV2018, kCodeSetLGWebOS};
// Players of which one media-player entry serves every activity, whatever else differs.
constexpr std::array<std::string_view, 2> kOneEntryForAll = {kCodeSetDune,
                                                             kCodeSetMede8er};
// Players that one brand-wide entry serves.
constexpr std::array<std::string_view, 8> kOneEntryPerBrand = {
    kCodeSetDirecTV, kCodeSetDirecTVGenieClient, kCodeSetDISH,
    kCodeSetKaleidescape, kCodeSetXBMC, kCodeSetSonos,
    kCodeSetVLC, kCodeSetPlexMediaPlayer};
// Brands whose set-top boxes share their DVR and lists across activities.
constexpr std::array<std::string_view, 3> kSharedListBrands = {"DirecTV", "Dish", "TiVo"};

// An absent text is in no list, so a field from textOf can be passed without a check first. The
// comparison is exact, case included.
template <std::size_t N>
bool isOneOf(const std::optional<std::string>& text, const std::array<std::string_view, N>& texts) {
    return text && std::find(texts.begin(), texts.end(), *text) != texts.end();
}

std::optional<std::string> textOf(const Value& record, std::string_view key) { return record.objectForKey(key).asString(); }

bool sameOrBothAbsent(const Value& one, const Value& other, std::string_view key) {
    return one.objectForKey(key) == other.objectForKey(key);
}

// One entry listed so far, with the transition device of its activity.
struct Listed {
    ActivityGuideEntry entry;
    // Kept while the list is built, to compare players and brands. Entries that belong to no
    // activity hold an empty Value here, and the device is dropped from the result.
    Value device;
};

// Whether the media-player entry of `device` is already served by the listed entry of `listedDevice`.
bool servesTheSamePlayer(const Value& device, bool isTarget, const Value& listedDevice) {
    const std::optional<std::string> codeSet = textOf(device, "codesetuuid");
    if (!isTarget && isOneOf(codeSet, kOneEntryForAll)) return true;
    const std::optional<std::string> brand = textOf(device, "brand");
    // These six fields must agree for two records to count as one player. The same model at two
    // addresses fails here and can still pass by the brand rules below.
    bool same = sameOrBothAbsent(device, listedDevice, "brand") && sameOrBothAbsent(device, listedDevice, "cat") &&
                sameOrBothAbsent(device, listedDevice, "method") && sameOrBothAbsent(device, listedDevice, "type") &&
                sameOrBothAbsent(device, listedDevice, "address") && sameOrBothAbsent(device, listedDevice, "port");
    // The brand has to be present: two absent optionals compare equal, and unrelated devices
    // without a brand would otherwise pass as one.
    if (!same && brand && brand == textOf(listedDevice, "brand")) {
        if (*brand == "Apple") {
            const std::optional<std::string> category = textOf(device, "cat");
            // Two Apple devices share an entry when both are "iTunes" or both are "Apple TV", even
            // at different addresses. One of each gives two entries.
            same = category && category == textOf(listedDevice, "cat") && (*category == "iTunes" || *category == "Apple TV");
        } else {
            // The code set and family are read from the new device; of the listed one, only the
            // brand has to match.
            same = isOneOf(codeSet, kOneEntryPerBrand) || textOf(device, "family") == std::optional<std::string>(kDeviceFamilyMusicCast);
        }
    }
    // Plex is narrowed again after either route: records that otherwise match stay apart when
    // "auth1" differs, and the target is not merged into another entry.
    if (same && codeSet == std::optional<std::string>(kCodeSetPlexMediaPlayer)) {
        same = sameOrBothAbsent(device, listedDevice, "auth1") && !isTarget;
    }
    return same;
}

bool listsGuide(const std::vector<Listed>& listed, const std::string& guideUUID) {
    return std::any_of(listed.begin(), listed.end(), [&](const Listed& item) {
        return item.entry.tovrinGuide && item.entry.tovrinGuide->uuid == guideUUID;
    });
}

// Unlike listsGuide, this also checks the guide's own type, which can differ from the guideType of
// the entry that carries it.
bool listsListingsGuide(const std::vector<Listed>& listed, const std::string& guideUUID) {
    return std::any_of(listed.begin(), listed.end(), [&](const Listed& item) {
        return item.entry.tovrinGuide && item.entry.tovrinGuide->type == ActivityGuideEntry::listings &&
               item.entry.tovrinGuide->uuid == guideUUID;
    });
}

// A box of a brand that shares its lists, whose lists another activity's entry already shows.
bool listsSharedBoxOfBrand(const std::vector<Listed>& listed, const std::optional<std::string>& brand) {
    if (!isOneOf(brand, kSharedListBrands)) return false;
    return std::any_of(listed.begin(), listed.end(), [&](const Listed& item) {
        // The caller adds a box's listings entry just before asking, so listings entries must not
        // count here; otherwise the box would suppress its own lists.
        return item.entry.guideType != ActivityGuideEntry::listings && textOf(item.device, "brand") == brand;
    });
}

}  // namespace

// Given an activity, visits that one alone; otherwise visits the current room's sources with the
// running activity first. Each visit may add a guide entry and then the device's lists, skipping
// what earlier entries already show. Channel guides not shown yet and the media servers follow at
// the end. The order of visits decides which activity keeps a shared guide, and entries of the
// target go to the front.
std::vector<ActivityGuideEntry> TovrinConfiguration::allActivityGuides(const Value& activity) {
    std::vector<Listed> listed;
    std::set<std::string> seenAddresses;
    const std::unique_ptr<ConfigurationGuides::Guides> guides = ConfigurationGuides::current().defaultGuides();
    std::optional<ConfigurationGuides::Guide> mediaGuide;
    if (guides) {
        // The first media-player guide stands for every player and media server. If there is none,
        // neither kind of entry is made.
        std::vector<ConfigurationGuides::Guide> players = guides->allGuidesWithType(ActivityGuideEntry::mediaPlayer, false);
        if (!players.empty()) mediaGuide = std::move(players.front());
    }

    const Value room = currentRoom();
    const Value target = activity ? activity : currentActivityForRoomUUID(textOf(room, "uuid").value_or(""));
    const std::optional<std::string> targetUUID = textOf(target, "uuid");
    std::vector<Value> visited;
    if (activity) {
        if (roomsArray().count() > 0) visited.push_back(activity);
    } else if (room) {
        for (const Value& source : room.objectForKey("sources").asArray().value_or(Array::make())) {
            // The target is left out here and put in front below, so it is visited once and before
            // the others. Its entries are then the ones that later duplicates are measured
            // against.
            if (!target || source != target) visited.push_back(source);
        }
        if (target) visited.insert(visited.begin(), target);
    }

    for (const Value& each : visited) {
        if (each.objectForKey("toggle")) continue;
        const Value device = deviceForTransition(each, room);
        if (!device) continue;
        const std::optional<std::string> uuid = textOf(each, "uuid");
        // Tests uuid itself first, because two absent uuids would compare equal and make an
        // activity without one the target.
        const bool isTarget = uuid && uuid == targetUUID;
        // guideForActivity reports the kind of guide through this variable. Without guides it
        // stays 0, neither branch below applies, and the device can still contribute its lists.
        std::uint32_t type = 0;
        const std::optional<ConfigurationGuides::Guide> guide = guides ? guides->guideForActivity(each, type) : std::nullopt;

        std::optional<ActivityGuideEntry> entry;
        if (type == ActivityGuideEntry::mediaPlayer) {
            const bool shown = mediaGuide && !isOneOf(textOf(device, "codesetuuid"), kWithoutMediaGuide);
            const bool served = std::any_of(listed.begin(), listed.end(),
                                            [&](const Listed& item) { return servesTheSamePlayer(device, isTarget, item.device); });
            if (shown && !served) entry = ActivityGuideEntry{uuid, mediaGuide, ActivityGuideEntry::mediaPlayer, false, std::nullopt};
        } else if (type == ActivityGuideEntry::listings && guide) {
            // When two activities use the same channel guide, the one visited first carries it and
            // the later one gets no listings entry.
            if (isTarget || !listsGuide(listed, guide->uuid)) entry = ActivityGuideEntry{uuid, guide, ActivityGuideEntry::listings, false, std::nullopt};
        }

        std::size_t insertAt = 0;
        if (entry) {
            if (isTarget) {
                entry->currentActivity = true;
                // The target's guide goes to the front and its lists follow from index 1. A target
                // without a guide entry leaves insertAt at 0, so its lists start the result.
                listed.insert(listed.begin(), Listed{*entry, device});
                insertAt = 1;
            } else {
                listed.push_back(Listed{*entry, device});
            }
        }

        const std::optional<std::string> brand = textOf(device, "brand");
        // Only the lists are skipped: a second DirecTV box at another address keeps the guide
        // entry added above, but gets no DVR entry of its own once the first box shows one.
        if (listsSharedBoxOfBrand(listed, brand)) continue;
        const std::optional<std::string> address = textOf(device, "address");
        const std::optional<Dictionary> deviceRecord = device.asDictionary();
        const std::optional<Dictionary> metadata =
            deviceRecord ? ConfigurationCodeSets::current().mainDeviceMetadata(*deviceRecord) : std::nullopt;
        // Two activities on one address show its lists once. A device without an address cannot be
        // recognised again this way, so its lists are added on each visit.
        if ((!address || !seenAddresses.contains(*address)) && metadata) {
            const Value main(*metadata);
            // The order of the rows is the order in which the lists appear. The tuner row depends
            // on the code set, the others on flags in the metadata; a missing flag reads as false.
            const std::pair<bool, ActivityGuideEntry::GuideType> lists[] = {
                {main.objectForKey("hasDVR").asBool().value_or(false), ActivityGuideEntry::dvr},
                {main.objectForKey("hasRecording").asBool().value_or(false), ActivityGuideEntry::recordings},
                {textOf(device, "codesetuuid") == std::optional<std::string>(kCodeSetDISH), ActivityGuideEntry::tunerCodeSet},
                {main.objectForKey("hasServiceList").asBool().value_or(false), ActivityGuideEntry::serviceList},
            };
            for (const auto& [holds, listType] : lists) {
                if (!holds) continue;
                ActivityGuideEntry further{uuid, std::nullopt, listType, isTarget, std::nullopt};
                if (isTarget) {
                    listed.insert(listed.begin() + static_cast<std::ptrdiff_t>(std::min(insertAt, listed.size())), Listed{further, device});
                    // Moving the position on keeps the row order at the front. With a guide, a DVR
                    // and recordings, the inserts go to 0, 1 and 2 and insertAt ends at 3; a fixed
                    // position would reverse them.
                    if (listType != ActivityGuideEntry::serviceList) ++insertAt;
                } else {
                    listed.push_back(Listed{further, device});
                }
            }
        }
        // Recorded even when the device had no metadata or no lists, so a later activity on the
        // same address adds none either.
        if (address) seenAddresses.insert(*address);
    }

    if (guides) {
        for (ConfigurationGuides::Guide& channels : guides->allGuidesWithType(ActivityGuideEntry::listings, false)) {
            // Entries added by this loop are searched too, so a guide returned twice is still
            // listed once. The uuid has to be read before the guide is moved from below.
            if (listsListingsGuide(listed, channels.uuid)) continue;
            listed.push_back(Listed{ActivityGuideEntry{std::nullopt, std::move(channels), ActivityGuideEntry::mediaPlayer, false, std::nullopt}, Value()});
        }
    }
    if (mediaGuide) {
        const std::optional<Dictionary> servers = tovrinData().objectForKey("state").objectForKey("pms").asDictionary();
        for (const DictionaryEntry& server : servers.value_or(Dictionary::make())) {
            const std::string key(server.key);
            // Entries of activities have no pmsUUID, and an absent one does not equal a key, so
            // they cannot hide a server.
            const bool shown = std::any_of(listed.begin(), listed.end(), [&](const Listed& item) { return item.entry.pmsUUID == key; });
            if (!shown) listed.push_back(Listed{ActivityGuideEntry{std::nullopt, mediaGuide, ActivityGuideEntry::mediaServer, false, key}, Value()});
        }
    }

    std::vector<ActivityGuideEntry> entries;
    entries.reserve(listed.size());
    for (Listed& item : listed) entries.push_back(std::move(item.entry));
    return entries;
}

// Prints nothing: it walks the finished list and stops in the debugger at an entry whose guide,
// type and activity do not fit together.
void TovrinConfiguration::dumpAllActivityGuides(const std::vector<ActivityGuideEntry>& guides) {
    for (const ActivityGuideEntry& entry : guides) {
        if (entry.tovrinGuide) {
            const bool ofNoActivity = !entry.activityUUID || !activityByUUID(*entry.activityUUID);
            // A media-player guide must belong to an activity that can still be found by its uuid.
            // Media-server entries are exempt because they are made without an activity.
            if (entry.tovrinGuide->type == ActivityGuideEntry::mediaPlayer && ofNoActivity &&
                entry.guideType != ActivityGuideEntry::mediaServer) {
                DebugBreak::debugBreak();
            }
        } else if (entry.guideType != 0 && (entry.guideType < ActivityGuideEntry::dvr || entry.guideType > ActivityGuideEntry::serviceList)) {
            // Reached by an entry without a guide whose type is neither 0 nor between dvr and
            // serviceList. The range test relies on the numeric order of those types, so a new
            // list type has to lie between the two.
            DebugBreak::debugBreak();
        }
    }
}
