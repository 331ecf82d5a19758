// Command rewriting on the way to the device: discrete, toggled and emulated mute, volume steps
// (absolute volumes, format 301's steps, a named device's cached volume), play as pause, chapter
// jumps on a library source and playback speeds.
#include <gtest/gtest.h>

#include "ActionWalkFixture.h"
#include "config/KnownCodeSets.h"
#include "support/LogCapture.h"

namespace {

// Presses remote commands on an activity controller and checks what lands in a device's queue,
// what state the controller keeps and what the front end is told. The code sets installed in SetUp
// decide which rewriting applies, because each gives its device a different choice of commands. A
// test makes a controller, sets the state a device would have reported (volume, mute, play state,
// speed, position), sends a list through press and reads the queue back with last, queued or
// queuedNames. State set on the controller has to come before the press, since the rewriting is
// worked out from it.
class RewritingTest : public ActionWalkTest {
protected:
    void SetUp() override {
        ActionWalkTest::SetUp();
        // The gaps in these sets matter as much as the entries. AVS-CS has an absolute volume but
        // no mute, so mute must be emulated; AMP-CS has separate on and off commands but no
        // toggle; TOG-CS has only the toggle. BOX-CS and ODD-CS take a parameter on their volume
        // steps and name their own volume format, 9999 being one the controller does not know.
        // Adding a mute command to AVS-CS would take the emulated mute tests off their path.
        installCodeSets({
            codeSet("AVS-CS", Dictionary::make({{".VOLUME SET", "MV##"}, {"VOLUME UP", "VU"}, {"VOLUME DOWN", "VD"}})),
            codeSet("AMP-CS", Dictionary::make({{"MUTE ON", "MUON"}, {"MUTE OFF", "MUOFF"}, {"VOLUME UP", "VU"}})),
            codeSet("TOG-CS", Dictionary::make({{"MUTE TOGGLE", "MUT"}, {"VOLUME UP", "VU"}})),
            codeSet("BOX-CS", Dictionary::make({{"PLAY", "BXPLAY"}, {"VOLUME UP", "VOL##"}, {"VOLUME DOWN", "VOL##"},
                                                {".VOLUME FORMAT", "1"}, {"MENU", "BXMENU"}})),
            codeSet("ODD-CS", Dictionary::make({{"VOLUME UP", "VOL##"}, {"VOLUME DOWN", "VOL##"}, {".VOLUME FORMAT", "9999"}})),
            codeSet("SPD-CS", Dictionary::make({{"PLAY", "PL"}, {"PAUSE", "PA"}, {"FORWARD", "FF"}, {"REVERSE", "RW"}, {".RATE SET", "RT##"}})),
            codeSet(kCodeSetITunes, Dictionary::make({{"CHAPTER NEXT", "CN"}, {"CHAPTER PREVIOUS", "CP"}, {".PLAY SET", "PS##"},
                                                      {"PLAY PAUSE TOGGLE", "PPT"}})),
        });
        installHome({lineDevice("D-AVS", "AVS-CS"), lineDevice("D-AMP", "AMP-CS"), lineDevice("D-TOG", "TOG-CS"),
                     lineDevice("D-BOX", "BOX-CS"), lineDevice("D-ODD", "ODD-CS"), lineDevice("D-SPD", "SPD-CS"),
                     lineDevice("D-ITU", kCodeSetITunes)},
                    {activity("A-AVS", "D-TV", "D-AVS"), activity("A-AMP", "D-TV", "D-AMP"), activity("A-TOG", "D-TV", "D-TOG"),
                     activity("A-SPD", "D-SPD"), activity("A-ITU", "D-ITU")});
    }
    // The items go in as one list, so a test can tell a command that is skipped from one that
    // stops the commands after it.
    void press(const std::shared_ptr<ActivityController>& controller, std::initializer_list<Value> items) {
        controller->actionExecuteCommands(list(items), Value(), ActivityController::ActionTracking::off);
    }
    // Without a device the controller picks the target from its activity; with one, the command is
    // aimed at that device and the activity's own volume and play state are left out of it.
    static Value command(const char* name, const char* deviceUUID = nullptr) {
        return deviceUUID ? item({{"command", name}, {"deviceuuid", deviceUUID}}) : item({{"command", name}});
    }
    // Expected parameters are built with the controller's own conversion functions, so these tests
    // prove which volume was chosen, not how a format encodes it.
    static std::string native(double db, std::int64_t format) {
        return ActivityController::deviceNativeFormatString(ActivityController::htonVolume(static_cast<float>(db), format), format);
    }
    // The name and parameter of the last entry queued for a device.
    static std::string last(const char* deviceUUID) {
        // An empty queue gives "(nothing)", so a failed expectation prints a readable text instead
        // of reading past the end. A nil parameter adds nothing, which means that expecting plain
        // "MUTE ON" also checks that no parameter was sent.
        const std::vector<Dictionary> entries = queued(deviceUUID);
        if (entries.empty()) return "(nothing)";
        const Dictionary& entry = entries.back();
        return entry.stringForKey("name").value_or("?") + (entry.objectForKey("param").isNil() ? "" : " " + entry.objectForKey("param").description());
    }
    // Gives a controller that can set absolute volumes in format 1 and already stands at db.
    // Passing -1000 stands for a volume that has not been reported yet.
    std::shared_ptr<ActivityController> volumeSetController(double db) {
        auto controller = controllerFor("A-AVS");
        controller->setHasVolumeSet(true);
        controller->setVolumeFormat(1);  // -80 to 16.5 dB
        controller->setDbVolume(db);
        return controller;
    }
};

// The saved volume is what marks an emulated mute as active. The first press stores -30 and sends
// the minimum, -80; the second finds the stored value, sends -30 again and clears it.
TEST_F(RewritingTest, EmulatedMuteGoesToTheMinimumAndBack) {
    auto controller = volumeSetController(-30);
    press(controller, {command("MUTE TOGGLE")});
    EXPECT_EQ(last("D-AVS"), ".VOLUME SET " + native(-80, 1));
    EXPECT_EQ(controller->dbSavedVolume(), Value(-30.0));
    EXPECT_EQ(controller->receiverMuted(), 1);
    press(controller, {command("MUTE TOGGLE")});
    EXPECT_EQ(last("D-AVS"), ".VOLUME SET " + native(-30, 1));
    EXPECT_TRUE(controller->dbSavedVolume().isNil());
    EXPECT_EQ(controller->receiverMuted(), 0);
    // The whole list is compared, so order counts: the front end hears of the mute change before
    // the volume that goes with it, and hears nothing else.
    EXPECT_EQ(frontEnd.calls, (std::vector<std::string>{"mute", "volume -80.000000", "unmute", "volume -30.000000"}));
    // Queueing comes before sending, so the test waits until both commands have reached the
    // receiver's line.
    ASSERT_TRUE(runUntil([&] { return receiverLine.lines().size() >= 2; }));
}

// At -80 there is nothing lower to go to, so no mute is sent. The VOLUME UP behind it is dropped
// too, which the empty queue shows; an unknown volume, by contrast, skips only the mute.
TEST_F(RewritingTest, EmulatedMuteAtTheMinimumAbandonsTheList) {
    auto controller = volumeSetController(-80);
    press(controller, {command("MUTE TOGGLE"), command("VOLUME UP")});
    EXPECT_TRUE(queued("D-AVS").empty());
}

TEST_F(RewritingTest, EmulatedMuteBeforeAnyVolumeReportSendsNothingAndSavesNothing) {
    LogCapture log;
    auto controller = volumeSetController(-1000);
    // Read before the press because the test asks only that the mute state stays as it was,
    // whatever its starting value is.
    const std::int64_t muted = controller->receiverMuted();
    press(controller, {command("MUTE TOGGLE"), command("MENU", "D-BOX")});
    EXPECT_TRUE(queued("D-AVS").empty());
    EXPECT_TRUE(controller->dbSavedVolume().isNil());
    EXPECT_EQ(controller->receiverMuted(), muted);
    EXPECT_EQ(queuedNames("D-BOX"), (std::vector<std::string>{"MENU"}));  // the rest of the list runs
    EXPECT_TRUE(log.logged("actionExecuteCommands: volume not known yet; mute not emulated"));
    // Once a volume is known, mute and unmute restore it, never the unknown -1000.
    controller->setDbVolume(-25);
    // Both presses travel in one list, so the second must already see the volume saved by the
    // first: -25 is stored, -80 goes out, then -25.
    press(controller, {command("MUTE TOGGLE"), command("MUTE TOGGLE")});
    const std::vector<Dictionary> entries = queued("D-AVS");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].objectForKey("param"), Value(native(-80, 1)));
    EXPECT_EQ(entries[1].objectForKey("param"), Value(native(-25, 1)));
}

