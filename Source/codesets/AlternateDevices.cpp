/*
 * Works out, from the code set in a device record, the further records for the same box. The list
 * is built anew on every call, mostly by copying the record and replacing a few of its keys, and
 * alternateDeviceForDevice picks one entry from it by position. The order in which a branch
 * appends its records is therefore something callers depend on. What outlasts a call is a pair of
 * identifiers made at first use, while the radio directory host is looked up in the user defaults
 * each time.
 */
#include "codesets/AlternateDevices.h"

#include "config/KnownCodeSets.h"
#include "foundation/FormatNumbers.h"
#include "foundation/StringGenerators.h"
#include "platform/UserDefaults.h"

namespace {

constexpr const char* kRadioDirectoryHostKey = "radiodirectoryhost";
constexpr const char* kDefaultRadioDirectoryHost = "opml.radiotime.com";

// Identifiers made once per run, so that every derivation of these records names the same device.
const std::string& sonosRadioIdentifier() {
    // A static local is initialized once even when several threads arrive together, so no lock is
    // needed.
    static const std::string identifier = stringWithUUID();
    return identifier;
}

const std::string& kaleidescapeIdentifier() {
    static const std::string identifier = stringWithUUID();
    return identifier;
}

using Entries = std::initializer_list<std::pair<std::string_view, Value>>;

// Keys in entries replace the device's own, and the rest carry over, so a branch lists just what
// differs. The device record itself stays as it is.
MutableDictionary copyWith(const Dictionary& device, Entries entries) {
    MutableDictionary alternate = device.mutableCopy();
    for (const auto& [key, value] : entries) alternate.setObject(value, key);
    return alternate;
}

}  // namespace

std::string radioDirectoryHost() {
    const std::optional<std::string> host = UserDefaults::standardUserDefaults().stringForKey(kRadioDirectoryHostKey);
    // A default that is set but empty counts as unset.
    return host && !host->empty() ? *host : kDefaultRadioDirectoryHost;
}

std::optional<Array> alternateDevicesForDevice(const Dictionary& device) {
    // Read in place: every code-set lookup of a button press asks this.
    const Value codeSet = device.objectForKey("codesetuuid");
    // The pointer and the view made from it refer to text held elsewhere, so codeSet stays a named
    // local for as long as uuid is compared.
    const std::string* text = codeSet.stringPointer();
    if (!text) return std::nullopt;
    const std::string_view uuid = *text;
    std::vector<Value> alternates;
    if (uuid == kCodeSetSonyBluRay2012) {
        // The extension record is index 0 and the guide record index 1; swapping them would change
        // what alternateDeviceForDevice returns for a given index.
        alternates.emplace_back(copyWith(device, {{"port", 50002}, {"type", 1}, {"cat", "BDP Extension"},
                                                  {"codesetuuid", kCodeSetSonyBluRayExtension}}));
        alternates.emplace_back(copyWith(device, {{"port", 50202}, {"type", 1}, {"cat", "BDP Guide"},
                                                  {"codesetuuid", kCodeSetSonyBluRayGuide}}));
    } else if (uuid == kCodeSetXBMC) {
        alternates.emplace_back(copyWith(device, {{"method", "udp"}, {"port", 9777}, {"cat", "Event Client"}, {"type", 1},
                                                  {"codesetuuid", kCodeSetXBMCEventClient}}));
    } else if (uuid == kCodeSetPlexHomeTheater) {
        // Here the event client is index 0 and the media server index 1. For Plex Media Player,
        // below, the media server is index 0.
        alternates.emplace_back(copyWith(device, {{"method", "udp"}, {"port", 9778}, {"cat", "Event Client"}, {"type", 1},
                                                  {"codesetuuid", kCodeSetPlexHomeTheaterEventClient}}));
        alternates.emplace_back(copyWith(device, {{"method", "http"}, {"port", 32400}, {"cat", "Media Server"}, {"type", 1},
                                                  {"model", "Media Server"}, {"codesetuuid", kCodeSetPlexMediaServer}}));
    } else if (uuid == kCodeSetPlexMediaPlayer) {
        alternates.emplace_back(copyWith(device, {{"method", "http"}, {"port", 32400}, {"cat", "Media Server"}, {"type", 1},
                                                  {"model", "Media Server"}, {"codesetuuid", kCodeSetPlexMediaServer}}));
    } else if (uuid == kCodeSetVLC) {
        // Only the method and port change. The copy keeps its code set, so passing it back to this
        // function yields an alternate again; code that follows alternates repeatedly would not
        // come to an end.
        alternates.emplace_back(copyWith(device, {{"method", "http"}, {"port", 8080}}));
    } else if (uuid == kCodeSetSonos) {
        // Not a copy: the radio directory is a service of its own, not a second port of the player.
        alternates.emplace_back(MutableDictionary::make({{"brand", "Sonos"},
                                                         {"cat", "Radio Extension"},
                                                         {"type", 1},
                                                         {"method", "http"},
                                                         {"address", radioDirectoryHost()},
                                                         {"port", 80},
                                                         {"uuid", sonosRadioIdentifier()},
                                                         {"codesetuuid", kCodeSetSonosRadioDirectory}}));
    } else if (uuid == kCodeSetKaleidescape) {
        // The copy would otherwise carry the device's own uuid; this one tells the two records
        // apart and holds for the run.
        alternates.emplace_back(copyWith(device, {{"method", "http"}, {"port", 80}, {"cat", "KEAOS Extension"}, {"type", 1},
                                                  {"uuid", kaleidescapeIdentifier()},
                                                  {"codesetuuid", kCodeSetKaleidescapeWeb}}));
    } else if (uuid == kCodeSetSamsungTV2014) {
        // Ports are numbers; a port stored as text is read as its number.
        const Value uport = device.objectForKey("uport");
        // This record exists only when uport is a number or text. With it the PIN pairing record
        // is index 1, without it index 0, so the code set identifies the record more reliably than
        // its position.
        if (uport.isNumber() || uport.isString())
            alternates.emplace_back(copyWith(device, {{"method", "http"}, {"port", integerValueOfObject(uport)},
                                                      {"codesetuuid", kCodeSetSamsungTVRenderingControl},
                                                      {"uuid", stringWithUUID()}}));
        alternates.emplace_back(copyWith(device, {{"method", "http"}, {"port", 8080}, {"type", 1},
                                                  {"codesetuuid", kCodeSetSamsungTVPINPairing},
                                                  {"uuid", stringWithUUID()}}));
    }
    // An unknown code set ends up here too, so callers test for a value and not for an empty list.
    if (alternates.empty()) return std::nullopt;
    return Array::make(std::move(alternates));
}

std::optional<MutableDictionary> alternateDeviceForDevice(const Dictionary& device, std::int64_t index) {
    const std::optional<Array> alternates = alternateDevicesForDevice(device);
    // The sign is tested before the cast to unsigned. A Sony player has two alternates, so indexes
    // 0 and 1 give a record and 2 gives nothing.
    if (!alternates || index < 0 || static_cast<std::uint64_t>(index) >= alternates->count()) return std::nullopt;
    return alternates->objectAtIndex(static_cast<std::size_t>(index)).asMutableDictionary();
}
