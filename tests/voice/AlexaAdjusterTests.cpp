// The activity runner and the volume adjuster against a receiver on loopback.
#include <thread>

#include <gtest/gtest.h>

#include "activities/ActivityFixtures.h"
#include "codesets/TovrinCodeSet.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "voice/AlexaActivityRunner.h"
#include "voice/AlexaVolumeAdjuster.h"

namespace {

// "Watch Amp" opens the TV with its volume on an amplifier (its own line) that takes absolute
// volumes in dB from -80 to 16.5; "Watch Quiet" has one that takes only steps.
class AlexaAdjusterTest : public ActivityTest {
protected:
    void SetUp() override {
        ActivityTest::SetUp();
        // Both devices step with MVUP, but AMP-CS alone has ".VOLUME SET". That single difference
        // decides whether a percentage can be turned into a command.
        installCodeSets({codeSet("AMP-CS", Dictionary::make({{"VOLUME UP", "MVUP"}, {".VOLUME SET", "MV##"}, {".VOLUME FORMAT", "1"}}),
                                 Dictionary::make(), 16),
                         codeSet("STEP-CS", Dictionary::make({{"VOLUME UP", "MVUP"}}), Dictionary::make(), 16)});
        auto amp = [](const char* uuid, const char* codeSet, std::uint16_t port) {
            return Value(MutableDictionary::make({{"uuid", uuid}, {"name", uuid}, {"type", 16}, {"method", "lineio-crlf"},
                                                  {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(port)}, {"codesetuuid", codeSet}}));
        };
        // The two activities open the same TV and differ in vuuid, which names the device that
        // takes the volume. Each of those devices listens on its own loopback port, so lines meant
        // for one cannot be counted at the other.
        installHome({amp("D-AMP", "AMP-CS", ampLine.port()), amp("D-STEP", "STEP-CS", stepLine.port())},
                    {Value(MutableDictionary::make({{"uuid", "A-AMP"}, {"name", "Watch Amp"}, {"open", "D-TV"}, {"vuuid", "D-AMP"}})),
                     Value(MutableDictionary::make({{"uuid", "A-QUIET"}, {"name", "Watch Quiet"}, {"open", "D-TV"}, {"vuuid", "D-STEP"}}))});
    }
    static Value room() { return TovrinConfiguration::shared().roomByUUID("R-1"); }
    static Value activity(const char* uuid) { return TovrinConfiguration::shared().activityByUUID(uuid); }
    // Format 1 has to match the ".VOLUME FORMAT" of AMP-CS. The expected text comes from the
    // controller's own conversion, so these tests check which dB value was chosen and not how it
    // is encoded.
    static std::string native(double db) {
        return ActivityController::deviceNativeFormatString(ActivityController::htonVolume(static_cast<float>(db), 1), 1);
    }
    // Lines that set a volume.
    static std::size_t volumeSets(const LineDevice& line) {
        std::size_t count = 0;
        // rfind with position 0 is a prefix test. The status query and the volume step share the
        // MV prefix and are left out; another non-setting command with that prefix would need
        // excluding here too.
        for (const std::string& text : line.lines()) count += text.rfind("MV", 0) == 0 && text != "MV?" && text != "MVUP";
        return count;
    }
    LineDevice ampLine, stepLine;
};

TEST(AlexaVolumeTarget, PercentOfTheRangeCutToWholeSteps) {
    struct Case {
        std::optional<double> percent, delta;
        double current, min, max, expected;
    };
    // With a percent, current is ignored, which the unreachable -1000 shows: -80 + 50% of 80 =
    // -40. With a delta, the share of the range is added to current: -40 + 10% of 80 = -32.
    // Fractions are cut toward zero, so -35.7% of 200 is -71.4 and gives -71, where rounding down
    // would give -72.
    const std::vector<Case> cases = {
        {50, std::nullopt, -1000, -80, 0, -40},
        {0, std::nullopt, -1000, -80, 0, -80},
        {100, std::nullopt, -1000, -80, 0, 0},
        {std::nullopt, 10, -40, -80, 0, -32},
        {std::nullopt, -10, -40, -80, 0, -48},
        {std::nullopt, 50, -10, -80, 0, 0},      // kept inside the range, not +30
        {std::nullopt, -50, -70, -80, 0, -80},
        {std::nullopt, 0.3, 0, 0, 100, 0.5},     // a magnitude below 0.5 becomes 0.5
        {std::nullopt, 0.7, 0, 0, 100, 0},
        {std::nullopt, -35.7, 0, -100, 100, -71},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AlexaVolumeAdjuster::targetVolume(c.percent, c.delta, c.current, c.min, c.max), c.expected)
            << c.percent.value_or(-1) << " " << c.delta.value_or(-1) << " from " << c.current;
}

TEST_F(AlexaAdjusterTest, AnAbsoluteVolumeGoesOutWithoutWaitingForFeedback) {
    AlexaVolumeAdjuster::setVolumePercent(50, activity("A-AMP"), room());
    const std::string expected = "MV" + native(-31);  // the middle of -80 to 16.5 is -31.75, cut to a whole dB
    // The amplifier never reports its volume: an adjuster that waited for it would send nothing.
    EXPECT_TRUE(runUntil([&] { return ampLine.count(expected) == 1; }, 30.0)) << testing::PrintToString(ampLine.lines());
}

TEST_F(AlexaAdjusterTest, ARelativeChangeWithoutVolumeFeedbackSendsNothing) {
    AlexaVolumeAdjuster::adjustVolumeByPercent(10, activity("A-AMP"), room());
    // Waiting past the timeout also catches an adjuster that gives up on feedback and then sends a
    // volume worked out from an unknown level.
    runFor(AlexaVolumeAdjuster::feedbackTimeout + 0.5);
    EXPECT_EQ(volumeSets(ampLine), 0u) << testing::PrintToString(ampLine.lines());
}

TEST_F(AlexaAdjusterTest, AVolumeDeviceWithoutAbsoluteVolumeGetsNothing) {
    AlexaVolumeAdjuster::setVolumePercent(50, activity("A-QUIET"), room());
    runFor(0.3);
    EXPECT_EQ(volumeSets(stepLine), 0u) << testing::PrintToString(stepLine.lines());
}

TEST_F(AlexaAdjusterTest, RunnerStartsOnTheMainThreadAndARunnerDroppedBeforeItsStartIsNotStarted) {
    auto runner = AlexaActivityRunner::activityRunnerForActivity(installedActivity(), room());
    std::optional<bool> started;
    runner->asyncStartWithCompletionBlock([&](bool ok) { started = ok; });
    EXPECT_EQ(started, std::optional<bool>(true));  // on the main thread: before the call returns
    ASSERT_TRUE(runner->activityController());
    // Taken while the runner still has its controller, and compared right after shutdown without
    // running the main loop, so the delayed removal cannot happen in between.
    const std::size_t before = ActivityControllerManager::shared().activityControllers().size();
    runner->shutdown();
    EXPECT_FALSE(runner->activityController());
    EXPECT_EQ(ActivityControllerManager::shared().activityControllers().size(), before);  // removed 5 s later

    std::optional<bool> dropped;
    // The start is queued for the main thread, which is blocked in join. The runner is a local of
    // this thread and is gone before the main loop runs again, so the queued start finds no runner
    // and reports false.
    std::thread([&] {
        auto other = AlexaActivityRunner::activityRunnerForActivity(installedActivity(), room());
        other->asyncStartWithCompletionBlock([&](bool ok) { dropped = ok; });
    }).join();
    runUntil([&] { return dropped.has_value(); }, 1.0);
    EXPECT_EQ(dropped, std::optional<bool>(false));
}

}  // namespace
