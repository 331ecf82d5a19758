// The homes of the account: the list, the cloud sync of the loaded home, the hub's connection
// details, switching homes (and what a failed switch leaves) and sharing, against a fake host.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigManager.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinConfigHomes.h"
#include "configsync/TovrinConfigStore.h"
#include "configsync/TovrinGranule.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/FakeConfigHomesHost.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// The three identifiers differ only in their last group: F1 is the home SetUp loads, A1 one kept
// in the local store and C1 one offered by the cloud. The letters are upper case, which lets tests
// pass a lower-case spelling of the same home.
constexpr const char* kLoaded = "0A1B2C3D-0000-4000-8000-0000000000F1";
constexpr const char* kLocal = "0A1B2C3D-0000-4000-8000-0000000000A1";
constexpr const char* kCloud = "0A1B2C3D-0000-4000-8000-0000000000C1";

// What one switch reported. The completions are counted, so a second report shows up as 2 and
// isn't hidden by overwriting the first. An empty error together with a false success is how a
// cancelled switch looks.
struct SwitchOutcome {
    int calls = 0;
    bool success = false;
    std::optional<Error> error;
    // Progress values in the order they came. The tests expect 3 alone for a local switch, 1 then
    // 3 for a cloud one, and a final 4 or 2 where a switch fails.
    std::vector<std::int64_t> statuses;
};

// Starts each test with one loaded home, an empty store and a single image on disk. The homes
// under test talk to the fake host, which keeps requests open until the test answers them, so the
// order of events is in the test's hands.
class ConfigHomes : public ::testing::Test {
protected:
    void SetUp() override {
        // The store and the images are real folders that outlast a test, so both are emptied here
        // and again in TearDown.
        fs::remove_all(TovrinConfigStore::configsDirectory());
        fs::remove_all(settingsImages());
        UserDefaults::standardUserDefaults().removeObjectForKey(TovrinDefaultRestoreCloud);
        // One test shortens this timeout to a fraction of a second. Left in place, it could end
        // the syncs of later tests before they are answered.
        TovrinConfiguration::removeSettingForKey("cloudSyncTimeout");
        TovrinConfigManager::setCurrentConfigIsShared(false);
        TovrinConfigManager::setCurrentConfigPermission(std::nullopt);
        installHubConfiguration(rooms("R-loaded"), {{"home", kLoaded}, {"homeName", "Loaded"}});
        fs::create_directories(settingsImages());
        // The content matters as well as the name: tests read it back to see that a switch away
        // and back, or a failed one, leaves the image whole.
        writeText(settingsImages() / "loaded.png", "loaded image");
        // The homes get the fixture's own notification center, so what is counted below is what
        // these homes posted there.
        homes = TovrinConfigHomes::make(center);
        for (const char* name : {TovrinAvailableConfigsDidChangeNotification, TovrinCurrentConfigDidChangeNotification,
                                 TovrinActivateConfigDidFailNotification}) {
            // Switches post from the homes' own threads.
            center.addObserverForName(name, nullptr, nullptr, [this](const Notification& note) {
                std::lock_guard lock(postedLock);
                posted.push_back(note.name);
                // Keeps the details of the latest failure only; clearPosted leaves them in place.
                if (note.name == TovrinActivateConfigDidFailNotification) failureInfo = note.userInfo;
            });
        }
    }
    void TearDown() override {
        // Done here and not left to the destructor: posted and its lock are declared after homes
        // and would be destroyed first, while the observers still write to them.
        homes.reset();
        fs::remove_all(TovrinConfigStore::configsDirectory());
        fs::remove_all(settingsImages());
    }

    // One room with one device, which is the least that makes a home count as not empty. The
    // room's identifier tells the tests whose content is loaded.
    static MutableArray rooms(const std::string& room) {
        return MutableArray::make({MutableDictionary::make({{"uuid", room}, {"devices", MutableArray::make({MutableDictionary::make({{"uuid", "D-1"}})})}})});
    }
    static fs::path settingsImages() { return fs::path(TovrinApplication::shared().settingsDirectory()) / "images"; }
    static std::string loadedHome() { return TovrinConfiguration::shared().tovrinData().stringForKey("home").value_or(""); }
    static std::string firstRoom() {
        return TovrinConfiguration::shared().tovrinData().objectForKey("rooms").objectAtIndex(0).objectForKey("uuid").asString().value_or("");
    }
    // A home in the form in which the store saves it and the cloud delivers it. The identifier
    // stands inside the config as well, and channels and codes may be empty.
    static Dictionary package(const std::string& home, const std::string& room) {
        return Dictionary::make({{"config", Dictionary::make({{"home", home}, {"version", 74}, {"rooms", rooms(room).copy()}})},
                                 {"channels", Dictionary::make()},
                                 {"codes", Array::make()}});
    }
    static TovrinConfigMetadata cloudHome(const std::string& uuid) {
        // Metadata made from a name and an identifier describes a local home; the registered flag
        // is what turns it into a cloud home.
        TovrinConfigMetadata config = TovrinConfigMetadata::configMetadataWithName("Cloud", uuid);
        config.setRegisteredWithServer(true);
        return config;
    }
    // Results are queued to the main thread, so the test has to run the main loop while it waits;
    // merely sleeping would leave them undelivered. Returns false if the condition still fails
    // after the timeout.
    static bool waitFor(const std::function<bool()>& done, double timeout = 10) { return RunLoop::main().runUntil(done, timeout); }
    // Runs the main loop a little longer, so that a second report would be seen.
    static void settle() { RunLoop::main().runUntil([] { return false; }, 0.2); }

