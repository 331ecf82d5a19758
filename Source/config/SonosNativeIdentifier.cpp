/*
 * Copies the serial up to its first colon without the dashes, then adds the fixed parts; an empty
 * serial still yields "01400".
 */
#include "config/SonosNativeIdentifier.h"

std::optional<std::string> serialNumberToSonosNative(const std::optional<std::string>& serial, bool rincon, bool zeroSuffix) {
    if (!serial) return std::nullopt;
    std::string native;
    for (const char c : *serial) {
        if (c == ':') break;
        if (c != '-') native.push_back(c);
    }
    native += "01400";
    if (rincon) native = "x-rincon:RINCON_" + native;
    if (zeroSuffix) native += "#0";
    return native;
}
