#pragma once
// TovrinCloudHomeRequests: what the requests about homes in the cloud and their users share: the
// path of a home, the reading of a reply under the operation's own log lines, the 400 errors of
// missing values, and the one repeat after a re-login.
//
//   std::optional<std::string> path = TovrinCloudHomeRequests::configPath(uuid, "/users");
//   std::optional<Error> error = TovrinCloudHomeRequests::readReply(report, "List config users failed", &json);
//   if (TovrinCloudHomeRequests::reattemptIfBadAuth(error, reattempt, repeat, fail)) return;
//
// Threads: any; the re-attempt follows TovrinCloud::reattemptAfterLoggingIn.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Error.h"
#include "platform/Value.h"
#include "remoteaccess/TovrinCloud.h"

class TovrinCloudHomeRequests {
public:
    // "/api/v1/config/config/<uuid><suffix>"; the identifier is checked by checkConfigUUID first.
    static std::string configPath(const std::string& configUUID, std::string_view suffix = "");
    // A path segment of a user: percent-escaped; nothing for "", "." and "..", which would name
    // another resource.
    static std::optional<std::string> userPathSegment(const std::string& customerId);
    // Nothing when the identifier is a plain UUID; else the 400 "Missing config UUID" (empty) or
    // "Invalid config UUID", logged at level 1 as "TovrinCloud: <operation> | <text>. <unable>".
    static std::optional<Error> checkConfigUUID(const std::string& configUUID, std::string_view operation,
                                                std::string_view unable);
    // A 400 of the cloud's domain with that description, logged at level 1 as
    // "TovrinCloud: <operation> | <description>. <unable>".
    static Error missingValueError(std::string_view operation, std::string_view description, std::string_view unable);

    // The value of the header of that name, in any case.
    static std::optional<std::string> headerValue(const Dictionary& headers, std::string_view name);
    // The reply's error: the transport's, else the body's parse error or its cloud error (logged at
    // level 1 as "TovrinCloud: <operation> | <failedText> with error: <error>"), else a status
    // other than 200. `json` gets the parsed body.
    static std::optional<Error> readReply(const TovrinCloud::Report& report, std::string_view operation,
                                          std::string_view failedText, Value* json);

    // When `error` is the bad authentication and `reattempt` is set: logs in once and calls `repeat`
    // (the same operation with no further re-attempt); when the login fails, or the repeat cannot
    // start, `fail` gets the error. Returns whether it took the outcome over.
    static bool reattemptIfBadAuth(const std::optional<Error>& error, bool reattempt,
                                   std::function<std::optional<Error>()> repeat, std::function<void(const Error&)> fail);
};
