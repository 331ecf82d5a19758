#include "config/TovrinConfigManager.h"

#include <memory>
#include <mutex>

#include "config/TovrinConfiguration.h"
#include "foundation/BlockHelper.h"
#include "foundation/KeychainHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace {

// The connection details of the loaded home and the one fetch under way. `fetchGeneration` names the
// fetch that set the mark, so that a late answer or safety reset of an older fetch leaves a newer
// one alone.
struct TovrinConfigManagerConnectionState {
    std::mutex mutex;
    TovrinConfigManager::AgentConnectionDetailsFetcher fetcher;
    std::optional<TovrinAgentConnectionDetails> details;
    bool fetchInProgress = false;
    std::uint64_t fetchGeneration = 0;
};

TovrinConfigManagerConnectionState& tovrinConfigManagerConnectionState() {
    static TovrinConfigManagerConnectionState state;
    return state;
}

// Ends the mark of fetch `generation`, when it is still the running one; true when it was.
bool tovrinConfigManagerEndFetch(std::uint64_t generation) {
    TovrinConfigManagerConnectionState& state = tovrinConfigManagerConnectionState();
    std::lock_guard lock(state.mutex);
    if (!state.fetchInProgress || state.fetchGeneration != generation) return false;
    state.fetchInProgress = false;
    return true;
}

Dictionary tovrinConfigManagerTokenQuery() {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                             {Keychain::attrService, TovrinConfigManager::userAuthenticationTokenService}});
}

}  // namespace

bool TovrinConfigManager::isCurrentConfigShared() { return TovrinConfiguration::boolSettingForKey(TovrinSettingSharedConfig); }

void TovrinConfigManager::setCurrentConfigIsShared(bool shared) {
    TovrinLogMessage(3, TovrinLogContextCloud, "Setting isSharedConfig pref: %d", shared ? 1 : 0);
    TovrinConfiguration::setGroupSettingBool(shared, TovrinSettingSharedConfig);
}

void TovrinConfigManager::setCurrentConfigPermission(const std::optional<Dictionary>& preferencesForm) {
    if (preferencesForm) {
        TovrinLogMessage(3, TovrinLogContextCloud, "Setting currentConfigPermission: %@", *preferencesForm);
        TovrinConfiguration::setGroupSetting(*preferencesForm, TovrinSettingConfigPermission);
    } else {
        TovrinLogMessage(3, TovrinLogContextCloud, "Clearing currentConfigPermission");
        TovrinConfiguration::removeSettingForKey(TovrinSettingConfigPermission);
    }
}

void TovrinConfigManager::setCurrentConfigPermission(const TovrinConfigPermission& permission) {
    setCurrentConfigPermission(permission.prefsDictionaryRepresentation());
}

TovrinConfigPermission TovrinConfigManager::currentConfigPermission() {
    const Value stored = TovrinConfiguration::settingForKey(TovrinSettingConfigPermission);
    if (!stored) return TovrinConfigPermission::localConfigPermission();
    return TovrinConfigPermission::permissionWithPrefsDictionary(stored);
}

std::optional<std::string> TovrinConfigManager::userAuthenticationToken() {
    if (std::optional<std::string> token = KeychainHelper::stringForQuery(tovrinConfigManagerTokenQuery())) return token;
    // Older installations kept the token in plain settings (the group's, or before that the
    // standard user defaults): it moves into the keychain on this read.
    std::optional<std::string> legacy = TovrinConfiguration::settingForKey(TovrinSettingUserAuthenticationToken).asString();
    if (!legacy) legacy = UserDefaults::standardUserDefaults().objectForKey(TovrinSettingUserAuthenticationToken).asString();
    if (!legacy || legacy->empty()) return std::nullopt;
    setUserAuthenticationToken(legacy);
    return legacy;
}

void TovrinConfigManager::setUserAuthenticationToken(const std::optional<std::string>& token) {
    if (token && !token->empty()) {
        KeychainHelper::setString(*token, tovrinConfigManagerTokenQuery());
    } else {
        Keychain::shared().deleteItems(tovrinConfigManagerTokenQuery());
    }
    if (TovrinConfiguration::settingForKey(TovrinSettingUserAuthenticationToken))
        TovrinConfiguration::removeSettingForKey(TovrinSettingUserAuthenticationToken);
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    if (defaults.objectForKey(TovrinSettingUserAuthenticationToken)) {
        defaults.removeObjectForKey(TovrinSettingUserAuthenticationToken);
        defaults.synchronize();
    }
}

// --- Connection details of the loaded home's hub ---------------------------------------------------

