// TovrinCloud: the users of a home in the cloud, and the homes this account may use.
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UUIDSyntax.h"
#include "platform/JSONSerialization.h"
#include "platform/NotificationCenter.h"
#include "remoteaccess/TovrinCloud.h"
#include "remoteaccess/TovrinCloudHomeRequests.h"

namespace {

// The keys of a permission mask, each sent as 1 when its bit is set.
void cloudHomeUsersAddPermissionKeys(MutableDictionary& body, std::int64_t permission) {
    // The bits are tested independently and a cleared bit adds no key, not a 0. Read and write
    // together give can_read and can_write but no is_owner; a mask of 0 leaves the body as it was.
    if (permission & TovrinCloud::permissionRead) body.setObject(std::int64_t{1}, "can_read");
    if (permission & TovrinCloud::permissionWrite) body.setObject(std::int64_t{1}, "can_write");
    if (permission & TovrinCloud::permissionOwner) body.setObject(std::int64_t{1}, "is_owner");
}

// Tells who may use the home now (the "remote" channel of the persistent connection listens).
void cloudHomeUsersAnnounce(const std::string& configUUID, const std::vector<TovrinConfigPermission>& users) {
    MutableArray customerIds = MutableArray::make();
    for (const TovrinConfigPermission& user : users) {
        // Users without a customer id, without read permission or still pending are left out. If
        // nobody remains, the notification is still posted with an empty list, so listeners learn
        // that too.
        if (user.customerId() && user.canRead() && !user.isPending()) customerIds.addObject(*user.customerId());
    }
    NotificationCenter::defaultCenter().postNotificationName(
        TovrinCloudConfigUsersNotification, Value(),
        Dictionary::make({{"config_uuid", configUUID}, {"customer_ids", Value(customerIds.copy())}}));
}

// What one user request needs, kept together so that the reply callback and a repeat can hold
// their own copy. The three char pointers are not owned and must outlive the reply, which string
// literals do. They stand side by side with the same type, so swapping them in a braced
// initializer still compiles and only garbles the log.
struct CloudHomeUsersRequest {
    const char* operation;
    const char* finishedText;  // "Finished ... user"
    const char* failedText;    // "... config user failed"
    std::string method;
    std::string path;
    // Empty for requests that send no body, such as listing and deleting.
    std::optional<Dictionary> body;
    std::string configUUID;
};

// Sends one user request; with `reattempt` a bad authentication logs in once and repeats it.
std::optional<Error> cloudHomeUsersSend(const CloudHomeUsersRequest& userRequest, TovrinCloud::UsersCompletion completion,
                                        bool reattempt) {
    TovrinCloud::Request request;
    request.method = userRequest.method;
    request.path = userRequest.path;
    if (userRequest.body) request.jsonBody = Value(*userRequest.body);
    request.operation = userRequest.operation;
    // The wrapper makes an empty completion harmless, so the code below can call it
    // unconditionally. A repeat receives this wrapper as its completion.
    auto complete = [completion](const TovrinConfigPermissionList& users, const std::optional<Error>& error) {
        if (completion) completion(users, error);
    };
    // Everything is captured by value because the reply can arrive after this function has
    // returned. The returned error only tells that the request could not start; the outcome of a
    // started one goes to the completion.
    return TovrinCloud::shared().send(request, [userRequest, complete, reattempt](const TovrinCloud::Report& report) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | %@ (status=%lu, errorCode=%lu)", userRequest.operation,
                         userRequest.finishedText, static_cast<unsigned long>(report.status),
                         static_cast<unsigned long>(report.transportError));
        Value json;
        // The body is read before the authentication check, so an error the cloud reports in its
        // body is the one examined for a re-login.
        std::optional<Error> error =
            TovrinCloudHomeRequests::readReply(report, userRequest.operation, userRequest.failedText, &json);
        // The repeat passes false, which limits the chain to one login: bad authentication, login,
        // repeat, and a second bad authentication falls through to the completion as an ordinary
        // error. When this returns true the completion must not be called here, or the caller
        // would hear two outcomes.
        if (TovrinCloudHomeRequests::reattemptIfBadAuth(
                error, reattempt, [userRequest, complete] { return cloudHomeUsersSend(userRequest, complete, false); },
                [complete](const Error& failure) { complete(nullptr, failure); }))
            return;
        // Stays null on an error, when the reply has no users array, and when that array yields no
        // permissions. A caller must therefore tell success by the error, not by the list.
        TovrinConfigPermissionList users;
        if (!error) {
            const Value usersArray = json.objectForKey("users");
            if (usersArray.asArray()) {
                const std::vector<TovrinConfigPermission> permissions = TovrinCloud::userPermissionsFromJSONArray(usersArray);
                // Announced for every successful reply with a users array, even an empty one, and
                // before the completion runs. A reply without the array says nothing about who may
                // use the home, so it announces nothing.
                cloudHomeUsersAnnounce(userRequest.configUUID, permissions);
                if (!permissions.empty()) {
                    // The permissions are copied into shared objects, so the completion can keep
                    // the list after this callback's own vector is gone.
                    users = std::make_shared<std::vector<TovrinConfigPermissionRef>>();
                    for (const TovrinConfigPermission& permission : permissions)
                        users->push_back(std::make_shared<TovrinConfigPermission>(permission));
                }
            }
        }
        complete(users, error);
    });
}

