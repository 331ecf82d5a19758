// The browser's vendor beacon listeners and its listener switchboard on a real network: the hub and a
// peer in two namespaces joined by a veth pair, beacons sent by the peer to the listeners' groups
// and ports, and the probes the hub sends as the peer hears them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinApplicationDelegate.h"
#include "discovery/BeaconMessages.h"
#include "discovery/DNSSD.h"
#include "discovery/ListeningPeer.h"
#include "discovery/ServiceBrowser.h"
#include "platform/RunLoop.h"
#include "support/DiscoveryPeers.h"
#include "support/FakeDNSSD.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

// Runs the real browser in the hub's namespace while Python helpers in the peer's namespace send
// beacons or print the multicast they hear. The fixture joins the two sides: inHub gives a test
// body a browser and its run loop, peerSends works in the background and peerListens returns a
// running process. DNS-SD is a fake, so only the beacon and SSDP sockets touch the network. The
// browser handles datagrams only while its loop runs, which is why the tests wait through
// runUntil.
const std::string kBeaconSender = (fixturesDirectory() / "discovery" / "ssdp-peer.py").string();
const std::string kBeaconListener = (fixturesDirectory() / "discovery" / "multicast-listener.py").string();

std::string beaconJSONText(const Bytes& bytes) {
    std::string escaped;
    for (const std::uint8_t byte : bytes) {
        if (byte == '"' || byte == '\\') escaped += '\\';
        if (byte < 0x20) {
            char code[8];
            std::snprintf(code, sizeof(code), "\\u%04x", byte);
            escaped += code;
        } else {
            escaped += static_cast<char>(byte);
        }
    }
    return escaped;
}

// Stands in for the application's delegate and keeps each alert as "title: message", in order, so
// that a test can compare both texts at once.
class AlertRecorder : public TovrinApplicationDelegate {
public:
    void showAlertMessage(const std::string& message, const std::string& title) override { alerts.push_back(title + ": " + message); }
    std::vector<std::string> alerts;
};

class ServiceBrowserBeacons : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        network_ = DiscoveryPeers::create(&whyNot);
        if (!network_) GTEST_SKIP() << whyNot;
        // Gives the peer's multicast an interface to leave by. A skip or a failed assertion in
        // SetUp also keeps the test body from running.
        ASSERT_TRUE(network_->peers().ip({"route", "add", "224.0.0.0/4", "dev", "v1"}, &whyNot)) << whyNot;
    }

    // Runs body in the hub's namespace with a browser (and a fake DNS-SD) on that thread's run loop.
    void inHub(const std::function<void(ServiceBrowser&, RunLoop&)>& body) {
        std::string error;
        ASSERT_TRUE(network_->hub().runInside(
                        [&] {
                            // The loop must be fetched in here, on the thread that runs inside the
                            // namespace, because the browser is driven by that thread's loop.
                            RunLoop& loop = *RunLoop::current();
                            ServiceBrowser browser(&loop);
                            // Set before the body runs, so that no listener can start on another
                            // DNS-SD. The fixture shares the object, which lets a test ask it what
                            // the browser searched for.
                            browser.setDNSSD(dnssd_);
                            body(browser, loop);
                        },
                        &error))
            << error;
    }
    // The peer sends each datagram to its "address:port", a tenth of a second apart.
    std::future<NetworkNamespace::CommandResult> peerSends(const std::vector<std::pair<std::string, Bytes>>& datagrams) {
        std::string plan = "[";
        for (const auto& [to, bytes] : datagrams) {
            // The plan holds just the opening bracket, length 1, before the first entry, so the
            // comma is left out there and only there.
            plan += std::string(plan.size() > 1 ? "," : "") + "{\"to\": \"" + to + "\", \"text\": \"" + beaconJSONText(bytes) + "\", \"delay\": 0.1}";
        }
        // The running number keeps a second plan in the same test from overwriting the first.
        const std::string path = tempPath("beacons-" + std::to_string(plans_++) + ".json").string();
        writeText(path, plan + "]");
        // Sends on another thread because the caller's loop has to keep running to receive. A
        // future from std::async waits in its destructor, so the sender has finished before the
        // fixture it uses goes away.
        return std::async(std::launch::async, [this, path] { return network_->peers().exec({"/usr/bin/python3", kBeaconSender, "send", path}); });
    }
    // A listener on the peer's side, joined to these groups.
    std::unique_ptr<ChildProcess> peerListens(std::vector<std::string> groups) {
        std::vector<std::string> argv = {"/usr/bin/python3", kBeaconListener, DiscoveryPeers::peerAddress, listeningPeerBound};
        argv.insert(argv.end(), groups.begin(), groups.end());
        std::string whyNot;
        auto listener = startListeningPeer(network_->peers(), argv, &whyNot);
        // A fatal assertion cannot be used in a function that returns a value, so the caller has
        // to check for null itself.
        EXPECT_TRUE(listener) << whyNot;
        return listener;
    }

    std::unique_ptr<DiscoveryPeers> network_;
    std::shared_ptr<FakeDNSSD> dnssd_ = std::make_shared<FakeDNSSD>();
    int plans_ = 0;
};

