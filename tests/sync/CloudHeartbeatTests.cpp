// The sync object's cloud heartbeat against the fake cloud: the login refresh and the registration
// of the hub's address for the home.
#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "platform/UserDefaults.h"
#include "support/CloudFixture.h"
#include "support/ConfigurationFixtures.h"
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

}  // namespace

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
