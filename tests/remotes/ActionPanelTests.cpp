// The action panel: its pads, the tray and its grouped buttons, and the panel of an activity.
#include <gtest/gtest.h>

#include "RemoteLayoutFixtures.h"
#include "remotes/TovrinRemotes.h"

namespace {

using Lines = std::vector<std::string>;

// A value without a "buttons" array gives an empty list, so a missing pad shows up as a failed
// comparison.
Lines renderedButtons(const Value& pad) {
    Lines lines;
    if (const auto buttons = pad.objectForKey("buttons").asArray())
        for (const Value& button : *buttons) lines.push_back(renderRemoteItem(button));
    return lines;
}

MutableArray commandList(std::initializer_list<const char*> names) {
    MutableArray list = MutableArray::make();
    for (const char* name : names) list.addObject(name);
    return list;
}

// The uuid comes back as deviceuuid, feeduuid or owneruuid in the expected results.
const Value kPanelDevice = Value(Dictionary::make({{"uuid", "D1"}, {"type", 23}, {"brand", "Acme"}, {"method", "ip"}}));

TEST(ActionPanelTray, NamesSharingAFirstWordBecomePairsAndLists) {
    const MutableArray commands = commandList({"CHANNEL DOWN", "CHANNEL UP", "INPUT DVD", "INPUT TV", "POWER TOGGLE"});
    // Five names become three buttons: the CHANNEL pair shares a 14003 button, the two INPUT names
    // share a 14004 list, and POWER TOGGLE, alone with its first word, stays a plain 14002 button.
    // With no code set there is no feed.
    const MutableArray buttons = TovrinRemotes::actionPanelTrayButtonsFromCommands(commands, Value("D1"), nullptr);
    ASSERT_EQ(buttons.count(), 3u);
    EXPECT_EQ(renderRemoteItem(buttons.objectAtIndex(0)), "14003 'Ch' feeduuid=D1 ?buttons");
    // The up command comes first in a pair, although the sorted input has DOWN before UP.
    EXPECT_EQ(renderedButtons(buttons.objectAtIndex(0)),
              (Lines{"14002 ap-plus >CHANNEL UP deviceuuid=D1", "14002 ap-minus >CHANNEL DOWN deviceuuid=D1"}));
    EXPECT_EQ(renderRemoteItem(buttons.objectAtIndex(1)), "14004 'Input' prefix=INPUT feeduuid=D1 ?listcommands");
    // The rendered line shows only that "listcommands" exists, as "?listcommands", so its contents
    // are compared separately.
    EXPECT_EQ(buttons.objectAtIndex(1).objectForKey("listcommands"), Value(Array::make({"INPUT DVD", "INPUT TV"})));
    EXPECT_EQ(renderRemoteItem(buttons.objectAtIndex(2)), "14002 ap-power 'Power Toggle' >POWER TOGGLE deviceuuid=D1");
}

TEST(ActionPanelTray, ThumbsZoomAndStatusFeeds) {
    const MutableArray thumbs = TovrinRemotes::actionPanelTrayButtonsFromCommands(commandList({"THUMB DOWN", "THUMB UP"}), Value("D1"), nullptr);
    ASSERT_EQ(thumbs.count(), 1u);
    // Unlike the CHANNEL pair, this one carries no name.
    EXPECT_EQ(renderRemoteItem(thumbs.objectAtIndex(0)), "14003 feeduuid=D1 ?buttons");
    EXPECT_EQ(renderedButtons(thumbs.objectAtIndex(0)),
              (Lines{"14002 ap-thumbsup >THUMB UP deviceuuid=D1", "14002 ap-thumbsdown >THUMB DOWN deviceuuid=D1"}));

    // Three names go in and one button comes out: the name with a leading dot and the one ending
    // in "#" get no button, and neither turns ZOOM into a group.
    const MutableArray zoom = TovrinRemotes::actionPanelTrayButtonsFromCommands(commandList({".STATUS", "ZOOM", "ZOOM#"}), Value("D1"), nullptr);
    EXPECT_EQ(renderRemoteItem(zoom.objectAtIndex(0)), "14002 'Zoom' >ZOOM deviceuuid=D1");
    EXPECT_EQ(zoom.count(), 1u);

    // The set holds a status command for INPUT but none for MODE, yet both lists below receive a
    // feed: 25 for inputs and 26 for modes.
    const auto withStatus = remoteCodeSet("STATUS-CS", {".INPUT STATUS", "INPUT A", "INPUT B", "MODE X", "MODE Y", "SLEEP"});
    const MutableArray fed = TovrinRemotes::actionPanelTrayButtonsFromCommands(
        commandList({"INPUT A", "INPUT B", "MODE X", "MODE Y", "SLEEP"}), Value("D1"), withStatus);
    EXPECT_EQ(fed.objectAtIndex(0).objectForKey("feed"), Value(25));
    EXPECT_EQ(fed.objectAtIndex(1).objectForKey("feed"), Value(26));
}

TEST(ActionPanelTray, ColourKeysGoFirstAndDynamicZonesGetListButtons) {
    // The dynamicZone setting brings in the two list buttons at the end of the tray, although no
    // INPUT or MODE command exists here.
    const auto codes = remoteCodeSet("ZONE-CS", {"FUNCTION RED", "CURSOR UP", "SLEEP"},
                                     Dictionary::make({{"deviceConfiguration", Value(Dictionary::make({{"dynamicZone", true}}))}}));
    MutableArray commands = commandList({"CURSOR UP", "FUNCTION RED", "SLEEP"});
    // Pads remove names from the priority list as they search it, so each call needs its own
    // mutable copy of the shared list.
    MutableArray priority = TovrinRemotes::prioritizedCommands().mutableCopy();
    const Value tray = TovrinRemotes::actionPanelTrayForDevice(kPanelDevice, codes, commands, priority);
    const Lines lines = renderedButtons(tray);
    // Guards the fixed positions used below, from the four colour keys up to the sixth line.
    ASSERT_GE(lines.size(), 6u);
    // A single FUNCTION command brings all four colour keys, in the order yellow, blue, red,
    // green, even though only FUNCTION RED is in the code set.
    EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
              (Lines{"14002 'A' >FUNCTION YELLOW deviceuuid=D1", "14002 'B' >FUNCTION BLUE deviceuuid=D1", "14002 'C' >FUNCTION RED deviceuuid=D1",
                     "14002 'D' >FUNCTION GREEN deviceuuid=D1"}));
    // Compares only the first five characters, the item type, since the direction pad's contents
    // are checked through its own buttons.
    EXPECT_EQ(lines[4].substr(0, 5), "14001");
    EXPECT_EQ(tray.objectForKey("owneruuid").asString(), "D1");
    // SLEEP, prioritised, took a corner of the tray's direction pad; then the zone's list buttons,
    // since no INPUT command is left.
    EXPECT_EQ(renderedButtons(tray.objectForKey("buttons").objectAtIndex(4)).back(), "3006 'Sleep' >SLEEP deviceuuid=D1");
    EXPECT_EQ(Lines(lines.begin() + 5, lines.end()), (Lines{"14004 'Input' feed=25 feeduuid=D1", "14004 'Mode' feed=26 feeduuid=D1"}));

