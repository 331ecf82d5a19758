// The sync object's cloud heartbeat against the fake cloud: the login refresh and the registration
// of the hub's address for the home; and its relay of configuration changes.
#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "configsync/TovrinGranulePersisting.h"
#include "configsync/TovrinGranuleStateEdits.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/CloudFixture.h"
#include "support/ConfigurationFixtures.h"
#include "SyncTestSupport.h"
#include "sync/TovrinSync.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceIdentity.h"

namespace {

class CloudHeartbeatTests : public CloudFixture {
protected:
    void SetUp() override {
        CloudFixture::SetUp();
        if (IsSkipped()) return;
        becomeHubForTesting();  // the TLS port opens in the hub role only
        setDocumentValue(Value("HOME-9"), "home");
        // A manual forwarding: no router is asked.
        setDocumentValue(Value(Dictionary::make({{"agent", Dictionary::make({{"externalHost", "home.example.org"},
                                                                              {"externalPort", std::int64_t{8443}}})}})),
                         "remoteAccess");
        sync_.startWebServiceOnPorts(0, 0);
        // The TLS port opens once the hub's identity is made.
        ASSERT_TRUE(waitFor([&] { return sync_.webService() && sync_.webService()->sslPort(); }, 60));
    }
    void TearDown() override {
        sync_.stopTovrinCloudHeartbeat();
        sync_.stopWebService();
        // The next test starts as a new hub would.
        TovrinWebServiceIdentity::removeIdentity();
        setDocumentValue(Value(), "remoteAccess");
        setDocumentValue(Value(), "home");
        TovrinApplication::shared().setTovrinAgent(false);
        UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        CloudFixture::TearDown();
    }

    TovrinSync sync_;
};

void postConfigurationChange(const Array& granules, bool ipcSource) {
    MutableDictionary userInfo = MutableDictionary::make({{TovrinConfigDidChangeUserInfoItemGranules, Value(granules)}});
    if (ipcSource) userInfo.setObject(true, TovrinConfigDidChangeUserInfoIPCSource);
    NotificationCenter::defaultCenter().postNotificationName(TovrinConfigDidChangeNotification, Value(), userInfo.copy());
}

Array granulesOf(const std::optional<Array>& first, const std::optional<Array>& second = std::nullopt) {
    MutableArray all = MutableArray::make();
    for (const auto& part : {first, second}) {
        if (!part) continue;
        for (const Value& granule : *part) all.addObject(granule);
    }
    return all.copy();
}

}  // namespace

TEST(CloudHeartbeatRelay, ActivityStatesGoOutAsLocalUpdatesUnlessTheyCameFromTheSiblingProcess) {
    installHubConfiguration(MutableArray::make(
        {Value(MutableDictionary::make({{"uuid", "R-1"},
                                        {"sources", Value(MutableArray::make({Value(MutableDictionary::make({{"uuid", "A-1"}})),
                                                                              Value(MutableDictionary::make({{"uuid", "A-2"}}))}))}}))}));
    TovrinSync sync;
    RecordingSyncDelegate delegate;
    sync.setDelegate(&delegate);
    const auto waitForUpdates = [&](std::size_t count) {
        RunLoop::main().runUntil([&] { return delegate.localUpdates.size() >= count; }, 5);
        RunLoop::main().runForInterval(0.1);  // a second relay of the same change would show now
    };

    // A toggle and a room's current activity (by its index in "sources").
    postConfigurationChange(granulesOf(TovrinGranuleStateEdits::itemGranulesFromToggleActivityState(Value(true), "A-2", "R-1"),
                                       TovrinGranuleStateEdits::itemGranulesFromCurrentActivityIndex(0, "", "R-1")),
                            false);
    waitForUpdates(2);
    ASSERT_EQ(delegate.localUpdates.size(), 2u);
    EXPECT_EQ(delegate.localUpdates[0].stringForKey("command"), "activity");
    EXPECT_EQ(delegate.localUpdates[0].stringForKey("activity"), "A-2");
    EXPECT_EQ(delegate.localUpdates[0].stringForKey("room"), "R-1");
    EXPECT_EQ(delegate.localUpdates[0].objectForKey("state").asBool(), true);
    EXPECT_EQ(delegate.localUpdates[1].stringForKey("activity"), "A-1");
    EXPECT_EQ(delegate.localUpdates[1].stringForKey("room"), "R-1");
    EXPECT_FALSE(delegate.localUpdates[1].objectForKey("state"));

    // The same change coming from the sibling process goes nowhere; an index past the room's
    // activities and an activity of no room send nothing. Changes are relayed in order, so the
    // last one's update is the only one.
    delegate.localUpdates.clear();
    postConfigurationChange(granulesOf(TovrinGranuleStateEdits::itemGranulesFromToggleActivityState(Value(true), "A-2", "R-1")), true);
    postConfigurationChange(granulesOf(TovrinGranuleStateEdits::itemGranulesFromCurrentActivityIndex(5, "", "R-1"),
                                       TovrinGranuleStateEdits::itemGranulesFromToggleActivityState(Value(true), "A-9", "R-1")),
                            false);
    postConfigurationChange(granulesOf(TovrinGranuleStateEdits::itemGranulesFromToggleActivityState(Value(true), "A-1", "R-1")), false);
    waitForUpdates(1);
    ASSERT_EQ(delegate.localUpdates.size(), 1u);
    EXPECT_EQ(delegate.localUpdates[0].stringForKey("activity"), "A-1");
    EXPECT_EQ(delegate.localUpdates[0].objectForKey("state").asBool(), true);
    sync.setDelegate(nullptr);
}

