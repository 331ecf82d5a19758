#pragma once
// Endpoint handler classes and the exception that handlers raise for request errors.
//
// A handler class names its route and its demands, and serves one request per object:
//
//   class PingHandler : public TovrinWebServiceHandler {
//   public:
//       using TovrinWebServiceHandler::TovrinWebServiceHandler;
//       static std::optional<std::string> endpoint() { return "/api/v1/ping"; }
//       static std::optional<std::string> method() { return "GET"; }
//       bool requireAuth() const override { return true; }
//       ResponsePointer handle() override {
//           if (auto refused = TovrinWebServiceHandler::handle()) return refused;   // always first
//           if (!request()->queryParameter("x")) {
//               throw TovrinWebServiceException::exceptionWithStatusCode(400, "BadParams", "missing %@", "x");
//           }
//           return TovrinWebServiceResponse::responseWithJSONDictionary(...);
//       }
//   };
//   TovrinWebServiceHandler::registerHandlerClass<PingHandler>(api);
//
// The base handle() answers a request the class may not serve: a redirect to the TLS port when
// requireSSL() holds on the plain port (checked first), 401 when requireAuth() holds and the
// request has no valid authentication cookie. postProcessResponse() adds
// "Access-Control-Allow-Origin: *" when enableCORS() holds. A raised TovrinWebServiceException skips
// post-processing; the API gate turns it into its JSON envelope with the exception's status.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Format.h"

class TovrinWebServiceAPI;
class TovrinWebServiceInstance;
class TovrinWebServiceRequest;
class TovrinWebServiceResponse;

class TovrinWebServiceException {
public:
    template <class... Args>
    static TovrinWebServiceException exceptionWithStatusCode(std::int64_t statusCode, std::string status,
                                                             std::string_view format, const Args&... args) {
        return TovrinWebServiceException(statusCode, std::move(status), stringWithFormat(format, args...));
    }
    TovrinWebServiceException(std::int64_t statusCode, std::string status, std::string message);

    std::int64_t statusCode() const { return statusCode_; }
    void setStatusCode(std::int64_t statusCode) { statusCode_ = statusCode; }
    const std::string& status() const { return status_; }
    const std::string& message() const { return message_; }
    void setMessage(std::string message) { message_ = std::move(message); }
    // "<TovrinWebServiceException: 0x...>" followed by the status code, word and message lines.
    std::string description() const;

private:
    std::int64_t statusCode_;
    std::string status_;
    std::string message_;
};

class TovrinWebServiceHandler {
public:
    using RequestPointer = std::shared_ptr<TovrinWebServiceRequest>;
    using ResponsePointer = std::shared_ptr<TovrinWebServiceResponse>;
    using InstancePointer = std::shared_ptr<TovrinWebServiceInstance>;

    TovrinWebServiceHandler(RequestPointer request, InstancePointer instance, TovrinWebServiceAPI* api);
    virtual ~TovrinWebServiceHandler() = default;

    // A subclass hides these two with its own route; the base ones log and give nothing, so that
    // registerHandlerClass leaves such a class out.
    static std::optional<std::string> endpoint();
    static std::optional<std::string> method();

    virtual bool requireSSL() const { return false; }
    virtual bool requireAuth() const { return false; }
    virtual bool enableCORS() const { return false; }
    // The common checks; a subclass calls this first and returns what it returns.
    virtual ResponsePointer handle();
    virtual void postProcessResponse(const ResponsePointer& response);

    const RequestPointer& request() const { return request_; }
    const InstancePointer& instance() const { return instance_; }
    TovrinWebServiceAPI* api() const { return api_; }

    // One handler object for this call: handle(), then postProcessResponse().
    template <class Handler>
    static ResponsePointer handleWithRequest(RequestPointer request, InstancePointer instance, TovrinWebServiceAPI* api) {
        Handler handler(std::move(request), std::move(instance), api);
        ResponsePointer response = handler.handle();
        handler.postProcessResponse(response);
        return response;
    }

    // Registers the class's route with the API; false (nothing registered) without endpoint or method.
    template <class Handler>
    static bool registerHandlerClass(TovrinWebServiceAPI& api);

private:
    static bool registerRoute(TovrinWebServiceAPI& api, const std::optional<std::string>& method,
                              const std::optional<std::string>& endpoint,
                              ResponsePointer (*handle)(RequestPointer, InstancePointer, TovrinWebServiceAPI*));

    RequestPointer request_;
    InstancePointer instance_;
    TovrinWebServiceAPI* api_;
};

template <class Handler>
bool TovrinWebServiceHandler::registerHandlerClass(TovrinWebServiceAPI& api) {
    return registerRoute(api, Handler::method(), Handler::endpoint(), &TovrinWebServiceHandler::handleWithRequest<Handler>);
}
