// Reconciliation and the description URL reset: a device's own description moves the configured device with its key, and the
// list keeps one entry per device.
#include <algorithm>
#include <filesystem>
#include <map>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "discovery/ServiceBrowser.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

// The fixture holds a browser on the current run loop and records what it announces. Observers
// registered before each test file the user info of three notifications under their names, so a
// test can configure devices, hand the browser a recognised service and then compare the stored
// device, the list and the notifications posted.
class ServiceBrowserReconciliation : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {ServiceBrowser::addressChangedNotification, ServiceBrowser::deviceResyncedNotification,
                                 ServiceBrowser::upnpChangedNotification}) {
            // The block captures the fixture and writes to its map, so its token is kept for
            // TearDown to remove the observer before the fixture is destroyed.
            tokens_.push_back(NotificationCenter::defaultCenter().addObserverForName(
                name, nullptr, nullptr, [this](const Notification& note) { posted_[note.name].push_back(note.userInfo); }));
        }
    }
    void TearDown() override {
        for (const ObserverToken& token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }

    static void configure(const MutableArray& devices) {
        // The devices are placed in a single entry R-1, and this configuration is what device()
        // later reads through the shared instance.
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", devices}})}));
    }
    static Value device(const char* uuid) { return TovrinConfiguration::shared().deviceByUUID(uuid); }
    // Indexing the map creates an empty list for a name that was not posted, so the answer is then
    // 0. For the same reason the method cannot be const.
    std::size_t postedCount(const char* name) { return posted_[name].size(); }
    Array servicesSnapshot() const { return browser_.servicesSnapshot(); }

    ServiceBrowser browser_{RunLoop::current()};
    std::vector<ObserverToken> tokens_;
    std::map<std::string, std::vector<Dictionary>> posted_;
};

// A found service whose address alone varies. Its persistent key is the one the configured devices
// in these tests carry, and its port 8060 is the value expected where a port is taken over.
MutableDictionary roku(const char* address) {
    return MutableDictionary::make({{"address", address}, {"persistent", "P0A070000007"}, {"brand", "Roku"}, {"dtype", 13}, {"type", 6}, {"port", 8060}});
}

}  // namespace

TEST_F(ServiceBrowserReconciliation, ADescriptionFromTheNewAddressMovesTheDeviceOnce) {
    configure(MutableArray::make({MutableDictionary::make({{"uuid", "D-1"}, {"brand", "Roku"}, {"persistent", "P0A070000007"}, {"address", "10.0.0.5"}})}));
    LogCapture log;
    browser_.reconcileRecognizedService(roku("10.0.0.9"));
    EXPECT_EQ(device("D-1").objectForKey("address"), Value("10.0.0.9"));
    ASSERT_EQ(postedCount(ServiceBrowser::addressChangedNotification), 1u);
    EXPECT_EQ(posted_[ServiceBrowser::addressChangedNotification][0].stringForKey("address"), "10.0.0.9");
    ASSERT_EQ(postedCount(ServiceBrowser::deviceResyncedNotification), 1u);
    EXPECT_EQ(posted_[ServiceBrowser::deviceResyncedNotification][0].stringForKey("address"), "10.0.0.5");  // as it was
    EXPECT_TRUE(log.contains("Address out of sync, updating 10.0.0.5 to 10.0.0.9 for P0A070000007"));

    // The same description again finds the address already equal, so neither notification is
    // repeated and the list entry is not doubled.
    browser_.reconcileRecognizedService(roku("10.0.0.9"));
    EXPECT_EQ(postedCount(ServiceBrowser::addressChangedNotification), 1u);
    EXPECT_EQ(postedCount(ServiceBrowser::deviceResyncedNotification), 1u);
    EXPECT_EQ(browser_.services().count(), 1u);
}

