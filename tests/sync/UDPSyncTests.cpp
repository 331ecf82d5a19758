// The UDP sync protocol on a real network: the hub's sync object in one namespace, python3 playing
// another node (a handset or a hub) in a second one, joined by a veth pair. Multicast goes no
// further than these two namespaces.

#include <chrono>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SyncTestSupport.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/TestFiles.h"

namespace {

// Each test writes a JSON plan of datagrams, runs a python peer with it in one network namespace
// and a TovrinSync on the run loop of another, then compares what both sides heard. The fixture
// builds the links and routes first, and exchange() does the rest: it starts the listener,
// launches python on separate threads, turns the loop until python has ended and the socket is
// drained, and stops the listener. Python's output comes back as parsed datagrams, while the
// delegate's calls, the visible devices and the local sender stay in fixture members. The hub's
// role has to be set with becomeHub() before the exchange.
const std::string kPeer = (fixturesDirectory() / "sync" / "sync_peer.py").string();
constexpr const char* kHubAddress = "10.47.0.1";
constexpr const char* kPeerAddress = "10.47.0.2";

// One datagram the python peer received.
struct HeardDatagram {
    std::string from;
    std::size_t length = 0;
    Value message;  // nil when it was not a property list
};

// The peer prints one JSON object per line. A line that is not a dictionary, such as a python
// traceback, fails the test but parsing goes on, so the remaining datagrams still appear in the
// result. Empty output gives an empty list.
std::vector<HeardDatagram> heardFrom(const NetworkNamespace::CommandResult& result) {
    std::vector<HeardDatagram> heard;
    std::size_t start = 0;
    while (start < result.output.size()) {
        std::size_t end = result.output.find('\n', start);
        // A last line without a newline is still read: end becomes the output's size, start one
        // more than that, and the loop ends.
        if (end == std::string::npos) end = result.output.size();
        const std::string line = result.output.substr(start, end - start);
        start = end + 1;
        const Value entry = JSONSerialization::JSONObjectWithData(Bytes(line.begin(), line.end()));
        if (!entry.isDictionary()) {
            ADD_FAILURE() << "peer printed: " << line;
            continue;
        }
        // A JSON null is turned into a nil Value below, which is how HeardDatagram marks something
        // that was not a property list.
        Value message = entry.objectForKey("message");
        heard.push_back({entry.objectForKey("from").asString().value_or(""),
                         static_cast<std::size_t>(entry.objectForKey("length").asInteger().value_or(0)), message.isNull() ? Value() : message});
    }
    return heard;
}

bool fileExists(const std::string& path) {
    std::error_code error;
    // The error_code overload does not throw, so a path that cannot be examined counts as not
    // there yet and the caller can keep polling.
    return std::filesystem::exists(path, error);
}

std::vector<std::string> commandsOf(const std::vector<HeardDatagram>& heard) {
    std::vector<std::string> commands;
    // A datagram without a command string still takes a place, as "?", so this list has the same
    // length and order as the datagrams and an unexpected one cannot go unnoticed in a comparison.
    for (const HeardDatagram& datagram : heard) commands.push_back(datagram.message.objectForKey("command").asString().value_or("?"));
    return commands;
}

class UDPSyncTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine that
        // does not permit namespaces reports a skip instead of a failure.
        if (const auto whyNot = createNamespaces({&hub_, &peer_})) GTEST_SKIP() << *whyNot;
        std::string output;
        const bool built =
            hub_->ip({"link", "add", "s0", "type", "veth", "peer", "name", "s1", "netns", peer_->name()}, &output) &&
            hub_->ip({"addr", "add", std::string(kHubAddress) + "/24", "dev", "s0"}, &output) &&
            hub_->ip({"link", "set", "s0", "up"}, &output) && hub_->ip({"route", "add", "224.0.0.0/4", "dev", "s0"}, &output) &&
            peer_->ip({"addr", "add", std::string(kPeerAddress) + "/24", "dev", "s1"}, &output) &&
            peer_->ip({"link", "set", "s1", "up"}, &output) && peer_->ip({"route", "add", "224.0.0.0/4", "dev", "s1"}, &output) &&
            hub_->waitUntilUp("s0", &output) && peer_->waitUntilUp("s1", &output);
        ASSERT_TRUE(built) << output;
    }

    // Makes each namespace: why one cannot be made, or nothing.
    static std::optional<std::string> createNamespaces(std::initializer_list<std::unique_ptr<NetworkNamespace>*> namespaces) {
        std::string whyNot;
        for (std::unique_ptr<NetworkNamespace>* made : namespaces) {
            *made = NetworkNamespace::create(&whyNot);
            // Namespaces made before the failing one stay owned by the fixture's pointers and go
            // away with the fixture.
            if (!*made) return whyNot;
        }
        return std::nullopt;
    }

    // Runs the python peer with `plan` in the peer namespace while a sync object listens in the hub
    // namespace; `whileListening` runs there once the listener is up. Returns what python heard.
    std::vector<HeardDatagram> exchange(const std::string& plan, const std::function<void(TovrinSync&)>& whileListening = {},
                                const NetworkNamespace* otherListener = nullptr, const std::string& otherPlan = "") {
        // Both plan files are rewritten for each exchange, so a test can call this more than once.
        // The second one is written even when no second listener will read it.
        const std::string planPath = tempPath("plan.json");
        const std::string otherPlanPath = tempPath("other-plan.json");
        writeText(planPath, plan);
        writeText(otherPlanPath, otherPlan);
        NetworkNamespace::CommandResult result;
        std::string error;
        // The assertion inside the lambda leaves only the lambda, not exchange(). The checks after
        // runInside still run, on whatever result holds by then.
        const bool entered = hub_->runInside(
            [&] {
                TovrinSync sync;
                // Delegate callbacks and test lambdas reach the running object through this
                // pointer. It is valid only while the exchange lasts and is cleared below, before
                // the local object is destroyed.
                sync_ = &sync;
                sync.setDelegate(&delegate_);
                // Listening starts before python is launched; a datagram sent earlier would find
                // no socket and be lost.
                ASSERT_TRUE(sync.startRSListener());
                EXPECT_TRUE(sync.isListening());
                std::future<NetworkNamespace::CommandResult> other;
                if (otherListener) {
                    other = std::async(std::launch::async, [&] { return otherListener->exec({"/usr/bin/python3", kPeer, otherPlanPath}); });
                }
                // exec() waits for python to end, so it gets a thread of its own. This thread has
                // to stay free to turn the run loop, or the hub would not read or answer anything.
                auto peer = std::async(std::launch::async, [&] { return peer_->exec({"/usr/bin/python3", kPeer, planPath}); });
                if (whileListening) whileListening(sync);
                // A default-constructed future is not valid and counts as finished, so the same
                // wait serves exchanges with one python process and with two. Waiting zero seconds
                // only polls, which leaves the loop free to turn.
                auto finished = [](auto& future) { return !future.valid() || future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
                RunLoop& loop = *RunLoop::current();
                EXPECT_TRUE(loop.runUntil([&] { return finished(peer) && finished(other); }, 60));
                // What the peer sent before it ended is read before the listener stops.
                EXPECT_TRUE(loop.runUntil([&] { return sync.isSocketEmpty(); }, 10));
                // An empty socket shows that the datagrams were read, not that everything they set
                // off has run. The extra 50 ms gives work still queued on the loop a turn.
                loop.runForInterval(0.05);
                // These results are taken while the listener is still up and kept in the fixture,
                // because the sync object ends with this lambda.
                visible_ = sync.rsVisibleDevices();
                localSender_ = sync.rsLocalSender();
                EXPECT_TRUE(sync.stopRSListener());
                // Stopping reports whether there was a listener to stop: true the first time,
                // false when repeated.
                EXPECT_FALSE(sync.stopRSListener());
                sync_ = nullptr;
                // get() blocks until python has ended, even if the 60 second wait above already
                // ran out and failed the test.
                result = peer.get();
                if (other.valid()) otherResult_ = other.get();
            },
            &error);
        EXPECT_TRUE(entered) << error;
        EXPECT_EQ(result.status, 0) << result.output;
        return heardFrom(result);
    }

    // The directory comes from the TOVRIN_HOME environment variable, which has to be set before
    // this is called.
    std::string tempPath(const std::string& name) const { return std::string(std::getenv("TOVRIN_HOME")) + "/" + name; }

    // Builds one entry for a plan's "send" list, as JSON text that the tests join with commas.
    // `to` is an address or "group". A padTo of 0 leaves the "pad_to" key out, and the message
    // then goes without padding.
    static std::string datagram(const std::string& to, const Dictionary& message, std::size_t padTo = 0) {
        MutableDictionary entry = MutableDictionary::make({{"to", to}, {"message", message}});
        if (padTo) entry.setObject(padTo, "pad_to");
        const Bytes json = JSONSerialization::dataWithJSONObject(entry).value();
        return std::string(json.begin(), json.end());
    }

    // Looks in the copy taken by the last exchange(), so it finds nothing before one has run. The
    // result is nil for an unknown sender, and tests use it as a yes or no.
    Value visibleRecord(std::string_view sender) const {
        for (const Value& record : visible_) {
            if (record.objectForKey("sender").asString() == sender) return record;
        }
        return Value();
    }

    std::unique_ptr<NetworkNamespace> hub_;
    std::unique_ptr<NetworkNamespace> peer_;
    RecordingSyncDelegate delegate_;
    TovrinSync* sync_ = nullptr;
    Array visible_ = Array::make();
    std::string localSender_;
    // Written only when an exchange has a second listener; otherwise it keeps its earlier value.
    NetworkNamespace::CommandResult otherResult_;
};

