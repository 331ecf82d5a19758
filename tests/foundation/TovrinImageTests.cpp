#include "foundation/TovrinImage.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Resources holding the given image names; every name asked for is recorded.
class RecordingImageResources : public TovrinImageResources {
public:
    std::optional<std::string> pathForImageNamed(std::string_view name) const override {
        // Recorded before the check, so misses are listed too; the tests on dropped endings rely
        // on seeing them.
        asked.emplace_back(name);
        if (!names.contains(std::string(name))) return std::nullopt;
        return "/resources/" + std::string(name) + ".png";
    }

    std::set<std::string> names;
    // Mutable because the lookup that fills it is const. It grows over a whole test, so a test
    // that compares it after several lookups clears it in between.
    mutable std::vector<std::string> asked;
};

class TovrinImageTest : public ::testing::Test {
protected:
    // Installing hands back the resources that were in place, and TearDown restores them. Without
    // that, the global pointer would still refer to this fixture's member after its destruction.
    void SetUp() override { previous_ = TovrinImageResources::install(&resources); }
    void TearDown() override { TovrinImageResources::install(previous_); }

    // Reduces the result to its name, so one comparison covers both the icon found and the case of
    // no icon, which is nullopt.
    std::optional<std::string> channelIconName(std::string_view callSign, const std::optional<std::string>& url = std::nullopt) {
        const std::optional<TovrinImage> image = TovrinImage::channelIcon(callSign, url);
        return image ? std::optional(image->name()) : std::nullopt;
    }

    RecordingImageResources resources;

private:
    TovrinImageResources* previous_ = nullptr;
};

Bytes imageBytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

TEST_F(TovrinImageTest, NamedImagesComeFromTheResources) {
    resources.names = {"playlist-tv"};
    const std::optional<TovrinImage> image = TovrinImage::imageNamed("playlist-tv");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->name(), "playlist-tv");
    EXPECT_EQ(image->path(), "/resources/playlist-tv.png");
    // An image found by name carries a path and no bytes, the reverse of one made from data, which
    // has bytes and an empty name.
    EXPECT_EQ(image->data(), nullptr);
    EXPECT_FALSE(TovrinImage::imageNamed("guide-folders36"));
    EXPECT_EQ(TovrinImage::imageDataNamed("playlist-tv"), std::nullopt);
}

TEST_F(TovrinImageTest, PathsAreNeverResourceNames) {
    resources.names = {"../secret", std::string("a\0b", 3)};
    EXPECT_FALSE(TovrinImage::imageNamed("../secret"));
    EXPECT_FALSE(TovrinImage::imageNamed(std::string_view("a\0b", 3)));
    EXPECT_TRUE(resources.asked.empty());
}

TEST(TovrinImageWithoutResources, NoNameFindsAnImage) {
    // This test runs outside the fixture and needs no resources installed, so it also depends on
    // the other tests having put the earlier pointer back.
    ASSERT_EQ(TovrinImageResources::current(), nullptr);
    EXPECT_FALSE(TovrinImage::imageNamed("playlist-tv"));
    std::string name;
    EXPECT_FALSE(TovrinImage::serviceIcon("Netflix", &name));
    // The name is reported even though no image was found, so a caller can tell which icon was
    // wanted.
    EXPECT_EQ(name, "logo-netflix");
}

TEST(TovrinImageWithData, KnownSignaturesOnly) {
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL bytes inside these literals, where a plain C string would stop
    // at the first. The WAVE row starts with RIFF just like the WEBP row, so the first four bytes
    // alone cannot decide the format.
    const struct {
        std::string_view bytes;
        const char* format;  // nullptr: no image
    } cases[] = {
        {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"sv, "png"},
        {"\xff\xd8\xff\xe0\0\x10JFIF"sv, "jpeg"},
        {"GIF89a\x01\0\x01\0"sv, "gif"},
        {"GIF87a"sv, "gif"},
        {"II*\0\x08\0\0\0"sv, "tiff"},
        {"MM\0*\0\0\0\x08"sv, "tiff"},
        {"RIFF\x24\0\0\0WEBPVP8 "sv, "webp"},
        {"RIFF\x24\0\0\0WAVEfmt "sv, nullptr},
        {"\x89PNG"sv, nullptr},  // cut short
        {"<html>not found</html>"sv, nullptr},
        {""sv, nullptr},
    };
    for (const auto& test : cases) {
        // Each row gets its own shared copy of the bytes, and the image must give the same bytes
        // back unchanged.
        const std::optional<TovrinImage> image = TovrinImage::imageWithData(std::make_shared<Bytes>(imageBytesOf(test.bytes)));
        if (!test.format) {
            EXPECT_FALSE(image) << test.bytes;
            continue;
        }
        ASSERT_TRUE(image) << test.format;
        EXPECT_EQ(image->format(), test.format);
        EXPECT_EQ(*image->data(), imageBytesOf(test.bytes));
        EXPECT_TRUE(image->name().empty());
    }
    EXPECT_FALSE(TovrinImage::imageWithData(nullptr));
}

TEST_F(TovrinImageTest, ServiceIconNames) {
    // Some services map to a channel icon, as "HBO Now" does to "ch-hbo"; others get "logo-" and a
    // name in lower case, non-ASCII letters included. "Live TV" must match whole, since "Live TV
    // Guide" falls through to its own logo name. "HDMI 2" loses its number.
    const struct {
        const char* service;
        const char* name;
    } cases[] = {
        {"Live TV", "ch-station"},         {"Live TV Guide", "logo-live tv guide"},
        {"Netflix", "logo-netflix"},       {"Amazon Prime Video", "logo-amazon"},
        {"HBO Now", "ch-hbo"},             {"VUDU", "ch-vudu"},
        {"Starz Encore", "ch-stz"},        {"HDMI 2", "logo-hdmi"},
        {"PlayStation Vue", "ch-playstationvue"}, {"Ünïcode", "logo-ünïcode"},
    };
    for (const auto& test : cases) {
        std::string name;
        EXPECT_FALSE(TovrinImage::serviceIcon(test.service, &name));
        EXPECT_EQ(name, test.name) << test.service;
    }
    resources.names = {"ch-hbo"};
    // The name argument is optional: a null pointer is accepted, and the image is still returned.
    const std::optional<TovrinImage> image = TovrinImage::serviceIcon("hbo go", nullptr);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->name(), "ch-hbo");
}

