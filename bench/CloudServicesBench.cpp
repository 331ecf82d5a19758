// Home-automation cloud accounts on the bench thread.
//
// Nest event stream: data events, one a delivery, through CommandParser::parseReceived to the
// thermostat, away, alarm and camera feedback (the account's stored tree in the configuration, as
// on the hub), beside the bare JSON decoding of the same events ("reference_ratio": reference time /
// ours). Half the events move a camera's event image, half change nothing.
//
// Memory of 100 cloud accounts: 100 Nest accounts in one home, each with its command controller,
// feedback parser and stored account tree after its first event, against the same home of 100
// accounts that have heard nothing yet ("bytes_per_account" is the difference of resident memory
// per account; "reference_ratio": the bytes of one event / bytes_per_account).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "ParserBenchSupport.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "platform/JSONSerialization.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/ConfigurationFixtures.h"
#include "support/TemporaryHome.h"

namespace {


// A data event of an account with three thermostats, a smoke alarm and two cameras.
std::string nestDataEvent(int image) {
    std::string devices = R"({"path":"/","data":{"devices":{"thermostats":{)";
    for (int t = 0; t < 3; ++t) {
        if (t) devices += ",";
        devices += R"("T-)" + std::to_string(t) + R"(":{"temperature_scale":"C","name":"Room )" + std::to_string(t) +
                   R"(","hvac_mode":"heat","hvac_state":"off","structure_id":"S-1","ambient_temperature_c":20.5,"ambient_temperature_f":69,)"
                   R"("target_temperature_c":21.0,"target_temperature_f":70,"target_temperature_high_c":24.0,"target_temperature_high_f":75,)"
                   R"("target_temperature_low_c":19.0,"target_temperature_low_f":66,"fan_timer_active":false,"humidity":40,"locale":"en-GB"})";
    }
    devices += R"(},"smoke_co_alarms":{"A-1":{"smoke_alarm_state":"ok","co_alarm_state":"ok","battery_health":"ok"}},"cameras":{)";
    devices += R"("C-1":{"name":"Porch","app_url":"nestmobile://c1","last_event":{"animated_image_url":"https://img.example/)" + std::to_string(image) +
               R"(.gif"}},"C-2":{"name":"Garage","app_url":"nestmobile://c2","last_event":{"animated_image_url":"https://img.example/g.gif"}}}},)";
    devices += R"("structures":{"S-1":{"away":"home","name":"Home"}}}})";
    return "event: put\ndata: " + devices + "\n\n";
}

Dictionary nestAccount(int index) {
    return Dictionary::make({{"uuid", "BENCH-NEST-" + std::to_string(index)}, {"type", 12}, {"method", "http"}, {"address", "127.0.0.1"},
                             {"port", 9}, {"codesetuuid", kCodeSetNest}});
}

void installAccounts(int count) {
    MutableArray devices = MutableArray::make();
    for (int i = 0; i < count; ++i) devices.addObject(Value(nestAccount(i).mutableCopy()));
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", devices}})}));
}

void BM_NestEventStream(benchmark::State& state) {
    prepareBenchHome();
    installAccounts(1);
    const Dictionary device = *TovrinConfiguration::shared().deviceByUUID("BENCH-NEST-0").asDictionary();
    constexpr std::size_t kEvents = 2000;
    std::vector<Value> deliveries, payloads;
    for (std::size_t i = 0; i < kEvents; ++i) {
        const std::string event = nestDataEvent(static_cast<int>(i % 2));
        deliveries.emplace_back(bytesFromString(event));
        payloads.emplace_back(bytesFromString(event.substr(event.find("data: ") + 6)));
    }
    auto controller = CommandController::initWithDevice(device);
    CountingParserDelegate counter;
    auto parser = CommandParser::commandParserWithDelegate(&counter, {}, feedbackRoutingTable());
    parser->parseReceived(deliveries[0], *controller, Value(device), Value(), Value());  // the first event stores the tree
    const Dictionary stored = *TovrinConfiguration::shared().deviceByUUID("BENCH-NEST-0").asDictionary();
    counter.feedback = 0;

    double ours = 0, reference = 0;
    for (auto _ : state) {
        ours += secondsOf([&] {
            for (const Value& delivery : deliveries) parser->parseReceived(delivery, *controller, Value(stored), Value(), Value());
        });
        reference += secondsOf([&] {
            for (const Value& payload : payloads) benchmark::DoNotOptimize(JSONSerialization::JSONObjectWithData(*payload.asData()));
        });
    }
    parser->detach();
    const double processed = static_cast<double>(state.iterations() * kEvents);
    state.SetItemsProcessed(static_cast<std::int64_t>(processed));
    state.counters["events_per_second"] = processed / ours;
    state.counters["feedback_per_event"] = static_cast<double>(counter.feedback) / processed;
    state.counters["reference_ratio"] = reference / ours;
}
BENCHMARK(BM_NestEventStream)->Unit(benchmark::kMillisecond);

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * 4096;
}

void BM_HundredCloudAccountsMemory(benchmark::State& state) {
    prepareBenchHome();
    constexpr int kAccounts = 100;
    const Value event(bytesFromString(nestDataEvent(0)));
    double perAccount = 0;
    for (auto _ : state) {
        installAccounts(kAccounts);
        const std::size_t before = residentBytes();
        std::vector<std::shared_ptr<CommandController>> controllers;
        std::vector<std::shared_ptr<CommandParser>> parsers;
        CountingParserDelegate counter;
        for (int i = 0; i < kAccounts; ++i) {
            const Value device = TovrinConfiguration::shared().deviceByUUID("BENCH-NEST-" + std::to_string(i));
            controllers.push_back(CommandController::initWithDevice(*device.asDictionary()));
            parsers.push_back(CommandParser::commandParserWithDelegate(&counter, {}, feedbackRoutingTable()));
            parsers.back()->parseReceived(event, *controllers.back(), device, Value(), Value());
        }
        const std::size_t after = residentBytes();
        perAccount = static_cast<double>(after > before ? after - before : 0) / kAccounts;
        for (auto& parser : parsers) parser->detach();
        for (auto& controller : controllers) controller->detach();
    }
    state.counters["bytes_per_account"] = perAccount;
    // Reference: the bytes of one account's event as it arrives.
    state.counters["event_bytes"] = static_cast<double>(event.asData()->size());
    state.counters["reference_ratio"] = static_cast<double>(event.asData()->size()) / perAccount;
}
BENCHMARK(BM_HundredCloudAccountsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
