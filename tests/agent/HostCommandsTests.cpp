/*
 * Sends agent commands as text and checks the effect outside the class: the pointer and keys on a
 * virtual X display, calls recorded by a mock logind, or a marker file written by a started
 * script. Screen tiles come back through the callback given to AgentHostCommands, which stores
 * them for the test to inspect. The "extcontrol" user default is process-wide state that gates the
 * commands, so the tests set it first and remove it at the end. A test is skipped, not failed,
 * when the display or a helper it needs can't be started.
 */
#include "agent/AgentHostCommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/HostControlLoader.h"
#include "foundation/TovrinEventTypes.h"
#include "net/TovrinNetwork.h"
#include "platform/UserDefaults.h"
#include "support/HostControlPeers.h"
#include "support/LocalServers.h"
#include "support/TestFiles.h"
#include "sync/TovrinSyncService.h"

namespace fs = std::filesystem;

namespace {

Dictionary withParam(const std::string& param) { return Dictionary::make({{"param", Value(param)}}); }

// xdotool prints the position followed by a screen and window part, and only the text before "
// screen" is kept, as in "x:719 y:449". If xdotool fails the result is an empty string, which
// matches no expected position.
std::string pointer(const VirtualDisplay& display) {
    const std::string location = display.xdotool({"getmouselocation"}).value_or("");
    return location.substr(0, location.find(" screen"));
}

class HostCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here leaves SetUp at once and the test body isn't run, so the bodies may use
        // display_ and commands_ without checking them.
        std::string whyNot;
        display_ = VirtualDisplay::start(1440, 900, &whyNot);
        if (!display_) GTEST_SKIP() << whyNot;
        UserDefaults::standardUserDefaults().setBool(true, "extcontrol");
        // The callback holds a plain pointer to the fixture, so nothing may keep commands_ in use
        // after the test ends.
        commands_ = std::make_shared<AgentHostCommands>(makeHostControlOnDemand(), [this](const Array& tiles, const std::string& address) {
            replies_.emplace_back(tiles, address);
        });
    }
    void TearDown() override { UserDefaults::standardUserDefaults().removeObjectForKey("extcontrol"); }

    // Declared before commands_ and so destroyed after it: the display outlives the fixture's own
    // hold on the commands that act on it.
    std::unique_ptr<VirtualDisplay> display_;
    std::shared_ptr<AgentHostCommands> commands_;
    std::vector<std::pair<Array, std::string>> replies_;
};

TEST_F(HostCommandsTest, MouseSetPlacesThePointerOnTheMainScreen) {
    // The order matters, because the last two cases expect the place that "2;-1" left. Fractions
    // run over the last pixel, not the width: 0.5 of 1439 is 719.5, seen as 719, and 0.5 of 899 is
    // seen as 449. Values outside 0 to 1 are clamped, so 2 gives 1439 and -1 gives 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0.5;0.5", "x:719 y:449"}, {"0;0", "x:0 y:0"}, {"1;1", "x:1439 y:899"}, {"2;-1", "x:1439 y:0"},
        // Without exactly two parts the pointer stays where it was.
        {"0.1", "x:1439 y:0"}, {"0.1;0.2;0.3", "x:1439 y:0"},
    };
    for (const auto& [param, where] : cases) {
        // A malformed parameter still returns true; only the unmoved pointer shows that it was
        // ignored.
        EXPECT_TRUE(commands_->handleAgentCommand(".MOUSE SET", withParam(param)));
        EXPECT_EQ(pointer(*display_), where) << param;
    }
}

