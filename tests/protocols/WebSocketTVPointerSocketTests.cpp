// A WebSocket TV's pointer socket against a TV written for the tests (node and ws): its button
// messages go out on the second socket whose path the TV gives, the path is asked for once per
// connection, and a pointer socket the TV closes is asked for and opened again.
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/ConfigurationFixtures.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/LocalServers.h"
#include "support/TLSFixtures.h"

namespace {

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
    return found;
}

// The test TV (node and ws) and a controller for it whose replies reach a parser.
class PointerSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        if (!LocalServers::havePrograms({"node"}, &whyNot)) GTEST_SKIP() << whyNot;
        const std::string tests = LocalServers::testsDirectory();
        if (access((tests + "/node/node_modules/ws/package.json").c_str(), R_OK) != 0) GTEST_SKIP() << "the ws package is not installed";
        tv = ChildProcess::start({"node", tests + "/node/fake-websocket-tv.js"}, &whyNot);
        ASSERT_TRUE(tv && tv->waitForOutput("LISTENING ", 30)) << whyNot;
        const std::string listening = tv->output();
        const std::int64_t port = std::stoll(listening.substr(listening.find("LISTENING ") + 10));

        const char* codeSet = kCodeSetLGWebOS;
        const Dictionary codes = Dictionary::make(
            {{".AUTH 2 STATUS", R"({"type":"request","id":"pointer","uri":"ssap://com.webos.service.networkinput/getPointerInputSocket"})"},
             {"CURSOR UP", "type:button\nname:UP\n\n"},
             {"CURSOR DOWN", "type:button\nname:DOWN\n\n"}});
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
            {{"uuid", codeSet}, {"brand", "LG"}, {"cat", "TV"}, {"type", 23}, {"method", "websocket"}, {"codes", Value(codes)},
             {"codeSetMetadata", Value(Dictionary::make())}}))}))));
        device = Dictionary::make({{"uuid", "WS-TV-2"}, {"type", 23}, {"method", "websocket"}, {"brand", "LG"},
                                   {"codesetuuid", codeSet}, {"address", "127.0.0.1"}, {"port", port}});
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({device.mutableCopy()})}})}));
        auto activity = std::make_shared<FakeFeedbackActivityState>();
        activity->setDevice(Value(device));
        activity->setDevices(Array::make({Value(device)}));
        parser = CommandParser::commandParserWithDelegate(&delegate, activity, feedbackRoutingTable());
        // The TV's replies reach the parser, as the activity controllers hand them over.
        controller = CommandController::initWithDevice(device, parser.get());
    }
    void TearDown() override {
        if (controller) controller->detach();
        if (parser) parser->detach();
    }
    bool heard(const std::string& line) const {
        return RunLoop::current()->runUntil([&] { return tv->output().find(line) != std::string::npos; }, 20);
    }

    std::unique_ptr<ChildProcess> tv;
    Dictionary device = Dictionary::make();
    RecordingParserDelegate delegate;
    std::shared_ptr<CommandParser> parser;
    std::shared_ptr<CommandController> controller;
};

}  // namespace

TEST_F(PointerSocketTest, ButtonsGoOutOnThePointerSocketTheTVNames) {
    RunLoop& loop = *RunLoop::current();
    const std::string askedForPath = "getPointerInputSocket";

    // The first button opens the TV's connection, which asks for the path; the button waits for it.
    controller->sendCommand("CURSOR UP", device, std::nullopt);
    ASSERT_TRUE(heard(R"(MESSAGE /resources/p1/netinput.pointer.sock "type:button\nname:UP\n\n")")) << tv->output();
    EXPECT_EQ(controller->webSocketsChildURL(), "/resources/p1/netinput.pointer.sock");
    controller->sendCommand("CURSOR DOWN", device, std::nullopt);
    ASSERT_TRUE(heard(R"(MESSAGE /resources/p1/netinput.pointer.sock "type:button\nname:DOWN\n\n")")) << tv->output();
    EXPECT_EQ(count(tv->output(), "OPEN /resources/"), 1u);
    EXPECT_EQ(count(tv->output(), askedForPath), 1u) << tv->output();
    // Button messages never go over the main socket.
    EXPECT_EQ(count(tv->output(), "MESSAGE / \"type:button"), 0u);

    // The TV ends the pointer socket: its path is spent, the next button asks for a new one.
    ASSERT_TRUE(tv->writeToStdin("close-pointers\n"));
    ASSERT_TRUE(loop.runUntil([&] { return !controller->webSocketsChildURL() && !controller->childController(); }, 20)) << tv->output();
    controller->sendCommand("CURSOR UP", device, std::nullopt);
    ASSERT_TRUE(heard(R"(MESSAGE /resources/p2/netinput.pointer.sock "type:button\nname:UP\n\n")")) << tv->output();
    EXPECT_EQ(count(tv->output(), askedForPath), 2u) << tv->output();
    EXPECT_EQ(count(tv->output(), "OPEN /\n"), 1u);  // one main connection throughout

    controller->detach();
    EXPECT_FALSE(controller->childController());
}

// A TV slow to give the path: the presses meanwhile are held up to the cap, the ones past it are
// refused at once and reported not sent, and the held ones go out in order once the path comes.
TEST_F(PointerSocketTest, PressesHeldForTheTVsPathAreBounded) {
    ASSERT_TRUE(tv->writeToStdin("hold-paths\n"));
    ASSERT_TRUE(heard("DONE hold-paths"));
    const std::size_t presses = CommandController::maximumHeldPointerCommands + 3;
    std::vector<bool> refused;
    for (std::size_t press = 0; press < presses; ++press) {
        refused.push_back(controller->sendCommand(press % 2 ? "CURSOR DOWN" : "CURSOR UP", device, std::nullopt).error.has_value());
    }
    std::vector<bool> expected(presses, false);
    std::fill(expected.begin() + CommandController::maximumHeldPointerCommands, expected.end(), true);
    EXPECT_EQ(refused, expected);
    const auto notSent = [&] {
        std::size_t count = 0;
        for (const RecordedStatus& status : delegate.statuses) count += status.status == 1 && status.value == Value(false);
        return count;
    };
    EXPECT_EQ(notSent(), 3u);

    ASSERT_TRUE(heard("HELD"));
    ASSERT_TRUE(tv->writeToStdin("give-paths\n"));
    const std::string pointer = "MESSAGE /resources/p1/netinput.pointer.sock ";
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return count(tv->output(), pointer) == CommandController::maximumHeldPointerCommands; }, 20))
        << tv->output();
    std::string order;
    const std::string output = tv->output();
    for (std::size_t at = output.find(pointer); at != std::string::npos; at = output.find(pointer, at + 1)) {
        const std::string up = R"("type:button\nname:UP)";
        order += output.compare(at + pointer.size(), up.size(), up) == 0 ? "U" : "D";
    }
    EXPECT_EQ(order, "UDUDUDUD");
    // After the path the presses go straight out again.
    EXPECT_FALSE(controller->sendCommand("CURSOR UP", device, std::nullopt).error);
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return count(tv->output(), pointer) == CommandController::maximumHeldPointerCommands + 1; }, 20));
    EXPECT_EQ(notSent(), 3u);
}
