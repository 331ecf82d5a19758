#include "voice/AlexaService.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "webservice/TovrinWebServiceResponse.h"

AlexaService& AlexaService::shared() {
    static AlexaService service;
    return service;
}

std::shared_ptr<TovrinWebServiceResponse> AlexaService::handleRequest(const std::shared_ptr<TovrinWebServiceRequest>&) {
    static constexpr const char* message = "The voice assistant is not available in this build";
    TovrinLogMessage(3, TovrinLogContextWeb, "handleRequest: %@", message);
    return TovrinWebServiceResponse::responseWithJSONDictionary(
        TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value(Dictionary::make()), 503, std::string(message)), 503);
}
