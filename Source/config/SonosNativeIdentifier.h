#pragma once
// The native identifier of a Sonos player, from the serial number of its record:
//
//   serialNumberToSonosNative("00-0E-58-12-34-56:7", false, false)  -> "000E5812345601400"
//   serialNumberToSonosNative(serial, true, false)   -> "x-rincon:RINCON_000E5812345601400"
//   serialNumberToSonosNative(serial, false, true)   -> "000E5812345601400#0"
//
// Nothing without a serial. Any thread.

#include <optional>
#include <string>

std::optional<std::string> serialNumberToSonosNative(const std::optional<std::string>& serial, bool rincon, bool zeroSuffix);
