// What the vendor beacons say: Lutron, WS-Discovery, DDDP and Oppo datagrams read into service
// records, and the datagrams that are dropped (cut, malformed, hostile XML) with a log line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/KnownCodeSets.h"
#include "discovery/BeaconMessages.h"
#include "platform/XMLParser.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace {

Bytes beaconFixture(const std::string& name) { return readFile(fixturesDirectory() / "discovery" / "beacons" / name); }

Bytes beaconBytesOfText(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One row of the table: a datagram and its kind go in, the reading and the state of the record
// come out. Keys that a row names in neither expected nor absent are not checked, so a row lists
// just what its case is about.
struct BeaconCase {
    const char* what;
    BeaconKind kind;
    Bytes datagram;
    BeaconReading reading;
    Dictionary expected;  // keys the record must hold afterwards (besides "address")
    std::vector<const char*> absent = {};
};

// The sender's address is in the record before the datagram is read. BeaconMessages::read adds to
// this record and must leave the address alone, which the tests check afterwards.
MutableDictionary beaconRecordFromPeer() { return MutableDictionary::make({{"address", "192.168.1.30"}}); }

// The first predicate stands for the veltis brand and the second for tovrin. Both look at
// "persistent", so read must have stored the cleaned identifier in the record before it asks them.
// The names are captured by value, because the predicates outlive this call's arguments.
BeaconMessages::BlasterCheck blastersNamed(const std::string& veltis, const std::string& tovrin) {
    return {[veltis](const Dictionary& d) { return d.stringForKey("persistent") == veltis; },
            [tovrin](const Dictionary& d) { return d.stringForKey("persistent") == tovrin; }};
}

// Builds a beacon of five entries, each between "<-" and ">" with its key and value parted by "=",
// and a carriage return at the end. The values go in unescaped, so one that contains ">" would end
// its entry early.
std::string dddpBeacon(const std::string& uuid, const std::string& model, const std::string& make, const std::string& sdkClass) {
    return "AMXB<-UUID=" + uuid + "><-SDKClass=" + sdkClass + "><-Make=" + make + "><-Model=" + model + "><-Revision=1.0>\r";
}

}  // namespace

