/*
 * Prepares requests about a home and judges their replies for the code that sends them. Before
 * sending, the home's identifier is checked and then built into a path; an unusable value gives a
 * logged error instead. Afterwards readReply turns the report into one error or none, and
 * reattemptIfBadAuth may answer that error with a login and one repeat. The class keeps no state
 * between calls.
 */
#include "remoteaccess/TovrinCloudHomeRequests.h"

#include <algorithm>
#include <cctype>

#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UUIDSyntax.h"
#include "platform/JSONSerialization.h"

// Only the identifier is escaped here. The suffix goes in as it is, so a caller that puts a user
// into it must escape that part first with userPathSegment.
std::string TovrinCloudHomeRequests::configPath(const std::string& configUUID, std::string_view suffix) {
    return "/api/v1/config/config/" + percentEscapedWithSlash(configUUID) + std::string(suffix);
}

std::optional<std::string> TovrinCloudHomeRequests::userPathSegment(const std::string& customerId) {
    if (customerId.empty() || customerId == "." || customerId == "..") return std::nullopt;
    return percentEscapedWithSlash(customerId);
}

std::optional<Error> TovrinCloudHomeRequests::checkConfigUUID(const std::string& configUUID, std::string_view operation,
                                                              std::string_view unable) {
    if (configUUID.empty()) return missingValueError(operation, "Missing config UUID", unable);
    // Homes are named by UUIDs; anything else could name another resource of the cloud.
    if (!isPlainUUID(configUUID)) return missingValueError(operation, "Invalid config UUID", unable);
    return std::nullopt;
}

Error TovrinCloudHomeRequests::missingValueError(std::string_view operation, std::string_view description,
                                                 std::string_view unable) {
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | %@. %@", std::string(operation), std::string(description),
                     std::string(unable));
    return Error(TovrinCloud::errorDomain, TovrinCloud::errorMissingConfigUUID, std::string(description));
}

std::optional<std::string> TovrinCloudHomeRequests::headerValue(const Dictionary& headers, std::string_view name) {
    for (const DictionaryEntry& entry : headers) {
        // The sizes are compared first because std::equal reads as many characters of the name as
        // the key has. The lambda takes unsigned char since std::tolower is undefined for negative
        // values.
        if (entry.key.size() == name.size() &&
            std::equal(entry.key.begin(), entry.key.end(), name.begin(), [](unsigned char a, unsigned char b) {
                return std::tolower(a) == std::tolower(b);
            }))
            return entry.value.asString();
    }
    return std::nullopt;
}

std::optional<Error> TovrinCloudHomeRequests::readReply(const TovrinCloud::Report& report, std::string_view operation,
                                                        std::string_view failedText, Value* json) {
    if (report.transportError != 0) return TovrinCloud::errorFromReport(report.status, report.transportError);
    if (!report.body.empty()) {
        Error parseError;
        *json = JSONSerialization::JSONObjectWithData(report.body, 0, &parseError);
        // A body that does not parse wins over the status: a 502 with an HTML page gives the parse
        // error, not the status error. An empty body skips this block, leaves json untouched and
        // lets the status decide.
        if (!*json) return parseError;
        if (std::optional<Error> cloudError = TovrinCloud::errorFromJSONDictionary(*json)) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | %@ with error: %@", std::string(operation),
                             std::string(failedText), cloudError->text());
            return cloudError;
        }
    }
    return TovrinCloud::errorFromReport(report.status, 0);
}

bool TovrinCloudHomeRequests::reattemptIfBadAuth(const std::optional<Error>& error, bool reattempt,
                                                 std::function<std::optional<Error>()> repeat,
                                                 std::function<void(const Error&)> fail) {
    if (!reattempt || !TovrinCloud::isBadAuthError(error)) return false;
    // Copied because the callbacks may run after the caller's error is gone. If the login fails,
    // this first error is what fail receives.
    const Error badAuthentication = *error;
    TovrinCloud::shared().reattemptAfterLoggingIn(
        [repeat = std::move(repeat), fail] {
            if (std::optional<Error> startError = repeat()) fail(*startError);
        },
        [fail, badAuthentication] { fail(badAuthentication); });
    return true;
}
