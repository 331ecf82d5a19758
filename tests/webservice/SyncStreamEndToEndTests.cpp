// Handset sync end to end: configuration changes made through granules on the hub reach every
// connected handset over the sync stream (npm ws clients over TLS), in sync-id order.
#include <gtest/gtest.h>

#include <atomic>

#include "SyncStreamFixture.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "net/TovrinEventStream.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"

namespace {

// Writes the text as a JSON string, quotes and escapes included, so it can be spliced into the
// hand-written JSON below. A bare string is a fragment, neither array nor object, hence the
// option.
std::string quoted(const std::string& text) {
    const auto data = JSONSerialization::dataWithJSONObject(Value(text), JSONSerialization::FragmentsAllowedWriting);
    return std::string(data->begin(), data->end());
}

}  // namespace

TEST_F(SyncStreamTest, HubChangesReachEveryHandsetInSyncIdOrder) {
    std::string whyNot;
    if (!haveNodeWS(&whyNot)) GTEST_SKIP() << whyNot;
    const std::string token = quoted(TovrinSyncEventStream::subprotocol);
    const std::string handset = R"({"protocols":[)" + token +
                                R"(],"untilText":"lastActivities","headers":{"X-Tovrin-SyncEventStream-Version":"1.5",)"
                                R"("X-Tovrin-SyncEventStream-UserAgent":"TovrinHandset/1 test"}})";
    const std::string widget = R"({"protocols":[)" + token +
                               R"(],"untilText":"lastActivities","headers":{"X-Tovrin-SyncEventStream-Widget":"1"}})";
    // The position in this array is the stream index read back later: 0 to 2 are handsets, 3 is
    // the widget.
    StreamPeer peer(streamURL(), cookie(), "[" + handset + "," + handset + "," + handset + "," + widget + "]");
    // No change is made until all four streams are registered, since the checks below expect each
    // handset to have heard every one of the six changes.
    ASSERT_TRUE(waitUntil([] { return registeredPeers().size() == 4; })) << peer.output();

    // The ids are checked relative to this one: if it is 10, the six changes must arrive as 11 to
    // 16. Without an integer id the base is -1, so the first is expected as 0.
    const std::int64_t before = TovrinGranule::currentConfigSyncId().asInteger().value_or(-1);
    constexpr int kChanges = 6;
    for (int n = 1; n <= kChanges; ++n) {
        MutableArray granules = MutableArray::make();
        granules.addObject(itemGranule("tovrin{rooms}[0]{name}", TovrinGranuleOperationModify, "Name " + std::to_string(n)));
        // The last change touches the state too: the one a widget hears of.
        if (n == kChanges) granules.addObject(itemGranule("state{lastActivities}", TovrinGranuleOperationAdd, Dictionary::make({{"R-1", 0}})));
        // One call for each pass, so each pass must use up exactly one sync id, even the last with
        // its two granules.
        TovrinGranule::applyAndPersistItemGranules(Array(granules));
    }
    std::atomic<bool> done{false};
    Value report;
    // Joining the peer blocks, so it happens on a second thread while this one keeps its run loop
    // turning. The report is written before the flag is set and read after the thread is joined.
    std::thread joiner([&] {
        report = peer.join();
        done = true;
    });
    // The 30 seconds bound this wait alone; the join after it still lasts until the peer ends.
    RunLoop::current()->runUntil([&] { return done.load(); }, 30.0);
    joiner.join();
    ASSERT_FALSE(report.isNil()) << peer.output();

    for (std::size_t index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        const auto messages = messagesOfStream(report, index);
        ASSERT_EQ(messages.size(), static_cast<std::size_t>(kChanges)) << peer.output();
        for (int n = 1; n <= kChanges; ++n) {
            const Value params = messages[n - 1].objectForKey("params");
            EXPECT_EQ(messages[n - 1].objectForKey("type").asInteger(), 5);
            EXPECT_EQ(params.objectForKey("config_sync_id").asInteger(), before + n);
            EXPECT_EQ(params.objectForKey("item_granules").objectAtIndex(0).objectForKey("dataValue").asString(), "Name " + std::to_string(n));
        }
    }
    // The widget hears only of the change with a state granule, and only of that granule.
    const auto widgetMessages = messagesOfStream(report, 3);
    ASSERT_EQ(widgetMessages.size(), 1u) << peer.output();
    const Value widgetParams = widgetMessages[0].objectForKey("params");
    EXPECT_EQ(widgetParams.objectForKey("config_sync_id").asInteger(), before + kChanges);
    ASSERT_EQ(widgetParams.objectForKey("item_granules").count(), 1u);
    EXPECT_EQ(widgetParams.objectForKey("item_granules").objectAtIndex(0).objectForKey("path").asString(), "state{lastActivities}");
    // The hub's own configuration must end at the last name, "Name 6".
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("rooms").objectAtIndex(0).objectForKey("name").asString(),
              "Name " + std::to_string(kChanges));
}
