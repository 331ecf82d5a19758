// Device-feedback triggers: the watch list, the watch passes (status commands, held-open devices and
// their every-tenth-visit status), edge matching, keypad press and release, the trigger-agent rule,
// feedback from parser threads, and a device's reply running a trigger end to end.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "TriggerFixtures.h"
#include "activities/ActivityControllerManager.h"
#include "config/KnownCodeSets.h"
#include "configsync/TovrinGranulePersisting.h"
#include "devices/CommandController.h"
#include "feedback/CommandParserRoutes.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/ConfigurationFixtures.h"

namespace {

// Builds the record of a networked device that the tests can really talk to: the address is the
// loopback host and the port is that of a LineDevice in the same process. The uuid doubles as the
// name, and the code set decides which status commands the watch can send.
Value lineDevice(const char* uuid, const char* codeSet, std::uint16_t port) {
    return Value(MutableDictionary::make({{"uuid", uuid}, {"name", uuid}, {"brand", "Test"}, {"cat", "Box"}, {"type", 12},
                                          {"method", "lineio-crlf"}, {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(port)},
                                          {"codesetuuid", codeSet}}));
}

// Builds a trigger on one feedback code of one device, with the TV's power action as its default
// action. Entries in "more" are set last, so they add keys such as "param1" and also replace
// defaults, as the keypad test does with "actions". The result is an immutable copy.
Value deviceTrigger(const char* uuid, const char* deviceUUID, std::int64_t feedback,
                    std::initializer_list<std::pair<const char*, Value>> more = {}) {
    MutableDictionary trigger = MutableDictionary::make({{"uuid", uuid}, {"type", "device"}, {"deviceuuid", deviceUUID}, {"fb", feedback},
                                                         {"actions", Value(Array::make({Value(tvPowerAction())}))}});
    for (const auto& [key, value] : more) trigger.setObject(value, key);
    return Value(trigger.copy());
}

// The stock answer matches none of the values the triggers here look for, so a device that replies
// with it starts no action by itself.
std::string answerEveryLine(const std::string&) { return "OK\r"; }

}  // namespace

class TriggerFeedback : public TriggerTest {
protected:
    // The base fixture goes first, since the device and receiver lines come from there. The
    // replies are in place before a home is installed, so no line is left unanswered once a
    // controller connects.
    void SetUp() override {
        TriggerTest::SetUp();
        for (LineDevice* line : {&device, &receiverLine, &lutronLine, &keypadLine, &sensorLine}) line->reply = answerEveryLine;
        // The Lutron and iPort sets carry the general ".STATUS", answered on the wire as "ST?".
        // The sensor's set has just the power query, so "PW?" on its line shows that a trigger on
        // power feedback was asked for.
        installCodeSets({codeSet(kCodeSetLutron, Dictionary::make({{".STATUS", "ST?"}})), codeSet(kCodeSetIPort, Dictionary::make({{".STATUS", "ST?"}})),
                         codeSet("SENSOR-CS", Dictionary::make({{".POWER STATUS", "PW?"}}))});
        // The ports are read from the running LineDevices, so the records match whatever ports
        // these got. D-HK has no address or code set; it is there for the list of eligible
        // devices.
        installHome({lineDevice("D-LUT", kCodeSetLutron, lutronLine.port()), lineDevice("D-KEY", kCodeSetIPort, keypadLine.port()),
                     lineDevice("D-SENSOR", "SENSOR-CS", sensorLine.port()),
                     Value(MutableDictionary::make({{"uuid", "D-HK"}, {"name", "Lamp"}, {"method", "hk"}}))});
    }
    // The end-to-end receiver test swaps the parser's routes for a single one of its own. The
    // regular table goes back after every test, before the base fixture takes the rest down.
    void TearDown() override {
        triggers().commandParser()->setFeedbackRoutes(feedbackRoutingTable());
        TriggerTest::TearDown();
    }

    static Value record(const char* uuid) { return installedDevice(uuid); }
    // Hands feedback straight to the trigger controller, with no wire or parser between. The
    // device record is looked up at the moment of the call, and a missing param is sent as an
    // empty dictionary, not as nil.
    static void report(std::int32_t code, const char* deviceUUID, const Value& value, const char* param = nullptr) {
        triggers().incomingFeedback(code, value, record(deviceUUID),
                                    param ? Value(Dictionary::make({{"param", param}})) : Value(Dictionary::make()));
    }
    // With create set to false this is a plain lookup that gives null when no controller exists.
    // Tests that check whether a controller was closed need that form, since the default would
    // make a new one and hide the closing.
    std::shared_ptr<CommandController> controllerOf(const char* uuid, bool create = true) {
        return TovrinApplication::shared().controllerForDevice(record(uuid), create);
    }