TEST_F(UDPSyncTest, AHandsetsAnnounceIsAnsweredOnceAndItsByeIsSeen) {
    becomeHub(true);
    const std::string plan = "{\"send\": [" + datagram("group", peerMessage("announce", "11AA22BB33CC")) +
                             "], \"listen\": 20, \"until\": \"announcereply\", \"linger\": 0.5, \"send_after\": [" +
                             datagram("group", MutableDictionary::make({{"version", 5}, {"command", "bye"}, {"home", "H-1"},
                                                                        {"name", "Kitchen handset"}, {"sender", "11AA22BB33CC"}})) +
                             "]}";
    const std::vector<HeardDatagram> heard = exchange(plan);
    // The comparison is for the whole list, so a second reply would fail it. It is an assertion
    // because heard[0] is read next.
    ASSERT_EQ(commandsOf(heard), std::vector<std::string>{"announcereply"});
    const Value reply = heard[0].message;
    EXPECT_EQ(heard[0].from, kHubAddress);
    EXPECT_EQ(reply.objectForKey("version"), Value(5));
    EXPECT_EQ(reply.objectForKey("home"), Value("H-1"));
    EXPECT_EQ(reply.objectForKey("sync"), Value(10));
    EXPECT_EQ(reply.objectForKey("sender"), Value(localSender_));
    EXPECT_EQ(reply.objectForKey("agent"), Value(true));
    EXPECT_EQ(reply.objectForKey("sa"), Value(kHubAddress)) << "a master hub names itself as the sync agent";
    // These values depend on the build and the machine, so only their presence as strings is
    // checked.
    for (const char* key : {"name", "rversion", "rbuild", "model", "osversion"}) EXPECT_TRUE(reply.objectForKey(key).isString()) << key;
    EXPECT_FALSE(reply.objectForKey("locked"));

    // The handset was heard, answered, then said goodbye.
    EXPECT_EQ(delegate_.kinds(), (std::vector<std::string>{"receivedUpdate", "received", "receivedUpdate", "received"}));
    EXPECT_EQ(delegate_.calls[0].from, kPeerAddress);
    // The bye carries no address, yet the record still has one: a bye marks the record offline and
    // does not remove or replace it.
    const Value handset = visibleRecord("11AA22BB33CC");
    EXPECT_EQ(handset.objectForKey("address"), Value(kPeerAddress));
    EXPECT_EQ(handset.objectForKey("online"), Value(false));
    EXPECT_EQ(handset.objectForKey("name"), Value("Kitchen handset"));
}

