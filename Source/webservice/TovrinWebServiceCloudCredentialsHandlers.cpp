/*
 * Answers the GET and POST requests for the stored cloud account. Both handlers run the base
 * class's handle() first and return any response it gives, so the shared configuration is reached
 * only when it gives none. GET reads the account from that configuration, while POST takes two
 * texts from the JSON body and hands them to it in one call. Missing input leaves POST as an
 * exception; a save that falls short becomes a response built from what the setter reports.
 */
#include "webservice/TovrinWebServiceCloudCredentialsHandlers.h"

#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "webservice/TovrinWebServiceRequest.h"
#include "webservice/TovrinWebServiceResponse.h"

namespace {

// Stands for the password in the log: not even a part of it is written.
constexpr const char* kHiddenPassword = "<hidden>";

// No body, an absent key, a value that isn't text and "" all give nullopt, so callers need a
// single check. Nothing is trimmed: " " counts as filled.
std::optional<std::string> nonEmptyString(const std::optional<Dictionary>& body, const char* key) {
    if (!body) return std::nullopt;
    std::optional<std::string> text = body->objectForKey(key).asString();
    if (!text || text->empty()) return std::nullopt;
    return text;
}

}  // namespace

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceCloudCredentialsGETHandler::handle() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: received cloudcredentials GET request", "TovrinWebServiceCloudCredentialsGETHandler");
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;

    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    const std::optional<std::string> email = configuration.veltisControlEmail();
    const std::optional<std::string> password = configuration.veltisControlPassword();
    // Stays empty unless both halves are stored, so an e-mail without a password still gets a 200,
    // with no username in it.
    Dictionary data = Dictionary::make();
    // The password never leaves the hub: a handset learns only that one is stored.
    if (email && !email->empty() && password && !password->empty()) {
        data = Dictionary::make({{"username", *email}, {"password_set", true}});
    }
    return TovrinWebServiceResponse::responseWithJSONDictionary(
        TovrinWebServiceResponse::JSONResponseDictionaryWithData(Value(data), 200, std::nullopt), 200);
}

TovrinWebServiceHandler::ResponsePointer TovrinWebServiceCloudCredentialsPOSTHandler::handle() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "%@: received cloudcredentials POST request", "TovrinWebServiceCloudCredentialsPOSTHandler");
    if (auto refused = TovrinWebServiceHandler::handle()) return refused;

    // Both texts are checked before the setter runs, user name first: a body of {} is refused for
    // the user name alone.
    const std::optional<Dictionary> body = request()->jsonDictionary();
    const std::optional<std::string> username = nonEmptyString(body, "username");
    if (!username) throw TovrinWebServiceException::exceptionWithStatusCode(400, "BadParams", "Missing user name");
    const std::optional<std::string> password = nonEmptyString(body, "password");
    if (!password) throw TovrinWebServiceException::exceptionWithStatusCode(400, "BadParams", "Missing password");

    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextWeb, "setting cloud username: %@, cloud password: %@", *username, kHiddenPassword);
    // The setter fills this text when something stays unsaved; its being non-empty selects the
    // answer, and applied is only passed along.
    std::string unsaved;
    const bool applied = TovrinConfiguration::shared().setVeltisControlEmail(username, password, &unsaved);
    if (!unsaved.empty()) return TovrinWebServiceResponse::unsavedResponse("The cloud credentials", unsaved, applied);
    return TovrinWebServiceResponse::responseWithStatusCode(200);
}
