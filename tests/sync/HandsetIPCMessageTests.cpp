// A handset's local update message (what its sibling process hands over) becomes state granules:
// applied here, announced as an inter-process change, and passed on to the hub when asked.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "config/TovrinConfiguration.h"
#include "configsync/HubSyncConnection.h"
#include "configsync/TovrinGranule.h"
#include "configsync/TovrinGranuleIPCMessage.h"
#include "configsync/TovrinGranulePersisting.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "sync/TovrinSyncService.h"

namespace {

// Feeds handset command dictionaries to handleTovrinSyncIPCMessage and checks the stored state,
// the change notification and the request bound for the hub. The fixture installs a one-room
// configuration, then collects notifications in announced and transport calls in sent, both
// guarded by mutex. State is read straight after the call, while the other two arrive later, so
// the tests run the main loop before looking at them. The boolean passed with a message decides
// whether a request is expected.
class HandsetIPCMessage : public ::testing::Test {
protected:
    void SetUp() override {
        // This is the sole entry in the room's sources, so its index is 0. The CurrentActivity
        // case relies on that: it expects lastActivities to hold 0 for R-1, not the uuid A-1.
        const Dictionary activity = Dictionary::make({{"uuid", "A-1"}, {"name", "Watch"}});
        installHubConfiguration(MutableArray::make({MutableDictionary::make(
            {{"uuid", "R-1"}, {"name", "Living"}, {"devices", Array::make({Dictionary::make({{"uuid", "D-1"}})})}, {"sources", Array::make({activity})}})}));
        TovrinGranule::setPairStateForTesting(1);
        observer = NotificationCenter::defaultCenter().addObserverForName(TovrinConfigDidChangeNotification, nullptr, nullptr,
                                                                          [this](const Notification& notification) {
                                                                              // Only inter-process changes: an earlier test's may still come.
                                                                              if (!notification.userInfo.containsKey(TovrinConfigDidChangeUserInfoIPCSource)) return;
                                                                              std::lock_guard lock(mutex);
                                                                              announced.push_back(notification.userInfo);
                                                                          });
        // Stands in for the real transport: each request is recorded as its type and parameters,
        // and nothing leaves the process.
        HubSyncConnection::setTransportForTesting([this](const Dictionary& params, std::int64_t type, const std::function<void()>& written) {
            {
                std::lock_guard lock(mutex);
                sent.emplace_back(type, params);
            }
            // Called after the inner block has released the mutex, so a completion that leads to
            // another send cannot deadlock on it.
            written();
        });
    }
    void TearDown() override {
        // The transport and the observer both capture this, so they are detached before the
        // fixture and its vectors are destroyed.
        HubSyncConnection::setTransportForTesting(nullptr);
        NotificationCenter::defaultCenter().removeObserver(observer);
        TovrinGranule::setPairStateForTesting(std::nullopt);
        TovrinConfiguration::shared().setCurrentTovrinData(Value());
    }
    static Value stateEntry(const char* key, const char* id) { return TovrinConfiguration::shared().tovrinData().objectForKey(key).objectForKey(id); }
    // A missing or non-integer id reads as -1. If it were missing both before and after a message,
    // the check for before + 1 would still fail, since -1 is not 0.
    std::int64_t syncId() const { return TovrinConfiguration::shared().tovrinData().objectForKey("sync").asInteger().value_or(-1); }
    // The announcement goes through the main queue, the request through the sync connection.
    bool waitForAnnouncedAndSent(std::size_t announcements, std::size_t requests) {
        // The counts are lower bounds, so callers check exact sizes afterwards to catch
        // duplicates. With (1, 0) it returns at the first announcement. The predicate locks the
        // non-recursive mutex itself, so a caller must not hold it here. After ten seconds without
        // success the result is false.
        return RunLoop::current()->runUntil(
            [&] {
                std::lock_guard lock(mutex);
                return announced.size() >= announcements && sent.size() >= requests;
            },
            10.0);
    }