// With separate commands the mute state picks which one replaces the toggle. With a real toggle
// the command goes out unchanged, and the controller keeps count of the state by flipping it on
// each press.
TEST_F(RewritingTest, DiscreteAndToggledMute) {
    auto discrete = controllerFor("A-AMP");
    press(discrete, {command("MUTE TOGGLE")});
    EXPECT_EQ(last("D-AMP"), "MUTE ON");
    // Sets the state as a report from the receiver would, so the second toggle has to become the
    // off command.
    discrete->setReceiverMuted(1);
    press(discrete, {command("MUTE TOGGLE")});
    EXPECT_EQ(last("D-AMP"), "MUTE OFF");

    auto toggled = controllerFor("A-TOG");
    toggled->setImmediateVolume(true);
    toggled->setReceiverMuted(-1);  // not reported yet: the first press counts it as unmuted
    press(toggled, {command("MUTE TOGGLE")});
    EXPECT_EQ(toggled->receiverMuted(), 0);
    press(toggled, {command("MUTE TOGGLE")});
    EXPECT_EQ(toggled->receiverMuted(), 1);
    press(toggled, {command("MUTE TOGGLE")});
    EXPECT_EQ(toggled->receiverMuted(), 0);
    EXPECT_EQ(queuedNames("D-TOG"), (std::vector<std::string>{"MUTE TOGGLE", "MUTE TOGGLE", "MUTE TOGGLE"}));
    // Both devices write to the same receiver line, so the three toggles and the one MUON of the
    // first half are counted together there.
    ASSERT_TRUE(runUntil([&] { return receiverLine.count("MUT") == 3 && receiverLine.count("MUON") == 1; }));
}

