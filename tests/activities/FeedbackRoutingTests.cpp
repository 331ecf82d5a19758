// Device replies from loopback through a command controller, the manager and the activity
// controllers' parsers back to handsets; a reply on another thread's loop reaches the activity
// controller only through its own loop.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ActivityFixtures.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParserRoutes.h"
#include "guide/GuideDelegate.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/LogCapture.h"
#include "support/RunLoopThread.h"

namespace {

// Replies "MV<n>" become volume feedback; `goOn` false stops further parsers.
class VolumeFamily final : public FeedbackFamily {
public:
    VolumeFamily(std::atomic<int>* parsed, bool goOn) : parsed_(parsed), goOn_(goOn) {}
    void parse(const FeedbackReply& reply, FeedbackContext& context) const override {
        if (reply.text.rfind("MV", 0) == 0) {
            ++*parsed_;
            context.parser.incomingFeedback(FeedbackVolume, Value(static_cast<std::int64_t>(std::atoi(reply.text.c_str() + 2))),
                                            Value(reply.device));
        }
        context.goOn = goOn_;
    }

private:
    std::atomic<int>* parsed_;
    bool goOn_;
};

std::shared_ptr<const FeedbackRoutes> volumeRoutes(std::atomic<int>* parsed, bool goOn = true) {
    // The table keeps its family alive.
    struct Table {
        VolumeFamily family;
        FeedbackRoutes routes;
    };
    auto table = std::make_shared<Table>(Table{VolumeFamily(parsed, goOn), {}});
    FeedbackRoute route;
    route.stage = FeedbackStage::Text;
    route.name = "test volume";
    route.family = &table->family;
    table->routes.push_back(std::move(route));
    return std::shared_ptr<const FeedbackRoutes>(table, &table->routes);
}

// The receiver's line made on a loop of its own, which writes it `command` at once; detached on
// that loop when the object goes.
class LineOnAnotherLoop {
public:
    LineOnAnotherLoop(const Value& device, const char* command) {
        const Dictionary record = *device.asDictionary();
        loop_.loop().perform([this, record, command] {
            line_ = CommandController::initWithDevice(record);
            line_->sendCommand(command, record, std::nullopt);
        });
    }
    ~LineOnAnotherLoop() {
        std::atomic<bool> gone{false};
        loop_.loop().perform([&] {
            line_->detach();
            line_.reset();
            gone = true;
        });
        RunLoop::current()->runUntil([&] { return gone.load(); }, 3.0);
    }
    LineOnAnotherLoop(const LineOnAnotherLoop&) = delete;
    LineOnAnotherLoop& operator=(const LineOnAnotherLoop&) = delete;

private:
    RunLoopThread loop_;
    std::shared_ptr<CommandController> line_;
};

class RoutingTest : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        receiverLine.reply = [](const std::string& line) { return line == "MV?" ? std::string("MV-30\r") : std::string(); };
    }
    std::shared_ptr<ActivityController> bound(const std::string& connection) {
        manager.addActivityControllerForActivity("A-1", connection);
        return manager.activityControllers().back();
    }
    // The receiver as a Denon whose main zone reports as zone 1: its line "MV505" is -29.5 dB.
    void installDenonReceiver(const std::vector<Value>& more = {}) {
        MutableDictionary denon = receiverDevice(receiverLine.port()).mutableCopy();
        denon.setObject(Value("Denon"), "brand");
        denon.setObject(Value("AVR Zone 1"), "cat");
        MutableArray devices = MutableArray::make({Value(tvDevice(device.port()).mutableCopy()), Value(denon)});
        for (const Value& record : more) devices.addObject(record);
        installHubConfiguration(MutableArray::make({Value(MutableDictionary::make(
            {{"uuid", "R-1"}, {"devices", Value(devices)},
             {"sources", Value(MutableArray::make({Value(MutableDictionary::make({{"uuid", "A-1"}, {"open", "D-TV"}, {"vuuid", "D-AVR"}}))}))}}))}));
    }
    // A command session's controller, as a press without a kept session makes one.
    std::shared_ptr<ActivityController> session(const std::string& key, const char* field = "deviceuuid", const char* uuid = "D-AVR") {
        return manager.addHeadlessManagedActivityControllerWithCommandArray(
            Value(Array::make({Value(Dictionary::make({{"command", "VOLUME UP"}, {field, uuid}}))})), key);
    }
    // Opens the receiver's line with a command; the device answers nothing.
    bool openReceiverLine() {
        const Value avr = installedDevice("D-AVR");
        TovrinApplication::shared().controllerForDevice(avr)->sendCommand("VOLUME UP", *avr.asDictionary(), std::nullopt);
        return runUntil([&] { return receiverLine.count("MVUP") == 1; });
    }
    // Pushes bytes from the receiver and waits until a parser has taken them: every parse of one
    // reply is done by then (they run in one go on the line's loop).
    bool pushReply(const std::string& bytes) {
        const std::uint64_t before = CommandParser::repliesParsed();
        receiverLine.push(bytes);
        return runUntil([&] { return CommandParser::repliesParsed() > before; });
    }
    ActivityControllerManager& manager = ActivityControllerManager::shared();
};

TEST_F(RoutingTest, AReplyReachesTheActivityAndItsHandsets) {
    const auto controller = ActivityControllerManager::headlessActivityControllerWithRoom(Value(), installedActivity(), Value());
    std::atomic<int> parsed{0};
    controller->commandParser()->setFeedbackRoutes(volumeRoutes(&parsed));
    const Value avr = installedDevice("D-AVR");
    TovrinApplication::shared().controllerForDevice(avr)->sendCommand(".VOLUME STATUS", *avr.asDictionary(), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return controller->dbVolume() == -30.0; }));
    const auto sent = events(6);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().params.objectForKey("type"), Value(4));
    EXPECT_EQ(sent.back().params.objectForKey("value"), Value(-30));
    EXPECT_EQ(sent.back().params.objectForKey("activity_uuid").asString(), "A-1");
    manager.removeHeadlessActivityController(controller);
}

TEST_F(RoutingTest, ADenonVolumeLineBecomesTheActivitysVolumeAndEvent6) {
    installDenonReceiver();
    // A line connection waits for each answer before its next poll: the receiver answers every one.
    receiverLine.reply = [](const std::string&) { return std::string("MV505\r"); };
    const auto controller = ActivityControllerManager::headlessActivityControllerWithRoom(Value(), installedActivity(), Value());
    ASSERT_TRUE(runUntil([&] { return controller->dbVolume() == -29.5; }));
    bool sent = false;
    for (const RecordedEvent& event : events(6))
        sent = sent || (event.params.objectForKey("type") == Value(4) && event.params.objectForKey("value") == Value(-29.5));
    EXPECT_TRUE(sent);
    manager.removeHeadlessActivityController(controller);
}

