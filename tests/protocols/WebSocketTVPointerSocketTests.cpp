// A WebSocket TV's pointer socket against a TV written for the tests (node and ws): its button
// messages go out on the second socket whose path the TV gives, the path is asked for once per
// connection, and a pointer socket the TV closes is asked for and opened again.
#include <unistd.h>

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

}  // namespace

TEST(WebSocketTVPointerSocket, ButtonsGoOutOnThePointerSocketTheTVNames) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"node"}, &whyNot)) GTEST_SKIP() << whyNot;
    const std::string tests = LocalServers::testsDirectory();
    if (access((tests + "/node/node_modules/ws/package.json").c_str(), R_OK) != 0) GTEST_SKIP() << "the ws package is not installed";
    auto tv = ChildProcess::start({"node", tests + "/node/fake-websocket-tv.js"}, &whyNot);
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
    const Dictionary device = Dictionary::make({{"uuid", "WS-TV-2"}, {"type", 23}, {"method", "websocket"}, {"brand", "LG"},
                                                {"codesetuuid", codeSet}, {"address", "127.0.0.1"}, {"port", port}});
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({device.mutableCopy()})}})}));
    RecordingParserDelegate delegate;
    auto activity = std::make_shared<FakeFeedbackActivityState>();
    activity->setDevice(Value(device));
    activity->setDevices(Array::make({Value(device)}));
    auto parser = CommandParser::commandParserWithDelegate(&delegate, activity, feedbackRoutingTable());
    // The TV's replies reach the parser, as the activity controllers hand them over.
    auto controller = CommandController::initWithDevice(device, parser.get());
    RunLoop& loop = *RunLoop::current();
    auto heard = [&](const std::string& line) { return loop.runUntil([&] { return tv->output().find(line) != std::string::npos; }, 20); };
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
    parser->detach();
}
