// DNS-SD browsing and resolution through Avahi against real peers: services published by
// avahi-publish-service (through the peers' own avahi-daemon) and by python3-zeroconf, found and
// resolved by the hub's browser through the hub's own avahi-daemon, all inside the test's two
// network namespaces with private buses.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "discovery/DNSSD.h"
#include "discovery/ServiceBrowser.h"
#include "platform/RunLoop.h"
#include "support/AvahiPeers.h"
#include "support/DiscoveryPeers.h"
#include "support/TestFiles.h"

namespace {

// Each test runs twice. The outer run sets up two namespaces, starts an Avahi daemon for the peer,
// publishes from there, starts the hub's daemon and then reruns the same test inside the hub's
// namespace. The inner run skips the setup, starts a real browser on its run loop and waits until
// the published data shows up in its records. The outer run passes only if the inner one
// succeeded.
const std::string kAvahiZeroconfPeer = (fixturesDirectory() / "discovery" / "zeroconf-peer.py").string();

// Gives the first record that has both this brand and the peer's address, so a record of the same
// brand from another address cannot satisfy a test.
std::optional<Dictionary> avahiRecordWithBrand(const ServiceBrowser& browser, const char* brand) {
    for (const Value& record : browser.services()) {
        if (record.objectForKey("brand") == Value(brand) && record.objectForKey("address") == Value(DiscoveryPeers::peerAddress)) {
            return *record.asDictionary();
        }
    }
    return std::nullopt;
}

// Outside: the two sides with their daemons and the published services; inside the hub's side
// (the test again, with the hub's bus): the browser finds and resolves them.
class ServiceBrowserAvahi : public ::testing::Test {
protected:
    // Only for the outer run. A namespace or a peer daemon that cannot be had skips the test, but
    // once the peer's side works, a failing publish or hub daemon is a real failure. The skip and
    // the assertions leave just this helper, so callers must return right after it.
    void runOnBothSides(const std::function<bool(AvahiPeers& peers, std::string* whyNot)>& publish) {
        std::string whyNot;
        auto network = DiscoveryPeers::create(&whyNot);
        if (!network) GTEST_SKIP() << whyNot;
        auto peers = AvahiPeers::start(network->peers(), "v1", "tovrin-peer", &whyNot);
        if (!peers) GTEST_SKIP() << whyNot;
        ASSERT_TRUE(publish(*peers, &whyNot)) << whyNot;
        auto hub = AvahiPeers::start(network->hub(), "v0", "tovrin-hub", &whyNot);
        ASSERT_TRUE(hub) << whyNot;
        // The daemons and the network are locals of this function and so stay up until the inner
        // run has ended. The hub's environment carries its private bus to that run.
        const auto result = network->hub().rerunCurrentTestInside(hub->environment());
        EXPECT_TRUE(result.succeeded()) << result.output;
    }
};

}  // namespace

TEST_F(ServiceBrowserAvahi, PublishedServicesBecomeResolvedRecords) {
    if (!NetworkNamespace::isInnerRun()) {
        runOnBothSides([](AvahiPeers& peers, std::string* whyNot) {
            return peers.publishService("DenLibrary", "_daap._tcp", 3689, {"CtlN=Den Mac", "DvTy=iTunes"}, whyNot) &&
                   peers.publishService("Box", "_tivo-remote._tcp", 31339, {"TSN=A92000000000000"}, whyNot) &&
                   peers.startInBackground({"/usr/bin/python3", kAvahiZeroconfPeer, "publish", DiscoveryPeers::peerAddress, "Kitchen",
                                            "_googlecast._tcp.", "8009", "md=Chromecast Ultra", "fn=Kitchen speaker"},
                                           whyNot);
        });
        return;
    }
    // Shows that the rerun received the hub's bus setting before anything is browsed.
    ASSERT_NE(std::getenv(AvahiPeers::busVariable), nullptr);
    RunLoop& loop = *RunLoop::current();
    ServiceBrowser browser(&loop);
    browser.startBonjourListeners();
    // Waits for values taken from the TXT data, such as Den Mac from CtlN and Chromecast Ultra
    // from md, not merely for records to exist, because the checks below need resolved services.
    const bool found = loop.runUntil(
        [&] {
            const auto library = avahiRecordWithBrand(browser, "Apple");
            const auto tivo = avahiRecordWithBrand(browser, "TiVo");
            const auto cast = avahiRecordWithBrand(browser, "Google");
            return library && library->objectForKey("name") == Value("Den Mac") && tivo && tivo->objectForKey("model") == Value("Mini") &&
                   cast && cast->objectForKey("model") == Value("Chromecast Ultra");
        },
        20);
    ASSERT_TRUE(found) << Value(browser.services()).description();
    const Dictionary library = *avahiRecordWithBrand(browser, "Apple");
    // The published service name stays here although the record's own name is now Den Mac. The
    // type was published without its final dot and is expected with it.
    EXPECT_EQ(library.objectForKey("netservice"),
              Value(Dictionary::make({{"name", "DenLibrary"}, {"type", "_daap._tcp."}, {"domain", "local."}})));
    // TXT keys keep their letter case behind the R- prefix, unlike SSDP header names, which are
    // upper-cased.
    EXPECT_EQ(library.stringForKey("R-DvTy"), "iTunes");
    EXPECT_EQ(library.integerForKey("type"), 11);
    EXPECT_EQ(avahiRecordWithBrand(browser, "Google")->stringForKey("R-fn"), "Kitchen speaker");
    EXPECT_TRUE(browser.stopBonjourListeners());
}

TEST_F(ServiceBrowserAvahi, TheHostLookupFindsALocalName) {
    if (!NetworkNamespace::isInnerRun()) {
        runOnBothSides([](AvahiPeers& peers, std::string* whyNot) {
            // Publishes a bare address with no service behind it, so the record can only come from
            // looking up the host name.
            return peers.startInBackground({"avahi-publish-address", "--no-reverse", "kaleidescape.local", DiscoveryPeers::peerAddress}, whyNot);
        });
        return;
    }
    RunLoop& loop = *RunLoop::current();
    ServiceBrowser browser(&loop);
    browser.startBonjourLookup();
    ASSERT_TRUE(loop.runUntil([&] { return avahiRecordWithBrand(browser, "Kaleidescape").has_value(); }, 20))
        << Value(browser.services()).description();
    // An address record carries no port, so this number is supplied by the browser.
    EXPECT_EQ(avahiRecordWithBrand(browser, "Kaleidescape")->integerForKey("port"), 10000);
}
