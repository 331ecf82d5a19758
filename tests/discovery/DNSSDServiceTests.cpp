// The DNS-SD announcer: its start-up burst, periodic message and good-byes as a peer on the hub's
// network hears them (two namespaces joined by a veth pair), an announced service as python3-zeroconf
// reads it, and what the delegate hears when publishing cannot work.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "discovery/DNSSDService.h"
#include "discovery/ListeningPeer.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "support/DiscoveryPeers.h"
#include "support/TestFiles.h"

namespace {

const std::string kAnnouncerListener = (fixturesDirectory() / "discovery" / "multicast-listener.py").string();
const std::string kAnnouncerZeroconfPeer = (fixturesDirectory() / "discovery" / "zeroconf-peer.py").string();

// Keeps the delegate's calls in the order they came. Send errors are counted apart, because they
// repeat with each failing round and would bury the publish and stop events.
class AnnouncerRecordingDelegate : public DNSSDServiceDelegate {
public:
    void dnssdServiceDidPublish(DNSSDService&) override { events.push_back("published"); }
    void dnssdServiceDidNotPublishWithError(DNSSDService&, const Error& error) override {
        events.push_back("error " + error.domain + " " + std::to_string(error.code));
    }
    void dnssdServiceSendError(DNSSDService&) override { ++sendErrors; }
    void dnssdServiceDidStop(DNSSDService&) override { events.push_back("stopped"); }

    std::vector<std::string> events;
    int sendErrors = 0;
};

// A message whose transaction ID tells the three packets apart.
std::shared_ptr<DNSSDServicePacket> announcerTaggedPacket(std::uint16_t id) {
    auto packet = std::make_shared<DNSSDServicePacket>(id, 0x8400);
    // One address record makes the message a complete one. The three packets share it, so they
    // differ in nothing but the ID.
    packet->addAdditionalResourceRecordWithNames(Array::make({"hub", "local"}), 1, 1, 120, Array::make({Value(Bytes{192, 168, 1, 20})}));
    return packet;
}

// The transaction IDs of the datagrams the listener printed, in order; ttls collects their IP TTLs.
std::vector<int> announcerHeardIDs(const std::string& output, std::vector<int>* ttls = nullptr) {
    std::vector<int> ids;
    std::size_t start = 0;
    while (start < output.size()) {
        // On a last line without a line break find returns npos, and min turns that into the end
        // of the text. start then lands one past the end and closes the loop.
        const std::size_t end = std::min(output.find('\n', start), output.size());
        const std::string line = output.substr(start, end - start);
        start = end + 1;
        boost::system::error_code error;
        const boost::json::value parsed = boost::json::parse(line, error);
        // The tests read the output while the listener is still writing, so the last line may be
        // half finished; it fails to parse and is passed over until a later call. Lines without
        // "hex" are not datagrams.
        if (error || !parsed.is_object() || !parsed.as_object().contains("hex")) continue;
        const std::string hex(parsed.at("hex").as_string());
        // A DNS message opens with its 16-bit ID, which is the first four hex digits: "0003..."
        // gives 3.
        ids.push_back(std::stoi(hex.substr(0, 4), nullptr, 16));
        if (ttls) ttls->push_back(static_cast<int>(parsed.at("ttl").as_int64()));
    }
    return ids;
}

class DNSSDServiceNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        std::string whyNot;
        network_ = DiscoveryPeers::create(&whyNot);
        // Skipping in SetUp also keeps the test body from running, so the tests may use network_
        // without checking it.
        if (!network_) GTEST_SKIP() << whyNot;
    }
    std::future<NetworkNamespace::CommandResult> peer(std::vector<std::string> argv) {
        // argv is captured by value because the command outlives this call. A future from
        // std::async waits for its command when destroyed, so a test's local future is finished
        // before network_ goes.
        return std::async(std::launch::async, [this, argv] { return network_->peers().exec(argv); });
    }
    void inHub(const std::function<void(RunLoop&)>& body) {
        std::string error;
        // The body gets the run loop current inside the hub's namespace, the one its service must
        // run on. A failed ASSERT here leaves inHub, not the calling test.
        ASSERT_TRUE(network_->hub().runInside([&] { body(*RunLoop::current()); }, &error)) << error;
    }

    std::unique_ptr<DiscoveryPeers> network_;
};

}  // namespace

