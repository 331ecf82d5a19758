// The guides listed for a room's activities: which entries each activity gives, their order, and
// what is shown once for a player, an address or a brand.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/ActivityGuideEntry.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "support/ConfigurationFixtures.h"

namespace {

using Guide = ConfigurationGuides::Guide;

// The channels file as the listings would read it: guides, and which guide each activity shows.
class FakeGuides final : public ConfigurationGuides {
public:
    // allGuidesWithType hands these out in this order, and guideForActivity takes the first with a
    // matching uuid.
    std::vector<Guide> guides;
    std::map<std::string, std::pair<std::uint32_t, std::string>> byActivity;  // uuid -> (type, guide uuid or "")

    // The snapshot refers back to this store instead of copying it, so the store has to outlive
    // it, and a later change to the guides shows through.
    std::unique_ptr<Guides> defaultGuides() override { return std::make_unique<Snapshot>(*this); }

private:
    class Snapshot final : public Guides {
    public:
        explicit Snapshot(const FakeGuides& store) : store_(store) {}
        // The sorted flag is ignored, so expected lists follow the order set in SetUp: G-CH
        // ("Cable") comes before G-SPARE ("Antenna"), which sorting by those texts would swap.
        std::vector<Guide> allGuidesWithType(std::uint32_t type, bool sorted) const override {
            (void)sorted;
            std::vector<Guide> found;
            for (const Guide& guide : store_.guides)
                if (guide.type == type) found.push_back(guide);
            return found;
        }
        // The type and the guide are separate answers. outType is set to 0 first, so an activity
        // without an entry reports 0 and no guide, while an entry such as A-1 -> (2, "") reports
        // type 2 but still no guide.
        std::optional<Guide> guideForActivity(const Value& activity, std::uint32_t& outType) const override {
            outType = 0;
            const auto entry = store_.byActivity.find(activity.objectForKey("uuid").asString().value_or(""));
            if (entry == store_.byActivity.end()) return std::nullopt;
            outType = entry->second.first;
            for (const Guide& guide : store_.guides)
                if (guide.uuid == entry->second.second) return guide;
            return std::nullopt;
        }

    private:
        const FakeGuides& store_;
    };
};

// The main-device metadata of each code set that has metadata.
class FakeCodeSetMetadata final : public ConfigurationCodeSets {
public:
    std::map<std::string, Dictionary> metadata;
    // An unknown code set gives nullopt, which differs from a known one whose metadata is an empty
    // dictionary; the DISH test uses the latter.
    std::optional<Dictionary> mainDeviceMetadata(const Dictionary& device) override {
        const auto found = metadata.find(device.stringForKey("codesetuuid").value_or(""));
        if (found == metadata.end()) return std::nullopt;
        return found->second;
    }
};

// Stands in for whatever tells the configuration which room is current. The room stays a null
// Value until installRoom fills it.
class CurrentRoom final : public TovrinConfigurationDelegate {
public:
    Value room;
    Value currentRoom() override { return room; }
};

MutableDictionary device(const char* uuid, std::initializer_list<std::pair<std::string_view, Value>> more) {
    MutableDictionary record = MutableDictionary::make({{"uuid", uuid}});
    for (const auto& [key, value] : more) record.setObject(value, key);
    return record;
}

// The "open" value is the uuid of the device that the activity is built around, which ties a
// source to an entry in the room's devices.
MutableDictionary activity(const char* uuid, const char* open) { return MutableDictionary::make({{"uuid", uuid}, {"open", open}}); }

// What a list says, entry by entry: "<activity or ->:<type>[*][:guide or server]".
std::vector<std::string> described(const std::vector<ActivityGuideEntry>& entries) {
    // The star marks an entry of the current activity. A guide comes before a server, so a media
    // server's entry reads "-:8:G-MEDIA:S-1", and an entry with neither ends after its type, as in
    // "A-TV:4*".
    std::vector<std::string> lines;
    for (const ActivityGuideEntry& entry : entries) {
        std::string line = entry.activityUUID.value_or("-") + ":" + std::to_string(entry.guideType) + (entry.currentActivity ? "*" : "");
        if (entry.tovrinGuide) line += ":" + entry.tovrinGuide->uuid;
        if (entry.pmsUUID) line += ":" + *entry.pmsUUID;
        lines.push_back(line);
    }
    return lines;
}

// Runs the listings against the shared configuration with fake guides, code sets and room. Since
// that configuration outlives the fixture, whatever SetUp connects has to be disconnected in
// TearDown.
class ActivityGuides : public ::testing::Test {
protected:
    void SetUp() override {
        // install returns the source that was in place, kept here so that TearDown can put it
        // back.
        previousGuides = ConfigurationGuides::install(&guides);
        previousCodeSets = ConfigurationCodeSets::install(&codeSets);
        configuration.setDelegate(&current);
        guides.guides = {Guide{"G-CH", 1, "Cable", Array::make()}, Guide{"G-SPARE", 1, "Antenna", Array::make()},
                         Guide{"G-MEDIA", 2, "Media", Array::make()}};
    }
    void TearDown() override {
        // The delegate is a member of this fixture, so the shared configuration must let go of it
        // before the fixture is destroyed.
        configuration.setDelegate(nullptr);
        ConfigurationGuides::install(previousGuides);
        ConfigurationCodeSets::install(previousCodeSets);
        configuration.setCurrentTovrinData(Value());
    }