TEST_F(RoutingTest, EveryControllerThatWantsTheDeviceParsesUntilOneSaysNo) {
    installHome({}, {Value(MutableDictionary::make({{"uuid", "A-2"}, {"name", "Radio"}, {"open", "D-AVR"}}))});
    manager.addActivityControllerForActivity("A-1", "conn-1");
    manager.addActivityControllerForActivity("A-2", "conn-2");
    const auto controllers = manager.activityControllers();
    ASSERT_EQ(controllers.size(), 2u);
    std::atomic<int> first{0}, second{0};
    controllers[0]->commandParser()->setFeedbackRoutes(volumeRoutes(&first, false));
    controllers[1]->commandParser()->setFeedbackRoutes(volumeRoutes(&second));

    const Value avr = installedDevice("D-AVR");
    TovrinApplication::shared().controllerForDevice(avr)->sendCommand(".VOLUME STATUS", *avr.asDictionary(), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return first.load() == 1; }));
    runFor(0.05);
    EXPECT_EQ(second.load(), 0);

    controllers[0]->commandParser()->setFeedbackRoutes(volumeRoutes(&first, true));
    TovrinApplication::shared().controllerForDevice(avr)->sendCommand(".VOLUME STATUS", *avr.asDictionary(), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return second.load() == 1; }));
    EXPECT_EQ(first.load(), 2);
}

TEST_F(RoutingTest, OneReplyIsParsedOnceForAllTheSessionsOfItsDevice) {
    installDenonReceiver();
    std::vector<std::shared_ptr<ActivityController>> sessions;
    for (int i = 0; i < 10; ++i) sessions.push_back(session("S-" + std::to_string(i)));
    ASSERT_TRUE(openReceiverLine());

    const std::uint64_t before = CommandParser::repliesParsed();
    ASSERT_TRUE(pushReply("MV505\rTFHD01055000\r"));
    EXPECT_EQ(CommandParser::repliesParsed() - before, 1u);
    // Each session still hears the volume, and each keeps the tuner record the reply set.
    for (const auto& controller : sessions) {
        EXPECT_EQ(controller->dbVolume(), -29.5);
        EXPECT_EQ(controller->tunerArray().objectAtIndex(0).objectForKey("trackName"), Value("105.5 FM"));
    }
    std::size_t volumeEvents = 0;
    for (const RecordedEvent& event : events(6)) volumeEvents += event.params.objectForKey("type") == Value(4);
    EXPECT_EQ(volumeEvents, 1u);  // the same event from every session goes out once
    std::size_t volumeRecords = 0;
    for (const Value& record : manager.exportCachedFeedbacks().value_or(MutableArray::make()))
        volumeRecords += record.objectForKey("fbT") == Value(4) && record.objectForKey("device") == Value("D-AVR");
    EXPECT_EQ(volumeRecords, 1u);
}

TEST_F(RoutingTest, AHubRelayControllerBesideTheSessionsRelaysItsOwnFeedback) {
    installDenonReceiver();
    session("S-1");
    ASSERT_TRUE(manager.addHeadlessManagedActivityControllerForHubRelayWithDevice(installedDevice("D-AVR")));
    session("S-2");
    ASSERT_TRUE(openReceiverLine());

    ASSERT_TRUE(pushReply("MV505\r"));
    ASSERT_TRUE(runUntil([&] { return !syncEvents(15).empty(); }));
    EXPECT_EQ(syncEvents(15).size(), 1u);
    EXPECT_EQ(syncEvents(15).front().params.objectForKey("type"), Value(4));
    EXPECT_EQ(events(6).size(), 1u);
}

TEST_F(RoutingTest, ControllersThatSeeTheLineDifferentlyParseItApart) {
    installDenonReceiver();
    const auto handset = bound("conn-1");
    const std::vector<std::shared_ptr<ActivityController>> controllers = {
        handset, session("S-1"), session("S-2"), session("S-3", "runuuid", "A-1"), session("S-4", "runuuid", "A-1")};
    ASSERT_TRUE(openReceiverLine());

    const std::uint64_t before = CommandParser::repliesParsed();
    ASSERT_TRUE(pushReply("MV505\r"));
    // The handset's own parser, one for the sessions of the receiver, one for those of the activity.
    EXPECT_EQ(CommandParser::repliesParsed() - before, 3u);
    for (const auto& controller : controllers) EXPECT_EQ(controller->dbVolume(), -29.5) << controller->description();
}

TEST_F(RoutingTest, ALineHalfReadWhenItsSessionEndsIsFinishedForTheNextSession) {
    installDenonReceiver();
    session("S-1");
    ASSERT_TRUE(openReceiverLine());
    ASSERT_TRUE(pushReply("MV5"));
    manager.destroyHeadlessManagedActivityControllerForKey("S-1");
    const auto next = session("S-2");

    ASSERT_TRUE(pushReply("05\r"));
    EXPECT_EQ(next->dbVolume(), -29.5);
}

TEST_F(RoutingTest, ALineOnAnotherLoopHandsTheSharedFeedbackToEachSessionsLoop) {
    installDenonReceiver();
    const std::vector<std::shared_ptr<ActivityController>> sessions = {session("S-1"), session("S-2")};
    // The registry's line for the receiver, which the sessions' interest in its feedback is asked of.
    ASSERT_TRUE(TovrinApplication::shared().controllerForDevice(installedDevice("D-AVR")));
    const LineOnAnotherLoop remote(installedDevice("D-AVR"), "VOLUME UP");
    ASSERT_TRUE(runUntil([&] { return receiverLine.count("MVUP") == 1; }));
    const std::uint64_t before = CommandParser::repliesParsed();
    receiverLine.push("MV505\rTFHD01055000\r");
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(sessions.begin(), sessions.end(), [](const auto& controller) {
            return controller->dbVolume() == -29.5 && !controller->tunerArray().isNil();
        });
    }));
    EXPECT_EQ(CommandParser::repliesParsed() - before, 1u);
}

TEST_F(RoutingTest, DataNobodyWantsGoesToAThrowAwayParser) {
    LogCapture log;
    const Value avr = installedDevice("D-AVR");
    TovrinApplication::shared().controllerForDevice(avr)->sendCommand(".VOLUME STATUS", *avr.asDictionary(), std::nullopt);
    ASSERT_TRUE(runUntil([&] { return log.text().find("cc:received: on demand parser, no AC found:") != std::string::npos; }));
    EXPECT_TRUE(events(6).empty());
}

TEST_F(RoutingTest, AReplyOnAnotherLoopIsHandedToTheActivityControllersLoop) {
    const auto controller = ActivityControllerManager::headlessActivityControllerWithRoom(Value(), installedActivity(), Value());
    std::atomic<int> parsed{0};
    controller->commandParser()->setFeedbackRoutes(volumeRoutes(&parsed));
    controller->stopFeedbackLoop();

    {
        const LineOnAnotherLoop remote(installedDevice("D-AVR"), ".VOLUME STATUS");
        ASSERT_TRUE(runUntil([&] { return parsed.load() == 1 && controller->dbVolume() == -30.0; }));
        EXPECT_FALSE(events(6).empty());
    }
    manager.removeHeadlessActivityController(controller);
}