// Every call sign of every rule, with the base it must give; "-DT" after a begins-with sign shows
// that only the beginning counts (and that the sign is lower-cased first).
TEST_F(TovrinImageTest, CallSignRules) {
    const struct {
        const char* callSign;
        const char* base;
    } rules[] = {
        {"KPIX-DT", "cbs"},        {"FOXB", "fbn"},           {"FXNWS", "fnc"},
        {"DISC", "dsc"},           {"DISHD", "dsc"},          {"DISW", "ds"},
        {"DISNEY", "ds"},          {"DISEHD", "ds"},          {"HBOHDW", "hbow"},
        {"HBOHDE", "hboe"},        {"HBO2HW", "hbo2"},        {"HB2-DT", "hbo2"},
        {"HBS-DT", "hbos"},        {"HBOSG", "hbos"},         {"HBF-DT", "hbof"},
        {"HBO2HE", "hbo2e"},       {"SPIKE", "spk"},          {"SHNXHD", "shon"},
        {"SUNDE", "sundance"},     {"TRV", "travd"},          {"TRAVEL", "travd"},
        {"TRAVHD", "travd"},       {"EXTR-DT", "shoex"},      {"SHBY-DT", "showtimebeyond"},
        {"SBYND-DT", "showtimebeyond"}, {"KQED-DT", "pbs"},   {"HGTV-DT", "hgtv"},
        {"E!-DT", "e"},            {"KTSF-DT", "ktsf"},       {"WEATH-DT", "weather"},
        {"ANIMAL", "ap"},          {"APLHD", "ap"},           {"NTGEO-DT", "ngc"},
        {"NGWHD-DT", "ngc"},       {"NGWILD-DT", "ngcwild"},  {"HLMRK-DT", "hall"},
        {"HALMRK-DT", "hall"},     {"LIFEMOV-DT", "lmn"},     {"FREFM", "frf"},
        {"CMDHD", "cmdy"},         {"COMHD", "cmdy"},         {"TOONH", "toon"},
        {"CNEHD", "toon"},         {"NICKW", "nic"},          {"NICKHD", "nic"},
        {"NIKEHD", "nic"},         {"NICKT", "nktn"},         {"ESPNAP", "espn"},
        {"OXYGN-DT", "oxy"},       {"SZHDW-DT", "stz"},       {"BRVO-DT", "bravo"},
        {"VH-1-DT", "vh1"},        {"HISTHD", "his"},         {"OUTD", "outdoor"},
        {"OUTHD", "outdoor"},      {"ID-DT", "investigationdsc"}, {"HMM", "hmmd"},
        {"STRZ", "stz"},           {"SZCI-DT", "stzci"},      {"DISJR-DT", "dsjr"},
    };
    for (const auto& rule : rules) {
        const std::string name = "ch-" + std::string(rule.base);
        // Only the expected icon exists, and it must also be the only one asked for. A rule that
        // first tried the plain sign would still find the icon but fail the second check.
        resources.names = {name};
        resources.asked.clear();
        EXPECT_EQ(channelIconName(rule.callSign), name) << rule.callSign;
        EXPECT_EQ(resources.asked, std::vector<std::string>{name}) << rule.callSign;
    }
}

TEST_F(TovrinImageTest, EqualRulesNeedTheWholeSign) {
    // Both icons exist, so the result depends on the rule alone. "FOXB" gives "ch-fbn" in the
    // table above; if it also matched as a beginning, "FOXBX" would give that too.
    resources.names = {"ch-foxbx", "ch-fbn"};
    EXPECT_EQ(channelIconName("FOXBX"), "ch-foxbx");
}

