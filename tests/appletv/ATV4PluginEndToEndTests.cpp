// The Apple TV plug-in end to end, behind the application's command controller, against an Apple
// TV written with npm fast-srp-hap, tweetnacl and protobufjs over the hub's .proto files
// (tests/node/fake-apple-tv.js): pair-setup with the PIN the delegate is asked for, pair-verify,
// the sealed session with its registration, a button press, a swipe and text on the wire, and a
// now-playing update that reaches the delegate as feedback.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "appletv/ATV4Plugin.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/PairingPINRequests.h"
#include "platform/KeyedArchiver.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/TLSFixtures.h"
#include "support/URLConnectionTestSupport.h"

namespace {

// Drives the plug-in over the loopback address against a Node child process and judges each run
// from three places: the lines the child prints, the captured log and what the delegate recorded.
// The fixture starts the child first, because the port is only known from its output, then
// installs the code set and hub configuration, then the plug-in maker and delegate, and only then
// asks for the controller. A test's first command sets off the connection and the pairing; the
// test answers the PIN prompt and waits for the child's lines. This identifier ties together the
// child's arguments, the device record, the saved state and the stored secret key.
constexpr const char* kEndToEndPersistent = "E2E0A7V4-0000-4000-8000-0000000E2E00";

// Answers the PIN prompt on request and keeps what the controller reports.
class ATV4EndToEndDelegate : public CommandControllerDelegate {
public:
    bool commandControllerWillSendCommand(CommandController&, const MutableDictionary&) override { return true; }
    void commandControllerDidHandleCommand(CommandController&, const MutableDictionary&, bool) override {}
    bool commandControllerReceived(CommandController&, const Value& received, const Value& commandName, const Value&, const Value&) override {
        // Feedback arrives as a keyed archive in a data value. Anything that is not data, or does
        // not unarchive into a dictionary, is passed over, so feedbacks holds dictionaries only; a
        // missing command name becomes an empty string.
        if (const std::shared_ptr<const Bytes> data = received.asData()) {
            const Value feedback = KeyedUnarchiver::unarchiveObjectWithData(*data);
            if (feedback.asDictionary()) feedbacks.push_back({commandName.asString().value_or(""), feedback});
        }
        return true;
    }
    void commandControllerConnectionTimedOutToAddress(CommandController&, const std::string&) override {}
    void commandControllerLastCommandFailedWithError(CommandController&, const Value&, std::uint64_t) override {}
    // Only records the prompt. The PIN is given later from the test body by pairWith, so a test
    // decides when and with which digits the prompt is answered.
    bool commandControllerRequestUserInputWithReason(CommandController&, const std::string& reason, const Value&) override {
        prompts.push_back(reason);
        return true;
    }

    std::vector<std::string> prompts;
    std::vector<std::pair<std::string, Value>> feedbacks;
};

class ATV4PluginEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        // A machine without Node skips the tests instead of failing them. GoogleTest still runs
        // TearDown after a skip here, so TearDown must not touch device or controller, which are
        // null at this point.
        if (!LocalServers::havePrograms({"node"}, &whyNot)) GTEST_SKIP() << whyNot;
        const std::string nodeDirectory = LocalServers::testsDirectory() + "/node";
        if (!std::filesystem::exists(nodeDirectory + "/node_modules/fast-srp-hap")) GTEST_SKIP() << "npm fast-srp-hap is not installed (tests/node/install)";
        const std::string protoDirectory = LocalServers::testsDirectory() + "/../Source/appletv/messages";
        // The last argument is the PIN the child accepts, so pairWith("1234") is the right answer
        // in these tests and "9999" a wrong one.
        device = ChildProcess::start({"node", nodeDirectory + "/fake-apple-tv.js", protoDirectory, kEndToEndPersistent, "1234"}, &whyNot);
        ASSERT_TRUE(device) << whyNot;
        ASSERT_TRUE(device->waitForOutput("LISTENING ", 30)) << device->output();
        const std::string output = device->output();
        // The 10 is the length of "LISTENING " with its space, which puts at on the first digit:
        // for "LISTENING 50123" at the start of the output, at is 10 and the port is read up to
        // the line end as 50123.
        const std::size_t at = output.find("LISTENING ") + 10;
        const int port = std::stoi(output.substr(at, output.find('\n', at) - at));

