// Feedback of plug-in devices through the dispatcher: the Apple TV plug-in's keyed archives of its
// now-playing and keyboard state, the cast plug-in's (ignored) and anyone else's (logged). A cut
// archive emits nothing at any length.
#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "platform/KeyedArchiver.h"
#include "protocols/FeedbackRoutingTable.h"
#include "protocols/RecordingParserDelegate.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/LogCapture.h"

namespace {

// A plug-in that asks for nothing: no probe, pairing, login, configuration or writing. A
// controller can be built on it without a real device, and the tests hand their data straight to
// the parser.
class QuietPlugin : public CommandControllerPlugin {
public:
    explicit QuietPlugin(Dictionary device) : device_(std::move(device)) {}
    void pluginDetach() override {}
    bool pluginRequiresProbe() override { return false; }
    bool pluginRequiresPairing() override { return false; }
    bool pluginRequiresLogin() override { return false; }
    bool pluginRequiresConfig() override { return false; }
    bool pluginWantsWrite() override { return false; }
    double pluginCommandTimeoutDuration() override { return 0; }
    Dictionary device() override { return device_; }

private:
    Dictionary device_;
};

Bytes archive(const Value& root) { return *KeyedArchiver::archivedDataWithRootObject(root); }

// A nil value leaves just the code, as in "3112", while an empty string still shows the sign, as
// in "52=". The expected lists rely on that difference.
std::string feedbackText(const RecordedFeedback& feedback) {
    return std::to_string(feedback.code) + (feedback.value.isNil() ? "" : "=" + feedback.value.description());
}

class PluginFeedbackTest : public ::testing::Test {
protected:
    void SetUp() override { use(kCodeSetAppleTVMediaRemote); }
    void TearDown() override {
        if (controller) controller->detach();
    }

    // Replaces the device and its controller, detaching the old controller first. The state is
    // given the same device, both as the main one and in the list, so the parser treats its
    // feedback as the activity's. Tests may call it again to change the code set; parser, delegate
    // and state carry over.
    void use(const char* codeSet) {
        if (controller) controller->detach();
        device = Dictionary::make({{"uuid", "PLUG-1"}, {"method", "plugin"}, {"address", "127.0.0.1"}, {"port", 1}, {"codesetuuid", codeSet}});
        controller = CommandController::initWithDevice(device, std::make_shared<QuietPlugin>(device));
        state->setDevice(Value(device));
        state->setDevices(Array::make({Value(device)}));
    }

    // Each delivery's feedback as "code=value".
    std::vector<std::string> deliver(const Bytes& data) {
        // Clears what earlier deliveries left, so the result belongs to this one alone. Feedback
        // is read straight after the parser returns, without running a loop.
        delegate.feedback.clear();
        parser->parseReceived(Value(data), *controller, Value(device), Value("STATUS"), Value());
        std::vector<std::string> out;
        for (const RecordedFeedback& feedback : delegate.feedback) out.push_back(feedbackText(feedback));
        return out;
    }

