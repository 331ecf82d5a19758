/*
 * Gives the cloud calls a body for when no implementation overrides them: each returns the same
 * error at once and drops the completion it was given, so the returned value is the whole answer.
 * A class that overrides just some of the calls therefore still refuses the others in a defined
 * way. Nothing here keeps state or touches the network.
 */
#include "configsync/TovrinConfigHomesHost.h"

namespace {

// Code 1 is also the number TovrinConfigHomes lists for badParamError, so a caller sees a missing
// cloud as a bad parameter named "cloud".
Error configHomesHostMissingCloudError() { return Error("TovrinConfigManager", 1, "Bad or missing parameter \"cloud\""); }

}  // namespace

std::optional<Error> TovrinConfigHomesHost::fetchConfigHashSet(const std::string&, HashSetCompletion) {
    return configHomesHostMissingCloudError();
}
std::optional<Error> TovrinConfigHomesHost::submitConfig(ErrorCompletion, bool) { return configHomesHostMissingCloudError(); }
std::optional<Error> TovrinConfigHomesHost::fetchConnectionDetailsForConfigUUID(const std::string&, ConnectionDetailsCompletion) {
    return configHomesHostMissingCloudError();
}
std::optional<Error> TovrinConfigHomesHost::getConfigStatus(const std::string&, ErrorCompletion) {
    return configHomesHostMissingCloudError();
}
std::optional<Error> TovrinConfigHomesHost::listAvailableConfigs(ConfigsCompletion) { return configHomesHostMissingCloudError(); }
std::optional<Error> TovrinConfigHomesHost::fetchConfig(const std::string&, FetchedConfigCompletion) {
    return configHomesHostMissingCloudError();
}
// TovrinConfigHomes::deleteConfig reads this return as "not started" and calls its own caller's
// completion with false, so that caller still hears once.
std::optional<Error> TovrinConfigHomesHost::deleteConfig(const std::string&, ErrorCompletion) {
    return configHomesHostMissingCloudError();
}
std::optional<Error> TovrinConfigHomesHost::updateConfig(const std::string&, const std::optional<std::string>&,
                                                         const std::optional<std::string>&, const std::optional<Array>&,
                                                         DictionaryCompletion) {
    return configHomesHostMissingCloudError();
}
std::optional<Error> TovrinConfigHomesHost::addUser(const std::string&, const std::string&, std::int64_t, PermissionsCompletion) {
    return configHomesHostMissingCloudError();
}
std::optional<Error> TovrinConfigHomesHost::deleteUser(const std::string&, const std::string&, PermissionsCompletion) {
    return configHomesHostMissingCloudError();
}
std::optional<Error> TovrinConfigHomesHost::updateUser(const std::string&, const std::string&, std::int64_t, PermissionsCompletion) {
    return configHomesHostMissingCloudError();
}
std::optional<Error> TovrinConfigHomesHost::listUsersForConfig(const std::string&, PermissionsCompletion) {
    return configHomesHostMissingCloudError();
}
