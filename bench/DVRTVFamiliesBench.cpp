// DVR, TV, light and camera families on the bench thread: recorded replies, one a delivery, through
// CommandParser::parseReceived, each beside the bare decoding of the same bytes (JSON, or one expat
// pass for the camera's XML; "reference_ratio": reference time / ours). And a DISH receiver's full
// channel map (1,000 channels) parsed, stored and written to its cache file, beside decoding it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "ParserBenchSupport.h"
#include "ExpatPass.h"
#include "activities/ActivityController.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "platform/JSONSerialization.h"
#include "protocols/DISHChannelMap.h"
#include "protocols/FeedbackRoutingTable.h"
#include "support/TemporaryHome.h"

namespace {

// Names the bare decoding a family is measured against. MindJSON is JSON behind a message head
// that has to be skipped first.
enum class Decoding { JSON, MindJSON, XML };

// One family's material: the device, its recorded replies, and the decoder that serves as
// reference for all of them. The label appears beside the result.
struct FamilyReplies {
    const char* label;
    Dictionary device;
    Decoding reference;
    std::vector<std::pair<std::string, const char*>> replies;  // body, command (nullptr: none)
};

// Frames JSON as one MRPC message. The first line gives the byte lengths of head and body; the
// head includes its closing blank line, and the body its added newline. For "{}" the body is 3
// bytes and the head 105, so the message opens with "MRPC/2 105 3".
std::string mindMessage(const std::string& json) {
    const std::string body = json + "\n";
    const std::string head = "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nIsFinal: true\r\nMessageType: response\r\nRequestId: 9\r\n\r\n";
    return "MRPC/2 " + std::to_string(head.size()) + " " + std::to_string(body.size()) + "\r\n" + head + body;
}

Dictionary benchDevice(const char* uuid, std::int64_t type, const char* method, const char* codeSet) {
    return Dictionary::make({{"uuid", uuid}, {"type", type}, {"method", method}, {"address", "127.0.0.1"}, {"port", 9}, {"codesetuuid", codeSet}});
}

// Picks the family for a benchmark argument. Arguments run from 0 to 5, and 5 is served by the
// default branch, so a new family needs its own case and a wider DenseRange below.
FamilyReplies familyReplies(int index) {
    switch (index) {
    case 0:
        return {"tivo_mind",
                benchDevice("BENCH-TIVO-1", 5, "mindrpc", kCodeSetTiVo),
                Decoding::MindJSON,
                {{mindMessage(R"({"type":"videoPlaybackInfoEvent","begin":0,"end":1800000,"position":90500})"), nullptr},
                 {mindMessage(R"({"type":"contentList","content":[{"contentId":"tivo:ct.1234","title":"Other Show","subtitle":"Pilot",)"
                              R"("image":[{"imageUrl":"http://i/s.jpg"},{"imageUrl":"http://i/l.jpg"}]}]})"),
                  nullptr}}};
    case 1:
        return {"dish",
                benchDevice("BENCH-DISH-1", 18, "http", kCodeSetDISH),
                Decoding::JSON,
                {{R"({"result":1,"evt_info":{"title":"Evening News","eps_name":"Weekend Edition","start":1700000000,"duration":30,)"
                  R"("img":"img/evt/4411.jpg"},"svc_info":{"svc":"9481","disp_ch":"0105-00","svc_name":"KQED"},"dvr_info":{"space":42}})",
                  ".EPG STATUS"},
                 {R"({"result":1,"interval":3600,"tm_left":600})", ".POSITION STATUS"}}};
    case 2:
        return {"vizio",
                benchDevice("BENCH-VIZIO-1", 23, "http", kCodeSetVizio),
                Decoding::JSON,
                {{R"({"STATUS":{"RESULT":"SUCCESS","DETAIL":"Success"},"ITEMS":[{"NAME":"TV","HASHVAL":11,"CNAME":"tv"},)"
                  R"({"NAME":"HDMI-2","HASHVAL":12,"CNAME":"hdmi2"},{"NAME":"Apps","HASHVAL":13,"CNAME":"apps"},{"NAME":"HDMI-1","HASHVAL":14}]})",
                  ".CHANNELS STATUS"}}};
    case 3:
        return {"hue",
                benchDevice("BENCH-HUE-1", 12, "http", kCodeSetHue),
                Decoding::JSON,
                {{R"({"lights":{"1":{"state":{"on":true,"bri":254,"hue":8418,"sat":140}},"2":{"state":{"on":false,"bri":20}},)"
                  R"("3":{"state":{"on":true,"bri":120,"hue":1000,"sat":20}}},"groups":{"1":{"action":{"on":true,"bri":100}}}})",
                  ".STATUS"}}};
    case 4:
        return {"onvif",
                benchDevice("", 30, "http", kCodeSetONVIF),
                Decoding::XML,
                {{R"(<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" )"
                  R"(xmlns:trt="http://www.onvif.org/ver10/media/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"><SOAP-ENV:Body>)"
                  R"(<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>rtsp://192.168.1.20:554/profile2/media.smp</tt:Uri>)"
                  R"(<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect><tt:Timeout>PT60S</tt:Timeout></trt:MediaUri>)"
                  R"(</trt:GetStreamUriResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>)",
                  ".STREAM STATUS"}}};
    default:
        return {"samsung_websocket",
                benchDevice("BENCH-SAMSUNG-1", 1, "websocket", kCodeSetSamsungTV2016),
                Decoding::JSON,
                {{R"({"event":"ed.installedApp.get","data":{"data":[{"name":"YouTube","icon":"/y.png","appId":"1"},)"
                  R"({"name":"Netflix","icon":"/n.png","appId":"2"},{"name":"Prime Video","icon":"/p.png","appId":"3"}]}})",
                  nullptr}}};
    }
}

void referenceDecode(Decoding decoding, const std::string& body) {
    if (decoding == Decoding::XML) {
        benchmark::DoNotOptimize(expatPassEvents(body));
        return;
    }
    // The search finds the blank line that is followed by the opening brace, and adding 4 steps
    // over the two line ends onto the brace itself. For "{}" framed as above the match is at 115
    // and the JSON starts at 119. A Mind body must therefore be a JSON object.
    const std::size_t start = decoding == Decoding::MindJSON ? body.find("\r\n\r\n{") + 4 : 0;
    benchmark::DoNotOptimize(JSONSerialization::JSONObjectWithData(Bytes(body.begin() + static_cast<std::ptrdiff_t>(start), body.end())));
}

// Runs one family through the parser and then through the bare decoder, within the same pass, so
// both meet the same conditions. Only the two timed blocks enter the counters.
void BM_DVRTVFamily(benchmark::State& state) {
    prepareBenchHome();
    const FamilyReplies f = familyReplies(static_cast<int>(state.range(0)));
    state.SetLabel(f.label);
    constexpr std::size_t kReplies = 3000;
    std::vector<Value> deliveries, commands;
    // Bodies and commands are turned into Values before any timing. The replies take turns, so a
    // family with two of them delivers each 1,500 times per pass.
    for (std::size_t i = 0; i < kReplies; ++i) {
        const auto& [body, command] = f.replies[i % f.replies.size()];
        deliveries.emplace_back(bytesFromString(body));
        // A reply without a command is delivered with an empty Value in its place.
        commands.push_back(command ? Value(command) : Value());
    }
    auto controller = CommandController::initWithDevice(f.device);
    auto activity = std::make_shared<ActivityController>();
    activity->setDevice(Value(f.device));
    activity->setDevices(Array::make({Value(f.device)}));
    CountingParserDelegate counter;
    auto parser = CommandParser::commandParserWithDelegate(&counter, activity, feedbackRoutingTable());

    double ours = 0, reference = 0;
    for (auto _ : state) {
        ours += secondsOf([&] {
            for (std::size_t i = 0; i < kReplies; ++i) parser->parseReceived(deliveries[i], *controller, Value(f.device), commands[i], Value());
        });
        reference += secondsOf([&] {
            // Follows the same rotation as the deliveries, so both sides handle the same bytes in
            // the same order. The reference also pays for copying each body into Bytes.
            for (std::size_t i = 0; i < kReplies; ++i) referenceDecode(f.reference, f.replies[i % f.replies.size()].first);
        });
    }
    parser->detach();
    // Totals over all passes, as are the summed times and the delegate's count, so the quotients
    // below are means.
    const double processed = static_cast<double>(state.iterations() * kReplies);
    state.SetItemsProcessed(static_cast<std::int64_t>(processed));
    state.counters["replies_per_second"] = processed / ours;
    // Shows whether the replies still lead to reports: a family whose replies were all ignored
    // would look fast but give 0 here.
    state.counters["feedback_per_reply"] = static_cast<double>(counter.feedback) / processed;
    // Reference over ours, so higher is better: 30 ms of decoding against 60 ms of parsing gives
    // 0.5.
    state.counters["reference_ratio"] = reference / ours;
}
BENCHMARK(BM_DVRTVFamily)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// Builds a channel list in which each pair of neighbours shares a major number while the service
// ids all differ. Entries 498 and 499 both have major 349, with services 9498 and 9499 and vtype 1
// and 2. A count of 1,000 gives the majors 100 to 599.
std::string dishChannelList(int count) {
    std::string body = R"({"result":1,"svc_list":[)";
    for (int i = 0; i < count; ++i) {
        if (i) body += ",";
        body += R"({"svc":)" + std::to_string(9000 + i) + R"(,"major":)" + std::to_string(100 + i / 2) + R"(,"svc_name":"CH)" + std::to_string(i) +
                R"(","usvc":)" + std::to_string(9000 + i) + R"(,"vtype":)" + std::to_string(1 + i % 2) + "}";
    }
    return body + "]}";
}

