// The command labels the hub installs for the folders below the remote layouts: the button texts
// of the remote layouts, the device's codes and parameter formats, and what a Yamaha receiver's
// input feedback then says to handsets and the guide.
#include <gtest/gtest.h>

#include "ActionWalkFixture.h"
#include "activities/CommandLabels.h"
#include "config/CommandLabelHost.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinStrings.h"
#include "feedback/FeedbackCodes.h"
#include "guide/GuideDelegate.h"
#include "support/RecordingGuideView.h"

namespace {

class CommandLabelsTest : public ActionWalkTest {
protected:
    void SetUp() override {
        ActionWalkTest::SetUp();
        CommandLabels::installIntoLowerLayers();
    }
    void TearDown() override {
        CommandLabelHost::install(nullptr);
        ActionWalkTest::TearDown();
    }

    // Feedback the controller sent to handsets: "code=value".
    std::vector<std::string> handsetFeedback(std::int64_t code) const {
        std::vector<std::string> seen;
        for (const RecordedEvent& event : events(6))
            if (event.params.objectForKey("type") == Value(code)) seen.push_back(event.params.objectForKey("value").description());
        return seen;
    }
};

}  // namespace

TEST_F(CommandLabelsTest, ButtonTextsComeFromTheRemoteLayouts) {
    const std::pair<const char*, const char*> cases[] = {
        {"Hdmi1", "HDMI1"}, {"Av1", "AV1"},      {"Tv", "TV"},         {"Usb", "USB"},       {"Airplay", "AirPlay"},
        {"Cd", "CD"},       {"Bd Dvd", "BD DVD"}, {"Net Radio", "Net Radio"}, {"MENU POP UP", "Popup"}, {".INPUT STATUS", "Input Status"},
    };
    for (const auto& [command, label] : cases) EXPECT_EQ(CommandLabelHost::current().userVisibleCommand(command), label) << command;
}

// A settings label asks the device's own code set for the code and the parameter's format.
TEST_F(CommandLabelsTest, ACommandLabelReadsTheDevicesCodeSet) {
    installCodeSets({codeSet("LABEL-CS", Dictionary::make({{".VOLUME SET", "MV##"}, {".VOLUME FORMAT", "2"}, {"INPUT HDMI1", "SIHDMI1"}}))});
    const Dictionary device = Dictionary::make({{"uuid", "D-LABEL"}, {"codesetuuid", "LABEL-CS"}});
    EXPECT_EQ(TovrinStrings::commandLabel({.command = ".VOLUME SET", .param1 = std::string("245"), .device = device, .manifest = true}),
              "Volume Set (24.5)");
    EXPECT_EQ(TovrinStrings::commandLabel({.command = "INPUT HDMI1", .device = device}), "Input HDMI1");
    // A code the code set lacks shows no parameter.
    EXPECT_EQ(TovrinStrings::commandLabel({.command = ".MUTE SET", .param1 = std::string("1"), .device = device, .manifest = true}), "Mute Set");
}

// A Yamaha receiver reports its input by id; handsets and the guide get the button's label.
TEST_F(CommandLabelsTest, YamahaInputsAreLabelledAsTheirButtons) {
    installCodeSets({codeSet("YXC-LABELS", Dictionary::make({{".STATUS", "GET /status"}, {".DEVICE STATUS", "GET /features"}}), Dictionary::make(), 16)});
    const Value receiver = lineDevice("D-YXC", "YXC-LABELS", {{"family", Value(kDeviceFamilyMusicCast)}, {"method", Value("http")}, {"type", Value(16)}});
    installHome({receiver}, {activity("A-YXC", "D-YXC")});
    const auto controller = controllerFor("A-YXC");
    const auto commandController = TovrinApplication::shared().controllerForDevice(installedDevice("D-YXC"));
    ASSERT_TRUE(commandController);
    const auto reply = [&](const std::string& json, const char* command) {
        controller->commandParser()->parseReceived(Value(bytesFromString(json)), *commandController, installedDevice("D-YXC"), Value(command), Value());
    };

    reply(R"({"response_code":0,"power":"on","input":"bd_dvd","volume":40,"mute":false,"sound_program":"7ch_stereo"})", ".STATUS");
    ASSERT_TRUE(runUntil([&] { return !handsetFeedback(FeedbackInput).empty(); }));
    EXPECT_EQ(handsetFeedback(FeedbackInput), (std::vector<std::string>{"BD DVD"}));
    // The sound program is its words, not a button.
    ASSERT_TRUE(runUntil([&] { return !handsetFeedback(FeedbackMode).empty(); }));
    EXPECT_EQ(handsetFeedback(FeedbackMode), (std::vector<std::string>{"7ch Stereo"}));

    const std::string inputs = R"({"system":{"input_list":[{"id":"hdmi1","play_info_type":"none"},{"id":"av1","play_info_type":"none"},)"
                               R"({"id":"airplay","play_info_type":"netusb"},{"id":"usb","play_info_type":"netusb"},{"id":"tv","play_info_type":"none"},)"
                               R"({"id":"net_radio","play_info_type":"netusb"}]},"zone":[{"id":"main"}]})";
    // The guide lists the inputs under their labels.
    controller->setHasPlaylists(true);
    const auto view = std::make_shared<RecordingGuideView>();
    controller->guideDelegate()->setGuideView(view);
    reply(inputs, ".DEVICE STATUS");
    ASSERT_TRUE(runUntil([&] { return !view->titles().empty(); }));
    EXPECT_EQ(view->titles(), (std::vector<std::string>{"HDMI1", "AV1", "AirPlay", "USB", "TV", "Internet Radio"}));
}
