#pragma once
// What the guide tests share: an activity the guide reads its devices and sources from, an
// application host that records alerts and sheets, and a fixture with a guide, its activity and a
// recording view.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinApplicationDelegate.h"
#include "feedback/CommandParser.h"
#include "feedback/CommandParserRoutes.h"
#include "guide/GuideActivity.h"
#include "guide/GuideDelegate.h"
#include "support/RecordingGuideView.h"

class FakeGuideActivity final : public GuideActivity {
public:
    Value activity() const override { return activityRecord; }
    Value device() const override { return primary; }
    Value receiverDevice() const override { return Value(); }
    Value progressDevice() const override { return Value(); }
    Value guideDevice() const override { return guide; }
    Value shadowDevice() const override { return Value(); }
    Value radioDevice() const override { return Value(); }
    Array devices() const override { return Array::make({primary}); }
    Value tunerArray() const override { return tuners; }
    const std::shared_ptr<CommandParser>& commandParser() const override { return parser; }
    std::shared_ptr<TovrinCodeSet> deviceCodeSet() const override { return nullptr; }
    void refreshDevice(std::string_view) override {}
    bool isiTunesSource() const override { return iTunes; }
    bool isXBMCSource() const override { return false; }
    bool isPlexSource() const override { return false; }
    bool isDishSource() const override { return false; }
    bool isTiVoSource() const override { return tivo; }
    bool isDirecTVSource() const override { return false; }
    bool isSonosSource() const override { return sonos; }
    bool isProxyDAAP() const override { return proxy; }
    bool hasDVR() const override { return false; }
    bool hasPlaylists() const override { return true; }
    bool hasServiceList() const override { return false; }
    bool hasRecording() const override { return false; }
    std::optional<std::string> receiverInputString() const override { return std::nullopt; }

    Value activityRecord = Value(Dictionary::make({{"uuid", "A-1"}}));
    Value primary = Value(Dictionary::make({{"uuid", "D-1"}, {"codesetuuid", "CS-1"}}));
    Value guide;
    Value tuners;
    std::shared_ptr<CommandParser> parser = CommandParser::commandParserWithDelegate(
        nullptr, std::weak_ptr<FeedbackActivityState>(), std::make_shared<const std::vector<FeedbackRoute>>());
    bool iTunes = false, tivo = false, sonos = false, proxy = false;
};

class RecordingApplicationHost final : public TovrinApplicationDelegate {
public:
    void showAlertMessage(const std::string& message, const std::string& title) override { alerts.push_back(title + ": " + message); }
    void showActionSheetButtons(const Array& buttons, const std::string& message, const std::string& title) override {
        sheets.push_back(title + ": " + message);
        sheetButtons.push_back(buttons);
    }
    bool isShowingAlert() override { return showing; }
    std::vector<std::string> alerts, sheets;
    std::vector<Array> sheetButtons;
    bool showing = false;
};

class GuideStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        TovrinApplication::shared().setDelegate(&host);
        guide.setActivityController(&activity);
        guide.setGuideView(view);
    }
    void TearDown() override { TovrinApplication::shared().setDelegate(nullptr); }

    static Value list(std::initializer_list<Value> items) { return Value(Array::make(items)); }
    static Value row(const char* name) { return Value(Dictionary::make({{"chname", name}})); }

    FakeGuideActivity activity;
    RecordingApplicationHost host;
    std::shared_ptr<RecordingGuideView> view = std::make_shared<RecordingGuideView>();
    GuideDelegate guide;
};

