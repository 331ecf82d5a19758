// The sync event stream, GET "/api/v1/syncstream": its handshake, the registry's fan-out rules,
// and frames from real clients (the npm ws client over TLS).
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "SyncStreamFixture.h"
#include "net/TovrinEventStream.h"
#include "platform/JSONSerialization.h"
#include "support/FakeGranuleSyncOperations.h"
#include "support/LogCapture.h"
#include "sync/TovrinSyncService.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"
#include "webservice/TovrinWebServiceSyncStreamHandler.h"

namespace {


Value parsed(const std::string& text) { return JSONSerialization::JSONObjectWithData(Bytes(text.begin(), text.end())); }

// Every header here ends in CRLF, so a case can append more directly. cookieHeader() brings no
// line end of its own, which is why the cases add one after it.
std::string upgradeHeaders() {
    return "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
}

// What one fake client of the registry was handed.
struct Inbox {
    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> frames;  // peer -> frames
    void add(const std::string& peer, const Bytes& frame) {
        std::lock_guard lock(mutex);
        frames[peer].push_back(stringFromBytes(frame));
    }
    // Returns a copy, so the caller compares frames without holding the lock. A peer that was
    // handed nothing gets an empty list, because operator[] creates the missing entry.
    std::vector<std::string> of(const std::string& peer) {
        std::lock_guard lock(mutex);
        return frames[peer];
    }
};

// Tests the shared registry without a server or sockets: each fake client is a callback that files
// its frames in the inbox under its peer identifier.
class SyncStreamRegistryTest : public ::testing::Test {
protected:
    // The callbacks registered by add() capture this fixture, so they must leave the shared
    // registry before it is destroyed. Resetting the block gives the next test the unset state it
    // expects at its start.
    void TearDown() override {
        auto& streams = TovrinWebServiceSyncStreamHandler::shared();
        for (const auto& entry : streams.webSocketObserverCallbacks()) streams.removeWebSocketObserverForPeerIdentifier(entry.first);
        TovrinSyncService::shared().setGlobalNotificationBlock(nullptr);
    }

    // Returning true tells the registry that the frame was taken; a callback that returns false is
    // treated as a client that has gone and is removed.
    void add(const std::string& peer, bool widget) {
        TovrinWebServiceSyncStreamHandler::shared().addWebSocketObserverForPeerIdentifier(peer, widget, [this, peer](const Bytes& frame) {
            inbox.add(peer, frame);
            return true;
        });
    }

    Inbox inbox;
};

}  // namespace

// --- The registry and its fan-out (fake clients) ---------------------------------------------------------

