/*
 * Drives HostControl against live counterparts and checks each effect from the outside. The
 * display fixture starts a virtual screen, then makes the host, and its tests compare what the
 * host reports with what xdotool, an event watcher or PIL sees. The plain tests cover the ways
 * out: a display that dies or is missing, a mock logind that stops, no system bus, and programs
 * started detached. Where a helper cannot be started, the test skips with the reason in whyNot, so
 * a skipped run proves nothing about the host.
 */
#include "platform/HostControl.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/HostControlPeers.h"
#include "support/LocalServers.h"
#include "support/TestFiles.h"

namespace {

// The capture test relies on this width: it indexes pixels by row times width and reads x = 639 as
// the last column.
constexpr int screenWidth = 640;
constexpr int screenHeight = 480;

// Returns the path so that a write can be nested in the call to decodeWithPIL.
std::string writePNG(const Bytes& png) {
    const std::string path = tempPath("tile.png").string();
    writeFile(path, png);
    return path;
}

// PIL's reading of a PNG file: "width height r,g,b …" for the listed pixels.
std::string decodeWithPIL(const std::string& path, const std::string& pixels) {
    // Stays empty if the script prints nothing, which then fails the caller's comparison. The
    // newline that print adds is stripped below so that callers can compare the whole text
    // exactly.
    std::string output;
    // Each word after the path is one "x:y" pixel, and pixels is passed as a single word, so a
    // call reads one pixel: "2:2" on a 5 by 3 tile gives "5 3 0,0,255".
    LocalServers::run({"/usr/bin/python3", "-c",
                       "import sys\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGB')\n"
                       "print(im.size[0], im.size[1], *[','.join(map(str, im.getpixel(tuple(map(int, p.split(':')))))) for p in sys.argv[2:]])",
                       path, pixels},
                      &output);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

class HostControlDisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        // A skip here keeps the test body from running, so the tests use display_ and host_
        // without checking them. The host is made once the display is up, as makeLinux takes no
        // argument that names one.
        display_ = VirtualDisplay::start(screenWidth, screenHeight, &whyNot);
        if (!display_) GTEST_SKIP() << whyNot;
        host_ = HostControl::makeLinux();
    }

    // Members are destroyed in reverse order, so declared first it outlives host_, which is torn
    // down while its display still runs.
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<HostControl> host_;
};

TEST_F(HostControlDisplayTest, MovesThePointerWhereXdotoolSeesIt) {
    ASSERT_EQ(host_->movePointer(123, 45), HostControlResult::done);
    const std::optional<std::string> location = display_->xdotool({"getmouselocation"});
    ASSERT_TRUE(location);
    // Cuts off the screen and window that xdotool prints after the coordinates. Without " screen"
    // in the output, substr keeps the whole text and the failure shows it.
    EXPECT_EQ(location->substr(0, location->find(" screen")), "x:123 y:45");
    const std::optional<ScreenPoint> pointer = host_->pointerPosition();
    ASSERT_TRUE(pointer);
    EXPECT_EQ(pointer->x, 123);
    EXPECT_EQ(pointer->y, 45);
    const std::optional<ScreenPoint> size = host_->mainScreenSize();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->x, screenWidth);
    EXPECT_EQ(size->y, screenHeight);
}

