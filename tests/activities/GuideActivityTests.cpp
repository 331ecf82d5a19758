// The guide of a real activity controller: channel tuning on a loopback line device, the DISH and
// DirecTV recording lists, the DISH play options, the Yamaha and HEOS browsing, and feedback that a
// parser reports on its own thread reaching the guide and the handsets, and browse lists that go to
// the guide alone.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ActionWalkFixture.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideChannelLookup.h"
#include "guide/GuideDelegate.h"
#include "protocols/ChannelGuideLookup.h"
#include "protocols/YamahaYXCFeedback.h"
#include "support/RecordingGuideView.h"

namespace {

// Builds a code set for a receiver tuned by keys. Each digit's code is "D" plus the digit ("DIGIT
// 5" sends "D5"), so the lines the device got read as the keys pressed. The extras are set last,
// so an extra with a base name would replace the base code.
Dictionary guideDigitCodes(std::initializer_list<std::pair<std::string_view, Value>> extra) {
    MutableDictionary codes = MutableDictionary::make({{"DIGIT SEPARATOR", "DSEP"}, {"LIVE TV", "LIVE"}});
    for (char digit = '0'; digit <= '9'; ++digit) codes.setObject(Value(std::string("D") + digit), std::string("DIGIT ") + digit);
    for (const auto& [name, code] : extra) codes.setObject(code, name);
    return codes.copy();
}

// Every device here is a line device, and the tests judge the guide mainly by the lines that reach
// `receiverLine`. Each activity holds one device with the same suffix, so a test picks a
// receiver's behaviour by naming its activity.
class GuideActivityTest : public ActionWalkTest {
protected:
    void SetUp() override {
        ActionWalkTest::SetUp();
        // The markers stand for a command's arguments in the order ##, $$, ^^, ~~: ".LIST STATUS"
        // goes out as "LIST netusb server 0 8". The words before them are distinct within a code
        // set, so a line tells which command was chosen; the four DISH play commands differ in
        // their first letter alone. KEY-CS has "CURSOR ENTER" but no "ENTER", which the keying
        // tests rely on.
        installCodeSets({codeSet(kCodeSetDirecTV, Dictionary::make({{".CHANNEL SET", "TUNE ##"}, {".PLAY STATUS", "PLAY ##"}})),
                         codeSet(kCodeSetTiVo, guideDigitCodes({{".CHANNEL SET", "SETCH ##"}, {"ENTER", "ENT"}})),
                         codeSet("KEY-CS", guideDigitCodes({{"CURSOR ENTER", "CENT"}})),
                         codeSet(kCodeSetDISH, Dictionary::make({{"POWER ON", "DON"}, {".ATTACH STATUS", "ATTACH"}, {".PLAY STATUS", "P ## $$ ^^"},
                                                          {".HOP PLAY STATUS", "H ## $$ ^^"}, {".RESUME PLAY STATUS", "R ## $$ ^^"},
                                                          {".NOHOP PLAY STATUS", "N ## $$ ^^"}, {".CHANNEL SET", "DCH ## $$"},
                                                          {".PLAYLIST ITEM STATUS", "ITEM ## $$ ^^"}})),
                         codeSet("YXC-CS", Dictionary::make({{".INPUT SET", "IN ##"}, {".PREPARE STATUS", "PREP ##"},
                                                            {".LIST STATUS", "LIST ## $$ ^^ ~~"}, {".LIST SET STATUS", "LSET ## $$ ^^ ~~"},
                                                            {".RETURN STATUS", "RET ##"}})),
                         codeSet(kCodeSetHEOS, Dictionary::make({{".SOURCES STATUS", "SOURCES"}}))});
        // Devices that share a code set differ only in the settings under test: D-TIVO-TSN adds a
        // "tsn" to D-TIVO, and D-KEY and D-KEY3 differ in padding type and delay. The delay of 10
        // keeps keyed tuning quick, while D-KEY3's 500 is large enough to be recognised in its
        // queue entries.
        installHome({lineDevice("D-DTV", kCodeSetDirecTV, {{"brand", "DirecTV"}}), lineDevice("D-TIVO", kCodeSetTiVo, {{"channelchangedelay", 10}}),
                     lineDevice("D-TIVO-TSN", kCodeSetTiVo, {{"tsn", "TSN-1"}, {"channelchangedelay", 10}}),
                     lineDevice("D-KEY", "KEY-CS", {{"channelchangetype", "zeroprefix4"}, {"channelchangedelay", 10}}),
                     lineDevice("D-KEY3", "KEY-CS", {{"channelchangetype", "zeroprefix"}, {"channelchangedelay", 500}}),
                     lineDevice("D-DISH", kCodeSetDISH), lineDevice("D-YXC", "YXC-CS", {{"family", kDeviceFamilyMusicCast}}), lineDevice("D-HEOS", kCodeSetHEOS)},
                    {activity("A-DTV", "D-DTV"), activity("A-TIVO", "D-TIVO"), activity("A-TIVO-TSN", "D-TIVO-TSN"), activity("A-KEY", "D-KEY"),
                     activity("A-KEY3", "D-KEY3"), activity("A-DISH", "D-DISH"), activity("A-YXC", "D-YXC"), activity("A-HEOS", "D-HEOS")});
    }