TEST_F(DNSSDServiceNetwork, StartUpBurstThenPeriodicMessagesThenGoodByesAndNoBurstTheSecondTime) {
    std::string whyNot;
    // Started ahead of the service because a datagram sent before the listener has joined the
    // group is lost, and the exact sequence below would then not match.
    auto heard = startListeningPeer(network_->peers(),
                                    {"/usr/bin/python3", kAnnouncerListener, DiscoveryPeers::peerAddress, listeningPeerBound, "224.0.0.251:5353"}, &whyNot);
    ASSERT_TRUE(heard) << whyNot;
    std::string output;
    inHub([&](RunLoop& loop) {
        // Runs the loop until the listener has heard this many datagrams in all.
        const auto heardInAll = [&](std::size_t count) {
            // The count runs from the listener's start, not from the last check, so the numbers
            // below grow: 8, then 15, then 21.
            return loop.runUntil([&] { return announcerHeardIDs(heard->output()).size() >= count; }, 30);
        };
        // Declared before the service, which keeps calling it, and therefore destroyed after it.
        AnnouncerRecordingDelegate delegate;
        DNSSDService service(delegate);
        service.setStartupPacket(announcerTaggedPacket(1));
        service.setBroadcastPacket(announcerTaggedPacket(2));
        service.setShutdownPacket(announcerTaggedPacket(3));
        service.publish();
        service.publish();  // nothing more while it runs
        // Start-up at 0, 0.25, 0.5; broadcasts at 0.75 and 2.75 (the next is 2 s later).
        EXPECT_TRUE(heardInAll(8)) << heard->output();
        service.stop();
        // stop() has already given up the socket and the timer when it returns. The good-byes are
        // still counted among the datagrams heard afterwards.
        EXPECT_EQ(service.sockHandle(), -1);
        EXPECT_EQ(service.serviceTimer(), nullptr);
        service.publish();
        // Six good-byes and the one broadcast of the second run: 8 + 6 + 1 = 15. Waiting for it
        // before the second stop() fixes the order that the listener sees.
        EXPECT_TRUE(heardInAll(15)) << heard->output();
        service.stop();
        EXPECT_EQ(delegate.events, (std::vector<std::string>{"published", "stopped", "published", "stopped"}));
        EXPECT_EQ(delegate.sendErrors, 0);
        EXPECT_EQ(service.startupCounter(), 5u);
        // Six more good-byes bring the total to 21. The wait comes before the listener is stopped,
        // or the last of them could be cut off.
        EXPECT_TRUE(heardInAll(21)) << heard->output();
        output = stopListeningPeer(*heard);
    });
    std::vector<int> ttls;
    const std::vector<int> ids = announcerHeardIDs(output, &ttls);
    std::vector<int> expected(6, 1);
    expected.insert(expected.end(), {2, 2});
    expected.insert(expected.end(), 6, 3);
    expected.push_back(2);  // published again: the first broadcast at once, no start-up burst
    expected.insert(expected.end(), 6, 3);
    EXPECT_EQ(ids, expected) << output;
    // 255 is the IP TTL that multicast DNS asks of its senders, and a plain socket would send
    // multicast with 1.
    for (const int ttl : ttls) EXPECT_EQ(ttl, 255);
}

