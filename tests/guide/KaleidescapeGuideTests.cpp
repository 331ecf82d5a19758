// The Kaleidescape movies and the TV service lists with the times their services were last opened,
// kept in the caches directory under the reporting device's uuid.
#include <filesystem>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideCodeSets.h"
#include "guide/KaleidescapeGuide.h"
#include "platform/AtomicFile.h"
#include "platform/PropertyListSerialization.h"
#include "GuideTestSupport.h"

namespace {

// Wraps brace-listed pairs as a record Value, so the result can sit in an array or be sent as a
// whole reply, as the movie details reply below is.
Value kaleidescapeRecord(std::initializer_list<std::pair<std::string_view, Value>> fields) { return Value(Dictionary::make(fields)); }

// Has the full 8-4-4-4-12 shape of a UUID. Shorter ids such as "D-1" are expected to leave no
// services file, so a test that reads the file needs an id of this form.
constexpr const char* kServicesDeviceUUID = "0A1B2C3D-0000-4000-8000-00000000000F";

// Sends service lists into the guide and reads the stored file back, so a test can compare what
// the view shows with what was written. report() and storedServices() meet only through the file
// named after the uuid that SetUp() installs.
class ServiceListTest : public GuideStateTest {
protected:
    void SetUp() override {
        GuideStateTest::SetUp();
        activity.primary = Value(Dictionary::make({{"uuid", kServicesDeviceUUID}, {"codesetuuid", kCodeSetRoku}}));
        // The caches directory is on disk, so a file from an earlier test or run would bring old
        // opening times along and break the checks that no file exists. Removing a file that isn't
        // there is not an error.
        std::filesystem::remove(servicesPath());
    }
    // The default is the fixture's own uuid, not the one in activity.primary, so the path stays
    // the same when a test switches to another device.
    std::string servicesPath(const std::string& uuid = kServicesDeviceUUID) const {
        return TovrinApplication::shared().applicationCachesDirectory() + "/services-" + uuid;
    }
    // A file that can't be read and a root that is not an array both come back as an empty array.
    // A count of 0 therefore doesn't prove that the file is missing; check for existence where
    // that matters.
    Array storedServices() const {
        const std::optional<Bytes> data = AtomicFile::read(servicesPath());
        return data ? PropertyListSerialization::propertyListWithData(*data, PropertyListMutability::Immutable).asArray().value_or(Array::make())
                    : Array::make();
    }
    // The records carry a name and no "lastaccess", so a time found in the file after a second
    // report must have been carried over by the guide.
    void report(std::initializer_list<const char*> names) {
        MutableArray services = MutableArray::make();
        for (const char* name : names) services.addObject(kaleidescapeRecord({{"chname", name}}));
        guide.incFeedback(Value(services.copy()), FeedbackBrowserPlaylists, activity.primary);
    }
};

}  // namespace

TEST_F(GuideStateTest, KaleidescapeMoviesBecomeOneSearchableList) {
    activity.primary = Value(Dictionary::make({{"uuid", "K-1"}, {"codesetuuid", kCodeSetKaleidescapeWeb}}));
    EXPECT_TRUE(KaleidescapeGuide::isKaleidescapeSource(guide));
    guide.incFeedback(Value(Array::make({kaleidescapeRecord({{"chname", "Heat"}, {"id", "m1"}, {"imageURL", "http://k/1.jpg"}})})), FeedbackBrowserMovies,
                      activity.primary);
    ASSERT_EQ(view->favoritesCount(), 1u);
    const Value row = view->favoritesObj().objectAtIndex(0);
    EXPECT_EQ(row.objectForKey("tap"), Value("open"));
    EXPECT_EQ(row.objectForKey("accessory"), Value(1));
    EXPECT_EQ(view->getPlaylistTitle(), "Kaleidescape Movies");
    EXPECT_TRUE(view->largeMedia());
    EXPECT_TRUE(view->sectionIndexes()) << "even a list of one movie";
    guide.incFeedback(kaleidescapeRecord({{"id", "m1"}}), FeedbackBrowserMovieDetails, activity.primary);
    EXPECT_EQ(view->count("kaleidescape:m1"), 1u);

    // The uuid stays "K-1" through the three checks, so the code set alone decides: both
    // Kaleidescape sets count as the source and the Roku set does not.
    activity.primary = Value(Dictionary::make({{"uuid", "K-1"}, {"codesetuuid", kCodeSetKaleidescape}}));
    EXPECT_TRUE(KaleidescapeGuide::isKaleidescapeSource(guide));
    activity.primary = Value(Dictionary::make({{"uuid", "K-1"}, {"codesetuuid", kCodeSetRoku}}));
    EXPECT_FALSE(KaleidescapeGuide::isKaleidescapeSource(guide));
}

