// UDP sync datagrams handled per second: a handset's announce as it arrives from the socket, gated,
// recorded as a visible device and applied (the answer goes nowhere: no socket is open), against
// the bare binary property-list decoding of the same bytes.
#include <benchmark/benchmark.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "platform/PropertyListSerialization.h"
#include "support/TemporaryHome.h"
#include "sync/TovrinSync.h"

namespace {

// Builds the bytes once per benchmark, before the timed loop, so encoding is never measured. All
// three benchmarks get their input here and therefore handle identical datagrams.
Bytes handsetAnnounce(bool padToLimit) {
    MutableDictionary message = MutableDictionary::make({{"version", 5},
                                                         {"command", "announce"},
                                                         {"home", "H-1"},
                                                         {"name", "Kitchen handset"},
                                                         {"sender", "0022446688AA"},
                                                         {"sync", 10},
                                                         {"rversion", "4.2"},
                                                         {"rbuild", "4210"},
                                                         {"model", "Handset7,1"},
                                                         {"osversion", "17.2 Build (21C62)"},
                                                         {"locked", false},
                                                         {"room", "R-1"}});
    // The filler is 400 bytes shorter than the datagram limit, which leaves that much for the
    // other fields and the property list's own overhead.
    if (padToLimit) message.setObject(std::string(TovrinSync::maximumDatagramLength - 400, 'x'), "pad");
    return PropertyListSerialization::dataWithPropertyList(message, PropertyListFormat::Binary).value();
}

// The stored configuration matches the announce: the same home H-1, the same sync number 10 and a
// room R-1 that exists. Changing one side alone would send the datagram down a different path and
// alter what is measured.
void setUp() {
    useTemporaryHome();
    TovrinApplication::shared().setTovrinAgent(true);
    TovrinGranule::setPairStateForTesting(0);
    TovrinConfiguration::shared().setCurrentTovrinData(
        Dictionary::make({{"version", 74}, {"home", "H-1"}, {"sync", 10}, {"rooms", Array::make({Dictionary::make({{"uuid", "R-1"}})})}}));
}

void BM_SyncDatagramReceived(benchmark::State& state) {
    setUp();
    const Bytes datagram = handsetAnnounce(state.range(0) != 0);
    TovrinSync sync;
    // One TovrinSync takes the same datagram from the same address each time, so after the first
    // pass the loop measures repeated announces from a known sender.
    for (auto _ : state) sync.rsReceiveDatagram(datagram, "10.0.0.2");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(datagram.size()));
}
// Argument 0 is the plain announce and 1 the padded one. The other two benchmarks use the same
// arguments, so their rows can be compared pair by pair.
BENCHMARK(BM_SyncDatagramReceived)->Arg(0)->Arg(1)->ArgName("padded");

void BM_SyncDatagramDecoded(benchmark::State& state) {
    const Bytes datagram = handsetAnnounce(state.range(0) != 0);
    TovrinSync sync;
    // DoNotOptimize makes the result count as used, so the compiler cannot drop the decoding.
    for (auto _ : state) benchmark::DoNotOptimize(TovrinSync::decodeDatagram(datagram));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncDatagramDecoded)->Arg(0)->Arg(1)->ArgName("padded");

// Reference: the property-list reader alone.
void BM_SyncDatagramBarePlist(benchmark::State& state) {
    const Bytes datagram = handsetAnnounce(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(PropertyListSerialization::propertyListWithData(datagram));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SyncDatagramBarePlist)->Arg(0)->Arg(1)->ArgName("padded");

}  // namespace
