#pragma once
// The folders above config that the configuration tells about a change or asks a question: one
// small interface per folder, owned here, implemented by that folder and installed by it when the
// program starts (a static installer in the file that makes the service, so that a program that
// has the service has its host), the way URLConnectionHost works:
//   ConfigurationSyncHost::current().deviceStatusChanged(event);
//   ConfigurationGranules::current().updateTovrinValue(Value(name), "homeName");
//
// Without a host installed (a program that links none of that folder) current() is the interface
// itself: operations do nothing and questions answer "none", "no" or 0, as a hub without that
// service would. Calls run on the caller's thread, in the caller's order, exactly where the
// configuration made them before.
//
// Threads: install() before the services run, from a static installer or start-up; current() from
// any thread. An installed host lives for the whole process.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/TovrinConfigMetadata.h"
#include "platform/Error.h"
#include "platform/Value.h"

class TovrinConfiguration;

template <class Host>
class InstalledConfigurationHost {
public:
    // Returns the host installed before; nullptr removes the host.
    static Host* install(Host* host) { return installed_.exchange(host, std::memory_order_acq_rel); }
    static Host& current() {
        if (Host* const host = installed_.load(std::memory_order_acquire)) return *host;
        static Host none;
        return none;
    }

private:
    static inline constinit std::atomic<Host*> installed_{nullptr};
};

// configsync: the configuration lock, and the granules every change of the document goes through.
class ConfigurationGranules : public InstalledConfigurationHost<ConfigurationGranules> {
public:
    virtual ~ConfigurationGranules() = default;

    // The process-wide recursive configuration lock. Without configsync a lock of its own.
    virtual void configLock(std::string_view operation);
    virtual void configUnlock();

    virtual void updateTovrinValue(const Value& value, std::string_view key) { (void)value, (void)key; }
    // One edit of the document that reads before it writes: `change` runs under the configuration
    // lock on the document as it then stands and returns the new values of the top-level keys it
    // changes; they are applied before the lock is released, so that no change published by another
    // thread in between is written over, then saved and announced as one change. Without
    // configsync `change` runs under this host's lock and nothing is applied.
    using TopLevelChange = std::function<Dictionary()>;
    virtual void updateTovrinValues(const TopLevelChange& change, std::string_view operation);
    virtual void updateRemoteAccessValue(const Value& value, std::string_view key) { (void)value, (void)key; }
    virtual void updateRemoteAccessIntHost(const Value& host) { (void)host; }
    virtual void updateRemoteAccessExtHost(const Value& host, const Value& extPort) { (void)host, (void)extPort; }
    virtual void updateRemoteAccessPairedDevice(const Value& pairedDevice) { (void)pairedDevice; }
    virtual void updateRemoteAccessRemovePairedDeviceId(std::string_view deviceId) { (void)deviceId; }
    virtual void updateTogglePowerStateForDeviceUUID(std::string_view deviceUUID) { (void)deviceUUID; }
    virtual void updateToggleActivityStateForActivityUUID(std::string_view activityUUID) { (void)activityUUID; }
    virtual void updateDeviceFeedbacksState(const Value& feedbacks, std::string_view forDeviceUUID) { (void)feedbacks, (void)forDeviceUUID; }

    // A handset's granules handed to its hub for validation.
    virtual void syncValidatedGranules(const Array& granules) { (void)granules; }
    virtual void configVersionUpdated() {}
    virtual std::optional<Array> itemGranulesFromConfig(const Dictionary& config, const std::string& atPath, bool includeImages) {
        (void)config, (void)atPath, (void)includeImages;
        return std::nullopt;
    }
    // Granules that change what a room shows (activity state, images).
    virtual bool changesRoomDisplay(const Value& granule) {
        (void)granule;
        return false;
    }
    // The run of an activity: state granules applied at once, saved and announced later.
    virtual void persistAndAnnounceItemGranules(const Array& granules) { (void)granules; }
    virtual std::optional<Array> itemGranulesFromCurrentActivityIndex(std::int64_t activityIndex, std::string_view activityUUID,
                                                                     std::string_view inRoomUUID) {
        (void)activityIndex, (void)activityUUID, (void)inRoomUUID;
        return std::nullopt;
    }
    virtual std::optional<Array> itemGranulesFromToggleActivityState(const Value& state, std::string_view forActivityUUID,
                                                                    std::string_view inRoomUUID) {
        (void)state, (void)forActivityUUID, (void)inRoomUUID;
        return std::nullopt;
    }
    virtual void internalApplyGranules(const Array& granules) { (void)granules; }

    // 0 unpaired, 1 paired with a hub, 2 shared; other values as the granule layer keeps them.
    virtual std::uint64_t pairState() { return 0; }
    // The home's stored images (a reset of the home removes them).
    virtual void removeStoredImages(const std::string& settingsDirectory) { (void)settingsDirectory; }
    // The Apple TV pairing state of a persistent identifier; nil clears it.
    virtual void updateAppleTV4StateForPersistentUUID(std::string_view persistentUUID, const Value& stateDict) {
        (void)persistentUUID, (void)stateDict;
    }
};

