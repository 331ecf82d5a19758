// What one report of a written command works out once for every activity controller it reaches
// (HandledCommandReport) gives each of them the answer it would work out itself.
#include <gtest/gtest.h>

#include "ActionWalkFixture.h"
#include "activities/HandledCommandReport.h"
#include "platform/UserDefaults.h"

namespace {

class HandledCommandReportTest : public ActionWalkTest {
protected:
    void SetUp() override {
        ActionWalkTest::SetUp();
        installCodeSets({codeSet("BOX-CS", Dictionary::make({{"PLAY", "BXPLAY"}}))});
        installHome({lineDevice("D-BOX", "BOX-CS")}, {activity("A-BOX", "D-BOX")});
    }
    static std::shared_ptr<CommandController> lineOf(const char* deviceUUID) {
        return TovrinApplication::shared().controllerForDevice(installedDevice(deviceUUID));
    }
};

// Controllers that show the TV and its receiver, the box alone, the TV alone, nothing, and one with
// a record of its own that the test moves to another port during the report: each is related to
// a line exactly when it says so itself, however often the report asks.
TEST_F(HandledCommandReportTest, AControllerIsRelatedToTheReportingLineExactlyWhenItSaysSoItself) {
    const std::vector<std::shared_ptr<ActivityController>> shown = {
        controllerFor("A-1"), controllerFor("A-BOX"),
        ActivityController::initWithRoom(Value(), Value(), installedDevice("D-TV"), true),
        ActivityController::initWithRoom(Value(), Value(), Value(), true)};
    for (std::size_t i = 2; i < shown.size(); ++i) {
        shown[i]->recalculateDevicesList();
        controllers.push_back(shown[i]);
    }
    const auto ownRecord = controllerFor("A-BOX");
    MutableDictionary moving = tvDevice(device.port()).mutableCopy();
    moving.setObject("D-MOVING", "uuid");
    ownRecord->addDevice(Value(moving));

    for (const char* lineDevice : {"D-TV", "D-BOX"}) {
        SCOPED_TRACE(lineDevice);
        const auto line = lineOf(lineDevice);
        ASSERT_TRUE(line);
        HandledCommandReport report(*line);
        std::size_t related = 0;
        for (int round = 0; round < 2; ++round)
            for (const auto& controller : shown) {
                const bool expected = controller->isRelatedCommandController(*line);
                EXPECT_EQ(report.isRelated(*controller), expected) << controller->description();
                related += expected;
            }
        EXPECT_GT(related, 0u);
        EXPECT_LT(related, 2 * shown.size());
    }

    const auto tvLine = lineOf("D-TV");
    HandledCommandReport report(*tvLine);
    moving.setObject(std::int64_t{1}, "port");
    const bool beforeMove = ownRecord->isRelatedCommandController(*tvLine);
    EXPECT_EQ(report.isRelated(*ownRecord), beforeMove);
    moving.setObject(static_cast<std::int64_t>(device.port()), "port");
    ASSERT_NE(ownRecord->isRelatedCommandController(*tvLine), beforeMove);
    EXPECT_EQ(report.isRelated(*ownRecord), !beforeMove);
}

// A record's uuid as a report gives it: an immutable record's is read once, a mutable record's as
// it is when asked; nothing for what is no record.
TEST_F(HandledCommandReportTest, AUuidIsTheRecordsOwnAsItIsWhenAsked) {
    const auto line = lineOf("D-TV");
    ASSERT_TRUE(line);
    HandledCommandReport report(*line);
    const Value tv = installedDevice("D-TV");
    ASSERT_FALSE(tv.isMutable());
    for (int round = 0; round < 2; ++round) EXPECT_TRUE(report.uuidOf(tv).isIdenticalTo(tv.objectForKey("uuid")));
    MutableDictionary changing = MutableDictionary::make({{"uuid", "U-1"}});
    EXPECT_EQ(report.uuidOf(Value(changing)), Value("U-1"));
    changing.setObject("U-2", "uuid");
    EXPECT_EQ(report.uuidOf(Value(changing)), Value("U-2"));
    changing.removeObjectForKey("uuid");
    EXPECT_TRUE(report.uuidOf(Value(changing)).isNil());
    EXPECT_TRUE(report.uuidOf(Value()).isNil());
    EXPECT_TRUE(report.uuidOf(Value("D-TV")).isNil());
}

// Report after report the same: an immutable record's uuid is its own node, a mutable record's as
// it is when asked, and a dozen records asked in turn (more than are kept) each give their own.
TEST_F(HandledCommandReportTest, AUuidIsTheRecordsOwnInEveryLaterReport) {
    const auto line = lineOf("D-TV");
    ASSERT_TRUE(line);
    const Value tv = installedDevice("D-TV");
    MutableDictionary changing = MutableDictionary::make({{"uuid", "U-0"}});
    std::vector<Value> records;
    for (int i = 0; i < 12; ++i) records.push_back(Value(Dictionary::make({{"uuid", "R-" + std::to_string(i)}})));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        changing.setObject("U-" + std::to_string(round), "uuid");
        HandledCommandReport report(*line);
        EXPECT_TRUE(report.uuidOf(tv).isIdenticalTo(tv.objectForKey("uuid")));
        EXPECT_EQ(report.uuidOf(Value(changing)), Value("U-" + std::to_string(round)));
        for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(report.uuidOf(records[i]), Value("R-" + std::to_string(i)));
        // Another record with the same text is its own record.
        const Value copy(Dictionary::make({{"uuid", "R-" + std::to_string(round)}, {"name", "copy"}}));
        EXPECT_EQ(report.uuidOf(copy), Value("R-" + std::to_string(round)));
        EXPECT_TRUE(report.uuidOf(Value(Dictionary::make({{"name", "no uuid"}}))).isNil());
    }
}