// A step is turned into a target volume, held inside the format's range and sent as .VOLUME SET.
// Format 301 has uneven steps: up from 50 adds 2 and up from 51 adds 1, so both land on 52. At a
// limit the volume is still sent, as with 100 in format 301 or -80 in format 1.
TEST_F(RewritingTest, VolumeStepsBecomeAbsoluteVolumes) {
    // The step is the signed change asked for, before the range is applied. It can therefore
    // differ from to minus from: VOLUME UP at 100 expects a step of 1 though the volume stays at
    // 100.
    struct Case {
        std::int32_t format;
        double from;
        const char* command;
        double to;
        float step;
    };
    // Every volume and step here is a multiple of 0.5, which binary floating point holds exactly,
    // so the plain equality checks below are sound. A new case with a value such as 0.1 would need
    // a tolerance.
    const Case cases[] = {
        {301, 50, "VOLUME UP", 52, 2},     {301, 51, "VOLUME UP", 52, 1},    {301, 52, "VOLUME DOWN", 50, -2},
        {301, 100, "VOLUME UP", 100, 1},   {1, -30, "VOLUME UP", -29.5, 0.5}, {1, -80, "VOLUME DOWN", -80, -0.5},
        {5, -30, "VOLUME DOWN", -31, -1},  {500, 10, "VOLUME UP", 10.5, 0.5}, {404, 10, "VOLUME DOWN", 9, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.from) + " " + c.command);
        auto controller = volumeSetController(c.from);
        // Replaces the format 1 set by the helper. The starting volume is kept as it is, so from
        // is read in the case's own format.
        controller->setVolumeFormat(c.format);
        press(controller, {command(c.command)});
        EXPECT_EQ(controller->dbVolume(), c.to);
        EXPECT_EQ(last("D-AVS"), ".VOLUME SET " + native(c.to, c.format));
        EXPECT_EQ(controller->trackingParamVolume(), c.step);
        EXPECT_EQ(frontEnd.calls.back(), "volume " + std::to_string(c.to));
        // Closes this case's controller so that the next case starts with a new one for the same
        // activity.
        TovrinApplication::shared().closeAllControllers();
    }
}