TEST_F(HostCommandsTest, KeyCommandsPressTheNamedKeys) {
    std::string whyNot;
    const auto keys = display_->watchRootEvents("keyboard", &whyNot);
    if (!keys) GTEST_SKIP() << whyNot;
    struct Case {
        std::string command, param, seen;
    };
    // The state is the X modifier mask: 0x1 is Shift, 0x4 is Control and 0x5 both, so COMMAND
    // arrives as Control and a capital "A" brings its own Shift. Keep the expected texts distinct,
    // since the watcher's text accumulates and an earlier key could otherwise satisfy a later
    // case.
    const std::vector<Case> cases = {
        {".KEY DOWN", "A", "state 0x1, keycode 38 (keysym 0x41, A)"},
        {".KEY DOWN", "TAB", "state 0x0, keycode 23 (keysym 0xff09, Tab)"},
        {".KEY COMMAND SHIFT DOWN", "z", "state 0x5, keycode 52 (keysym 0x5a, Z)"},
        {".KEY COMMAND DOWN", "c", "state 0x4, keycode 54 (keysym 0x63, c)"},
        {"CURSOR ENTER", "", "state 0x0, keycode 36 (keysym 0xff0d, Return)"},
        {"CURSOR LEFT", "", "(keysym 0xff51, Left)"},
        {"DIGIT 3", "", "(keysym 0x33, 3)"},
        {"DIGIT SEPARATOR", "", "(keysym 0x2e, period)"},
        {".KEY DELETE", "whatever", "(keysym 0xff08, BackSpace)"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(commands_->handleAgentCommand(c.command, withParam(c.param)));
        EXPECT_NE(keys->waitFor(c.seen).find(c.seen), std::string::npos) << c.command << " " << c.param << "\n" << keys->text();
    }
}

TEST_F(HostCommandsTest, MouseButtonsPressClickAndRelease) {
    std::string whyNot;
    const auto buttons = display_->watchRootEvents("button", &whyNot);
    if (!buttons) GTEST_SKIP() << whyNot;
    // Counts over everything seen since the watch began, so the expected numbers below are running
    // totals, not totals per command.
    const auto count = [&](const std::string& what) {
        const std::string seen = buttons->text();
        std::size_t found = 0;
        for (std::size_t at = 0; (at = seen.find(what, at)) != std::string::npos; ++at) ++found;
        return found;
    };
    // With "$" as the parameter one command gives both a press and a release of button 3.
    EXPECT_TRUE(commands_->handleAgentCommand(".MOUSE RIGHT", withParam("$")));  // a click
    buttons->waitFor("ButtonRelease");
    EXPECT_TRUE(commands_->handleAgentCommand(".MOUSE LEFT", Dictionary::make()));  // only pressed
    // Waiting for button 1 makes sure the second press has arrived before the totals are compared:
    // two presses, but still the single release of the right click.
    buttons->waitFor("button 1,");
    EXPECT_EQ(count("ButtonPress"), 2u) << buttons->text();
    EXPECT_EQ(count("ButtonRelease"), 1u) << buttons->text();
    EXPECT_TRUE(commands_->handleAgentCommand(".MOUSE LEFT$", Dictionary::make()));
    // Waiting for the text "ButtonRelease" would return on the first click's release, so the count
    // itself is polled until it reaches 2 or the time runs out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (count("ButtonRelease") < 2 && std::chrono::steady_clock::now() < deadline) usleep(20'000);
    EXPECT_EQ(count("ButtonRelease"), 2u) << buttons->text();
    // One press and one release of the right button; the left button's commands must add none.
    EXPECT_EQ(count("button 3,"), 2u) << buttons->text();
}

TEST_F(HostCommandsTest, ScreenStatusSendsTilesOfTheScaledScreen) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"xsetroot"}, &whyNot)) GTEST_SKIP() << whyNot;
    // A plain root colour makes each pixel predictable: #20c040 is (32, 192, 64), the value read
    // back from the last tile.
    ASSERT_TRUE(LocalServers::run({"xsetroot", "-solid", "#20c040"}));
    ASSERT_TRUE(commands_->handleAgentCommand(".MOUSE SET", withParam("0.5;0.5")));
    ASSERT_TRUE(commands_->handleAgentCommand(".SCREEN STATUS", Dictionary::make({{"param", Value("320;200")}, {"param2", Value("10.0.0.9")}})));
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0].second, "10.0.0.9");
    const Array& tiles = replies_[0].first;
    // Scale 2/9: 320 × 200, ten tiles a row, seven rows, the last 8 high.
    ASSERT_EQ(tiles.count(), 70u);
    const Dictionary first = *tiles.objectAtIndex(0).asDictionary();
    EXPECT_EQ(first.stringForKey("rct"), "{{0, 0}, {32, 32}}");
    EXPECT_EQ(first.stringForKey("siz"), "{320, 200}");
    // The pointer at (719, 449) from the top left: (719, 451) from the bottom left, times the scale.
    EXPECT_EQ(first.stringForKey("mou"), "{159.77779, 100.22222}");
    // Tiles run row by row, so index 69 is column 9 of row 6: x is 9 × 32 = 288, y is 6 × 32 =
    // 192, and 200 - 192 leaves 8 for the height.
    EXPECT_EQ(tiles.objectAtIndex(69).asDictionary()->stringForKey("rct"), "{{288, 192}, {32, 8}}");
    EXPECT_FALSE(tiles.objectAtIndex(1).asDictionary()->objectForKey("siz").asString());

    // The last tile, as PIL reads it: 32 × 8 of the root's colour.
    const std::shared_ptr<const Bytes> png = tiles.objectAtIndex(69).asDictionary()->objectForKey("img").asData();
    ASSERT_TRUE(png);
    const fs::path file = tempPath("tile.png");
    writeFile(file, *png);
    std::string output;
    // (31, 7) is the far corner of a 32 × 8 image, so a tile padded or cut short at its edge would
    // show here.
    ASSERT_TRUE(LocalServers::run({"/usr/bin/python3", "-c", "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGB')\nprint(im.size, im.getpixel((31, 7)))", file.string()}, &output));
    EXPECT_EQ(output, "(32, 8) (32, 192, 64)\n");

    // Without a size nothing is taken or sent.
    EXPECT_TRUE(commands_->handleAgentCommand(".SCREEN STATUS", Dictionary::make({{"param", Value("320")}, {"param2", Value("10.0.0.9")}})));
    // The command is accepted, yet the count stays at the one reply from before.
    EXPECT_EQ(replies_.size(), 1u);
}

