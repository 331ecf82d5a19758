#include "webservice/TovrinWebServiceCommandHandlers.h"

#include "webservice/TovrinWebServiceResponse.h"

namespace {

// Until the session manager is in, the endpoints say plainly that they cannot serve.
TovrinWebServiceHandler::ResponsePointer notAvailableYet() {
    auto response = TovrinWebServiceResponse::responseWithJSONDictionary(
        TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value(), 503, std::string("Commands are not available in this build")),
        503);
    return response;
}

}  // namespace

std::optional<Array> TovrinWebServiceSendCommandsHandler::commandArrayFromRequest(const RequestPointer&) {
    return std::nullopt;
}

Dictionary TovrinWebServiceSendCommandsHandler::parsedCommandDictionaryFromDictionary(const Value&) { return Dictionary::make(); }

Dictionary TovrinWebServiceSendCommandsHandler::commandDictionaryFromDictionary(const Dictionary&, const std::optional<Value>&) {
    return Dictionary::make();
}

Dictionary TovrinWebServiceSendCommandsHandler::activityDictionaryFromDictionary(const Dictionary&, const std::optional<Value>&) {
    return Dictionary::make();
}

Dictionary TovrinWebServiceSendCommandsHandler::urlDictionaryFromDictionary(const Dictionary&, const std::optional<Value>&) {
    return Dictionary::make();
}

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceSendCommandsHandler::handle() {
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;
    return notAvailableYet();
}

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceRefreshCommandsHandler::handle() {
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;
    return notAvailableYet();
}

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceStopCommandsHandler::handle() {
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;
    return notAvailableYet();
}
