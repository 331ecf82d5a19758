// Voice requests through the built tovrin-agent: a home with a Denon receiver and a TV (line
// devices on loopback), custom-skill requests posted with curl to the local door, and what
// reaches the devices and what is said back. Inside a network namespace of its own.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "activities/ActivityController.h"
#include "activities/ActivityFixtures.h"
#include "platform/Directories.h"
#include "platform/JSONSerialization.h"
#include "platform/Keychain.h"
#include "platform/PropertyListSerialization.h"
#include "platform/Value.h"
#include "support/AgentProcess.h"
#include "support/LocalServers.h"
#include "support/NetworkNamespace.h"
#include "support/TestFiles.h"
#include "voice/AlexaService.h"
#include "webservice/TovrinAgentAuthenticator.h"

namespace fs = std::filesystem;

namespace {

// Returns nothing because a fatal assertion needs a void function. A failed one leaves only this
// function, and the caller carries on.
void writeVoiceHomeList(const fs::path& path, const Value& root) {
    const auto data = PropertyListSerialization::dataWithPropertyList(root, PropertyListFormat::Binary);
    ASSERT_TRUE(data);
    writeFile(path, *data);
}

// A step of an activity: the device by its uuid and the command by its name, which is looked up in
// that device's code set.
Value voiceAction(const char* device, const char* command) {
    return Value(Dictionary::make({{"deviceuuid", device}, {"command", command}}));
}

// "Living Room": the TV opens "Watch TV", whose volume is the receiver's; "System Off" powers
// both down.
void installVoiceHome(const fs::path& settings, std::uint16_t tvPort, std::uint16_t receiverPort) {
    // Made first, as both lists are written here and the key file is copied here later. The ports
    // are those of the two line devices, so whatever the agent sends ends up where the tests can
    // count it.
    fs::create_directories(settings);
    const Value tv(Dictionary::make({{"uuid", "D-TV"}, {"name", "TV"}, {"brand", "Test"}, {"cat", "TV"}, {"type", 23},
                                     {"method", "lineio-crlf"}, {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(tvPort)},
                                     {"codesetuuid", "TV-CS"}}));
    // The codesetuuid must equal the uuid of an entry in the code list below. Through it "POWER
    // OFF" becomes PWSTANDBY for this device but PWOFF for the TV, so the tests can tell the two
    // apart.
    const Value receiver(Dictionary::make({{"uuid", "D-AVR"}, {"name", "Receiver"}, {"brand", "Denon"}, {"cat", "AVR Zone 1"}, {"type", 16},
                                           {"method", "lineio-crlf"}, {"address", "127.0.0.1"},
                                           {"port", static_cast<std::int64_t>(receiverPort)}, {"codesetuuid", "AVR-CS"}, {"autovolume", true}}));
    const Value watchTV(Dictionary::make({{"uuid", "A-TV"}, {"name", "Watch TV"}, {"open", "D-TV"}, {"vuuid", "D-AVR"},
                                          {"actions", Value(Array::make({voiceAction("D-TV", "POWER ON"), voiceAction("D-AVR", "POWER ON")}))}}));
    const Value systemOff(Dictionary::make({{"uuid", "A-OFF"}, {"name", "System Off"}, {"type", "off"},
                                            {"actions", Value(Array::make({voiceAction("D-TV", "POWER OFF"), voiceAction("D-AVR", "POWER OFF")}))}}));
    // The uuids and names given here come back in the discovery answer and in the spoken replies,
    // so changing one means changing the expected texts as well.
    const Value room(Dictionary::make({{"uuid", "R-LIV"}, {"name", "Living Room"}, {"devices", Value(Array::make({tv, receiver}))},
                                       {"sources", Value(Array::make({watchTV, systemOff}))}}));
    writeVoiceHomeList(settings / "Tovrin.plist",
                       Value(Dictionary::make({{"version", 74}, {"home", "H-VOICE"}, {"sync", 10}, {"rooms", Value(Array::make({room}))}})));
    const Value tvCodes(Dictionary::make({{"uuid", "TV-CS"}, {"brand", "Test"}, {"cat", "TV"}, {"type", 23}, {"method", "ip"},
                                          {"codes", Value(Dictionary::make({{"POWER ON", "PWON"}, {"POWER OFF", "PWOFF"},
                                                                            {"CHANNEL UP", "CHUP"}, {"CHANNEL DOWN", "CHDOWN"}}))}}));
    // The level takes the place of ## in "MV##", written in the format named beside it. The tests
    // pass that same 1 to ActivityController when they work out the line to expect.
    const Value receiverCodes(Dictionary::make(
        {{"uuid", "AVR-CS"}, {"brand", "Denon"}, {"cat", "AVR Zone 1"}, {"type", 16}, {"method", "ip"},
         {"codes", Value(Dictionary::make({{"POWER ON", "PWON"}, {"POWER OFF", "PWSTANDBY"}, {"MUTE ON", "MUON"}, {"MUTE OFF", "MUOFF"},
                                           {"VOLUME UP", "MVUP"}, {"VOLUME DOWN", "MVDOWN"}, {".VOLUME SET", "MV##"},
                                           {".VOLUME FORMAT", "1"}}))}}));
    writeVoiceHomeList(settings / "TovrinCodes.plist", Value(Array::make({tvCodes, receiverCodes})));
}

// Each test gets its own pair of line devices, so counts start at zero and an exact count is
// meaningful. The home directory, on the other hand, has a fixed path and is shared by the tests.
class VoiceEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        // A skip during set-up also keeps the test body from running, so a machine without curl
        // reports a skip and not a failure.
        if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    }

    // The home written for the agent, and the cloud's token, issued with this process's master
    // key, which the agent then shares.
    std::optional<std::string> issueTokenForTheAgent() {
        // Comes first because it creates the settings directory that the key file is copied into.
        installVoiceHome(settings, tv.port(), receiver.port());
        const std::optional<std::string> token = TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName(
            TovrinAgentAuthenticator::cloudUserDeviceName, AlexaService::cloudDeviceId);
        // Copied after the token is issued, so the agent gets the keys the token was made with.
        // Overwriting is needed because a file left by an earlier test in the same directory would
        // make the copy throw.
        fs::copy_file(fs::path(Directories::settingsDirectory()) / Keychain::fileName, settings / Keychain::fileName,
                      fs::copy_options::overwrite_existing);
        return token;
    }

    // The request fixture posted with curl; the reply's status and JSON body.
    std::pair<int, Dictionary> post(const std::string& fixture, const std::optional<std::string>& authToken) {
        // curl is told to write a line break and the status code after the body, so one captured
        // output carries both. The binary option sends the fixture byte for byte, without dropping
        // its line breaks.
        std::vector<std::string> command = {"curl", "-s", "-w", "\n%{http_code}", "-X", "POST", "-H", "Content-Type: application/json",
                                            "--data-binary", "@" + LocalServers::testsDirectory() + "/fixtures/voice/" + fixture};
        // Without a token the header is left out altogether, not sent empty.
        if (authToken) command.insert(command.end(), {"-H", std::string(AlexaService::authTokenHeader) + ": " + *authToken});
        command.push_back("http://127.0.0.1:" + std::to_string(port) + "/api/v1/alexa");
        std::string output;
        LocalServers::run(command, &output);
        // Searches from the end, since the body may contain line breaks of its own. An output of
        // {"version":"1.0"}, a line break and 200 gives that body and the status 200.
        const std::size_t split = output.rfind('\n');
        const std::string body = split == std::string::npos ? std::string() : output.substr(0, split);
        // No line break means curl printed nothing usable, which is reported as status 0 so that a
        // comparison with 200 fails.
        const int status = split == std::string::npos ? 0 : std::atoi(output.c_str() + split + 1);
        // A body that is not a JSON object becomes an empty dictionary, so the test fails at its
        // own comparison and shows what was missing.
        return {status, JSONSerialization::JSONObjectWithData(Bytes(body.begin(), body.end())).asDictionary().value_or(Dictionary::make())};
    }
    static std::string speech(const Dictionary& body) {
        return body.objectForKey("response").objectForKey("outputSpeech").objectForKey("text").asString().value_or("(no speech)");
    }
    // Only a bound for a stuck agent: a loaded machine runs the sanitized agent slowly.
    static bool waitFor(const std::function<bool()>& done) {
        // Uses the steady clock, so a change of the system time neither shortens nor stretches the
        // wait. The condition is tried before the deadline, so one that already holds returns
        // without sleeping.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    LineDevice tv;
    LineDevice receiver;
    // TOVRIN_HOME must be set in the environment. The settings path is built from this member and
    // so has to be declared after it.
    fs::path home = fs::path(std::getenv("TOVRIN_HOME")) / "voice-end-to-end";
    fs::path settings = home / "data" / "Tovrin Agent";
    std::uint16_t port = OwnNetworkPorts::web;
};

