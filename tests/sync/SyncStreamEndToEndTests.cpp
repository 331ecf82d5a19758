// Handset sync end to end: configuration changes made through granules, on the hub or by one
// handset's sync requests, reach every connected handset over the sync stream (npm ws clients over
// TLS), in sync-id order.
#include <gtest/gtest.h>


#include "SyncStreamFixture.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "net/TovrinNetwork.h"
#include "net/TovrinEventStream.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "foundation/ObjectHelpers.h"
#include "support/ConfigurationFixtures.h"
#include "sync/TovrinGranuleSyncQueue.h"
#include "sync/TovrinSync.h"
#include "sync/TovrinSyncService.h"
#include "webservice/TovrinWebServiceSyncStreamHandler.h"

namespace {

std::string jsonText(const Value& value) {
    const auto data = JSONSerialization::dataWithJSONObject(value);
    return std::string(data->begin(), data->end());
}

// What the addressed handset heard: the agent command ".APPLICATION LAUNCH" for "Calculator",
// alone and without the address.
void expectTheAgentCommandAlone(const std::vector<Value>& messages, const std::string& output) {
    ASSERT_EQ(messages.size(), 1u) << output;
    EXPECT_EQ(messages[0].objectForKey("type").asInteger(), TovrinSync::syncEventAgentCommand);
    EXPECT_EQ(messages[0].objectForKey("params").objectForKey("command").asString(), ".APPLICATION LAUNCH");
    EXPECT_EQ(messages[0].objectForKey("params").objectForKey("params").objectForKey("param").asString(), "Calculator");
    EXPECT_TRUE(messages[0].objectForKey("params").objectForKey("ip_address").isNil());
}

}  // namespace


TEST_F(SyncStreamTest, HubChangesReachEveryHandsetInSyncIdOrder) {
    std::string whyNot;
    if (!haveNodeWS(&whyNot)) GTEST_SKIP() << whyNot;
    const std::string token = quoted(TovrinSyncEventStream::subprotocol);
    const std::string handset = R"({"protocols":[)" + token +
                                R"(],"untilText":"lastActivities","headers":{"X-Tovrin-SyncEventStream-Version":"1.5",)"
                                R"("X-Tovrin-SyncEventStream-UserAgent":"TovrinHandset/1 test"}})";
    const std::string widget = R"({"protocols":[)" + token +
                               R"(],"untilText":"lastActivities","headers":{"X-Tovrin-SyncEventStream-Widget":"1"}})";
    StreamPeer peer(streamURL(), cookie(), "[" + handset + "," + handset + "," + handset + "," + widget + "]");
    ASSERT_TRUE(waitUntil([] { return registeredPeers().size() == 4; })) << peer.output();

    const std::int64_t before = TovrinGranule::currentConfigSyncId().asInteger().value_or(-1);
    constexpr int kChanges = 6;
    for (int n = 1; n <= kChanges; ++n) {
        MutableArray granules = MutableArray::make();
        granules.addObject(itemGranule("tovrin{rooms}[0]{name}", TovrinGranuleOperationModify, "Name " + std::to_string(n)));
        // The last change touches the state too: the one a widget hears of.
        if (n == kChanges) granules.addObject(itemGranule("state{lastActivities}", TovrinGranuleOperationAdd, Dictionary::make({{"R-1", 0}})));
        TovrinGranule::applyAndPersistItemGranules(Array(granules));
    }
    const Value report = reportWhileRunning(peer);
    ASSERT_FALSE(report.isNil()) << peer.output();

    for (std::size_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        const auto messages = messagesOfStream(report, index);
        ASSERT_EQ(messages.size(), static_cast<std::size_t>(kChanges)) << peer.output();
        for (int n = 1; n <= kChanges; ++n) {
            const Value params = messages[n - 1].objectForKey("params");
            EXPECT_EQ(messages[n - 1].objectForKey("type").asInteger(), 5);
            EXPECT_EQ(params.objectForKey("config_sync_id").asInteger(), before + n);
            EXPECT_EQ(params.objectForKey("item_granules").objectAtIndex(0).objectForKey("dataValue").asString(), "Name " + std::to_string(n));
        }
    }
    // The widget hears only of the change with a state granule, and only of that granule.
    const auto widgetMessages = messagesOfStream(report, 3);
    ASSERT_EQ(widgetMessages.size(), 1u) << peer.output();
    const Value widgetParams = widgetMessages[0].objectForKey("params");
    EXPECT_EQ(widgetParams.objectForKey("config_sync_id").asInteger(), before + kChanges);
    ASSERT_EQ(widgetParams.objectForKey("item_granules").count(), 1u);
    EXPECT_EQ(widgetParams.objectForKey("item_granules").objectAtIndex(0).objectForKey("path").asString(), "state{lastActivities}");
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("rooms").objectAtIndex(0).objectForKey("name").asString(),
              "Name " + std::to_string(kChanges));
}

