// Devices on loopback report what they do; the replies go through the real dispatcher and family
// parsers to the activity controller, which updates the guide and sends the handsets their events:
// a tuner on a line (recorded channel lines), a DirecTV receiver over HTTP (nginx serving recorded
// replies), a HEOS player on a line (recorded JSON lines).
#include <gtest/gtest.h>

#include "ActionWalkFixture.h"
#include "config/KnownCodeSets.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideDelegate.h"
#include "support/LocalServers.h"
#include "support/RecordingGuideView.h"
#include "support/TestFiles.h"

namespace {

// Each test installs a home whose one device talks to a loopback server, starts an activity
// controller on it, and then works from both ends: it drives the guide or the device's line, and
// waits for the answers to show in the guide and in the recorded events. Code sets go in before
// the home, and the home before the controller, which is looked up by its activity's uuid. Replies
// arrive asynchronously, so a check either waits with runUntil or rests on an earlier wait that
// already covers it.
class GuideEndToEndTest : public ActionWalkTest {
protected:
    // A running activity: registered with the manager, so that its devices' replies reach its parser.
    std::shared_ptr<ActivityController> runningController(const char* activityUUID) {
        auto made = ActivityControllerManager::headlessActivityControllerWithRoom(
            Value(), TovrinConfiguration::shared().activityByUUID(activityUUID), Value());
        // The tests compare what a device receives exactly, down to five lines for one channel, so
        // the controller's own feedback loop is stopped before a test gets hold of it.
        made->stopFeedbackLoop();
        running.push_back(made);
        return made;
    }
    // The manager is shared by the whole process, so a controller left registered would still be
    // there in the next test. They are removed while the base fixture is still up.
    void TearDown() override {
        for (const auto& made : running) ActivityControllerManager::shared().removeHeadlessActivityController(made);
        running.clear();
        ActionWalkTest::TearDown();
    }
    std::vector<std::shared_ptr<ActivityController>> running;

    // Picks from the events recorded so far, in their order. The result is a copy that doesn't
    // grow, so a test waiting for an event has to call this again on each try.
    std::vector<RecordedEvent> eventsOfType(std::int64_t feedbackType) const {
        std::vector<RecordedEvent> found;
        for (const RecordedEvent& event : events(6))
            if (event.params.objectForKey("type") == Value(feedbackType)) found.push_back(event);
        return found;
    }
};

TEST_F(GuideEndToEndTest, ATunerIsKeyedAndItsChannelLinesReachTheGuideAndTheHandsets) {
    MutableDictionary codes = MutableDictionary::make({{"LIVE TV", "LIVE"}, {"DIGIT SEPARATOR", "DSEP"}, {"ENTER", "ENT"}});
    // Gives every digit a code of its own: '5' adds "DIGIT 5" with the code "D5", so a received
    // line tells which key was pressed.
    for (char digit = '0'; digit <= '9'; ++digit) codes.setObject(Value(std::string("D") + digit), std::string("DIGIT ") + digit);
    installCodeSets({codeSet(kCodeSetChannelStatusPlayer, codes.copy(), Dictionary::make(), 13)});
    // Starting from the fixture's TV record keeps the loopback port; the lines below replace what
    // makes it this tuner.
    MutableDictionary tuner = tvDevice(device.port()).mutableCopy();
    tuner.setObject(Value("D-TUNER"), "uuid");
    tuner.setObject(Value(kCodeSetChannelStatusPlayer), "codesetuuid");
    tuner.setObject(Value(13), "type");
    tuner.setObject(Value(10), "channelchangedelay");
    installHome({Value(tuner)}, {activity("A-TUNER", "D-TUNER")});
    auto controller = runningController("A-TUNER");
    GuideDelegate& guide = *controller->guideDelegate();

    // "5-1" becomes five lines: LIVE first, D5 for the 5, DSEP for the dash, D1 for the 1, and ENT
    // to finish.
    guide.guideViewControllerChannelHit(nullptr, "5-1", installedDevice("D-TUNER"));
    // Waiting for at least five lines lets a surplus one fail in the comparison below instead of
    // running into the timeout.
    ASSERT_TRUE(runUntil([&] { return device.lines().size() >= 5; }, 5.0));
    EXPECT_EQ(device.lines(), (std::vector<std::string>{"LIVE", "D5", "DSEP", "D1", "ENT"}));

    device.push(readText(fixturesDirectory() / "guide" / "tuner.txt"));
    // 204 differs from the 5-1 keyed above, so it can only have come from the recorded lines.
    ASSERT_TRUE(runUntil([&] { return guide.liveChannel() == std::optional<std::string>("204"); }, 5.0));
    const std::vector<RecordedEvent> channels = eventsOfType(FeedbackChannelNumber);
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].params.objectForKey("device_uuid"), Value("D-TUNER"));
    // The failure is awaited separately, since having seen the channel doesn't show that the rest
    // of the recording has been handled.
    ASSERT_TRUE(runUntil([&] { return !eventsOfType(FeedbackChannelFailed).empty(); }, 5.0));
}

