/*
 * Passes the PIN a client sends for a waiting pairing request to PairingPINRequests and turns the
 * outcome into an HTTP answer. The base handler may refuse first, then missing fields and the
 * PIN's form are checked, so a malformed PIN never gets as far as the pending request. Failures
 * leave as exceptions that carry the status and error code.
 */
#include "webservice/TovrinWebServicePairingPINHandler.h"

#include <algorithm>
#include <cctype>

#include "feedback/PairingPINRequests.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

constexpr std::size_t kLongestPIN = 16;

// A missing body, an absent key, a value without text and an empty text all give nothing, so the
// caller reports each as missing.
std::optional<std::string> pairingPINText(const std::optional<Dictionary>& body, const char* key) {
    if (!body) return std::nullopt;
    std::optional<std::string> text = body->objectForKey(key).asString();
    if (!text || text->empty()) return std::nullopt;
    return text;
}

// Devices show digits (some TVs letters too); anything else never reaches one.
bool pairingPINIsWellFormed(const std::string& pin) {
    // Sixteen characters pass and 17 do not; "12 34" fails on its space. The unsigned char
    // matters, since isalnum is undefined for most negative values.
    return pin.size() <= kLongestPIN && std::all_of(pin.begin(), pin.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

TovrinWebServiceHandler::ResponsePointer TovrinWebServicePairingPINHandler::handle() {
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;

    const std::optional<Dictionary> body = request()->jsonDictionary();
    const std::optional<std::string> requestIdentifier = pairingPINText(body, PairingPINRequests::requestKey);
    if (!requestIdentifier) throw TovrinWebServiceException::exceptionWithStatusCode(400, "BadParams", "Missing %@", PairingPINRequests::requestKey);
    const std::optional<std::string> pin = pairingPINText(body, "pin");
    if (!pin) throw TovrinWebServiceException::exceptionWithStatusCode(400, "BadParams", "Missing pin");
    if (!pairingPINIsWellFormed(*pin)) throw TovrinWebServiceException::exceptionWithStatusCode(400, "BadParams", "Invalid pin");

    // Only Forwarded leaves the switch normally; the other two throw, 400 when the device refuses
    // the PIN and 404 when no such request waits.
    switch (PairingPINRequests::shared().answer(*requestIdentifier, *pin)) {
        case PairingPINRequests::Answer::Forwarded:
            break;
        case PairingPINRequests::Answer::RefusedByDevice:
            throw TovrinWebServiceException::exceptionWithStatusCode(400, "BadParams", "Invalid pin for the device of that %@",
                                                                     PairingPINRequests::requestKey);
        case PairingPINRequests::Answer::UnknownRequest:
            throw TovrinWebServiceException::exceptionWithStatusCode(404, "UnknownRequest", "No pairing request of that %@ waits for a PIN",
                                                                     PairingPINRequests::requestKey);
    }
    return TovrinWebServiceResponse::responseWithJSONDictionary(
        TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value(Dictionary::make()), 200, std::nullopt), 200);
}
