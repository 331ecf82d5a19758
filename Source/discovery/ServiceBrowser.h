#pragma once
// ServiceBrowser: the discovery browser, the one object of the hub that finds devices on the home
// network and keeps what it found. TovrinApplication::serviceBrowser() makes it once.
//
// What it does
//   startSSDPResponder()   answers SSDP searches with the hub's description LOCATION
//   startSSDPListener()    searches every 5 s (all devices, Roku, Belkin, two Plex probes) and
//                          turns replies and announcements into service records; opened by the
//                          port mapper (its searches for the router) and by the activity
//                          controllers of a few devices, it then runs until shut-down
//   startSSDPSearchForDevice(target, interval, repeats, found, completion)
//                          a targeted search; found() gets each answering device's description,
//                          completion() comes once the repeats are used up and every
//                          description the search asked for has come or failed
//   stopSSDPSearchForDevice(target)
//                          ends one targeted search early, without its completion
//   services()             the discovered devices, sorted by their user-visible names
//   reconcileRecognizedService(record)
//                          merges a recognised device into the list and moves configured devices
//                          with the same persistent key to its address, port and renderer URLs
//
// Trust: a LAN datagram is a claim. Its LOCATION is fetched only from its sender (the fetch queue
// checks that); a datagram that claims a configured device's key at another address does not move
// the device: the device's description is fetched there, and only a description that answers with
// the same key moves it. A good-bye or an expired announcement removes the record of the device
// that sent it. One sender holds at most maximumServicesPerAddress records, and the list at most
// maximumServices, so a flood of invented devices cannot grow the hub without bound.
//
// Threads: the browser belongs to one run loop (the main run loop in the hub): its sockets, timers,
// fetch queue and lists live there, every operation is called there, and the callbacks of targeted
// searches run there, 0.1 s after their cause. servicesSnapshot() is the
// one reader for other threads: an immutable copy published after each change.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "discovery/DescriptionFetchQueue.h"
#include "platform/Date.h"
#include "platform/Value.h"

class CloudServiceEntries;
class DNSSD;
class DNSSDNetService;
enum class BeaconKind;
class RunLoop;
class SSDPSocket;
class Timer;
class URLConnection;

class ServiceBrowser final : public DescriptionFetchQueueDelegate {
public:
    static constexpr std::uint16_t ssdpPort = 1900;
    static constexpr std::int64_t advertisedPort = 47147;
    static constexpr double burstInterval = 5.0;
    static constexpr double callbackDelay = 0.1;
    static constexpr double urlResetInterval = 4020.0;
    static constexpr std::size_t maximumServices = 1024;
    static constexpr std::size_t maximumServicesPerAddress = 16;
    static constexpr std::size_t maximumAnnouncements = 4096;
    static constexpr std::size_t maximumLocationsPerSearch = 64;

    static constexpr const char* addressChangedNotification = "ServiceBrowserAddressChangedNotification";
    static constexpr const char* deviceResyncedNotification = "ServiceBrowserDeviceResyncedNotification";
    static constexpr const char* upnpChangedNotification = "ServiceBrowserUPnPChangedNotification";
    static constexpr const char* plexMediaServerNotification = "ServiceBrowserDidDiscoverPlexMediaServerNotification";

    using FoundDeviceBlock = std::function<void(const std::string& target, const Dictionary& reply, const Bytes& description)>;
    using CompletionBlock = std::function<void(const std::string& target)>;

    explicit ServiceBrowser(RunLoop* runLoop = nullptr);  // nullptr: the main run loop
    ~ServiceBrowser() override;
    ServiceBrowser(const ServiceBrowser&) = delete;
    ServiceBrowser& operator=(const ServiceBrowser&) = delete;

    // --- Responder ---
    bool startSSDPResponder();  // false when already open
    bool stopSSDPResponder();   // always true
    bool ssdpResponderRunning() const { return responder_ != nullptr; }
    void sendSSDPResponse(const std::string& address, std::int64_t destPort, std::int64_t advertisePort);

    // --- Search ---
    bool startSSDPListener();  // false when already open
    bool stopSSDPListener();   // false when it was not open
    void ssdpSearchBroadcast();
    void ssdpGDMSearchBroadcast();
    bool startSSDPSearchForDevice(const std::string& target, double interval, unsigned reattempts, FoundDeviceBlock foundDevice,
                                  CompletionBlock completion);
    // False when no search for the target runs.
    bool stopSSDPSearchForDevice(const std::string& target);
    std::uint16_t ssdpListenerPort() const;