    LineDevice lutronLine, keypadLine, sensorLine;
};

TEST_F(TriggerFeedback, TheWatchListNamesEachDeviceOnceAndSkipsMissingOnes) {
    LogCapture log;
    // Five triggers lead to two watched devices: F-1 and F-2 share the sensor, F-3 names a device
    // that is not in the home, T-1 has no device, and F-4 adds the keypad. The list follows the
    // order of the triggers.
    setTriggers({deviceTrigger("F-1", "D-SENSOR", 5), deviceTrigger("F-2", "D-SENSOR", 4), deviceTrigger("F-3", "D-GONE", 5),
                 timeTrigger("T-1", Value(25200)), deviceTrigger("F-4", "D-KEY", 7008)});
    const Array watched = triggers().devices();
    ASSERT_EQ(watched.count(), 2u);
    EXPECT_EQ(watched.objectAtIndex(0).objectForKey("uuid"), Value("D-SENSOR"));
    EXPECT_EQ(watched.objectAtIndex(1).objectForKey("uuid"), Value("D-KEY"));
    EXPECT_TRUE(log.text().find("its device D-GONE is not configured") != std::string::npos);
    EXPECT_TRUE(triggers().isWatching());
    EXPECT_FALSE(triggers().watchDeviceTimer());  // on the test's clock the test runs the passes
    // Removing the test's clock hands the passes back to a repeating timer, and setting a clock
    // again takes that timer away. Tests that set no real clock can therefore count passes
    // exactly.
    triggers().setClock({});
    ASSERT_TRUE(triggers().watchDeviceTimer());
    EXPECT_TRUE(triggers().watchDeviceTimer()->repeats());
    EXPECT_DOUBLE_EQ(triggers().watchDeviceTimer()->interval(), 1.5);
    triggers().setClock([this] { return clock; });
    EXPECT_FALSE(triggers().watchDeviceTimer());
    EXPECT_TRUE(log.text().find("triggersChanged: 5 triggers, 2 devices") != std::string::npos);

    // A time trigger alone needs no device, so the watch ends even though a trigger is still
    // installed.
    setTriggers({timeTrigger("T-1", Value(25200))});
    EXPECT_EQ(triggers().devices().count(), 0u);
    EXPECT_FALSE(triggers().isWatching());
}

// A home installed whole (one posted to the hub, a switch of homes, a reset) comes with no granule:
// its triggers are armed all the same, after the install has finished.
TEST_F(TriggerFeedback, AHomeInstalledWholeArmsItsTriggers) {
    // Six in the morning is before the trigger's time of 25200 seconds, which is 7 hours after
    // midnight, so the trigger is armed for the same day and not the next.
    clock = localDate(2026, 3, 28, 6, 0);
    LogCapture log;
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // Starts from the installed home and replaces its triggers alone, so the devices the triggers
    // refer to stay in place.
    MutableDictionary posted = configuration.tovrinData().mutableCopy();
    posted.setObject(Array::make({deviceTrigger("F-1", "D-SENSOR", 5), timeTrigger("T-1", Value(25200))}), "triggers");
    configuration.updateTovrinData(Value(posted.copy()));
    configuration.updateTovrinData(Value(posted.copy()));  // activating a package installs twice
    EXPECT_EQ(triggers().devices().count(), 0u);          // not before the install is done

    // Arming happens in a later turn of the main loop, so the test has to run the loop. Checking
    // right after the install would see the old, empty list, as the line above shows.
    ASSERT_TRUE(runUntil([&] { return triggers().devices().count() == 1; })) << log.text();
    EXPECT_EQ(triggers().devices().objectAtIndex(0).objectForKey("uuid"), Value("D-SENSOR"));
    EXPECT_EQ(armedText("T-1"), "2026-03-28 07:00:00 CET");

    // A home without triggers (a reset) leaves nothing armed or watched.
    posted.removeObjectForKey("triggers");
    configuration.updateTovrinData(Value(posted.copy()));
    ASSERT_TRUE(runUntil([&] { return triggers().devices().count() == 0; }));
    EXPECT_TRUE(triggers().armedTimeTriggers().empty());
    EXPECT_FALSE(triggers().isWatching());
}