TEST_F(SyncStreamRegistryTest, NotificationBlocksFollowTheDeliveryRules) {
    // No block is set before the first client registers. The test never sets one itself: adding
    // clients is what installs it.
    EXPECT_FALSE(TovrinSyncService::shared().globalNotificationBlock());
    add("10.0.0.7:50001", false);
    add("10.0.0.7:50002", true);
    add("10.0.0.8:50001", false);
    add("10.0.0.70:50003", false);  // shares a prefix with 10.0.0.7, not the address
    add("10.0.0.9:50004", true);

    // The blob is in the full params alone, so a frame shows which of the two dictionaries it was
    // built from. It also pins how bytes travel in JSON: {1, 2} becomes the marker :TOVRIN_DATA:
    // followed by its base64 text, AQI=.
    const Dictionary params = Dictionary::make({{"config_sync_id", 12}, {"blob", Bytes{1, 2}}});
    const Dictionary widgetParams = Dictionary::make({{"config_sync_id", 12}});
    const std::string full = R"({"type":5,"params":{"config_sync_id":12,"blob":":TOVRIN_DATA:AQI="}})";
    const std::string widget = R"({"type":5,"params":{"config_sync_id":12}})";
    const std::string all[] = {"10.0.0.7:50001", "10.0.0.7:50002", "10.0.0.8:50001", "10.0.0.70:50003", "10.0.0.9:50004"};

    struct Case {
        const char* name;
        std::optional<std::string> excluded;  // nothing: the global block
        std::int64_t type;
        Dictionary params;
        std::optional<Dictionary> widgetParams;
        std::optional<std::string> target;
        std::map<std::string, std::string> expected;  // peer -> the frame it gets; others get nothing
    } cases[] = {
        {"to everyone, widgets get their params", std::nullopt, 5, params, widgetParams, std::nullopt,
         {{all[0], full}, {all[1], widget}, {all[2], full}, {all[3], full}, {all[4], widget}}},
        {"no widget params: widgets get nothing", std::nullopt, 5, params, std::nullopt, std::nullopt,
         {{all[0], full}, {all[2], full}, {all[3], full}}},
        {"a sender is skipped", "10.0.0.8:50001", 5, params, widgetParams, std::nullopt,
         {{all[0], full}, {all[1], widget}, {all[3], full}, {all[4], widget}}},
        {"a target reaches every port of its address, widgets included", std::nullopt, 5, params, widgetParams, "10.0.0.7",
         {{all[0], full}, {all[1], full}}},
        {"a target never reaches the sender", "10.0.0.7:50001", 5, params, std::nullopt, "10.0.0.7", {{all[1], full}}},
        {"a target nobody has", std::nullopt, 5, params, widgetParams, "10.0.0.1", {}},
        {"empty params", std::nullopt, 5, Dictionary::make(), widgetParams, std::nullopt, {}},
        {"no type", std::nullopt, 0, params, widgetParams, std::nullopt, {}},
    };
    auto& streams = TovrinWebServiceSyncStreamHandler::shared();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inbox.frames.clear();
        // A block made for one sender skips that sender; the global block has nobody to skip.
        const auto block = c.excluded ? streams.notificationBlockExcludingPeerIdentifier(c.excluded)
                                      : TovrinSyncService::shared().globalNotificationBlock();
        ASSERT_TRUE(block);
        block(c.type, c.params, c.widgetParams, c.target);
        // All five peers are checked in each case, not just those named in expected, so a frame
        // that reaches the wrong client fails too.
        for (const std::string& peer : all) {
            const auto found = c.expected.find(peer);
            // A peer missing from expected must have received nothing. One that is listed must
            // have received exactly one frame, so a duplicate delivery fails as well.
            const std::vector<std::string> expected = found == c.expected.end() ? std::vector<std::string>{}
                                                                                : std::vector<std::string>{found->second};
            EXPECT_EQ(inbox.of(peer), expected) << peer;
        }
    }
}

TEST_F(SyncStreamRegistryTest, AGoneClientIsRemovedOnDeliveryAndAReconnectedOneStays) {
    LogCapture log;
    auto& streams = TovrinWebServiceSyncStreamHandler::shared();
    add("10.0.0.7:50001", false);
    // This client's connection has gone; while being delivered to, the same address and port connect again.
    streams.addWebSocketObserverForPeerIdentifier("10.0.0.8:50001", false, [this, &streams](const Bytes& frame) {
        // The old connection files its frame under a name of its own, to keep it apart from the
        // new client's. It then registers the same identifier again before reporting itself gone,
        // so the registry changes in the middle of a delivery. Removing by identifier alone would
        // throw out the new client; the removal has to apply to the registration that failed.
        inbox.add("old 10.0.0.8:50001", frame);
        add("10.0.0.8:50001", false);
        return false;
    });
    // The plain case for comparison: this client fails and nothing takes its place, so its
    // identifier must disappear.
    streams.addWebSocketObserverForPeerIdentifier("10.0.0.9:50001", false, [](const Bytes&) { return false; });

    const Dictionary params = Dictionary::make({{"n", 1}});
    TovrinSyncService::shared().globalNotificationBlock()(7, params, std::nullopt, std::nullopt);
    EXPECT_EQ(inbox.of("10.0.0.7:50001").size(), 1u);
    std::set<std::string> left;
    for (const auto& entry : streams.webSocketObserverCallbacks()) left.insert(entry.first);
    EXPECT_EQ(left, (std::set<std::string>{"10.0.0.7:50001", "10.0.0.8:50001"}));
    // The log line names each client the event was meant for, including the two whose delivery
    // failed.
    EXPECT_TRUE(log.logged("Sync notifications: 10.0.0.7:50001(BP), 10.0.0.8:50001(BP), 10.0.0.9:50001(BP)"));

    // The reconnected client gets the next event; the one that went gets nothing more.
    TovrinSyncService::shared().globalNotificationBlock()(7, params, std::nullopt, std::nullopt);
    // One frame, not two: the client that registered during the first delivery does not get that
    // event, only the next one.
    EXPECT_EQ(inbox.of("10.0.0.8:50001"), std::vector<std::string>{R"({"type":7,"params":{"n":1}})"});
    EXPECT_EQ(inbox.of("old 10.0.0.8:50001").size(), 1u);

    streams.removeWebSocketObserverForPeerIdentifier("10.0.0.7:50001");
    streams.removeWebSocketObserverForPeerIdentifier("10.0.0.8:50001");
    EXPECT_TRUE(streams.webSocketObserverCallbacks().empty());
    // With nobody connected the global block is still there and reaches nobody.
    ASSERT_TRUE(TovrinSyncService::shared().globalNotificationBlock());
    TovrinSyncService::shared().globalNotificationBlock()(7, params, std::nullopt, std::nullopt);
    EXPECT_EQ(inbox.of("10.0.0.7:50001").size(), 2u);
    EXPECT_EQ(inbox.of("10.0.0.8:50001").size(), 1u);
}

