#pragma once
// TovrinConfigManager: the cloud homes of the account (list, switch, share). Only the settings of
// the loaded home exist in this build, kept as group settings so that they persist across runs:
//   TovrinConfigManager::isCurrentConfigShared()   the loaded home is a cloud home shared with this
//                                                   user: the boolean group setting "sharedConfig"
//   TovrinConfigManager::setCurrentConfigIsShared(false);
//   TovrinConfigManager::setCurrentConfigPermission(std::nullopt);   "perm" (nothing removes it)
//   TovrinConfigManager::currentConfigPermission().canWrite()        the user may change the home
//   TovrinConfigManager::setUserAuthenticationToken(std::nullopt);   nothing or "" removes it
// The token is a credential: it lives in the keychain (service "Tovrin User Authentication Token",
// a file only its owner reads) and is never logged. Older installations kept it as the setting
// "uat" (group settings or standard user defaults); it moves into the keychain on the first read.
//
// Connection details of the loaded home's hub (a client reaching a shared home through the cloud):
//   TovrinConfigManager::fetchCurrentConfigAgentConnectionDetails([](auto& details, auto& error) {...});
//   TovrinConfigManager::currentConfigAgentConnectionDetails();   // the last answer, or nothing
//   TovrinConfigManager::clearCurrentConfigAgentConnectionDetails();
// The cloud sits above this folder: remote access installs the request at start-up
// (setAgentConnectionDetailsFetcher); without it a fetch fails at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/TovrinConfigPermission.h"
#include "platform/Error.h"
#include "platform/Value.h"

inline constexpr const char* TovrinSettingSharedConfig = "sharedConfig";          // boolean
inline constexpr const char* TovrinSettingConfigPermission = "perm";              // {"read", "write", "owner"}
inline constexpr const char* TovrinSettingUserAuthenticationToken = "uat";        // string, older installations only

// Where a hub can be reached, as the cloud gave it (fields may be missing).
struct TovrinAgentConnectionDetails {
    std::optional<std::string> hostname;
    std::optional<std::string> ipAddress;
    std::optional<std::int64_t> port;
    // "<TovrinAgentConnectionDetails: 0x...>\n{\n\thostname: ...,\n\tipAddress: ...,\n\tport: ...,\n}"
    std::string description() const;
    friend bool operator==(const TovrinAgentConnectionDetails&, const TovrinAgentConnectionDetails&) = default;
};

// Posted (no object) on the main thread when a fetch stored new connection details.
inline constexpr const char* TovrinConnectionDetailsDidChangeNotification = "connectionDetailsDidChange";

class TovrinConfigManager {
public:
    static bool isCurrentConfigShared();
    static void setCurrentConfigIsShared(bool shared);
    // The permission in its preferences form; nothing clears it.
    static void setCurrentConfigPermission(const std::optional<Dictionary>& preferencesForm);
    static void setCurrentConfigPermission(const TovrinConfigPermission& permission);
    // The stored "perm", or the local permission (every right) of a home never shared. A stored
    // value that is not a dictionary grants nothing.
    static TovrinConfigPermission currentConfigPermission();
    static constexpr const char* userAuthenticationTokenService = "Tovrin User Authentication Token";
    static std::optional<std::string> userAuthenticationToken();
    static void setUserAuthenticationToken(const std::optional<std::string>& token);

    // --- Connection details of the loaded home's hub ---
    static constexpr const char* errorDomain = "TovrinConfigManager";
    enum ErrorCode : std::int64_t { errorAgentConnectionTimedOut = 7, errorFetchAgentConnectionDetailsInProgress = 10 };
    // A request has this long to answer before a new fetch may start.
    static constexpr double fetchAgentConnectionDetailsSafetyReset = 40.0;
    // The cloud's answer for one home: details, the token a client presents to that hub, or an error.
    using AgentConnectionDetailsAnswer = std::function<void(const TovrinAgentConnectionDetails& details,
                                                            const std::optional<std::string>& authToken,
                                                            const std::optional<Error>& error)>;
    // Starts the request for `configUUID` (re-logging in once after a bad-authentication answer);
    // an error when it cannot start, else `answer` runs once.
    using AgentConnectionDetailsFetcher =
        std::function<std::optional<Error>(const std::string& configUUID, AgentConnectionDetailsAnswer answer)>;
    static void setAgentConnectionDetailsFetcher(AgentConnectionDetailsFetcher fetcher);

    using AgentConnectionDetailsCompletion =
        std::function<void(const std::optional<TovrinAgentConnectionDetails>& details, const std::optional<Error>& error)>;
    // Asks the cloud for the loaded home's hub, one request at a time (a second one fails at once
    // with errorFetchAgentConnectionDetailsInProgress). An answer without an error stores the
    // details and the token (an empty one removes it) and posts the notification; a cloud that
    // timed out waiting for the hub gives errorAgentConnectionTimedOut. `completion` may be empty.
    static void fetchCurrentConfigAgentConnectionDetails(AgentConnectionDetailsCompletion completion);
    static std::optional<TovrinAgentConnectionDetails> currentConfigAgentConnectionDetails();
    static void clearCurrentConfigAgentConnectionDetails();
};
