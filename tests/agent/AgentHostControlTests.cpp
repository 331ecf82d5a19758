// Host control as the running agent takes it: which ways in reach the computer, which do not.
#include <gtest/gtest.h>

#include "agent/AgentAppDelegate.h"
#include "agent/VeltisHub.h"
#include "config/HubServicesSwitch.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinEventTypes.h"
#include "net/TovrinNetwork.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/HostControlPeers.h"
#include "support/NetworkNamespace.h"
#include "support/TestFiles.h"
#include "sync/TovrinSync.h"
#include "sync/TovrinSyncService.h"
#include "tests/agent/RecordingHubServices.h"
#include "tests/agent/RecordingUserInterface.h"

namespace {

// Runs a real hub and application delegate against a virtual display and judges commands by where
// the pointer ends up. Outside the inner run SetUp builds nothing and the pointers stay null, so a
// test body has to begin with RUN_INSIDE_OWN_NETWORK before it uses them.
class AgentHostControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NetworkNamespace::isInnerRun()) return;
        std::string whyNot;
        // The pointer starts in the middle of the 1000 x 800 screen, so "x:500 y:400" is what the
        // tests read as "not moved".
        display = VirtualDisplay::start(1000, 800, &whyNot);
        if (!display) GTEST_SKIP() << whyNot;
        // The delegate is given a reference to the hub, so the hub is made first and TearDown
        // destroys it last.
        hub = std::make_unique<VeltisHub>(std::make_unique<RecordingHubServices>(calls));
        delegate = std::make_unique<AgentAppDelegate>(ui, *hub);
        delegate->applicationDidFinishLaunching();
    }
    void TearDown() override {
        delegate.reset();
        hub.reset();
        // The switch and the defaults are shared by the whole process. Clearing the handlers and
        // the key keeps this test's hub and its "extcontrol" setting out of the next test.
        HubServicesSwitch::shared().setServiceHandlers(nullptr, nullptr);
        UserDefaults::standardUserDefaults().removeObjectForKey("extcontrol");
    }

    // xdotool prints the position followed by the screen and window; the text is cut before "
    // screen". If the call fails the result is empty, which equals none of the expected positions.
    std::string pointer() const {
        const std::string location = display->xdotool({"getmouselocation"}).value_or("");
        return location.substr(0, location.find(" screen"));
    }
    // Posts the command in the form remote access delivers it. The tests read the pointer directly
    // afterwards, so they rely on the command having run when the post returns.
    static void postRemoteAccessCommand(const std::string& param) {
        NotificationCenter::defaultCenter().postNotificationName(
            "RemoteAccessServiceAgentCommandNotification", Value(),
            Dictionary::make({{"command", Value(".MOUSE SET")}, {"params", Dictionary::make({{"param", Value(param)}})}}));
    }

    // Declared first and therefore destroyed last, after the hub and the delegate that may still
    // use the screen.
    std::unique_ptr<VirtualDisplay> display;
    RecordingUserInterface ui;
    std::vector<std::string> calls;
    std::unique_ptr<VeltisHub> hub;
    std::unique_ptr<AgentAppDelegate> delegate;
};

TEST_F(AgentHostControlTest, RemoteAccessCommandsMoveThePointerOnlyWhileExternalControlIsOn) {
    RUN_INSIDE_OWN_NETWORK();
    postRemoteAccessCommand("0;0");
    EXPECT_EQ(pointer(), "x:500 y:400");  // "extcontrol" is off by default
    // The same command is sent again with nothing restarted, so the setting has to be read when a
    // command arrives, not once at launch.
    UserDefaults::standardUserDefaults().setBool(true, "extcontrol");
    postRemoteAccessCommand("0;0");
    EXPECT_EQ(pointer(), "x:0 y:0");
}

// X11, XTest and the rest of host control come with its module, which the first command that runs
// opens: a hub that no handset drives, or whose commands are refused, maps none of them.
TEST_F(AgentHostControlTest, TheHostControlLibrariesAreMappedOnlyOnceACommandRuns) {
    RUN_INSIDE_OWN_NETWORK();
    // Reads the map anew at each call. The leading slash ties the match to the start of a file
    // name, and a version suffix after ".so" still matches.
    const auto mapped = [](const std::string& library) { return readText("/proc/self/maps").find(library) != std::string::npos; };
    // Mappings belong to the whole process, so this holds just as long as nothing run earlier in
    // it has opened the module.
    EXPECT_FALSE(mapped("/tovrin-hostcontrol.so"));
    EXPECT_FALSE(mapped("/libXtst.so"));
    EXPECT_FALSE(mapped("/libpng16.so"));
    postRemoteAccessCommand("0;0");  // refused: "extcontrol" is off
    EXPECT_FALSE(mapped("/tovrin-hostcontrol.so"));

    UserDefaults::standardUserDefaults().setBool(true, "extcontrol");
    postRemoteAccessCommand("0;0");
    // Shows that the command really ran before the mappings are taken as its effect.
    EXPECT_EQ(pointer(), "x:0 y:0");
    EXPECT_TRUE(mapped("/tovrin-hostcontrol.so"));
    EXPECT_TRUE(mapped("/libXtst.so"));
    EXPECT_TRUE(mapped("/libpng16.so"));
}

TEST_F(AgentHostControlTest, SyncStreamCommandsAddressedHereRun) {
    RUN_INSIDE_OWN_NETWORK();
    const std::optional<std::string> address = TovrinNetwork::getIPAddress();
    if (!address) GTEST_SKIP() << "no address of this computer";
    UserDefaults::standardUserDefaults().setBool(true, "extcontrol");
    // The event must carry this computer's own address to count as addressed here. The parameter
    // is a share of the screen, not pixels: "1;1" is the last pixel, 1000 - 1 and 800 - 1.
    const Dictionary params = Dictionary::make({{"ip_address", Value(*address)}, {"command", Value(".MOUSE SET")},
                                                {"params", Dictionary::make({{"param", Value("1;1")}})}});
    TovrinSyncService::shared().receivedEventDict(
        Dictionary::make({{"type", Value(TovrinSyncEventTypes::eventAgentCommand)}, {"params", params}}), nullptr, nullptr);
    EXPECT_EQ(pointer(), "x:999 y:799");
}

TEST_F(AgentHostControlTest, DatagramCommandsNeverRun) {
    RUN_INSIDE_OWN_NETWORK();
    // External control is on and the message names this hub's own home, so neither can be the
    // reason the command is refused.
    UserDefaults::standardUserDefaults().setBool(true, "extcontrol");
    TovrinSync& sync = TovrinApplication::shared().tovrinSync();
    const std::string home = TovrinConfiguration::shared().tovrinData().stringForKey("home").value_or("");
    const auto message = [&](const std::string& command) {
        return Dictionary::make({{"version", Value(5)}, {"command", Value(command)}, {"home", Value(home)}, {"sender", Value("handset-1")},
                                 {"acmd", Value(".MOUSE SET")}, {"param", Value("0;0")}});
    };
    // The sender is listed first, as any announce lists it.
    const std::optional<Bytes> announce = TovrinSync::encodeDatagram(message("announce"));
    const std::optional<Bytes> command = TovrinSync::encodeDatagram(message("command"));
    ASSERT_TRUE(announce && command);
    // The announce goes first and from the same address, so the command comes from a sender
    // already listed. Had it run, "0;0" would have put the pointer in the corner.
    sync.rsReceiveDatagram(*announce, "127.0.0.2");
    sync.rsReceiveDatagram(*command, "127.0.0.2");
    EXPECT_EQ(pointer(), "x:500 y:400");
}

}  // namespace
