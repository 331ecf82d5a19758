/*
 * Recognises devices by the datagrams they send for discovery and writes what is known about them
 * into a record. BeaconMessages::read refuses oversized datagrams and hands the rest to the reader
 * for their kind. A reader answers Recognised once it has filled in fields such as brand, type and
 * port, Ignored for a message that is of no interest, and Dropped, with a log line, for one that
 * is malformed or too large. The record comes from the caller, and its "address" is used in the
 * log lines. The probe that asks WS-Discovery devices to answer is built here as well.
 */
#include "discovery/BeaconMessages.h"

#include <algorithm>

#include "config/KnownCodeSets.h"
#include "foundation/StringDecoding.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URL.h"
#include "platform/XMLParser.h"

namespace {

// What follows this prefix in a scope is taken as the model: a scope ending in "/hardware/CAM-1"
// gives "CAM-1".
constexpr const char* beaconONVIFHardwareScope = "onvif://www.onvif.org/hardware/";
constexpr const char* beaconWSAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr const char* beaconWSDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";

const char* beaconKindName(BeaconKind kind) {
    switch (kind) {
        case BeaconKind::Lutron: return "Lutron";
        case BeaconKind::WSDiscovery: return "WS-Discovery";
        case BeaconKind::DDDP: return "DDDP";
        case BeaconKind::Oppo: return "Oppo";
    }
    return "beacon";
}

void beaconDropped(BeaconKind kind, const MutableDictionary& record, std::string_view why) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "dropping a %s datagram from %@: %@", beaconKindName(kind), record.objectForKey("address"),
                     std::string(why));
}