// The old walk over every controller, which the table by line must agree with at every step.
std::vector<ActivityController*> walkedRelated(ActivityControllerManager& manager, const CommandController& line) {
    std::vector<ActivityController*> related;
    for (const auto& controller : manager.activityControllers())
        if (controller->isRelatedCommandController(line)) related.push_back(controller.get());
    return related;
}

std::vector<ActivityController*> indexedRelated(ActivityControllerManager& manager, const CommandController& line) {
    std::vector<ActivityController*> related;
    for (const auto& controller : manager.relatedControllers(line)) related.push_back(controller.get());
    return related;
}

TEST_F(RoutingTest, ALinesControllersStayThoseThatShowItAsControllersComeGoAndMove) {
    LineDevice elsewhere;
    MutableDictionary moved = receiverDevice(elsewhere.port()).mutableCopy();
    TovrinApplication& application = TovrinApplication::shared();
    const std::shared_ptr<CommandController> tvLine = application.controllerForDevice(installedDevice("D-TV"));
    const std::shared_ptr<CommandController> avrLine = application.controllerForDevice(installedDevice("D-AVR"));
    const std::shared_ptr<CommandController> movedLine = application.controllerForDevice(Value(moved));
    ASSERT_TRUE(tvLine && avrLine && movedLine);
    std::shared_ptr<ActivityController> headless;
    const struct {
        const char* step;
        std::function<void()> run;
        std::size_t tvCount, avrCount, movedCount;
    } steps[] = {
        {"a handset views the activity", [&] { manager.addActivityControllerForActivity("A-1", "conn-1"); }, 1, 1, 0},
        {"a session of the receiver", [&] { session("S-1"); }, 1, 2, 0},
        {"a session of the activity", [&] { session("S-2", "runuuid", "A-1"); }, 2, 3, 0},
        {"a headless controller of the TV",
         [&] { headless = ActivityControllerManager::headlessActivityControllerWithRoom(Value(), Value(), installedDevice("D-TV")); }, 3, 3, 0},
        {"a session keyed before the others", [&] { session("S-0", "deviceuuid", "D-TV"); }, 4, 3, 0},
        {"a session that is also the pure controller", [&] { manager.setPureActivityController(manager.headlessManagedActivityControllerForKey("S-1")); },
         4, 4, 0},
        {"a second handset on the same activity", [&] { manager.addActivityControllerForActivity("A-1", "conn-2"); }, 4, 4, 0},
        {"the first handset leaves", [&] { manager.removeActivityControllerForConnection("conn-1"); }, 4, 4, 0},
        {"the receiver's session ends", [&] { manager.destroyHeadlessManagedActivityControllerForKey("S-1"); }, 4, 3, 0},
        {"the activity's session hears the receiver moved",
         [&] { manager.headlessManagedActivityControllerForKey("S-2")->updateDevice(Value(moved)); }, 4, 2, 1},
        {"the pure controller is another", [&] { manager.setPureActivityController(headless); }, 5, 1, 1},
        {"the last handset leaves", [&] { manager.removeActivityControllerForConnection("conn-2"); }, 4, 0, 1},
        {"the headless controller is handed back", [&] { manager.removeHeadlessActivityController(headless); }, 3, 0, 1},
        {"the pure controller goes", [&] { manager.setPureActivityController(nullptr); }, 2, 0, 1},
    };
    for (const auto& step : steps) {
        step.run();
        for (const auto& [line, count] : {std::pair{tvLine.get(), step.tvCount}, std::pair{avrLine.get(), step.avrCount},
                                          std::pair{movedLine.get(), step.movedCount}}) {
            const std::vector<ActivityController*> walked = walkedRelated(manager, *line);
            EXPECT_EQ(indexedRelated(manager, *line), walked) << step.step;
            EXPECT_EQ(walked.size(), count) << step.step;
        }
    }
    manager.detachAll();
    EXPECT_TRUE(manager.relatedControllers(*tvLine).empty());
}

TEST_F(RoutingTest, RepliesReachTheSessionsOfTheirLineAsSessionsComeGoAndMove) {
    installDenonReceiver();
    const auto tvSession = session("S-TV", "deviceuuid", "D-TV");
    session("S-1");
    manager.destroyHeadlessManagedActivityControllerForKey("S-1");
    const auto later = session("S-2");
    const auto moving = session("S-3", "runuuid", "A-1");
    ASSERT_TRUE(openReceiverLine());
    ASSERT_TRUE(pushReply("MV505\r"));
    EXPECT_EQ(later->dbVolume(), -29.5);
    EXPECT_EQ(moving->dbVolume(), -29.5);
    EXPECT_NE(tvSession->dbVolume(), -29.5);

    // The activity's session follows the receiver to a line of its own; the receiver's session
    // stays on the old one.
    LineDevice elsewhere;
    MutableDictionary moved = installedDevice("D-AVR").asDictionary()->mutableCopy();
    moved.setObject(Value(static_cast<std::int64_t>(elsewhere.port())), "port");
    moving->updateDevice(Value(moved));
    const std::shared_ptr<CommandController> movedLine = TovrinApplication::shared().controllerForDevice(Value(moved));
    movedLine->sendCommand("VOLUME UP", moved, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return elsewhere.count("MVUP") == 1; }));
    const std::uint64_t before = CommandParser::repliesParsed();
    elsewhere.push("MV405\r");
    ASSERT_TRUE(runUntil([&] { return CommandParser::repliesParsed() > before; }));
    EXPECT_EQ(moving->dbVolume(), -39.5);
    EXPECT_EQ(later->dbVolume(), -29.5);
    ASSERT_TRUE(pushReply("MV455\r"));
    EXPECT_EQ(later->dbVolume(), -34.5);
    EXPECT_EQ(moving->dbVolume(), -39.5);
}

}  // namespace

namespace {

// The volume events since `from`, as the handsets get them (new sessions' polls add others).
std::vector<Dictionary> volumeEventsSince(const std::vector<RecordedEvent>& all, std::size_t from) {
    std::vector<Dictionary> sent;
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].params.objectForKey("type") == Value(4)) sent.push_back(all[i].params);
    return sent;
}

}  // namespace

