#pragma once
// TovrinConfiguration: the home configuration and the settings around it.
//
// The document (TovrinConfigurationDocument.cpp)
//   A property-list dictionary per instance: "version", "home", "sync" (the change counter),
//   "rooms", "triggers", "remoteAccess", the home fields and the state part ("state",
//   "lastActivities", "powerToggleState", "activityToggleState", "deviceFeedbacks").
//     TovrinConfiguration& configuration = TovrinConfiguration::shared();
//     bool existed = configuration.loadRoomsSaveAndBroadcast(true);   // start-up
//     Dictionary document = configuration.tovrinData();              // the published snapshot
//   The document is published immutable: tovrinData(), roomsArray(), triggersArray() and every
//   lookup hand out records of a snapshot that never changes, so any thread reads them without a
//   lock, and a record held across a change stays the version it was. Other subsystems change the
//   document only through granules (TovrinGranule). The one writer works under the configuration
//   lock: editableTovrinData() opens a private shallow copy of the root, the containers on the
//   changed path are made private with editableDictionaryForKey() and its siblings
//   (CollectionHelpers.h), and didUpdateTovrinData() freezes the copies and publishes them, the
//   untouched siblings staying shared. TovrinConfiguration::Edit does both for a scope.
//
// The file "Tovrin.plist" in the settings directory: a binary property list of mode 0600, written
// atomically (temporary file, fsync, rename), so a crash leaves the old or the new file. A file
// that is empty, cannot be read or is not a configuration is never overwritten by an empty home:
// it is renamed to "Tovrin.plist.corrupt-<yyyyMMdd-HHmmss>" and reported as a failure of the hub
// (TovrinLogFailure, level 1) before the load goes on without it. The import file
// "configuration.sconf" (enciphered with the key kept in the keychain service
// configurationImportKeyService) is imported instead of the file when it can be deciphered and
// activated, and is then renamed to "configuration.sconf.imported-<stamp>" so that it is imported
// once.
//
// The change counter "sync" never falls within a run: every install raises syncHighwater() to the
// document's "sync"; saveRoomsAndIncrement() stores the larger of the two (plus one when asked);
// saveConfigSyncId() with a counter below the high-water mark keeps the mark (logged). Only an
// install of nothing (setCurrentTovrinData with nil), as a reset does, starts the counting over.
//
// Lookups (TovrinConfigurationLookups.cpp): rooms, activities and devices by identifier, name,
// serial, address or code set. They return records of the published snapshot (nil when none) and
// take no lock; identifier lookups are one probe of an index built with each published rooms array.
// Identifiers compare exactly; roomByName ignores letter case. The first match in room order, and
// in stored order within a room, wins; an array or room given by the caller is searched first.
//
// Group settings (TovrinConfigurationGroupSettings.cpp): small persistent settings kept outside the
// configuration document, in the process's user defaults, so they are neither synchronised to handsets nor part of a package.
//   TovrinConfiguration::setGroupSettingBool(true, TovrinSettingDiagnostics);
//   Value room = TovrinConfiguration::settingForKey(TovrinSettingLastRoom);
// Every setter synchronises the store at once. An empty key is a programming error: it is logged,
// the debug hook is called, and nothing is read or written.
//
// Process flags, answered from a cached value after their first read; only their setters change
// the cached value (a change made directly in the store is seen after a restart):
//   collectingDiagnostics()   the log writes only while this is true (and logging is enabled)
//   tovrinSyncActive()        handset sync is active: always on the hub; elsewhere the "sync"
//                             setting, true when never set
//
// Threads: the shared instance may be used from any thread; its delegate is never called while
// the configuration lock is held. The shared instance observes "syncConnectionStatusDidChange" and
// then hands validated item granules of a migration to the sync connection.

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/KnownCodeSets.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"

// Group-setting keys used by more than one subsystem.
inline constexpr const char* TovrinSettingDiagnostics = "diagnostics";  // boolean
inline constexpr const char* TovrinSettingSync = "sync";                // boolean
inline constexpr const char* TovrinSettingLastRoom = "lastRoom";        // string: uuid of the current room
inline constexpr const char* TovrinSettingCloudCredentials = "sl";      // dictionary

// Posted (no object) when the stored cloud account's e-mail or password changed.
inline constexpr const char* TovrinLoginCredentialsDidChangeNotification = "tovrinLoginCredentialsDidChange";

