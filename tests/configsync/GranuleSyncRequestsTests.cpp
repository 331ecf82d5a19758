// How a handset's sync request leaves: through the granule sync queue when one is set, else
// straight over the hub sync connection.

#include <gtest/gtest.h>

#include "configsync/GranuleSyncRequests.h"
#include "configsync/HubSyncConnection.h"
#include "support/LogCapture.h"

namespace {

// Stands in for the real queue: it notes what it was given, ignores the encoder and completes
// before returning, so the tests need no waiting.
class RecordingQueue final : public GranuleSyncRequests {
public:
    void sendSyncRequestWithItemGranules(const std::optional<Array>& itemGranules, const EncoderBlock&,
                                         const SentBlock& completion) override {
        requests.push_back(itemGranules);
        completion();
    }
    // Optional, so that a request without granules can be told from one with an empty list.
    std::vector<std::optional<Array>> requests;
};

const GranuleSyncRequests::EncoderBlock kEncoder = [](const Array& granules) -> std::optional<Dictionary> {
    return Dictionary::make({{"item_granules", granules}});
};

}  // namespace

TEST(GranuleSyncRequests, TheQueueTakesTheRequestsWhileItIsSet) {
    auto queue = std::make_shared<RecordingQueue>();
    GranuleSyncRequests::setQueue(queue);
    int sent = 0;
    GranuleSyncRequests::send(Array::make({"G"}), kEncoder, [&] { ++sent; });
    GranuleSyncRequests::send(Array::make(), kEncoder, [&] { ++sent; });  // a manual sync
    // The queue is process-wide; left set, it would swallow the next test's requests.
    GranuleSyncRequests::setQueue(nullptr);
    ASSERT_EQ(queue->requests.size(), 2u);
    EXPECT_EQ(queue->requests[0], std::optional<Array>(Array::make({"G"})));
    // The empty array passed to send reaches the queue as no list at all.
    EXPECT_EQ(queue->requests[1], std::nullopt);
    EXPECT_EQ(sent, 2);
}

TEST(GranuleSyncRequests, WithoutAQueueARequestGoesStraightToTheHubUnlessItsEncoderRefusesIt) {
    std::vector<std::pair<std::int64_t, Dictionary>> events;
    // Replaces the connection's transport and reports completion at once, so the counts can be
    // checked straight after send returns.
    HubSyncConnection::setTransportForTesting([&](const Dictionary& params, std::int64_t type, const std::function<void()>& done) {
        events.emplace_back(type, params);
        done();
    });
    int sent = 0;
    GranuleSyncRequests::send(Array::make({"G"}), kEncoder, [&] { ++sent; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 3);
    EXPECT_EQ(events[0].second, Dictionary::make({{"item_granules", Array::make({"G"})}}));
    EXPECT_EQ(sent, 1);

    LogCapture log;
    // An encoder that returns nothing stops the request: no event leaves and the completion does
    // not run, so both counts stay at 1 and only the log tells of it.
    GranuleSyncRequests::send(Array::make({"G"}), [](const Array&) -> std::optional<Dictionary> { return std::nullopt; }, [&] { ++sent; });
    HubSyncConnection::setTransportForTesting(nullptr);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(sent, 1);
    EXPECT_TRUE(log.logged("sendSyncQueueRequest: error encoding sync event request from item granules <1 granules>"));
}
