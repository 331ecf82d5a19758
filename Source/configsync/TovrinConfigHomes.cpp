// The list of homes, the loaded home's settings, the cloud sync and the hub's connection details.

#include "configsync/TovrinConfigHomes.h"

#include <strings.h>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigManager.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "configsync/TovrinConfigHomesHost.h"
#include "configsync/TovrinConfigStore.h"
#include "configsync/TovrinGranule.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"
#include "platform/Format.h"
#include "platform/UserDefaults.h"

// The prefix, operation and format are joined as adjacent string literals, so operation and format
// must be literals, not variables. With "loggedOut" as the operation the text starts "TovrinCloud:
// loggedOut | ". __VA_OPT__ drops the comma when a message has no arguments.
#define ConfigHomesLog(level, operation, format, ...) \
    TovrinLogMessage(level, TovrinLogContextCloud, "TovrinCloud: " operation " | " format __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kConfigHomesErrorDomain = "TovrinConfigManager";
constexpr const char* kConfigHomesSyncTimeoutSetting = "cloudSyncTimeout";
constexpr double kConfigHomesDefaultSyncTimeout = 900;
// Seconds after which a details request that never answered loses its in-progress mark, so that
// later fetches are not refused forever.
constexpr double kConfigHomesDetailsSafetyReset = 40.0;

Error configHomesError(std::int64_t code, const std::string& description) { return Error(kConfigHomesErrorDomain, code, description); }

// Log texts of values that may be missing.
std::string configHomesText(const std::optional<Error>& error) { return error ? error->text() : "(null)"; }
Value configHomesValue(const std::optional<Array>& array) { return array ? Value(*array) : Value(); }
Value configHomesValue(const std::optional<std::int64_t>& number) { return number ? Value(*number) : Value(); }

std::optional<std::string> configHomesLoadedUUID() { return TovrinConfiguration::shared().tovrinData().stringForKey("home"); }

// The cloud's answer that the session is not (or no longer) good: bad authentication after the
// re-login, or no session cookie at all.
bool configHomesSessionRefused(const std::optional<Error>& error) {
    return error && error->domain == "TovrinCloud" && (error->code == 401 || error->code == 1000);
}

// The configuration pushes the loaded home's display fields through the shared manager.
class ConfigHomesForConfiguration final : public ConfigurationCloudHomes {
public:
    // Both overrides look up shared() at the time of the call, so installing this object during
    // static initialization does not yet construct the homes object.
    std::optional<TovrinConfigMetadata> currentConfigFromAvailableConfigs() override {
        return TovrinConfigHomes::shared().currentConfigFromAvailableConfigs();
    }
    void updateConfig(const TovrinConfigMetadata& config, const std::optional<std::string>& name, const std::optional<std::string>& description,
                      const std::optional<Array>& mapCoordinates, UpdateCompletion completion) override {
        TovrinConfigHomes::shared().updateConfig(config, name, description, mapCoordinates, std::move(completion));
    }
};

ConfigHomesForConfiguration configHomesForConfiguration;
// The comma expression exists to run install() during static initialization. The adapter is
// defined just above in the same translation unit, so it is already constructed when its address
// is handed over; keep the two in this order.
[[maybe_unused]] const bool configHomesTellConfiguration = (ConfigurationCloudHomes::install(&configHomesForConfiguration), true);

}  // namespace

std::string TovrinAgentConnectionDetails::description() const {
    return stringWithFormat("<hostname=%@ ipAddress=%@ port=%@>", hostname, ipAddress, configHomesValue(port));
}

// --- Construction -------------------------------------------------------------------------------

TovrinConfigHomes::TovrinConfigHomes() : diskQueue_(std::make_unique<DispatchQueue>("com.tovrin.configHomes")) {}

// The observers are split over two centers: login and logout sit in the center given to make(),
// the reset in the default one. center_ is a plain pointer, so that center must outlive this
// object.
TovrinConfigHomes::~TovrinConfigHomes() {
    for (const ObserverToken& token : observers_) center_->removeObserver(token);
    NotificationCenter::defaultCenter().removeObserver(resetObserver_);
}

// Observing is a second step after construction because weak_from_this() yields an empty pointer
// until a shared_ptr owns the object. Observers registered in the constructor would never find it
// again.
std::shared_ptr<TovrinConfigHomes> TovrinConfigHomes::make(NotificationCenter& center) {
    std::shared_ptr<TovrinConfigHomes> homes(new TovrinConfigHomes());
    homes->observe(center);
    return homes;
}

TovrinConfigHomes& TovrinConfigHomes::shared() {
    static const std::shared_ptr<TovrinConfigHomes> homes = make();
    return *homes;
}