// Posted after granules changed the document; user info "itemGranules" (the applied granules).
inline constexpr const char* TovrinConfigDidChangeNotification = "TovrinConfigDidChangeNotification";

// Posted (no object) once a change of a room's current activity is saved.
inline constexpr const char* TovrinCurrentActivityDidChangeNotification = "currentActivityDidChange";

// Posted (no object) once a removed device's rooms were handed to the granule layer.
inline constexpr const char* TovrinDeviceRemovedNotification = "tovrinDeviceRemovedNotification";

// What the configuration may ask its owner; every operation is optional (the defaults do nothing
// or answer nil).
class ConfigurationGranules;
class TovrinConfigurationSaver;

struct ActivityGuideEntry;

class TovrinConfigurationDelegate {
public:
    virtual ~TovrinConfigurationDelegate() = default;
    virtual Value currentRoom() { return Value(); }
    virtual void resetConfigurationAdoptHome(const std::optional<std::string>& home) { (void)home; }
    virtual void startedActivity(const Value& started, const Value& stoppedActivity) {
        (void)started;
        (void)stoppedActivity;
    }
    virtual void toggledActivity(const Value& activity) { (void)activity; }
    virtual void poppedUpActivity(const Value& activity) { (void)activity; }
    // True when the owner took the URL (opened it itself); nothing else is done with it then.
    virtual bool accessURL(const std::string& url, std::int64_t urlOpensType, bool retry) {
        (void)url;
        (void)urlOpensType;
        (void)retry;
        return false;
    }
    virtual void resetOtherHomeDetected() {}
};

class TovrinConfiguration {
public:
    static constexpr const char* fileName = "Tovrin.plist";
    static constexpr const char* importFileName = "configuration.sconf";
    static constexpr const char* configurationImportKeyService = "com.tovrin.configurationImportKey";
    static constexpr std::int64_t currentVersion = 74;

    // --- Shared and detached instances ---
    static TovrinConfiguration& shared();
    static TovrinConfiguration& sharedTovrinConfiguration() { return shared(); }
    TovrinConfiguration();  // a detached instance: its own document, never saved
    ~TovrinConfiguration();
    TovrinConfiguration(const TovrinConfiguration&) = delete;
    TovrinConfiguration& operator=(const TovrinConfiguration&) = delete;

    // Installs a deep mutable copy (through a binary property list); false, installing nothing,
    // when the document cannot be written or read back.
    bool applyExternalTovrinData(const Dictionary& data);
    static std::unique_ptr<TovrinConfiguration> copySharedTovrinConfiguration();
    static std::unique_ptr<TovrinConfiguration> tovrinConfigurationWithTovrinData(const Dictionary& data);
    static std::unique_ptr<TovrinConfiguration> tovrinConfigurationWithTovrinNSData(const Bytes& data);

    // --- The document ---
    Dictionary tovrinData() const;  // the published snapshot; empty when none is installed
    Array roomsArray() const;       // its "rooms" when that is an array, else empty
    Value triggersArray() const;    // its "triggers" when that is an array, else nil
    std::uint64_t syncHighwater() const;
    TovrinConfigurationDelegate* delegate() const;
    void setDelegate(TovrinConfigurationDelegate* delegate);  // held without ownership
    // Item granules of the last migration in a paired handset, kept until its hub can validate them.
    Array validatedItemGranules() const;
    void setValidatedItemGranules(Array granules);

    // Installs a deep immutable copy of a dictionary (an array, the version-1 layout, installs an
    // empty one; nil drops the document and the counter's high-water mark).
    void setCurrentTovrinData(const Value& data);
    // setCurrentTovrinData, then the triggers, then (hub role) the hub's remote-access agent entry.
    void updateTovrinData(const Value& data);
    // Removes one-time time triggers whose date has come.
    void loadTriggers();

    // --- The one writer: the caller holds the configuration lock ---
    // The open edit's root: a private shallow mutable copy of the published document, made on the
    // first call and returned until it is published.
    MutableDictionary editableTovrinData();
    // Publishes the open edit, frozen (unless an Edit scope is still open on this thread's stack).
    void didUpdateTovrinData();
    // Takes the configuration lock and publishes what was changed when the outermost one ends.
    class Edit {
    public:
        Edit(TovrinConfiguration& configuration, std::string_view operation);
        ~Edit();
        MutableDictionary root() { return configuration_.editableTovrinData(); }
        Edit(const Edit&) = delete;
        Edit& operator=(const Edit&) = delete;

