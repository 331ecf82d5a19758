// The application state object: roles, identity strings, directories, start-up steps, its own
// services and the support-file notification. The services of higher folders, and the granules
// that change a room's display, are tested with those folders.

#include <filesystem>

#include <gtest/gtest.h>

#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "net/ServiceAdvertiser.h"
#include "platform/Directories.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Overrides two of the delegate's methods and inherits the rest, so a test can also see what the
// application answers when its host leaves a question to the base class.
class RecordingDelegate : public TovrinApplicationDelegate {
public:
    void updatedRooms() override { ++updatedRoomsCalls; }
    void showAlertMessage(const std::string& message, const std::string& title) override {
        // The title is stored first although it is the second parameter: ("message", "title") is
        // kept as "title: message".
        alerts.push_back(title + ": " + message);
    }
    int updatedRoomsCalls = 0;
    std::vector<std::string> alerts;
};

class TovrinApplicationTest : public ::testing::Test {
protected:
    // The application and the standard defaults are shared by the whole process, so what one test
    // sets would reach the next. The two keys are removed, not set to false, because an absent
    // "mastermode" is a case of its own: launching writes it only then.
    void SetUp() override {
        application.setTovrinAgent(false);
        application.setTovrinAgentSandbox(false);
        application.setAppClass(TovrinAppClass::hubAgent);
        application.setDelegate(nullptr);
        UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        UserDefaults::standardUserDefaults().removeObjectForKey("softagent");
    }
    // The same reset runs afterwards. It also clears the delegate pointer, which a test may have
    // aimed at an object local to its body.
    void TearDown() override { SetUp(); }

    TovrinApplication& application = TovrinApplication::shared();
};

// The backend role needs all three conditions: agent, no sandbox and a stored true, which holds in
// the fourth row alone. Code set support is lost when agent and sandbox are both set; the last row
// shows that the sandbox flag without the agent flag doesn't take it away.
TEST_F(TovrinApplicationTest, RolesFollowTheAgentSandboxAndMasterModeFlags) {
    struct Case {
        bool agent;
        bool sandbox;
        // Empty stands for a key that is absent from the defaults, which is set up differently
        // from a stored false. In the trace below the two read the same.
        std::optional<bool> masterMode;
        bool codesetSupport;
        bool backend;
    };
    const Case cases[] = {
        {false, false, true, true, false},  // not the agent: never the hub, whatever "mastermode" says
        {true, false, std::nullopt, true, false},
        {true, false, false, true, false},
        {true, false, true, true, true},
        {true, true, true, false, false},   // a sandboxed agent has neither
        {false, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.agent << c.sandbox << c.masterMode.value_or(false));
        application.setTovrinAgent(c.agent);
        application.setTovrinAgentSandbox(c.sandbox);
        if (c.masterMode) {
            UserDefaults::standardUserDefaults().setBool(*c.masterMode, "mastermode");
        } else {
            UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        }
        EXPECT_EQ(application.codesetSupport(), c.codesetSupport);
        EXPECT_EQ(application.tovrinWebBackend(), c.backend);
        // The frontend is the exact complement of the backend, so one of the two roles holds in
        // every row.
        EXPECT_EQ(application.tovrinWebFrontend(), !c.backend);
    }
}

TEST_F(TovrinApplicationTest, UserAgentsHaveTheirFormats) {
    const std::string version = application.applicationVersion();
    const std::string model = application.platformModel();
    EXPECT_EQ(application.userAgentDashed(true), "Tovrin-" + model + "-" + version);
    EXPECT_EQ(application.userAgentDashed(false), "Tovrin/" + model + "/" + version);
    EXPECT_EQ(application.userAgentSimple(), "Tovrin/" + version);
    // Searching backwards from position 0 can match at the start only, so this is a prefix check.
    // It leaves the build number that follows free to change.
    EXPECT_EQ(application.userAgentFull().rfind("TovrinAgent/" + version + " (Build ", 0), 0u);
    EXPECT_NE(application.userAgentSyncEventStream().find("; release; 2) Tovrin/" + version), std::string::npos);
    EXPECT_EQ(application.userAgent().rfind(application.userAgentDashed(false) + ", ", 0), 0u);
    EXPECT_EQ(application.applicationBundleID(), Directories::applicationIdentifier);
    EXPECT_EQ(application.identifierForVendor(), application.localSenderID());
    EXPECT_LE(application.launchTime(), Date::now());
}

TEST_F(TovrinApplicationTest, CleanedDeviceNames) {
    const std::string name = application.deviceName();
    // The device name comes from the machine that runs the test, so the checks state properties of
    // the result and not a fixed text. Type 2 must hold neither a slash nor a space.
    const std::string forURL = application.deviceNameCleanType(2);
    EXPECT_EQ(forURL.find_first_of("/ "), std::string::npos);
    // Type 3 falls back to the platform model when the device has no name.
    EXPECT_EQ(application.deviceNameCleanType(3), name.empty() ? application.platformModel() : name);
    EXPECT_EQ(application.deviceNameCleanType(1).find('"'), std::string::npos);
    // Type 9 returns the name unchanged, which is how a type with no cleaning of its own behaves.
    EXPECT_EQ(application.deviceNameCleanType(9), name);
}