TEST_F(ServiceListTest, OpenedTimesFollowTheServicesByName) {
    report({"Netflix", "Radio", "News"});
    // An index of -1 must work as well as the real index 2 in the next call, because the service
    // is identified by its "chname".
    guide.rememberServiceOpened(kaleidescapeRecord({{"chname", "Netflix"}}), -1, activity.primary);
    guide.rememberServiceOpened(kaleidescapeRecord({{"chname", "News"}}), 2, activity.primary);
    // Radio drops out, Weather is new, and the two opened services change places. The times are
    // expected with News at 0 and Netflix at 2, and none with Weather at 1.
    report({"News", "Weather", "Netflix"});
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"News", "Weather", "Netflix"}));
    const Array stored = storedServices();
    ASSERT_EQ(stored.count(), 3u);
    EXPECT_FALSE(stored.objectAtIndex(0).objectForKey("lastaccess").isNil());
    EXPECT_TRUE(stored.objectAtIndex(1).objectForKey("lastaccess").isNil());
    EXPECT_FALSE(stored.objectAtIndex(2).objectForKey("lastaccess").isNil());
    EXPECT_EQ(guide.watchedServices(activity.primary).count(), 2u);

    // An empty list leaves the file as it was.
    report({});
    EXPECT_EQ(storedServices().count(), 3u);
}

TEST_F(ServiceListTest, OnlyAUUIDNamesTheServicesFile) {
    // The third id begins with a valid UUID, so checking only the start of the text would not be
    // enough. The others are a relative path, a short id and an empty one.
    for (const char* uuid : {"../../settings/TovrinChannels", "D-1", "0A1B2C3D-0000-4000-8000-00000000000F/..", ""}) {
        activity.primary = Value(Dictionary::make({{"uuid", uuid}, {"codesetuuid", kCodeSetRoku}}));
        report({"Netflix"});
        EXPECT_EQ(view->titles(), std::vector<std::string>{"Netflix"}) << "the list is still shown";
    }
    // Collects file names by prefix instead of testing one path, so a file written under an
    // altered form of a rejected id is found too.
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(TovrinApplication::shared().applicationCachesDirectory()))
        if (entry.path().filename().string().starts_with("services-")) files.push_back(entry.path().filename().string());
    // The streamed message is evaluated only when the check fails, so front() is not reached while
    // the vector is empty.
    EXPECT_TRUE(files.empty()) << files.front();
    EXPECT_FALSE(std::filesystem::exists(TovrinApplication::shared().applicationCachesDirectory() + "/../settings/TovrinChannels"));
}

TEST_F(ServiceListTest, AGuideFavouritesListShowsNoServicesAndKeepsTheFile) {
    // With this type the same report that fills the view in the other tests shows nothing. SetUp()
    // removed the file, so its absence shows that nothing was written.
    view->type = 0;
    report({"Netflix"});
    EXPECT_EQ(view->favoritesCount(), 0u);
    EXPECT_FALSE(std::filesystem::exists(servicesPath()));
}

TEST_F(GuideStateTest, KaleidescapeInfoSearchesTheTitleAsAShowOrAMovie) {
    activity.primary = Value(Dictionary::make({{"uuid", "K-1"}, {"codesetuuid", kCodeSetKaleidescape}}));
    const auto movie = [](const char* rating) {
        return Value(Dictionary::make({{"id", "m1"}, {"title", "Heat"}, {"rating", Dictionary::make({{"name", rating}})}}));
    };
    guide.guideViewControllerPlaylistCommand(view.get(), "info", Array::make({movie("TV-14")}), 0);
    guide.guideViewControllerPlaylistCommand(view.get(), "info", Array::make({movie("R")}), 0);
    guide.guideViewControllerPlaylistCommand(view.get(), "info", Array::make({Value(Dictionary::make({{"title", "No id"}}))}), 0);
    // The rating picks the search kind: "TV-14" gives 6 and "R" gives 2 for the same title. The
    // third record has a title but no id and starts no search.
    EXPECT_EQ(view->calls, (std::vector<std::string>{"search:6:Heat", "search:2:Heat"}));
    EXPECT_TRUE(guide.guideViewControllerSelectedPlaylist(view.get(), movie("R"), 0));
}
