// Real UPnP devices of Debian, in a network namespace of their own, fetched by the hub's queue from
// another: minidlna and miniupnpd, whose descriptions are the ones they serve.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/DescriptionFetchQueue.h"
#include "support/DiscoveryPeers.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"
#include "support/URLConnectionTestSupport.h"

namespace {

// Plays the queue's delegate for both tests. The queue reads the known services from it and
// reports back through it, and the two vectors keep new devices apart from updates to known ones,
// so a test can tell which path a description took and how often.
class RecognizingBrowser : public DescriptionFetchQueueDelegate {
public:
    // Empty at the start, so a described device counts as new. The DIAL test adds a record halfway
    // through to make its device a known one.
    MutableArray services = MutableArray::make();
    std::vector<MutableDictionary> recognized;
    std::vector<MutableDictionary> updated;
    MutableArray knownServices() override { return services; }
    void reconcileRecognizedService(const MutableDictionary& service) override { recognized.push_back(service); }
    void updateService(const MutableDictionary& service) override { updated.push_back(service); }
};

// What miniupnpd is told to claim about itself. The last group of the UUID, 00a0de5f3c21, must
// come back in capitals as the persistent key, and "*Denon AVR-X3700H" must come back as
// AVR-X3700H, without the star and the maker.
const DiscoveryPeers::MiniUPnPdIdentity kReceiver{"3f2d1a40-7b9c-4e55-9a1e-00a0de5f3c21", "Living Room Receiver", "DENON",
                                                  "*Denon AVR-X3700H", "AV Receiver", "AB1234"};

// Both daemons are asked for the same path, so the port alone tells their descriptions apart.
std::string peerURL(int port) {
    return "http://" + std::string(DiscoveryPeers::peerAddress) + ":" + std::to_string(port) + "/rootDesc.xml";
}

}  // namespace

TEST(DescriptionPeers, RealDescriptionsAreFetchedFromTheirSendersOnly) {
    // The body runs twice. The outer run starts the daemons, reruns this test inside the hub's
    // namespace and returns; the inner run skips this block and does the fetching.
    if (!NetworkNamespace::isInnerRun()) {
        std::string whyNot;
        auto network = DiscoveryPeers::create(&whyNot);
        // A machine that cannot provide the namespace or a daemon skips the test with the reason
        // instead of failing it.
        if (!network) GTEST_SKIP() << whyNot;
        if (!network->startMiniDLNA("Tovrin Test Library", &whyNot)) GTEST_SKIP() << whyNot;
        if (!network->startMiniUPnPd(kReceiver, &whyNot)) GTEST_SKIP() << whyNot;
        // The network object lives in this block, so it is still held while the inner run talks to
        // its peers.
        const auto result = network->hub().rerunCurrentTestInside();
        EXPECT_TRUE(result.succeeded()) << result.output;
        return;
    }
    LogCapture log;
    RecognizingBrowser browser;
    auto queue = DescriptionFetchQueue::make(browser);
    const std::string sender = DiscoveryPeers::peerAddress;
    // The last argument is the address the announcement came from. The queue compares it with the
    // URL's host, which is why the real peers pass their own address here.
    queue->queueURL(peerURL(DiscoveryPeers::miniUPnPdPort), {}, {}, {}, DescriptionRequestType::Description, sender);
    queue->queueURL(peerURL(DiscoveryPeers::miniDLNAPort), {}, {}, {}, DescriptionRequestType::Description, sender);
    // A datagram may name another host, or the hub itself: neither is asked.
    queue->queueURL("http://192.168.1.31:5555/rootDesc.xml", {}, {}, {}, DescriptionRequestType::Description, sender);
    queue->queueURL("http://192.168.1.20:47147/api/v1/config", {}, {}, {}, DescriptionRequestType::Description,
                    std::string(DiscoveryPeers::hubAddress));
    // Counted before any waiting: four calls leave two entries, so the other two were turned away
    // on queueing and not after a failed fetch.
    EXPECT_EQ(queue->urlQueue().size(), 2u);
    // Both conditions are needed, since an empty queue may still have its last request under way.
    ASSERT_TRUE(waitFor([&] { return !queue->requestInFlight() && queue->urlQueue().empty(); }, 30));

    // miniupnpd says it is a receiver of a known maker: recognised, keyed by its root device.
    ASSERT_EQ(browser.recognized.size(), 1u) << log.text();
    const MutableDictionary& receiver = browser.recognized[0];
    EXPECT_EQ(receiver.stringForKey("address"), DiscoveryPeers::peerAddress);
    // The port the description was served from. It is kept apart from "port" below, which is 23
    // for this receiver.
    EXPECT_EQ(receiver.objectForKey("lport"), Value(DiscoveryPeers::miniUPnPdPort));
    EXPECT_EQ(receiver.stringForKey("brand"), "Denon");
    EXPECT_EQ(receiver.stringForKey("model"), "AVR-X3700H");
    EXPECT_EQ(receiver.stringForKey("persistent"), "00A0DE5F3C21");
    EXPECT_EQ(receiver.objectForKey("type"), Value(7));
    EXPECT_EQ(receiver.objectForKey("port"), Value(23));
    EXPECT_EQ(receiver.stringForKey("R-LOCATION"), peerURL(DiscoveryPeers::miniUPnPdPort));
    // minidlna's maker is outside the table: read and set aside, and not fetched again.
    EXPECT_TRUE(queue->isCheckedURL(peerURL(DiscoveryPeers::miniDLNAPort)));
    EXPECT_TRUE(queue->isCheckedURL(peerURL(DiscoveryPeers::miniUPnPdPort)));
    // Two again, not four: a URL that was turned away does not count as checked.
    EXPECT_EQ(queue->checkedURLCount(), 2u);
}

