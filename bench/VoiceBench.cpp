// Voice requests, in the same run as their references:
//   BM_VoiceSetVolume      a verified "SetVolume" request (token check, matching, controller, one
//                          ".VOLUME SET") to the first byte at the receiver, beside a handset's
//                          press of the same ".VOLUME SET" through a command session
//   BM_VoiceStartActivity  a verified "StartActivity" request to the first byte of the activity's
//                          first command, beside a handset's press of that command
//   BM_VoiceMatchRoom / BM_VoiceMatchActivity / BM_VoiceMatchChannel  a spoken name against a home
//                          of 50 rooms and 200 activities, and against 2,000 favourite channels,
//                          beside a plain lower-case substring scan of the same names
//   BM_SmartHomeTurnOn     a smart-home "TurnOnRequest" for the receiver to the first byte at it,
//                          beside a handset's press of the same "POWER ON"
//   BM_SmartHomeDiscovery  discovery of a home of 50 rooms and 500 devices (gathering, naming,
//                          the JSON reply), beside a plain JSON write of the same records
// Press counters: p50_us, p99_us of the voice request, floor_* of the handset's press, and the
// ratios. Matching counters: ns per match and "ratio" to the plain scan. The hub runs on this
// thread's (the main) run loop; the receiver is a socket on 127.0.0.1 read by a helper thread.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "activities/ActivityControllerManager.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "platform/JSONSerialization.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "PressTiming.h"
#include "support/ConfigurationFixtures.h"
#include "support/TLSFixtures.h"
#include "support/TemporaryHome.h"
#include "voice/AlexaService.h"
#include "voice/VoiceService.h"
#include "webservice/TovrinAgentAuthenticator.h"
#include "webservice/TovrinWebServiceCommandManager.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

using namespace press;

// Runs once per process, whichever benchmark comes first. The code set it syncs must be there
// before a home is installed, because the devices of the homes below refer to it by the uuid
// "VB-CS".
void voiceBenchHub() {
    static const bool made = [] {
        useTemporaryHome();
        TovrinConfiguration::setCollectDiagnostics(false);
        TovrinApplication& application = TovrinApplication::shared();
        application.setTovrinAgent(true);
        application.setAppClass(2);
        UserDefaults::standardUserDefaults().setBool(true, "mastermode");
        CommandControllerTimings timings;
        timings.idleTimeout = 1e6;  // one connection for the whole run
        // This writes through the returned reference and so changes the default for the whole
        // process. It has to happen before the first controller is made, or the idle timeout could
        // close the line between two rounds.
        CommandController::defaultTimings() = timings;
        const Dictionary codeSet = Dictionary::make(
            {{"uuid", "VB-CS"}, {"brand", "Bench"}, {"cat", "Receiver"}, {"type", 16}, {"method", "ip"},
             {"codes", Value(Dictionary::make({{"POWER ON", "PWON"}, {".VOLUME SET", "MV##"}, {".VOLUME FORMAT", "1"}}))}});
        application.syncUserCodes(Value(Array::make({Value(codeSet)})));
        return true;
    }();
    (void)made;
}

// The receiver's address leads back to the benchmark's own listener, so the port must be known
// before the home is installed. The names and uuids are tied to the requests: "living room" and
// "TV" have to find "Living Room" and "Watch TV", and the presses name "D-AVR". The activity's
// only action is the same "POWER ON" that the handset's press sends.
void installVoiceBenchHome(int devicePort) {
    installHubConfiguration(MutableArray::make({Value(MutableDictionary::make(
        {{"uuid", "R-1"},
         {"name", "Living Room"},
         {"devices", Value(MutableArray::make({Value(MutableDictionary::make(
                         {{"uuid", "D-AVR"}, {"name", "Receiver"}, {"brand", "Bench"}, {"cat", "Receiver"}, {"type", 16}, {"method", "lineio"},
                          {"address", "127.0.0.1"}, {"port", static_cast<std::int64_t>(devicePort)}, {"codesetuuid", "VB-CS"},
                          {"autovolume", true}}))}))},
         {"sources", Value(MutableArray::make({Value(MutableDictionary::make(
                         {{"uuid", "A-1"}, {"name", "Watch TV"}, {"open", "D-AVR"}, {"vuuid", "D-AVR"},
                          {"actions", Value(MutableArray::make({Value(MutableDictionary::make(
                                          {{"deviceuuid", "D-AVR"}, {"command", "POWER ON"}}))}))}}))}))}}))}));
}

