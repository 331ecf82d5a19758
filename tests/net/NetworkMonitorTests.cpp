#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "net/NetworkMonitor.h"
#include "net/ServiceAdvertiser.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "support/NetworkNamespace.h"

TEST(NetworkMonitor, ReadsTheReachableFlag) {
    EXPECT_TRUE(NetworkMonitor::isNetworkReachableWithFlags(2));
    EXPECT_TRUE(NetworkMonitor::isNetworkReachableWithFlags(2 | 4));
    EXPECT_FALSE(NetworkMonitor::isNetworkReachableWithFlags(0));
    EXPECT_FALSE(NetworkMonitor::isNetworkReachableWithFlags(4));
}

// An interface of the test's own namespace goes down and comes back: each change of reachability
// is announced once, on the monitor's loop, and the answers follow.
TEST(NetworkMonitor, AnnouncesInterfacesGoingDownAndUpInANamespace) {
    std::string whyNot;
    auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) GTEST_SKIP() << "network namespaces cannot be made here: " << whyNot;

    std::string error;
    ASSERT_TRUE(ns->runInside(
        [&] {
            RunLoop& loop = *RunLoop::current();
            NetworkMonitor monitor(loop);
            ASSERT_TRUE(monitor.isMonitoring());
            EXPECT_FALSE(monitor.isNetworkReachable()) << "loopback alone reaches nothing";
            EXPECT_FALSE(monitor.isNetworkReachableViaWiFi());

            std::atomic<int> announced{0};
            auto token = NotificationCenter::defaultCenter().addObserverForName(
                NetworkMonitor::reachabilityDidChangeNotification, &monitor, nullptr, [&](const Notification& note) {
                    EXPECT_TRUE(loop.isCurrent());
                    EXPECT_TRUE(note.object.isNil());
                    ++announced;
                });
            auto expectAnnouncements = [&](int count, bool reachable) {
                EXPECT_TRUE(loop.runUntil([&] { return announced.load() >= count; }, 10)) << "no announcement " << count;
                loop.runForInterval(0.3);  // a second announcement for the same change would come now
                EXPECT_EQ(announced.load(), count);
                EXPECT_EQ(monitor.isNetworkReachable(), reachable);
                EXPECT_EQ(monitor.isNetworkReachableViaWiFi(), reachable);
                EXPECT_FALSE(monitor.isNetworkReachableViaWWAN());
            };

            ASSERT_TRUE(ns->ip({"link", "add", "v0", "type", "veth", "peer", "name", "v1"}));
            ASSERT_TRUE(ns->ip({"addr", "add", "10.77.0.2/24", "dev", "v1"}));
            ASSERT_TRUE(ns->ip({"link", "set", "v0", "up"}));
            ASSERT_TRUE(ns->ip({"link", "set", "v1", "up"}));
            ASSERT_TRUE(ns->ip({"route", "add", "default", "via", "10.77.0.1", "dev", "v1"}));
            expectAnnouncements(1, true);

            // The far end goes down: v1 loses its carrier, its default route stays but leads nowhere.
            ASSERT_TRUE(ns->ip({"link", "set", "v0", "down"}));
            expectAnnouncements(2, false);
            ASSERT_TRUE(ns->ip({"link", "set", "v0", "up"}));
            expectAnnouncements(3, true);

            // The interface itself goes down, taking its routes along.
            ASSERT_TRUE(ns->ip({"link", "set", "v1", "down"}));
            expectAnnouncements(4, false);
            ASSERT_TRUE(ns->ip({"link", "set", "v1", "up"}));
            ASSERT_TRUE(ns->ip({"route", "add", "default", "via", "10.77.0.1", "dev", "v1"}));
            expectAnnouncements(5, true);

            // A change that leaves the answer as it was announces nothing.
            ASSERT_TRUE(ns->ip({"link", "add", "v2", "type", "veth", "peer", "name", "v3"}));
            ASSERT_TRUE(ns->ip({"link", "set", "v2", "up"}));
            expectAnnouncements(5, true);

            NotificationCenter::defaultCenter().removeObserver(token);
        },
        &error))
        << error;
}

TEST(NetworkMonitor, TheSharedMonitorAnswersForTheHost) {
    NetworkMonitor& monitor = NetworkMonitor::shared();
    EXPECT_EQ(&monitor, &NetworkMonitor::shared());
    EXPECT_TRUE(monitor.isMonitoring());
    EXPECT_EQ(monitor.isNetworkReachable(), NetworkMonitor::isNetworkReachableWithFlags(monitor.currentNetworkReachabilityFlags()));
}

TEST(ServiceAdvertiser, DoesNothingAndSaysSo) {
    ServiceAdvertiser advertiser;
    advertiser.startAdvertisers();
    advertiser.pairDACPService(Value("service"));
    EXPECT_TRUE(advertiser.stopAdvertisers());
    auto delegate = std::make_shared<DACPAdvertiserDelegate>();
    advertiser.setDacpDelegate(delegate);
    EXPECT_EQ(advertiser.dacpDelegate(), delegate);
    delegate.reset();
    EXPECT_EQ(advertiser.dacpDelegate(), nullptr) << "the delegate is not owned";
}