    private:
        TovrinConfiguration& configuration_;
        ConfigurationGranules& granules_;  // released through the host that took the lock
    };

    // Observer of "syncConnectionStatusDidChange": with a sync connection, hands the validated item
    // granules to the sync layer and clears them.
    void syncConnectionStatusChanged();

    // --- Loading ---
    // Imports "configuration.sconf" or loads "Tovrin.plist"; false when there was no file to load
    // (a first run) or only an empty one.
    bool loadRoomsSaveAndBroadcast(bool save);
    // The validation and migration pass; the number of repairs. Whatever the document's version,
    // the device secrets it still holds move to the keychain (moveDeviceSecretsToStore), before the
    // pass and again after it.
    std::int64_t validateRoomsData();
    std::int64_t validateRoomsDataInternal();
    // DeviceSecrets::moveSecretsToStore on the installed document, in one edit; the number moved.
    std::int64_t moveDeviceSecretsToStore();
    // Validation and migration pass parts (TovrinConfigurationValidation.cpp): the guides and
    // trigger passes return their repairs; a device without "codesetuuid" needs migration.
    std::int64_t validateGuidesDataInternal();
    std::int64_t validateTriggersDataInternal();
    bool roomsDataNeedsDeviceMigration();
    // Hook for a watcher of the settings directory: "Tovrin.plist" reloads the shared document,
    // "TovrinCodes.plist" the user codes; other names change nothing.
    void fileUpdated(std::string_view fileName);
    // The file exists, the document has "version", "sync" above 9 and a room with devices.
    bool isConfigured();
    // The user default "softagent" (false when absent).
    bool isSoftAgent() const;

    // Replaces the step that activates a deciphered import package; an empty function restores the
    // default (TovrinSync::activateConfigurationData).
    using ImportActivation = std::function<bool(const Bytes& package)>;
    static void setImportActivationForTesting(ImportActivation activation);

    // --- Saving ---
    // One writer writes the file (TovrinConfigurationSaver): a write takes the published document
    // as it stands, and every request made while a write runs is served by the next one. The three
    // saves of the document return once their write is durable (or failed, logged): false, with
    // the reason when asked, when it failed (the change stays in effect and is written by the
    // writer's retry once the disk allows); while writes fail they say so at once.
    // saveConfigLater returns at once and runs its block on the writer's queue once the write
    // holding every change published before the call is durable (announce changes there), and
    // whenFailed, once, when a write that should have held them failed.
    bool saveRoomsAndIncrement(bool increment, bool broadcast, std::string* problem = nullptr);
    bool saveConfig(std::string* problem = nullptr);
    void saveConfigSyncId(const Value& syncId);
    // The counter part of saveConfigSyncId, published without saving; false for nil or a non-number.
    bool applyConfigSyncId(const Value& syncId);
    void saveConfigLater(std::function<void()> whenDurable, std::function<void(const std::string& problem)> whenFailed = nullptr);
    void waitForSaves();             // every save asked for so far is written (or failed)
    // At the end of a run: what still waits for a write is written at once; false when a change
    // could not be written (the reason was logged as an error).
    bool finishSaves();
    std::uint64_t fileWrites() const;  // writes made by this instance

    static std::string configurationFilePath();

    // --- The levels of the shared document, as granules and hashes see them ---
    // The document without the state keys and "sync": with true a deep JSON-safe copy, with false
    // a shallow mutable copy.
    static Dictionary tovrinDataWithoutStateJSONEncoded(bool jsonEncoded);
    // The state keys the document has; nothing when it has none.
    static std::optional<Dictionary> tovrinStateDataJSONEncoded(bool jsonEncoded);
    // The property lists "TovrinChannels.plist" and "TovrinCodes.plist" of the settings directory;
    // nil when missing, a directory or unreadable. JSON-safe copies raise Exception for values JSON
    // cannot carry.
    static Value tovrinChannelsDataJSONEncoded(bool jsonEncoded);
    static Value tovrinCodesDataJSONEncoded(bool jsonEncoded);
    // The five top-level keys of the state level.
    static const std::vector<std::string>& stateKeys();

