/*
 * Exercises the command parser directly, without a live device: its emitters, the line buffer kept
 * per device, delayed calls, the DVR cache and the rules applied to sent commands. Calls on the
 * parser end up as feedback and statuses in a recording delegate, whose wanted function can turn
 * devices away. Roles such as the receiver and its zone come from a fake activity controller,
 * which the tests that need one create and must keep alive, as the parser holds it weakly.
 */
#include "feedback/CommandParser.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "platform/AtomicFile.h"
#include "platform/PropertyListSerialization.h"
#include "platform/RunLoop.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/LogCapture.h"

namespace {

// Besides naming the device, this is the key of its line buffer and part of its DVR cache file
// name, so it has to keep the plain UUID form that the cache accepts.
const char* kUUID = "5B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0";

Dictionary deviceRecord(const char* uuid = kUUID, const char* brand = "Denon", const char* method = "lineio") {
    return Dictionary::make({{"uuid", uuid}, {"brand", brand}, {"type", 16}, {"method", method}, {"address", "127.0.0.1"},
                             {"port", 23}, {"codesetuuid", "TEST-CS"}});
}

class CommandParserTest : public ::testing::Test {
protected:
    RecordingParserDelegate delegate;
    // The delegate is passed as a bare pointer. Being declared before the parser, it is destroyed
    // after it. The empty second argument means no activity controller.
    std::shared_ptr<CommandParser> parser = CommandParser::commandParserWithDelegate(&delegate, {}, feedbackRoutingTable());
    Dictionary device = deviceRecord();
};

}  // namespace

TEST_F(CommandParserTest, GateAsksForEveryEmissionAndDropsUnwanted) {
    // The question is put for each emission, even twice for the same device, so the answer is not
    // remembered: three calls ask three times, and only OTHER is dropped.
    delegate.wanted = [](const Value& d) { return d.objectForKey("uuid") == Value(kUUID); };
    parser->incPower(1, 1, device);
    parser->incPower(0, 1, device);
    parser->incPower(1, 1, deviceRecord("OTHER"));
    EXPECT_EQ(delegate.questions, 3);
    ASSERT_EQ(delegate.feedback.size(), 2u);
    EXPECT_EQ(delegate.feedback[1].value, Value(0));
}

TEST_F(CommandParserTest, NoDelegateEmitsNothing) {
    auto throwAway = CommandParser::commandParserWithDelegate(nullptr, {}, feedbackRoutingTable());
    throwAway->incPower(1, 1, device);
    throwAway->incMute(1, 2, device);
    throwAway->send("POWER ON", Dictionary::make(), device, true);
    EXPECT_EQ(delegate.questions, 0);  // another parser's delegate hears nothing of it

    // Nothing was kept for a delegate that comes later: it hears only what follows it.
    RecordingParserDelegate later;
    throwAway->setDelegate(&later);
    throwAway->incPower(0, 1, device);
    EXPECT_EQ(later.questions, 1);
    ASSERT_EQ(later.feedback.size(), 1u);
    EXPECT_EQ(later.feedback[0].code, FeedbackPower);
    EXPECT_EQ(later.feedback[0].value, Value(0));
    EXPECT_TRUE(later.statuses.empty());
    EXPECT_TRUE(delegate.feedback.empty());
}