TEST_F(RoutingTest, ManySessionsOfTheLinesActivitiesEachHearEveryReplyAndHandsetsGetWhatOneSessionOfEachWouldSend) {
    installDenonReceiver();
    const auto handset = bound("conn-1");
    std::vector<std::shared_ptr<ActivityController>> sessions = {session("S-D-0"), session("S-A-0", "runuuid", "A-1")};
    ASSERT_TRUE(openReceiverLine());
    const auto replies = [&] {
        const std::size_t before = events(6).size();
        EXPECT_TRUE(pushReply("MV505\r"));
        EXPECT_TRUE(pushReply("MV455\r"));
        return volumeEventsSince(events(6), before);
    };
    const std::vector<Dictionary> fromOneEach = replies();
    ASSERT_FALSE(fromOneEach.empty());

    for (int i = 1; i <= 30; ++i) {
        sessions.push_back(session("S-D-" + std::to_string(i)));
        sessions.push_back(session("S-A-" + std::to_string(i), "runuuid", "A-1"));
    }
    EXPECT_EQ(replies(), fromOneEach);
    sessions.push_back(handset);
    for (const auto& controller : sessions) EXPECT_EQ(controller->dbVolume(), -34.5) << controller->description();
}

TEST_F(RoutingTest, ASessionEndingBetweenTheHalvesOfAReplyLeavesTheOthersTheirFeedback) {
    installDenonReceiver();
    ASSERT_TRUE(openReceiverLine());
    constexpr int kSessions = 8;
    const struct {
        int ending;
        const char *first, *second;
        double volume;
    } rounds[] = {{0, "MV5", "05\r", -29.5}, {3, "MV4", "55\r", -34.5}, {kSessions - 1, "MV5", "05\r", -29.5}};
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.ending);
        std::vector<std::string> keys;
        std::vector<std::shared_ptr<ActivityController>> sessions;
        for (int i = 0; i < kSessions; ++i) {
            keys.push_back("S-" + std::to_string(round.ending) + "-" + std::to_string(i));
            sessions.push_back(session(keys.back()));
        }
        ASSERT_TRUE(pushReply(round.first));
        manager.destroyHeadlessManagedActivityControllerForKey(keys[static_cast<std::size_t>(round.ending)]);
        const std::size_t before = events(6).size();
        ASSERT_TRUE(pushReply(round.second));
        for (int i = 0; i < kSessions; ++i)
            if (i != round.ending) { EXPECT_EQ(sessions[static_cast<std::size_t>(i)]->dbVolume(), round.volume) << i; }
        const std::vector<Dictionary> sent = volumeEventsSince(events(6), before);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent.front().objectForKey("value"), Value(round.volume));
        for (const std::string& key : keys) manager.destroyHeadlessManagedActivityControllerForKey(key);
    }
}

// The takers of a line's replies are kept from one reply to the next: each step changes them
// between two replies, and the next reply reaches exactly the sessions live then, each with the
// volume, the handsets with one event; a session that ended keeps what it had.
TEST_F(RoutingTest, TheKeptTakersOfALineFollowSessionsThatComeEndOrTakeAFrontEndBetweenReplies) {
    installDenonReceiver();
    std::map<std::string, std::shared_ptr<ActivityController>> live, ended;
    const auto start = [&](const std::string& key) { live[key] = session(key); };
    const auto end = [&](const std::string& key) {
        manager.destroyHeadlessManagedActivityControllerForKey(key);
        ended[key] = live[key];
        live.erase(key);
    };
    for (const char* key : {"S-0", "S-1", "S-2", "S-3"}) start(key);
    ASSERT_TRUE(openReceiverLine());
    RecordingFrontEnd frontEnd;
    const auto volumesHeard = [&] {
        return static_cast<std::size_t>(std::count_if(frontEnd.feedback.begin(), frontEnd.feedback.end(), [](const std::string& heard) { return heard.rfind("4:", 0) == 0; }));
    };
    const struct {
        const char* step;
        std::function<void()> change;
        const char* reply;
        double volume;
    } rounds[] = {
        {"as they are", [] {}, "MV505\r", -29.5},
        {"the same again", [] {}, "MV455\r", -34.5},
        {"a session comes", [&] { start("S-4"); }, "MV405\r", -39.5},
        {"the first ends", [&] { end("S-0"); }, "MV505\r", -29.5},
        {"one takes a front end", [&] { live["S-2"]->setUivc(&frontEnd); }, "MV455\r", -34.5},
        {"it gives it back", [&] { live["S-2"]->setUivc(nullptr); }, "MV405\r", -39.5},
        {"one becomes a pure remote", [&] { live["S-1"]->setPureRemote(true); }, "MV455\r", -34.5},
        {"it is a session again", [&] { live["S-1"]->setPureRemote(false); }, "MV405\r", -39.5},
        {"the last ends and one comes", [&] { end("S-4"); start("S-5"); }, "MV505\r", -29.5},
    };
    double previous = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.step);
        round.change();
        std::map<std::string, double> endedHad;
        for (const auto& [key, controller] : ended) endedHad[key] = controller->dbVolume();
        const std::size_t frontEndHeard = volumesHeard();
        const std::size_t before = events(6).size();
        ASSERT_TRUE(pushReply(round.reply));
        for (const auto& [key, controller] : live) EXPECT_EQ(controller->dbVolume(), round.volume) << key;
        for (const auto& [key, controller] : ended) EXPECT_EQ(controller->dbVolume(), endedHad[key]) << key;
        const std::vector<Dictionary> sent = volumeEventsSince(events(6), before);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent.front().objectForKey("value"), Value(round.volume));
        // Only while it has the front end does the front end hear the volume.
        const bool withFrontEnd = live.count("S-2") && live["S-2"]->uivc() == &frontEnd;
        EXPECT_EQ(volumesHeard(), frontEndHeard + (withFrontEnd ? 1 : 0));
        EXPECT_NE(round.volume, previous);
        previous = round.volume;
    }
    live["S-2"]->setUivc(nullptr);
}

// Sessions keep their own feedback lists: one whose list is emptied, wherever it stands among
// the others, still takes the volume, and every other one's volume entry gets the reply's polling
// stamp, whether it leads or follows.
TEST_F(RoutingTest, EachSessionsFeedbackListGetsTheReplysPollingStampAndOneWithoutAListStillTakesTheVolume) {
    installDenonReceiver();
    ASSERT_TRUE(openReceiverLine());
    // The receiver's volume entries of a session's list.
    const auto volumeEntries = [](const ActivityController& controller) {
        std::vector<MutableDictionary> found;
        for (const Value& entry : controller.feedbacks()) {
            if (entry.objectForKey("device").objectForKey("uuid") != Value("D-AVR")) continue;
            for (const Value& type : entry.objectForKey("types").asArray().value_or(Array::make()))
                if (type.objectForKey("fbt") == Value(static_cast<std::int64_t>(FeedbackVolume))) found.push_back(*type.asMutableDictionary());
        }
        return found;
    };
    for (const int unlisted : {0, 2, 3}) {
        SCOPED_TRACE(unlisted);
        std::vector<std::string> keys;
        std::vector<std::shared_ptr<ActivityController>> sessions;
        for (int i = 0; i < 4; ++i) {
            keys.push_back("S-" + std::to_string(unlisted) + "-" + std::to_string(i));
            sessions.push_back(session(keys.back()));
        }
        ASSERT_TRUE(pushReply("MV405\r"));  // the takers are known before a list changes
        sessions[static_cast<std::size_t>(unlisted)]->removeAllFeedbacks();
        for (const auto& controller : sessions)
            for (MutableDictionary& type : volumeEntries(*controller)) type.removeObjectForKey("last");
        ASSERT_TRUE(pushReply("MV505\r"));
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            EXPECT_EQ(sessions[i]->dbVolume(), -29.5) << i;
            const std::vector<MutableDictionary> entries = volumeEntries(*sessions[i]);
            EXPECT_EQ(entries.empty(), i == static_cast<std::size_t>(unlisted)) << i;
            for (const MutableDictionary& type : entries) EXPECT_FALSE(type.objectForKey("last").isNil()) << i;
        }
        for (const std::string& key : keys) manager.destroyHeadlessManagedActivityControllerForKey(key);
    }
}

