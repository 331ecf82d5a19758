// NATHelper: the gateway lookup and the NAT-PMP result errors.

#include "remoteaccess/NATHelper.h"

#include "net/TovrinNetwork.h"

bool NATHelper::gatewayAddressForInterface(std::string_view interfaceName, std::uint32_t* address, Error* error) {
    // The routing table is read in one place, the network layer's.
    return TovrinNetwork::gatewayAddressForInterface(interfaceName, address, error);
}

Error NATHelper::pmpErrorWithResultCode(int resultCode, const std::optional<std::string>& message) {
    // Result code 3 gives 103. A 0 or 6 lies outside the range and gives 0, so the original number
    // is then lost.
    const std::int64_t code = resultCode >= 1 && resultCode <= 5 ? 100 + resultCode : 0;
    return Error(NATErrorDomain, code, message.value_or(std::string()));
}

// The three key names must match those read in errorWithValue, which turns the value back into an
// error.
Value NATHelper::valueWithError(const Error& error) {
    return Dictionary::make({{"domain", error.domain}, {"code", error.code}, {"description", error.description}});
}

std::optional<Error> NATHelper::errorWithValue(const Value& value) {
    // Only a value that isn't a dictionary gives nothing. Missing keys become empty text or code
    // 0.
    const auto dictionary = value.asDictionary();
    if (!dictionary) return std::nullopt;
    return Error(dictionary->stringForKey("domain").value_or(std::string()), dictionary->integerForKey("code").value_or(0),
                 dictionary->stringForKey("description").value_or(std::string()));
}