TEST_F(TriggerFeedback, AChangedDeviceRecordClosesItsControllerAndAnUnchangedOneKeepsIt) {
    setTriggers({deviceTrigger("F-1", "D-SENSOR", 5), deviceTrigger("F-2", "D-LUT", 5)});
    const auto sensor = controllerOf("D-SENSOR");
    const auto lutron = controllerOf("D-LUT");
    ASSERT_TRUE(sensor && lutron);
    // Reloading with the same records must keep the open connection. The lookup below does not
    // create, so equality means the very same controller survived.
    triggers().triggersChanged();
    EXPECT_EQ(controllerOf("D-SENSOR", false), sensor);

    // The sensor moves to another port.
    LineDevice moved;
    MutableArray devices = MutableArray::make();
    // Rebuilds the room's device list with one changed record. The other records are copied as
    // they are, so the Lutron link still compares as unchanged and keeps its controller.
    for (const Value& entry : *TovrinConfiguration::shared().roomsArray().objectAtIndex(0).objectForKey("devices").asArray()) {
        if (entry.objectForKey("uuid") == Value("D-SENSOR")) {
            devices.addObject(lineDevice("D-SENSOR", "SENSOR-CS", moved.port()));
        } else {
            devices.addObject(entry.mutableCopy());
        }
    }
    MutableDictionary room = TovrinConfiguration::shared().roomsArray().objectAtIndex(0).mutableCopy().asMutableDictionary().value();
    room.setObject(devices, "devices");
    // The installed triggers are passed along with the changed room, so the reload that follows
    // differs from the one before in the sensor's port alone.
    installHubConfiguration(MutableArray::make({Value(room)}), {{"triggers", TovrinConfiguration::shared().triggersArray()}});
    triggers().triggersChanged();
    // The old controller would go on talking to the old port, so it has to be gone after the
    // reload. The Lutron controller must be the same object as before.
    EXPECT_FALSE(controllerOf("D-SENSOR", false));
    EXPECT_EQ(controllerOf("D-LUT", false), lutron);
    // The watch list holds whole records, not just uuids, so it has to be refreshed too. The
    // sensor comes first because F-1 is the first trigger.
    EXPECT_EQ(triggers().devices().objectAtIndex(0).objectForKey("port"), Value(static_cast<std::int64_t>(moved.port())));
}

// Every clock set reloads the triggers; a clock set more often than the watch's interval (a time
// server correcting the clock after a resume) still leaves the watch asking its devices.
TEST_F(TriggerFeedback, TheWatchKeepsItsRhythmThroughReloads) {
    setTriggers({deviceTrigger("F-1", "D-SENSOR", 5)});
    triggers().setClock({});
    const std::shared_ptr<Timer> watch = triggers().watchDeviceTimer();
    ASSERT_TRUE(watch);
    // A clock set every 0.3 seconds means about five reloads within one 1.5 second interval. If a
    // reload restarted the timer, it would never reach its end and the sensor would never be
    // asked.
    const std::shared_ptr<Timer> clockSets = Timer::scheduledTimer(RunLoop::main(), 0.3, true, [](Timer&) { triggers().clockDidChange(); });
    EXPECT_TRUE(runUntil([&] { return sensorLine.count("PW?") > 0; }, 10.0)) << sensorLine.lines().size();
    clockSets->invalidate();
    // The same timer object has lived through all the reloads; it was not replaced by an equal
    // one.
    EXPECT_EQ(triggers().watchDeviceTimer(), watch);

    setTriggers({});
    EXPECT_FALSE(triggers().watchDeviceTimer());
}

TEST_F(TriggerFeedback, StatusCommandsAskForWhatTheTriggersNeed) {
    // The TV's code set has ".STATUS": that alone goes out, whatever its triggers ask for.
    // The receiver's has no ".STATUS": the status command of each trigger's feedback, when it has it.
    setTriggers({deviceTrigger("F-TV", "D-TV", 5), deviceTrigger("F-TV2", "D-TV", 4), deviceTrigger("F-PWR", "D-AVR", 5),
                 deviceTrigger("F-VOL", "D-AVR", 4, {{"param1", Value("2")}}), deviceTrigger("F-RES", "D-AVR", 6)});
    triggers().watchDeviceTriggers();
    ASSERT_TRUE(runUntil([&] { return device.lines().size() >= 1 && receiverLine.lines().size() >= 2; }));
    // The wait above ends as soon as enough lines have come in. This extra time lets a surplus
    // line arrive, so that the exact comparisons below can catch it.
    runFor(0.1);
    EXPECT_EQ(device.lines(), (std::vector<std::string>{"ST?"}));
    EXPECT_EQ(receiverLine.lines(), (std::vector<std::string>{"PW?", "MV?"}));
}

