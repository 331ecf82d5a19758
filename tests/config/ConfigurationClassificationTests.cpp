// Classification of records, the stock room, validation inputs and the transfer package.

#include <filesystem>

#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "platform/Directories.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// The type is looked at first: "off" and "scene" give 4 and 3 even though both records have an
// "open" entry. Without those types, a missing "open", a true "popup" or a true "toggle" gives 2.
// Only an activity that opens something and has neither flag set gives 1, and a "popup" stored as
// false counts as not set.
TEST(ConfigurationClassification, ActivityKinds) {
    const std::vector<std::pair<Dictionary, std::int64_t>> cases = {
        {Dictionary::make({{"type", "off"}, {"open", "D"}}), 4},
        {Dictionary::make({{"type", "scene"}, {"open", "D"}}), 3},
        {Dictionary::make({}), 2},
        {Dictionary::make({{"open", "D"}, {"popup", true}}), 2},
        {Dictionary::make({{"open", "D"}, {"toggle", true}}), 2},
        {Dictionary::make({{"open", "D"}, {"popup", false}}), 1},
    };
    for (const auto& [activity, kind] : cases) EXPECT_EQ(TovrinConfiguration::activityType(activity), kind) << Value(activity);
}

TEST(ConfigurationClassification, DeviceMediaRolesAndHomeDevices) {
    // A null codeSet or method leaves that key out of the record altogether, so the cases can tell
    // an absent key from a stored one.
    const auto device = [](Value type, const char* codeSet, const char* method) {
        MutableDictionary record = MutableDictionary::make({{"type", type}});
        if (codeSet) record.setObject(codeSet, "codesetuuid");
        if (method) record.setObject(method, "method");
        return record;
    };
    struct Case {
        MutableDictionary device;
        std::int64_t mediaType;
        bool home;
    };
    // The numeric type alone does not settle the result. Type 13 gives media type 2 with the HEOS
    // code set but 0 with "ABC". Types 32 and 12 are home devices, while type 34 with method "gc"
    // has the same media type 3 and is not one. The WeMo code set makes type 1 a home device
    // although its media type is 0. The last two cases pin down a negative and an empty type:
    // media type 3, not a home device.
    const std::vector<Case> cases = {
        {device(23, nullptr, nullptr), 1, false},
        {device(16, nullptr, nullptr), 2, false},
        {device(13, kCodeSetHEOS, nullptr), 2, false},
        {device(13, "ABC", nullptr), 0, false},
        {device(32, nullptr, nullptr), 3, true},
        {device(34, nullptr, "gc"), 3, false},
        {device(12, nullptr, "ip"), 3, true},
        {device(1, kCodeSetWeMo, nullptr), 0, true},
        {device(-1, nullptr, nullptr), 3, false},
        {device(Value(), nullptr, nullptr), 3, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TovrinConfiguration::deviceMediaType(c.device), c.mediaType) << Value(c.device);
        EXPECT_EQ(TovrinConfiguration::isHomeDevice(c.device), c.home) << Value(c.device);
    }
}

// Both the method and the model have to fit. The model may stand inside a longer text, as
// "TX-RZ830" does in the second case, but its letters are compared with case, so "vsx-930" fails.
// A value that is no dictionary gives false.
TEST(ConfigurationClassification, OnkyoModelFamily) {
    EXPECT_TRUE(TovrinConfiguration::isOnkyo200DBModel(Dictionary::make({{"method", "onkyo"}, {"model", "VSX-930"}})));
    EXPECT_TRUE(TovrinConfiguration::isOnkyo200DBModel(Dictionary::make({{"method", "onkyo"}, {"model", "New TX-RZ830 B"}})));
    EXPECT_FALSE(TovrinConfiguration::isOnkyo200DBModel(Dictionary::make({{"method", "ip"}, {"model", "VSX-930"}})));
    EXPECT_FALSE(TovrinConfiguration::isOnkyo200DBModel(Dictionary::make({{"method", "onkyo"}, {"model", "vsx-930"}})));
    EXPECT_FALSE(TovrinConfiguration::isOnkyo200DBModel(Value()));
}

// A leading "logo-" or "vr-" is dropped, while "category-" stays. "room-" with nothing after it
// becomes "Room-", not an empty title. Letters after a hyphen or a space are capitalised, and the
// separators themselves are kept.
TEST(ConfigurationClassification, TitlesFromIconNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"logo-apple-tv", "Apple-Tv"},
        {"room-", "Room-"},
        {"vr-power", "Power"},
        {"category-d-headphones", "Category-D-Headphones"},
        {"living room", "Living Room"},
    };
    for (const auto& [icon, title] : cases) EXPECT_EQ(TovrinConfiguration::approximateButtonTitleFromIconName(icon), title) << icon;
}