TEST_F(UDPSyncTest, TheHubAnnouncesThreeTimesUnicastsAndSaysGoodbye) {
    becomeHub(false);
    MutableDictionary screen = MutableDictionary::make({{"version", 5}, {"command", "screen"}, {"home", "H-1"}, {"scr", Bytes{1, 2, 3}}});
    // The peer's hello is the trigger. It arrives while exchange() is turning the loop, so sync_
    // is set and python is already running. Other commands are ignored, so the sends below happen
    // once.
    delegate_.onReceived = [&](const Dictionary& message) {
        if (message.stringForKey("command") != "hello") return;
        sync_->sendAnnounce(false);
        EXPECT_TRUE(sync_->rsSend(TovrinSync::encodeDatagram(screen), kPeerAddress));
        MutableDictionary tooLong = screen.mutableCopy();
        // The data alone is as long as a whole datagram may be, so with the other fields and the
        // encoding around it the message must exceed the limit. rsSend reports this with false;
        // for the broadcast, the proof is that python never hears it.
        tooLong.setObject(Bytes(TovrinSync::maximumDatagramLength, 7), "scr");
        EXPECT_FALSE(sync_->rsSend(TovrinSync::encodeDatagram(tooLong), kPeerAddress));
        sync_->rsBroadcast(TovrinSync::encodeDatagram(tooLong));
        sync_->sendGoodbye();
    };
    const std::string plan = "{\"send\": [" + datagram("group", peerMessage("hello", "11AA22BB33CC")) +
                             "], \"listen\": 20, \"until\": \"bye\", \"linger\": 0.5}";
    const std::vector<HeardDatagram> heard = exchange(plan);
    // Presence messages go out in three copies and the unicast in one, so 3 + 1 + 3 gives seven
    // datagrams. Neither oversized message appears among them.
    EXPECT_EQ(commandsOf(heard), (std::vector<std::string>{"announce", "announce", "announce", "screen", "bye", "bye", "bye"}));
    ASSERT_EQ(heard.size(), 7u);
    EXPECT_TRUE(heard[0].message == heard[1].message && heard[1].message == heard[2].message);
    EXPECT_EQ(heard[0].message.objectForKey("agent"), Value(false));
    EXPECT_FALSE(heard[0].message.objectForKey("sa")) << "an unpaired hub is nobody's sync agent";
    // Python shows binary data as "bytes:" and base64, and the bytes 1, 2, 3 encode to AQID.
    EXPECT_EQ(heard[3].message.objectForKey("scr"), Value("bytes:AQID"));
    // Comparing whole dictionaries also fails on an extra key. The name varies by machine, so it
    // is taken from the announce, which must carry the same one.
    EXPECT_EQ(heard[4].message, Value(Dictionary::make({{"version", 5}, {"command", "bye"}, {"home", "H-1"},
                                                         {"name", heard[0].message.objectForKey("name")}, {"sender", localSender_},
                                                         {"agent", false}})));
    // Every presence message also went to the delegate.
    EXPECT_EQ(delegate_.localUpdateCommands(), (std::vector<std::string>{"announce", "bye"}));
}