// A box larger than the 1440 × 900 screen is brought within it, in its own proportions: the
// picture is never drawn larger than the screen itself.
TEST_F(HostCommandsTest, ScreenStatusBoundsTheRequestedSizeByTheScreens) {
    struct Case {
        const char* param;
        const char* size;  // "siz" of the first tile; nullptr: no tiles
        std::size_t tiles;
    };
    // 8000 × 8000 first shrinks to 900 × 900, and the screen fitted into that has scale 900 / 1440
    // = 0.625, hence 900 × 562.5. Partial tiles count: 900 / 32 gives 29 and 562.5 / 32 gives 18.
    // The extreme box still gets a reply, with an empty list.
    const Case cases[] = {
        {"8000;8000", "{900, 562.5}", 29u * 18u},
        {"2880;1800", "{1440, 900}", 45u * 29u},
        {"1440;900", "{1440, 900}", 45u * 29u},
        {"99999999999999999999;1", nullptr, 0},
    };
    for (const Case& c : cases) {
        replies_.clear();
        ASSERT_TRUE(commands_->handleAgentCommand(".SCREEN STATUS", Dictionary::make({{"param", Value(c.param)}, {"param2", Value("10.0.0.9")}})));
        ASSERT_EQ(replies_.size(), 1u) << c.param;
        const Array& tiles = replies_[0].first;
        EXPECT_EQ(tiles.count(), c.tiles) << c.param;
        // The first tile is only read when there is one; a wrong count has already been reported
        // above.
        if (c.size && tiles.count() > 0) {
            EXPECT_EQ(tiles.objectAtIndex(0).asDictionary()->stringForKey("siz"), c.size) << c.param;
        }
    }
}

