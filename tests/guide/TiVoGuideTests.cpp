// The TiVo family: season-pass folders, details that complete a row, and cover art downloaded
// from a real server (nginx) on loopback into the image cache, including the replies that must not
// become a row's image.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideCodeSets.h"
#include "guide/GuideImageQueue.h"
#include "guide/TiVoGuide.h"
#include "platform/RunLoop.h"
#include "support/LocalServers.h"
#include "support/LogCapture.h"
#include "support/LoopbackRecordingPeer.h"
#include "GuideTestSupport.h"

namespace {

// Builds recordings for a TiVo guide and checks how they become rows: grouped into folders,
// completed by details and given cover art. The guide keeps the recordings in its playlist values,
// and a list-changed feedback turns them into rows. Details arrive later as separate feedback and
// are matched to a row by content or collection id, so the list has to be shown first. Cover art
// takes a longer path, from the details through the image queue and its disk cache to the row, and
// needs the run loop to turn.
Value tivoRecording(const std::string& title, const std::string& content, const std::optional<std::string>& seasonPass = std::nullopt) {
    MutableDictionary recording = MutableDictionary::make({{"title", title}, {"contentId", content}, {"collectionId", "tivo:co." + title},
                                                           {"startTime", "2026-12-14 20:00:00"}});
    // The pass id is nested in a list of subscription dictionaries. Without a pass the key is left
    // out entirely, which is how Heat stays a plain recording.
    if (seasonPass)
        recording.setObject(Value(Array::make({Value(Dictionary::make({{"subscriptionType", "seasonPass"}, {"subscriptionId", *seasonPass}}))})),
                            "subscriptionIdentifier");
    return Value(recording.copy());
}

// Shared list for the tests: five recordings, of which three share the pass sp1, one is alone in
// sp2 and one has none. That gives three top rows.
class TiVoGuideTest : public GuideStateTest {
protected:
    void SetUp() override {
        GuideStateTest::SetUp();
        activity.tivo = true;
        activity.dvr = true;
        activity.primary = Value(Dictionary::make({{"uuid", "TIVO-1"}, {"codesetuuid", kCodeSetTiVo}}));
        // The third Lost recording comes after Heat on purpose: folding has to gather a pass from
        // the whole list, not only from neighbours.
        guide.setPlaylistObject(Value(Array::make({tivoRecording("Lost: \"Pilot\"", "tivo:ct.1", "sp1"), tivoRecording("Lost: \"Two\"", "tivo:ct.2", "sp1"),
                                                   tivoRecording("Heat", "tivo:ct.3"), tivoRecording("Lost: \"Three\"", "tivo:ct.4", "sp1"),
                                                   tivoRecording("News", "tivo:ct.5", "sp2")})),
                                "recordings");
    }
    // The feedback carries no list; the guide builds the rows from the recordings stored in SetUp.
    void showTop() { guide.incFeedback(Value(), FeedbackBrowserDVRListChanged, activity.primary); }
    // Sends one details record; the ids inside it choose the row it belongs to.
    void details(const Dictionary& record) { guide.incFeedback(Value(record), FeedbackBrowserPlaylistItem, activity.primary); }
    // Reads the view's list anew on each call, so a row replaced by later details is seen in its
    // new form.
    Value row(std::size_t index) const { return view->favoritesObj().objectAtIndex(index); }
};

}  // namespace

TEST_F(TiVoGuideTest, SeasonPassesFoldIntoFoldersAndOpen) {
    showTop();
    // A folder stands where its first recording was and takes the part of the title before the
    // quoted episode name.
    ASSERT_EQ(view->titles(), (std::vector<std::string>{"Lost", "Heat", "News"}));
    EXPECT_EQ(row(0).objectForKey("right"), Value("3 episodes"));
    EXPECT_EQ(row(0).objectForKey("tap"), Value("open"));
    EXPECT_EQ(row(0).objectForKey("container"), Value(true));
    EXPECT_EQ(row(1).objectForKey("tap"), Value("play"));
    EXPECT_EQ(row(2).objectForKey("tap"), Value("play")) << "a season pass of one recording is a plain row";
    for (const Value& shown : view->favoritesObj()) EXPECT_EQ(shown.objectForKey("accessory"), Value(5));
    EXPECT_FALSE(row(1).objectForKey("meta").isNil());
    EXPECT_FALSE(view->back());

    guide.guideViewControllerPlaylistCommand(view.get(), "open", Array::make({row(0)}), 0);
    // Inside the folder the quoted part alone is the title, and the recordings keep their stored
    // order.
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"Pilot", "Two", "Three"}));
}

