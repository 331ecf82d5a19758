// What an activity controller does with feedback: its state, the values front ends and handsets
// get, main-device-only codes, the feedback cache, events 6 and 15, and feedback that arrives on
// another thread.
#include <thread>

#include <gtest/gtest.h>

#include "ActivityFixtures.h"
#include "config/DeviceStatus.h"
#include "config/TovrinAppClass.h"
#include "config/TovrinApplication.h"
#include "support/LogCapture.h"

namespace {

// Each test feeds one controller, built for activity A-1, and looks at what frontEnd recorded,
// which events went out and what the shared manager cached. D-TV is the device the activity opens
// and D-AVR the one named for volume, so sending a code from tv or avr shows which sender the
// controller listens to.
class FeedbackTest : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        controller = ActivityController::initWithRoom(Value(), installedActivity(), Value(), false);
        controller->recalculateDevicesList();
        controller->setUivc(&frontEnd);
        tv = installedDevice("D-TV");
        avr = installedDevice("D-AVR");
    }
    void TearDown() override {
        // frontEnd is declared after controller and is therefore destroyed before it, so the
        // controller must give up the pointer while the object still exists.
        controller->setUivc(nullptr);
        controller->detach();
        ActivityTest::TearDown();
    }
    std::size_t cacheCount() const {
        const auto cache = ActivityControllerManager::shared().cachedFeedbacks();
        return cache ? cache->count() : 0;
    }
    // Dereferences the cache with no null check, whereas cacheCount() turns a missing cache into
    // 0. Check the count first.
    Value cached(std::size_t index) const { return ActivityControllerManager::shared().cachedFeedbacks()->objectAtIndex(index); }

    std::shared_ptr<ActivityController> controller;
    RecordingFrontEnd frontEnd;
    Value tv, avr;
};

TEST_F(FeedbackTest, PowerOffAsTextTurnsTheReceiverOffAndHandsetsGetANumber) {
    ASSERT_EQ(controller->receiverDevice().objectForKey("uuid").asString(), "D-AVR");
    // Input and mute start with values other than the expected ones, so the empty string and -1
    // below must come from the power feedback.
    controller->setReceiverInputString(std::string("TUNER"));
    controller->setReceiverMuted(1);
    controller->incomingFeedback(5, Value("0"), avr, Value());
    EXPECT_EQ(controller->receiverOnStatus(), 0);
    EXPECT_EQ(controller->receiverMuted(), -1);
    EXPECT_EQ(controller->receiverInputString(), std::string());
    EXPECT_EQ(controller->receiverModeString(), std::string());
    ASSERT_EQ(frontEnd.feedback.size(), 1u);
    EXPECT_EQ(frontEnd.feedback[0], "5:0");  // the text "0"
    const auto sent = events(6);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params.objectForKey("value"), Value(0));
    // The feedback brought the text "0"; an integer here shows that the value was converted for
    // the event, while the front end got the text.
    EXPECT_TRUE(sent[0].params.objectForKey("value").asInteger().has_value());
    EXPECT_EQ(sent[0].params.objectForKey("device_uuid").asString(), "D-AVR");
    EXPECT_EQ(sent[0].params.objectForKey("activity_uuid").asString(), "A-1");
    EXPECT_TRUE(sent[0].params.objectForKey("params").isNull());
    ASSERT_EQ(cacheCount(), 1u);
    EXPECT_TRUE(cached(0).objectForKey("value").asInteger().has_value());

    // Power from another device, or another zone, leaves the receiver alone.
    controller->incomingFeedback(5, Value(1), tv, Value());
    // Sent by the receiver itself, but for zone 2. Both calls say power on, so a status still at 0
    // shows that neither was applied.
    controller->incomingFeedback(5, Value(1), avr, Value(Dictionary::make({{"zone", 2}})));
    EXPECT_EQ(controller->receiverOnStatus(), 0);
}

