// Switching the loaded home, registering, updating, deleting and sharing homes.
//
// A switch keeps the previous home whole until the target is sure to load: the loaded home (with
// its images) is saved into the store and the target is read and checked on the homes' disk queue
// before anything is reset; only then is the configuration replaced, on the main queue. A failure
// before the reset leaves the loaded home untouched; one after it loads the previous home back
// from the copy just saved.

#include <atomic>

#include "config/TovrinConfigManager.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinConfigHomes.h"
#include "configsync/TovrinConfigHomesHost.h"
#include "configsync/TovrinConfigStore.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"

// The operation and format are joined to the prefix as adjacent string literals, so both must be
// literals and not variables. With operation "deleteConfig" and format "Deleting config %@" the
// logged format is "TovrinCloud: deleteConfig | Deleting config %@". __VA_OPT__ leaves the comma
// out when a message has no arguments.
#define ConfigSwitchLog(level, operation, format, ...) \
    TovrinLogMessage(level, TovrinLogContextCloud, "TovrinCloud: " operation " | " format __VA_OPT__(, ) __VA_ARGS__)

namespace {

std::string configSwitchErrorText(const std::optional<Error>& error) { return error ? error->text() : "(null)"; }

// Metadata without a UUID gives an empty string, so the store and the host are still called with a
// string and their own answer decides what happens.
std::string configSwitchUUID(const TovrinConfigMetadata& config) { return config.configUUID().value_or(""); }

// The target must be able to become the loaded home: refused before anything is reset.
std::optional<Error> checkStoredPackage(const TovrinConfigMetadata& config, const std::optional<Dictionary>& package) {
    // A home whose configuration file is missing is a home that cannot be loaded.
    if (!package || !package->objectForKey("config").isDictionary()) {
        ConfigSwitchLog(TovrinLogLevelError, "activateConfigInternal", "Failed to load config %@. Unable to switch configs...", configSwitchUUID(config));
        return TovrinConfigHomes::unableToLoadConfigError(Value(configSwitchUUID(config)));
    }
    // Rooms that are missing, not an array or an empty array all count as an empty home. A package
    // {"config": {"rooms": []}} passes the test above and ends here with error 4, while one
    // without "config" has already ended with error 3.
    const std::optional<Array> rooms = package->objectForKey("config").objectForKey("rooms").asArray();
    if (!rooms || rooms->count() == 0) {
        ConfigSwitchLog(TovrinLogLevelError, "activateConfigInternal",
                        "Failed to activate local config %@ because it was found to be empty. Unable to switch configs...",
                        configSwitchUUID(config));
        return TovrinConfigHomes::unableToLoadEmptyConfigError(Value(configSwitchUUID(config)));
    }
    return std::nullopt;
}

// A cloud home's copy in the store goes at logout; one the manifest cannot mark stays.
void markCachedCloudConfig(const std::string& uuid) {
    // A failure is logged and goes no further: the mark matters at logout, not for loading the
    // home, so the switch carries on.
    if (std::optional<Error> error = TovrinConfigStore::markCachedCloudConfig(uuid)) {
        ConfigSwitchLog(TovrinLogLevelError, "switchToConfig", "Failed to mark config %@ as cached: %@", uuid, *error);
    }
}

// Saves the loaded home before another one replaces it (an empty home is not kept).
std::optional<Error> saveCurrentConfigBeforeLeaving(const TovrinConfigMetadata& target) {
    // When the target is the loaded home itself, saving is skipped: for a cloud home the store
    // already holds the copy just fetched, and saving now would write the loaded state over it
    // before it is read.
    if (TovrinConfigHomes::isCurrentConfig(target) || TovrinConfigHomes::isCurrentConfigEmpty()) return std::nullopt;
    if (std::optional<Error> error = TovrinConfigStore::saveCurrentConfig()) return error;
    const std::string uuid = TovrinConfiguration::shared().tovrinData().stringForKey("home").value_or("");
    // A shared home is marked as a cached cloud copy, and a failure there is just logged. A local
    // home goes into the manifest instead, and a failure there is returned, which stops the switch
    // while the loaded home is still in place.
    if (TovrinConfigManager::isCurrentConfigShared()) {
        markCachedCloudConfig(uuid);
        return std::nullopt;
    }
    return TovrinConfigStore::updateLocalConfigManifestWithConfigUUID(uuid);
}

// Replaces the loaded home with a checked package: main queue only.
std::optional<Error> applyStoredConfig(const TovrinConfigMetadata& config, const Dictionary& package) {
    // An error returned from this function comes after the reset, so by then the home loaded
    // before is no longer in memory. The switch answers such an error with restorePreviousConfig;
    // the checks that can refuse a target without any loss belong in checkStoredPackage, which
    // runs earlier.
    const std::string uuid = configSwitchUUID(config);
    TovrinConfiguration::shared().resetConfigurationAdoptHome(std::nullopt, /*preserveCaches=*/true, /*logout=*/false);
    TovrinConfigStore::clearCurrentConfigPrefs();
    // The target's prefs come back after the old home's have been cleared, and before the shared
    // flag and the permission are set, so those two end with the values carried by the metadata.
    if (std::optional<Error> error = TovrinConfigStore::restorePrefsForConfigUUID(uuid)) return error;
    TovrinConfigManager::setCurrentConfigIsShared(config.registeredWithServer());
    // The permission is written in both branches: metadata without one must clear it, or the
    // permission of the home just left would go on applying to the new one.
    if (const TovrinConfigPermissionRef& permission = config.currentUserPermission()) {
        TovrinConfigManager::setCurrentConfigPermission(*permission);
    } else {
        TovrinConfigManager::setCurrentConfigPermission(std::nullopt);
    }
    // A home can load without its images, so this failure is logged and the activation goes on,
    // unlike the prefs above, whose failure ends it.
    if (std::optional<Error> error = TovrinConfigStore::moveImagesForConfigUUID(uuid)) {
        ConfigSwitchLog(TovrinLogLevelError, "activateConfigInternal", "Failed to move images of config %@: %@", uuid, *error);
    }
    // The host answers with just true or false, so a refusal is reported as error 4, the empty
    // home, even though checkStoredPackage has already seen at least one room.
    if (!TovrinConfigHomesHost::current().activateConfiguration(package, /*rejectEmpty=*/true)) {
        ConfigSwitchLog(TovrinLogLevelError, "activateConfigInternal",
                        "Failed to activate local config %@ because it was found to be empty. Unable to switch configs...", uuid);
        return TovrinConfigHomes::unableToLoadEmptyConfigError(Value(uuid));
    }
    return std::nullopt;
}

}  // namespace