    // The guide of an activity, with a recording view and the capabilities a code set would give.
    GuideDelegate& guideOf(const std::shared_ptr<ActivityController>& controller, bool dvr = false) {
        // The capabilities are set before the view is attached. The returned reference owns
        // nothing, so the caller has to hold on to the controller for as long as it uses the
        // guide.
        controller->setHasPlaylists(true);
        controller->setHasDVR(dvr);
        GuideDelegate& guide = *controller->guideDelegate();
        guide.setGuideView(view);
        return guide;
    }

    // The lines the shared line device got, once there are `count` of them.
    std::vector<std::string> linesOnceThere(std::size_t count) {
        // The log is not emptied between calls, so `count` is the running total for the test and
        // not the number of new lines. The wait also ends when the time is up, so callers have to
        // compare what they get.
        runUntil([&] { return receiverLine.lines().size() >= count; }, 5.0);
        // Running on a little after the expected lines are there lets a surplus line arrive too,
        // so that an exact comparison fails on it.
        runFor(0.1);
        return receiverLine.lines();
    }

    // GoogleTest builds a new fixture object for each test, so the rows and the push, pop and
    // reload counts start afresh every time.
    std::shared_ptr<RecordingGuideView> view = std::make_shared<RecordingGuideView>();
};

// Both receivers take the whole channel in one ".CHANNEL SET" command, but write a subchannel
// differently. D-TIVO can be tuned this way because it has no "tsn"; with one, the same code set
// is keyed digit by digit, as the next test shows.
TEST_F(GuideActivityTest, DirectTuningAdaptsTheChannelToTheReceiver) {
    struct Case {
        const char* activity;
        const char* device;
        const char* channel;
        const char* line;
        const char* lastHit;
    };
    // The dot of "5.1" becomes "&minor=" for DirecTV and "-" for TiVo. The guide remembers the
    // adapted form, so `lastHit` is the argument of the line and not the channel as it was passed
    // in.
    const Case cases[] = {
        {"A-DTV", "D-DTV", "5.1", "TUNE 5&minor=1", "5&minor=1"},
        {"A-TIVO", "D-TIVO", "5.1", "SETCH 5-1", "5-1"},
    };
    // Counts across both cases, since the two devices write to the same line log.
    std::size_t expected = 0;
    for (const Case& c : cases) {
        auto controller = controllerFor(c.activity);
        // Tuning needs no guide view, so none is attached and the sender is null.
        controller->guideDelegate()->guideViewControllerChannelHit(nullptr, c.channel, installedDevice(c.device));
        const std::vector<std::string> lines = linesOnceThere(++expected);
        ASSERT_EQ(lines.size(), expected) << c.activity;
        EXPECT_EQ(lines.back(), c.line);
        EXPECT_EQ(controller->guideDelegate()->lastChannelHit(), std::optional<std::string>(c.lastHit));
    }
}

TEST_F(GuideActivityTest, DigitTuningKeysEachCharacterThenEnter) {
    auto controller = controllerFor("A-TIVO-TSN");
    // The device's "tsn" turns "5-1" into single keys: LIVE TV first, then D5, the separator's
    // DSEP for the dash and D1, then ENTER to finish.
    controller->guideDelegate()->guideViewControllerChannelHit(nullptr, "5-1", installedDevice("D-TIVO-TSN"));
    EXPECT_EQ(linesOnceThere(5), (std::vector<std::string>{"LIVE", "D5", "DSEP", "D1", "ENT"}));
    // Keying leaves the last tuned channel alone.
    EXPECT_FALSE(controller->guideDelegate()->lastChannelHit());
}

TEST_F(GuideActivityTest, ZeroPaddedTuningHasNoEnter) {
    auto padded = controllerFor("A-KEY");
    // "zeroprefix4" pads "7" to "0007". The code set does have a "CURSOR ENTER", so its absence
    // from the lines comes from the padding and not from a missing code.
    padded->guideDelegate()->guideViewControllerChannelHit(nullptr, "7", installedDevice("D-KEY"));
    EXPECT_EQ(linesOnceThere(4), (std::vector<std::string>{"D0", "D0", "D0", "D7"}));
}

// A channel with a letter is keyed as it is (no padding, no enter), spaced by the device's delay;
// the letter has no code, so the line refuses it.
TEST_F(GuideActivityTest, AChannelWithALetterIsKeyedUnpaddedAtTheDevicesPace) {
    auto lettered = controllerFor("A-KEY3");
    lettered->guideDelegate()->guideViewControllerChannelHit(nullptr, "1a2", installedDevice("D-KEY3"));
    // The queue is read straight after the hit and not through the line, because the entries also
    // carry the delay, which the lines do not show.
    const std::vector<Dictionary> entries = queued("D-KEY3");
    std::vector<std::string> names;
    // An entry without a name becomes "?", so it shows up in the comparison instead of being
    // dropped.
    for (const Dictionary& entry : entries) names.push_back(entry.stringForKey("name").value_or("?"));
    EXPECT_EQ(names, (std::vector<std::string>{"DIGIT 1", "DIGIT 2"}));
    // The device's "channelchangedelay" of 500 appears in each entry as 0.5.
    for (const Dictionary& entry : entries) EXPECT_EQ(entry.objectForKey("delay"), Value(0.5));
}

TEST_F(GuideActivityTest, ACodeSetWithoutEnterEndsWithCursorEnter) {
    // Uses the code set of D-KEY without a "channelchangetype", so "12" is not padded and does
    // need a closing key. With no "ENTER" in the set, "CURSOR ENTER" and its code CENT take that
    // place.
    installHome({lineDevice("D-KEY-PLAIN", "KEY-CS", {{"channelchangedelay", 10}})}, {activity("A-KEY-PLAIN", "D-KEY-PLAIN")});
    auto plain = controllerFor("A-KEY-PLAIN");
    plain->guideDelegate()->guideViewControllerChannelHit(nullptr, "12", installedDevice("D-KEY-PLAIN"));
    EXPECT_EQ(linesOnceThere(3), (std::vector<std::string>{"D1", "D2", "CENT"}));
}

// Recordings with the same title share one folder row, placed where the title first occurs: the
// five recordings become News, Film and the untitled one. A title that occurs once stays a plain
// row that plays on tap.
TEST_F(GuideActivityTest, TheDirecTVRecordingsFoldIntoFolderRowsByTitle) {
    auto controller = controllerFor("A-DTV");
    GuideDelegate& guide = guideOf(controller, true);
    // A null title or episode leaves its key out of the record altogether. The start time doubles
    // as the unique id, so the number in a PLAY line tells which recording was sent.
    const auto recording = [](const char* title, const char* episode, std::int64_t start) {
        MutableDictionary record = MutableDictionary::make({{"startTime", start}, {"major", 5}, {"isViewed", true}, {"uniqueId", start}});
        if (title) record.setObject(Value(title), "title");
        if (episode) record.setObject(Value(episode), "episodeTitle");
        return Value(record);
    };
    // Filling the list takes two steps: the items are handed to the controller first, then the
    // list-changed feedback makes the guide build its rows from them. The nil value there asks for
    // the top list and not for one folder.
    controller->incomingFeedback(FeedbackDVRItems,
                                 Value(Array::make({recording("News", "Mon", 100), recording("Film", nullptr, 200), recording("News", "Tue", 300),
                                                    recording(nullptr, nullptr, 400), recording("News", "Wed", 500)})),
                                 installedDevice("D-DTV"), Value());
    guide.incFeedback(Value(), FeedbackBrowserDVRListChanged, installedDevice("D-DTV"));
    EXPECT_EQ(view->favoritesCount(), 3u);
    const Value folder = view->favoriteAtIndexPath(0);
    EXPECT_EQ(folder.objectForKey("chname"), Value("News"));
    EXPECT_EQ(folder.objectForKey("right"), Value("3 episodes"));
    EXPECT_EQ(folder.objectForKey("tap"), Value("open"));
    EXPECT_EQ(view->favoriteAtIndexPath(1).objectForKey("tap"), Value("play"));
    EXPECT_EQ(view->favoriteAtIndexPath(1).objectForKey("watched"), Value(1.0));
    EXPECT_TRUE(view->favoriteAtIndexPath(2).objectForKey("chname").isNil());  // no title: listed on its own

    // "open" on the folder shows its three recordings; "play" sends the recording's id.
    guide.guideViewControllerPlaylistCommand(view.get(), "open", Array::make({folder}), 0);
    // Inside the folder every row has the same title, so the episode name on the left tells them
    // apart. The rows keep the order of arrival, Mon, Tue, Wed, which makes index 2 the recording
    // with id 500.
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"News", "News", "News"}));
    EXPECT_EQ(view->getPlaylistTitle(), "News");
    EXPECT_EQ(view->favoriteAtIndexPath(2).objectForKey("left"), Value("Wed"));
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make({view->favoriteAtIndexPath(2)}), 2);
    EXPECT_EQ(linesOnceThere(1).back(), "PLAY 500");
    // Back steps pop one level and stay in the guide.
    EXPECT_TRUE(guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -1));
    EXPECT_EQ(view->count("pop"), 1u);
}

