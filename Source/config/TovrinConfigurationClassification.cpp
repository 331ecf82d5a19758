// TovrinConfiguration: classification of records and the inputs other services validate.

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "config/TovrinConfigurationState.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/StringGenerators.h"
#include "foundation/UnicodeText.h"
#include "platform/Directories.h"

namespace {

// Sorts activity and device records into small numeric classes or yes-no answers, and supplies
// other services with room stubs, button titles, device lists and configuration data. The
// classifiers look only at the record they are given and take the first rule that fits. The two
// validation lists share one walk over the rooms and differ in the test they pass to it. The
// methods can be called in any order; the one that clears temporary data changes the disk.
bool isTrue(const Value& value) { return value.asBool().value_or(false); }

// Collects matching devices room by room in stored order. Rooms without a device array are passed
// over, and a device present in two rooms appears twice.
template <class Predicate>
MutableArray devicesWhere(const Array& rooms, Predicate wanted) {
    MutableArray devices = MutableArray::make();
    for (const Value& room : rooms) {
        const std::optional<Array> roomDevices = room.objectForKey("devices").asArray();
        if (!roomDevices) continue;
        for (const Value& device : *roomDevices) {
            if (wanted(device)) devices.addObject(device);
        }
    }
    return devices;
}

}  // namespace

// The first matching rule wins, so a scene that is also a popup is 3, not 2. Class 1 is left for
// activities that have "open" and are neither popup nor toggle.
std::int64_t TovrinConfiguration::activityType(const Value& activity) {
    if (hasStringForKey(activity, "type", "off")) return 4;
    if (hasStringForKey(activity, "type", "scene")) return 3;
    if (!activity.objectForKey("open") || isTrue(activity.objectForKey("popup")) || isTrue(activity.objectForKey("toggle"))) return 2;
    return 1;
}

std::int64_t TovrinConfiguration::deviceMediaType(const Value& device) {
    // A missing or negative type reads as a large unsigned number: "everything else".
    const std::uint64_t type = device.objectForKey("type").asUnsigned().value_or(UINT64_MAX);
    switch (type) {
    case 15: case 23: case 24: case 25: case 26:
        return 1;
    case 0: case 9: case 14: case 16: case 19: case 20: case 22:
        return 2;
    case 1: case 2: case 4: case 6: case 7: case 8: case 10: case 11: case 13: case 18: case 27:
        // Within this group, four audio code sets move a device from class 0 to class 2: type 13
        // with the Sonos code set gives 2, with a code set not named here 0. Types handled by the
        // cases above are not affected by their code set.
        for (const char* codeSet : {kCodeSetSonos, kCodeSetHEOS, kCodeSetMusicCast, kCodeSetBoseSoundTouch}) {
            if (hasStringForKey(device, "codesetuuid", codeSet)) return 2;
        }
        return 0;
    default:
        // Takes the numbers not named above, such as 3, 5, 12 and 28, along with missing types.
        return 3;
    }
}

bool TovrinConfiguration::isHomeDevice(const Value& device) {
    const std::optional<std::int64_t> type = device.objectForKey("type").asInteger();
    // Types 12, 29 and 30 qualify, 28 does not. The two code sets qualify whatever the type, even
    // when it is missing.
    const bool qualifies = (type && (*type == 12 || *type > 28)) || hasStringForKey(device, "codesetuuid", kCodeSetHDHomeRun) ||
                           hasStringForKey(device, "codesetuuid", kCodeSetWeMo);
    // The "gc" method overrules every ground for qualifying, code sets included.
    return qualifies && !hasStringForKey(device, "method", "gc");
}