    // One real INPUT command replaces both list buttons, Mode included. The colour keys vanish
    // too, although the code set still has FUNCTION RED, so they depend on the commands passed in.
    MutableArray inputs = commandList({"INPUT HDMI1"});
    MutableArray again = TovrinRemotes::prioritizedCommands().mutableCopy();
    const Lines withInputs = renderedButtons(TovrinRemotes::actionPanelTrayForDevice(kPanelDevice, codes, inputs, again));
    EXPECT_EQ(withInputs, (Lines{"14002 'Input HDMI1' >INPUT HDMI1 deviceuuid=D1"}));
}

TEST(ActionPanelPads, NumberAndMediaPads) {
    // Digits 1 to 9 without DIGIT 0 give no digit buttons, only the separator. That one name is
    // taken out, so 9 of the 10 remain for other pads.
    MutableArray nine = commandList({"DIGIT 1", "DIGIT 2", "DIGIT 3", "DIGIT 4", "DIGIT 5", "DIGIT 6", "DIGIT 7", "DIGIT 8", "DIGIT 9", "DIGIT SEPARATOR"});
    EXPECT_EQ(renderedButtons(TovrinRemotes::actionPanelNumberPadForDevice(kPanelDevice, nine)), (Lines{"4011 '.' >DIGIT SEPARATOR deviceuuid=D1"}));
    EXPECT_EQ(nine.count(), 9u);

    const auto codes = remoteCodeSet("MEDIA-CS", {"PLAY"},
                                     Dictionary::make({{"layout", Value(Dictionary::make({{"mediaPad", Value(Array::make({"PLAY", "SEARCH"}))}}))}}));
    MutableArray commands = commandList({".KEY DOWN", "DIGIT 0", "DIGIT 1", "DIGIT 2", "DIGIT 3", "DIGIT 4", "DIGIT 5", "DIGIT 6", "DIGIT 7",
                                         "DIGIT 8", "DIGIT 9", "PLAY"});
    MutableArray priority = TovrinRemotes::prioritizedCommands().mutableCopy();
    const Value media = TovrinRemotes::actionPanelMediaPadForDevice(kPanelDevice, codes, commands, priority);
    const Lines lines = renderedButtons(media);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "12001 ap-play 'Play' >PLAY deviceuuid=D1");
    // The renderer prints an action's command, repeat, parameters and device but not its lock, so
    // the lock has to be read from the item itself.
    EXPECT_EQ(media.objectForKey("buttons").objectAtIndex(0).objectForKey("actions").objectAtIndex(0).objectForKey("lock"), Value(true));
    EXPECT_EQ(media.objectForKey("buttons").objectAtIndex(2).objectForKey("type"), Value(12003));
    EXPECT_EQ(media.objectForKey("buttons").objectAtIndex(2).objectForKey("action").asString(), "np");
    EXPECT_EQ(lines[3], "12004 ap-media-keybd action=kb");
    // The media pad leaves its own commands for later pads.
    EXPECT_TRUE(commands.containsObject(Value("PLAY")));
}