// Without a known range neither a target nor a minimum can be worked out. Both commands are in one
// list and both are logged, so an unknown format skips the command at hand and lets the list go
// on.
TEST_F(RewritingTest, AVolumeFormatWithoutARangeIsLoggedAndNotSent) {
    LogCapture log;
    auto controller = volumeSetController(-30);
    controller->setVolumeFormat(406);
    press(controller, {command("VOLUME UP"), command("MUTE TOGGLE")});
    EXPECT_TRUE(queued("D-AVS").empty());
    EXPECT_EQ(controller->dbVolume(), -30);
    EXPECT_TRUE(log.logged("actionExecuteCommands: unknown volume format 406; VOLUME UP not sent"));
    EXPECT_TRUE(log.logged("actionExecuteCommands: unknown volume format 406; mute not emulated"));
}

TEST_F(RewritingTest, VolumeStepsWaitForAVolumeReportAndEndAnEmulatedMute) {
    auto controller = volumeSetController(-1000);
    press(controller, {command("VOLUME UP")});
    EXPECT_TRUE(queued("D-AVS").empty());

    controller->setDbVolume(-30);
    // The mute saves -30 and moves to -80. The step then starts from the saved volume, giving
    // -29.5; counting from the muted level would give -79.5 and leave the listener near silence.
    press(controller, {command("MUTE TOGGLE"), command("VOLUME UP")});
    EXPECT_TRUE(controller->dbSavedVolume().isNil());
    EXPECT_EQ(controller->dbVolume(), -29.5);
    EXPECT_EQ(last("D-AVS"), ".VOLUME SET " + native(-29.5, 1));
}

TEST_F(RewritingTest, ANamedDeviceStepsFromItsCachedVolume) {
    // Three different sources are set up so that a mix-up shows: D-TV at -5, D-BOX at -20 and the
    // activity's own volume at -30. Only -20 leads to the -21 expected for D-BOX.
    ActivityControllerManager::shared().setCachedFeedbacks(MutableArray::make(
        {Value(MutableDictionary::make({{"fbT", 4}, {"device", "D-TV"}, {"value", -5.0}})),
         Value(MutableDictionary::make({{"fbT", 4}, {"device", "D-BOX"}, {"value", -20.0}})),
         Value(MutableDictionary::make({{"fbT", 4}, {"device", "D-ODD"}, {"value", -20.0}}))}));
    auto controller = controllerFor("A-AVS", {"D-BOX", "D-ODD"});
    controller->setHasVolumeSet(true);
    controller->setVolumeFormat(1);
    controller->setDbVolume(-30);
    LogCapture log;
    press(controller, {command("VOLUME DOWN", "D-BOX"), command("VOLUME UP", "D-ODD")});
    // The command keeps its name and carries the new absolute volume as its parameter, in the
    // format the device's own code set names. The step here is a whole 1 dB, against 0.5 for the
    // activity's own volume in the same format.
    EXPECT_EQ(last("D-BOX"), "VOLUME DOWN " + native(-21, 1));
    EXPECT_EQ(controller->dbVolume(), -30);  // the activity's own volume is not touched
    EXPECT_TRUE(queued("D-ODD").empty());
    EXPECT_TRUE(log.logged("actionExecuteCommands: unknown volume format 9999; VOLUME UP not sent"));
}

// The play state belongs to the activity's own device, so it says nothing about D-BOX. Its PLAY
// must go out as PLAY even from the same list.
TEST_F(RewritingTest, PlayWhilePlayingPausesOnlyTheActivitysOwnDevice) {
    auto controller = controllerFor("A-SPD", {"D-BOX"});
    controller->setMediaPlayState(1);
    press(controller, {command("PLAY"), command("PLAY", "D-BOX")});
    EXPECT_EQ(queuedNames("D-SPD"), (std::vector<std::string>{"PAUSE"}));
    EXPECT_EQ(queuedNames("D-BOX"), (std::vector<std::string>{"PLAY"}));
}