TEST_F(DNSSDServiceNetwork, AnAnnouncedServiceIsReadByZeroconf) {
    // The browser runs beside the test from here on, and its result is collected at the end with
    // get().
    auto browse = peer({"/usr/bin/python3", kAnnouncerZeroconfPeer, "browse", DiscoveryPeers::peerAddress, "_http._tcp.", "5"});
    inHub([&](RunLoop& loop) {
        auto announce = std::make_shared<DNSSDServicePacket>(0, 0x8400);
        const Array instance = Array::make({"Tovrin Hub", "_http", "_tcp", "local"});
        // The PTR record has the plain class 1, because other hosts may answer for the same
        // service type. The records below use 0x8001, class 1 with the multicast DNS cache-flush
        // bit, as their names belong to this host alone.
        ASSERT_TRUE(announce->addAnswerResourceRecordWithNames(Array::make({"_http", "_tcp", "local", Value::null()}), 12, 1, 4500, Value(),
                                                               Value(), Value(), instance));
        ASSERT_TRUE(announce->addAnswerResourceRecordWithNames(instance, 33, 0x8001, 120, 0, 0, 47147, Array::make({"tovrin-hub", "local"})));
        // The zero byte is an empty character-string, placed first because a TXT answer has to
        // begin with a data block.
        ASSERT_TRUE(announce->addAnswerResourceRecordWithNames(instance, 16, 0x8001, 4500, Value(), Value(), Value(),
                                                               Array::make({Value(Bytes{0}), "path=/upnp/Tovrin.xml", "version=1"})));
        ASSERT_TRUE(announce->addAdditionalResourceRecordWithNames(Array::make({"tovrin-hub", "local"}), 1, 0x8001, 120,
                                                                   Array::make({Value(Bytes{192, 168, 1, 20})})));
        AnnouncerRecordingDelegate delegate;
        DNSSDService service(delegate);
        service.setStartupPacket(announce);
        service.setBroadcastPacket(announce);
        // Gives the browser process time to start listening before the first announcement goes
        // out.
        loop.runForInterval(1.0);
        service.publish();
        // wait_for with zero only polls, so the loop keeps turning and the service's timer can go
        // on sending while the browser works.
        loop.runUntil([&] { return browse.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10);
        service.stop();
    });
    const auto result = browse.get();
    boost::system::error_code error;
    const std::string firstLine = result.output.substr(0, result.output.find('\n'));
    const boost::json::value found = boost::json::parse(firstLine, error);
    // Checked with ASSERT because the lookups below throw when the value is not the expected
    // object.
    ASSERT_FALSE(error) << result.output;
    EXPECT_EQ(found.at("name").as_string(), "Tovrin Hub._http._tcp.local.");
    EXPECT_EQ(found.at("port").as_int64(), 47147);
    EXPECT_EQ(found.at("server").as_string(), "tovrin-hub.local.");
    EXPECT_EQ(found.at("addresses").as_array().at(0).as_string(), "192.168.1.20");
    EXPECT_EQ(found.at("properties").at("path").as_string(), "/upnp/Tovrin.xml");
}

TEST(DNSSDService, WhatTheDelegateHearsWhenPublishingCannotWork) {
    RunLoop& loop = *RunLoop::current();
    {
        // No broadcast packet: error 1, and the start-up timer still runs, its sends failing.
        AnnouncerRecordingDelegate delegate;
        DNSSDService service(delegate);
        service.setStartupPacket(announcerTaggedPacket(1));
        service.publish();
        // Waiting for two failed sends shows that the timer goes on after the error was reported.
        // The error itself must still stand alone in the events.
        ASSERT_TRUE(loop.runUntil([&] { return delegate.sendErrors >= 2; }, 10));
        EXPECT_EQ(delegate.events, std::vector<std::string>{"error DNSSDErrorDomain 1"});
        EXPECT_NE(service.serviceTimer(), nullptr);
        EXPECT_EQ(delegate.sendErrors % 2, 0);  // each start-up round sends twice
        service.stop();
        EXPECT_EQ(delegate.events.back(), "stopped");
    }
    {
        // The local port taken by a socket that does not share it: error 4.
        const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // The port is left at 0, so the system picks a free one. getsockname() reads it back
        // below, and ntohs turns it into the host order that setPort() takes.
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&local), sizeof(local)), 0);
        socklen_t length = sizeof(local);
        getsockname(holder, reinterpret_cast<sockaddr*>(&local), &length);
        AnnouncerRecordingDelegate delegate;
        DNSSDService service(delegate);
        service.setBroadcastPacket(announcerTaggedPacket(2));
        service.setPort(ntohs(local.sin_port));
        // Called directly instead of through publish(), so the result is there at once and no
        // timer has to run.
        EXPECT_FALSE(service.openBroadcastSocket());
        EXPECT_EQ(delegate.events, std::vector<std::string>{"error DNSSDErrorDomain 4"});
        EXPECT_EQ(service.sockHandle(), -1);
        ::close(holder);
    }
    {
        // Stopped before it published: nothing is sent and the delegate hears nothing.
        AnnouncerRecordingDelegate delegate;
        DNSSDService service(delegate);
        service.setBroadcastPacket(announcerTaggedPacket(2));
        service.setShutdownPacket(announcerTaggedPacket(3));
        service.publish();
        service.stop();
        // publish() and stop() follow each other without a turn of the loop. This short run gives
        // work that publish() may have left pending the chance to show itself.
        loop.runForInterval(0.1);
        EXPECT_TRUE(delegate.events.empty());
        EXPECT_EQ(service.sockHandle(), -1);
        EXPECT_EQ(service.serviceTimer(), nullptr);
    }
}