TEST_F(CloudHeartbeatTests, AChangedExternalHostNameRegistersAtOnceEvenFromTheSiblingProcess) {
    haveAccount();
    sync_.startTovrinCloudHeartbeat();
    ASSERT_TRUE(waitFor([&] { return cloud_->requests("/api/v1/registry/home/HOME-9/agent").size() >= 1; }, 15));
    RecordingSyncDelegate delegate;
    sync_.setDelegate(&delegate);

    // Long before the 600 s rhythm; an activity state in the same change is not relayed.
    postConfigurationChange(granulesOf(Array::make({Value(itemGranule("tovrin{remoteAccess}{agent}{externalHost}", 2,
                                                                      "other.example.org", "externalHost"))}),
                                       TovrinGranuleStateEdits::itemGranulesFromToggleActivityState(Value(true), "A-1", "R-1")),
                            true);
    EXPECT_TRUE(waitFor([&] { return cloud_->requests("/api/v1/registry/home/HOME-9/agent").size() >= 2; }, 5));
    EXPECT_TRUE(delegate.localUpdates.empty());
    sync_.setDelegate(nullptr);
}

TEST_F(CloudHeartbeatTests, LogsInAtOnceAndRegistersTheConfiguredAddressForTheHome) {
    haveAccount();
    sync_.startTovrinCloudHeartbeat();
    ASSERT_TRUE(waitFor([&] { return cloud_->requests("/api/v1/registry/home/HOME-9/agent").size() >= 1; }, 15));
    const auto registration = cloud_->requests("/api/v1/registry/home/HOME-9/agent").front();
    EXPECT_EQ(registration.method, "POST");
    EXPECT_NE(registration.json.find(R"("explicit_mapping":1,"external_hostname":"home.example.org","external_tcp_port":8443)"),
              std::string::npos);
    // The token the hub issued for the cloud, never an empty one.
    EXPECT_EQ(registration.json.find(R"("auth_token":"")"), std::string::npos);
    EXPECT_EQ(cloud_->requests("/api/v1/auth/login").size(), 1u);

    // Changed credentials register again at once.
    TovrinConfiguration::shared().setVeltisControlEmail(kEmail, "a new password");
    ASSERT_TRUE(waitFor([&] { return cloud_->requests("/api/v1/registry/home/HOME-9/agent").size() >= 2; }, 5));
}

TEST_F(CloudHeartbeatTests, StoppingEndsTheTimers) {
    haveAccount();
    sync_.startTovrinCloudHeartbeat();
    sync_.stopTovrinCloudHeartbeat();
    waitFor([] { return false; }, 6);  // past the first registration's 5 s
    EXPECT_TRUE(cloud_->requests("/api/v1/registry/home/HOME-9/agent").empty());
}
