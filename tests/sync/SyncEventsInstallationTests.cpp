// The sync object as the layers below reach it: their web-service events and their local updates.

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinSyncEvents.h"
#include "config/WebServiceEvents.h"
#include "support/ConfigurationFixtures.h"
#include "sync/TovrinSync.h"

// Checks the two ways in which layers below reach the shared sync object: web-service events,
// which arrive at its handler whether sent through the static sender or through the object itself,
// and local updates, which arrive at its delegate once the object has been installed into those
// layers. Both tests change process-wide singletons, and the handler and the delegate refer to
// locals of the test, so each test detaches its own once its sends are done.
TEST(SyncEventsInstallation, TheSyncObjectsEventHandlerGetsTheEventsOfTheLayersBelow) {
    TovrinSync& sync = TovrinApplication::shared().tovrinSync();
    std::vector<std::pair<std::int64_t, Dictionary>> delivered;
    sync.setWebServiceEventHandler([&](const Dictionary& params, std::int64_t type) { delivered.emplace_back(type, params); });
    WebServiceEvents::send(Dictionary::make({{"n", 1}}), TovrinSync::webServiceEventStatusUpdate);
    sync.sendWebServiceEvent(Dictionary::make({{"n", 2}}), TovrinSync::webServiceEventIncomingFeedback);
    // Event 3 goes out after the handler is cleared, so the count of two below also shows that
    // clearing stops delivery.
    sync.setWebServiceEventHandler(nullptr);
    WebServiceEvents::send(Dictionary::make({{"n", 3}}), TovrinSync::webServiceEventStatusUpdate);

    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0], std::make_pair(TovrinSync::webServiceEventStatusUpdate, Dictionary::make({{"n", 1}})));
    EXPECT_EQ(delivered[1], std::make_pair(TovrinSync::webServiceEventIncomingFeedback, Dictionary::make({{"n", 2}})));
}

TEST(SyncEventsInstallation, LocalUpdatesGoToTheSyncObjectsDelegate) {
    struct RecordingDelegate : TovrinSyncDelegate {
        void tovrinSyncSendLocalUpdate(TovrinSync&, const Dictionary& update) override { updates.push_back(update); }
        std::vector<Dictionary> updates;
    } delegate;
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}})}));
    TovrinSync& sync = TovrinApplication::shared().tovrinSync();
    sync.setDelegate(&delegate);
    // With the current events object taken out, the update below can arrive only through what
    // installIntoLowerLayers puts in place. The old pointer is kept to be put back at the end.
    TovrinSyncEvents* const before = TovrinSyncEvents::install(nullptr);
    TovrinSync::installIntoLowerLayers();

    TovrinSyncEvents::current().sendActivityUpdate("A-1", Value(true), "R-1");
    ASSERT_EQ(delegate.updates.size(), 1u);
    EXPECT_EQ(delegate.updates[0].objectForKey("command"), Value("activity"));
    EXPECT_EQ(delegate.updates[0].objectForKey("activity"), Value("A-1"));
    EXPECT_EQ(delegate.updates[0].objectForKey("state"), Value(true));
    EXPECT_EQ(delegate.updates[0].objectForKey("room"), Value("R-1"));

    sync.setDelegate(nullptr);
    TovrinSyncEvents::install(before);
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
}