    std::mutex mutex;
    std::vector<Dictionary> announced;
    std::vector<std::pair<std::int64_t, Dictionary>> sent;
    ObserverToken observer;
};

struct IPCMessageCase {
    // Becomes the suffix of the generated test's name, so GoogleTest needs it to be unique,
    // non-empty and made of letters, digits or underscores.
    const char* name;
    Dictionary message;
    // The top-level key in the configuration data; id is then looked up inside the entry found
    // there, and the result is compared with stored.
    const char* stateKey;
    const char* id;
    Value stored;
};

class HandsetIPCMessageCases : public HandsetIPCMessage, public ::testing::WithParamInterface<IPCMessageCase> {};

TEST_P(HandsetIPCMessageCases, TheMessageIsAppliedAnnouncedAsInterProcessAndSentToTheHub) {
    const IPCMessageCase& c = GetParam();
    TovrinGranuleIPCMessage::handleTovrinSyncIPCMessage(c.message, true);
    // Checked before the loop runs, so the state has to be applied within the call itself and not
    // by work queued for later.
    EXPECT_EQ(stateEntry(c.stateKey, c.id), c.stored);
    ASSERT_TRUE(waitForAnnouncedAndSent(1, 1));
    std::lock_guard lock(mutex);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].objectForKey(TovrinConfigDidChangeUserInfoIPCSource), Value(true));
    EXPECT_GT(announced[0].objectForKey(TovrinConfigDidChangeUserInfoItemGranules).count(), 0u);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, TovrinSyncService::eventSyncRequest);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HandsetIPCMessageCases,
    ::testing::Values(
        // A false state is stored as false, not removed.
        IPCMessageCase{"PowerOff", Dictionary::make({{"command", "power"}, {"device", "D-1"}, {"state", false}}), "powerToggleState", "D-1", Value(false)},
        IPCMessageCase{"ActivityOn", Dictionary::make({{"command", "activity"}, {"activity", "A-1"}, {"room", "R-1"}, {"state", true}}),
                       "activityToggleState", "A-1", Value(true)},
        // Without a state the activity becomes its room's current one.
        IPCMessageCase{"CurrentActivity", Dictionary::make({{"command", "activity"}, {"activity", "A-1"}, {"room", "R-1"}}), "lastActivities",
                       "R-1", Value(0)}),
    [](const ::testing::TestParamInfo<IPCMessageCase>& info) { return std::string(info.param.name); });

TEST_F(HandsetIPCMessage, WithoutTheMeshOnlyTheLocalSyncIdMoves) {
    const std::int64_t before = syncId();
    TovrinGranuleIPCMessage::handleTovrinSyncIPCMessage(Dictionary::make({{"command", "power"}, {"device", "D-1"}, {"state", true}}), false);
    EXPECT_EQ(stateEntry("powerToggleState", "D-1"), Value(true));
    // One message moves the id by exactly one, and the announcement must carry the new value: from
    // 4, both would show 5.
    EXPECT_EQ(syncId(), before + 1);
    ASSERT_TRUE(waitForAnnouncedAndSent(1, 0));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(sent.empty());
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].objectForKey(TovrinConfigDidChangeUserInfoConfigSyncId).asInteger(), before + 1);
}

TEST_F(HandsetIPCMessage, AnUnknownCommandOrAnActivityNoRoomHoldsChangesNothing) {
    LogCapture log;
    const std::int64_t before = syncId();
    // The two messages fail at different stages: volume is no known command, while activity is
    // known but A-9 and R-9 are not in the installed configuration. Both pass true, so the empty
    // sent list comes from the rejection and not from the flag.
    TovrinGranuleIPCMessage::handleTovrinSyncIPCMessage(Dictionary::make({{"command", "volume"}, {"device", "D-1"}}), true);
    TovrinGranuleIPCMessage::handleTovrinSyncIPCMessage(Dictionary::make({{"command", "activity"}, {"activity", "A-9"}, {"room", "R-9"}}), true);
    EXPECT_TRUE(log.contains("handleTovrinSyncIPCMessage: invalid IPC command volume"));
    EXPECT_TRUE(log.contains("handleTovrinSyncIPCMessage: error creating current activity granules from TovrinSync IPC message"));
    EXPECT_EQ(syncId(), before);
    RunLoop::current()->runForInterval(0.1);  // whatever the main queue held has run
    std::lock_guard lock(mutex);
    EXPECT_TRUE(announced.empty());
    EXPECT_TRUE(sent.empty());
}

}  // namespace