// The kind of a value has to survive as well as its number: -35.5 stays a real and the group flag
// a boolean. Mute carries its zone 2, while emitters that take no zone leave the parameters nil
// rather than an empty dictionary.
TEST_F(CommandParserTest, FixedCodeEmittersCarryTheirCodeAndZone) {
    parser->incMute(1, 2, device);
    parser->incVolume(-35.5, 1, device);
    parser->incTunerUpdate(device);
    parser->incMode(Value("STEREO"), device);
    parser->incGroupUpdate(true, device);
    ASSERT_EQ(delegate.feedback.size(), 5u);
    EXPECT_EQ(delegate.feedback[0].code, FeedbackMute);
    EXPECT_EQ(delegate.feedback[0].value, Value(1));
    EXPECT_EQ(delegate.feedback[0].params, Value(Dictionary::make({{"zone", 2}})));
    EXPECT_EQ(delegate.feedback[1].code, FeedbackVolume);
    EXPECT_TRUE(delegate.feedback[1].value.isReal());
    EXPECT_EQ(delegate.feedback[2].code, FeedbackTunerUpdate);
    EXPECT_TRUE(delegate.feedback[2].value.isNil());
    EXPECT_TRUE(delegate.feedback[2].params.isNil());
    EXPECT_TRUE(delegate.feedback[3].params.isNil());
    EXPECT_TRUE(delegate.feedback[4].value.isBoolean());
}

TEST_F(CommandParserTest, ParameterDictionaryRows) {
    const auto params = Dictionary::make({{"param", "1"}});
    // The two emitters shape the same input differently: incFeedbackType nests the command's
    // parameters under "params", while incomingFeedback lays them beside "command". With an empty
    // command and no parameters both give nil.
    parser->incFeedbackType(Value(), FeedbackBrowserAlbums, "X", params, device);
    parser->incomingFeedback(FeedbackBrowserAlbums, Value(), device, "X", params, Dictionary::make());
    parser->incFeedbackType(Value(), FeedbackBrowserAlbums, "", Dictionary::make(), device);
    parser->incomingFeedback(FeedbackBrowserAlbums, Value(), device, "", Dictionary::make(), Dictionary::make());
    // Zone 0 is written out like any other zone, whereas a nil parameter leaves the "param" key
    // out altogether.
    parser->incFeedbackParam(FeedbackBrightness, Value(), Value("50"), device, 0);
    parser->incFeedbackParam(FeedbackBrightness, Value("light-2"), Value("50"), device, 3);
    // Feedback parameters replace command parameters of the same key.
    parser->incomingFeedback(FeedbackPower, 1, device, "", params, Dictionary::make({{"param", "7"}, {"zone", 0}}));
    ASSERT_EQ(delegate.feedback.size(), 7u);
    EXPECT_EQ(delegate.feedback[0].params, Value(Dictionary::make({{"command", "X"}, {"params", params}})));
    EXPECT_EQ(delegate.feedback[1].params, Value(Dictionary::make({{"command", "X"}, {"param", "1"}})));
    EXPECT_TRUE(delegate.feedback[2].params.isNil());
    EXPECT_TRUE(delegate.feedback[3].params.isNil());
    EXPECT_EQ(delegate.feedback[4].params, Value(Dictionary::make({{"zone", 0}})));
    EXPECT_EQ(delegate.feedback[4].value, Value("50"));
    EXPECT_EQ(delegate.feedback[5].params, Value(Dictionary::make({{"zone", 3}, {"param", "light-2"}})));
    EXPECT_EQ(delegate.feedback[6].params, Value(Dictionary::make({{"param", "7"}, {"zone", 0}})));
}

TEST_F(CommandParserTest, FeedbackNamesAndKinds) {
    EXPECT_EQ(feedbackName(FeedbackMute), "Mute");
    EXPECT_EQ(feedbackName(FeedbackCO2Alarm), "CO2 Alarm Status");
    // Numbers without a name of their own share one fallback text, so a name alone does not tell
    // whether a code exists; isFeedbackCode answers that.
    for (std::int32_t code : {1001, 1004, 7006, 7007, 13}) EXPECT_EQ(feedbackName(code), "Unknown Feedback") << code;
    EXPECT_TRUE(isFeedbackCode(FeedbackBrowserRecordingChanged));
    EXPECT_FALSE(isFeedbackCode(7007));
    EXPECT_EQ(feedbackValueKind(FeedbackKeypadColor), FeedbackValueKind::None);
    EXPECT_EQ(feedbackValueKind(FeedbackPower), FeedbackValueKind::Number);
}

