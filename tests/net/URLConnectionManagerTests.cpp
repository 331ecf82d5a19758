// The registry of live connections: ownership from creation to cancellation, and stale reports.

#include <gtest/gtest.h>

#include "net/URLConnection.h"
#include "net/URLConnectionManager.h"
#include "support/URLConnectionTestSupport.h"

namespace {

TEST(URLConnectionManagerTests, OwnsAConnectionUntilItIsCancelled) {
    URLConnectionManager& manager = URLConnectionManager::shared();
    // A weak pointer watches the connection without keeping it alive, so any owner that remains
    // after the inner block is the registry.
    std::weak_ptr<URLConnection> weak;
    {
        auto connection = URLConnection::initWithRequest(requestFor("http://127.0.0.1:9/"), false, 5, 0);
        ASSERT_TRUE(connection);
        weak = connection;
        EXPECT_TRUE(manager.containsURLConnection(*connection));
    }
    auto connection = weak.lock();
    ASSERT_TRUE(connection) << "the registry keeps a connection its creator dropped";
    connection->cancel();
    // The local pointer has to go too, or the connection could not expire.
    connection.reset();
    // The release need not happen inside cancel(), so it is waited for.
    EXPECT_TRUE(waitFor([&] { return weak.expired(); }));
}

TEST(URLConnectionManagerTests, ReportsConnectionsNobodyCancelledAfterTwoMinutes) {
    URLConnectionManager& manager = URLConnectionManager::shared();
    // The registry is shared by the whole process. Asking 1000 seconds ahead counts connections
    // left by others, and this baseline is added below.
    const std::size_t before = manager.reportStaleConnections(Date::now().dateByAddingTimeInterval(1000));
    auto connection = URLConnection::initWithRequest(requestFor("http://127.0.0.1:9/"), false, 5, 0);
    const Date created = Date::now();
    // The creation time is taken just after the connection was made, so 119 and 121 seconds leave
    // a second's margin on either side of the 120-second threshold.
    EXPECT_EQ(manager.reportStaleConnections(created.dateByAddingTimeInterval(119)), 0u);
    EXPECT_EQ(manager.reportStaleConnections(created.dateByAddingTimeInterval(121)), before + 1);
    EXPECT_EQ(manager.reportStaleConnections(created.dateByAddingTimeInterval(136)), before + 1);  // again, each tick
    connection->cancel();
    EXPECT_TRUE(waitFor([&] { return !manager.containsURLConnection(*connection); }));
    EXPECT_EQ(manager.reportStaleConnections(created.dateByAddingTimeInterval(1000)), before);
}

TEST(URLConnectionManagerTests, RemovingAnUnknownConnectionChangesNothing) {
    URLConnectionManager& manager = URLConnectionManager::shared();
    auto connection = URLConnection::initWithRequest(requestFor("http://127.0.0.1:9/"), false, 5, 0);
    const std::size_t count = manager.count();
    // The local pointer keeps the connection alive, so the reference stays valid for the second
    // removal.
    manager.removeURLConnection(*connection);
    EXPECT_EQ(manager.count(), count - 1);
    manager.removeURLConnection(*connection);  // logged, nothing else
    EXPECT_EQ(manager.count(), count - 1);
}

}  // namespace
