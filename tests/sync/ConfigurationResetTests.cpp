// The configuration reset: the new or adopted empty home, what it clears, the order in which the
// old home leaves the disk, readers that hold the old document, and the services it restarts.

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "activities/ActivityControllerManager.h"
#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigManager.h"
#include "net/TovrinNetwork.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyListSerialization.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/NetworkNamespace.h"
#include "support/TestFiles.h"
#include "sync/TovrinSync.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace fs = std::filesystem;

namespace {

// Used with regex_match, so the whole string must fit and lowercase hex digits fail. "H-1", the
// identifier of the installed old home, cannot match, which is how a new home is told from the old
// one.
const std::regex kUUID("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

fs::path settingsPath(const std::string& name) { return fs::path(TovrinApplication::shared().settingsDirectory()) / name; }

// One room holding one device and one source. Later checks depend on these identifiers: "R-1" is
// looked up as a room, "D-1" as a device and "A-1" as an activity.
MutableArray oldRooms() {
    return MutableArray::make({MutableDictionary::make(
        {{"uuid", "R-1"},
         {"name", "Living"},
         {"devices", MutableArray::make({MutableDictionary::make({{"uuid", "D-1"}, {"name", "TV"}})})},
         {"sources", MutableArray::make({MutableDictionary::make({{"uuid", "A-1"}, {"name", "Watch TV"}})})}})});
}

// What the old home has beside its document: room images, channel favourites, user codes.
void writeOldHomeFiles() {
    // An existing directory is no error here, so the helper can be called again after a reset has
    // removed "images".
    fs::create_directories(settingsPath("images"));
    writeText(settingsPath("images") / "room.png", "png");
    writeText(settingsPath("TovrinChannels.plist"), "<plist/>");
    writeText(settingsPath("TovrinCodes.plist"), "<plist/>");
}

// True only while all three files exist. False therefore means that at least one has gone; a test
// that needs to know about each file checks the paths one by one.
bool oldHomeFilesExist() {
    return fs::exists(settingsPath("images") / "room.png") && fs::exists(settingsPath("TovrinChannels.plist")) &&
           fs::exists(settingsPath("TovrinCodes.plist"));
}

// Records the call and, at that moment (the new home is installed, not yet saved), what is on disk.
class RecordingDelegate : public TovrinConfigurationDelegate {
public:
    void resetConfigurationAdoptHome(const std::optional<std::string>& home) override {
        ++calls;
        adopted = home;
        // Both disk checks have to be made inside the callback. Once the reset has returned, the
        // file already holds the new home and the order of writing and deleting can no longer be
        // seen.
        documentOnDiskBeforeSave = readDocumentFile();
        oldFilesBeforeSave = oldHomeFilesExist();
    }
    int calls = 0;
    // Empty both before any call and after a reset to a new home, so it says something only
    // together with the call count.
    std::optional<std::string> adopted;
    Value documentOnDiskBeforeSave;
    bool oldFilesBeforeSave = false;
};

}  // namespace

// Each test starts in the hub role with an old home that is installed, saved and watched by the
// delegate. The application, configuration and user defaults are shared by the whole process, so
// whatever a test changes there outlives it unless TearDown puts it back.
class ConfigurationReset : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& entry : fs::directory_iterator(application.settingsDirectory())) {
            // A prefix test: rfind with position 0 can match only at the start. "Tovrin.plist" and
            // any name that continues it are removed, while "TovrinCodes.plist" stays. Leftovers
            // with this prefix would upset the test that expects a single such entry after a
            // reset.
            if (entry.path().filename().string().rfind("Tovrin.plist", 0) == 0) fs::remove(entry.path());
        }
        // The role is the hub's by default; tests that need another one change it after SetUp has
        // run.
        application.setAppClass(TovrinAppClass::hubAgent);
        application.setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        // The hub's own agent entry, written again at install, is not what most tests look at.
        TovrinRemoteAccessUtils::setAgentRecordingForTesting(false);
        // "state", "homeName" and "triggers" belong to the old home and must go in every role
        // tested. "otherSubsystem" is a foreign key: it goes in the hub agent and stays outside
        // it.
        installHubConfiguration(oldRooms(), {{"state", MutableDictionary::make({{"token", MutableDictionary::make()}})},
                                             {"homeName", "Old home"},
                                             {"triggers", MutableArray::make()},
                                             {"otherSubsystem", "kept elsewhere"}});
        // Puts the old home on disk, so that the tests have an old document to compare with while
        // the reset is under way.
        configuration.saveConfig();
        configuration.setDelegate(&delegate);
    }
    void TearDown() override {
        // The delegate is a member of the fixture, which is destroyed after each test, while the
        // shared configuration lives on. Without this line it would keep a dangling pointer.
        configuration.setDelegate(nullptr);
        application.tovrinSync().stopWebService();
        application.tovrinSync().setAnyHome(false);
        TovrinAccountManager::shared().logout();
        TovrinRemoteAccessUtils::setAgentRecordingForTesting(true);
        // Restores the role for tests that changed the class, the agent flag or "mastermode"; a
        // reset in application class 1 changes the last two by itself.
        application.setAppClass(TovrinAppClass::hubAgent);
        application.setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        configuration.setCurrentTovrinData(Value());
    }

    TovrinApplication& application = TovrinApplication::shared();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    RecordingDelegate delegate;
};