// One handset sends its changes as sync requests over its stream: the hub applies each, answers
// the sender (event 4) with the new counter, and tells every other handset (event 5) in order.
TEST_F(SyncStreamTest, AHandsetsChangesReachTheOtherHandsetsInSyncIdOrder) {
    std::string whyNot;
    if (!haveNodeWS(&whyNot)) GTEST_SKIP() << whyNot;
    TovrinGranuleSyncQueue::connectSyncService();
    const std::int64_t before = TovrinGranule::currentConfigSyncId().asInteger().value_or(-1);
    constexpr int kChanges = 5;
    std::string frames;
    for (int n = 1; n <= kChanges; ++n) {
        const Dictionary granule = itemGranule("tovrin{rooms}[0]{name}", TovrinGranuleOperationModify, "From handset " + std::to_string(n));
        // Each request knows the counter its predecessor left: the hub handles one handset's frames in turn.
        const Dictionary request = Dictionary::make(
            {{"type", 3},
             {"params", copyWithDeepCopiedValuesJSONEncoded(Value(Dictionary::make({{"hash_set", Array::make()},
                                                                                     {"config_sync_id", before + n},
                                                                                     {"last_config_sync_id", before + n - 1},
                                                                                     {"item_granules", Array::make({granule})}})))}});
        frames += (frames.empty() ? "" : ",") + quoted(jsonText(request));
    }
    const std::string token = quoted(TovrinSyncEventStream::subprotocol);
    const std::string listener = R"({"protocols":[)" + token + R"(],"untilText":"From handset )" + std::to_string(kChanges) + R"("})";
    const std::string sender = R"({"protocols":[)" + token + R"(],"wait":)" + std::to_string(kChanges) + R"(,"send":[)" + frames + "]}";
    // The sender opens last, once the listeners are registered.
    StreamPeer listeners(streamURL(), cookie(), "[" + listener + "," + listener + "]");
    ASSERT_TRUE(waitUntil([] { return registeredPeers().size() == 2; })) << listeners.output();
    StreamPeer handset(streamURL(), cookie(), "[" + sender + "]");

    const Value sent = reportWhileRunning(handset);
    const Value heard = reportWhileRunning(listeners);
    TovrinGranuleSyncQueue::disconnectSyncService();
    ASSERT_FALSE(sent.isNil()) << handset.output();
    ASSERT_FALSE(heard.isNil()) << listeners.output();

    const auto answers = messagesOfStream(sent, 0);
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kChanges)) << handset.output();
    for (int n = 1; n <= kChanges; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(answers[n - 1].objectForKey("type").asInteger(), 4);  // never its own notice
        EXPECT_EQ(answers[n - 1].objectForKey("params").objectForKey("config_sync_id").asInteger(), before + n);
    }
    for (std::size_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        const auto notices = messagesOfStream(heard, index);
        ASSERT_EQ(notices.size(), static_cast<std::size_t>(kChanges)) << listeners.output();
        for (int n = 1; n <= kChanges; ++n) {
            const Value params = notices[n - 1].objectForKey("params");
            EXPECT_EQ(notices[n - 1].objectForKey("type").asInteger(), 5);
            EXPECT_EQ(params.objectForKey("config_sync_id").asInteger(), before + n);
            EXPECT_EQ(params.objectForKey("item_granules").objectAtIndex(0).objectForKey("dataValue").asString(),
                      "From handset " + std::to_string(n));
        }
    }
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("rooms").objectAtIndex(0).objectForKey("name").asString(),
              "From handset " + std::to_string(kChanges));
}

