#pragma once
// TovrinApplication: the application-wide state object of the process, reached through shared().
// It tells the rest of the hub what this process is (roles, application class), who and where it
// is (identity, user agents, directories) and which long-lived services it owns.
//
// Roles and flags (plain values, readable from any thread)
//   appClass()      the kind of application running the core: 2 the hub agent (the default),
//                   4 a widget extension, 1 an application hosting a widget
//   genDB()         the process generates the code-set database instead of using it (false)
//   isTovrinAgent() the hub-agent flag: this process runs as the hub (false until the shell sets it)
//   tovrinAgentSandbox()  the agent runs sandboxed (never set by the hub)
//   codesetSupport()      false only for a sandboxed hub agent
//   tovrinWebBackend()    the hub role: hub agent, not sandboxed, user default "mastermode" true;
//   tovrinWebFrontend()   its negation. Both are computed on every call.
//
// Identity, user agent and web roles (TovrinApplicationIdentity.cpp), as the HTTP client and the
// request queues use them:
//   applicationName() "Tovrin Agent", applicationVersion(), applicationBuild(), applicationBundleID()
//   platformName(), platformVersion() (os-release NAME and VERSION_ID), platformBuild() (the
//   kernel release), platformModel() (the DMI product name, else the machine), platformArchitecture()
//   (uname machine), platformLocale() (from LC_ALL, LC_MESSAGES or LANG; "en_US_POSIX" for C/POSIX)
//   deviceName() (the host name), localSenderID() and identifierForVendor() (the primary MAC
//   address, 12 upper-case hex digits), launchTime() (taken when the program starts)
//   userAgentFull()   "TovrinAgent/0.1 (Build 1; model; name; arch; version; build; locale; release) Tovrin/0.1"
//   userAgentSyncEventStream() the same with the application class after "release"
//   userAgentDashed(true) "Tovrin-model-0.1" (false: "/" instead of "-"), userAgentSimple() "Tovrin/0.1"
//   An identity value found empty calls DebugBreak::debugBreak() and is returned all the same.
//
// Directories
//   settingsDirectory()     the library directory joined with "Tovrin Agent" ("TovrinSync" when
//                           sandboxed): created and fixed on the first call, kept for the run
//   applicationCachesDirectory()          Directories::cachesDirectory(), on every call
//   applicationDatabaseCachesDirectory()  "DB" in the per-user caches directory
//   applicationLibraryDirectory(), applicationGroupDirectory()  the folder holding the settings
//
// Start-up (the shell calls each once, in this order)
//   prepareApplicationWithQualifier(nothing)   initialises TLS, restores a soft-agent hub flag
//   launchedApplicationWithQualifier(nothing)  logs the identity, ignores SIGPIPE, writes the user
//                                              default "mastermode" (the hub flag) when absent
//
// Services, created on first use and kept for the process: tovrinSync(), syncClients(),
// triggerController(), backingStore() (nullptr when its directory cannot be made),
// codeSetMonitor() (nullptr without code-set support), cloudConnectionManager(),
// serviceAdvertiser(), serviceBrowser(). Each service of a folder above config is made by that
// folder, which defines its accessor (sync/, activities/, codesets/, remoteaccess/, discovery/), as
// it defines the code-set operations (codesets/TovrinApplicationCodeSets.cpp) and the controller
// registry (devices/TovrinApplicationControllers.cpp): a program has them when it links that folder.
//
// The host: setDelegate() (held without ownership) and setResources(). The forwarding operations
// (showAlertMessage, updatedRooms, ...) call the delegate when one is set; the two questions answer
// false without one. The object listens, from its creation, to "TovrinConfigDidChangeNotification"
// (an activity-state or image granule makes it send updatedRooms() once) and to
// "SupportFileManagerFileDownloadedNotification" ("gcm" drops the cached blaster list;
// "flashforward55X" is copied into the user default "flashf").
//
// Threads: every operation may be called from any thread. No lock is held while a delegate runs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/TovrinApplicationDelegate.h"
#include "platform/Date.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

