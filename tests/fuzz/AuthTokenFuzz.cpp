// Token verification as a handset's request reaches it: any text as the token, for any device
// identifier. Records that the sealing accepts reach the record checks past the integrity check,
// and a token the hub issues verifies for its identifier (in any case) and no other.
//
// Input: [mode (mod 3)] [device identifier] "\n" [mode 0: token text; 1: record bytes to seal; 2: nothing]
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "webservice/TovrinAgentAuthenticator.h"

namespace {

std::string asciiUppercased(std::string text) {
    for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const std::uint8_t mode = input.takeByte() % 3;
    const std::string deviceId(input.takeLine());
    const auto rest = input.rest();
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (mode) {
    case 0:
        (void)TovrinAgentAuthenticator::verifyAuthenticationToken(text, deviceId);
        break;
    case 1:
        if (const auto token = TovrinAgentAuthenticator::authenticationTokenWithRecord(input.restBytes())) {
            (void)TovrinAgentAuthenticator::verifyAuthenticationToken(*token, deviceId);
        }
        break;
    default:
        // Issuing a token writes the serial number to the user defaults: this mode is the slow one.
        if (const auto token = TovrinAgentAuthenticator::generateAuthenticationTokenForDeviceWithName("Phone", deviceId)) {
            fuzzCheck(TovrinAgentAuthenticator::verifyAuthenticationToken(*token, deviceId), "an issued token verifies");
            fuzzCheck(TovrinAgentAuthenticator::verifyAuthenticationToken(*token, asciiUppercased(deviceId)),
                      "an issued token verifies for its identifier in upper case");
            fuzzCheck(!TovrinAgentAuthenticator::verifyAuthenticationToken(*token, deviceId + "0"),
                      "an issued token does not verify for a longer identifier");
            fuzzCheck(!TovrinAgentAuthenticator::verifyAuthenticationToken(text, deviceId) || text == *token,
                      "only the issued text verifies");
        }
        break;
    }
    return 0;
}