TEST_F(TovrinImageTest, HdEndingAndSuffixesAreDropped) {
    resources.names = {"ch-espn"};
    EXPECT_EQ(channelIconName("ESPNHD"), "ch-espn");
    // "ch-espnhd" is never asked for, so the "hd" goes before the first lookup and not after a
    // miss.
    EXPECT_EQ(resources.asked, std::vector<std::string>{"ch-espn"});

    // Each ending that fits is dropped from the name left by the one before.
    resources.names = {"ch-ab"};
    resources.asked.clear();
    EXPECT_EQ(channelIconName("AB_D"), "ch-ab");
    // The sign is asked for whole, then without "d", then without "_" as well, and the search ends
    // at the first hit.
    EXPECT_EQ(resources.asked, (std::vector<std::string>{"ch-ab_d", "ch-ab_", "ch-ab"}));

    resources.names = {"ch-amc"};
    resources.asked.clear();
    EXPECT_EQ(channelIconName("AMC-W"), "ch-amc");
    // Here "-w" goes in one step: no lookup for "ch-amc-" comes between the two.
    EXPECT_EQ(resources.asked, (std::vector<std::string>{"ch-amc-w", "ch-amc"}));

    // White space left before a dropped ending goes too.
    resources.names = {"ch-fox"};
    EXPECT_EQ(channelIconName("FOX HD"), "ch-fox");
    EXPECT_EQ(channelIconName("fox e"), "ch-fox");
}

TEST_F(TovrinImageTest, UnknownSignWithoutUrlGivesNothing) {
    EXPECT_EQ(channelIconName("WXYZW"), std::nullopt);
    // Tried whole, without the ending "w", and once more at the end.
    EXPECT_EQ(resources.asked, (std::vector<std::string>{"ch-wxyzw", "ch-wxyz", "ch-wxyz"}));
}

TEST_F(TovrinImageTest, LogoUrlGivesTheName) {
    // The icon name comes from the last part of the URL path, and additions such as "tv", "_hd" or
    // "blk" are dropped: "foxtvhd.png" gives "ch-fox". Some names are then mapped to another icon,
    // as "universalkids" is to "ch-sprout". Percent escapes are decoded, and a trailing slash is
    // ignored, so "dir/" gives "ch-dir".
    const struct {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://logos.example/abctv_92x36.png?partner=x", "ch-abc"},
        {"http://logos.example/NBCTV_92x36.png?partner=x", "ch-nbc"},  // lower-cased with a partner
        {"http://logos.example/nationalgeographic_hd.png", "ch-ngc"},
        {"http://logos.example/nationalgeographichd.png", "ch-ngc"},
        {"http://logos.example/foxtvhd.png", "ch-fox"},
        {"http://logos.example/pbstv_light.png", "ch-pbs"},
        {"http://logos.example/mylifetime.png", "ch-life"},
        {"http://logos.example/nickelodeon_colordark.png", "ch-nic"},
        {"http://logos.example/cartoonnetworkblk.png", "ch-toon"},
        {"http://logos.example/historyhdtv.png", "ch-his"},
        {"http://logos.example/starzinblack.png", "ch-starzinblack"},
        {"http://logos.example/nickjr_.png", "ch-nickjr"},
        {"http://logos.example/univisionhdtvchannel.png", "ch-univision"},
        {"http://logos.example/universalkids.png", "ch-sprout"},
        {"http://logos.example/nbcsportsnetwork.png", "ch-nbcsports"},
        {"http://logos.example/cbssports.png", "ch-nbcsports"},
        {"http://logos.example/cinemaxeast.png", "ch-max"},
        {"http://logos.example/showcase.png", "ch-shoc"},
        {"http://logos.example/golfchannel.png", "ch-golf"},
        {"http://logos.example/outdoorchannel.png", "ch-out"},
        {"http://logos.example/thrillermax.png", "ch-thmax"},
        {"http://logos.example/other%20one.png", "ch-other one.png"},
        {"http://logos.example/dir/", "ch-dir"},
        {"http://logos.example/Plain.png", "ch-Plain.png"},  // case kept without a partner
    };
    for (const auto& test : cases) {
        // Just the expected icon exists, so the sign "QQQQ" finds nothing and the URL has to
        // supply the name.
        resources.names = {test.name};
        EXPECT_EQ(channelIconName("QQQQ", std::string(test.url)), test.name) << test.url;
    }
}

TEST_F(TovrinImageTest, LogoUrlOnlyWhenTheSignFindsNothing) {
    resources.names = {"ch-cbs", "ch-abc"};
    // The URL alone would lead to "ch-abc", which also exists, so this result shows that the call
    // sign wins.
    EXPECT_EQ(channelIconName("KPIX", std::string("http://x/abctv.png")), "ch-cbs");
    resources.asked.clear();
    EXPECT_EQ(channelIconName("KQQQ", std::string("http://x/bad%zz.png")), std::nullopt);
    // "%zz" cannot be decoded, so the URL adds no lookup of its own and only the name from the
    // sign is asked for.
    EXPECT_EQ(resources.asked, std::vector<std::string>{"ch-kqqq"});
    // A decoded "/" is no resource name.
    EXPECT_EQ(channelIconName("KQQQ", std::string("http://x/..%2Fetc.png")), std::nullopt);
}
