/*
 * Turns a device type number into its names and builds the lists that offer types to choose from.
 * The name lookups share one path: the value is range-checked, then used as an index into a
 * constant table. The picker list is built from the same table, leaving out the retired set-top
 * numbers and sorting by long name, while the IR list is a fixed sequence. Lists are
 * function-local statics, so the first call builds them and later calls return the same object.
 */
#include "config/TovrinDeviceTypes.h"

#include <algorithm>
#include <array>
#include <vector>

#include "foundation/UnicodeText.h"

namespace {

// One table row, holding pointers to string literals that live as long as the process. The array
// has a fixed size, so a missing row at the end would compile and leave null pointers, which the
// name operations would then turn into strings. Keep the row count equal to typeCount.
struct DeviceTypeNames {
    const char* longName;
    const char* brief;
    const char* shortName;
    const char* web;
};

// Indexed by type number.
constexpr std::array<DeviceTypeNames, TovrinDeviceTypes::typeCount> kDeviceTypes = {{
    {"AV System", "AV", "AV", "A/V System"},
    {"Auxiliary", "Aux", "Aux", "Auxiliary"},
    {"Blu-ray Player", "BDP", "BDP", "DVD/Blu-ray Player"},
    {"Set Top Box", "Set Top", "Set Top", "Set Top Box"},
    {"CD", "CD", "CD", "CD Player"},
    {"Set Top Box", "Set Top", "Set Top", "Set Top Box"},
    {"DVD", "BDP", "BDP", "DVD/Blu-ray Player"},
    {"DVD/VCR Combo", "BDP", "BDP", "DVD/Blu-ray Player"},
    {"Game System", "Game", "Game", "Game System"},
    {"Home Theater System", "HTS", "HTS", "Home Theater System"},
    {"iPod Dock", "iPod", "iPod", "iPod Dock"},
    {"LaserDisc", "LD", "LD", "LaserDisc Player"},
    {"Automation", "Auto", "Auto", "Automation"},
    {"Media Player", "Media", "Media", "Media Player"},
    {"Multizone System", "Zone", "Multi", "Multizone System"},
    {"Projector", "Display", "Proj", "Projector"},
    {"Receiver", "Receiver", "Rcvr", "Receiver"},
    {"Set Top Box", "Set Top", "Set Top", "Set Top Box"},
    {"Set Top Box", "Set Top", "Set Top", "Set Top Box"},
    {"Soundbar", "Soundbar", "SB", "Soundbar"},
    {"Subwoofer", "Sub", "Sub", "Subwoofer"},
    {"Switcher", "Switcher", "Switcher", "Switcher"},
    {"Tuner", "Tuner", "Tuner", "Tuner"},
    {"TV", "Display", "TV", "Television"},
    {"TV/DVD Combo", "VCR", "VCR", "TV Combo Unit"},
    {"TV/DVD/VCR Combo", "VCR", "VCR", "TV Combo Unit"},
    {"TV/VCR Combo", "Display", "TV", "TV Combo Unit"},
    {"VCR", "VCR", "VCR", "VCR"},
    {"Video Processor", "Processor", "Video", "Video Processor"},
    {"Climate Control", "Climate", "Climate", "Climate Control"},
    {"Video Camera", "Camera", "Camera", "Video Camera"},
    {"Alarm", "Alarm", "Alarm", "Security"},
    {"Light", "Light", "Light", "Light"},
    {"Switch", "Switch", "Switch", "Switch"},
    {"Thermostat", "Thermostat", "Thermo", "Thermostat"},
    {"Sensor", "Sensor", "Sensor", "Sensor"},
    {"Lock", "Lock", "Lock", "Lock"},
    {"Shade", "Shade", "Shade", "Shade"},
    {"Garage Door", "Garage", "Door", "Garage Door"},
    {"Fan", "Fan", "Fan", "Fan"},
}};

// These numbers keep their table rows, with the same texts as type 18, so a record that still
// holds one gets a name. They are left out of the picker and mapped by migratedDeviceType.
bool isRetiredSetTopType(std::int64_t type) { return type == 3 || type == 5 || type == 17; }

// The table row of a supported type.
const DeviceTypeNames* namesOf(const Value& type) {
    // This check also proves that the value holds an integer, which makes the dereference below
    // valid. The index uses the same 32-bit cast as the check, so it stays within the table.
    if (!TovrinDeviceTypes::isSupportedType(type)) return nullptr;
    return &kDeviceTypes[static_cast<std::uint32_t>(*type.asInteger())];
}

// An unsupported type compares as an empty string, so the comparison needs no null handling and
// mixed input can still be sorted.
int compareLongNames(const Value& a, const Value& b) {
    const DeviceTypeNames* first = namesOf(a);
    const DeviceTypeNames* second = namesOf(b);
    return localizedCompare(first ? first->longName : "", second ? second->longName : "", false);
}

}  // namespace

