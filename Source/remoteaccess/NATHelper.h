#pragma once
// NATHelper: what the NAT-PMP client needs of the system: the default gateway of an interface and
// the error object for a gateway's result code.
//
//   std::uint32_t gateway = 0;
//   if (NATHelper::gatewayAddressForInterface("eth0", &gateway, &error)) ...   // network byte order
//   Error e = NATHelper::pmpErrorWithResultCode(2, "PMP failed to add port mapping");  // NAT 102

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"

inline constexpr const char* NATErrorDomain = "NAT";

class NATHelper {
public:
    // The gateway of the IPv4 default route through the interface; 0 when it has none. False with a
    // POSIX error when the routing table cannot be read; false untouched for an empty name or no
    // address place.
    static bool gatewayAddressForInterface(std::string_view interfaceName, std::uint32_t* address, Error* error = nullptr);
    // Domain "NAT"; 100 plus the result code for 1 to 5, else 0. No description without a message.
    static Error pmpErrorWithResultCode(int resultCode, const std::optional<std::string>& message);

    // Notifications carry errors as {"domain", "code", "description"} (the value type has no error).
    static Value valueWithError(const Error& error);
    static std::optional<Error> errorWithValue(const Value& value);
};
