// Held buttons against devices on loopback: the repeat timer's schedule (run through the run loop
// with a time scale), the volume steps of a held volume button, ticks held back while a command
// waits for its reply, release; the repeat and shuffle buttons; the volume and position sliders.
#include <atomic>
#include <cmath>
#include <memory>

#include <gtest/gtest.h>

#include "ActivityFixtures.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/Timer.h"

namespace {

// Only the firing of timers is scaled; the intervals the controller reports stay in unscaled
// seconds, so the tests compare with 0.6 or 0.2 and not with milliseconds.
constexpr double kScale = 0.01;  // 0.6 s of schedule fire after 6 ms

// Stands in for the screen. `shown` starts out empty, a third state besides visible and hidden,
// and the volume commit tests run it as a case of its own.
class SliderFrontEnd : public RecordingFrontEnd {
public:
    void setVolumeLabels(double volume) override { labels.push_back(volume); }
    void setMute(bool muted) override { mutes.push_back(muted); }
    std::optional<bool> visible() override { return shown; }
    std::optional<bool> shown;
    std::vector<double> labels;
    std::vector<bool> mutes;
};

// Builds the record of a device on loopback. The entries in `extra` are set last, so they replace
// a default of the same key: D-VLC passes its own brand and category and loses "Test" and "Box".
Dictionary lineDeviceRecord(const char* uuid, const char* method, std::uint16_t port, const char* codeSet,
                            std::initializer_list<std::pair<std::string_view, Value>> extra = {}) {
    MutableDictionary record = MutableDictionary::make({{"uuid", uuid}, {"name", uuid}, {"brand", "Test"}, {"cat", "Box"}, {"type", 23},
                                                        {"method", method}, {"address", "127.0.0.1"},
                                                        {"port", static_cast<std::int64_t>(port)}, {"codesetuuid", codeSet}});
    for (const auto& [key, value] : extra) record.setObject(value, key);
    return record;
}

Value activityOpening(const char* uuid, const char* device) {
    return Value(MutableDictionary::make({{"uuid", uuid}, {"name", uuid}, {"open", device}}));
}

// Gives the tests one home whose devices, except D-ACK, all talk to `box`. A line received there
// does not tell which device sent it, so the code sets use distinct texts (MVUP, RT, S1) to make
// the sender clear.
class HeldButtonTest : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        // "##" and "$$" are the places where the first and second parameter go: "PS##/$$" with A
        // and B is sent as "PSA/B". There is no "DVD REPEAT ALL" here on purpose of the prefix
        // test, which needs one prefixed code present and one missing.
        const Dictionary mediaCodes = Dictionary::make({{"CURSOR UP", "CU"}, {".PLAY SET", "PS##/$$"}, {"REPEAT ALL", "RA"},
                                                        {"REPEAT ONE", "R1"}, {"REPEAT OFF", "R0"}, {"DVD REPEAT ONE", "DR1"},
                                                        {"SHUFFLE TOGGLE", "SHT"}});
        installCodeSets({
            codeSet("BOX-CS", mediaCodes),
            codeSet("ACK-CS", Dictionary::make({{"CURSOR UP", "CU\n"}}), Dictionary::make(), 23),
            codeSet("TOGGLE-CS", Dictionary::make({{"REPEAT TOGGLE", "RT"}, {"SHUFFLE ON", "S1"}, {"SHUFFLE OFF", "S0"}})),
            codeSet(kCodeSetHEOS, Dictionary::make({{".MODE SET", "MODE ##/$$"}})),
            codeSet("VSET-CS", Dictionary::make({{"VOLUME UP", "MVUP"}, {"VOLUME DOWN", "MVDOWN"}, {".VOLUME SET", "MV##"}}),
                    Dictionary::make(), 16),
        });
        // A-VSET opens D-BOX but names D-VSET as its volume device, so a volume line has to come
        // from a device other than the opened one. D-SLOW shares the codes of D-BOX and differs in
        // its interval of 0.5 s.
        installHome(
            {Value(lineDeviceRecord("D-BOX", "lineio-crlf", box.port(), "BOX-CS").mutableCopy()),
             Value(lineDeviceRecord("D-SLOW", "lineio-crlf", box.port(), "BOX-CS", {{"interval", 0.5}}).mutableCopy()),
             Value(lineDeviceRecord("D-ACK", "binary-ack", ackBox.port(), "ACK-CS").mutableCopy()),
             Value(lineDeviceRecord("D-VLC", "lineio-crlf", box.port(), "TOGGLE-CS", {{"brand", "VideoLAN"}, {"cat", "VLC"}}).mutableCopy()),
             Value(lineDeviceRecord("D-TOGGLE", "lineio-crlf", box.port(), "TOGGLE-CS").mutableCopy()),
             Value(lineDeviceRecord("D-HEOS", "lineio-crlf", box.port(), kCodeSetHEOS).mutableCopy()),
             Value(lineDeviceRecord("D-VSET", "lineio-crlf", box.port(), "VSET-CS").mutableCopy())},
            {activityOpening("A-BOX", "D-BOX"), activityOpening("A-VLC", "D-VLC"), activityOpening("A-TOGGLE", "D-TOGGLE"),
             activityOpening("A-HEOS", "D-HEOS"),
             Value(MutableDictionary::make({{"uuid", "A-VSET"}, {"name", "A-VSET"}, {"open", "D-BOX"}, {"vuuid", "D-VSET"}}))});
    }
    // The controllers are detached while the home and the loop of the base fixture still stand,
    // which stops a button timer that a test left running. Only then does the base class take its
    // part down.
    void TearDown() override {
        for (const auto& controller : controllers) controller->detach();
        controllers.clear();
        ActivityTest::TearDown();
    }

    // The time scale is set before a button can be held, so the first timer is already scaled. The
    // controller is also kept in `controllers`: it lives until TearDown even when the test drops
    // its own pointer.
    std::shared_ptr<ActivityController> make(const char* activity) {
        auto controller = ActivityController::initWithRoom(Value(), TovrinConfiguration::shared().activityByUUID(activity), Value(), true);
        controller->recalculateDevicesList();
        controller->setButtonTimeScale(kScale);
        controller->setUivc(&frontEnd);
        controllers.push_back(controller);
        return controller;
    }
    // What the action walk leaves behind for a held button on `device`.
    void hold(ActivityController& controller, const char* device, Dictionary action) {
        // The tracked device has to be set first: buttonStart starts no timer without one, and
        // nextRepeatInterval reads the device's own interval from it.
        controller.setTrackingDevice(installedDevice(device));
        const auto commands = TovrinApplication::shared().controllerForDevice(installedDevice(device));
        const std::int64_t repeat = action.objectForKey("repeat").asInteger().value_or(0);
        // A previous interval of 0 asks for the first interval of a press. With repeat -2 that is
        // 0.6 s, and later ticks shorten it from there.
        controller.buttonStart(Value(action), controller.nextRepeatInterval(0, commands->controllerType(), repeat));
    }
    // Runs the loop until `ticks` more timers have replaced the held one, recording each interval.
    std::vector<double> schedule(ActivityController& controller, std::size_t ticks) {
        std::vector<double> intervals{controller.buttonTimerInterval()};
        // Holding the old timer here keeps its address in use, so a new timer cannot turn up at
        // the same address and be taken for the old one.
        std::shared_ptr<Timer> last = controller.buttonTimer();
        runUntil(
            [&] {
                const std::shared_ptr<Timer> now = controller.buttonTimer();
                if (now && now != last) {
                    last = now;
                    intervals.push_back(controller.buttonTimerInterval());
                }
                return intervals.size() > ticks;
            },
            3.0);
        return intervals;
    }

    LineDevice box, ackBox;
    SliderFrontEnd frontEnd;
    // Declared after `frontEnd`, so it is destroyed before it: the controllers hold a plain
    // pointer to the front end.
    std::vector<std::shared_ptr<ActivityController>> controllers;
};

