/*
 * Base behaviour for web service request handlers: the checks made before a request is served, a
 * header added to the response afterwards, and the binding of a handler function to a method and
 * endpoint. A null result from the base handle() means that no check objected, so an override can
 * call it first and go on only on null. The exception type carries a status code, status and
 * message for an error.
 */
#include "webservice/TovrinWebServiceHandler.h"

#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "webservice/TovrinWebServiceAPI.h"
#include "webservice/TovrinWebServiceInstance.h"
#include "webservice/TovrinWebServiceResponse.h"

TovrinWebServiceException::TovrinWebServiceException(std::int64_t statusCode, std::string status, std::string message)
    : statusCode_(statusCode), status_(std::move(status)), message_(std::move(message)) {}

// The 64-bit status code is narrowed to match %d.
std::string TovrinWebServiceException::description() const {
    return stringWithFormat(
        "<%@: %p>\n\tstatusCode:             %d\n\tstatus:                 %@\n\tmessage:                %@\n",
        "TovrinWebServiceException", static_cast<const void*>(this), static_cast<std::int32_t>(statusCode_), status_,
        message_);
}

TovrinWebServiceHandler::TovrinWebServiceHandler(RequestPointer request, InstancePointer instance, TovrinWebServiceAPI* api)
    : request_(std::move(request)), instance_(std::move(instance)), api_(api) {}

// The empty result is one that registerRoute turns down.
std::optional<std::string> TovrinWebServiceHandler::endpoint() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: subclasses must override", "endpoint");
    DebugBreak::debugBreak();
    return std::nullopt;
}

std::optional<std::string> TovrinWebServiceHandler::method() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: subclasses must override", "method");
    DebugBreak::debugBreak();
    return std::nullopt;
}

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceHandler::handle() {
    // A null instance counts as not using SSL. This check precedes authentication, so an
    // unauthenticated request without SSL gets the redirect, not the unauthorized response.
    if (requireSSL() && !(instance_ && instance_->useSSL())) {
        return api_ ? api_->sslRedirectResponseForRequest(request_) : TovrinWebServiceResponse::responseWithStatusCode(307);
    }
    // Without an API nothing can vouch for the request, so it is refused.
    if (requireAuth() && !(api_ && api_->isRequestAuthenticated(request_))) {
        return TovrinWebServiceResponse::unauthorizedResponseWithMessage(std::nullopt);
    }
    return nullptr;
}

void TovrinWebServiceHandler::postProcessResponse(const ResponsePointer& response) {
    if (enableCORS() && response) response->setValue("*", "Access-Control-Allow-Origin");
}

bool TovrinWebServiceHandler::registerRoute(TovrinWebServiceAPI& api, const std::optional<std::string>& method,
                                            const std::optional<std::string>& endpoint,
                                            ResponsePointer (*handle)(RequestPointer, InstancePointer, TovrinWebServiceAPI*)) {
    if (!method || !endpoint) return false;
    // The lambda keeps the API's bare address, so the API must outlive the registered route.
    api.registerMethod(*method, *endpoint, [handle, api = &api](const RequestPointer& request, const InstancePointer& instance) {
        return handle(request, instance, api);
    });
    return true;
}