    // --- Lookups ---
    Value roomByUUID(std::string_view uuid, std::size_t* roomIndex = nullptr);
    Value roomByName(std::string_view name);
    Value roomForActivityUUID(std::string_view uuid);
    Value roomForDeviceUUID(std::string_view uuid);
    Value currentRoom();

    // indexInRoom is set to UINT64_MAX at entry; foundInRoom is written only for a match in a room.
    Value activityByUUID(std::string_view uuid, const Array* roomActivities, std::uint64_t* indexInRoom,
                         Value* foundInRoom);
    Value activityByUUID(std::string_view uuid) { return activityByUUID(uuid, nullptr, nullptr, nullptr); }
    MutableDictionary currentActivitiesByRoom();
    Value currentActivityForRoomUUID(std::string_view roomUUID);

    Value deviceByUUID(std::string_view uuid);
    Value deviceByPMSUUID(std::string_view uuid);  // a new record built from a media-server entry
    Value deviceByUUID(std::string_view uuid, const Array& roomDevices);
    Value deviceBySerialNumber(std::string_view serial);
    Value firstDeviceByCodeSetUUID(std::string_view codeSetUUID);
    Value firstPlexATVDevice();
    Value deviceBySonosSerial(std::string_view nativeSerial);
    Value deviceByPMPAddress(std::string_view address);
    Value deviceForSonosPandora(const Array* devices, bool requireAuth);
    bool isPlexATVDevice(std::string_view uuid);
    // Sonos players to group with (each physical player once, the given room's record preferred,
    // the given device left out); nil when none.
    Value allOtherSonosDevicesForDevice(const Value& device, const Value& inRoom, bool includeSub);
    Value deviceForXBMC(const Value& activity, const Value& room);
    Value deviceForVolume(const Value& activity, const Value& room);
    Value deviceForTransition(const Value& activity, const Value& room);

    // --- Activity guide lists (TovrinConfigurationActivityGuides.cpp) ---
    // The guides a handset may show for the activity (nil: the current room's activities, its
    // current one first): each activity's own entries, one media-player entry per player, the
    // DVR, recordings and service lists of each device address once, then the channel guides no
    // activity uses and the media servers of the state.
    std::vector<ActivityGuideEntry> allActivityGuides(const Value& activity);
    // Stops at the debug hook for an entry that does not hold together; writes nothing.
    void dumpAllActivityGuides(const std::vector<ActivityGuideEntry>& guides);

    // --- Activity suggestions (TovrinConfigurationActivitySuggestions.cpp) ---
    // Whether the media guide of the iTunes kind works with the device.
    bool isiTunesGuideSupportedForDevice(const Value& device);
    // A name and an image name for a new activity built around the device; either may be nullptr.
    void getActivityNameAndImageForDevice(const Value& device, std::string* name, std::string* image);
    // The position of the device within its own room's "devices"; else 0 when the given room is one
    // of the rooms and has devices; else nothing.
    std::optional<std::size_t> deviceIndexPath(std::string_view uuid, const Value& preferRoom, std::int64_t startSection);

    // --- Device inputs and device removal (TovrinConfigurationDeviceRemoval.cpp) ---
    // A device's "inputs" maps an input command of that device to the "uuid" of the device wired to
    // it. The first device (rooms and devices in order, entries in stored order) with an entry naming
    // the device gives its "uuid" and the entry's key; both outs are reset first and may be nullptr.
    void getParentInputForDevice(std::string_view deviceUUID, std::optional<std::string>* outActionDeviceUUID,
                                 std::optional<std::string>* outActionCommand);
    // The auto-input actions ({"deviceuuid", "command", "delay" 200, "autoinput" true}) up the
    // wiring from the device, nearest first; nil when it is wired to no input. A wiring loop ends
    // the chain at the first device already on it (logged).
    Value generateAutoInputCommandsForDevice(std::string_view deviceUUID);
    // Whether an auto-input action of the activity goes with the removed device: the input
    // commands from that device up its activity's chain do, and the whole chain when it is the
    // activity's transition device and its code set has no input commands.
    bool shouldRemoveAutoInputCommand(const Value& action, const Value& forDevice, const Value& andActivity);
    // Removes the device and every reference to it (actions, transition and volume roles, the
    // iTunes index, inputs of its room, triggers that watch it or run an activity that went with
    // it, trigger actions that name either) as one edit of the document as it stands under the
    // configuration lock ("rooms" and "triggers" granules), revokes its cloud token and clears
    // the Apple TV pairing only it used, then posts TovrinDeviceRemovedNotification. True when
    // anything referred to it. A preflight counts the same references and changes nothing.
    bool removeDevice(const Value& device, bool preflight);