TEST_F(UDPSyncTest, BadDatagramsFromTheNetworkReachNothing) {
    becomeHub(false);
    MutableDictionary version4 = peerMessage("announce", "44AA22BB33CC");
    version4.setObject(4, "version");
    MutableDictionary command = peerMessage("command", "11AA22BB33CC");
    command.setObject(".SCREEN STATUS", "acmd");
    command.setObject("", "param");
    // Five datagrams go out in this order: one that is no property list, an announce of version 4,
    // a hello padded to 9000 bytes, an agent command sent straight to the hub, and a hello padded
    // to 8192 bytes.
    const std::string plan = "{\"send\": [{\"to\": \"group\", \"raw\": \"bm90IGEgcGxpc3Q=\"}, " + datagram("group", version4) + ", " +
                             datagram("group", peerMessage("hello", "11AA22BB33CC"), 9000) + ", " + datagram(kHubAddress, command) + ", " +
                             datagram("group", peerMessage("hello", "11AA22BB33CC"), 8192) + "]}";
    LogCapture log;
    const std::vector<HeardDatagram> heard = exchange(plan);
    EXPECT_TRUE(heard.empty());
    // Only the hello of exactly 8192 bytes got through.
    ASSERT_EQ(delegate_.kinds(), (std::vector<std::string>{"receivedUpdate", "received"}));
    ASSERT_TRUE(delegate_.calls[0].value.objectForKey("pad").isString());
    // Encoding the received message again gives its size on the wire. It shows the limit is
    // inclusive: 8192 bytes pass and 9000 do not.
    EXPECT_EQ(TovrinSync::encodeDatagram(*delegate_.calls[0].value.asDictionary())->size(), 8192u);
    // The sender is recorded before the version check drops the message, so an old node is listed
    // although the delegate never hears of it.
    EXPECT_TRUE(visibleRecord("44AA22BB33CC")) << "an old version is still seen";
    for (const char* line : {"TovrinSync: rsReceive: dropped, invalid packet:", "TovrinSync: dropped, different version 4",
                             "TovrinSync: rsReceive: dropped, oversized datagram from 10.47.0.2",
                             "TovrinSync: rsReceive: dropped agent command .SCREEN STATUS from 10.47.0.2"}) {
        EXPECT_NE(log.text().find(line), std::string::npos) << line << "\n" << log.text();
    }
}

