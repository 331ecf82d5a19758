/*
 * Connects the configuration to the granule layer. The configuration calls an abstract interface,
 * and the class here passes those calls on to TovrinGranule, which does the work. A single static
 * instance is registered by installConfigurationGranules, which has to run before the
 * configuration needs the lock or a granule.
 */
#include "configsync/TovrinGranuleConfigurationHost.h"

#include <filesystem>
#include <system_error>

#include "config/TovrinConfigurationHosts.h"
#include "configsync/TovrinGranule.h"

namespace {

// Has no data members: what is shared between calls, the lock included, belongs to TovrinGranule.
class GranuleConfigurationHost final : public ConfigurationGranules {
public:
    // Lock and unlock reach the same shared TovrinGranule object and have to be paired by the
    // caller; nothing here releases the lock on an early return or an exception.
    void configLock(std::string_view operation) override { TovrinGranule::shared().granuleConfigLock(operation); }
    void configUnlock() override { TovrinGranule::shared().granuleConfigUnlock(); }

    void updateTovrinValue(const Value& value, std::string_view key) override { TovrinGranule::updateTovrinValue(value, key); }
    void updateTovrinValues(const TopLevelChange& change, std::string_view operation) override {
        TovrinGranule::updateTovrinValues(change, operation);
    }
    void updateRemoteAccessValue(const Value& value, std::string_view key) override {
        TovrinGranule::updateRemoteAccessValue(value, key);
    }
    void updateRemoteAccessIntHost(const Value& host) override { TovrinGranule::updateRemoteAccessIntHost(host); }
    void updateRemoteAccessExtHost(const Value& host, const Value& extPort) override {
        TovrinGranule::updateRemoteAccessExtHost(host, extPort);
    }
    void updateRemoteAccessPairedDevice(const Value& pairedDevice) override { TovrinGranule::updateRemoteAccessPairedDevice(pairedDevice); }
    void updateRemoteAccessRemovePairedDeviceId(std::string_view deviceId) override {
        TovrinGranule::updateRemoteAccessRemovePairedDeviceId(deviceId);
    }
    void updateTogglePowerStateForDeviceUUID(std::string_view deviceUUID) override {
        TovrinGranule::updateTogglePowerStateForDeviceUUID(deviceUUID);
    }
    void updateToggleActivityStateForActivityUUID(std::string_view activityUUID) override {
        TovrinGranule::updateToggleActivityStateForActivityUUID(activityUUID);
    }
    void updateDeviceFeedbacksState(const Value& feedbacks, std::string_view forDeviceUUID) override {
        TovrinGranule::updateDeviceFeedbacksState(feedbacks, forDeviceUUID);
    }

    // The caller cannot choose the options: granules sent this way are synced with validation
    // requested.
    void syncValidatedGranules(const Array& granules) override { TovrinGranule::syncGranules(granules, TovrinGranuleSyncOptionValidate); }
    void configVersionUpdated() override { TovrinGranule::configVersionUpdated(); }
    std::optional<Array> itemGranulesFromConfig(const Dictionary& config, const std::string& atPath, bool includeImages) override {
        return TovrinGranule::itemGranulesFromConfig(config, atPath, includeImages);
    }
    // Branch matching makes this true for coarse changes too, such as one that replaces the whole
    // state level.
    bool changesRoomDisplay(const Value& granule) override {
        return TovrinGranule::isActivityStateGranule(granule) || TovrinGranule::isImageGranule(granule);
    }
    void persistAndAnnounceItemGranules(const Array& granules) override { TovrinGranule::persistAndAnnounceItemGranules(granules); }
    std::optional<Array> itemGranulesFromCurrentActivityIndex(std::int64_t activityIndex, std::string_view activityUUID,
                                                             std::string_view inRoomUUID) override {
        return TovrinGranule::itemGranulesFromCurrentActivityIndex(activityIndex, activityUUID, inRoomUUID);
    }
    std::optional<Array> itemGranulesFromToggleActivityState(const Value& state, std::string_view forActivityUUID,
                                                            std::string_view inRoomUUID) override {
        return TovrinGranule::itemGranulesFromToggleActivityState(state, forActivityUUID, inRoomUUID);
    }
    void internalApplyGranules(const Array& granules) override { TovrinGranule::internalApplyGranules(granules); }

    std::uint64_t pairState() override { return TovrinGranule::pairState(); }
    void removeStoredImages(const std::string& settingsDirectory) override {
        // The error_code overload reports file system failures here instead of throwing them, and
        // the code is then dropped, so a directory that cannot be removed goes unreported.
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(settingsDirectory) / TovrinGranuleImagesDirectoryName, ignored);
    }
    void updateAppleTV4StateForPersistentUUID(std::string_view persistentUUID, const Value& stateDict) override {
        TovrinGranule::updateAppleTV4StateForPersistentUUID(persistentUUID, stateDict);
    }
};

}  // namespace

bool installConfigurationGranules() {
    // A function static is built on the first call, so this works while other source files are
    // still being initialised, in whatever order. It keeps its address until the program ends, and
    // repeated calls install the same object.
    static GranuleConfigurationHost host;
    ConfigurationGranules::install(&host);
    return true;
}