    std::shared_ptr<SwitchOutcome> switchTo(const std::optional<TovrinConfigMetadata>& target,
                                            TovrinConfigHomes::CancellationBlock* cancel = nullptr) {
        // Reports come on the homes' threads; the test reads them on the main thread.
        auto outcome = std::make_shared<SwitchOutcome>();
        // The callbacks hold the outcome by shared pointer, so a report that comes late, even
        // after the test has let go of it, still writes to a live object.
        homes->switchToConfig(
            target,
            [outcome](std::int64_t status, bool) { DispatchQueue::main().async([outcome, status] { outcome->statuses.push_back(status); }); },
            [outcome](bool success, const std::optional<Error>& error) {
                DispatchQueue::main().async([outcome, success, error] {
                    // The count and the result are set in one block on the main thread, so whoever
                    // sees calls above zero can read success and error as well.
                    ++outcome->calls;
                    outcome->success = success;
                    outcome->error = error;
                });
            },
            cancel);
        return outcome;
    }
    void storeLocalHome(const std::string& uuid, const std::string& room) {
        // A local home needs both steps, the stored copy and its entry in the manifest. Each call
        // returns an error or nothing, hence the check for false. A failed check here leaves only
        // this helper, not the calling test.
        ASSERT_FALSE(TovrinConfigStore::saveConfigWithUUID(uuid, package(uuid, room), {}));
        ASSERT_FALSE(TovrinConfigStore::updateLocalConfigManifestWithConfigUUID(uuid));
    }
    int count(const char* name) {
        std::lock_guard lock(postedLock);
        return static_cast<int>(std::count(posted.begin(), posted.end(), name));
    }
    Dictionary failure() {
        std::lock_guard lock(postedLock);
        return failureInfo;
    }
    void clearPosted() {
        std::lock_guard lock(postedLock);
        posted.clear();
    }

    FakeConfigHomesHost host;
    NotificationCenter center;
    std::shared_ptr<TovrinConfigHomes> homes;
    std::mutex postedLock;
    std::vector<std::string> posted;
    Dictionary failureInfo = Dictionary::make();
};

// --- The list and the loaded home ---

TEST_F(ConfigHomes, OnlyANewListIsAnnounced) {
    // The list is a shared pointer, and the pointer decides what is new: setting the same one
    // again is silent, while a copy with equal content is announced.
    auto list = std::make_shared<const std::vector<TovrinConfigMetadata>>(std::vector{cloudHome(kCloud)});
    homes->setAvailableConfigs(list);
    homes->setAvailableConfigs(list);
    EXPECT_EQ(count(TovrinAvailableConfigsDidChangeNotification), 1);
    homes->setAvailableConfigs(std::make_shared<const std::vector<TovrinConfigMetadata>>(*list));
    EXPECT_EQ(count(TovrinAvailableConfigsDidChangeNotification), 2);

    // Replacing an entry that is not listed changes nothing; a listed one, in any letter case, does.
    homes->updateAvailableConfigsWithUpdatedConfig(cloudHome(kLocal));
    EXPECT_EQ(count(TovrinAvailableConfigsDidChangeNotification), 2);
    TovrinConfigMetadata renamed = cloudHome("0a1b2c3d-0000-4000-8000-0000000000c1");
    renamed.setConfigName("Renamed");
    // The entry is found although its identifier is spelled in lower case, and it is replaced in
    // the list, which counts as a change.
    homes->updateAvailableConfigsWithUpdatedConfig(renamed);
    EXPECT_EQ(homes->availableConfigs()->at(0).configName(), std::optional<std::string>("Renamed"));

    homes->loggedOut();
    homes->loggedOut();  // no list held: nothing more is posted
    // Two from above, one for the renamed entry and one for the first logout make four.
    EXPECT_EQ(count(TovrinAvailableConfigsDidChangeNotification), 4);
    EXPECT_FALSE(homes->availableConfigs());
}

TEST_F(ConfigHomes, EmptyHomes) {
    // A home whose one room has an empty device array is still empty. Adding a second room that
    // has no "devices" entry at all makes it count as in use, so a missing array is not treated
    // like an empty one.
    const MutableDictionary emptyRoom = MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make()}});
    const struct {
        MutableArray rooms;
        bool empty;
    } cases[] = {
        {MutableArray::make(), true},
        {MutableArray::make({emptyRoom}), true},
        {MutableArray::make({emptyRoom, MutableDictionary::make({{"uuid", "R-2"}})}), false},
        {rooms("R-1"), false},
    };
    for (const auto& row : cases) {
        // The check reads the loaded configuration, so each row has to be installed as the loaded
        // home first.
        installHubConfiguration(row.rooms, {{"home", kLoaded}});
        EXPECT_EQ(TovrinConfigHomes::isCurrentConfigEmpty(), row.empty) << row.rooms.count();
    }
}

TEST_F(ConfigHomes, TheLoadedHomeIsFoundInAnyLetterCase) {
    homes->setAvailableConfigs(std::make_shared<const std::vector<TovrinConfigMetadata>>(
        std::vector{TovrinConfigMetadata::configMetadataWithName("Here", "0a1b2c3d-0000-4000-8000-0000000000f1")}));
    EXPECT_TRUE(homes->isCurrentConfigInAvailableConfigsList(false));
    // True asks for cloud homes alone. The entry matches by identifier but isn't registered with
    // the server, so it doesn't count.
    EXPECT_FALSE(homes->isCurrentConfigInAvailableConfigsList(true));  // listed as a local home
    homes->setAvailableConfigs(std::make_shared<const std::vector<TovrinConfigMetadata>>(std::vector{cloudHome(kLoaded)}));
    EXPECT_TRUE(homes->isCurrentConfigInAvailableConfigsList(true));
}