// DISH recordings fold by series number and not by title. Series 0 means no series: Movie and
// Other both have it and still get a row each. A folder is placed by its newest recording, so Show
// (200) comes between Movie (300) and Other (50).
TEST_F(GuideActivityTest, DISHRecordingsFoldBySeriesNewestFirstWithSeasonAndEpisodeInTheFolder) {
    auto controller = controllerFor("A-DISH");
    GuideDelegate& guide = guideOf(controller, true);
    // The recording time is also the "dvr_id", so the newer Show episode, S2:E6, is item 200 in
    // the lines and replies below.
    const auto recording = [](const char* title, std::int64_t series, std::int64_t recorded, std::int64_t season, std::int64_t episode) {
        return Value(Dictionary::make({{"title", title}, {"series", series}, {"season_num", season}, {"episode_num", episode}, {"theme", 1},
                                       {"dvr_info", Dictionary::make({{"dvr_id", recorded}, {"src", 1}, {"type", 2}, {"rec_tm_utc", recorded}})}}));
    };
    controller->incomingFeedback(FeedbackDVRItems,
                                 Value(Array::make({recording("Show", 7, 100, 2, 5), recording("Movie", 0, 300, 0, 0), recording("Show", 7, 200, 2, 6),
                                                    recording("Other", 0, 50, 0, 0)})),
                                 installedDevice("D-DISH"), Value());
    guide.incFeedback(Value(), FeedbackBrowserDVRListChanged, installedDevice("D-DISH"));
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"Movie", "Show", "Other"}));
    EXPECT_EQ(view->favoriteAtIndexPath(1).objectForKey("count"), Value(2));
    EXPECT_EQ(view->favoriteAtIndexPath(1).objectForKey("right"), Value("2 episodes"));
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("accessory"), Value(5));

    // With a series number as its value, the same feedback lists that series' recordings instead
    // of the top list. Newest first puts episode 6 (200) ahead of episode 5 (100).
    guide.incFeedback(Value("7"), FeedbackBrowserDVRListChanged, installedDevice("D-DISH"));
    ASSERT_EQ(view->favoritesCount(), 2u);
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("right"), Value("S2:E6"));
    EXPECT_EQ(view->favoriteAtIndexPath(1).objectForKey("right"), Value("S2:E5"));

    // A row coming into view asks for its details once; the details complete it once.
    const Value shown = view->favoriteAtIndexPath(0);
    guide.guideViewControllerDidDisplayFavorite(view.get(), shown, 0, 0);
    // The second call passes the row as the view holds it now, since the guide may have changed it
    // on the first.
    guide.guideViewControllerDidDisplayFavorite(view.get(), view->favoriteAtIndexPath(0), 0, 0);
    linesOnceThere(1);
    // Gives a second request time to go out. The single line holds "dvr_id", "type" and "src" in
    // that order: 200, 2, 1.
    runFor(0.3);
    EXPECT_EQ(receiverLine.lines(), (std::vector<std::string>{"ITEM 200 2 1"}));
    // The reply finds its row by "dvr_id" 200, and its title and episode name join into "Show:
    // Pilot". Only the episode name varies, so a second reply that was applied would be visible in
    // the row.
    const auto details = [](const char* episode) {
        return Value(Dictionary::make({{"dvr_info", Dictionary::make({{"dvr_id", 200}})},
                                       {"detail_evt", Dictionary::make({{"svc_info", Dictionary::make({{"svc", 9}})},
                                                                        {"evt_info", Dictionary::make({{"title", "Show"}, {"eps_name", episode}})}})}}));
    };
    guide.incFeedback(details("Pilot"), FeedbackBrowserPlaylistItem, installedDevice("D-DISH"));
    guide.incFeedback(details("Changed"), FeedbackBrowserPlaylistItem, installedDevice("D-DISH"));
    EXPECT_EQ(view->favoriteAtIndexPath(0).objectForKey("chname"), Value("Show: Pilot"));
    EXPECT_EQ(view->count("reloadRows"), 1u);
}

