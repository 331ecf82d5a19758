// Running activities against fake devices on loopback: the commands each device receives, their
// order and spacing, power toggles, the room's current activity in the snapshot and the saved file,
// nested runs, URL actions and the duration estimate.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "activities/ActivityAnalytics.h"
#include "config/TovrinApplication.h"
#include "config/TovrinApplicationDelegate.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "devices/FakeDevices.h"
#include "platform/NotificationCenter.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

// A fake device that keeps each line it receives with the time it arrived.
struct TimedDevice {
    // The handler captures this, so a TimedDevice must stay where it was built: a copy would still
    // write into the first object's lists. It hands back an empty reply, as the commands in these
    // tests need no answer.
    TimedDevice() {
        device.reply = [this](const std::string& bytes) {
            std::size_t start = 0;
            // One read may hold several commands. For "PT\r\nIN1\r\n" the first end is 2, which
            // gives "PT" and moves start to 4; the next end is 7, which gives "IN1" and moves
            // start to 9, where nothing more is found.
            for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
                lines.push_back(bytes.substr(start, end - start));
                // Stamped together with the line, so that index i in times belongs to index i in
                // lines. Lines from the same read get nearly the same time, whatever the gap
                // between their writes was.
                times.push_back(Clock::now());
            }
            return std::string();
        };
    }
    // Throws when the line has not arrived, so callers first wait until there are enough lines.
    double secondsAfter(Clock::time_point start, std::size_t line) const {
        return std::chrono::duration<double>(times.at(line) - start).count();
    }
    FakeDevice device;
    std::vector<std::string> lines;
    std::vector<Clock::time_point> times;
};

// The delay is in milliseconds and follows the command. The default of -1 leaves the key out
// altogether, while a 0 would be written into the action.
Dictionary command(const char* device, const char* name, std::int64_t delay = -1) {
    MutableDictionary action = MutableDictionary::make({{"deviceuuid", device}, {"command", name}});
    if (delay >= 0) action.setObject(delay, "delay");
    return action.copy();
}

// An action without a device: it holds back whatever follows it in the list, for any device.
// Milliseconds here too.
Dictionary globalDelay(std::int64_t delay) { return Dictionary::make({{"gdelay", true}, {"delay", delay}}); }

// An action that runs another activity by its uuid, used for nesting, recursion and the lookup of
// referenced devices.
Dictionary runAction(const char* activity) { return Dictionary::make({{"runuuid", activity}}); }

class RunActivities : public ::testing::Test {
protected:
    void SetUp() override {
        // Shorter than a real device would need, so that a test with a connection problem ends
        // soon. The defaults are shared by the whole process, which is why TearDown puts fresh
        // ones back.
        CommandControllerTimings timings;
        timings.connectTimeoutAddress = 0.5;
        timings.idleTimeout = 5.0;
        CommandController::defaultTimings() = timings;
        const Dictionary codes = Dictionary::make({{"POWER TOGGLE", "PT"}, {"POWER ON", "PON"}, {"POWER OFF", "POFF"},
                                                   {"INPUT HDMI1", "IN1"}, {"INPUT TV", "INTV"}, {"PLAY", "PLAY"}, {"A", "A"}, {"B", "B"}});
        // The codes are short tags, so the received lines read as a list of commands. A failure
        // here is fatal and gtest then skips the test body, which could send nothing without them.
        ASSERT_TRUE(TovrinApplication::shared().syncUserCodes(Value(Array::make({Dictionary::make(
            {{"uuid", "LINE-CS"}, {"brand", "Test"}, {"cat", "Box"}, {"type", 23}, {"method", "ip"}, {"codes", codes}})}))));
        // The tests run as the hub unless they say otherwise: it asks for no confirmation and
        // hands nothing on. The two tests about other processes switch this off for a few calls
        // and then back on.
        TovrinApplication::shared().setTovrinAgent(true);
        TovrinGranule::setPairStateForTesting(0);
    }
    // Work still under way is finished before its ground is taken away: the controllers are
    // closed, the usage queue is flushed and the recorded activities are awaited while the home is
    // still installed. Clearing the data earlier would let a late record meet an empty
    // configuration, or the next test's.
    void TearDown() override {
        TovrinApplication::shared().closeAllControllers();
        runFor(0.01);
        ActivityAnalytics::shared().flush();
        ActivityAnalytics::shared().setNodeIdentifierForTesting(std::nullopt);
        TovrinConfiguration::shared().waitForRecordedActivities();
        runFor(0.01);
        TovrinGranule::setPairStateForTesting(std::nullopt);
        TovrinConfiguration::shared().setCurrentTovrinData(Value());
        CommandController::defaultTimings() = CommandControllerTimings();
    }

    // With trackPower the power toggles depend on the stored state instead of always being sent.
    // The interval of 0.05 s between commands is part of the sum the global delay test expects.
    MutableDictionary deviceRecord(const char* uuid, TimedDevice& fake, bool trackPower = true) {
        return MutableDictionary::make({{"uuid", uuid}, {"brand", uuid}, {"method", "lineio-crlf"}, {"address", "127.0.0.1"},
                                        {"port", static_cast<std::int64_t>(fake.device.port())}, {"codesetuuid", "LINE-CS"},
                                        {"trackpower", trackPower}, {"interval", 0.05}});
    }