TEST_F(HandledCommandReportTest, ReportsNestAndTheHubRoleIsReadOncePerReport) {
    const auto line = lineOf("D-TV");
    ASSERT_TRUE(line);
    EXPECT_EQ(HandledCommandReport::current(), nullptr);
    UserDefaults::standardUserDefaults().setBool(true, "mastermode");
    {
        HandledCommandReport outer(*line);
        EXPECT_EQ(HandledCommandReport::current(), &outer);
        EXPECT_TRUE(outer.webBackend());
        UserDefaults::standardUserDefaults().setBool(false, "mastermode");
        EXPECT_TRUE(outer.webBackend());
        {
            HandledCommandReport inner(*line);
            EXPECT_EQ(HandledCommandReport::current(), &inner);
            EXPECT_FALSE(inner.webBackend());
        }
        EXPECT_EQ(HandledCommandReport::current(), &outer);
    }
    EXPECT_EQ(HandledCommandReport::current(), nullptr);
    EXPECT_FALSE(TovrinApplication::shared().tovrinWebBackend());
}

// The same answers when the report is told the command's device, whichever record that is: the
// device's own uuid as it is when asked, and every other record's own.
TEST_F(HandledCommandReportTest, AUuidIsTheRecordsOwnWhateverTheCommandsDevice) {
    const auto line = lineOf("D-TV");
    ASSERT_TRUE(line);
    const Value tv = installedDevice("D-TV");
    const Value box = installedDevice("D-BOX");
    MutableDictionary changing = MutableDictionary::make({{"uuid", "U-1"}});
    for (const Value& commandDevice : {Value(), tv, box, Value(changing), Value("D-TV")}) {
        SCOPED_TRACE(commandDevice.description());
        changing.setObject("U-1", "uuid");
        HandledCommandReport report(*line, commandDevice);
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(report.uuidOf(tv).isIdenticalTo(tv.objectForKey("uuid")));
            EXPECT_TRUE(report.uuidOf(box).isIdenticalTo(box.objectForKey("uuid")));
        }
        EXPECT_EQ(report.uuidOf(Value(changing)), Value("U-1"));
        changing.setObject("U-2", "uuid");
        EXPECT_EQ(report.uuidOf(Value(changing)), Value("U-2"));
        EXPECT_TRUE(report.uuidOf(Value()).isNil());
        EXPECT_TRUE(report.uuidOf(Value("D-TV")).isNil());
    }
}