// The state of one switch, shared by its blocks through a shared_ptr as it moves between the
// caller, the cloud client's thread, the disk queue and the main queue. The plain fields are
// filled in before the first asynchronous step and are just read afterwards; the two flags can
// change later on different threads, hence the atomics.
struct TovrinConfigHomes::Switch {
    TovrinConfigMetadata previous;
    TovrinConfigMetadata target;
    StatusBlock status;
    SuccessCompletion completion;
    // Cancelling sets this flag and interrupts nothing. It is looked at when the fetched copy
    // arrives and when the hub's connection details arrive; between those points the work runs on.
    std::atomic<bool> cancelled{false};
    std::atomic<bool> finished{false};

    void report(std::int64_t value, bool cancellable) const {
        if (status) status(value, cancellable);
    }
};

// --- Activation ---------------------------------------------------------------------------------

std::optional<Error> TovrinConfigHomes::activateConfig(const TovrinConfigMetadata& config) {
    ConfigSwitchLog(TovrinLogLevelDebug, "activateConfig", "Activating config %@", configSwitchUUID(config));
    // The save comes first and its error ends the activation, so nothing is reset unless the home
    // being left is in the store, is empty or is the target itself.
    if (std::optional<Error> error = saveCurrentConfigBeforeLeaving(config)) return error;
    return activateConfigInternal(config);
}

// Loads a stored home without saving the one in memory. The package is read and checked on the
// calling thread, which then waits while the main queue applies it; since sync returns after its
// block has run, the block can use the local variables by reference.
std::optional<Error> TovrinConfigHomes::activateConfigInternal(const TovrinConfigMetadata& config) {
    const std::optional<Dictionary> package = TovrinConfigStore::localConfigDictionaryForConfigUUID(configSwitchUUID(config));
    if (std::optional<Error> error = checkStoredPackage(config, package)) return error;
    std::optional<Error> error;
    DispatchQueue::main().sync([&] { error = applyStoredConfig(config, *package); });
    return error;
}

