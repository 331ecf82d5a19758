// A whole stored configuration restored through granules: the user codes go to the code sets' file.

#include <filesystem>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "support/RecordingChannelGuides.h"
#include "support/StoredConfigurationDirectory.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Writes three plists into a stored-configuration directory, reads them back as granules and
// applies these, then checks where each part ended up: the home id in the shared configuration,
// the channels with the recording guides, and the user codes in a file under the settings
// directory.
class RestoredConfiguration : public StoredConfigurationDirectory {};

TEST_F(RestoredConfiguration, KeepsItsGuidesAndUserCodes) {
    writePlist("Tovrin.plist", config());
    writePlist("TovrinChannels.plist", Dictionary::make({{"favorites", Array::make({"BBC One"})}}));
    writePlist("TovrinCodes.plist", Array::make({Dictionary::make({{"name", "My TV"}, {"codes", Dictionary::make()}})}));
    const auto granules = TovrinGranule::itemGranulesFromConfigAtPath(directory);
    ASSERT_TRUE(granules);
    // Nothing passes the recorder to the apply call, so it has to exist before the granules are
    // applied to see what they deliver.
    RecordingChannelGuides guides;
    TovrinGranule::internalApplyGranules(*granules);

    const std::string settings = TovrinApplication::shared().settingsDirectory();
    EXPECT_EQ(TovrinConfiguration::shared().tovrinData().objectForKey("home"), Value("H-1"));
    // The guides take the channels level as theirs (and store it: see the listings' tests).
    ASSERT_EQ(guides.received.size(), 1u);
    EXPECT_EQ(guides.received[0], Value(Dictionary::make({{"favorites", Array::make({"BBC One"})}})));
    // Python exits non-zero when the file is missing, unreadable or holds another name, so a
    // result of 0 covers all three.
    EXPECT_EQ(runCommand("python3 -c 'import plistlib,sys; "
                         "assert plistlib.load(open(sys.argv[1],\"rb\"))[0][\"name\"] == \"My TV\"' '" +
                         settings + "/TovrinCodes.plist'"),
              0);
    // The settings file and the shared configuration outlive the test, so both are cleared for the
    // tests that follow.
    fs::remove(settings + "/TovrinCodes.plist");
    TovrinConfiguration::shared().setCurrentTovrinData(Value());
}

}  // namespace
