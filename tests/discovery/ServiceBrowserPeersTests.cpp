// The hub's search against real UPnP devices of Debian in a namespace of their own: their replies
// are fetched, read and recognised, and a configured device follows its description.
#include <string>

#include <gtest/gtest.h>

#include "config/TovrinConfiguration.h"
#include "discovery/ServiceBrowser.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/DiscoveryPeers.h"
#include "support/LogCapture.h"

// One test body serves two runs. The outer run sets up the network and its devices, starts the
// same test again inside and reports that result, while the inner run skips the setup and does the
// search and its checks.
TEST(ServiceBrowserPeers, SearchFindsMiniUPnPdAndMiniDLNAAndMovesTheConfiguredReceiver) {
    if (!NetworkNamespace::isInnerRun()) {
        std::string whyNot;
        auto network = DiscoveryPeers::create(&whyNot);
        if (!network) GTEST_SKIP() << whyNot;
        if (!network->startMiniDLNA("Tovrin Test Library", &whyNot)) GTEST_SKIP() << whyNot;
        // The last group of this uuid, 00a0de7b9d44, is in upper case the persistent key of the
        // configured receiver, so the two must be changed together.
        const DiscoveryPeers::MiniUPnPdIdentity kitchenReceiver{"5b1c0e22-6a7d-4f10-8c3e-00a0de7b9d44", "Kitchen Receiver", "DENON",
                                                                "*Denon AVR-S760H", "AV Receiver", "CD5678"};
        if (!network->startMiniUPnPd(kitchenReceiver, &whyNot)) GTEST_SKIP() << whyNot;
        // The checks further down fail in the inner run, so its output is attached here to make
        // them readable from the outer one.
        const auto result = network->hub().rerunCurrentTestInside();
        EXPECT_TRUE(result.succeeded()) << result.output;
        return;
    }
    // The receiver was configured when it had another address.
    installHubConfiguration(MutableArray::make({MutableDictionary::make(
        {{"uuid", "R-1"},
         {"devices", MutableArray::make({MutableDictionary::make({{"uuid", "D-1"}, {"brand", "Denon"}, {"persistent", "00A0DE7B9D44"},
                                                                   {"address", "192.168.1.99"}, {"port", 23}})})}})}));
    auto peerURL = [](int port) {
        return "http://" + std::string(DiscoveryPeers::peerAddress) + ":" + std::to_string(port) + "/rootDesc.xml";
    };
    // Capturing has to begin before the search, or the address message checked below could be
    // missed.
    LogCapture log;
    RunLoop& loop = *RunLoop::current();
    ServiceBrowser browser(&loop);
    ASSERT_TRUE(browser.startSSDPListener());
    auto receiverListed = [&] {
        for (const Value& service : browser.services()) {
            if (service.objectForKey("brand") == Value("Denon")) return true;
        }
        return false;
    };
    // Both conditions are needed. Once the MiniDLNA description has been checked too, a count of
    // one shows that this device added no entry, not that its reply was still on the way.
    ASSERT_TRUE(loop.runUntil([&] { return receiverListed() && browser.fetchQueue().isCheckedURL(peerURL(DiscoveryPeers::miniDLNAPort)); }, 30))
        << log.text();
    ASSERT_EQ(browser.services().count(), 1u);
    const Dictionary receiver = *browser.services().objectAtIndex(0).asDictionary();
    EXPECT_EQ(receiver.stringForKey("address"), DiscoveryPeers::peerAddress);
    EXPECT_EQ(receiver.stringForKey("persistent"), "00A0DE7B9D44");
    EXPECT_EQ(receiver.stringForKey("R-LOCATION"), peerURL(DiscoveryPeers::miniUPnPdPort));
    // Its own description, fetched from its own address, moves the configured receiver.
    EXPECT_EQ(TovrinConfiguration::shared().deviceByUUID("D-1").objectForKey("address"), Value(DiscoveryPeers::peerAddress));
    EXPECT_TRUE(log.contains("Address out of sync, updating 192.168.1.99 to 192.168.1.30 for 00A0DE7B9D44"));
    // One device was configured and it moved, so one change is recorded.
    EXPECT_EQ(browser.changedDevices().count(), 1u);
    EXPECT_TRUE(browser.stopSSDPListener());
}