TEST_F(CommandParserTest, SendStatusNamesTheCommandAndPassesTheGate) {
    // With no wanted function set, a nil device gets through. The command's parameters are laid
    // flat beside its name, and success is recorded as status 1.
    parser->send("POWER ON", Dictionary::make({{"param", "2"}}), Value(), true);
    ASSERT_EQ(delegate.statuses.size(), 1u);
    EXPECT_EQ(delegate.statuses[0].status, 1);
    EXPECT_EQ(delegate.statuses[0].value, Value(true));
    EXPECT_EQ(delegate.statuses[0].lastCommand, Value(Dictionary::make({{"name", "POWER ON"}, {"param", "2"}})));

    delegate.wanted = [](const Value& d) { return d.objectForKey("uuid") == Value(kUUID); };
    auto controller = CommandController::initWithDevice(device);
    parser->commandControllerLastCommandFailedWithError(*controller, Dictionary::make({{"name", "X"}, {"device", device}}), 61);
    // This record names no device, so the gate turns it down even though the controller has the
    // wanted one. The count therefore rises from 1 to 2 only, with failure recorded as status 2
    // and the error code as its value.
    parser->commandControllerLastCommandFailedWithError(*controller, Dictionary::make({{"name", "X"}}), 61);
    ASSERT_EQ(delegate.statuses.size(), 2u);
    EXPECT_EQ(delegate.statuses[1].status, 2);
    EXPECT_EQ(delegate.statuses[1].value, Value(61));
}

TEST_F(CommandParserTest, LastCommandRecordWithoutControllerCarriesTheDevice) {
    // Empty parts are left out instead of being stored empty: without a name there is no "name"
    // key, and in the second call no "device" key.
    const auto record = CommandParser::lastCommandFromCommandName("", Dictionary::make(), device);
    EXPECT_EQ(Value(record), Value(Dictionary::make({{"device", device}})));
    EXPECT_EQ(Value(CommandParser::lastCommandFromCommandName("A", Dictionary::make(), Dictionary::make())),
              Value(Dictionary::make({{"name", "A"}})));
}

TEST_F(CommandParserTest, LineBufferSplitsAtTheEarliestSeparator) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
        std::string left;
    };
    // A line feed, a carriage return, the pair of them and the byte 0x1A each end a line. Text
    // after the last separator stays buffered ("C" in the first row), and blank lines count, so
    // two pairs give two empty lines. The letter after \x1A must not be a hex digit, or the
    // compiler would read it as part of the escape.
    const Case cases[] = {
        {"A\nB\r\nC", {"A", "B"}, "C"},
        {"X\rY", {"X"}, "Y"},
        {"Z", {}, "Z"},
        {"P\x1AQ\rR\n", {"P", "Q", "R"}, ""},
        {"\r\n\r\n", {"", ""}, ""},
    };
    for (const auto& c : cases) {
        // All cases use the same device, so with a shared parser the rest of one case would run
        // into the text of the next.
        auto p = CommandParser::commandParserWithDelegate(&delegate, {}, feedbackRoutingTable());
        p->appendToDBuffer(c.text, device);
        std::vector<std::string> lines;
        while (auto line = p->nextDBufferLine(device)) lines.push_back(*line);
        EXPECT_EQ(lines, c.lines) << c.text;
        EXPECT_EQ(p->dBuffers().at(kUUID).text, c.left) << c.text;
    }
}

TEST_F(CommandParserTest, CarriageReturnAndLineFeedSplitAcrossDeliveriesAreOneSeparator) {
    // The line is handed out at the carriage return without waiting for a possible line feed. The
    // parser must then swallow a line feed that opens the next delivery, or an empty line would
    // come before "B".
    parser->appendToDBuffer("A\r", device);
    EXPECT_EQ(parser->nextDBufferLine(device), std::optional<std::string>("A"));
    EXPECT_EQ(parser->nextDBufferLine(device), std::nullopt);
    parser->appendToDBuffer("\nB\r\n", device);
    EXPECT_EQ(parser->nextDBufferLine(device), std::optional<std::string>("B"));
    EXPECT_EQ(parser->nextDBufferLine(device), std::nullopt);
}