TEST_F(VoiceEndToEnd, SpokenRequestsReachTheReceiverAndTheTVAndAreAnsweredInTheSkillsFormat) {
    // The agent's port is a fixed number, so the test needs a network where nothing else can hold
    // it.
    RUN_INSIDE_OWN_NETWORK();
    const std::optional<std::string> token = issueTokenForTheAgent();
    ASSERT_TRUE(token);
    AgentProcess agent(home.string(), {{"TOVRIN_WEB_PORT", std::to_string(port)}});
    ASSERT_TRUE(agent.started());
    // Waits for the agent to say that it is running; a request sent earlier could find no one
    // listening.
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << agent.standardError();

    // Without the token: the account-link answer, and nothing reaches a device.
    const auto [refusedStatus, refused] = post("start_activity.json", std::nullopt);
    // A refusal is still a 200, because the skill reads the answer from the body. The card type is
    // what tells it from success.
    EXPECT_EQ(refusedStatus, 200);
    EXPECT_EQ(refused.objectForKey("response").objectForKey("card").objectForKey("type"), Value("LinkAccount"));
    // That nothing arrives cannot be waited for, so a line sent by mistake is given a short fixed
    // time to show up. One arriving later would still upset the exact count after the accepted
    // request.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tv.count("PWON"), 0u);

    // The same request as the refused one, so the token is the only difference. The activity is
    // stored as "Watch TV" but spoken of as "TV".
    const auto [startStatus, started] = post("start_activity.json", token);
    EXPECT_EQ(startStatus, 200);
    EXPECT_EQ(speech(started), "Veltis Control is starting TV, in the room Living Room");
    EXPECT_EQ(started.objectForKey("response").objectForKey("card").objectForKey("title"), Value("Starting activity"));
    EXPECT_EQ(started.objectForKey("version"), Value("1.0"));
    // The reply does not promise that the devices have their lines already, so these are waited
    // for. One PWON each matches the two steps of the activity.
    EXPECT_TRUE(waitFor([&] { return tv.count("PWON") == 1 && receiver.count("PWON") == 1; }))
        << testing::PrintToString(tv.lines()) << testing::PrintToString(receiver.lines());

    // A spoken 30 is the receiver's "30", 50 dB below its top of -80 to 16.5 counted from -80.
    const std::string volume = "MV" + ActivityController::deviceNativeFormatString(ActivityController::htonVolume(-50, 1), 1);
    EXPECT_EQ(speech(post("set_volume.json", token).second), "Veltis Control set the volume to 30, in the room \"Living Room\"");
    EXPECT_TRUE(waitFor([&] { return receiver.count(volume) == 1; })) << volume << testing::PrintToString(receiver.lines());

    EXPECT_EQ(speech(post("mute.json", token).second), "Veltis Control muted, in the room \"Living Room\"");
    EXPECT_TRUE(waitFor([&] { return receiver.count("MUON") == 1; })) << testing::PrintToString(receiver.lines());

    EXPECT_EQ(speech(post("channel_adjust.json", token).second), "Veltis Control changed the channel up, in the room Living Room");
    // One request turns into three CHUP lines, though the reply only says "up".
    EXPECT_TRUE(waitFor([&] { return tv.count("CHUP") == 3; })) << testing::PrintToString(tv.lines());

    EXPECT_EQ(speech(post("power_off.json", token).second), "Veltis Control executed the power off activity in \"Living Room\"");
    // Both lines come from the single "System Off" activity, each in the wording of its own code
    // set.
    EXPECT_TRUE(waitFor([&] { return tv.count("PWOFF") == 1 && receiver.count("PWSTANDBY") == 1; }))
        << testing::PrintToString(tv.lines()) << testing::PrintToString(receiver.lines());

    // Neither the token nor a whole request reaches the agent's output.
    agent.signal(SIGTERM);
    // The output is searched only after the agent has ended, so lines written during shutdown are
    // covered too.
    ASSERT_TRUE(agent.waitForExit(std::chrono::seconds(30)));
    EXPECT_EQ(agent.standardError().find(*token), std::string::npos);
    EXPECT_EQ(agent.standardError().find("amzn1.echo-api"), std::string::npos);
}