// One session of the receiver listens to another zone than its main one: it leaves the main zone's
// volume, wherever it stands among the others, and they all take it.
TEST_F(RoutingTest, ASessionThatSeesTheReceiverOtherwiseDecidesForItselfWhereverItStands) {
    installDenonReceiver();
    ASSERT_TRUE(openReceiverLine());
    constexpr int kSessions = 7;
    for (const int other : {0, 3, kSessions - 1}) {
        SCOPED_TRACE(other);
        std::vector<std::string> keys;
        std::vector<std::shared_ptr<ActivityController>> sessions;
        for (int i = 0; i < kSessions; ++i) {
            keys.push_back("S-" + std::to_string(other) + "-" + std::to_string(i));
            sessions.push_back(session(keys.back()));
        }
        // Both replies first reach them all alike; then one moves to zone 2.
        ASSERT_TRUE(pushReply("MV405\r"));
        const auto& differing = sessions[static_cast<std::size_t>(other)];
        ASSERT_EQ(differing->dbVolume(), -39.5);
        differing->setReceiverZone(2);
        ASSERT_TRUE(pushReply("MV505\r"));
        for (int i = 0; i < kSessions; ++i)
            EXPECT_EQ(sessions[static_cast<std::size_t>(i)]->dbVolume(), i == other ? -39.5 : -29.5) << i;
        // Back in the main zone it hears the next reply as the others do.
        differing->setReceiverZone(1);
        ASSERT_TRUE(pushReply("MV455\r"));
        for (const auto& controller : sessions) EXPECT_EQ(controller->dbVolume(), -34.5);
        for (const std::string& key : keys) manager.destroyHeadlessManagedActivityControllerForKey(key);
    }
}

namespace {

// The activities named by the sent-status events since `from`.
std::set<std::string> statusActivitiesSince(const std::vector<RecordedEvent>& all, std::size_t from) {
    std::set<std::string> named;
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].params.objectForKey("type") == Value(1)) named.insert(all[i].params.objectForKey("activity_uuid").asString().value_or("?"));
    return named;
}

}  // namespace

// Presses of a Denon receiver while many sessions of two activities show it: a press finds each
// session's own receiver state (the receiver-off rule turns a session that knows no power state
// to -1 and leaves one that knows it as it is, wherever it stands, the first of the line too),
// handsets hear the status of each activity, and a session with a front end hears every press
// itself, as one in their midst does once it has one. Rounds change the sessions between presses.
TEST_F(RoutingTest, ManySessionsOfTheReceiversLineEachKeepTheirOwnReceiverStateAfterPresses) {
    installDenonReceiver();
    ASSERT_TRUE(openReceiverLine());
    const Value avr = installedDevice("D-AVR");
    RecordingFrontEnd frontEnd;
    std::vector<std::string> keys;
    std::map<std::string, std::shared_ptr<ActivityController>> sessions;
    const auto add = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const std::string n = std::to_string(keys.size() / 2);
            keys.push_back("S-D-" + n);
            sessions[keys.back()] = session(keys.back());
            keys.push_back("S-A-" + n);
            sessions[keys.back()] = session(keys.back(), "runuuid", "A-1");
        }
    };
    // The front end's session hears each press in full: its new status says the report is done.
    std::shared_ptr<ActivityController> heard = bound("conn-1");
    heard->setUivc(&frontEnd);
    RecordingFrontEnd midst;
    // The front ends go before the controllers that hold them.
    struct Unhook {
        std::vector<std::shared_ptr<ActivityController>> holders;
        ~Unhook() {
            for (const auto& holder : holders) holder->setUivc(nullptr);
        }
    } unhook{{heard}};
    const auto press = [&] {
        const std::size_t before = events(7).size(), told = frontEnd.statuses.size();
        TovrinApplication::shared().controllerForDevice(avr)->sendCommand("VOLUME UP", *avr.asDictionary(), std::nullopt);
        EXPECT_TRUE(runUntil([&] { return frontEnd.statuses.size() == told + 1; }));
        EXPECT_EQ(frontEnd.statuses.back(), "1:1");
        return statusActivitiesSince(events(7), before);
    };
    add(1);
    const std::set<std::string> activities = press();
    ASSERT_EQ(activities.size(), 2u);  // the device's own and A-1

    // Sessions whose receiver is known to be off (0) or on (1) before the press, by place in the
    // order they came (-1: the newest).
    const struct {
        const char* change;
        int added;
        const char* ends;  // a session that goes before the press
        std::vector<int> off, on;
    } rounds[] = {
        {"thirty more, the first known on and some of the others off", 30, nullptr, {1, 7, 40, -1}, {0, 12}},
        {"the first known off, others on", 0, nullptr, {0, 30}, {2, 3, 41}},
        {"the first goes", 0, "S-D-0", {2, 9}, {}},
        {"ten more, the newest off", 10, nullptr, {-1, 5}, {-2}},
    };
    std::map<std::string, std::int64_t> expected;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.change);
        add(round.added);
        if (round.ends) {
            manager.destroyHeadlessManagedActivityControllerForKey(round.ends);
            sessions.erase(round.ends);
            keys.erase(std::find(keys.begin(), keys.end(), round.ends));
        }
        for (const auto& [key, controller] : sessions) expected[key] = controller->receiverOnStatus();
        const auto at = [&](int index) { return keys[index < 0 ? keys.size() - static_cast<std::size_t>(-index) : static_cast<std::size_t>(index)]; };
        for (const int index : round.off) {
            sessions.at(at(index))->setReceiverOnStatus(0);
            expected[at(index)] = -1;  // the receiver-off rule's
        }
        for (const int index : round.on) {
            sessions.at(at(index))->setReceiverOnStatus(1);
            expected[at(index)] = 1;
        }
        EXPECT_EQ(press(), activities);
        for (const auto& [key, controller] : sessions) EXPECT_EQ(controller->receiverOnStatus(), expected.at(key)) << key;
    }
    const std::shared_ptr<ActivityController> inMidst = sessions.at("S-A-21");
    inMidst->setUivc(&midst);
    unhook.holders.push_back(inMidst);
    EXPECT_EQ(press(), activities);
    EXPECT_EQ(midst.statuses, std::vector<std::string>{"1:1"});
}