TEST_F(UDPSyncTest, AnotherHubsCommandsAreSupersededOnceThisHubIsPaired) {
    becomeHub(true);
    // python plays a second hub of the home.
    auto otherHub = [](std::string_view command) {
        MutableDictionary message = peerMessage(command, "55AA22BB33CC");
        message.removeObjectForKey("locked");
        message.removeObjectForKey("room");
        message.setObject("Attic hub", "name");
        message.setObject(false, "agent");
        return message;
    };
    MutableDictionary activity = otherHub("activity");
    activity.setObject("A-1", "activity");
    activity.setObject("R-1", "room");
    MutableDictionary power = otherHub("power");
    power.setObject("D-1", "device");
    power.setObject(true, "state");
    const std::string plan = "{\"send\": [" + datagram("group", activity) + ", " + datagram("group", power) + ", " +
                             datagram("group", otherHub("announcereply")) + "]}";
    LogCapture log;
    EXPECT_TRUE(exchange(plan).empty()) << "a reply was answered";
    // Of the three messages only the last reaches the delegate. A paired hub drops the activity
    // and power commands of an unpaired one but still takes its presence.
    ASSERT_EQ(delegate_.kinds(), (std::vector<std::string>{"receivedUpdate", "received"}));
    EXPECT_EQ(delegate_.calls[0].value.objectForKey("command"), Value("announcereply"));
    EXPECT_TRUE(log.logged("TovrinSync: rsReceive: superceded, dropped command activity")) << log.text();
    EXPECT_TRUE(log.logged("TovrinSync: rsReceive: superceded, dropped command power")) << log.text();
    const Value hub = visibleRecord("55AA22BB33CC");
    EXPECT_EQ(hub.objectForKey("name"), Value("Attic hub"));
    EXPECT_EQ(hub.objectForKey("address"), Value(kPeerAddress));
}

