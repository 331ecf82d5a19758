// A whole stored configuration restored through granules: the user codes go to the code sets' file.

#include <filesystem>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/PropertyListSerialization.h"
#include "support/RecordingChannelGuides.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

class RestoredConfiguration : public ::testing::Test {
protected:
    void SetUp() override {
        directory = TovrinApplication::shared().applicationCachesDirectory() + "/StoredConfig";
        fs::remove_all(directory);
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }

    void writePlist(const std::string& name, const Value& value) {
        writeFile(directory + "/" + name, *PropertyListSerialization::dataWithPropertyList(value, PropertyListFormat::Binary));
    }
    static Dictionary config() {
        return Dictionary::make({{"version", 74}, {"sync", 12}, {"home", "H-1"}, {"lastActivities", Dictionary::make({{"R-1", 0}})}});
    }

    std::string directory;
};

TEST_F(RestoredConfiguration, KeepsItsGuidesAndUserCodes) {
    writePlist("Tovrin.plist", config());
    writePlist("TovrinChannels.plist", Dictionary::make({{"favorites", Array::make({"BBC One"})}}));
    writePlist("TovrinCodes.plist", Array::make({Dictionary::make({{"name", "My TV"}, {"codes", Dictionary::make()}})}));
    const auto granules = TovrinGranule::itemGranulesFromConfigAtPath(directory);
    ASSERT_TRUE(granules);
    RecordingChannelGuides guides;
    TovrinGranule::internalApplyGranules(*granules);

    const std::string settings = TovrinApplication::shared().settingsDirectory();
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("home"), Value("H-1"));
    // The guides take the channels level as theirs (and store it: see the listings' tests).
    ASSERT_EQ(guides.received.size(), 1u);
    EXPECT_EQ(guides.received[0], Value(Dictionary::make({{"favorites", Array::make({"BBC One"})}})));
    EXPECT_EQ(runCommand("python3 -c 'import plistlib,sys; "
                         "assert plistlib.load(open(sys.argv[1],\"rb\"))[0][\"name\"] == \"My TV\"' '" +
                         settings + "/TovrinCodes.plist'"),
              0);
    fs::remove(settings + "/TovrinCodes.plist");
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
}

}  // namespace