// All four options send the same arguments, "dvr_id", "type" and "src" (42, 2, 1), and differ in
// the template: 1 takes the HOP command, 2 RESUME, 3 NOHOP and 0 the plain play.
TEST_F(GuideActivityTest, TheDISHPlayOptionsSendTheCommandTheirLabelNames) {
    auto controller = controllerFor("A-DISH");
    GuideDelegate& guide = guideOf(controller, true);
    const Value item = Value(Dictionary::make({{"dvr_info", Dictionary::make({{"dvr_id", 42}, {"src", 1}, {"type", 2}})}}));
    // With a connection id on record the play command goes out alone; without one the receiver is
    // attached first, which would add lines and upset the count.
    DeviceStatus::sharedDeviceStatus().setStatusObjectForDevice(Value("C-1"), installedDevice("D-DISH"), "dishConnectionID");
    struct Case {
        std::int64_t option;
        const char* line;
    };
    std::size_t count = 0;
    for (const Case& c : {Case{1, "H 42 2 1"}, Case{2, "R 42 2 1"}, Case{3, "N 42 2 1"}, Case{0, "P 42 2 1"}}) {
        // Showing the options stores the item, and sending a command clears it again, so every
        // round has to show them anew.
        guide.showDISHDVRPlayCommandForItem(item, installedDevice("D-DISH"));
        guide.dishDVRPlayCommand(c.option, installedDevice("D-DISH"));
        EXPECT_TRUE(guide.dvrPlayItem().isNil());
        const std::vector<std::string> lines = linesOnceThere(++count);
        ASSERT_EQ(lines.size(), count);
        EXPECT_EQ(lines.back(), c.line) << c.option;
    }
}