    // --- Summary lists for the local API (TovrinConfigurationLists.cpp) ---
    // Flat, new summaries of every activity and device (room prefixes, numbered unnamed items,
    // toggles split into "+" on and "-" off entries) and of the thermostats' controllable items.
    MutableArray allActivities() { return allActivitiesWithRoomPrefix(true, true); }
    MutableArray allActivitiesWithRoomPrefix(bool roomPrefix, bool separateToggles);
    MutableArray allDevices() { return allDevicesWithRoomPrefix(true); }
    MutableArray allDevicesWithRoomPrefix(bool roomPrefix);
    MutableArray allThermostats();
    Value alwaysWatchDevices() { return Value(); }  // no device is watched permanently

    // --- Classification and validation inputs (TovrinConfigurationClassification.cpp) ---
    // Activity kind: 4 power off, 3 scene, 2 pop-up, toggle or without a device, 1 opens a device.
    static std::int64_t activityType(const Value& activity);
    // Media role: 1 display, 2 audio (also players of multi-room audio code sets), 0 other
    // playback source, 3 everything else.
    static std::int64_t deviceMediaType(const Value& device);
    static bool isHomeDevice(const Value& device);
    static bool isOnkyo200DBModel(const Value& device);  // receivers read in parameter format 11
    static std::string approximateButtonTitleFromIconName(const std::string& iconName);
    static MutableDictionary defaultRoomStub(bool named);  // a room with one power-off activity
    MutableArray codeSetsForValidation();
    MutableArray userCodeSetsForValidation();  // devices without a "codesetuuid"
    static std::optional<Bytes> configurationDataShouldIncludeImages(bool includeImages);
    static void clearTempConfiguration();

    // --- Info lookups for granule paths (TovrinConfigurationInfo.cpp) ---
    // An info dictionary holds the index, the "uuid" and the record of the item, under the keys of
    // its type ("roomIndex", "roomUUID", "room"; "activity..."; "device..."); activity and device
    // infos also hold their room's three. Pass notFoundIndex for "no index", an empty UUID for "no
    // UUID"; a given index wins over a given UUID.
    static constexpr std::int64_t notFoundIndex = INT64_MAX;
    static constexpr std::uint64_t configInfoTypeRoom = 1;
    static constexpr std::uint64_t configInfoTypeActivity = 2;
    static constexpr std::uint64_t configInfoTypeDevice = 3;
    static std::optional<Dictionary> getConfigInfoOfType(std::uint64_t type, const Value& items, std::int64_t itemIndex,
                                                         std::string_view itemUUID);
    static std::optional<Dictionary> getConfigInfoFromRoomIndex(std::int64_t roomIndex, std::string_view roomUUID);
    static std::optional<Dictionary> getConfigInfoFromActivityIndex(std::int64_t activityIndex, std::string_view activityUUID,
                                                                    std::int64_t roomIndex, std::string_view roomUUID);
    static std::optional<Dictionary> getConfigInfoFromDeviceIndex(std::int64_t deviceIndex, std::string_view deviceUUID,
                                                                  std::int64_t roomIndex, std::string_view roomUUID);
    static std::optional<std::string> getRoomUUIDByActivityUUID(std::string_view activityUUID);
    static std::optional<std::string> getRoomUUIDByDeviceUUID(std::string_view deviceUUID);
    // A property-list file, parsed immutable; nil when missing (silently), a directory, unreadable
    // or not a property list (logged at level 1, "sync").
    static Value propertyListForPathAndFile(const std::string& path);