TEST(ActionPanelPads, DirectionPadRepeatsAndCorners) {
    struct Row {
        const char* method;
        std::vector<const char*> commands;
        std::int64_t repeat;
    };
    // The repeat depends on the method and on a variant of the command ending in "$": "ip" gives
    // -2 without the variant and -1 with it, while "gc" gives 0 even when the variant is present.
    const Row rows[] = {{"ip", {"CURSOR UP"}, -2}, {"ip", {"CURSOR UP", "CURSOR UP$"}, -1}, {"gc", {"CURSOR UP", "CURSOR UP$"}, 0}};
    for (const Row& row : rows) {
        MutableArray commands = MutableArray::make();
        for (const char* command : row.commands) commands.addObject(command);
        MutableArray priority = TovrinRemotes::prioritizedCommands().mutableCopy();
        const Value device = Value(Dictionary::make({{"uuid", "D1"}, {"method", row.method}}));
        const Value pad = TovrinRemotes::actionPanelDPadForDevice(device, nullptr, commands, priority);
        // One cursor command is enough for all five direction buttons.
        ASSERT_EQ(pad.objectForKey("buttons").count(), 5u) << row.method;
        EXPECT_EQ(pad.objectForKey("buttons").objectAtIndex(0).objectForKey("actions").objectAtIndex(0).objectForKey("repeat"), Value(row.repeat));
    }

    MutableArray commands = commandList({"CURSOR UP", "EXIT", "MENU", "RETURN", "TOOLS"});
    MutableArray priority = TovrinRemotes::prioritizedCommands().mutableCopy();
    // The brand decides the corners here. The general priority list would offer MENU, TOOLS, EXIT,
    // RETURN in that order, but the corners are filled with TOOLS, RETURN, EXIT, MENU.
    const Value samsung = Value(Dictionary::make({{"uuid", "D1"}, {"brand", "Samsung"}}));
    const Lines lines = renderedButtons(TovrinRemotes::actionPanelDPadForDevice(samsung, nullptr, commands, priority));
    // Corners fill 3006, 3007, 3008, 3009 and are listed 3006, 3008, 3007, 3009.
    EXPECT_EQ(Lines(lines.begin() + 5, lines.end()),
              (Lines{"3006 'Tools' >TOOLS deviceuuid=D1", "3008 'Exit' >EXIT deviceuuid=D1", "3007 'Return' >RETURN deviceuuid=D1",
                     "3009 'Menu' >MENU deviceuuid=D1"}));
    // These names come from the device record alone, with no command list to check them against.
    EXPECT_EQ(TovrinRemotes::actionPanelDPadButtonsForDevice(Value(Dictionary::make({{"type", 18}, {"cat", "TiVo Bolt"}}))),
              Array::make({"NOW PLAYING", "LIVE TV", "INFO", "GUIDE"}));
}

