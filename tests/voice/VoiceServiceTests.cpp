// Spoken names against a fixture home: the normal forms, rooms, activities, volume and playback
// devices, and channels against a guide's favourites.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "activities/ActivityFixtures.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/CollectionHelpers.h"
#include "platform/NotificationCenter.h"
#include "support/ConfigurationFixtures.h"
#include "voice/VoiceHomeIndex.h"
#include "voice/VoiceService.h"

namespace {

std::vector<std::string> uuidsOf(const Array& records) {
    std::vector<std::string> uuids;
    for (const Value& record : records) uuids.push_back(record.objectForKey("uuid").asString().value_or("?"));
    return uuids;
}

std::vector<std::string> devicesOf(const Array& matches) {
    std::vector<std::string> uuids;
    for (const Value& match : matches) uuids.push_back(match.objectForKey("device").objectForKey("uuid").asString().value_or("?"));
    return uuids;
}

MutableDictionary room(const char* uuid, const char* name, std::vector<Value> devices, std::vector<Value> activities) {
    return MutableDictionary::make({{"uuid", uuid}, {"name", name}, {"devices", Value(MutableArray::make(std::move(devices)))},
                                    {"sources", Value(MutableArray::make(std::move(activities)))}});
}

Value activity(std::initializer_list<std::pair<std::string_view, Value>> entries) { return Value(MutableDictionary::make(entries)); }

Value homeDevice(const char* uuid, const char* codeSet, bool autoVolume = false) {
    return Value(MutableDictionary::make({{"uuid", uuid}, {"name", uuid}, {"type", 23}, {"codesetuuid", codeSet}, {"autovolume", autoVolume}}));
}

// Rooms whose names test articles, accents, apostrophes and partial words; activities with
// leading verbs and numbers spoken as words.
class VoiceMatchingTest : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        installCodeSets({codeSet("PLAYER-CS", Dictionary::make({{"PLAY PAUSE TOGGLE", "PP"}, {"NEXT", "NX"}})),
                         codeSet("AMP-CS", Dictionary::make({{"VOLUME UP", "VU"}, {".VOLUME SET", "MV##"}}), Dictionary::make(), 16)});
        installHubConfiguration(MutableArray::make(
            {Value(room("R-LIV", "Living Room", {homeDevice("D-TV", "TV-CS"), homeDevice("D-AMP", "AMP-CS", true), homeDevice("D-PLAYER", "PLAYER-CS")},
                        {activity({{"uuid", "A-TV"}, {"name", "Watch TV"}, {"open", "D-TV"}, {"vuuid", "D-AMP"}}),
                         activity({{"uuid", "A-PS4"}, {"name", "Watch PS4"}, {"open", "D-PLAYER"}, {"vuuid", "D-AMP"}}),
                         activity({{"uuid", "A-DIRECTV"}, {"name", "Watch DirecTV"}, {"open", "D-TV"}}),
                         activity({{"uuid", "A-LIV-OFF"}, {"name", "System Off"}, {"type", "off"}})})),
             Value(room("R-GUEST", "Guest Living Area", {homeDevice("D-GTV", "TV-CS")},
                        {activity({{"uuid", "A-GTV"}, {"name", "Watch TV"}, {"open", "D-GTV"}})})),
             Value(room("R-KIT", "Kitchen", {homeDevice("D-KTV", "TV-CS"), homeDevice("D-KAMP", "AMP-CS", true)},
                        {activity({{"uuid", "A-KTV"}, {"name", "Television"}, {"open", "D-KTV"}}),
                         activity({{"uuid", "A-KIT-OFF"}, {"name", "Power Off"}, {"type", "off"}})})),
             Value(room("R-UPK", "Upstairs Kitchen", {homeDevice("D-UTV", "TV-CS")},
                        {activity({{"uuid", "A-UTV"}, {"name", "Turn On TV"}, {"open", "D-UTV"}})})),
             Value(room("R-CAFE", "Café", {}, {activity({{"uuid", "A-RADIO"}, {"name", "Listen To Radio"}})})),
             Value(room("R-KIDS", "Kids' Room", {}, {activity({{"uuid", "A-LIGHTS"}, {"name", "Playroom Lights"}})})),
             Value(room("R-BED", "Bedroom", {}, {}))}));
    }
};

