// The guide's iTunes requests reach the DACP library once it is installed, and nothing goes out
// before.
#include <gtest/gtest.h>

#include "DACPTestLibrary.h"
#include "guide/GuideMediaLibrary.h"
#include "support/LogCapture.h"

// Makes the same artists request before and after the install, so the difference comes from the
// installed library alone.
TEST(DACPGuideLibrary, GuideRequestsBecomeTheLibrarysRequests) {
    DACPTestLibrary lib;
    // With the database id known beforehand, a request can go out at once. Without it the empty
    // list further down would prove nothing about the missing library.
    DeviceStatus::shared().setStatusObjectForDevice(41, Value(lib.iTunes), "databaseId");
    // The installed library is shared by the whole process, so one left by an earlier test has to
    // be taken out first.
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
    // Reading the sent names also empties the list, so these two are the requests made since the
    // install. The 41 is the database id set above.
    EXPECT_EQ(lib.sentNames(),
              (std::vector<std::string>{".ARTISTS STATUS 41", ".ALBUMS FOR ARTIST STATUS 41 Guns N\\' Roses"}));
    // Takes the library out again, so that later tests do not start with it installed.
    installGuideMediaLibrary(nullptr);
}

// Checks which ids each guide request carries and that the activity's device decides where it
// goes.
TEST(DACPGuideLibrary, CountsArtworkAndAppleTVRequestsBecomeTheLibrarysRequests) {
    DACPTestLibrary lib;
    // The iTunes library gets 41 and 42, the Apple TV 51 and 52. As no number is shared, a request
    // built from the wrong device's ids shows up in its text.
    for (const auto& [device, base] : {std::pair{lib.iTunes, 40}, std::pair{lib.appleTV, 50}}) {
        DeviceStatus::shared().setStatusObjectForDevice(base + 1, Value(device), "databaseId");
        DeviceStatus::shared().setStatusObjectForDevice(base + 2, Value(device), "basePlaylistId");
    }
    DACPMediaLibrary::installIntoLowerLayers();
    GuideMediaLibrary& library = *guideMediaLibrary();
    CommandParser& parser = *lib.parser;
    library.dacpFetchAlbumsCount(parser);
    library.dacpFetchAudiobooksCount(parser);
    library.dacpFetchComposersCount(parser);
    library.dacpFetchGenresCount(parser);
    library.dacpFetchSongsCount(parser);
    library.dacpFetchMusicVideosCount(parser);
    library.dacpFetchAlbumsForComposerCount(parser, "Bach");
    library.dacpFetchArtistsForGenreCount(parser, "Jazz");
    library.dacpFetchArtworkForItem(parser, Value(Dictionary::make({{"id", 8}})));
    // Audiobooks, songs and music videos carry the base playlist id 42 after the database id. The
    // other counts and the artwork need the database id alone, followed by the composer, genre or
    // item asked about.
    EXPECT_EQ(lib.sentNames(), (std::vector<std::string>{".ALBUMS COUNT STATUS 41", ".AUDIOBOOKS COUNT STATUS 41 42", ".COMPOSERS COUNT STATUS 41",
                                                         ".GENRES COUNT STATUS 41", ".SONGS COUNT STATUS 41 42", ".MUSIC VIDEOS COUNT STATUS 41 42",
                                                         ".ALBUMS FOR COMPOSER COUNT STATUS 41 Bach", ".ARTISTS FOR GENRE COUNT STATUS 41 Jazz",
                                                         ".ARTWORK ITEM STATUS 41 8"}));
    // The same parser and library now serve the Apple TV: once the activity has moved, the request
    // takes 51 and 52 and leaves over that device's connection.
    lib.playOn(lib.appleTV, Value());
    library.dacpFetchTVShows(parser);
    EXPECT_EQ(lib.sent(lib.appleTV), (std::vector<std::string>{".TV SHOWS STATUS 51 52"}));
    installGuideMediaLibrary(nullptr);
}
