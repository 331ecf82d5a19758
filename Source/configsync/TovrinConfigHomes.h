#pragma once
// TovrinConfigHomes: the homes the signed-in cloud account can use, and the one loaded here.
//   TovrinConfigHomes& homes = TovrinConfigHomes::shared();   observes "tovrinDidLogIn"/"tovrinDidLogOut"
//   homes.fetchAvailableConfigs(done);        the cloud's list merged with the local homes
//   homes.syncCurrentConfigWithCloud();       the hub: keeps the cloud copy of the loaded home current
//                                             (only while the account is logged in)
//   homes.switchToConfig(target, status, done, &cancel);   loads another home
//   homes.addUserToConfig(config, "bob@example.org", true, done);     shares a cloud home
// The settings of the loaded home ("sharedConfig", "perm", "uat") are TovrinConfigManager's; the
// homes kept on disk are TovrinConfigStore's; the cloud and the configuration package are reached
// through TovrinConfigHomesHost, which the agent installs.
//
// Failures: every failure reaches the caller's completion (errors of the domain
// "TovrinConfigManager", codes below, or the cloud's own); a switch that fails or is cancelled
// leaves the previous home loaded and whole, images included, and posts "activateConfigDidFail".
// A cloud sync that gets no answer within syncTimeoutSeconds() ends (a late answer is ignored), and
// the one-shot "restorecloud" request stays until a sync succeeds.
//
// Threads: any caller thread. Disk work runs on the homes' own serial queue, the loaded home is
// replaced on the main queue (as the configuration reset requires), cloud answers arrive on the
// cloud client's thread; nothing waits for the cloud or the disk on the calling loop. Completions
// run on the thread named at each operation, never under the manager's lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/TovrinConfigMetadata.h"
#include "platform/Date.h"
#include "platform/Error.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

class DispatchQueue;

inline constexpr const char* TovrinAvailableConfigsWillChangeNotification = "availableConfigsWillChange";
inline constexpr const char* TovrinAvailableConfigsDidChangeNotification = "availableConfigsDidChange";
inline constexpr const char* TovrinCurrentConfigDidChangeNotification = "currentConfigDidChange";
inline constexpr const char* TovrinActivateConfigDidFailNotification = "activateConfigDidFail";
inline constexpr const char* TovrinConnectionDetailsDidChangeNotification = "connectionDetailsDidChange";
// The one-shot request (standard user defaults, boolean) that the next sync sends the whole home
// and asks the cloud to restore a deleted copy.
inline constexpr const char* TovrinDefaultRestoreCloud = "restorecloud";

struct TovrinAgentConnectionDetails {
    std::optional<std::string> hostname;
    std::optional<std::string> ipAddress;
    std::optional<std::int64_t> port;
    std::string description() const;
};

class TovrinConfigHomes : public std::enable_shared_from_this<TovrinConfigHomes> {
public:
    using ConfigList = std::shared_ptr<const std::vector<TovrinConfigMetadata>>;
    using SuccessCompletion = std::function<void(bool success, const std::optional<Error>& error)>;
    using ConfigsCompletion = std::function<void(const ConfigList& configs, const std::optional<Error>& error)>;
    using DetailsCompletion =
        std::function<void(const std::optional<TovrinAgentConnectionDetails>& details, const std::optional<Error>& error)>;
    using AccessCompletion = std::function<void(std::int64_t access, const std::optional<Error>& error)>;
    using MetadataCompletion = std::function<void(const std::optional<TovrinConfigMetadata>& config, const std::optional<Error>& error)>;
    // status: 1 requesting the cloud copy, 2 that request failed, 3 activating (or waiting for the
    // copy), 4 restoring the previous home, 5 fetching the new hub's details, 6 that failed.
    using StatusBlock = std::function<void(std::int64_t status, bool cancellable)>;
    using CancellationBlock = std::function<void()>;

    // The process's manager, made on first use.
    static TovrinConfigHomes& shared();
    // A manager of its own (tests): observes the login notifications of `center` until destroyed.
    static std::shared_ptr<TovrinConfigHomes> make(NotificationCenter& center = NotificationCenter::defaultCenter());
    ~TovrinConfigHomes();
    TovrinConfigHomes(const TovrinConfigHomes&) = delete;
    TovrinConfigHomes& operator=(const TovrinConfigHomes&) = delete;

    // --- Errors (domain "TovrinConfigManager") ---
    static Error badParamError(const Value& parameter);            // 1
    static Error configIsNotActiveError(const Value& config);       // 2
    static Error unableToLoadConfigError(const Value& config);      // 3
    static Error unableToLoadEmptyConfigError(const Value& config); // 4
    static Error invalidAccountError(const Value& email);           // 5
    static Error alreadySharedError(const Value& email);            // 6
    static Error agentConnectionTimedOutError(const Value& config); // 7
    static Error unableToDeleteOwnerError(const Value& config);     // 8
    static Error userNotFoundError(const Value& config);            // 9
    static Error fetchAgentConnectionDetailsInProgressError(const Value& config);  // 10
    static Error exceptionError(const std::string& reason);         // 12