TEST_F(HostControlDisplayTest, PressesKeysWithTheirModifiers) {
    std::string whyNot;
    const auto keys = display_->watchRootEvents("keyboard", &whyNot);
    if (!keys) GTEST_SKIP() << whyNot;
    struct Case {
        std::uint32_t keysym;
        KeyModifiers modifiers;
        std::string seen;  // xev's line of the key's press
    };
    // X reports the modifiers held just before the event, so they must go down ahead of the key.
    // Shift is 0x1, Control 0x4 and Mod1 0x8: shift with command gives 0x1 + 0x4 = 0x5, so command
    // arrives as Control, and option arrives as Mod1. The six texts differ, so one case cannot
    // pass on another's events.
    const std::vector<Case> cases = {
        {keysymForKeyName("a"), {}, "state 0x0, keycode 38 (keysym 0x61, a)"},
        {keysymForKeyName("a"), {.shift = true}, "state 0x1, keycode 38 (keysym 0x41, A)"},
        {keysymForKeyName("z"), {.shift = true, .command = true}, "state 0x5, keycode 52 (keysym 0x5a, Z)"},
        {keysymForKeyName("x"), {.option = true}, "state 0x8, keycode 53 (keysym 0x78, x)"},
        // On the shifted level of its key: Shift comes by itself.
        {keysymForKeyName("!"), {}, "state 0x1, keycode 10 (keysym 0x21, exclam)"},
        {keysymForKeyName("TAB"), {}, "state 0x0, keycode 23 (keysym 0xff09, Tab)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_->pressKey(c.keysym, c.modifiers), HostControlResult::done);
        EXPECT_NE(keys->waitFor(c.seen).find(c.seen), std::string::npos) << c.seen << "\n" << keys->text();
    }
    // Every key and modifier that went down came up again.
    const std::string seen = keys->text();
    // Modifiers print events of their own and are counted too; one left down shows as a press too
    // many. The ++at steps past the last hit, so no event counts twice.
    std::size_t presses = 0, releases = 0;
    for (std::size_t at = 0; (at = seen.find("KeyPress event", at)) != std::string::npos; ++at) ++presses;
    for (std::size_t at = 0; (at = seen.find("KeyRelease event", at)) != std::string::npos; ++at) ++releases;
    EXPECT_EQ(presses, releases);
}

TEST_F(HostControlDisplayTest, AKeysymNoKeyGivesFailsAndPressesNothing) {
    std::string whyNot;
    const auto keys = display_->watchRootEvents("keyboard", &whyNot);
    if (!keys) GTEST_SKIP() << whyNot;
    EXPECT_EQ(host_->pressKey(keysymForKeyName("\xE2\x82\xAC"), {}), HostControlResult::failed);  // the euro sign
    // 0 is what keysymForKeyName gives for a name it cannot read.
    EXPECT_EQ(host_->pressKey(0, {}), HostControlResult::failed);
    // The b is a marker: events arrive in order, so once it is seen, anything the failed calls had
    // pressed would stand before it.
    ASSERT_EQ(host_->pressKey(keysymForKeyName("b"), {}), HostControlResult::done);
    const std::string seen = keys->waitFor("(keysym 0x62, b)");
    // The first key press after the probe is the b.
    EXPECT_EQ(seen.find("KeyPress event"), seen.rfind("KeyPress event", seen.find("(keysym 0x62, b)"))) << seen;
    EXPECT_EQ(seen.find("keysym 0x20ac"), std::string::npos);
}

TEST_F(HostControlDisplayTest, PressesAndReleasesMouseButtons) {
    std::string whyNot;
    const auto buttons = display_->watchRootEvents("button", &whyNot);
    if (!buttons) GTEST_SKIP() << whyNot;
    ASSERT_EQ(host_->movePointer(10, 20), HostControlResult::done);
    ASSERT_EQ(host_->pressMouseButton(MouseButton::right, true), HostControlResult::done);
    ASSERT_EQ(host_->pressMouseButton(MouseButton::right, false), HostControlResult::done);
    ASSERT_EQ(host_->pressMouseButton(MouseButton::left, true), HostControlResult::done);
    // Button 1 is the left one and is pressed last, so by the time it shows, the right button's
    // press and release are in the text as well.
    const std::string seen = buttons->waitFor("button 1");
    EXPECT_NE(seen.find("ButtonPress event"), std::string::npos) << seen;
    EXPECT_NE(seen.find("root:(10,20)"), std::string::npos) << seen;
    const std::size_t right = seen.find("button 3"), left = seen.find("button 1");
    ASSERT_NE(right, std::string::npos) << seen;
    EXPECT_LT(right, left);
    EXPECT_NE(seen.find("ButtonRelease event"), std::string::npos);
    // Held until the checks are done, then let go so that no button stays down.
    ASSERT_EQ(host_->pressMouseButton(MouseButton::left, false), HostControlResult::done);
}

TEST_F(HostControlDisplayTest, CapturesWhatIsDrawnOnTheScreen) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"xsetroot"}, &whyNot)) GTEST_SKIP() << whyNot;
    // An 8-pixel wide bitmap, left half set: the root shows 4-pixel stripes of the two colours.
    const std::string bitmap = tempPath("stripes.xbm").string();
    // XBM keeps the leftmost pixel in the lowest bit, so 0x0f sets pixels 0 to 3 of each row.
    writeText(bitmap, "#define s_width 8\n#define s_height 2\nstatic unsigned char s_bits[] = {\n   0x0f, 0x0f};\n");
    ASSERT_TRUE(LocalServers::run({"xsetroot", "-bitmap", bitmap, "-fg", "#ff8000", "-bg", "#0000ff"}));

    const std::optional<ScreenImage> shot = host_->captureScreen();
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->width, screenWidth);
    ASSERT_EQ(shot->height, screenHeight);
    // Columns on both sides of the stripe edges at 4 and 8, and the last one: 639 % 8 is 7, so it
    // has the background colour. Pixels are 0xRRGGBB with a zero top byte.
    for (int x : {0, 3, 4, 7, 8, 639}) {
        EXPECT_EQ(shot->pixels[static_cast<std::size_t>(100 * screenWidth + x)], (x % 8) < 4 ? 0xff8000u : 0x0000ffu) << x;
    }

    // A tile of it as PNG, read back by PIL.
    const std::optional<std::vector<std::uint8_t>> png = encodePNG(*shot, 2, 10, 5, 3);
    ASSERT_TRUE(png);
    // The tile begins at column 2, so its pixel 0 is in the first stripe, and its pixel 2 is
    // screen column 4, the first of the other colour.
    EXPECT_EQ(decodeWithPIL(writePNG(*png), "0:0"), "5 3 255,128,0");
    EXPECT_EQ(decodeWithPIL(writePNG(*png), "2:2"), "5 3 0,0,255");
    // 636 + 5 is 641, one column past the edge: refused, not clipped. An empty tile is refused
    // too.
    EXPECT_FALSE(encodePNG(*shot, 636, 0, 5, 1));
    EXPECT_FALSE(encodePNG(*shot, 0, 0, 0, 1));
}

