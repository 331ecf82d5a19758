// Integrations: a hub manifest lookup for a 500-device hub, first and repeated, against one bare
// inflate-and-expat pass over the same stored manifest (the floor of any reading of it); and the
// cast PING round trip through a cast device's controller against npm castv2's own client's round
// trip to the same device, in the same run.
#include <atomic>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "ExpatPass.h"
#include "config/KnownCodeSets.h"
#include "config/ManifestParser.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "foundation/DataHelpers.h"
#include "integrations/ChromecastPlugin.h"
#include "integrations/HubManifestParsers.h"
#include "platform/RunLoop.h"
#include "support/CastDevicePeer.h"
#include "support/ConfigurationFixtures.h"
#include "support/LocalServers.h"
#include "support/TemporaryHome.h"

namespace {

constexpr int kHubDevices = 500;
constexpr int kDevicesPerArea = 10;

// A lighting hub's manifest: 50 areas of 10 outputs, stored gzip-compressed as the hub keeps it.
const Bytes& storedHubManifest() {
    static const Bytes stored = [] {
        std::string xml = "<?xml version=\"1.0\"?><Project><Areas>";
        for (int area = 0; area < kHubDevices / kDevicesPerArea; ++area) {
            xml += "<Area Name=\"Area " + std::to_string(area) + "\" IntegrationID=\"" + std::to_string(1000 + area) + "\"><Outputs>";
            for (int output = 0; output < kDevicesPerArea; ++output) {
                const int id = area * kDevicesPerArea + output;
                xml += "<Output Name=\"Light " + std::to_string(id) + "\" IntegrationID=\"" + std::to_string(id) +
                       "\" OutputType=\"INC\" Wattage=\"60\"/>";
            }
            xml += "</Outputs></Area>";
        }
        xml += "</Areas></Project>";
        return *compressGZip(Bytes(xml.begin(), xml.end()));
    }();
    return stored;
}

Value hubDevice(const Value& manifest) {
    return Dictionary::make({{"uuid", "HUB"}, {"codesetuuid", kCodeSetLutron}, {"manifest", manifest}});
}

void BM_ManifestLookupFirst(benchmark::State& state) {
    HubManifestParsers::installIntoLowerLayers();
    for (auto _ : state) {
        // A manifest stored anew (as after a refresh): nothing parsed is kept for it yet.
        const Value device = hubDevice(Value(storedHubManifest()));
        const Value name = ManifestParser::outputNameForAddress("499", ManifestParser::manifestFromDevice(device, 0));
        benchmark::DoNotOptimize(name);
    }
    state.counters["devices"] = kHubDevices;
}
BENCHMARK(BM_ManifestLookupFirst)->Unit(benchmark::kMicrosecond);

void BM_ManifestLookupRepeated(benchmark::State& state) {
    HubManifestParsers::installIntoLowerLayers();
    const Value device = hubDevice(Value(storedHubManifest()));
    ManifestParser::manifestFromDevice(device, 0);
    for (auto _ : state) {
        const Value name = ManifestParser::outputNameForAddress("499", ManifestParser::manifestFromDevice(device, 0));
        benchmark::DoNotOptimize(name);
    }
    state.counters["devices"] = kHubDevices;
}
BENCHMARK(BM_ManifestLookupRepeated)->Unit(benchmark::kMicrosecond);

// Reference: inflate the stored manifest and run expat over it, building nothing.
void BM_ManifestBareParse(benchmark::State& state) {
    for (auto _ : state) {
        const std::optional<Bytes> xml = dataWithGZIPData(storedHubManifest());
        benchmark::DoNotOptimize(expatPassEvents(std::string_view(reinterpret_cast<const char*>(xml->data()), xml->size())));
    }
    state.counters["devices"] = kHubDevices;
}
BENCHMARK(BM_ManifestBareParse)->Unit(benchmark::kMicrosecond);


// One PING through the hub: the controller's command, the plug-in's frame over TLS, the device's
// PONG back and parsed by the plug-in.
void BM_CastPingRoundTrip(benchmark::State& state) {
    useTemporaryHome();
    std::string whyNot;
    std::unique_ptr<CastDevicePeer> device = CastDevicePeer::start(&whyNot);
    if (!device) return state.SkipWithError(whyNot.c_str());
    TovrinApplication::shared().syncUserCodes(Value(Array::make({Value(Dictionary::make(
        {{"uuid", kCodeSetChromecast}, {"brand", "Google"}, {"cat", "Chromecast"}, {"type", 23}, {"method", "gcast"},
         {"codes", Dictionary::make({{".PING INTERNAL", "ping"}, {".STATUS INTERNAL", "status"}})},
         {"codeSetMetadata", Dictionary::make({{"ssl", true}})}}))})));
    const Dictionary record = Dictionary::make({{"uuid", "CAST-1"}, {"type", 23}, {"method", "gcast"}, {"codesetuuid", kCodeSetChromecast},
                                                {"address", "127.0.0.1"}, {"port", device->port()}});
    installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", MutableArray::make({record})}})}));
    std::shared_ptr<ChromecastPlugin> plugin;
    TovrinApplication::installChromecastPluginMaker([&plugin](const Dictionary& device) -> std::shared_ptr<CommandControllerPlugin> {
        plugin = ChromecastPlugin::initWithDevice(device);
        return plugin;
    });
    std::shared_ptr<CommandController> controller = TovrinApplication::shared().controllerForDevice(Value(record));
    RunLoop& loop = RunLoop::main();
    // Connected and answered once before timing.
    controller->sendCommand(".STATUS INTERNAL", record, std::nullopt);
    if (!loop.runUntil([&] { return plugin && plugin->messagesReceived() >= 1; }, 10)) {
        return state.SkipWithError(("no answer from the cast device: " + device->output()).c_str());
    }
    for (auto _ : state) {
        const std::uint64_t before = plugin->messagesReceived();
        controller->sendCommand(".PING INTERNAL", record, std::nullopt);
        if (!loop.runUntil([&] { return plugin->messagesReceived() > before; }, 5)) {
            state.SkipWithError("a PONG did not come");
            break;
        }
    }
    TovrinApplication::shared().closeAllControllers();
    TovrinApplication::installChromecastPluginMaker(nullptr);
}
BENCHMARK(BM_CastPingRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// Reference: npm castv2's client, PINGs one after another to the same kind of device; the time
// per iteration is its own measured mean round trip.
void BM_CastPingRoundTripNodeClient(benchmark::State& state) {
    std::string whyNot;
    std::unique_ptr<CastDevicePeer> device = CastDevicePeer::start(&whyNot);
    if (!device) return state.SkipWithError(whyNot.c_str());
    constexpr int kPings = 2000;
    std::unique_ptr<ChildProcess> client = ChildProcess::start(
        {"node", LocalServers::testsDirectory() + "/node/cast-ping.js", std::to_string(device->port()), std::to_string(kPings)}, &whyNot);
    if (!client || !client->waitForOutput("ROUNDTRIP ", 60)) return state.SkipWithError(("the castv2 client failed: " + whyNot).c_str());
    const std::string output = client->output();
    const double microseconds = std::stod(output.substr(output.find("ROUNDTRIP ") + 10));
    for (auto _ : state) state.SetIterationTime(microseconds / 1e6);
}
BENCHMARK(BM_CastPingRoundTripNodeClient)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

}  // namespace