// In formats 2 and 3 the press becomes a .RATE SET with the new speed; in format 1 it stays
// FORWARD and carries the speed as parameter. Stepping from -1 goes straight to 1 and back,
// skipping 0. Limits hold the result: 8 in format 3 comes down to 6, and -8 in format 2 stays at
// -8.
TEST_F(RewritingTest, SpeedsStepAndClamp) {
    struct Case {
        std::int64_t format;
        double speed;
        const char* command;
        const char* sent;
        float to;
    };
    const Case cases[] = {
        {3, 8, "FORWARD", ".RATE SET", 6}, {2, -1, "FORWARD", ".RATE SET", 1}, {2, 1, "REVERSE", ".RATE SET", -1},
        {2, -8, "REVERSE", ".RATE SET", -8}, {1, 2, "FORWARD", "FORWARD", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.speed) + " " + c.command);
        auto controller = controllerFor("A-SPD");
        controller->setHasSpeed(true);
        controller->setSpeedFormat(c.format);
        controller->setSpeed(c.speed);
        press(controller, {command(c.command)});
        EXPECT_EQ(last("D-SPD"), std::string(c.sent) + " " + ActivityController::htonParamSpeed(c.to, c.format));
        // Sending a speed does not change the speed the controller holds; the press leaves the
        // value set above in place.
        EXPECT_EQ(controller->speed(), c.speed);
        TovrinApplication::shared().closeAllControllers();
    }
}

// Chapters start at 0, 20, 35 and 60 seconds and targets are sent in milliseconds. The first
// CHAPTER PREVIOUS returns to the start of the current chapter; a second one soon after goes to
// the chapter before.
TEST_F(RewritingTest, ChapterJumpsOnALibrarySource) {
    auto controller = controllerFor("A-ITU");
    Date clock = Date::now();
    // The lambda refers to the local variable, so assigning to clock moves the controller's time
    // without any real waiting.
    controller->setClock([&clock] { return clock; });
    controller->setProgressDevice(installedDevice("D-ITU"));
    controller->setProgressChapters(Value(Array::make({Value(Dictionary::make({{"start", 0}})), Value(Dictionary::make({{"start", 20}})),
                                                       Value(Dictionary::make({{"start", 35}})), Value(Dictionary::make({{"start", 60}}))})));
    controller->setElapsedSeconds(40);  // chapter 3
    press(controller, {command("CHAPTER PREVIOUS")});
    EXPECT_EQ(last("D-ITU"), ".PLAY SET 35000");
    clock = clock.dateByAddingTimeInterval(1.0);
    press(controller, {command("CHAPTER PREVIOUS")});
    EXPECT_EQ(last("D-ITU"), ".PLAY SET 20000");
    // Two seconds is outside the window that one second was inside, so this counts as a first
    // press again. The position is still 40, hence 35000 and not a further step back to 0.
    clock = clock.dateByAddingTimeInterval(2.0);
    press(controller, {command("CHAPTER PREVIOUS")});
    EXPECT_EQ(last("D-ITU"), ".PLAY SET 35000");
    press(controller, {command("CHAPTER NEXT")});
    EXPECT_EQ(last("D-ITU"), ".PLAY SET 60000");
    // A jump forward forgets the last CHAPTER PREVIOUS, so the next one starts afresh at the
    // current chapter.
    EXPECT_FALSE(controller->lastChapterPreviousDate());

    const std::size_t before = queued("D-ITU").size();
    controller->setElapsedSeconds(70);  // the last chapter: nothing next, and the list stops
    press(controller, {command("CHAPTER NEXT"), command("PLAY PAUSE TOGGLE")});
    // At position 0 there is no earlier point to jump to, so this press sends nothing. The size
    // check below covers it together with the stopped list above.
    controller->setElapsedSeconds(0);
    press(controller, {command("CHAPTER PREVIOUS")});
    EXPECT_EQ(queued("D-ITU").size(), before);
}

// Play state 4 makes one press go out as two toggles, while state 1 sends a single one. The final
// count of 3 is the earlier two plus that one.
TEST_F(RewritingTest, PlayPauseOutOfFastForwardOnALibraryGoesOutTwice) {
    auto controller = controllerFor("A-ITU");
    controller->setMediaPlayState(4);
    press(controller, {command("PLAY PAUSE TOGGLE")});
    EXPECT_EQ(queuedNames("D-ITU"), (std::vector<std::string>{"PLAY PAUSE TOGGLE", "PLAY PAUSE TOGGLE"}));
    controller->setMediaPlayState(1);
    press(controller, {command("PLAY PAUSE TOGGLE")});
    EXPECT_EQ(queued("D-ITU").size(), 3u);
}

}  // namespace