TEST_F(UDPSyncTest, NothingOnTheHubsOwnHostHearsItsMulticasts) {
    becomeHub(false);
    // A listener beside the hub (in its namespace) and one across the link; the hub announces once
    // both listen. (A unicast hello to the port would not do: sockets sharing the port share it.)
    const std::string localReady = tempPath("local-ready");
    const std::string remoteReady = tempPath("remote-ready");
    // The local listener has no "until", so it listens for its full time and its silence means
    // something. The remote one can end early, once it has the announce.
    const std::string local = "{\"listen\": 3, \"ready_file\": \"" + localReady + "\"}";
    const std::string remote = "{\"listen\": 20, \"until\": \"announce\", \"linger\": 0.5, \"ready_file\": \"" + remoteReady + "\"}";
    LogCapture log;
    // The remote plan goes to the usual peer. The local plan runs as the second listener, in the
    // hub's own namespace, and its output lands in otherResult_.
    const std::vector<HeardDatagram> heard = exchange(
        remote,
        [&](TovrinSync& sync) {
            // Each python process makes its ready file. Announcing before both exist could miss a
            // listener, and the local one would then be silent for the wrong reason.
            ASSERT_TRUE(RunLoop::current()->runUntil([&] { return fileExists(localReady) && fileExists(remoteReady); }, 30));
            sync.sendAnnounce(false);
        },
        hub_.get(), local);
    EXPECT_EQ(commandsOf(heard), (std::vector<std::string>{"announce", "announce", "announce"}));
    EXPECT_EQ(otherResult_.status, 0) << otherResult_.output;
    EXPECT_EQ(otherResult_.output, "") << "a listener on the hub's host heard the hub";
    EXPECT_EQ(log.text().find("dropped, own datagram"), std::string::npos) << "the hub heard itself";
    EXPECT_TRUE(delegate_.calls.empty());
}

// --- A sender outside the home network ---

constexpr const char* kOutsideAddress = "10.48.0.2";
constexpr const char* kHomeRouterAddress = "10.47.0.254";

// The hub's home network 10.47.0.0/24 and an outside one 10.48.0.0/24, joined by a router
// namespace that forwards between them; the router's own address is in the home network.
class UDPSyncFromOutsideTest : public UDPSyncTest {
protected:
    // This calls SyncTest::SetUp directly and passes over UDPSyncTest::SetUp, which would join hub
    // and peer by a direct link and put the peer in the home network.
    void SetUp() override {
        SyncTest::SetUp();
        if (const auto whyNot = createNamespaces({&hub_, &peer_, &router_})) GTEST_SKIP() << *whyNot;
        std::string output;
        // Both pairs are created from the router: r0 leads to the hub's s0 and r1 to the peer's
        // s1. The default routes through the router let hub and peer reach each other by unicast.
        // The peer gets no multicast route, as it only sends to the hub's address.
        const bool built =
            router_->ip({"link", "add", "r0", "type", "veth", "peer", "name", "s0", "netns", hub_->name()}, &output) &&
            router_->ip({"link", "add", "r1", "type", "veth", "peer", "name", "s1", "netns", peer_->name()}, &output) &&
            router_->ip({"addr", "add", std::string(kHomeRouterAddress) + "/24", "dev", "r0"}, &output) &&
            router_->ip({"addr", "add", "10.48.0.254/24", "dev", "r1"}, &output) && router_->ip({"link", "set", "r0", "up"}, &output) &&
            router_->ip({"link", "set", "r1", "up"}, &output) && router_->ip({"route", "add", "224.0.0.0/4", "dev", "r0"}, &output) &&
            hub_->ip({"addr", "add", std::string(kHubAddress) + "/24", "dev", "s0"}, &output) && hub_->ip({"link", "set", "s0", "up"}, &output) &&
            hub_->ip({"route", "add", "default", "via", kHomeRouterAddress, "dev", "s0"}, &output) &&
            hub_->ip({"route", "add", "224.0.0.0/4", "dev", "s0"}, &output) &&
            peer_->ip({"addr", "add", std::string(kOutsideAddress) + "/24", "dev", "s1"}, &output) &&
            peer_->ip({"link", "set", "s1", "up"}, &output) && peer_->ip({"route", "add", "default", "via", "10.48.0.254", "dev", "s1"}, &output) &&
            hub_->waitUntilUp("s0", &output) && peer_->waitUntilUp("s1", &output) && router_->waitUntilUp("r0", &output) &&
            router_->waitUntilUp("r1", &output);
        ASSERT_TRUE(built) << output;
        // Without forwarding the router would not pass packets from r1 to r0. Nothing from outside
        // would arrive, and the test would have no drop to observe.
        const auto forwarding = router_->exec({"sysctl", "-w", "net.ipv4.ip_forward=1"});
        ASSERT_TRUE(forwarding.succeeded()) << forwarding.output;
    }

