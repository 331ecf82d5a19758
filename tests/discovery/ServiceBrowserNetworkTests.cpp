// The browser's SSDP sockets against real peers: the hub and a peer in two network namespaces joined
// by a veth pair, the hub's default route on its end, so that it is the interface the hub chose.
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/TovrinConfiguration.h"
#include "discovery/ListeningPeer.h"
#include "discovery/ServiceBrowser.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/TLSFixtures.h"
#include "support/TestFiles.h"

namespace {

// Both ends are in one /24 network that exists just between the two namespaces. The addresses also
// appear written out in the expected output below, so change them together.
constexpr const char* kHubAddress = "10.77.0.1";
constexpr const char* kPeerAddress = "10.77.0.2";
// One script plays both parts of the peer: "listen" records what the hub sends, and "send" plays a
// plan of datagrams.
const std::string kPeerScript = (fixturesDirectory() / "discovery" / "ssdp-peer.py").string();

// Counts matches that do not overlap, as the search goes on after the end of the last match: "aa"
// occurs once in "aaa". The part must not be empty, or the position would never advance.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Escapes just what the SSDP texts of these tests contain: carriage return, line feed and double
// quote. A text with a backslash or another control character would need more.
std::string jsonText(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\r') escaped += "\\r";
        else if (c == '\n') escaped += "\\n";
        else if (c == '"') escaped += "\\\"";
        else escaped += c;
    }
    return escaped;
}

// Builds a fresh pair of namespaces for each test, so no socket or route outlives it. A test
// usually starts its peer, runs the browser through inHub(), and examines the peer's output
// afterwards.
class ServiceBrowserNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        hub_ = NetworkNamespace::create(&whyNot);
        // Tried only when the first namespace exists, so whyNot keeps the reason of the first
        // failure. Where namespaces cannot be made the test is skipped, not failed.
        if (hub_) peer_ = NetworkNamespace::create(&whyNot);
        if (!hub_ || !peer_) GTEST_SKIP() << whyNot;
        std::string output;
        const bool built = hub_->ip({"link", "add", "d0", "type", "veth", "peer", "name", "d1", "netns", peer_->name()}, &output) &&
                           hub_->ip({"addr", "add", std::string(kHubAddress) + "/24", "dev", "d0"}, &output) &&
                           hub_->ip({"link", "set", "d0", "up"}, &output) &&
                           hub_->ip({"route", "add", "default", "via", "10.77.0.254", "dev", "d0"}, &output) &&
                           hub_->ip({"route", "add", "224.0.0.0/4", "dev", "d0"}, &output) &&
                           peer_->ip({"addr", "add", std::string(kPeerAddress) + "/24", "dev", "d1"}, &output) &&
                           peer_->ip({"link", "set", "d1", "up"}, &output) &&
                           peer_->ip({"route", "add", "224.0.0.0/4", "dev", "d1"}, &output) &&
                           hub_->waitUntilUp("d0", &output) && peer_->waitUntilUp("d1", &output);
        ASSERT_TRUE(built) << output;
    }

    // Runs body in the hub's namespace with a browser on that thread's run loop.
    void inHub(const std::function<void(ServiceBrowser&, RunLoop&)>& body) {
        std::string error;
        // The browser is built inside the callback, so its sockets open in the hub's namespace,
        // and it is destroyed before runInside() returns. A failing ASSERT in the body leaves just
        // the body; the test itself goes on after inHub().
        const bool entered = hub_->runInside(
            [&] {
                RunLoop& loop = *RunLoop::current();
                ServiceBrowser browser(&loop);
                body(browser, loop);
            },
            &error);
        ASSERT_TRUE(entered) << error;
    }

    // Runs the command on another thread, so that the hub's loop stays free to answer it. Keep the
    // returned future: when a future from std::async is destroyed, it waits for the command to
    // end.
    std::future<NetworkNamespace::CommandResult> peer(std::vector<std::string> argv) {
        return std::async(std::launch::async, [this, argv] { return peer_->exec(argv); });
    }
    // The peer's SSDP listener, ready to hear.
    std::unique_ptr<ChildProcess> peerListens() {
        std::string whyNot;
        auto listener = startListeningPeer(*peer_, {"/usr/bin/python3", kPeerScript, "listen", kPeerAddress, listeningPeerBound}, &whyNot);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // Callers have to check the pointer themselves.
        EXPECT_TRUE(listener) << whyNot;
        return listener;
    }
    // Sends datagrams from the peer: each is {to, text, delay, expect_reply}.
    std::future<NetworkNamespace::CommandResult> peerSends(const std::string& planJSON) {
        // The counter gives each plan a file of its own, so a second send cannot overwrite a plan
        // that is still being read.
        const std::string path = tempPath("plan-" + std::to_string(plans_++) + ".json").string();
        writeText(path, planJSON);
        return peer({"/usr/bin/python3", kPeerScript, "send", path});
    }
    // Builds one JSON object of a plan; callers add the brackets and commas. Only the text is
    // escaped, so the address must not need it. The delay is written by std::to_string, so 0
    // becomes 0.000000.
    static std::string step(const std::string& to, const std::string& text, double delay = 0, bool expectReply = false) {
        return "{\"to\": \"" + to + "\", \"text\": \"" + jsonText(text) + "\", \"delay\": " + std::to_string(delay) +
               ", \"expect_reply\": " + (expectReply ? "true" : "false") + "}";
    }

    // Runs the hub's loop until the listener has heard `part` `times` times (a bound for a hub that never sends).
    static bool hears(RunLoop& loop, const ChildProcess& listener, const std::string& part, std::size_t times) {
        // Waits for at least this many, so it passes when more arrive. Tests that need an exact
        // number count again in the final output.
        return loop.runUntil([&] { return occurrences(listener.output(), part) >= times; }, 30);
    }
    template <class F>
    static NetworkNamespace::CommandResult finish(RunLoop& loop, std::future<F>& future) {
        // Polls without waiting, so that the loop goes on serving the browser's sockets. Blocking
        // on the future at once would keep the hub from answering the very command it waits for.
        loop.runUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30);
        // Blocks if the command is still running after the 30 seconds above.
        return future.get();
    }

    std::unique_ptr<NetworkNamespace> hub_;
    std::unique_ptr<NetworkNamespace> peer_;
    int plans_ = 0;
};