TEST_F(TriggerFeedback, HeldOpenDevicesAreConnectedAndAskedForStatusOnEveryTenthVisit) {
    setTriggers({deviceTrigger("F-1", "D-LUT", 7008), deviceTrigger("F-2", "D-KEY", 7008), deviceTrigger("F-3", "D-SENSOR", 5)});
    // First pass: nothing is open; the keypad and the Lutron link are held open and connected.
    triggers().watchDeviceTriggers();
    // The first pass has already made these controllers, so the lookups return the ones the watch
    // is using, and their state can be checked.
    const auto lutron = controllerOf("D-LUT");
    const auto keypad = controllerOf("D-KEY");
    EXPECT_TRUE(lutron->noAutoClose());
    EXPECT_TRUE(keypad->noAutoClose());
    EXPECT_FALSE(controllerOf("D-SENSOR")->noAutoClose());
    // Waits until the first status round is over and both links are idle again, so that the counts
    // start from a known state: one "ST?" on each held-open line, sent on connecting.
    ASSERT_TRUE(runUntil([&] {
        return lutron->isConnected() && keypad->isConnected() && lutronLine.count("ST?") == 1 && keypadLine.count("ST?") == 1 &&
               sensorLine.count("PW?") >= 1 && !lutron->isBusy() && !keypad->isBusy();
    }));
    // Opening a link does not count as a visit; the counter moves only when a pass finds a
    // held-open device already connected.
    EXPECT_EQ(triggers().statusPollingIndex(), 0u);

    // Two held-open devices: one counter, advanced once per visit of either.
    const auto pass = [&](int times) {
        for (int i = 0; i < times; ++i) {
            triggers().watchDeviceTriggers();
            runFor(0.01);
        }
    };
    // Four passes make eight visits, still short of the tenth, so neither line may see a second
    // "ST?".
    pass(4);  // visits 1..8
    EXPECT_EQ(triggers().statusPollingIndex(), 8u);
    runFor(0.1);
    EXPECT_EQ(lutronLine.count("ST?"), 1u);
    EXPECT_EQ(keypadLine.count("ST?"), 1u);
    pass(1);  // visit 9 (Lutron), visit 10 (keypad)
    ASSERT_TRUE(runUntil([&] { return keypadLine.count("ST?") == 2; }));
    // Visit 9 was the Lutron link's and asked nothing; its count stays at the one "ST?" from
    // connecting.
    EXPECT_EQ(lutronLine.count("ST?"), 1u);
    pass(5);  // visit 20 is the keypad's again
    ASSERT_TRUE(runUntil([&] { return keypadLine.count("ST?") == 3; }));
    pass(1);  // visits 21, 22
    pass(4);  // visit 30 is the keypad's too: with two devices the tenth visits all fall on the second
    ASSERT_TRUE(runUntil([&] { return keypadLine.count("ST?") == 4; }));
    EXPECT_EQ(lutronLine.count("ST?"), 1u);
    // Visit 30 is a tenth visit, so the counter is back at 0.
    EXPECT_EQ(triggers().statusPollingIndex(), 0u);
    // The sensor, not held open, is asked on every pass it is idle.
    EXPECT_GE(sensorLine.count("PW?"), 2u);
}

// Shows the other side of the shared counter: 10 and 3 have no common factor, so the tenth visits
// move on from device to device instead of landing on the same one as they do with two.
TEST_F(TriggerFeedback, ThreeHeldOpenDevicesTakeTheTenthVisitsInTurn) {
    LineDevice second, third;
    second.reply = answerEveryLine;
    third.reply = answerEveryLine;
    installHome({lineDevice("D-L1", kCodeSetLutron, lutronLine.port()), lineDevice("D-L2", kCodeSetLutron, second.port()),
                 lineDevice("D-L3", kCodeSetLutron, third.port())});
    setTriggers({deviceTrigger("F-1", "D-L1", 5), deviceTrigger("F-2", "D-L2", 5), deviceTrigger("F-3", "D-L3", 5)});
    triggers().watchDeviceTriggers();
    std::vector<std::shared_ptr<CommandController>> controllers = {controllerOf("D-L1"), controllerOf("D-L2"), controllerOf("D-L3")};
    std::vector<LineDevice*> lines = {&lutronLine, &second, &third};
    // All three must be connected, idle and asked once before counting starts; a link still
    // opening would not be visited and would shift the numbers below.
    ASSERT_TRUE(runUntil([&] {
        for (std::size_t i = 0; i < 3; ++i)
            if (!controllers[i]->isConnected() || lines[i]->count("ST?") != 1 || controllers[i]->isBusy()) return false;
        return true;
    }));
    // With three visits a pass, visit 10 is the first of pass 4, visit 20 the second of pass 7 and
    // visit 30 the third of pass 10. The counts include the "ST?" sent on connecting, so they
    // start from 1.
    const std::vector<std::pair<int, std::vector<std::size_t>>> afterPasses = {
        {4, {2, 1, 1}},   // visit 10: the first device
        {7, {2, 2, 1}},   // visit 20: the second
        {10, {2, 2, 2}},  // visit 30: the third
    };
    // Kept across the rows, since their pass numbers are totals: the loop runs 4 passes, then 3
    // more, then 3 more.
    int done = 0;
    for (const auto& [passes, counts] : afterPasses) {
        for (; done < passes; ++done) {
            triggers().watchDeviceTriggers();
            runFor(0.01);
        }
        ASSERT_TRUE(runUntil([&] {
            for (std::size_t i = 0; i < 3; ++i)
                if (lines[i]->count("ST?") != counts[i]) return false;
            return true;
        })) << "after pass " << passes;
    }
}

