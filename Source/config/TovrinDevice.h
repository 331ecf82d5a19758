#pragma once
// TovrinDevice: helpers over device records that the lists, logs and protocol code share.
//
//   TovrinDevice::receiverZoneForDevice(device)   1 to 4 when "cat" ends with "Zone 1" ... "Zone 4"
//   std::optional<std::string> name, model;
//   TovrinDevice::displayStringsForDevice(device, &name, &model);
//       no "method"       name "HTTP Connection", no model
//       "method" "ts"     name "Veltis" (the maker's own sync device), model from "cat"
//       other methods     name "<brand> <long type name>[ <model>]", model from "cat"
//     The model line is the record's "cat", with " - Serial" appended when the device sits behind a
//     serial module ("module" present) that is not on an IR gateway ("method" "gc"). No "cat": no
//     model line.
//
// Class operations only; every one may run on any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

class TovrinDevice {
public:
    TovrinDevice() = delete;

    static std::int64_t receiverZoneForDevice(const Value& device);
    // False for nil (both places cleared); true after filling the places that were given.
    static bool displayStringsForDevice(const Value& device, std::optional<std::string>* name,
                                        std::optional<std::string>* model);
};