class BackingStore;
class BackingStoreDelegate;
class TovrinSync;
class TriggerController;
class TovrinCodeSet;
class TovrinCodeSetMonitor;
class TovrinCodeSetMonitorDelegate;
class TovrinCloudPersistentConnectionManager;
class ServiceAdvertiser;
class ServiceBrowser;
class CommandController;
class CommandControllerPlugin;

// Posted (object: the file name) when a support file has been downloaded into the caches directory.
inline constexpr const char* SupportFileManagerFileDownloadedNotification = "SupportFileManagerFileDownloadedNotification";

class TovrinApplication {
public:
    static TovrinApplication& shared();

    std::int64_t appClass() const { return appClass_.load(std::memory_order_relaxed); }
    void setAppClass(std::int64_t appClass) { appClass_.store(appClass, std::memory_order_relaxed); }

    bool genDB() const { return genDB_.load(std::memory_order_relaxed); }
    void setGenDB(bool genDB) { genDB_.store(genDB, std::memory_order_relaxed); }

    bool isTovrinAgent() const { return tovrinAgent_.load(std::memory_order_relaxed); }
    void setTovrinAgent(bool tovrinAgent) { tovrinAgent_.store(tovrinAgent, std::memory_order_relaxed); }

    // --- Identity, user agent and web roles (TovrinApplicationIdentity.cpp) ---
    static constexpr const char* bundleName = "Tovrin Agent";
    static constexpr const char* bundleShortVersion = "0.1";
    static constexpr const char* bundleVersion = "1";

    std::string applicationName() const;
    std::string applicationNameCleanType(std::int64_t type) const;  // 1: without blanks
    std::string applicationVersion() const;
    std::string applicationBuild() const;
    std::int64_t applicationBuildNumber() const;
    std::string applicationBundleID() const;
    std::string deviceName() const;
    // 1: straight double quotes removed, "’" made "'"; 2: "/" and blanks removed, then
    // percent-escaped; 3: the device name, or the platform model when there is none; other: unchanged.
    std::string deviceNameCleanType(std::int64_t type) const;
    std::string platformName() const;
    std::string platformVersion() const;
    std::string platformBuild() const;
    std::string platformModel() const;
    std::string platformArchitecture() const;
    std::string platformLocale() const;
    std::string localSenderID() const;
    std::string identifierForVendor() const;
    Date launchTime() const;
    std::string userAgentFull() const;
    std::string userAgentSyncEventStream() const;
    std::string userAgentDashed(bool dashed) const;
    std::string userAgentSimple() const;
    std::string userAgent() const;

    bool tovrinAgentSandbox() const { return tovrinAgentSandbox_.load(std::memory_order_relaxed); }
    void setTovrinAgentSandbox(bool sandbox) { tovrinAgentSandbox_.store(sandbox, std::memory_order_relaxed); }
    bool tovrinWebBackend() const;
    bool tovrinWebFrontend() const { return !tovrinWebBackend(); }
    bool codesetSupport() const { return !(isTovrinAgent() && tovrinAgentSandbox()); }
    bool isHighLatency() const { return false; }

    // --- Directories ---
    std::string settingsDirectory();
    std::string applicationCachesDirectory() const;
    std::string applicationDatabaseCachesDirectory() const;
    std::string applicationLibraryDirectory() const;
    std::string applicationGroupDirectory() const { return applicationLibraryDirectory(); }

    // --- Start-up steps ---
    void prepareApplicationWithQualifier(const std::optional<std::string>& qualifier);
    void launchedApplicationWithQualifier(const std::optional<std::string>& qualifier);
    // One log line about the primary network interface.
    void dumpNetworkInterface() const;

    // --- The host ---
    TovrinApplicationDelegate* delegate() const { return delegate_.load(); }
    void setDelegate(TovrinApplicationDelegate* delegate) { delegate_.store(delegate); }
    std::shared_ptr<TovrinCoreResources> resources() const;
    void setResources(std::shared_ptr<TovrinCoreResources> resources);

    void requestLocation();
    bool isPairing();
    void pairWithPairingContext(const Value& context);
    void pairWithiTunes(const Value& context);
    void refreshAuthentication(const Dictionary& request, bool sentFromHubRelay);
    void pairingCompletedForPairingContext(const Value& context);
    void updatedRooms();
    bool isShowingAlert();
    void sendAppStateToWatch();
    void showAlertMessage(const std::string& message, const std::string& title);
    void showActionSheetButtons(const Array& buttons, const std::string& message, const std::string& title);