    // Room R-1: "off" (0), Watch TV (1, opens the TV), Listen (2, opens the receiver), a macro (3)
    // and whatever the test adds.
    void install(std::vector<Value> moreActivities = {}, std::initializer_list<std::pair<std::string_view, Value>> more = {}) {
        // The position in this list is the activity's index, the number stored in "lastActivities"
        // and returned by current(). Moving an entry changes the meaning of every index used in
        // the tests.
        MutableArray sources = MutableArray::make({
            Dictionary::make({{"uuid", "A-OFF"}, {"name", "Off"}, {"type", "off"},
                              {"actions", Array::make({command("D-TV", "POWER TOGGLE"), command("D-AVR", "POWER TOGGLE")})}}),
            Dictionary::make({{"uuid", "A-TV"}, {"name", "Watch TV"}, {"open", "D-TV"}, {"vuuid", "D-AVR"},
                              {"actions", Array::make({command("D-TV", "POWER TOGGLE", 300), command("D-AVR", "POWER TOGGLE"),
                                                       command("D-TV", "INPUT HDMI1"), command("D-AVR", "INPUT TV")})},
                              {"actionsstop", Array::make({command("D-TV", "POWER TOGGLE")})}}),
            Dictionary::make({{"uuid", "A-MUSIC"}, {"name", "Listen"}, {"open", "D-AVR"},
                              {"actions", Array::make({command("D-AVR", "POWER TOGGLE"), command("D-AVR", "PLAY")})},
                              {"actionsstop", Array::make({command("D-AVR", "B")})}}),
            Dictionary::make({{"uuid", "A-MACRO"}, {"name", "Macro"}, {"actions", Array::make({command("D-TV", "A")})}}),
        });
        // Added behind the fixed four, so these keep the indexes 0 to 3 and a test's own
        // activities start at 4.
        for (const Value& activity : moreActivities) sources.addObject(activity);
        // The pairs in "more" go to the top level of the configuration, where a test sets its
        // starting point, such as the current activity of R-1 or the stored power states.
        installHubConfiguration(
            MutableArray::make({MutableDictionary::make({{"uuid", "R-1"},
                                                         {"sources", sources},
                                                         {"devices", MutableArray::make({deviceRecord("D-TV", tv), deviceRecord("D-AVR", avr)})}})}),
            more);
        // The tests count the writes a run makes: the home's own save is not one of them, nor what
        // a run of an earlier test still had to record.
        TovrinConfiguration::shared().waitForRecordedActivities();
    }

    // A run's usage record is written on the analytics' own queue, whenever that queue gets to it,
    // even while the run's call has not returned: a test that counts the run's own saves leaves
    // the usage out (an empty node identifier drops it).
    static void countOnlyTheRunsOwnSaves() { ActivityAnalytics::shared().setNodeIdentifierForTesting(std::string()); }

    // Reads the snapshot in memory, not the file. -1 stands for a room with no activity recorded,
    // which no index in the list can be mistaken for.
    static std::int64_t current() { return TovrinConfiguration::shared().tovrinData().objectForKey("lastActivities").objectForKey("R-1").asInteger().value_or(-1); }

    // Fixture members, so each test has its own two devices with empty lists, and the records made
    // in install() carry their ports.
    TimedDevice tv, avr;
};

// --- Starting and stopping ----------------------------------------------------------------------

TEST_F(RunActivities, StartFromOffSendsEachDevicesCommandsInOrderWithTheirDelays) {
    // Room R-1 starts at index 0, system off, and no power state is stored, so both devices count
    // as off and both toggles have to be sent.
    install({}, {{"lastActivities", Dictionary::make({{"R-1", 0}})}});
    const Clock::time_point start = Clock::now();
    TovrinConfiguration::shared().runActivityUUID("A-TV", Value());
    // Waits for both devices, since their commands are sent independently and either can finish
    // first. The indexes used below rely on this.
    ASSERT_TRUE(runUntil([&] { return tv.lines.size() >= 2 && avr.lines.size() >= 2; }));

    EXPECT_EQ(tv.lines, (std::vector<std::string>{"PT", "IN1"}));
    EXPECT_EQ(avr.lines, (std::vector<std::string>{"PT", "INTV"}));
    // The TV waits its post-delay after switching on before its input command; the receiver does
    // not wait for the TV. The device reads on the test's busy loop, so the gap between two reads
    // can be shorter than the gap between the writes; the start is a stamp the delay cannot beat.
    EXPECT_GE(tv.secondsAfter(start, 1), 0.2);
    EXPECT_LT(avr.secondsAfter(start, 0), tv.secondsAfter(start, 1));
    // Both power toggles were sent while the stored state was off: now on.
    ASSERT_TRUE(runUntil([] { return TovrinConfiguration::shared().powerStateForDevice(Dictionary::make({{"uuid", "D-AVR"}})); }));
    // No stored state was installed, so a true here can only come from the toggle that was sent.
    EXPECT_TRUE(TovrinConfiguration::shared().powerStateForDevice(Dictionary::make({{"uuid", "D-TV"}})));
    EXPECT_EQ(current(), 1);
}