namespace {

// What feedback leaves in a session of the receiver.
struct ReceiverState {
    double volume;
    std::int64_t muted, on;
    std::string input, mode;
    bool operator==(const ReceiverState&) const = default;
};

ReceiverState receiverStateOf(const ActivityController& controller) {
    return {controller.dbVolume(), controller.receiverMuted(), controller.receiverOnStatus(), controller.receiverInputString().value_or("-"),
            controller.receiverModeString().value_or("-")};
}

std::ostream& operator<<(std::ostream& out, const ReceiverState& state) {
    return out << state.volume << " muted " << state.muted << " on " << state.on << " input " << state.input << " mode " << state.mode;
}

// What any feedback leaves in a session: its receiver state, its tuner list and its guide's live
// channel.
struct FollowedState {
    ReceiverState receiver;
    std::string tuners, channel;
    bool operator==(const FollowedState&) const = default;
};

FollowedState followedStateOf(const ActivityController& controller) {
    return {receiverStateOf(controller), controller.tunerArray().description(), controller.guideDelegate()->liveChannel().value_or("-")};
}

std::ostream& operator<<(std::ostream& out, const FollowedState& state) {
    return out << state.receiver << " tuners " << state.tuners << " channel " << state.channel;
}

}  // namespace

// Followers with a feedback list of their own and followers without one end every receiver, tuner
// and guide code in the very state of the session that leads, the lead with or without a list:
// the receiver state (a Denon's lines), the tuner list (a Denon's, which its parser sets on all the
// sessions, and a Pioneer's, whose tuner code carries the list each session takes itself), and the
// guide's live channel (a box's channel lines, which every session's guide reads). Handsets hear
// each reply once.
TEST_F(RoutingTest, FollowersTakeEveryReceiverTunerAndGuideCodeAsTheSessionThatLeads) {
    LineDevice pioneerLine, boxLine;
    MutableDictionary pioneer = receiverDevice(pioneerLine.port()).mutableCopy();
    pioneer.setObject(Value("D-PIO"), "uuid");
    pioneer.setObject(Value("Pioneer"), "brand");
    MutableDictionary box = tvDevice(boxLine.port()).mutableCopy();
    box.setObject(Value("D-STB"), "uuid");
    box.setObject(Value(kCodeSetChannelStatusPlayer), "codesetuuid");
    box.setObject(Value(13), "type");
    installCodeSets({codeSet(kCodeSetChannelStatusPlayer, Dictionary::make({{"POWER", "PW"}}), Dictionary::make(), 13)});
    installDenonReceiver({Value(pioneer), Value(box)});
    ASSERT_TRUE(openReceiverLine());
    const std::map<std::string, LineDevice*> lines = {{"D-AVR", &receiverLine}, {"D-PIO", &pioneerLine}, {"D-STB", &boxLine}};
    for (const char* uuid : {"D-PIO", "D-STB"}) {
        const Value record = installedDevice(uuid);
        const char* command = std::string(uuid) == "D-PIO" ? "VOLUME UP" : "POWER";
        TovrinApplication::shared().controllerForDevice(record)->sendCommand(command, *record.asDictionary(), std::nullopt);
        ASSERT_TRUE(runUntil([&] { return !lines.at(uuid)->lines().empty(); })) << uuid;
    }
    const struct {
        const char* device;  // whose sessions hear it
        const char* reply;
        std::int64_t code;   // the code handsets hear once
        ReceiverState lead;  // the lead's receiver state after it (the Denon's)
        const char* shown;   // the lead's tuner record's track or channel, or its guide's live channel
    } replies[] = {
        {"D-AVR", "MV505\r", FeedbackVolume, {-29.5, 0, 1, "-", "-"}, "-"},
        {"D-AVR", "MUON\r", FeedbackMute, {-29.5, 1, 1, "-", "-"}, "-"},
        {"D-AVR", "SISAT/CBL\r", FeedbackInput, {-29.5, 1, 1, "SAT/CBL", "-"}, "-"},
        {"D-AVR", "MSDOLBY DIGITAL\r", FeedbackMode, {-29.5, 1, 1, "SAT/CBL", "DOLBY DIGITAL"}, "-"},
        {"D-AVR", "TFHD01055000\r", FeedbackTunerUpdate, {-29.5, 1, 1, "SAT/CBL", "DOLBY DIGITAL"}, "105.5 FM"},
        {"D-AVR", "MUOFF\r", FeedbackMute, {-29.5, 0, 1, "SAT/CBL", "DOLBY DIGITAL"}, "105.5 FM"},
        {"D-AVR", "HDTITLE Blue Train\r", FeedbackTunerUpdate, {-29.5, 0, 1, "SAT/CBL", "DOLBY DIGITAL"}, "Blue Train"},
        {"D-AVR", "MV455\r", FeedbackVolume, {-34.5, 0, 1, "SAT/CBL", "DOLBY DIGITAL"}, "Blue Train"},
        // Power off empties the input and the mode, and makes the mute unknown.
        {"D-AVR", "ZMOFF\r", FeedbackPower, {-34.5, -1, 0, "", ""}, "Blue Train"},
        {"D-AVR", "ZMON\r", FeedbackPower, {-34.5, -1, 1, "", ""}, "Blue Train"},
        {"D-AVR", "SIDVD\r", FeedbackInput, {-34.5, -1, 1, "DVD", ""}, "Blue Train"},
        {"D-PIO", "FRF10550\r\n", FeedbackTunerUpdate, {}, "FM 105.50"},
        {"D-PIO", "FRA05310\r\n", FeedbackTunerUpdate, {}, "AM 53.10"},
        {"D-STB", "CH_STATUS 0204\r", FeedbackChannelNumber, {}, "204"},
        {"D-STB", "CH_STATUS 0007\r", FeedbackChannelNumber, {}, "7"},
    };
    const auto shownBy = [](const ActivityController& controller, const std::string& device) {
        if (device == "D-STB") return controller.guideDelegate()->liveChannel().value_or("-");
        const Value record = controller.tunerArray().objectAtIndex(0);
        return record.objectForKey(device == "D-PIO" ? "channel" : "trackName").asString().value_or("-");
    };
    // Which of six sessions of each device keep no list: followers only, the lead too, and all of them.
    for (const std::vector<int>& unlisted : std::vector<std::vector<int>>{{1, 4, 5}, {0, 2}, {0, 1, 2, 3, 4, 5}}) {
        SCOPED_TRACE(unlisted.size() == 6 ? "none listed" : "unlisted from " + std::to_string(unlisted.front()));
        std::vector<std::string> keys;
        std::map<std::string, std::vector<std::shared_ptr<ActivityController>>> sessions;
        for (const auto& [device, line] : lines)
            for (int i = 0; i < 6; ++i) {
                keys.push_back("S-L" + std::to_string(unlisted.size()) + "-" + std::to_string(unlisted.front()) + "-" + device + std::to_string(i));
                sessions[device].push_back(session(keys.back(), "deviceuuid", device.c_str()));
                if (std::find(unlisted.begin(), unlisted.end(), i) != unlisted.end()) sessions[device].back()->removeAllFeedbacks();
            }
        // Each session's press left its own receiver state: these bring them all to one.
        ASSERT_TRUE(pushReply("ZMON\r"));
        ASSERT_TRUE(pushReply("MUOFF\r"));
        for (const auto& reply : replies) {
            SCOPED_TRACE(reply.reply);
            const std::vector<std::shared_ptr<ActivityController>>& heard = sessions.at(reply.device);
            const std::size_t before = events(6).size();
            const std::uint64_t parsed = CommandParser::repliesParsed();
            lines.at(reply.device)->push(reply.reply);
            ASSERT_TRUE(runUntil([&] { return CommandParser::repliesParsed() > parsed; }));
            if (std::string(reply.device) == "D-AVR") EXPECT_EQ(receiverStateOf(*heard.front()), reply.lead);
            EXPECT_EQ(shownBy(*heard.front(), reply.device), reply.shown);
            for (std::size_t i = 1; i < heard.size(); ++i) EXPECT_EQ(followedStateOf(*heard[i]), followedStateOf(*heard.front())) << i;
            const std::vector<RecordedEvent> all = events(6);
            const auto told = std::count_if(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                                            [&](const RecordedEvent& event) { return event.params.objectForKey("type") == Value(reply.code); });
            EXPECT_EQ(told, 1);
        }
        for (const std::string& key : keys) manager.destroyHeadlessManagedActivityControllerForKey(key);
    }
}