// Follows the other request format, where the reply is recognised by the name in its header and no
// speech is checked.
TEST_F(VoiceEndToEnd, SmartHomeDiscoveryThenControlReachTheDevices) {
    RUN_INSIDE_OWN_NETWORK();
    const std::optional<std::string> token = issueTokenForTheAgent();
    ASSERT_TRUE(token);
    AgentProcess agent(home.string(), {{"TOVRIN_WEB_PORT", std::to_string(port)}});
    ASSERT_TRUE(agent.started());
    ASSERT_NE(agent.firstLine(std::chrono::seconds(30)).find("running"), std::string::npos) << agent.standardError();

    const auto [status, discovered] = post("smart_home_discover.json", token);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(discovered.objectForKey("header").objectForKey("name"), Value("DiscoverAppliancesResponse"));
    std::vector<std::string> names;
    // A missing list is treated as empty, so the comparison below fails and prints what was found.
    for (const Value& appliance : discovered.objectForKey("payload").objectForKey("discoveredAppliances").asArray().value_or(Array::make()))
        names.push_back(appliance.objectForKey("applianceId").asString().value_or("") + "=" + appliance.objectForKey("friendlyName").asString().value_or(""));
    // The order counts: the room, then the activity, then the devices. "System Off" is not
    // offered. The activity appears as "TV" and the device called TV as "Living Room TV", so the
    // two names stay distinct.
    EXPECT_EQ(names, (std::vector<std::string>{"R-LIV=Living Room", "A-TV=TV", "D-TV=Living Room TV", "D-AVR=Receiver"}));

    EXPECT_EQ(post("smart_home_turn_on.json", token).second.objectForKey("header").objectForKey("name"), Value("TurnOnConfirmation"));
    EXPECT_TRUE(waitFor([&] { return tv.count("PWON") == 1; })) << testing::PrintToString(tv.lines());

    // 50 % of -80 to 16.5 dB is -31.75, cut to -31.
    const std::string volume = "MV" + ActivityController::deviceNativeFormatString(ActivityController::htonVolume(-31, 1), 1);
    EXPECT_EQ(post("smart_home_set_percentage.json", token).second.objectForKey("header").objectForKey("name"),
              Value("SetPercentageConfirmation"));
    // A percentage covers the whole range of 96.5 dB: half is 48.25, and -80 + 48.25 = -31.75. The
    // spoken volume in the other test instead counts single decibels up from -80.
    EXPECT_TRUE(waitFor([&] { return receiver.count(volume) == 1; })) << volume << testing::PrintToString(receiver.lines());

    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.waitForExit(std::chrono::seconds(30)));
    EXPECT_EQ(agent.standardError().find(*token), std::string::npos);
}

}  // namespace