    // What the host's location service found; the hub sets none of it.
    std::optional<std::string> detectedLocationString() const;
    void setDetectedLocationString(std::optional<std::string> location);
    double detectedLocationLatitude() const { return detectedLatitude_.load(); }
    void setDetectedLocationLatitude(double latitude) { detectedLatitude_.store(latitude); }
    double detectedLocationLongitude() const { return detectedLongitude_.load(); }
    void setDetectedLocationLongitude(double longitude) { detectedLongitude_.store(longitude); }
    std::optional<std::string> detectedCountryCode() const;
    void setDetectedCountryCode(std::optional<std::string> code);
    std::optional<std::string> detectedPostalCode() const;
    void setDetectedPostalCode(std::optional<std::string> code);

    // --- Services ---
    TovrinSync& tovrinSync();
    // Sync-client entries ({"agent", "rbuild"}); callers that change it hold arrayLock() of it.
    MutableArray syncClients();
    TriggerController& triggerController();
    // The trigger controller when it has been made; nullptr before.
    std::shared_ptr<TriggerController> existingTriggerController();
    BackingStore* backingStore();
    TovrinCodeSetMonitor* codeSetMonitor();
    // Stored only with code-set support; a monitor that exists already keeps the delegate it got.
    void setTovrinCodeSetMonitorDelegate(TovrinCodeSetMonitorDelegate* delegate);
    TovrinCloudPersistentConnectionManager& cloudConnectionManager();
    ServiceAdvertiser& serviceAdvertiser();
    ServiceBrowser& serviceBrowser();

    // The blaster list, loaded lazily by its reader; nothing when not loaded (or dropped).
    std::optional<Array> gcmLines() const;
    void setGcmLines(std::optional<Array> lines);

    // --- Code sets, user codes and blasters (codesets/TovrinApplicationCodeSets.cpp) ---
    // Without code-set support every code-set operation yields nothing and changes nothing.
    std::shared_ptr<TovrinCodeSet> codeSetLookup(const Dictionary& device);
    std::shared_ptr<TovrinCodeSet> simpleCodeSetLookup(const Dictionary& device);
    std::optional<Date> codeSetsLastUpdate();
    // Tells the monitor, then (hub agent) looks up the code set of every device of every room.
    void forceCodeSetUpdate();
    void forceFullCodeSetUpdate();

    // User codes: "TovrinCodes.plist" in the settings directory, an array of user code supplements.
    // reloadUserCodes() reads the file into userCodes() and hands it to the monitor; true on success
    // or when there is no file. The configuration's file watcher calls it when the file changes.
    bool reloadUserCodes();
    // Writes the array (binary property list, atomically), or removes the file for nil or an empty
    // array, then reloads. Any other value is refused (false, file untouched); a file that cannot
    // be written or removed is false too, with the reason in `problem` when given.
    bool syncUserCodes(const Value& userCodes, std::string* problem = nullptr);
    // syncUserCodes and, when it succeeded, a level-5 configuration granule recording the change.
    bool saveUserCodes(const Value& userCodes);
    bool haveUserCodes();
    void releaseUserCodes();
    std::optional<Array> userCodes() const;  // nothing before the first reload

    // What the backing store asks its delegate: the blob file (one fixed name, in
    // TovrinApplicationCodeSets.cpp) and its two keys, which are keychain settings (CodeSetKeys.h).
    std::optional<std::string> aDataForBackingStore(BackingStore& store);
    std::optional<std::string> bDataForBackingStore(BackingStore& store);
    std::optional<std::string> blobFilenameForBackingStore(BackingStore& store);

    // Blasters: the list of hardware-address ranges ("gcm" in the caches directory, else the
    // resource file), loaded on first use and kept until a new "gcm" is downloaded. A device's
    // address is its record's "persistent" (12 hex digits); a line marked "# VX" is a Veltis blaster.
    std::optional<Array> loadGcmLines();
    bool isBlasterDevice(const Dictionary& device, bool* veltis = nullptr);
    bool isVeltisBlasterDevice(const Dictionary& device);
    bool isTovrinBlasterDevice(const Dictionary& device);
    bool hasLegacyiTach();