void TovrinConfigHomes::observe(NotificationCenter& center) {
    center_ = &center;
    std::weak_ptr<TovrinConfigHomes> weak = weak_from_this();
    // The observers hold weak pointers: a strong one would let the center keep this object alive,
    // and the destructor that removes the observers would not run.
    observers_.push_back(center.addObserverForName("tovrinDidLogIn", nullptr, nullptr, [weak](const Notification&) {
        if (auto self = weak.lock()) self->loggedIn();
    }));
    observers_.push_back(center.addObserverForName("tovrinDidLogOut", nullptr, nullptr, [weak](const Notification&) {
        if (auto self = weak.lock()) self->loggedOut();
    }));
    // The configuration posts its reset in the process's own center.
    resetObserver_ = NotificationCenter::defaultCenter().addObserverForName(
        TovrinConfigurationDidResetNotification, nullptr, nullptr, [weak](const Notification&) {
            if (auto self = weak.lock()) self->configurationDidReset();
        });
}

// --- Errors -------------------------------------------------------------------------------------

Error TovrinConfigHomes::badParamError(const Value& parameter) {
    // The code is what tells these errors apart, since they share one domain. The builders use 1
    // to 10 and 12, so a new error needs a number of its own.
    return configHomesError(1, stringWithFormat("Bad or missing parameter \"%@\"", parameter));
}
Error TovrinConfigHomes::configIsNotActiveError(const Value& config) {
    return configHomesError(2, stringWithFormat("Config is not active \"%@\"", config));
}
Error TovrinConfigHomes::unableToLoadConfigError(const Value& config) {
    return configHomesError(3, stringWithFormat("Unable to load config \"%@\"", config));
}
Error TovrinConfigHomes::unableToLoadEmptyConfigError(const Value& config) {
    return configHomesError(4, stringWithFormat("Unable to load empty config \"%@\"", config));
}
Error TovrinConfigHomes::invalidAccountError(const Value& email) {
    return configHomesError(5, stringWithFormat("Invalid account \"%@\"", email));
}
Error TovrinConfigHomes::alreadySharedError(const Value& email) {
    return configHomesError(6, stringWithFormat("Already shared with user \"%@\"", email));
}
Error TovrinConfigHomes::agentConnectionTimedOutError(const Value& config) {
    return configHomesError(7, stringWithFormat("Timed out waiting for connection to agent for %@", config));
}
Error TovrinConfigHomes::unableToDeleteOwnerError(const Value& config) {
    return configHomesError(8, stringWithFormat("Unable to delete owner of config \"%@\"", config));
}
Error TovrinConfigHomes::userNotFoundError(const Value& config) {
    return configHomesError(9, stringWithFormat("User not found for config \"%@\"", config));
}
Error TovrinConfigHomes::fetchAgentConnectionDetailsInProgressError(const Value& config) {
    return configHomesError(10, stringWithFormat("Fetch in progress for config details %@", config));
}
Error TovrinConfigHomes::exceptionError(const std::string& reason) { return configHomesError(12, reason); }

// --- The loaded home ----------------------------------------------------------------------------

bool TovrinConfigHomes::isSameConfigUUID(const std::string& one, const std::string& other) {
    // The length test comes first because strncasecmp looks at no more than one.size() characters:
    // without it "AB" would match "abcd". Letter case is ignored, and two empty strings count as
    // the same.
    return one.size() == other.size() && strncasecmp(one.c_str(), other.c_str(), one.size()) == 0;
}

bool TovrinConfigHomes::isCurrentConfig(const TovrinConfigMetadata& config) {
    const std::optional<std::string> loaded = configHomesLoadedUUID();
    // False when no home is loaded or the metadata has no UUID, so two missing UUIDs never count
    // as a match.
    return loaded && config.configUUID() && isSameConfigUUID(*config.configUUID(), *loaded);
}

bool TovrinConfigHomes::isCurrentConfigEmpty() {
    const std::optional<Array> rooms = TovrinConfiguration::shared().tovrinData().objectForKey("rooms").asArray();
    // A single room without devices still counts as empty, but two rooms make the home non-empty
    // even when neither has a device.
    if (!rooms || rooms->count() == 0) return true;
    if (rooms->count() > 1) return false;
    const std::optional<Array> devices = rooms->objectAtIndex(0).objectForKey("devices").asArray();
    return !devices || devices->count() == 0;
}

bool TovrinConfigHomes::isCurrentConfigOwned() {
    // A home that is not shared counts as owned whatever permission is stored; the permission
    // decides only for a shared one.
    return !TovrinConfigManager::isCurrentConfigShared() || TovrinConfigManager::currentConfigPermission().isOwner();
}