TEST_F(ConfigurationReset, NewOrAdoptedHomeIsExactlyTheEmptyDocument) {
    struct Case {
        const char* name;
        std::optional<std::string> adopt;
    } cases[] = {{"new home", std::nullopt}, {"adopted home", "6A1F0C2E-2B1D-4C7A-9E55-0D7C1B2A3F40"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture has already run SetUp once. It is run again here and undone at the end of
        // the loop body, so that each case resets the old home and not the result of the case
        // before. TearDown consequently runs twice in a row after the last case and has to
        // tolerate that.
        SetUp();
        LogCapture log;
        configuration.resetConfigurationAdoptHome(c.adopt, true, false);

        const Dictionary document = configuration.tovrinData();
        // A missing "home" becomes an empty string, which fails both branches below instead of
        // throwing.
        const std::string home = document.stringForKey("home").value_or("");
        if (c.adopt) {
            EXPECT_EQ(home, *c.adopt);
        } else {
            EXPECT_TRUE(std::regex_match(home, kUUID)) << home;
            EXPECT_NE(home, "H-1");
        }
        EXPECT_TRUE(log.logged("resetConfiguration: assigned new Home UUID " + home)) << log.text();
        // Compares the whole document, so a single leftover key such as "state" or
        // "otherSubsystem" fails the test. "remoteAccess" holds nothing but "enabled" because
        // SetUp switched agent recording off; with recording on, an "agent" entry would be there
        // too.
        EXPECT_EQ(Value(document), Value(Dictionary::make({{"version", 74},
                                                           {"home", home},
                                                           {"sync", 0},
                                                           {"remoteAccess", Dictionary::make({{"enabled", true}})},
                                                           {"rooms", Array::make()}})));
        EXPECT_EQ(configuration.syncHighwater(), 0u);
        EXPECT_EQ(delegate.calls, 1);
        EXPECT_EQ(delegate.adopted, c.adopt);
        // A new home announces the wildcard home; an adopted one keeps its own.
        EXPECT_EQ(application.tovrinSync().anyHome(), !c.adopt.has_value());
        EXPECT_FALSE(configuration.activityByUUID("A-1"));
        EXPECT_FALSE(configuration.deviceByUUID("D-1"));

        // On disk, the same document; the next saved change counts from 0.
        EXPECT_EQ(readDocumentFile(), Value(document));
        // Shows that the counter really restarted: the document was written with "sync" 0, and one
        // incrementing save must bring it to 1, whatever number the old home had reached.
        configuration.saveRoomsAndIncrement(true, false);
        EXPECT_EQ(readDocumentFile().objectForKey("sync"), Value(1));
        TearDown();
        // Clears the recorded values for the next case. Without this the count would be 2 after
        // the second reset and the check for exactly one call would fail. The object keeps its
        // address, and SetUp registers it again.
        delegate = RecordingDelegate();
    }
}

// The counterpart of the exact comparison above: outside the hub agent the reset removes the
// home's own keys from the document and leaves the rest.
TEST_F(ConfigurationReset, OutsideTheHubAgentUnrelatedKeysStay) {
    application.setTovrinAgent(false);
    configuration.resetConfigurationAdoptHome(std::nullopt, true, false);
    const Dictionary document = configuration.tovrinData();
    EXPECT_EQ(document.objectForKey("otherSubsystem"), Value("kept elsewhere"));
    EXPECT_EQ(document.objectForKey("rooms"), Value(Array::make()));
    for (const char* cleared : {"state", "homeName", "triggers"}) EXPECT_FALSE(document.objectForKey(cleared)) << cleared;
    EXPECT_EQ(document.objectForKey("remoteAccess"), Value(Dictionary::make({{"enabled", true}})));
}

TEST_F(ConfigurationReset, TheHubRecordsItsOwnAgentEntryAgain) {
    // Read before the reset, because the recorded "internalHost" is compared with it. Without an
    // address there is nothing to compare, so the test is skipped, not failed.
    const std::optional<std::string> address = TovrinNetwork::getIPAddress();
    if (!address || address->empty()) GTEST_SKIP() << "no primary IPv4 address to record";
    // SetUp switched recording off; the entry this test looks for appears only with it on.
    TovrinRemoteAccessUtils::setAgentRecordingForTesting(true);
    configuration.resetConfigurationAdoptHome(std::nullopt, true, false);
    const Value remoteAccess = configuration.tovrinData().objectForKey("remoteAccess");
    EXPECT_EQ(remoteAccess.objectForKey("enabled"), Value(true));
    // The outer "agent" is the entry, the inner one the sender name that the sync object uses for
    // this machine.
    EXPECT_EQ(remoteAccess.objectForKey("agent").objectForKey("agent"), Value(application.tovrinSync().rsLocalSender()));
    EXPECT_EQ(remoteAccess.objectForKey("agent").objectForKey("internalHost"), Value(*address));
}

TEST_F(ConfigurationReset, ApplicationClassDecidesTheMasterModeDefaults) {
    struct Case {
        std::int64_t appClass;
        bool agentAfter;
        // An empty Value in these two columns means that the key must be absent after the reset,
        // which is not the same as false.
        Value masterMode;
        Value softAgent;
    } cases[] = {
        {1, false, Value(false), Value(false)},  // an application hosting a widget leaves the hub role
        {2, true, Value(true), Value()},         // the hub
        {3, true, Value(), Value()},             // anything else changes neither
    };
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.appClass);
        // Every row starts with the agent flag set and both defaults absent. Otherwise the third
        // row would find the "mastermode" true that the second row left behind, and "changes
        // neither" could not be checked.
        application.setTovrinAgent(true);
        defaults.removeObjectForKey("mastermode");
        defaults.removeObjectForKey("softagent");
        application.setAppClass(c.appClass);
        configuration.resetConfigurationAdoptHome(std::nullopt, true, false);
        EXPECT_EQ(application.isTovrinAgent(), c.agentAfter);
        EXPECT_EQ(defaults.objectForKey("mastermode"), c.masterMode);
        EXPECT_EQ(defaults.objectForKey("softagent"), c.softAgent);
    }
}