// Writes the request out as HTTP text and has it parsed, so the service gets a request of the same
// form as one from a socket. The slots text is pasted in unescaped and must be a complete JSON
// object; the three closing braces end the intent, the request and the whole body.
std::shared_ptr<TovrinWebServiceRequest> voiceBenchRequest(const std::string& token, const std::string& intent, const std::string& slots) {
    const std::string body = R"({"session": {"new": true}, "request": {"type": "IntentRequest", "intent": {"name": ")" + intent +
                             R"(", "slots": )" + slots + "}}}";
    // The length is taken from the finished body, so a change to the JSON above needs no change
    // here.
    const std::string text = "POST /api/v1/alexa HTTP/1.1\r\nHost: hub\r\nX-Tovrin-Auth-Token: " + token +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const Bytes bytes(text.begin(), text.end());
    return TovrinWebServiceRequest::requestWithData(bytes, TovrinWebServiceRequest::Peer{"127.0.0.1", "127.0.0.1:1", "", true});
}

// Same HTTP frame as voiceBenchRequest, but the body is a control directive that names the
// appliance by id. The id is the device's uuid and is pasted in unescaped, so no spoken name has
// to be matched.
std::shared_ptr<TovrinWebServiceRequest> voiceBenchDirective(const std::string& token, const std::string& applianceId) {
    const std::string body = R"({"header": {"namespace": "Alexa.ConnectedHome.Control", "name": "TurnOnRequest", "payloadVersion": "2"},
        "payload": {"appliance": {"applianceId": ")" + applianceId + R"("}}})";
    const std::string text = "POST /api/v1/alexa HTTP/1.1\r\nHost: hub\r\nX-Tovrin-Auth-Token: " + token +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    const Bytes bytes(text.begin(), text.end());
    return TovrinWebServiceRequest::requestWithData(bytes, TovrinWebServiceRequest::Peer{"127.0.0.1", "127.0.0.1:1", "", true});
}

// One voice request against one handset press per iteration, both to the first byte at the device.
void runVoicePress(benchmark::State& state, const std::function<std::shared_ptr<TovrinWebServiceRequest>(const std::string& token)>& makeRequest,
                   const Value& pressCommands) {
    // The order matters: the hub provides the code set, the listener provides the port, and only
    // then can the home that needs both be installed.
    voiceBenchHub();
    LoopbackListener deviceListener;
    installVoiceBenchHome(deviceListener.port());
    // One token serves all rounds. It is made outside the measured part, so a voice sample
    // contains the check of the token but not its making.
    const std::optional<std::string> token = TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName(
        TovrinAgentAuthenticator::cloudUserDeviceName, AlexaService::cloudDeviceId);
    TovrinWebServiceCommandManager& commands = TovrinWebServiceCommandManager::shared();
    // -2 stands for "accept has not returned yet". A failed accept must be distinguishable from
    // that, because the wait below ends on any other value and the check after it treats every
    // negative one as failure.
    std::atomic<int> accepted{-2};
    // The accept blocks, so it runs on a helper thread while this thread keeps the run loop going,
    // on which the hub opens its side of the connection.
    std::thread acceptor([&] { accepted = deviceListener.accept(10); });
    const std::optional<std::string> session = commands.createNewSessionForCommands(pressCommands, 0);
    RunLoop::main().runUntil([&] { return accepted.load() != -2; }, 10);
    // The wait above can give up while the accept is still running. Joining first makes sure that
    // the value read next is the final one and that no thread still uses the listener.
    acceptor.join();
    const int device = accepted.load();
    // At this point no reader has the descriptor yet, so an accepted connection is closed by hand
    // before leaving.
    if (!token || !session || device < 0) {
        state.SkipWithError("no token, session or device line");
        if (device >= 0) ::close(device);
        return;
    }
    // The reader uses this when bytes come in: an empty block wakes the main run loop, so that a
    // runUntil looks at its condition again at once.
    const auto wakeMain = [] { RunLoop::main().perform([] {}); };
    Reader deviceReader(device, false, wakeMain);
    // Bytes that the opening of the session sends must be in before the first round, or they would
    // be taken for the answer to the first voice request.
    RunLoop::main().runUntil([&] { return deviceReader.arrivals() > 0; }, 10);

    std::vector<double> voice, press;
    bool voiceLost = false, pressLost = false;
    // Counts the arrivals before sending and waits for one more, then takes the reader's time of
    // arrival instead of the present time. The delay until this thread wakes up is therefore not
    // part of the sample. Samples are in microseconds.
    auto measure = [&](bool& lost, const std::function<void()>& send) {
        const std::uint64_t seen = deviceReader.arrivals();
        const Clock::time_point start = Clock::now();
        send();
        // The flag stays set once a send got no answer within 5 s. From then on the short circuit
        // skips the wait, so a dead line costs one timeout and not 300 of them (25 minutes); the
        // run is marked as failed after the loop.
        lost = lost || !RunLoop::main().runUntil([&] { return deviceReader.arrivals() > seen; }, 5);
        return std::chrono::duration<double, std::micro>(deviceReader.lastArrival() - start).count();
    };
    for (auto _ : state) {
        // The request is built and parsed before the clock starts; the sample begins with its
        // handling.
        const auto request = makeRequest(*token);
        // Voice request and press alternate on the same open line, so a slow spell of the machine
        // falls on both series and the ratios stay comparable.
        voice.push_back(measure(voiceLost, [&] { AlexaService::shared().handleRequest(request); }));
        press.push_back(measure(pressLost, [&] { commands.executeCommands(pressCommands, *session, 0); }));
        // Let the voice request's headless controllers go before the next round.
        RunLoop::main().runForInterval(0.002);
    }
    if (voiceLost) state.SkipWithError("a voice request sent nothing to the device");
    if (pressLost) state.SkipWithError("a press sent nothing to the device");
    report(state, voice, press);

    ::shutdown(device, SHUT_RDWR);
    // The shutdown above comes first so that the reader's blocked receive ends. The descriptor
    // itself is closed only after the controllers are gone and the loop has had 0.05 s for their
    // remaining work, so its number cannot be given to something else in the meantime.
    ActivityControllerManager::shared().detachAll();
    TovrinApplication::shared().closeAllControllers();
    RunLoop::main().runForInterval(0.05);
    ::close(device);
}