TEST_F(ConfigHomes, TheListMergesLocalHomesAndMarksTheLoadedHome) {
    storeLocalHome(kLocal, "R-local");
    TovrinConfigMetadata loadedInCloud = cloudHome(kLoaded);
    auto permission = std::make_shared<TovrinConfigPermission>();
    // Read access without write access, to see below that the permission taken over is this one
    // and not a default.
    permission->setCanRead(true);
    loadedInCloud.setCurrentUserPermission(permission);

    struct Fetch {
        int calls = 0;
        TovrinConfigHomes::ConfigList list;
        std::optional<Error> error;
    };
    // Shared by the three fetches of this test, so calls runs on to 3 and each wait looks for the
    // next number.
    auto fetch = std::make_shared<Fetch>();
    const auto completion = [fetch](const TovrinConfigHomes::ConfigList& list, const std::optional<Error>& error) {
        ++fetch->calls;
        fetch->list = list;
        fetch->error = error;
    };
    homes->fetchAvailableConfigs(completion);
    // The date is set when the request starts; the host hasn't answered yet.
    EXPECT_TRUE(homes->lastFetchedAvailableConfigsDate());
    ASSERT_TRUE(host.answerList({loadedInCloud, cloudHome(kCloud)}, std::nullopt));
    ASSERT_TRUE(waitFor([&] { return fetch->calls == 1; }));
    ASSERT_TRUE(fetch->list);
    // The two cloud homes come first, in the order of the answer, and the stored local home is
    // appended as the third.
    ASSERT_EQ(fetch->list->size(), 3u);
    EXPECT_EQ(fetch->list->at(2).configUUID(), std::optional<std::string>(kLocal));
    // The loaded home was found in the cloud's list, so it is marked as shared and takes over the
    // permission listed for it.
    EXPECT_TRUE(TovrinConfigManager::isCurrentConfigShared());
    EXPECT_FALSE(TovrinConfigManager::currentConfigPermission().canWrite());

    // The cloud now lists the local home: it leaves the manifest. The loaded home is no longer
    // listed: a local home again, added to the list.
    homes->fetchAvailableConfigs(completion);
    ASSERT_TRUE(host.answerList({cloudHome(kLocal)}, std::nullopt));
    ASSERT_TRUE(waitFor([&] { return fetch->calls == 2; }));
    ASSERT_EQ(fetch->list->size(), 2u);
    EXPECT_EQ(fetch->list->at(1).configUUID(), std::optional<std::string>(kLoaded));
    EXPECT_FALSE(TovrinConfigManager::isCurrentConfigShared());
    // The stored permission goes too. If it stayed, a home that is local again would still be
    // bound by the read-only access it had in the cloud.
    EXPECT_FALSE(TovrinConfiguration::settingForKey(TovrinSettingConfigPermission));
    EXPECT_EQ(TovrinConfigStore::localConfigsManifest()->objectForKey("configs"), Value(Array::make()));

    // A failed request reports the list held and the error.
    const TovrinConfigHomes::ConfigList held = homes->availableConfigs();
    homes->fetchAvailableConfigs(completion);
    ASSERT_TRUE(host.answerList({}, Error("TovrinCloud", 500, "Server error")));
    ASSERT_TRUE(waitFor([&] { return fetch->calls == 3; }));
    // Compares pointers: after a failure the very list held before is handed out, next to the
    // error.
    EXPECT_EQ(fetch->list, held);
    ASSERT_TRUE(fetch->error);
    EXPECT_EQ(fetch->error->code, 500);
}

// --- Cloud sync ---

TEST_F(ConfigHomes, RestoreRequestIsKeptUntilASyncSucceeds) {
    // The stored request asks that the next upload replace the cloud's copy. It may be forgotten
    // only when an upload has succeeded, otherwise a failure would lose it.
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(true, TovrinDefaultRestoreCloud);

    homes->syncCurrentConfigWithCloud();
    homes->syncCurrentConfigWithCloud();  // ignored while the first runs
    // A failed download that brought no hash set doesn't stop the sync: the whole home is
    // uploaded, as if the cloud had nothing to compare with.
    ASSERT_TRUE(host.answerHashSet(std::nullopt, Error("TovrinCloud", 500, "Server error")));
    ASSERT_TRUE(host.answerError(Error("TovrinCloud", 500, "Upload failed")));
    EXPECT_FALSE(homes->syncInProgress());
    EXPECT_TRUE(defaults.boolForKey(TovrinDefaultRestoreCloud));

    homes->syncCurrentConfigWithCloud();
    ASSERT_TRUE(host.answerHashSet(Array::make(), std::nullopt));
    // With the hash set answered, the sync is still running, because the upload it led to has no
    // answer yet.
    EXPECT_TRUE(homes->syncInProgress());
    ASSERT_TRUE(host.answerError(std::nullopt));
    EXPECT_FALSE(homes->syncInProgress());
    EXPECT_FALSE(defaults.objectForKey(TovrinDefaultRestoreCloud));

    // Two fetches for three calls: the second call left no trace. Both uploads carry the restore
    // request, since the first one failed and kept it.
    EXPECT_EQ(host.recordedCalls(),
              (std::vector<std::string>{std::string("fetchConfigHashSet ") + kLoaded, "submitConfig restore=1",
                                        std::string("fetchConfigHashSet ") + kLoaded, "submitConfig restore=1"}));
}

TEST_F(ConfigHomes, OnlyAChangedHomeIsUploaded) {
    const Array local = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll).value_or(Array::make());
    // With an empty set the comparison below would prove nothing, and there would be no entry to
    // alter.
    ASSERT_GT(local.count(), 0u);
    homes->syncCurrentConfigWithCloud();
    // The cloud holds the same hashes, so the sync ends after the download and the one recorded
    // call is that fetch.
    ASSERT_TRUE(host.answerHashSet(local, std::nullopt));
    EXPECT_FALSE(homes->syncInProgress());
    EXPECT_EQ(host.recordedCalls().size(), 1u);

    // A stale hash of one level: the whole home goes, without the restore request.
    MutableArray stale = local.mutableCopy();
    // The sets are immutable, so a copy is altered: the first entry gets a hash that doesn't
    // match, and the others stay equal.
    MutableDictionary changed = stale.objectAtIndex(0).asDictionary()->mutableCopy();
    changed.setObject("0000", "hash");
    stale.replaceObjectAtIndex(0, changed);
    homes->syncCurrentConfigWithCloud();
    ASSERT_TRUE(host.answerHashSet(stale.copy(), std::nullopt));
    EXPECT_EQ(host.recordedCalls().back(), "submitConfig restore=0");

    // A failed hash-set download that still brought a set ends the sync without an upload.
    ASSERT_TRUE(host.answerError(std::nullopt));
    homes->syncCurrentConfigWithCloud();
    ASSERT_TRUE(host.answerHashSet(local, Error("TovrinCloud", 500, "Server error")));
    EXPECT_FALSE(homes->syncInProgress());
    EXPECT_EQ(host.recordedCalls().back(), std::string("fetchConfigHashSet ") + kLoaded);
}

