#pragma once
// Alternate devices: the records through which one box is also driven over a second protocol,
// derived from its configured record by the box's code set. Each is a mutable record of its own;
// nothing (not an empty list) when there are none, and for an index past the end. Identifiers
// made for these records stay the same for the whole run; any thread.
//
//   alternateDevicesForDevice(vlcDevice)      -> [the record on "http" port 8080]
//   alternateDeviceForDevice(guideBox, 1)     -> the "BDP Guide" record

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

std::optional<Array> alternateDevicesForDevice(const Dictionary& device);
std::optional<MutableDictionary> alternateDeviceForDevice(const Dictionary& device, std::int64_t index = 0);
// The host the Sonos radio record reaches over HTTP: the user default "radiodirectoryhost",
// else "opml.radiotime.com".
std::string radioDirectoryHost();