    // --- State parts of the document (TovrinConfigurationStateParts.cpp) ---
    // Readers give nil or false when any step of the path is missing; writers go through the
    // granule layer (applied, persisted, announced).
    bool powerStateForDevice(const Value& device);
    bool activityToggleState(const Value& activity);
    Value deviceFeedbacksForDeviceUUID(std::string_view deviceUUID);
    // The "value" of the first element with that "fbt" (and that "param" when one is given).
    Value lastFeedbackForType(std::int64_t feedbackType, const std::optional<std::string>& param, std::string_view deviceUUID);
    Value atv4StateForPersistentUUID(std::string_view persistentUUID);
    bool atv4IsPairedForPersistentUUID(std::string_view persistentUUID);
    // A cloud service's tokens are device secrets (DeviceSecrets.h); the time of the last refresh
    // stays in the state.
    Value accessTokenForDevice(const Value& device);
    Value refreshTokenForDevice(const Value& device);
    Value lastTokenRefreshForDevice(const Value& device);
    void togglePowerStateForDevice(const Value& device);
    void toggleActivityStateForActivity(const Value& activity);
    void updateDeviceFeedbacks(const Value& feedbacks, std::string_view forDeviceUUID);
    // Merges one element by its "param"; false when the same element is stored already.
    bool updateDeviceFeedbackElement(const Dictionary& element, std::string_view forDeviceUUID);
    // Stores the array as top-level "triggers" through a granule and refreshes the trigger list.
    void updateTriggers(const Array& triggers);

    // --- Running activities (activities/TovrinConfigurationRunActivities.cpp) ---
    // An activity runs its action lists on the main thread and returns once every command is queued
    // on its device's command controller (post-delay, repeat, "exectime" after a global delay); the
    // controllers do the waiting. An ordinary activity with a transition device, or the "off"
    // activity, first becomes its room's current activity and stops the previous one.
    //   configuration.runActivityUUID("A-1", Value());            // as a handset's button would
    //   configuration.runHeadlessActivityUUID("A-1", Value());    // voice, web API, sync: any thread
    // The room's current activity is applied to the document before the lists run (power decisions
    // read it) but saved and announced only after the run's commands were queued, off the path to
    // the devices. Problems are logged ("def", level 3) and skipped; nothing is reported back.
    void runActivityUUID(std::string_view uuid, const Value& actionParams, bool topLevel);
    void runActivityUUID(std::string_view uuid, const Value& actionParams) { runActivityUUID(uuid, actionParams, true); }
    void runHeadlessActivityUUID(std::string_view uuid, const Value& actionParams);
    void startActivity(const Value& activity, const Value& actionParams, bool topLevel);
    // lastActivityIndex: the room's current activity before this start, -1 for none.
    void executeButtonActionsForActivity(const Value& activity, const Value& actionParams, bool stoppingActivity,
                                         std::int64_t lastActivityIndex);
    bool shouldExecutePowerToggleCommandForDevice(const Value& device, const Value& activity, bool stoppingActivity,
                                                  std::int64_t lastActivityIndex);
    // Estimated seconds until the last command of the list has gone out (each delay once, global
    // delays included, also a trailing one); 0 for an empty or missing list.
    static double totalDelayForActivityActions(const Value& actions);
    static bool activityUsesHomeKit(const Value& activity);
    void updateCurrentActivityStateForActivity(const Value& activity, const Value& room);
    // "##" becomes "0". Silent fetches (type 0) go only to http or https hosts on the home network
    // (address literals) or to a configured device's address; anything else is refused and logged.
    void accessURL(const std::string& url, std::int64_t urlOpensType, bool retry);
    // Device records in first-use order, nil when none.
    Value devicesReferencedByActivity(const Value& activity, const Array& activityPath, bool topLevelOnly);
    Value devicesReferencedByActivity(const Value& activity);
    Value topDevicesReferencedByActivity(const Value& activity);
    // The activities entered by the current top-level run; nil outside one. Main thread.
    Value executingActivities() const { return executingActivities_ ? Value(executingActivities_->copy()) : Value(); }
    // Returns once every current-activity change recorded so far is saved and announced.
    void waitForRecordedActivities();
    // A toggle-mode activity's new state: in the published document at once, saved and announced
    // after the run's commands are queued.
    void recordToggledActivityState(const Value& activity, bool state);

    // --- Home fields, remote access, settings lock, master mode and DACP identifiers
    //     (TovrinConfigurationHome.cpp, TovrinConfigurationSettingsLock.cpp) ---
    // Home fields: "homeName", "homeDescription" (an empty text removes the key) and
    // "homeLatitude"/"homeLongitude" (set and removed together; handed around as [lat, lon]).
    // With create true a missing value is filled first: the signed-in cloud account's name (else
    // "Home"), the detected location text, the detected coordinates.
    std::optional<std::string> homeName();
    std::optional<std::string> homeDescription();
    std::optional<Array> homeMapCoordinates();
    std::optional<std::string> homeName(bool create);
    std::optional<std::string> homeDescription(bool create);
    std::optional<Array> homeMapCoordinates(bool create);
    void setHomeName(const std::optional<std::string>& name);
    void setHomeDescription(const std::optional<std::string>& description);
    void setHomeMapCoordinates(const Value& coordinates);  // anything but two numbers removes both
    void updateHomeFieldsIfNecessary();

