#include "voice/AlexaService.h"

#include "webservice/WebServiceHosts.h"

namespace {

class AlexaVoiceHost final : public WebServiceVoiceHost {
public:
    std::shared_ptr<TovrinWebServiceResponse> handleRequest(const std::shared_ptr<TovrinWebServiceRequest>& request) override {
        return AlexaService::shared().handleRequest(request);
    }
};

}  // namespace

AlexaService& AlexaService::shared() {
    static AlexaService service;
    return service;
}

void AlexaService::installIntoLowerLayers() {
    static AlexaVoiceHost host;
    WebServiceVoiceHost::install(&host);
}

std::shared_ptr<TovrinWebServiceResponse> AlexaService::handleRequest(const std::shared_ptr<TovrinWebServiceRequest>&) {
    return WebServiceVoiceHost::unavailableResponse();
}