    // --- What arrives ---
    // One datagram from a sender, as the SSDP sockets deliver it: an answered search, a record, a
    // description fetch, a removal, or nothing.
    void sbMessage(const Bytes& bytes, const std::string& address, std::uint16_t port);

    // --- The list ---
    const MutableArray& services() const { return services_; }
    Array servicesSnapshot() const;
    void addService(const MutableDictionary& service);
    void removeServiceAtIndex(std::size_t index);
    void sortServices();
    void delegateReloadServices();

    // --- Reconciliation ---
    void resyncService(const Dictionary& service, const std::optional<std::string>& persistent, bool vouchedByDescription);
    Array changedDevices() const { return changedDevices_.copy(); }

    // --- Records of other kinds (DNS-SD resolution, other hubs) ---
    // Configured Apple TVs at the record's address still on the old code set move to the
    // media-remote plug-in, with the record's key, port and service name.
    void migrateDevicesMatchingService(const Dictionary& service);
    // Stands for a configured device not seen yet: the one placeholder record (any earlier one
    // goes), or nothing for a device without a type, an address or a connection type.
    std::optional<Dictionary> createPlaceholder(const Dictionary& device);
    void resetPlaceholder();
    // Another hub's announce dictionary: "announce"/"announcereply" add or update its record,
    // "bye" removes it.
    void agentUpdate(const Dictionary& announce);
    // Asks a DACP library (type 11) whether it knows the hub's pairing, and marks the record's
    // "pairingStatus" "paired" or "unpaired". One check per address at a time.
    void verifyRecognizedService(const Dictionary& service);
    void resetServiceVerifiers();
    bool verifyingAddress(const std::string& address) const { return serviceVerifiers_.contains(address); }

    // --- Fetches ---
    // Forgets the fetched description URLs once more than urlResetInterval has passed since the last time.
    void checkURLReset(Date now = Date::now());
    // May be called from any thread (the configuration revokes a removed device's token).
    void deleteAccessToken(std::string_view url);
    // A Ring account's token for the device (its cloud refused the old one). Any thread.
    void getRingAccessToken(const Dictionary& device);
    // A device's manifest changed (its parser says so, or a fetch brought it): with `update` the
    // configured devices at `address` take it; the listed records at `address` always do. Any thread.
    void updateManifests(const std::string& address, const Value& manifest, const std::string& manifestKey, bool update,
                         const std::optional<std::string>& error);
    // Makes the application's browser the one the device parsers tell of new manifests (start-up).
    static void installParserNotices();
    // Makes the application's browser the one the activity controllers ask for tokens (start-up).
    static void installTokenRequests();
    DescriptionFetchQueue& fetchQueue();

    // --- DescriptionFetchQueueDelegate: answers of the fetch queue ---
    MutableArray knownServices() override { return services_; }
    // A device's own description was accepted: it may move the configured device it names.
    void reconcileRecognizedService(const MutableDictionary& service) override;
    void targetedSearchAnswered(const std::string& location, const Bytes& body) override;
    void targetedSearchFetchEnded(const std::string& url) override;
    // A fetched answer changed a known record: other threads see it from now on.
    void updateService(const MutableDictionary&) override { publish(); }

