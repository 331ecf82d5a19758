// The homes of the account end to end: the agent's host joins configsync's homes to the sync
// layer's configuration package and the cloud client, against the fake cloud.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "agent/AgentConfigHomes.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfigManager.h"
#include "configsync/TovrinConfigHomes.h"
#include "configsync/TovrinConfigStore.h"
#include "platform/UserDefaults.h"
#include "support/CloudFixture.h"
#include "support/ConfigurationFixtures.h"
#include "support/TestFiles.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCloudHome = "7A2B3C4D-5E6F-4A70-8B9C-0D1E2F3A4B5C";
constexpr const char* kOtherHome = "7A2B3C4D-5E6F-4A70-8B9C-0D1E2F3A4B5D";
constexpr const char* kCloudHomePath = "/api/v1/config/config/7A2B3C4D-5E6F-4A70-8B9C-0D1E2F3A4B5C";

class ConfigHomesCloud : public CloudFixture {
protected:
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
    void TearDown() override {
        fs::remove_all(settingsImages());
        fs::remove_all(TovrinConfigStore::configsDirectory());
        CloudFixture::TearDown();
    }

    static fs::path settingsImages() { return fs::path(TovrinApplication::shared().settingsDirectory()) / "images"; }
    static void useHome(const char* home, const char* room, const char* image) {
        installHubConfiguration(MutableArray::make({MutableDictionary::make(
                                    {{"uuid", room}, {"devices", MutableArray::make({MutableDictionary::make({{"uuid", "D-1"}})})}})}),
                                {{"home", home}, {"homeName", room}});
        fs::remove_all(settingsImages());
        fs::create_directories(settingsImages());
        writeText(settingsImages() / image, std::string("image of ") + room);
    }
    static std::string loadedHome() { return TovrinConfiguration::shared().tovrinData().stringForKey("home").value_or(""); }
    void syncAndWait() {
        TovrinConfigHomes& homes = TovrinConfigHomes::shared();
        homes.syncCurrentConfigWithCloud();
        ASSERT_TRUE(waitFor([&] { return !homes.syncInProgress(); }, 30));
    }
};

TEST_F(ConfigHomesCloud, SyncUploadsTheHomeAndSpendsTheRestoreRequestOnlyOnSuccess) {
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(true, TovrinDefaultRestoreCloud);

    // The upload fails: the request stays for the next sync.
    ASSERT_TRUE(cloud_->command(std::string(R"({"script": {"method": "PUT", "path": ")") + kCloudHomePath + R"(", "status": 500}})"));
    syncAndWait();
    EXPECT_TRUE(defaults.boolForKey(TovrinDefaultRestoreCloud));

    syncAndWait();
    EXPECT_FALSE(defaults.objectForKey(TovrinDefaultRestoreCloud));
    const auto uploads = cloud_->requests(kCloudHomePath);
    ASSERT_FALSE(uploads.empty());
    EXPECT_EQ(uploads.back().method, "PUT");
    EXPECT_NE(uploads.back().line.find(R"("filename":"cloud.png")"), std::string::npos);

    // Unchanged since: one hash-set download, no upload.
    const std::size_t before = cloud_->requests(kCloudHomePath).size();
    syncAndWait();
    const auto after = cloud_->requests(kCloudHomePath);
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_NE(after.back().method, "PUT");
}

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
    ASSERT_TRUE(outcome->success) << outcome->error->text();
    EXPECT_EQ(loadedHome(), kCloudHome);
    EXPECT_EQ(readText(settingsImages() / "cloud.png"), "image of R-cloud");
    EXPECT_FALSE(fs::exists(settingsImages() / "other.png"));
    EXPECT_TRUE(TovrinConfigManager::isCurrentConfigShared());

    // The home left waits in the store, whole, as a local home.
    const fs::path kept = fs::path(TovrinConfigStore::configsDirectory()) / kOtherHome;
    EXPECT_EQ(readText(kept / "images" / "other.png"), "image of R-other");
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
    ASSERT_EQ(listed->configs->size(), 2u);
    EXPECT_TRUE(listed->configs->at(0).registeredWithServer());
    EXPECT_EQ(listed->configs->at(1).configUUID(), std::optional<std::string>(kOtherHome));
}

}  // namespace