        // The code set the device record names by codesetuuid. Each command name the tests send is
        // a key here, so a new test command needs its own entry.
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
            {{"uuid", kCodeSetAppleTVMediaRemote}, {"brand", "Apple"}, {"cat", "Apple TV"}, {"type", 23}, {"method", "plugin"},
             {"codes", Dictionary::make({{"MENU", "menu"}, {"CURSOR UP", "up"}, {".KEY STRING", "text"}, {".GESTURE TOUCH DOWN SET", "touch"},
                                         {".GESTURE TOUCH MOVE SET", "touch"}, {".GESTURE TOUCH UP SET", "touch"}})}}))}))));
        record = Dictionary::make({{"uuid", "ATV-E2E"}, {"name", "Den Apple TV"}, {"codesetuuid", kCodeSetAppleTVMediaRemote}, {"method", "plugin"},
                                   {"address", "127.0.0.1"}, {"port", port}, {"persistent", kEndToEndPersistent}});
        // The atv4 state starts empty, so no earlier pairing is found and the first command has to
        // go through the PIN.
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({record})}})}),
                                {{"state", MutableDictionary::make({{"atv4", MutableDictionary::make()}})}});
        // Storing an empty key clears what an earlier run may have left; storedClientLTSK then
        // reports no key, which the failure tests rely on.
        ATV4Plugin::storeClientLTSK(kEndToEndPersistent, {});
        ATV4Plugin::installIntoLowerLayers();
        CommandController::setSharedDelegate(&delegate);
        controller = TovrinApplication::shared().controllerForDevice(Value(record));
        ASSERT_NE(controller, nullptr);
    }

    void TearDown() override {
        // Controllers are closed while the shared delegate is still set; the delegate is a member
        // of this fixture, so the global pointer to it has to be cleared before the fixture goes
        // away.
        TovrinApplication::shared().closeAllControllers();
        CommandController::setSharedDelegate(nullptr);
        TovrinApplication::installATV4PluginMaker(nullptr);
        ATV4Plugin::storeClientLTSK(kEndToEndPersistent, {});
    }

    // Searches everything the child has printed since it started, not just what is new. A line
    // already seen earlier in the test satisfies the wait at once, so wait for text that belongs
    // to the step being checked.
    bool deviceSaid(const std::string& line, double seconds = 60) {
        return waitFor([&] { return device->output().find(line) != std::string::npos; }, seconds);
    }

    // Pairs with the PIN the television shows when asked.
    void pairWith(const std::string& pin) {
        // A fatal assertion in this helper leaves only the helper; the test body goes on and fails
        // at its next wait.
        ASSERT_TRUE(waitFor([&] { return !delegate.prompts.empty(); }, 60)) << device->output() << log.text();
        EXPECT_EQ(delegate.prompts.back(), "To add Apple TV control, enter the 4-digit passcode shown on the television screen.");
        // Cleared before the PIN is handed over, so a prompt found by the next pairWith is a new
        // one. Clearing afterwards could drop a prompt raised in answer to this PIN.
        delegate.prompts.clear();
        controller->pluginContinuePairWithUserInput(pin);
    }

    // Members are destroyed in reverse order: the controller reference goes before the delegate,
    // and the log capture goes last.
    LogCapture log;
    ATV4EndToEndDelegate delegate;
    std::unique_ptr<ChildProcess> device;
    Dictionary record = Dictionary::make();
    std::shared_ptr<CommandController> controller;
};

}  // namespace