// --- The handshake -------------------------------------------------------------------------------------

TEST_F(SyncStreamTest, HandshakeRefusalsInTheHub) {
    // The requests go straight to the API as text, without sockets, so a refusal's status and
    // exact body can be compared and the request itself inspected afterwards.
    const std::string token = TovrinSyncEventStream::subprotocol;
    // The cases cover the order of requirements a client must meet: TLS, a cookie, a complete
    // upgrade, the right subprotocol and a readable version. The version is read up to its first
    // dot, and the message repeats that part: ".5" leaves an empty text after "version ", and a
    // number too large for 64 bits is refused rather than wrapped.
    struct Case {
        const char* name;
        bool onTLS;
        std::string headers;
        int status;
        std::string body;
    } cases[] = {
        {"plain port", false, upgradeHeaders() + cookieHeader() + "\r\nSec-WebSocket-Protocol: " + token + "\r\n", 307, ""},
        {"no cookie", true, upgradeHeaders() + "Sec-WebSocket-Protocol: " + token + "\r\n", 401,
         R"({"data":"Unauthorized","code":401,"status":"fail","message":"Authentication is required"})"},
        {"not an upgrade", true, cookieHeader() + "\r\nSec-WebSocket-Protocol: " + token + "\r\n", 400,
         R"({"data":"Failure","code":400,"status":"fail","message":"Requires WebSocket"})"},
        {"no key", true, "Upgrade: websocket\r\nConnection: Upgrade\r\n" + cookieHeader() + "\r\nSec-WebSocket-Protocol: " + token + "\r\n",
         400, R"({"data":"Failure","code":400,"status":"fail","message":"Requires WebSocket"})"},
        {"the event stream's token only", true,
         upgradeHeaders() + cookieHeader() + "\r\nSec-WebSocket-Protocol: " + TovrinEventStream::subprotocol + "\r\n", 500, ""},
        {"empty version", true, upgradeHeaders() + cookieHeader() + "\r\nSec-WebSocket-Protocol: " + token +
                                    "\r\nX-Tovrin-SyncEventStream-Version: .5\r\n", 400,
         R"({"data":"BadParams","code":400,"status":"fail","message":"Unable to parse reported event stream version "})"},
        {"version beyond 64 bits", true, upgradeHeaders() + cookieHeader() + "\r\nSec-WebSocket-Protocol: " + token +
                                             "\r\nX-Tovrin-SyncEventStream-Version: 99999999999999999999999\r\n", 400,
         R"({"data":"BadParams","code":400,"status":"fail","message":"Unable to parse reported event stream version 99999999999999999999999"})"},
    };
    auto peer = homePeer();
    peer.address = "127.0.0.1";
    peer.identifier = "127.0.0.1:50000";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's headers end in CRLF, so the one added here forms the empty line that closes
        // the header block.
        std::string text = "GET /api/v1/syncstream HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n";
        // The span does not own its bytes; text stays alive in this scope for as long as the
        // request is used.
        const auto request = TovrinWebServiceRequest::requestWithData(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), peer);
        ASSERT_TRUE(request);
        const auto response = service->api().handleRequest(request, c.onTLS ? tls : plain);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->statusCode(), c.status);
        const auto& body = response->bodyData();
        if (c.status != 307) {
            // A response without a body and one with an empty body count as the same here, which
            // is what the 500 case relies on.
            EXPECT_EQ(body ? stringFromBytes(*body) : std::string(), c.body);
        }
        // A refusal must leave nothing behind. Checking inside the loop ties a leftover
        // registration to the case that caused it.
        EXPECT_FALSE(request->completedWebSocketHandshake());
        EXPECT_TRUE(registeredPeers().empty());
    }
}