void TovrinConfigHomes::restorePreviousConfig(const TovrinConfigMetadata& previous) {
    ConfigSwitchLog(TovrinLogLevelDebug, "switchToConfig", "Restoring previous config %@", configSwitchUUID(previous));
    // The internal call is used because the home in memory may be half replaced at this point, and
    // activateConfig could save that state. A failure here is logged, while the switch still
    // reports the error that made the restore necessary.
    if (std::optional<Error> error = activateConfigInternal(previous)) {
        ConfigSwitchLog(TovrinLogLevelError, "switchToConfig", "Failed to activate previous config %@: %@", configSwitchUUID(previous), *error);
    }
}

// --- Switch -------------------------------------------------------------------------------------

void TovrinConfigHomes::switchToConfig(const std::optional<TovrinConfigMetadata>& config, StatusBlock statusBlock,
                                       SuccessCompletion completion, CancellationBlock* cancellation) {
    {
        // The test and the set happen under one lock, so of two simultaneous calls one starts and
        // the other returns. The lock is released before the status block, the host or the queues
        // are used, since those may come back into this class. A refused call leaves its status,
        // completion and cancellation blocks untouched.
        std::lock_guard lock(mutex_);
        if (switchInProgress_) {
            ConfigSwitchLog(TovrinLogLevelDebug, "switchToConfig", "Currently switching configs. Ignoring additional request...");
            return;
        }
        switchInProgress_ = true;
    }
    auto change = std::make_shared<Switch>();
    // The metadata of the previous home is taken now, while that home is still loaded; after the
    // reset it could no longer be read from the configuration, and the restore needs it.
    change->previous = TovrinConfigMetadata::configMetadataForCurrentConfig();
    change->target = config.value_or(TovrinConfigMetadata());
    change->status = std::move(statusBlock);
    change->completion = std::move(completion);
    // The block holds the shared state and not the manager, so it may be called late: after the
    // switch has finished it sets a flag that nothing reads any more.
    if (cancellation) *cancellation = [change] { change->cancelled = true; };

    // A local home is already in the store, so the fetch is skipped. Status 3 is reported as not
    // cancellable because on this path the cancel flag is not read before the home has been
    // replaced. A call without a config goes on to the cloud request below.
    if (config && !config->registeredWithServer()) {
        change->report(3, false);
        activateFetchedConfig(change);
        return;
    }

    change->report(1, true);
    // The asynchronous blocks hold the manager weakly, so a pending request does not keep it
    // alive. weak_from_this gives a usable pointer just when a shared_ptr owns the manager.
    std::weak_ptr<TovrinConfigHomes> weak = weak_from_this();
    const std::string uuid = configSwitchUUID(change->target);
    // The request either returns an error here, and its block never runs, or returns nothing and
    // the block runs once later. So the switch is ended by the block's path or by the branch after
    // the call, not by both.
    const std::optional<Error> started = TovrinConfigHomesHost::current().fetchConfig(
        uuid, [weak, change, uuid](const TovrinConfigHomesHost::FetchedConfig& fetched, const std::optional<Error>& error) {
            auto self = weak.lock();
            if (!self) return;
            // Cancellation is tested before the error, so a cancelled switch ends with success
            // false and no error even if the request failed too. Nothing has been stored or reset
            // yet, so the loaded home needs no restoring.
            if (change->cancelled) {
                ConfigSwitchLog(TovrinLogLevelDebug, "switchToConfig", "Cancelled after fetching config");
                self->finishSwitch(change, false, std::nullopt);
                return;
            }
            ConfigSwitchLog(TovrinLogLevelDebug, "switchToConfig", "Finished fetching config %@: %@", uuid, configSwitchErrorText(error));
            if (error) {
                self->finishSwitch(change, false, error);
                return;
            }
            // The images live in the cloud client's folder until this returns: stored here, on
            // the cloud client's thread, before anything else.
            const std::optional<Error> saved =
                fetched.package ? TovrinConfigStore::saveConfig(change->target, *fetched.package, fetched.imagePaths)
                                : std::optional<Error>(unableToLoadConfigError(Value(uuid)));
            // Despite its name, saved holds the error of the store step: a value means the copy
            // could not be kept, or that the answer had no package, which gives error 3.
            if (saved) {
                self->finishSwitch(change, false, saved);
                return;
            }
            // Marked before the activation is tried, so a copy whose activation then fails is
            // still one that logout removes.
            markCachedCloudConfig(uuid);
            self->activateFetchedConfig(change);
        });
    // A value in started is the reason the request could not begin. Status 2 goes out before the
    // completion, which finishSwitch calls.
    if (started) {
        change->report(2, false);
        finishSwitch(change, false, started);
        return;
    }
    // Here status 3 means waiting for the copy, and a cancel made during the wait is noticed when
    // the answer arrives.
    change->report(3, true);
}