TEST_F(ATV4PluginEndToEndTest, PairVerifyPressAndNowPlaying) {
    controller->sendCommand("CURSOR UP", record, std::nullopt);
    pairWith("1234");
    ASSERT_TRUE(deviceSaid("PAIRED ")) << device->output() << log.text();
    ASSERT_TRUE(deviceSaid("VERIFIED")) << device->output() << log.text();
    ASSERT_TRUE(deviceSaid("RECEIVED RegisterVoiceInputDevice")) << device->output();
    // Waits for the release, which follows the press, so the copy of the output taken next should
    // hold both lines.
    ASSERT_TRUE(deviceSaid("RECEIVED SendHIDEvent page=12 usage=0x42 down=0")) << device->output() << log.text();
    const std::string output = device->output();
    // This also proves that the press was seen: without it find returns npos, the largest value,
    // and the comparison fails.
    EXPECT_LT(output.find("RECEIVED SendHIDEvent page=12 usage=0x42 down=1"), output.find("RECEIVED SendHIDEvent page=12 usage=0x42 down=0"));

    // The pairing is kept, its secret key in the secret store only.
    const Value state = TovrinConfiguration::shared().atv4StateForPersistentUUID(kEndToEndPersistent);
    EXPECT_EQ(state.objectForKey("spid").asString(), std::string("FA:KE:AT:V4:00:01"));
    EXPECT_FALSE(state.objectForKey("cltk"));
    EXPECT_TRUE(ATV4Plugin::storedClientLTSK(kEndToEndPersistent));

    // A swipe: touch down, move and up on the registered HID device.
    const std::pair<const char*, const char*> swipe[] = {{".GESTURE TOUCH DOWN SET", "100"}, {".GESTURE TOUCH MOVE SET", "300"}, {".GESTURE TOUCH UP SET", "500"}};
    // The three commands go out back to back without waiting in between, so the order of the
    // phases on the wire is under test too. x is 100, 300, 500 and the expected phase is 1, 2, 4;
    // y stays 200.
    for (const auto& [name, x] : swipe) controller->sendCommand(name, record, Dictionary::make({{"param", x}, {"param2", "200"}, {"param3", 0}}));
    ASSERT_TRUE(deviceSaid("RECEIVED SendVirtualTouchEvent device=1 x=500 y=200 phase=4")) << device->output() << log.text();
    const std::string touches = device->output();
    const std::size_t began = touches.find("RECEIVED SendVirtualTouchEvent device=1 x=100 y=200 phase=1");
    const std::size_t moved = touches.find("RECEIVED SendVirtualTouchEvent device=1 x=300 y=200 phase=2");
    ASSERT_NE(began, std::string::npos) << touches;
    ASSERT_NE(moved, std::string::npos) << touches;
    EXPECT_LT(began, moved);
    EXPECT_LT(moved, touches.find("phase=4"));

    controller->sendCommand(".KEY STRING", record, Dictionary::make({{"param", "jazz"}}));
    EXPECT_TRUE(deviceSaid("RECEIVED TextInput text=jazz")) << device->output() << log.text();
    // The plug-in's lines never carry typed text (the controller's own debug line of a command's
    // parameters is its caller's to redact).
    std::istringstream lines(log.text());
    // Checks line by line so that only lines carrying the plug-in's own "atv4: " tag are held to
    // the rule.
    for (std::string line; std::getline(lines, line);) {
        if (line.find("atv4: ") != std::string::npos) { EXPECT_EQ(line.find("jazz"), std::string::npos) << line; }
    }
    EXPECT_FALSE(log.containsWord("1234")) << "the PIN reached the log";

    ASSERT_TRUE(device->writeToStdin("nowplaying Blue Train\n"));
    ASSERT_TRUE(waitFor(
        [&] {
            // Looks for the title rather than for the first feedback, since other dictionaries may
            // have been recorded before it.
            for (const auto& [name, feedback] : delegate.feedbacks) {
                if (feedback.objectForKey("trackName").asString() == std::optional<std::string>("Blue Train")) return true;
            }
            return false;
        },
        60))
        << device->output() << log.text();
    for (const auto& [name, feedback] : delegate.feedbacks) {
        // Feedback without a title is not about this track. The wait above guarantees that at
        // least one entry gets past this line.
        if (!feedback.objectForKey("trackName")) continue;
        EXPECT_EQ(feedback.objectForKey("mediaPlayState").asInteger(), 1);
        EXPECT_EQ(feedback.objectForKey("totalTime").asDouble(), 300.0);
        EXPECT_EQ(feedback.objectForKey("artist").asString(), std::string("Fake Artist"));
    }
}