TEST_F(TriggerFeedback, TriggersMatchOnEdgesAndPassiveDevicesOnEveryReport) {
    struct Case {
        const char* device;
        std::vector<std::size_t> runsAfterEach;
    };
    // Reports on, on, off, on.
    const std::vector<Case> cases = {{"D-SENSOR", {1, 1, 1, 2}}, {"D-LUT", {1, 1, 1, 2}}, {"D-KEY", {1, 2, 2, 3}}};
    for (const Case& c : cases) {
        // The trigger has the same uuid in every case, so a match left from the previous device
        // would swallow the first "on" here.
        triggers().resetForTesting();
        LogCapture log;
        setTriggers({deviceTrigger("F-ON", c.device, 5, {{"param2", Value("on")}})});
        const std::vector<const char*> values = {"on", "on", "off", "on"};
        for (std::size_t i = 0; i < values.size(); ++i) {
            report(5, c.device, Value(values[i]));
            EXPECT_EQ(runs(log), c.runsAfterEach[i]) << c.device << " after report " << i + 1;
        }
        // A passive device never enters the matched set, so nothing leaves it.
        const bool passive = TriggerController::passiveTriggerDevice(record(c.device));
        // The log line about leaving the matched set must appear for the two edge-matched devices
        // and must be absent for the passive one.
        EXPECT_EQ(log.text().find("incFeedback: unmatched trigger F-ON") != std::string::npos, !passive) << c.device;
    }
}

TEST_F(TriggerFeedback, ValuesOfOtherKindsCompareAsText) {
    LogCapture log;
    // The triggers hold their values as text, while the reports below bring a boolean, a real and
    // integers.
    setTriggers({deviceTrigger("F-NUM", "D-SENSOR", 5, {{"param2", Value("1")}}), deviceTrigger("F-REAL", "D-SENSOR", 6, {{"param2", Value("21.5")}})});
    // True matches the text "1" and 21.5 matches "21.5", which makes two runs. The later 0 clears
    // the first match, so the integer 1 is a new edge and the third run.
    report(5, "D-SENSOR", Value(true));
    report(6, "D-SENSOR", Value(21.5));
    EXPECT_EQ(runs(log), 2u);
    report(5, "D-SENSOR", Value(0));
    report(5, "D-SENSOR", Value(1));
    EXPECT_EQ(runs(log), 3u);
}

TEST_F(TriggerFeedback, AParameterOtherThanTheTriggersLeavesItAlone) {
    LogCapture log;
    setTriggers({deviceTrigger("F-3", "D-SENSOR", 5, {{"param1", Value("3")}, {"param2", Value("on")}})});
    report(5, "D-SENSOR", Value("on"), "3");
    EXPECT_EQ(runs(log), 1u);
    report(5, "D-SENSOR", Value("off"), "4");  // another zone: neither runs nor clears the match
    EXPECT_EQ(triggers().matches(), (std::set<std::string>{"F-3"}));
    // F-3 is still matched from the first report, because the one for "4" did not touch it; this
    // "on" is no edge.
    report(5, "D-SENSOR", Value("on"), "3");
    EXPECT_EQ(runs(log), 1u);
    // The same value with the trigger's own parameter does clear the match, and the next "on" runs
    // again.
    report(5, "D-SENSOR", Value("off"), "3");
    EXPECT_TRUE(triggers().matches().empty());
    report(5, "D-SENSOR", Value("on"), "3");
    EXPECT_EQ(runs(log), 2u);
}