// Drops the namespace prefix, which each sender chooses freely: "d:XAddrs" and "XAddrs" both give
// "XAddrs".
std::string_view beaconLocalName(std::string_view qualified) {
    const std::size_t colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string beaconTrimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Text of nothing but white space has no first character to keep; returning here keeps npos
    // out of the arithmetic below.
    if (first == std::string_view::npos) return "";
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// The texts of the first XAddrs, Scopes and endpoint Address elements of a probe match.
class WSDiscoveryMatchReader final : public XMLReaderDelegate {
public:
    // Unset means that the element was not seen, while an empty string means that it was there but
    // blank. The reader takes only elements whose text is still unset, so the first of each name
    // wins.
    std::optional<std::string> xAddrs, scopes, address;

    void parserDidStartElement(XMLReader&, const std::string& name, const Dictionary&) override {
        // Elements inside the one being collected are not looked at, though their text is added to
        // it.
        if (collecting_) return;
        const std::string_view local = beaconLocalName(name);
        if (local == "XAddrs" && !xAddrs) collecting_ = &xAddrs;
        else if (local == "Scopes" && !scopes) collecting_ = &scopes;
        else if (local == "Address" && !address) collecting_ = &address;
        if (collecting_) {
            collectingName_ = name;
            text_.clear();
        }
    }
    void parserFoundCharacters(XMLReader&, std::string_view text) override {
        // A parser may deliver one text in several pieces, so they are joined and trimmed only at
        // the end tag.
        if (collecting_) text_ += text;
    }
    void parserDidEndElement(XMLReader&, const std::string& name) override {
        // Compared with the full name, prefix included, so the end of a differently named nested
        // element does not stop the collecting.
        if (!collecting_ || name != collectingName_) return;
        *collecting_ = beaconTrimmed(text_);
        collecting_ = nullptr;
    }

private:
    std::optional<std::string>* collecting_ = nullptr;
    std::string collectingName_;
    std::string text_;
};

std::vector<std::string> beaconWords(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find_first_not_of(" \t\r\n", at);
        if (start == std::string_view::npos) break;
        // The last word has no white space after it; min turns npos into the text's length. "a  b"
        // gives the ranges 0 to 1 and 3 to 4.
        const std::size_t end = std::min(text.find_first_of(" \t\r\n", start), text.size());
        words.emplace_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

// One DDDP value, from just after its "=": how a -UUID value is trimmed depends on who made it.
std::string dddpValue(std::string_view name, std::string_view text, std::size_t& at) {
    // Without a closing ">" the value runs to the end of the text. at is left on the ">" or at
    // text.size(), which tells the caller whether anything remains to scan.
    const std::size_t close = std::min(text.find('>', at), text.size());
    std::string_view value = text.substr(at, close - at);
    at = close;
    if (name != "-UUID") return std::string(value);
    for (const std::string_view prefix : {"Veltis Control_", "GlobalCache_"}) {
        if (value.starts_with(prefix)) return std::string(value.substr(prefix.size()));
    }
    if (value.starts_with("GC100_")) {
        // 6 is the length of "GC100_". The id then ends at the next underscore, or at the end if
        // there is none: "GC100_12AB_x" gives "12AB".
        value.remove_prefix(6);
        return std::string(value.substr(0, value.find('_')));
    }
    std::string kept(value);
    // Other makers' ids lose their dashes, so "00-1A-2B" and "001A2B" become the same id.
    std::erase(kept, '-');
    return kept;
}

}  // namespace

BeaconReading BeaconMessages::read(BeaconKind kind, const Bytes& datagram, std::uint16_t senderPort, MutableDictionary& record,
                                   const BlasterCheck& blasters) {
    // A datagram of exactly the limit is refused too, as it cannot be told from a longer one that
    // was cut to fit.
    if (datagram.size() >= maximumDatagramLength) {
        beaconDropped(kind, record, "it fills the receive buffer and may have been cut");
        return BeaconReading::Dropped;
    }
    // Latin-1 gives every byte a character, so stray binary bytes do not make the decoding fail.
    // WS-Discovery gets the raw bytes instead, because an XML document states its own encoding.
    const std::string text = stringWithData(datagram, StringEncoding::ISOLatin1).value_or("");
    switch (kind) {
        case BeaconKind::Lutron: return readLutron(text, record);
        case BeaconKind::WSDiscovery: return readWSDiscovery(datagram, record);
        case BeaconKind::Oppo: return readOppo(text, senderPort, record);
        case BeaconKind::DDDP: return readDDDP(text, record, blasters);
    }
    return BeaconReading::Ignored;
}

// Only the leading "LEI" is checked; the fields set are constants and nothing else is read from
// the text.
BeaconReading BeaconMessages::readLutron(const std::string& text, MutableDictionary& record) {
    if (!text.starts_with("LEI")) return BeaconReading::Ignored;
    record.setObject("Lutron", "brand");
    record.setObject(12, "dtype");
    record.setObject(8, "type");
    record.setObject(23, "port");
    record.setObject("RadioRA 2", "model");
    return BeaconReading::Recognised;
}

// The record is left untouched until the service address has been accepted, so an ignored or
// dropped answer adds nothing to it.
BeaconReading BeaconMessages::readWSDiscovery(const Bytes& datagram, MutableDictionary& record) {
    WSDiscoveryMatchReader match;
    XMLReader reader(datagram);
    reader.setDelegate(&match);
    // Limits how deeply elements may nest in a document that comes from the network.
    reader.setMaximumDepth(maximumXMLDepth);
    if (!reader.parse()) {
        beaconDropped(BeaconKind::WSDiscovery, record, "not a well-formed document: " + reader.parserError()->text());
        return BeaconReading::Dropped;
    }
    // Probes (the hub's own and other searchers') and Hello or Bye messages name no service address.
    if (!match.xAddrs) return BeaconReading::Ignored;
    const std::vector<std::string> serviceAddresses = beaconWords(*match.xAddrs);
    // XAddrs is a list separated by white space. Only its first entry is used: it must be a URL
    // with a host, and its path becomes "onvifURL".
    const std::optional<URL> first = serviceAddresses.empty() ? std::nullopt : URL::URLWithString(serviceAddresses.front());
    if (!first || first->host().empty()) {
        beaconDropped(BeaconKind::WSDiscovery, record, "its XAddrs hold no service address");
        return BeaconReading::Dropped;
    }
    if (match.scopes) {
        for (const std::string& scope : beaconWords(*match.scopes)) {
            if (scope.starts_with(beaconONVIFHardwareScope)) {
                record.setObject(scope.substr(std::string_view(beaconONVIFHardwareScope).size()), "model");
                // The first hardware scope decides the model; without one, "model" is not set.
                break;
            }
        }
    }
    if (match.address && !match.address->empty()) record.setObject(*match.address, "persistent");
    record.setObject(30, "dtype");
    record.setObject(6, "type");
    record.setObject(80, "port");
    record.setObject("ONVIF", "brand");
    record.setObject(first->path(), "onvifURL");
    record.setObject(kCodeSetONVIF, "csuuid");
    return BeaconReading::Recognised;
}

BeaconReading BeaconMessages::readOppo(const std::string& text, std::uint16_t senderPort, MutableDictionary& record) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDiscovery, "Oppo Discovery Received from %@(%@): %@, original packet = %@", record.objectForKey("address"),
                     Value(static_cast<int>(senderPort)), Value(record), text);
    // Tested before the names below, so an announcement of this sort is ignored even if it
    // contains one of them.
    if (text.starts_with("NOTIFY")) return BeaconReading::Ignored;
    if (text.find("OPPO") == std::string::npos && text.find("OREMOTE") == std::string::npos) return BeaconReading::Ignored;
    // This mark selects type, port and code set together: with it type 8 on port 23, without it
    // type 4 on port 48360.
    const bool udp2 = text.find("UDP-2") != std::string::npos;
    record.setObject("Oppo", "brand");
    record.setObject(2, "dtype");
    record.setObject(udp2 ? 8 : 4, "type");
    record.setObject(udp2 ? 23 : 48360, "port");
    record.setObject(udp2 ? kCodeSetOppoUDP2 : kCodeSetOppoBinary, "csuuid");
    return BeaconReading::Recognised;
}

