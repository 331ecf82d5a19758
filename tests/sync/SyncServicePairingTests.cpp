// The hub's pairing announcements through the sync service: pair requests (type 9) and pair
// updates (type 10), their notifications, and what they refuse.

#include <gtest/gtest.h>

#include "platform/NotificationCenter.h"
#include "support/LogCapture.h"
#include "sync/TovrinSyncService.h"

namespace {

// Records what the shared sync service says about pairing on two channels: notifications posted to
// the default centre, and events handed to the global notification block. SetUp subscribes to both
// notification names, so notifications collect in every test, while events collect once a test has
// called listen(). The tests then check both lists against the calls they made, and look up the
// stored approval callback by its transaction id.
class SyncPairing : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {TovrinSyncService::pairRequestNotification, TovrinSyncService::pairUpdateNotification}) {
            observers.push_back(NotificationCenter::defaultCenter().addObserverForName(
                name, nullptr, nullptr, [this](const Notification& note) { notifications.push_back(note); }));
        }
    }
    // The observers and the block capture this fixture, while the centre and the service outlive
    // it, so both must be let go here or a later test would call into a destroyed object.
    void TearDown() override {
        for (const ObserverToken& observer : observers) NotificationCenter::defaultCenter().removeObserver(observer);
        service.setGlobalNotificationBlock(nullptr);
    }
    void listen() {
        service.setGlobalNotificationBlock([this](std::int64_t type, const Dictionary& params, const std::optional<Dictionary>& widget,
                                                  const std::optional<std::string>& target) {
            EXPECT_FALSE(widget);  // widget clients never hear of pairings
            EXPECT_FALSE(target);
            events.emplace_back(type, params);
        });
    }

    TovrinSyncService& service = TovrinSyncService::shared();
    std::vector<ObserverToken> observers;
    std::vector<Notification> notifications;
    std::vector<std::pair<std::int64_t, Dictionary>> events;
};

TEST_F(SyncPairing, RequestAndUpdateReachPeersAndTheAgent) {
    listen();
    bool decided = false;
    service.sendPairRequestWithPairingTransactionId("T-1", "Phone", [&](bool approved) { decided = approved; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 9);
    EXPECT_EQ(events[0].second, Dictionary::make({{"pairing_transaction", "T-1"}}));
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0].userInfo, Dictionary::make({{"transactionId", "T-1"}, {"deviceName", "Phone"}}));
    // Stands in for the user's answer: the callback found under the id must be the lambda passed
    // above, which sets decided.
    service.pairRequestCompletionBlock("T-1")(true);
    EXPECT_TRUE(decided);

    service.sendPairUpdateWithPairingTransactionId("T-1");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, 10);
    EXPECT_EQ(events[1].second, Dictionary::make({{"pairing_transaction", "T-1"}}));
    EXPECT_EQ(notifications.back().name, TovrinSyncService::pairUpdateNotification);
    EXPECT_EQ(notifications.back().userInfo, Dictionary::make({{"transactionId", "T-1"}}));
    EXPECT_FALSE(service.pairRequestCompletionBlock("T-1"));  // decided: the dialog's callback is gone
}

TEST_F(SyncPairing, WithoutPeersOnlyTheAgentHears) {
    // No listen() here, so no block is set; both calls must cope with that and still post, one
    // notification each.
    service.sendPairRequestWithPairingTransactionId("T-2", "Phone", [](bool) {});
    service.sendPairUpdateWithPairingTransactionId("T-2");
    EXPECT_EQ(notifications.size(), 2u);
}

TEST_F(SyncPairing, IncompleteRequestsAreRefused) {
    listen();
    // Each case leaves out one of the three required parts, and logLine names that part.
    struct Case {
        std::string transaction;
        std::string name;
        bool callback;
        const char* logLine;
    };
    for (const Case& c : {Case{"", "Phone", true, "TovrinSyncService: missing pairing transaction id"},
                          Case{"T-3", "", true, "TovrinSyncService: missing device name"},
                          Case{"T-3", "Phone", false, "TovrinSyncService: missing completion block"}}) {
        // A new capture per case keeps one case's line from satisfying the next.
        LogCapture log;
        service.sendPairRequestWithPairingTransactionId(c.transaction, c.name,
                                                        c.callback ? TovrinSyncService::PairingCompletionBlock([](bool) {}) : nullptr);
        EXPECT_TRUE(log.logged(c.logLine)) << c.logLine;
    }
    LogCapture log;
    service.sendPairUpdateWithPairingTransactionId("");
    EXPECT_TRUE(log.logged("TovrinSyncService: missing pairing transaction id"));
    // Both lists gather over all four refused calls, so one check at the end covers them.
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(notifications.empty());
    // T-3 was refused twice, so no callback may be stored under it.
    EXPECT_FALSE(service.pairRequestCompletionBlock("T-3"));
}

}  // namespace