TEST_F(ATV4PluginEndToEndTest, AWrongPinIsAskedAgainAndThePressWaitsForThePairing) {
    controller->sendCommand("MENU", record, std::nullopt);
    pairWith("9999");
    ASSERT_TRUE(deviceSaid("WRONG PIN")) << device->output() << log.text();
    // The child prints its refusal on its own side; the hub's handling of that reply shows up in
    // the log separately, so it needs its own wait before the stored state is checked.
    ASSERT_TRUE(waitFor([&] { return log.contains("P M4, error: 2 (setup code or signature verification failed)"); }, 10)) << log.text();
    EXPECT_FALSE(TovrinConfiguration::shared().atv4StateForPersistentUUID(kEndToEndPersistent).objectForKey("spid"));
    EXPECT_FALSE(ATV4Plugin::storedClientLTSK(kEndToEndPersistent));

    // Asked again on the same connection; the press goes out once the PIN is right.
    pairWith("1234");
    ASSERT_TRUE(deviceSaid("PAIRED ")) << device->output() << log.text();
    EXPECT_TRUE(deviceSaid("RECEIVED SendHIDEvent page=1 usage=0x86 down=0")) << device->output() << log.text();
    const std::string output = device->output();
    // Both PINs were tried on one connection, so the child must not have seen it close between
    // them.
    EXPECT_EQ(output.find("DISCONNECTED"), std::string::npos) << output;
    EXPECT_FALSE(log.contains("plugin pair error")) << log.text();
}

TEST_F(ATV4PluginEndToEndTest, PINsRunOutAndTheConnectionCloses) {
    controller->sendCommand("MENU", record, std::nullopt);
    // Each round waits for a fresh prompt, so the loop also proves that the PIN is asked for
    // exactly as often as the limit allows before the connection is given up.
    for (int attempt = 0; attempt < PairingPINRequests::maximumAttempts; ++attempt) pairWith("9999");
    ASSERT_TRUE(deviceSaid("DISCONNECTED")) << device->output() << log.text();
    EXPECT_TRUE(log.contains("plugin pair error")) << log.text();
    EXPECT_FALSE(TovrinConfiguration::shared().atv4StateForPersistentUUID(kEndToEndPersistent).objectForKey("spid"));
    EXPECT_FALSE(ATV4Plugin::storedClientLTSK(kEndToEndPersistent));
    // The waiting MENU press must not have gone out without a pairing. This has to be checked
    // before the next command, because the output keeps growing and that command does produce
    // RECEIVED lines.
    EXPECT_EQ(device->output().find("RECEIVED"), std::string::npos);

    // The next command starts over and asks for the PIN again.
    controller->sendCommand("MENU", record, std::nullopt);
    // The same child still runs and nothing was saved, so the PIN is needed again, and the count
    // of wrong answers from the closed connection no longer stands in the way.
    pairWith("1234");
    ASSERT_TRUE(deviceSaid("PAIRED ")) << device->output() << log.text();
    EXPECT_TRUE(deviceSaid("RECEIVED SendHIDEvent page=1 usage=0x86 down=0")) << device->output() << log.text();
}