// Both kinds of target meet here once their copy is in the store. The disk queue saves the loaded
// home and checks the target, the main queue then replaces the home, and a failed replacement goes
// back to the disk queue for the restore. Each hop locks the weak pointer again, since the manager
// may have gone in between.
void TovrinConfigHomes::activateFetchedConfig(const std::shared_ptr<Switch>& change) {
    std::weak_ptr<TovrinConfigHomes> weak = weak_from_this();
    diskQueue_->async([weak, change] {
        auto self = weak.lock();
        if (!self) return;
        const TovrinConfigMetadata& target = change->target;
        ConfigSwitchLog(TovrinLogLevelDebug, "activateConfig", "Activating config %@", configSwitchUUID(target));
        // The loaded home is saved before the target is even read, because this copy is what
        // restorePreviousConfig loads if the replacement fails. If the save fails, the target is
        // not read and the switch ends below.
        std::optional<Error> error = saveCurrentConfigBeforeLeaving(target);
        std::optional<Dictionary> package;
        if (!error) {
            package = TovrinConfigStore::localConfigDictionaryForConfigUUID(configSwitchUUID(target));
            error = checkStoredPackage(target, package);
        }
        if (error) {
            // Nothing was reset: the previous home is still the loaded one, whole.
            change->report(4, false);
            self->finishSwitch(change, false, error);
            return;
        }
        // The package is copied into the block, which outlives this one. It surely holds a value
        // there, because checkStoredPackage returns an error for an absent package and that case
        // has already returned.
        DispatchQueue::main().async([weak, change, package] {
            auto self = weak.lock();
            if (!self) return;
            if (std::optional<Error> error = applyStoredConfig(change->target, *package)) {
                change->report(4, false);
                // The restore reads the store and then waits for the main queue, so it is handed
                // to the disk queue and not run inside this main queue block. The completion
                // follows it, so the caller hears of the failure after the restore has been tried.
                self->diskQueue_->async([weak, change, error] {
                    auto self = weak.lock();
                    if (!self) return;
                    self->restorePreviousConfig(change->previous);
                    self->finishSwitch(change, false, error);
                });
                return;
            }
            // Who may reach the hub through the cloud follows the users of the loaded home, which
            // the listing announces: the home left's users are no longer asked about.
            if (change->target.registeredWithServer()) self->listUsersForConfig(change->target, nullptr);
            // Without a remoteAccessAgentIP there are no connection details to ask for, so the
            // switch succeeds here and statuses 5 and 6 are not reported.
            if (!TovrinConfiguration::shared().remoteAccessAgentIP()) {
                self->finishSwitch(change, true, std::nullopt);
                return;
            }
            change->report(5, true);
            // The details held so far belong to the hub of the home just left, so they are dropped
            // before the new ones are requested.
            self->clearCurrentConfigAgentConnectionDetails();
            self->fetchCurrentConfigAgentConnectionDetails(
                [weak, change](const std::optional<TovrinAgentConnectionDetails>&, const std::optional<Error>& error) {
                    auto self = weak.lock();
                    if (!self) return;
                    if (change->cancelled) {
                        ConfigSwitchLog(TovrinLogLevelDebug, "switchToConfig", "Cancelled after fetching agent connection details");
                        self->finishSwitch(change, false, std::nullopt);
                    } else if (error) {
                        change->report(6, false);
                        self->finishSwitch(change, false, error);
                    } else {
                        self->finishSwitch(change, true, std::nullopt);
                    }
                });
        });
    });
}

