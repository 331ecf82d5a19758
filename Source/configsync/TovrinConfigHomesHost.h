#pragma once
// TovrinConfigHomesHost: what the homes of the account (TovrinConfigHomes, TovrinConfigStore) need
// from the layers above: the configuration package of the sync layer and the cloud's REST calls.
// The agent installs the one implementation at start-up; tests install a fake.
//
//   TovrinConfigHomesHost::install(&host);            returns the host installed before
//   TovrinConfigHomesHost::current().listAvailableConfigs(done);
//
// Every cloud call returns an error at once when it cannot start (nothing then completes), and
// otherwise completes exactly once, on a thread of the cloud client (never while a lock of the
// caller could be held). Without a host every cloud call fails at once with the domain
// "TovrinConfigManager" and the package calls give nothing, so no caller waits for ever.
//
// Threads: any; the implementation must be callable from every thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/TovrinConfigMetadata.h"
#include "config/TovrinConfigurationHosts.h"
#include "platform/Error.h"
#include "platform/Value.h"

class TovrinConfigHomesHost : public InstalledConfigurationHost<TovrinConfigHomesHost> {
public:
    virtual ~TovrinConfigHomesHost() = default;

    // --- The configuration package {"config", "channels", "codes"} ---
    // The loaded home without its images; nothing when it cannot be built.
    virtual std::optional<Dictionary> configurationDictionaryWithImages(bool includeImages) {
        (void)includeImages;
        return std::nullopt;
    }
    // True when the package became the loaded home (rejectEmpty: a home without rooms is refused).
    virtual bool activateConfiguration(const Dictionary& package, bool rejectEmpty) {
        (void)package, (void)rejectEmpty;
        return false;
    }

    // --- The cloud ---
    virtual bool isLoggedIn() { return false; }

    using ErrorCompletion = std::function<void(const std::optional<Error>& error)>;
    using HashSetCompletion = std::function<void(const std::optional<Array>& hashSet, const std::optional<Error>& error)>;
    struct ConnectionDetails {
        std::optional<std::string> hostname;
        std::optional<std::string> ipAddress;
        std::optional<std::int64_t> port;
        std::optional<std::string> authenticationToken;
    };
    using ConnectionDetailsCompletion = std::function<void(const ConnectionDetails& details, const std::optional<Error>& error)>;
    using ConfigsCompletion = std::function<void(const std::vector<TovrinConfigMetadata>& configs, const std::optional<Error>& error)>;
    // The package and the paths of its image files (plain file names in a folder of the caller's
    // until the completion returns).
    struct FetchedConfig {
        std::optional<Dictionary> package;
        std::vector<std::string> imagePaths;
        std::optional<Array> hashSet;
    };
    using FetchedConfigCompletion = std::function<void(const FetchedConfig& config, const std::optional<Error>& error)>;
    using DictionaryCompletion = std::function<void(const std::optional<Dictionary>& config, const std::optional<Error>& error)>;
    using PermissionsCompletion = std::function<void(const TovrinConfigPermissionList& permissions, const std::optional<Error>& error)>;

    virtual std::optional<Error> fetchConfigHashSet(const std::string& configUUID, HashSetCompletion completion);
    // Uploads the whole loaded home.
    virtual std::optional<Error> submitConfig(ErrorCompletion completion, bool restoreIfDeleted);
    virtual std::optional<Error> fetchConnectionDetailsForConfigUUID(const std::string& configUUID,
                                                                     ConnectionDetailsCompletion completion);
    virtual std::optional<Error> getConfigStatus(const std::string& configUUID, ErrorCompletion completion);
    virtual std::optional<Error> listAvailableConfigs(ConfigsCompletion completion);
    virtual std::optional<Error> fetchConfig(const std::string& configUUID, FetchedConfigCompletion completion);
    virtual std::optional<Error> deleteConfig(const std::string& configUUID, ErrorCompletion completion);
    // coordinates: nothing, or [latitude, longitude].
    virtual std::optional<Error> updateConfig(const std::string& configUUID, const std::optional<std::string>& name,
                                              const std::optional<std::string>& description,
                                              const std::optional<Array>& coordinates, DictionaryCompletion completion);
    // permission: 1 read, 2 write (bits as the cloud reads them).
    virtual std::optional<Error> addUser(const std::string& email, const std::string& configUUID, std::int64_t permission,
                                         PermissionsCompletion completion);
    virtual std::optional<Error> deleteUser(const std::string& customerId, const std::string& configUUID,
                                            PermissionsCompletion completion);
    virtual std::optional<Error> updateUser(const std::string& customerId, const std::string& configUUID,
                                            std::int64_t permission, PermissionsCompletion completion);
    virtual std::optional<Error> listUsersForConfig(const std::string& configUUID, PermissionsCompletion completion);
};
