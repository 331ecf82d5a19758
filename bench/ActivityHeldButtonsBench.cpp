// A held button repeating for 10 s of device time, run 10 times faster through the bench thread's
// run loop (time scale 0.1), its commands going to a UDP device on 127.0.0.1:
//   - repeat mode -2 (each tick sends once and schedules the next, shorter interval) and mode -1
//     (one repeating timer at the command interval);
//   - per tick, the drift of the tick against the interval the schedule asked for (mean, p99 and
//     max in microseconds of real time) and the drift accumulated over the whole hold (ms);
//   - the floor: bare timers on the same loop following the same schedule with nothing in their
//     callback; "_ratio" is floor mean drift / ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "activities/ActivityController.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "support/ConfigurationFixtures.h"
#include "support/TemporaryHome.h"
#include "support/TLSFixtures.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kScale = 0.1;
constexpr double kHoldSeconds = 10.0;  // of device time


void prepare(std::uint16_t port) {
    static const bool ready = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        const Dictionary codeSet = Dictionary::make({{"uuid", "BENCH-BOX"}, {"brand", "Bench"}, {"cat", "Box"}, {"type", 23}, {"method", "ip"},
                                                     {"codes", Value(Dictionary::make({{"CURSOR UP", "CU"}}))}});
        TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(codeSet)})));
        TovrinApplication::shared().setTovrinAgent(true);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        return true;
    }();
    (void)ready;
    const MutableDictionary device = MutableDictionary::make({{"uuid", "D-BOX"}, {"name", "Box"}, {"brand", "Bench"}, {"cat", "Box"},
                                                              {"type", 23}, {"method", "udp"}, {"address", "127.0.0.1"},
                                                              {"port", static_cast<std::int64_t>(port)}, {"codesetuuid", "BENCH-BOX"}});
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make(
        {{"uuid", "R-1"}, {"name", "Room"}, {"devices", Value(MutableArray::make({Value(device)}))},
         {"sources", Value(MutableArray::make({Value(MutableDictionary::make({{"uuid", "A-1"}, {"name", "A"}, {"open", "D-BOX"}}))}))}}))}));
}

struct Drift {
    std::vector<double> perTick;  // microseconds, real time
    double accumulatedMs = 0;     // end of the hold against the sum of the intended intervals
};

void addCounters(benchmark::State& state, const Drift& ours, const Drift& floor) {
    auto stats = [](std::vector<double> values, double* mean, double* p99, double* max) {
        std::sort(values.begin(), values.end());
        double sum = 0;
        for (double value : values) sum += value;
        *mean = values.empty() ? 0 : sum / static_cast<double>(values.size());
        *p99 = values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<std::size_t>(0.99 * static_cast<double>(values.size())))];
        *max = values.empty() ? 0 : values.back();
    };
    double mean, p99, max, floorMean, floorP99, floorMax;
    stats(ours.perTick, &mean, &p99, &max);
    stats(floor.perTick, &floorMean, &floorP99, &floorMax);
    state.counters["ticks"] = static_cast<double>(ours.perTick.size());
    state.counters["drift_mean_us"] = mean;
    state.counters["drift_p99_us"] = p99;
    state.counters["drift_max_us"] = max;
    state.counters["drift_accumulated_ms"] = ours.accumulatedMs;
    state.counters["floor_drift_mean_us"] = floorMean;
    state.counters["floor_drift_accumulated_ms"] = floor.accumulatedMs;
    state.counters["drift_mean_ratio"] = mean > 0 ? floorMean / mean : 0;
}