TEST_F(TriggerFeedback, ATriggerWithoutParam2RunsAgainWhenTheValueChanges) {
    LogCapture log;
    setTriggers({deviceTrigger("F-ANY", "D-SENSOR", 5)});
    // Without param2 there is no value to match, so the last reported value is what counts: a run
    // follows whenever the new one differs from it. Going back to "1" is a change, and so is nil
    // after "1", but a second nil is not.
    const std::vector<std::pair<Value, std::size_t>> reports = {{Value("1"), 1}, {Value("1"), 1}, {Value("2"), 2}, {Value("2"), 2},
                                                                {Value("1"), 3}, {Value(), 4},    {Value(), 4}};
    for (const auto& [value, expected] : reports) {
        report(5, "D-SENSOR", value);
        EXPECT_EQ(runs(log), expected) << value;
    }
}

TEST_F(TriggerFeedback, AKeypadReleaseEndsTheHeldRepeatAndTheNextPressRunsAgain) {
    for (const char* keypad : {"D-KEY", "D-LUT"}) {  // passive and not
        triggers().resetForTesting();
        // The controller is kept under the trigger's uuid and outlives the reset above. Without
        // this the second keypad would be checked against the first one's controller.
        ActivityControllerManager::shared().destroyHeadlessManagedActivityControllerForKey("F-PRESS");
        runFor(0.02);
        LogCapture log;
        MutableDictionary held = tvPowerAction().mutableCopy();
        // With this repeat value the action does not end with the press: its button timer goes on
        // until the release arrives, which the checks below rely on.
        held.setObject(Value(-2), "repeat");
        setTriggers({deviceTrigger("F-PRESS", keypad, 7008, {{"param1", Value("5")}, {"actions", Value(Array::make({Value(held.copy())}))}})});

        report(7008, keypad, Value(), "5");
        EXPECT_EQ(runs(log), 1u) << keypad;
        const auto controller = ActivityControllerManager::shared().headlessManagedActivityControllerForKey("F-PRESS");
        ASSERT_TRUE(controller) << keypad;
        // The controller tracks the device the action is sent to, the TV, and not the keypad that
        // was pressed.
        EXPECT_EQ(controller->trackingDevice().objectForKey("uuid"), Value("D-TV")) << keypad;
        EXPECT_TRUE(controller->buttonTimer()) << keypad;

        report(7009, keypad, Value(), "4");  // another key's release
        EXPECT_TRUE(controller->buttonTimer()) << keypad;
        // The trigger is set for 7008 alone, yet the release 7009 with the same key finds it,
        // stops the timer and lets go of the tracked device.
        report(7009, keypad, Value(), "5");
        EXPECT_TRUE(log.text().find("incFeedback: trigger button release") != std::string::npos) << keypad;
        EXPECT_TRUE(controller->trackingDevice().isNil()) << keypad;
        EXPECT_FALSE(controller->buttonTimer()) << keypad;

        // For the Lutron device, which matches on edges, this press runs only because the release
        // also ended the match. Otherwise it would count as the same press still going on.
        report(7008, keypad, Value(), "5");
        EXPECT_EQ(runs(log), 2u) << keypad;
        report(7009, keypad, Value(), "5");
        EXPECT_FALSE(controller->buttonTimer()) << keypad;
    }
}

TEST_F(TriggerFeedback, CandidatesAreTheDevicesTriggersOfThatCode) {
    setTriggers({deviceTrigger("F-1", "D-SENSOR", 5), deviceTrigger("F-2", "D-SENSOR", 4), deviceTrigger("F-3", "D-KEY", 7008),
                 deviceTrigger("F-4", "D-LUT", 5)});
    // Reads the uuids out of a found list. It needs a real array: a lookup without a match gives
    // nil, which the last two checks test directly.
    const auto uuids = [](const Value& found) {
        std::vector<std::string> list;
        for (const Value& trigger : *found.asArray()) list.push_back(*trigger.objectForKey("uuid").asString());
        return list;
    };
    EXPECT_EQ(uuids(triggers().findTriggersForDevice(record("D-SENSOR"), 5)), (std::vector<std::string>{"F-1"}));
    // A release code looks up the triggers set for the press, which is how 7009 reaches F-3.
    EXPECT_EQ(uuids(triggers().findTriggersForDevice(record("D-KEY"), 7009)), (std::vector<std::string>{"F-3"}));
    EXPECT_TRUE(triggers().findTriggersForDevice(record("D-SENSOR"), 3).isNil());
    EXPECT_TRUE(triggers().findTriggersForDevice(record("D-TV"), 5).isNil());
}