// The serial goes at the end of the USN and is what the browser uses as the record's persistent
// key; the port 8060 in LOCATION becomes the record's port. maxAge is the number of seconds the
// record may live without a new announcement.
std::string rokuReply(const std::string& serial, int maxAge) {
    return "HTTP/1.1 200 OK\r\nCache-Control: max-age=" + std::to_string(maxAge) + "\r\nST: roku:ecp\r\nLOCATION: http://" +
           std::string(kPeerAddress) + ":8060/\r\nUSN: uuid:roku:ecp:" + serial + "\r\n\r\n";
}

// Keeps the browser's order, so comparing the result also checks the sorting. A record without a
// key shows up as "-" instead of vanishing from the list.
std::vector<std::string> persistentKeys(const ServiceBrowser& browser) {
    std::vector<std::string> keys;
    for (const Value& service : browser.services()) keys.push_back(service.objectForKey("persistent").asString().value_or("-"));
    return keys;
}

}  // namespace

TEST_F(ServiceBrowserNetwork, BurstsGoOutOnTheChosenInterfaceAtOnceAndEveryFiveSeconds) {
    auto heard = peerListens();
    ASSERT_TRUE(heard);
    std::string output;
    inHub([&](ServiceBrowser& browser, RunLoop& loop) {
        // Taken before the listener starts, so the measured time cannot come out shorter than the
        // timer's real interval. The check below allows 100 ms under the 5 seconds.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(browser.startSSDPListener());
        // A listener that is already running is not started twice; a second one would also upset
        // the count of 16.
        EXPECT_FALSE(browser.startSSDPListener());
        // Two bursts of 8: at once, and when the timer fires 5 s later (never sooner).
        EXPECT_TRUE(hears(loop, *heard, "\"from\": \"10.77.0.1:", 16)) << heard->output();
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
        EXPECT_TRUE(browser.stopSSDPListener());
        EXPECT_FALSE(browser.stopSSDPListener());
        // Read after the browser has stopped, so no third burst can add to the counts.
        output = stopListeningPeer(*heard);
    });
    // The counts below are for two bursts. One burst is 3 ssdp:all, 1 roku:ecp, 2 Belkin and one
    // message each to ports 32412 and 32414, which makes 8.
    EXPECT_EQ(occurrences(output, "ST: ssdp:all"), 6u) << output;
    EXPECT_EQ(occurrences(output, "ST: roku:ecp"), 2u);
    EXPECT_EQ(occurrences(output, "ST: urn:Belkin:service:basicevent:1"), 4u);
    // The listener writes JSON, so the line ends appear escaped. The closing quote after them
    // shows that this message has no headers at all.
    EXPECT_EQ(occurrences(output, "\"port\": 32412, \"text\": \"M-SEARCH * HTTP/1.1\\r\\n\\r\\n\""), 2u);
    EXPECT_EQ(occurrences(output, "\"port\": 32414"), 2u);
    // Exactly 16 from the hub's address, so the messages counted above are the whole of what it
    // sent.
    EXPECT_EQ(occurrences(output, "\"from\": \"10.77.0.1:"), 16u);
}