// Fetches the homes of the account, with the same single repeat as the user requests. The status
// is judged before the body here, and an error can arrive together with the homes read so far.
std::optional<Error> cloudHomeUsersListConfigs(TovrinCloud::ConfigsCompletion completion, bool reattempt) {
    TovrinCloud::Request request;
    request.path = "/api/v1/config/configs";
    request.operation = "listAvailableConfigsWithCompletionBlock";
    auto complete = [completion](const std::vector<TovrinConfigMetadata>& configs, const std::optional<Error>& error) {
        if (completion) completion(configs, error);
    };
    return TovrinCloud::shared().send(request, [complete, reattempt](const TovrinCloud::Report& report) {
        const char* operation = "listAvailableConfigsWithCompletionBlock";
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCloud, "TovrinCloud: %@ | List of available configs finished with status %lu (err=%lu)",
                         operation, static_cast<unsigned long>(report.status), static_cast<unsigned long>(report.transportError));
        // Taken from the status and transport alone, so a failed request is reported by its status
        // even when its body holds a more detailed error.
        const std::optional<Error> statusError = TovrinCloud::errorFromReport(report.status, report.transportError);
        // A bad authentication logs in once and repeats; the caller always hears the outcome.
        if (TovrinCloudHomeRequests::reattemptIfBadAuth(
                statusError, reattempt, [complete] { return cloudHomeUsersListConfigs(complete, false); },
                [complete](const Error& failure) { complete({}, failure); }))
            return;
        if (statusError) return complete({}, statusError);
        // A good status with no body counts as an account without homes, not as a failure.
        if (report.body.empty()) return complete({}, std::nullopt);
        Value json;
        // Status and transport have already passed, so what can still fail here is the parsing or
        // an error carried in the body of a successful reply.
        if (std::optional<Error> error = TovrinCloudHomeRequests::readReply(report, operation, "List configs failed", &json))
            return complete({}, error);
        std::vector<TovrinConfigMetadata> configs;
        const auto entries = json.objectForKey("configs").asArray();
        // A reply without a configs array also gives an empty list and no error.
        if (!entries) return complete(configs, std::nullopt);
        for (const Value& entry : *entries) {
            // An entry that is not an object ends the reading, while one without a valid UUID is
            // only skipped. Of three entries with a bad second one, the first case hands over one
            // home and the 500 error, the second case two homes and no error.
            if (!entry.asDictionary()) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Failed to parse config metadata (not an object)",
                                 operation);
                return complete(configs, Error(TovrinCloud::errorDomain, 500, "Failed to parse config metadata"));
            }
            TovrinConfigMetadata metadata = TovrinConfigMetadata::configMetadataWithDictionary(entry);
            // The identifier later names the home's folder on the hub: a UUID or the home is left out.
            if (!metadata.configUUID() || !isPlainUUID(*metadata.configUUID())) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCloud, "TovrinCloud: %@ | Ignoring a config without a valid UUID", operation);
                continue;
            }
            configs.push_back(std::move(metadata));
        }
        complete(configs, std::nullopt);
    });
}

}  // namespace

