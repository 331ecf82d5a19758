// JSON device families on the bench thread: the set-top box's tuned-program and recording replies
// and the WebSocket TV's messages, one reply a delivery through CommandParser::parseReceived, each
// beside the bare JSON decoding of the same bytes ("reference_ratio": reference time / ours).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "ParserBenchSupport.h"
#include "activities/ActivityController.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "platform/JSONSerialization.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/TemporaryHome.h"

namespace {

// One body with the command it is delivered under; a null command becomes an empty Value when the
// deliveries are built.
struct Reply {
    std::string body;
    const char* command;  // nullptr: none
};

// The same device record goes to the controller, the activity and each parseReceived call, so the
// replies are read as that device's.
struct JSONFamily {
    const char* label;
    Dictionary device;
    std::vector<Reply> replies;
};

// Builds `count` updates whose ids wrap at 40 and whose start times are a minute apart. With 60,
// entries 40 to 59 repeat the ids 0 to 19, every third entry from 0 is viewed, and every seventh
// from 0 has action 2 (nine of them).
std::string recordingUpdates(int count) {
    std::string body = R"({"updates":[)";
    for (int i = 0; i < count; ++i) {
        if (i) body += ",";
        body += R"({"uniqueId":")" + std::to_string(i % 40) + R"(","title":"Recording )" + std::to_string(i) + R"(","startTime":)" +
                std::to_string(1700000000 + i * 60) + R"(,"isViewed":)" + (i % 3 ? "false" : "true") + R"(,"action":)" + (i % 7 ? "1" : "2") +
                "}";
    }
    return body + "]}";
}

// Index 0 gives the set-top box and any other index the TV, so a further family needs its own
// branch as well as a wider range at the registration.
JSONFamily jsonFamily(int index) {
    if (index == 0) {
        return {"set_top_box_json",
                Dictionary::make({{"uuid", "BENCH-STB-1"}, {"type", 18}, {"method", "http"}, {"address", "127.0.0.1"}, {"port", 9},
                                  {"codesetuuid", kCodeSetDirecTV}}),
                {{R"({"callsign":"HBOHD","major":501,"minor":65535,"title":"The Film","episodeTitle":"Part One","rating":"TV-MA",)"
                  R"("startTime":1700000000,"duration":3600,"offset":1200,"programId":"4405732","status":{"code":200}})",
                  ".CHANNEL STATUS"},
                 {recordingUpdates(60), ".PLAYLIST STATUS"}}};
    }
    // Four of these five messages carry no command, so the parser has only the message itself and
    // the device to go by; the list of launch points is the one with a command.
    return {"websocket_tv_json",
            Dictionary::make({{"uuid", "BENCH-WSTV-1"}, {"type", 23}, {"method", "websocket"}, {"address", "127.0.0.1"}, {"port", 9},
                              {"codesetuuid", kCodeSetLGWebOS}}),
            {{R"({"type":"response","id":"v","payload":{"returnValue":true,"volume":14,"scenario":"mastervolume_tv_speaker"}})", nullptr},
             {R"({"type":"response","id":"s","payload":{"socketPath":"ws://127.0.0.1:3000/resources/4f2a/netinput.pointer.sock"}})", nullptr},
             {R"({"type":"response","id":"a","payload":{"launchPoints":[{"id":"netflix","title":"Netflix","icon":"http://tv/n.png"},)"
              R"({"id":"youtube","title":"YouTube","icon":"http://tv/y.png"},{"id":"hdmi1","title":"HDMI 1"}]}})",
              ".CHANNELS STATUS"},
             {R"({"type":"response","id":"f","payload":{"returnValue":true,"appId":"netflix"}})", nullptr},
             {R"({"type":"response","id":"m","payload":{"muted":false}})", nullptr}}};
}

void BM_JSONDeviceFamily(benchmark::State& state) {
    // The library may call this function several times, for each argument and while it settles the
    // iteration count, so the process-wide set-up sits in a static that runs once.
    static const bool prepared = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        return true;
    }();
    (void)prepared;
    const JSONFamily f = jsonFamily(static_cast<int>(state.range(0)));
    state.SetLabel(f.label);

    constexpr std::size_t kReplies = 3000;
    std::vector<Value> deliveries, commands;
    // The bytes and commands are built before timing, so neither side pays for string conversion.
    // The replies take turns: with 3000 deliveries, each of the box's two comes 1500 times and
    // each of the TV's five 600 times.
    for (std::size_t i = 0; i < kReplies; ++i) {
        const Reply& reply = f.replies[i % f.replies.size()];
        deliveries.emplace_back(bytesFromString(reply.body));
        commands.push_back(reply.command ? Value(reply.command) : Value());
    }
    // One controller, activity and parser serve all iterations, so what they keep carries over
    // from one pass to the next.
    auto controller = CommandController::initWithDevice(f.device);
    auto activity = std::make_shared<ActivityController>();
    activity->setDevice(Value(f.device));
    activity->setDevices(Array::make({Value(f.device)}));
    activity->setShowMediaDisplay(true);
    // The parser is given this object's address, so it is declared before the parser and outlives
    // it.
    CountingParserDelegate counter;
    auto parser = CommandParser::commandParserWithDelegate(&counter, activity, feedbackRoutingTable());

    double ours = 0, reference = 0;
    for (auto _ : state) {
        // Both sides are timed in every iteration, so a slow spell of the machine tends to touch
        // both. The library's own time covers the two together; the counters below use the
        // separate sums.
        ours += secondsOf([&] {
            for (std::size_t i = 0; i < kReplies; ++i) parser->parseReceived(deliveries[i], *controller, Value(f.device), commands[i], Value());
        });
        reference += secondsOf([&] {
            for (const Value& delivery : deliveries) benchmark::DoNotOptimize(JSONSerialization::JSONObjectWithData(*delivery.asData()));
        });
    }
    parser->detach();
    // The feedback counter is never reset, so it is divided by the replies of all iterations, not
    // by 3000. A reference_ratio of 0.25 would mean that parsing took four times as long as bare
    // decoding.
    const double processed = static_cast<double>(state.iterations() * kReplies);
    state.SetItemsProcessed(static_cast<std::int64_t>(processed));
    state.counters["replies_per_second"] = processed / ours;
    state.counters["feedback_per_reply"] = static_cast<double>(counter.feedback) / processed;
    state.counters["reference_ratio"] = reference / ours;
}
BENCHMARK(BM_JSONDeviceFamily)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace
