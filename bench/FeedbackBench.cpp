// The feedback dispatcher, on the bench thread:
//   - Denon receiver lines per second through parseReceived to emitted feedback (deliveries of 64
//     bytes, as a line connection hands them over), beside a plain std::getline split of the same
//     transcript; "getline_ratio" is the split's time / ours (1: as fast as only splitting);
//   - the cost of routing one reply when the activity has 1 or 500 configured devices (the
//     replying device last in the list, the worst case): the 500-device time over the 1-device
//     time is the reference ratio (the walk over the device list is all that differs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <string>

#include "activities/ActivityController.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/TemporaryHome.h"

namespace {

using Clock = std::chrono::steady_clock;

void prepare() {
    static const bool ready = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        return true;
    }();
    (void)ready;
}

class CountingDelegate : public CommandParserDelegate {
public:
    void incomingFeedback(std::int32_t, const Value&, const Value&, const Value&) override { ++feedback; }
    void updateStatus(std::int64_t, const Value&, const Value&) override {}
    bool wantsFeedbackForDevice(const Value&) override { return true; }
    std::size_t feedback = 0;
};

Dictionary receiver(int index) {
    return Dictionary::make({{"uuid", "BENCH-RECEIVER-" + std::to_string(index)}, {"brand", "Denon"}, {"type", 16},
                             {"method", "lineio"}, {"address", "127.0.0.1"}, {"port", 23}, {"codesetuuid", "BENCH-CS"}});
}

// A receiver's usual chatter: volume, mute, input, mode and zone replies.
std::string denonTranscript(std::size_t lines) {
    static const char* const kLines[] = {"MV505", "MUOFF", "SISAT/CBL", "MSDOLBY DIGITAL", "Z2ON", "Z250", "Z2MUON", "MV395", "ZMON", "MUON"};
    std::string text;
    for (std::size_t i = 0; i < lines; ++i) text += std::string(kLines[i % std::size(kLines)]) + "\r";
    return text;
}

std::vector<Bytes> deliveries(const std::string& text, std::size_t size) {
    std::vector<Bytes> out;
    for (std::size_t at = 0; at < text.size(); at += size) out.push_back(bytesFromString(text.substr(at, size)));
    return out;
}

double getlineSeconds(const std::string& text) {
    const auto start = Clock::now();
    std::istringstream in(text);
    std::string line;
    std::size_t lines = 0;
    while (std::getline(in, line, '\r')) lines += !line.empty();
    benchmark::DoNotOptimize(lines);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_DenonLinesThroughDispatcher(benchmark::State& state) {
    prepare();
    const std::size_t lineCount = 10000;
    const std::string text = denonTranscript(lineCount);
    const auto chunks = deliveries(text, 64);
    const Dictionary device = receiver(0);
    auto controller = CommandController::initWithDevice(device);
    auto ac = std::make_shared<ActivityController>();
    ac->setDevices(Array::make({device}));
    CountingDelegate delegate;
    auto parser = CommandParser::commandParserWithDelegate(&delegate, ac, feedbackRoutingTable());
    double ours = 0, reference = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const Bytes& chunk : chunks) parser->parseReceived(Value(chunk), *controller, device, Value(), Value());
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        reference += getlineSeconds(text);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lineCount));
    state.counters["feedback_per_line"] = static_cast<double>(delegate.feedback) / static_cast<double>(state.iterations() * lineCount);
    state.counters["lines_per_second"] = static_cast<double>(state.iterations() * lineCount) / ours;
    state.counters["getline_ratio"] = reference / ours;
}
BENCHMARK(BM_DenonLinesThroughDispatcher)->Unit(benchmark::kMillisecond);

void BM_RoutingOneReply(benchmark::State& state) {
    prepare();
    const int devices = static_cast<int>(state.range(0));
    MutableArray list = MutableArray::make();
    for (int i = 0; i < devices; ++i) list.addObject(receiver(i));
    const Dictionary device = receiver(devices - 1);
    auto controller = CommandController::initWithDevice(device);
    auto ac = std::make_shared<ActivityController>();
    ac->setDevices(list.copy());
    CountingDelegate delegate;
    auto parser = CommandParser::commandParserWithDelegate(&delegate, ac, feedbackRoutingTable());
    const Value reply(bytesFromString("MV505\r"));
    for (auto _ : state) benchmark::DoNotOptimize(parser->parseReceived(reply, *controller, device, Value(), Value()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoutingOneReply)->Arg(1)->Arg(500);

}  // namespace