TEST_F(CommandParserTest, AppendTrimsNulsFromBothEnds) {
    // The length is given because the text starts with a NUL; built from the bare literal, the
    // string would be empty.
    parser->appendToDBuffer(std::string("\0abc\0", 5), device);
    EXPECT_EQ(parser->dBuffers().at(kUUID).text, "abc");
    parser->clearDBuffer(device);
    // Clearing removes the whole entry, not just its text, so at() would throw for this device
    // afterwards.
    EXPECT_EQ(parser->dBuffers().count(kUUID), 0u);
}

TEST_F(CommandParserTest, LineBufferHasACap) {
    LogCapture log;
    // One byte below the cap is still kept. Two more bring it to one over, at which point the old
    // text is discarded and only the new delivery remains.
    parser->appendToDBuffer(std::string(CommandParser::kMaxDeviceBuffer - 1, 'x'), device);
    parser->appendToDBuffer("yy", device);
    EXPECT_EQ(parser->dBuffers().at(kUUID).text, "yy");
    EXPECT_NE(log.text().find("line buffer over"), std::string::npos);
}

TEST_F(CommandParserTest, DetachCancelsDelayedCalls) {
    int ran = 0;
    parser->performAfterDelay(0.01, [&] { ++ran; });
    parser->performAfterDelay(0.01, [&] { ++ran; });
    parser->detach();
    // The wait is five times the delay, so a call that had survived the detach would have run by
    // now.
    RunLoop::current()->runForInterval(0.05);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(parser->delegate(), nullptr);

    // The counterpart without a detach shows that such a call does run, so the zero above comes
    // from the cancelling. Waiting on the condition ends early; 2.0 is only the upper bound.
    auto other = CommandParser::commandParserWithDelegate(&delegate, {}, feedbackRoutingTable());
    other->performAfterDelay(0.01, [&] { ++ran; });
    EXPECT_TRUE(RunLoop::current()->runUntil([&] { return ran == 1; }, 2.0));
}

TEST_F(CommandParserTest, DVRItemsEmitOnlyChangesAndKeepACacheFile) {
    const auto items = Array::make({Dictionary::make({{"title", "News"}})});
    // A change gives two reports, the items and then the notice that the list changed; the same
    // items again give none. The two calls together therefore leave two entries.
    parser->incDVRItems(items, device);
    parser->incDVRItems(items, device);
    ASSERT_EQ(delegate.feedback.size(), 2u);
    EXPECT_EQ(delegate.feedback[0].code, FeedbackDVRItems);
    EXPECT_EQ(delegate.feedback[1].code, FeedbackBrowserDVRListChanged);
    const std::string path = TovrinApplication::shared().applicationCachesDirectory() + "/dvr-" + kUUID;
    ASSERT_TRUE(std::filesystem::exists(path));
    // Different items add another pair, 2 + 2 = 4, and the cache file then holds the new list in
    // place of the old one.
    const auto changed = Array::make({Dictionary::make({{"title", "Film"}})});
    parser->incDVRItems(changed, device);
    EXPECT_EQ(delegate.feedback.size(), 4u);
    EXPECT_EQ(PropertyListSerialization::propertyListWithData(*AtomicFile::read(path)), Value(changed));
}

TEST_F(CommandParserTest, DVRCacheRefusesIdentifiersThatAreNotPlainUUIDs) {
    LogCapture log;
    const auto items = Array::make({Value("one")});
    const std::string caches = TovrinApplication::shared().applicationCachesDirectory();
    // The identifier becomes part of a file name, so these try a relative path, an absolute one, a
    // valid UUID with a path behind it, and nothing at all.
    for (const char* uuid : {"../escape", "/tmp/x", "5B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0/../../y", ""}) {
        delegate.feedback.clear();
        parser->incDVRItems(items, deviceRecord(uuid));
        // Still reported (every time: there is no cache to compare with), never written.
        EXPECT_EQ(delegate.feedback.size(), 2u) << uuid;
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(caches).parent_path() / "escape"));
    EXPECT_NE(log.text().find("incDVRItems: refusing DVR cache"), std::string::npos);
}