std::string TovrinAgentConnectionDetails::description() const {
    return stringWithFormat("<%@: %p>\n{\n\thostname: %@,\n\tipAddress: %@,\n\tport: %@,\n}", "TovrinAgentConnectionDetails",
                            static_cast<const void*>(this), hostname.value_or("(null)"), ipAddress.value_or("(null)"),
                            port ? std::to_string(*port) : std::string("(null)"));
}

void TovrinConfigManager::setAgentConnectionDetailsFetcher(AgentConnectionDetailsFetcher fetcher) {
    TovrinConfigManagerConnectionState& state = tovrinConfigManagerConnectionState();
    std::lock_guard lock(state.mutex);
    state.fetcher = std::move(fetcher);
}

std::optional<TovrinAgentConnectionDetails> TovrinConfigManager::currentConfigAgentConnectionDetails() {
    TovrinConfigManagerConnectionState& state = tovrinConfigManagerConnectionState();
    std::lock_guard lock(state.mutex);
    return state.details;
}

void TovrinConfigManager::clearCurrentConfigAgentConnectionDetails() {
    TovrinLogMessage(5, TovrinLogContextCloud, "Clearing current config agent connection details");
    TovrinConfigManagerConnectionState& state = tovrinConfigManagerConnectionState();
    std::lock_guard lock(state.mutex);
    state.details.reset();
    state.fetchInProgress = false;
}

void TovrinConfigManager::fetchCurrentConfigAgentConnectionDetails(AgentConnectionDetailsCompletion completion) {
    const std::string configUUID = TovrinConfiguration::shared().tovrinData().stringForKey("home").value_or("");
    TovrinConfigManagerConnectionState& state = tovrinConfigManagerConnectionState();
    AgentConnectionDetailsFetcher fetcher;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state.mutex);
        if (state.fetchInProgress) {
            TovrinLogMessage(5, TovrinLogContextCloud, "Fetch in progress for agent connection details. Ignoring additional request...");
            generation = 0;
        } else {
            // Marked before the request starts, so that a second caller cannot slip in meanwhile.
            state.fetchInProgress = true;
            generation = ++state.fetchGeneration;
            fetcher = state.fetcher;
        }
    }
    if (generation == 0) {
        if (completion)
            completion(std::nullopt, Error(errorDomain, errorFetchAgentConnectionDetailsInProgress,
                                           stringWithFormat("Fetch in progress for config details %@", configUUID)));
        return;
    }
    auto answer = [generation, configUUID, completion](const TovrinAgentConnectionDetails& details,
                                                       const std::optional<std::string>& authToken, const std::optional<Error>& error) {
        BlockHelper::mainQueueBlock([generation] { tovrinConfigManagerEndFetch(generation); });
        TovrinLogMessage(5, TovrinLogContextCloud, "Finished fetching agent connection details for config %@ (err=%@)", configUUID,
                         error ? error->text() : std::string("(null)"));
        if (error) {
            // The cloud waited for the hub in vain.
            const bool hubTimedOut = error->code == 408 && error->description == "Timed out";
            const Error reported = hubTimedOut ? Error(errorDomain, errorAgentConnectionTimedOut,
                                                       stringWithFormat("Timed out waiting for connection to agent for %@", configUUID))
                                               : *error;
            if (completion) completion(std::nullopt, reported);
            return;
        }
        TovrinLogMessage(5, TovrinLogContextCloud, "Agent connection details: %@", details.description());
        setUserAuthenticationToken(authToken);
        {
            TovrinConfigManagerConnectionState& state = tovrinConfigManagerConnectionState();
            std::lock_guard lock(state.mutex);
            state.details = details;
        }
        BlockHelper::mainQueueBlock(
            [] { NotificationCenter::defaultCenter().postNotificationName(TovrinConnectionDetailsDidChangeNotification); });
        if (completion) completion(details, std::nullopt);
    };
    const std::optional<Error> startError =
        fetcher ? fetcher(configUUID, answer)
                : std::optional<Error>(Error(errorDomain, 0, "The cloud service is not available"));
    if (startError) {
        tovrinConfigManagerEndFetch(generation);
        if (completion) completion(std::nullopt, startError);
        return;
    }
    BlockHelper::mainQueueBlock(
        [generation] {
            if (tovrinConfigManagerEndFetch(generation))
                TovrinLogMessage(5, TovrinLogContextCloud, "Resetting in progress marker. fetchConnectionDetailsForConfigUUID failed unexpectedly");
        },
        fetchAgentConnectionDetailsSafetyReset);
}
