// TovrinCloud: the users of a home in the cloud, and the homes this account may use.
#include "remoteaccess/TovrinCloud.h"

namespace {

Error cloudHomeUsersNotAvailable() { return Error(TovrinCloud::errorDomain, 501, "Cloud home users are not available yet"); }

}  // namespace

std::optional<Error> TovrinCloud::addUser(const std::string&, const std::string&, std::int64_t, UsersCompletion, bool) {
    return cloudHomeUsersNotAvailable();
}

std::optional<Error> TovrinCloud::updateUser(const std::string&, const std::string&, std::int64_t, UsersCompletion, bool) {
    return cloudHomeUsersNotAvailable();
}

std::optional<Error> TovrinCloud::deleteUser(const std::string&, const std::string&, UsersCompletion, bool) {
    return cloudHomeUsersNotAvailable();
}

std::optional<Error> TovrinCloud::listUsersForConfig(const std::string&, UsersCompletion, bool) {
    return cloudHomeUsersNotAvailable();
}

std::optional<Error> TovrinCloud::listAvailableConfigsWithCompletionBlock(ConfigsCompletion) {
    return cloudHomeUsersNotAvailable();
}