TEST_F(GuideEndToEndTest, ADirecTVReceiversRecordingsAndTunedChannelReachTheGuideAndTheHandsets) {
    std::string whyNot;
    const auto server = LocalServers::startNginx((fixturesDirectory() / "guide" / "directv").string(), std::nullopt, &whyNot);
    // Without a running nginx the test is skipped with the reason, not failed.
    if (!server) GTEST_SKIP() << whyNot;
    installCodeSets({codeSet(kCodeSetDirecTV, Dictionary::make({{".PLAYLIST STATUS", "/dvr/playList"}, {".TUNED STATUS", "/tv/getTuned"}}),
                             Dictionary::make(), 18)});
    // The record is built after the server has started because only then is its port known.
    const Value receiver(MutableDictionary::make({{"uuid", "D-DTV"}, {"name", "DirecTV"}, {"brand", "DirecTV"}, {"type", 18}, {"method", "http"},
                                                  {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(server->port())},
                                                  {"codesetuuid", kCodeSetDirecTV}}));
    installHome({receiver}, {activity("A-DTV", "D-DTV")});
    auto controller = runningController("A-DTV");
    controller->setHasPlaylists(true);
    controller->setHasDVR(true);
    controller->setShowMediaDisplay(true);  // the receiver's code set shows what it plays
    GuideDelegate& guide = *controller->guideDelegate();
    const auto view = std::make_shared<RecordingGuideView>();
    guide.setGuideView(view);

    const auto line = TovrinApplication::shared().controllerForDevice(installedDevice("D-DTV"));
    ASSERT_TRUE(line);
    line->sendCommand(".PLAYLIST STATUS", *installedDevice("D-DTV").asDictionary(), std::nullopt);
    line->sendCommand(".TUNED STATUS", *installedDevice("D-DTV").asDictionary(), std::nullopt);
    // Only the second request's result is awaited. The playlist checks that follow have no wait of
    // their own, so they count on the first request having been handled by then.
    ASSERT_TRUE(runUntil([&] { return guide.liveChannel() == std::optional<std::string>("7"); }, 10.0));
    EXPECT_EQ(guide.playlistObject("recordings").count(), 4u);
    ASSERT_EQ(eventsOfType(FeedbackDVRItems).size(), 1u);
    EXPECT_EQ(eventsOfType(FeedbackDVRItems)[0].params.objectForKey("value").count(), 4u);
    EXPECT_FALSE(eventsOfType(FeedbackChannelNumber).empty());

    // The receiver's list changed: the guide lists the recordings, one folder for the series.
    guide.incFeedback(Value(), FeedbackBrowserDVRListChanged, installedDevice("D-DTV"));
    // The four recordings make two rows: three episodes share the row at index 0, and the
    // remaining one has a row to itself.
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"Evening News", "Nature"}));
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("right"), Value("3 episodes"));
}

TEST_F(GuideEndToEndTest, AHEOSPlayersPlayStateAndAFailedRequestReachTheGuideAndTheHandsets) {
    installCodeSets({codeSet(kCodeSetHEOS, Dictionary::make({{".SOURCES STATUS", "heos://browse/get_music_sources"}}), Dictionary::make(), 13)});
    MutableDictionary player = receiverDevice(receiverLine.port()).mutableCopy();
    player.setObject(Value("D-HEOS"), "uuid");
    player.setObject(Value(kCodeSetHEOS), "codesetuuid");
    player.setObject(Value(13), "type");
    player.setObject(Value("5"), "heospid");
    installHome({Value(player)}, {activity("A-HEOS", "D-HEOS")});
    auto controller = runningController("A-HEOS");
    controller->setHasPlaylists(true);
    GuideDelegate& guide = *controller->guideDelegate();
    const auto view = std::make_shared<RecordingGuideView>();
    guide.setGuideView(view);

    // Browsing into a source pushes a level; back at the top the player is asked for its sources.
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(Dictionary::make({{"sid", "1"}, {"chname", "Pandora"}})), 0);
    guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -2);
    ASSERT_TRUE(runUntil([&] { return receiverLine.count("heos://browse/get_music_sources") == 1; }, 5.0));
    // The level has to be there before the recording is pushed; otherwise the zero awaited at the
    // end would prove nothing.
    ASSERT_EQ(view->levelCount(), 1u);

    // One recording holds both the play state and the failure, so each is awaited by itself.
    receiverLine.push(readText(fixturesDirectory() / "heos" / "player.txt"));
    ASSERT_TRUE(runUntil([&] { return guide.mediaPlayState() == 2; }, 5.0));
    const std::vector<RecordedEvent> states = eventsOfType(FeedbackPlayState);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].params.objectForKey("value"), Value(2));
    // The recorded failure makes the view leave the level it shows.
    ASSERT_TRUE(runUntil([&] { return view->levelCount() == 0; }, 5.0));
}

}  // namespace