    std::unique_ptr<NetworkNamespace> router_;
};

// Ten announces from outside reach the hub's socket and nothing more: no reply goes into the home,
// and the senders are not among the visible devices. An announce from the home is answered.
TEST_F(UDPSyncFromOutsideTest, DatagramsFromOutsideTheHomeNetworkAreDroppedSilently) {
    becomeHub(true);
    std::string announces;
    for (int i = 0; i < 10; ++i) {
        // Gives ten different senders of twelve characters; for i = 3 it is 0A00000003FF.
        const std::string sender = "0A0000000" + std::to_string(i) + "FF";
        announces += (i ? ", " : "") + datagram(kHubAddress, peerMessage("announce", sender));
    }
    // The count before the exchange is the baseline. A rise of at least ten proves the datagrams
    // arrived, so the missing delegate calls mean they were dropped and not lost on the way.
    const std::int64_t before = udpDatagramsDelivered(*hub_);
    ASSERT_GE(before, 0);
    LogCapture log;
    EXPECT_TRUE(exchange("{\"bind\": false, \"send\": [" + announces + "]}", [&](TovrinSync&) {
                    // All ten were delivered to the hub's socket (the outside reaches it), then read.
                    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return udpDatagramsDelivered(*hub_) >= before + 10; }, 30));
                }).empty());
    EXPECT_TRUE(delegate_.calls.empty()) << "a datagram from outside reached the sync protocol";
    for (const Value& record : visible_) {
        EXPECT_NE(record.objectForKey("address"), Value(kOutsideAddress)) << record.description();
    }
    // Silently includes the log: the outside address must not appear in it, so a flood from
    // outside cannot fill it.
    EXPECT_EQ(log.text().find(kOutsideAddress), std::string::npos) << log.text();

    // The router is in the home network: its announce is answered by multicast, and it is seen.
    const std::string home = "{\"send\": [" + datagram("group", peerMessage("announce", "0B00000000FF")) +
                             "], \"listen\": 20, \"until\": \"announcereply\", \"linger\": 0.3}";
    // The usual peer gets a plan with nothing to send, and the router runs the real one. A new
    // sync object is used, so visible_ now holds this exchange's devices.
    exchange("{\"bind\": false}", {}, router_.get(), home);
    EXPECT_EQ(otherResult_.status, 0) << otherResult_.output;
    // exchange() returns only what the usual peer heard, so the router's output has to be parsed
    // here.
    const std::vector<HeardDatagram> heard = heardFrom(otherResult_);
    EXPECT_EQ(commandsOf(heard), std::vector<std::string>{"announcereply"});
    EXPECT_EQ(visibleRecord("0B00000000FF").objectForKey("address"), Value(kHomeRouterAddress));
}

}  // namespace