// --- The list -----------------------------------------------------------------------------------

TovrinConfigHomes::ConfigList TovrinConfigHomes::availableConfigs() const {
    std::lock_guard lock(mutex_);
    // Only the shared pointer is copied under the lock. The updates below install a new vector
    // instead of editing the old one, so a caller can walk its list without the lock while another
    // thread replaces it.
    return availableConfigs_;
}

void TovrinConfigHomes::setAvailableConfigs(ConfigList configs) {
    {
        std::lock_guard lock(mutex_);
        // This compares the pointers, not the homes in the lists: setting the same list again, or
        // null over null, is silent, while a new vector with equal contents still notifies.
        if (configs == availableConfigs_) return;
        availableConfigs_ = std::move(configs);
    }
    // Posted after the lock is released, because an observer may call availableConfigs() straight
    // away, which takes the same mutex. Observers are told on whichever thread called this method.
    center_->postNotificationName(TovrinAvailableConfigsDidChangeNotification);
}

std::optional<TovrinConfigMetadata> TovrinConfigHomes::currentConfigFromAvailableConfigs() const {
    const ConfigList configs = availableConfigs();
    // A list that was not fetched yet and a list without the loaded home both give nothing;
    // callers that must tell them apart have to look at availableConfigs().
    if (!configs) return std::nullopt;
    for (const TovrinConfigMetadata& config : *configs) {
        if (isCurrentConfig(config)) return config;
    }
    return std::nullopt;
}

bool TovrinConfigHomes::isCurrentConfigInAvailableConfigsList(bool requireRegistered) const {
    ConfigHomesLog(TovrinLogLevelDebug, "isCurrentConfigInAvailableConfigsList", "Checking if current config is in available configs list");
    const std::optional<TovrinConfigMetadata> current = currentConfigFromAvailableConfigs();
    if (!current) return false;
    // The list also holds homes merged in from the local store, so being listed does not prove
    // that the server knows the home. requireRegistered asks for that as well.
    return requireRegistered ? current->registeredWithServer() : true;
}

void TovrinConfigHomes::updateAvailableConfigsWithUpdatedConfig(const TovrinConfigMetadata& config) {
    if (!config.configUUID()) return;
    ConfigList updated;
    {
        std::lock_guard lock(mutex_);
        if (!availableConfigs_) return;
        // The change is made in a copy, so lists already handed out stay as they were. Without a
        // matching entry the copy is dropped, updated stays null and no notification is sent; the
        // method does not add homes.
        auto configs = std::make_shared<std::vector<TovrinConfigMetadata>>(*availableConfigs_);
        for (TovrinConfigMetadata& entry : *configs) {
            if (entry.configUUID() && isSameConfigUUID(*entry.configUUID(), *config.configUUID())) {
                entry = config;
                updated = std::move(configs);
                break;
            }
        }
    }
    // Called outside the block above because setAvailableConfigs takes the mutex itself.
    if (updated) setAvailableConfigs(std::move(updated));
}

std::optional<Date> TovrinConfigHomes::lastFetchedAvailableConfigsDate() const {
    std::lock_guard lock(mutex_);
    return lastFetchedAvailableConfigsDate_;
}

std::optional<TovrinAgentConnectionDetails> TovrinConfigHomes::currentConfigAgentConnectionDetails() const {
    std::lock_guard lock(mutex_);
    return currentConfigAgentConnectionDetails_;
}

bool TovrinConfigHomes::syncInProgress() const {
    std::lock_guard lock(mutex_);
    return syncInProgress_;
}

bool TovrinConfigHomes::switchInProgress() const {
    std::lock_guard lock(mutex_);
    return switchInProgress_;
}

bool TovrinConfigHomes::fetchAgentConnectionDetailsInProgress() const {
    std::lock_guard lock(mutex_);
    return fetchAgentConnectionDetailsInProgress_;
}

// --- Login and logout ---------------------------------------------------------------------------