// The volume "30" and the press's param1 "30" have to stay equal, or the two sides would send
// different commands. The room is given in lower case, while the home has it as "Living Room".
void BM_VoiceSetVolume(benchmark::State& state) {
    runVoicePress(state, [](const std::string& token) { return voiceBenchRequest(token, "SetVolume", R"({"Volume": {"value": "30"}, "Room": {"value": "living room"}})"); },
                  Value(Array::make({Value(Dictionary::make({{"command", ".VOLUME SET"}, {"deviceuuid", "D-AVR"}, {"param1", "30"}}))})));
}

// "TV" is only a part of the activity's name "Watch TV", so the sample includes a partial match.
// The press repeats the activity's first action, which is the command that ends the voice sample.
void BM_VoiceStartActivity(benchmark::State& state) {
    runVoicePress(state, [](const std::string& token) { return voiceBenchRequest(token, "StartActivity", R"({"Activity": {"value": "TV"}, "Room": {"value": "living room"}})"); },
                  Value(Array::make({Value(Dictionary::make({{"command", "POWER ON"}, {"deviceuuid", "D-AVR"}}))})));
}

// With a fixed count the library does not call the function again and again to find one, which
// would set up the line each time. 300 samples leave about three above the 99th percentile. Real
// time is used because most of a press is waiting, which CPU time would not show.
BENCHMARK(BM_VoiceSetVolume)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_VoiceStartActivity)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SmartHomeTurnOn(benchmark::State& state) {
    runVoicePress(state, [](const std::string& token) { return voiceBenchDirective(token, "D-AVR"); },
                  Value(Array::make({Value(Dictionary::make({{"command", "POWER ON"}, {"deviceuuid", "D-AVR"}}))})));
}

BENCHMARK(BM_SmartHomeTurnOn)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

// --- Matching ---

constexpr int kVoiceBenchRooms = 50;
// 50 rooms with 4 activities each make the 200 activities of the matching home.
constexpr int kVoiceBenchActivitiesPerRoom = 4;
constexpr int kVoiceBenchChannels = 2000;

// Room r takes word r % 10 and number r / 10, so room 33 is "Office 3 Room", the one the matching
// benchmarks ask for. The index is a plain 10, so the list must keep at least ten words.
const char* const kVoiceBenchRoomWords[] = {"Living", "Kitchen", "Bedroom", "Office", "Den", "Garage", "Studio", "Library", "Attic", "Cellar"};
// Indexed by the activity's number within its room, so it needs at least
// kVoiceBenchActivitiesPerRoom entries.
const char* const kVoiceBenchActivityWords[] = {"Watch TV", "Listen To Radio", "Play PS4", "Watch Apple TV"};