TEST(ActionPanelPads, PlayAndVolumePads) {
    // A number in place of a list of entries under "playPad" suppresses the pad, even though the
    // device has PLAY.
    const auto numbered = remoteCodeSet("NOPLAY-CS", {"PLAY"}, Dictionary::make({{"layout", Value(Dictionary::make({{"playPad", 0}}))}}));
    MutableArray play = commandList({"PLAY"});
    MutableArray priority = TovrinRemotes::prioritizedCommands().mutableCopy();
    EXPECT_TRUE(TovrinRemotes::actionPanelPlayPadForDevice(kPanelDevice, numbered, play, priority).isNil());

    MutableArray commands = commandList({"GUIDE", "PAUSE", "PLAY", "PLAY PAUSE TOGGLE"});
    MutableArray fresh = TovrinRemotes::prioritizedCommands().mutableCopy();
    // The toggle stands in for PLAY and PAUSE, which get no buttons of their own, and GUIDE takes
    // the free place from the priority list.
    EXPECT_EQ(renderedButtons(TovrinRemotes::actionPanelPlayPadForDevice(kPanelDevice, nullptr, commands, fresh)),
              (Lines{"1001 'Guide' >GUIDE deviceuuid=D1", "1004 ap-playpause >PLAY PAUSE TOGGLE"}));
    // PLAY and PAUSE are removed along with the toggle, so a later pad or the tray cannot offer
    // them again.
    EXPECT_TRUE(commands.empty());

    const auto volumeSet = remoteCodeSet("VSET-CS", {".VOLUME SET"});
    MutableArray volume = commandList({".VOLUME SET"});
    // The set command alone yields the whole pad: down, up and mute appear although the device
    // lists none of them. No action here carries a deviceuuid.
    EXPECT_EQ(renderedButtons(TovrinRemotes::actionPanelVolumePadForDevice(kPanelDevice, volumeSet, volume)),
              (Lines{"11001 ap-minus >VOLUME DOWN(-1)", "11002 ap-plus >VOLUME UP(-1)", "11003 ap-vol-mute >MUTE TOGGLE", "11004 >.VOLUME SET"}));
}

TEST(ActionPanel, AnActivityHasAGroupPerDevice) {
    const auto tv = remoteCodeSet("TV-AP", {"CURSOR UP", "PLAY", "VOLUME UP", "VOLUME DOWN", "SLEEP"});
    const auto receiver = remoteCodeSet("AVR-AP", {"VOLUME UP", "VOLUME DOWN", "MUTE TOGGLE", "INPUT CD"});
    const auto light = remoteCodeSet("LIGHT-AP", {"ALL ON"});
    const Value main = Value(Dictionary::make({{"uuid", "D-TV"}, {"type", 23}, {"codesetuuid", "TV-AP"}}));
    const Value volume = Value(Dictionary::make({{"uuid", "D-AVR"}, {"type", 16}, {"codesetuuid", "AVR-AP"}}));
    const Value panel = TovrinRemotes::generateActionPanelForDevice(main, tv, nullptr, volume, receiver, Value(Array::make({main, volume})));
    EXPECT_EQ(panel.objectForKey("ap-version"), Value(1));
    // The main device comes first and the volume device second, the same order as the groups
    // checked below.
    EXPECT_EQ(panel.objectForKey("owners"), Value(Array::make({"D-TV", "D-AVR"})));
    // The flags describe the whole panel: "vpad" is true although only the receiver's group holds
    // the volume pad.
    for (const char* flag : {"ppad", "dpad", "vpad", "tray"}) EXPECT_EQ(panel.objectForKey(flag), Value(true)) << flag;
    EXPECT_TRUE(panel.objectForKey("apmpad").isNil());
    // The TV's group has no volume pad: the receiver's group has it.
    const Value tvGroup = panel.objectForKey("groups").objectAtIndex(0);
    // The TV's own code set has VOLUME UP and VOLUME DOWN, so the pad is missing because another
    // device handles volume and not for lack of commands.
    for (const Value& pad : *tvGroup.asArray()) EXPECT_NE(pad.objectForKey("type"), Value(11000));
    EXPECT_EQ(panel.objectForKey("groups").objectAtIndex(1).objectAtIndex(0).objectForKey("type"), Value(11000));

    // Without a main device there is no panel at all, even when a code set is supplied.
    EXPECT_TRUE(TovrinRemotes::generateActionPanelForDevice(Value(), tv, nullptr, Value(), nullptr, Value()).isNil());
    const Value bare = TovrinRemotes::generateActionPanelForDevice(Value(Dictionary::make({{"uuid", "D-X"}})), remoteCodeSet("EMPTY", {}), nullptr,
                                                                   Value(), nullptr, Value());
    // Comparing the whole value shows that a device without commands still gets a panel, but one
    // with no groups, owners or pad flags.
    EXPECT_EQ(bare, Value(Dictionary::make({{"ap-version", 1}, {"deviceuuid", "D-X"}})));
}

}  // namespace