    // Remote access ("remoteAccess"): readers take the published snapshot and hand out copies;
    // writers go through granules (applied, saved, announced).
    bool remoteAccessEnabled();  // true unless "enabled" is stored false
    std::optional<std::string> remoteAccessCertificate();
    std::optional<Dictionary> remoteAccessAgent();
    std::optional<std::string> remoteAccessAgentIP();
    std::optional<std::string> remoteAccessAgentNameOrIP();
    std::optional<std::string> remoteAccessAgentExternalHostname();
    Value remoteAccessAgentExternalPort();  // a number, or nil
    Array allRemoteAccessPairedDevices();
    bool haveRemoteAccessPairedDeviceWithID(const std::optional<std::string>& deviceId);
    void setRemoteAccessEnabled(bool enabled);
    void updateRemoteAccessCertificate(const std::optional<std::string>& pemCertificate);
    // Nil removes the agent and, when one was stored, the remote-access keychain items.
    void setRemoteAccessAgent(const std::optional<Dictionary>& agent);
    void updateRemoteAccessAgentIP(const std::optional<std::string>& address);
    void setRemoteAccessAgentExternalHostname(const std::optional<std::string>& host, const Value& port);
    void addRemoteAccessPairedDevice(const Dictionary& device);  // {"deviceId", "deviceName"}
    void removeRemoteAccessPairedDeviceWithID(std::string_view deviceId);
    void removeAllRemoteAccessPairedDevices();
    void removeRemoteAccessPrefs();
    void removeRemoteAccessCredentials();  // the keychain items; the document stays

    // Settings lock: the user defaults "lockSettings" and "hardLock", and "lockPin", which holds
    // only a salted PBKDF2-HMAC-SHA256 digest of the PIN ("pbkdf2-sha256$<rounds>$<salt>$<digest>",
    // Base64), never the PIN. Each change sends an announce reply.
    bool lockConfigurationWithPIN(const std::optional<std::string>& pin);
    void unlockConfiguration();
    bool lockPinMatches(std::string_view pin);  // constant-time; false when no PIN is stored
    static constexpr int lockPinRounds = 100000;

    // Master mode: the user defaults "mastermode" and "softagent" (always equal). With
    // updateServices the running services follow (see TovrinConfigurationSettingsLock.cpp); the
    // hub role is entered only once its certificate exists, so a failed certificate leaves the
    // process in the client role with its sync listener running.
    void enableMasterMode(bool enable, bool updateServices);
    // Makes a new hub certificate in the background, stores its PEM text in "remoteAccess" and then
    // calls the block; on failure logs, stores nothing and calls failure (when given).
    void generateSSLCertificateWithCompletionBlock(std::function<void()> completion,
                                                   std::function<void()> failure = nullptr);
    void startNonAgentServicesAndAnnounce();
    void stopNonAgentServices();

    // DACP identity: made and stored once, on first read.
    std::string dacpPairID();
    std::string dacpDNSGUID();
    static std::string dacpDNSName() { return "Tovrin-Device-Driver"; }

    // --- Configuration reset (TovrinConfigurationReset.cpp) ---
    // Turns the document into an empty home: the adopted identifier, or a new one when none is
    // given; "version" 74, "sync" 0 (and its high-water mark), "remoteAccess" {"enabled": true}, no
    // rooms. In the hub agent nothing of the old document stays; elsewhere its other keys do, except
    // the state, triggers, remote access, home fields and identifiers of the old home. Clears the
    // code-set database caches (unless preserveCaches), the sync clients, the remote-access
    // credentials, the cloud home's settings ("sharedConfig", "perm", "uat"), the command log and
    // cached feedbacks, the settings "lastRoom", "hkuuids", "hkuuidc" and the user defaults "lcsid",
    // "lchs"; logs the cloud account out when asked (and always in the hub agent, which also drops
    // its certificate); tells the delegate; saves the new document over "Tovrin.plist" and only
    // then removes the old home's "images", channel favourites and user codes. The local web
    // service and the UDP sync listener are restarted when they were running. Main thread.
    //   keepFiles: the new home of a start that found no home to load (none yet, or a damaged
    //   "Tovrin.plist", already kept aside): files that are not damaged stay, so the code-set
    //   caches, images, channel favourites, user codes and the TLS identity are not removed.
    void resetConfigurationAdoptHome(const std::optional<std::string>& home, bool preserveCaches, bool logout,
                                     bool keepFiles = false);