TEST_F(SyncStreamTest, HandshakeTableWithTheWSClient) {
    std::string whyNot;
    if (!haveNodeWS(&whyNot)) GTEST_SKIP() << whyNot;
    const std::string token = quoted(TovrinSyncEventStream::subprotocol);
    // Version 2.9 is accepted and 3.0 is too new, so the limit lies between major versions 2 and
    // 3. A client that reports no version is accepted too. Among several offered protocols the hub
    // has to find its own, wherever it stands in the list.
    struct Case {
        const char* name;
        std::string entry;  // the stream's plan
        int status;
        std::string message;  // of a refusal's JSON envelope; "" for none
    } cases[] = {
        {"no version", R"({"protocols":[)" + token + "]}", 101, ""},
        {"3.0", R"({"protocols":[)" + token + R"(],"headers":{"X-Tovrin-SyncEventStream-Version":"3.0"}})", 400,
         "Reported event stream version is too new"},
        {"2.9 widget", R"({"protocols":[)" + token +
                           R"(],"headers":{"X-Tovrin-SyncEventStream-Version":"2.9","X-Tovrin-SyncEventStream-Widget":"1",)"
                           R"("X-Tovrin-SyncEventStream-UserAgent":"TovrinWidget/3 on test"}})", 101, ""},
        {"beta", R"({"protocols":[)" + token + R"(],"headers":{"X-Tovrin-SyncEventStream-Version":"beta.1"}})", 400,
         "Unable to parse reported event stream version beta"},
        {"several protocols", R"({"protocols":["chat",)" + token + R"(,"superchat"],"headers":{"X-Tovrin-SyncEventStream-Version":"1.5"}})",
         101, ""},
        {"other protocols only", R"({"protocols":["chat"]})", 500, ""},
        {"wrong cookie", R"({"protocols":[)" + token + R"(],"headers":{"Cookie":"ra=00000000000000000000000000000000"}})", 401,
         "Authentication is required"},
    };
    // All cases run in one process, one stream each in the order of the table, so a stream's index
    // in the report is its case's index. The plan holds just the bracket before the first entry,
    // hence the size check for the comma.
    std::string plan = "[";
    for (const Case& c : cases) plan += (plan.size() > 1 ? "," : "") + c.entry;
    plan += "]";
    StreamPeer peer(streamURL(), cookie(), plan);
    const Value report = peer.join();
    const auto streams = report.objectForKey("streams").asArray();
    ASSERT_TRUE(streams && streams->count() == std::size(cases)) << peer.output();
    for (std::size_t index = 0; index < std::size(cases); ++index) {
        const Case& c = cases[index];
        SCOPED_TRACE(c.name);
        const Value stream = streams->objectAtIndex(index);
        EXPECT_EQ(stream.objectForKey("status").asInteger(), c.status) << peer.output();
        if (c.status == 101) {
            EXPECT_EQ(stream.objectForKey("protocol").asString(), TovrinSyncEventStream::subprotocol);  // the token alone
            // The hub answers with its own version whatever the client reported: the accepted
            // cases send none, 2.9 and 1.5, and all are told 1.5.
            EXPECT_EQ(stream.objectForKey("version").asString(), "1.5");
        } else if (!c.message.empty()) {
            const Value body = parsed(stream.objectForKey("body").asString().value_or(""));
            EXPECT_EQ(body.objectForKey("message").asString(), c.message);
        } else {
            EXPECT_EQ(stream.objectForKey("body").asString(), "");
        }
    }
    // The accepted clients are registered (until a delivery finds them gone), one of them as a widget.
    const auto entries = TovrinWebServiceSyncStreamHandler::shared().webSocketObserverCallbacks();
    // Three cases expect 101: no version, the 2.9 widget and several protocols. The refused four
    // must not appear.
    EXPECT_EQ(entries.size(), 3u);
    std::size_t widgets = 0;
    for (const auto& [identifier, entry] : entries) {
        // The client's port is chosen when it connects, so only the address part of the identifier
        // can be foreseen.
        EXPECT_TRUE(identifier.starts_with("127.0.0.1:")) << identifier;
        widgets += entry.widgetPeer;
    }
    EXPECT_EQ(widgets, 1u);
}

