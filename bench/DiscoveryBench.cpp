// Discovery: NOTIFY datagrams handled per second with many known devices, and what a flood of
// distinct NOTIFYs leaves in memory. Both run inside a network namespace of their own that has only
// loopback, so that no fetch the datagrams cause can leave the machine (they fail at once). And the
// time from the hub's search to minidlna's description read, in a home network of two namespaces.
//
// References in the same run: reading the datagrams' header lines alone (the floor of any handling),
// the same flood one tenth as long (memory that does not grow with the flood stays level), and a
// bare burst of the hub's M-SEARCH datagrams followed by one GET of the description (the floor of a
// search: minidlna answers each search in turn before it serves HTTP, so both send the same burst).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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
#include "support/DiscoveryPeers.h"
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

namespace {

const std::string kMiniDLNADescription =
    "http://" + std::string(DiscoveryPeers::peerAddress) + ":" + std::to_string(DiscoveryPeers::miniDLNAPort) + "/rootDesc.xml";

// Runs body once per iteration inside the hub's side of a home network where minidlna runs.
void withMiniDLNA(benchmark::State& state, const std::function<double()>& search) {
    useTemporaryHome();
    std::string whyNot;
    auto network = DiscoveryPeers::create(&whyNot);
    if (!network || !network->startMiniDLNA("Bench Library", &whyNot)) {
        state.SkipWithError(("no home network with minidlna: " + whyNot).c_str());
        return;
    }
    for (auto _ : state) {
        double seconds = -1;
        if (!network->hub().runInside([&] { seconds = search(); }, &whyNot) || seconds < 0) {
            state.SkipWithError(("the search found nothing: " + whyNot).c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The hub's M-SEARCH burst on its interface, the first reply naming minidlna's description, one GET of it.
double bareSearchAndFetch() {
    const auto start = std::chrono::steady_clock::now();
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    in_addr hub{};
    inet_pton(AF_INET, DiscoveryPeers::hubAddress, &hub);
    setsockopt(udp, IPPROTO_IP, IP_MULTICAST_IF, &hub, sizeof(hub));
    timeval wait{10, 0};
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
    // The hub's burst, so that the device has the same searches to answer.
    const std::pair<const char*, int> bursts[] = {{"ssdp:all", 3}, {"roku:ecp", 1}, {"urn:Belkin:service:basicevent:1", 2}};
    for (const auto& [target, times] : bursts) {
        const std::string search = SSDPMessage::searchMessage(target);
        for (int i = 0; i < times; ++i) sendto(udp, search.data(), search.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof(group));
    }
    char reply[2048];
    bool found = false;
    for (ssize_t got; !found && (got = recv(udp, reply, sizeof(reply), 0)) > 0;) {
        found = std::string_view(reply, static_cast<std::size_t>(got)).find(kMiniDLNADescription) != std::string_view::npos;
    }
    close(udp);
    if (!found) return -1;

    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(DiscoveryPeers::miniDLNAPort);
    inet_pton(AF_INET, DiscoveryPeers::peerAddress, &peer.sin_addr);
    std::size_t total = 0;
    if (connect(tcp, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0) {
        const std::string get = "GET /rootDesc.xml HTTP/1.1\r\nAccept: */*\r\nAccept-Encoding: gzip\r\nConnection: close\r\nHost: " + std::string(DiscoveryPeers::peerAddress) + ":8200\r\nUser-Agent: Tovrin/0.1\r\n\r\n";
        if (write(tcp, get.data(), get.size()) > 0) {
            char body[4096];
            for (ssize_t got; (got = read(tcp, body, sizeof(body))) > 0;) total += static_cast<std::size_t>(got);
        }
    }
    close(tcp);
    return total > 0 ? secondsSince(start) : -1;
}

}  // namespace

// The hub's search: from opening the listener (which searches at once) to minidlna's description
// fetched from its sender and read.
static void BM_DiscoverySearchToMiniDLNADescription(benchmark::State& state) {
    withMiniDLNA(state, [] {
        installHubConfiguration(MutableArray::make());
        RunLoop& loop = *RunLoop::current();
        const auto start = std::chrono::steady_clock::now();
        ServiceBrowser browser(&loop);
        if (!browser.startSSDPListener()) return -1.0;
        const bool read = loop.runUntil([&] { return browser.fetchQueue().isCheckedURL(kMiniDLNADescription); }, 15);
        const double seconds = secondsSince(start);
        browser.stopSSDPListener();
        return read ? seconds : -1.0;
    });
}
BENCHMARK(BM_DiscoverySearchToMiniDLNADescription)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_DiscoveryBareSearchAndFetch(benchmark::State& state) { withMiniDLNA(state, bareSearchAndFetch); }
BENCHMARK(BM_DiscoveryBareSearchAndFetch)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
