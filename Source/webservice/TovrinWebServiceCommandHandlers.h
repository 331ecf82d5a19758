#pragma once
// Handler classes of the command endpoints: a handset presses a button (sendcommands), keeps a
// held button repeating (refreshcommands) and releases it (stopcommands). The work goes to the
// command session manager; these classes only read and check requests and build the replies.

#include <optional>
#include <string>

#include "platform/Value.h"
#include "webservice/TovrinWebServiceHandler.h"

// What the three share: the plain port serves them, no cookie is asked (the API gate still asks
// one of callers outside the home network), and web pages may read their replies.
class TovrinWebServiceCommandsHandlerBase : public TovrinWebServiceHandler {
public:
    using TovrinWebServiceHandler::TovrinWebServiceHandler;
    bool requireSSL() const override { return false; }
    bool requireAuth() const override { return false; }
    bool enableCORS() const override { return true; }
};

class TovrinWebServiceSendCommandsHandler : public TovrinWebServiceCommandsHandlerBase {
public:
    using TovrinWebServiceCommandsHandlerBase::TovrinWebServiceCommandsHandlerBase;
    static std::optional<std::string> endpoint() { return "/api/v1/sendcommands"; }
    static std::optional<std::string> method() { return "POST"; }
    ResponsePointer handle() override;

    // The action dictionaries of the request's "commands", or nothing when "commands" is missing,
    // not an array or empty. Raises TovrinWebServiceException on the first bad entry.
    static std::optional<Array> commandArrayFromRequest(const RequestPointer& request);
    // One entry of "commands" turned into its action dictionary; raises on a bad entry.
    static Dictionary parsedCommandDictionaryFromDictionary(const Value& entry);
    // The entry's "params" object and its own delay (when given) turned into an action of the type.
    static Dictionary commandDictionaryFromDictionary(const Dictionary& params, const std::optional<Value>& delay);
    static Dictionary activityDictionaryFromDictionary(const Dictionary& params, const std::optional<Value>& delay);
    static Dictionary urlDictionaryFromDictionary(const Dictionary& params, const std::optional<Value>& delay);
};

class TovrinWebServiceRefreshCommandsHandler : public TovrinWebServiceCommandsHandlerBase {
public:
    using TovrinWebServiceCommandsHandlerBase::TovrinWebServiceCommandsHandlerBase;
    static std::optional<std::string> endpoint() { return "/api/v1/refreshcommands"; }
    static std::optional<std::string> method() { return "POST"; }
    ResponsePointer handle() override;
};

class TovrinWebServiceStopCommandsHandler : public TovrinWebServiceCommandsHandlerBase {
public:
    using TovrinWebServiceCommandsHandlerBase::TovrinWebServiceCommandsHandlerBase;
    static std::optional<std::string> endpoint() { return "/api/v1/stopcommands"; }
    static std::optional<std::string> method() { return "POST"; }
    ResponsePointer handle() override;
};