// --- Real clients --------------------------------------------------------------------------------------

// Ordinary clients on two loopback addresses and a widget: what each receives, in order.
TEST_F(SyncStreamTest, EventsReachTheClientsTheRulesName) {
    std::string whyNot;
    if (!haveNodeWS(&whyNot)) GTEST_SKIP() << whyNot;
    const std::string token = quoted(TovrinSyncEventStream::subprotocol);
    const std::string ordinary = R"({"protocols":[)" + token + R"(],"until":99})";
    const std::string widget = R"({"protocols":[)" + token + R"(],"until":99,"headers":{"X-Tovrin-SyncEventStream-Widget":"yes"}})";
    const std::string other = R"({"protocols":[)" + token + R"(],"until":99,"localAddress":"127.0.0.2"})";
    StreamPeer peer(streamURL(), cookie(), "[" + ordinary + "," + ordinary + "," + widget + "," + other + "]");
    // An event reaches those registered when it is sent, so all four clients must be there before
    // the first one goes out.
    ASSERT_TRUE(waitUntil([] { return registeredPeers().size() == 4; })) << peer.output();

    // The number in n or w identifies the call, and the letter tells whether the full or the
    // widget params were delivered. The closing event carries both kinds of params; without w the
    // widget would not get it and would not end.
    const auto notify = TovrinSyncService::shared().globalNotificationBlock();
    ASSERT_TRUE(notify);
    const auto params = [](std::int64_t n) { return Dictionary::make({{"n", n}}); };
    notify(5, params(1), Dictionary::make({{"w", 1}}), std::nullopt);              // config notice with state granules
    notify(9, params(2), std::nullopt, std::nullopt);                              // pair request: never to widgets
    notify(100, params(3), std::nullopt, std::string("127.0.0.2"));                // lock for one address
    notify(15, params(4), Dictionary::make({{"w", 4}}), std::nullopt);             // hub relay response
    notify(100, params(5), std::nullopt, std::string("127.0.0.1"));                // every port of that address
    notify(5, Dictionary::make(), Dictionary::make({{"w", 6}}), std::nullopt);     // empty params: nothing
    notify(99, params(7), Dictionary::make({{"w", 7}}), std::nullopt);             // the end

    const Value report = peer.join();
    ASSERT_FALSE(report.isNil()) << peer.output();
    // Shortens each message to its type and number, so {"type":15,"params":{"w":4}} reads "15:w4".
    // A missing type or number shows as -1 instead of being passed over.
    const auto seen = [&](std::size_t index) {
        std::vector<std::string> texts;
        for (const Value& message : messagesOfStream(report, index)) {
            const auto number = message.objectForKey("params").objectForKey("n").asInteger();
            const auto widgetNumber = message.objectForKey("params").objectForKey("w").asInteger();
            texts.push_back(std::to_string(message.objectForKey("type").asInteger().value_or(-1)) + ":" +
                            (number ? "n" + std::to_string(*number) : "w" + std::to_string(widgetNumber.value_or(-1))));
        }
        return texts;
    };
    const std::vector<std::string> ordinaryExpected = {"5:n1", "9:n2", "15:n4", "100:n5", "99:n7"};
    EXPECT_EQ(seen(0), ordinaryExpected) << peer.output();
    EXPECT_EQ(seen(1), ordinaryExpected) << peer.output();
    // The widget misses event 9, which had no widget params, yet gets event 100 with the full
    // params, because that one was addressed to 127.0.0.1.
    EXPECT_EQ(seen(2), (std::vector<std::string>{"5:w1", "15:w4", "100:n5", "99:w7"})) << peer.output();
    // The mirror image for the other address: it gets the third call and not the fifth.
    EXPECT_EQ(seen(3), (std::vector<std::string>{"5:n1", "9:n2", "100:n3", "15:n4", "99:n7"})) << peer.output();
}

