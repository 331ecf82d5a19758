/*
 * Each conversion first gets the number's 64 raw bits from one shared helper, then narrows them to
 * its own width and puts them in network order.
 */
#include "net/TovrinNetworkNumber.h"

#include <cstdint>

#include <arpa/inet.h>
#include <endian.h>

namespace {
std::optional<std::uint64_t> unsignedBits(const Value& number) {
    if (!number.isNumber()) return std::nullopt;
    if (number.isUnsignedInteger()) return number.asUnsigned();
    // Negative numbers wrap modulo 2^64: -1 becomes 64 set bits, so the 16-bit conversion yields
    // 0xFFFF.
    return static_cast<std::uint64_t>(*number.asInteger());
}
}  // namespace

Value TovrinNetworkNumber::htonsNumber(const Value& number) {
    const auto bits = unsignedBits(number);
    if (!bits) return Value();
    // On a little-endian host 5353 (0x14E9) becomes 0xE914, which is 59668.
    return Value(htons(static_cast<std::uint16_t>(*bits)));
}

Value TovrinNetworkNumber::htonlNumber(const Value& number) {
    const auto bits = unsignedBits(number);
    if (!bits) return Value();
    return Value(htonl(static_cast<std::uint32_t>(*bits)));
}

Value TovrinNetworkNumber::htonllNumber(const Value& number) {
    const auto bits = unsignedBits(number);
    if (!bits) return Value();
    return Value(static_cast<std::uint64_t>(htobe64(*bits)));
}

std::optional<std::string> TovrinNetworkNumber::serializedString(const Value& number) {
    if (!number.isNumber()) return std::nullopt;
    // Works on the number itself, bypassing the unsigned wrap.
    return number.description();
}
