// The application's services, each made by its own folder on first use and kept for the process.
#include <filesystem>

#include <gtest/gtest.h>

#include "codesets/BackingStore.h"
#include "codesets/TovrinCodeSetMonitor.h"
#include "config/TovrinApplication.h"
#include "remoteaccess/TovrinCloudPersistentConnectionManager.h"

namespace fs = std::filesystem;

// Two calls must return the same address, so a getter that built a fresh object each time would
// fail here. The store's delegate is compared by its answers and not by address: whichever object
// it is, its file name and both data values must equal the application's own.
TEST(ApplicationServices, AreCreatedOnceAndShared) {
    TovrinApplication& application = TovrinApplication::shared();
    EXPECT_EQ(&application.tovrinSync(), &application.tovrinSync());
    EXPECT_EQ(&application.triggerController(), &application.triggerController());
    EXPECT_EQ(&application.cloudConnectionManager(), &application.cloudConnectionManager());
    BackingStore* store = application.backingStore();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->delegate());
    EXPECT_EQ(store->delegate()->blobFilenameForBackingStore(*store), application.blobFilenameForBackingStore(*store));
    EXPECT_EQ(store->delegate()->aDataForBackingStore(*store), application.aDataForBackingStore(*store));
    EXPECT_EQ(store->delegate()->bDataForBackingStore(*store), application.bDataForBackingStore(*store));
    EXPECT_TRUE(fs::is_directory(application.applicationDatabaseCachesDirectory()));
    TovrinCodeSetMonitor* monitor = application.codeSetMonitor();
    ASSERT_TRUE(monitor);
    EXPECT_EQ(&monitor->backingStore(), store);
    EXPECT_EQ(application.codeSetMonitor(), monitor);
}

TEST(ApplicationServices, OnlyAnAgentWithCodeSetSupportHasAMonitor) {
    TovrinApplication& application = TovrinApplication::shared();
    struct Case {
        bool agent;
        bool sandbox;
        bool monitor;
    };
    // Only agent and sandbox together leave no monitor. The third case loses it and the fourth
    // expects one again, so the answer has to follow the current flags and not the first lookup.
    for (const Case c : {Case{false, false, true}, Case{true, false, true}, Case{true, true, false}, Case{false, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.agent << c.sandbox);
        application.setTovrinAgent(c.agent);
        application.setTovrinAgentSandbox(c.sandbox);
        EXPECT_EQ(application.codeSetMonitor() != nullptr, c.monitor);
    }
    // The application is shared by the whole process, so flags left on would reach later tests.
    // The loop uses EXPECT, which lets a failed case still get here.
    application.setTovrinAgent(false);
    application.setTovrinAgentSandbox(false);
}