    // --- Room hash, cloud credentials and pair state (TovrinConfigurationCloudCredentials.cpp) ---
    // SHA-256 of the rooms' structure (each room's "uuid", "name", "color", then its devices' and
    // activities' "uuid"s, in order); nothing when there is no such input.
    std::optional<Bytes> hashRooms();
    // The cloud account of the group setting "sl" ({"email": text, "password": enciphered data}).
    // The password is enciphered with this installation's credential key, a random key made on first
    // use and kept in the keychain (credentialKeyService), never in the settings. A password that is
    // missing, not data or cannot be deciphered reads as nothing.
    static constexpr const char* credentialKeyService = "com.tovrin.cloudCredentialsKey";
    std::optional<std::string> veltisControlEmail();
    std::optional<std::string> veltisControlPassword();
    bool haveVeltisControlCredentials();
    // Both non-empty: stores them; otherwise removes "sl". Posts
    // TovrinLoginCredentialsDidChangeNotification on the caller's thread when the e-mail or the
    // password changed (nothing and empty count as equal). Neither is ever logged.
    // False when nothing changed (the password could not be enciphered, or the credential key
    // could not be kept); `unsaved` says why then, or, with true, why the setting in effect is not
    // written yet (it is once the disk allows).
    bool setVeltisControlEmail(const std::optional<std::string>& email, const std::optional<std::string>& password,
                               std::string* unsaved = nullptr);
    // 1 hub or paired, 0 not paired, 2 paired through a shared home, 3 known to the hub without a
    // token, 4 another partial pairing; computed anew on each call.
    std::uint64_t veltisPairState();
    bool isVeltisPaired();

    // --- Group settings and process flags ---
    static UserDefaults& tovrinUserDefaults();
    static Value settingForKey(std::string_view key);
    static bool boolSettingForKey(std::string_view key);
    // Each writes the settings file at once: false, with the reason when asked, when it could not
    // (the change stays in effect and is written once the disk allows).
    static bool setGroupSetting(const Value& value, std::string_view key, std::string* problem = nullptr);  // nil removes the key
    static void setGroupSettingBool(bool value, std::string_view key);
    static bool removeSettingForKey(std::string_view key, std::string* problem = nullptr);

    static bool collectingDiagnostics();
    static void setCollectDiagnostics(bool collect);
    static bool isDebugBuild() { return false; }
    static bool tovrinSyncActive();
    static void setTovrinSync(bool active);

    // The identifier of the system's local time zone ("Europe/Berlin"); the hub always uses it.
    static std::string timeZone();
    // Logs the request and changes nothing.
    static void setTimeZone(std::string_view name);

    // Forgets both cached process flags, so that the next read goes to the store again. For tests.
    static void resetCachedFlagsForTesting();

private:
    struct State;
    // restartCounter: the high-water mark becomes the document's own "sync" (a reset).
    void installDocument(std::optional<Dictionary> frozen, bool restartCounter = false);
    void updateTovrinData(const Value& data, bool restartCounter);
    int editDepth_ = 0;  // open Edit scopes, under the configuration lock

    void saveRoomsInternal(bool increment);
    bool writeDocument(Dictionary document, std::string* problem);
    bool importConfigurationFile();
    Value deviceInRoomThenHome(const Value& activity, std::string_view key, const Value& room);

    // Running activities: main thread only.
    std::optional<MutableArray> executingActivities_;
    void sendActionCommand(const Value& action, const Value& device, const Value& activity, const Value& actionParams,
                           bool stopping, std::int64_t lastActivityIndex, double* schedule, std::optional<double>* execTime);
    void runActivityAction(const Value& action, const Value& actionParams);

    std::unique_ptr<State> state_;
    std::unique_ptr<TovrinConfigurationSaver> saver_;  // after state_: stops before it goes
};