TEST_F(TiVoGuideTest, DetailsCompleteTheRowOnShow) {
    showTop();
    // Two episode numbers are given and the first, 7, is shown. The duration is in seconds: 3599
    // is 59 full minutes and 59 seconds, and the rest is dropped, not rounded up to an hour.
    details(Dictionary::make({{"contentId", "tivo:ct.3"}, {"seasonNumber", 4}, {"episodeNum", Array::make({7, 8})}, {"duration", 3599}}));
    EXPECT_EQ(row(1).objectForKey("right"), Value("S4:E7, 59m"));
    EXPECT_EQ(view->count("reloadRows"), 1u);
    details(Dictionary::make({{"contentId", "tivo:gone"}, {"seasonNumber", 1}, {"episodeNum", Array::make({1})}}));
    EXPECT_EQ(view->count("reloadRows"), 1u) << "details of a row no longer on show are dropped";
    // This record has only a collection id, that of the first Lost recording. The folder must not
    // take the season and episode text in place of its count.
    details(Dictionary::make({{"collectionId", "tivo:co.Lost: \"Pilot\""}, {"seasonNumber", 1}, {"episodeNum", Array::make({1})}}));
    EXPECT_EQ(row(0).objectForKey("right"), Value("3 episodes")) << "a folder keeps its count";
}

TEST_F(TiVoGuideTest, CoverArtIsDownloadedOnceCachedByDigestAndShown) {
    const std::string root = TovrinApplication::shared().applicationCachesDirectory() + "/tivo-art";
    std::filesystem::create_directories(root);
    // The PNG signature followed by plain text is enough, since the test compares bytes and draws
    // nothing. The temporary stream closes at the end of the statement, so the file is complete
    // before the server starts.
    std::ofstream(root + "/heat.png", std::ios::binary) << "\x89PNG\r\n\x1a\nheat";
    std::string whyNot;
    const auto server = LocalServers::startNginx(root, std::nullopt, &whyNot);
    // A machine on which the server cannot be started skips the test with the reason instead of
    // failing.
    if (!server) GTEST_SKIP() << whyNot;
    // The timeout is kept short so that the request to the silent peer ends long before the wait
    // below gives up.
    guide.imageQueue().setTimeout(0.5, 0);
    LoopbackRecordingPeer silent;

    showTop();
    // Heat: a good image. News: a server that never answers, then one that answers 404; neither
    // becomes News' image, and neither stalls Heat's download behind it.
    details(Dictionary::make({{"contentId", "tivo:ct.5"},
                              {"image", Array::make({Value(Dictionary::make({{"imageUrl", "http://127.0.0.1:" + std::to_string(silent.port()) + "/x"}}))})}}));
    details(Dictionary::make({{"contentId", "tivo:ct.5"}, {"image", Array::make({Value(Dictionary::make({{"imageUrl", server->url("/missing.png")}}))})}}));
    // The first of the two images has an address that cannot serve the file, so Heat gets its
    // picture only if the second is requested.
    details(Dictionary::make({{"contentId", "tivo:ct.3"}, {"image", Array::make({Value(Dictionary::make({{"imageUrl", "http://ignored/first"}})),
                                                                                  Value(Dictionary::make({{"imageUrl", server->url("/heat.png")}}))})}}));
    // All three requests are still listed because the run loop has not turned since they were
    // made. Heat's is last, behind the two that will fail.
    EXPECT_EQ(guide.imageQueue().imageRequests().count(), 3u);
    // The colon of the content id becomes a hyphen in the request id, so tivo:ct.3 is looked up as
    // tivo-ct.3.
    EXPECT_EQ(guide.imageQueue().imageRequests().objectAtIndex(2).objectForKey("id"), Value("tivo-ct.3"));
    // Failed requests have to leave the queue as well; if one stayed, the count would never reach
    // 0 and the wait would run out.
    ASSERT_TRUE(RunLoop::current()->runUntil([&] { return guide.imageQueue().imageRequests().count() == 0; }, 15.0));

    EXPECT_EQ(row(1).objectForKey("image"), Value(bytesFromString("\x89PNG\r\n\x1a\nheat")));
    EXPECT_TRUE(row(2).objectForKey("image").isNil());
    EXPECT_FALSE(guide.imageQueue().cachedImage("tivo-ct.5"));
    // File names must be 32 lowercase hexadecimal digits, the form of a 128-bit digest, so no id
    // or address shows in them.
    for (const auto& entry : std::filesystem::directory_iterator(TovrinApplication::shared().applicationCachesDirectory() + "/gic")) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.size(), 32u) << name;
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }

    // Cached now: new details ask for nothing, and a rebuilt list shows the image at once.
    details(Dictionary::make({{"contentId", "tivo:ct.3"}, {"image", Array::make({Value(Dictionary::make({{"imageUrl", server->url("/heat.png")}}))})}}));
    EXPECT_EQ(guide.imageQueue().imageRequests().count(), 0u);
    showTop();
    EXPECT_EQ(row(1).objectForKey("image"), Value(bytesFromString("\x89PNG\r\n\x1a\nheat")));
}

