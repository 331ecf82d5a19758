// Sheets the guide raises: each button's action is an id the guide maps back to its handler when
// the view reports the button; the resume question of a partly watched video.
#include <gtest/gtest.h>

#include "feedback/FeedbackCodes.h"
#include "guide/GuideDelegate.h"
#include "support/LogCapture.h"
#include "support/RecordingGuideView.h"
#include "GuideTestSupport.h"

namespace {

// Reads the action from what the view recorded, so a test reports back exactly the value the guide
// handed out. at() throws for a sheet that was not raised, and the test fails there.
Value sheetAction(const RecordingGuideView& view, std::size_t sheet, std::size_t button) {
    return view.sheetButtons.at(sheet).objectAtIndex(button).objectForKey("action");
}

TEST_F(GuideStateTest, TheReportedButtonRunsItsOwnHandlerOnce) {
    std::vector<std::string> ran;
    // The numbers are the button types, and 3 marks a cancel. A null handler gives that button a
    // nil action.
    guide.showActionSheet("test", {{"One", 1, [&] { ran.push_back("one"); }}, {"Two", 2, [&] { ran.push_back("two"); }}, {"Cancel", 3, nullptr}},
                          "Pick", "Title");
    ASSERT_EQ(view->sheetButtons.size(), 1u);
    EXPECT_EQ(host.sheets, (std::vector<std::string>{"Title: Pick"})) << "a view that asks nobody shows the application's sheet";
    const Array& buttons = view->sheetButtons[0];
    EXPECT_EQ(buttons.objectAtIndex(1).objectForKey("action").objectForKey("guide"), Value("test"));
    EXPECT_TRUE(buttons.objectAtIndex(2).objectForKey("action").isNil()) << "a cancel runs nothing";
    EXPECT_TRUE(guide.guideViewControllerSheetAction(view.get(), sheetAction(*view, 0, 1)));
    LogCapture log;
    EXPECT_FALSE(guide.guideViewControllerSheetAction(view.get(), sheetAction(*view, 0, 1)));
    EXPECT_FALSE(guide.guideViewControllerSheetAction(view.get(), sheetAction(*view, 0, 0))) << "an answered sheet is over";
    // The right guide name with a hand-written id is not enough: the action has to belong to a
    // sheet that is still open.
    EXPECT_FALSE(guide.guideViewControllerSheetAction(view.get(), Value(Dictionary::make({{"guide", "test"}, {"id", "1"}}))));
    EXPECT_NE(log.text().find("is not on show"), std::string::npos);
    EXPECT_EQ(ran, (std::vector<std::string>{"two"}));
}

// The first sheet's action is refused although nobody answered that sheet, and its counter stays
// at 0. Raising the second sheet is what ended it.
TEST_F(GuideStateTest, ANewSheetEndsTheOldOne) {
    int first = 0, second = 0;
    guide.showActionSheet("first", {{"Go", 1, [&] { ++first; }}}, "First", "First");
    guide.showActionSheet("second", {{"Go", 1, [&] { ++second; }}}, "Second", "Second");
    EXPECT_FALSE(guide.guideViewControllerSheetAction(view.get(), sheetAction(*view, 0, 0)));
    EXPECT_TRUE(guide.guideViewControllerSheetAction(view.get(), sheetAction(*view, 1, 0)));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// A refused channel change raises a sheet whose first button, Force, belongs to the guide itself,
// so the test passes no handler and still gets true.
TEST_F(GuideStateTest, TheTiVoForceButtonIsResolvedByTheGuide) {
    guide.incFeedback(Value("NO_LIVE"), FeedbackChannelFailed, activity.primary);
    ASSERT_EQ(view->sheetButtons.size(), 1u);
    EXPECT_EQ(view->calls.back(), "sheet:Channel Change Blocked");
    EXPECT_EQ(sheetAction(*view, 0, 0).objectForKey("guide"), Value("forceChannelChange"));
    EXPECT_TRUE(guide.guideViewControllerSheetAction(view.get(), sheetAction(*view, 0, 0)));
}

TEST_F(GuideStateTest, TheResumeQuestion) {
    struct Case {
        const char* name;
        // Index of the button the view answers with; nullopt stands for a view that does not ask.
        std::optional<std::size_t> answer;
        // A cancel leaves this empty: the completion is not called at all, which differs from a
        // call with false.
        std::vector<bool> completions;
    };
    const Case cases[] = {
        {"resume", 0, {true}}, {"from the beginning", 1, {false}}, {"cancel", 2, {}}, {"a view that asks nobody resumes", std::nullopt, {true}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new view for each case, so the one recorded sheet is that case's own.
        auto asking = std::make_shared<RecordingGuideView>();
        asking->sheetAnswer = c.answer;
        guide.setGuideView(asking);
        std::vector<bool> completions;
        guide.showResumePlayCommandForItem("Film", "1h 2m", [&](bool resume) { completions.push_back(resume); });
        // The completion has run by the time the call returns, as the view answers during the
        // call.
        EXPECT_EQ(completions, c.completions);
        ASSERT_EQ(asking->sheetButtons.size(), 1u);
        EXPECT_EQ(asking->calls.back(), "sheet:Play Options");
        std::vector<std::string> texts;
        for (const Value& button : asking->sheetButtons[0]) texts.push_back(button.objectForKey("message").asString().value_or("?"));
        EXPECT_EQ(texts, (std::vector<std::string>{"Resume from 1h 2m", "Play from Beginning", "Cancel"}));
        EXPECT_EQ(asking->sheetButtons[0].objectAtIndex(0).objectForKey("default"), Value(true));
    }
}

TEST_F(GuideStateTest, WithoutAViewTheApplicationShowsTheSheet) {
    guide.setGuideView(nullptr);
    bool ran = false;
    guide.showResumePlayCommandForItem("Film", "5m", [&](bool) { ran = true; });
    EXPECT_EQ(host.sheets, (std::vector<std::string>{"Play Options: Select to Resume or Play from start."}));
    // Showing the sheet runs nothing. The handler waits until its action comes back, and a null
    // view is accepted as the sender.
    EXPECT_FALSE(ran);
    EXPECT_TRUE(guide.guideViewControllerSheetAction(nullptr, host.sheetButtons[0].objectAtIndex(1).objectForKey("action")));
    EXPECT_TRUE(ran);
}

}  // namespace