    // --- Listeners: vendor beacons and DNS-SD (ServiceBrowserBeacons.cpp, ServiceBrowserBonjour.cpp) ---
    // The hub starts none of them; every one stops when the browser goes (stopListeners(true)).
    // startListeners(force): the always-on pair (DDDP beacons, media-remote browser), then, in the
    // hub agent or when forced, the SSDP search, Lutron, Oppo, the DNS-SD browsers, the host lookup
    // and WS-Discovery. stopListeners(force): a hub agent keeps its listeners unless forced.
    void startListeners(bool force);
    bool stopListeners(bool force);
    void startAlwaysOnListeners();
    void stopAlwaysOnListeners();
    void startLutronListener();
    bool stopLutronListener();          // false when it was not running
    bool startWSDListener();            // false when it was already running
    bool stopWSDListener();
    void wsdSearchBroadcast();
    void startDDDPListener();
    void stopDDDPListener();
    void startOppoListener();
    bool stopOppoListener();
    void oppoSearchBroadcast();         // from the SSDP search socket, when it is open
    bool beaconListenerRunning(BeaconKind kind) const;
    void beaconMessage(BeaconKind kind, const Bytes& bytes, const std::string& address, std::uint16_t port);
    Array checkedManifest() const;      // Lutron addresses whose database was requested
    void startBonjourListeners();
    bool stopBonjourListeners();        // false when they were not running
    bool bonjourListenersRunning() const;
    void startMediaRemoteListener();
    void stopMediaRemoteListener();
    void startBonjourLookup();          // once in the life of the browser
    void foundKaleidescape();
    void foundCasatunes();
    static std::optional<Dictionary> serviceAttributesFromService(const Dictionary& service);
    // The DNS-SD implementation: Avahi unless set before the first browse.
    void setDNSSD(std::shared_ptr<DNSSD> dnssd);
    void netServiceBrowserDidFindService(const std::string& searchedType, const std::shared_ptr<DNSSDNetService>& service);
    void netServiceBrowserDidRemoveService(const std::shared_ptr<DNSSDNetService>& service);
    void netServiceDidResolveAddress(DNSSDNetService& service);
    struct Listeners;  // the beacon sockets, DNS-SD browsers and found services (ServiceBrowserListeners.h)

private:
    struct SearchQuery {
        FoundDeviceBlock foundDevice;
        CompletionBlock completion;
        std::shared_ptr<Timer> timer;
        unsigned maxReattempts = 0;
        std::optional<unsigned> currentReattempts;
        std::map<std::string, Dictionary> locations;  // description URL -> the reply's record
        bool repeatsDone = false;                     // completes once its descriptions are in
    };
    bool recogniseSSDP(MutableDictionary& record, const std::string& target);
    void noteAnnouncement(const std::string& address, const Dictionary& record);
    void expireAnnouncements();
    void removeServicesAnnouncedBy(const std::string& address, const std::string& identity, const char* why);
    void feedTargetedSearches(const MutableDictionary& record, const std::string& target);
    void ssdpDeviceSearchBroadcast(const std::string& target);
    void finishSearch(const std::string& target);
    void completeSettledSearches();
    // Runs `block` callbackDelay from now, after every block handed over before it.
    void callLater(std::function<void()> block);
    void updateExpiryTimer();

    struct ListMatch;
    void reconcile(const MutableDictionary& service, bool vouchedByDescription);
    ListMatch matchInList(const Dictionary& service, const std::optional<std::string>& key) const;
    void verifyClaimedMove(const Dictionary& service, const Dictionary& device);
    void publish();
    void publishReplacement(std::size_t index);
    void sendPairingCheck(const std::string& address, const std::string& requestText, bool secondStep);
    void finishPairingCheck(URLConnection& connection, bool paired);

    RunLoop& loop_;
    MutableArray services_ = MutableArray::make();
    MutableArray changedDevices_ = MutableArray::make();
    std::unique_ptr<SSDPSocket> responder_;
    std::unique_ptr<SSDPSocket> search_;
    std::shared_ptr<Timer> ssdpTimer_;
    std::shared_ptr<Timer> expiryTimer_;
    std::map<std::string, SearchQuery> ssdpQueries_;
    std::map<std::string, int> pendingSearchFetches_;  // description URL -> its targeted-search requests in the queue
    // Shared with the timers that run them: a block may outlive the browser, as its callers' do.
    std::shared_ptr<std::deque<std::function<void()>>> laterBlocks_ = std::make_shared<std::deque<std::function<void()>>>();
    std::map<std::pair<std::string, std::string>, Date> announcements_;  // (sender, device identity) -> expiry
    std::shared_ptr<DescriptionFetchQueue> fetchQueue_;
    std::unique_ptr<CloudServiceEntries> cloudServices_;
    std::map<std::string, std::shared_ptr<URLConnection>> serviceVerifiers_;  // address -> pairing check in flight
    Date lastURLReset_ = Date::now();

    std::unique_ptr<Listeners> listeners_;
    Listeners& listeners();

    mutable std::mutex snapshotMutex_;
    Array snapshot_ = Array::make();
};