    // --- The loaded home ---
    static bool isSameConfigUUID(const std::string& one, const std::string& other);  // letter case ignored
    static bool isCurrentConfig(const TovrinConfigMetadata& config);
    // No room, or one room without devices.
    static bool isCurrentConfigEmpty();
    static bool isCurrentConfigOwned();

    // --- The list (4.112) ---
    ConfigList availableConfigs() const;
    // The very list already held changes nothing; any other posts "availableConfigsDidChange".
    void setAvailableConfigs(ConfigList configs);
    std::optional<TovrinConfigMetadata> currentConfigFromAvailableConfigs() const;
    bool isCurrentConfigInAvailableConfigsList(bool requireRegistered) const;
    void updateAvailableConfigsWithUpdatedConfig(const TovrinConfigMetadata& config);
    std::optional<Date> lastFetchedAvailableConfigsDate() const;
    std::optional<TovrinAgentConnectionDetails> currentConfigAgentConnectionDetails() const;
    bool syncInProgress() const;
    bool switchInProgress() const;
    bool fetchAgentConnectionDetailsInProgress() const;

    void loggedIn();
    // The session ended (a logout, or the cloud refused the account): the list goes, and the
    // copies of cloud homes the store marks as cached.
    void loggedOut();
    // The configuration reset (TovrinConfigurationDidResetNotification): the hub's connection
    // details are cleared and a cloud sync under way ends (its late answers are ignored).
    void configurationDidReset();

    // --- Cloud sync and the hub's connection details (4.113) ---
    void syncCurrentConfigWithCloud();
    static double syncTimeoutSeconds();  // group setting "cloudSyncTimeout", default 900
    // Completion on the cloud client's thread (or at once, on the caller's, when refused).
    void fetchCurrentConfigAgentConnectionDetails(DetailsCompletion completion);
    void clearCurrentConfigAgentConnectionDetails();
    // access: 1 granted, 2 not found, 3 deleted, 4 revoked, 0 other error.
    void checkCurrentConfigAccess(AccessCompletion completion);
    // Completion on the main queue (or at once, on the caller's, when the request cannot start).
    void fetchAvailableConfigs(ConfigsCompletion completion);

    // --- Switching, registering and sharing (4.114) ---
    // Nothing at all happens while another switch runs. `cancellation`, when given, receives a
    // block that cancels this switch.
    void switchToConfig(const std::optional<TovrinConfigMetadata>& config, StatusBlock statusBlock, SuccessCompletion completion,
                        CancellationBlock* cancellation);
    // Saves the loaded home when needed, then loads the target. Disk work: not on a press loop.
    std::optional<Error> activateConfig(const TovrinConfigMetadata& config);
    std::optional<Error> activateConfigInternal(const TovrinConfigMetadata& config);
    void deleteConfig(const TovrinConfigMetadata& config, SuccessCompletion completion);
    void registerConfig(SuccessCompletion completion);
    void updateConfig(const TovrinConfigMetadata& config, const std::optional<std::string>& name,
                      const std::optional<std::string>& description, const std::optional<Array>& mapCoordinates,
                      MetadataCompletion completion);
    void addUserToConfig(const TovrinConfigMetadata& config, const std::string& email, bool allowEditing, SuccessCompletion completion);
    void deleteUserFromConfig(const TovrinConfigMetadata& config, const std::string& customerId, SuccessCompletion completion);
    void updateUserFromConfig(const TovrinConfigMetadata& config, const std::string& customerId, bool allowEditing,
                              SuccessCompletion completion);
    void listUsersForConfig(const TovrinConfigMetadata& config, MetadataCompletion completion);
    bool importRestoredConfig(const TovrinConfigMetadata& config, const std::string& atPath);
    bool importRestoredConfig(const TovrinConfigMetadata& config, const Dictionary& configDict);

private:
    struct Switch;
    TovrinConfigHomes();
    void observe(NotificationCenter& center);
    void finishSync(std::uint64_t generation, bool succeeded);
    void submitWholeConfig(std::uint64_t generation, bool restoreIfDeleted);
    void receiveAvailableConfigs(const std::vector<TovrinConfigMetadata>& cloudConfigs);
    void activateFetchedConfig(const std::shared_ptr<Switch>& change);
    void finishSwitch(const std::shared_ptr<Switch>& change, bool success, const std::optional<Error>& error);
    void restorePreviousConfig(const TovrinConfigMetadata& previous);

    mutable std::mutex mutex_;
    ConfigList availableConfigs_;
    std::optional<Date> lastFetchedAvailableConfigsDate_;
    std::optional<TovrinAgentConnectionDetails> currentConfigAgentConnectionDetails_;
    bool syncInProgress_ = false;
    std::uint64_t syncGeneration_ = 0;
    bool switchInProgress_ = false;
    bool fetchAgentConnectionDetailsInProgress_ = false;
    std::uint64_t detailsGeneration_ = 0;

    std::unique_ptr<DispatchQueue> diskQueue_;
    NotificationCenter* center_ = nullptr;
    std::vector<ObserverToken> observers_;
    ObserverToken resetObserver_{};
};