TEST(BeaconMessages, DatagramsBecomeRecords) {
    // Several DDDP rows differ in one detail that decides the outcome.
    // "GC100_000C1E0A1B2C_GlobalCache" and "00-0C-1E-0A-1B-2C" both have to give the persistent
    // value 000C1E0A1B2C. With the same make, the model GC-100-12 gives type 1, iTachIP2IR type 2
    // and iTachIP2CC type 7. Three entries are too few, while four entries with a key and a value
    // are enough even after a piece of junk. An ignored datagram may still leave keys behind: the
    // Onkyo receiver sets dtype 16 but gets no brand.
    const std::vector<BeaconCase> cases = {
        {"Lutron main repeater", BeaconKind::Lutron, beaconFixture("lutron-main-repeater.bin"), BeaconReading::Recognised,
         Dictionary::make({{"brand", "Lutron"}, {"dtype", 12}, {"type", 8}, {"port", 23}, {"model", "RadioRA 2"}})},
        {"Lutron datagram shorter than LEI", BeaconKind::Lutron, beaconBytesOfText("LE"), BeaconReading::Ignored, Dictionary::make(), {"brand"}},
        {"Lutron datagram of another kind", BeaconKind::Lutron, beaconBytesOfText("XLEI"), BeaconReading::Ignored, Dictionary::make(), {"brand"}},
        {"ONVIF probe match", BeaconKind::WSDiscovery, beaconFixture("wsd-probe-match.xml"), BeaconReading::Recognised,
         Dictionary::make({{"dtype", 30},
                           {"type", 6},
                           {"port", 80},
                           {"brand", "ONVIF"},
                           {"onvifURL", "/onvif/device_service"},
                           {"model", "DS-2CD2042WD"},
                           {"persistent", "urn:uuid:2419d68a-2dd2-21b2-a205-0012345678ab"},
                           {"csuuid", kCodeSetONVIF}})},
        {"the hub's own probe", BeaconKind::WSDiscovery,
         beaconBytesOfText(BeaconMessages::wsdProbeMessage("tds:Device", "5B6C7D8E-0000-4000-8000-000000000001")), BeaconReading::Ignored,
         Dictionary::make(), {"brand"}},
        {"DDDP iTach", BeaconKind::DDDP, beaconFixture("dddp-itach.bin"), BeaconReading::Recognised,
         Dictionary::make({{"brand", "gc"}, {"type", 2}, {"port", 4998}, {"persistent", "000C1E0A1B2C"}, {"R-Model", "iTachIP2IR"},
                           {"R-Make", "GlobalCache"}, {"R-SDKClass", "Utility"}})},
        {"DDDP GC-100 keeps the serial before its module suffix", BeaconKind::DDDP,
         beaconBytesOfText(dddpBeacon("GC100_000C1E0A1B2C_GlobalCache", "GC-100-12", "GlobalCache", "Utility")), BeaconReading::Recognised,
         Dictionary::make({{"brand", "gc"}, {"type", 1}, {"port", 4998}, {"persistent", "000C1E0A1B2C"}})},
        {"DDDP UUID loses its dashes", BeaconKind::DDDP, beaconBytesOfText(dddpBeacon("00-0C-1E-0A-1B-2C", "iTachWF2SL", "GlobalCache", "Utility")),
         BeaconReading::Recognised, Dictionary::make({{"persistent", "000C1E0A1B2C"}, {"type", 2}})},
        {"DDDP serial-to-IP bridge", BeaconKind::DDDP, beaconBytesOfText(dddpBeacon("GlobalCache_AA", "iTachIP2CC", "GlobalCache", "Utility")),
         BeaconReading::Recognised, Dictionary::make({{"brand", "Global Caché"}, {"type", 7}, {"dtype", 1}, {"port", 4998}})},
        {"DDDP Pioneer receiver", BeaconKind::DDDP, beaconBytesOfText(dddpBeacon("AABBCCDDEEFF", "VSX-1130", "Pioneer", "Receiver")),
         BeaconReading::Recognised, Dictionary::make({{"brand", "Pioneer"}, {"type", 7}, {"port", 8102}, {"dtype", 16}})},
        {"DDDP Yamaha receiver", BeaconKind::DDDP, beaconBytesOfText(dddpBeacon("AABBCCDDEEFF", "RX-V685", "Yamaha", "Receiver")),
         BeaconReading::Recognised, Dictionary::make({{"brand", "Yamaha"}, {"type", 6}, {"port", 80}, {"dtype", 16}})},
        {"DDDP Denon receiver", BeaconKind::DDDP, beaconBytesOfText(dddpBeacon("AABBCCDDEEFF", "AVR-X3700H", "DENON", "Receiver")),
         BeaconReading::Recognised, Dictionary::make({{"brand", "Denon"}, {"type", 7}, {"port", 23}, {"dtype", 16}})},
        {"DDDP receiver of another make", BeaconKind::DDDP, beaconBytesOfText(dddpBeacon("AABBCCDDEEFF", "RX-1", "Onkyo", "Receiver")),
         BeaconReading::Ignored, Dictionary::make({{"dtype", 16}}), {"brand"}},
        {"DDDP all-zero UUID", BeaconKind::DDDP, beaconBytesOfText(dddpBeacon("000000000000", "iTachIP2IR", "GlobalCache", "Utility")),
         BeaconReading::Ignored, Dictionary::make(), {"R-UUID", "persistent"}},
        {"DDDP with too few entries", BeaconKind::DDDP, beaconBytesOfText("AMXB<-UUID=AABBCCDDEEFF><-Model=iTachIP2IR><-Make=GlobalCache>"),
         BeaconReading::Ignored, Dictionary::make({{"R-UUID", "AABBCCDDEEFF"}}), {"persistent"}},
        {"DDDP entries without '=' are skipped", BeaconKind::DDDP,
         beaconBytesOfText("<junk><-UUID=AABBCCDDEEFF><-Model=iTachIP2IR><-Make=GlobalCache><-Status=Ready>"), BeaconReading::Recognised,
         Dictionary::make({{"persistent", "AABBCCDDEEFF"}})},
        {"Oppo UDP-203", BeaconKind::Oppo, beaconFixture("oppo-udp203.bin"), BeaconReading::Recognised,
         Dictionary::make({{"brand", "Oppo"}, {"dtype", 2}, {"type", 8}, {"port", 23}, {"csuuid", kCodeSetOppoUDP2}})},
        {"Oppo BDP player", BeaconKind::Oppo, beaconBytesOfText("OREMOTE BDP-103 ready"), BeaconReading::Recognised,
         Dictionary::make({{"type", 4}, {"port", 48360}, {"csuuid", kCodeSetOppoBinary}})},
        {"Oppo probe (another searcher's)", BeaconKind::Oppo, beaconBytesOfText(BeaconMessages::oppoProbe), BeaconReading::Ignored,
         Dictionary::make(), {"brand"}},
        {"Oppo text naming no player", BeaconKind::Oppo, beaconBytesOfText("HELLO"), BeaconReading::Ignored, Dictionary::make(), {"brand"}},
    };
    for (const BeaconCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from a new record, so a key set by one datagram cannot satisfy or spoil
        // the next row.
        MutableDictionary record = beaconRecordFromPeer();
        // The number is the sender's port. It is the same for all rows, whatever their kind, so
        // the kind is chosen by the first argument and not by the port.
        EXPECT_EQ(BeaconMessages::read(c.kind, c.datagram, 7624, record), c.reading);
        for (const auto& [key, value] : c.expected.entries()) EXPECT_EQ(record.objectForKey(key), value) << key;
        for (const char* key : c.absent) EXPECT_TRUE(record.objectForKey(key).isNil()) << key;
        EXPECT_EQ(record.stringForKey("address"), "192.168.1.30");
    }
}

