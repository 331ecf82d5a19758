// Cost of the format conversions on the feedback path: every volume line a receiver sends is read
// through ntohVolume (and shown through normalizeParamString); every volume press is written
// through deviceNativeFormatString. Reference: one Value dictionary lookup of a short key.
#include <string>

#include <benchmark/benchmark.h>

#include "activities/ActivityController.h"
#include "platform/Value.h"

namespace {

void BM_NtohVolumeFormat302(benchmark::State& state) {
    float native = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ActivityController::ntohVolume(native, 302));
        native = native >= 512 ? 0 : native + 1;
    }
}
BENCHMARK(BM_NtohVolumeFormat302);

void BM_DenonVolumeText(benchmark::State& state) {
    float dB = -80.5f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ActivityController::deviceNativeFormatString(dB, 50));
        dB = dB >= 16.5f ? -80.5f : dB + 0.5f;
    }
}
BENCHMARK(BM_DenonVolumeText);

void BM_ReadableFormat100(benchmark::State& state) {
    const std::optional<std::string> native = std::string("081");
    for (auto _ : state) benchmark::DoNotOptimize(ActivityController::normalizeParamString(native, 0, 100));
}
BENCHMARK(BM_ReadableFormat100);

void BM_FeedbackCommand(benchmark::State& state) {
    std::int32_t code = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ActivityController::feedbackCommand(code));
        code = code >= 3600 ? 0 : code + 7;
    }
}
BENCHMARK(BM_FeedbackCommand);

// Reference.
void BM_DictionaryLookup(benchmark::State& state) {
    const Dictionary device = Dictionary::make({{"uuid", "D-1"}, {"codesetuuid", "CS"}, {"port", 23}, {"type", 16}});
    for (auto _ : state) benchmark::DoNotOptimize(device.objectForKey("type"));
}
BENCHMARK(BM_DictionaryLookup);

}  // namespace