TEST_F(GuideActivityTest, DISHPlayWithoutAConnectionAttachesTheReceiverFirst) {
    auto controller = controllerFor("A-DISH");
    GuideDelegate& guide = guideOf(controller, true);
    // The device status is a shared object, so any connection id it holds for this receiver is
    // removed before the test depends on there being none.
    DeviceStatus::sharedDeviceStatus().removeAllStatusObjectsForDevice(installedDevice("D-DISH"));
    // The item is stored directly, without going through the options, which is all that
    // `dishDVRPlayCommand` needs to find it.
    guide.setDvrPlayItem(Value(Dictionary::make({{"dvr_info", Dictionary::make({{"dvr_id", 42}, {"src", 1}, {"type", 2}})}})));
    guide.dishDVRPlayCommand(2, installedDevice("D-DISH"));
    // The order matters here: power on, attach, and only then the resume command chosen by option
    // 2.
    EXPECT_EQ(linesOnceThere(3), (std::vector<std::string>{"DON", "ATTACH", "R 42 2 1"}));
}

TEST_F(GuideActivityTest, YamahaInputsWithoutABrowseListAreSelectedAndBrowseRowsStay) {
    auto controller = controllerFor("A-YXC");
    GuideDelegate& guide = guideOf(controller);
    // The guide looks up the tapped row's "userData" as an "id" in this list. A "play_info_type"
    // of "none" means the input is just selected; "netusb" means it has a list to browse. It has
    // to be in place before a row is tapped.
    controller->commandParser()->familyState<YamahaYXCFeedback::State>().yxcDict = Value(Dictionary::make(
        {{"system", Dictionary::make({{"input_list", Array::make({Value(Dictionary::make({{"id", "hdmi1"}, {"play_info_type", "none"}})),
                                                                  Value(Dictionary::make({{"id", "server"}, {"play_info_type", "netusb"}}))})}})}}));
    guide.incFeedback(Value(Array::make({Value(Dictionary::make({{"chname", "HDMI 1"}, {"userData", "hdmi1"}})),
                                         Value(Dictionary::make({{"chname", "Server"}, {"userData", "server"}}))})),
                      FeedbackBrowserServicePlaylists, installedDevice("D-YXC"));
    // "display" tells the guide how to treat a tap: 1 is the input list, 2 a browse list below it.
    EXPECT_EQ(guide.playlistObject("display"), Value(1));

    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), view->favoriteAtIndexPath(0), 0));
    EXPECT_EQ(linesOnceThere(1).back(), "IN hdmi1");
    // On the input list the row of the receiver's current input plays.
    controller->setReceiverInputString(std::string("HDMI 1"));
    EXPECT_EQ(guide.guideViewControllerGetPlayStateForFavorite(view.get(), view->favoriteAtIndexPath(0)), 1);
    EXPECT_EQ(guide.guideViewControllerGetPlayStateForFavorite(view.get(), view->favoriteAtIndexPath(1)), 0);

    // A browsable input opens its list: a level is pushed and the list is asked for.
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), view->favoriteAtIndexPath(1), 1));
    // The first line is left from the earlier tap. The server input adds two: a prepare command
    // with its id, then the list request, which names its "play_info_type" before the id.
    EXPECT_EQ(linesOnceThere(3), (std::vector<std::string>{"IN hdmi1", "PREP server", "LIST netusb server 0 8"}));
    EXPECT_EQ(guide.playlistObject("display"), Value(2));
    EXPECT_EQ(view->levelCount(), 1u);

    // A browse row: selection stays in the view; "play" plays it and marks it.
    const Value song = Value(Dictionary::make({{"chname", "Song"}}));
    // True here, where the taps on the input list gave false, because in a browse list a tap alone
    // sends nothing.
    EXPECT_TRUE(guide.guideViewControllerSelectedPlaylist(view.get(), song, 0));
    guide.guideViewControllerPlaylistCommand(view.get(), "play", Array::make({song}), 4);
    // The row is addressed by the index handed to the command, 4, and not by anything in the row
    // itself.
    EXPECT_EQ(linesOnceThere(4).back(), "LSET netusb play 4 main");
    EXPECT_EQ(guide.guideViewControllerGetPlayStateForFavorite(view.get(), song), 1);

    // Back to the top from one level deep returns once and shows the inputs again.
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -2));
    EXPECT_EQ(linesOnceThere(5).back(), "RET netusb");
    EXPECT_EQ(view->levelCount(), 0u);
    EXPECT_EQ(view->favoritesCount(), 2u);
    EXPECT_EQ(guide.playlistObject("display"), Value(1));
}