TEST_F(ConfigurationReset, SettingsAndFilesOfTheOldHomeGoCachesOnlyWhenNotPreserved) {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    for (const bool preserveCaches : {true, false}) {
        SCOPED_TRACE(preserveCaches ? "caches preserved" : "caches not preserved");
        // Everything is written anew in each round, since the first reset has already removed it.
        writeOldHomeFiles();
        const fs::path caches = application.applicationDatabaseCachesDirectory();
        fs::create_directories(caches);
        writeText(caches / "codeset-1.plist", "cached");
        for (const char* key : {"lastRoom", "hkuuids", "hkuuidc"}) TovrinConfiguration::setGroupSetting(Value("x"), key);
        TovrinConfigManager::setCurrentConfigIsShared(true);
        TovrinConfigManager::setCurrentConfigPermission(Dictionary::make({{"read", 1}, {"write", 0}, {"owner", 0}}));
        TovrinConfigManager::setUserAuthenticationToken("token-1");
        defaults.setObject(Value("legacy-token"), "uat");  // where older installations kept it
        // These two go straight into the user defaults, not the group settings, and are therefore
        // looked up there after the reset.
        defaults.setObject(Value(12), "lcsid");
        defaults.setObject(Value("hashes"), "lchs");
        application.syncClients().addObject(Value("client-1"));

        configuration.resetConfigurationAdoptHome(std::nullopt, preserveCaches, false);

        EXPECT_FALSE(fs::exists(settingsPath("images")));
        EXPECT_FALSE(fs::exists(settingsPath("TovrinChannels.plist")));
        EXPECT_FALSE(fs::exists(settingsPath("TovrinCodes.plist")));
        // One check for both rounds: the cached file must exist exactly when preserveCaches is
        // true.
        EXPECT_EQ(fs::exists(caches / "codeset-1.plist"), preserveCaches);
        EXPECT_TRUE(fs::is_directory(caches));  // re-created when it was cleared
        // "uat" is checked in the settings here and in the user defaults below, because a token
        // may lie in either place.
        for (const char* key : {"lastRoom", "hkuuids", "hkuuidc", "perm", "uat"}) {
            EXPECT_FALSE(TovrinConfiguration::settingForKey(key)) << key;
        }
        // Unlike the keys above, this one is not removed but must read false.
        EXPECT_EQ(TovrinConfiguration::settingForKey("sharedConfig"), Value(false));
        EXPECT_FALSE(TovrinConfigManager::userAuthenticationToken());  // the legacy one went too
        for (const char* key : {"lcsid", "lchs", "uat"}) EXPECT_FALSE(defaults.objectForKey(key)) << key;
        EXPECT_EQ(application.syncClients().count(), 0u);
        // The cleanup must spare the document itself, which lies in the same settings directory as
        // the files it deletes.
        EXPECT_TRUE(fs::exists(TovrinConfiguration::configurationFilePath()));
    }
}