// Frames that are not a JSON object are dropped with a log line; the connection stays and the
// next event is answered (a ping gets its pong).
TEST_F(SyncStreamTest, FramesThatAreNotJSONObjectsAreDropped) {
    std::string whyNot;
    if (!haveNodeWS(&whyNot)) GTEST_SKIP() << whyNot;
    LogCapture log;
    const std::string token = quoted(TovrinSyncEventStream::subprotocol);
    // The three frames fail or pass at different points: the first is not JSON at all, the second
    // is valid JSON but an array, and the third is a ping. The stream ends on type 8, the pong,
    // which can arrive only if the connection outlived the first two.
    StreamPeer peer(streamURL(), cookie(),
                    R"([{"protocols":[)" + token + R"(],"until":8,"send":["not json","[1,2]","{\"type\":7,\"params\":{}}"]}])");
    const Value report = peer.join();
    const auto messages = messagesOfStream(report, 0);
    // A dropped frame gets no answer, so the pong is the only message.
    ASSERT_EQ(messages.size(), 1u) << peer.output();
    EXPECT_EQ(messages[0].objectForKey("type").asInteger(), 8);
    EXPECT_TRUE(messages[0].objectForKey("params").isDictionary());
    const std::string text = log.text();
    // Counts how often the log line occurs by searching on from one past the last match. Both bad
    // frames must have been logged, each once.
    std::size_t dropped = 0;
    for (std::size_t at = text.find("Invalid JSON data, conversion failed with error"); at != std::string::npos;
         at = text.find("Invalid JSON data, conversion failed with error", at + 1)) {
        ++dropped;
    }
    EXPECT_EQ(dropped, 2u) << text;
}

// A client that has just disconnected: the next event still reaches the others and removes it.
TEST_F(SyncStreamTest, AClosedClientIsRemovedByTheNextDelivery) {
    std::string whyNot;
    if (!haveNodeWS(&whyNot)) GTEST_SKIP() << whyNot;
    const std::string token = quoted(TovrinSyncEventStream::subprotocol);
    // The first client stays until event 99; the second has no such condition and closes on its
    // own.
    StreamPeer peer(streamURL(), cookie(), R"([{"protocols":[)" + token + R"(],"until":99},{"protocols":[)" + token + "]}]");
    ASSERT_TRUE(waitUntil([] { return registeredPeers().size() == 2; })) << peer.output();
    // The server has seen the close by now, but the registry may still list the client, because it
    // is a delivery that removes the entry.
    ASSERT_TRUE(waitUntil([&] { return tls->countOfActiveClientConnections() == 1; }));
    const auto notify = TovrinSyncService::shared().globalNotificationBlock();
    // The closed client's connection lets go of its response soon after it closes.
    ASSERT_TRUE(waitUntil([&] {
        // The condition itself sends an event on every poll, since removal depends on a delivery
        // that fails. How many are needed varies, so the remaining client receives one or more
        // events of type 5.
        notify(5, Dictionary::make({{"n", 1}}), std::nullopt, std::nullopt);
        return registeredPeers().size() == 1;
    }));
    notify(99, Dictionary::make({{"n", 2}}), std::nullopt, std::nullopt);
    const Value report = peer.join();
    const auto kept = messagesOfStream(report, 0);
    // At least one event 5 from the polling and the closing 99. All but the last must be 5, which
    // also shows that 99 did not overtake any of them.
    ASSERT_GE(kept.size(), 2u) << peer.output();
    for (std::size_t index = 0; index + 1 < kept.size(); ++index) EXPECT_EQ(kept[index].objectForKey("type").asInteger(), 5);
    EXPECT_EQ(kept.back().objectForKey("type").asInteger(), 99);
    // The first event went out after the server had counted the connection as closed, so this
    // client heard nothing.
    EXPECT_TRUE(messagesOfStream(report, 1).empty());
}