void TovrinConfigHomes::loggedIn() {
    TovrinApplication& application = TovrinApplication::shared();
    if (application.tovrinWebFrontend()) {
        std::weak_ptr<TovrinConfigHomes> weak = weak_from_this();
        // The rest waits for the list because receiveAvailableConfigs sets the shared flag and the
        // permission that the ownership test below reads. After a failed listing the steps still
        // run, with the flags as they were.
        fetchAvailableConfigs([weak](const ConfigList&, const std::optional<Error>&) {
            auto self = weak.lock();
            if (!self) return;
            TovrinConfiguration& configuration = TovrinConfiguration::shared();
            if (!configuration.homeName()) {
                const std::optional<std::string> name = configuration.homeName(true);
                // isCurrentConfigOwned() alone is also true for a home that is not shared, so both
                // tests are needed: the name goes to the cloud only for a shared home that this
                // account owns.
                if (TovrinConfigManager::isCurrentConfigShared() && isCurrentConfigOwned()) {
                    self->updateConfig(TovrinConfigMetadata::configMetadataForCurrentConfig(), name, std::nullopt, std::nullopt,
                                       [name](const std::optional<TovrinConfigMetadata>& config, const std::optional<Error>& error) {
                                           ConfigHomesLog(TovrinLogLevelDebug, "loggedIn", "Finished setting default home name %@ for current config: %@ (err=%@)",
                                                          name, config ? config->description() : std::string(), configHomesText(error));
                                       });
                }
            }
            self->fetchCurrentConfigAgentConnectionDetails(nullptr);
        });
    }
    // Separate from the frontend branch, so a process with both roles does both. A login starts a
    // sync only while a restore request is pending.
    if (application.tovrinWebBackend() && UserDefaults::standardUserDefaults().boolForKey(TovrinDefaultRestoreCloud)) {
        syncCurrentConfigWithCloud();
    }
}

void TovrinConfigHomes::configurationDidReset() {
    // An empty home: its hub is not known yet, and a sync of the home before must not upload the
    // new one in its place, nor hold off the next sync.
    clearCurrentConfigAgentConnectionDetails();
    // Taken only now, because clearCurrentConfigAgentConnectionDetails() above locks the same
    // mutex and would deadlock if called with it held.
    std::lock_guard lock(mutex_);
    if (!syncInProgress_) return;
    ConfigHomesLog(TovrinLogLevelDebug, "configurationDidReset", "Ending the cloud sync of the home before the reset");
    syncInProgress_ = false;
    // If the ended sync was number 3, the counter is now 4: its answer and its timer compare 3
    // with 4 and return, so they can neither submit anything nor end a sync started later.
    ++syncGeneration_;
}

void TovrinConfigHomes::loggedOut() {
    ConfigHomesLog(TovrinLogLevelDebug, "loggedOut", "Clearing available configs in response to logout event");
    // Null means that no list is known, unlike an empty list. It is set at once on this thread, so
    // observers see the logout before the cache is cleared.
    setAvailableConfigs(nullptr);
    // The cache is disk work: off the thread that logged out.
    diskQueue_->async([] { TovrinConfigStore::clearSharedConfigCache(); });
}

// --- Cloud sync ---------------------------------------------------------------------------------

double TovrinConfigHomes::syncTimeoutSeconds() {
    const std::optional<double> configured = TovrinConfiguration::settingForKey(kConfigHomesSyncTimeoutSetting).asDouble();
    // A missing, zero or negative setting falls back to the default: 30 gives 30 seconds, -5 gives
    // 900.
    return configured && *configured > 0 ? *configured : kConfigHomesDefaultSyncTimeout;
}