// A number is taken as it is, but the text "1" counts as not muted: the front end gets 3:0 and 0
// is stored. The event still holds the value as it arrived, so front end and handset can see
// different values.
TEST_F(FeedbackTest, MuteAsANumberAndAsATextAreReadDifferently) {
    struct Case {
        Value value;
        std::string frontEnd;
        std::int64_t stored;
    };
    const Case cases[] = {{Value(1), "3:1", 1}, {Value("1"), "3:0", 0}, {Value(0), "3:0", 0}};
    for (const Case& test : cases) {
        frontEnd.feedback.clear();
        // Starts from -1, which is no expected result, so a stored 0 cannot be left over from the
        // case before.
        controller->setReceiverMuted(-1);
        controller->incomingFeedback(3, test.value, avr, Value());
        ASSERT_EQ(frontEnd.feedback.size(), 1u) << test.value.description();
        EXPECT_EQ(frontEnd.feedback[0], test.frontEnd) << test.value.description();
        EXPECT_EQ(controller->receiverMuted(), test.stored) << test.value.description();
        EXPECT_EQ(events(6).back().params.objectForKey("value"), test.value);
    }
}

TEST_F(FeedbackTest, MainDeviceOnlyCodesFromAnotherDeviceLeaveNoTrace) {
    for (const std::int32_t code : {13, 38, 40, 41, 42, 51})
        controller->incomingFeedback(code, Value(30), avr, Value());
    EXPECT_TRUE(frontEnd.feedback.empty());
    EXPECT_TRUE(events(6).empty());
    EXPECT_EQ(cacheCount(), 0u);
    EXPECT_EQ(controller->mediaPlayState(), 0);

    // The counterpart: code 51 passes when the TV sends it, so it was the sender and not the code
    // that caused the silence above.
    controller->incomingFeedback(51, Value(2), tv, Value());
    EXPECT_EQ(controller->mediaPlayState(), 2);
    EXPECT_EQ(events(6).size(), 1u);
}

TEST_F(FeedbackTest, AnInvalidTunerListIsLoggedKeptAsItWasAndStillSent) {
    LogCapture log;
    const Value good(Array::make({Value(Dictionary::make({{"show", "News"}}))}));
    controller->incomingFeedback(3112, good, tv, Value());
    EXPECT_EQ(controller->tunerArray(), good);

    // One text entry among the dictionaries makes the whole list invalid. The good list stays
    // stored, yet an event still goes out, the second by now.
    controller->incomingFeedback(3112, Value(Array::make({Value(Dictionary::make()), Value("text")})), tv, Value());
    EXPECT_TRUE(log.logged("incomingFeedback: invalid tuner status value: (\n    {\n    },\n    text\n)") ||
                log.text().find("incomingFeedback: invalid tuner status value:") != std::string::npos);
    EXPECT_EQ(controller->tunerArray(), good);
    EXPECT_EQ(events(6).size(), 2u);
    ASSERT_EQ(cacheCount(), 1u);  // replaced in place, holding the unchanged list
    EXPECT_EQ(cached(0).objectForKey("value"), good);

    // This list is valid but comes from the receiver, so it is dropped before an event is made.
    controller->incomingFeedback(3112, good, avr, Value());
    EXPECT_TRUE(log.logged("incomingFeedback: dropping non-primary tuner update"));
    EXPECT_EQ(events(6).size(), 2u);
}

TEST_F(FeedbackTest, TheCacheKeepsOneRecordPerCodeAndDevice) {
    controller->incomingFeedback(4, Value(-40), avr, Value());
    controller->incomingFeedback(4, Value(-35), avr, Value());
    ASSERT_EQ(cacheCount(), 1u);
    EXPECT_EQ(cached(0).objectForKey("value"), Value(-35));
    controller->incomingFeedback(4, Value(10), tv, Value());
    EXPECT_EQ(cacheCount(), 2u);
    controller->incomingFeedback(25, Value("DVD"), avr, Value());  // input is not a cached code
    EXPECT_EQ(cacheCount(), 2u);
    // A record names only what the feedback had: no params, no "param" key.
    EXPECT_EQ(cached(0), Value(Dictionary::make({{"fbT", static_cast<std::uint64_t>(4)}, {"device", "D-AVR"}, {"value", -35}})));
    // Params are not part of the cache key. The zone 2 feedback replaces the plain record at index
    // 0, which gains a "param" entry, and the count stays at 2.
    const Value zone(Dictionary::make({{"zone", 2}}));
    controller->incomingFeedback(4, Value(-20), avr, zone);
    ASSERT_EQ(cacheCount(), 2u);
    EXPECT_EQ(cached(0), Value(Dictionary::make({{"fbT", static_cast<std::uint64_t>(4)}, {"device", "D-AVR"}, {"value", -20}, {"param", zone}})));
}