// The new home of a start that found no home to load: a damaged "Tovrin.plist" says nothing about
// the user's other files, which exist nowhere else. They all stay; the document is the new home.
TEST_F(ConfigurationReset, ANewHomeAtStartKeepsTheFilesThatAreNotDamaged) {
    writeOldHomeFiles();
    const fs::path caches = application.applicationDatabaseCachesDirectory();
    fs::create_directories(caches);
    writeText(caches / "codeset-1.plist", "cached");
    // Certificate and key are not among the files that writeOldHomeFiles creates, so they are
    // added here. Their contents are compared later, to catch a file that was written anew instead
    // of kept.
    writeText(settingsPath("TovrinAgent.pem"), "certificate");
    writeText(settingsPath("TovrinAgent.priv"), "key");

    // preserveCaches is false here, yet the cached file must survive: keepFiles takes precedence
    // over it.
    configuration.resetConfigurationAdoptHome(std::string("6A1F0C2E-2B1D-4C7A-9E55-0D7C1B2A3F40"), false, true, /*keepFiles=*/true);

    EXPECT_TRUE(oldHomeFilesExist());
    EXPECT_EQ(readText(settingsPath("TovrinCodes.plist")), "<plist/>");
    EXPECT_TRUE(fs::exists(caches / "codeset-1.plist"));
    EXPECT_EQ(readText(settingsPath("TovrinAgent.pem")), "certificate");
    EXPECT_EQ(readText(settingsPath("TovrinAgent.priv")), "key");
    EXPECT_EQ(configuration.tovrinData().stringForKey("home"), "6A1F0C2E-2B1D-4C7A-9E55-0D7C1B2A3F40");
    EXPECT_EQ(configuration.tovrinData().objectForKey("rooms"), Value(Array::make()));
    EXPECT_EQ(readDocumentFile(), Value(configuration.tovrinData()));

    // The reset a user asks for still removes them.
    configuration.resetConfigurationAdoptHome(std::nullopt, false, true);
    // The second reset passes the same preserveCaches and logout values as the first. Apart from
    // the home, only keepFiles differs, so it must have been what kept these files.
    EXPECT_FALSE(fs::exists(settingsPath("TovrinCodes.plist")));
    EXPECT_FALSE(fs::exists(settingsPath("TovrinAgent.pem")));
    EXPECT_FALSE(fs::exists(caches / "codeset-1.plist"));
}

TEST_F(ConfigurationReset, CloudAccountIsLoggedOutWhenAskedAndAlwaysInTheHubAgent) {
    // Being logged out and being notified are separate results. The third row ends logged out
    // without a notification, because the hub dropped the account although no logout was asked
    // for.
    struct Case {
        bool logout;
        bool agent;
        bool loggedInAfter;
        bool notified;
    } cases[] = {
        {false, false, true, false},
        {true, false, false, true},
        {false, true, false, false},  // the hub forgets the account whatever it is told
        {true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "logout " << c.logout << ", agent " << c.agent);
        application.setTovrinAgent(c.agent);
        // Account and cookie are set in every round, since three of the four rows end logged out.
        TovrinAccountManager::shared().setAccount(TovrinAccount{"Ada", "Lovelace", "ada@example.org"});
        TovrinAccountManager::setAuthCookie(Dictionary::make({{"Name", "a"}, {"Value", "session"}}));  // signed in
        bool notified = false;
        // The observer writes to a local of this loop pass through a reference, so it has to be
        // removed before the pass ends. It is removed right after the reset, which means the
        // notification must have arrived by the time the reset returns.
        const auto token = NotificationCenter::defaultCenter().addObserverForName(TovrinDidLogOutNotification, nullptr, nullptr,
                                                                                 [&](const Notification&) { notified = true; });
        configuration.resetConfigurationAdoptHome(std::nullopt, true, c.logout);
        NotificationCenter::defaultCenter().removeObserver(token);
        EXPECT_EQ(TovrinAccountManager::shared().isLoggedIn(), c.loggedInAfter);
        EXPECT_EQ(notified, c.notified);
    }
}