TEST_F(TriggerFeedback, AProcessThatIsNoTriggerAgentRunsNothing) {
    LogCapture log;
    setTriggers({deviceTrigger("F-1", "D-SENSOR", 5)});
    // The agent flag, the "mastermode" default and the pair state all bear on whether this process
    // runs triggers, so all three are changed together.
    TovrinApplication::shared().setTovrinAgent(false);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    TovrinGranulePersisting::setPairStateForTesting(1);
    EXPECT_TRUE(triggers().findTriggersForDevice(record("D-SENSOR"), 5).isNil());
    report(5, "D-SENSOR", Value("on"));
    EXPECT_EQ(runs(log), 0u);
    // The rule holds for the watch as well: a reload in such a process leaves no device to ask for
    // status.
    triggers().triggersChanged();
    EXPECT_EQ(triggers().devices().count(), 0u);
    TovrinGranulePersisting::setPairStateForTesting(std::nullopt);
}

TEST_F(TriggerFeedback, EligibleDevicesAreListedPerRoom) {
    const Array rooms = triggers().eligibleTriggerDevices();
    ASSERT_EQ(rooms.count(), 1u);
    std::vector<std::string> names;
    // Each room is an array of device records. The TV, the receiver and the sensor are left out,
    // although a trigger set on the sensor does work in the other tests.
    for (const Value& entry : *rooms.objectAtIndex(0).asArray()) names.push_back(*entry.objectForKey("uuid").asString());
    EXPECT_EQ(names, (std::vector<std::string>{"D-LUT", "D-KEY", "D-HK"}));
    // A record with nothing but a code set is enough here, so the answer does not depend on the
    // uuid or method. The Lutron link is held open like the keypad but is not passive: these are
    // two separate properties.
    EXPECT_TRUE(TriggerController::passiveTriggerDevice(Value(Dictionary::make({{"codesetuuid", kCodeSetNest}}))));
    EXPECT_TRUE(TriggerController::passiveTriggerDevice(record("D-KEY")));
    EXPECT_FALSE(TriggerController::passiveTriggerDevice(record("D-LUT")));
}

TEST_F(TriggerFeedback, WantedFeedbackIsThatOfWatchedDevicesOrOfTriggersWhileAHandsetListens) {
    setTriggers({deviceTrigger("F-1", "D-SENSOR", 5), deviceTrigger("F-2", "D-TV", 5)});
    EXPECT_TRUE(triggers().wantsFeedbackForDevice(record("D-SENSOR")));
    EXPECT_FALSE(triggers().wantsFeedbackForDevice(record("D-AVR")));
    EXPECT_FALSE(triggers().wantsFeedbackForDevice(Value(Dictionary::make({{"name", "no uuid"}}))));
    // The hub forwards trigger devices' feedback while a handset is connected, even when not watched.
    TovrinGranulePersisting::setPairStateForTesting(1);
    TovrinApplication::shared().setTovrinAgent(false);
    UserDefaults::standardUserDefaults().removeObjectForKey("mastermode");
    // The reload empties the watch list, and with no handset connected nothing else asks for the
    // sensor's feedback.
    triggers().triggersChanged();
    EXPECT_FALSE(triggers().wantsFeedbackForDevice(record("D-SENSOR")));
    TovrinGranulePersisting::setPairStateForTesting(std::nullopt);
    TovrinApplication::shared().setTovrinAgent(true);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");
    // No reload is asked for after the agent state is put back, so the yes for the sensor rests on
    // the handset connection and its trigger. The receiver has no trigger and stays unwanted.
    TriggerController::setWebServiceConnectionActive(true);
    EXPECT_TRUE(triggers().wantsFeedbackForDevice(record("D-SENSOR")));
    EXPECT_FALSE(triggers().wantsFeedbackForDevice(record("D-AVR")));
    // The flag is static and would carry over into other tests if left on.
    TriggerController::setWebServiceConnectionActive(false);
}