// A whole lineup: the reply parsed, the map rebuilt, written to the cache file, and one lookup.
void BM_DISHChannelMap(benchmark::State& state) {
    prepareBenchHome();
    const std::string body = dishChannelList(1000);
    // Built once outside the loop, so every pass parses the same delivery and no conversion is
    // timed.
    const Value delivery(bytesFromString(body));
    const Dictionary device = benchDevice("BENCH-DISH-2", 18, "http", kCodeSetDISH);
    auto controller = CommandController::initWithDevice(device);
    auto activity = std::make_shared<ActivityController>();
    activity->setDevice(Value(device));
    activity->setDevices(Array::make({Value(device)}));
    CountingParserDelegate counter;
    auto parser = CommandParser::commandParserWithDelegate(&counter, activity, feedbackRoutingTable());
    double ours = 0, reference = 0;
    for (auto _ : state) {
        ours += secondsOf([&] {
            parser->parseReceived(delivery, *controller, Value(device), Value(".CHANNELS STATUS"), Value());
            // Major 349 lies in the middle of the generated list and belongs to two entries. The
            // lookup is part of the timed work.
            benchmark::DoNotOptimize(dishChannelServiceID(*parser, "349"));
        });
        // Decodes the delivery's own bytes, without the copy that referenceDecode makes.
        reference += secondsOf([&] { benchmark::DoNotOptimize(JSONSerialization::JSONObjectWithData(*delivery.asData())); });
    }
    // Read while the parser is still attached. Without a map the counter is 0, so a run that
    // stored nothing can be told from a fast one.
    const std::optional<Dictionary> map = dishChannelMap(*parser);
    state.counters["channels_stored"] = map ? static_cast<double>(map->count()) : 0;
    parser->detach();
    state.counters["maps_per_second"] = static_cast<double>(state.iterations()) / ours;
    state.counters["reference_ratio"] = reference / ours;
}
BENCHMARK(BM_DISHChannelMap)->Unit(benchmark::kMillisecond);

}  // namespace