// Within a report the log takes a command once for as long as no other command was logged after
// it, and leaves out internal, "AUTH " and unnamed commands and those without a device record, as
// it does outside a report; the name test runs once per name.
TEST_F(HandledCommandReportTest, TheCommandLogAnswersInAReportAsOutsideAndTakesEachCommandOnce) {
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    const auto line = lineOf("D-TV");
    ASSERT_TRUE(line);
    const Value tv = installedDevice("D-TV");
    const Dictionary noParams = Dictionary::make();
    const Dictionary twelve = Dictionary::make({{"param", "12"}});
    struct Call {
        const char* name;
        Value device;
        const Dictionary* params;
        bool sent;
        bool answer;
    };
    const std::vector<Call> calls = {
        {"POWER ON", tv, &noParams, true, true},   {"POWER ON", tv, &noParams, true, true},  {".POWER STATUS", tv, &noParams, true, false},
        {"POWER ON", tv, &noParams, true, true},   {"AUTH 1", tv, &noParams, true, false},   {"", tv, &noParams, true, false},
        {"POWER ON", Value(), &noParams, true, false}, {"POWER ON", tv, &twelve, true, true}, {"POWER ON", tv, &noParams, false, true},
        {"POWER ON", tv, &noParams, false, true},  {"POWER ON", tv, &noParams, true, true},
    };
    const std::vector<std::pair<std::string, bool>> logged = {
        {"POWER ON", true}, {"POWER ON", true}, {"POWER ON", false}, {"POWER ON", true}};  // oldest first
    for (const bool inReport : {false, true}) {
        SCOPED_TRACE(inReport ? "in a report" : "outside");
        manager.reset();
        std::optional<HandledCommandReport> report;
        if (inReport) report.emplace(*line);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const Call& call = calls[i];
            EXPECT_EQ(manager.commandLogAddCommand(call.name, call.device, *call.params, call.sent), call.answer) << i;
        }
        const Array log = manager.commandLog();
        if (!inReport) {
            EXPECT_EQ(log.count(), 7u);  // every YES adds a record outside a report
            continue;
        }
        ASSERT_EQ(log.count(), logged.size());
        for (std::size_t i = 0; i < logged.size(); ++i) {
            const Value record = log.objectAtIndex(logged.size() - 1 - i);
            EXPECT_EQ(record.objectForKey("command"), Value(logged[i].first));
            EXPECT_EQ(record.objectForKey("sent"), Value(logged[i].second));
        }
        EXPECT_EQ(log.objectAtIndex(2).objectForKey("param1"), Value("12"));
    }

    HandledCommandReport report(*line);
    int tests = 0;
    const auto test = [&tests](const std::string& name) {
        ++tests;
        return name.empty();
    };
    for (const char* name : {"A", "A", "", "", "A"}) EXPECT_EQ(report.leftOutOfCommandLog(name, test), std::string(name).empty());
    EXPECT_EQ(tests, 3);
}

// Within a report the log tells devices apart by the text of their uuids: another record of the
// same device is the same device, another device (or one whose uuid is not text) is not.
TEST_F(HandledCommandReportTest, TheCommandLogTellsDevicesApartByTheirUUIDsText) {
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    const auto line = lineOf("D-TV");
    ASSERT_TRUE(line);
    const Value tv = installedDevice("D-TV");
    const Value box = installedDevice("D-BOX");
    MutableDictionary sameTV = tv.asDictionary()->mutableCopy();
    sameTV.setObject(std::string("D-TV"), "uuid");  // equal text in a node of its own
    MutableDictionary numbered = tv.asDictionary()->mutableCopy();
    numbered.setObject(7, "uuid");
    const Dictionary noParams = Dictionary::make();
    struct Call {
        Value device;
        std::size_t logSize;
    };
    const Call calls[] = {
        {tv, 1}, {Value(sameTV), 1}, {box, 2}, {box, 2}, {tv, 3}, {Value(numbered), 4}, {Value(numbered), 4}, {tv, 5},
    };
    manager.reset();
    const HandledCommandReport report(*line);
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        EXPECT_TRUE(manager.commandLogAddCommand("POWER ON", calls[i].device, noParams, true)) << i;
        EXPECT_EQ(manager.commandLog().count(), calls[i].logSize) << i;
    }
    EXPECT_EQ(manager.commandLog().objectAtIndex(0).objectForKey("device"), tv);
    EXPECT_EQ(manager.commandLog().objectAtIndex(1).objectForKey("device"), Value(numbered));
}


// A sent status gone through in a report answers for the same value, command record and activity
// record only, and only until the log takes another command.
TEST_F(HandledCommandReportTest, ASentStatusAnswersForTheSameRecordsUntilTheLogTakesAnotherCommand) {
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    const auto line = lineOf("D-TV");
    ASSERT_TRUE(line);
    const Value tv = installedDevice("D-TV");
    const Value command(Dictionary::make({{"name", "PLAY"}, {"device", tv}}));
    const Value activity = installedActivity();
    HandledCommandReport report(*line, tv);
    EXPECT_FALSE(report.sentStatus(Value(true), command, activity));
    EXPECT_TRUE(manager.commandLogAddCommand("PLAY", tv, Dictionary::make(), true));
    report.sentStatusDone({Value(true), command, activity, std::nullopt});
    struct Case {
        const char* what;
        Value value, command, activity;
        bool answers;
    };
    const std::vector<Case> cases = {
        {"the same", Value(true), command, activity, true},
        {"another value", Value(false), command, activity, false},
        {"the number 1", Value(1), command, activity, false},
        {"an equal command record", Value(true), Value(command.asDictionary()->mutableCopy().copy()), activity, false},
        {"no activity", Value(true), command, Value(), false},
    };
    for (const Case& c : cases) EXPECT_EQ(report.sentStatus(c.value, c.command, c.activity) != nullptr, c.answers) << c.what;
    EXPECT_TRUE(manager.commandLogAddCommand("PLAY", tv, Dictionary::make(), true));  // the same command: still the log's answer
    EXPECT_TRUE(report.sentStatus(Value(true), command, activity));
    EXPECT_TRUE(manager.commandLogAddCommand("MENU", tv, Dictionary::make(), true));
    EXPECT_FALSE(report.sentStatus(Value(true), command, activity));
}

// Several command sessions and a controller with a front end on one device hear one report: the
// command's ID goes from each related session awaiting it on the command's device and nowhere
// else, the log takes the command once, the front end hears it once and the handsets get one
// status event.
TEST_F(HandledCommandReportTest, AReportToManySessionsChangesOnlyWhatItsCommandTouches) {
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    const auto session = [&manager](const char* deviceUUID, const char* key) {
        auto made = manager.addHeadlessManagedActivityControllerWithCommandArray(
            Value(Array::make({Value(Dictionary::make({{"deviceuuid", deviceUUID}}))})), key);
        EXPECT_TRUE(made);
        return made;
    };
    const Value tv = installedDevice("D-TV");
    const Value box = installedDevice("D-BOX");
    struct Awaited {
        const char* key;
        const char* deviceUUID;  // the session's own device
        std::vector<std::pair<std::uint64_t, Value>> ids;
        std::size_t devicesBefore, devicesAfter;
    };
    const std::vector<Awaited> sessions = {
        {"S-ONE", "D-TV", {{7, tv}}, 1, 0},
        {"S-OTHER-ID", "D-TV", {{8, tv}}, 1, 1},
        {"S-ID-ON-OTHER-DEVICE", "D-TV", {{7, box}}, 1, 1},
        {"S-TWO-DEVICES", "D-TV", {{7, tv}, {9, box}}, 2, 1},
        {"S-TWICE", "D-TV", {{7, tv}, {7, tv}}, 1, 0},
        {"S-IDLE", "D-TV", {}, 0, 0},
        {"S-UNRELATED", "D-BOX", {{7, tv}}, 1, 1},
    };
    std::vector<std::shared_ptr<ActivityController>> made;
    for (const Awaited& awaited : sessions) {
        made.push_back(session(awaited.deviceUUID, awaited.key));
        for (const auto& [id, record] : awaited.ids) manager.updateHeadlessManagedActivityControllerAddCommandID(made.back().get(), id, record);
        ASSERT_EQ(manager.managedEntryInfo(awaited.key)->pendingDevices, awaited.devicesBefore) << awaited.key;
    }
    const auto shown = ActivityControllerManager::headlessActivityControllerWithRoom(Value(), installedActivity(), Value());
    shown->setUivc(&frontEnd);
    // A session with a front end of its own after another of its (lack of) activity.
    RecordingFrontEnd sessionFrontEnd;
    made[5]->setUivc(&sessionFrontEnd);
    const auto line = lineOf("D-TV");
    ASSERT_TRUE(line);
    ASSERT_TRUE(made.back()->isRelatedCommandController(*lineOf("D-BOX")));
    ASSERT_FALSE(made.back()->isRelatedCommandController(*line));
    ASSERT_TRUE(runUntil([&] { return !line->isBusy(); }));
    const std::size_t statusesBefore = frontEnd.statuses.size();
    const auto tvEventActivities = [this] {
        std::vector<Value> activities;
        for (const auto& event : events(7))
            if (event.params.objectForKey("device_uuid") == Value("D-TV")) activities.push_back(event.params.objectForKey("activity_uuid"));
        return activities;
    };
    const std::size_t tvEventsBefore = tvEventActivities().size();
    const std::size_t logBefore = manager.commandLog().count();

    manager.commandControllerDidHandleCommand(*line, MutableDictionary::make({{"name", "PLAY"}, {"device", tv}, {"index", 7}}), true);
    ASSERT_TRUE(runUntil([&] { return frontEnd.statuses.size() > statusesBefore; }));
    runFor(0.05);

    for (const Awaited& awaited : sessions)
        EXPECT_EQ(manager.managedEntryInfo(awaited.key)->pendingDevices, awaited.devicesAfter) << awaited.key;
    EXPECT_EQ(frontEnd.statuses.size(), statusesBefore + 1);
    EXPECT_EQ(frontEnd.statuses.back(), "1:1");
    EXPECT_EQ(sessionFrontEnd.statuses, std::vector<std::string>{"1:1"});
    EXPECT_EQ(manager.commandLog().count(), std::min<std::size_t>(logBefore + 1, 25));
    EXPECT_EQ(manager.commandLog().objectAtIndex(0).objectForKey("command"), Value("PLAY"));
    // One event per distinct activity: the front end's and the sessions' (which have none).
    std::vector<Value> activities = tvEventActivities();
    ASSERT_EQ(activities.size(), tvEventsBefore + 2);
    EXPECT_EQ(activities[tvEventsBefore], Value("A-1"));
    EXPECT_TRUE(activities[tvEventsBefore + 1].isNull());

    // A later report of another ID touches only who awaits that one; the sessions, none of which
    // has a front end now, still send theirs.
    made[5]->setUivc(nullptr);
    manager.commandControllerDidHandleCommand(*line, MutableDictionary::make({{"name", "PLAY"}, {"device", tv}, {"index", 8}}), true);
    ASSERT_TRUE(runUntil([&] { return frontEnd.statuses.size() > statusesBefore + 1; }));
    EXPECT_EQ(manager.managedEntryInfo("S-OTHER-ID")->pendingDevices, 0u);
    EXPECT_EQ(manager.managedEntryInfo("S-TWO-DEVICES")->pendingDevices, 1u);
    EXPECT_EQ(manager.managedEntryInfo("S-UNRELATED")->pendingDevices, 1u);
    runFor(0.05);
    activities = tvEventActivities();
    ASSERT_EQ(activities.size(), tvEventsBefore + 4);
    EXPECT_EQ(activities[tvEventsBefore + 2], Value("A-1"));
    EXPECT_TRUE(activities[tvEventsBefore + 3].isNull());
    EXPECT_EQ(sessionFrontEnd.statuses.size(), 1u);
    shown->setUivc(nullptr);
    manager.removeHeadlessActivityController(shown);
}

