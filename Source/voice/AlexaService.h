#pragma once
// AlexaService: the voice assistant's requests that reach the hub through POST "/api/v1/alexa".
//
// The voice service is not part of this build: handleRequest answers 503 with the JSON envelope
// message "The voice assistant is not available in this build", so the assistant reports a
// failure instead of a silent success.
//
// installIntoLowerLayers() (from the agent's start-up) makes it the web service's voice host
// (WebServiceVoiceHost).

#include <memory>

class TovrinWebServiceRequest;
class TovrinWebServiceResponse;

class AlexaService {
public:
    static AlexaService& shared();
    static void installIntoLowerLayers();
    std::shared_ptr<TovrinWebServiceResponse> handleRequest(const std::shared_ptr<TovrinWebServiceRequest>& request);

private:
    AlexaService() = default;
};