TEST_F(ServiceBrowserNetwork, TargetedSearchesSendOncePerIntervalAndCompleteOnce) {
    auto heard = peerListens();
    ASSERT_TRUE(heard);
    std::string output;
    std::vector<std::string> completed;
    inHub([&](ServiceBrowser& browser, RunLoop& loop) {
        // A targeted search needs the listener running. The refused call must leave nothing
        // behind.
        EXPECT_FALSE(browser.startSSDPSearchForDevice("urn:a", 0.3, 2, {}, {}));  // no listener yet
        ASSERT_TRUE(browser.startSSDPListener());
        auto done = [&](const std::string& target) { completed.push_back(target); };
        // No repeats: one message, and it still completes.
        EXPECT_TRUE(browser.startSSDPSearchForDevice("urn:zero", 0.3, 0, {}, done));
        // The third argument counts repeats after the first message: 0 gives one message, and 2
        // gives three, spaced 0.3 s apart.
        EXPECT_TRUE(browser.startSSDPSearchForDevice("urn:two", 0.3, 2, {}, done));
        // One search per target at a time: a second one is refused while the first still runs.
        EXPECT_FALSE(browser.startSSDPSearchForDevice("urn:two", 0.3, 2, {}, done));
        // With 5 repeats this search lasts longer than the one with 2, so it is still running when
        // the loop below ends and can be cancelled.
        EXPECT_TRUE(browser.startSSDPSearchForDevice("urn:cancelled", 0.3, 5, {}, done));
        EXPECT_TRUE(loop.runUntil([&] { return completed.size() == 2; }, 30));
        // The long interval of 5 s keeps this search from completing before the listener stops, so
        // "urn:two" must not appear twice in completed.
        EXPECT_TRUE(browser.startSSDPSearchForDevice("urn:two", 5, 0, {}, done));  // again, once the first is done
        // One search ends early, without its completion, and can start again.
        EXPECT_TRUE(browser.stopSSDPSearchForDevice("urn:cancelled"));
        EXPECT_FALSE(browser.stopSSDPSearchForDevice("urn:cancelled"));
        EXPECT_TRUE(browser.startSSDPSearchForDevice("urn:cancelled", 5, 3, {}, done));
        // The searches still open end without calling done, so completed keeps its two entries.
        browser.stopSSDPListener();                                                  // cancels the others
        // Messages already sent can still be on their way to the listener. Four are due for
        // urn:two: three from the first search and one from the second. The trailing \\r keeps a
        // longer target from matching.
        EXPECT_TRUE(hears(loop, *heard, "ST: urn:two\\r", 4)) << heard->output();
        output = stopListeningPeer(*heard);
    });
    EXPECT_EQ(completed, (std::vector<std::string>{"urn:zero", "urn:two"}));
    EXPECT_EQ(occurrences(output, "ST: urn:zero\\r"), 1u) << output;
    EXPECT_EQ(occurrences(output, "ST: urn:two\\r"), 4u);
    // An upper bound rather than an exact count, since how many repeats went out before the
    // cancellation depends on timing.
    EXPECT_LE(occurrences(output, "ST: urn:cancelled\\r"), 5u);  // up to 4, then 1 after the new start
}

