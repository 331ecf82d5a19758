// The device type table and the device display helpers.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinDevice.h"
#include "config/TovrinDeviceTypes.h"

namespace {

// One expected row: a type number, its four names, and whether the number is offered by
// allDeviceTypes().
struct TypeRow {
    std::int64_t type;
    const char* longName;
    const char* brief;
    const char* shortName;
    const char* web;
    bool inPicker;
};

// The numbers run from 0 to 39 without gaps. 3, 5 and 17 carry the same names as 18 but are left
// out of the picker, while 6 and 7 share their short and web names with 2 and are still offered.
const std::vector<TypeRow> kRows = {
    {0, "AV System", "AV", "AV", "A/V System", true},
    {1, "Auxiliary", "Aux", "Aux", "Auxiliary", true},
    {2, "Blu-ray Player", "BDP", "BDP", "DVD/Blu-ray Player", true},
    {3, "Set Top Box", "Set Top", "Set Top", "Set Top Box", false},
    {4, "CD", "CD", "CD", "CD Player", true},
    {5, "Set Top Box", "Set Top", "Set Top", "Set Top Box", false},
    {6, "DVD", "BDP", "BDP", "DVD/Blu-ray Player", true},
    {7, "DVD/VCR Combo", "BDP", "BDP", "DVD/Blu-ray Player", true},
    {8, "Game System", "Game", "Game", "Game System", true},
    {9, "Home Theater System", "HTS", "HTS", "Home Theater System", true},
    {10, "iPod Dock", "iPod", "iPod", "iPod Dock", true},
    {11, "LaserDisc", "LD", "LD", "LaserDisc Player", true},
    {12, "Automation", "Auto", "Auto", "Automation", true},
    {13, "Media Player", "Media", "Media", "Media Player", true},
    {14, "Multizone System", "Zone", "Multi", "Multizone System", true},
    {15, "Projector", "Display", "Proj", "Projector", true},
    {16, "Receiver", "Receiver", "Rcvr", "Receiver", true},
    {17, "Set Top Box", "Set Top", "Set Top", "Set Top Box", false},
    {18, "Set Top Box", "Set Top", "Set Top", "Set Top Box", true},
    {19, "Soundbar", "Soundbar", "SB", "Soundbar", true},
    {20, "Subwoofer", "Sub", "Sub", "Subwoofer", true},
    {21, "Switcher", "Switcher", "Switcher", "Switcher", true},
    {22, "Tuner", "Tuner", "Tuner", "Tuner", true},
    {23, "TV", "Display", "TV", "Television", true},
    {24, "TV/DVD Combo", "VCR", "VCR", "TV Combo Unit", true},
    {25, "TV/DVD/VCR Combo", "VCR", "VCR", "TV Combo Unit", true},
    {26, "TV/VCR Combo", "Display", "TV", "TV Combo Unit", true},
    {27, "VCR", "VCR", "VCR", "VCR", true},
    {28, "Video Processor", "Processor", "Video", "Video Processor", true},
    {29, "Climate Control", "Climate", "Climate", "Climate Control", true},
    {30, "Video Camera", "Camera", "Camera", "Video Camera", true},
    {31, "Alarm", "Alarm", "Alarm", "Security", true},
    {32, "Light", "Light", "Light", "Light", true},
    {33, "Switch", "Switch", "Switch", "Switch", true},
    {34, "Thermostat", "Thermostat", "Thermo", "Thermostat", true},
    {35, "Sensor", "Sensor", "Sensor", "Sensor", true},
    {36, "Lock", "Lock", "Lock", "Lock", true},
    {37, "Shade", "Shade", "Shade", "Shade", true},
    {38, "Garage Door", "Garage", "Door", "Garage Door", true},
    {39, "Fan", "Fan", "Fan", "Fan", true},
};

// Compares the sizes first, so a type added to the code without a row here fails, then looks up
// each row through every naming function.
TEST(DeviceTypes, EveryRowOfTheTable) {
    ASSERT_EQ(TovrinDeviceTypes::supportedTypes().size(), kRows.size());
    std::set<std::int64_t> picker;
    // Each picker entry must hold an integer, since the result is dereferenced unchecked. The set
    // would hide a duplicate entry, which is why the plain count is checked after the loop.
    for (const Value& type : TovrinDeviceTypes::allDeviceTypes()) picker.insert(*type.asInteger());
    for (const TypeRow& row : kRows) {
        SCOPED_TRACE(row.type);
        const Value type(row.type);
        EXPECT_TRUE(TovrinDeviceTypes::isSupportedType(type));
        EXPECT_EQ(TovrinDeviceTypes::supportedTypes().at(row.type), row.longName);
        EXPECT_EQ(TovrinDeviceTypes::deviceTypeString(type), row.longName);
        EXPECT_EQ(TovrinDeviceTypes::deviceTypeBriefString(type), row.brief);
        EXPECT_EQ(TovrinDeviceTypes::deviceTypeShortString(type), row.shortName);
        EXPECT_EQ(TovrinDeviceTypes::deviceTypeWebString(type), row.web);
        EXPECT_EQ(picker.count(row.type) == 1, row.inPicker);
        // Types in the picker migrate to themselves, and the three that are not become 18: 23
        // stays 23, 5 turns into 18.
        EXPECT_EQ(TovrinDeviceTypes::migratedDeviceType(type), Value(row.inPicker || row.type == 18 ? row.type : 18));
        // AV types are the numbers below 29 except 12, so 28 is one, while 12 and 29 are not.
        EXPECT_EQ(TovrinDeviceTypes::isAVType(type), row.type < 29 && row.type != 12);
    }
    // 40 rows less the three set top box numbers 3, 5 and 17.
    EXPECT_EQ(TovrinDeviceTypes::allDeviceTypes().count(), 37u);
}

TEST(DeviceTypes, NumbersOutsideTheTableHaveNoNames) {
    // 40 is one past the last row and -1 one before the first. The string "23" fails although 23
    // is a valid number, so text is not converted.
    for (const Value& type : {Value(40), Value(-1), Value(), Value("23")}) {
        SCOPED_TRACE(type.description());
        EXPECT_FALSE(TovrinDeviceTypes::isSupportedType(type));
        EXPECT_FALSE(TovrinDeviceTypes::deviceTypeString(type));
        EXPECT_FALSE(TovrinDeviceTypes::deviceTypeBriefString(type));
        EXPECT_FALSE(TovrinDeviceTypes::deviceTypeShortString(type));
        EXPECT_FALSE(TovrinDeviceTypes::deviceTypeWebString(type));
    }
    // 39 is the last valid number, which pins the upper bound together with 40 above.
    EXPECT_TRUE(TovrinDeviceTypes::isSupportedType(Value(39)));
    // A nil type has to be answered with false; read as 0 it would count as an AV type.
    EXPECT_FALSE(TovrinDeviceTypes::isAVType(Value()));
}

TEST(DeviceTypes, PickerIsSortedByLongNameAndIRListKeepsItsOrder) {
    const auto compare = TovrinDeviceTypes::deviceTypeComparator();
    const Array& picker = TovrinDeviceTypes::allDeviceTypes();
    // Checks neighbouring pairs only, which is enough to show the whole list is in order if the
    // comparator is consistent.
    for (std::size_t i = 1; i < picker.count(); ++i) EXPECT_LE(compare(picker.objectAtIndex(i - 1), picker.objectAtIndex(i)), 0);
    EXPECT_EQ(compare(Value(23), Value(0)), 1);  // "TV" after "AV System"
    // The comparison depends on order. This list is not sorted as a whole: nine types from 2 to 23
    // come first, then it starts over with 0. It also holds 12 and 29, which isAVType rejects, so
    // it cannot be derived from that check.
    EXPECT_EQ(Value(TovrinDeviceTypes::irDeviceTypes()),
              Value(Array::make({2, 8, 13, 15, 16, 18, 19, 21, 23, 0, 12, 1, 4, 29, 6, 7, 9, 10, 11, 14, 20, 22, 24, 25, 26, 27, 28})));
}

TEST(TovrinDevice, ReceiverZones) {
    // The zone is read from the end of "cat": "X Zone 4" gives 4, but "Zone 2 Main" gives 0
    // because text follows the number. Zone 5 is out of range, and 0 also answers a "cat" that is
    // not a string, a missing one and a nil device.
    const std::vector<std::pair<Value, std::int64_t>> cases = {
        {Dictionary::make({{"cat", "All Models IP Zone 2"}}), 2}, {Dictionary::make({{"cat", "Zone 1"}}), 1},
        {Dictionary::make({{"cat", "X Zone 4"}}), 4},             {Dictionary::make({{"cat", "Zone 5"}}), 0},
        {Dictionary::make({{"cat", "Zone 2 Main"}}), 0},          {Dictionary::make({{"cat", 2}}), 0},
        {Dictionary::make({}), 0},                                {Value(), 0},
    };
    for (const auto& [device, zone] : cases) EXPECT_EQ(TovrinDevice::receiverZoneForDevice(device), zone) << device;
}

// Each case lists a device with the name and model line expected for it; nullopt means that the
// output is left without a value.
TEST(TovrinDevice, DisplayStrings) {
    struct Case {
        Dictionary device;
        std::optional<std::string> name;
        std::optional<std::string> model;
    };
    // Without a method the name is "HTTP Connection" and brand, type and "cat" are ignored. With
    // "ip" or "gc" the name is built from brand, long type name and model, so type 16 reads
    // "Receiver" and not "Rcvr", and the model line comes from "cat". Module 2 adds " - Serial"
    // for "lineio" but not for "gc". Type 40 has no name and shows up as "(null)".
    const std::vector<Case> cases = {
        {Dictionary::make({{"brand", "Sony"}, {"type", 23}, {"cat", "Bravia"}}), "HTTP Connection", std::nullopt},
        {Dictionary::make({{"method", "ts"}, {"brand", "Other"}, {"cat", "Sync"}}), "Veltis", "Sync"},
        {Dictionary::make({{"method", "ip"}, {"brand", "Sony"}, {"type", 23}, {"model", "KD-55"}, {"cat", "Bravia"}}),
         "Sony TV KD-55", "Bravia"},
        {Dictionary::make({{"method", "gc"}, {"brand", "Denon"}, {"type", 16}, {"module", 2}, {"cat", "AVR"}}), "Denon Receiver",
         "AVR"},
        {Dictionary::make({{"method", "lineio"}, {"brand", "Denon"}, {"type", 16}, {"module", 2}, {"cat", "AVR"}}),
         "Denon Receiver", "AVR - Serial"},
        {Dictionary::make({{"method", "ip"}, {"brand", "Acme"}, {"type", 40}}), "Acme (null)", std::nullopt},
    };
    for (const Case& c : cases) {
        // Both outputs start with old text, so a case expecting nullopt proves that the call
        // clears them and does not merely leave them alone.
        std::optional<std::string> name = "stale";
        std::optional<std::string> model = "stale";
        EXPECT_TRUE(TovrinDevice::displayStringsForDevice(c.device, &name, &model));
        EXPECT_EQ(name, c.name) << Value(c.device);
        EXPECT_EQ(model, c.model) << Value(c.device);
    }
    std::optional<std::string> name = "stale";
    std::optional<std::string> model = "stale";
    // A nil device is the failing case: the call returns false and still clears both outputs.
    EXPECT_FALSE(TovrinDevice::displayStringsForDevice(Value(), &name, &model));
    EXPECT_FALSE(name);
    EXPECT_FALSE(model);
    // An empty dictionary counts as a device, and either output pointer may be null when the
    // caller does not need it.
    EXPECT_TRUE(TovrinDevice::displayStringsForDevice(Dictionary::make({}), nullptr, nullptr));
}

}  // namespace