void TovrinConfigHomes::finishSwitch(const std::shared_ptr<Switch>& change, bool success, const std::optional<Error>& error) {
    // The exchange lets the first caller through and turns later ones away, so the notification
    // and the completion happen once per switch.
    if (change->finished.exchange(true)) return;
    {
        std::lock_guard lock(mutex_);
        // The flag is cleared before anyone is told, so an observer or the completion can start
        // the next switch at once. The lock ends with this block because the mutex is not
        // recursive and those callbacks may call methods that take it.
        switchInProgress_ = false;
    }
    if (success) {
        center_->postNotificationName(TovrinCurrentConfigDidChangeNotification);
    } else {
        // A cancelled switch arrives without an error and posts an empty dictionary, so an
        // observer can tell it from a failure by the missing "error" key. Observers are notified
        // before the completion runs.
        Dictionary userInfo = error ? Dictionary::make({{"error", Value(error->text())}}) : Dictionary::make();
        center_->postNotificationName(TovrinActivateConfigDidFailNotification, Value(), userInfo);
    }
    if (change->completion) change->completion(success, error);
}

// --- Delete, register, update -------------------------------------------------------------------

void TovrinConfigHomes::deleteConfig(const TovrinConfigMetadata& config, SuccessCompletion completion) {
    const std::string uuid = configSwitchUUID(config);
    ConfigSwitchLog(TovrinLogLevelDebug, "deleteConfig", "Deleting config %@", uuid);
    // A local home is deleted on the calling thread and its completion runs before this method
    // returns. For a cloud home the completion runs on the cloud client's thread, or on the
    // caller's when the request cannot start.
    if (!config.registeredWithServer()) {
        const std::optional<Error> error = TovrinConfigStore::deleteLocalConfigWithConfigUUID(uuid);
        if (completion) completion(!error, error);
        return;
    }
    const std::optional<Error> started = TovrinConfigHomesHost::current().deleteConfig(uuid, [completion](const std::optional<Error>& error) {
        ConfigSwitchLog(TovrinLogLevelDebug, "deleteConfig", "Finished deleting config: %@", configSwitchErrorText(error));
        if (completion) completion(!error, error);
    });
    if (started && completion) completion(false, started);
}

void TovrinConfigHomes::registerConfig(SuccessCompletion completion) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    ConfigSwitchLog(TovrinLogLevelDebug, "registerConfig", "Registering config %@ - %@", configuration.homeName(),
                    configuration.tovrinData().stringForKey("home"));
    // The block captures just the completion, so the answer reaches the caller even if this
    // manager has been destroyed meanwhile. Passing false means that registering does not ask the
    // cloud to bring back a deleted copy.
    const std::optional<Error> started = TovrinConfigHomesHost::current().submitConfig(
        [completion](const std::optional<Error>& error) {
            ConfigSwitchLog(TovrinLogLevelDebug, "registerConfig", "Finished registering config: %@", configSwitchErrorText(error));
            if (completion) completion(!error, error);
        },
        /*restoreIfDeleted=*/false);
    if (started && completion) completion(false, started);
}

