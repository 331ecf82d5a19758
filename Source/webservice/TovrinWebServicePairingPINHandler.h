#pragma once
// A paired handset's answer to a device's PIN request (feedback 45 names the request in its
// parameters as "pin_request"): POST "/api/v1/devicepin" over TLS with the authentication cookie,
// body {"pin_request": text, "pin": text}.
//
// 200 with an empty "data" once the PIN went to the device (whether it was right shows in the
// device's feedback: a request asked again, or pairing done); 400 "Missing pin_request", "Missing
// pin" or "Invalid pin" (1 to 16 letters or digits), "Invalid pin for the device of that pin_request"
// when the asking device takes no PIN of that form (an Apple TV takes 4 digits; such an answer takes
// none of the request's answers); 404 when no such request waits for a PIN (never opened, already
// paired, out of answers, or expired). The PIN is never logged or echoed.

#include <optional>
#include <string>

#include "webservice/TovrinWebServiceHandler.h"

class TovrinWebServicePairingPINHandler : public TovrinWebServiceHandler {
public:
    using TovrinWebServiceHandler::TovrinWebServiceHandler;
    static std::optional<std::string> endpoint() { return "/api/v1/devicepin"; }
    static std::optional<std::string> method() { return "POST"; }
    bool requireSSL() const override { return true; }
    bool requireAuth() const override { return true; }
    ResponsePointer handle() override;
};