TEST_F(ServiceBrowserReconciliation, WhatIsWrittenAndWhatIsNot) {
    struct Case {
        const char* name;
        MutableDictionary configured;
        MutableDictionary found;
        const char* key;
        Value expected;
    };
    const Case cases[] = {
        {"link-local address", MutableDictionary::make({{"brand", "Roku"}, {"address", "10.0.0.5"}}), roku("169.254.1.5"), "address",
         Value("10.0.0.5")},
        {"gateway of another brand", MutableDictionary::make({{"brand", "Other"}, {"method", "gc"}, {"address", "10.0.0.5"}}), roku("10.0.0.8"),
         "address", Value("10.0.0.8")},
        {"other brand, not a gateway", MutableDictionary::make({{"brand", "Other"}, {"address", "10.0.0.5"}}), roku("10.0.0.8"), "address",
         Value("10.0.0.5")},
        {"port of an untracked code set", MutableDictionary::make({{"brand", "Roku"}, {"address", "10.0.0.8"}, {"port", 80}}), roku("10.0.0.8"),
         "port", Value(80)},
        {"port of a tracked code set",
         MutableDictionary::make({{"brand", "Roku"}, {"address", "10.0.0.8"}, {"port", 80}, {"codesetuuid", kCodeSetWeMo}}),
         roku("10.0.0.8"), "port", Value(8060)},
    };
    for (const Case& c : cases) {
        MutableDictionary configured = c.configured;
        // The uuid and key are common to the rows, so they are added here. The key matches the one
        // from roku(), which leaves brand, address, method and code set to decide the outcome.
        configured.setObject("D-1", "uuid");
        configured.setObject("P0A070000007", "persistent");
        configure(MutableArray::make({configured}));
        // A new browser for each row keeps services listed by earlier rows from affecting this
        // one.
        ServiceBrowser browser(RunLoop::current());
        browser.reconcileRecognizedService(c.found);
        EXPECT_EQ(device("D-1").objectForKey(c.key), c.expected) << c.name;
    }
}

TEST_F(ServiceBrowserReconciliation, ARendererFollowsItsDescriptionInOneChange) {
    configure(MutableArray::make({MutableDictionary::make({{"uuid", "D-1"}, {"brand", "Samsung"}, {"persistent", "AABBCCDDEEFF"}, {"address", "10.0.0.7"},
                                                           {"uport", 7676}, {"avt", "/old/avt"}, {"render", "/rc"}})}));
    // The address is unchanged, so this is no move. Port 9197 comes from R-LOCATION and replaces
    // 7676, /new/avt replaces /old/avt, and /rc is already equal.
    browser_.reconcileRecognizedService(MutableDictionary::make({{"address", "10.0.0.7"}, {"persistent", "AABBCCDDEEFF"}, {"brand", "Samsung"},
                                                                 {"dtype", 23}, {"csuuid", kCodeSetLGWebOS}, {"R-LOCATION", "http://10.0.0.7:9197/dmr"},
                                                                 {"avtransportURL", "/new/avt"}, {"renderingURL", "/rc"}}));
    EXPECT_EQ(device("D-1").objectForKey("uport"), Value(9197));
    EXPECT_EQ(device("D-1").objectForKey("avt"), Value("/new/avt"));
    // Two fields changed, yet a single notification is expected for them together.
    EXPECT_EQ(postedCount(ServiceBrowser::upnpChangedNotification), 1u);
}

TEST_F(ServiceBrowserReconciliation, TheListKeepsBothKindsAndCarriesManifestsOn) {
    configure(MutableArray::make());
    MutableDictionary hub = MutableDictionary::make({{"address", "10.0.0.3"}, {"persistent", "AABBCCDDEEFF"}, {"brand", "Hub"}, {"type", 6},
                                                     {"manifest", Value(Bytes{1, 2, 3})}});
    browser_.reconcileRecognizedService(hub);
    // The same device without a manifest: its entry is replaced or updated, not doubled, and must
    // still hold the bytes 1, 2, 3 seen earlier.
    MutableDictionary again = MutableDictionary::make({{"address", "10.0.0.3"}, {"persistent", "AABBCCDDEEFF"}, {"brand", "Hub"}, {"type", 6}});
    browser_.reconcileRecognizedService(again);
    ASSERT_EQ(browser_.services().count(), 1u);
    EXPECT_EQ(browser_.services().objectAtIndex(0).objectForKey("manifest"), Value(Bytes{1, 2, 3}));
    // Only the type differs, 9 instead of 6, and that is enough for a second entry with the same
    // address, key and brand.
    browser_.reconcileRecognizedService(
        MutableDictionary::make({{"address", "10.0.0.3"}, {"persistent", "AABBCCDDEEFF"}, {"brand", "Hub"}, {"type", 9}}));
    EXPECT_EQ(browser_.services().count(), 2u);
}