// The new user is named by the email in the body, not in the path. As in the other user
// operations, a value that fails the checks is returned at once as an error, and the completion is
// not called.
std::optional<Error> TovrinCloud::addUser(const std::string& email, const std::string& configUUID, std::int64_t permission,
                                          UsersCompletion completion, bool reattemptOnAuthFailure) {
    const char* operation = "addUser";
    if (auto error = TovrinCloudHomeRequests::checkConfigUUID(configUUID, operation, "Unable to add user to config")) return error;
    if (email.empty())
        return TovrinCloudHomeRequests::missingValueError(operation, "Missing user email", "Unable to add user to config");
    MutableDictionary body = MutableDictionary::make();
    body.setObject(email, "email");
    cloudHomeUsersAddPermissionKeys(body, permission);
    return cloudHomeUsersSend({operation, "Finished adding user", "Add config user failed", "PUT",
                               TovrinCloudHomeRequests::configPath(configUUID, "/user"), body.copy(), configUUID},
                              std::move(completion), reattemptOnAuthFailure);
}

// The user is part of the path here: customer id 42 gives a path ending in "/user/42". With a mask
// of 0 an empty dictionary is still sent as the body.
std::optional<Error> TovrinCloud::updateUser(const std::string& customerId, const std::string& configUUID,
                                             std::int64_t permission, UsersCompletion completion, bool reattemptOnAuthFailure) {
    const char* operation = "updateUser";
    if (auto error = TovrinCloudHomeRequests::checkConfigUUID(configUUID, operation, "Unable to update config user")) return error;
    const std::optional<std::string> segment = TovrinCloudHomeRequests::userPathSegment(customerId);
    // An empty id, "." and ".." all end up here and share the same error text.
    if (!segment)
        return TovrinCloudHomeRequests::missingValueError(operation, "Missing user customer id", "Unable to update config user");
    MutableDictionary body = MutableDictionary::make();
    cloudHomeUsersAddPermissionKeys(body, permission);
    return cloudHomeUsersSend({operation, "Finished updating user", "Update config user failed", "POST",
                               TovrinCloudHomeRequests::configPath(configUUID, "/user/" + *segment), body.copy(), configUUID},
                              std::move(completion), reattemptOnAuthFailure);
}

// The reply is handled like that of the other user requests, so a users array in it is announced
// and passed to the completion.
std::optional<Error> TovrinCloud::deleteUser(const std::string& customerId, const std::string& configUUID,
                                             UsersCompletion completion, bool reattemptOnAuthFailure) {
    const char* operation = "deleteUser";
    if (auto error = TovrinCloudHomeRequests::checkConfigUUID(configUUID, operation, "Unable to delete user from config"))
        return error;
    const std::optional<std::string> segment = TovrinCloudHomeRequests::userPathSegment(customerId);
    if (!segment)
        return TovrinCloudHomeRequests::missingValueError(operation, "Missing user customer id", "Unable to delete user from config");
    return cloudHomeUsersSend({operation, "Finished deleting user", "Delete config user failed", "DELETE",
                               TovrinCloudHomeRequests::configPath(configUUID, "/user/" + *segment), std::nullopt, configUUID},
                              std::move(completion), reattemptOnAuthFailure);
}

// Not a pure read for the rest of the program: a successful listing also posts the notification
// about the home's users.
std::optional<Error> TovrinCloud::listUsersForConfig(const std::string& configUUID, UsersCompletion completion,
                                                     bool reattemptOnAuthFailure) {
    const char* operation = "listUsersForConfig";
    if (auto error = TovrinCloudHomeRequests::checkConfigUUID(configUUID, operation, "Unable to list config users")) return error;
    return cloudHomeUsersSend({operation, "Finished listing users", "List config users failed", "GET",
                               TovrinCloudHomeRequests::configPath(configUUID, "/users"), std::nullopt, configUUID},
                              std::move(completion), reattemptOnAuthFailure);
}

// The re-login is fixed to on here, whereas the user operations leave that choice to their caller.
std::optional<Error> TovrinCloud::listAvailableConfigsWithCompletionBlock(ConfigsCompletion completion) {
    return cloudHomeUsersListConfigs(std::move(completion), true);
}