// An agent command for another computer reaches the paired handset connected from its address,
// over its stream, as event 101 without the address; the hub's stream is its only way out.
TEST_F(SyncStreamTest, AnAgentCommandReachesTheAddressedHandsetOverItsStream) {
    std::string whyNot;
    if (!haveNodeWS(&whyNot)) GTEST_SKIP() << whyNot;
    becomeHubForTesting();
    const std::string token = quoted(TovrinSyncEventStream::subprotocol);
    const std::string handset = R"({"protocols":[)" + token + R"(],"untilText":"Calculator"})";
    StreamPeer peer(streamURL(), cookie(), "[" + handset + "]");
    ASSERT_TRUE(waitUntil([] { return registeredPeers().size() == 1; })) << peer.output();

    TovrinSync sync;
    sync.sendAgentCommand(".APPLICATION LAUNCH", std::string("Calculator"), std::string("AGENT-2"), std::string("127.0.0.1"));
    const Value report = reportWhileRunning(peer);
    ASSERT_FALSE(report.isNil()) << peer.output();
    expectTheAgentCommandAlone(messagesOfStream(report, 0), peer.output());
}

// A device that is another computer (connection type "rs") has no line of its own: its command
// controller hands each command to the hub's sync object, which sends it to that computer's
// stream as an agent command (the command's name, its code as the parameter), and reports it sent.
class RecordingAgentCommandDelegate : public CommandControllerDelegate {
public:
    bool commandControllerWillSendCommand(CommandController&, const MutableDictionary&) override { return true; }
    void commandControllerDidHandleCommand(CommandController&, const MutableDictionary& command, bool sent) override {
        handled.push_back(command.objectForKey("name").asString().value_or("") + (sent ? " sent" : " not sent"));
    }
    bool commandControllerReceived(CommandController&, const Value&, const Value&, const Value&, const Value&) override { return false; }
    void commandControllerConnectionTimedOutToAddress(CommandController&, const std::string&) override {}
    void commandControllerLastCommandFailedWithError(CommandController&, const Value&, std::uint64_t) override {}
    std::vector<std::string> handled;
};

TEST_F(SyncStreamTest, ACommandForAnotherComputerGoesFromItsControllerToThatComputersStream) {
    std::string whyNot;
    if (!haveNodeWS(&whyNot)) GTEST_SKIP() << whyNot;
    becomeHubForTesting();
    installCodeSets({codeSet("PC-CS", Dictionary::make({{".APPLICATION LAUNCH", "Calculator"}}))});
    const Dictionary computer = Dictionary::make({{"uuid", "D-PC"}, {"name", "Study computer"}, {"type", 2}, {"method", "rs"},
                                                  {"address", "127.0.0.1"}, {"persistent", "AGENT-2"}, {"codesetuuid", "PC-CS"}});
    const std::string handset = R"({"protocols":[)" + quoted(TovrinSyncEventStream::subprotocol) + R"(],"untilText":"Calculator"})";
    StreamPeer peer(streamURL(), cookie(), "[" + handset + "]");
    ASSERT_TRUE(waitUntil([] { return registeredPeers().size() == 1; })) << peer.output();

    RecordingAgentCommandDelegate delegate;
    const auto controller = CommandController::initWithDevice(computer, &delegate);
    ASSERT_EQ(controller->controllerType(), CommandController::TypeRelay);
    const CommandController::SendResult sent = controller->sendCommand(".APPLICATION LAUNCH", computer, std::nullopt);
    EXPECT_FALSE(sent.error);
    const Value report = reportWhileRunning(peer);
    ASSERT_FALSE(report.isNil()) << peer.output();
    expectTheAgentCommandAlone(messagesOfStream(report, 0), peer.output());
    EXPECT_EQ(delegate.handled, std::vector<std::string>{".APPLICATION LAUNCH sent"});
    EXPECT_TRUE(runUntil([&] { return !controller->isBusy(); }));
    controller->detach();
}