TEST_F(GuideActivityTest, HEOSMediaAreHandedOnWithoutALevelAndTheTopAsksForTheSources) {
    auto controller = controllerFor("A-HEOS");
    GuideDelegate& guide = guideOf(controller);
    // An item with a "mid" is a medium and opens no level. One with a "sid" but no "mid", like
    // Pandora below, is a source: it pushes a level titled with its "chname".
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), Value(Dictionary::make({{"mid", "m1"}, {"name", "Song"}})), 0));
    EXPECT_EQ(view->count("push"), 0u);
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), Value(Dictionary::make({{"sid", "1"}, {"chname", "Pandora"}})), 0));
    EXPECT_EQ(view->count("push"), 1u);
    EXPECT_EQ(view->getPlaylistTitle(), "Pandora");
    // For HEOS the way to the top asks the device for its sources again instead of popping the
    // levels in the view.
    EXPECT_FALSE(guide.guideViewControllerSelectedPlaylist(view.get(), Value(), -2));
    EXPECT_EQ(view->count("pop"), 0u);
    runUntil([&] { return receiverLine.count("SOURCES") == 1; });
    EXPECT_EQ(receiverLine.count("SOURCES"), 1u);
}

// A CasaTunes server's browse lists go to the activity's guide, and not to handsets as feedback.
TEST_F(GuideActivityTest, CasaTunesBrowseListsGoToTheGuideAlone) {
    installHome({lineDevice("D-CASA", kCodeSetCasaTunes, {{"brand", Value("CasaTunes")}, {"method", Value("http")}, {"type", Value(13)}})},
                {activity("A-CASA", "D-CASA")});
    auto controller = controllerFor("A-CASA");
    // Called to attach the recording view; the returned guide is not needed, since the list
    // arrives through the parser.
    guideOf(controller);
    const Value casa = installedDevice("D-CASA");
    const auto commandController = TovrinApplication::shared().controllerForDevice(casa);
    ASSERT_TRUE(commandController);
    // The reply is handed straight to the parser, with ".CHANNELS STATUS" as the command it
    // answers. The guide shows the one item of the reply and adds a "Bookmarks" row after it.
    controller->commandParser()->parseReceived(Value(bytesFromString(R"({"MediaItems":[{"Title":"Radio","ID":12}]})")), *commandController, casa,
                                               Value(".CHANNELS STATUS"), Value());
    ASSERT_TRUE(runUntil([&] { return view->titles() == std::vector<std::string>{"Radio", "Bookmarks"}; })) << testing::PrintToString(view->titles());
    // Feedback for handsets would have gone out in the same turn of the controller's loop.
    for (const RecordedEvent& event : events(6))
        EXPECT_NE(event.params.objectForKey("type"), Value(static_cast<std::int64_t>(FeedbackBrowserPlaylists)));
}