// Blasters and gateways send the same form of beacon, so the identifier has to tell them apart.
// The last two rows show it: both have the model iTachFlexWiFi, but 222222222222 satisfies the
// second predicate and becomes tovrin with the short model WiFi, while 333333333333 satisfies
// neither and stays gc with its full model. In the first row the part before the underscore must
// be gone before the comparison, or 111111111111 would not match.
TEST(BeaconMessages, BlastersOfTheProductAreToldFromGatewaysOfTheSameFamily) {
    const BeaconMessages::BlasterCheck blasters = blastersNamed("111111111111", "222222222222");
    struct Blaster {
        std::string uuid, model;
        const char* brand;
        const char* reportedModel;
    } cases[] = {
        {"Veltis Control_111111111111", "Veltis Blaster WiFi", "veltis", "WiFi"},
        {"222222222222", "iTachFlexEthernet", "tovrin", "Ethernet"},
        {"222222222222", "iTachFlexWiFi", "tovrin", "WiFi"},
        {"333333333333", "iTachFlexWiFi", "gc", "iTachFlexWiFi"},
    };
    for (const Blaster& c : cases) {
        SCOPED_TRACE(c.uuid + " " + c.model);
        MutableDictionary record = beaconRecordFromPeer();
        ASSERT_EQ(BeaconMessages::read(BeaconKind::DDDP, beaconBytesOfText(dddpBeacon(c.uuid, c.model, "GlobalCache", "Utility")), 9131, record,
                                       blasters),
                  BeaconReading::Recognised);
        EXPECT_EQ(record.stringForKey("brand"), c.brand);
        EXPECT_EQ(record.stringForKey("R-Model"), c.reportedModel);
        // Blasters and gateways share type 2, so other code has to look at the brand to tell them
        // apart.
        EXPECT_EQ(record.integerForKey("type"), 2);
    }
}

