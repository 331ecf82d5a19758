// The name and image suggested for a new activity around a device, and which devices the
// iTunes-style media guide works with.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "support/FakeImageResources.h"

namespace {

// Asks a configuration of its own for suggestions, while the images come from the shared
// application. A new fixture per test brings a fresh image set, so a test may empty it without
// affecting the next one.
class ActivitySuggestions : public ::testing::Test {
protected:
    void SetUp() override { TovrinApplication::shared().setResources(images); }
    // The shared application outlives the test, so the fake images are taken out again.
    void TearDown() override { TovrinApplication::shared().setResources(nullptr); }

    // Collects both results in one pair, name first, so that a row can be compared in a single
    // step.
    std::pair<std::string, std::string> suggest(const Dictionary& device) {
        std::string name, image;
        configuration.getActivityNameAndImageForDevice(Value(device), &name, &image);
        return {name, image};
    }

    // Just these brand logos exist. A brand outside the set falls back to "logo-d-hdmi", as Sonos
    // does, whereas fixed images such as "logo-bluray" are expected without being listed here.
    std::shared_ptr<FakeImageResources> images =
        std::make_shared<FakeImageResources>(std::set<std::string>{"logo-sony", "logo-tivo", "logo-kaleidescape"});
    TovrinConfiguration configuration;
};

TEST_F(ActivitySuggestions, EachDeviceTypeGetsItsNameAndImage) {
    using Pair = std::pair<std::string, std::string>;
    struct Row {
        Dictionary device;
        Pair expected;
    };
    // The type is decided first, then code set, brand or category within it. Brand matching
    // ignores case: "SONY" finds "logo-sony". A type with a fixed image keeps it even for a brand
    // with a logo, so the Sony player of type 2 gets "logo-bluray". The default row capitalizes
    // each word and lowers the rest: "big box co" becomes "Big Box Co" and "TiVo" becomes "Tivo",
    // while the type 13 row keeps "TiVo".
    const Row rows[] = {
        {Dictionary::make({{"type", 1}}), {"Control Mac", "logo-veltissync"}},
        {Dictionary::make({{"type", 2}, {"brand", "Sony"}}), {"Watch Blu-ray", "logo-bluray"}},
        {Dictionary::make({{"type", 4}}), {"Listen to CD", "category-d-disc"}},
        {Dictionary::make({{"type", 6}}), {"Watch DVD", "logo-dvd"}},
        {Dictionary::make({{"type", 7}}), {"Watch DVD", "logo-dvd"}},
        {Dictionary::make({{"type", 8}, {"cat", "XBOX One"}}), {"Play XBOX", "logo-xbox"}},
        {Dictionary::make({{"type", 8}, {"cat", "PS 3"}, {"brand", "Sony"}}), {"Play PS3", "logo-ps"}},
        {Dictionary::make({{"type", 8}, {"cat", "Switch"}, {"brand", "nintendo"}}), {"Watch Nintendo", "logo-d-hdmi"}},
        {Dictionary::make({{"type", 10}}), {"Listen to iPod", "category-d-music-local"}},
        {Dictionary::make({{"type", 11}}), {"Watch LaserDisc", "category-d-disc"}},
        {Dictionary::make({{"type", 12}, {"codesetuuid", kCodeSetNest}}), {"Works With Nest", "category-d-climate"}},
        {Dictionary::make({{"type", 12}}), {"Automation", "category-d-lighting"}},
        {Dictionary::make({{"type", 13}, {"brand", "TiVo"}}), {"Watch TiVo", "logo-tivo"}},
        {Dictionary::make({{"type", 13}, {"brand", "Sonos"}, {"codesetuuid", kCodeSetSonos}}),
         {"Listen to Sonos", "logo-d-hdmi"}},
        {Dictionary::make({{"type", 13}, {"codesetuuid", kCodeSetBoseSoundTouch}}), {"Listen to Bose", "logo-d-hdmi"}},
        {Dictionary::make({{"type", 13}, {"codesetuuid", kCodeSetHEOS}}), {"Listen to HEOS", "logo-heos"}},
        {Dictionary::make({{"type", 13}, {"brand", "amazon fire"}, {"codesetuuid", kCodeSetFireTV}}),
         {"Watch Amazon Fire", "logo-amazonfiretv"}},
        {Dictionary::make({{"type", 13}, {"brand", "Apple"}, {"cat", "iTunes"}}), {"Play iTunes", "logo-itunes"}},
        {Dictionary::make({{"type", 13}, {"brand", "Apple"}, {"cat", "Apple TV"}}), {"Watch AppleTV", "logo-appletv"}},
        {Dictionary::make({{"type", 13}, {"brand", "VideoLAN"}}), {"Watch VLC", "logo-d-hdmi"}},
        {Dictionary::make({{"type", 13}, {"brand", "iospirit"}}), {"Control Remote Buddy", "logo-d-hdmi"}},
        {Dictionary::make({{"type", 13}, {"codesetuuid", kCodeSetXBMC}}), {"Watch Kodi", "logo-kodi"}},
        {Dictionary::make({{"type", 13}, {"brand", "Kaleidescape"}, {"codesetuuid", kCodeSetKaleidescape}}),
         {"Play Kaleidescape", "logo-kaleidescape"}},
        {Dictionary::make({{"type", 13}, {"codesetuuid", kCodeSetCasaTunes}}), {"Listen to CasaTunes", "logo-d-hdmi"}},
        {Dictionary::make({{"type", 13}, {"brand", "sony"}}), {"Watch Sony", "logo-sony"}},
        {Dictionary::make({{"type", 16}}), {"Listen to Music", "category-d-audio"}},
        {Dictionary::make({{"type", 18}, {"brand", "DirecTV"}}), {"Watch DirecTV", "logo-directv"}},
        {Dictionary::make({{"type", 18}, {"brand", "Dish"}}), {"Watch Dish", "logo-d-hdmi"}},
        {Dictionary::make({{"type", 23}}), {"Watch TV", "ap-tv-98"}},
        {Dictionary::make({{"type", 27}, {"brand", "SONY"}}), {"Watch VCR", "logo-sony"}},
        {Dictionary::make({{"type", 27}}), {"Watch VCR", "logo-d-hdmi"}},
        {Dictionary::make({{"type", 29}}), {"Climate Control", "category-d-climate"}},
        {Dictionary::make({{"type", 30}}), {"Monitor Camera", "category-d-camera"}},
        {Dictionary::make({{"type", 3}, {"brand", "big box co"}}), {"Watch Big Box Co", "logo-d-hdmi"}},
        {Dictionary::make({{"type", "13"}, {"brand", "TiVo"}}), {"Watch Tivo", "logo-tivo"}},  // a text is no type: the default row
        {Dictionary::make({{"type", 99}}), {"Unnamed Activity", "logo-d-hdmi"}},
        {Dictionary::make({{"type", 99}, {"brand", ""}}), {"Unnamed Activity", "logo-d-hdmi"}},
    };
    // The device record is printed on a mismatch, since the rows have no names of their own.
    for (const Row& row : rows) EXPECT_EQ(suggest(row.device), row.expected) << Value(row.device).description();
}

// The suggested name does not depend on the images: it stays "Watch Sony" while the image falls
// back.
TEST_F(ActivitySuggestions, TheBrandImageNeedsAnImageOfThatName) {
    const Dictionary sony = Dictionary::make({{"type", 13}, {"brand", "sony"}});
    EXPECT_EQ(suggest(sony), std::make_pair(std::string("Watch Sony"), std::string("logo-sony")));
    // The application was handed this same object, so emptying the set here changes what the next
    // suggestion finds.
    images->names.clear();
    EXPECT_EQ(suggest(sony), std::make_pair(std::string("Watch Sony"), std::string("logo-d-hdmi")));
    // Having no resources at all must lead to the same fallback image as a missing logo.
    TovrinApplication::shared().setResources(nullptr);
    EXPECT_EQ(suggest(sony).second, "logo-d-hdmi");
}

TEST_F(ActivitySuggestions, EitherResultMayBeLeftOut) {
    const Value tv(Dictionary::make({{"type", 23}}));
    std::string name, image;
    // Each call fills just the result it was given a place for, so name and image below come from
    // two separate calls.
    configuration.getActivityNameAndImageForDevice(tv, &name, nullptr);
    configuration.getActivityNameAndImageForDevice(tv, nullptr, &image);
    // With both places null there is nothing to store, and the call must simply return.
    configuration.getActivityNameAndImageForDevice(tv, nullptr, nullptr);
    EXPECT_EQ(name, "Watch TV");
    EXPECT_EQ(image, "ap-tv-98");
    // name still holds "Watch TV" here, so the check shows that a null record overwrites it with
    // the default instead of leaving it alone.
    configuration.getActivityNameAndImageForDevice(Value(), &name, &image);  // no record at all
    EXPECT_EQ(name, "Unnamed Activity");
}

// Needs no images, so it is a plain test without the fixture above.
TEST(ITunesGuideSupport, DependsOnTheCodeSetAndTheAppleTVModel) {
    // For this code set the answer depends on the model; the rows for the IR and iTunes code sets
    // show a fixed answer with no model given.
    constexpr const char* models = kCodeSetAppleTVDACP;
    // The model sits one level down, under "R-DvTy" in the service attributes. It is taken as a
    // Value so that a row can also pass a number instead of a text.
    auto appleTV = [&](const Value& model) {
        return Value(Dictionary::make({{"codesetuuid", models}, {"serviceAttributes", Dictionary::make({{"R-DvTy", model}})}}));
    };
    struct Row {
        Value device;
        bool supported;
    };
    // The number between "AppleTV" and the comma is compared as a number: 3 is supported, 5 and 11
    // are not, though "11" would sort before "5" as text. A model without a readable number counts
    // as supported, as "AppleTV" and "AppleTV6x,1" show. A number too long for an integer must
    // still count as large, so that row is false. Records without a code set, the array included,
    // are not supported.
    const Row rows[] = {
        {Value(), false},
        {Value(Dictionary::make({})), false},
        {Value(Array::make({1})), false},
        {Value(Dictionary::make({{"codesetuuid", kCodeSetAppleTVIR}})), true},
        {Value(Dictionary::make({{"codesetuuid", kCodeSetITunes}})), false},
        {Value(Dictionary::make({{"codesetuuid", models}})), true},  // no model
        {appleTV(Value("")), true},
        {appleTV(Value("AppleTV5,3")), false},
        {appleTV(Value("AppleTV3,2")), true},
        {appleTV(Value("AppleTV11,1")), false},
        {appleTV(Value("AppleTV")), true},  // no digits
        {appleTV(Value("AppleTV4")), true},
        {appleTV(Value("AppleTV6x,1")), true},  // not an integer
        {appleTV(Value("AppleTV99999999999999999999999,1")), false},
        {appleTV(Value(5)), true},  // not a text: no model
    };
    // No configuration data is loaded, so the answers rest on the device record alone.
    TovrinConfiguration configuration;
    for (const Row& row : rows) EXPECT_EQ(configuration.isiTunesGuideSupportedForDevice(row.device), row.supported) << Value(row.device).description();
}

}  // namespace
