#pragma once
// TovrinDeviceTypes: the one table of device type numbers (a device record's "type").
//
//   TovrinDeviceTypes::isSupportedType(device.objectForKey("type"))   // 0 ... 39
//   TovrinDeviceTypes::deviceTypeString(Value(23))        -> "TV"          (long name)
//   TovrinDeviceTypes::deviceTypeBriefString(Value(23))   -> "Display"
//   TovrinDeviceTypes::deviceTypeShortString(Value(23))   -> "TV"
//   TovrinDeviceTypes::deviceTypeWebString(Value(23))     -> "Television"
//   TovrinDeviceTypes::migratedDeviceType(Value(5))       -> 18 (retired set-top types 3, 5, 17)
//   TovrinDeviceTypes::allDeviceTypes()   the 37 picker types sorted by long name
//   TovrinDeviceTypes::irDeviceTypes()    the 27 IR types in their fixed order
//
// A type is read the way the platform reads a number as an unsigned 32-bit value: a negative
// number becomes a large one, so it is not supported; a value that is not a number (nil, a
// string) is not a type at all. Every name operation answers nothing for an unsupported type.
//
// The long names are the texts shown in lists and logs; no translations ship, so they are the
// English texts. The lists and the comparator are built on first use and kept for the process
// (the picker order follows the collation of the locale at that moment).
//
// Class operations only; every one may run on any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/Value.h"

class TovrinDeviceTypes {
public:
    TovrinDeviceTypes() = delete;

    static constexpr std::uint32_t typeCount = 40;
    // The type numbers code names (the routing of device replies among them).
    static constexpr std::int64_t auxiliaryType = 1;
    static constexpr std::int64_t bluRayPlayerType = 2;
    static constexpr std::int64_t automationType = 12;
    static constexpr std::int64_t mediaPlayerType = 13;
    static constexpr std::int64_t multizoneSystemType = 14;
    static constexpr std::int64_t receiverType = 16;
    static constexpr std::int64_t setTopBoxType = 18;
    static constexpr std::int64_t televisionType = 23;
    static constexpr std::int64_t climateControlType = 29;
    static constexpr std::int64_t videoCameraType = 30;

    // Type number to long name, every supported type.
    static const std::map<std::int64_t, std::string>& supportedTypes();
    static bool isSupportedType(const Value& type);
    static std::optional<std::string> deviceTypeString(const Value& type);
    static std::optional<std::string> deviceTypeBriefString(const Value& type);
    static std::optional<std::string> deviceTypeShortString(const Value& type);
    static std::optional<std::string> deviceTypeWebString(const Value& type);
    // Arrays of type numbers.
    static const Array& allDeviceTypes();
    static const Array& irDeviceTypes();
    // Present, below 29 and not the automation type 12.
    static bool isAVType(const Value& type);
    static Value migratedDeviceType(const Value& type);

    // -1, 0 or 1: the locale's collation of the two long names (an unsupported type sorts as "").
    using Comparator = int (*)(const Value& a, const Value& b);
    static Comparator deviceTypeComparator();
};