TEST_F(FeedbackTest, ChaptersElapsedAndTotalLiveInTheStatusOfTheProgressDevice) {
    ASSERT_EQ(controller->progressDevice().objectForKey("uuid").asString(), "D-TV");
    // Each entry maps a title to its start in seconds: 0, 60 and 120. At 125 seconds the third
    // start has passed, so the chapter is 3, counted from 1.
    const Value chapters(Array::make({Value(Dictionary::make({{"One", 0}})), Value(Dictionary::make({{"Two", 60}})),
                                      Value(Dictionary::make({{"Three", 120}}))}));
    controller->incomingFeedback(39, chapters, tv, Value());
    controller->incomingFeedback(13, Value(125), tv, Value());
    EXPECT_EQ(controller->elapsedSeconds(), 125);
    EXPECT_EQ(controller->progressChapter(), 3);

    // 130 is accepted while no total is known. When the total of 100 arrives, the elapsed time
    // reads 100 as well; the negative time after that is ignored.
    controller->incomingFeedback(13, Value(130), tv, Value());
    controller->incomingFeedback(38, Value(100), tv, Value());
    EXPECT_EQ(controller->totalSeconds(), 100);
    EXPECT_EQ(controller->elapsedSeconds(), 100);
    controller->incomingFeedback(13, Value(-5), tv, Value());
    EXPECT_EQ(controller->elapsedSeconds(), 100);

    // An entry without a title makes the list invalid. Unlike the tuner list, which keeps its last
    // good content, the chapters are then cleared and the chapter goes back to 0.
    controller->incomingFeedback(39, Value(Array::make({Value(Dictionary::make())})), tv, Value());
    EXPECT_TRUE(controller->progressChapters().isNil());
    EXPECT_EQ(controller->progressChapter(), 0);
}

TEST_F(FeedbackTest, DisplayedValuesFollowFeedbackExceptForCodesZeroAnd32054) {
    // The record lists the same three codes under types and displays, so codes 0 and 32054 are not
    // skipped for want of an entry.
    controller->feedbacks().addObject(Value(MutableDictionary::make(
        {{"device", avr},
         {"types", Value(MutableArray::make({Value(MutableDictionary::make({{"fbt", 4}, {"freq", 3.0}})),
                                             Value(MutableDictionary::make({{"fbt", 0}, {"freq", 3.0}})),
                                             Value(MutableDictionary::make({{"fbt", 32054}, {"freq", 3.0}}))}))},
         {"displays", Value(Array::make({Value(Dictionary::make({{"fbt", 4}})), Value(Dictionary::make({{"fbt", 0}})),
                                         Value(Dictionary::make({{"fbt", 32054}}))}))}})));
    const std::size_t last = controller->feedbacks().count() - 1;
    controller->incomingFeedback(4, Value(-20), avr, Value());
    EXPECT_EQ(controller->feedbacks().objectAtIndex(last).objectForKey("value").asString(), "-20");
    ASSERT_EQ(frontEnd.displayed.size(), 1u);
    for (const std::int32_t code : {0, 32054}) controller->incomingFeedback(code, Value(7), avr, Value());
    EXPECT_EQ(controller->feedbacks().objectAtIndex(last).objectForKey("value").asString(), "-20");
    EXPECT_EQ(frontEnd.displayed.size(), 1u);
}

TEST_F(FeedbackTest, TheWidgetBuildTellsTheFrontEndButSendsAndCachesNothing) {
    // The app class belongs to the shared application and the base TearDown does not set it back,
    // so the test restores it before its checks.
    TovrinApplication::shared().setAppClass(TovrinAppClass::widget);
    controller->incomingFeedback(4, Value(-20), avr, Value());
    TovrinApplication::shared().setAppClass(TovrinAppClass::hubAgent);
    EXPECT_EQ(frontEnd.feedback.size(), 1u);
    EXPECT_TRUE(events(6).empty());
    EXPECT_EQ(cacheCount(), 0u);
}