TEST_F(ConfigHomes, ASyncWithoutAnswerTimesOut) {
    UserDefaults::standardUserDefaults().setBool(true, TovrinDefaultRestoreCloud);
    // A timeout of 0.2 seconds; the host is left without an answer, so nothing else can end this
    // sync.
    TovrinConfiguration::setGroupSetting(Value(0.2), "cloudSyncTimeout");
    homes->syncCurrentConfigWithCloud();
    EXPECT_TRUE(homes->syncInProgress());
    ASSERT_TRUE(waitFor([&] { return !homes->syncInProgress(); }));
    // Running out of time isn't success, so the restore request is kept for the next sync.
    EXPECT_TRUE(UserDefaults::standardUserDefaults().boolForKey(TovrinDefaultRestoreCloud));

    // The late answer belongs to a sync that has ended: no upload follows.
    ASSERT_TRUE(host.answerHashSet(Array::make(), std::nullopt));
    EXPECT_EQ(host.recordedCalls().size(), 1u);
    // A refused start ends the sync at once.
    host.startError = Error("TovrinConfigManager", 1, "no cloud");
    homes->syncCurrentConfigWithCloud();
    EXPECT_FALSE(homes->syncInProgress());
}

// --- The hub's connection details ---

TEST_F(ConfigHomes, ConnectionDetails) {
    std::vector<std::optional<Error>> errors;
    const auto record = [&errors](const std::optional<TovrinAgentConnectionDetails>&, const std::optional<Error>& error) {
        errors.push_back(error);
    };
    homes->fetchCurrentConfigAgentConnectionDetails(record);
    homes->fetchCurrentConfigAgentConnectionDetails(record);  // refused at once: one is outstanding
    ASSERT_EQ(errors.size(), 1u);
    // Code 10 belongs to the second call. The first has not been answered and so hasn't reported
    // yet.
    EXPECT_EQ(errors[0]->code, 10);
    EXPECT_EQ(errors[0]->description, std::string("Fetch in progress for config details ") + kLoaded);

    // A 408 with this text becomes the homes' own code 7, with the home named in the message. The
    // next case has the same code and another text and is passed on unchanged, so the text takes
    // part in the decision.
    ASSERT_TRUE(host.answerDetails({}, Error("TovrinCloud", 408, "Timed out")));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1]->code, 7);
    EXPECT_EQ(errors[1]->description, std::string("Timed out waiting for connection to agent for ") + kLoaded);

    homes->fetchCurrentConfigAgentConnectionDetails(record);
    ASSERT_TRUE(host.answerDetails({}, Error("TovrinCloud", 408, "Request Timeout")));
    EXPECT_EQ(errors[2]->code, 408);

    homes->fetchCurrentConfigAgentConnectionDetails(record);
    ASSERT_TRUE(host.answerDetails({"hub.local", "192.0.2.7", 47147, "uat-secret"}, std::nullopt));
    EXPECT_FALSE(errors[3]);
    // The token in the answer is also handed to the configuration manager, apart from the details
    // that the homes keep.
    EXPECT_EQ(TovrinConfigManager::userAuthenticationToken(), std::optional<std::string>("uat-secret"));
    ASSERT_TRUE(homes->currentConfigAgentConnectionDetails());
    EXPECT_EQ(homes->currentConfigAgentConnectionDetails()->ipAddress, std::optional<std::string>("192.0.2.7"));

    homes->fetchCurrentConfigAgentConnectionDetails(record);
    ASSERT_TRUE(host.answerDetails({"hub.local", "192.0.2.7", 47147, ""}, std::nullopt));
    // An empty token removes the one stored before; it isn't kept as an empty string.
    EXPECT_FALSE(TovrinConfigManager::userAuthenticationToken());
    homes->clearCurrentConfigAgentConnectionDetails();
    EXPECT_FALSE(homes->currentConfigAgentConnectionDetails());
}

TEST_F(ConfigHomes, AResetForgetsTheHubAndTheSyncOfTheHomeBefore) {
    // The completion may be null; the details are stored all the same.
    homes->fetchCurrentConfigAgentConnectionDetails(nullptr);
    ASSERT_TRUE(host.answerDetails({"hub.local", "192.0.2.7", 47147, "uat-before"}, std::nullopt));
    ASSERT_TRUE(homes->currentConfigAgentConnectionDetails());
    // Both outstanding when the reset comes.
    std::vector<std::optional<Error>> errors;
    const auto record = [&errors](const std::optional<TovrinAgentConnectionDetails>& details, const std::optional<Error>& error) {
        EXPECT_FALSE(details);
        errors.push_back(error);
    };
    // Leaves a details request and a sync open, so the reset has to end both while their answers
    // are still to come.
    homes->fetchCurrentConfigAgentConnectionDetails(record);
    homes->syncCurrentConfigWithCloud();

    // With no home to adopt, the reset makes up a new identifier. From here on, answers to the old
    // requests belong to a home that is no longer loaded.
    TovrinConfiguration::shared().resetConfigurationAdoptHome(std::nullopt, /*preserveCaches=*/true, /*logout=*/false);
    const std::string fresh = loadedHome();
    ASSERT_NE(fresh, kLoaded);
    EXPECT_FALSE(homes->currentConfigAgentConnectionDetails());
    EXPECT_FALSE(homes->fetchAgentConnectionDetailsInProgress());
    EXPECT_FALSE(homes->syncInProgress());
    EXPECT_FALSE(TovrinConfigManager::userAuthenticationToken());

    // The late answers of the home before leave nothing behind.
    ASSERT_TRUE(host.answerDetails({"old.local", "192.0.2.8", 47147, "uat-late"}, std::nullopt));
    // The caller of the interrupted request hears back exactly once, with code 2 and no details,
    // even though the late answer carried some. Neither those details nor their token may be taken
    // over.
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors[0]);
    EXPECT_EQ(errors[0]->code, 2);
    EXPECT_FALSE(homes->currentConfigAgentConnectionDetails());
    EXPECT_FALSE(TovrinConfigManager::userAuthenticationToken());
    ASSERT_TRUE(host.answerHashSet(Array::make(), std::nullopt));
    EXPECT_EQ(host.recordedCalls().back(), std::string("fetchConfigHashSet ") + kLoaded);  // no upload

    // What follows is as on a fresh hub: about the new home, at once.
    homes->syncCurrentConfigWithCloud();
    // The request names the new home and goes out at once, so the ended sync doesn't block this
    // one.
    EXPECT_EQ(host.recordedCalls().back(), "fetchConfigHashSet " + fresh);
    // The cloud doesn't know the new home. That isn't an obstacle but the reason to upload it, and
    // without a restore request.
    ASSERT_TRUE(host.answerHashSet(std::nullopt, Error("TovrinCloud", 404, "Config not found")));
    EXPECT_EQ(host.recordedCalls().back(), "submitConfig restore=0");
    ASSERT_TRUE(host.answerError(std::nullopt));
    EXPECT_FALSE(homes->syncInProgress());
    homes->fetchCurrentConfigAgentConnectionDetails(nullptr);
    EXPECT_EQ(host.recordedCalls().back(), "fetchConnectionDetails " + fresh);
    ASSERT_TRUE(host.answerDetails({"new.local", "192.0.2.9", 47147, "uat-new"}, std::nullopt));
    ASSERT_TRUE(homes->currentConfigAgentConnectionDetails());
    EXPECT_EQ(homes->currentConfigAgentConnectionDetails()->ipAddress, std::optional<std::string>("192.0.2.9"));
}

