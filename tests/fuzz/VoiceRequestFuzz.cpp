// Voice-assistant requests as the cloud relays them or the local API receives them: Alexa custom
// skill requests and smart-home directives, Google smart-home SYNC, QUERY and EXECUTE intents. The
// home is empty, so that no request waits for an activity to start; every answer is a response
// with a JSON body, or none.
//
// Input: [assistant: bit 0 Google] [request JSON...]
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/JSONSerialization.h"
#include "voice/AlexaService.h"
#include "voice/GoogleSmartHome.h"
#include "webservice/TovrinWebServiceResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    prepareFuzzProcess();
    FuzzInput input(data, size);
    const bool google = (input.takeByte() & 1) != 0;
    const auto rest = input.rest();
    const std::string text(rest.begin(), rest.end());
    const auto response = google ? GoogleService::shared().handleJSONRequest(text) : AlexaService::shared().handleJSONRequest(text);
    if (response && response->statusCode() == 200 && response->bodyData()) {
        fuzzCheck(JSONSerialization::JSONObjectWithData(*response->bodyData()).isDictionary(), "an answer's body is a JSON object");
    }
    runQueuedWork();
    return 0;
}