// configsync: the homes of the cloud account, which the loaded home's display fields are pushed to.
class ConfigurationCloudHomes : public InstalledConfigurationHost<ConfigurationCloudHomes> {
public:
    using UpdateCompletion = std::function<void(const std::optional<TovrinConfigMetadata>& config, const std::optional<Error>& error)>;

    virtual ~ConfigurationCloudHomes() = default;

    // The cloud's record of the loaded home when the account's list holds it; without the homes
    // none is known.
    virtual std::optional<TovrinConfigMetadata> currentConfigFromAvailableConfigs() { return std::nullopt; }
    // Sends new display fields of a home (nothing: left as it is); `completion` runs once, on the
    // thread of the answer. Without the homes it fails at once.
    virtual void updateConfig(const TovrinConfigMetadata& config, const std::optional<std::string>& name,
                              const std::optional<std::string>& description, const std::optional<Array>& mapCoordinates,
                              UpdateCompletion completion);
};

// Holds the configuration lock for a scope, released by the host that took it.
class ScopedConfigurationLock {
public:
    explicit ScopedConfigurationLock(std::string_view operation) : granules_(ConfigurationGranules::current()) {
        granules_.configLock(operation);
    }
    ~ScopedConfigurationLock() { granules_.configUnlock(); }
    ScopedConfigurationLock(const ScopedConfigurationLock&) = delete;
    ScopedConfigurationLock& operator=(const ScopedConfigurationLock&) = delete;

private:
    ConfigurationGranules& granules_;
};

// codesets: the code-set database and the user's own codes ("TovrinCodes.plist").
class ConfigurationCodeSets : public InstalledConfigurationHost<ConfigurationCodeSets> {
public:
    virtual ~ConfigurationCodeSets() = default;

    virtual void updateMissingCodeSets() {}
    // The user codes of "TovrinCodes.plist": a synced list stored (nil removes them), and whether
    // there are any. Without code sets none are stored.
    virtual bool syncUserCodes(const Value& userCodes) {
        (void)userCodes;
        return false;
    }
    virtual bool haveUserCodes() { return false; }
    virtual void reloadUserCodes() {}
    virtual void removeUserCodes() {}
    virtual void resetDatabaseLocation() {}
    // Questions about the code set of a device record: without the database it has no input
    // commands and no metadata.
    virtual bool hasInputCommands(const Dictionary& device) {
        (void)device;
        return false;
    }
    virtual std::optional<std::string> metadataText(const Dictionary& device, std::string_view name) {
        (void)device, (void)name;
        return std::nullopt;
    }
    // The main device's metadata of the device's code set (empty when the code set has metadata but
    // none for its main device); nothing when the code set has no metadata.
    virtual std::optional<Dictionary> mainDeviceMetadata(const Dictionary& device) {
        (void)device;
        return std::nullopt;
    }
};

// devices: the registry of command controllers.
class ConfigurationControllers : public InstalledConfigurationHost<ConfigurationControllers> {
public:
    virtual ~ConfigurationControllers() = default;

    virtual void closeAllControllers() {}
};

// remotes: the file in which older versions kept remote layouts.
class ConfigurationRemotes : public InstalledConfigurationHost<ConfigurationRemotes> {
public:
    virtual ~ConfigurationRemotes() = default;

    // Deletes it (a reset of the home); a missing file is no error.
    virtual void resetLegacyRemotes() {}
};

// activities: the trigger controller and the activity controllers.
class ConfigurationActivities : public InstalledConfigurationHost<ConfigurationActivities> {
public:
    virtual ~ConfigurationActivities() = default;

    virtual void triggersChanged() {}
    // A document was installed as a whole (a load, a posted or switched home, a reset): what the
    // triggers watch and when they fire may all have changed.
    virtual void documentInstalled() {}
    // A "run activity" action with a delay: a once trigger runs it later.
    virtual void runActivityLater(std::string_view activityUUID, double afterDelay, bool setActivityMode) {
        (void)activityUUID, (void)afterDelay, (void)setActivityMode;
    }
    virtual void resetActivityControllers() {}
    // Prunes the usage statistics of activities and devices the document no longer has; the number
    // of entries removed.
    virtual std::int64_t validateAnalytics(TovrinConfiguration& configuration) {
        (void)configuration;
        return 0;
    }
};

// remoteaccess: the cloud account, the relay to the hub and the hub's agent record and certificate.
class ConfigurationRemoteAccess : public InstalledConfigurationHost<ConfigurationRemoteAccess> {
public:
    using CertificateCompletion = std::function<void(const std::optional<std::string>& pemCertificate, const std::optional<Error>& error)>;

    virtual ~ConfigurationRemoteAccess() = default;

    struct Account {
        std::string firstName;
        std::string lastName;
        std::string email;
    };

