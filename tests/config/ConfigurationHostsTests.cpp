// The hosts through which the configuration tells and asks the folders above it: a test installs
// recording hosts and puts the previous ones back; without a host the configuration goes on as a
// hub without that service.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"

namespace {

using CallLog = std::vector<std::string>;

// Replaces the configuration's five hosts with recorders that append a text per recorded call to
// one shared list, then checks that list against the exact sequence expected of a reset. Since the
// recorders refer to the same list, calls to different hosts keep their relative order. The
// fixture installs the recorders, puts the hub into a known state and restores the former hosts
// afterwards. The last test works without the fixture and checks installing, replacing and the
// answers given when no host is there.
class RecordingSync final : public ConfigurationSyncHost {
public:
    explicit RecordingSync(CallLog& calls) : calls_(calls) {}
    // Fixed ports can be recognised later: both expected lists contain startWebServiceOnPorts 8080
    // 8443, so the ports asked for at the start of the reset must be the ones used for the
    // restart.
    std::optional<WebServicePorts> runningWebServicePorts() override {
        calls_.push_back("sync.runningWebServicePorts");
        return WebServicePorts{8080, 8443};
    }
    bool isListening() override {
        calls_.push_back("sync.isListening");
        return true;
    }
    void stopWebService() override { calls_.push_back("sync.stopWebService"); }
    void forgetFavorites() override { calls_.push_back("sync.forgetFavorites"); }
    void startWebServiceOnPorts(const WebServicePorts& ports) override {
        calls_.push_back("sync.startWebServiceOnPorts " + std::to_string(ports.plain) + " " + std::to_string(ports.tls));
    }
    void stopListener() override { calls_.push_back("sync.stopListener"); }
    void startListener() override { calls_.push_back("sync.startListener"); }
    void sendAnnounce(bool reply) override { calls_.push_back(std::string("sync.sendAnnounce ") + (reply ? "reply" : "new")); }
    void setAnyHome(bool anyHome) override { calls_.push_back(std::string("sync.setAnyHome ") + (anyHome ? "yes" : "no")); }

private:
    CallLog& calls_;
};

class RecordingRemoteAccess final : public ConfigurationRemoteAccess {
public:
    explicit RecordingRemoteAccess(CallLog& calls) : calls_(calls) {}
    void logOutOfCloudAccount(bool announce) override {
        calls_.push_back(std::string("remote.logOut ") + (announce ? "announced" : "quiet"));
    }
    void clearKeychain() override { calls_.push_back("remote.clearKeychain"); }
    void closeConnections() override { calls_.push_back("remote.closeConnections"); }
    void clearAgentCertificate() override { calls_.push_back("remote.clearAgentCertificate"); }
    // The two texts are left out of the log, so a test sees when the agent is updated but not with
    // which values.
    void updateCurrentRemoteAccessAgent(const std::optional<std::string>&, const std::optional<std::string>&) override {
        calls_.push_back("remote.updateAgent");
    }

private:
    CallLog& calls_;
};

// Keeps the lock of the host it replaced: the configuration's other users still take that one.
class RecordingGranules final : public ConfigurationGranules {
public:
    RecordingGranules(CallLog& calls, ConfigurationGranules& locks) : calls_(calls), locks_(locks) {}
    // Lock calls are passed on without an entry, so the expected lists need not follow how often
    // the configuration locks.
    void configLock(std::string_view operation) override { locks_.configLock(operation); }
    void configUnlock() override { locks_.configUnlock(); }
    void removeStoredImages(const std::string&) override { calls_.push_back("granules.removeStoredImages"); }

private:
    CallLog& calls_;
    ConfigurationGranules& locks_;
};

class RecordingCodeSets final : public ConfigurationCodeSets {
public:
    explicit RecordingCodeSets(CallLog& calls) : calls_(calls) {}
    void resetDatabaseLocation() override { calls_.push_back("codesets.resetDatabaseLocation"); }
    void removeUserCodes() override { calls_.push_back("codesets.removeUserCodes"); }

private:
    CallLog& calls_;
};

class RecordingActivities final : public ConfigurationActivities {
public:
    explicit RecordingActivities(CallLog& calls) : calls_(calls) {}
    void resetActivityControllers() override { calls_.push_back("activities.resetActivityControllers"); }

private:
    CallLog& calls_;
};

class ConfigurationHosts : public ::testing::Test {
protected:
    // The log is not emptied after this setup. The expected lists start with the reset's first
    // call, so nothing done here may reach a recorded method.
    void SetUp() override {
        previousGranules = ConfigurationGranules::install(&granules);
        previousSync = ConfigurationSyncHost::install(&sync);
        previousRemoteAccess = ConfigurationRemoteAccess::install(&remoteAccess);
        previousCodeSets = ConfigurationCodeSets::install(&codeSets);
        previousActivities = ConfigurationActivities::install(&activities);
        application.setAppClass(TovrinAppClass::hubAgent);
        application.setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        TovrinConfiguration::setTovrinSync(true);
        installHubConfiguration(MutableArray::make());
    }
    // The recorders are members of the fixture and die with it, so the former pointers must be
    // back in place by then; otherwise the configuration could call into a destroyed object.
    void TearDown() override {
        ConfigurationActivities::install(previousActivities);
        ConfigurationCodeSets::install(previousCodeSets);
        ConfigurationRemoteAccess::install(previousRemoteAccess);
        ConfigurationSyncHost::install(previousSync);
        ConfigurationGranules::install(previousGranules);
        application.setTovrinAgent(false);
        UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        TovrinConfiguration::setTovrinSync(false);
        configuration.setCurrentTovrinData(Value());
    }

