// The homes of the account end to end: the agent's host joins configsync's homes to the sync
// layer's configuration package and the cloud client, against the fake cloud.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>

#include "agent/AgentConfigHomes.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfigManager.h"
#include "configsync/TovrinConfigHomes.h"
#include "configsync/TovrinConfigStore.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/TovrinCloudPersistentConnectionManager.h"
#include "support/CloudFixture.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

// The two ids differ in their last digit alone, and both paths below spell an id out again, so a
// changed id must be changed in its path too. Otherwise the request counts and the scripted
// failure would look at a path that the tests never call.
constexpr const char* kCloudHome = "7A2B3C4D-5E6F-4A70-8B9C-0D1E2F3A4B5C";
constexpr const char* kOtherHome = "7A2B3C4D-5E6F-4A70-8B9C-0D1E2F3A4B5D";
constexpr const char* kCloudHomePath = "/api/v1/config/config/7A2B3C4D-5E6F-4A70-8B9C-0D1E2F3A4B5C";
constexpr const char* kOtherHomeUsersPath = "/api/v1/config/config/7A2B3C4D-5E6F-4A70-8B9C-0D1E2F3A4B5D/users";

// Fixture for a logged-in account with one home loaded. The tests move between two homes:
// useHome() puts a home in place locally, syncAndWait() brings the loaded one to the fake cloud,
// and switchTo() makes a cloud home the loaded one. Where a home's files ended up is read from the
// image texts, the store folder and the cloud's record of requests.
class ConfigHomesCloud : public CloudFixture {
protected:
    // The base fixture may skip the test, and a skip there returns from the base SetUp alone,
    // hence the check before the login. The store is emptied so that no home of an earlier test is
    // listed, and a pending restore request is removed so that a test that wants one sets it
    // itself.
    void SetUp() override {
        CloudFixture::SetUp();
        if (IsSkipped()) return;
        haveAccount();
        ASSERT_TRUE(loginWithSavedCredentials().success);
        installAgentConfigHomes();
        fs::remove_all(TovrinConfigStore::configsDirectory());
        useHome(kCloudHome, "R-cloud", "cloud.png");
        UserDefaults::standardUserDefaults().removeObjectForKey(TovrinDefaultRestoreCloud);
    }
    // Runs after a skipped SetUp as well, so each step has to cope with nothing being there:
    // remote_ may be null and the folders may be missing. The connection is dropped before the
    // base fixture is torn down.
    void TearDown() override {
        remote_.reset();
        fs::remove_all(settingsImages());
        fs::remove_all(TovrinConfigStore::configsDirectory());
        CloudFixture::TearDown();
    }

    static fs::path settingsImages() { return fs::path(TovrinApplication::shared().settingsDirectory()) / "images"; }
    // Replaces the loaded configuration with one room holding the device D-1, and the image folder
    // with a single file whose text names the room, such as "image of R-cloud". It neither uploads
    // the home nor puts it in the store; a home that should be in the cloud needs syncAndWait()
    // afterwards.
    static void useHome(const char* home, const char* room, const char* image) {
        installHubConfiguration(MutableArray::make({MutableDictionary::make(
                                    {{"uuid", room}, {"devices", MutableArray::make({MutableDictionary::make({{"uuid", "D-1"}})})}})}),
                                {{"home", home}, {"homeName", room}});
        fs::remove_all(settingsImages());
        fs::create_directories(settingsImages());
        writeText(settingsImages() / image, std::string("image of ") + room);
    }
    static std::string loadedHome() { return TovrinConfiguration::shared().tovrinData().stringForKey("home").value_or(""); }
    // Waits for the sync to end, not to succeed: a refused upload passes here too, which the
    // restore test relies on. Callers check the outcome through the cloud's requests.
    void syncAndWait() {
        TovrinConfigHomes& homes = TovrinConfigHomes::shared();
        homes.syncCurrentConfigWithCloud();
        ASSERT_TRUE(waitFor([&] { return !homes.syncInProgress(); }, 30));
    }
    // The registered mark is what makes the metadata stand for a home of the account. A local home
    // is described without it, as the logout test does for its way back.
    static TovrinConfigMetadata cloudHome(const char* uuid) {
        TovrinConfigMetadata config = TovrinConfigMetadata::configMetadataWithName("Cloud", uuid);
        config.setRegisteredWithServer(true);
        return config;
    }
    // Completions of the homes come on their own threads.
    struct Done {
        std::atomic<int> calls{0};
        std::atomic<bool> success{false};
    };
    // False both when nothing came within 30 seconds and when the call reported failure. The
    // completions hold the shared pointer by value, so one that arrives after the time-out still
    // writes to a living object.
    bool wait(const std::shared_ptr<Done>& done) { return waitFor([&] { return done->calls > 0; }, 30) && done->success; }
    bool share(const char* home, const char* email) {
        auto done = std::make_shared<Done>();
        TovrinConfigHomes::shared().addUserToConfig(cloudHome(home), email, false, [done](bool success, const std::optional<Error>&) {
            // The result is stored before the count goes up: wait() looks at the count first, so
            // once it sees a call the result is already there.
            done->success = success;
            ++done->calls;
        });
        return wait(done);
    }
    // For homes of the account only, since the target is built by cloudHome(). The result is the
    // completion's success; which home is then loaded is for the caller to check with
    // loadedHome().
    bool switchTo(const char* home) {
        auto done = std::make_shared<Done>();
        TovrinConfigHomes::shared().switchToConfig(
            cloudHome(home), nullptr,
            [done](bool success, const std::optional<Error>&) {
                done->success = success;
                ++done->calls;
            },
            nullptr);
        return wait(done);
    }