// A search's completion waits for the descriptions it asked for, and comes after the devices they
// describe: a slow device is still reported, and one whose description cannot be had still ends it.
TEST_F(ServiceBrowserNetwork, TargetedSearchesCompleteAfterTheDescriptionsTheyAskedFor) {
    std::string whyNot;
    auto slow = peer_->start({"/usr/bin/python3", (fixturesDirectory() / "discovery" / "roku-peer.py").string(), kPeerAddress, "8070",
                              "P0A070000007", "1"},
                             &whyNot);
    // Waits until the server says it is ready; otherwise the description could be fetched before
    // anything listens, and the slow device would look like the missing one.
    ASSERT_TRUE(slow && slow->waitForOutput("READY", 30)) << whyNot;
    // Builds the answer to a targeted search. ST carries the target, which ties the reply to the
    // search that asked for it, and the port chooses which server holds the description.
    auto reply = [](const std::string& target, int port) {
        return "HTTP/1.1 200 OK\r\nST: " + target + "\r\nLOCATION: http://" + kPeerAddress + ":" + std::to_string(port) +
               "/device.xml\r\nUSN: uuid:29600009-5406-1005-8080-1234567890ab::" + target + "\r\n\r\n";
    };
    // Both callbacks write to this one list, so it records their order as well as their number.
    std::vector<std::string> events;
    inHub([&](ServiceBrowser& browser, RunLoop& loop) {
        ASSERT_TRUE(browser.startSSDPListener());
        // Adds " described" when the page with the device's friendly name came along, so the
        // expected text also proves that the description was passed on and not an empty one.
        auto found = [&](const std::string& target, const Dictionary& record, const Bytes& description) {
            events.push_back("found " + target + " " + record.stringForKey("address").value_or("") +
                             (std::string(description.begin(), description.end()).find("<friendlyName>Den Roku<") != std::string::npos ? " described" : ""));
        };
        auto done = [&](const std::string& target) { events.push_back("completed " + target); };
        // No repeats and an interval of 0.1 s: the sending is over quickly, and what holds the
        // completion back is the description.
        ASSERT_TRUE(browser.startSSDPSearchForDevice("urn:slow", 0.1, 0, found, done));
        ASSERT_TRUE(browser.startSSDPSearchForDevice("urn:gone", 0.1, 0, found, done));
        // The replies, as the search socket hands them over.
        browser.sbMessage(bytesFromString(reply("urn:slow", 8070)), kPeerAddress, 1900);
        browser.sbMessage(bytesFromString(reply("urn:gone", 8071)), kPeerAddress, 1900);  // nothing listens there
        ASSERT_TRUE(loop.runUntil([&] { return events.size() >= 3; }, 30));
        // A little more time after the third event, so that a surplus one would arrive and fail
        // the count below.
        loop.runForInterval(0.2);
    });
    const std::vector<std::string> slowEvents = {"found urn:slow 10.77.0.2 described", "completed urn:slow"};
    // The two searches run side by side and their events may mix, so the order is checked for
    // urn:slow by itself.
    std::vector<std::string> seen;
    for (const std::string& event : events) {
        if (event.find("urn:slow") != std::string::npos) seen.push_back(event);
    }
    EXPECT_EQ(seen, slowEvents);
    EXPECT_EQ(std::count(events.begin(), events.end(), "completed urn:gone"), 1);
    // Two events for urn:slow and one completion for urn:gone. A found event for urn:gone would
    // make it four.
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(ServiceBrowserNetwork, GssdpDiscoverFindsTheHubsResponder) {
    // The home identifier has to be installed before the responder answers: it returns in the USN
    // as uuid:H-77, followed by the device type.
    installHubConfiguration(MutableArray::make(), {{"home", "H-77"}});
    NetworkNamespace::CommandResult result;
    inHub([&](ServiceBrowser& browser, RunLoop& loop) {
        ASSERT_TRUE(browser.startSSDPResponder());
        EXPECT_FALSE(browser.startSSDPResponder());
        // Its search goes out once the responder listens.
        auto discover = peer({"/usr/bin/gssdp-discover", "-i", "d1", "--timeout=3", "--target=urn:tovrinremote-com:device:tovrin:1"});
        // Runs the hub's loop while the tool searches, since the responder answers from that loop.
        result = finish(loop, discover);
    });
    // The address in the link must be that of the hub's own end of the pair, as that is where the
    // peer can reach it.
    EXPECT_NE(result.output.find("http://10.77.0.1:47147/upnp/Tovrin.xml"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("uuid:H-77::urn:tovrinremote-com:device:tovrin:1"), std::string::npos) << result.output;
}

TEST_F(ServiceBrowserNetwork, ResponderAnswersOnlySearches) {
    const std::string to = std::string(kHubAddress) + ":1900";
    // Just the first of the four datagrams deserves an answer. The second searches for another
    // kind of device, the third is an announcement and the fourth a reply. Each asks the sender to
    // expect an answer, so a wrong one would be recorded too.
    const std::string plan =
        "[" + step(to, "M-SEARCH * HTTP/1.1\r\nMAN: ssdp:discover\r\nST: ssdp:all\r\n\r\n", 0, true) + ", " +
        step(to, "M-SEARCH * HTTP/1.1\r\nMAN: ssdp:discover\r\nST: urn:schemas-upnp-org:device:MediaServer:1\r\n\r\n", 0, true) + ", " +
        step(to, "NOTIFY * HTTP/1.1\r\nNTS: ssdp:alive\r\nNT: urn:tovrinremote-com:device:tovrin:1\r\n\r\n", 0, true) + ", " +
        step(to, "HTTP/1.1 200 OK\r\nST: ssdp:all\r\n\r\n", 0, true) + "]";
    NetworkNamespace::CommandResult result;
    inHub([&](ServiceBrowser& browser, RunLoop& loop) {
        ASSERT_TRUE(browser.startSSDPResponder());
        auto sent = peerSends(plan);  // once the responder listens
        result = finish(loop, sent);
    });
    EXPECT_EQ(occurrences(result.output, "ST: urn:tovrinremote-com:device:tovrin:1"), 1u) << result.output;
    // The single answer comes from port 1900 itself. A second line here would mean that one of the
    // other three datagrams was answered.
    EXPECT_EQ(occurrences(result.output, "\"from\": \"10.77.0.1:1900\""), 1u) << result.output;
}

// A reply becomes a record; a good-bye removes the device that sent it (not the first record at its
// address, a Plex player sorted before it); a device not announced again within its max-age goes too.
TEST_F(ServiceBrowserNetwork, RecordsFollowRepliesGoodbyesAndMaxAge) {
    inHub([&](ServiceBrowser& browser, RunLoop& loop) {
        ASSERT_TRUE(browser.startSSDPListener());
        // The listener's port is read from the browser once it runs. Replies must go there, as
        // they would to the sender of a search.
        const std::string to = std::string(kHubAddress) + ":" + std::to_string(browser.ssdpListenerPort());
        const std::string player =
            "HTTP/1.1 200 OK\r\nContent-Type: plex/media-player\r\nResource-Identifier: 5f0e1d2c3b4a\r\nName: Den\r\nPort: 32500\r\n"
            "Cache-Control: max-age=2\r\nUSN: uuid:5f0e1d2c3b4a\r\n\r\n";
        // The USN holds the same serial as the Roku's reply, which is how the good-bye finds its
        // record.
        const std::string goodbye = "NOTIFY * HTTP/1.1\r\nNT: roku:ecp\r\nNTS: ssdp:byebye\r\nUSN: uuid:roku:ecp:P0A070000008\r\n\r\n";
        auto sent = peerSends("[" + step(to, player) + ", " + step(to, rokuReply("P0A070000008", 1800)) + "]");
        ASSERT_TRUE(loop.runUntil([&] { return browser.services().count() == 2; }, 10));
        // The player comes first in the list, so a good-bye that removed the first record at the
        // address would take the wrong one, and the check after it would notice.
        EXPECT_EQ(persistentKeys(browser), (std::vector<std::string>{"5f0e1d2c3b4a", "P0A070000008"}));
        const Dictionary roku = *browser.services().objectAtIndex(1).asDictionary();
        EXPECT_EQ(roku.stringForKey("brand"), "Roku");
        // No header names this port; it comes from the LOCATION link. The player's 32500 comes
        // from its Port header.
        EXPECT_EQ(roku.integerForKey("port"), 8060);
        EXPECT_EQ(roku.stringForKey("address"), kPeerAddress);
        EXPECT_EQ(browser.services().objectAtIndex(0).objectForKey("port"), Value(32500));
        finish(loop, sent);

        auto bye = peerSends("[" + step(to, goodbye) + "]");
        ASSERT_TRUE(loop.runUntil([&] { return browser.services().count() == 1; }, 10));
        EXPECT_EQ(persistentKeys(browser), (std::vector<std::string>{"5f0e1d2c3b4a"}));
        finish(loop, bye);
        // The player's max-age (2 s) runs out.
        EXPECT_TRUE(loop.runUntil([&] { return browser.services().count() == 0; }, 10));
        // The snapshot is checked as well as the live list, so an expired record must leave both.
        EXPECT_EQ(browser.servicesSnapshot().count(), 0u);
    });
}

// A datagram that claims a configured device's key from another address does not move the device.
TEST_F(ServiceBrowserNetwork, ADatagramAloneDoesNotMoveAConfiguredDevice) {
    installHubConfiguration(MutableArray::make({MutableDictionary::make(
        {{"uuid", "R-1"},
         {"devices", MutableArray::make({MutableDictionary::make({{"uuid", "D-1"}, {"brand", "Roku"}, {"persistent", "P0A070000007"},
                                                                   {"address", "10.77.0.50"}, {"port", 8060}})})}})}));
    // Set up before the browser runs, so that the message about the claimed key is captured.
    LogCapture log;
    inHub([&](ServiceBrowser& browser, RunLoop& loop) {
        ASSERT_TRUE(browser.startSSDPListener());
        const std::string to = std::string(kHubAddress) + ":" + std::to_string(browser.ssdpListenerPort());
        auto sent = peerSends("[" + step(to, rokuReply("P0A070000007", 1800)) + "]");
        // The reply still gives a record, as from any device. What it must not do is alter the
        // configuration.
        ASSERT_TRUE(loop.runUntil([&] { return browser.services().count() == 1; }, 10));
        finish(loop, sent);
        EXPECT_EQ(browser.changedDevices().count(), 0u);
    });
    EXPECT_TRUE(log.contains("claims the key of configured device D-1")) << log.text();
    EXPECT_EQ(TovrinConfiguration::shared().deviceByUUID("D-1").objectForKey("address"), Value("10.77.0.50"));
}

// A configured Roku player answers from a new address: its reply alone moves nothing, but the
// device information the reply asks for there, when its serial number is the reply's, moves the
// player once; the next identical reply changes and announces nothing. A page with another serial
// moves nothing.
TEST_F(ServiceBrowserNetwork, ARokuAtANewAddressMovesOnceItsOwnPageSaysSo) {
    // Both cases send the same replies. They differ in the serial on the device's own page, so
    // that page alone decides whether the player moves.
    struct Case {
        const char* pageSerial;
        bool moves;
    };
    // The configuration is installed anew in each round, because the first one moves D-1 away from
    // 10.77.0.50.
    for (const Case& c : {Case{"P0A070000007", true}, Case{"P0A070000999", false}}) {
        SCOPED_TRACE(c.pageSerial);
        installHubConfiguration(MutableArray::make({MutableDictionary::make(
            {{"uuid", "R-1"},
             {"devices", MutableArray::make({MutableDictionary::make({{"uuid", "D-1"}, {"brand", "Roku"}, {"persistent", "P0A070000007"},
                                                                       {"address", "10.77.0.50"}, {"port", 8060}})})}})}));
        std::string whyNot;
        // Serves the page at the address and port that rokuReply() names in LOCATION.
        auto player = peer_->start({"/usr/bin/python3", (fixturesDirectory() / "discovery" / "roku-peer.py").string(), kPeerAddress, "8060",
                                    c.pageSerial},
                                   &whyNot);
        ASSERT_TRUE(player && player->waitForOutput("READY", 30)) << whyNot;
        // Counts notifications by name. A name that was never posted reads as 0, so the checks
        // below also work for the case where nothing moves.
        std::map<std::string, int> posted;
        std::vector<ObserverToken> tokens;
        for (const char* name : {ServiceBrowser::addressChangedNotification, ServiceBrowser::deviceResyncedNotification}) {
            tokens.push_back(NotificationCenter::defaultCenter().addObserverForName(name, nullptr, nullptr,
                                                                                   [&posted](const Notification& note) { ++posted[note.name]; }));
        }
        LogCapture log;
        inHub([&](ServiceBrowser& browser, RunLoop& loop) {
            ASSERT_TRUE(browser.startSSDPListener());
            const std::string to = std::string(kHubAddress) + ":" + std::to_string(browser.ssdpListenerPort());
            // An idle queue is not enough, since it is also idle before the reply arrives. The log
            // line shows that a page was really read, and its count keeps the second round from
            // passing on the first page.
            auto pageAnswered = [&](std::size_t times) {
                return loop.runUntil([&] {
                    return !browser.fetchQueue().requestInFlight() && browser.fetchQueue().urlQueue().empty() &&
                           occurrences(log.text(), "Roku Model retrieved: 4660X") >= times;
                }, 30);
            };
            // The first reply may move the player; the second is identical and must change
            // nothing. That is why the counts below are 1 and not 2.
            for (std::size_t reply = 1; reply <= 2; ++reply) {
                auto sent = peerSends("[" + step(to, rokuReply("P0A070000007", 1800)) + "]");
                EXPECT_TRUE(pageAnswered(reply)) << log.text();
                finish(loop, sent);
            }
            EXPECT_EQ(browser.changedDevices().count(), c.moves ? 1u : 0u);
        });
        // The observers refer to posted, which ends with this round, so they must be gone before
        // the next round posts anything.
        for (const ObserverToken& token : tokens) NotificationCenter::defaultCenter().removeObserver(token);
        EXPECT_EQ(TovrinConfiguration::shared().deviceByUUID("D-1").objectForKey("address"), Value(c.moves ? kPeerAddress : "10.77.0.50"));
        EXPECT_EQ(posted[ServiceBrowser::addressChangedNotification], c.moves ? 1 : 0);
        EXPECT_EQ(posted[ServiceBrowser::deviceResyncedNotification], c.moves ? 1 : 0);
        EXPECT_EQ(occurrences(log.text(), "Address out of sync, updating 10.77.0.50 to 10.77.0.2 for P0A070000007"), c.moves ? 1u : 0u);
    }
}

// Another program holds port 1900 for itself: the responder reports the conflict and still starts.
TEST_F(ServiceBrowserNetwork, APortConflictIsReportedAndTheResponderStillStarts) {
    LogCapture log;
    inHub([&](ServiceBrowser& browser, RunLoop&) {
        // An ordinary socket without address reuse, bound to the port on all addresses (the zeroed
        // address field). While it is open, another bind to port 1900 in this namespace fails.
        const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(1900);
        ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
        EXPECT_TRUE(browser.startSSDPResponder());
        // Checked while the holder is still open, so the responder counts as running despite the
        // conflict.
        EXPECT_TRUE(browser.ssdpResponderRunning());
        ::close(holder);
    });
    // 98 is EADDRINUSE on Linux, so the expected text is tied to that platform.
    EXPECT_TRUE(log.contains("UDP port 1900 is already in use. This is usually harmless.\n(error: 98)")) << log.text();
}

// The hub has a second network whose route is the more specific one for the SSDP group: searches
// still leave only by the interface the hub chose (the default route's, or TOVRIN_INTERFACE).
TEST_F(ServiceBrowserNetwork, SearchesLeaveOnlyByTheChosenInterface) {
    std::string whyNot;
    auto other = NetworkNamespace::create(&whyNot);
    if (!other) GTEST_SKIP() << whyNot;
    std::string output;
    ASSERT_TRUE(hub_->ip({"link", "add", "x0", "type", "veth", "peer", "name", "x1", "netns", other->name()}, &output) &&
                hub_->ip({"addr", "add", "10.88.0.1/24", "dev", "x0"}, &output) && hub_->ip({"link", "set", "x0", "up"}, &output) &&
                hub_->ip({"route", "add", "239.0.0.0/8", "dev", "x0"}, &output) &&
                other->ip({"addr", "add", "10.88.0.2/24", "dev", "x1"}, &output) && other->ip({"link", "set", "x1", "up"}, &output) &&
                other->ip({"route", "add", "224.0.0.0/4", "dev", "x1"}, &output))
        << output;
    // The two cases are mirror images: each names one side that must hear the search and one that
    // must not, so a search sent by both interfaces fails either way.
    struct Case {
        const char* chosen;  // TOVRIN_INTERFACE, or nothing: the default route's
        bool peerHears, otherHears;
    };
    for (const Case& c : {Case{nullptr, true, false}, Case{"x0", false, true}}) {
        // The environment changes only while no other thread runs.
        if (c.chosen) setenv("TOVRIN_INTERFACE", c.chosen, 1);
        // New listeners in each round, started before the search, so their output holds nothing
        // from the round before.
        auto peerHeard = peerListens();
        auto otherHeard = startListeningPeer(*other, {"/usr/bin/python3", kPeerScript, "listen", "10.88.0.2", listeningPeerBound}, &whyNot);
        ASSERT_TRUE(peerHeard && otherHeard) << whyNot;
        std::string peerOutput, otherOutput;
        inHub([&](ServiceBrowser& browser, RunLoop& loop) {
            ASSERT_TRUE(browser.startSSDPListener());
            // One burst is sent at once: when the chosen side has heard it, the other would have too.
            EXPECT_TRUE(hears(loop, c.peerHears ? *peerHeard : *otherHeard, "ST: ssdp:all", 3));
            // Both are stopped inside the callback, right after the chosen side has heard the
            // burst, and their output is kept for the checks outside.
            peerOutput = stopListeningPeer(*peerHeard);
            otherOutput = stopListeningPeer(*otherHeard);
        });
        // Clears the choice so that later tests in this process use the default route again. In
        // the first round there is nothing to clear, which does no harm.
        unsetenv("TOVRIN_INTERFACE");
        const std::string chosen = c.chosen ? c.chosen : "default route";
        // Compares heard or not heard with the expectation; the exact number of messages is the
        // concern of the burst test.
        EXPECT_EQ(occurrences(peerOutput, "ST: ssdp:all") > 0, c.peerHears) << chosen << ": " << peerOutput;
        EXPECT_EQ(occurrences(otherOutput, "ST: ssdp:all") > 0, c.otherHears) << chosen << ": " << otherOutput;
    }
}