BeaconReading BeaconMessages::readDDDP(const std::string& text, MutableDictionary& record, const BlasterCheck& blasters) {
    // Entries are read apart first, so that a dropped beacon leaves the record as it was.
    std::vector<std::pair<std::string, std::string>> entries;
    // Reads entries of the form <name=value>. In "<-Make=Acme>" the "=" is at 6 and the value runs
    // from 7 to the ">" at 11; the entry is kept as "R-Make" with "Acme", and the search goes on
    // after 11.
    for (std::size_t open = text.find('<'); open != std::string::npos; open = text.find('<', open + 1)) {
        // A name ends at its "="; an entry whose name runs into "<" or ">" is broken and skipped.
        const std::size_t equals = text.find_first_of("=<>", open + 1);
        if (equals == std::string::npos) break;
        // The search resumes just after this "<", so in "<ab<-Make=M>" the inner entry is still
        // found. An entry with an empty name is skipped as well.
        if (text[equals] != '=' || equals == open + 1) continue;
        // Tested before adding, so exactly maximumDDDPEntries entries are accepted and one more
        // drops the whole beacon.
        if (entries.size() == maximumDDDPEntries) {
            beaconDropped(BeaconKind::DDDP, record, "more entries than a beacon has");
            return BeaconReading::Dropped;
        }
        const std::string name = text.substr(open + 1, equals - open - 1);
        std::size_t at = equals + 1;
        std::string value = dddpValue(name, text, at);
        // An empty or all-zero value counts as absent. Dashes are already gone from a -UUID here,
        // so "00-00-00-00-00-00" is caught too, and the beacon then lacks its R-UUID.
        if (!value.empty() && value != "000000000000") entries.emplace_back("R" + name, std::move(value));
        if (at == text.size()) break;
        open = at;
    }
    for (const auto& [key, value] : entries) record.setObject(value, key);
    const std::optional<std::string> model = record.stringForKey("R-Model");
    const std::optional<std::string> make = record.stringForKey("R-Make");
    const std::optional<std::string> uuid = record.stringForKey("R-UUID");
    // The count includes the fields the record arrived with: one of those plus the three required
    // here makes 4, which is too few. The "R" fields are already stored by now and stay in the
    // record when the beacon is ignored.
    if (!model || !make || !uuid || record.count() < 5) return BeaconReading::Ignored;
    record.setObject(*uuid, "persistent");
    // Sets the fields that the branches below have in common and returns Recognised, so that each
    // can end in a single return.
    auto device = [&](const char* brand, int type, int port) {
        if (brand) record.setObject(brand, "brand");
        record.setObject(type, "type");
        record.setObject(port, "port");
        return BeaconReading::Recognised;
    };
    if (*model == "GC-100-06" || *model == "GC-100-12" || *model == "GC-100-18") return device("gc", 1, 4998);
    if (model->starts_with("iTachFlex") || model->starts_with("Veltis Blaster ")) {
        const char* brand = "gc";
        // The checks are optional, and the first that accepts the record decides the brand;
        // otherwise it stays "gc". They must run before R-Model is replaced below, so that they
        // see the model as it was sent.
        if (blasters.isVeltisBlaster && blasters.isVeltisBlaster(record)) brand = "veltis";
        else if (blasters.isTovrinBlaster && blasters.isTovrinBlaster(record)) brand = "tovrin";
        // model is a copy, so it still holds the name from the beacon. Only its ending matters:
        // "WiFi" stays that, anything else becomes "Ethernet".
        if (std::string_view(brand) != "gc") record.setObject(model->ends_with("WiFi") ? "WiFi" : "Ethernet", "R-Model");
        return device(brand, 2, 4998);
    }
    if (*model == "iTachIP2IR" || *model == "iTachWF2IR" || *model == "iTachIP2SL" || *model == "iTachWF2SL") return device("gc", 2, 4998);
    if (*model == "iTachIP2CC" || *model == "iTachWF2CC") {
        record.setObject(1, "dtype");
        return device("Global Caché", 7, 4998);
    }
    // A missing R-SDKClass compares unequal. The makes are matched exactly, including case, and
    // one not listed ends as Ignored.
    if (record.stringForKey("R-SDKClass") == "Receiver") {
        record.setObject(16, "dtype");
        if (*make == "Pioneer") return device("Pioneer", 7, 8102);
        if (*make == "Yamaha") return device("Yamaha", 6, 80);
        if (*make == "DENON") return device("Denon", 7, 23);
    }
    return BeaconReading::Ignored;
}