// Invented devices (a flood from forged senders) cannot grow the list without bound.
TEST_F(ServiceBrowserReconciliation, TheListHasABoundPerSenderAndInAll) {
    configure(MutableArray::make());
    // Key and brand differ in each round, so none of the 40 counts as a repeat and the limit for
    // one address is what stops the growth.
    for (int i = 0; i < 40; ++i) {
        browser_.reconcileRecognizedService(
            MutableDictionary::make({{"address", "10.0.0.3"}, {"persistent", "KEY" + std::to_string(i)}, {"brand", "Brand" + std::to_string(i)}}));
    }
    EXPECT_EQ(browser_.services().count(), ServiceBrowser::maximumServicesPerAddress);
    for (int i = 0; i < 1100; ++i) {
        const std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        browser_.reconcileRecognizedService(MutableDictionary::make({{"address", address}, {"persistent", "K" + std::to_string(i)}, {"brand", "Roku"}}));
    }
    EXPECT_EQ(browser_.services().count(), ServiceBrowser::maximumServices);
    // The published copy must obey the same bound as the list itself.
    EXPECT_EQ(browser_.servicesSnapshot().count(), ServiceBrowser::maximumServices);
}

// Fetched descriptions are forgotten once more than 4020 s have passed since the last reset.
TEST(ServiceBrowserURLReset, ForgetsFetchedDescriptionsAfterTheInterval) {
    const std::string root = tempPath("descriptions").string();
    std::filesystem::create_directories(root);
    writeText(root + "/d.xml", "<root/>");
    std::string whyNot;
    auto server = LocalServers::startNginx(root, std::nullopt, &whyNot);
    if (!server) GTEST_SKIP() << whyNot;
    RunLoop& loop = *RunLoop::current();
    const Date start = Date::now();
    ServiceBrowser browser(&loop);
    // Queues the URL and runs the loop until it counts as checked. The result is false when the
    // limit of 10 runs out first, which ends the test at the ASSERT.
    auto fetch = [&] {
        browser.fetchQueue().queueURL(server->url("/d.xml"), std::nullopt, std::nullopt, Value(), DescriptionRequestType::Description);
        return loop.runUntil([&] { return browser.fetchQueue().isCheckedURL(server->url("/d.xml")); }, 10);
    };
    // Times are passed in as offsets from start, so the test crosses the interval without waiting
    // for it.
    auto after = [&](double seconds) { return Date::dateWithTimeIntervalSinceReferenceDate(start.timeIntervalSinceReferenceDate() + seconds); };
    ASSERT_TRUE(fetch());
    browser.checkURLReset(after(4019));
    EXPECT_EQ(browser.fetchQueue().checkedURLCount(), 1u);
    browser.checkURLReset(after(4021));
    EXPECT_EQ(browser.fetchQueue().checkedURLCount(), 0u);
    // The reset removed the URL, so this waits for a new fetch and puts one entry back for the
    // next check.
    ASSERT_TRUE(fetch());
    // This is 8040 s after start but only 4019 s after the reset at 4021, so the entry stays.
    browser.checkURLReset(after(4021 + 4019));  // the interval restarted
    EXPECT_EQ(browser.fetchQueue().checkedURLCount(), 1u);
}

// Other threads read the list through its published copies while the browser changes it.
TEST_F(ServiceBrowserReconciliation, OtherThreadsReadPublishedCopies) {
    configure(MutableArray::make());
    std::atomic<bool> done{false};
    // A plain integer is enough: the reader alone writes it, and this thread looks at it only
    // after join.
    std::size_t largest = 0;
    std::thread reader([&] {
        while (!done) {
            // One snapshot is held for the whole round, so the loop and the count see the same
            // list while the browser adds to its own.
            const Array snapshot = servicesSnapshot();
            for (const Value& service : snapshot) EXPECT_TRUE(service.objectForKey("address").asString().has_value());
            largest = std::max(largest, snapshot.count());
        }
    });
    for (int i = 0; i < 50; ++i) {
        browser_.reconcileRecognizedService(
            MutableDictionary::make({{"address", "10.2.0." + std::to_string(i + 1)}, {"persistent", "K" + std::to_string(i)}, {"brand", "Roku"}}));
    }
    // This must come before join, because the reader loops until it sees the flag.
    done = true;
    reader.join();
    // Only an upper bound can be checked, since the reader may stop before seeing the last
    // additions. The full 50 are checked on this thread below.
    EXPECT_LE(largest, 50u);
    EXPECT_EQ(servicesSnapshot().count(), 50u);
}