TEST(VoiceTransformations, ChainsGiveTheNormalFormsOfBothSides) {
    const VoiceService& voice = VoiceService::shared();
    struct Case {
        const VoiceService::Chain* chain;
        std::optional<std::string> input;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {&voice.tovrinActivityNameTransformations(), "Watch TV", "tv"},
        {&voice.spokenActivityNameTransformations(), "television", "tv"},
        {&voice.spokenActivityNameTransformations(), "T.V.", "tv"},
        {&voice.tovrinActivityNameTransformations(), "Playroom Lights", "roomlights"},  // no word boundary after the verb
        {&voice.spokenActivityNameTransformations(), "PS four", "psfour"},
        {&voice.tovrinActivityNameTransformations(), "Watch PS-4", "ps4"},
        {&voice.tovrinActivityNameTransformations(), "Listen To Radio", "radio"},
        {&voice.spokenRoomNameTransformations(), "living room", "living"},
        {&voice.tovrinRoomNameTransformations(), "Living Room", "living"},
        {&voice.tovrinRoomNameTransformations(), "Bedroom", "bedroom"},  // no non-word character before "room"
        {&voice.tovrinRoomNameTransformations(), "Kids' Room", "kids"},
        {&voice.tovrinRoomNameTransformations(), "Salle De Séjour", "salledeséjour"},  // accents stay
        {&voice.tovrinRoomNameTransformations(), "ÉTAGE", "étage"},
        {&voice.tovrinChannelNameTransformations(), "ESPN HD", "espn"},
        {&voice.tovrinChannelNameTransformations(), "A&E", "ae"},
        {&voice.tovrinChannelNameTransformations(), "hd", ""},
        {&voice.tovrinChannelNameTransformations(), "HDTV", ""},
        {&voice.tovrinChannelNameTransformations(), "#1 Movies", "1movies"},
        {&voice.spokenChannelNameTransformations(), "ESPN 2", "espn2"},
        {&voice.tovrinChannelImageNameTransformations(), "espn_hd_dark", "espn"},
        {&voice.tovrinChannelImageNameTransformations(), "nbc_2017_100x100", "nbc"},
        {&voice.tovrinChannelImageNameTransformations(), "hbo%20east_light", "hboeast"},
        {&voice.tovrinChannelImageNameTransformations(), "50%zz", std::nullopt},  // a malformed escape gives nothing
        {&voice.tovrinActivityNameTransformations(), "", ""},
        {&voice.tovrinActivityNameTransformations(), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VoiceService::transformString(c.input, *c.chain), c.expected) << c.input.value_or("(nothing)");
}

// Spoken room names are mostly plain ASCII, which is stripped of its trailing "room" without the
// pattern engine: the result must be the pattern's for every kind of text.
TEST(VoiceTransformations, TrailingRoomIsStrippedAsThePatternStripsIt) {
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::RegexPattern> pattern(
        icu::RegexPattern::compile(icu::UnicodeString(u"\\W++(Room)$"), UREGEX_CASE_INSENSITIVE, parseError, status));
    ASSERT_TRUE(U_SUCCESS(status));
    const VoiceService::TransformationBlock* strip = VoiceService::blockForTransformation(VoiceService::TransformationStripTrailingRoom);
    ASSERT_NE(strip, nullptr);
    for (const std::string text : {"Living Room", "living room", "LIVING ROOM", "Kids' Room", "Guest  -  Room", "Bedroom", "Mushroom", "room",
                                   " room", "!room", "a room room", "Family Room!", "Living_Room", "x - y room", "Room 2", "Den\nroom",
                                   "TV room\n", "Café Room", "Salle\u00A0room", "", "r"}) {
        status = U_ZERO_ERROR;
        const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);  // the matcher reads it in place
        const std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
        std::string expected;
        matcher->replaceAll(icu::UnicodeString(), status).toUTF8String(expected);
        ASSERT_TRUE(U_SUCCESS(status)) << text;
        int code = 0;
        EXPECT_EQ((*strip)(text, &code), std::optional(expected)) << text;
    }
}