// Both arguments go into the XML as they are, so they must be valid element text. The UUID comes
// without "uuid:", and a prefix in deviceType has to be one the Envelope declares, dn or tds.
std::string BeaconMessages::wsdProbeMessage(std::string_view deviceType, std::string_view messageUUID) {
    // The Envelope does not declare the wsa prefix, so each of the three header elements carries
    // this declaration itself.
    const std::string wsa = std::string(" xmlns:wsa=\"") + beaconWSAddressing + "\"";
    std::string probe = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    probe += "<Envelope xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
             "xmlns=\"http://www.w3.org/2003/05/soap-envelope\">";
    probe += "<Header><wsa:MessageID" + wsa + ">uuid:" + std::string(messageUUID) + "</wsa:MessageID>";
    probe += "<wsa:To" + wsa + ">urn:schemas-xmlsoap-org:ws:2005:04:discovery</wsa:To>";
    probe += "<wsa:Action" + wsa + ">" + beaconWSDiscovery + "/Probe</wsa:Action></Header>";
    // The default namespace changes from SOAP to WS-Discovery at Probe, which puts the unprefixed
    // Types and Scopes in the latter.
    probe += "<Body><Probe xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns=\"";
    probe += std::string(beaconWSDiscovery) + "\"><Types>" + std::string(deviceType) + "</Types><Scopes /></Probe></Body></Envelope>";
    return probe;
}
