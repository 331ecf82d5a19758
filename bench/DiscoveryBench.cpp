// Discovery: NOTIFY datagrams handled per second with many known devices, and what a flood of
// distinct NOTIFYs leaves in memory. Both run inside a network namespace of their own that has only
// loopback, so that no fetch the datagrams cause can leave the machine (they fail at once).
//
// References in the same run: reading the datagrams' header lines alone (the floor of any handling),
// and the same flood one tenth as long (memory that does not grow with the flood stays level).
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "discovery/SSDPMessage.h"
#include "discovery/ServiceBrowser.h"
#include "platform/RunLoop.h"
#include "support/ConfigurationFixtures.h"
#include "support/NetworkNamespace.h"
#include "support/TemporaryHome.h"

namespace {

std::string deviceAddress(int index) { return "10.3." + std::to_string(index / 250) + "." + std::to_string(index % 250 + 1); }
std::string deviceSerial(int index) {
    char serial[16];
    std::snprintf(serial, sizeof(serial), "SN%010d", index);
    return serial;
}

Bytes rokuNotify(int index) {
    const std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCache-Control: max-age=3600\r\nNT: roku:ecp\r\nNTS: ssdp:alive\r\n"
                             "LOCATION: http://" + deviceAddress(index) + ":8060/\r\nUSN: uuid:roku:ecp:" + deviceSerial(index) +
                             "\r\nServer: Roku/9.4.0 UPnP/1.0\r\n\r\n";
    return Bytes(text.begin(), text.end());
}

Bytes rootDeviceNotify(int index) {
    const std::string text = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCache-Control: max-age=1800\r\nNT: upnp:rootdevice\r\n"
                             "NTS: ssdp:alive\r\nLOCATION: http://" + deviceAddress(index) + ":49152/d" + std::to_string(index) +
                             ".xml\r\nUSN: uuid:" + deviceSerial(index) + "::upnp:rootdevice\r\n\r\n";
    return Bytes(text.begin(), text.end());
}

// Runs body on a thread inside a namespace with loopback only; false when none can be made.
bool inOwnNetwork(benchmark::State& state, const std::function<void()>& body) {
    useTemporaryHome();
    std::string whyNot;
    auto network = NetworkNamespace::create(&whyNot);
    if (!network || !network->runInside(body, &whyNot)) {
        state.SkipWithError(("no network namespace: " + whyNot).c_str());
        return false;
    }
    return true;
}

long residentKilobytes() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return 0;
    char line[256];
    long kilobytes = 0;
    while (std::fgets(line, sizeof(line), status)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) kilobytes = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(status);
    return kilobytes;
}

}  // namespace

// Known devices announce themselves again: each NOTIFY is read, recognised, merged with its listed
// record and compared with its configured device.
static void BM_DiscoveryNotifyKnownDevices(benchmark::State& state) {
    const int known = static_cast<int>(state.range(0));
    inOwnNetwork(state, [&] {
        MutableArray devices = MutableArray::make();
        for (int i = 0; i < known; ++i) {
            devices.addObject(MutableDictionary::make({{"uuid", "D-" + std::to_string(i)}, {"brand", "Roku"}, {"persistent", deviceSerial(i)},
                                                       {"address", deviceAddress(i)}, {"port", 8060}}));
        }
        installHubConfiguration(MutableArray::make({MutableDictionary::make({{"uuid", "R-1"}, {"devices", devices}})}));
        ServiceBrowser browser(RunLoop::current());
        for (int i = 0; i < known; ++i) {
            browser.reconcileRecognizedService(MutableDictionary::make({{"address", deviceAddress(i)}, {"persistent", deviceSerial(i)},
                                                                        {"brand", "Roku"}, {"dtype", 13}, {"type", 6}, {"port", 8060}}));
        }
        std::vector<Bytes> datagrams;
        for (int i = 0; i < known; ++i) datagrams.push_back(rokuNotify(i));
        std::size_t next = 0;
        for (auto _ : state) {
            const int index = static_cast<int>(next++ % datagrams.size());
            browser.sbMessage(datagrams[index], deviceAddress(index), 1900);
        }
        state.counters["services"] = static_cast<double>(browser.services().count());
    });
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiscoveryNotifyKnownDevices)->Arg(50)->Arg(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor: the header lines of the same datagrams read into a record, nothing else.
static void BM_DiscoveryNotifyHeadersOnly(benchmark::State& state) {
    std::vector<Bytes> datagrams;
    for (int i = 0; i < 500; ++i) datagrams.push_back(rokuNotify(i));
    std::size_t next = 0;
    for (auto _ : state) {
        const Bytes& datagram = datagrams[next++ % datagrams.size()];
        MutableDictionary record = MutableDictionary::make({{"address", "10.3.0.1"}});
        SSDPMessage::readHeaders(std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()), record);
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiscoveryNotifyHeadersOnly)->Unit(benchmark::kMicrosecond);

// A flood of distinct devices from distinct senders, half of them Roku players (records), half root
// devices (description fetches): what stays behind is bounded by the list, the announcement table
// and the fetch queue, whatever the length of the flood.
static void BM_DiscoveryNotifyFloodMemory(benchmark::State& state) {
    const int flood = static_cast<int>(state.range(0));
    for (auto _ : state) {
        inOwnNetwork(state, [&] {
            ServiceBrowser browser(RunLoop::current());
            installHubConfiguration(MutableArray::make());
            const long before = residentKilobytes();
            for (int i = 0; i < flood; ++i) {
                const int device = 100000 + i;
                browser.sbMessage(i % 2 ? rokuNotify(device) : rootDeviceNotify(device), deviceAddress(device % 60000), 1900);
            }
            state.counters["rssGrowthKB"] = static_cast<double>(residentKilobytes() - before);
            state.counters["services"] = static_cast<double>(browser.services().count());
            state.counters["queued"] = static_cast<double>(browser.fetchQueue().urlQueue().size());
        });
    }
    state.SetItemsProcessed(flood);
}
BENCHMARK(BM_DiscoveryNotifyFloodMemory)->Arg(10000)->Arg(100000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
