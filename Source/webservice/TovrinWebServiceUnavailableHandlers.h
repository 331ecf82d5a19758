#pragma once
// Routes whose subsystems are not part of this build: media transcoding. Each keeps its route's
// TLS and cookie demands, then answers 503 with the JSON envelope saying what is missing, so a
// client never mistakes it for a working endpoint.

#include <optional>
#include <string>

#include "webservice/TovrinWebServiceHandler.h"

class TovrinWebServiceTranscodeHandler : public TovrinWebServiceHandler {
public:
    using TovrinWebServiceHandler::TovrinWebServiceHandler;
    static std::optional<std::string> endpoint() { return "/transcode"; }
    static std::optional<std::string> method() { return "GET"; }
    ResponsePointer handle() override;
};
