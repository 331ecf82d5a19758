// Whole generated remotes for realistic code sets, written out from the layout rules, item by item
// in the order of the "buttons" list.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "RemoteLayoutFixtures.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "remotes/TovrinRemotes.h"
#include "support/TestFiles.h"

namespace {

using Lines = std::vector<std::string>;

// The five items of a full direction pad in layout order. The arrows carry a repeat of -2 and
// enter carries none. These goldens can share it because none of their devices goes through method
// "gc", where the stage tests expect a repeat of 0 on CURSOR UP.
const Lines kDirectionPad{"3001 vr-dpad-up >CURSOR UP(-2)", "3002 vr-dpad-down >CURSOR DOWN(-2)", "3003 vr-dpad-left >CURSOR LEFT(-2)",
                          "3004 vr-dpad-right >CURSOR RIGHT(-2)", "3005 vr-dpad-enter >CURSOR ENTER"};

// Keys 4001 to 4010 run 1, 2 ... 9, 0, as on a telephone pad, so the digit is (i + 1) % 10: i = 0
// gives "4001 '1' >DIGIT 1" and i = 9 gives "4010 '0' >DIGIT 0".
Lines digitKeys() {
    Lines keys;
    for (int i = 0; i < 10; ++i) keys.push_back(std::to_string(4001 + i) + " '" + std::to_string((i + 1) % 10) + "' >DIGIT " + std::to_string((i + 1) % 10));
    return keys;
}

const Lines kFunctionKeys{"2001 vr-func-red >FUNCTION RED", "2001 vr-func-green >FUNCTION GREEN", "2001 vr-func-yellow >FUNCTION YELLOW",
                          "2001 vr-func-blue >FUNCTION BLUE"};

// Lets an expected layout mix shared blocks with literal rows. The parts are appended in the order
// given, and that order counts, because the tests compare the result with the rendered list
// element by element.
Lines joined(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Serves as the device's own set in DenonReceiver and as the volume device's set in the Apple TV,
// light and thread tests, so a change here shifts those expectations too. The MODE commands matter
// beyond their own group button: the stage tests show that a receiver's set without them gets no
// 'Receiver Mode' list.
std::shared_ptr<TovrinCodeSet> denonCodes() {
    return remoteCodeSet("DENON-AVR", {".POWER STATUS", ".INPUT STATUS", ".MODE STATUS", "POWER ON", "POWER OFF", "VOLUME UP", "VOLUME DOWN",
                                       "MUTE ON", "MUTE OFF", "INPUT CD", "INPUT DVD", "INPUT TUNER", "MODE STEREO", "MODE DOLBY DIGITAL",
                                       "CURSOR UP", "CURSOR DOWN", "CURSOR LEFT", "CURSOR RIGHT", "CURSOR ENTER", "MENU MAIN", "RETURN",
                                       "SLEEP", "DIMMER"});
}

// The codesetuuid repeats the uuid that denonCodes() gives its set, so keep the two in step. Type
// 16 is what brings the 'Receiver Input' list button, here and when this record is passed as the
// volume device of another remote.
Dictionary denonDevice() {
    return remoteDevice({{"uuid", "D-AVR"}, {"type", 16}, {"brand", "Denon"}, {"cat", "AVR"}, {"method", "ip"}, {"codesetuuid", "DENON-AVR"}});
}

TEST(RemoteLayoutGolden, DenonReceiver) {
    const Dictionary layout = TovrinRemotes::generateRemoteForDevice(Value(denonDevice()), denonCodes(), nullptr, Value(), nullptr, true, std::nullopt);
    EXPECT_EQ(layout.objectForKey("version"), Value(1));
    EXPECT_EQ(layout.objectForKey("deviceuuid").asString(), "D-AVR");
    EXPECT_EQ(remoteFlags(layout), (Lines{"tbar", "dpad"}));
    // Mute is expected as MUTE TOGGLE although the set has just MUTE ON and MUTE OFF. RETURN, MENU
    // MAIN and SLEEP take three corners, and DIMMER falls through to the general area. INPUT, MODE
    // and POWER have several commands each and fold into one prefix button; POWER ON and POWER OFF
    // stay in that group even though the toolbar button already sends them.
    EXPECT_EQ(renderRemoteButtons(layout),
              joined({{"2001 vr-power >POWER ON |POWER OFF feed=5", "2001 vr-mute >MUTE TOGGLE", "2002 vr-volup >VOLUME UP(-1)",
                       "2002 vr-voldown >VOLUME DOWN(-1)", "2004"},
                      kDirectionPad,
                      {"3006 'Return' >RETURN", "3007 'Menu' >MENU MAIN", "3008 vr-sleep >SLEEP"},
                      {"2001 'Dimmer' >DIMMER", "2001 'Input' prefix=INPUT", "2001 'Mode' prefix=MODE", "2001 'Power' prefix=POWER",
                       "2003 'Receiver Input' prefix=INPUT feed=1", "2003 'Receiver Mode' prefix=MODE feed=2"}}));
}

TEST(RemoteLayoutGolden, TiVoBox) {
    const auto codes = remoteCodeSet(
        "TIVO-IP", {"CURSOR UP", "CURSOR DOWN", "CURSOR LEFT", "CURSOR RIGHT", "CURSOR ENTER", "CHANNEL UP", "CHANNEL DOWN", "DIGIT 0", "DIGIT 1",
                    "DIGIT 2", "DIGIT 3", "DIGIT 4", "DIGIT 5", "DIGIT 6", "DIGIT 7", "DIGIT 8", "DIGIT 9", "CLEAR", "ENTER", "PLAY", "PAUSE",
                    "REVERSE", "FORWARD", "REPLAY", "SKIP", "RECORD", "THUMB UP", "THUMB DOWN", "NOW PLAYING", "LIVE TV", "INFO", "GUIDE",
                    "TIVO", "BACK", "FUNCTION RED", "FUNCTION GREEN", "FUNCTION YELLOW", "FUNCTION BLUE", ".KEY STRING"});
    const Dictionary device =
        remoteDevice({{"uuid", "D-TIVO"}, {"type", 18}, {"brand", "TiVo"}, {"cat", "Series 4"}, {"method", "ip"}, {"codesetuuid", "TIVO-IP"}});
    const Dictionary layout = TovrinRemotes::generateRemoteForDevice(Value(device), codes, nullptr, Value(), nullptr, false, std::nullopt);
    EXPECT_EQ(remoteFlags(layout), (Lines{"tbar", "dpad", "ppad", "npad"}));
    // NOW PLAYING, LIVE TV, INFO and GUIDE fill the four corners, so BACK has to go to a 2001
    // button after the number pad. CLEAR and ENTER take the two keys beside the digits, and the
    // thumbs take 1001 and 1009 of the play pad. TIVO has no place of its own and comes last.
    EXPECT_EQ(renderRemoteButtons(layout),
              joined({{"2001 keyboard action=kb", "2002 vr-plus >CHANNEL UP(-2)", "2002 vr-minus >CHANNEL DOWN(-2)", "2004"},
                      kDirectionPad,
                      {"3006 'List' >NOW PLAYING", "3007 'Live' >LIVE TV", "3008 'Info' >INFO", "3009 'Guide' >GUIDE"},
                      {"1001 vr-thumbdown >THUMB DOWN", "1002 vr-record >RECORD", "1003 vr-replay >REPLAY", "1004 vr-play >PLAY",
                       "1005 vr-reverse >REVERSE", "1006 vr-pause >PAUSE", "1007 vr-forward >FORWARD", "1009 vr-thumbup >THUMB UP",
                       "1011 vr-skip >SKIP"},
                      digitKeys(),
                      {"4011 'Clear' >CLEAR", "4012 'Enter' >ENTER", "2001 vr-back >BACK"},
                      kFunctionKeys,
                      {"2001 'Tivo' >TIVO"}}));
}

TEST(RemoteLayoutGolden, RokuPlayer) {
    const auto codes = remoteCodeSet("ROKU-ECP", {"CURSOR UP", "CURSOR DOWN", "CURSOR LEFT", "CURSOR RIGHT", "CURSOR ENTER", "PLAY PAUSE TOGGLE",
                                                  "REVERSE", "FORWARD", "REPLAY", "BACK", "MENU HOME", "INFO", "SEARCH", ".KEY STRING",
                                                  "INPUT HDMI1", "INPUT HDMI2", "NETFLIX"});
    const Dictionary device =
        remoteDevice({{"uuid", "D-ROKU"}, {"type", 13}, {"brand", "Roku"}, {"cat", "Ultra"}, {"method", "http"}, {"codesetuuid", "ROKU-ECP"}});
    const Dictionary layout = TovrinRemotes::generateRemoteForDevice(Value(device), codes, nullptr, Value(), nullptr, false, std::nullopt);
    // No command here makes a toolbar, so there is no "tbar" flag and no 2004 item either. The
    // keyboard, which sits in the toolbar on the TiVo, takes the last free corner, 3009, instead.
    EXPECT_EQ(remoteFlags(layout), (Lines{"dpad", "ppad"}));
    EXPECT_EQ(renderRemoteButtons(layout),
              joined({kDirectionPad,
                      {"3006 'Info' >INFO", "3007 vr-home >MENU HOME", "3008 vr-back >BACK", "3009 keyboard action=kb"},
                      {"1003 vr-replay >REPLAY", "1005 vr-reverse >REVERSE", "1006 vr-playpause >PLAY PAUSE TOGGLE", "1007 vr-forward >FORWARD"},
                      {"2001 'Input' prefix=INPUT", "2001 'Netflix' >NETFLIX", "2001 'Search' >SEARCH"}}));
}

TEST(RemoteLayoutGolden, AppleTVWithAReceiverForVolume) {
    // The set and the device record must carry the same constant, because the corner list follows
    // the code set and not the brand: BACK, OPTIONS and SEARCH come first, as in the stage test's
    // row for this constant. The fourth name there, MENU MAIN, is not in this set, so PREVIOUS
    // gets corner 3009.
    const auto codes = remoteCodeSet(kCodeSetRoku,
                                     {"CURSOR UP", "CURSOR DOWN", "CURSOR LEFT", "CURSOR RIGHT", "CURSOR ENTER", "MENU", "MENU HOME",
                                      "PLAY PAUSE TOGGLE", "PLAY", "PAUSE", "REPLAY", "REVERSE", "FORWARD", "NEXT", "PREVIOUS", "SEARCH",
                                      "OPTIONS", "BACK", ".KEY STRING", "VOLUME UP", "VOLUME DOWN"});
    const Dictionary device = remoteDevice({{"uuid", "D-ATV"}, {"type", 13}, {"brand", "Apple"}, {"cat", "Apple TV 4K"}, {"method", "mrp"},
                                            {"codesetuuid", kCodeSetRoku}});
    const Dictionary layout =
        TovrinRemotes::generateRemoteForDevice(Value(device), codes, nullptr, Value(denonDevice()), denonCodes(), false, std::nullopt);
    EXPECT_EQ(remoteFlags(layout), (Lines{"tbar", "dpad", "mpad"}));
    // The set has its own volume commands and the receiver is the volume device, yet one volume
    // pair is expected. Mute appears although this set has no mute command. The combined toggle
    // holds 1103 of the media pad, so PLAY and PAUSE move to the general area. The two 2003 lists
    // at the end come from the receiver.
    EXPECT_EQ(renderRemoteButtons(layout),
              joined({{"2001 keyboard action=kb", "2001 vr-mute >MUTE TOGGLE", "2002 vr-volup >VOLUME UP(-1)",
                       "2002 vr-voldown >VOLUME DOWN(-1)", "2004"},
                      kDirectionPad,
                      {"3006 vr-back >BACK", "3007 'Options' >OPTIONS", "3008 'Search' >SEARCH", "3009 'Previous' >PREVIOUS"},
                      {"1101 vr-replay >REPLAY", "1102 vr-reverse >REVERSE", "1103 vr-playpause >PLAY PAUSE TOGGLE", "1104 vr-forward >FORWARD"},
                      {"2001 'Next' >NEXT", "2001 vr-home >MENU HOME", "2001 'Menu' >MENU"},
                      {"2001 'Pause' >PAUSE", "2001 'Play' >PLAY", "2003 'Receiver Input' prefix=INPUT feed=1",
                       "2003 'Receiver Mode' prefix=MODE feed=2"}}));
}

TEST(RemoteLayoutGolden, LightWithoutAManifest) {
    const auto codes = remoteCodeSet("INSTEON-SL", {".LIGHT ON", ".LIGHT OFF", ".LIGHT DIM", ".LIGHT BRIGHTEN", ".LIGHT STATUS", "ALL OFF"});
    // The category decides the level sent with .LIGHT ON: this SmartLinc gets param2=FF, while the
    // stage test expects 255 for an Insteon device of category "Hub".
    const Dictionary device = remoteDevice(
        {{"uuid", "D-LIGHT"}, {"type", 12}, {"brand", "Insteon"}, {"cat", "SmartLinc 2414N"}, {"method", "http"}, {"codesetuuid", "INSTEON-SL"}});
    // A volume device does not reach a light's toolbar.
    const Dictionary layout =
        TovrinRemotes::generateRemoteForDevice(Value(device), codes, nullptr, Value(denonDevice()), denonCodes(), false, std::nullopt);
    EXPECT_EQ(remoteFlags(layout), (Lines{"tbar"}));
    // Names with a leading dot normally get no button, but the lighting toolbar uses them directly
    // for on, brighten, dim and off. ALL OFF is an ordinary command and lands in the general area.
    // The receiver adds no volume or mute here, though its two list buttons still close the
    // layout.
    EXPECT_EQ(renderRemoteButtons(layout),
              (Lines{"2001 vr-lights-on >.LIGHT ON param2=FF", "2002 vr-dpad-up >.LIGHT BRIGHTEN(-1)", "2002 vr-dpad-down >.LIGHT DIM(-1)",
                     "2001 vr-lights-off >.LIGHT OFF", "2003 feed=1000", "2004", "2001 'All Off' >ALL OFF",
                     "2003 'Receiver Input' prefix=INPUT feed=1", "2003 'Receiver Mode' prefix=MODE feed=2"}));
}

// Large enough to fill the toolbar's channel pair, both pads and the corners at once, and to make
// commands compete for the same keys. ".POWER STATUS" is its one name with a leading dot, so it is
// the one name that NoCommandOfTheBoxVanishes passes over.
std::shared_ptr<TovrinCodeSet> directvCodes() {
    return remoteCodeSet(
        "DIRECTV-HTTP", {".POWER STATUS", "POWER ON", "POWER OFF", "CURSOR UP", "CURSOR DOWN", "CURSOR LEFT", "CURSOR RIGHT", "CURSOR ENTER",
                         "CHANNEL UP", "CHANNEL DOWN", "DIGIT 0", "DIGIT 1", "DIGIT 2", "DIGIT 3", "DIGIT 4", "DIGIT 5", "DIGIT 6", "DIGIT 7",
                         "DIGIT 8", "DIGIT 9", "DIGIT SEPARATOR", "ENTER", "PLAY", "PAUSE", "STOP", "REVERSE", "FORWARD", "RECORD", "REPLAY",
                         "SKIP", "PREVIOUS", "NEXT", "GUIDE", "ACTIVE", "BACK", "EXIT", "INFO", "MENU MAIN", "LIST", "PREVIOUS CHANNEL",
                         "FUNCTION RED", "FUNCTION GREEN", "FUNCTION YELLOW", "FUNCTION BLUE"});
}

Dictionary directvDevice() {
    return remoteDevice(
        {{"uuid", "D-DTV"}, {"type", 18}, {"brand", "DirecTV"}, {"cat", "Genie"}, {"method", "http"}, {"codesetuuid", "DIRECTV-HTTP"}});
}

// The brand's fixed keys (GUIDE at 1001, ACTIVE at 1009) would replace PREVIOUS and NEXT, which the
// play pad had already taken from the list: they keep their keys, and GUIDE and ACTIVE find places
// of their own.
TEST(RemoteLayoutGolden, DirecTVKeepsThePlayPadsCommands) {
    const Dictionary layout =
        TovrinRemotes::generateRemoteForDevice(Value(directvDevice()), directvCodes(), nullptr, Value(), nullptr, false, std::nullopt);
    EXPECT_EQ(remoteFlags(layout), (Lines{"tbar", "dpad", "ppad", "npad"}));
    // PREVIOUS and NEXT hold 1001 and 1009, so GUIDE goes to corner 3009 and ACTIVE to the general
    // area. The brand's third fixed key does not clash: BACK sits at 1010. The brand's corner list
    // also names TOOLS and RETURN, which this set lacks, so INFO and EXIT move up to 3006 and
    // 3007.
    EXPECT_EQ(renderRemoteButtons(layout),
              joined({{"2001 vr-power >POWER ON |POWER OFF feed=5", "2002 vr-plus >CHANNEL UP(-2)", "2002 vr-minus >CHANNEL DOWN(-2)", "2004"},
                      kDirectionPad,
                      {"3006 'Info' >INFO", "3007 'Exit' >EXIT", "3008 'Menu' >MENU MAIN", "3009 'Guide' >GUIDE"},
                      {"1001 vr-previous >PREVIOUS", "1002 vr-record >RECORD", "1003 vr-replay >REPLAY", "1004 vr-play >PLAY",
                       "1005 vr-reverse >REVERSE", "1006 vr-pause >PAUSE", "1007 vr-forward >FORWARD", "1008 vr-stop >STOP",
                       "1009 vr-next >NEXT", "1010 vr-back >BACK", "1011 vr-skip >SKIP"},
                      digitKeys(),
                      {"4011 '-' >DIGIT SEPARATOR", "4012 'Enter' >ENTER"},
                      kFunctionKeys,
                      {"2001 'Active' >ACTIVE", "2001 'List' >LIST", "2001 'Power' prefix=POWER", "2001 'Pre-Ch' >PREVIOUS CHANNEL"}}));
}

// What the handset can send: every command of the layout's actions, and every command a group or
// list button expands to.
std::vector<std::string> reachableCommands(const Dictionary& layout, const Array& all) {
    std::vector<std::string> reachable;
    for (const Value& button : *layout.arrayForKey("buttons")) {
        // "actions1" holds the actions of a button's second state; without it POWER OFF would
        // count as reachable through the POWER group alone. A button that lacks either key just
        // adds nothing.
        for (const char* key : {"actions", "actions1"})
            if (const auto actions = button.objectForKey(key).asArray())
                for (const Value& action : *actions) reachable.push_back(action.objectForKey("command").asString().value_or(""));
        // rfind with position 0 tests whether the name starts with the prefix. The added space
        // keeps whole words apart: prefix POWER takes in "POWER ON" but would not take in a name
        // such as "POWERSAVE". Names may be collected twice, which does no harm since the caller
        // only searches the list.
        if (const std::optional<std::string> prefix = button.objectForKey("prefix").asString())
            for (const Value& command : all)
                if (command.asString().value_or("").rfind(*prefix + " ", 0) == 0) reachable.push_back(*command.asString());
    }
    return reachable;
}

TEST(RemoteLayoutGolden, NoCommandOfTheBoxVanishes) {
    const auto codes = directvCodes();
    const Dictionary layout = TovrinRemotes::generateRemoteForDevice(Value(directvDevice()), codes, nullptr, Value(), nullptr, false, std::nullopt);
    const Array all = *codes->allCommandNames();
    const std::vector<std::string> reachable = reachableCommands(layout, all);
    for (const Value& command : all) {
        const std::string name = *command.asString();
        // Names with a leading dot, such as ".POWER STATUS", are not meant to have a button of
        // their own, so their absence from the layout is no loss.
        if (name.front() == '.') continue;
        EXPECT_NE(std::find(reachable.begin(), reachable.end(), name), reachable.end()) << name << " is nowhere in the layout";
    }
}

TEST(RemoteLayoutGolden, TheSameInputsGiveTheSameLayout) {
    const auto codes = directvCodes();
    // The two calls differ in the sixth argument alone, and the layouts must still be equal.
    // DenonReceiver passes true and the other goldens false, so this is what makes their
    // expectations comparable.
    const Dictionary pure = TovrinRemotes::generateRemoteForDevice(Value(directvDevice()), codes, nullptr, Value(), nullptr, true, std::nullopt);
    const Dictionary plain = TovrinRemotes::generateRemoteForDevice(Value(directvDevice()), codes, nullptr, Value(), nullptr, false, std::nullopt);
    EXPECT_EQ(pure, plain);
}

// Layouts are made on whatever thread asks, from code sets the threads share.
TEST(RemoteLayoutGolden, ThreadsMakeTheSameLayoutsAtOnce) {
    const auto codes = directvCodes();
    const auto volume = denonCodes();
    // Computed before the first thread starts; the threads then just read it.
    const Dictionary expected =
        TovrinRemotes::generateRemoteForDevice(Value(directvDevice()), codes, nullptr, Value(denonDevice()), volume, false, std::nullopt);
    std::vector<std::thread> threads;
    // One counter per thread, so no two threads write to the same element. The element type must
    // stay int: std::vector<bool> packs several flags into one word, and concurrent writes to
    // neighbours would be a data race.
    std::vector<int> same(4, 0);
    for (std::size_t t = 0; t < same.size(); ++t) {
        // The index is captured by value because the loop changes t while earlier threads run. The
        // rest is captured by reference, which holds because the threads are joined before those
        // locals go out of scope.
        threads.emplace_back([&, t] {
            // Each matching layout adds 1, so a thread ends at 20 only when all its rounds
            // matched.
            for (int i = 0; i < 20; ++i)
                same[t] += TovrinRemotes::generateRemoteForDevice(Value(directvDevice()), codes, nullptr, Value(denonDevice()), volume, false,
                                                                  std::nullopt) == expected;
        });
    }
    // Joining comes before the counters are read, and it must happen in any case: destroying a
    // std::thread that is still joinable ends the program.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(same, (std::vector<int>(4, 20)));
}

TEST(RemoteLayoutGolden, TheLegacyRemotesFileIsOnlyDeleted) {
    const std::filesystem::path file = std::filesystem::path(TovrinApplication::shared().settingsDirectory()) / "TovrinRemotes.plist";
    // Runs whether or not a file was left behind, so it covers the call with nothing to delete and
    // also gives the second half a clean start. The path lies in the shared application's settings
    // directory, so a file of that name there is gone after the test.
    TovrinRemotes::resetLegacyRemotes();
    EXPECT_FALSE(std::filesystem::exists(file));
    // The settings directory may not exist yet on a fresh machine, and the file could not be
    // written without it.
    std::filesystem::create_directories(file.parent_path());
    writeText(file, "<plist/>");
    TovrinRemotes::resetLegacyRemotes();
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
