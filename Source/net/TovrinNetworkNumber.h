#pragma once
// TovrinNetworkNumber: numbers turned into network byte order for packet builders (DNS-SD).
//
//   TovrinNetworkNumber::htonsNumber(Value(5353))   // the 16-bit value with its bytes in network order
//
// The C library's htons/htonl are macros, hence the "Number" suffix. Every operation takes the
// number's unsigned value of that width (higher bits are dropped) and gives nothing for a value
// that is not a number.

#include <optional>
#include <string>

#include "platform/Value.h"

class TovrinNetworkNumber {
public:
    static Value htonsNumber(const Value& number);
    static Value htonlNumber(const Value& number);
    static Value htonllNumber(const Value& number);
    // The number's decimal text.
    static std::optional<std::string> serializedString(const Value& number);
};
