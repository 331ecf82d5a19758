#pragma once
// ActivityController: a room's running activity with its devices.
//
// Only the Sonos identifier helper exists in this build:
//   ActivityController::serialNumberToSonosNative("00-0E-58-12-34-56:7", false, false) -> "000E5812345601400"
// and alternateDevicesForDevice(), which knows no device driven over a second protocol yet and so
// gives nothing for every device.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class ActivityController {
public:
    // The native player id of a Sonos serial number: dashes removed, cut before the first ":",
    // "01400" appended; rincon wraps it as "x-rincon:RINCON_<id>", zeroSuffix appends "#0".
    // Nothing for no serial.
    static std::optional<std::string> serialNumberToSonosNative(const std::optional<std::string>& serial, bool rincon,
                                                                bool zeroSuffix);
    // The extra device records through which a device is also driven over a second protocol;
    // nothing when there are none.
    static std::optional<Array> alternateDevicesForDevice(const Dictionary& device);
};