TEST_F(RunActivities, SwitchingStopsThePreviousActivityFirstAndPowerTogglesFollowTheStoredState) {
    // Watch TV (1) is current and both devices are stored as on, so one switch covers a toggle
    // that must go out and one that must be held back.
    install({}, {{"lastActivities", Dictionary::make({{"R-1", 1}})},
                 {"powerToggleState", Dictionary::make({{"D-TV", true}, {"D-AVR", true}})}});
    TovrinConfiguration::shared().runActivityUUID("A-MUSIC", Value());
    ASSERT_TRUE(runUntil([&] { return tv.lines.size() >= 1 && avr.lines.size() >= 1; }));
    // The checks below also say what must not arrive, and that cannot be waited for: the extra
    // time gives an unwanted line the chance to show up.
    runFor(0.3);
    // Watch TV's stop list turns the TV off (stopping, stored on); Listen's power toggle is not
    // sent to the receiver that is already on; its other command is.
    EXPECT_EQ(tv.lines, (std::vector<std::string>{"PT"}));
    EXPECT_EQ(avr.lines, (std::vector<std::string>{"PLAY"}));
    EXPECT_EQ(current(), 2);
    // Sending a toggle flips the stored state. The second half of the test depends on it: the
    // "off" list must now leave the TV alone.
    EXPECT_FALSE(TovrinConfiguration::shared().powerStateForDevice(Dictionary::make({{"uuid", "D-TV"}})));

    // Then the system off: Listen stops (its stop list), the "off" list toggles only what is on.
    TovrinConfiguration::shared().runActivityUUID("A-OFF", Value());
    // The lists are not cleared between the two runs, so the count of three includes the earlier
    // PLAY. New are B, from Listen's stop list, and PT, from the "off" list.
    ASSERT_TRUE(runUntil([&] { return avr.lines.size() >= 3; }));
    runFor(0.3);
    EXPECT_EQ(avr.lines, (std::vector<std::string>{"PLAY", "B", "PT"}));
    EXPECT_EQ(tv.lines, (std::vector<std::string>{"PT"}));
    EXPECT_EQ(current(), 0);
}

TEST_F(RunActivities, StartingTheCurrentActivityAgainRunsItsActionsOnlyAndKeepsItCurrent) {
    // This node's usage record already says the activity runs, so nothing at all changes.
    ActivityAnalytics::shared().setNodeIdentifierForTesting(std::string("NODE-1"));
    // Filed under the activity and then under the node identifier set above, with "running"
    // already true. Without this record the run would have a usage change of its own to save, and
    // the count at the end would not hold.
    const Dictionary usage = Dictionary::make(
        {{"aa", Dictionary::make({{"A-TV", Dictionary::make({{"NODE-1", Dictionary::make({{"lastUsed", Date::now()}, {"running", true}})}})}})}});
    install({}, {{"lastActivities", Dictionary::make({{"R-1", 1}})},
                 {"powerToggleState", Dictionary::make({{"D-TV", true}, {"D-AVR", true}})},
                 {"state", usage}});
    // Taken after install(), which has already waited for pending records, so the difference at
    // the end belongs to this run.
    const std::uint64_t writes = TovrinConfiguration::shared().fileWrites();
    TovrinConfiguration::shared().runActivityUUID("A-TV", Value());
    ASSERT_TRUE(runUntil([&] { return tv.lines.size() >= 1 && avr.lines.size() >= 1; }));
    runFor(0.3);
    // Both toggles are held back, as both devices are stored as on. The missing PT also shows that
    // Watch TV's stop list did not run, since its toggle would have been sent to a TV that is on.
    EXPECT_EQ(tv.lines, (std::vector<std::string>{"IN1"}));
    EXPECT_EQ(avr.lines, (std::vector<std::string>{"INTV"}));
    EXPECT_EQ(current(), 1);
    // The two waits have to come before the count is compared: a save still pending would
    // otherwise happen after the check and go unnoticed.
    TovrinConfiguration::shared().waitForRecordedActivities();
    ActivityAnalytics::shared().flush();
    ActivityAnalytics::shared().setNodeIdentifierForTesting(std::nullopt);
    EXPECT_EQ(TovrinConfiguration::shared().fileWrites(), writes);
}

TEST_F(RunActivities, AMacroNeitherStopsNorReplacesTheCurrentActivity) {
    // Listen (2) is current, and its stop list would send B to the receiver. An empty receiver
    // list is therefore the proof that the macro stopped nothing.
    install({}, {{"lastActivities", Dictionary::make({{"R-1", 2}})}});
    TovrinConfiguration::shared().runActivityUUID("A-MACRO", Value());
    ASSERT_TRUE(runUntil([&] { return tv.lines.size() >= 1; }));
    runFor(0.2);
    EXPECT_EQ(tv.lines, (std::vector<std::string>{"A"}));
    EXPECT_TRUE(avr.lines.empty());
    EXPECT_EQ(current(), 2);
}

// --- The record of the current activity ---------------------------------------------------------