    // --- Command controllers (devices/TovrinApplicationControllers.cpp) ---
    // The registry: one controller per device connection (address, port, method, zone; on port
    // 4999 also the module), in creation order. Nothing for nil, for "hk" devices, and when none
    // matches and creation is not asked for. A new controller belongs to the caller's run loop.
    std::shared_ptr<CommandController> controllerForDevice(const Value& device, bool createIfNeeded);
    std::shared_ptr<CommandController> controllerForDevice(const Value& device);
    std::shared_ptr<CommandController> controllerForDeviceUUID(const std::optional<std::string>& uuid);
    // Closing detaches the controllers and drops them from the registry.
    void closeControllerForDevice(const Value& device);
    void closeControllerForDeviceUUID(const std::optional<std::string>& uuid);
    void closeAllControllersForDevice(const Value& device);
    void closeController(const std::shared_ptr<CommandController>& controller);
    void closeAllControllers();
    bool controllersBusy();
    std::vector<std::shared_ptr<CommandController>> controllers();
    // The plug-ins of Apple TV and cast devices, from the makers the appletv and integrations
    // folders install at start-up (before controllers are made; an empty maker removes one).
    // Without a maker the registry makes a plain controller.
    std::shared_ptr<CommandControllerPlugin> pluginForATV4Device(const Dictionary& device);
    std::shared_ptr<CommandControllerPlugin> pluginForChromecastDevice(const Dictionary& device);
    using PluginMaker = std::function<std::shared_ptr<CommandControllerPlugin>(const Dictionary& device)>;
    static void installATV4PluginMaker(PluginMaker maker);
    static void installChromecastPluginMaker(PluginMaker maker);

    TovrinApplication(const TovrinApplication&) = delete;
    TovrinApplication& operator=(const TovrinApplication&) = delete;

private:
    TovrinApplication();
    ~TovrinApplication();

    void tovrinConfigDidChangeNotification(const Notification& notification);
    void supportFileManagerDownloadHandler(const Notification& notification);

    std::atomic<std::int64_t> appClass_{2};
    std::atomic<bool> genDB_{false};
    std::atomic<bool> tovrinAgent_{false};
    std::atomic<bool> tovrinAgentSandbox_{false};
    std::atomic<TovrinApplicationDelegate*> delegate_{nullptr};
    std::atomic<double> detectedLatitude_{0};
    std::atomic<double> detectedLongitude_{0};

    // Guards the lazily created services, the settings path and the small text properties.
    mutable std::recursive_mutex lock_;
    std::optional<std::string> settingsDirectory_;
    std::shared_ptr<TovrinCoreResources> resources_;
    std::optional<std::string> detectedLocationString_;
    std::optional<std::string> detectedCountryCode_;
    std::optional<std::string> detectedPostalCode_;
    std::optional<Array> gcmLines_;
    std::optional<Array> userCodes_;
    // The services of the folders above, made by their own folders (shared, so that this file
    // needs none of their types).
    std::shared_ptr<TovrinSync> tovrinSync_;
    std::optional<MutableArray> syncClients_;
    std::shared_ptr<TriggerController> triggerController_;
    std::shared_ptr<BackingStoreDelegate> backingStoreKeys_;
    std::shared_ptr<BackingStore> backingStore_;
    std::shared_ptr<TovrinCodeSetMonitor> codeSetMonitor_;
    // Set once the monitor is made (it is kept for the process): a press reads it without lock_.
    std::atomic<TovrinCodeSetMonitor*> publishedCodeSetMonitor_{nullptr};
    TovrinCodeSetMonitorDelegate* codeSetMonitorDelegate_ = nullptr;
    std::shared_ptr<TovrinCloudPersistentConnectionManager> cloudConnectionManager_;
    std::unique_ptr<ServiceAdvertiser> serviceAdvertiser_;
    std::shared_ptr<ServiceBrowser> serviceBrowser_;

    ObserverToken configChangeObserver_;
    ObserverToken supportFileObserver_;
};
