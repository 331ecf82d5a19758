#pragma once
// DeviceNames: texts derived from a discovered service record without touching any state: the
// persistent key by which a device is recognised again, the name by which the list of discovered
// services is sorted and shown, and the label of an IR gateway module's port.
//
//   DeviceNames::persistentKey(service)               // "001122AABBCC", or nothing
//   DeviceNames::userVisibleName(service)             // "Denon AVR-X3700H Receiver "
//   DeviceNames::userVisibleGCModule("GC-100-12", "5:1")   // "IR Port 4"

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class DeviceNames {
public:
    static std::optional<std::string> persistentKey(const Dictionary& service);
    static std::string userVisibleName(const Dictionary& service);
    static std::string userVisibleGCModule(std::string_view model, std::string_view module);
};