// Asks the cloud for the hash set of the loaded home. No set, an empty set or a 404 leads to a
// full submission, as does any difference from the local hashes; equal sets end the sync as a
// success. Each way out that still owns the sync goes through finishSync, which clears the
// in-progress mark; a path that forgot it would block further syncs until the timer fires.
void TovrinConfigHomes::syncCurrentConfigWithCloud() {
    // The cloud learns nothing of the home without a session of the account.
    if (!TovrinConfigHomesHost::current().isLoggedIn()) {
        ConfigHomesLog(TovrinLogLevelDebug, "syncCurrentConfigWithCloud", "Not logged in to the cloud. Skipping config sync");
        return;
    }
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (syncInProgress_) {
            ConfigHomesLog(TovrinLogLevelDebug, "syncCurrentConfigWithCloud", "Config sync with the cloud is already in progress. Ignoring additional request...");
            return;
        }
        syncInProgress_ = true;
        // The number identifies this run. The callbacks below carry it and act only while it is
        // still the current one.
        generation = ++syncGeneration_;
    }
    const std::optional<std::string> uuid = configHomesLoadedUUID();
    // Read here, removed only by the sync that succeeds (finishSync), so a failed or timed-out
    // sync leaves the request for the next one.
    const bool restoreIfDeleted = UserDefaults::standardUserDefaults().boolForKey(TovrinDefaultRestoreCloud);
    // The in-progress mark is already set here, so even this early exit must go through
    // finishSync.
    if (!uuid) {
        finishSync(generation, false);
        return;
    }

    std::weak_ptr<TovrinConfigHomes> weak = weak_from_this();
    // Armed before the request, so the sync ends even if no answer ever arrives. The timer is not
    // cancelled when the sync finishes; it finds the mark cleared or a newer generation and does
    // nothing.
    DispatchQueue::global().asyncAfter(syncTimeoutSeconds(), [weak, generation] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            if (!self->syncInProgress_ || self->syncGeneration_ != generation) return;
        }
        ConfigHomesLog(TovrinLogLevelError, "syncCurrentConfigWithCloud", "Config sync with the cloud timed out");
        self->finishSync(generation, false);
    });

    const std::string configUUID = *uuid;
    // Failures arrive in two ways: a returned error means the request did not start, while an
    // error in the callback belongs to a request that did. Both have to end the sync.
    const std::optional<Error> started = TovrinConfigHomesHost::current().fetchConfigHashSet(
        configUUID, [weak, generation, configUUID, restoreIfDeleted](const std::optional<Array>& hashSet, const std::optional<Error>& error) {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->mutex_);
                if (self->syncGeneration_ != generation || !self->syncInProgress_) return;  // timed out meanwhile
            }
            ConfigHomesLog(TovrinLogLevelDebug, "syncCurrentConfigWithCloud", "Finished fetching config hash set: %@ (err=%@)", configHomesValue(hashSet), configHomesText(error));
            // This must come before the test for a missing hash set. A refused session can arrive
            // without a set, and would then be taken for a home the cloud does not have and be
            // submitted in full.
            if (configHomesSessionRefused(error)) {
                ConfigHomesLog(TovrinLogLevelDebug, "syncCurrentConfigWithCloud", "The cloud refused the session. Not submitting config %@", configUUID);
                self->finishSync(generation, false);
                return;
            }
            if (!hashSet || hashSet->count() == 0 || (error && error->code == 404)) {
                ConfigHomesLog(TovrinLogLevelDebug, "syncCurrentConfigWithCloud", "Config %@ needs a full submission to the cloud", configUUID);
                self->submitWholeConfig(generation, restoreIfDeleted);
                return;
            }
            if (error) {
                ConfigHomesLog(TovrinLogLevelError, "syncCurrentConfigWithCloud", "Failed to fetch config hash set for config %@: %@", configUUID, *error);
                self->finishSync(generation, false);
                return;
            }
            // Missing local hashes are compared as an empty set, so the diff still has two arrays
            // to work on.
            const Array local = TovrinGranule::hashSetForLevel(TovrinGranuleLevelAll).value_or(Array::make());
            const std::optional<Array> diff = TovrinGranule::diffHashSet(*hashSet, local);
            ConfigHomesLog(TovrinLogLevelDebug, "syncCurrentConfigWithCloud", "Hash set diff: %@", configHomesValue(diff));
            if (diff && diff->count() > 0) {
                ConfigHomesLog(TovrinLogLevelDebug, "syncCurrentConfigWithCloud", "Cloud needs an update for config %@: %@", configUUID, *diff);
                // Any difference, however small, submits the whole home. The restore request is
                // not passed on, because the cloud has just answered with hashes for this home.
                self->submitWholeConfig(generation, false);
            } else {
                ConfigHomesLog(TovrinLogLevelDebug, "syncCurrentConfigWithCloud", "Cloud is up to date for config %@", configUUID);
                // Finding nothing to send is a success too, so it also spends a pending restore
                // request.
                self->finishSync(generation, true);
            }
        });
    if (started) {
        // The callback is not relied on after a failed start. Should it run all the same, the
        // generation and in-progress checks make the second ending harmless.
        ConfigHomesLog(TovrinLogLevelError, "syncCurrentConfigWithCloud", "Caught exception during sync with cloud: %@", *started);
        finishSync(generation, false);
    }
}

void TovrinConfigHomes::submitWholeConfig(std::uint64_t generation, bool restoreIfDeleted) {
    // Checked again because fetching the hash set took time, and the account may have logged out
    // since the sync began.
    if (!TovrinConfigHomesHost::current().isLoggedIn()) {
        ConfigHomesLog(TovrinLogLevelDebug, "syncCurrentConfigWithCloud", "Not logged in to the cloud. Not submitting config");
        finishSync(generation, false);
        return;
    }
    std::weak_ptr<TovrinConfigHomes> weak = weak_from_this();
    // submitConfig is given no UUID, so the caller must have checked the generation just before.
    // Otherwise the sync of an earlier home could submit the one loaded since.
    const std::optional<Error> started = TovrinConfigHomesHost::current().submitConfig(
        [weak, generation](const std::optional<Error>& error) {
            auto self = weak.lock();
            if (!self) return;
            ConfigHomesLog(TovrinLogLevelDebug, "syncCurrentConfigWithCloud", "Finished submitting config to the cloud");
            if (error) ConfigHomesLog(TovrinLogLevelError, "syncCurrentConfigWithCloud", "Failed to submit config to the cloud: %@", *error);
            self->finishSync(generation, !error);
        },
        restoreIfDeleted);
    if (started) {
        ConfigHomesLog(TovrinLogLevelError, "syncCurrentConfigWithCloud", "Failed to submit config to the cloud: %@", *started);
        finishSync(generation, false);
    }
}