TEST(VoiceTransformations, ChainEndsAndStepsOutsideEveryChain) {
    // 0, 9999 and a missing key stop alike.
    const VoiceService::Chain endsWithZero = {{0, 2}, {2, 0}};
    const VoiceService::Chain endsWithStop = {{0, 2}, {2, 9999}};
    const VoiceService::Chain endsMissing = {{0, 2}};
    for (const auto* chain : {&endsWithZero, &endsWithStop, &endsMissing})
        EXPECT_EQ(VoiceService::transformString("A-B C", *chain), std::optional<std::string>("a-b c"));
    struct Step {
        int code;
        std::string input, expected;
    };
    for (const Step& step : std::vector<Step>{{4, "a_b_c", "abc"}, {1002, "DirectTV", "directv"}, {1003, "Blu-ray", "Bluray"},
                                              {1003, "BLU-RAY", "BLU-RAY"}}) {
        const VoiceService::TransformationBlock* block = VoiceService::blockForTransformation(step.code);
        ASSERT_NE(block, nullptr) << step.code;
        int reported = 0;
        EXPECT_EQ((*block)(step.input, &reported), std::optional<std::string>(step.expected)) << step.code;
        EXPECT_EQ(reported, step.code);
    }
    for (const int code : {0, 9999, 42}) EXPECT_EQ(VoiceService::blockForTransformation(code), nullptr) << code;
    EXPECT_EQ(VoiceService::shared().activityNameByStrippingLeadingVerb("Watch TV"), "TV");
    EXPECT_EQ(VoiceService::shared().activityNameByStrippingLeadingVerb("Playroom"), "room");
}