// Lines as the device meant them: some families escape parameters, some do not.
std::string percentDecoded(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            plain += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            // Skips the two hex digits; the loop's own increment then steps past the percent sign.
            i += 2;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// Four decimals are enough to tell the intervals apart and let the tests compare whole vectors
// with ==: 0.6 shortened four times by a fifth is 0.24576 and becomes 0.2458.
std::vector<double> rounded(std::vector<double> values) {
    for (double& value : values) value = std::round(value * 10000) / 10000;
    return values;
}

// --- The repeat interval ---

TEST_F(HeldButtonTest, RepeatIntervalsFollowTheControllerTypeTheModeAndTheDeviceInterval) {
    auto controller = make("A-BOX");
    struct Row {
        const char* device;
        double previous;
        std::int64_t type, repeat;
        double expected;
    };
    const Row rows[] = {
        {"D-BOX", 0, 8, -1, 0.2},    {"D-BOX", 0, 1, -1, 0.33},   {"D-BOX", 0, 2, -1, 0.33},    {"D-SLOW", 0, 8, -1, 0.5},
        {"D-BOX", 0, 8, -2, 0.6},    {"D-BOX", 0.6, 8, -2, 0.48}, {"D-BOX", 0.24, 8, -2, 0.2},  {"D-BOX", 0.6, 1, -2, 0.48},
        {"D-BOX", 0.4, 1, -2, 0.33}, {"D-SLOW", 0, 8, -2, 0.6},   {"D-SLOW", 0.6, 8, -2, 0.5},  {"D-SLOW", 0.5, 1, -2, 0.5},
    };
    for (const Row& row : rows) {
        // The device is not an argument of nextRepeatInterval, so the row's device has to be the
        // tracked one before the call.
        controller->setTrackingDevice(installedDevice(row.device));
        EXPECT_NEAR(controller->nextRepeatInterval(row.previous, row.type, row.repeat), row.expected, 1e-9)
            << row.device << " previous " << row.previous << " type " << row.type << " repeat " << row.repeat;
    }
}

TEST_F(HeldButtonTest, FasterRepeatShortensEachTickDownToTheDefaultInterval) {
    auto controller = make("A-BOX");
    hold(*controller, "D-BOX", Dictionary::make({{"command", "CURSOR UP"}, {"repeat", -2}}));
    // Six ticks give seven intervals. The fifth step would be 0.8 x 0.24576 = 0.1966, below the
    // default of 0.2, so the schedule stays at 0.2 from there on.
    EXPECT_EQ(rounded(schedule(*controller, 6)), (std::vector<double>{0.6, 0.48, 0.384, 0.3072, 0.2458, 0.2, 0.2}));
    ASSERT_TRUE(runUntil([&] { return box.count("CU") >= 6; }));
}

TEST_F(HeldButtonTest, FasterRepeatNeverGoesBelowTheDeviceInterval) {
    auto controller = make("A-BOX");
    hold(*controller, "D-SLOW", Dictionary::make({{"command", "CURSOR UP"}, {"repeat", -2}}));
    // The first step already meets the limit: 0.8 x 0.6 = 0.48 is less than the device's 0.5.
    EXPECT_EQ(rounded(schedule(*controller, 4)), (std::vector<double>{0.6, 0.5, 0.5, 0.5, 0.5}));
}

TEST_F(HeldButtonTest, ARefreshedButtonKeepsOneTimerAtTheCommandInterval) {
    auto controller = make("A-BOX");
    hold(*controller, "D-BOX", Dictionary::make({{"command", "CURSOR UP"}, {"repeat", -1}}));
    const std::shared_ptr<Timer> timer = controller->buttonTimer();
    ASSERT_TRUE(timer);
    EXPECT_DOUBLE_EQ(controller->buttonTimerInterval(), 0.2);
    ASSERT_TRUE(runUntil([&] { return box.count("CU") >= 1; }));
    runFor(0.05);
    // At this scale the interval of 0.2 s is 2 ms, so many ticks have passed by now. The same
    // pointer shows that they came from one repeating timer and not from a chain of new ones.
    EXPECT_EQ(controller->buttonTimer(), timer);
    EXPECT_TRUE(controller->hasButtonTimer());
}

// The test has two halves: without a reply the ticks must leave both the wire and the output queue
// at one command, and once the reply arrives the same held button must go on sending without a new
// press.
TEST_F(HeldButtonTest, TicksSendNothingWhileTheLastCommandWaitsForItsReply) {
    // Shared with the device's thread, which may still answer after this test body has returned.
    const auto answer = std::make_shared<std::atomic<bool>>(false);
    ackBox.reply = [answer](const std::string&) { return *answer ? std::string("OK\n") : std::string(); };
    auto controller = make("A-BOX");
    hold(*controller, "D-ACK", Dictionary::make({{"command", "CURSOR UP"}, {"repeat", -2}}));
    ASSERT_TRUE(runUntil([&] { return ackBox.count("CU") >= 1; }));
    const auto commands = TovrinApplication::shared().controllerForDevice(installedDevice("D-ACK"));
    ASSERT_TRUE(commands->commandPending());
    // Remembers which command the held button is waiting for. If a tick had sent another one, the
    // value compared below would differ.
    const std::optional<std::uint64_t> first = controller->trackingCmd();
    // 0.6 s at this scale is 6 ms: many ticks come and go while the command is unanswered, and
    // none of them queues another copy behind it.
    runFor(0.1);
    EXPECT_EQ(ackBox.count("CU"), 1u);
    EXPECT_EQ(commands->outputArray().count(), 1u);
    EXPECT_EQ(controller->trackingCmd(), first);

    *answer = true;
    // Answers the command that is already waiting. The flag was set before this, so the next
    // commands get their reply from the device itself; the other way round, the next one could
    // arrive while the device is still silent and block the button again.
    ackBox.push("OK\n");
    EXPECT_TRUE(runUntil([&] { return ackBox.count("CU") >= 3; }));
}

// --- Release ---

TEST_F(HeldButtonTest, ReleaseByIndexEndsTheHeldCommandAndStopsTheTimer) {
    auto controller = make("A-BOX");
    hold(*controller, "D-BOX", Dictionary::make({{"command", "CURSOR UP"}, {"repeat", -2}}));
    ASSERT_TRUE(runUntil([&] { return box.count("CU") >= 2; }));
    // A value other than 0, so that the check below can see the release reset it.
    controller->setTrackingParamVolume(3);
    controller->actionButtonEndIndex(-1);
    EXPECT_FALSE(controller->hasButtonTimer());
    EXPECT_TRUE(controller->trackingDevice().isNil());
    EXPECT_TRUE(controller->trackingDict().isNil());
    EXPECT_EQ(controller->trackingParamVolume(), 0);
    // Lets lines that were sent before the release reach the device, so the count taken next is
    // final and growth after it can only come from a tick.
    runFor(0.05);
    const std::size_t sent = box.count("CU");
    runFor(0.1);
    EXPECT_EQ(box.count("CU"), sent);
}

// Unlike a release by index, the release of an item that carries a prefix and no command keeps the
// tracked device and the tracked item; only the timer goes.
TEST_F(HeldButtonTest, AButtonWithAPrefixOnlyStopsTheTimer) {
    auto controller = make("A-BOX");
    hold(*controller, "D-BOX", Dictionary::make({{"command", "CURSOR UP"}, {"repeat", -1}}));
    controller->actionButtonEnd(Value(Dictionary::make({{"prefix", "DVD"}})));
    EXPECT_FALSE(controller->hasButtonTimer());
    EXPECT_EQ(controller->trackingDevice().objectForKey("uuid").asString(), "D-BOX");
    EXPECT_FALSE(controller->trackingDict().isNil());
}

// The two ways to release differ here: by index, the call returns without touching the timer when
// no device is tracked, while actionButtonEnd stops the timer even for a nil item.
TEST_F(HeldButtonTest, ReleaseByIndexDoesNothingWithoutATrackedDevice) {
    auto controller = make("A-BOX");
    hold(*controller, "D-BOX", Dictionary::make({{"command", "CURSOR UP"}, {"repeat", -1}}));
    controller->setTrackingDevice(Value());
    controller->actionButtonEndIndex(-1);
    EXPECT_TRUE(controller->hasButtonTimer());
    controller->actionButtonEnd(Value());
    EXPECT_FALSE(controller->hasButtonTimer());
}

TEST_F(HeldButtonTest, AReleaseFromAnotherThreadIsAppliedOnTheControllersLoop) {
    auto controller = make("A-BOX");
    hold(*controller, "D-BOX", Dictionary::make({{"command", "CURSOR UP"}, {"repeat", -1}}));
    std::thread releaser([&] { controller->actionButtonEndIndex(-1); });
    // The join makes sure that the release call has returned before the next check. The timer is
    // still there because the call only hands the work to the controller's loop, which runs in
    // runUntil.
    releaser.join();
    EXPECT_TRUE(controller->hasButtonTimer());  // not yet: the loop has not run
    EXPECT_TRUE(runUntil([&] { return !controller->hasButtonTimer(); }));
    EXPECT_TRUE(controller->trackingDevice().isNil());
}

TEST_F(HeldButtonTest, AHeldButtonWithoutATrackedDeviceStartsNoTimer) {
    auto controller = make("A-BOX");
    // Calls buttonStart directly, because hold() would set a tracked device first. The item is not
    // kept either, so nothing is left behind that a later release would have to end.
    controller->buttonStart(Value(Dictionary::make({{"command", "CURSOR UP"}, {"repeat", -1}})), 0.2);
    EXPECT_FALSE(controller->hasButtonTimer());
    EXPECT_TRUE(controller->trackingDict().isNil());
}

TEST_F(HeldButtonTest, ANewHeldButtonReplacesTheTimerOfTheOldOne) {
    auto controller = make("A-BOX");
    hold(*controller, "D-BOX", Dictionary::make({{"command", "CURSOR UP"}, {"repeat", -1}}));
    // Keeping the first timer alive makes it possible to ask it whether it was stopped; a new
    // pointer in the controller alone would not show that the old timer no longer fires.
    const std::shared_ptr<Timer> first = controller->buttonTimer();
    hold(*controller, "D-BOX", Dictionary::make({{"command", "CURSOR UP"}, {"repeat", -2}}));
    EXPECT_FALSE(first->isValid());
    EXPECT_NE(controller->buttonTimer(), first);
}

TEST_F(HeldButtonTest, DetachStopsTheTimerAndADeadControllerLeavesNoneRunning) {
    auto controller = make("A-BOX");
    hold(*controller, "D-BOX", Dictionary::make({{"command", "CURSOR UP"}, {"repeat", -1}}));
    std::weak_ptr<Timer> timer = controller->buttonTimer();
    controller->detach();
    EXPECT_FALSE(controller->hasButtonTimer());

    // Not built with make(), which would store a second owner in `controllers`: the reset below
    // must drop the last reference held by the test, so that the controller can die with its
    // button still held.
    auto other = ActivityController::initWithRoom(Value(), installedActivity(), Value(), true);
    other->setButtonTimeScale(kScale);
    hold(*other, "D-BOX", Dictionary::make({{"command", "CURSOR UP"}, {"repeat", -1}}));
    timer = other->buttonTimer();
    other.reset();
    runFor(0.02);
    // Either outcome is fine: the timer is gone, or something such as the run loop still holds it
    // but it is no longer valid and will not fire.
    EXPECT_TRUE(timer.expired() || !timer.lock()->isValid());
}

// --- A held volume button ---

class HeldVolumeTest : public HeldButtonTest {
protected:
    // `volumeFeedback` decides what a held volume button sends. Nil and true let the controller
    // work out the new volume itself and send it with the set code; false makes it send the plain
    // step command.
    std::shared_ptr<ActivityController> volumeController(const Value& volumeFeedback) {
        auto controller = make("A-VSET");
        controller->setVolumeFormat(50);  // dB from -80.5 to 16.5, sent as 80 + dB in tenths
        controller->setHasVolumeFeedback(volumeFeedback);
        controller->setDbVolume(12.5);
        // The step of each tick in dB; its sign gives the direction.
        controller->setTrackingParamVolume(2);
        EXPECT_TRUE(controller->hasVolumeSet());
        return controller;
    }
};

// From 12.5 the ticks go to 14.5 (80 + 14.5 = 94.5, sent as "MV945") and 16.5 ("MV965"). The next
// would be 18.5 and is held at 16.5, so "MV965" goes out again; waiting for two of them proves
// that the limit was reached and kept.
TEST_F(HeldVolumeTest, EachTickStepsTheVolumeAndStopsAtTheTop) {
    auto controller = volumeController(Value());
    hold(*controller, "D-VSET", Dictionary::make({{"command", "VOLUME UP"}, {"repeat", -1}}));
    ASSERT_TRUE(runUntil([&] { return box.count("MV965") >= 2; }));
    EXPECT_EQ(box.count("MV945"), 1u);
    EXPECT_EQ(box.count("MVUP"), 0u);
    EXPECT_DOUBLE_EQ(controller->dbVolume(), 16.5);
    ASSERT_GE(frontEnd.labels.size(), 3u);
    // Only the first three labels are compared, since the button is still held and more ticks may
    // have added further ones.
    EXPECT_EQ(std::vector<double>(frontEnd.labels.begin(), frontEnd.labels.begin() + 3), (std::vector<double>{14.5, 16.5, 16.5}));
}

TEST_F(HeldVolumeTest, AStepDownStopsAtTheBottom) {
    auto controller = volumeController(Value(true));
    // One step from here would be -81.5, below the lowest volume of -80.5, so the very first tick
    // already meets the limit.
    controller->setDbVolume(-79.5);
    controller->setTrackingParamVolume(-2);
    hold(*controller, "D-VSET", Dictionary::make({{"command", "VOLUME DOWN"}, {"repeat", -1}}));
    ASSERT_TRUE(runUntil([&] { return frontEnd.labels.size() >= 2; }));
    EXPECT_EQ(std::vector<double>(frontEnd.labels.begin(), frontEnd.labels.begin() + 2), (std::vector<double>{-80.5, -80.5}));
    EXPECT_DOUBLE_EQ(controller->dbVolume(), -80.5);
    EXPECT_EQ(box.count("MVDOWN"), 0u);
}

TEST_F(HeldVolumeTest, ADeviceThatReportsNoVolumeKeepsItsStepCommand) {
    auto controller = volumeController(Value(false));
    hold(*controller, "D-VSET", Dictionary::make({{"command", "VOLUME UP"}, {"repeat", -1}}));
    ASSERT_TRUE(runUntil([&] { return box.count("MVUP") >= 1; }));
    EXPECT_EQ(box.count("MV945"), 0u);
}

// The controller has a volume step of 2 set, but an item with parameters of its own is sent with
// those: A and B fill "PS##/$$", and the volume stays where it was.
TEST_F(HeldVolumeTest, TheHeldItemsOwnParametersGoOut) {
    auto controller = volumeController(Value());
    hold(*controller, "D-BOX", Dictionary::make({{"command", ".PLAY SET"}, {"repeat", -1}, {"param1", "A"}, {"param2", "B"}}));
    ASSERT_TRUE(runUntil([&] { return box.count("PSA/B") >= 1; }));
    EXPECT_DOUBLE_EQ(controller->dbVolume(), 12.5);  // a parameter of its own: no volume step
}

// --- Repeat and shuffle ---

TEST_F(HeldButtonTest, RepeatStepsOffAllOneOffAndReportsEachMode) {
    auto controller = make("A-BOX");
    for (int press = 0; press < 3; ++press) controller->actionRepeatButton();
    ASSERT_TRUE(runUntil([&] { return box.lines().size() >= 3; }));
    EXPECT_EQ(box.lines(), (std::vector<std::string>{"RA", "R1", "R0"}));
    EXPECT_EQ(frontEnd.feedback, (std::vector<std::string>{"41:1", "41:2", "41:0"}));
    EXPECT_EQ(controller->mediaRepeatState(), 0);
}

// The prefix is tried for each command by itself and not for the code set as a whole: the first
// press falls back to the plain "REPEAT ALL", the second finds "DVD REPEAT ONE" and sends DR1 in
// place of R1.
TEST_F(HeldButtonTest, RepeatUsesThePrefixedCommandOnlyWhenTheCodeSetHasIt) {
    auto controller = make("A-BOX");
    controller->setInputPrefix("DVD");
    controller->actionRepeatButton();  // "DVD REPEAT ALL" is missing
    controller->actionRepeatButton();  // "DVD REPEAT ONE" is there
    ASSERT_TRUE(runUntil([&] { return box.lines().size() >= 2; }));
    EXPECT_EQ(box.lines(), (std::vector<std::string>{"RA", "DR1"}));
}

// With only a toggle code, the ordinary device gets the toggle and the reported state stays as it
// was. D-VLC uses the same code set, so its brand and category are what set it apart; there the
// state moves on from 0 to 1, 1 to 2 and 2 to 0.
TEST_F(HeldButtonTest, RepeatToggleReportsTheSameModeExceptOnTheMediaPlayerThatCycles) {
    struct Row {
        const char* activity;
        std::int64_t before, reported;
    };
    for (const Row& row : {Row{"A-TOGGLE", 0, 0}, Row{"A-TOGGLE", 2, 2}, Row{"A-VLC", 0, 1}, Row{"A-VLC", 1, 2}, Row{"A-VLC", 2, 0}}) {
        auto controller = make(row.activity);
        controller->setMediaRepeatState(row.before);
        // The rows share one front end, so the report of the row before has to be cleared first.
        frontEnd.feedback.clear();
        controller->actionRepeatButton();
        EXPECT_EQ(frontEnd.feedback, (std::vector<std::string>{"41:" + std::to_string(row.reported)})) << row.activity << " " << row.before;
    }
    EXPECT_TRUE(runUntil([&] { return box.count("RT") == 5; }));
}

// With a mode command, the repeat button goes from off to all, and from all or one back to off.
// The command carries both modes, so the current shuffle state goes out as the second parameter
// even though only repeat was pressed.
TEST_F(HeldButtonTest, ModeSetRepeatAlternatesOffAndAll) {
    struct Row {
        const char* activity;
        std::int64_t repeat, shuffle;
        const char* line;
        const char* reported;
    };
    const Row rows[] = {
        {"A-HEOS", 0, 1, "MODE on_all/on", "41:1"},
        {"A-HEOS", 1, 0, "MODE off/off", "41:0"},
        {"A-HEOS", 2, 0, "MODE off/off", "41:0"},
    };
    for (const Row& row : rows) {
        auto controller = make(row.activity);
        controller->setHasModeSet(true);
        controller->setMediaRepeatState(row.repeat);
        controller->setMediaShuffleState(row.shuffle);
        frontEnd.feedback.clear();
        controller->actionRepeatButton();
        EXPECT_EQ(frontEnd.feedback, (std::vector<std::string>{row.reported}));
    }
    ASSERT_TRUE(runUntil([&] { return box.lines().size() >= 3; }));
    EXPECT_EQ(box.lines(), (std::vector<std::string>{"MODE on_all/on", "MODE off/off", "MODE off/off"}));
}

// Here one text has to stand for both modes, and shuffle wins: all with shuffle on is sent as
// SHUFFLE. Once shuffle is off, the repeat state kept from the first press shows again as
// REPEAT_ALL.
TEST_F(HeldButtonTest, ModeSetOnOtherPlayersSendsOneCombinedText) {
    installCodeSets({codeSet("BOX-CS", Dictionary::make({{".MODE SET", "PM##"}}))});
    auto controller = make("A-BOX");
    controller->setHasModeSet(true);
    controller->setMediaShuffleState(1);
    controller->actionRepeatButton();  // off -> all, shuffle on
    controller->actionShuffleButton();  // shuffle off, repeat all
    ASSERT_TRUE(runUntil([&] { return box.lines().size() >= 2; }));
    EXPECT_EQ(box.lines(), (std::vector<std::string>{"PMSHUFFLE", "PMREPEAT_ALL"}));
    EXPECT_EQ(frontEnd.feedback, (std::vector<std::string>{"41:1", "42:0"}));
}

// With a lone toggle code the same text is sent twice, yet the reported state still changes from 1
// to 0. A code set with separate codes gets S1 for on and then S0 for off.
TEST_F(HeldButtonTest, ShuffleUsesOnAndOffCodesOrTheToggle) {
    auto toggleOnly = make("A-BOX");
    toggleOnly->actionShuffleButton();
    toggleOnly->actionShuffleButton();
    ASSERT_TRUE(runUntil([&] { return box.count("SHT") >= 2; }));
    EXPECT_EQ(frontEnd.feedback, (std::vector<std::string>{"42:1", "42:0"}));

    auto onOff = make("A-TOGGLE");
    onOff->actionShuffleButton();
    onOff->actionShuffleButton();
    // S0 belongs to the second press, so once it has arrived S1 must have arrived too and can be
    // counted.
    ASSERT_TRUE(runUntil([&] { return box.count("S0") >= 1; }));
    EXPECT_EQ(box.count("S1"), 1u);
}

// The repeat state 2 is sent as "on_one" although the repeat button does not step to it in this
// mode: the shuffle button passes on the current repeat state and changes only its own half.
TEST_F(HeldButtonTest, HEOSShuffleSendsBothModeTexts) {
    auto controller = make("A-HEOS");
    controller->setHasModeSet(true);
    controller->setMediaRepeatState(2);
    controller->actionShuffleButton();
    ASSERT_TRUE(runUntil([&] { return box.lines().size() >= 1; }));
    EXPECT_EQ(box.lines(), (std::vector<std::string>{"MODE on_one/on"}));
}

// --- The volume slider ---

TEST_F(HeldButtonTest, SliderVolumeUpdatesTheSavedVolumeWhileMutedByEmulation) {
    auto controller = make("A-VSET");
    controller->actionTrackingUpdateVolume(-20);
    EXPECT_DOUBLE_EQ(controller->dbVolume(), -20);
    controller->setDbSavedVolume(Value(-30.0));
    controller->actionTrackingUpdateVolume(-25);
    EXPECT_DOUBLE_EQ(controller->dbVolume(), -20);
    EXPECT_EQ(controller->dbSavedVolume(), Value(-25.0));
}

TEST_F(HeldButtonTest, VolumeCommitSendsTheSetCodeToTheVolumeDeviceWhenShown) {
    auto controller = make("A-VSET");
    controller->setVolumeFormat(50);
    frontEnd.shown = true;
    controller->actionTrackingUpdateVolume(-40.5);
    controller->actionTrackingCommitVolume();
    // 80 - 40.5 = 39.5, which is 395 in tenths. D-BOX, the opened device, has no volume set code,
    // so this line can only come from the volume device D-VSET.
    ASSERT_TRUE(runUntil([&] { return box.count("MV395") == 1; }));
    EXPECT_TRUE(controller->lastVolumeSet().has_value());
    EXPECT_TRUE(frontEnd.mutes.empty());
}

// An empty answer about visibility counts as hidden. The commit still clears the saved volume,
// resets the muted state, tells the front end and records the time or mark in lastVolumeSet; only
// the command to the device is left out.
TEST_F(HeldButtonTest, VolumeCommitWhileHiddenSendsNothingButEndsAnEmulatedMute) {
    for (const std::optional<bool> shown : {std::optional<bool>(), std::optional<bool>(false)}) {
        auto controller = make("A-VSET");
        controller->setVolumeFormat(50);
        frontEnd.shown = shown;
        frontEnd.mutes.clear();
        controller->setDbSavedVolume(Value(-30.0));
        controller->setReceiverMuted(1);
        controller->actionTrackingCommitVolume();
        EXPECT_TRUE(controller->dbSavedVolume().isNil());
        EXPECT_EQ(controller->receiverMuted(), 0);
        EXPECT_EQ(frontEnd.mutes, (std::vector<bool>{false}));
        EXPECT_TRUE(controller->lastVolumeSet().has_value());
    }
    // Gives a line sent by either round the time to arrive; checking at once would pass even if
    // one were on its way.
    runFor(0.1);
    EXPECT_TRUE(box.lines().empty());
}

TEST_F(HeldButtonTest, VolumeCommitNeverSendsTheUnknownVolume) {
    auto controller = make("A-VSET");
    controller->setVolumeFormat(50);
    // Shown on purpose, so that the hidden state cannot be the reason why nothing is sent. The
    // unknown volume is dropped, but the mute still ends and the saved volume is cleared.
    frontEnd.shown = true;
    controller->setDbSavedVolume(Value(-1000.0));  // muted before any volume was reported
    controller->actionTrackingCommitVolume();
    runFor(0.1);
    EXPECT_TRUE(box.lines().empty());
    EXPECT_TRUE(controller->dbSavedVolume().isNil());
}

// --- The position slider ---

struct PositionCase {
    const char* codeSet;
    float position;
    // Both in seconds. The elapsed time matters where a jump is relative to it, the total where
    // the position is sent as a percentage.
    std::int64_t elapsed, total;
    std::string text;   // the position text
    // Empty means that no second parameter is given, in which case "$$" stays in the line as it
    // is.
    std::string param2;
};

class PositionTest : public HeldButtonTest, public ::testing::WithParamInterface<PositionCase> {};

// The records differ only in their code set, so that is what picks the form of the position. Both
// the code sets and the home of the fixture are replaced, which leaves D-P as the only device that
// can send a line.
TEST_P(PositionTest, ThePrimaryDeviceTakesTheRawPlaySetInItsOwnForm) {
    const PositionCase& row = GetParam();
    installCodeSets({codeSet(row.codeSet, Dictionary::make({{".PLAY SET", "PS##/$$"}}))});
    MutableDictionary record = lineDeviceRecord("D-P", "lineio-crlf", box.port(), row.codeSet).mutableCopy();
    installHome({Value(record)}, {activityOpening("A-P", "D-P")});
    auto controller = make("A-P");
    const Value progress = installedDevice("D-P");
    controller->setProgressDevice(progress);
    controller->setElapsedSeconds(row.elapsed);
    controller->setTotalSeconds(row.total);
    controller->actionTrackingUpdateElapsedSliderValue(row.position);
    controller->actionTrackingCommitElapsedSliderValue();
    ASSERT_TRUE(runUntil([&] { return box.lines().size() >= 1; }));
    ASSERT_EQ(box.lines().size(), 1u);
    EXPECT_EQ(percentDecoded(box.lines()[0]), "PS" + row.text + "/" + (row.param2.empty() ? "$$" : row.param2));
}

// DISH takes the distance from the elapsed time in milliseconds: 100.5 - 130 gives 29500 with "17"
// for back, 200.25 - 130 gives 70250 with "16" for forward. iTunes and TiVo take the position
// itself in milliseconds. The clock forms drop the fraction: 3725.5 is 1:02:05. XBMC takes a
// percentage, 150 of 600 being 25, and 0 when the total is 0, which avoids a division by zero. The
// whole percentage is cut, not rounded: 49.83 becomes 49. Rows are named by index because test
// names may not contain the hyphen of "OTHER-CS".
INSTANTIATE_TEST_SUITE_P(
    ProgressDevices, PositionTest,
    ::testing::Values(PositionCase{kCodeSetDISH, 100.5f, 130, 600, "29500", "17"},
                      PositionCase{kCodeSetDISH, 200.25f, 130, 600, "70250", "16"},
                      PositionCase{kCodeSetITunes, 3725.5f, 0, 7200, "3725500", ""},
                      PositionCase{kCodeSetTiVo, 1.25f, 0, 10, "1250", ""},
                      PositionCase{kCodeSetOppoLines, 3725.5f, 0, 7200, "1:02:05", ""},
                      PositionCase{kCodeSetSonos, 59.9f, 0, 7200, "0:00:59", ""},
                      PositionCase{kCodeSetOppoJSON, 3725.5f, 0, 7200, "{\"h\":1,\"m\":02,\"s\":05}", ""},
                      PositionCase{kCodeSetXBMC, 150.0f, 0, 600, "25.000000", ""},
                      PositionCase{kCodeSetXBMC, 150.0f, 0, 0, "0.000000", ""},
                      PositionCase{kCodeSetWholePercentPosition, 299.0f, 0, 600, "49", ""},
                      PositionCase{"OTHER-CS", 42.9f, 0, 600, "42", ""}),
    [](const ::testing::TestParamInfo<PositionCase>& info) { return "Row" + std::to_string(info.index); });

// D-SLOW is not opened by A-BOX, so its role as guide device is what lets the command through. The
// position goes out in whole seconds, 61.5 as 61, and without a second parameter.
TEST_F(HeldButtonTest, AShadowOrGuideProgressDeviceTakesPlaySetByName) {
    auto controller = make("A-BOX");
    const Value guide = installedDevice("D-SLOW");
    controller->setGuideDevice(guide);
    controller->setProgressDevice(guide);
    // Sets the slider value directly, without the update call that the slider itself makes while
    // it is dragged.
    controller->setElapsedSliderValue(61.5f);
    controller->actionTrackingCommitElapsedSliderValue();
    ASSERT_TRUE(runUntil([&] { return box.lines().size() >= 1; }));
    EXPECT_EQ(box.lines(), (std::vector<std::string>{"PS61/$$"}));

    // A progress device in no role of the activity: nothing goes out.
    controller->setGuideDevice(Value());
    controller->actionTrackingCommitElapsedSliderValue();
    runFor(0.1);
    EXPECT_EQ(box.lines().size(), 1u);
}

}  // namespace