TEST_F(ConfigHomes, AccessCheckOnlyForAnUnlistedCloudHome) {
    std::vector<std::int64_t> access;
    const auto record = [&access](std::int64_t value, const std::optional<Error>&) { access.push_back(value); };
    // SetUp marked the home as not shared, so this call is one that reports nothing.
    homes->checkCurrentConfigAccess(record);  // a local home: nothing
    TovrinConfigManager::setCurrentConfigIsShared(true);
    host.loggedIn = false;
    homes->checkCurrentConfigAccess(record);  // logged out: nothing
    host.loggedIn = true;
    // The cloud's codes map to access values: no error to 1, 1004 to 2, 1003 to 3 and 1002 to 4. A
    // failure that says nothing about access, such as a network timeout, gives 0, so being offline
    // isn't mistaken for a refusal.
    const struct {
        std::optional<Error> error;
        std::int64_t access;
    } cases[] = {{std::nullopt, 1},
                 {Error("TovrinCloud", 1002, "denied"), 4},
                 {Error("TovrinCloud", 1003, "deleted"), 3},
                 {Error("TovrinCloud", 1004, "not found"), 2},
                 {Error("NSURLErrorDomain", -1001, "timed out"), 0}};
    for (const auto& row : cases) {
        homes->checkCurrentConfigAccess(record);
        ASSERT_TRUE(host.answerError(row.error));
        EXPECT_EQ(access.back(), row.access);
    }
    // One value per row of the table: the two calls made before it didn't report at all.
    EXPECT_EQ(access.size(), std::size(cases));
}

// --- Switching ---

TEST_F(ConfigHomes, SwitchingToALocalHomeKeepsTheOneLeft) {
    storeLocalHome(kLocal, "R-local");
    const auto outcome = switchTo(TovrinConfigMetadata::configMetadataWithName("Local", kLocal));
    ASSERT_TRUE(waitFor([&] { return outcome->calls > 0; }));
    // Runs on after the first report, so that a second completion or notification would be counted
    // in the checks below.
    settle();
    EXPECT_EQ(outcome->calls, 1);
    ASSERT_TRUE(outcome->success) << outcome->error->text();
    // A local home needs no download, so the value 1 that a cloud switch reports first is missing.
    EXPECT_EQ(outcome->statuses, std::vector<std::int64_t>{3});
    EXPECT_EQ(loadedHome(), kLocal);
    EXPECT_EQ(firstRoom(), "R-local");
    EXPECT_EQ(count(TovrinCurrentConfigDidChangeNotification), 1);
    EXPECT_FALSE(homes->switchInProgress());

    // The home left is in the store with its image, listed as a local home.
    const fs::path kept = fs::path(TovrinConfigStore::configsDirectory()) / kLoaded;
    EXPECT_EQ(readText(kept / "images" / "loaded.png"), "loaded image");
    // The home left is added after the one already listed, and the home now loaded stays listed.
    EXPECT_EQ(TovrinConfigStore::localConfigsManifest()->objectForKey("configs"), Value(Array::make({kLocal, kLoaded})));

    // And back: its image returns.
    const auto back = switchTo(TovrinConfigMetadata::configMetadataWithName("Loaded", kLoaded));
    ASSERT_TRUE(waitFor([&] { return back->calls > 0; }));
    ASSERT_TRUE(back->success);
    EXPECT_EQ(loadedHome(), kLoaded);
    EXPECT_EQ(readText(settingsImages() / "loaded.png"), "loaded image");
    // Local homes have no cloud users to ask about.
    EXPECT_EQ(host.recordedCalls(), (std::vector<std::string>{"activateConfiguration", "activateConfiguration"}));
}

TEST_F(ConfigHomes, FailedSwitchesLeaveThePreviousHomeWhole) {
    const struct {
        const char* name;
        std::function<void(FakeConfigHomesHost&)> prepare;
        std::vector<std::int64_t> statuses;
        // Empty for the unsaved home, because the number comes from the operating system and may
        // differ between platforms. The test then checks only that there is an error.
        std::optional<std::int64_t> code;  // nothing: the file system's own
    } cases[] = {
        // The target's stored copy is missing.
        {"missing", [](FakeConfigHomesHost&) {}, {3, 4}, 3},
        // The loaded home cannot be saved: nothing is reset.
        {"unsaved",
         [](FakeConfigHomesHost&) {
             // A folder that isn't empty is put where the loaded home's file would be written, so
             // saving it must fail. This happens before the reset, and the loaded home has to stay
             // as it is.
             const fs::path loaded = fs::path(TovrinConfigStore::configsDirectory()) / kLoaded;
             fs::create_directories(loaded / "Tovrin.plist" / "in-the-way");
         },
         {3, 4},
         std::nullopt},
        // The target is refused after the reset: the previous home is loaded back.
        {"refused", [](FakeConfigHomesHost& host) { host.refuseActivations = 1; }, {3, 4}, 4},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture. Without this the folder planted by one row, or a copy saved
        // by it, would still be there for the next.
        fs::remove_all(TovrinConfigStore::configsDirectory());
        if (std::string(row.name) != "missing") storeLocalHome(kLocal, "R-local");
        // The refused row turns down one activation, the target's. The second, which loads the
        // previous home back, is let through.
        row.prepare(host);
        clearPosted();
        const auto outcome = switchTo(TovrinConfigMetadata::configMetadataWithName("Local", kLocal));
        ASSERT_TRUE(waitFor([&] { return outcome->calls > 0; }));
        settle();
        EXPECT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->success);
        ASSERT_TRUE(outcome->error);
        if (row.code) {
            EXPECT_EQ(outcome->error->code, *row.code);
        }
        EXPECT_EQ(outcome->statuses, row.statuses);
        // The failure is announced once, even when the previous home had to be loaded again on the
        // way.
        EXPECT_EQ(count(TovrinActivateConfigDidFailNotification), 1);
        EXPECT_TRUE(failure().objectForKey("error"));
        // Three checks that the previous home is whole: its identifier, its content and its image.
        // A home that was only half restored could pass the first and fail the others.
        EXPECT_EQ(loadedHome(), kLoaded);
        EXPECT_EQ(firstRoom(), "R-loaded");
        EXPECT_EQ(readText(settingsImages() / "loaded.png"), "loaded image");
        EXPECT_FALSE(homes->switchInProgress());
    }
}

