/*
 * Gives the fallback answers of the sync and voice hosts, used when no installed service overrides
 * them: a sync event is logged and dropped with neither block called, and a voice request gets an
 * error reply.
 */
#include "webservice/WebServiceHosts.h"

#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "webservice/TovrinWebServiceResponse.h"

void WebServiceSyncHost::receivedEventDict(const Dictionary& eventDict, const ResponseBlock& responseBlock,
                                           const NotificationBlock& notificationBlock) {
    (void)responseBlock, (void)notificationBlock;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextWeb, "receivedEventDict: no sync service in this program; event %@ dropped",
                     eventDict.objectForKey("type"));
}

std::shared_ptr<TovrinWebServiceResponse> WebServiceVoiceHost::handleRequest(const std::shared_ptr<TovrinWebServiceRequest>& request) {
    (void)request;
    return unavailableResponse();
}

std::shared_ptr<TovrinWebServiceResponse> WebServiceVoiceHost::unavailableResponse() {
    static constexpr const char* message = "The voice assistant is not running on this hub";
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextWeb, "handleRequest: %@", message);
    // The 503 is passed both to the JSON envelope and as the HTTP status, so a client that reads
    // only one of them still sees the failure.
    return TovrinWebServiceResponse::responseWithJSONDictionary(
        TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value(Dictionary::make()), 503, std::string(message)), 503);
}