TEST_F(HostControlDisplayTest, CallsFromSeveralThreadsTakeTurns) {
    // Handsets' streams call in on their own threads.
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 3; ++thread) {
        threads.emplace_back([this, thread] {
            for (int step = 0; step < 10; ++step) {
                EXPECT_EQ(host_->movePointer(thread * 100, step), HostControlResult::done);
                // Only that there is an answer can be checked, as another thread may have moved
                // the pointer since.
                EXPECT_TRUE(host_->pointerPosition());
                EXPECT_TRUE(host_->mainScreenSize());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Whichever thread moved last, it was on its own last step, so y is 9; x is 0, 100 or 200,
    // depending on the thread.
    const std::optional<ScreenPoint> last = host_->pointerPosition();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->y, 9);
    EXPECT_EQ(last->x % 100, 0);
}

TEST(HostControlTest, ADisplayThatGoesAwayMidCallLeavesTheHubRunning) {
    std::string whyNot;
    auto display = VirtualDisplay::start(1920, 1080, &whyNot);
    if (!display) GTEST_SKIP() << whyNot;
    std::unique_ptr<HostControl> host = HostControl::makeLinux();
    std::atomic<bool> gone{false};
    std::thread pictures([&] {
        // Whole-screen pictures keep a call open most of the time, so the server dies inside one.
        while (!gone) host->captureScreen();
        // gone is set after the display is reset, so this call starts with the server already
        // gone, even if the loop ended between two pictures.
        host->captureScreen();
    });
    usleep(300'000);
    display.reset();
    gone = true;
    pictures.join();
    // Getting here is part of the test: an exit inside the interrupted call would have ended the
    // whole test program.
    EXPECT_FALSE(host->captureScreen());
    EXPECT_EQ(host->movePointer(1, 1), HostControlResult::unavailable);
}

TEST(HostControlTest, WithoutADisplayEverythingIsUnavailable) {
    // The name has no display number after the colon, so there is nothing to connect to.
    ScopedEnvironment display("DISPLAY", ":");
    std::unique_ptr<HostControl> host = HostControl::makeLinux();
    EXPECT_EQ(host->movePointer(1, 1), HostControlResult::unavailable);
    EXPECT_EQ(host->pressMouseButton(MouseButton::left, true), HostControlResult::unavailable);
    // A key that does exist, so the result comes from the missing display and not from the lookup.
    EXPECT_EQ(host->pressKey(keysymForKeyName("a"), {}), HostControlResult::unavailable);
    EXPECT_FALSE(host->captureScreen());
    EXPECT_FALSE(host->pointerPosition());
    EXPECT_FALSE(host->mainScreenSize());
}

TEST(HostControlTest, NamesKeysAsTheHandsetsDo) {
    // "DELETE" is the key that erases backwards (BackSpace, 0xff08); "FORWARD DELETE" is X's
    // Delete. Other text gives its first character, so "abc" is a. Empty text, a cut-off UTF-8
    // sequence and a stray continuation byte give 0.
    const std::vector<std::pair<std::string, std::uint32_t>> cases = {
        {"RETURN", 0xff0d}, {"DELETE", 0xff08}, {"FORWARD DELETE", 0xffff}, {"PAGE UP", 0xff55}, {"PAGE DOWN", 0xff56},
        {"F16", 0xffcd},    {"UP", 0xff52},     {"a", 0x61},              {"abc", 0x61},      {".", 0x2e},
        {"\xC3\xA9", 0xe9}, {"\xE2\x82\xAC", 0x20ac}, {"", 0},            {"\xC3", 0},         {"\x80", 0},
    };
    for (const auto& [name, keysym] : cases) EXPECT_EQ(keysymForKeyName(name), keysym) << name;
}

TEST(HostControlTest, PowerActionsGoToLogind) {
    std::string whyNot;
    const auto logind = MockLogind::start(&whyNot);
    if (!logind) GTEST_SKIP() << whyNot;
    std::unique_ptr<HostControl> host = HostControl::makeLinux();
    // False is logind's interactive argument: no prompt for authorization. Logging out ends the
    // sessions of the user running the test.
    const std::vector<std::pair<PowerAction, std::string>> cases = {
        {PowerAction::restart, "Reboot False"},
        {PowerAction::shutdown, "PowerOff False"},
        {PowerAction::sleep, "Suspend False"},
        {PowerAction::logout, "TerminateUser " + std::to_string(getuid())},
    };
    for (const auto& [action, call] : cases) {
        EXPECT_EQ(host->power(action), HostControlResult::done) << call;
        EXPECT_NE(logind->calls().find(call), std::string::npos) << call << "\n" << logind->calls();
    }

    logind->stopLogind();
    // The same host that succeeded above must notice that logind is gone.
    EXPECT_EQ(host->power(PowerAction::restart), HostControlResult::unavailable);
}

TEST(HostControlTest, WithoutASystemBusPowerIsUnavailable) {
    // Nothing listens at a socket path inside the newly made directory.
    ScopedEnvironment bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + LocalServers::makeDirectory("nobus") + "/socket");
    EXPECT_EQ(HostControl::makeLinux()->power(PowerAction::shutdown), HostControlResult::unavailable);
}

TEST(HostControlTest, StartsProgramsDetachedWithTheirArgumentsAsGiven) {
    const std::string folder = LocalServers::makeDirectory("spawn");
    const std::string marker = folder + "/out";
    // The argument reaches the program as one word, shell characters and all.
    const std::string argument = "a b; touch " + folder + "/injected";
    ASSERT_EQ(HostControl::makeLinux()->spawnProgram({"/usr/bin/python3", "-c", "import sys; open(sys.argv[1], 'w').write(sys.argv[2])", marker, argument}),
              HostControlResult::done);
    std::string written;
    // spawnProgram does not wait for the program, so the file is polled for up to 100 times 50 ms,
    // 5 seconds. A missing file leaves written empty and the loop goes on.
    for (int attempt = 0; attempt < 100 && written.empty(); ++attempt) {
        usleep(50'000);
        std::ifstream file(marker);
        std::getline(file, written);
    }
    EXPECT_EQ(written, argument);
    // Would exist if a shell had split the argument at the semicolon.
    EXPECT_FALSE(std::ifstream(folder + "/injected").good());
    EXPECT_EQ(HostControl::makeLinux()->spawnProgram({"relative"}), HostControlResult::failed);
    EXPECT_EQ(HostControl::makeLinux()->spawnProgram({}), HostControlResult::failed);
}

}  // namespace
