#include "configsync/HubSyncConnection.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

// Whether there is a sync connection follows the transport installed and removed, on any thread.
TEST(HubSyncConnection, HaveSyncConnectionFollowsTheTransport) {
    HubSyncConnection::setTransportForTesting(nullptr);
    EXPECT_FALSE(HubSyncConnection::haveSyncConnection());

    int sent = 0;
    HubSyncConnection::setTransportForTesting([&](const Dictionary&, std::int64_t, const std::function<void()>& done) {
        ++sent;
        done();
    });
    EXPECT_TRUE(HubSyncConnection::haveSyncConnection());
    HubSyncConnection::sendSyncEvent(Dictionary::make({{"a", 1}}), 3, nullptr);
    EXPECT_EQ(sent, 1);

    std::thread([] { HubSyncConnection::setTransportForTesting(nullptr); }).join();
    EXPECT_FALSE(HubSyncConnection::haveSyncConnection());
    HubSyncConnection::sendSyncEvent(Dictionary::make({{"a", 1}}), 3, nullptr);
    EXPECT_EQ(sent, 1);

    // Installed on one thread while another asks: the asker sees it once installed.
    std::atomic<bool> seen{false};
    std::thread asker([&] {
        while (!HubSyncConnection::haveSyncConnection()) std::this_thread::yield();
        seen = true;
    });
    HubSyncConnection::setTransportForTesting([](const Dictionary&, std::int64_t, const std::function<void()>&) {});
    asker.join();
    EXPECT_TRUE(seen);
    HubSyncConnection::setTransportForTesting(nullptr);
}