// A DIAL answer that arrives before the device is known waits for its description; one for a
// known device is added to it.
TEST(DescriptionPeers, DIALURLJoinsItsDevice) {
    // Handed to the Python peer and built into the URLs below, so both runs must use the same
    // number.
    constexpr int port = 8060;
    if (!NetworkNamespace::isInnerRun()) {
        std::string whyNot;
        auto network = DiscoveryPeers::create(&whyNot);
        if (!network) GTEST_SKIP() << whyNot;
        if (!network->startPythonPeer((fixturesDirectory() / "discovery" / "dial-peer.py").string(), port, &whyNot)) {
            GTEST_SKIP() << whyNot;
        }
        const auto result = network->hub().rerunCurrentTestInside();
        EXPECT_TRUE(result.succeeded()) << result.output;
        return;
    }
    RecognizingBrowser browser;
    auto queue = DescriptionFetchQueue::make(browser);
    const std::string sender = DiscoveryPeers::peerAddress;
    const std::string base = "http://" + sender + ":" + std::to_string(port);
    const std::string applicationURL = base + "/apps/";
    auto idle = [&] { return !queue->requestInFlight() && queue->urlQueue().empty(); };

    // No device is known at this address yet, so the answer has no record to go to.
    queue->queueURL(base + "/dial.xml", {}, {}, {}, DescriptionRequestType::DIALDescription, sender);
    ASSERT_TRUE(waitFor(idle));
    // The waiting entry is filed under the sender's address, which is what lets a later
    // description from the same address find it.
    EXPECT_EQ(queue->dialServices().objectForKey(sender).objectForKey("dialURL").asString(), applicationURL);
    queue->queueURL(base + "/receiver.xml", {}, {}, {}, DescriptionRequestType::Description, sender);
    ASSERT_TRUE(waitFor(idle));
    // One recognised device after two fetches: the DIAL answer alone did not produce a record.
    ASSERT_EQ(browser.recognized.size(), 1u);
    EXPECT_EQ(browser.recognized[0].stringForKey("dialURL"), applicationURL);

    // From here on the device is known by its address, so the next DIAL answer should take the
    // update path.
    browser.services.addObject(MutableDictionary::make({{"address", sender}, {"brand", "Denon"}}));
    // The added query makes this a different URL from the first one, which has already been
    // fetched. It is also queued as an ordinary description, so the DIAL address has to be found
    // under that request type too.
    queue->queueURL(base + "/dial.xml?again", {}, {}, {}, DescriptionRequestType::Description, sender);
    ASSERT_TRUE(waitFor(idle));
    ASSERT_EQ(browser.updated.size(), 1u);
    EXPECT_EQ(browser.updated[0].stringForKey("dialURL"), applicationURL);
    EXPECT_EQ(browser.updated[0].stringForKey("brand"), "Denon");
    // Identity, not equality: the URL was added to the listed record itself, not to a copy of it.
    EXPECT_TRUE(browser.services.objectAtIndex(0).isIdenticalTo(Value(browser.updated[0])));
}