TEST_F(RunActivities, TheCurrentActivityIsInTheSnapshotAtOnceAndSavedAndAnnouncedAfterTheRun) {
    install({}, {{"lastActivities", Dictionary::make({{"R-1", 0}})}});
    countOnlyTheRunsOwnSaves();
    int announced = 0;
    // The handler counts into a local variable, so the observer is removed at the end of the test,
    // before that variable goes out of scope.
    const ObserverToken token = NotificationCenter::defaultCenter().addObserverForName(
        TovrinCurrentActivityDidChangeNotification, nullptr, nullptr, [&](const Notification&) { ++announced; });
    const std::uint64_t writes = TovrinConfiguration::shared().fileWrites();

    TovrinConfiguration::shared().runActivityUUID("A-TV", Value());
    // The run itself saved and announced nothing: the commands were queued first.
    EXPECT_EQ(current(), 1);
    // No wait stands between the call and these checks. They look at the moment right after it
    // returned, when the snapshot has the new activity but neither the file nor the observers know
    // of it.
    EXPECT_EQ(TovrinConfiguration::shared().fileWrites(), writes);
    EXPECT_EQ(announced, 0);

    ASSERT_TRUE(runUntil([&] { return tv.lines.size() >= 2; }));
    // Waits for the recording before anything is read: the file is complete from here on, while
    // the announcement may still need the loop that runUntil turns.
    TovrinConfiguration::shared().waitForRecordedActivities();
    ASSERT_TRUE(runUntil([&] { return announced == 1; }));
    // Read back from the disk, because the snapshot had the value all along and would prove
    // nothing about the save.
    const Value saved = TovrinConfiguration::propertyListForPathAndFile(TovrinConfiguration::configurationFilePath());
    EXPECT_EQ(saved.objectForKey("lastActivities").objectForKey("R-1"), Value(1));
    NotificationCenter::defaultCenter().removeObserver(token);
}

TEST_F(RunActivities, AToggleModesNewStateIsReadAtOnceAndSavedOnlyAfterItsCommandsAreQueued) {
    // No toggle state is installed for A-TOG, so it starts as off and the first run turns it on.
    install({Dictionary::make({{"uuid", "A-TOG"}, {"name", "Tog"}, {"toggle", true}, {"actions", Array::make({command("D-TV", "PLAY")})}})});
    countOnlyTheRunsOwnSaves();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const std::uint64_t writes = configuration.fileWrites();

    configuration.runActivityUUID("A-TOG", Value());
    // Asked for before any waiting: a second press right after the first must already find the new
    // state, or it would run the same list twice.
    EXPECT_TRUE(configuration.activityToggleState(configuration.activityByUUID("A-TOG")));
    EXPECT_EQ(configuration.fileWrites(), writes);

    // Waits for the command and for a write beyond the baseline. The file is read after that, once
    // the recording is done.
    ASSERT_TRUE(runUntil([&] { return !tv.lines.empty() && configuration.fileWrites() > writes; }));
    configuration.waitForRecordedActivities();
    const Value saved = TovrinConfiguration::propertyListForPathAndFile(TovrinConfiguration::configurationFilePath());
    EXPECT_EQ(saved.objectForKey("activityToggleState").objectForKey("A-TOG"), Value(true));
}

TEST_F(RunActivities, RecordingRefusesWhatIsNotInTheRoom) {
    // Installed without "lastActivities", so current() starts at -1 and would show any of the
    // refused calls that got through.
    install();
    LogCapture log;
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const Value room = configuration.roomByUUID("R-1");
    // Three refusals with different reasons: a uuid that is not among R-1's activities, an
    // activity without a uuid, and a real activity with an empty room.
    configuration.updateCurrentActivityStateForActivity(Dictionary::make({{"uuid", "A-ELSEWHERE"}}), room);
    configuration.updateCurrentActivityStateForActivity(Dictionary::make({{"name", "x"}}), room);
    configuration.updateCurrentActivityStateForActivity(configuration.activityByUUID("A-TV"), Dictionary::make());
    EXPECT_TRUE(log.logged("updateCurrentActivityState: no activity"));
    EXPECT_TRUE(log.logged("updateCurrentActivityState: no room"));
    // Searched for as a fragment, since the message goes on around it. This is the answer to
    // A-ELSEWHERE, whose index cannot be found.
    EXPECT_NE(log.text().find("out of range in room"), std::string::npos);
    EXPECT_EQ(current(), -1);
}

// --- Action lists -------------------------------------------------------------------------------

TEST_F(RunActivities, AGlobalDelayHoldsLaterCommandsBehindEverythingBefore) {
    // The commands go to two different devices, which would normally run side by side. The global
    // delay between them is what makes the receiver wait for the TV's 200 ms as well.
    install({Dictionary::make({{"uuid", "A-G"}, {"name", "G"},
                               {"actions", Array::make({command("D-TV", "A", 200), globalDelay(1000), command("D-AVR", "B")})}})});
    const Clock::time_point start = Clock::now();
    TovrinConfiguration::shared().runActivityUUID("A-G", Value());
    ASSERT_TRUE(runUntil([&] { return avr.lines.size() >= 1 && tv.lines.size() >= 1; }));
    // Not held by the global delay, a whole second here so that a busy machine is not taken for it.
    EXPECT_LT(tv.secondsAfter(start, 0), 1.0);
    // 0.2 s post-delay + 0.05 s device interval + 1 s global delay.
    EXPECT_GE(avr.secondsAfter(start, 0), 1.24);
}