void TovrinConfigHomes::finishSync(std::uint64_t generation, bool succeeded) {
    {
        std::lock_guard lock(mutex_);
        // The answer, the timer and a failed start can each come here for one run, and the first
        // wins. After run 5 timed out, its late answer finds the mark cleared, or run 6 current,
        // and returns without touching the restore request.
        if (syncGeneration_ != generation || !syncInProgress_) return;
    }
    // The outcome is complete before the sync shows as ended: whoever sees syncInProgress() false
    // sees the restore request spent. (The defaults are written outside the lock: disk work.)
    if (succeeded) {
        UserDefaults& defaults = UserDefaults::standardUserDefaults();
        // Looked up first so that an ordinary sync, with no restore request pending, writes
        // nothing to the defaults.
        if (defaults.objectForKey(TovrinDefaultRestoreCloud)) {
            defaults.removeObjectForKey(TovrinDefaultRestoreCloud);
            defaults.synchronize();
        }
    }
    std::lock_guard lock(mutex_);
    // The generation is compared again because the lock was released for the defaults. A reset may
    // have ended this run and a new one begun meanwhile, and clearing the mark would then let a
    // second sync run beside it.
    if (syncGeneration_ == generation) syncInProgress_ = false;
}

// --- The hub's connection details ---------------------------------------------------------------

void TovrinConfigHomes::fetchCurrentConfigAgentConnectionDetails(DetailsCompletion completion) {
    // With no home loaded the request goes out with an empty UUID; it is not refused here.
    const std::string uuid = configHomesLoadedUUID().value_or("");
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        if (fetchAgentConnectionDetailsInProgress_) {
            ConfigHomesLog(TovrinLogLevelDebug, "fetchCurrentConfigAgentConnectionDetails",
                           "Fetch in progress for agent connection details. Ignoring additional request...");
            // Zero marks a refused request. One that may start carries the incremented counter
            // instead, which lets the refusal be reported after the lock is released.
            generation = 0;
        } else {
            // Marked before the request starts, so that two callers on two threads never both start one.
            fetchAgentConnectionDetailsInProgress_ = true;
            generation = ++detailsGeneration_;
        }
    }
    if (generation == 0) {
        // Runs at once on the caller's thread, with the mutex free, so the completion may call
        // back into this object.
        if (completion) completion(std::nullopt, fetchAgentConnectionDetailsInProgressError(Value(uuid)));
        return;
    }
    std::weak_ptr<TovrinConfigHomes> weak = weak_from_this();
    // True for the request that still owns the in-progress mark.
    const auto release = [weak, generation] {
        auto self = weak.lock();
        if (!self) return false;
        std::lock_guard lock(self->mutex_);
        // The answer, a failed start and the safety timer all call this, and only the first gets
        // true. Once a newer request or a clear has moved the counter on, an old caller can no
        // longer take away the mark of the new request.
        if (self->detailsGeneration_ != generation || !self->fetchAgentConnectionDetailsInProgress_) return false;
        self->fetchAgentConnectionDetailsInProgress_ = false;
        return true;
    };
    const std::optional<Error> started = TovrinConfigHomesHost::current().fetchConnectionDetailsForConfigUUID(
        uuid, [weak, uuid, generation, completion, release](const TovrinConfigHomesHost::ConnectionDetails& answer,
                                                            const std::optional<Error>& error) {
            // Released before anything is reported, so the completion can start another fetch. The
            // result is ignored on purpose: an answer that comes after the safety timer is still
            // used, as long as no other request or clear has changed the generation.
            release();
            auto self = weak.lock();
            if (!self) return;
            ConfigHomesLog(TovrinLogLevelDebug, "fetchCurrentConfigAgentConnectionDetails", "Finished fetching agent connection details for config %@ (err=%@)",
                           uuid, configHomesText(error));
            std::optional<Error> reported = error;
            std::optional<TovrinAgentConnectionDetails> details;
            // Code and description must both match for the error to be replaced by the one naming
            // the home (code 7). Any other error reaches the completion unchanged.
            if (error && error->code == 408 && error->description == "Timed out") {
                reported = agentConnectionTimedOutError(Value(uuid));
            } else if (!error) {
                // Details cleared since (a reset, a switch) belong to a home no longer loaded: its hub
                // and token are not kept.
                const bool stillLoaded = isSameConfigUUID(configHomesLoadedUUID().value_or(""), uuid);
                std::unique_lock lock(self->mutex_);
                if (self->detailsGeneration_ != generation || !stillLoaded) {
                    lock.unlock();
                    ConfigHomesLog(TovrinLogLevelDebug, "fetchCurrentConfigAgentConnectionDetails", "Ignoring agent connection details of config %@", uuid);
                    if (completion) completion(std::nullopt, configIsNotActiveError(Value(uuid)));
                    return;
                }
                details = TovrinAgentConnectionDetails{answer.hostname, answer.ipAddress, answer.port};
                self->currentConfigAgentConnectionDetails_ = details;
                // Unlocked before logging, storing the token and running the completion, since
                // that code may ask this object for its state and would deadlock.
                lock.unlock();
                ConfigHomesLog(TovrinLogLevelDebug, "fetchCurrentConfigAgentConnectionDetails", "Agent connection details: %@", details->description());
                // The token goes to the manager and is not part of the stored details, so
                // description() and the log line above do not contain it.
                TovrinConfigManager::setUserAuthenticationToken(answer.authenticationToken);
                // The answer may arrive on another thread, so observers are told on the main
                // queue. The completion below does not wait for them and can run first.
                DispatchQueue::main().async([weak] {
                    if (auto self = weak.lock()) self->center_->postNotificationName(TovrinConnectionDetailsDidChangeNotification);
                });
            }
            if (completion) completion(details, reported);
        });
    if (started) {
        // Without this the mark would stay set, and further fetches would be refused, because the
        // safety timer below is not armed on this path.
        release();
        if (completion) completion(std::nullopt, started);
        return;
    }
    // If the answer came after 2 seconds, release() returns false when the timer fires at 40 and
    // nothing is logged. If none came, the timer frees the mark but does not call the completion.
    DispatchQueue::global().asyncAfter(kConfigHomesDetailsSafetyReset, [release] {
        if (release()) {
            ConfigHomesLog(TovrinLogLevelDebug, "fetchCurrentConfigAgentConnectionDetails",
                           "Resetting in progress marker. fetchConnectionDetailsForConfigUUID failed unexpectedly");
        }
    });
}