Bytes beaconsFixture(const std::string& name) { return readFile(fixturesDirectory() / "discovery" / "beacons" / name); }
Bytes beaconsText(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Sorted, so that the order in which the datagrams arrived does not matter; a record without a
// brand shows up as "-".
std::vector<std::string> beaconBrands(const ServiceBrowser& browser) {
    std::vector<std::string> brands;
    for (const Value& record : browser.services()) brands.push_back(record.objectForKey("brand").asString().value_or("-"));
    std::sort(brands.begin(), brands.end());
    return brands;
}

// Counts matches that don't overlap. The part must not be empty, since the search moves on by its
// length.
std::size_t beaconOccurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The listener's output is searched for payloads in this form, two lower-case digits a byte. The
// cast to unsigned char matters: a negative char would print as more than two digits and be cut
// off by the buffer.
std::string beaconHex(std::string_view text) {
    std::string hex;
    for (const char c : text) {
        char pair[3];
        std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    return hex;
}

}  // namespace

TEST_F(ServiceBrowserBeacons, BeaconsFromThePeerBecomeRecordsAndTheLutronDatabaseIsAskedForOnce) {
    inHub([&](ServiceBrowser& browser, RunLoop& loop) {
        LogCapture log;
        browser.startLutronListener();
        browser.startDDDPListener();
        browser.startOppoListener();
        browser.startWSDListener();
        const std::string hub = DiscoveryPeers::hubAddress;
        // Six datagrams must give four records: the repeated Lutron beacon adds none, and neither
        // does the cut-off envelope. That envelope goes to the same port ahead of the complete
        // one, so it has been dealt with by the time the complete one has its record.
        auto sent = peerSends({{"239.120.159.197:2056", beaconsFixture("lutron-main-repeater.bin")},
                               {"239.120.159.197:2056", beaconsFixture("lutron-main-repeater.bin")},
                               {"239.255.250.250:9131", beaconsFixture("dddp-itach.bin")},
                               {"239.255.255.250:7624", beaconsFixture("oppo-udp203.bin")},
                               {hub + ":3702", beaconsText("<Envelope><d:XAddrs>http://192.168.1.30/")},
                               {hub + ":3702", beaconsFixture("wsd-probe-match.xml")}});
        const bool all = loop.runUntil([&] { return browser.services().count() == 4; }, 15);
        EXPECT_TRUE(all) << Value(browser.services()).description();
        // The sort is by byte value, which puts capitals first: ONVIF comes before Oppo and the
        // lower-case gc comes last.
        EXPECT_EQ(beaconBrands(browser), (std::vector<std::string>{"Lutron", "ONVIF", "Oppo", "gc"}));
        for (const Value& record : browser.services()) EXPECT_EQ(record.objectForKey("address"), Value(DiscoveryPeers::peerAddress));
        // Two Lutron beacons arrived, yet the address is listed once.
        EXPECT_EQ(browser.checkedManifest(), Array::make({DiscoveryPeers::peerAddress}));
        EXPECT_TRUE(log.contains("dropping a WS-Discovery datagram from 192.168.1.30: not a well-formed document")) << log.text();
        // Keeps the loop turning until the sender is done, so that no datagram is still on its way
        // when the listener is stopped.
        loop.runUntil([&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10);

        EXPECT_TRUE(browser.stopLutronListener());
        EXPECT_EQ(browser.checkedManifest().count(), 0u);  // asked for again after a restart
    });
}

TEST_F(ServiceBrowserBeacons, ListenersStartOnceAndProbesGoOutAsTheyShould) {
    // The listener must have joined its groups before the browser starts, because the probes go
    // out at once and are not repeated.
    auto heard = peerListens({"239.255.255.250:3702", "239.255.255.250:7624"});
    ASSERT_TRUE(heard);
    std::string output;
    inHub([&](ServiceBrowser& browser, RunLoop& loop) {
        EXPECT_TRUE(browser.startWSDListener());
        EXPECT_FALSE(browser.startWSDListener());  // no second socket, no second probes
        // Started before the SSDP listener on purpose. Had this start sent a probe as well, the
        // exact count of one at the end would become two.
        browser.startOppoListener();                // no search socket: no Oppo probe
        EXPECT_TRUE(browser.beaconListenerRunning(BeaconKind::Oppo));
        browser.startSSDPListener();
        browser.oppoSearchBroadcast();               // from the search socket now
        EXPECT_FALSE(browser.stopLutronListener());  // never started
        EXPECT_TRUE(browser.stopWSDListener());
        EXPECT_FALSE(browser.stopWSDListener());
        EXPECT_TRUE(browser.stopOppoListener());
        EXPECT_FALSE(browser.stopOppoListener());
        // Both probes and the Oppo search went out before the stops; nothing more can follow them.
        EXPECT_TRUE(loop.runUntil(
            [&] {
                const std::string heardSoFar = heard->output();
                // At least this many is enough to stop waiting; the exact counts are checked on
                // the complete output, where an extra probe would show.
                return beaconOccurrences(heardSoFar, "\"group\": \"239.255.255.250:3702\"") >= 2 &&
                       beaconOccurrences(heardSoFar, "\"group\": \"239.255.255.250:7624\"") >= 1;
            },
            30))
            << heard->output();
        output = stopListeningPeer(*heard);
    });
    const std::string nvt = beaconHex("<Types>dn:NetworkVideoTransmitter</Types>");
    const std::string device = beaconHex("<Types>tds:Device</Types>");
    EXPECT_EQ(beaconOccurrences(output, "\"group\": \"239.255.255.250:3702\""), 2u) << output;
    EXPECT_EQ(beaconOccurrences(output, nvt), 1u);
    EXPECT_EQ(beaconOccurrences(output, device), 1u);
    EXPECT_LT(output.find(nvt), output.find(device));  // the camera type first
    const std::string uuidMark = beaconHex("<wsa:MessageID xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">uuid:");
    const std::size_t first = output.find(uuidMark);
    // If the mark is missing altogether, first is npos and first + 1 wraps to 0, so this search
    // fails too and the one assertion below covers both cases.
    const std::size_t second = output.find(uuidMark, first + 1);
    ASSERT_NE(second, std::string::npos) << output;
    // Each payload byte is two digits, so 72 digits are the 36 characters of a UUID. The two
    // probes must not share a message ID.
    EXPECT_NE(output.substr(first + uuidMark.size(), 72), output.substr(second + uuidMark.size(), 72));  // 36 characters each
    EXPECT_EQ(beaconOccurrences(output, "\"group\": \"239.255.255.250:7624\""), 1u) << output;
    EXPECT_EQ(beaconOccurrences(output, beaconHex("NOTIFY OREMOTE LOGIN")), 1u);
}

TEST_F(ServiceBrowserBeacons, ADDDPPortHeldByAnotherProgramIsReportedAndTheGroupStillJoined) {
    AlertRecorder recorder;
    // The application is shared and the recorder is a local, so the delegate has to be taken away
    // again before this test returns.
    TovrinApplication::shared().setDelegate(&recorder);
    inHub([&](ServiceBrowser& browser, RunLoop&) {
        // Takes the port on every local address without allowing reuse, so the browser's own bind
        // to it must fail.
        const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(BeaconMessages::dddp.port);
        ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
        browser.startDDDPListener();
        EXPECT_TRUE(browser.beaconListenerRunning(BeaconKind::DDDP));
        // Asks the kernel which groups the hub's interface has joined, since a browser without the
        // port cannot show it by receiving a beacon.
        const auto shown = network_->hub().exec({"ip", "maddr", "show", "dev", "v0"});
        EXPECT_NE(shown.output.find("239.255.250.250"), std::string::npos) << shown.output;
        ::close(holder);
    });
    TovrinApplication::shared().setDelegate(nullptr);
    // Comparing the whole list also proves that the conflict is reported exactly once.
    EXPECT_EQ(recorder.alerts, std::vector<std::string>{
                                   "App Conflict: Another application is currently searching for devices. Please close the other application. (Port 9131)"});
}

TEST_F(ServiceBrowserBeacons, TheSwitchboardStartsByRoleAndAHubKeepsItsListeners) {
    inHub([&](ServiceBrowser& browser, RunLoop&) {
        TovrinApplication& application = TovrinApplication::shared();
        // The role belongs to the shared application object, so it is remembered here and put back
        // at the end for the tests that follow.
        const bool wasAgent = application.isTovrinAgent();

        application.setTovrinAgent(false);
        EXPECT_FALSE(browser.stopListeners(false));  // nothing ran yet
        // Without the agent role only the DDDP listener and the media remote search are expected
        // to run; port 0 stands for no SSDP socket.
        browser.startListeners(false);
        EXPECT_TRUE(browser.beaconListenerRunning(BeaconKind::DDDP));
        EXPECT_FALSE(browser.beaconListenerRunning(BeaconKind::Lutron));
        EXPECT_FALSE(browser.bonjourListenersRunning());
        EXPECT_TRUE(dnssd_->searching("_mediaremotetv._tcp."));
        EXPECT_EQ(browser.ssdpListenerPort(), 0);

        application.setTovrinAgent(true);
        // Called while the first set is still running: the new role adds the remaining listeners
        // without a stop in between.
        browser.startListeners(false);
        for (const BeaconKind kind : {BeaconKind::Lutron, BeaconKind::WSDiscovery, BeaconKind::Oppo}) {
            EXPECT_TRUE(browser.beaconListenerRunning(kind));
        }
        EXPECT_TRUE(browser.bonjourListenersRunning());
        EXPECT_NE(browser.ssdpListenerPort(), 0);
        EXPECT_EQ(dnssd_->hostLookups.size(), 2u);

        // The argument decides for a hub: false is refused and leaves the listeners running, while
        // true further down stops them, the DDDP one from the first start included.
        EXPECT_FALSE(browser.stopListeners(false));  // a hub keeps them
        EXPECT_TRUE(browser.beaconListenerRunning(BeaconKind::Lutron));

        EXPECT_TRUE(browser.stopListeners(true));
        for (const BeaconKind kind : {BeaconKind::Lutron, BeaconKind::WSDiscovery, BeaconKind::Oppo, BeaconKind::DDDP}) {
            EXPECT_FALSE(browser.beaconListenerRunning(kind));
        }
        EXPECT_FALSE(browser.bonjourListenersRunning());
        EXPECT_FALSE(dnssd_->searching("_mediaremotetv._tcp."));
        EXPECT_EQ(browser.ssdpListenerPort(), 0);
        application.setTovrinAgent(wasAgent);
    });
}
