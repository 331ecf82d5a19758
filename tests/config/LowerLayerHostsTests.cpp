// What the configuration installs for the layers below it to ask: the log's host and the HTTP
// clients' host answer from the settings, the application's identity and the home.

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "net/URLConnectionHost.h"

namespace {

// The tests change the shared application and configuration, so TearDown returns them to class 2,
// no code set generation, diagnostics off and no home data.
class LowerLayerHostsTest : public ::testing::Test {
protected:
    void TearDown() override {
        TovrinApplication::shared().setAppClass(2);
        TovrinApplication::shared().setGenDB(false);
        TovrinConfiguration::setCollectDiagnostics(false);
        TovrinConfiguration::shared().setCurrentTovrinData(Value());
    }
};

TEST_F(LowerLayerHostsTest, TheLogReadsTheDiagnosticsSettingOnItsFirstLine) {
    TovrinConfiguration::setCollectDiagnostics(true);
    // The reset drops the remembered answer, so the next question to the gate has to go through
    // the host to the stored setting.
    TovrinConfiguration::resetCachedFlagsForTesting();  // as at start-up
    ASSERT_NE(TovrinLog::host(), nullptr);
    EXPECT_TRUE(TovrinLogGate::isOpen());
    // isOpen() has filled this field with 1. Later log lines can use it without asking the host
    // again.
    EXPECT_EQ(TovrinLogGate::diagnostics, 1) << "read once, then kept";

    // Same path with the setting off: after the reset the gate reads false and stays closed.
    TovrinConfiguration::setCollectDiagnostics(false);
    TovrinConfiguration::resetCachedFlagsForTesting();
    EXPECT_FALSE(TovrinLogGate::isOpen());
}

// Class 4 is the widget and class 1 the application that hosts it; class 2 is neither. With genDB
// set, both answers turn false for classes 4 and 1.
TEST_F(LowerLayerHostsTest, TheLogKnowsAWidgetAndItsHostUnlessTheyGenerateCodeSets) {
    struct Case {
        std::int64_t appClass;
        bool genDB;
        bool widget;
        bool hosting;
    };
    const Case cases[] = {{2, false, false, false}, {4, false, true, false}, {4, true, false, false},
                          {1, false, false, true},  {1, true, false, false}};
    TovrinApplication& application = TovrinApplication::shared();
    for (const Case& c : cases) {
        // Names the class and mode in a failure message, since the loop runs the same two checks
        // for each case.
        SCOPED_TRACE(testing::Message() << "class " << c.appClass << (c.genDB ? ", generating" : ""));
        application.setAppClass(c.appClass);
        application.setGenDB(c.genDB);
        EXPECT_EQ(TovrinLog::host()->isWidget(), c.widget);
        EXPECT_EQ(TovrinLog::host()->hostsWidget(), c.hosting);
    }
}

TEST_F(LowerLayerHostsTest, TheHTTPClientsAskTheApplication) {
    const TovrinApplication& application = TovrinApplication::shared();
    // The reference is taken once and used to the end of the test, including after the diagnostics
    // setting has changed.
    const URLConnectionHost& host = URLConnectionHost::current();
    EXPECT_EQ(host.userAgentFull(), application.userAgentFull());
    EXPECT_FALSE(host.userAgentFull().empty());
    EXPECT_EQ(host.userAgentSyncEventStream(), application.userAgentSyncEventStream());
    EXPECT_EQ(host.tovrinWebBackend(), application.tovrinWebBackend());
    // The identity gathers seven values in one struct. Each is compared with the application's own
    // getter, so two swapped fields would show up wherever their values differ.
    const URLClientIdentity identity = host.clientIdentity();
    EXPECT_EQ(identity.applicationName, application.applicationName());
    EXPECT_EQ(identity.applicationVersion, application.applicationVersion());
    EXPECT_EQ(identity.platformName, application.platformName());
    EXPECT_EQ(identity.platformVersion, application.platformVersion());
    EXPECT_EQ(identity.platformModel, application.platformModel());
    EXPECT_EQ(identity.deviceName, application.deviceName());
    EXPECT_EQ(identity.localSenderID, application.localSenderID());

    // The host follows the setting in both directions through the same reference, so it does not
    // keep the answer it gave first.
    TovrinConfiguration::setCollectDiagnostics(true);
    EXPECT_TRUE(host.collectingDiagnostics());
    TovrinConfiguration::setCollectDiagnostics(false);
    EXPECT_FALSE(host.collectingDiagnostics());
}

TEST_F(LowerLayerHostsTest, TheSyncStreamPinsTheHomesRemoteAccessCertificate) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // This home starts without a "remoteAccess" entry, for which the host reports no certificate
    // instead of an empty string.
    configuration.setCurrentTovrinData(Dictionary::make({{"version", 74}, {"home", "H-1"}, {"rooms", Array::make()}}));
    EXPECT_FALSE(URLConnectionHost::current().remoteAccessCertificate());
    {
        // The inner block limits the life of the edit, so it has ended before the certificate is
        // read. The host then finds the new entry without being installed again, which shows that
        // it looks at the current home data when asked.
        TovrinConfiguration::Edit edit(configuration, "test");
        edit.root().setObject(Dictionary::make({{"pemCertificate", "-----BEGIN CERTIFICATE-----"}}), "remoteAccess");
    }
    EXPECT_EQ(URLConnectionHost::current().remoteAccessCertificate(), "-----BEGIN CERTIFICATE-----");
}

}  // namespace