TEST_F(FeedbackTest, OutsideTheHubRoleNothingIsSentButTheCacheIsKept) {
    // Without the hub role the event is left out but the cache is still written; the widget build
    // skips both.
    TovrinApplication::shared().setTovrinAgent(false);
    controller->incomingFeedback(4, Value(-20), avr, Value());
    TovrinApplication::shared().setTovrinAgent(true);
    EXPECT_TRUE(events(6).empty());
    EXPECT_EQ(cacheCount(), 1u);
}

TEST_F(FeedbackTest, AHubRelayControllerAnswersTheRequestingHubWithSyncEvent15) {
    // Made from a device rather than an activity, this controller sends its feedback as sync event
    // 15 instead of event 6, with no activity_uuid key.
    const auto relay = ActivityControllerManager::shared().addHeadlessManagedActivityControllerForHubRelayWithDevice(avr);
    ASSERT_TRUE(relay);
    relay->incomingFeedback(4, Value(-30), avr, Value(Dictionary::make({{"command", ".VOLUME STATUS"}})));
    EXPECT_TRUE(events(6).empty());
    const auto sent = syncEvents(15);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params.objectForKey("type"), Value(4));
    EXPECT_EQ(sent[0].params.objectForKey("device_uuid").asString(), "D-AVR");
    EXPECT_FALSE(sent[0].params.containsKey("activity_uuid"));
}

TEST_F(FeedbackTest, FeedbackForADeviceThatLeftTheConfigurationChangesNothing) {
    LogCapture log;
    // Copies the receiver's record and changes just the uuid, so the drop must be due to the
    // unknown uuid. The installed record stays as it is.
    MutableDictionary gone = avr.asDictionary()->mutableCopy();
    gone.setObject(Value("D-GONE"), "uuid");
    controller->incomingFeedback(4, Value(-10), Value(gone), Value());
    controller->incomingFeedback(13, Value(10), Value(gone), Value());
    EXPECT_TRUE(frontEnd.feedback.empty());
    EXPECT_TRUE(events(6).empty());
    EXPECT_EQ(cacheCount(), 0u);
    EXPECT_TRUE(DeviceStatus::shared().statusObjectForDeviceWithUUID("D-GONE", "elapsedSeconds").isNil());
    EXPECT_TRUE(log.logged("incomingFeedback: dropping feedback 4 for a device no longer configured: D-GONE"));
}

TEST_F(FeedbackTest, FeedbackFromAnotherThreadIsAppliedOnTheControllersLoopInOrder) {
    const Value tuners(Array::make({Value(Dictionary::make({{"show", "Film"}}))}));
    // The lambda refers to locals of the test, which works because the thread is joined while they
    // exist. The list goes in by its setter first; the 3112 feedback then has a null value and
    // relies on the list being stored already.
    std::thread parserThread([&] {
        controller->setTunerArray(tuners);
        controller->incomingFeedback(3112, Value(), tv, Value());
        controller->incomingFeedback(51, Value(1), tv, Value());
        controller->incomingFeedback(4, Value(-25), avr, Value());
    });
    // The calls have returned by now, but this thread has not run its loop yet, so the checks that
    // nothing changed do not depend on timing.
    parserThread.join();
    // Nothing was written from the other thread.
    EXPECT_EQ(controller->mediaPlayState(), 0);
    EXPECT_TRUE(frontEnd.feedback.empty());
    EXPECT_TRUE(controller->tunerArray().isNil());

    // Waits for the work, not for a time: a busy machine may run one handed-over call per 10 ms.
    ASSERT_TRUE(runUntil([&] { return frontEnd.feedback.size() >= 3; }, 5.0));
    EXPECT_EQ(controller->mediaPlayState(), 1);
    EXPECT_EQ(controller->tunerArray(), tuners);
    ASSERT_EQ(frontEnd.feedback.size(), 3u);
    // rfind() with start position 0 matches only at the beginning, which makes this a prefix test.
    // The tuner feedback was sent first and must arrive first.
    EXPECT_EQ(frontEnd.feedback[0].rfind("3112:", 0), 0u);
    ASSERT_GE(cacheCount(), 1u);
    EXPECT_EQ(cached(0).objectForKey("value"), tuners);  // the list was in place before its feedback
}

}  // namespace
