// The sync object's web-service events as the layers below send them.

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/WebServiceEvents.h"
#include "sync/TovrinSync.h"

TEST(SyncWebServiceEvents, TheSyncObjectsEventHandlerGetsTheEventsOfTheLayersBelow) {
    TovrinSync& sync = TovrinApplication::shared().tovrinSync();
    std::vector<std::pair<std::int64_t, Dictionary>> delivered;
    sync.setWebServiceEventHandler([&](std::span<const TovrinEvent> events) {
        for (const TovrinEvent& event : events) delivered.emplace_back(event.type, event.params);
    });
    // One event goes through the static sender and one through the object; both must reach the
    // same handler.
    WebServiceEvents::send(Dictionary::make({{"n", 1}}), TovrinSync::webServiceEventStatusUpdate);
    sync.sendWebServiceEvent(Dictionary::make({{"n", 2}}), TovrinSync::webServiceEventIncomingFeedback);
    // The sync object outlives this test, and the handler refers to the local vector, so it has to
    // be removed before returning. Event 3 then shows that a removed handler gets nothing.
    sync.setWebServiceEventHandler(nullptr);
    WebServiceEvents::send(Dictionary::make({{"n", 3}}), TovrinSync::webServiceEventStatusUpdate);

    // There is no wait, so delivery must finish within each send. ASSERT stops before a short
    // vector is indexed.
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], std::make_pair(TovrinSync::webServiceEventStatusUpdate, Dictionary::make({{"n", 1}})));
    EXPECT_EQ(delivered[1], std::make_pair(TovrinSync::webServiceEventIncomingFeedback, Dictionary::make({{"n", 2}})));
}