    // The process in the hub role for a scope: the persistent connection serves the cloud only
    // there. The homes' switch runs outside it, as on a handset (a reset in the hub role also
    // signs the hub out of the cloud).
    class HubRole {
    public:
        // Do not nest these scopes: the end of the inner one removes "mastermode" while the outer
        // one still counts on it. That is why openRemoteChannel() is called outside a test's own
        // HubRole block.
        HubRole() : wasAgent_(TovrinApplication::shared().isTovrinAgent()) {
            TovrinApplication::shared().setTovrinAgent(true);
            UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        }
        ~HubRole() {
            TovrinApplication::shared().setTovrinAgent(wasAgent_);
            UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
        }

    private:
        bool wasAgent_;
    };
    // The hub's persistent connection, by which the cloud asks for hub tokens.
    void openRemoteChannel() {
        // The role ends when this method returns, but remote_ stays open, so a test takes the role
        // again before it asks for a token.
        HubRole hub;
        remote_ = std::make_unique<TovrinCloudPersistentConnectionManager>();
        remote_->createConnection();
        ASSERT_TRUE(waitFor([&] { return cloud_->output().find("SOCKET OPEN") != std::string::npos; }, 10));
    }
    // Has the fake cloud send one framed message over the open socket: the header's length in
    // bytes, a semicolon, the header, then the body up to the end. For the id "carol" the header
    // is 58 bytes long, so the frame starts with 58;{"version":1. The answer is looked for with
    // gotHubToken() under the same id, so each request in a test needs an id of its own.
    void askForHubToken(const std::string& id, const char* home, const char* customer) {
        const std::string body = std::string(R"({"request_type":"auth_token","config_uuid":")") + home + R"(","customer_id":")" + customer + R"("})";
        const std::string header = R"({"version":1,"type":"msg","id":")" + id + R"(","channel":"remote"})";
        std::string escaped;
        // The frame travels as a JSON string inside the command, so its quotes and backslashes are
        // escaped: {"version" becomes {\"version\". Other characters pass as they are, so ids must
        // hold no control characters.
        for (char c : std::to_string(header.size()) + ";" + header + body) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        ASSERT_TRUE(cloud_->command(R"({"send": ")" + escaped + R"("})"));
    }
    // Looks once at what the fake cloud has printed so far and does not wait, so false may just
    // mean not yet. Id and token must stand on the same line. The id is matched with its closing
    // quote, so "bob" would not match "bob-before", and the colon after auth_token keeps a
    // request_type of that name from counting as a token.
    bool gotHubToken(const std::string& id) const {
        std::istringstream lines(cloud_->output());
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("SOCKET MESSAGE ", 0) == 0 && line.find(R"("id":")" + id + "\"") != std::string::npos &&
                line.find(R"("auth_token":")") != std::string::npos)
                return true;
        }
        return false;
    }

    // Null until openRemoteChannel(); kept in the fixture so that the connection outlives the
    // HubRole scope it was opened in.
    std::unique_ptr<TovrinCloudPersistentConnectionManager> remote_;
};