    virtual bool isLoggedIn() { return false; }
    // The signed-in account's names (each possibly empty); nothing when no one is signed in.
    virtual std::optional<Account> account() { return std::nullopt; }
    // The logged-in account's name ("first last", else "first", else the e-mail address); nothing
    // when no one is logged in.
    virtual std::optional<std::string> accountName() { return std::nullopt; }
    // Announced: "tovrinDidLogOut" is posted after it.
    virtual void logOutOfCloudAccount(bool announce) { (void)announce; }

    virtual bool isInPairedDeviceList() { return false; }
    virtual bool haveClientAuthenticationToken() { return false; }
    virtual bool haveSyncConnection() { return false; }
    virtual void sendSyncEvent(const Dictionary& params, std::int64_t type) { (void)params, (void)type; }
    virtual void closeConnections() {}
    virtual std::optional<Dictionary> currentRemoteAccessAgent() { return std::nullopt; }
    virtual void updateCurrentRemoteAccessAgent(const std::optional<std::string>& name, const std::optional<std::string>& internalIPAddress) {
        (void)name, (void)internalIPAddress;
    }
    // Without remote access no certificate can be made: the completion gets nothing and an error.
    virtual void generateSSLCertificate(CertificateCompletion completion);
    virtual void clearAgentCertificate() {}
    virtual void clearKeychain() {}
};

// sync: the sync object (announcements, the listener, events to handsets) and its web service.
class ConfigurationSyncHost : public InstalledConfigurationHost<ConfigurationSyncHost> {
public:
    struct WebServicePorts {
        std::uint16_t plain = 0;
        std::uint16_t tls = 0;
    };

    virtual ~ConfigurationSyncHost() = default;

    virtual void deviceStatusChanged(const Dictionary& event) { (void)event; }
    virtual void activityStateChanged(std::string_view activityUUID, const Value& state, std::string_view roomUUID) {
        (void)activityUUID, (void)state, (void)roomUUID;
    }
    virtual void powerStateChanged(std::string_view deviceUUID, bool state) { (void)deviceUUID, (void)state; }
    virtual std::optional<Bytes> configurationData(bool includeImages) {
        (void)includeImages;
        return std::nullopt;
    }
    virtual bool activateConfigurationData(const Bytes& package) {
        (void)package;
        return false;
    }

    virtual void sendAnnounce(bool reply) { (void)reply; }
    virtual void sendGoodbye() {}
    virtual void startListener() {}
    virtual void stopListener() {}
    virtual bool isListening() { return false; }
    virtual void setAnyHome(bool anyHome) { (void)anyHome; }

    // The ports the running local web service serves; nothing when it does not run.
    virtual std::optional<WebServicePorts> runningWebServicePorts() { return std::nullopt; }
    virtual void startWebServiceOnPorts(const WebServicePorts& ports) { (void)ports; }
    virtual void stopWebService() {}
    virtual void forgetFavorites() {}
};

// listings: the channel guides of the settings directory, upgraded with the document.
class ConfigurationGuides : public InstalledConfigurationHost<ConfigurationGuides> {
public:
    virtual ~ConfigurationGuides() = default;

    // The number of changes made to the document, its rooms and the guides (saved when any).
    virtual std::int64_t migrateGuides(const Dictionary& tovrinData, const std::string& settingsDirectory) {
        (void)tovrinData, (void)settingsDirectory;
        return 0;
    }

    // A channel guide as the activity-guide lists see it: its "uuid", its type (1 listings,
    // 2 playlist, 0 without sources), its name and its sources in order, each the source's record
    // with its "uuid" added.
    struct Guide {
        std::string uuid;
        std::uint32_t type = 0;
        std::optional<std::string> name;
        Array configuredGuideSources = Array::make();
    };
    // The guides of the settings directory's channels file, read once: what a list is built from.
    // Without listings there are none.
    class Guides {
    public:
        virtual ~Guides() = default;
        virtual std::vector<Guide> allGuidesWithType(std::uint32_t type, bool sorted) const = 0;
        // The guide the activity names ("guideUUID") and, in outType, its type; without one, nothing
        // and the type its transition device calls for (2 for a media player).
        virtual std::optional<Guide> guideForActivity(const Value& activity, std::uint32_t& outType) const = 0;
    };
    // Nothing when the channels file cannot be read, or without listings.
    virtual std::unique_ptr<Guides> defaultGuides() { return nullptr; }

    // Deletes the listings client's cache files (the configuration reset).
    virtual void resetPersistentCaches() {}
};

// discovery: the service browser's calls to devices' cloud services, and its SSDP search, which
// activity controllers of a few devices open.
class ConfigurationDiscovery : public InstalledConfigurationHost<ConfigurationDiscovery> {
public:
    virtual ~ConfigurationDiscovery() = default;

    // Fire and forget: an HTTP DELETE of the URL, which carries an access token; never logged.
    virtual void deleteAccessToken(std::string_view url) { (void)url; }
    // On the main loop, the browser's. False when the search was already open or cannot open.
    virtual bool startSSDPListener() { return false; }
};
