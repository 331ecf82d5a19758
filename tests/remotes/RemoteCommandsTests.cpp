// Command matching, the prioritised list, labels, image names and button items.
#include <gtest/gtest.h>

#include "remotes/TovrinRemotes.h"

namespace {

// An entry that is not text becomes a marker, so it fails the comparison visibly and keeps its
// position in the list.
std::vector<std::string> names(const Array& array) {
    std::vector<std::string> out;
    for (const Value& value : array) out.push_back(value.asString().value_or("<not text>"));
    return out;
}

Value list(std::initializer_list<Value> values) { return Value(Array::make(values)); }

// --- Matching ---

TEST(RemoteMatching, PopUntilFoundHandsOutTheDevicesCommandsInPriorityOrder) {
    MutableArray priority = TovrinRemotes::prioritizedCommands().mutableCopy();
    const Value device = list({"BACK", "MENU MAIN", "VOLUME UP"});
    // MENU MAIN is fifth in the list, so five of the 21 names are used up and 16 remain, starting
    // with MENU. The list's order decides: BACK stands first in the device's commands but last in
    // the list, and comes second.
    EXPECT_EQ(TovrinRemotes::popUntilFound(device, priority).asString(), "MENU MAIN");
    EXPECT_EQ(priority.count(), 16u);
    EXPECT_EQ(priority.objectAtIndex(0).asString(), "MENU");
    EXPECT_EQ(TovrinRemotes::popUntilFound(device, priority).asString(), "BACK");
    EXPECT_TRUE(priority.empty());
    // VOLUME UP is never handed out, because only names in the priority list are candidates; an
    // empty list yields nil.
    EXPECT_TRUE(TovrinRemotes::popUntilFound(device, priority).isNil());
}

TEST(RemoteMatching, PopUntilFoundWithoutAMatchEmptiesTheList) {
    MutableArray priority = TovrinRemotes::prioritizedCommands().mutableCopy();
    // A failed search uses up the whole list as well, so a caller cannot try another device with
    // the same copy.
    EXPECT_TRUE(TovrinRemotes::popUntilFound(list({"POWER ON"}), priority).isNil());
    EXPECT_TRUE(priority.empty());
    MutableArray again = TovrinRemotes::prioritizedCommands().mutableCopy();
    // A nil command list behaves like a device without matching commands.
    EXPECT_TRUE(TovrinRemotes::popUntilFound(Value(), again).isNil());
    EXPECT_TRUE(again.empty());
}

TEST(RemoteMatching, TheMatchersKeepTheirOwnOrders) {
    const Value device = list({"BACK", "POWER ON", "PREVIOUS", "BACK"});
    // The result follows the first list's order and names BACK once, although the device has it
    // twice; POWER ON is not in the first list and drops out.
    EXPECT_EQ(names(TovrinRemotes::findMatchingCommands(Value(TovrinRemotes::prioritizedCommands()), device)),
              (std::vector<std::string>{"PREVIOUS", "BACK"}));
    // Positions in the second list; each duplicate is reported.
    EXPECT_EQ(TovrinRemotes::findMatchingCommandSet(list({"BACK", "PREVIOUS"}), device), (std::vector<std::size_t>{0, 2, 3}));
    // The names sought may also come as a set, since the order of the result is given by the
    // positions in the second list.
    EXPECT_EQ(TovrinRemotes::findMatchingCommandSet(Value(Set::make({"POWER ON"})), device), (std::vector<std::size_t>{1}));
    EXPECT_TRUE(TovrinRemotes::findMatchingCommandSet(list({"BACK"}), Value()).empty());
}

TEST(RemoteMatching, ThePrioritisedListHasItsTwentyOneNames) {
    const std::vector<std::string> expected{"PREVIOUS", "NEXT",    "OPEN CLOSE", "MENU HOME",     "MENU MAIN", "MENU",        "MENU DVD",
                                            "MENU POP UP", "MENU TOP", "MENU DVR", "TOOLS",       "INFO",      "EXIT",        "GUIDE",
                                            "RETURN",   "SLEEP",   "ON DEMAND",  "WINDOWS START", "DISPLAY",   "PLAYSTATION", "BACK"};
    // The order is part of the contract, because popUntilFound searches from the front: moving a
    // name changes which command a pad picks, and adding one also changes the count of 16 checked
    // in the first test.
    EXPECT_EQ(names(TovrinRemotes::prioritizedCommands()), expected);
}

TEST(RemoteMatching, SetCommandRepeatChangesOnlyTheCopysFirstAction) {
    const Dictionary item = Dictionary::make(
        {{"type", 2001}, {"actions", list({Value(Dictionary::make({{"command", "A"}})), Value(Dictionary::make({{"command", "B"}}))})}});
    // The original item is checked below as well, so the nested actions have to be copied before
    // the repeat is set; copying only the outer record would change both.
    const Dictionary repeating = TovrinRemotes::setCommandRepeat(item, Value(-1));
    EXPECT_EQ(repeating.objectForKey("actions").objectAtIndex(0).objectForKey("repeat").asInteger(), -1);
    EXPECT_TRUE(repeating.objectForKey("actions").objectAtIndex(1).objectForKey("repeat").isNil());
    EXPECT_TRUE(item.objectForKey("actions").objectAtIndex(0).objectForKey("repeat").isNil());
    // A nil repeat removes the key from the copy instead of storing a nil value.
    EXPECT_TRUE(TovrinRemotes::setCommandRepeat(repeating, Value()).objectForKey("actions").objectAtIndex(0).objectForKey("repeat").isNil());
    const Dictionary empty = Dictionary::make({{"type", 2001}, {"actions", list({})}});
    // With no first action to change, the item comes back equal to what went in.
    EXPECT_EQ(TovrinRemotes::setCommandRepeat(empty, Value(-1)), empty);
}

TEST(RemoteMatching, CommandsSortCaseInsensitively) {
    MutableArray commands = MutableArray::make({"input tv", "INPUT DVD", "AUDIO", ".STATUS", "Zoom", "INPUT DVD#"});
    TovrinRemotes::sortCommands(commands);
    // By raw character codes "input tv" would land after "Zoom"; ignoring case puts it next to the
    // other INPUT names. A name sorts before its longer "#" variant, and the leading dot sorts
    // before the letters.
    EXPECT_EQ(names(commands), (std::vector<std::string>{".STATUS", "AUDIO", "INPUT DVD", "INPUT DVD#", "input tv", "Zoom"}));
}

// --- Labels ---

struct LabelRow {
    const char* command;
    const char* label;
};

TEST(RemoteLabels, CommandNamesBecomeLabels) {
    // Some names are replaced whole, such as "LIVE TV" by "Live", while others go word by word, as
    // in "TV INPUT". A leading dot is dropped unless it is the entire name. The special spelling
    // of IPOD applies only to its first occurrence, but DVD keeps its capitals in both places.
    const LabelRow rows[] = {
        {"INPUT HDMI1", "Input HDMI1"},  {"HDMI 1", "HDMI 1"},           {"TV INPUT", "TV Input"},
        {"LIVE TV", "Live"},             {"1080P", "1080p"},             {"PLIIX MOVIE", "PLIIx Movie"},
        {"AIRPLAY", "AirPlay"},          {"IPOD", "iPod"},               {"VTUNER", "vTuner"},
        {"PL MUSIC", "PL Music"},        {"PLAY", "Play"},               {"DVD TO DVD", "DVD To DVD"},
        {"IPOD IPOD", "iPod Ipod"},      {".INPUT STATUS", "Input Status"}, {".", "."},
        {"RECORD", "\u2022 Rec"},        {"+WAKE ON LAN", "Wake-on-LAN"}, {"WAKE ON LAN", "Wake On Lan"},
        {"VOLUME UP", "Volume Up"},      {"HDMI1 IN", "HDMI1 In"},       {"MENU POP UP", "Popup"},
        {"FUNCTION YELLOW", "A"},        {"FUNCTION BLUE", "B"},         {"GUIDE", "Guide"},
        {"", ""},                        {"MODE PLIIZ", "Mode PLIIz"},   {"RECEIVER INPUT", "Receiver Input"},
        {"INPUT AV-1", "Input AV-1"},    {"SAT/CBL", "Sat/Cbl"},         {"ZONE2 ON", "Zone2 On"},
    };
    for (const LabelRow& row : rows) EXPECT_EQ(TovrinRemotes::userVisibleCommand(row.command), row.label) << row.command;
}

// An empty optional means that the table concerned has no image for the command. The three tables
// are independent, so a command may have an image in one and none in another.
struct ImageRow {
    const char* command;
    std::optional<std::string> remote;
    std::optional<std::string> actionPanel;
    std::optional<std::string> widget;
};

TEST(RemoteLabels, ImageTablesAreExact) {
    // Lookup is by exact name: "volume up" finds nothing where "VOLUME UP" does. HOME and MENU
    // HOME share two images but differ in the third, so neither can stand in for the other.
    const ImageRow rows[] = {
        {"HOME", "vr-home", "ap-home", std::nullopt},
        {"MENU HOME", "vr-home", "ap-home", "ap-home"},
        {"MENU MAIN", std::nullopt, std::nullopt, std::nullopt},
        {"BACK", "vr-back", "ap-back", "ap-return"},
        {"PREVIOUS", std::nullopt, "ap-back", "ap-previous"},
        {"PLAYSTATION", "logo-ps", std::nullopt, std::nullopt},
        {"CIRCLE", "vr-ps-circle", "ap-aux", std::nullopt},
        {"VOLUME UP", "vr-volup", "ap-plus", std::nullopt},
        {"FUNCTION RED", std::nullopt, std::nullopt, "ap-function"},
        {"volume up", std::nullopt, std::nullopt, std::nullopt},
        {"*", std::nullopt, "ap-asterisk", std::nullopt},
    };
    for (const ImageRow& row : rows) {
        EXPECT_EQ(TovrinRemotes::imageNameForCommand(row.command), row.remote) << row.command;
        EXPECT_EQ(TovrinRemotes::apImageNameForCommand(row.command), row.actionPanel) << row.command;
        EXPECT_EQ(TovrinRemotes::widgetCommandImageName(row.command), row.widget) << row.command;
    }
    // Agrees with the widget image for BACK in the rows above; the next line shows that a name
    // without a replacement is returned unchanged.
    EXPECT_EQ(TovrinRemotes::widgetImageName("vr-back"), "ap-return");
    EXPECT_EQ(TovrinRemotes::widgetImageName("vr-power"), "vr-power");
    EXPECT_EQ(TovrinRemotes::shortNameForImage("ap-media-skipx"), "Skip");
    EXPECT_EQ(TovrinRemotes::shortNameForImage("logo-tivo"), "TiVo");
    EXPECT_EQ(TovrinRemotes::shortNameForImage("ap-dpad-enter"), "o");
    // Here an unknown image gives no result, unlike widgetImageName, which hands the name back.
    EXPECT_EQ(TovrinRemotes::shortNameForImage("vr-play"), std::nullopt);
}

// --- Button items ---

TEST(RemoteItems, GeneratedItemsShowAnImageOrALabelNeverBoth) {
    MutableArray remaining = MutableArray::make({"GUIDE", "VOLUME UP", "MENU MAIN", "GUIDE#"});
    const Dictionary volume = TovrinRemotes::dictForCommand("VOLUME UP", 2001, 0, &remaining);
    // Comparing the whole item also shows what is left out: no name, because the command has an
    // image, and no align, because 0 was passed.
    EXPECT_EQ(volume, Dictionary::make({{"type", 2001}, {"actions", list({Value(Dictionary::make({{"command", "VOLUME UP"}}))})},
                                        {"image", "vr-volup"}}));
    // MENU MAIN has no remote image, so this item gets the label instead.
    const Dictionary menu = TovrinRemotes::dictForCommand("MENU MAIN", 3006, 0, &remaining);
    EXPECT_EQ(menu.objectForKey("name").asString(), "Menu");
    EXPECT_FALSE(menu.containsKey("image"));
    EXPECT_FALSE(menu.containsKey("align"));
    // The list of remaining commands is optional. None is passed here, so GUIDE is still in it at
    // the end, as is its "#" variant, while the two commands used above are gone.
    EXPECT_EQ(TovrinRemotes::dictForCommand("GUIDE", 2001, 3, nullptr).objectForKey("align").asInteger(), 3);
    EXPECT_EQ(names(remaining), (std::vector<std::string>{"GUIDE", "GUIDE#"}));
}

TEST(RemoteItems, ActionPanelItemsCarryTheDeviceAndBothImageAndName) {
    MutableArray remaining = MutableArray::make({"PLAY", "STOP"});
    const Dictionary play = TovrinRemotes::actionPanelDictForCommand("PLAY", Value("D1"), 1004, 0, &remaining, false);
    EXPECT_EQ(play.objectForKey("image").asString(), "ap-play");
    EXPECT_EQ(play.objectForKey("name").asString(), "Play");
    // The action names its device, and with the last argument false it has no lock key at all
    // rather than a false one.
    EXPECT_EQ(play.objectForKey("actions"), list({Value(Dictionary::make({{"command", "PLAY"}, {"deviceuuid", "D1"}}))}));
    EXPECT_EQ(names(remaining), (std::vector<std::string>{"STOP"}));
    const Dictionary locked = TovrinRemotes::actionPanelDictForCommand("STOP", Value("D1"), 1005, 0, nullptr, true);
    EXPECT_EQ(locked.objectForKey("actions").objectAtIndex(0).objectForKey("lock"), Value(true));
}

TEST(RemoteItems, LayoutEntriesBecomeItems) {
    MutableArray remaining = MutableArray::make({"GUIDE", "A", "B", "C", "SEARCH"});
    // A plain text entry becomes a locked action and is taken out of the remaining commands.
    const Value guide = TovrinRemotes::layoutDictForCommand(Value("GUIDE"), 3006, Value("D1"), 0, &remaining);
    EXPECT_EQ(guide.objectForKey("actions").objectAtIndex(0).objectForKey("lock"), Value(true));
    EXPECT_EQ(guide.objectForKey("name").asString(), "Guide");

    const Value three = TovrinRemotes::layoutDictForCommand(
        Value(Dictionary::make({{"cmd", list({"A", "B", "C"})}, {"icon", "ap-x"}, {"name", "All"}})), 1001, Value("D1"), 0, &remaining);
    ASSERT_EQ(three.objectForKey("actions").count(), 3u);
    // The whole action is compared, so a list under "cmd" gives actions without the lock that a
    // plain text entry gets.
    EXPECT_EQ(three.objectForKey("actions").objectAtIndex(2), Value(Dictionary::make({{"command", "C"}, {"deviceuuid", "D1"}})));
    EXPECT_EQ(three.objectForKey("image").asString(), "ap-x");
    EXPECT_EQ(three.objectForKey("name").asString(), "All");

    // An entry with only an "action" yields an item without commands, so nothing is taken from the
    // remaining list.
    const Value keyboard = TovrinRemotes::layoutDictForCommand(Value(Dictionary::make({{"action", "kb"}})), 12001, Value("D1"), 0, &remaining);
    EXPECT_EQ(keyboard, Value(Dictionary::make({{"type", 12001}, {"action", "kb"}})));

    const Value search =
        TovrinRemotes::layoutDictForCommand(Value(Dictionary::make({{"cmd", "SEARCH"}})), 12002, Value("D1"), 0, &remaining);
    EXPECT_FALSE(search.objectForKey("actions").isNil());
    // A list-valued "cmd" leaves its names; GUIDE and SEARCH are gone.
    EXPECT_EQ(names(remaining), (std::vector<std::string>{"A", "B", "C"}));

    // Nil, empty text and a number are not usable layout entries, and each gives nil instead of a
    // half-filled item.
    for (const Value& entry : {Value(), Value(""), Value(7)})
        EXPECT_TRUE(TovrinRemotes::layoutDictForCommand(entry, 1001, Value("D1"), 0, &remaining).isNil());
}

}  // namespace
