#pragma once
// ActivityController: a room's running activity with its devices.
//
// Only the Sonos identifier helper exists in this build:
//   ActivityController::serialNumberToSonosNative("00-0E-58-12-34-56:7", false, false) -> "000E5812345601400"

#include <optional>
#include <string>
#include <string_view>

class ActivityController {
public:
    // The native player id of a Sonos serial number: dashes removed, cut before the first ":",
    // "01400" appended; rincon wraps it as "x-rincon:RINCON_<id>", zeroSuffix appends "#0".
    // Nothing for no serial.
    static std::optional<std::string> serialNumberToSonosNative(const std::optional<std::string>& serial, bool rincon,
                                                                bool zeroSuffix);
};
