// The guide's iTunes requests reach the DACP library once it is installed, and nothing goes out
// before.
#include <gtest/gtest.h>

#include "DACPTestLibrary.h"
#include "guide/GuideMediaLibrary.h"
#include "support/LogCapture.h"

TEST(DACPGuideLibrary, GuideRequestsBecomeTheLibrarysRequests) {
    DACPTestLibrary lib;
    DeviceStatus::shared().setStatusObjectForDevice(41, Value(lib.iTunes), "databaseId");
    installGuideMediaLibrary(nullptr);
    {
        LogCapture log;
        guideMediaLibrary()->dacpFetchArtists(*lib.parser);
        EXPECT_TRUE(lib.sentNames().empty());
        EXPECT_TRUE(log.contains("no media library")) << log.text();
    }

    DACPMediaLibrary::installIntoLowerLayers();
    guideMediaLibrary()->dacpFetchArtists(*lib.parser);
    guideMediaLibrary()->dacpFetchAlbumsForArtist(*lib.parser, Dictionary::make({{"name", "Guns N' Roses"}}));
    EXPECT_EQ(lib.sentNames(),
              (std::vector<std::string>{".ARTISTS STATUS 41", ".ALBUMS FOR ARTIST STATUS 41 Guns N\\' Roses"}));
    installGuideMediaLibrary(nullptr);
}