// A command for this computer's own agent goes to its host control, one for another computer to
// the stream connected from that computer; one with nowhere to go (host control off, no stream
// from that computer, a stream whose client has gone, no address) is reported not sent.
TEST_F(SyncStreamTest, ACommandForThisComputerReachesItsHostControlAndOneWithNowhereToGoIsNotSent) {
    const std::optional<std::string> ownAddress = TovrinNetwork::getIPAddress();
    if (!ownAddress) GTEST_SKIP() << "this computer has no IPv4 address";
    becomeHubForTesting();
    installCodeSets({codeSet("PC-CS", Dictionary::make({{".KEY RETURN", "RETURN"}}))});
    std::vector<Dictionary> run;
    const TovrinSyncService::AgentCommandHandler hostControl = [&](const Dictionary& params) { run.push_back(params); };
    enum class Stream { none, there, gone };
    std::vector<Bytes> streamed;
    struct Case {
        const char* name;
        std::string address;
        bool hostControlOn;
        Stream stream;  // from 127.0.0.9
        bool sent;
        std::size_t runs;      // host-control runs after it
        std::size_t streamed;  // agent commands the stream took after it
    };
    const Case cases[] = {
        {"this computer", *ownAddress, true, Stream::there, true, 1, 0},
        {"this computer, host control off", *ownAddress, false, Stream::there, false, 1, 0},
        {"another computer", "127.0.0.9", true, Stream::there, true, 1, 1},
        {"another computer, no stream", "127.0.0.9", true, Stream::none, false, 1, 1},
        {"another computer, its stream gone", "127.0.0.9", true, Stream::gone, false, 1, 1},
        {"no address", "", true, Stream::there, false, 1, 1},
    };
    TovrinWebServiceSyncStreamHandler& streams = TovrinWebServiceSyncStreamHandler::shared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TovrinSyncService::shared().setAgentCommandHandler(c.hostControlOn ? hostControl : nullptr);
        if (c.stream == Stream::none) {
            streams.removeWebSocketObserverForPeerIdentifier("127.0.0.9:50000");
        } else {
            const bool there = c.stream == Stream::there;
            streams.addWebSocketObserverForPeerIdentifier("127.0.0.9:50000", false, [&streamed, there](const Bytes& frame) {
                if (there) streamed.push_back(frame);
                return there;
            });
        }
        const Dictionary computer = Dictionary::make({{"uuid", "D-PC"}, {"type", 2}, {"method", "rs"}, {"address", c.address},
                                                      {"persistent", "AGENT-2"}, {"codesetuuid", "PC-CS"}});
        RecordingAgentCommandDelegate delegate;
        const auto controller = CommandController::initWithDevice(computer, &delegate);
        controller->sendCommand(".KEY RETURN", computer, std::nullopt);
        ASSERT_TRUE(runUntil([&] { return !delegate.handled.empty() && !controller->isBusy(); }));
        EXPECT_EQ(delegate.handled, std::vector<std::string>{c.sent ? ".KEY RETURN sent" : ".KEY RETURN not sent"});
        EXPECT_EQ(run.size(), c.runs);
        EXPECT_EQ(streamed.size(), c.streamed);
        controller->detach();
    }
    streams.removeWebSocketObserverForPeerIdentifier("127.0.0.9:50000");
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0].objectForKey("command").asString(), ".KEY RETURN");
    EXPECT_EQ(run[0].objectForKey("params").objectForKey("param").asString(), "RETURN");
    ASSERT_EQ(streamed.size(), 1u);
    const Value frame = JSONSerialization::JSONObjectWithData(streamed[0]);
    EXPECT_EQ(frame.objectForKey("type").asInteger(), TovrinSync::syncEventAgentCommand);
    EXPECT_EQ(frame.objectForKey("params").objectForKey("command").asString(), ".KEY RETURN");
    EXPECT_TRUE(syncEvents(TovrinSync::syncEventAgentCommand).empty());  // only the addressed stream
    TovrinSyncService::shared().setAgentCommandHandler(nullptr);
}
