// The texts a device reply's events go out in, built as the push builds them: each event body's
// keyed archive in Base64 (archivedString), then the JSON writer on a press's answer. Beside each,
// in the same run, a floor that only copies the finished texts (one allocation and the bytes per
// event): "over_floor" is ours divided by the floor, which leaves the machine's speed out.
//
//   BM_ReplyEventArchives  the three events of a volume report (the command response, the
//                          feedback of the zone, a status), archived in turn on one thread
//   BM_AnswerJSON          a press's answer and a status body through dataWithJSONObject
//
// For instruction counts: valgrind --tool=callgrind build/bench/tovrin-bench
//   --benchmark_filter=BM_ReplyEventArchives (the floor's rounds are apart in the profile).
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/CollectionHelpers.h"
#include "platform/JSONSerialization.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<Dictionary> replyEvents() {
    return {
        Dictionary::make({{"data", "TVYzNQ0="},
                          {"device_uuid", "7F1C2D3E-AAAA-4BBB-8CCC-0123456789AB"},
                          {"command_name", "VOLUME UP"},
                          {"params", Dictionary::make({{"zone", 1}})}}),
        Dictionary::make({{"type", Value(std::uint64_t(3))},
                          {"value", "-35.5"},
                          {"device_uuid", "7F1C2D3E-AAAA-4BBB-8CCC-0123456789AB"},
                          {"params", Dictionary::make({{"zone", 1}})},
                          {"activity_uuid", "0A1B2C3D-EEEE-4FFF-8000-0123456789AB"}}),
        Dictionary::make({{"type", 2}, {"value", Value::null()}, {"activity_uuid", "0A1B2C3D-EEEE-4FFF-8000-0123456789AB"}, {"on", true}}),
    };
}

std::vector<Dictionary> answerBodies() {
    return {
        Dictionary::make({{"data", Dictionary::make({{"session", "5B0C1D2E-1111-4222-8333-0123456789AB"}})},
                          {"status", "ok"},
                          {"results", Array::make({Dictionary::make({{"command", "VOLUME UP"}, {"device", "D-AVR"}, {"ok", true}})})}}),
        Dictionary::make({{"activity", "Fernsehen \u00fcber K\u00fcche"}, {"volume", -35.5}, {"muted", false}, {"inputs", Array::make({"HDMI 1", "HDMI 2/ARC"})}}),
    };
}

// Ours and the floor in alternate rounds of `batch` bodies each, so that both see the same machine.
template <class Ours, class Floor>
void race(benchmark::State& state, std::size_t bodies, Ours ours, Floor floor) {
    constexpr int kBatch = 200;
    double oursSeconds = 0, floorSeconds = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kBatch; ++i) ours();
        oursSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        for (int i = 0; i < kBatch; ++i) floor();
        floorSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double perBody = static_cast<double>(state.iterations()) * kBatch * static_cast<double>(bodies);
    state.counters["ours_ns_per_body"] = oursSeconds * 1e9 / perBody;
    state.counters["floor_ns_per_body"] = floorSeconds * 1e9 / perBody;
    state.counters["over_floor"] = oursSeconds / std::max(floorSeconds, 1e-12);
}

void BM_ReplyEventArchives(benchmark::State& state) {
    const std::vector<Dictionary> events = replyEvents();
    std::vector<std::string> texts;
    for (const Dictionary& event : events) texts.push_back(archivedString(event).value_or(""));
    race(
        state, events.size(),
        [&] {
            for (const Dictionary& event : events) benchmark::DoNotOptimize(archivedString(event));
        },
        [&] {
            for (const std::string& text : texts) benchmark::DoNotOptimize(std::string(text));
        });
}
BENCHMARK(BM_ReplyEventArchives)->Unit(benchmark::kMicrosecond);

void BM_AnswerJSON(benchmark::State& state) {
    const std::vector<Dictionary> bodies = answerBodies();
    std::vector<Bytes> texts;
    for (const Dictionary& body : bodies) texts.push_back(JSONSerialization::dataWithJSONObject(body).value_or(Bytes()));
    race(
        state, bodies.size(),
        [&] {
            for (const Dictionary& body : bodies) benchmark::DoNotOptimize(JSONSerialization::dataWithJSONObject(body));
        },
        [&] {
            for (const Bytes& text : texts) benchmark::DoNotOptimize(Bytes(text));
        });
}
BENCHMARK(BM_AnswerJSON)->Unit(benchmark::kMicrosecond);

}  // namespace
