// Triggers at the size of a large home:
//   - re-arming 1,000 time triggers after a change of the configuration's "triggers" (the whole
//     reload: reading the array, checking each schedule, computing each next local fire date,
//     replacing the armed set and arming the one wall-clock timer);
//     reference: a bare loop over the same records computing the same fire dates into a map;
//   - one device report checked against 1,000 device triggers (100 devices, 10 keys each; the
//     report passes one trigger's key and fails its value, so nothing runs);
//     reference: a bare loop over the same records comparing device and feedback code.
//   "_ratio" is reference time / ours (1 would be no overhead at all).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include "activities/TriggerController.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/TemporaryHome.h"

namespace {

using Clock = std::chrono::steady_clock;
// Both record builders and the armed-count check use this number. With ten triggers to a device it
// gives 1000 / 10 = 100 devices, D-0 to D-99.
constexpr int kTriggers = 1000;

// The work sits in the initialiser of a static, so it runs at the first call only. The benchmark
// library may call a benchmark function several times while it settles the iteration count, and
// each call comes through here.
void prepareHub() {
    static const bool ready = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        return true;
    }();
    (void)ready;
}

Array timeTriggers() {
    std::vector<Value> records;
    for (int i = 0; i < kTriggers; ++i) {
        // 97 shares no factor with 86400, so the 1,000 times are all different and stay below
        // 86400: i = 890 gives 86330, and i = 891 gives 86427, which wraps to 27.
        MutableDictionary record = MutableDictionary::make({{"uuid", "T-" + std::to_string(i)},
                                                            {"type", "time"},
                                                            {"time", static_cast<std::int64_t>((i * 97) % 86400)},
                                                            {"runuuid", "A-1"}});
        // The records take three shapes in turn: no "repeats" at all (i = 0, 3, 6...), three
        // entries, and two entries given out of order. The fire-date calculation therefore meets
        // each of them about 333 times.
        if (i % 3 == 1) record.setObject(Value(Array::make({2, 4, 6})), "repeats");
        if (i % 3 == 2) record.setObject(Value(Array::make({7, 1})), "repeats");
        records.push_back(Value(record.copy()));
    }
    return Array::make(std::move(records));
}

Array deviceTriggers() {
    std::vector<Value> records;
    for (int i = 0; i < kTriggers; ++i) {
        // i / 10 picks the device and i % 10 its key, so i = 423 becomes F-423 on D-42 with param1
        // "3". The feedback benchmark relies on this layout to hit exactly one key.
        records.push_back(Value(Dictionary::make({{"uuid", "F-" + std::to_string(i)},
                                                  {"type", "device"},
                                                  {"deviceuuid", "D-" + std::to_string(i / 10)},
                                                  {"fb", 5},
                                                  {"param1", std::to_string(i % 10)},
                                                  {"param2", "on"},
                                                  {"runuuid", "A-1"}})));
    }
    return Array::make(std::move(records));
}

void installTriggers(const Array& triggers) {
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make({{"uuid", "R-1"}, {"name", "Room"}}))}),
                            {{"triggers", Value(triggers)}});
}

// Returns the mean seconds of one round. Each round fills a fresh map, so its allocations count as
// part of the reference.
double referenceRearm(const Array& triggers, Date now, int rounds) {
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        std::map<std::string, Date> armed;
        for (const Value& trigger : triggers) {
            // This is the controller's own date calculation, so the ratio shows what the reload
            // adds around it and not a difference in calendar arithmetic.
            const Date next = TriggerController::nextFireDateForSchedule(trigger.objectForKey("repeats"),
                                                                         trigger.objectForKey("time").asDouble().value_or(0), now);
            // The uuid is dereferenced unchecked, so each record passed in must have a string
            // there. The uuids must also differ, or the map would end up with fewer entries than
            // the armed set.
            armed.insert_or_assign(*trigger.objectForKey("uuid").asString(), next);
        }
        benchmark::DoNotOptimize(armed);
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

void BM_TriggerRearm1000TimeTriggers(benchmark::State& state) {
    prepareHub();
    const Array triggers = timeTriggers();
    installTriggers(triggers);
    TriggerController controller;
    double ours = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        // The benchmark keeps its own sum because the library's timing is not at hand inside the
        // function, and the ratio needs the mean of one round.
        const auto start = Clock::now();
        controller.triggersChanged();
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        ++rounds;
    }
    // If some triggers were left out, the controller would have done less work than the reference
    // and the ratio would flatter it, so the run is reported as an error.
    if (controller.armedTimeTriggers().size() != static_cast<std::size_t>(kTriggers)) state.SkipWithError("not every trigger was armed");
    const double reference = referenceRearm(triggers, Date::now(), 20);
    state.counters["reference_us"] = reference * 1e6;
    // A reference of 400 us against 500 us for a reload gives 0.8. The guard avoids dividing by
    // zero when the loop did not run.
    state.counters["_ratio"] = rounds ? reference / (ours / static_cast<double>(rounds)) : 0;
    controller.disableTriggers();
}
BENCHMARK(BM_TriggerRearm1000TimeTriggers)->Unit(benchmark::kMicrosecond);

// The uuid is looked up once, before the clock starts. For D-42 ten records pass the first
// comparison and all ten have "fb" 5, so candidates ends each round at 10; the other 990 stop at
// the device comparison.
double referenceMatch(const Array& triggers, const Value& device, int rounds) {
    const Value uuid = device.objectForKey("uuid");
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        int candidates = 0;
        for (const Value& trigger : triggers)
            if (trigger.objectForKey("deviceuuid") == uuid && trigger.objectForKey("fb").asInteger() == 5) ++candidates;
        benchmark::DoNotOptimize(candidates);
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

void BM_TriggerFeedbackAgainst1000DeviceTriggers(benchmark::State& state) {
    prepareHub();
    const Array triggers = deviceTriggers();
    installTriggers(triggers);
    TriggerController controller;
    const Value device = Value(Dictionary::make({{"uuid", "D-42"}, {"codesetuuid", "BENCH"}}));
    // Of the ten triggers of D-42 only F-423 has param1 "3", and its param2 "on" differs from the
    // reported "off". Changing either value would let a trigger run or stop the check at an
    // earlier step.
    const Value params = Value(Dictionary::make({{"param", "3"}}));
    const Value value = Value("off");
    double ours = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        controller.incomingFeedback(5, value, device, params);
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        ++rounds;
    }
    const double reference = referenceMatch(triggers, device, 2000);
    state.counters["reference_us"] = reference * 1e6;
    state.counters["_ratio"] = rounds ? reference / (ours / static_cast<double>(rounds)) : 0;
    controller.disableTriggers();
}
BENCHMARK(BM_TriggerFeedbackAgainst1000DeviceTriggers)->Unit(benchmark::kMicrosecond);

}  // namespace