TEST_F(CommandParserTest, RolesComeFromTheActivityController) {
    // This pointer must stay the only owner, so that the reset below really ends the object and
    // the parser's roles fall back to zone 0 and nil.
    auto ac = std::make_shared<FakeFeedbackActivityState>();
    ac->setReceiverZone(2);
    ac->setReceiverDevice(device);
    ac->setDevices(Array::make({device}));
    auto p = CommandParser::commandParserWithDelegate(&delegate, ac, feedbackRoutingTable());
    EXPECT_EQ(p->receiverZone(), 2);
    EXPECT_EQ(p->receiverDevice(), Value(device));
    EXPECT_EQ(p->devices().count(), 1u);
    ac.reset();  // weak: gone with its owner
    EXPECT_EQ(p->receiverZone(), 0);
    EXPECT_TRUE(p->receiverDevice().isNil());
}

TEST_F(CommandParserTest, SentCommandRulesOfReceivers) {
    auto ac = std::make_shared<FakeFeedbackActivityState>();
    ac->setReceiverZone(1);
    auto p = CommandParser::commandParserWithDelegate(&delegate, ac, feedbackRoutingTable());
    struct Case {
        const char* brand;
        const char* method;
        const char* name;
        bool coldShutdown;
        std::vector<std::string> expected;
    };
    // Expected entries read code=value@zone, with zone 1 taken from the activity controller.
    // Volume feedback for Pioneer depends on the cold shutdown flag, while Denon gets it without.
    // For Yamaha the method decides: "http" reports the mute, "gc" does not. Sony gets no
    // feedback.
    const Case cases[] = {
        {"Pioneer", "lineio", "POWER OFF", true, {"5=0@1"}},
        {"Pioneer", "lineio", "VOLUME UP", true, {"7012=-1@1"}},
        {"Pioneer", "lineio", "VOLUME UP", false, {}},
        {"Denon", "lineio", "VOLUME UP", false, {"7012=-1@1"}},
        {"Yamaha", "http", "MUTE ON", false, {"3=1@1"}},
        {"Yamaha", "gc", "MUTE ON", false, {}},
        {"Sony", "lineio", "MUTE ON", false, {}},
    };
    for (const auto& c : cases) {
        delegate.feedback.clear();
        delegate.statuses.clear();
        const auto d = deviceRecord(kUUID, c.brand, c.method);
        // The receiver role and the shutdown flag have to be in place before the command is
        // handled, because the rules read them from the activity controller.
        ac->setReceiverDevice(d);
        ac->setReceiverColdShutdown(c.coldShutdown);
        // The fake's counter runs on through all rows, so each row compares against its own
        // starting value.
        const int resetsBefore = ac->receiverFeedbackResets;
        auto controller = CommandController::initWithDevice(d);
        auto output = MutableDictionary::make({{"name", c.name}, {"device", d}});
        p->commandControllerDidHandleCommand(*controller, output, true);
        EXPECT_EQ(delegate.summaries(), c.expected) << c.brand << " " << c.name;
        // The status is sent in each row, even where no feedback is expected: the rules limit only
        // the feedback.
        EXPECT_EQ(delegate.statuses.size(), 1u) << c.brand << " " << c.name;
        // A cold shutdown's POWER OFF clears what the receiver last reported.
        const bool resets = c.coldShutdown && std::string(c.name) == "POWER OFF" && std::string(c.brand) == "Pioneer";
        EXPECT_EQ(ac->receiverFeedbackResets, resetsBefore + (resets ? 1 : 0)) << c.brand << " " << c.name;
    }
}