void TovrinConfigHomes::updateConfig(const TovrinConfigMetadata& config, const std::optional<std::string>& name,
                                     const std::optional<std::string>& description, const std::optional<Array>& mapCoordinates,
                                     MetadataCompletion completion) {
    const std::string uuid = configSwitchUUID(config);
    ConfigSwitchLog(TovrinLogLevelDebug, "updateConfig", "Updating config %@ with name %@, description %@", uuid, name, description);
    // An empty name counts as no name, and coordinates count just as a pair. A call with name "",
    // no description and a single coordinate therefore has nothing to change and gets error 1.
    const bool hasName = name && !name->empty();
    const bool hasCoordinates = mapCoordinates && mapCoordinates->count() == 2;
    if (!description && !hasName && !hasCoordinates) {
        ConfigSwitchLog(TovrinLogLevelError, "updateConfig", "Missing config update params");
        if (completion) completion(std::nullopt, badParamError(Value("configParams")));
        return;
    }
    // This splits the work in three: a loaded cloud home is changed in the cloud first, a loaded
    // local home directly in memory, and a stored local home on disk. A cloud home that is not
    // loaded is refused with error 2.
    const bool loaded = isCurrentConfig(config);
    if (config.registeredWithServer() && !loaded) {
        ConfigSwitchLog(TovrinLogLevelError, "updateConfig", "Config name can only be set for local or active shared configs");
        if (completion) completion(std::nullopt, configIsNotActiveError(Value(uuid)));
        return;
    }
    // The values are captured by copy because on the cloud path this runs after updateConfig has
    // returned, when its reference parameters may be gone. The setters run on the main queue and
    // the calling thread waits for them, so code after apply() sees the new values.
    const auto apply = [name, description, mapCoordinates] {
        DispatchQueue::main().sync([&] {
            TovrinConfiguration& configuration = TovrinConfiguration::shared();
            if (name && !name->empty()) configuration.setHomeName(name);
            if (description && !description->empty()) configuration.setHomeDescription(description);
            if (mapCoordinates && mapCoordinates->count() > 0) configuration.setHomeMapCoordinates(*mapCoordinates);
        });
    };
    if (config.registeredWithServer()) {
        std::weak_ptr<TovrinConfigHomes> weak = weak_from_this();
        const std::optional<Error> started = TovrinConfigHomesHost::current().updateConfig(
            uuid, name, description, mapCoordinates,
            [weak, uuid, apply, completion](const std::optional<Dictionary>& answer, const std::optional<Error>& error) {
                ConfigSwitchLog(TovrinLogLevelDebug, "updateConfig", "Finished updating config %@: %@", uuid, configSwitchErrorText(error));
                auto self = weak.lock();
                if (error || !answer || !self) {
                    if (completion) completion(std::nullopt, error);
                    return;
                }
                // The loaded home is changed after the cloud has accepted the update, so a refusal
                // leaves it as it was.
                apply();
                TovrinConfigMetadata updated = TovrinConfigMetadata::configMetadataWithDictionary(*answer);
                // The flag is set explicitly, whatever the answer contains, so that the listed
                // entry stays a cloud home: switchToConfig, deleteConfig and updateConfig choose
                // their path by it.
                updated.setRegisteredWithServer(true);
                self->updateAvailableConfigsWithUpdatedConfig(updated);
                if (completion) completion(updated, std::nullopt);
            });
        if (started && completion) completion(std::nullopt, started);
        return;
    }
    if (loaded) {
        apply();
        // The metadata is built from the loaded home, so it must be read after apply() for the
        // list and the caller to get the new name.
        const TovrinConfigMetadata updated = TovrinConfigMetadata::configMetadataForCurrentConfig();
        updateAvailableConfigsWithUpdatedConfig(updated);
        if (completion) completion(updated, std::nullopt);
        return;
    }
    // A stored local home: its name is written into its stored configuration.
    std::optional<Dictionary> package = TovrinConfigStore::localConfigDictionaryForConfigUUID(uuid);
    std::optional<Error> error;
    if (!package || !package->objectForKey("config").isDictionary()) {
        ConfigSwitchLog(TovrinLogLevelError, "updateConfig", "Failed to parse local config data %@: %@", uuid, "missing");
        error = unableToLoadConfigError(Value(uuid));
    } else if (hasName) {
        // The whole stored "config" dictionary is copied and one key replaced, so its rooms and
        // other entries survive the rename. The test above has already shown that it is a
        // dictionary, which makes the dereference valid.
        MutableDictionary stored = package->objectForKey("config").asDictionary()->mutableCopy();
        stored.setObject(*name, "homeName");
        error = TovrinConfigStore::saveConfigWithUUID(uuid, Dictionary::make({{"config", stored.copy()}}), {});
        if (error) ConfigSwitchLog(TovrinLogLevelError, "updateConfig", "Failed to write local tovrin dict data");
    }
    if (error) {
        if (completion) completion(std::nullopt, error);
        return;
    }
    // The entry is built from the name and UUID alone; without a new name it keeps the one the
    // caller's metadata had.
    TovrinConfigMetadata updated = TovrinConfigMetadata::configMetadataWithName(hasName ? name : config.configName(), uuid);
    updateAvailableConfigsWithUpdatedConfig(updated);
    if (completion) completion(updated, std::nullopt);
}

// --- Users --------------------------------------------------------------------------------------

