#include "integrations/ManifestParser.h"

Value ManifestParser::manifestFromDevice(const Value& device, std::int64_t format) {
    (void)device;
    (void)format;
    return Value();
}

Value ManifestParser::manifestParamForDevice(const Value& device, const Value& commandParams) {
    // No device has a manifest in this build (see manifestFromDevice).
    if (manifestFromDevice(device, 0).isNil()) return Value();
    return commandParams.objectForKey("param");
}