// The parse of a line holds its sessions between replies: one that ends is let go of without
// another reply, and never hears one; one made later reads nothing of what came before it
// (-1000 dB) until it hears a reply itself, leading or following.
TEST_F(RoutingTest, ASessionThatEndsIsLetGoOfWithoutAReplyAndOneMadeLaterReadsOnlyWhatItHears) {
    installDenonReceiver();
    ASSERT_TRUE(openReceiverLine());
    std::map<std::string, std::shared_ptr<ActivityController>> live;
    for (const char* key : {"S-0", "S-1", "S-2"}) live[key] = session(key);
    ASSERT_TRUE(pushReply("MV505\r"));
    const struct {
        const char* ends;   // goes after the reply before
        const char* comes;  // comes after it
        const char* reply;
        double volume;
    } rounds[] = {
        {"S-1", "S-3", "MV455\r", -34.5},
        {"S-0", nullptr, "MV405\r", -39.5},  // the one that led
        {"S-2", "S-4", "MV505\r", -29.5},    // the one made later leads
        {"S-3", "S-5", "MV455\r", -34.5},    // the last made follows it
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.ends);
        const std::weak_ptr<ActivityController> ended = live.at(round.ends);
        live.erase(round.ends);
        manager.destroyHeadlessManagedActivityControllerForKey(round.ends);
        EXPECT_TRUE(runUntil([&] { return ended.expired(); }));
        if (round.comes) {
            live[round.comes] = session(round.comes);
            EXPECT_EQ(live[round.comes]->dbVolume(), -1000.0);
        }
        const std::size_t before = events(6).size();
        ASSERT_TRUE(pushReply(round.reply));
        for (const auto& [key, controller] : live) EXPECT_EQ(controller->dbVolume(), round.volume) << key;
        ASSERT_EQ(volumeEventsSince(events(6), before).size(), 1u);
    }
    for (const auto& [key, controller] : live) manager.destroyHeadlessManagedActivityControllerForKey(key);
}

namespace {

// A front end that runs `heard` at the first volume it is told of.
class VolumeHook final : public RecordingFrontEnd {
public:
    std::function<void()> heard;
    void incomingFeedback(std::int32_t code, const Value& value, const Value& device, const Value& params) override {
        RecordingFrontEnd::incomingFeedback(code, value, device, params);
        if (code == FeedbackVolume && heard) std::exchange(heard, nullptr)();
    }
};

}  // namespace

// Sessions made and ended in batches between replies and between the halves of one, some moving
// to another zone and back: after each reply every live session has exactly the volume the reply
// gave it, sessions that ended keep what they had and are let go of, and handsets hear each reply once.
TEST_F(RoutingTest, SessionsMadeAndEndedInBatchesWhileRepliesArriveEachHaveTheirOwnStateRightAfter) {
    installDenonReceiver();
    ASSERT_TRUE(openReceiverLine());
    std::map<std::string, std::shared_ptr<ActivityController>> live;
    std::vector<std::pair<std::weak_ptr<ActivityController>, double>> ended;  // with the volume each had
    int made = 0;
    const auto make = [&](int count) {
        for (int i = 0; i < count; ++i) {
            // Keys that sort before and after the ones live: the first of the line changes too.
            const std::string key = "S-" + std::string(made % 2 ? "A" : "Z") + std::to_string(1000 - made);
            ++made;
            live[key] = session(key);
        }
    };
    const auto end = [&](std::size_t every) {
        std::size_t i = 0;
        for (auto it = live.begin(); it != live.end(); ++i) {
            if (i % every != 0) {
                ++it;
                continue;
            }
            manager.destroyHeadlessManagedActivityControllerForKey(it->first);
            ended.emplace_back(it->second, it->second->dbVolume());
            it = live.erase(it);
        }
    };
    const struct {
        int made;
        const char *first, *second;  // the reply's halves; sessions end between them
        std::size_t endEvery;        // 0: none
        const char* otherZone;       // a key (by place) moved to zone 2 for the reply
        double volume;
    } rounds[] = {
        {40, "MV5", "05\r", 0, nullptr, -29.5},
        {20, "MV4", "55\r", 3, nullptr, -34.5},
        {0, "MV40", "5\r", 2, "first", -39.5},
        {60, "MV", "505\r", 5, "last", -29.5},
        {5, "MV45", "5\r", 1, nullptr, -34.5},  // every one ends: only those made after the first half hear it
    };
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.first);
        make(round.made);
        const std::size_t before = events(6).size();
        ASSERT_TRUE(pushReply(round.first));
        if (round.endEvery) end(round.endEvery);
        if (std::string(round.first) == "MV45") make(3);
        std::shared_ptr<ActivityController> moved;
        if (round.otherZone) {
            moved = std::string(round.otherZone) == "first" ? live.begin()->second : live.rbegin()->second;
            moved->setReceiverZone(2);
        }
        const double movedHad = moved ? moved->dbVolume() : 0;
        ASSERT_TRUE(pushReply(round.second));
        for (const auto& [key, controller] : live) {
            if (controller == moved) EXPECT_EQ(controller->dbVolume(), movedHad) << key;
            else EXPECT_EQ(controller->dbVolume(), round.volume) << key;
        }
        for (const auto& [gone, had] : ended)
            if (const std::shared_ptr<ActivityController> held = gone.lock()) EXPECT_EQ(held->dbVolume(), had);
        const std::vector<Dictionary> sent = volumeEventsSince(events(6), before);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent.front().objectForKey("value"), Value(round.volume));
        if (moved) moved->setReceiverZone(1);
        EXPECT_TRUE(runUntil([&] { return std::all_of(ended.begin(), ended.end(), [](const auto& gone) { return gone.first.expired(); }); }));
    }
    for (const auto& [key, controller] : live) manager.destroyHeadlessManagedActivityControllerForKey(key);
}