void TovrinConfigHomes::clearCurrentConfigAgentConnectionDetails() {
    ConfigHomesLog(TovrinLogLevelDebug, "clearCurrentConfigAgentConnectionDetails", "Clearing current config agent connection details");
    std::lock_guard lock(mutex_);
    currentConfigAgentConnectionDetails_.reset();
    // The mark is dropped together with the details so that a fetch for the next home can start at
    // once, without waiting for the old answer.
    fetchAgentConnectionDetailsInProgress_ = false;
    // Makes the answer of a running fetch stale: if it succeeds, its details are discarded and its
    // completion gets the "not active" error.
    ++detailsGeneration_;
}

// --- Access check -------------------------------------------------------------------------------

void TovrinConfigHomes::checkCurrentConfigAccess(AccessCompletion completion) {
    TovrinConfigHomesHost& host = TovrinConfigHomesHost::current();
    if (!host.isLoggedIn() || !TovrinConfigManager::isCurrentConfigShared()) return;
    // A listed and registered home needs no question to the cloud. One that is listed only from
    // the local store is still checked. On these early returns the completion is not called.
    if (isCurrentConfigInAvailableConfigsList(true)) return;
    const std::string uuid = configHomesLoadedUUID().value_or("");
    host.getConfigStatus(uuid, [completion](const std::optional<Error>& error) {
        // The value reported: 1 when the status request succeeded, 2 not found, 3 deleted, 4
        // revoked. It stays 0 for any other error, such as a failed connection, so a caller must
        // not read 0 as lost access.
        std::int64_t access = 0;
        if (!error) {
            access = 1;
        } else if (error->domain == "TovrinCloud" && error->code == 1002) {
            ConfigHomesLog(TovrinLogLevelDebug, "checkCurrentConfigAccess", "access revoked");
            access = 4;
        } else if (error->domain == "TovrinCloud" && error->code == 1003) {
            ConfigHomesLog(TovrinLogLevelDebug, "checkCurrentConfigAccess", "config deleted");
            access = 3;
        } else if (error->domain == "TovrinCloud" && error->code == 1004) {
            ConfigHomesLog(TovrinLogLevelDebug, "checkCurrentConfigAccess", "config not found");
            access = 2;
        }
        if (completion) completion(access, error);
    });
}