const std::map<std::int64_t, std::string>& TovrinDeviceTypes::supportedTypes() {
    // Initialisation of a local static is thread-safe: concurrent first callers wait until the map
    // is complete. It holds all 40 numbers, the retired ones included.
    static const std::map<std::int64_t, std::string> types = [] {
        std::map<std::int64_t, std::string> names;
        for (std::size_t type = 0; type < kDeviceTypes.size(); ++type) names.emplace(type, kDeviceTypes[type].longName);
        return names;
    }();
    return types;
}

bool TovrinDeviceTypes::isSupportedType(const Value& type) {
    const std::optional<std::int64_t> number = type.asInteger();
    // The unsigned cast covers both ends with one comparison: 39 passes, 40 fails, and -1 becomes
    // 4294967295 and fails.
    return number && static_cast<std::uint32_t>(*number) < typeCount;
}

// The four name operations differ just in the column they read; each returns a fresh string that
// the caller owns.
std::optional<std::string> TovrinDeviceTypes::deviceTypeString(const Value& type) {
    const DeviceTypeNames* names = namesOf(type);
    return names ? std::optional<std::string>(names->longName) : std::nullopt;
}

std::optional<std::string> TovrinDeviceTypes::deviceTypeBriefString(const Value& type) {
    const DeviceTypeNames* names = namesOf(type);
    return names ? std::optional<std::string>(names->brief) : std::nullopt;
}

std::optional<std::string> TovrinDeviceTypes::deviceTypeShortString(const Value& type) {
    const DeviceTypeNames* names = namesOf(type);
    return names ? std::optional<std::string>(names->shortName) : std::nullopt;
}

std::optional<std::string> TovrinDeviceTypes::deviceTypeWebString(const Value& type) {
    const DeviceTypeNames* names = namesOf(type);
    return names ? std::optional<std::string>(names->web) : std::nullopt;
}

const Array& TovrinDeviceTypes::allDeviceTypes() {
    static const Array types = [] {
        std::vector<Value> picker;
        for (std::int64_t type = 0; type < typeCount; ++type) {
            // Dropping 3, 5 and 17 leaves type 18 as the single "Set Top Box" entry; otherwise the
            // picker would show four identical lines.
            if (!isRetiredSetTopType(type)) picker.emplace_back(type);
        }
        const Comparator compare = deviceTypeComparator();
        // The comparator answers with a sign, whereas the sort wants a strict "comes before",
        // hence the test against zero.
        std::stable_sort(picker.begin(), picker.end(),
                         [compare](const Value& a, const Value& b) { return compare(a, b) < 0; });
        return Array::make(std::move(picker));
    }();
    return types;
}

// The order is written by hand and is not sorted by number or name. Retired types and types 30 to
// 39 are absent, so a new type has to be added here explicitly if it belongs.
const Array& TovrinDeviceTypes::irDeviceTypes() {
    static const Array types =
        Array::make({2, 8, 13, 15, 16, 18, 19, 21, 23, 0, 12, 1, 4, 29, 6, 7, 9, 10, 11, 14, 20, 22, 24, 25, 26, 27, 28});
    return types;
}

bool TovrinDeviceTypes::isAVType(const Value& type) {
    const std::optional<std::int64_t> number = type.asInteger();
    // Types 28 and 13 qualify, 12 and 29 do not. A value without an integer gives false.
    return number && *number < 29 && *number != 12;
}

// Anything other than a retired number comes back as it was, nil and non-numbers included, so it
// can be applied to a record's type without checking first, and applying it twice changes nothing.
Value TovrinDeviceTypes::migratedDeviceType(const Value& type) {
    const std::optional<std::int64_t> number = type.asInteger();
    if (number && isRetiredSetTopType(*number)) return Value(setTopBoxType);
    return type;
}

TovrinDeviceTypes::Comparator TovrinDeviceTypes::deviceTypeComparator() { return compareLongNames; }
