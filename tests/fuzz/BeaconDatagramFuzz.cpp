// Vendor beacon datagrams (Lutron, WS-Discovery, DDDP, Oppo) as anything on the home network can send
// them to the listeners' multicast ports. Whatever arrives, a reading either recognises a device
// with the keys reconciliation needs, or leaves the record as it was.
//
// Input: [kind: 0 Lutron, 1 WS-Discovery, 2 DDDP, 3 Oppo] [datagram...]
#include <cstddef>
#include <cstdint>

#include "discovery/BeaconMessages.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    static constexpr BeaconKind kKinds[] = {BeaconKind::Lutron, BeaconKind::WSDiscovery, BeaconKind::DDDP, BeaconKind::Oppo};
    FuzzInput input(data, size);
    const BeaconKind kind = kKinds[input.takeByte() % std::size(kKinds)];
    const Bytes datagram = input.restBytes();
    const BeaconMessages::BlasterCheck blasters{[](const Dictionary& d) { return d.stringForKey("persistent") == "111111111111"; },
                                                [](const Dictionary&) { return false; }};
    MutableDictionary record = MutableDictionary::make({{"address", "192.168.1.30"}});
    const BeaconReading reading = BeaconMessages::read(kind, datagram, 9131, record, blasters);
    if (reading == BeaconReading::Recognised) {
        fuzzCheck(record.stringForKey("brand").has_value(), "a recognised beacon names its brand");
        fuzzCheck(record.integerForKey("type").has_value() && record.integerForKey("port").has_value(),
                  "a recognised beacon has a connection type and port");
    } else if (reading == BeaconReading::Dropped) {
        fuzzCheck(record.count() == 1, "a dropped beacon leaves the record as it was");
    }
    fuzzCheck(record.stringForKey("address") == "192.168.1.30", "the sender's address stays");
    return 0;
}
