#include "codesets/AlternateDevices.h"

#include "foundation/FormatNumbers.h"
#include "foundation/StringGenerators.h"
#include "platform/UserDefaults.h"

namespace {

constexpr const char* kRadioDirectoryHostKey = "radiodirectoryhost";
constexpr const char* kDefaultRadioDirectoryHost = "opml.radiotime.com";

// Identifiers made once per run, so that every derivation of these records names the same device.
const std::string& sonosRadioIdentifier() {
    static const std::string identifier = stringWithUUID();
    return identifier;
}

const std::string& kaleidescapeIdentifier() {
    static const std::string identifier = stringWithUUID();
    return identifier;
}

using Entries = std::initializer_list<std::pair<std::string_view, Value>>;

MutableDictionary copyWith(const Dictionary& device, Entries entries) {
    MutableDictionary alternate = device.mutableCopy();
    for (const auto& [key, value] : entries) alternate.setObject(value, key);
    return alternate;
}

}  // namespace

std::string radioDirectoryHost() {
    const std::optional<std::string> host = UserDefaults::standardUserDefaults().stringForKey(kRadioDirectoryHostKey);
    return host && !host->empty() ? *host : kDefaultRadioDirectoryHost;
}

std::optional<Array> alternateDevicesForDevice(const Dictionary& device) {
    // Read in place: every code-set lookup of a button press asks this.
    const Value codeSet = device.objectForKey("codesetuuid");
    const std::string* text = codeSet.stringPointer();
    if (!text) return std::nullopt;
    const std::string_view uuid = *text;
    std::vector<Value> alternates;
    if (uuid == "F6092665-7F6F-4436-B043-21BE5FC29880") {
        alternates.emplace_back(copyWith(device, {{"port", 50002}, {"type", 1}, {"cat", "BDP Extension"},
                                                  {"codesetuuid", "B326A0D1-6101-4B8F-A6DF-2A9A2D41B79D"}}));
        alternates.emplace_back(copyWith(device, {{"port", 50202}, {"type", 1}, {"cat", "BDP Guide"},
                                                  {"codesetuuid", "65B23AC9-5DA7-44D4-B61E-1B2605132D01"}}));
    } else if (uuid == "B940A636-D111-4A91-9FAE-0B4C620F044A") {
        alternates.emplace_back(copyWith(device, {{"method", "udp"}, {"port", 9777}, {"cat", "Event Client"}, {"type", 1},
                                                  {"codesetuuid", "229BF179-3EE2-4435-AE6C-CF543A637C71"}}));
    } else if (uuid == "F5A0D622-5FE6-49ED-935F-FBFA2A9E3CFE") {
        alternates.emplace_back(copyWith(device, {{"method", "udp"}, {"port", 9778}, {"cat", "Event Client"}, {"type", 1},
                                                  {"codesetuuid", "8DBD175F-56F0-4F79-A158-849A3DB6EC9D"}}));
        alternates.emplace_back(copyWith(device, {{"method", "http"}, {"port", 32400}, {"cat", "Media Server"}, {"type", 1},
                                                  {"model", "Media Server"}, {"codesetuuid", "EFA1CBDE-2C90-4BA5-BF65-0E421365DC2C"}}));
    } else if (uuid == "975D9D5C-6150-4E66-8FB7-0165E18DCB93") {
        alternates.emplace_back(copyWith(device, {{"method", "http"}, {"port", 32400}, {"cat", "Media Server"}, {"type", 1},
                                                  {"model", "Media Server"}, {"codesetuuid", "EFA1CBDE-2C90-4BA5-BF65-0E421365DC2C"}}));
    } else if (uuid == "7DAA325F-0CA8-4E74-AAA7-D1777CA9D3C6") {
        alternates.emplace_back(copyWith(device, {{"method", "http"}, {"port", 8080}}));
    } else if (uuid == "1D0DFB53-C021-4503-A5D2-97C5021B99A5") {
        // Not a copy: the radio directory is a service of its own, not a second port of the player.
        alternates.emplace_back(MutableDictionary::make({{"brand", "Sonos"},
                                                         {"cat", "Radio Extension"},
                                                         {"type", 1},
                                                         {"method", "http"},
                                                         {"address", radioDirectoryHost()},
                                                         {"port", 80},
                                                         {"uuid", sonosRadioIdentifier()},
                                                         {"codesetuuid", "E194E2D6-D6B0-4231-9B94-922DBDF4AC2B"}}));
    } else if (uuid == "08704882-C26F-4FEE-84C7-51405A9AB8AF") {
        alternates.emplace_back(copyWith(device, {{"method", "http"}, {"port", 80}, {"cat", "KEAOS Extension"}, {"type", 1},
                                                  {"uuid", kaleidescapeIdentifier()},
                                                  {"codesetuuid", "989755A5-DF56-465F-82A9-0AEE09516AAD"}}));
    } else if (uuid == "8A0900E7-881B-45F9-8C0A-CCF14421729D") {
        // Ports are numbers; a port stored as text is read as its number.
        const Value uport = device.objectForKey("uport");
        if (uport.isNumber() || uport.isString())
            alternates.emplace_back(copyWith(device, {{"method", "http"}, {"port", integerValueOfObject(uport)},
                                                      {"codesetuuid", "BDC17BC9-A7A4-4771-9C4C-9085ADAEC085"},
                                                      {"uuid", stringWithUUID()}}));
        alternates.emplace_back(copyWith(device, {{"method", "http"}, {"port", 8080}, {"type", 1},
                                                  {"codesetuuid", "3C44916A-D8EB-4CC5-9043-F2891BBABC7D"},
                                                  {"uuid", stringWithUUID()}}));
    }
    if (alternates.empty()) return std::nullopt;
    return Array::make(std::move(alternates));
}

std::optional<MutableDictionary> alternateDeviceForDevice(const Dictionary& device, std::int64_t index) {
    const std::optional<Array> alternates = alternateDevicesForDevice(device);
    if (!alternates || index < 0 || static_cast<std::uint64_t>(index) >= alternates->count()) return std::nullopt;
    return alternates->objectAtIndex(static_cast<std::size_t>(index)).asMutableDictionary();
}
