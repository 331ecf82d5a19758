// The media-server account client installed where command controllers make their accounts.

#include <gtest/gtest.h>

#include "devices/MediaServerAccount.h"
#include "integrations/PlexCloud.h"

TEST(PlexCloudInstallation, CommandControllersGetAPlexCloudOnceInstalled) {
    MediaServerAccount::installFactory(nullptr);
    EXPECT_EQ(MediaServerAccount::make("owner", "secret", PlexCloud::mediaServerCodeSetUUID), nullptr);

    PlexCloud::installIntoLowerLayers();
    const std::shared_ptr<MediaServerAccount> account = MediaServerAccount::make("owner", "secret", PlexCloud::mediaServerCodeSetUUID);
    ASSERT_NE(std::dynamic_pointer_cast<PlexCloud>(account), nullptr);
    // Signing in is not part of this build: the account says so at once.
    std::optional<bool> signedIn;
    account->loginWithCompletionHandler([&](bool succeeded) { signedIn = succeeded; });
    EXPECT_EQ(signedIn, std::optional<bool>(false));
    EXPECT_EQ(account->ownerAuthToken(), std::nullopt);
    MediaServerAccount::installFactory(nullptr);
}
