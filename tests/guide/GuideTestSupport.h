#pragma once
// What the guide tests share: an application host that records alerts and sheets, and a fixture
// with a guide, its activity and a recording view.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/TovrinApplication.h"
#include "config/TovrinApplicationDelegate.h"
#include "guide/GuideDelegate.h"
#include "support/FakeGuideActivity.h"
#include "support/RecordingGuideView.h"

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