namespace {

// A cloud refusal that a user operation reports with an error of its own.
struct ConfigUserRefusal {
    // Both the code and the exact description must match, because one code can stand for several
    // refusals: a 400 with another text is passed on as the cloud gave it.
    std::int64_t code;
    const char* description;
    Error replacement;
};

// The home's permissions as the cloud answered them, in the listed entry too (where a front end
// reads them).
TovrinConfigMetadata configUsersRefreshed(const std::weak_ptr<TovrinConfigHomes>& homes, const TovrinConfigMetadata& config,
                                          const TovrinConfigPermissionList& permissions) {
    // The caller's metadata is copied and the copy gets the new permissions. If the manager has
    // gone, the list update is skipped but the refreshed copy is still returned, which
    // listUsersForConfig hands to its completion.
    TovrinConfigMetadata refreshed = config;
    refreshed.updatePermissions(permissions);
    if (auto self = homes.lock()) self->updateAvailableConfigsWithUpdatedConfig(refreshed);
    return refreshed;
}

// The answer of a user operation: logged, refusals replaced, the home's permissions refreshed.
TovrinConfigHomesHost::PermissionsCompletion configUserAnswer(std::weak_ptr<TovrinConfigHomes> homes, const TovrinConfigMetadata& config,
                                                              std::vector<ConfigUserRefusal> refusals,
                                                              std::function<void(const std::optional<Error>&)> log,
                                                              TovrinConfigHomes::SuccessCompletion completion) {
    // The block owns copies of everything it needs, since it runs after the operation that built
    // it has returned. For example, error 409 "Already shared with user" from addUser matches its
    // table entry, so the caller gets false with error 6 in its place.
    return [homes = std::move(homes), config, refusals = std::move(refusals), log = std::move(log), completion = std::move(completion)](
               const TovrinConfigPermissionList& permissions, const std::optional<Error>& error) {
        log(error);
        std::optional<Error> reported = error;
        for (const ConfigUserRefusal& refusal : refusals) {
            if (error && error->code == refusal.code && error->description == refusal.description) reported = refusal.replacement;
        }
        // The permissions are used just when the cloud reported no error, so a refused operation
        // leaves the listed entry unchanged.
        if (!error) configUsersRefreshed(homes, config, permissions);
        if (completion) completion(!reported, reported);
    };
}

}  // namespace

void TovrinConfigHomes::addUserToConfig(const TovrinConfigMetadata& config, const std::string& email, bool allowEditing,
                                        SuccessCompletion completion) {
    const std::string uuid = configSwitchUUID(config);
    ConfigSwitchLog(TovrinLogLevelDebug, "addUserToConfig", "Adding user %@ to config %@ (allowEditing %d)", email, uuid, allowEditing ? 1 : 0);
    // An empty email is refused before the cloud is asked, and the completion runs on the caller's
    // thread before this method returns.
    if (email.empty()) {
        ConfigSwitchLog(TovrinLogLevelError, "addUserToConfig", "Missing user email");
        if (completion) completion(false, badParamError(Value("email")));
        return;
    }
    const auto log = [email, uuid, described = config.description()](const std::optional<Error>& error) {
        ConfigSwitchLog(TovrinLogLevelDebug, "addUserToConfig", "Finished adding user %@ to config %@: %@ (err=%@)", email, uuid, described,
                        configSwitchErrorText(error));
    };
    // The replacement errors are built now, while the email is at hand, and wait in the table for
    // a matching answer. Editing rights are sent as permission 2, reading alone as 1.
    const std::optional<Error> started = TovrinConfigHomesHost::current().addUser(
        email, uuid, allowEditing ? 2 : 1,
        configUserAnswer(weak_from_this(), config,
                         {{400, "Invalid account", invalidAccountError(Value(email))},
                          {409, "Already shared with user", alreadySharedError(Value(email))}},
                         log, completion));
    if (started && completion) completion(false, started);
}

void TovrinConfigHomes::deleteUserFromConfig(const TovrinConfigMetadata& config, const std::string& customerId,
                                             SuccessCompletion completion) {
    const std::string uuid = configSwitchUUID(config);
    ConfigSwitchLog(TovrinLogLevelDebug, "deleteUserFromConfig", "Deleting user %@ from config %@", customerId, uuid);
    if (customerId.empty()) {
        ConfigSwitchLog(TovrinLogLevelError, "deleteUserFromConfig", "Missing user customer id");
        if (completion) completion(false, badParamError(Value("customerId")));
        return;
    }
    const auto log = [customerId, uuid](const std::optional<Error>& error) {
        ConfigSwitchLog(TovrinLogLevelDebug, "deleteUserFromConfig", "Finished deleting user %@ from config %@ (err=%@)", customerId, uuid,
                        configSwitchErrorText(error));
    };
    // Two refusals get their own error: the owner cannot be removed (400, reported as error 8) and
    // the user is unknown (404, reported as error 9). Both carry the home's UUID and not the
    // customer id.
    const std::optional<Error> started = TovrinConfigHomesHost::current().deleteUser(
        customerId, uuid,
        configUserAnswer(weak_from_this(), config,
                         {{400, "Unable to delete owner", unableToDeleteOwnerError(Value(uuid))},
                          {404, "User not found", userNotFoundError(Value(uuid))}},
                         log, completion));
    if (started && completion) completion(false, started);
}