// Installed once and then left alone. The flag does not notice another home being installed later,
// so no benchmark that brings its own home may run between or before the matching ones once it is
// set; the order of registration keeps to that.
void installVoiceMatchingHome() {
    voiceBenchHub();
    static bool installed = false;
    if (installed) return;
    installed = true;
    MutableArray rooms = MutableArray::make();
    for (int r = 0; r < kVoiceBenchRooms; ++r) {
        MutableArray activities = MutableArray::make();
        for (int a = 0; a < kVoiceBenchActivitiesPerRoom; ++a)
            activities.addObject(Value(MutableDictionary::make({{"uuid", "A-" + std::to_string(r) + "-" + std::to_string(a)},
                                                                {"name", std::string(kVoiceBenchActivityWords[a])}})));
        rooms.addObject(Value(MutableDictionary::make(
            {{"uuid", "R-" + std::to_string(r)},
             {"name", std::string(kVoiceBenchRoomWords[r % 10]) + " " + std::to_string(r / 10) + " Room"},
             {"devices", Value(MutableArray::make())},
             {"sources", Value(activities)}})));
    }
    installHubConfiguration(rooms);
}

// Built at the first call and kept for the rest of the process, so the callers may hold the
// reference. Two of three names end in " HD": 1234 % 3 is 1, so the channel looked for is "Channel
// 1234 HD", and it is the only name containing "channel 1234".
const Array& voiceBenchFavorites() {
    static const Array favorites = [] {
        MutableArray made = MutableArray::make();
        for (int c = 0; c < kVoiceBenchChannels; ++c)
            made.addObject(Value(Dictionary::make({{"chname", "Channel " + std::to_string(c) + (c % 3 ? " HD" : "")},
                                                   {"channel", std::to_string(c)},
                                                   {"imageURL", "http://logos/ch_" + std::to_string(c) + "_dark.png"}})));
        return made.copy();
    }();
    return favorites;
}

// The reference: every name lower-cased (ASCII) and searched for the spoken text.
std::size_t voiceBenchPlainScan(const std::vector<std::string>& names, const std::string& spoken) {
    std::size_t found = 0;
    // Taken by value on purpose: the lower-casing changes the string in place, and the same names
    // are scanned again in the next round.
    for (std::string name : names) {
        // The character goes in as unsigned because tolower is undefined for negative values,
        // which a plain char can have outside ASCII. The spoken text is not lowered here, so
        // callers must pass it in lower case.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        found += name.find(spoken) != std::string::npos;
    }
    return found;
}

// Match and scan run in turn within each iteration, and both results are kept from being optimised
// away. The library's own time covers the two together, so the cost of a match is in "ns". "ratio"
// is match time over scan time: 6,000 ns against 2,000 ns gives 3.
void runVoiceMatch(benchmark::State& state, const std::function<std::size_t()>& match, const std::vector<std::string>& names,
                   const std::string& spoken) {
    double ours = 0, plain = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(match());
        ours += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        start = Clock::now();
        benchmark::DoNotOptimize(voiceBenchPlainScan(names, spoken));
        plain += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        ++rounds;
    }
    state.counters["ns"] = ours / static_cast<double>(rounds);
    state.counters["plain_ns"] = plain / static_cast<double>(rounds);
    state.counters["ratio"] = ours / plain;
}

void BM_VoiceMatchRoom(benchmark::State& state) {
    installVoiceMatchingHome();
    std::vector<std::string> names;
    for (const Value& room : TovrinConfiguration::shared().roomsArray()) names.push_back(room.objectForKey("name").asString().value_or(""));
    // The scan gets the shorter "office 3", which occurs in just one of the 50 names, so both
    // sides look for the same room.
    runVoiceMatch(state, [] { return VoiceService::shared().roomsMatchingName(std::string("office 3 room"), false).count(); }, names, "office 3");
}

void BM_VoiceMatchActivity(benchmark::State& state) {
    installVoiceMatchingHome();
    std::vector<std::string> names;
    // The names are collected before the timing starts. "ps4" occurs in 50 of the home's 200
    // activity names, one "Play PS4" per room, while the service is asked for "PS four" in one
    // room and so has to handle the number word and the room as well.
    for (const Value& entry : TovrinConfiguration::shared().allActivitiesWithRoomPrefix(false, false))
        names.push_back(entry.objectForKey("name").asString().value_or(""));
    runVoiceMatch(state,
                  [] { return VoiceService::shared().activitiesMatchingName(std::string("PS four"), std::string("office 3 room"), nullptr).count(); },
                  names, "ps4");
}

// The favourites are handed to the service directly, so this benchmark installs no home and does
// not depend on the one in place.
void BM_VoiceMatchChannel(benchmark::State& state) {
    std::vector<std::string> names;
    for (const Value& channel : voiceBenchFavorites()) names.push_back(channel.objectForKey("chname").asString().value_or(""));
    runVoiceMatch(state, [] { return VoiceService::shared().channelsMatchingName("channel 1234", voiceBenchFavorites())->count(); }, names,
                  "channel 1234");
}

