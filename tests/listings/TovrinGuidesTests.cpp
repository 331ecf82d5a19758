// The channel guides taking a whole channels level that a peer sent.

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/ChannelGuidesSync.h"
#include "listings/TovrinGuides.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

TEST(TovrinGuides, AReceivedDictionaryIsStoredAsTheChannelsFileAndAnythingElseRefused) {
    const std::string path = TovrinApplication::shared().settingsDirectory() + "/TovrinChannels.plist";
    TovrinGuides guides(path);
    ASSERT_TRUE(guides.syncGuides(Value(Dictionary::make({{"favorites", Array::make({"BBC One"})}}))));
    EXPECT_EQ(runCommand("python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
                         "assert d == {\"favorites\": [\"BBC One\"]}' '" + path + "'"),
              0);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    LogCapture log;
    EXPECT_FALSE(guides.syncGuides(Value("X")));
    EXPECT_TRUE(log.logged("syncGuides: ignoring guides of type NSString"));
    EXPECT_EQ(runCommand("python3 -c 'import plistlib,sys; assert plistlib.load(open(sys.argv[1],\"rb\"))' '" + path + "'"), 0);
    fs::remove(path);
}

TEST(TovrinGuides, TheDefaultGuidesTakeTheChannelsLevelAndTheConfigurationsUpgradeOnceInstalled) {
    ChannelGuidesSync* const before = ChannelGuidesSync::install(nullptr);
    ConfigurationGuides* const upgradeBefore = ConfigurationGuides::install(nullptr);
    TovrinGuides::installIntoLowerLayers();
    EXPECT_EQ(ChannelGuidesSync::current(), &TovrinGuides::defaultGuides());
    ConfigurationGuides* const installed = ConfigurationGuides::install(upgradeBefore);
    ASSERT_NE(installed, nullptr);
    LogCapture log;
    // Nothing is converted yet: the rooms stay as they are, and the file is not written.
    const std::string directory = TovrinApplication::shared().settingsDirectory();
    EXPECT_EQ(installed->migrateGuides(Dictionary::make({{"rooms", Array::make({Dictionary::make()})}}), directory), 0);
    EXPECT_TRUE(log.contains("channel guides are not converted in this build; 1 rooms left as they are"));
    EXPECT_FALSE(fs::exists(directory + "/TovrinChannels.plist"));
    ChannelGuidesSync::install(before);
}