    Dictionary device = Dictionary::make();
    std::shared_ptr<CommandController> controller;
    RecordingParserDelegate delegate;
    std::shared_ptr<FakeFeedbackActivityState> state = std::make_shared<FakeFeedbackActivityState>();
    // Needs the delegate and the state, so it has to stay declared after both.
    std::shared_ptr<CommandParser> parser = CommandParser::commandParserWithDelegate(&delegate, state, feedbackRoutingTable());
};

TEST_F(PluginFeedbackTest, StateNowPlayingAndKeyboardInTheirOrder) {
    const Bytes image = {0x89, 'P', 'N', 'G'};
    struct Case {
        const char* name;
        Dictionary archived;
        std::vector<std::string> feedback;
    };
    // Playback values are reported in the archive's order; the tuner update follows them, even
    // where the title came earlier, and the keyboard comes last. Keyboard state 1 gives 48 and
    // state 3 gives 49, each with the remaining traits. The text is taken out and sent as 52, with
    // null becoming an empty string.
    const Case cases[] = {
        {"a null play state is stopped, and nothing else comes", Dictionary::make({{"mediaPlayState", Value::null()}}), {"51=3"}},
        {"null times and modes", Dictionary::make({{"elapsedTime", Value::null()}, {"shuffleMode", Value::null()}, {"repeatMode", Value::null()},
                                                   {"totalTime", Value::null()}}),
         {"13=0", "42=0", "41=0", "38=0"}},
        {"state in the archive's order, then tuner, keyboard and text",
         Dictionary::make({{"elapsedTime", 12.5}, {"trackName", "Song"}, {"mediaPlayState", 1},
                           {"keyboardTraits", Value(Dictionary::make({{"state", 3}, {"text", "abc"}, {"type", 2}}))}}),
         {"13=12.5", "51=1", "3112", "49={\n    type = 2;\n}", "52=abc"}},
        {"a keyboard opening with a null text", Dictionary::make({{"keyboardTraits", Value(Dictionary::make({{"state", 1}, {"secure", 1}, {"text", Value::null()}}))}}),
         {"48={\n    secure = 1;\n}", "52="}},
        {"an image alone", Dictionary::make({{"jacketimage", Value(image)}}), {"3112"}},
        {"values of other kinds are skipped", Dictionary::make({{"mediaPlayState", "playing"}, {"trackName", 5}, {"keyboardTraits", "open"}, {"other", 1}}),
         {}},
    };
    // All cases run on one fixture, so the now-playing record of one is still there in the next;
    // only the feedback is cleared between them.
    for (const Case& test : cases) EXPECT_EQ(deliver(archive(Value(test.archived))), test.feedback) << test.name;
}

TEST_F(PluginFeedbackTest, TheNowPlayingRecordTakesTextsAndImageAndNullsRemoveThem) {
    const Bytes image = {1, 2, 3};
    deliver(archive(Value(Dictionary::make({{"trackName", "Song"}, {"artist", "Band"}, {"jacketimage", Value(image)}}))));
    // The same title again still counts as a change.
    EXPECT_EQ(deliver(archive(Value(Dictionary::make({{"trackName", "Song"}})))), std::vector<std::string>{"3112"});
    EXPECT_EQ(deliver(archive(Value(Dictionary::make({{"artist", Value::null()}, {"jacketimage", Value::null()}})))),
              std::vector<std::string>{"3112"});
    // Here 3112 carries no value, so the record is read from the activity state. The nulls have
    // removed the artist and image keys altogether, and the title, missing from the last archive,
    // is kept.
    const Value record = state->tunerArray().asArray()->objectAtIndex(0);
    EXPECT_EQ(record, Value(Dictionary::make({{"trackName", "Song"}})));
}

TEST_F(PluginFeedbackTest, WhatCannotBeReadEmitsNothing) {
    LogCapture log;
    EXPECT_TRUE(deliver(Bytes()).empty());
    // A readable archive whose root is an array, not a dictionary. It is refused with a log line
    // that differs from the one for data that is no archive at all.
    EXPECT_TRUE(deliver(archive(Value(Array::make({Value(1)})))).empty());
    EXPECT_TRUE(log.contains("atv4Feedback: unexpected feedback class NSArray")) << log.text();
    EXPECT_TRUE(deliver(Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'}).empty());
    EXPECT_TRUE(log.contains("atv4Feedback: failed to unarchive feedback")) << log.text();
    // A delivery cut anywhere is no archive.
    const Bytes whole = archive(Value(Dictionary::make(
        {{"mediaPlayState", 1}, {"trackName", "Song"}, {"keyboardTraits", Value(Dictionary::make({{"state", 1}, {"text", "ab"}}))}})));
    // Tries each length from 0 up to one byte short of the whole.
    for (std::size_t length = 0; length < whole.size(); ++length) {
        EXPECT_TRUE(deliver(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length))).empty()) << length;
    }
    // Shows that the cuts caused the silence: uncut, the same bytes give the play state, the tuner
    // update, the keyboard opening and its text.
    EXPECT_EQ(deliver(whole).size(), 4u);
}

TEST_F(PluginFeedbackTest, CastFeedbackIsIgnoredAndOtherPlugInsAreLogged) {
    LogCapture log;
    use(kCodeSetChromecast);
    EXPECT_TRUE(deliver(archive(Value(Dictionary::make({{"mediaPlayState", 1}})))).empty());
    // Must be checked before the next switch of code set, because the same capture is expected to
    // hold a "pluginFeedback" line afterwards.
    EXPECT_FALSE(log.contains("pluginFeedback")) << log.text();
    use("OTHER-PLUGIN");
    EXPECT_TRUE(deliver(archive(Value(Dictionary::make({{"mediaPlayState", 1}})))).empty());
    EXPECT_TRUE(log.contains("pluginFeedback: feedback unhandled for plugin device")) << log.text();
}

}  // namespace
