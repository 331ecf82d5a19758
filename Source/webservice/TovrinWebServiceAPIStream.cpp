// Temporary event-stream bodies so that the route table links; the event stream replaces this file.
#include "webservice/TovrinWebServiceAPI.h"

TovrinWebServiceAPI::ResponsePointer TovrinWebServiceAPI::getStreamWithRequest(const RequestPointer&, const InstancePointer&) {
    return responseWithEmptyJSONDictionaryAndStatusCode(503, std::string("The event stream is not available in this build"));
}

void TovrinWebServiceAPI::pushEventToStreamListeners(const std::optional<Dictionary>&, std::int64_t) {}