TEST_F(VoiceMatchingTest, RoomsBySpokenName) {
    struct Case {
        std::optional<std::string> spoken;
        std::vector<std::string> rooms;
    };
    const std::vector<Case> cases = {
        {"living", {"R-LIV"}},               // leading in "Living Room" hides the partial in "Guest Living Area"
        {"Living Room", {"R-LIV"}},
        {"LIVING ROOM", {"R-LIV"}},
        {"area", {"R-GUEST"}},               // no leading match: the partial ones
        {"kitchen", {"R-KIT"}},              // leads in "Kitchen" only
        {"upstairs kitchen", {"R-UPK"}},
        {"CAFÉ", {"R-CAFE"}},                // letter case folded, accent kept
        {"cafe", {}},
        {"kids room", {"R-KIDS"}},
        {"bed room", {"R-BED"}},             // "bedroom": the spoken blank goes, the word stays
        {"the living room", {}},             // an article is part of the spoken name
        {"garage", {}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uuidsOf(VoiceService::shared().roomsMatchingName(c.spoken, false)), c.rooms) << c.spoken.value_or("(nothing)");
    // Without a name: none in a home of several rooms.
    EXPECT_TRUE(VoiceService::shared().roomsMatchingName(std::nullopt, false).empty());
}

TEST_F(VoiceMatchingTest, OnlyRoomOfAOneRoomHomeIsTheAnswerToNoNameUnlessANameIsRequired) {
    installHubConfiguration(MutableArray::make({Value(room("R-ONLY", "Den", {}, {}))}));
    EXPECT_EQ(uuidsOf(VoiceService::shared().roomsMatchingName(std::nullopt, false)), std::vector<std::string>{"R-ONLY"});
    EXPECT_TRUE(VoiceService::shared().roomsMatchingName(std::nullopt, true).empty());
}

TEST_F(VoiceMatchingTest, ActivitiesBySpokenNameInAKnownRoom) {
    struct Case {
        std::string spoken;
        std::vector<std::string> activities;
    };
    const std::vector<Case> cases = {
        {"PS four", {"A-PS4"}},        // number as a word, through the aliases
        {"PS 4", {"A-PS4"}},           // as digits
        {"ps-4", {"A-PS4"}},
        {"four", {}},                  // "four" is not "4" outside the aliases
        {"4", {"A-PS4"}},              // a partial match when nothing leads
        {"television", {"A-TV"}},      // "tv" leads "tv" only, not "directv"
        {"TV", {"A-TV"}},
        {"direct tv", {"A-DIRECTV"}},  // spoken "directtv" stands for the configured "directv"
        {"system off", {"A-LIV-OFF"}},
        {"radio", {}},                 // another room's
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(uuidsOf(VoiceService::shared().activitiesMatchingName(c.spoken, "R-LIV")), c.activities) << c.spoken;
}

TEST_F(VoiceMatchingTest, ActivitiesByNameAndRoomName) {
    struct Case {
        std::string spoken;
        std::optional<std::string> room;
        std::vector<std::string> activities;
    };
    const std::vector<Case> cases = {
        {"TV", std::string("kitchen"), {"A-KTV"}},                               // the room named exactly
        {"TV", std::string("living room"), {"A-TV"}},
        {"TV", std::nullopt, {"A-TV", "A-GTV", "A-KTV", "A-UTV"}},                // every room's
        {"TV", std::string("upstairs"), {"A-TV", "A-GTV", "A-KTV", "A-UTV"}},     // no room equal: every room's
        {"radio", std::string("CAFÉ"), {"A-RADIO"}},
        {"lights", std::nullopt, {}},                                            // "roomlights": no leading match
    };
    for (const Case& c : cases)
        EXPECT_EQ(uuidsOf(VoiceService::shared().activitiesMatchingName(c.spoken, c.room, nullptr)), c.activities) << c.spoken;
}

// The normal forms are prepared once per published home: a room and an activity renamed by an
// edit are found by their new names, and no longer by the old ones, at the next request.
TEST_F(VoiceMatchingTest, RenamesAreMatchedOnceTheyArePublished) {
    VoiceService& voice = VoiceService::shared();
    ASSERT_EQ(uuidsOf(voice.roomsMatchingName("kitchen", true)), (std::vector<std::string>{"R-KIT"}));
    ASSERT_EQ(uuidsOf(voice.activitiesMatchingName("TV", std::string("R-KIT"))), (std::vector<std::string>{"A-KTV"}));
    {
        TovrinConfiguration::Edit edit(TovrinConfiguration::shared(), "test");
        MutableDictionary kitchen = *editableDictionaryAtIndex(*editableArrayForKey(edit.root(), "rooms"), 2);
        ASSERT_EQ(kitchen.stringForKey("uuid"), std::optional<std::string>("R-KIT"));
        kitchen.setObject("Pantry", "name");
        editableDictionaryAtIndex(*editableArrayForKey(kitchen, "sources"), 0)->setObject("Watch Cartoons", "name");
    }
    EXPECT_EQ(uuidsOf(voice.roomsMatchingName("pantry", true)), (std::vector<std::string>{"R-KIT"}));
    EXPECT_EQ(uuidsOf(voice.roomsMatchingName("kitchen", true)), (std::vector<std::string>{"R-UPK"}));
    EXPECT_EQ(uuidsOf(voice.activitiesMatchingName("cartoons", std::string("R-KIT"))), (std::vector<std::string>{"A-KTV"}));
    EXPECT_TRUE(voice.activitiesMatchingName("TV", std::string("R-KIT")).empty());
    EXPECT_EQ(uuidsOf(voice.activitiesMatchingName("cartoons", std::optional<std::string>("pantry"), nullptr)),
              (std::vector<std::string>{"A-KTV"}));
    EXPECT_EQ(uuidsOf(voice.powerOffActivitiesInRoomNamed("pantry")), (std::vector<std::string>{"A-KIT-OFF"}));
}

// The agent makes the index on a worker as soon as a change of the rooms is applied, so that the
// first request after the change does not make it on its way to a device.
TEST_F(VoiceMatchingTest, AnAppliedChangeOfTheRoomsIsPreparedBeforeTheNextRequest) {
    VoiceHomeIndex::prepareAfterEveryChange();
    ASSERT_EQ(uuidsOf(VoiceService::shared().roomsMatchingName("kitchen", true)), (std::vector<std::string>{"R-KIT"}));
    {
        TovrinConfiguration::Edit edit(TovrinConfiguration::shared(), "test");
        editableDictionaryAtIndex(*editableArrayForKey(edit.root(), "rooms"), 2)->setObject("Pantry", "name");
    }
    const Array published = TovrinConfiguration::shared().roomsArray();
    const auto applied = [](const char* path, const Value& value) {
        NotificationCenter::defaultCenter().postNotificationName(
            TovrinConfigDidChangeNotification, Value(), Dictionary::make({{"itemGranules", Value(Array::make({Value(itemGranule(path, 1, value))}))}}));
    };
    applied("tovrin{rooms}[2]{name}", Value("Pantry"));
    EXPECT_TRUE(runUntil([&] {
        const std::shared_ptr<const VoiceHomeIndex> made = VoiceHomeIndex::latest();
        return made && made->roomsArray.isIdenticalTo(published);
    }));
    EXPECT_EQ(VoiceHomeIndex::latest()->rooms.at(2).key, "pantry");
}

// Requests on several threads while the home is edited: each match reads one published home,
// the one before a rename or the one after it.
TEST_F(VoiceMatchingTest, MatchesWhileTheHomeIsEditedReadOneHomeOrTheNext) {
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            const std::vector<std::string> bedroom = {"R-BED"};
            while (!done.load()) {
                const std::vector<std::string> found = uuidsOf(VoiceService::shared().roomsMatchingName("bed", true));
                if (!found.empty() && found != bedroom) ++wrong;
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        TovrinConfiguration::Edit edit(TovrinConfiguration::shared(), "test");
        editableDictionaryAtIndex(*editableArrayForKey(edit.root(), "rooms"), 6)->setObject(round % 2 ? "Bedroom" : "Study", "name");
    }
    done = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(uuidsOf(VoiceService::shared().roomsMatchingName("bed", true)), (std::vector<std::string>{"R-BED"}));
    EXPECT_TRUE(VoiceService::shared().roomsMatchingName("study", true).empty());
}

TEST_F(VoiceMatchingTest, PowerOffActivities) {
    VoiceService& voice = VoiceService::shared();
    EXPECT_EQ(uuidsOf(voice.powerOffActivitiesInRoom("R-LIV")), std::vector<std::string>{"A-LIV-OFF"});
    EXPECT_EQ(uuidsOf(voice.powerOffActivitiesInRoomNamed(std::string("kitchen"))), std::vector<std::string>{"A-KIT-OFF"});
    EXPECT_EQ(uuidsOf(voice.powerOffActivitiesInRoomNamed(std::nullopt)), (std::vector<std::string>{"A-LIV-OFF", "A-KIT-OFF"}));
    EXPECT_TRUE(voice.powerOffActivitiesInRoomNamed(std::string("garage")).empty());
}

TEST_F(VoiceMatchingTest, VolumeDevices) {
    VoiceService& voice = VoiceService::shared();
    // Nothing named and nothing running: the room's own volume device once (the first activity's is the same).
    EXPECT_EQ(devicesOf(voice.volumeDevicesMatchingActivity(std::nullopt, "R-LIV")), std::vector<std::string>{"D-AMP"});
    // "v" is in "tv" and "directv": one names the receiver, the other none (the room's own, the same
    // receiver), which is one record.
    EXPECT_EQ(devicesOf(voice.volumeDevicesMatchingActivity(std::string("v"), "R-LIV")), std::vector<std::string>{"D-AMP"});
    // An activity without "vuuid" falls back to the room's own volume device.
    EXPECT_EQ(devicesOf(voice.volumeDevicesMatchingActivity(std::string("television"), "R-KIT")), std::vector<std::string>{"D-KAMP"});
    // By room name without an activity: each room's own, then its activities'.
    EXPECT_EQ(devicesOf(voice.volumeDevicesMatchingActivity(std::nullopt, std::string("kitchen"), nullptr)),
              std::vector<std::string>{"D-KAMP"});
    EXPECT_EQ(devicesOf(voice.volumeDevicesMatchingActivity(std::nullopt, std::nullopt, nullptr)),
              (std::vector<std::string>{"D-AMP", "D-KAMP"}));
}

TEST_F(VoiceMatchingTest, PlaybackDevices) {
    VoiceService& voice = VoiceService::shared();
    const std::vector<std::string> play = {"PLAY", "PLAY PAUSE TOGGLE"};
    // The activity's transition device, even when its code set lacks every asked command.
    EXPECT_EQ(devicesOf(voice.playbackDevicesMatchingActivity(std::string("TV"), play, "R-LIV")), std::vector<std::string>{"D-TV"});
    // By room: the room's devices that have one of the commands.
    EXPECT_EQ(devicesOf(voice.playbackDevicesMatchingActivity(std::nullopt, play, std::string("living room"), nullptr)),
              std::vector<std::string>{"D-PLAYER"});
    EXPECT_EQ(VoiceService::firstCommandSupportedByDevice(TovrinConfiguration::shared().deviceByUUID("D-PLAYER"), play),
              std::optional<std::string>("PLAY PAUSE TOGGLE"));
}

TEST(VoiceChannels, SpokenNamesAgainstFavourites) {
    const Array favorites = Array::make({
        Value(Dictionary::make({{"chname", "ESPN"}, {"channel", "206"}})),
        Value(Dictionary::make({{"chname", "ESPN HD"}, {"channel", "1206"}})),
        Value(Dictionary::make({{"chname", "ESPN2 HD"}, {"channel", "209"}, {"imageURL", "http://logos/espn2_hd.png"}})),
        Value(Dictionary::make({{"chname", "HBOE"}, {"channel", "501"}})),
        Value(Dictionary::make({{"chname", "HBO East"}, {"channel", "502"}})),
        Value(Dictionary::make({{"chname", "Discovery Ch"}, {"channel", "278"}, {"imageURL", "http://logos/dsc_2017_100x100.png"}})),
        Value(Dictionary::make({{"chname", "Télé Québec"}, {"channel", "17"}, {"imageURL", "http://logos/telequebec_dark.png"}})),
    });
    struct Case {
        std::string spoken;
        std::vector<std::string> channels;
        std::string best;
    };
    const std::vector<Case> cases = {
        {"ESPN", {"206", "1206"}, "1206"},                 // one key for both; the HD one is tuned
        {"ESPN 2", {"209"}, "209"},                        // digits
        {"HBO East", {"501"}, "501"},                      // the abbreviation is the only direct key
        {"Discovery", {"278"}, "278"},                     // through the logo's name
        {"Discovery Channel", {"278"}, "278"},
        {"discovery chanel", {"278"}, "278"},              // no direct key: the nearest name wins
        {"telequebec", {"17"}, "17"},                      // the logo's ASCII name serves the accented one
        {"hbo eest", {"502"}, "502"},                      // a near miss: "hboeast" is nearer than "hboe"
    };
    for (const Case& c : cases) {
        const std::optional<Array> matches = VoiceService::shared().channelsMatchingName(c.spoken, favorites);
        ASSERT_TRUE(matches) << c.spoken;
        std::vector<std::string> numbers;
        for (const Value& channel : *matches) numbers.push_back(channel.objectForKey("channel").asString().value_or("?"));
        EXPECT_EQ(numbers, c.channels) << c.spoken;
        EXPECT_EQ(VoiceService::bestChannelFromChannelArray(*matches).objectForKey("channel").asString(), std::optional<std::string>(c.best))
            << c.spoken;
    }
    EXPECT_FALSE(VoiceService::shared().channelsMatchingName("", favorites));
    EXPECT_FALSE(VoiceService::shared().channelsMatchingName("ESPN", Array::make()));
    // No direct key and no favourite with a logo: an empty answer, not nothing.
    const Array namesOnly = Array::make({Value(Dictionary::make({{"chname", "CNN"}}))});
    EXPECT_EQ(VoiceService::shared().channelsMatchingName("fox", namesOnly), std::optional<Array>(Array::make()));
}

TEST(VoiceChannels, BestChannelAndChannelNumbers) {
    auto named = [](const char* name) { return Value(Dictionary::make({{"chname", name}})); };
    EXPECT_EQ(VoiceService::bestChannelFromChannelArray(Array::make({named("ESPN HD2"), named("ESPN")})), named("ESPN HD2"));
    EXPECT_EQ(VoiceService::bestChannelFromChannelArray(Array::make({named("ESPN HDTV"), named("ESPN")})), named("ESPN"));
    EXPECT_EQ(VoiceService::bestChannelFromChannelArray(Array::make({named("HDNet Movies"), named("Other")})), named("Other"));
    EXPECT_TRUE(VoiceService::bestChannelFromChannelArray(Array::make()).isNil());
    for (const char* valid : {"0", "9999", "7.1", "12abc"}) EXPECT_TRUE(VoiceService::isValidChannelNumber(std::string(valid))) << valid;
    for (const char* invalid : {"10000", "-1", "10000.0", "abc", ""})
        EXPECT_FALSE(VoiceService::isValidChannelNumber(std::string(invalid))) << invalid;
    EXPECT_FALSE(VoiceService::isValidChannelNumber(std::nullopt));
}

}  // namespace
