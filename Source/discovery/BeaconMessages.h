#pragma once
// BeaconMessages: what the vendors' own discovery datagrams say, read into a service record, and the
// probes the hub sends for two of them. No sockets, no state: ServiceBrowser's beacon listeners
// hand each datagram here with a record that holds the sender's "address".
//
//   MutableDictionary record = MutableDictionary::make({{"address", "192.168.1.30"}});
//   switch (BeaconMessages::read(BeaconKind::DDDP, datagram, senderPort, record)) {
//       case BeaconReading::Recognised: ...  // a device record, ready for reconciliation
//       case BeaconReading::Ignored: ...     // not a device (another message of the protocol)
//       case BeaconReading::Dropped: ...     // cut, oversized or malformed: logged here
//   }
//
// Lutron (2056): a datagram beginning with "LEI" is a RadioRA 2 main repeater.
// WS-Discovery (3702): a probe match, read through the hardened XML reader; its first XAddrs entry
//   gives "onvifURL", its hardware scope "model", its endpoint address "persistent".
// Oppo (7624): a reply naming the player ("OPPO" or "OREMOTE"); NOTIFY messages (probes) are not.
// DDDP (9131): "<-Name=value>" entries; the UUID, model and make pick the device.
//
// Limits: a datagram that fills the listeners' whole receive buffer may have been cut and is
// dropped; WS-Discovery documents nest at most maximumXMLDepth deep, and a DDDP beacon holds at most
// maximumDDDPEntries entries.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/Value.h"

enum class BeaconKind { Lutron, WSDiscovery, DDDP, Oppo };
enum class BeaconReading { Recognised, Ignored, Dropped };

class BeaconMessages {
public:
    static constexpr std::size_t maximumDatagramLength = 4096;  // the receive buffer: longer ones are cut
    static constexpr std::size_t maximumXMLDepth = 32;
    static constexpr std::size_t maximumDDDPEntries = 64;

    struct Listener {
        BeaconKind kind;
        std::uint16_t port;
        const char* group;
    };
    static constexpr Listener lutron{BeaconKind::Lutron, 2056, "239.120.159.197"};
    static constexpr Listener wsDiscovery{BeaconKind::WSDiscovery, 3702, "239.255.255.250"};
    static constexpr Listener dddp{BeaconKind::DDDP, 9131, "239.255.250.250"};
    static constexpr Listener oppo{BeaconKind::Oppo, 7624, "239.255.255.250"};

    // Whether a DDDP record's "persistent" names one of the product's blasters.
    struct BlasterCheck {
        std::function<bool(const Dictionary&)> isVeltisBlaster;
        std::function<bool(const Dictionary&)> isTovrinBlaster;
    };

    // `senderPort` only goes into log lines.
    static BeaconReading read(BeaconKind kind, const Bytes& datagram, std::uint16_t senderPort, MutableDictionary& record,
                              const BlasterCheck& blasters = {});

    // One WS-Discovery Probe for a device type ("dn:NetworkVideoTransmitter", "tds:Device").
    static std::string wsdProbeMessage(std::string_view deviceType, std::string_view messageUUID);
    static constexpr const char* wsdDeviceTypes[] = {"dn:NetworkVideoTransmitter", "tds:Device"};
    static constexpr std::string_view oppoProbe = "NOTIFY OREMOTE LOGIN";

private:
    static BeaconReading readLutron(const std::string& text, MutableDictionary& record);
    static BeaconReading readWSDiscovery(const Bytes& datagram, MutableDictionary& record);
    static BeaconReading readOppo(const std::string& text, std::uint16_t senderPort, MutableDictionary& record);
    static BeaconReading readDDDP(const std::string& text, MutableDictionary& record, const BlasterCheck& blasters);
};