// Dropping differs from ignoring in two ways checked here: a log line names the kind, the sender
// and the reason, and the record gains nothing.
TEST(BeaconMessages, CutMalformedAndHostileDatagramsAreDroppedWithALogLine) {
    // Entity b is ten times a, and a is ten characters, so the single reference in XAddrs would
    // grow to 100. Further levels would multiply in the same way, so the document has to be
    // refused and not expanded. The expected log line is the one used for a cut reply.
    const std::string entityBomb =
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
        "<Envelope><d:XAddrs>http://192.168.1.30/&b;</d:XAddrs></Envelope>";
    // Forty elements are opened and forty closed around XAddrs, which makes 41 levels. The tags
    // balance, so the depth is the only thing wrong with this document.
    std::string deep = "<?xml version=\"1.0\"?>";
    for (int i = 0; i < 40; ++i) deep += "<e>";
    deep += "<d:XAddrs>http://192.168.1.30/x</d:XAddrs>";
    for (int i = 0; i < 40; ++i) deep += "</e>";
    std::string manyEntries;
    // The loop runs up to and including the maximum, which gives one entry more than allowed: with
    // a limit of N the names go from E0 to EN. Each entry is well formed by itself, so the number
    // alone causes the drop.
    for (std::size_t i = 0; i <= BeaconMessages::maximumDDDPEntries; ++i) manyEntries += "<-E" + std::to_string(i) + "=1>";
    struct Dropped {
        const char* what;
        BeaconKind kind;
        Bytes datagram;
        // The text that the log must contain. The first row is exactly as long as the receive
        // buffer: at that length a whole datagram looks the same as the start of a longer one, so
        // it is dropped although nothing proves that it was cut.
        const char* logged;
    } cases[] = {
        {"a datagram that fills the receive buffer", BeaconKind::Lutron, Bytes(BeaconMessages::maximumDatagramLength, 'L'),
         "dropping a Lutron datagram from 192.168.1.30: it fills the receive buffer and may have been cut"},
        {"a cut WS-Discovery reply", BeaconKind::WSDiscovery, beaconBytesOfText("<?xml version=\"1.0\"?><Envelope><d:XAddrs>http://192.168.1.30/"),
         "dropping a WS-Discovery datagram from 192.168.1.30: not a well-formed document"},
        {"entity declarations", BeaconKind::WSDiscovery, beaconBytesOfText(entityBomb),
         "dropping a WS-Discovery datagram from 192.168.1.30: not a well-formed document"},
        {"nesting deeper than a reply has", BeaconKind::WSDiscovery, beaconBytesOfText(deep),
         "dropping a WS-Discovery datagram from 192.168.1.30: not a well-formed document"},
        {"XAddrs without an address", BeaconKind::WSDiscovery, beaconBytesOfText("<Envelope><d:XAddrs>  </d:XAddrs></Envelope>"),
         "dropping a WS-Discovery datagram from 192.168.1.30: its XAddrs hold no service address"},
        {"a DDDP beacon with more entries than beacons carry", BeaconKind::DDDP, beaconBytesOfText(manyEntries),
         "dropping a DDDP datagram from 192.168.1.30: more entries than a beacon has"},
    };
    for (const Dropped& c : cases) {
        SCOPED_TRACE(c.what);
        // The capture is made anew for each row. Three of the rows expect the very same line, and
        // with one capture for all of them the first would satisfy the other two.
        LogCapture log;
        MutableDictionary record = beaconRecordFromPeer();
        EXPECT_EQ(BeaconMessages::read(c.kind, c.datagram, 3702, record), BeaconReading::Dropped);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        // The one key left is the address. A reader that stored values while still parsing would
        // fail here, because a datagram may turn out to be bad only near its end.
        EXPECT_EQ(record.count(), 1u) << Value(record).description();
    }
}

// HELLO names no player and is ignored, yet it must still be logged with its sender's address and
// port. The two parts of the message are searched for separately, so the text between them is left
// open.
TEST(BeaconMessages, OppoDatagramsAreLoggedWithTheirSender) {
    LogCapture log;
    MutableDictionary record = beaconRecordFromPeer();
    BeaconMessages::read(BeaconKind::Oppo, beaconBytesOfText("HELLO"), 40123, record);
    EXPECT_TRUE(log.contains("Oppo Discovery Received from 192.168.1.30(40123): ")) << log.text();
    EXPECT_TRUE(log.contains("original packet = HELLO")) << log.text();
}

TEST(BeaconMessages, WSDiscoveryProbeIsTheSOAPEnvelopeOfItsDeviceType) {
    const std::string probe = BeaconMessages::wsdProbeMessage("dn:NetworkVideoTransmitter", "0A1B2C3D-0000-4000-8000-00000000000E");
    EXPECT_TRUE(probe.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?><Envelope "));
    // The envelope has to be one unbroken line, without line breaks or tabs between its elements.
    EXPECT_EQ(probe.find_first_of("\r\n\t"), std::string::npos);
    // The parts are looked up one by one, so their order in the envelope is not checked. The
    // device type is a prefixed name inside Types, and a receiver can resolve "dn:" only through
    // the xmlns:dn declaration, which is why the namespaces are checked along with it.
    for (const char* part : {"xmlns=\"http://www.w3.org/2003/05/soap-envelope\"", "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\"",
                             "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"",
                             "<wsa:MessageID xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\">uuid:0A1B2C3D-0000-4000-8000-00000000000E</wsa:MessageID>",
                             ">urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>",
                             ">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</wsa:Action>",
                             "<Probe xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                             "xmlns=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><Types>dn:NetworkVideoTransmitter</Types><Scopes /></Probe>"}) {
        EXPECT_NE(probe.find(part), std::string::npos) << part;
    }
    // Well-formed, so that cameras' parsers take it.
    XMLReader reader(probe);
    EXPECT_TRUE(reader.parse());
}
