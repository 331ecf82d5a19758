#pragma once
// ManifestParser: the manifests of other makers' hubs (sections of named, addressed items).
//
// Which devices have a manifest is decided by the device's code set:
//   ManifestParser::deviceSupportsManifest(device)     Lutron (not model "Caséta"), ISY, Hue, Vera,
//       Indigo, Somfy, the Insteon web service, SmartThings, Nest, ecobee, Honeywell, Arlo, Ring
//   Value sections = ManifestParser::manifestFromDevice(device, 0);
// Only ecobee's manifest, stored ready-made as an item list in the device's "manifest", is read in
// this build ({"name": "Default", "Output": that list}); the parsers of the other hubs are not
// built yet, so their devices answer nil, which callers already handle as "no items".
// The user's overrides of an item are the device's "moverride" → item address → "roomuuid" ...

#include <cstdint>
#include <string_view>

#include "platform/Value.h"

class ManifestParser {
public:
    static constexpr const char* codeSetEcobee = "B33291DB-171F-41AF-B1CC-91A8F6401B34";

    // hasUpdate, when given, receives whether the hub's manifest can be refreshed.
    static bool deviceSupportsManifest(const Value& device, bool* hasUpdate = nullptr);
    // An array of sections ({"name", "Output": [{"name", "address", ...}]}), or nil.
    static Value manifestFromDevice(const Value& device, std::int64_t format);
    // The command parameters' "param" for a device with a hub manifest, else nil.
    static Value manifestParamForDevice(const Value& device, const Value& commandParams);
    // The room the user assigned to an item ("moverride" → address → "roomuuid"), or nil. The
    // manifest is not needed to answer.
    static Value overrideRoomForAddress(std::string_view address, const Value& manifest, const Value& device);
};
