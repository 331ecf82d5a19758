#include "config/ManifestParser.h"

#include <string>

namespace {

struct HubCodeSet {
    const char* uuid;
    bool hasUpdate;
};

constexpr const char* kLutron = "FCA2CD71-8D70-4271-9E0F-74A3C102F1FC";

constexpr HubCodeSet kHubCodeSets[] = {
    {kLutron, true},
    {"F6E83AB0-9F02-401E-AF74-620F13754729", true},   // ISY
    {"F86D0AF3-1005-4CCD-B73C-067DB85969F3", true},   // Hue
    {"30C19A04-3960-4FC5-8FEE-84EA13416374", true},   // Vera
    {"2DAE69AA-E0E6-47FB-8EC3-DAF7A02AD6B8", true},   // Indigo
    {"FE1E76BE-DC2F-48B4-A479-C1C8820D652D", true},   // Somfy
    {"52BD173F-9EF5-4B32-A4C8-7DA47FADB188", false},  // Insteon web service
    {"697173F7-776F-4CBF-BFCD-104D834826B4", false},  // SmartThings
    {"9B36D578-5DE2-46A7-AA84-4E16686D5C23", false},  // Nest
    {ManifestParser::codeSetEcobee, false},
    {"08A70363-2871-4B84-8FBE-E455A11E07AA", false},  // Honeywell
    {"7351598A-B557-4E2E-AB90-44F957B94BCF", false},  // Arlo
    {"85BBD765-B318-41E6-8C5C-6E24663224FE", false},  // Ring
};

}  // namespace

bool ManifestParser::deviceSupportsManifest(const Value& device, bool* hasUpdate) {
    const std::string* codeSet = device.objectForKey("codesetuuid").stringPointer();
    if (!codeSet) return false;
    if (*codeSet == kLutron) {
        const std::string* model = device.objectForKey("model").stringPointer();
        if (model && *model == "Caséta") return false;
    }
    for (const HubCodeSet& hub : kHubCodeSets) {
        if (*codeSet != hub.uuid) continue;
        if (hasUpdate) *hasUpdate = hub.hasUpdate;
        return true;
    }
    return false;
}

Value ManifestParser::manifestFromDevice(const Value& device, std::int64_t format) {
    (void)format;
    const std::string* codeSet = device.objectForKey("codesetuuid").stringPointer();
    if (!codeSet || *codeSet != codeSetEcobee) return Value();  // the other hubs' parsers are not built yet
    const Value manifest = device.objectForKey("manifest");
    if (manifest.isNil()) return Value();
    return Array::make({Value(Dictionary::make({{"name", "Default"}, {"Output", manifest}}))});
}

Value ManifestParser::manifestParamForDevice(const Value& device, const Value& commandParams) {
    if (!deviceSupportsManifest(device)) return Value();
    return commandParams.objectForKey("param");
}

Value ManifestParser::overrideRoomForAddress(std::string_view address, const Value& manifest, const Value& device) {
    (void)manifest;
    return device.objectForKey("moverride").objectForKey(address).objectForKey("roomuuid");
}
