// The generator's stages, one table per stage: each row is a device, its commands and what the
// stage makes of them in the layout.
#include <gtest/gtest.h>

#include "RemoteLayoutFixtures.h"
#include "config/KnownCodeSets.h"
#include "config/ManifestParser.h"
#include "remotes/TovrinRemotes.h"

namespace {

using Lines = std::vector<std::string>;

// The defaults describe a plain device that triggers no brand, category or method rule, so a row
// names just the fields its rule depends on and {} means the ordinary case. The rows use
// designated initialisers, which must follow the declaration order: keep type, brand, cat, method,
// codeSet in this sequence or the rows stop compiling. The pointers are not copied, so give them
// literals or constants.
struct StageDevice {
    std::int64_t type = 1;
    const char* brand = "Acme";
    const char* cat = "Box";
    const char* method = "ip";
    // Goes into both the device record's codesetuuid and the code set's own uuid, so the two agree
    // without further care.
    const char* codeSet = "STAGE-CS";
};

// The extra entries are set after the standard ones, so an extra with a standard key replaces that
// value. stageManifestLayout() uses this to add the manifest.
Value stageRecord(const StageDevice& device, std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
    MutableDictionary record = MutableDictionary::make({{"uuid", "D-STAGE"}, {"type", device.type}, {"brand", device.brand}, {"cat", device.cat},
                                                        {"method", device.method}, {"codesetuuid", device.codeSet}});
    for (const auto& [key, value] : extra) record.setObject(value, key);
    return Value(record.copy());
}

// Builds a code set in memory, without a backing store. Each command is stored with its own name
// as its code, which is enough for rules that look at names alone; a rule that reads the code
// itself needs an entry in codes.
std::shared_ptr<TovrinCodeSet> stageCodes(const StageDevice& device, const std::vector<std::string>& commands,
                                          Dictionary metadata = Dictionary::make(), Dictionary codes = Dictionary::make()) {
    MutableDictionary all = MutableDictionary::make();
    for (const std::string& command : commands) all.setObject(command, command);
    // Must come after the loop, so that a given code replaces the placeholder: with {"VOLUME UP",
    // "MV##"} the command keeps its name but its code becomes "MV##". An entry for a name outside
    // the command list adds that command.
    all.addEntriesFromDictionary(codes);
    return TovrinCodeSet::initWithBackingStore(
        nullptr, Dictionary::make({{"uuid", device.codeSet}, {"codes", Value(all.copy())}, {"codeSetMetadata", Value(metadata)}}));
}

// The usual way from a row to a layout: record and code set come from the same StageDevice, and no
// area is passed. Both the volume device and its code set are optional, and a test may give the
// device without the set.
Dictionary stageLayout(const StageDevice& device, const std::vector<std::string>& commands, const Value& volumeDevice = Value(),
                       std::shared_ptr<TovrinCodeSet> volumeCodes = nullptr, Dictionary metadata = Dictionary::make(),
                       Dictionary codes = Dictionary::make()) {
    return TovrinRemotes::generateRemoteForDevice(stageRecord(device), stageCodes(device, commands, metadata, codes), nullptr, volumeDevice,
                                                  std::move(volumeCodes), false, std::nullopt);
}

// The rendered buttons whose type lies in [low, high].
Lines stageItems(const Dictionary& layout, std::int64_t low, std::int64_t high) {
    Lines lines;
    for (const Value& button : *layout.arrayForKey("buttons")) {
        // A button without an integer type counts as 0, which lies below the ranges used here, so
        // it is left out rather than failing the helper.
        const std::int64_t type = button.objectForKey("type").asInteger().value_or(0);
        if (type >= low && type <= high) lines.push_back(renderRemoteItem(button));
    }
    return lines;
}

// The four places around the direction pad; 3001 to 3005 are the pad itself.
Lines stageCorners(const Dictionary& layout) { return stageItems(layout, 3006, 3009); }

// Gives a layout its direction pad, and with it the corners: as PadCornersAndTheirLists shows, an
// ordinary device without cursor commands gets no corner items.
const std::vector<std::string> kStageCursors{"CURSOR UP", "CURSOR DOWN", "CURSOR LEFT", "CURSOR RIGHT", "CURSOR ENTER"};

// Takes the list by value, so the shared constant stays unchanged while a test appends its own
// commands.
std::vector<std::string> stageWith(std::vector<std::string> commands, std::initializer_list<const char*> more) {
    commands.insert(commands.end(), more.begin(), more.end());
    return commands;
}

// --- Toolbar ---

TEST(RemoteLayoutToolbar, PowerMuteVolumeChannelAndEject) {
    // The expected lines are the whole button list, not just the toolbar, so a row also pins down
    // which commands are left for the general area. The codes field replaces single codes where a
    // rule looks at the code and not at the name.
    struct Row {
        const char* what;
        StageDevice device;
        std::vector<std::string> commands;
        Dictionary codes;
        bool volumeDevice;
        Lines expected;
    };
    // The 2004 item closes the toolbar. A volume or channel pair takes one slot, so power, mute,
    // volume and channel make four, and eject then follows the 2004 as a general button. One half
    // of the volume pair is enough to bring both: VOLUME UP alone also yields VOLUME DOWN. On
    // method "gc" the toggle wins over discrete power, which leaves POWER ON to the general area.
    // Type 16 gets its input list even without INPUT commands.
    const Row rows[] = {
        {"a lone VOLUME DOWN makes a toolbar without buttons and leaves the layout", {}, {"VOLUME DOWN"}, Dictionary::make(), false, {}},
        {"mute on and off", {}, {"MUTE ON", "MUTE OFF"}, Dictionary::make(), false, {"2001 vr-mute >MUTE TOGGLE", "2004"}},
        {"a receiver's two-state power",
         {.type = 16},
         {"POWER ON", "POWER OFF", "VOLUME UP"},
         Dictionary::make(),
         false,
         {"2001 vr-power >POWER ON |POWER OFF feed=5", "2002 vr-volup >VOLUME UP(-1)", "2002 vr-voldown >VOLUME DOWN(-1)", "2004",
          "2001 'Power' prefix=POWER", "2003 'Receiver Input' prefix=INPUT feed=1"}},
        {"on the IR gateway the toggle",
         {.type = 16, .method = "gc"},
         {"POWER ON", "POWER TOGGLE"},
         Dictionary::make(),
         false,
         {"2001 vr-power >POWER TOGGLE", "2004", "2001 'Power On' >POWER ON", "2003 'Receiver Input' prefix=INPUT feed=1"}},
        {"four slots leave no room for eject",
         {},
         {"POWER TOGGLE", "MUTE TOGGLE", "VOLUME UP", "CHANNEL UP", "CHANNEL DOWN", "OPEN CLOSE"},
         Dictionary::make(),
         false,
         {"2001 vr-power >POWER TOGGLE", "2001 vr-mute >MUTE TOGGLE", "2002 vr-volup >VOLUME UP(-1)", "2002 vr-voldown >VOLUME DOWN(-1)",
          "2002 vr-plus >CHANNEL UP(-2)", "2002 vr-minus >CHANNEL DOWN(-2)", "2004", "2001 vr-eject >OPEN CLOSE"}},
        {"eject goes right after power",
         {},
         {"POWER TOGGLE", "VOLUME UP", "OPEN CLOSE"},
         Dictionary::make(),
         false,
         {"2001 vr-power >POWER TOGGLE", "2001 vr-eject >OPEN CLOSE", "2002 vr-volup >VOLUME UP(-1)", "2002 vr-voldown >VOLUME DOWN(-1)", "2004"}},
        {"a discrete volume code brings the mute button",
         {},
         {"VOLUME UP"},
         Dictionary::make({{"VOLUME UP", "MV##"}}),
         false,
         {"2001 vr-mute >MUTE TOGGLE", "2002 vr-volup >VOLUME UP(-1)", "2002 vr-voldown >VOLUME DOWN(-1)", "2004"}},
        {"a volume device alone",
         {},
         {},
         Dictionary::make(),
         true,
         {"2001 vr-mute >MUTE TOGGLE", "2002 vr-volup >VOLUME UP(-1)", "2002 vr-voldown >VOLUME DOWN(-1)", "2004"}},
    };
    for (const Row& row : rows) {
        // This volume device comes without a code set, so the mute and volume buttons follow from
        // the device alone. Its type is 23 and not 16, which would add the 'Receiver Input' list
        // to the expected lines.
        const Value volume = row.volumeDevice ? Value(Dictionary::make({{"uuid", "D-VOL"}, {"type", 23}})) : Value();
        const Dictionary layout = stageLayout(row.device, row.commands, volume, nullptr, Dictionary::make(), row.codes);
        EXPECT_EQ(renderRemoteButtons(layout), row.expected) << row.what;
    }
    // The table sees an empty button list for this case, which would look the same if no toolbar
    // had been made. The flag tells the two apart.
    const Dictionary lone = stageLayout({}, {"VOLUME DOWN"});
    EXPECT_EQ(lone.objectForKey("tbar"), Value(true));
}

TEST(RemoteLayoutToolbar, TheDeviceConfigurationAloneMakesNoToolbar) {
    // SLEEP is there to give the layout one button; it lands in the general area and has no part
    // in the toolbar.
    const Dictionary layout = stageLayout({}, {"SLEEP"}, Value(), nullptr,
                                          Dictionary::make({{"deviceConfiguration", Value(Dictionary::make({{"power", true}}))}}));
    EXPECT_TRUE(layout.objectForKey("tbar").isNil());
    EXPECT_EQ(renderRemoteButtons(layout), (Lines{"2001 vr-sleep >SLEEP"}));
    // With a power status, it makes the power button two-state.
    const Dictionary fed = stageLayout({}, {"POWER ON", "POWER TOGGLE", "MUTE TOGGLE"}, Value(), nullptr,
                                       Dictionary::make({{"deviceConfiguration", Value(Dictionary::make({{"power", true}}))}}));
    // Both states are expected although POWER OFF is not among the commands and a POWER TOGGLE is.
    // Compare the table above, where a plain device with POWER TOGGLE gets a single-state button.
    EXPECT_EQ(renderRemoteButtons(fed)[0], "2001 vr-power >POWER ON |POWER OFF feed=5");
}

// --- Direction pad and corners ---

TEST(RemoteLayoutCorners, PadCornersAndTheirLists) {
    // The ordinary corner list is TOOLS, RETURN, INFO, EXIT. RETURN is not in the set, so the
    // later names close up: INFO takes 3007 and EXIT 3008, and MENU fills the corner left over.
    const Dictionary usual = stageLayout({}, stageWith(kStageCursors, {"TOOLS", "INFO", "EXIT", "MENU"}));
    EXPECT_EQ(stageCorners(usual), (Lines{"3006 vr-tools >TOOLS", "3007 'Info' >INFO", "3008 'Exit' >EXIT", "3009 'Menu' >MENU"}));

    // One cursor command is enough for the whole pad, so the layout holds arrows the set has no
    // command for.
    const Dictionary enterOnly = stageLayout({}, {"CURSOR ENTER"});
    EXPECT_EQ(stageItems(enterOnly, 3001, 3005).size(), 5u);
    EXPECT_EQ(enterOnly.objectForKey("dpad"), Value(true));

    // On method "gc" the arrows lose their repeat, shown as (0). The code set in the next case is
    // an exception to that: its arrows keep -2, and its MENU key even gains a repeat of -1.
    const Dictionary gateway = stageLayout({.method = "gc"}, {"CURSOR UP"});
    EXPECT_EQ(stageItems(gateway, 3001, 3001), (Lines{"3001 vr-dpad-up >CURSOR UP(0)"}));
    const Dictionary kept = stageLayout({.method = "gc", .codeSet = kCodeSetAppleTVIR}, {"CURSOR UP", "MENU", "INFO"});
    EXPECT_EQ(stageItems(kept, 3001, 3001), (Lines{"3001 vr-dpad-up >CURSOR UP(-2)"}));
    EXPECT_EQ(stageCorners(kept), (Lines{"3006 'Menu' >MENU(-1)", "3007 'Info' >INFO"}));

    // This brand gets corner items without a direction pad. NOW PLAYING heads its list but is not
    // in the set, so LIVE TV moves up to 3006.
    const Dictionary tivo = stageLayout({.type = 18, .brand = "TiVo"}, {"LIVE TV", "GUIDE"});
    EXPECT_TRUE(tivo.objectForKey("dpad").isNil());
    EXPECT_EQ(stageCorners(tivo), (Lines{"3006 'Live' >LIVE TV", "3007 'Guide' >GUIDE"}));

    // Both names can fill a corner elsewhere, but without a pad they become plain buttons.
    // PREVIOUS comes before BACK, so this part of the layout follows the order of the button rows
    // and not the alphabet.
    const Dictionary rowsOnly = stageLayout({}, {"BACK", "PREVIOUS"});
    EXPECT_TRUE(stageCorners(rowsOnly).empty());
    EXPECT_EQ(renderRemoteButtons(rowsOnly), (Lines{"2001 'Previous' >PREVIOUS", "2001 vr-back >BACK"}));
}

TEST(RemoteLayoutCorners, KeyboardAndMouseKeys) {
    // With power and mute the toolbar still has room, and the keyboard goes to its front. The
    // three cases of this test use different keyboard commands, .KEY DOWN, .KEY STRING and .ASCII
    // KEY DOWN, and expect the same item from each.
    const Dictionary toolbar = stageLayout({}, {".KEY DOWN", "POWER TOGGLE", "MUTE TOGGLE"});
    EXPECT_EQ(renderRemoteButtons(toolbar)[0], "2001 keyboard action=kb");

    // Power, mute, volume and channel use up the four toolbar slots, so the keyboard and mouse
    // keys fall back to the corners. TOOLS and INFO are placed first, which leaves 3008 and 3009
    // for them.
    const Dictionary full = stageLayout({}, stageWith(kStageCursors, {".KEY STRING", ".MOUSE FORMAT", "POWER TOGGLE", "MUTE TOGGLE", "VOLUME UP",
                                                                      "CHANNEL UP", "TOOLS", "INFO"}));
    EXPECT_EQ(stageCorners(full), (Lines{"3006 vr-tools >TOOLS", "3007 'Info' >INFO", "3008 keyboard action=kb", "3009 vr-mouse action=screen"}));

    // The four named commands occupy the corners and there is no toolbar, so the keyboard ends as
    // the last button of the general area.
    const Dictionary crowded = stageLayout({}, stageWith(kStageCursors, {".ASCII KEY DOWN", "TOOLS", "INFO", "EXIT", "RETURN"}));
    EXPECT_EQ(renderRemoteButtons(crowded).back(), "2001 keyboard action=kb");
}

// --- Media and play pads ---

TEST(RemoteLayoutPads, TransportKeysByFamily) {
    struct Row {
        const char* what;
        StageDevice device;
        std::vector<std::string> commands;
        Lines pads;  // 1001-1105 and the grid
        Lines rest;  // everything else
    };
    // PLAY PAUSE TOGGLE wants 1006 and yields it to PAUSE, in which case it becomes a general
    // button. SLOW REVERSE and RECORD compete for 1002 in the same way, and RECORD loses. For
    // Sonos, PAUSE must appear in neither list. The images in the VideoLAN row do not match their
    // commands, REVERSE under vr-slowforward for one, and are expected exactly so.
    const Row rows[] = {
        {"a lone toggle waits for stage 8", {}, {"PLAY PAUSE TOGGLE"}, {"1006 vr-playpause >PLAY PAUSE TOGGLE"}, {}},
        {"play and pause keep their keys",
         {},
         {"PLAY", "PAUSE", "PLAY PAUSE TOGGLE"},
         {"1004 vr-play >PLAY", "1006 vr-pause >PAUSE"},
         {"2001 'Play/Pause' >PLAY PAUSE TOGGLE"}},
        {"the toggle beside play", {}, {"PLAY", "PLAY PAUSE TOGGLE"}, {"1004 vr-play >PLAY", "1006 vr-playpause >PLAY PAUSE TOGGLE"}, {}},
        {"Sonos drops pause",
         {.brand = "Sonos"},
         {"PLAY", "PAUSE", "STOP", "PLAY PAUSE TOGGLE"},
         {"1101 vr-stop >STOP", "1103 vr-play >PLAY", "1006 vr-playpause >PLAY PAUSE TOGGLE"},
         {}},
        {"record only without slow reverse",
         {},
         {"PLAY", "RECORD", "SLOW REVERSE"},
         {"1002 vr-slowreverse >SLOW REVERSE", "1004 vr-play >PLAY"},
         {"2001 '\u2022 Rec' >RECORD"}},
        {"VideoLAN's images",
         {.brand = "VideoLAN"},
         {"PLAY PAUSE TOGGLE", "REVERSE", "FORWARD"},
         {"1102 vr-slowforward >REVERSE", "1103 vr-play >PLAY PAUSE TOGGLE", "1104 vr-forward2 >FORWARD"},
         {}},
        {"a grid without play keeps pause",
         {.codeSet = kCodeSetXBMC},
         {"PAUSE", "STOP"},
         {"3000", "3002 vr-stop >STOP"},
         {"2001 'Pause' >PAUSE"}},
        {"no transport, no pads", {}, {"NEXT", "PREVIOUS"}, {}, {"2001 'Previous' >PREVIOUS", "2001 'Next' >NEXT"}},
    };
    for (const Row& row : rows) {
        const Dictionary layout = stageLayout(row.device, row.commands);
        // Pads and grid are collected apart and the grid is put in front, so the expected lines
        // list grid items first wherever they stand in the layout. The 3000 to 3009 range would
        // also pick up a direction pad and corners; the rows avoid that by having no cursor
        // commands. Items outside the three ranges are not compared.
        Lines pads = stageItems(layout, 1001, 1105);
        const Lines grid = stageItems(layout, 3000, 3009);
        pads.insert(pads.begin(), grid.begin(), grid.end());
        EXPECT_EQ(pads, row.pads) << row.what;
        EXPECT_EQ(stageItems(layout, 2001, 2005), row.rest) << row.what;
    }
    // The rows compare buttons alone, so the flags need checks of their own: the 10xx keys go with
    // "ppad", the 11xx keys with "mpad".
    EXPECT_EQ(stageLayout({}, {"PLAY PAUSE TOGGLE"}).objectForKey("ppad"), Value(true));
    EXPECT_EQ(stageLayout({.brand = "Sonos"}, {"PLAY"}).objectForKey("mpad"), Value(true));
}

// --- Number pad, extra keys and brand rules ---

TEST(RemoteLayoutNumberPad, DigitsAndExtraKeys) {
    // As with the direction pad, a single digit brings the complete set of ten keys.
    const Dictionary five = stageLayout({}, {"DIGIT 5"});
    EXPECT_EQ(stageItems(five, 4001, 4010).size(), 10u);
    EXPECT_EQ(five.objectForKey("npad"), Value(true));

    // Three commands for the two extra keys: PREVIOUS CHANNEL takes 4011 and DIGIT 100 takes 4012,
    // which leaves DIGIT ENTER with neither.
    const Dictionary fallbacks = stageLayout({}, {"PREVIOUS CHANNEL", "DIGIT 100", "DIGIT ENTER"});
    EXPECT_EQ(stageItems(fallbacks, 4011, 4012), (Lines{"4011 'Pre-Ch' >PREVIOUS CHANNEL", "4012 '100' >DIGIT 100"}));

    // These two would sit beside the digits, but they do not make a number pad on their own, so
    // they become general buttons.
    const Dictionary noDigits = stageLayout({}, {"DIGIT SEPARATOR", "ENTER"});
    EXPECT_TRUE(noDigits.objectForKey("npad").isNil());
    EXPECT_EQ(renderRemoteButtons(noDigits), (Lines{"2001 '-' >DIGIT SEPARATOR", "2001 'Enter' >ENTER"}));

    // AUDIO and SUBTITLE are fixed keys for this brand's disc players: they are expected although
    // the set holds nothing but PLAY and no digit.
    const Dictionary sony = stageLayout({.type = 2, .brand = "Sony"}, {"PLAY"});
    EXPECT_EQ(stageItems(sony, 4011, 4012), (Lines{"4011 'Audio' >AUDIO", "4012 'Subtitle' >SUBTITLE"}));
    // Another disc player gets them only with a number pad, and only where the pad left room.
    EXPECT_TRUE(stageItems(stageLayout({.type = 2}, {"AUDIO"}), 4011, 4012).empty());
    // DIGIT SEPARATOR has already taken 4011, so AUDIO is dropped and SUBTITLE still gets 4012.
    const Dictionary disc = stageLayout({.type = 2}, {"DIGIT 1", "DIGIT SEPARATOR", "SUBTITLE"});
    EXPECT_EQ(stageItems(disc, 4011, 4012), (Lines{"4011 '-' >DIGIT SEPARATOR", "4012 'Subtitle' >SUBTITLE"}));
    // The record says type 23, but this code set makes the device count as a disc player, so a
    // single digit brings the same two keys. For an ordinary type 23, the next case expects
    // PREVIOUS CHANNEL at 4012 instead.
    const Dictionary asDisc = stageLayout({.type = 23, .codeSet = kCodeSetKaleidescape}, {"DIGIT 1"});
    EXPECT_EQ(stageItems(asDisc, 4011, 4012), (Lines{"4011 'Audio' >AUDIO", "4012 'Subtitle' >SUBTITLE"}));

    const Dictionary tv = stageLayout({.type = 23}, {"DIGIT 1"});
    EXPECT_EQ(stageItems(tv, 4012, 4012), (Lines{"4012 'Pre-Ch' >PREVIOUS CHANNEL"}));

    // Shuffle and repeat must not appear in any form for this method. The search covers the whole
    // rendered line, so it catches a button's command as well as a "prefix=REPEAT" group that the
    // two REPEAT commands would otherwise fold into.
    const Dictionary dacp = stageLayout({.method = "dacp"}, {"PLAY", "SHUFFLE TOGGLE", "REPEAT ALL", "REPEAT OFF"});
    for (const std::string& line : renderRemoteButtons(dacp)) {
        EXPECT_EQ(line.find("SHUFFLE"), std::string::npos) << line;
        EXPECT_EQ(line.find("REPEAT"), std::string::npos) << line;
    }
}

TEST(RemoteLayoutNumberPad, ConsoleLogoNeedsRoomInTheToolbar) {
    // Power takes one slot, so the logo fits, and it goes in front of the power button.
    const Dictionary room = stageLayout({.cat = "PS3"}, {"PLAYSTATION", "POWER TOGGLE"});
    EXPECT_EQ(renderRemoteButtons(room)[0], "2001 logo-ps >PLAYSTATION");
    // Power, mute, volume and channel fill the four slots. None of TRIANGLE, SQUARE, CIRCLE and X,
    // the usual corner names of this console, is in the set, which is why PLAYSTATION can take the
    // first corner.
    const Dictionary crowded =
        stageLayout({.cat = "PS3"}, {"PLAYSTATION", "POWER TOGGLE", "MUTE TOGGLE", "VOLUME UP", "CHANNEL UP", "CHANNEL DOWN"});
    EXPECT_EQ(renderRemoteButtons(crowded)[0], "2001 vr-power >POWER TOGGLE");
    // PLAYSTATION stays with the prioritised commands, and the console's corner list reaches it.
    EXPECT_EQ(stageCorners(crowded), (Lines{"3006 logo-ps >PLAYSTATION"}));
}

// Every name any row's corner list uses, so that each list is seen in full.
const std::vector<std::string> kStageCornerNames{
    "NOW PLAYING", "LIVE TV",     "INFO",    "GUIDE",  "BACK",   "OPTIONS", "SEARCH", "PAGE UP",  "PAGE DOWN",         "EXIT",
    "LOGOUT",      "HOME",        "MENU MAIN", "RETURN", "MENU TOP", "MENU POP UP", "DISPLAY", "MENU OPTIONS", "ON SCREEN DISPLAY",
    "TOOLS",       "STATUS",      "MENU POPUP", "MENU DVR", "LIVE", "DVR",    "CANCEL",   "TRIANGLE", "SQUARE", "CIRCLE", "X"};

TEST(RemoteLayoutNumberPad, BrandRows) {
    // The keys field names a few fixed slots to check, not the full content of the pads: other
    // items may be present without failing the row.
    struct Row {
        StageDevice device;
        std::vector<std::string> corners;  // the commands of 3006 to 3009
        std::vector<std::pair<std::int64_t, std::string>> keys;
    };
    // The rows show which field each rule goes by. TiVo is recognised by brand or by a category
    // that starts with its name, Sony has separate lists for types 23, 16 and 2, and Panasonic
    // differs only at type 2 between the two tried. Rows with TOOLS, RETURN, INFO, EXIT use the
    // ordinary list; DirecTV is one of them and is set apart by its fixed keys. Fixed keys such as
    // THUMB DOWN or CLEAR are expected although no row has those commands.
    const Row rows[] = {
        {{.type = 1, .brand = "TiVo"}, {"NOW PLAYING", "LIVE TV", "INFO", "GUIDE"}, {{1001, "THUMB DOWN"}, {1009, "THUMB UP"}, {4011, "CLEAR"}}},
        {{.type = 18, .cat = "TiVo Roamio"}, {"NOW PLAYING", "LIVE TV", "INFO", "GUIDE"}, {{4011, "CLEAR"}}},
        {{.type = 13, .codeSet = kCodeSetRoku}, {"BACK", "OPTIONS", "SEARCH", "MENU MAIN"}, {}},
        {{.type = 13, .brand = "Western Digital"}, {"BACK", "OPTIONS", "PAGE UP", "PAGE DOWN"}, {}},
        {{.type = 13, .brand = "Boxee"}, {"EXIT", "LOGOUT", "HOME", "MENU MAIN"}, {}},
        {{.type = 13, .codeSet = kCodeSetFireTV}, {"BACK", "SEARCH", "MENU MAIN", "MENU POP UP"}, {}},
        {{.type = 13, .codeSet = kCodeSetDune}, {"RETURN", "INFO", "MENU TOP", "MENU POP UP"}, {}},
        {{.type = 13, .brand = "Sony"}, {"TOOLS", "RETURN", "INFO", "EXIT"}, {}},
        {{.type = 23, .brand = "Sony"}, {"GUIDE", "RETURN", "DISPLAY", "MENU OPTIONS"}, {{4012, "PREVIOUS CHANNEL"}}},
        {{.type = 16, .brand = "Sony"}, {"DISPLAY", "RETURN", "ON SCREEN DISPLAY", "OPTIONS"}, {}},
        {{.type = 2, .brand = "Sony"}, {"MENU TOP", "RETURN", "MENU POP UP", "MENU MAIN"}, {{4011, "AUDIO"}, {4012, "SUBTITLE"}}},
        {{.type = 18, .brand = "Sony"}, {"TOOLS", "RETURN", "INFO", "EXIT"}, {}},
        {{.type = 1, .brand = "Samsung"}, {"TOOLS", "RETURN", "EXIT", "INFO"}, {}},
        {{.type = 2, .brand = "Panasonic"}, {"STATUS", "MENU POPUP", "EXIT", "RETURN"}, {{4011, "CANCEL"}, {4012, "#"}}},
        {{.type = 18, .brand = "Panasonic"}, {"TOOLS", "RETURN", "INFO", "EXIT"}, {}},
        {{.type = 18, .brand = "Motorola"}, {"MENU DVR", "LIVE", "GUIDE", "MENU MAIN"}, {{1009, "PAGE UP"}, {1010, "PAGE DOWN"}}},
        {{.type = 18, .brand = "DirecTV"}, {"TOOLS", "RETURN", "INFO", "EXIT"}, {{1001, "GUIDE"}, {1009, "ACTIVE"}, {1010, "BACK"}}},
        {{.type = 18, .brand = "Dish", .method = "http"},
         {"DVR", "GUIDE", "MENU MAIN", "CANCEL"},
         {{4011, "*"}, {4012, "#"}, {1003, "LIVE TV"}, {1011, "DISH"}, {1010, "INFO"}}},
        {{.type = 1, .cat = "PS3 Slim"}, {"TRIANGLE", "SQUARE", "CIRCLE", "X"}, {{4011, "CLEAR"}, {4012, "TIME"}}},
        {{.type = 1}, {"TOOLS", "RETURN", "INFO", "EXIT"}, {}},
    };
    // The rows share one command set, so differences between them come from the device alone. The
    // cursor commands make sure there is a direction pad for the corners to go with.
    std::vector<std::string> commands = kStageCursors;
    commands.insert(commands.end(), kStageCornerNames.begin(), kStageCornerNames.end());
    for (const Row& row : rows) {
        const std::string what = std::string(row.device.brand) + " " + std::to_string(row.device.type) + " " + row.device.cat + " " + row.device.codeSet;
        const Dictionary layout = stageLayout(row.device, commands);
        std::vector<std::string> corners;
        // The outer loop runs over the slots, so the commands come out in the order 3006 to 3009
        // wherever the items stand in the list. An empty slot or one filled twice changes the
        // length and fails the comparison.
        for (std::int64_t corner = 3006; corner <= 3009; ++corner)
            for (const Value& button : *layout.arrayForKey("buttons"))
                if (button.objectForKey("type") == Value(corner))
                    corners.push_back(button.objectForKey("actions").objectAtIndex(0).objectForKey("command").asString().value_or(""));
        EXPECT_EQ(corners, row.corners) << what;
        for (const auto& [slot, command] : row.keys) {
            // Stays false when no button has the slot. If several do, the last one decides, since
            // each match overwrites the result.
            bool found = false;
            for (const Value& button : *layout.arrayForKey("buttons"))
                if (button.objectForKey("type") == Value(slot))
                    found = button.objectForKey("actions").objectAtIndex(0).objectForKey("command").asString() == command;
            EXPECT_TRUE(found) << what << ": " << slot << " " << command;
        }
    }
}

// --- Button rows and the general area ---

TEST(RemoteLayoutGeneralArea, CommandsSharingAFirstWordFold) {
    struct Row {
        std::vector<std::string> commands;
        Lines expected;
    };
    // Two commands with the same first word become one prefix button, while a word that occurs
    // once keeps its own. Names ending in # or $ get no button and do not count towards a group,
    // so SURROUND stays single. In the mixed-case row the sorted order is INPUT A, input b, INPUT
    // C: the lower-case word stands between the other two, and nothing folds. The label is
    // capitalised there, but the command sent remains "input b".
    const Row rows[] = {
        {{"POWER OFF", "POWER ON", "ZOOM"}, {"2001 'Power' prefix=POWER", "2001 'Zoom' >ZOOM"}},
        {{"AUDIO", "ZOOM", "SUBTITLE"}, {"2001 'Audio' >AUDIO", "2001 'Subtitle' >SUBTITLE", "2001 'Zoom' >ZOOM"}},
        {{"SURROUND", "SURROUND DECODE#"}, {"2001 'Surround' >SURROUND"}},
        {{"AUDIO", "AUDIO$", "ZOOM"}, {"2001 'Audio' >AUDIO", "2001 'Zoom' >ZOOM"}},
        {{"ZOOM"}, {"2001 'Zoom' >ZOOM"}},
        // Sorted without regard to case, grouped by the exact first word.
        {{"input b", "INPUT A", "INPUT C", ".INPUT STATUS"}, {"2001 'Input A' >INPUT A", "2001 'Input B' >input b", "2001 'Input C' >INPUT C"}},
        {{"AUDIO", "INPUT A", "INPUT B"}, {"2001 'Audio' >AUDIO", "2001 'Input' prefix=INPUT"}},
    };
    for (const Row& row : rows) EXPECT_EQ(renderRemoteButtons(stageLayout({}, row.commands)), row.expected);
}

TEST(RemoteLayoutGeneralArea, ReceiverListButtons) {
    // The MODE commands show up twice: folded as an ordinary group, and as the list button with
    // feed=2. The input list is there without any INPUT command in the set.
    const Dictionary receiver = stageLayout({.type = 16}, {"MODE MOVIE", "MODE MUSIC"});
    EXPECT_EQ(renderRemoteButtons(receiver), (Lines{"2001 'Mode' prefix=MODE", "2003 'Receiver Input' prefix=INPUT feed=1",
                                                     "2003 'Receiver Mode' prefix=MODE feed=2"}));
    // Here the receiver is the volume device of a television, and the list buttons come from it.
    // The input list follows from type 16 alone, while the mode list needs a MODE command in the
    // receiver's own code set, which is the one difference between the two cases below.
    const Value avr = Value(Dictionary::make({{"uuid", "D-AVR"}, {"type", 16}}));
    const Dictionary tv = stageLayout({.type = 23}, {"ZOOM"}, avr, remoteCodeSet("AVR-MODES", {"MODE STEREO"}));
    EXPECT_EQ(stageItems(tv, 2003, 2003), (Lines{"2003 'Receiver Input' prefix=INPUT feed=1", "2003 'Receiver Mode' prefix=MODE feed=2"}));
    const Dictionary plain = stageLayout({.type = 23}, {"ZOOM"}, avr, remoteCodeSet("AVR-PLAIN", {"VOLUME UP"}));
    EXPECT_EQ(stageItems(plain, 2003, 2003), (Lines{"2003 'Receiver Input' prefix=INPUT feed=1"}));
}

// --- Feed and lighting items ---

Dictionary stageManifestLayout(StageDevice device, const std::vector<std::string>& commands, const Value& outputs,
                               const std::optional<std::string>& area, const Value& cameras = Value()) {
    // The record is copied back into mutable form so that "mcams" can be set only when cameras are
    // given; otherwise the key stays out of the record. Of the helpers here, this is the one that
    // passes an area to the generator.
    MutableDictionary record = stageRecord(device, {{"manifest", outputs}}).asDictionary()->mutableCopy();
    if (!cameras.isNil()) record.setObject(cameras, "mcams");
    return TovrinRemotes::generateRemoteForDevice(Value(record.copy()), stageCodes(device, commands), nullptr, Value(), nullptr, false, area);
}

TEST(RemoteLayoutFeed, ManifestsAndCameras) {
    const StageDevice thermostat{.type = 29, .codeSet = kCodeSetEcobee};
    const Value outputs = Value(Array::make({Value(Dictionary::make({{"name", "Hall"}, {"address", "T1"}})),
                                             Value(Dictionary::make({{"name", "Den"}, {"address", "T2"}}))}));
    const Value cameras = Value(Array::make({Value(Dictionary::make({{"address", "C1"}}))}));
    // Each manifest entry becomes a 910 item with its address as param, in manifest order. The
    // single camera follows as an 8000 item that names the device in feeduuid and the camera in
    // param.
    EXPECT_EQ(renderRemoteButtons(stageManifestLayout(thermostat, {}, outputs, std::nullopt, cameras)),
              (Lines{"910 param=T1", "910 param=T2", "8000 feeduuid=D-STAGE param=C1"}));
    // The manifest entries carry no area, so asking for "Kitchen" drops both. The camera is not
    // subject to the area and stays.
    EXPECT_EQ(renderRemoteButtons(stageManifestLayout(thermostat, {}, outputs, std::string("Kitchen"), cameras)),
              (Lines{"8000 feeduuid=D-STAGE param=C1"}));
    // On the IR gateway a climate device is an ordinary one.
    EXPECT_EQ(renderRemoteButtons(stageManifestLayout({.type = 29, .method = "gc", .codeSet = kCodeSetEcobee}, {"POWER TOGGLE"},
                                                      outputs, std::nullopt)),
              (Lines{"2001 vr-power >POWER TOGGLE", "2004"}));

    // The same camera entry is listed twice. Two entries give one bare 8000 item, without the
    // feeduuid and param that a single camera gets above.
    EXPECT_EQ(renderRemoteButtons(stageManifestLayout({.type = 30}, {".VIDEO SMALL STATUS"}, Value(), std::nullopt,
                                                      Value(Array::make({cameras.objectAtIndex(0), cameras.objectAtIndex(0)})))),
              (Lines{"8000"}));
    // The code set brings a feed item without any manifest or camera, so there is no param. The
    // 4012 key is the fixed one of type 23, expected even with an empty command list.
    EXPECT_EQ(renderRemoteButtons(stageLayout({.type = 23, .codeSet = kCodeSetHDHomeRun}, {})),
              (Lines{"8000 feeduuid=D-STAGE", "4012 'Pre-Ch' >PREVIOUS CHANNEL"}));
    // A device behind the home-automation bridge gets no toolbar from its commands.
    EXPECT_EQ(renderRemoteButtons(stageLayout({.method = "hk"}, {"POWER TOGGLE"})), (Lines{"2001 'Power Toggle' >POWER TOGGLE"}));
}

TEST(RemoteLayoutFeed, LightsAndShadesOfAManifest) {
    const StageDevice hub{.type = 12, .codeSet = kCodeSetEcobee};
    // Shortens one manifest entry to its key and value pairs, so the differences between the
    // entries below stand out.
    const auto output = [](std::initializer_list<std::pair<std::string_view, Value>> entries) { return Value(Dictionary::make(entries)); };
    const Value commandsOn = Value(Array::make({Value(Dictionary::make({{"name", "on"}}))}));
    // Each entry exercises another way of being sorted: by nothing but name and address, by
    // OutputType, by DeviceType, or by its list of commands. Switch has no address, so that the
    // fallback to the name is covered.
    const Value outputs = Value(Array::make({
        output({{"name", "Lamp"}, {"address", "L1"}}),
        output({{"name", "Blind"}, {"address", "S1"}, {"OutputType", "SYSTEM_SHADE"}}),
        output({{"name", "Pad"}, {"address", "K1"}, {"DeviceType", "SEETOUCH_KEYPAD"}}),
        output({{"name", "Motion"}, {"address", "M1"}, {"DeviceType", "MOTION_SENSOR"}}),
        output({{"name", "Zone"}, {"address", "Z1"}, {"commands", Value(Array::make({Value(Dictionary::make({{"name", "on"}})),
                                                                                      Value(Dictionary::make({{"name", "getVolume"}}))}))}}),
        output({{"name", "Switch"}, {"commands", commandsOn}}),
    }));
    // Lamp gives a two-state light button, a name item and a closing 2004; Blind gives raise and
    // lower around its name. Pad, Motion and Zone together leave just one bare 2004. Switch is
    // addressed by its name, param1=Switch, and its name item has no feed. The .LIFT commands are
    // expected although the set does not contain them.
    EXPECT_EQ(renderRemoteButtons(stageManifestLayout(hub, {".LIGHT ON", ".LIGHT OFF"}, outputs, std::nullopt)),
              (Lines{"2001 vr-lights-off/vr-lights-on >.LIGHT ON param1=L1 param2=255 |.LIGHT OFF param1=L1 feed=1000 param=L1",
                     "2005 'Lamp' feed=1000 param=L1", "2004",
                     "2001 vr-drapes-open >.LIFT RAISE param1=S1", "2005 'Blind' param=S1", "2001 vr-drapes-close >.LIFT LOWER param1=S1", "2004",
                     "2004",
                     "2001 vr-lights-off/vr-lights-on >.LIGHT ON param1=Switch param2=255 |.LIGHT OFF param1=Switch feed=1000 param=Switch",
                     "2005 'Switch'", "2004"}));
    // A hub that supports a manifest but has none yet gets neither items nor the lighting toolbar.
    EXPECT_TRUE(renderRemoteButtons(stageManifestLayout(hub, {".LIGHT ON"}, Value(), std::nullopt)).empty());
    // A type-12 device without ".LIGHT ON" is an ordinary device.
    EXPECT_EQ(renderRemoteButtons(stageLayout({.type = 12}, {"POWER TOGGLE"})), (Lines{"2001 vr-power >POWER TOGGLE", "2004"}));
}

TEST(RemoteLayoutFeed, LightingToolbarLevels) {
    struct Row {
        StageDevice device;
        const char* level;
    };
    // The code set is enough to give level 100, whatever the brand. The two Insteon rows differ in
    // category alone: SmartLinc takes the hexadecimal FF, and "Hub" the decimal 255, which is the
    // same value. The set has just .LIGHT ON, so .LIGHT OFF is expected without being listed, and
    // the dim and brighten keys of the golden light are absent.
    const Row rows[] = {{{.type = 12, .codeSet = kCodeSetBracketedLevels}, "100"},
                        {{.type = 12, .brand = "Insteon", .cat = "SmartLinc 2412N"}, "FF"},
                        {{.type = 12, .brand = "Insteon", .cat = "Hub"}, "255"}};
    for (const Row& row : rows)
        EXPECT_EQ(renderRemoteButtons(stageLayout(row.device, {".LIGHT ON"})),
                  (Lines{std::string("2001 vr-lights-on >.LIGHT ON param2=") + row.level, "2001 vr-lights-off >.LIGHT OFF", "2004"}));
}

}  // namespace
