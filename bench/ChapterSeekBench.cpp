// The chapter that holds an elapsed time, for a title of 200 chapters: through the feedback
// parser (the progress device's chapter list read from the device status, its start times taken
// out, then the walk), the walk alone over start times already taken out, and the reference, a
// plain linear scan over a vector of 200 integers. Elapsed times cycle over the whole title.
#include <benchmark/benchmark.h>

#include "config/DeviceStatus.h"
#include "feedback/ChapterHelpers.h"
#include "feedback/CommandParser.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/FakeFeedbackActivityState.h"
#include "support/TemporaryHome.h"

namespace {

constexpr int kChapters = 200;
constexpr std::int64_t kChapterLength = 300;

Value chapterList() {
    MutableArray list = MutableArray::make();
    for (int i = 0; i < kChapters; ++i) {
        list.addObject(Value(Dictionary::make({{"Chapter " + std::to_string(i + 1), static_cast<std::int64_t>(i) * kChapterLength}})));
    }
    return Value(list.copy());
}

std::int64_t elapsedAt(std::int64_t step) { return (step * 7919) % (kChapters * kChapterLength); }

void BM_ChapterFromElapsedThroughTheParser(benchmark::State& state) {
    useTemporaryHome();
    const Dictionary progress = Dictionary::make({{"uuid", "BENCH-PROGRESS"}});
    DeviceStatus::shared().setStatusObjectForDevice(chapterList(), Value(progress), "progressChapters");
    auto activity = std::make_shared<FakeFeedbackActivityState>();
    activity->setProgressDevice(Value(progress));
    auto parser = CommandParser::commandParserWithDelegate(nullptr, activity, feedbackRoutingTable());
    std::int64_t step = 0;
    for (auto _ : state) benchmark::DoNotOptimize(parser->chapterFromElapsed(elapsedAt(step++)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChapterFromElapsedThroughTheParser);

void BM_ChapterFromElapsedWalk(benchmark::State& state) {
    const std::vector<std::int64_t> starts = chapterStartTimes(chapterList());
    std::int64_t step = 0;
    for (auto _ : state) benchmark::DoNotOptimize(chapterContainingElapsed(starts, elapsedAt(step++)));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChapterFromElapsedWalk);

void BM_ChapterFromElapsedReferenceLinearScan(benchmark::State& state) {
    std::vector<std::int64_t> starts(kChapters);
    for (int i = 0; i < kChapters; ++i) starts[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(i) * kChapterLength;
    benchmark::DoNotOptimize(starts.data());
    std::int64_t step = 0;
    for (auto _ : state) {
        const std::int64_t elapsed = elapsedAt(step++);
        std::int64_t chapter = 0;
        for (std::size_t i = 0; i < starts.size() && starts[i] <= elapsed; ++i) chapter = static_cast<std::int64_t>(i) + 1;
        benchmark::DoNotOptimize(chapter);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChapterFromElapsedReferenceLinearScan);

}  // namespace