TEST_F(ConfigurationReset, TheOldHomeStaysOnDiskUntilTheNewOneIsWritten) {
    writeOldHomeFiles();
    const Value oldOnDisk = readDocumentFile();
    // Makes sure that the snapshot really is the old home; otherwise the later comparison could
    // succeed with two equally wrong documents.
    ASSERT_EQ(oldOnDisk.objectForKey("home"), Value("H-1"));

    configuration.resetConfigurationAdoptHome(std::nullopt, false, true);

    // When the delegate heard of the reset, the new home was installed but not yet written: a crash
    // then would have left the old home whole, files and all.
    EXPECT_EQ(delegate.documentOnDiskBeforeSave, oldOnDisk);
    EXPECT_TRUE(delegate.oldFilesBeforeSave);
    // With the check inside the callback this brackets the write: the old document before it, the
    // new one after it, and the old files gone only at the end.
    EXPECT_EQ(readDocumentFile(), Value(configuration.tovrinData()));
    EXPECT_FALSE(oldHomeFilesExist());
    // Nothing beside it was left as a copy of the old home.
    EXPECT_EQ(entriesStartingWith(application.settingsDirectory(), "Tovrin.plist"), std::vector<std::string>{"Tovrin.plist"});
}

TEST_F(ConfigurationReset, ReadersKeepTheDocumentTheyHold) {
    // Three views taken before any reset: the document as a reader holds it, a deep copy for
    // comparison, and a nested room. If a reset changed the old document in place, the held one
    // would differ from its copy.
    const Dictionary held = configuration.tovrinData();
    const Value heldCopy = Value(held).deepCopy();
    const Value heldRoom = configuration.roomByUUID("R-1");
    std::atomic<bool> stop{false};
    // Readers only count their failures; the assertion is made on the main thread after they have
    // been joined.
    std::atomic<int> wrong{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                // Home, rooms and version all come from this one snapshot, so an old home paired
                // with new rooms would be noticed. roomByUUID asks the live configuration instead,
                // which may have been reset in the meantime; that is why no devices are accepted
                // as well as one.
                const Dictionary seen = configuration.tovrinData();
                const std::string home = seen.stringForKey("home").value_or("");
                // The old home whole, or a new empty one; never no home at all.
                const bool old = home == "H-1" && seen.objectForKey("rooms").count() == 1 &&
                                 configuration.roomByUUID("R-1").objectForKey("devices").count() <= 1;
                // Fits any of the three new homes, since only the form of the identifier is
                // tested. A snapshot that is neither old nor fresh, for example one without a
                // home, counts as wrong.
                const bool fresh = std::regex_match(home, kUUID) && seen.objectForKey("rooms").count() == 0 &&
                                   seen.objectForKey("version") == Value(74);
                if (!old && !fresh) ++wrong;
                // Reading deep into a held snapshot while the writer works.
                (void)Value(seen).description();
                ++reads;
            }
        });
    }
    while (reads.load() < 50) std::this_thread::yield();
    // Begins only after fifty reads, so the readers are known to be running. The first round
    // replaces the old home with an empty one; the other two replace one empty home with another.
    for (int round = 0; round < 3; ++round) configuration.resetConfigurationAdoptHome(std::nullopt, true, false);
    stop = true;
    // The threads refer to locals of this test, and destroying a thread that is still joinable
    // ends the process, so all are joined before anything is checked.
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Value(held), heldCopy);
    EXPECT_EQ(heldRoom.objectForKey("devices").objectAtIndex(0).objectForKey("uuid"), Value("D-1"));
}

TEST_F(ConfigurationReset, StartsNoServiceThatWasNotRunning) {
    TovrinSync& sync = application.tovrinSync();
    // Preconditions: a service left running by something else would make the checks after the
    // reset meaningless.
    ASSERT_FALSE(sync.webService());
    ASSERT_FALSE(sync.isListening());
    configuration.resetConfigurationAdoptHome(std::nullopt, true, false);
    EXPECT_FALSE(sync.webService());
    EXPECT_FALSE(sync.isListening());
}