TEST_F(HostCommandsTest, RefusedCommandsDoNothing) {
    // The refused commands below ask for the middle of the screen, so if one of them ran, the
    // final check for the corner would fail.
    ASSERT_TRUE(commands_->handleAgentCommand(".MOUSE SET", withParam("0;0")));
    // Not a host-control command of the list, though the grammar alone would take it.
    EXPECT_FALSE(commands_->handleAgentCommand(".MOUSE SETX", withParam("0.5;0.5")));
    EXPECT_FALSE(commands_->handleAgentCommand(".KEY ANYTHING DOWN", withParam("a")));
    EXPECT_FALSE(commands_->handleAgentCommand("", withParam("a")));
    // External control off: refused.
    UserDefaults::standardUserDefaults().setBool(false, "extcontrol");
    EXPECT_FALSE(commands_->handleAgentCommand(".MOUSE SET", withParam("0.5;0.5")));
    // An absent setting counts as off, just like false: control has to be switched on explicitly.
    UserDefaults::standardUserDefaults().removeObjectForKey("extcontrol");
    EXPECT_FALSE(commands_->handleAgentCommand(".MOUSE SET", withParam("0.5;0.5")));
    EXPECT_EQ(pointer(*display_), "x:0 y:0");
}

TEST_F(HostCommandsTest, SyncStreamEventsReachTheCommandsOnlyWhenAddressedHere) {
    const std::optional<std::string> address = TovrinNetwork::getIPAddress();
    if (!address) GTEST_SKIP() << "no address of this computer";
    TovrinSyncService& service = TovrinSyncService::shared();
    // The service is shared by the whole process, and the handler's copy of the pointer keeps
    // commands_ alive for as long as it is installed.
    service.setAgentCommandHandler([commands = commands_](const Dictionary& event) { commands->handleSyncEvent(event); });
    // Builds the nested event the service expects: the command's own parameters sit in a second
    // "params" inside the outer one, beside the address that decides who runs it.
    const auto send = [&](const std::string& to, const std::string& command, const std::string& param) {
        const Dictionary params = Dictionary::make({{"ip_address", Value(to)}, {"command", Value(command)}, {"params", withParam(param)}});
        service.receivedEventDict(Dictionary::make({{"type", Value(TovrinSyncEventTypes::eventAgentCommand)}, {"params", params}}), nullptr, nullptr);
    };
    send(*address, ".MOUSE SET", "0;0");
    EXPECT_EQ(pointer(*display_), "x:0 y:0");
    send("192.0.2.1", ".MOUSE SET", "1;1");  // for another computer: forwarded, not run
    EXPECT_EQ(pointer(*display_), "x:0 y:0");
    send(*address, ".MOUSE SET", "1;1");
    EXPECT_EQ(pointer(*display_), "x:1439 y:899");
    // Without this the shared service would go on holding commands whose callback points to a
    // destroyed fixture. The checks above are all EXPECT, so a failed one doesn't skip this line.
    service.setAgentCommandHandler(nullptr);
}

TEST(HostPowerCommandsTest, SystemCommandsAskLogindOnlyWithTheirPrefixAndWhileAllowed) {
    std::string whyNot;
    const auto logind = MockLogind::start(&whyNot);
    if (!logind) GTEST_SKIP() << whyNot;
    // No callback is needed, as none of these commands sends tiles.
    AgentHostCommands commands(makeHostControlOnDemand(), nullptr);
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(false, "extcontrol");
    EXPECT_FALSE(commands.handleAgentCommand("SYSTEM RESTART", Dictionary::make()));
    defaults.setBool(true, "extcontrol");
    EXPECT_FALSE(commands.handleAgentCommand("RESTART", Dictionary::make()));
    EXPECT_FALSE(commands.handleAgentCommand("SYSTEM REBOOT", Dictionary::make()));
    // Has to come before the loop, whose first command makes the mock record a Reboot.
    EXPECT_EQ(logind->calls().find("Reboot"), std::string::npos) << logind->calls();
    for (const auto& [command, call] : {std::pair{"SYSTEM RESTART", "Reboot False"}, std::pair{"SYSTEM SHUTDOWN", "PowerOff False"},
                                        std::pair{"SYSTEM SLEEP", "Suspend False"}}) {
        EXPECT_TRUE(commands.handleAgentCommand(command, Dictionary::make()));
        EXPECT_NE(logind->calls().find(call), std::string::npos) << command << "\n" << logind->calls();
    }
    defaults.removeObjectForKey("extcontrol");
}

class ScriptCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        UserDefaults::standardUserDefaults().setBool(true, "extcontrol");
        folder_ = AgentHostCommands::scriptsDirectory();
        fs::create_directories(folder_);
        // The mode is set explicitly because scripts are refused from a folder others can write
        // to, and create_directories leaves an existing folder's mode alone.
        chmod(folder_.c_str(), 0700);
        marker_ = tempPath("script-ran").string();
        fs::remove(marker_);
    }
    void TearDown() override { UserDefaults::standardUserDefaults().removeObjectForKey("extcontrol"); }

    std::string writeScript(const std::string& path, mode_t mode) {
        // The script records the path it was started by, so the marker tells which script ran as
        // well as that one did.
        writeText(path, "#!/bin/sh\necho \"$0\" > '" + marker_ + "'\n");
        chmod(path.c_str(), mode);
        return path;
    }
    // Whether a script wrote its line to the marker within the time: a started script writes it at
    // once, but a busy machine may be slow to start one.
    bool ranWithin(std::chrono::milliseconds bound) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            // The shell creates the marker empty before echo writes to it, so the closing newline,
            // not the file's existence, marks a finished line.
            if (readText(marker_).ends_with('\n')) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            usleep(25'000);
        }
    }
    bool ran() const { return ranWithin(std::chrono::seconds(60)); }
    // A refused script is looked for briefly: one started wrongly writes the marker within that on a
    // quiet machine.
    bool ranSoon() const { return ranWithin(std::chrono::milliseconds(400)); }

    AgentHostCommands commands_{makeHostControlOnDemand(), nullptr};
    std::string folder_;
    std::string marker_;
};

TEST_F(ScriptCommandsTest, RunsAnOwnExecutableScriptOfTheFolderByPlainName) {
    writeScript(folder_ + "/lights.sh", 0700);
    EXPECT_TRUE(commands_.handleAgentCommand(".SCRIPT RUN", withParam("lights.sh")));
    ASSERT_TRUE(ran());
    EXPECT_EQ(readText(marker_), folder_ + "/lights.sh\n");
}

TEST_F(ScriptCommandsTest, RefusesEverythingElse) {
    const std::string outside = writeScript(tempPath("outside.sh").string(), 0700);
    writeScript(folder_ + "/shared.sh", 0720);
    writeScript(folder_ + "/plain.txt", 0600);
    // Throws if the link already exists, so the folder must not hold one from an earlier run.
    fs::create_symlink(outside, folder_ + "/link.sh");
    struct Case {
        std::string name;
        mode_t folderMode;
    };
    const std::vector<Case> cases = {
        {outside, 0700},                 // a path
        {"../outside.sh", 0700},         // a path out of the folder
        {"link.sh", 0700},               // a link to a script elsewhere
        {"shared.sh", 0700},             // others may change it
        {"plain.txt", 0700},             // not executable
        {"missing.sh", 0700},
        {".hidden", 0700},
        {"lights.sh", 0777},             // the folder is writable by anyone
    };
    // A script that would be accepted in a private folder, so the 0777 case can only be refused
    // for the folder's mode.
    writeScript(folder_ + "/lights.sh", 0700);
    for (const Case& c : cases) {
        chmod(folder_.c_str(), c.folderMode);
        // True means the command was recognised, not that a script started; a refused name shows
        // only in the missing marker. Each refusal waits out the full 400 ms.
        EXPECT_TRUE(commands_.handleAgentCommand(".SCRIPT RUN", withParam(c.name)));
        EXPECT_FALSE(ranSoon()) << c.name;
        fs::remove(marker_);
    }
    // With the folder private again lights.sh would be acceptable, which leaves the setting as the
    // only reason for refusal. This time the command itself returns false.
    chmod(folder_.c_str(), 0700);
    UserDefaults::standardUserDefaults().setBool(false, "extcontrol");
    EXPECT_FALSE(commands_.handleAgentCommand(".SCRIPT RUN", withParam("lights.sh")));
    EXPECT_FALSE(ranSoon());
}

}  // namespace