TEST_F(ConfigHomesCloud, SyncUploadsTheHomeAndSpendsTheRestoreRequestOnlyOnSuccess) {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(true, TovrinDefaultRestoreCloud);

    // The upload fails: the request stays for the next sync.
    ASSERT_TRUE(cloud_->command(std::string(R"({"script": {"method": "PUT", "path": ")") + kCloudHomePath + R"(", "status": 500}})"));
    syncAndWait();
    const auto first = cloud_->requests(kCloudHomePath);
    ASSERT_EQ(first.size(), 2u);  // the hash set, then the upload the script refused
    EXPECT_EQ(first.back().method, "PUT");
    EXPECT_TRUE(defaults.boolForKey(TovrinDefaultRestoreCloud));

    // The scripted 500 has to be used up by now: the script names no repeat count, and this upload
    // must go through.
    syncAndWait();
    // Asks for the object and not the boolean: a spent request is removed, and a stored false
    // would not do.
    EXPECT_FALSE(defaults.objectForKey(TovrinDefaultRestoreCloud));
    const auto uploads = cloud_->requests(kCloudHomePath);
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back().method, "PUT");
    // The image is named in the upload, so the home's files travel with its configuration.
    EXPECT_NE(uploads.back().line.find(R"("filename":"cloud.png")"), std::string::npos);

    // Unchanged since: one hash-set download, no upload.
    const std::size_t before = cloud_->requests(kCloudHomePath).size();
    syncAndWait();
    const auto after = cloud_->requests(kCloudHomePath);
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_NE(after.back().method, "PUT");
}

// The first sync puts kCloudHome in the cloud; kOtherHome then replaces it as the loaded home and
// is never synced. Its sole copy is therefore on this machine, and the switch would lose it if it
// did not save it to the store first.
TEST_F(ConfigHomesCloud, SwitchingToACloudHomeKeepsTheHomeLeft) {
    syncAndWait();
    useHome(kOtherHome, "R-other", "other.png");

    TovrinConfigMetadata target = TovrinConfigMetadata::configMetadataWithName("Cloud", kCloudHome);
    target.setRegisteredWithServer(true);
    struct Outcome {
        int calls = 0;
        bool success = false;
        std::optional<Error> error;
    };
    auto outcome = std::make_shared<Outcome>();
    TovrinConfigHomes::shared().switchToConfig(target, nullptr,
                                               [outcome](bool success, const std::optional<Error>& error) {
                                                   ++outcome->calls;
                                                   outcome->success = success;
                                                   outcome->error = error;
                                               },
                                               nullptr);
    ASSERT_TRUE(waitFor([&] { return outcome->calls > 0; }, 30));
    // The message is built only when the assertion fails, so the error is not touched after a
    // success, when there may be none.
    ASSERT_TRUE(outcome->success) << outcome->error->text();
    EXPECT_EQ(loadedHome(), kCloudHome);
    EXPECT_EQ(readText(settingsImages() / "cloud.png"), "image of R-cloud");
    // Images of the home left must not stay among those of the new one.
    EXPECT_FALSE(fs::exists(settingsImages() / "other.png"));
    EXPECT_TRUE(TovrinConfigManager::isCurrentConfigShared());

    // The home left waits in the store, whole, as a local home.
    const fs::path kept = fs::path(TovrinConfigStore::configsDirectory()) / kOtherHome;
    EXPECT_EQ(readText(kept / "images" / "other.png"), "image of R-other");
    // Compared as a whole list: the cloud home must not be listed here as a local one.
    EXPECT_EQ(TovrinConfigStore::localConfigsManifest()->objectForKey("configs"), Value(Array::make({kOtherHome})));

    // The list of homes: the cloud's one and the local one.
    struct Listed {
        int calls = 0;
        TovrinConfigHomes::ConfigList configs;
    };
    auto listed = std::make_shared<Listed>();
    TovrinConfigHomes::shared().fetchAvailableConfigs([listed](const TovrinConfigHomes::ConfigList& configs, const std::optional<Error>&) {
        ++listed->calls;
        listed->configs = configs;
    });
    ASSERT_TRUE(waitFor([&] { return listed->calls > 0; }, 30));
    ASSERT_TRUE(listed->configs);
    // The order counts as well: the account's home comes first, the local one after it.
    ASSERT_EQ(listed->configs->size(), 2u);
    EXPECT_TRUE(listed->configs->at(0).registeredWithServer());
    EXPECT_EQ(listed->configs->at(1).configUUID(), std::optional<std::string>(kOtherHome));
}

