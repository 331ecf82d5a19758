// The block that reaches the peers of the sync event stream, as the layers below the sync
// service use it.

#include <gtest/gtest.h>

#include "configsync/SyncStreamListeners.h"

TEST(SyncStreamListeners, AnEventGoesToEveryPeerOnlyWhileAStreamIsOpen) {
    SyncStreamListeners::pushEvent(Dictionary::make({{"n", 1}}), 7);  // no stream: nothing, no failure

    struct Sent {
        std::int64_t type;
        Dictionary peerParams;
        std::optional<Dictionary> widgetParams;
        std::optional<std::string> targetPeer;
    };
    std::vector<Sent> sent;
    SyncStreamListeners::setNotificationBlock([&](std::int64_t type, const Dictionary& peerParams,
                                                  const std::optional<Dictionary>& widgetParams,
                                                  const std::optional<std::string>& targetPeer) {
        sent.push_back({type, peerParams, widgetParams, targetPeer});
    });
    ASSERT_TRUE(SyncStreamListeners::notificationBlock());
    SyncStreamListeners::pushEvent(Dictionary::make({{"n", 2}}), 7);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, 7);
    EXPECT_EQ(sent[0].peerParams, Dictionary::make({{"n", 2}}));
    EXPECT_EQ(sent[0].widgetParams, std::optional<Dictionary>(Dictionary::make({{"n", 2}})));  // widgets get the same
    EXPECT_EQ(sent[0].targetPeer, std::nullopt);  // every peer

    SyncStreamListeners::setNotificationBlock(nullptr);
    EXPECT_FALSE(SyncStreamListeners::notificationBlock());
    SyncStreamListeners::pushEvent(Dictionary::make({{"n", 3}}), 7);
    EXPECT_EQ(sent.size(), 1u);
}