TEST_F(RunActivities, BadItemsAreLoggedAndSkippedAndTheRestRuns) {
    // A-BAD puts its two good commands behind bad items: a string, a device the home does not
    // have, and an action without a command. If one of them ended the run, the A for the TV or the
    // B for the receiver would be missing. Its stop list is a string and must do no harm either.
    install({Dictionary::make({{"uuid", "A-BAD"}, {"name", "Bad"},
                               {"actions", Array::make({Value("not an action"), command("D-GONE", "A"), command("D-TV", "A"),
                                                        Dictionary::make({{"deviceuuid", "D-AVR"}}), command("D-AVR", "B")})},
                               {"actionsstop", Value("not a list")}}),
             Dictionary::make({{"uuid", "A-COND"}, {"name", "Cond"},
                               {"actions", Array::make({Dictionary::make({{"deviceuuid", "D-TV"}, {"command", "A"},
                                                                          {"condition", Dictionary::make({{"activityuuid", "A-TOG"}, {"state", 1}})}}),
                                                        Dictionary::make({{"deviceuuid", "D-TV"}, {"command", "B"},
                                                                          {"condition", Dictionary::make({{"activityuuid", "A-TOG"}, {"state", 0}})}})})}})});
    LogCapture log;
    TovrinConfiguration::shared().runActivityUUID("A-BAD", Value());
    // A-TOG is not installed in this test, so its toggle state reads as off. The condition with
    // state 1 fails and the one with state 0 holds, which sends B and not A.
    TovrinConfiguration::shared().runActivityUUID("A-COND", Value());
    // An unknown uuid and an empty one are told apart in the log, and neither sends anything.
    TovrinConfiguration::shared().runActivityUUID("A-NONE", Value());
    TovrinConfiguration::shared().runActivityUUID("", Value());
    ASSERT_TRUE(runUntil([&] { return tv.lines.size() >= 2 && avr.lines.size() >= 1; }));
    runFor(0.2);
    // A comes from A-BAD and B from A-COND, so the order also shows that the second activity's
    // command was queued behind the first's.
    EXPECT_EQ(tv.lines, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(avr.lines, (std::vector<std::string>{"B"}));
    EXPECT_TRUE(log.logged("executeButtonActions: skipping command due to missing device D-GONE"));
    EXPECT_TRUE(log.logged("runActivityUUID: missing activity with UUID A-NONE"));
    EXPECT_TRUE(log.logged("runActivityUUID: missing activity UUID"));
    EXPECT_NE(log.text().find("skipping action that is not a dictionary"), std::string::npos);
}

TEST_F(RunActivities, NestedRunsAreGuardedAgainstRecursionAndToggleModesFlip) {
    // A-A sends A and runs A-B, which tries to run A-A again. That inner run is refused, but A-B
    // carries on with its next action, so the receiver still gets B and each command is sent once.
    install({Dictionary::make({{"uuid", "A-A"}, {"name", "A"}, {"actions", Array::make({command("D-TV", "A"), runAction("A-B")})}}),
             Dictionary::make({{"uuid", "A-B"}, {"name", "B"}, {"actions", Array::make({runAction("A-A"), command("D-AVR", "B")})}}),
             Dictionary::make({{"uuid", "A-TOG"}, {"name", "Tog"}, {"toggle", true},
                               {"actions", Array::make({command("D-TV", "PLAY")})}, {"actionsstop", Array::make({command("D-TV", "B")})}})});
    LogCapture log;
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    configuration.runActivityUUID("A-A", Value());
    EXPECT_TRUE(log.logged("runActivityUUID: aborting recursive activity execution: A-A"));
    // The mark that detects recursion belongs to the running call. Once the outer run has
    // returned, nothing may count as executing any more.
    EXPECT_FALSE(configuration.executingActivities());
    // The first run finds the toggle off, uses "actions" and sends PLAY. The second finds it on,
    // uses "actionsstop" and sends B.
    configuration.runActivityUUID("A-TOG", Value());
    EXPECT_TRUE(configuration.activityToggleState(configuration.activityByUUID("A-TOG")));
    configuration.runActivityUUID("A-TOG", Value());
    EXPECT_FALSE(configuration.activityToggleState(configuration.activityByUUID("A-TOG")));
    ASSERT_TRUE(runUntil([&] { return tv.lines.size() >= 3 && avr.lines.size() >= 1; }));
    EXPECT_EQ(tv.lines, (std::vector<std::string>{"A", "PLAY", "B"}));
    EXPECT_EQ(avr.lines, (std::vector<std::string>{"B"}));
}

TEST_F(RunActivities, ADelayedRunLeavesAOneShotTrigger) {
    // The activity has no command of its own, just a run of A-MACRO put off by 10 seconds. A TV
    // line within the short wait below would mean the macro ran at once.
    install({Dictionary::make({{"uuid", "A-LATER"}, {"name", "Later"},
                               {"actions", Array::make({Dictionary::make({{"runuuid", "A-MACRO"}, {"rundelay", 10}, {"runmode", true}})})}})});
    TovrinConfiguration::shared().runActivityUUID("A-LATER", Value());
    runFor(0.1);
    EXPECT_TRUE(tv.lines.empty());
    // The result is empty when there is no array of triggers. The fatal checks guard the access to
    // the first entry after it.
    const auto triggers = TovrinConfiguration::shared().triggersArray().asArray();
    ASSERT_TRUE(triggers);
    ASSERT_EQ(triggers->count(), 1u);
    const Value trigger = triggers->objectAtIndex(0);
    EXPECT_EQ(trigger.objectForKey("runuuid"), Value("A-MACRO"));
    EXPECT_EQ(trigger.objectForKey("once"), Value(true));
    EXPECT_EQ(trigger.objectForKey("type"), Value("time"));
    // Measured from now, so a little under 10 s is left after the wait above. The tolerance of one
    // second covers that and a slow machine.
    EXPECT_NEAR(trigger.objectForKey("date").asDate()->timeIntervalSinceNow(), 10.0, 1.0);
}

// --- Confirmation and hand-off (processes that are not the hub) -------------------------------

class SheetRecorder : public TovrinApplicationDelegate {
public:
    // Keeps the sheet instead of showing it and presses no button, so an activity that asks for
    // confirmation does not go on to run here.
    void showActionSheetButtons(const Array& buttons, const std::string& message, const std::string& title) override {
        sheets.push_back({buttons, message, title});
    }
    struct Sheet {
        Array buttons;
        std::string message, title;
    };
    std::vector<Sheet> sheets;
};

TEST_F(RunActivities, OnlyAProcessThatIsNotTheHubAsksBeforeAnActivityMarkedConfirm) {
    // The same activity is run three times, and the process role and the parameters decide: the
    // hub runs it, another process asks, and "skipConfirmation" makes that process run it without
    // asking. That adds up to one sheet and two commands.
    install({Dictionary::make({{"uuid", "A-C"}, {"name", "Movie"}, {"confirm", true}, {"actions", Array::make({command("D-TV", "A")})}})});
    SheetRecorder recorder;
    // The application is given the address of a local object, so the delegate is cleared again
    // below, before the recorder goes out of scope.
    TovrinApplication::shared().setDelegate(&recorder);
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    configuration.runActivityUUID("A-C", Value());  // the hub never asks
    TovrinApplication::shared().setTovrinAgent(false);
    configuration.runActivityUUID("A-C", Value());
    configuration.runActivityUUID("A-C", Dictionary::make({{"skipConfirmation", true}}));
    TovrinApplication::shared().setTovrinAgent(true);
    TovrinApplication::shared().setDelegate(nullptr);

    // The fatal checks start here, after role and delegate have been restored. A failed one leaves
    // the test at once and would otherwise hand the changed role to whatever runs next.
    ASSERT_EQ(recorder.sheets.size(), 1u);
    EXPECT_EQ(recorder.sheets[0].message, "Start the Movie activity?");
    EXPECT_EQ(recorder.sheets[0].title, "Confirmation");
    ASSERT_EQ(recorder.sheets[0].buttons.count(), 2u);
    EXPECT_EQ(recorder.sheets[0].buttons.objectAtIndex(0).objectForKey("message"), Value("Confirm"));
    // The first button carries the run of the same activity as its action, so the sheet itself
    // holds what is needed to continue after a confirmation.
    EXPECT_EQ(recorder.sheets[0].buttons.objectAtIndex(0).objectForKey("action").objectForKey("runuuid"), Value("A-C"));
    EXPECT_EQ(recorder.sheets[0].buttons.objectAtIndex(1).objectForKey("type"), Value(3));
    ASSERT_TRUE(runUntil([&] { return tv.lines.size() >= 2; }));
    runFor(0.2);
    // One A from the hub's run and one from the run that skipped the question. A third would mean
    // that the call which showed the sheet also ran the activity.
    EXPECT_EQ(tv.lines, (std::vector<std::string>{"A", "A"}));
}

TEST_F(RunActivities, APairedHandsetHandsLongActivitiesToItsHub) {
    // The two differ in their estimated duration, 3 s against 0.1 s, and in the command they send,
    // so the TV's lines tell which of them ran on this side.
    install({Dictionary::make({{"uuid", "A-LONG"}, {"name", "Long"}, {"actions", Array::make({command("D-TV", "A", 3000)})}}),
             Dictionary::make({{"uuid", "A-SHORT"}, {"name", "Short"}, {"actions", Array::make({command("D-TV", "B", 100)})}})});
    // Stands in for the connection to the hub: it always reports being connected and keeps the
    // events instead of sending them. The pairs hold the type first, although it is the second
    // argument.
    struct ConnectedHub : ConfigurationRemoteAccess {
        std::vector<std::pair<std::int64_t, Dictionary>> events;
        bool haveSyncConnection() override { return true; }
        void sendSyncEvent(const Dictionary& params, std::int64_t type) override { events.emplace_back(type, params); }
    } hub;
    // install() returns the handler it replaces. That one is put back before the checks, because a
    // failed fatal check would leave the test with a pointer to a local object still installed.
    ConfigurationRemoteAccess* const before = ConfigurationRemoteAccess::install(&hub);
    TovrinApplication::shared().setTovrinAgent(false);
    // Together with the role above and the connected hub this completes the setting for a
    // hand-off: a process that is not the hub, a pairing, and a way to reach the hub.
    TovrinGranule::setPairStateForTesting(1);
    // The question is skipped in both runs, so that the duration alone decides between handing on
    // and running here.
    TovrinConfiguration::shared().runActivityUUID("A-LONG", Dictionary::make({{"skipConfirmation", true}}));
    TovrinConfiguration::shared().runActivityUUID("A-SHORT", Dictionary::make({{"skipConfirmation", true}}));
    TovrinApplication::shared().setTovrinAgent(true);
    TovrinGranule::setPairStateForTesting(0);
    ConfigurationRemoteAccess::install(before);
    const auto& events = hub.events;

    // One event for two runs: the short activity was not announced to the hub as well.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 102);
    EXPECT_EQ(events[0].second.objectForKey("activity_uuid"), Value("A-LONG"));
    ASSERT_TRUE(runUntil([&] { return !tv.lines.empty(); }));
    runFor(0.2);
    // Just the short activity's command. The long one would have queued its A first, and its 3 s
    // delay follows the command, so a local run of it would show here.
    EXPECT_EQ(tv.lines, (std::vector<std::string>{"B"}));
}

// --- Power-toggle decisions ---------------------------------------------------------------------

TEST_F(RunActivities, PowerToggleDecisions) {
    // One row per decision. The autoPower rows look at the move from last to current: 0 to 1 with
    // the device off sends, 1 to 2 never does, 1 to 0 while stopping sends if the device is on.
    // Without autoPower the stored state is compared with what is wanted: on for a start, off for
    // a stop.
    struct Case {
        bool autoPower;
        bool on;
        // The index the room comes from, passed as an argument. -1 marks a run that does not take
        // part in switching activities, and 9 one that no longer matches the list.
        std::int64_t last;
        // Not an argument: the row's value is installed as the room's last activity, and the
        // decision reads it from the configuration.
        std::int64_t current;
        bool stopping;
        bool send;
    };
    // Indexes: 0 the "off" activity, 1 and 2 ordinary ones, 9 outside the list.
    const std::vector<Case> cases = {
        {true, false, 0, 1, false, true},    // from system off, device off: switch on
        {true, true, 0, 1, false, false},    // from system off, already on
        {true, true, 1, 2, false, false},    // between two ordinary activities: nothing
        {true, true, 1, 2, true, false},
        {true, true, 1, 0, true, true},      // to system off while on
        {true, false, 1, 0, true, false},
        {true, false, 9, 1, false, true},    // an index outside the list counts as off
        {false, true, 1, 2, true, true},     // stopping: only when on
        {false, false, 1, 2, true, false},
        {false, false, 1, 2, false, true},   // starting: only when off
        {false, true, 1, 2, false, false},
        {false, true, 1, 0, false, true},    // the "off" activity turns off what is on
        {false, true, -1, 2, false, true},   // popups, scenes, toggles: always
    };
    for (const Case& c : cases) {
        // The home is installed again for each row, so no stored state carries over. A device that
        // is off has no entry at all rather than a false one, which has to mean the same.
        install({}, {{"lastActivities", Dictionary::make({{"R-1", c.current}})},
                     {"powerToggleState", c.on ? Dictionary::make({{"D-TV", true}}) : Dictionary::make()}});
        TovrinConfiguration& configuration = TovrinConfiguration::shared();
        // "autopower" is not part of the installed record. It is set on a copy, and the decision
        // must go by the record it is handed and not look the device up again.
        MutableDictionary device = configuration.deviceByUUID("D-TV").asDictionary()->mutableCopy();
        device.setObject(c.autoPower, "autopower");
        // The activity passed is A-TV in every row, even where the room moves to index 0. What
        // changes between rows is the indexes, the stored power and the stopping flag.
        EXPECT_EQ(configuration.shouldExecutePowerToggleCommandForDevice(device, configuration.activityByUUID("A-TV"), c.stopping, c.last),
                  c.send)
            << "auto " << c.autoPower << " on " << c.on << " last " << c.last << " current " << c.current << " stopping " << c.stopping;
    }
}

// --- Duration estimate --------------------------------------------------------------------------

TEST(RunActivitiesDuration, EachDelayCountsOnceAndGlobalDelaysAreIncluded) {
    struct Case {
        const char* what;
        Array actions;
        double seconds;
    };
    // Commands for different devices overlap, so a stretch lasts as long as its slowest device,
    // and a global delay ends one stretch and starts the next. With 500 on X, 2000 global and 300
    // on Y that is 0.5 + 2 + 0.3 = 2.8 s; without the global delay, X and Y together take 0.5 s.
    const std::vector<Case> cases = {
        {"empty", Array::make(), 0},
        {"one device", Array::make({command("X", "A", 500)}), 0.5},
        {"one device twice", Array::make({command("X", "A", 500), command("X", "B", 300)}), 0.8},
        {"two devices in parallel", Array::make({command("X", "A", 500), command("Y", "B", 300)}), 0.5},
        {"global delay between", Array::make({command("X", "A", 500), globalDelay(2000), command("Y", "B", 300)}), 2.8},
        {"two global delays", Array::make({command("X", "A", 500), globalDelay(1000), command("X", "B", 300), globalDelay(1000),
                                           command("X", "C", 200)}),
         3.0},
        {"trailing global delay", Array::make({command("X", "A", 500), globalDelay(1000)}), 1.5},
        {"only a global delay", Array::make({globalDelay(1500)}), 1.5},
        {"commands without delay", Array::make({command("X", "A"), command("Y", "B")}), 0},
        {"text delays", Array::make({Dictionary::make({{"deviceuuid", "X"}, {"delay", "250"}})}), 0.25},
    };
    for (const Case& c : cases) {
        // Compared with the small tolerance for doubles, because sums such as 0.5 + 0.3 are not
        // exact in binary.
        EXPECT_DOUBLE_EQ(TovrinConfiguration::totalDelayForActivityActions(c.actions), c.seconds) << c.what;
    }
    // A value that is not a list lasts no time, like an empty one. This is the state of an
    // activity with a broken or missing action list.
    EXPECT_EQ(TovrinConfiguration::totalDelayForActivityActions(Value("not a list")), 0);
}

// --- Devices an activity uses -------------------------------------------------------------------

TEST_F(RunActivities, DevicesReferencedInFirstUseOrderThroughNestedRuns) {
    // A-N also runs itself, so the search has to notice activities it has already visited or it
    // would not end. A-EMPTY has no action list at all.
    install({Dictionary::make({{"uuid", "A-N"}, {"name", "N"}, {"actions", Array::make({runAction("A-MUSIC"), runAction("A-N")})}}),
             Dictionary::make({{"uuid", "A-EMPTY"}, {"name", "E"}})});
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // A result that is not an array becomes an empty list, so a missing answer shows as a
    // difference in the comparison.
    const auto uuids = [](const Value& devices) {
        std::vector<std::string> result;
        if (const auto list = devices.asArray()) {
            for (const Value& device : *list) result.push_back(device.objectForKey("uuid").asString().value_or(""));
        }
        return result;
    };
    // A-TV uses each of its devices twice and they are still listed once, in the order of their
    // first command.
    EXPECT_EQ(uuids(configuration.devicesReferencedByActivity(configuration.activityByUUID("A-TV"))),
              (std::vector<std::string>{"D-TV", "D-AVR"}));
    EXPECT_EQ(uuids(configuration.devicesReferencedByActivity(configuration.activityByUUID("A-N"))),
              (std::vector<std::string>{"D-AVR"}));
    // A-N names no device itself, only through A-MUSIC. The top-level search does not follow
    // nested runs and so finds nothing, where the full search above found the receiver.
    EXPECT_FALSE(configuration.topDevicesReferencedByActivity(configuration.activityByUUID("A-N")));
    // Without any device the answer is no value rather than an empty list, which callers can test
    // directly.
    EXPECT_FALSE(configuration.devicesReferencedByActivity(configuration.activityByUUID("A-EMPTY")));
}

// --- URL actions --------------------------------------------------------------------------------

TEST_F(RunActivities, SilentURLsReachTheHomeNetworkOnly) {
    TimedDevice web;
    // Replaces the handler set by the constructor, which would record the headers as lines and
    // answer nothing. A request needs a complete response: an empty body and a closed connection
    // let the client finish at once.
    web.device.reply = [&web](const std::string& bytes) {
        // Keeps the request line alone, the part up to the first line break, as it holds the path
        // being checked.
        web.lines.push_back(bytes.substr(0, bytes.find("\r\n")));
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(web.device.port());
    // The two refused URLs come before the one that is allowed, so its arrival shows that a
    // refusal does not end the list. The allowed one points at the loopback device and stands for
    // the home network.
    install({Dictionary::make({{"uuid", "A-URL"}, {"name", "U"},
                               {"actions", Array::make({Dictionary::make({{"url", "http://example.com/x##y"}, {"opens", 0}}),
                                                        Dictionary::make({{"url", "file:///etc/passwd"}, {"opens", 0}}),
                                                        Dictionary::make({{"url", base + "/x##y"}, {"opens", 0}})})}})});
    LogCapture log;
    TovrinConfiguration::shared().runActivityUUID("A-URL", Value());
    ASSERT_TRUE(runUntil([&] { return !web.lines.empty(); }));
    // "##" has been replaced with 0, as no parameter came with the run: "/x##y" is requested as
    // "/x0y".
    EXPECT_EQ(web.lines.front(), "GET /x0y HTTP/1.1");
    // The log names the URL with the 0 already in it, so the placeholder is filled in before the
    // address is judged. The check applies to what would really be requested.
    EXPECT_TRUE(log.logged("accessURL (silent): refusing URL outside the home network http://example.com/x0y"));
    // A file URL names no host in the home network and is turned down by the same rule as the
    // outside address.
    EXPECT_TRUE(log.logged("accessURL (silent): refusing URL outside the home network file:///etc/passwd"));
}

}  // namespace