// A parser on another thread reports a live channel and a play state: the guide follows on the
// controller's loop and the handsets get their events.
TEST_F(GuideActivityTest, FeedbackFromAParserThreadReachesTheGuideAndTheHandsets) {
    auto controller = controllerFor("A-DTV");
    const Value dvr = installedDevice("D-DTV");
    std::thread parserThread([&] {
        controller->incomingFeedback(FeedbackChannelNumber, Value("5.1"), dvr, Value());
        controller->incomingFeedback(FeedbackPlayState, Value(2), dvr, Value());
    });
    // The join makes sure both reports were handed over, in this order, before the test waits for
    // their effect.
    parserThread.join();
    // The play state was reported last, so once it has reached the guide, the channel reported
    // before it can be checked without another wait.
    ASSERT_TRUE(runUntil([&] { return controller->guideDelegate()->mediaPlayState() == 2; }));
    EXPECT_EQ(controller->guideDelegate()->liveChannel(), std::optional<std::string>("5.1"));
    const auto sent = events(6);
    ASSERT_GE(sent.size(), 2u);
    // The handset events keep the order of the reports: the channel number first, as type 501 with
    // its value, then the play state as type 51.
    EXPECT_EQ(sent[0].params.objectForKey("type"), Value(501));
    EXPECT_EQ(sent[0].params.objectForKey("value"), Value("5.1"));
    EXPECT_EQ(sent[1].params.objectForKey("type"), Value(51));
}