void TovrinConfigHomes::updateUserFromConfig(const TovrinConfigMetadata& config, const std::string& customerId, bool allowEditing,
                                             SuccessCompletion completion) {
    const std::string uuid = configSwitchUUID(config);
    ConfigSwitchLog(TovrinLogLevelDebug, "updateUserFromConfig", "Updating user %@ from config %@ (allowEditing %d)", customerId, uuid, allowEditing ? 1 : 0);
    if (customerId.empty()) {
        ConfigSwitchLog(TovrinLogLevelError, "updateUserFromConfig", "Missing user customer id");
        if (completion) completion(false, badParamError(Value("customerId")));
        return;
    }
    const auto log = [customerId, uuid, described = config.description()](const std::optional<Error>& error) {
        ConfigSwitchLog(TovrinLogLevelDebug, "updateUserFromConfig", "Finished updating user %@ from config %@: %@ (err=%@)", customerId, uuid, described,
                        configSwitchErrorText(error));
    };
    // Changing rights has one known refusal, the unknown user, so its table has a single entry;
    // other errors reach the completion unchanged.
    const std::optional<Error> started = TovrinConfigHomesHost::current().updateUser(
        customerId, uuid, allowEditing ? 2 : 1,
        configUserAnswer(weak_from_this(), config, {{404, "User not found", userNotFoundError(Value(uuid))}}, log, completion));
    if (started && completion) completion(false, started);
}

// The completion may be null: a switch calls this way, wanting just the refreshed permissions in
// the list. Unlike the other user operations it has no table of refusals, so the cloud's error is
// passed on as it is.
void TovrinConfigHomes::listUsersForConfig(const TovrinConfigMetadata& config, MetadataCompletion completion) {
    const std::string uuid = configSwitchUUID(config);
    ConfigSwitchLog(TovrinLogLevelDebug, "listUsersForConfig", "Listing users for config %@", uuid);
    std::weak_ptr<TovrinConfigHomes> weak = weak_from_this();
    const std::optional<Error> started = TovrinConfigHomesHost::current().listUsersForConfig(
        uuid, [weak, config, uuid, completion](const TovrinConfigPermissionList& permissions, const std::optional<Error>& error) {
            ConfigSwitchLog(TovrinLogLevelDebug, "listUsersForConfig", "Finished listing config users %@: %@", uuid, configSwitchErrorText(error));
            if (error) {
                if (completion) completion(std::nullopt, error);
                return;
            }
            const TovrinConfigMetadata refreshed = configUsersRefreshed(weak, config, permissions);
            if (completion) completion(refreshed, std::nullopt);
        });
    if (started && completion) completion(std::nullopt, started);
}

// --- Import -------------------------------------------------------------------------------------

bool TovrinConfigHomes::importRestoredConfig(const TovrinConfigMetadata& config, const std::string& atPath) {
    ConfigSwitchLog(TovrinLogLevelDebug, "importRestoredConfig", "%@", atPath);
    // The store returns an error or nothing, so the negation gives true on success; the reason for
    // a failure is not passed on.
    return !TovrinConfigStore::saveConfigWithUUID(configSwitchUUID(config), atPath);
}

bool TovrinConfigHomes::importRestoredConfig(const TovrinConfigMetadata& config, const Dictionary& configDict) {
    // The keys are gathered for the log alone, which keeps the contents of the configuration out
    // of it.
    MutableArray keys = MutableArray::make();
    for (const auto& [key, value] : configDict) keys.addObject(key);
    ConfigSwitchLog(TovrinLogLevelDebug, "importRestoredConfig", "%@", keys);
    return !TovrinConfigStore::saveConfig(config, configDict);
}