TEST(ConfigurationClassification, DefaultRoomStubsAreFreshEachTime) {
    const MutableDictionary first = TovrinConfiguration::defaultRoomStub(true);
    const MutableDictionary second = TovrinConfiguration::defaultRoomStub(false);
    EXPECT_EQ(first.objectForKey("name"), Value("Home"));
    EXPECT_EQ(second.objectForKey("name"), Value(""));
    // Two stubs must not share identifiers, neither for the room nor, below, for the power-off
    // source inside it. Otherwise two rooms made from stubs could not be told apart by uuid.
    EXPECT_NE(first.objectForKey("uuid"), second.objectForKey("uuid"));
    const Value powerOff = first.objectForKey("sources").objectAtIndex(0);
    EXPECT_NE(powerOff.objectForKey("uuid"), second.objectForKey("sources").objectAtIndex(0).objectForKey("uuid"));
    EXPECT_EQ(powerOff.objectForKey("type"), Value("off"));
    EXPECT_EQ(powerOff.objectForKey("icon"), Value("poweroff"));
    EXPECT_EQ(powerOff.objectForKey("name"), Value("System Off"));
    // The nested source and the device list have to be mutable too, so that a new room can be
    // filled in place.
    EXPECT_TRUE(powerOff.isMutable());
    EXPECT_TRUE(first.objectForKey("devices").isMutable());
    EXPECT_EQ(first.objectForKey("devices").count(), 0u);
}

class ConfigurationInputs : public ::testing::Test {
protected:
    void SetUp() override {
        // The three devices differ only in their code set: D-1 has one, D-2 has an empty string
        // and D-3 lacks the key. They are spread over two rooms, so a list that stops after the
        // first room would miss D-3.
        configuration.setCurrentTovrinData(MutableDictionary::make(
            {{"version", 74},
             {"home", "H"},
             {"rooms", MutableArray::make({MutableDictionary::make({{"uuid", "R-1"},
                                                                    {"devices", MutableArray::make({
                                                                                    Dictionary::make({{"uuid", "D-1"}, {"codesetuuid", "C"}}),
                                                                                    Dictionary::make({{"uuid", "D-2"}, {"codesetuuid", ""}}),
                                                                                })}}),
                                           MutableDictionary::make({{"uuid", "R-2"},
                                                                    {"devices", MutableArray::make({Dictionary::make({{"uuid", "D-3"}})})}})})}}));
    }
    // The configuration is shared by the whole process, so the rooms are taken out again for the
    // tests that follow.
    void TearDown() override { configuration.setCurrentTovrinData(Value()); }
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
};

TEST_F(ConfigurationInputs, DeviceListsForValidation) {
    // A device without a uuid appears as "?" and so still counts in the comparison.
    const auto uuids = [](const Array& devices) {
        std::vector<std::string> names;
        for (const Value& device : devices) names.push_back(device.objectForKey("uuid").asString().value_or("?"));
        return names;
    };
    // The full list runs through the rooms in order, then through the devices of each room. The
    // user list below leaves out D-1, the one device with a non-empty code set, and treats the
    // empty string like a missing key.
    EXPECT_EQ(uuids(configuration.codeSetsForValidation()), (std::vector<std::string>{"D-1", "D-2", "D-3"}));
    EXPECT_EQ(uuids(configuration.userCodeSetsForValidation()), (std::vector<std::string>{"D-2", "D-3"}));
}

TEST(ConfigurationClassification, ClearTempConfigurationRemovesOnlyItsItems) {
    const fs::path temporary = Directories::temporaryDirectory();
    // The images folder gets a nested folder with a file in it, so removing it works only if the
    // removal goes all the way down.
    fs::create_directories(temporary / "images" / "nested");
    writeText(temporary / "images" / "nested" / "a.png", "x");
    writeText(temporary / "Tovrin.plist", "x");
    writeText(temporary / "keep.txt", "x");
    TovrinConfiguration::clearTempConfiguration();
    EXPECT_FALSE(fs::exists(temporary / "images"));
    EXPECT_FALSE(fs::exists(temporary / "Tovrin.plist"));
    EXPECT_TRUE(fs::exists(temporary / "keep.txt"));
    // The clearing leaves this file alone, so the test has to remove it itself.
    fs::remove(temporary / "keep.txt");
}

}  // namespace