// Logging out of the account takes the store's copies of cloud homes, and nothing else.
TEST_F(ConfigHomesCloud, LoggingOutDropsTheCopiesOfCloudHomesOnly) {
    syncAndWait();
    useHome(kOtherHome, "R-other", "other.png");
    // This switch stores kOtherHome as a local home; the one back stores kCloudHome as a copy. The
    // store then holds one of each kind, which the logout has to tell apart.
    ASSERT_TRUE(switchTo(kCloudHome));
    // And back to the local home: the cloud home's copy is saved again.
    auto done = std::make_shared<Done>();
    // Not switchTo(), which would mark the target as registered with the cloud; this home exists
    // in the store alone.
    TovrinConfigHomes::shared().switchToConfig(
        TovrinConfigMetadata::configMetadataWithName("Other", kOtherHome), nullptr,
        [done](bool success, const std::optional<Error>&) {
            done->success = success;
            ++done->calls;
        },
        nullptr);
    ASSERT_TRUE(wait(done));
    ASSERT_EQ(loadedHome(), kOtherHome);
    const fs::path store = TovrinConfigStore::configsDirectory();
    // Without this check the test could pass on a copy that was never saved.
    ASSERT_TRUE(fs::exists(store / kCloudHome / "Tovrin.plist"));
    writeText(store / "notes.txt", "a stray file");

    ASSERT_TRUE(TovrinAccountManager::shared().logout());
    // The manifest forgets the copy once it is gone: the last step of the clearing.
    ASSERT_TRUE(waitFor([] {
        // A manifest that cannot be had yet counts as not done and is asked for again. The list
        // must be there and empty; a missing key does not end the wait.
        const std::optional<MutableDictionary> manifest = TovrinConfigStore::localConfigsManifest();
        return manifest && manifest->objectForKey("cachedConfigs") == Value(Array::make());
    }));
    EXPECT_FALSE(fs::exists(store / kCloudHome));
    EXPECT_TRUE(fs::exists(store / kOtherHome / "Tovrin.plist"));
    EXPECT_EQ(readText(store / "notes.txt"), "a stray file");
    EXPECT_EQ(TovrinConfigStore::localConfigsManifest()->objectForKey("configs"), Value(Array::make({kOtherHome})));
}

