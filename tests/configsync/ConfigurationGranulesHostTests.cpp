// The granule layer as the configuration's host: one lock for both, and the granules that change
// what a room shows.
#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/TovrinGranule.h"
#include "platform/NotificationCenter.h"

namespace {

class RoomsRecordingDelegate : public TovrinApplicationDelegate {
public:
    void updatedRooms() override { ++updatedRoomsCalls; }
    int updatedRoomsCalls = 0;
};

// The granules differ by path alone: each gets operation 1 and dataValue 1, so a test's outcome
// depends on the paths it passes.
Dictionary granulesInfo(std::initializer_list<const char*> paths) {
    MutableArray granules = MutableArray::make();
    for (const char* path : paths) granules.addObject(Dictionary::make({{"path", path}, {"operation", 1}, {"dataValue", 1}}));
    return Dictionary::make({{"itemGranules", granules}});
}

}  // namespace

TEST(ConfigurationGranulesHost, TheConfigurationTakesTheGranuleLock) {
    {
        ScopedConfigurationLock lock("probeConfigurationLock");
        EXPECT_EQ(TovrinGranule::shared().lockingSelector(), "probeConfigurationLock");
        {
            // Taking the lock again replaces the recorded selector, so the inner name shows until
            // the nested scope ends.
            TovrinGranule::ScopedConfigLock nested("nestedGranuleLock");  // the same recursive lock
            EXPECT_EQ(TovrinGranule::shared().lockingSelector(), "nestedGranuleLock");
        }
    }
    EXPECT_FALSE(TovrinGranule::shared().lockingSelector());
}

TEST(ConfigurationGranulesHost, ActivityStateOrImageChangesTellTheApplicationHostOnce) {
    TovrinApplication& application = TovrinApplication::shared();
    RoomsRecordingDelegate host;
    application.setDelegate(&host);
    NotificationCenter& center = NotificationCenter::defaultCenter();

    // A single room's name and the triggers path do not reach the host, so the count stays 0. The
    // count is read straight after posting, which relies on the observer having run before the
    // post returns.
    center.postNotificationName(TovrinConfigDidChangeNotification, Value(), granulesInfo({"tovrin{rooms}[0]{name}", "tovrin{triggers}"}));
    EXPECT_EQ(host.updatedRoomsCalls, 0);
    // Three granules travel in one notification and the count goes from 0 to 1: the host is told
    // per notification, not per granule.
    center.postNotificationName(TovrinConfigDidChangeNotification, Value(),
                                granulesInfo({"tovrin{rooms}", "state{activityToggleState}{A-1}", "state{lastActivities}{R-1}"}));
    EXPECT_EQ(host.updatedRoomsCalls, 1);
    center.postNotificationName(TovrinConfigDidChangeNotification, Value(), granulesInfo({"images/tv.png"}));
    EXPECT_EQ(host.updatedRoomsCalls, 2);
    center.postNotificationName(TovrinConfigDidChangeNotification);  // no user information
    EXPECT_EQ(host.updatedRoomsCalls, 2);
    // The shared application outlives the local host, so the delegate must be cleared before host
    // is destroyed.
    application.setDelegate(nullptr);
}