// Sender rules run for a controller whose receiver is the command's device, and not for one that
// shows the device as well but whose receiver is another Denon: a Denon receiver the controller
// thinks off is on once a command was written to it.
TEST_F(HandledCommandReportTest, SenderRulesReachOnlyTheControllerWhoseReceiverIsTheDevice) {
    installHome({lineDevice("D-BOX", "BOX-CS"), lineDevice("D-DENON", "BOX-CS", {{"brand", "Denon"}}),
                 lineDevice("D-DENON-2", "BOX-CS", {{"brand", "Denon"}})},
                {activity("A-BOX", "D-BOX")});
    const Value denon = installedDevice("D-DENON");
    ActivityControllerManager& manager = ActivityControllerManager::shared();
    std::vector<std::shared_ptr<ActivityController>> shown;
    for (const char* receiver : {"D-DENON", "D-DENON-2", "D-DENON"}) {
        shown.push_back(ActivityControllerManager::headlessActivityControllerWithRoom(Value(), installedActivity(), Value()));
        shown.back()->addDevice(denon);
        shown.back()->setReceiverDevice(installedDevice(receiver));
    }
    const auto line = lineOf("D-DENON");
    ASSERT_TRUE(line);
    for (const auto& controller : shown) ASSERT_TRUE(controller->isRelatedCommandController(*line));
    shown[2]->setReceiverOnStatus(1);  // on already: nothing to change

    manager.commandControllerDidHandleCommand(*line, MutableDictionary::make({{"name", "VOLUME UP"}, {"device", denon}}), true);
    ASSERT_TRUE(runUntil([&] { return shown[0]->receiverOnStatus() != 0; }));
    runFor(0.05);
    EXPECT_EQ(shown[0]->receiverOnStatus(), -1);
    EXPECT_EQ(shown[1]->receiverOnStatus(), 0);
    EXPECT_EQ(shown[2]->receiverOnStatus(), 1);
    for (const auto& controller : shown) manager.removeHeadlessActivityController(controller);
}

}  // namespace