TEST_F(TriggerFeedback, FeedbackFromParserThreadsIsMatchedOnTheMainLoop) {
    LogCapture log;
    setTriggers({deviceTrigger("F-ON", "D-SENSOR", 5, {{"param2", Value("on")}})});
    // Both values are shared by the parser thread and the main thread, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> wanted{0};
    std::thread parser([&] {
        // What a parser hands over is its own and may change after the call.
        MutableDictionary params = MutableDictionary::make({{"param", "1"}});
        // The order of the reports has to survive the change of thread: on, off, on gives two
        // edges and so two runs. Were the "off" lost or moved to the end, there would be one.
        for (const char* value : {"on", "off", "on"}) {
            triggers().incomingFeedback(5, Value(value), record("D-SENSOR"), Value(params));
            params.setObject(Value("changed"), "param");
        }
        // Asked at least once, however late this thread is scheduled.
        do {
            wanted += triggers().wantsFeedbackForDevice(record("D-SENSOR")) ? 1 : 0;
        } while (!stop);
    });
    ASSERT_TRUE(runUntil([&] { return runs(log) == 2; }));
    // Rebuilds the watch list again and again while the other thread keeps asking about it, so
    // reads and reloads overlap.
    for (int i = 0; i < 20; ++i) triggers().triggersChanged();
    // The flag has to be set before the join, as the thread's loop ends on nothing else. The
    // thread uses locals of this test by reference, so it must be finished before they go.
    stop = true;
    parser.join();
    EXPECT_GT(wanted.load(), 0);
    // The twenty reloads must not run a trigger by themselves.
    EXPECT_EQ(runs(log), 2u);
}

TEST_F(TriggerFeedback, ADevicesReplyRunsItsTriggerEndToEnd) {
    // The receiver answers its power status; the trigger's parser reads "PWON" as power on.
    receiverLine.reply = [](const std::string& line) { return line == "PW?" ? std::string("PWON\r") : std::string("OK\r"); };
    // Replies that do not begin with "PW" are passed over, so the stock "OK" reports nothing.
    // "PWON" contains "ON" and becomes power feedback with the value "ON", the text F-AVR has as
    // its param2.
    struct PowerFamily final : FeedbackFamily {
        void parse(const FeedbackReply& reply, FeedbackContext& context) const override {
            if (reply.text.rfind("PW", 0) == 0)
                context.parser.incomingFeedback(FeedbackPower, Value(reply.text.find("ON") != std::string::npos ? "ON" : "OFF"),
                                                Value(reply.device));
        }
    };
    // The route keeps a plain pointer to the family, so the object must outlive the routes; static
    // storage sees to that.
    static const PowerFamily power;
    FeedbackRoute route;
    route.stage = FeedbackStage::Text;
    route.name = "test power";
    route.family = &power;
    triggers().commandParser()->setFeedbackRoutes(std::make_shared<const FeedbackRoutes>(FeedbackRoutes{route}));
    setTriggers({deviceTrigger("F-AVR", "D-AVR", 5, {{"param2", Value("ON")}})});
    triggers().watchDeviceTriggers();
    LogCapture log;
    // The proof is on the TV's line: the pass sends "PW?" to the receiver, its "PWON" goes through
    // the parser to the trigger, and the trigger's action sends "PWON" to the TV.
    ASSERT_TRUE(runUntil([&] { return device.count("PWON") == 1; })) << log.text();
    EXPECT_EQ(triggers().matches(), (std::set<std::string>{"F-AVR"}));
}

TEST_F(TriggerFeedback, AKeypadPressOnTheWireRunsItsTriggerEndToEnd) {
    // An iPort keypad (device type 1) answers its status with a press and a release of key 5, the
    // two key objects without a comma between them, as the keypads send them.
    keypadLine.reply = [](const std::string& line) {
        return line == "ST?" ? std::string(R"({"events":[{"label":"key 5","state":1}{"label":"key 5","state":0}]})") + "\r" : std::string("OK\r");
    };
    // lineDevice gives every record type 12, so the type is changed on a copy before the home is
    // installed.
    MutableDictionary keypad = lineDevice("D-KEY", kCodeSetIPort, keypadLine.port()).asDictionary()->mutableCopy();
    keypad.setObject(Value(1), "type");
    installHome({Value(keypad.copy())});
    // F-OTHER listens to the same device and code but to key 6, so it shows that the key number
    // from the wire is compared.
    setTriggers({deviceTrigger("F-KEY", "D-KEY", 7008, {{"param1", Value("5")}}), deviceTrigger("F-OTHER", "D-KEY", 7008, {{"param1", Value("6")}})});
    LogCapture log;
    // The first pass opens the keypad and sends its "ST?", and the answer to that carries the key
    // events. No second pass is needed.
    triggers().watchDeviceTriggers();
    ASSERT_TRUE(runUntil([&] { return device.count("PWON") == 1; })) << log.text();
    // Two key events and two triggers give one run: the press of key 5 runs F-KEY, while the
    // release and the trigger for key 6 add none.
    EXPECT_EQ(runs(log), 1u);
    EXPECT_TRUE(log.contains("parseiPortFeedback"));
}
