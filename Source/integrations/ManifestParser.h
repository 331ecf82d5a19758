#pragma once
// ManifestParser: the manifests of other makers' hubs (sections of named, addressed items).
//
// Only the lookup that the configuration's thermostat list needs exists in this build:
//   Value sections = ManifestParser::manifestFromDevice(device, 0);
// No manifest parser is built yet, so no device has a manifest: the answer is always nil, which
// callers already handle as "a device without a manifest".

#include <cstdint>

#include "platform/Value.h"

class ManifestParser {
public:
    // An array of sections ({"name", "Output": [{"name", "address", ...}]}), or nil.
    static Value manifestFromDevice(const Value& device, std::int64_t format);
    // The command parameters' "param" for a device with a hub manifest, else nil (always nil here).
    static Value manifestParamForDevice(const Value& device, const Value& commandParams);
};