    TovrinApplication& application = TovrinApplication::shared();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    CallLog calls;
    // Takes current() while the fixture is constructed, before SetUp installs anything, so locks_
    // refers to the former host. Read after the install it would be this object, and configLock
    // would call itself without end.
    RecordingGranules granules{calls, ConfigurationGranules::current()};
    RecordingSync sync{calls};
    RecordingRemoteAccess remoteAccess{calls};
    RecordingCodeSets codeSets{calls};
    RecordingActivities activities{calls};
    ConfigurationGranules* previousGranules = nullptr;
    ConfigurationSyncHost* previousSync = nullptr;
    ConfigurationRemoteAccess* previousRemoteAccess = nullptr;
    ConfigurationCodeSets* previousCodeSets = nullptr;
    ConfigurationActivities* previousActivities = nullptr;
};

}  // namespace

// Services stop before the old home goes, the files of the old home go only after the new one is
// saved, and the services that ran start again on their ports.
TEST_F(ConfigurationHosts, AResetOfTheHubTellsTheFoldersAboveInItsOrder) {
    // With no home to adopt, the hub logs out twice: announced before the keychain is cleared, and
    // quietly after the activity controllers are reset.
    configuration.resetConfigurationAdoptHome(std::nullopt, false, true, false);
    const CallLog expected = {
        "sync.runningWebServicePorts",
        "sync.isListening",
        "codesets.resetDatabaseLocation",
        "remote.logOut announced",
        "remote.clearKeychain",
        "activities.resetActivityControllers",
        "remote.logOut quiet",
        "sync.stopWebService",
        "remote.clearAgentCertificate",
        "remote.updateAgent",
        "granules.removeStoredImages",
        "sync.forgetFavorites",
        "codesets.removeUserCodes",
        "sync.startWebServiceOnPorts 8080 8443",
        "sync.stopListener",
        "sync.startListener",
        "sync.sendAnnounce new",
        "sync.setAnyHome yes",
    };
    // Compares the whole list, so a call that is added, dropped or moved fails the test.
    EXPECT_EQ(calls, expected);
}

// A handset keeps its files, its cloud session and its relay only as the arguments say.
TEST_F(ConfigurationHosts, AResetThatKeepsFilesOfAHandsetClosesItsRelayAndForgetsNothingOnDisk) {
    application.setTovrinAgent(false);
    UserDefaults::standardUserDefaults().setBool(false, "mastermode");
    // The three flags are the reverse of those in the hub test. No log-out, stored images,
    // favorites or user codes appear in the list, and closeConnections is expected instead of the
    // two agent calls.
    configuration.resetConfigurationAdoptHome(std::string("H-2"), true, false, true);
    const CallLog expected = {
        "sync.runningWebServicePorts",
        "sync.isListening",
        "remote.clearKeychain",
        "activities.resetActivityControllers",
        "remote.closeConnections",
        "sync.startWebServiceOnPorts 8080 8443",
        "sync.stopListener",
        "sync.startListener",
        "sync.setAnyHome no",
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(configuration.tovrinData().stringForKey("home"), "H-2");
}

TEST(ConfigurationHostsInstallation, InstallReturnsThePreviousHostAndNoneAnswersAsAHubWithoutTheService) {
    // Empties the slot and keeps its content for the last line. The checks between are EXPECT,
    // which go on after a failure, so the restore is still reached.
    ConfigurationRemoteAccess* const previous = ConfigurationRemoteAccess::install(nullptr);
    ConfigurationRemoteAccess& none = ConfigurationRemoteAccess::current();
    EXPECT_FALSE(none.isLoggedIn());
    EXPECT_FALSE(none.accountName());
    EXPECT_FALSE(none.haveSyncConnection());
    bool called = false;
    // The flag is read right after the call, so without a host the callback has to run before
    // generateSSLCertificate returns, with an error and no certificate.
    none.generateSSLCertificate([&called](const std::optional<std::string>& pem, const std::optional<Error>& error) {
        called = true;
        EXPECT_FALSE(pem);
        EXPECT_TRUE(error);
    });
    EXPECT_TRUE(called);

    CallLog calls;
    RecordingRemoteAccess recording(calls);
    // Null comes back although current() gave a usable object a moment ago: that fallback is not
    // handed out as a previous host.
    EXPECT_EQ(ConfigurationRemoteAccess::install(&recording), nullptr);
    EXPECT_EQ(&ConfigurationRemoteAccess::current(), &recording);
    // Must come before recording goes out of scope, since the slot holds its address.
    EXPECT_EQ(ConfigurationRemoteAccess::install(previous), &recording);
}