// A client that sends faster than its events are handled is disconnected once its backlog is full,
// rather than queued without end; the events already queued are still handled in order.
TEST_F(SyncStreamTest, AClientThatFloodsTheHubIsDisconnected) {
    std::string whyNot;
    if (!haveNodeWS(&whyNot)) GTEST_SKIP() << whyNot;
    LogCapture log;
    std::mutex mutex;
    std::condition_variable changed;
    // The mutex guards released and handled, which the handler and this thread share.
    bool released = false;
    std::vector<std::int64_t> handled;
    auto operations = std::make_shared<FakeGranuleSyncOperations>();
    // The handler never answers, so the client has no reply to count. It waits until released is
    // set, which keeps the later requests queued behind the first and lets the backlog fill.
    operations->onHandleSyncRequest = [&](const Dictionary& params, const TovrinSyncService::ResponseBlock&,
                                       const TovrinSyncService::NotificationBlock&) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });  // the first request holds the client's queue
        handled.push_back(params.objectForKey("n").asInteger().value_or(-1));
        changed.notify_all();
    };
    // Installed before the client connects, so that its very first request already reaches the
    // blocking handler.
    TovrinSyncService::shared().setGranuleSyncOperations(operations);

    // Forty frames more than the limit, so the client is certain to exceed it while the handler is
    // held.
    const std::size_t sent = TovrinWebServiceSyncStreamGETHandler::maximumPendingFrames + 40;
    std::string frames;
    for (std::size_t n = 0; n < sent; ++n) {
        frames += (frames.empty() ? "" : ",") + quoted(R"({"type":3,"params":{"n":)" + std::to_string(n) + "}}");
    }
    const std::string token = quoted(TovrinSyncEventStream::subprotocol);
    // The client waits for one message that never comes, so its report appears when the connection
    // closes.
    StreamPeer peer(streamURL(), cookie(), R"([{"protocols":[)" + token + R"(],"wait":1,"send":[)" + frames + "]}]");
    // The handler is still held at this point. The hub therefore has to disconnect without first
    // working through the backlog, or this call would not return.
    const Value report = peer.join();  // ends when the hub closes the connection
    {
        // Set under the lock, so the handler cannot check released and then miss the notification
        // that follows.
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    std::vector<std::int64_t> expected;
    // The request held in the handler counts towards the limit: exactly maximumPendingFrames
    // requests are handled, numbered from 0, not one more.
    for (std::size_t n = 0; n < TovrinWebServiceSyncStreamGETHandler::maximumPendingFrames; ++n) expected.push_back(static_cast<std::int64_t>(n));
    {
        std::unique_lock lock(mutex);
        // A timeout is recorded without leaving the test, so the line that takes the operations
        // out of the service still runs.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return handled.size() >= expected.size(); }));
    }
    // The handler refers to this test's local variables, so the service must let go of it before
    // they disappear. This comes ahead of the ASSERT below, which may return early.
    TovrinSyncService::shared().setGranuleSyncOperations(nullptr);

    ASSERT_FALSE(report.isNil()) << peer.output();
    EXPECT_TRUE(messagesOfStream(report, 0).empty());
    // 1000 is the WebSocket code for a normal close; the hub's disconnection must not look like
    // one.
    EXPECT_NE(report.objectForKey("streams").objectAtIndex(0).objectForKey("closeCode").asInteger(), 1000) << peer.output();
    EXPECT_NE(log.text().find("sends faster than its events are handled; disconnecting"), std::string::npos);
    // handled is filled on the handler's side, so it is read under the same mutex.
    std::lock_guard lock(mutex);
    EXPECT_EQ(handled, expected);  // the backlog, in order, and nothing after the limit
}
