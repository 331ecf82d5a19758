// How an activity shows its volume: the range ends and the split display form, by volume format,
// with dynamic receiver zones and the THX scale.

#include <gtest/gtest.h>

#include "activities/ActivityController.h"
#include "config/TovrinApplication.h"
#include "support/LogCapture.h"

namespace {

// Holds the three outputs of one volume() call so that a single comparison covers them all. An
// absent part (nullopt) differs from an empty string under the defaulted equality.
struct Split {
    std::optional<std::string> whole;
    std::optional<std::string> decimal;
    bool decibel = true;  // the call must reset it
    bool operator==(const Split&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Split& s) {
    return out << "{" << s.whole.value_or("<none>") << ", " << s.decimal.value_or("<none>") << ", " << s.decibel << "}";
}

// Both texts start as "stale" and the flag as true, so an output the call leaves untouched shows
// up as a mismatch instead of passing for a cleared one.
Split split(const ActivityController& controller, double volume) {
    Split out{std::string("stale"), std::string("stale"), true};
    controller.volume(&out.whole, &out.decimal, &out.decibel, volume);
    return out;
}

// The same check for the overload that takes the device as an argument instead of using the one
// set on the controller.
Split splitForDevice(const ActivityController& controller, const Value& device, double volume) {
    Split out{std::string("stale"), std::string("stale"), true};
    controller.volume(&out.whole, &out.decimal, &out.decibel, device, volume);
    return out;
}

// The record carries just a uuid, without "vformat" or "thxvolume", so the texts depend on the
// format number given here.
std::shared_ptr<ActivityController> controllerWithFormat(std::int32_t format) {
    auto controller = std::make_shared<ActivityController>();
    controller->setDevice(Value(Dictionary::make({{"uuid", "D-AVR"}})));
    controller->setVolumeFormat(format);
    return controller;
}

// The format stays at 200 for these controllers, so differences between the tests come from the
// record: its "thxvolume" flag and its "vformat" range.
std::shared_ptr<ActivityController> dynamicZoneController(Dictionary record) {
    auto controller = std::make_shared<ActivityController>();
    controller->setDevice(Value(record));
    controller->setHasDynamicZones(true);
    controller->setVolumeFormat(200);
    return controller;
}

// The result for an undetermined volume (-1000): both texts cleared and the decibel flag off,
// unlike the "--" of a volume that is merely too low.
const Split kNothing{std::nullopt, std::nullopt, false};

TEST(VolumeTexts, WholeNumberFormatsCutTowardZeroAndOthersShowOneDecimal) {
    // The rows tell cutting from rounding down: -35.7 gives "-35", where a floor would give "-36",
    // and -0.6 gives "0" without a minus sign. Format 406 keeps its decimal although 400 and 407
    // lose theirs, so the choice is not a plain numeric threshold. -35.25 is exact in binary and
    // lies midway between two texts; "-35.2" is the expected one.
    const struct {
        std::int32_t format;
        double volume;
        const char* text;
    } cases[] = {
        {400, -35.7, "-35"}, {406, -35.7, "-35.7"}, {200, -0.6, "0"},   {407, 12.9, "12"},
        {300, -80.5, "-80"}, {1, -35.25, "-35.2"},  {5, -10.0, "-10.0"}, {0, 16.5, "16.5"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(controllerWithFormat(c.format)->dbVolumeTextForDBVolume(c.volume), c.text) << c.format << " " << c.volume;
    }
}

TEST(VolumeTexts, RangeTextsFollowTheFormatTable) {
    auto controller = controllerWithFormat(50);  // -80.5 .. 16.5
    EXPECT_EQ(controller->dbMinVolumeText(), "-80.5");
    EXPECT_EQ(controller->dbMaxVolumeText(), "16.5");
}

TEST(VolumeTexts, ATHXReceiverWithDynamicZonesShowsItsStepsOnTheDecibelScale) {
    // Both ends of the range are step counts here: 0 x 0.5 - 80.5 = -80.5 and 185 x 0.5 - 80.5 =
    // 12.0.
    auto controller = dynamicZoneController(
        Dictionary::make({{"uuid", "D-AVR"}, {"thxvolume", true}, {"vformat", Dictionary::make({{"min", 0}, {"max", 185}, {"step", 1}})}}));
    EXPECT_EQ(controller->dbMinVolumeText(), "-80.5");
    EXPECT_EQ(controller->dbMaxVolumeText(), "12.0");
    EXPECT_EQ(split(*controller, 100), (Split{"-30", ".5", true}));  // 100 x 0.5 - 80.5
    // 101 x 0.5 - 80.5 is exactly -30, and the scale still shows its ".0" so that neighbouring
    // steps have the same shape.
    EXPECT_EQ(split(*controller, 101), (Split{"-30", ".0", true}));
    // Far under the scale's lower end the number gives way to dashes without a decimal, but the
    // decibel flag stays on.
    EXPECT_EQ(split(*controller, -90), (Split{"--", std::nullopt, true}));
}

TEST(VolumeTexts, ADynamicZoneRangeWithoutAUsableStepIsLoggedAndReadAsOneDecibelSteps) {
    // The capture has to exist before the call that logs. With step 0 the maximum must come out as
    // it does with step 1, 185 x 0.5 - 80.5 = 12.0, and the message must name the device.
    LogCapture log;
    auto controller = dynamicZoneController(
        Dictionary::make({{"uuid", "D-AVR"}, {"thxvolume", true}, {"vformat", Dictionary::make({{"min", 0}, {"max", 185}, {"step", 0}})}}));
    EXPECT_EQ(controller->dbMaxVolumeText(), "12.0");
    EXPECT_NE(log.text().find("dbMaxVolumeText: volume range of D-AVR has no usable step"), std::string::npos);
}

TEST(VolumeTexts, DynamicZonesWithoutTHXShowWholeNumbersAndWithoutARangeReportZero) {
    // Without "thxvolume" the range is taken as it stands, not converted from steps: 16.5 is cut
    // to "16", and -35.5 to "-35" with no decimal and no decibel flag.
    auto plain = dynamicZoneController(
        Dictionary::make({{"uuid", "D-AVR"}, {"vformat", Dictionary::make({{"min", -80}, {"max", 16.5}, {"step", 0.5}})}}));
    EXPECT_EQ(plain->dbMaxVolumeText(), "16");
    EXPECT_EQ(split(*plain, -35.5), (Split{"-35", std::nullopt, false}));

    // With no "vformat" in the record both ends are 0.0, so a caller gets a range of no width
    // rather than an error.
    auto unranged = dynamicZoneController(Dictionary::make({{"uuid", "D-AVR"}}));
    EXPECT_EQ(unranged->dbMinVolume(), 0.0);
    EXPECT_EQ(unranged->dbMaxVolume(), 0.0);
}

TEST(VolumeTexts, SplittingAVolumeForDisplay) {
    // The decimal part is ".5" for an exact half and ".0" otherwise, so -35.2 reads as -35.0, and
    // format 5 shows ".0" even for a half. -1000 is also below -80, so the test for an
    // undetermined volume has to win over the one that gives dashes. Formats 200 and 300 drop the
    // fraction and the decibel flag.
    const struct {
        const char* name;
        std::int32_t format;
        double volume;
        Split expected;
    } cases[] = {
        {"half step", 1, -35.5, {"-35", ".5", true}},
        {"whole step", 1, -35.0, {"-35", ".0", true}},
        {"other fraction", 1, -35.2, {"-35", ".0", true}},
        {"format 5 always .0", 5, -35.5, {"-35", ".0", true}},
        {"below -80", 1, -90, {"--", std::nullopt, true}},
        {"undetermined", 1, -1000, kNothing},
        {"raw scale", 300, 42, {"42", std::nullopt, false}},
        {"raw scale, fraction", 200, 42.5, {"42", std::nullopt, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split(*controllerWithFormat(c.format), c.volume), c.expected);
    }
}

TEST(VolumeTexts, AMutedControllerShowsTheVolumeBeforeMuting) {
    auto controller = controllerWithFormat(1);
    // The saved volume takes the place of the one passed in: -80.0 goes in and -20.5 is shown.
    controller->setDbSavedVolume(Value(-20.5));
    EXPECT_EQ(split(*controller, -80.0), (Split{"-20", ".5", true}));
    // A saved volume does not hide an undetermined one; -1000 still clears all three outputs.
    EXPECT_EQ(split(*controller, -1000), kNothing);
}

TEST(VolumeTexts, TheDeviceFormReadsFormatAndZonesFromTheCodeSetAndIgnoresTheSavedVolume) {
    // The format is a string among the codes, and the dynamic zone flag sits two dictionaries deep
    // in the metadata. A set without dynamic zones gets empty metadata.
    const auto codeSet = [](const char* uuid, const char* format, bool dynamic) {
        return Value(Dictionary::make(
            {{"uuid", uuid},
             {"brand", "Test"},
             {"cat", "Receiver"},
             {"type", 16},
             {"method", "ip"},
             {"codes", Dictionary::make({{".VOLUME FORMAT", format}})},
             {"codeSetMetadata", dynamic ? Dictionary::make({{"deviceConfiguration", Dictionary::make({{"dynamicZone", true}})}})
                                         : Dictionary::make()}}));
    };
    // The devices below name their code sets by uuid, so the sets must be registered before the
    // first lookup; if that fails, the remaining checks mean nothing.
    ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(
        Value(Array::make({codeSet("VF-200", "200", false), codeSet("VF-1", "1", false), codeSet("VF-DZ", "200", true)}))));

    // Both settings are decoys. Format 300 would drop the decimals, and the saved volume would
    // turn -35.5 into -20.5, so use of either by the device form would show in the results.
    auto controller = controllerWithFormat(300);
    controller->setDbSavedVolume(Value(-20.5));
    const Value thx200 = Dictionary::make({{"uuid", "D-1"}, {"codesetuuid", "VF-200"}, {"thxvolume", true}});
    const Value plain200 = Dictionary::make({{"uuid", "D-2"}, {"codesetuuid", "VF-200"}});
    const Value format1 = Dictionary::make({{"uuid", "D-3"}, {"codesetuuid", "VF-1"}});
    const Value dynamicTHX = Dictionary::make({{"uuid", "D-4"}, {"codesetuuid", "VF-DZ"}, {"thxvolume", true}});
    const Value unknown = Dictionary::make({{"uuid", "D-5"}, {"codesetuuid", "NO-SUCH-CS"}});

    EXPECT_EQ(splitForDevice(*controller, thx200, -35.5), (Split{"-35", ".0", true}));  // 200 with THX counts as 5
    EXPECT_EQ(splitForDevice(*controller, plain200, -35.5), (Split{"-35", std::nullopt, false}));
    EXPECT_EQ(splitForDevice(*controller, format1, -35.5), (Split{"-35", ".5", true}));
    // The step scale applies although this record has no "vformat": 100 x 0.5 - 80.5 = -30.5.
    EXPECT_EQ(splitForDevice(*controller, dynamicTHX, 100), (Split{"-30", ".5", true}));
    EXPECT_EQ(splitForDevice(*controller, unknown, -35.5), (Split{"-35", ".5", true}));  // format 0
    EXPECT_EQ(splitForDevice(*controller, Value(), -1000), kNothing);
}

}  // namespace