bool TovrinConfiguration::isOnkyo200DBModel(const Value& device) {
    if (!hasStringForKey(device, "method", "onkyo")) return false;
    const std::optional<std::string> model = device.objectForKey("model").asString();
    if (!model) return false;
    static constexpr const char* kModels[] = {"TX-NR757", "TX-NR777", "TX-NR787",  "TX-RZ710",  "TX-RZ720",  "TX-RZ730",
                                              "TX-RZ810", "TX-RZ820", "TX-RZ830",  "TX-RZ1100", "TX-RZ3100", "TX-8270",
                                              "TX-RZ920", "PR-RZ5100", "DRX-4",    "DRX-5",     "DRX-7",     "DRX-R1",
                                              "DRC-R1",   "DTM-7",    "VSX-831",   "VSX-LX101", "VSX-1131",  "VSX-LX301",
                                              "SC-",      "VSX-"};
    for (const char* name : kModels) {
        // Matches anywhere in the model text, so "TX-NR757" also accepts a longer name around it.
        // The short entries "SC-" and "VSX-" take in whole families, and changing them affects
        // models that are not spelled out.
        if (model->find(name) != std::string::npos) return true;
    }
    return false;
}

std::string TovrinConfiguration::approximateButtonTitleFromIconName(const std::string& iconName) {
    if (iconName.empty()) return iconName;
    std::string title = iconName;
    const std::size_t dash = title.find('-');
    // Just these three prefixes are dropped: "logo-apple-tv" becomes "apple-tv", while
    // "category-d-disc" stays whole. A match also guarantees that dash was found.
    const bool knownPrefix = title.starts_with("room-") || title.starts_with("logo-") || title.starts_with("vr-");
    // A name that is nothing but its prefix, such as "room-", is kept, since erasing it would
    // leave an empty title.
    if (knownPrefix && dash + 1 < title.size()) title.erase(0, dash + 1);
    // Words end at dashes too, as the platform's capitalisation sees them ("apple-tv" -> "Apple-Tv").
    std::string capitalized;
    for (std::size_t start = 0;;) {
        const std::size_t end = title.find('-', start);
        // A title ending in a dash makes the last start equal to its size, which substr allows;
        // the last piece is then empty and the dash is kept.
        capitalized += capitalizedString(std::string_view(title).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return capitalized;
        capitalized += '-';
        start = end + 1;
    }
}

// Each call makes new uuids for the room and its power-off activity, so two stubs do not share an
// identity. The activity's type "off" is what activityType reports as 4.
MutableDictionary TovrinConfiguration::defaultRoomStub(bool named) {
    MutableDictionary powerOff = MutableDictionary::make({{"icon", "poweroff"},
                                                          {"name", "System Off"},
                                                          {"actions", MutableArray::make()},
                                                          {"type", "off"},
                                                          {"uuid", stringWithUUID()}});
    return MutableDictionary::make({{"name", named ? "Home" : ""},
                                    {"uuid", stringWithUUID()},
                                    {"devices", MutableArray::make()},
                                    {"sources", MutableArray::make({powerOff})}});
}

MutableArray TovrinConfiguration::codeSetsForValidation() {
    return devicesWhere(roomsArray(), [](const Value&) { return true; });
}

// Picks the devices that name no code set: the field is missing, is not a string or is empty.
MutableArray TovrinConfiguration::userCodeSetsForValidation() {
    return devicesWhere(roomsArray(), [](const Value& device) {
        const std::string* codeSet = device.objectForKey("codesetuuid").stringPointer();
        return !codeSet || codeSet->empty();
    });
}

// Despite its name this answers no question: it returns the data that the sync host builds, and
// the flag is passed on to the host.
std::optional<Bytes> TovrinConfiguration::configurationDataShouldIncludeImages(bool includeImages) {
    return ConfigurationSyncHost::current().configurationData(includeImages);
}

void TovrinConfiguration::clearTempConfiguration() {
    const std::filesystem::path temporary = Directories::temporaryDirectory();
    for (const char* name : {"Tovrin.plist", "TovrinChannels.plist", "TovrinCodes.plist", "TovrinRemotes.plist", "images",
                             "VeltisControlBackup.zip"}) {
        // With an error code, remove_all reports failure instead of throwing, so one entry that
        // cannot be deleted does not keep the rest. "images" needs the recursive form if it is a
        // folder with content.
        std::error_code ignored;
        std::filesystem::remove_all(temporary / name, ignored);
    }
}