TEST_F(ConfigHomesCloud, AfterASwitchOnlyTheNewHomesUsersGetAHubToken) {
    ASSERT_TRUE(cloud_->addUser("bob@example.org", "pw-bob", "token-bob", "c-bob"));
    ASSERT_TRUE(cloud_->addUser("carol@example.org", "pw-carol", "token-carol", "c-carol"));
    // The home switched to is in the cloud, shared with carol; the loaded one with bob.
    useHome(kOtherHome, "R-other", "other.png");
    syncAndWait();
    ASSERT_TRUE(share(kOtherHome, "carol@example.org"));
    // kCloudHome is set up last, so it is the loaded home when the channel opens and bob asks.
    useHome(kCloudHome, "R-cloud", "cloud.png");
    syncAndWait();
    ASSERT_TRUE(share(kCloudHome, "bob@example.org"));
    // Captures from before the first request, so the refusal at the end of the test is sure to be
    // in it.
    LogCapture log;
    openRemoteChannel();
    {
        HubRole hub;
        // Shows that bob does get a token while his home is loaded; his later refusal can then be
        // put down to the switch.
        askForHubToken("bob-before", kCloudHome, "c-bob");
        ASSERT_TRUE(waitFor([&] { return gotHubToken("bob-before"); }, 10));
    }

    std::atomic<int> listings{0};
    // Added before the switch, or the listing could arrive unseen. It counts notes for kOtherHome
    // alone, as those for another home say nothing about the switch.
    const ObserverToken listed = NotificationCenter::defaultCenter().addObserverForName(
        TovrinCloudConfigUsersNotification, nullptr, nullptr, [&listings](const Notification& note) {
            if (note.userInfo.stringForKey("config_uuid") == std::optional<std::string>(kOtherHome)) ++listings;
        });
    ASSERT_TRUE(switchTo(kOtherHome));
    ASSERT_EQ(loadedHome(), kOtherHome);
    // The switch asked for the new home's users, and the hub took them in.
    ASSERT_TRUE(waitFor([&] { return listings > 0; }, 10));
    // The observer refers to the local counter, so it must be gone before the counter is.
    NotificationCenter::defaultCenter().removeObserver(listed);
    EXPECT_EQ(cloud_->requests(kOtherHomeUsersPath).size(), 1u);

    // carol is known without asking the cloud again; bob, a user of the home left only, is not.
    HubRole hub;
    askForHubToken("carol", kOtherHome, "c-carol");
    ASSERT_TRUE(waitFor([&] { return gotHubToken("carol"); }, 10));
    EXPECT_EQ(cloud_->requests(kOtherHomeUsersPath).size(), 1u);
    askForHubToken("bob-after", kOtherHome, "c-bob");
    // The logged refusal gives the test something definite to wait for. A missing token by itself
    // could as well be a slow answer, so it is checked only after this line.
    ASSERT_TRUE(waitFor([&] { return log.contains("Customer c-bob is not permitted in this home"); }, 10));
    EXPECT_FALSE(gotHubToken("bob-after"));
}

TEST_F(ConfigHomesCloud, AResetForgetsTheHomesHubAndTheNextSwitchStartsAfresh) {
    // Uploads the home, so that the switch after the reset has something to fetch.
    syncAndWait();
    // The home's hub, as the cloud knows it.
    auto registered = std::make_shared<Done>();
    ASSERT_FALSE(TovrinCloud::shared().registerExternalIP("192.0.2.7", 47148, std::string("hub-token"), kCloudHome,
                                                          [registered](const TovrinCloud::AgentAddress&, const std::optional<Error>& error) {
                                                              registered->success = !error;
                                                              ++registered->calls;
                                                          }));
    ASSERT_TRUE(wait(registered));
    TovrinConfigHomes& homes = TovrinConfigHomes::shared();
    auto fetched = std::make_shared<Done>();
    homes.fetchCurrentConfigAgentConnectionDetails(
        [fetched](const std::optional<TovrinAgentConnectionDetails>& details, const std::optional<Error>&) {
            fetched->success = details.has_value();
            ++fetched->calls;
        });
    ASSERT_TRUE(wait(fetched));
    // The hub's details and the user's token must be there before the reset; otherwise their
    // absence afterwards would prove nothing.
    ASSERT_TRUE(homes.currentConfigAgentConnectionDetails());
    ASSERT_TRUE(TovrinConfigManager::userAuthenticationToken());

    // The reset names no home to adopt and leaves the account logged in, which the switch below
    // needs to reach the cloud.
    TovrinConfiguration::shared().resetConfigurationAdoptHome(std::nullopt, /*preserveCaches=*/true, /*logout=*/false);
    EXPECT_NE(loadedHome(), kCloudHome);
    EXPECT_FALSE(homes.currentConfigAgentConnectionDetails());
    EXPECT_FALSE(homes.fetchAgentConnectionDetailsInProgress());
    EXPECT_FALSE(TovrinConfigManager::userAuthenticationToken());
    EXPECT_FALSE(TovrinConfigManager::isCurrentConfigShared());

    // As on a fresh hub: the empty home is not kept, the cloud home comes whole.
    ASSERT_TRUE(switchTo(kCloudHome));
    EXPECT_EQ(loadedHome(), kCloudHome);
    EXPECT_EQ(readText(settingsImages() / "cloud.png"), "image of R-cloud");
    EXPECT_TRUE(TovrinConfigManager::isCurrentConfigShared());
    // The key itself is absent, unlike after a switch away from a home with content, where it
    // lists the home kept.
    EXPECT_FALSE(TovrinConfigStore::localConfigsManifest()->objectForKey("configs"));
}

}  // namespace