// The rounds go down as the lists grow: 2,000 for 50 rooms, 1,000 for 200 activities and 100 for
// 2,000 channels.
BENCHMARK(BM_VoiceMatchRoom)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_VoiceMatchActivity)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_VoiceMatchChannel)->Iterations(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

// --- Smart-home discovery (registered last: it replaces the matching home) ---

void BM_SmartHomeDiscovery(benchmark::State& state) {
    voiceBenchHub();
    MutableArray rooms = MutableArray::make();
    // Ten devices and five activities to a room make 500 devices and 250 activities in all. The
    // devices are never connected to here; only their records matter.
    for (int r = 0; r < 50; ++r) {
        const std::string room = std::to_string(r);
        MutableArray devices = MutableArray::make(), activities = MutableArray::make();
        for (int d = 0; d < 10; ++d)
            devices.addObject(Value(MutableDictionary::make({{"uuid", "D-" + room + "-" + std::to_string(d)}, {"name", "Receiver " + std::to_string(d)},
                                                             {"brand", "Bench"}, {"cat", "Receiver"}, {"type", 16}, {"method", "lineio"},
                                                             {"address", "127.0.0.1"}, {"port", 1}, {"codesetuuid", "VB-CS"}})));
        // Activity a opens device a of its own room, so the number of activities per room must not
        // exceed the ten devices made above.
        for (int a = 0; a < kVoiceBenchActivitiesPerRoom; ++a)
            activities.addObject(Value(MutableDictionary::make({{"uuid", "A-" + room + "-" + std::to_string(a)},
                                                                {"name", std::string(kVoiceBenchActivityWords[a])},
                                                                {"open", "D-" + room + "-" + std::to_string(a)}})));
        activities.addObject(Value(MutableDictionary::make({{"uuid", "A-" + room + "-off"}, {"name", "System Off"}, {"type", "off"}})));
        rooms.addObject(Value(MutableDictionary::make({{"uuid", "R-" + room},
                                                       {"name", std::string(kVoiceBenchRoomWords[r % 10]) + " " + std::to_string(r / 10) + " Room"},
                                                       {"devices", Value(devices)},
                                                       {"sources", Value(activities)}})));
    }
    installHubConfiguration(rooms);
    // Taken from the configuration after the install, so the reference writes the records the hub
    // really holds. It is built once, outside the timing, and leaves only the JSON writing to be
    // measured.
    const Value records(Dictionary::make({{"rooms", Value(TovrinConfiguration::shared().roomsArray())}}));
    const std::string directive = R"({"header": {"namespace": "Alexa.ConnectedHome.Discovery", "name": "DiscoverAppliancesRequest",
        "payloadVersion": "2"}, "payload": {}})";
    double ours = 0, plain = 0;
    std::size_t bytes = 0, plainBytes = 0, appliances = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // The directive goes in as plain JSON text, so neither HTTP parsing nor a token check is
        // part of this time, unlike in the press benchmarks.
        const auto response = AlexaService::shared().handleJSONRequest(directive);
        ours += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        // The sizes are read outside the timed spans and overwritten each round, so the counters
        // show the last one. A missing reply shows up as 0 bytes.
        bytes = response && response->bodyData() ? response->bodyData()->size() : 0;
        start = Clock::now();
        const auto written = JSONSerialization::dataWithJSONObject(records);
        plain += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        plainBytes = written ? written->size() : 0;
        ++rounds;
        // Parsing the reply is only for the "appliances" counter, so it is done once and outside
        // both sums. A reply without the expected keys counts as 0.
        if (rounds == 1 && response)
            appliances = JSONSerialization::JSONObjectWithData(*response->bodyData())
                             .objectForKey("payload").objectForKey("discoveredAppliances").asArray().value_or(Array::make()).count();
    }
    // The sums are in nanoseconds: 600,000,000 ns over 20 rounds is 30,000,000 ns each, or 30 ms.
    state.counters["ms"] = ours / static_cast<double>(rounds) / 1e6;
    state.counters["plain_ms"] = plain / static_cast<double>(rounds) / 1e6;
    state.counters["ratio"] = ours / plain;
    state.counters["payload_bytes"] = static_cast<double>(bytes);
    state.counters["plain_bytes"] = static_cast<double>(plainBytes);
    state.counters["appliances"] = static_cast<double>(appliances);
}

BENCHMARK(BM_SmartHomeDiscovery)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