// Sessions that end while a reply goes through the sessions, and sessions made meanwhile, are left
// out of it: the first session's front end ends five and makes five at the volume it is told of.
// Those it ended keep what they had and are let go of once the reply is through; those it made hear
// the next reply; every other one hears both.
TEST_F(RoutingTest, SessionsEndedAndMadeWhileAReplyGoesThroughThemAreLeftOutOfIt) {
    installDenonReceiver();
    ASSERT_TRUE(openReceiverLine());
    std::map<std::string, std::shared_ptr<ActivityController>> sessions;
    for (int i = 0; i < 40; ++i) sessions["S-" + std::to_string(10 + i)] = session("S-" + std::to_string(10 + i));
    ASSERT_TRUE(pushReply("MV405\r"));
    VolumeHook hook;
    struct Unhook {
        std::shared_ptr<ActivityController> holder;
        ~Unhook() { holder->setUivc(nullptr); }
    } unhook{sessions.at("S-10")};
    sessions.at("S-10")->setUivc(&hook);
    std::vector<std::weak_ptr<ActivityController>> ended;
    std::vector<std::string> made;
    hook.heard = [&] {
        for (const char* key : {"S-12", "S-25", "S-38", "S-48", "S-49"}) {
            ended.push_back(sessions.at(key));
            manager.destroyHeadlessManagedActivityControllerForKey(key);
            sessions.erase(key);
        }
        for (const char* key : {"S-11x", "S-30x", "S-49x", "S-5", "S-99"}) {
            made.push_back(key);
            sessions[key] = session(key);
        }
    };
    ASSERT_TRUE(pushReply("MV505\r"));
    for (const std::weak_ptr<ActivityController>& gone : ended) {
        const auto held = gone.lock();
        if (held) EXPECT_EQ(held->dbVolume(), -39.5);
    }
    EXPECT_TRUE(runUntil([&] { return std::all_of(ended.begin(), ended.end(), [](const auto& gone) { return gone.expired(); }); }));
    for (const auto& [key, controller] : sessions) {
        const bool late = std::find(made.begin(), made.end(), key) != made.end();
        EXPECT_EQ(controller->dbVolume(), late ? -1000.0 : -29.5) << key;
    }
    ASSERT_TRUE(pushReply("MV455\r"));
    for (const auto& [key, controller] : sessions) EXPECT_EQ(controller->dbVolume(), -34.5) << key;
    for (const auto& [key, controller] : sessions) manager.destroyHeadlessManagedActivityControllerForKey(key);
}

// Sessions come and go on the main loop while the receiver's line, on a loop of its own, takes its
// replies: each reply's walk reads the line's record from that loop as it changes. Once the coming
// and going is over, one more reply reaches every live session.
TEST_F(RoutingTest, SessionsComeAndGoWhileALineOnAnotherLoopTakesItsReplies) {
    installDenonReceiver();
    ASSERT_TRUE(TovrinApplication::shared().controllerForDevice(installedDevice("D-AVR")));
    const LineOnAnotherLoop remote(installedDevice("D-AVR"), "VOLUME UP");
    ASSERT_TRUE(runUntil([&] { return receiverLine.count("MVUP") == 1; }));
    std::map<std::string, std::shared_ptr<ActivityController>> live;
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 10; ++i) live["S-" + std::to_string(round) + "-" + std::to_string(i)] = session("S-" + std::to_string(round) + "-" + std::to_string(i));
        receiverLine.push(round % 2 ? "MV405\r" : "MV455\r");
        runFor(0.002);
        for (int i = 0; i < 10; i += 2) {
            const std::string key = "S-" + std::to_string(round) + "-" + std::to_string(i);
            manager.destroyHeadlessManagedActivityControllerForKey(key);
            live.erase(key);
        }
    }
    const std::uint64_t before = CommandParser::repliesParsed();
    receiverLine.push("MV505\r");
    ASSERT_TRUE(runUntil([&] {
        return CommandParser::repliesParsed() > before &&
               std::all_of(live.begin(), live.end(), [](const auto& session) { return session.second->dbVolume() == -29.5; });
    }));
    for (const auto& [key, controller] : live) manager.destroyHeadlessManagedActivityControllerForKey(key);
}

// A session made under an ended one's key takes the ended one's place (often its very address)
// and is placed by its own roles: made in another zone it leaves the main zone's volume to the
// others, made as a hub relay in the place of a session it relays its own feedback, and the other
// way round; the others take every reply.
TEST_F(RoutingTest, ASessionMadeUnderAnEndedOnesKeyIsPlacedByItsOwnRoles) {
    installDenonReceiver();
    ASSERT_TRUE(openReceiverLine());
    const Value avr = installedDevice("D-AVR");
    const std::vector<std::shared_ptr<ActivityController>> others = {session("S-1"), session("S-2")};
    const struct {
        bool relay;  // made as the receiver's hub relay (its key the device's uuid), else a session under that key
        std::int64_t zone;
        const char* reply;
        double volume;
    } rounds[] = {
        {false, 1, "MV505\r", -29.5}, {false, 2, "MV455\r", -34.5}, {true, 1, "MV405\r", -39.5},
        {false, 1, "MV505\r", -29.5}, {true, 2, "MV455\r", -34.5},  {false, 1, "MV405\r", -39.5},
    };
    const ActivityController* before = nullptr;
    int sameAddress = 0;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.reply);
        const std::shared_ptr<ActivityController> made =
            round.relay ? manager.addHeadlessManagedActivityControllerForHubRelayWithDevice(avr) : session("D-AVR");
        ASSERT_TRUE(made);
        sameAddress += made.get() == before;
        before = made.get();
        if (round.zone != 1) made->setReceiverZone(round.zone);
        const std::size_t relayed = syncEvents(15).size(), told = events(6).size();
        ASSERT_TRUE(pushReply(round.reply));
        EXPECT_EQ(made->dbVolume(), round.zone == 1 ? round.volume : -1000.0);
        for (const auto& other : others) EXPECT_EQ(other->dbVolume(), round.volume);
        EXPECT_EQ(syncEvents(15).size() - relayed, round.relay ? 1u : 0u);
        EXPECT_EQ(volumeEventsSince(events(6), told).size(), 1u);
        manager.destroyHeadlessManagedActivityControllerForKey("D-AVR");
    }
    RecordProperty("made_at_the_address_before", sameAddress);
}