// The DVR parsers read the last tuned channel on their own threads while the controller's loop tunes;
// a parser hands the Yamaha now-playing item straight to the guide from its thread.
TEST_F(GuideActivityTest, ParserThreadsReadTheTunedChannelAndHandResultsToTheGuide) {
    auto controller = controllerFor("A-YXC");
    // `lastTunedChannelForParser` gets its answer through this installed lookup, which is shared
    // state and not part of the controller. It is therefore in place before the reader thread
    // starts.
    installChannelGuideLookup(std::make_shared<GuideChannelLookup>());
    const std::shared_ptr<CommandParser> parser = controller->commandParser();
    std::atomic<bool> stop{false};
    std::size_t seen = 0;
    std::thread reader([&] {
        while (!stop)
            if (lastTunedChannelForParser(*parser)) ++seen;
    });
    const Value item = Value(Dictionary::make({{"chname", "Song"}}));
    std::thread reporter([&] { controller->guideFeedback(item, FeedbackBrowserYXCNowPlaying, installedDevice("D-YXC")); });
    // Tunes 0 to 199 while the reader keeps asking for the channel, so reads and writes overlap.
    // Once the loop is done the last channel has to be "199".
    for (int channel = 0; channel < 200; ++channel) controller->guideDelegate()->setLastChannelHit(std::to_string(channel));
    reporter.join();
    // The item was handed over on another thread, so joining that thread is not enough: the guide
    // may store it as "lastplay" only later.
    ASSERT_TRUE(runUntil([&] { return controller->guideDelegate()->playlistObject("lastplay") == item; }));
    stop = true;
    // The reader has to be finished before the lookup is removed below, because it calls through
    // it on every pass.
    reader.join();
    EXPECT_EQ(lastTunedChannelForParser(*parser), std::optional<std::string>("199"));
    // Removes the lookup again, so that later tests in the same process do not find this one still
    // installed.
    installChannelGuideLookup(nullptr);
}

}  // namespace