TEST_F(TovrinApplicationTest, DirectoriesLiveUnderTheTestHome) {
    // TOVRIN_HOME must be set before the run: getenv gives null for an unset variable, and a
    // std::string can't be built from null.
    const std::string home = std::getenv("TOVRIN_HOME");
    const std::string settings = application.settingsDirectory();
    EXPECT_EQ(settings, application.applicationGroupDirectory() + "/Tovrin Agent");
    // The directory must exist by the time its path is returned, since callers append file names
    // to it and write.
    EXPECT_TRUE(fs::is_directory(settings));
    EXPECT_EQ(settings.rfind(home, 0), 0u);
    EXPECT_EQ(application.applicationCachesDirectory().rfind(home, 0), 0u);
    EXPECT_EQ(application.applicationDatabaseCachesDirectory(), Directories::cachesDirectory() + "/DB");
    EXPECT_EQ(application.settingsDirectory(), settings);  // fixed for the run
}

TEST_F(TovrinApplicationTest, LaunchWritesMasterModeOnlyWhenAbsent) {
    application.setTovrinAgent(true);
    // SetUp removed "mastermode", so this launch finds none and stores true, which together with
    // the agent flag turns the backend on.
    application.launchedApplicationWithQualifier(std::nullopt);
    EXPECT_EQ(UserDefaults::standardUserDefaults().objectForKey("mastermode"), Value(true));
    EXPECT_TRUE(application.tovrinWebBackend());

    // A stored false is a choice already made; the second launch must leave it alone, with or
    // without a qualifier.
    UserDefaults::standardUserDefaults().setBool(false, "mastermode");
    application.launchedApplicationWithQualifier("qualifier");
    EXPECT_EQ(UserDefaults::standardUserDefaults().objectForKey("mastermode"), Value(false));
    EXPECT_FALSE(application.tovrinWebBackend());
}

TEST_F(TovrinApplicationTest, PrepareRestoresASoftAgent) {
    // Without "softagent" preparing leaves the agent flag as SetUp put it, false. A stored true
    // switches it on.
    application.prepareApplicationWithQualifier(std::nullopt);
    EXPECT_FALSE(application.isTovrinAgent());
    UserDefaults::standardUserDefaults().setBool(true, "softagent");
    application.prepareApplicationWithQualifier(std::nullopt);
    EXPECT_TRUE(application.isTovrinAgent());
}

TEST_F(TovrinApplicationTest, ForwardsToTheDelegateWhenThereIsOne) {
    EXPECT_FALSE(application.isPairing());
    application.showAlertMessage("m", "t");  // no delegate: nothing happens
    RecordingDelegate host;
    application.setDelegate(&host);
    application.showAlertMessage("message", "title");
    EXPECT_EQ(host.alerts, std::vector<std::string>{"title: message"});
    EXPECT_FALSE(application.isShowingAlert());  // not implemented by this host
}

TEST_F(TovrinApplicationTest, SupportFileDownloads) {
    application.setGcmLines(Array::make({"GC-100"}));
    // The notification's object should be a file name. A number is ignored, so the lines set above
    // are still held; the name "gcm" then drops them.
    NotificationCenter::defaultCenter().postNotificationName(SupportFileManagerFileDownloadedNotification, Value(42));
    EXPECT_TRUE(application.gcmLines());
    NotificationCenter::defaultCenter().postNotificationName(SupportFileManagerFileDownloadedNotification, Value("gcm"));
    EXPECT_FALSE(application.gcmLines());

    // This key isn't part of the fixture's reset, so the test clears it to have a known start.
    UserDefaults::standardUserDefaults().removeObjectForKey("flashf");
    NotificationCenter::defaultCenter().postNotificationName(SupportFileManagerFileDownloadedNotification, Value("flashforward55X"));
    EXPECT_FALSE(UserDefaults::standardUserDefaults().objectForKey("flashf"));  // no file: unchanged
    // The name in the notification is also the file's name in the caches directory, and the file's
    // text becomes the value of "flashf". The file must therefore be written before the
    // notification is posted.
    writeText(application.applicationCachesDirectory() + "/flashforward55X", "forward text");
    NotificationCenter::defaultCenter().postNotificationName(SupportFileManagerFileDownloadedNotification, Value("flashforward55X"));
    EXPECT_EQ(UserDefaults::standardUserDefaults().stringForKey("flashf"), "forward text");
}

TEST_F(TovrinApplicationTest, SyncClientsAndTheAdvertiserAreMadeOnceAndShared) {
    // The list belongs to the shared application and may hold entries from earlier, hence the
    // clearing. Adding through one call and counting through another shows that both reach the
    // same list.
    application.syncClients().removeAllObjects();
    application.syncClients().addObject(Dictionary::make({{"agent", "A"}}));
    EXPECT_EQ(application.syncClients().count(), 1u);
    EXPECT_EQ(&application.serviceAdvertiser(), &application.serviceAdvertiser());
}

}  // namespace