// Holds the button for kHoldSeconds of device time; each tick is seen as the moment the controller
// has sent again (mode -2: a new timer; mode -1: a new command index).
Drift holdButton(ActivityController& controller, std::int64_t repeat) {
    Drift drift;
    const Value device = TovrinConfiguration::shared().deviceByUUID("D-BOX");
    controller.setTrackingDevice(device);
    // The walk has sent the first press before the timer starts: the connection is open.
    TovrinApplication::shared().controllerForDevice(device)->sendCommand("CURSOR UP", *device.asDictionary(), std::nullopt);
    RunLoop::current()->runForInterval(0.01);
    const double first = controller.nextRepeatInterval(0, 0, repeat);
    const auto start = Clock::now();
    controller.buttonStart(Value(Dictionary::make({{"command", "CURSOR UP"}, {"repeat", repeat}})), first);
    std::shared_ptr<Timer> timer = controller.buttonTimer();
    std::optional<std::uint64_t> sent = controller.trackingCmd();
    double intended = first, scheduled = 0;
    auto last = start;
    RunLoop::current()->runUntil(
        [&] {
            const bool ticked = repeat == -2 ? controller.buttonTimer() != timer : controller.trackingCmd() != sent;
            if (!ticked) return false;
            const auto now = Clock::now();
            drift.perTick.push_back(std::chrono::duration<double, std::micro>(now - last).count() - intended * kScale * 1e6);
            scheduled += intended;
            last = now;
            timer = controller.buttonTimer();
            sent = controller.trackingCmd();
            intended = controller.buttonTimerInterval();
            return scheduled >= kHoldSeconds;
        },
        kHoldSeconds * kScale * 3);
    controller.actionButtonEnd(Value());
    drift.accumulatedMs = std::chrono::duration<double, std::milli>(last - start).count() - scheduled * kScale * 1e3;
    return drift;
}

// The same schedule with bare timers whose callbacks do nothing but note the time.
Drift bareSchedule(ActivityController& controller, std::int64_t repeat) {
    Drift drift;
    const double first = controller.nextRepeatInterval(0, 0, repeat);
    double intended = first, scheduled = 0;
    const auto start = Clock::now();
    auto last = start;
    std::shared_ptr<Timer> timer;
    std::function<void(Timer&)> tick = [&](Timer& fired) {
        const auto now = Clock::now();
        drift.perTick.push_back(std::chrono::duration<double, std::micro>(now - last).count() - intended * kScale * 1e6);
        scheduled += intended;
        last = now;
        if (repeat == -2) {
            intended = controller.nextRepeatInterval(intended, 0, -2);
            fired.invalidate();
            timer = Timer::scheduledTimer(*RunLoop::current(), intended * kScale, true, tick);
        }
    };
    timer = Timer::scheduledTimer(*RunLoop::current(), first * kScale, true, tick);
    RunLoop::current()->runUntil([&] { return scheduled >= kHoldSeconds; }, kHoldSeconds * kScale * 3);
    timer->invalidate();
    drift.accumulatedMs = std::chrono::duration<double, std::milli>(last - start).count() - scheduled * kScale * 1e3;
    return drift;
}

void runHold(benchmark::State& state, std::int64_t repeat) {
    LoopbackUDPSink sink;
    prepare(sink.port());
    auto controller = ActivityController::initWithRoom(Value(), TovrinConfiguration::shared().activityByUUID("A-1"), Value(), true);
    controller->stopFeedbackLoop();
    controller->setButtonTimeScale(kScale);
    Drift ours, floor;
    for (auto _ : state) {
        const Drift one = holdButton(*controller, repeat);
        ours.perTick.insert(ours.perTick.end(), one.perTick.begin(), one.perTick.end());
        ours.accumulatedMs += one.accumulatedMs;
        state.PauseTiming();
        const Drift bare = bareSchedule(*controller, repeat);
        floor.perTick.insert(floor.perTick.end(), bare.perTick.begin(), bare.perTick.end());
        floor.accumulatedMs += bare.accumulatedMs;
        state.ResumeTiming();
    }
    ours.accumulatedMs /= static_cast<double>(state.iterations());
    floor.accumulatedMs /= static_cast<double>(state.iterations());
    addCounters(state, ours, floor);
    controller->detach();
    TovrinApplication::shared().closeAllControllers();
    RunLoop::current()->runForInterval(0.02);
}

void BM_HeldButtonFasterRepeat(benchmark::State& state) { runHold(state, -2); }
void BM_HeldButtonRefreshedRepeat(benchmark::State& state) { runHold(state, -1); }

}  // namespace

BENCHMARK(BM_HeldButtonFasterRepeat)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeldButtonRefreshedRepeat)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