TEST(TiVoGuideRows, StartTimesAndKeys) {
    EXPECT_TRUE(TiVoGuide::tivoDateFromString("2026-12-14 20:00:00"));
    EXPECT_FALSE(TiVoGuide::tivoDateFromString("yesterday"));
    // With both ids present, the container flag decides: the key is the collection id b, not the
    // content id a.
    EXPECT_EQ(TiVoGuide::tivoRowKey(Value(Dictionary::make({{"contentId", "a"}, {"collectionId", "b"}, {"container", true}}))), "b");
    // A list entry that is not a dictionary counts as having no season pass.
    EXPECT_EQ(TiVoGuide::tivoSeasonPassID(Value(Dictionary::make({{"subscriptionIdentifier", Array::make({"not a dictionary"})}}))), std::nullopt);
}

TEST_F(TiVoGuideTest, RowsComingIntoViewAskForTheirDetailsOnce) {
    showTop();
    // The test's TiVo has no code set: each request the guide makes is logged as not sent.
    LogCapture log;
    guide.guideViewControllerDidDisplayFavorite(view.get(), row(0), 0, 0);
    guide.guideViewControllerDidDisplayFavorite(view.get(), row(1), 1, 1);
    // The second display of the same row must make no new request; the gdevt mark checked next is
    // set on a row that has asked.
    guide.guideViewControllerDidDisplayFavorite(view.get(), row(1), 1, 1);
    EXPECT_EQ(row(1).objectForKey("gdevt"), Value(true));
    const std::string text = log.text();
    const auto count = [&](const std::string& what) {
        std::size_t found = 0;
        // Moves on by one character after each hit, so each occurrence in the captured log is
        // counted.
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
        return found;
    };
    // The folder asks for its collection and the plain recording for its content, one request each
    // despite the three display calls.
    EXPECT_EQ(count(".COLLECTION STATUS not sent"), 1u) << text;
    EXPECT_EQ(count(".CONTENT STATUS not sent"), 1u) << text;
    // The application object is shared by the tests, so its controllers are closed here and not
    // left for the next one.
    TovrinApplication::shared().closeAllControllers();
}

TEST_F(TiVoGuideTest, AFolderWithoutASubscriptionOpensItsTimerCard) {
    // The row has a keepBehavior but no subscription id and no recordings to list, so opening it
    // leads to the card.
    guide.guideViewControllerPlaylistCommand(view.get(), "open", Array::make({Value(Dictionary::make({{"title", "Heat"}, {"keepBehavior", "fifo"}}))}), 0);
    EXPECT_EQ(view->count("timerCard:7"), 1u);
}