// --- The list of available homes ----------------------------------------------------------------

void TovrinConfigHomes::fetchAvailableConfigs(ConfigsCompletion completion) {
    std::weak_ptr<TovrinConfigHomes> weak = weak_from_this();
    const std::optional<Error> started = TovrinConfigHomesHost::current().listAvailableConfigs(
        [weak, completion](const std::vector<TovrinConfigMetadata>& configs, const std::optional<Error>& error) {
            auto self = weak.lock();
            if (!self) return;
            const auto finish = [weak, completion, error] {
                auto self = weak.lock();
                // Reports the list stored at that moment instead of the raw answer, so the caller
                // also sees the local homes. After an error it gets the previous list, possibly
                // null, along with the error.
                if (self && completion) completion(self->availableConfigs(), error);
            };
            if (error) {
                ConfigHomesLog(TovrinLogLevelError, "fetchAvailableConfigs", "Failed to fetch list of available configs: %@", *error);
                DispatchQueue::main().async(finish);
                return;
            }
            // The merge reads the local store: on the homes' disk queue, then stored and
            // reported on the main queue.
            self->diskQueue_->async([weak, configs, finish] {
                if (auto self = weak.lock()) self->receiveAvailableConfigs(configs);
                // Queued after receiveAvailableConfigs has queued its own main-queue step, so the
                // new list is in place when the completion reads it. Swapping the two lines would
                // report the old list.
                DispatchQueue::main().async(finish);
            });
        });
    if (started) {
        ConfigHomesLog(TovrinLogLevelError, "fetchAvailableConfigs", "Failed to initiate listing available configs: %@", *started);
        // A request that could not start reports directly on the caller's thread, and neither the
        // date nor the notification below is touched.
        if (completion) completion(availableConfigs(), started);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Set once the request has started, not when the list arrives, so it also moves forward
        // for a listing that fails later.
        lastFetchedAvailableConfigsDate_ = Date::now();
    }
    // An observer that shows progress must not wait for a matching "did change": a listing that
    // ends with an error leaves the list alone and posts none.
    center_->postNotificationName(TovrinAvailableConfigsWillChangeNotification);
}

void TovrinConfigHomes::receiveAvailableConfigs(const std::vector<TovrinConfigMetadata>& cloudConfigs) {
    // Points into cloudConfigs, which is not changed here, so it stays valid for the whole method.
    // The first entry matching the loaded home is used.
    const TovrinConfigMetadata* loaded = nullptr;
    for (const TovrinConfigMetadata& config : cloudConfigs) {
        if (isCurrentConfig(config)) {
            loaded = &config;
            break;
        }
    }
    if (loaded) {
        if (const TovrinConfigPermissionRef& permission = loaded->currentUserPermission()) {
            TovrinConfigManager::setCurrentConfigPermission(*permission);
        } else {
            // Cleared explicitly, or the permission of a home loaded earlier would be applied to
            // this one.
            TovrinConfigManager::setCurrentConfigPermission(std::nullopt);
        }
        TovrinConfigManager::setCurrentConfigIsShared(true);
    } else {
        // A loaded home that the cloud did not list is treated as purely local: not shared and
        // without a permission, which makes isCurrentConfigOwned() true for it.
        TovrinConfigManager::setCurrentConfigPermission(std::nullopt);
        TovrinConfigManager::setCurrentConfigIsShared(false);
    }
    // A failed manifest write is only logged; the fetched list is still merged and published.
    if (std::optional<Error> error = TovrinConfigStore::updateLocalConfigManifestWithRemoteConfigs(cloudConfigs)) {
        ConfigHomesLog(TovrinLogLevelError, "fetchAvailableConfigs", "Failed to write config manifest: %@", *error);
    }
    // Local homes are added to a copy, because the cloud's answer is passed in as const.
    auto merged = std::make_shared<std::vector<TovrinConfigMetadata>>(cloudConfigs);
    TovrinConfigStore::addLocalConfigsToArray(*merged);
    ConfigList list = std::move(merged);
    std::weak_ptr<TovrinConfigHomes> weak = weak_from_this();
    // Stored from the main queue so that the change notification, which setAvailableConfigs posts
    // on its calling thread, reaches observers there and not on the disk queue.
    DispatchQueue::main().async([weak, list] {
        if (auto self = weak.lock()) self->setAvailableConfigs(list);
    });
}