TEST_F(ConfigHomes, SwitchingToACloudHome) {
    // The images of a cloud home arrive as paths to downloaded files. They start outside the
    // settings folder, so finding one there later shows that the switch moved or copied it.
    const fs::path fetchedImages = tempPath("fetched-images");
    fs::create_directories(fetchedImages);
    writeText(fetchedImages / "cloud.png", "cloud image");

    TovrinConfigHomes::CancellationBlock cancel;
    const auto outcome = switchTo(cloudHome(kCloud), &cancel);
    // The block is set before the call returns, so a caller can cancel while the download is still
    // running.
    EXPECT_TRUE(cancel);
    // A second switch while this one runs does nothing at all.
    const auto ignored = switchTo(cloudHome(kCloud));
    ASSERT_TRUE(host.answerFetch({package(kCloud, "R-cloud"), {(fetchedImages / "cloud.png").string()}, std::nullopt}, std::nullopt));
    ASSERT_TRUE(waitFor([&] { return outcome->calls > 0; }));
    settle();
    EXPECT_TRUE(outcome->success);
    // The two values belong to the download and the loading that follows it.
    EXPECT_EQ(outcome->statuses, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(ignored->calls, 0);
    EXPECT_TRUE(ignored->statuses.empty());
    EXPECT_EQ(loadedHome(), kCloud);
    EXPECT_TRUE(TovrinConfigManager::isCurrentConfigShared());
    EXPECT_EQ(readText(settingsImages() / "cloud.png"), "cloud image");
    // Once loaded, the new home's users are asked for (they decide who may reach the hub through
    // the cloud); the answer does not change the switch's outcome.
    EXPECT_EQ(host.recordedCalls(), (std::vector<std::string>{std::string("fetchConfig ") + kCloud, "activateConfiguration",
                                                              std::string("listUsers ") + kCloud}));
    // The failed answer comes after the completion. It must not lead to a second report or turn
    // the success around.
    ASSERT_TRUE(host.answerPermissions(nullptr, Error("TovrinCloud", 500, "Server error")));
    settle();
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_TRUE(outcome->success);
}

// The store keeps the copies of cloud homes it loaded, marked as such; a logout takes those, and
// only those.
TEST_F(ConfigHomes, ALogoutDropsTheCopiesOfCloudHomesOnly) {
    // Runs a whole switch and returns its success. Only a cloud target has a download to answer.
    // The result of answering the users request isn't checked, because a switch to a local home
    // makes no such request.
    const auto switched = [&](const TovrinConfigMetadata& target) {
        const auto outcome = switchTo(target);
        if (target.registeredWithServer()) { EXPECT_TRUE(host.answerFetch({package(kCloud, "R-cloud"), {}, std::nullopt}, std::nullopt)); }
        EXPECT_TRUE(waitFor([&] { return outcome->calls > 0; }));
        host.answerPermissions(nullptr, Error("TovrinCloud", 500, "Server error"));
        return outcome->success;
    };
    const auto stored = [](const char* uuid) { return fs::exists(fs::path(TovrinConfigStore::configsDirectory()) / uuid / "Tovrin.plist"); };
    ASSERT_TRUE(switched(cloudHome(kCloud)));
    ASSERT_TRUE(switched(TovrinConfigMetadata::configMetadataWithName("Loaded", kLoaded)));
    ASSERT_EQ(loadedHome(), kLoaded);
    const std::optional<MutableDictionary> manifest = TovrinConfigStore::localConfigsManifest();
    // Leaving the first home put it under "configs", while leaving the cloud home put its copy
    // under "cachedConfigs". The logout goes by this separation.
    EXPECT_EQ(manifest->objectForKey("configs"), Value(Array::make({kLoaded})));
    EXPECT_EQ(manifest->objectForKey("cachedConfigs"), Value(Array::make({kCloud})));
    ASSERT_TRUE(stored(kCloud));

    // The clearing goes on after the call returns, so the test has to wait for its effect.
    homes->loggedOut();
    // The manifest forgets the copy once it is gone: the last step of the clearing.
    ASSERT_TRUE(waitFor([&] {
        const std::optional<MutableDictionary> now = TovrinConfigStore::localConfigsManifest();
        return now && now->objectForKey("cachedConfigs") == Value(Array::make());
    }));
    EXPECT_FALSE(stored(kCloud));
    EXPECT_TRUE(stored(kLoaded));
    // The manifest file itself stays, since it still lists the local home.
    EXPECT_TRUE(fs::exists(TovrinConfigStore::localConfigsManifestPath()));
}

// --- Cloud sync without a session ---

TEST_F(ConfigHomes, TheCloudHearsOfTheHomeOnlyInASession) {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(true, TovrinDefaultRestoreCloud);
    host.loggedIn = false;
    // Logged out, the sync ends before it asks the cloud for anything, and the restore request
    // waits for a later session.
    homes->syncCurrentConfigWithCloud();
    EXPECT_FALSE(homes->syncInProgress());
    EXPECT_TRUE(host.recordedCalls().empty());
    EXPECT_TRUE(defaults.boolForKey(TovrinDefaultRestoreCloud));

    // The cloud refuses the session (no cookie, or a 401 the new login did not mend): no upload.
    host.loggedIn = true;
    // Elsewhere a failed download without a hash set leads to an upload. These two codes are the
    // exception, as the upload would be refused for the same reason.
    for (const std::int64_t code : {401, 1000}) {
        homes->syncCurrentConfigWithCloud();
        ASSERT_TRUE(host.answerHashSet(std::nullopt, Error("TovrinCloud", code, "")));
        EXPECT_FALSE(homes->syncInProgress());
    }
    // The session ends while the hash set is fetched: no upload either.
    homes->syncCurrentConfigWithCloud();
    host.loggedIn = false;
    // With a session this 404 would be followed by an upload, as the reset test shows. The login
    // therefore has to be checked again when the answer arrives, not just at the start.
    ASSERT_TRUE(host.answerHashSet(std::nullopt, Error("TovrinCloud", 404, "Not found")));
    EXPECT_FALSE(homes->syncInProgress());
    // No recorded call may begin with submitConfig. The hash-set requests are allowed, so the list
    // isn't required to be empty.
    for (const std::string& call : host.recordedCalls()) EXPECT_EQ(call.rfind("submitConfig", 0), std::string::npos) << call;
    EXPECT_TRUE(defaults.boolForKey(TovrinDefaultRestoreCloud));
}

TEST_F(ConfigHomes, CloudSwitchesThatFailOrAreCancelled) {
    // Cancelled before the copy arrives: failure without an error, nothing saved.
    TovrinConfigHomes::CancellationBlock cancel;
    auto outcome = switchTo(cloudHome(kCloud), &cancel);
    // The host still delivers the copy after the cancellation, so the switch has to notice it and
    // drop what arrives.
    cancel();
    ASSERT_TRUE(host.answerFetch({package(kCloud, "R-cloud"), {}, std::nullopt}, std::nullopt));
    ASSERT_TRUE(waitFor([&] { return outcome->calls > 0; }));
    EXPECT_FALSE(outcome->success);
    EXPECT_FALSE(outcome->error);
    // The failure is announced without an "error" entry, which is how an observer can tell a
    // cancelled switch from one that went wrong.
    EXPECT_EQ(failure().count(), 0u);
    EXPECT_FALSE(fs::exists(fs::path(TovrinConfigStore::configsDirectory()) / kCloud));

    // The cloud's error is reported as it came.
    outcome = switchTo(cloudHome(kCloud));
    ASSERT_TRUE(host.answerFetch({}, Error("TovrinCloud", 1004, "Config not found")));
    ASSERT_TRUE(waitFor([&] { return outcome->calls > 0; }));
    EXPECT_EQ(outcome->error->code, 1004);

    // A request that cannot start.
    host.startError = Error("TovrinCloud", 400, "Missing config");
    outcome = switchTo(cloudHome(""));
    ASSERT_TRUE(waitFor([&] { return outcome->calls > 0; }));
    // The value 1 is reported before the request is tried; 2 then marks the failed download,
    // whereas failures while loading end in 4.
    EXPECT_EQ(outcome->statuses, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->error->code, 400);

    // A home identifier that is not a UUID never names a folder.
    host.startError.reset();
    outcome = switchTo(cloudHome("../../escape"));
    // The download succeeds on purpose: the identifier has to be refused by the homes themselves
    // before it becomes part of a path, and the result is code 1.
    ASSERT_TRUE(host.answerFetch({package("x", "R-x"), {}, std::nullopt}, std::nullopt));
    ASSERT_TRUE(waitFor([&] { return outcome->calls > 0; }));
    EXPECT_EQ(outcome->error->code, 1);

    settle();
    // One for each switch above: the cancelled one, the cloud's error, the request that couldn't
    // start and the identifier that isn't a UUID.
    EXPECT_EQ(count(TovrinActivateConfigDidFailNotification), 4);
    EXPECT_EQ(loadedHome(), kLoaded);
    EXPECT_EQ(readText(settingsImages() / "loaded.png"), "loaded image");
}

// --- Updating and sharing ---

TEST_F(ConfigHomes, UpdateChecksItsParameters) {
    std::vector<std::optional<Error>> errors;
    const auto record = [&errors](const std::optional<TovrinConfigMetadata>&, const std::optional<Error>& error) { errors.push_back(error); };
    // The name is empty and the coordinates hold one number where a position takes two. The call
    // is refused with code 1.
    homes->updateConfig(cloudHome(kLoaded), "", std::nullopt, Array::make({1.0}), record);
    EXPECT_EQ(errors.back()->code, 1);
    EXPECT_EQ(errors.back()->description, "Bad or missing parameter \"configParams\"");
    homes->updateConfig(cloudHome(kCloud), "New", std::nullopt, std::nullopt, record);
    EXPECT_EQ(errors.back()->code, 2);
    // Both refusals come from the homes' own checks; nothing was sent to the cloud.
    EXPECT_TRUE(host.recordedCalls().empty());

    // A stored local home is renamed in its stored copy.
    storeLocalHome(kLocal, "R-local");
    homes->updateConfig(TovrinConfigMetadata::configMetadataWithName("Old", kLocal), "Cabin", std::nullopt, std::nullopt, record);
    EXPECT_FALSE(errors.back());
    // The saved package had no homeName, so this also shows that the name is added where none was
    // stored.
    EXPECT_EQ(TovrinConfigStore::localConfigDictionaryForConfigUUID(kLocal)->objectForKey("config").objectForKey("homeName"), Value("Cabin"));
}

// The configuration's check of the home's display fields sends what the cloud's record of the
// loaded home lacks, through the homes, and only for a cloud home this account may change.
TEST_F(ConfigHomes, HomeFieldsTheCloudLacksAreSentForAWritableCloudHome) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    configuration.setHomeDescription(std::string("By the lake"));
    const Array coordinates = Array::make({47.5, 8.25});
    configuration.setHomeMapCoordinates(Value(coordinates));
    // The configuration works with the shared homes and not with the fixture's, so the list is set
    // there. Its requests still reach the same fake host.
    TovrinConfigHomes& shared = TovrinConfigHomes::shared();
    // The listed record holds neither a description nor coordinates, so both fields set above are
    // missing from the cloud.
    shared.setAvailableConfigs(std::make_shared<const std::vector<TovrinConfigMetadata>>(std::vector{cloudHome(kLoaded)}));
    TovrinConfigPermission permission;
    permission.setCanRead(true);
    const struct {
        const char* name;
        bool sharedHome;
        bool canWrite;
        bool sent;
    } cases[] = {
        {"a local home", false, true, false},
        {"a cloud home this account may only read", true, false, false},
        {"a cloud home this account may change", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TovrinConfigManager::setCurrentConfigIsShared(c.sharedHome);
        permission.setCanWrite(c.canWrite);
        TovrinConfigManager::setCurrentConfigPermission(permission);
        // The host's calls add up over the rows, so each row compares with the number before it.
        const std::size_t before = host.recordedCalls().size();
        configuration.updateHomeFieldsIfNecessary();
        const std::vector<std::string> calls = host.recordedCalls();
        ASSERT_EQ(calls.size(), before + (c.sent ? 1 : 0));
        // No name: only a signed-in account makes one; the cloud's record has a name anyway.
        if (c.sent) {
            // The two spaces after the identifier are the place of the name, which is empty.
            EXPECT_EQ(calls.back(), std::string("updateConfig ") + kLoaded + "  description=By the lake coordinates=" + Value(coordinates).description());
        }
    }
    // Answers the one request that was sent. The shared homes live on after this test, so neither
    // an open request nor the list may be left in them.
    ASSERT_TRUE(host.answerDictionary(std::nullopt, Error("TovrinCloud", 500, "Server error")));
    shared.setAvailableConfigs(nullptr);
}

TEST_F(ConfigHomes, SharingMapsTheCloudsRefusals) {
    std::vector<std::optional<Error>> errors;
    const auto record = [&errors](bool success, const std::optional<Error>& error) {
        // Holds for every answer: success and an error exclude each other, and one of them must be
        // reported.
        EXPECT_EQ(success, !error);
        errors.push_back(error);
    };
    const TovrinConfigMetadata config = cloudHome(kCloud);
    // A request ends in 2 when the flag is true and in 1 when it is false. The answers are mapped
    // by code and, for 400, by text: "Invalid account" gives 5 and "Unable to delete owner" gives
    // 8, while an unknown text keeps the 400.
    const struct {
        std::function<void()> call;
        std::string request;
        Error answer;
        std::int64_t code;
    } cases[] = {
        {[&] { homes->addUserToConfig(config, "bob@example.org", true, record); }, std::string("addUser bob@example.org ") + kCloud + " 2",
         Error("TovrinCloud", 400, "Invalid account"), 5},
        {[&] { homes->addUserToConfig(config, "bob@example.org", false, record); }, std::string("addUser bob@example.org ") + kCloud + " 1",
         Error("TovrinCloud", 409, "Already shared with user"), 6},
        {[&] { homes->deleteUserFromConfig(config, "c-1", record); }, std::string("deleteUser c-1 ") + kCloud,
         Error("TovrinCloud", 400, "Unable to delete owner"), 8},
        {[&] { homes->deleteUserFromConfig(config, "c-1", record); }, std::string("deleteUser c-1 ") + kCloud,
         Error("TovrinCloud", 400, "Something else"), 400},
        {[&] { homes->updateUserFromConfig(config, "c-1", true, record); }, std::string("updateUser c-1 ") + kCloud + " 2",
         Error("TovrinCloud", 404, "User not found"), 9},
    };
    for (const auto& row : cases) {
        row.call();
        EXPECT_EQ(host.recordedCalls().back(), row.request);
        ASSERT_TRUE(host.answerPermissions(nullptr, row.answer));
        EXPECT_EQ(errors.back()->code, row.code) << row.request;
    }
    // An empty address or customer identifier is reported at once, without waiting for the host to
    // answer.
    homes->addUserToConfig(config, "", true, record);
    EXPECT_EQ(errors.back()->description, "Bad or missing parameter \"email\"");
    homes->deleteUserFromConfig(config, "", record);
    EXPECT_EQ(errors.back()->description, "Bad or missing parameter \"customerId\"");
}

TEST_F(ConfigHomes, TheUsersTheCloudAnswersReachTheListedHome) {
    homes->setAvailableConfigs(std::make_shared<const std::vector<TovrinConfigMetadata>>(std::vector{cloudHome(kCloud)}));
    // Builds the answer as the cloud gives it, the complete list of users of a home, each with
    // read access and identified by the customer identifier alone.
    const auto users = [](std::vector<const char*> customerIds) {
        auto list = std::make_shared<std::vector<TovrinConfigPermissionRef>>();
        for (const char* id : customerIds) {
            list->push_back(std::make_shared<TovrinConfigPermission>(TovrinConfigPermission::permissionWithJSONDictionary(
                Value(Dictionary::make({{"can_read", 1}})), Value(Dictionary::make({{"customer_id", id}})))));
        }
        return list;
    };
    int added = 0;
    // Adds 1 for a success and 0 for a failure, so the later check for 1 covers both the number of
    // reports and their result.
    homes->addUserToConfig(cloudHome(kCloud), "bob@example.org", false, [&added](bool success, const std::optional<Error>&) { added += success; });
    ASSERT_TRUE(host.answerPermissions(users({"c-ada", "c-bob"}), std::nullopt));
    EXPECT_EQ(added, 1);
    // The home was listed without users. Both come from the answer, which the homes write into the
    // listed entry.
    ASSERT_EQ(homes->availableConfigs()->at(0).permissions()->size(), 2u);
    EXPECT_TRUE(homes->availableConfigs()->at(0).userWithCustomerId("c-bob"));

    std::optional<TovrinConfigMetadata> listed;
    homes->listUsersForConfig(cloudHome(kCloud), [&listed](const std::optional<TovrinConfigMetadata>& config, const std::optional<Error>&) {
        listed = config;
    });
    ASSERT_TRUE(host.answerPermissions(users({"c-ada"}), std::nullopt));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->permissions()->size(), 1u);
    // The answer replaces the users and isn't merged with them: c-bob isn't in the new list, so he
    // is gone from the listed home as well.
    EXPECT_FALSE(homes->availableConfigs()->at(0).userWithCustomerId("c-bob"));
    // A failed answer leaves the listed home as it was.
    homes->deleteUserFromConfig(cloudHome(kCloud), "c-ada", nullptr);
    ASSERT_TRUE(host.answerPermissions(nullptr, Error("TovrinCloud", 400, "Unable to delete owner")));
    EXPECT_TRUE(homes->availableConfigs()->at(0).userWithCustomerId("c-ada"));
}

}  // namespace