    // One room "R-1" of these devices and activities, the current one at `currentIndex`.
    void installRoom(MutableArray devices, MutableArray sources, std::int64_t currentIndex, const Dictionary& servers = Dictionary::make()) {
        // The index counts into sources and is stored under the room's uuid: with sources A-1,
        // A-2, A-TV, index 2 makes A-TV the current activity.
        MutableDictionary room = MutableDictionary::make({{"uuid", "R-1"}, {"devices", devices}, {"sources", sources}});
        installHubConfiguration(MutableArray::make({room}), {{"lastActivities", Dictionary::make({{"R-1", currentIndex}})},
                                                             {"state", Dictionary::make({{"pms", servers}})}});
        // The room is read back from the installed configuration, so this has to follow
        // installHubConfiguration; otherwise the delegate would hand out a room from the earlier
        // data.
        current.room = configuration.roomsArray().objectAtIndex(0);
    }

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    FakeGuides guides;
    FakeCodeSetMetadata codeSets;
    CurrentRoom current;
    ConfigurationGuides* previousGuides = nullptr;
    ConfigurationCodeSets* previousCodeSets = nullptr;
};

TEST_F(ActivityGuides, WithoutACurrentRoomOnlyTheUnusedChannelGuidesAndTheMediaServersAreListed) {
    // installRoom is bypassed so that the delegate keeps returning a null room, although a room
    // R-1 exists in the data.
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})}),
                            {{"state", Dictionary::make({{"pms", Dictionary::make({{"S-1", Dictionary::make()}, {"S-2", Dictionary::make()}})}})}});
    EXPECT_EQ(described(configuration.allActivityGuides(Value())),
              (std::vector<std::string>{"-:2:G-CH", "-:2:G-SPARE", "-:8:G-MEDIA:S-1", "-:8:G-MEDIA:S-2"}));
}

TEST_F(ActivityGuides, TheCurrentActivityComesFirstWithItsListsAndOnePlayerGetsOneMediaEntry) {
    // Both players share address and port and differ just in uuid, which is what makes them one
    // player to the listing.
    const auto player = [](const char* uuid) {
        return device(uuid, {{"brand", "Roku"}, {"cat", "Player"}, {"method", "http"}, {"type", 13}, {"address", "10.0.0.9"}, {"port", 8060}});
    };
    MutableArray devices = MutableArray::make({player("D-P1"), player("D-P2"),
                                               device("D-BOX", {{"brand", "Cable Co"}, {"codesetuuid", "CS-BOX"}, {"address", "10.0.0.5"}})});
    MutableArray sources = MutableArray::make({activity("A-1", "D-P1"), activity("A-2", "D-P2"), activity("A-TV", "D-BOX")});
    // These flags bring the box its extra entries of types 4, 6 and 7; the next test shows that
    // hasRecording alone brings type 6.
    codeSets.metadata.insert_or_assign("CS-BOX", Dictionary::make({{"hasDVR", true}, {"hasRecording", true}, {"hasServiceList", true}}));
    // The players have type 2 without a guide of their own, yet their entry shows G-MEDIA, the
    // guide of type 2 in the store.
    guides.byActivity = {{"A-1", {2, ""}}, {"A-2", {2, ""}}, {"A-TV", {1, "G-CH"}}};

    // A-TV is last in sources but listed first because it is current. A-1 then takes the media
    // entry and A-2 gets none. G-CH is used by A-TV, so just G-SPARE is left over at the end.
    installRoom(devices, sources, 2);
    EXPECT_EQ(described(configuration.allActivityGuides(Value())),
              (std::vector<std::string>{"A-TV:1*:G-CH", "A-TV:4*", "A-TV:6*", "A-TV:7*", "A-1:2:G-MEDIA", "-:2:G-SPARE"}));

    // The second player is the target now: it lists its own media entry first, the first player's goes.
    installRoom(devices, sources, 1);
    EXPECT_EQ(described(configuration.allActivityGuides(Value())),
              (std::vector<std::string>{"A-2:2*:G-MEDIA", "A-TV:1:G-CH", "A-TV:4", "A-TV:6", "A-TV:7", "-:2:G-SPARE"}));
}