TEST_F(ConfigurationReset, RunningWebServiceAnswersAgainOnItsPortAfterTheReset) {
    std::string whyNot;
    if (!LocalServers::havePrograms({"curl"}, &whyNot)) GTEST_SKIP() << whyNot;
    // Not the hub role, so that only the plain port is served.
    UserDefaults::standardUserDefaults().setBool(false, "mastermode");
    // Class 3 matters beyond the start of the service: a reset in that class does not touch
    // "mastermode", so the false set above still holds when the service is started again, and
    // again there is one instance.
    application.setAppClass(3);
    TovrinSync& sync = application.tovrinSync();
    sync.startWebServiceOnPorts(0, 0);
    // Holding this pointer keeps the old service object alive, so a new one cannot be given the
    // same address and the comparison after the reset is reliable.
    const std::shared_ptr<TovrinWebService> before = sync.webService();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->instances().size(), 1u);
    // No fixed port was requested, so the actual one is read back. It is also what the restarted
    // service must listen on.
    const std::uint16_t port = before->instances().front()->listenPort();
    ASSERT_NE(port, 0);
    // The port is captured by value, so the request after the reset goes to the old port and not
    // to whatever the new service reports.
    const auto fetch = [port] {
        std::string output;
        LocalServers::run({"curl", "-s", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + TovrinSync::upnpDevicePath},
                          &output);
        return output;
    };
    // Proves that the old home was being served; without this its absence afterwards would say
    // nothing.
    ASSERT_NE(fetch().find("H-1"), std::string::npos);

    configuration.resetConfigurationAdoptHome(std::nullopt, true, false);

    const std::shared_ptr<TovrinWebService> after = sync.webService();
    ASSERT_TRUE(after);
    EXPECT_NE(after, before);  // stopped and started, not left as it was
    ASSERT_EQ(after->instances().size(), 1u);
    EXPECT_EQ(after->instances().front()->listenPort(), port);
    const std::string description = fetch();
    EXPECT_EQ(description.find("H-1"), std::string::npos) << description;
    // The check above would also pass on an empty reply. Finding the new home in the text is what
    // shows that the service answered.
    EXPECT_NE(description.find(configuration.tovrinData().stringForKey("home").value_or("?")), std::string::npos) << description;
}

TEST_F(ConfigurationReset, RunningSyncListenerIsStartedAgainAndForgetsTheOldHomesNodes) {
    std::string whyNot;
    // The network setup below changes loopback and its routes, so it is done in a namespace of its
    // own. Where none can be created the test is skipped.
    auto ns = NetworkNamespace::create(&whyNot);
    if (!ns) GTEST_SKIP() << whyNot;
    // The listener joins its multicast group: loopback carries it here.
    std::string output;
    ASSERT_TRUE(ns->ip({"link", "set", "lo", "multicast", "on"}, &output) &&
                ns->ip({"route", "add", "224.0.0.0/4", "dev", "lo"}, &output))
        << output;
    std::string error;
    // An ASSERT inside the lambda returns from the lambda only, so the check of the result after
    // the call still runs.
    const bool entered = ns->runInside(
        [&] {
            TovrinSync& sync = application.tovrinSync();
            ASSERT_TRUE(sync.startRSListener());
            // The record is put in by hand, so no second device has to announce itself.
            sync.addVisibleDevice(Dictionary::make({{"sender", "old-handset"}, {"home", "H-1"}, {"version", 5}}));
            // Fetches the list anew on each call, so the same check serves before and after the
            // reset.
            const auto heardOldHandset = [&sync] {
                for (const Value& record : sync.rsVisibleDevices()) {
                    if (record.objectForKey("sender") == Value("old-handset")) return true;
                }
                return false;
            };
            ASSERT_TRUE(heardOldHandset());

            configuration.resetConfigurationAdoptHome(std::nullopt, true, false);

            EXPECT_TRUE(sync.isListening());
            // Listening again is not enough: a listener that kept its list would still offer a
            // node of the home that is gone.
            EXPECT_FALSE(heardOldHandset());
            // Stopped while still inside the namespace where it was started; TearDown calls
            // stopWebService but not this.
            EXPECT_TRUE(sync.stopRSListener());
        },
        &error);
    EXPECT_TRUE(entered) << error;
}