TEST_F(ActivityGuides, ListsOfOneAddressAndTheBoxesOfASharingBrandAreShownOnce) {
    struct Case {
        const char* name;
        // Given to both devices, so the two boxes of a case share one brand.
        Value secondBrand;
        const char* secondAddress;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"same address", Value("Cable Co"), "10.0.0.5", {"A-1:6*", "A-2:1:G-CH"}},
        {"another address", Value("Cable Co"), "10.0.0.6", {"A-1:6*", "A-2:1:G-CH", "A-2:6"}},
        {"a brand whose boxes share their lists", Value("TiVo"), "10.0.0.6", {"A-1:6*", "A-2:1:G-CH"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MutableArray devices = MutableArray::make(
            {device("D-1", {{"brand", c.secondBrand}, {"codesetuuid", "CS-REC"}, {"address", "10.0.0.5"}}),
             device("D-2", {{"brand", c.secondBrand}, {"codesetuuid", "CS-REC"}, {"address", c.secondAddress}})});
        codeSets.metadata.insert_or_assign("CS-REC", Dictionary::make({{"hasRecording", true}}));
        // A-2 uses G-CH, which leaves G-SPARE as the last entry; the pop_back below relies on that
        // entry being there.
        guides.byActivity = {{"A-2", {1, "G-CH"}}};
        installRoom(devices, MutableArray::make({activity("A-1", "D-1"), activity("A-2", "D-2")}), 0);
        std::vector<std::string> listed = described(configuration.allActivityGuides(Value()));
        listed.pop_back();  // the unused channel guide
        EXPECT_EQ(listed, c.expected);
    }
}

TEST_F(ActivityGuides, AGivenActivityIsTheOnlyOneVisitedAndTogglesAndExcludedPlayersGiveNothing) {
    MutableArray devices = MutableArray::make({device("D-TV", {{"brand", "LG"}, {"codesetuuid", kCodeSetLGWebOS}}),
                                               device("D-LAMP", {{"brand", "Hue"}})});
    MutableDictionary toggle = activity("A-LAMP", "D-LAMP");
    toggle.setObject(true, "toggle");
    // A-TV asks for a media entry on a webOS device and A-LAMP for a channel guide on a toggle.
    // Both are refused, and G-CH therefore still counts as unused and appears at the end.
    guides.byActivity = {{"A-TV", {2, ""}}, {"A-LAMP", {1, "G-CH"}}};
    installRoom(devices, MutableArray::make({activity("A-TV", "D-TV"), toggle}), 0);

    EXPECT_EQ(described(configuration.allActivityGuides(Value())), (std::vector<std::string>{"-:2:G-CH", "-:2:G-SPARE"}));
    // Naming the toggle explicitly does not get round the rule: its guide is still left out.
    EXPECT_EQ(described(configuration.allActivityGuides(configuration.activityByUUID("A-LAMP"))),
              (std::vector<std::string>{"-:2:G-CH", "-:2:G-SPARE"}));

    // The room is unchanged and just the guide type differs: the webOS device that got no media
    // entry does get a channel entry, so the exclusion does not cover the whole device.
    guides.byActivity = {{"A-TV", {1, "G-CH"}}};
    EXPECT_EQ(described(configuration.allActivityGuides(configuration.activityByUUID("A-TV"))),
              (std::vector<std::string>{"A-TV:1*:G-CH", "-:2:G-SPARE"}));
}

TEST_F(ActivityGuides, WithoutChannelGuidesOnlyTheDevicesListsRemain) {
    // The plain base class serves as a source without guides. Neither a left-over channel guide
    // nor a media entry for server S-1 can then appear.
    ConfigurationGuides none;
    ConfigurationGuides::install(&none);
    // The metadata is empty, so the type 5 entry expected below does not come from a flag like
    // those in the earlier tests.
    codeSets.metadata.insert_or_assign(kCodeSetDISH, Dictionary::make());
    installRoom(MutableArray::make({device("D-BOX", {{"codesetuuid", kCodeSetDISH}})}),
                MutableArray::make({activity("A-1", "D-BOX")}), 0, Dictionary::make({{"S-1", Dictionary::make()}}));
    const std::vector<ActivityGuideEntry> listed = configuration.allActivityGuides(Value());
    EXPECT_EQ(described(listed), (std::vector<std::string>{"A-1:5*"}));
    // The dump has no checked result; the call makes sure it copes with an entry that has neither
    // guide nor server.
    configuration.dumpAllActivityGuides(listed);
}

}  // namespace
