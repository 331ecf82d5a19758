#pragma once
// TovrinSync: the hub's presence on the home network, and the configuration package.
//
// One object per process: TovrinApplication::shared().tovrinSync() (tests may make their own).
//
// The UDP sync protocol (TovrinSyncUDP.cpp)
//   Every node of a home multicasts presence datagrams to 239.255.255.250:47147 and unicasts the
//   rest to a node's address on that port. A datagram is one binary property list holding a
//   dictionary with "command" and "version" (always 5); nothing longer than 8192 bytes is sent,
//   and a longer one received is dropped.
//     sync.startRSListener();        // on the thread whose run loop carries the socket
//     sync.sendAnnounce(false);      // "announce", three copies
//     sync.sendGoodbye();            // "bye", three copies, only with a home
//     sync.stopRSListener();
//   Multicast loop is off: a node never hears its own multicasts, nor does anything else listening
//   on the same host. The listener, the senders and the receive path run on the run loop of the
//   thread that started the listener; start, stop and send from that thread only.
//
// Visible devices (TovrinSyncVisibleDevices.cpp)
//   The nodes heard on the sync port, one record per "sender" (the fields of its last presence
//   message without "command", plus "online" and "address"), this node's own record first. Read
//   and changed under its own lock, so allVisibleAgents() may be called from any thread. The list
//   is bounded (maxVisibleDevices) and records not heard for visibleDeviceLifetimeSeconds are
//   pruned. Each change posts "RSVisibleDevicesDidChangeNotification" ({"id": sender} or
//   {"reset": true}) after the lock is released.
//
// Receiving (TovrinSyncReceiving.cpp)
//   rsReceiveDatagramFromNetwork() takes datagrams of the home network only, as the web service
//   takes requests without a login: anything else is dropped before anything reads it, without a
//   log line (an answer would multicast the home's details into the home for whoever sent it, and
//   a flood would fill the log). The filter trusts the source address: the kernel's reverse-path
//   filter is what stops a home address spoofed from outside. A datagram longer than 8192 bytes is
//   dropped next. rsReceiveDatagram() then gates one datagram: not a property-list dictionary,
//   sent by this node, a pairing in progress, another version, an incomplete pairing, a superseded
//   command: dropped with a log line. The lines of dropped datagrams share one budget
//   (droppedDatagramLines in each droppedDatagramLineSeconds; the next line after a pause says how
//   many were held back). What passes goes to rsReceiveMessage(), which answers
//   announces, compares change counters, adopts a home while anyHome() is set (never the wildcard
//   "*") and tells the delegate. Agent commands ("command") are never taken from a datagram: they
//   control the host, and a datagram is unauthenticated; only a message looped back by this node
//   (no sender address) is applied.
//
// The configuration package (TovrinSyncConfigurationPackage.cpp)
//   A gzip-compressed binary property list of {"config", "channels", "codes", "images"}.
//   activateConfigurationData() fails (false, nothing changed) for data that does not decode; image
//   names must be plain file names; the images folder is replaced only once the new images are all
//   written.
//
// Local updates and web-service events
//   sync.sendActivityUpdate("A-1", Value(true), "R-1");   // {"version": 5, "command": "activity", ...}
//   sync.sendPowerUpdate("D-1", false);                    // {"version": 5, "command": "power", ...}
//   sync.sendWebServiceEvent(params, TovrinSyncService::eventPong);
// A local update goes to the delegate's tovrinSyncSendLocalUpdate. A web-service event goes to the
// handler that startWebService installs (setWebServiceEventHandler), which pushes it to the running
// web service's event streams; stopWebService removes it. While none is installed there is no event
// stream to push to, and the event is dropped with a level-5 line. The handler runs on the sender's
// thread, so it must be safe to call from several threads.
// Inside a CoalescedEvents scope (the reports of one read of a device) the events merge by kind: the
// latest of each goes out once, however many activity controllers send it, when the scope closes.
//
// The local web service (TovrinSyncWebService.cpp)
//   sync.startWebService();   // plain on 47147; in the hub role also TLS on 47148
//   sync.stopWebService();
//   The sync object owns the web service while it runs. It serves GET "/upnp/Tovrin.xml" (the
//   device description SSDP replies point to) and handles the events handsets send over their
//   event streams, on the main queue (receivedEventFromWebService). Connects and disconnects keep
//   TriggerController's "a handset is connected" flag current; a disconnect detaches the
//   connection's activity controllers. Events that act on devices or fetch URLs (4, 11, 13) are
//   taken only from an authenticated event stream. A heartbeat (14) is answered with event 15 on
//   every open stream; one without a "client_time" text is answered with an empty client time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/WebServiceEvents.h"
#include "foundation/TovrinEventTypes.h"
#include "platform/LogBudget.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

class TovrinSync;
class TovrinWebService;
class TovrinWebServiceConnection;
class TovrinWebServiceInstance;
class TovrinWebServiceRequest;
class TovrinWebServiceResponse;

// Posted with {"id": sender} or {"reset": true} when the visible-device list changed.
inline constexpr const char* RSVisibleDevicesDidChangeNotification = "RSVisibleDevicesDidChangeNotification";

// Optional messages of the sync object to its owner; the defaults do nothing. `from` is the
// sender's IPv4 address, nothing for a message that did not come from the network.
class TovrinSyncDelegate {
public:
    virtual ~TovrinSyncDelegate() = default;
    // A presence message, an accepted agent command, or a message of another home.
    virtual void tovrinSyncReceivedUpdate(TovrinSync& sync, const Dictionary& message, const std::optional<std::string>& from) {
        (void)sync, (void)message, (void)from;
    }
    // Every datagram that passed all gates.
    virtual void tovrinSyncReceived(TovrinSync& sync, const Dictionary& message, const std::optional<std::string>& from) {
        (void)sync, (void)message, (void)from;
    }
    virtual void tovrinSyncScreenUpdate(TovrinSync& sync, const Value& screen, const std::optional<std::string>& from) {
        (void)sync, (void)screen, (void)from;
    }
    // A node of another home was heard. Delegates that act on it answer true from
    // handlesUnrecognizedHome(), which decides how a newer home heard while adopting is treated.
    virtual void tovrinSyncUnrecognizedHome(TovrinSync& sync, const Dictionary& message) { (void)sync, (void)message; }
    virtual bool handlesUnrecognizedHome() const { return false; }
    virtual void tovrinSyncUnrecognizedAgent(TovrinSync& sync, const Dictionary& message) { (void)sync, (void)message; }
    virtual void tovrinSyncBandwidthInc(TovrinSync& sync, std::uint64_t bytes) { (void)sync, (void)bytes; }
    virtual void tovrinSyncSwitchedConfiguration(TovrinSync& sync, bool switched) { (void)sync, (void)switched; }
    // Half paired: true when the delegate started a new pairing; false (the default) means it
    // cannot, which is logged.
    virtual bool tovrinSyncRequiresRePairing(TovrinSync& sync) {
        (void)sync;
        return false;
    }
    // Inconsistent pairing; the remote-access settings are already removed.
    virtual void tovrinSyncRequiresUnPairing(TovrinSync& sync) { (void)sync; }
    virtual void tovrinSyncSendLocalUpdate(TovrinSync& sync, const Dictionary& update) { (void)sync, (void)update; }
};

// The web-service event numbers (TovrinSync::webServiceEventHeartbeat, ...) come from TovrinWebServiceEventTypes.
class TovrinSync : public TovrinWebServiceEventTypes {
public:
    static constexpr std::int64_t protocolVersion = 5;
    static constexpr std::uint16_t rsPort = 47147;
    static constexpr const char* rsMulticastGroup = "239.255.255.250";
    static constexpr std::size_t maximumDatagramLength = 8192;
    // Lines about dropped datagrams, at most, in each window.
    static constexpr int droppedDatagramLines = 10;
    static constexpr double droppedDatagramLineSeconds = 10;
    static constexpr std::size_t overloadedSocketBytes = 65536;
    static constexpr std::size_t maxVisibleDevices = 256;
    static constexpr double visibleDeviceLifetimeSeconds = 7 * 24 * 3600.0;

    TovrinSync();
    ~TovrinSync();
    TovrinSync(const TovrinSync&) = delete;
    TovrinSync& operator=(const TovrinSync&) = delete;

    // --- Identity, taken at creation ---
    const std::string& rsLocalSender() const { return rsLocalSender_; }
    const std::string& rsLocalName() const { return rsLocalName_; }
    const std::string& rsOSVersion() const { return rsOSVersion_; }

    TovrinSyncDelegate* delegate() const;
    void setDelegate(TovrinSyncDelegate* delegate);  // held without ownership

    // --- Listener (TovrinSyncUDP.cpp) ---
    // Resets the visible devices, then binds port 47147 (any address) and joins the group. Nothing
    // while listening; false (logged) when the socket could not be set up.
    bool startRSListener();
    // False when no listener runs.
    bool stopRSListener();
    bool isListening() const;
    bool isSocketOverloaded() const;  // more than 65536 bytes wait to be read
    bool isSocketEmpty() const;       // nothing waits; false without a socket

    // --- Sending ---
    // One datagram to address:47147; false without a socket, for nothing, or above 8192 bytes.
    bool rsSend(const std::optional<Bytes>& data, const std::optional<std::string>& address);
    void rsBroadcast(const std::optional<Bytes>& data);
    MutableDictionary generateAnnounceMessageIsReply(bool reply);
    MutableDictionary generateDiscoveryMessage();
    void sendAnnounce(bool reply);
    void sendGoodbye();
    void sendDiscovery();
    // The hub's own address when it is the master hub, else the configured remote-access agent's.
    std::optional<std::string> syncAgentIP() const;
    // The datagram form of a message; nothing (logged) when it cannot be encoded.
    static std::optional<Bytes> encodeDatagram(const Dictionary& message);
    // A datagram's dictionary; nothing, with the reason in *problem, otherwise.
    static std::optional<Dictionary> decodeDatagram(const Bytes& datagram, std::string* problem = nullptr);

    // --- Commands, homes and pairing ---
    // Agent, activity, power and unlock messages travel over the sync stream once paired (states 1-4).
    bool isSupercededRSCommand(std::string_view command, bool isSending);
    bool anyHome() const;
    void setAnyHome(bool anyHome);
    // A configuration package was activated: clears anyHome and tells the delegate.
    void switchedConfiguration();
    bool pairingInProgress() const;
    void setPairingInProgress(bool inProgress);

    // --- Visible devices (TovrinSyncVisibleDevices.cpp) ---
    void trackVisibleDevicesForMsgDict(const Dictionary& message, const std::string& senderAddress);
    static MutableDictionary visibleDevice(const Dictionary& record, bool online);
    void addVisibleDevice(const std::optional<Dictionary>& message);
    void removeVisibleDevice(const std::optional<Dictionary>& message);
    MutableDictionary currentVisibleDevice();
    void updateCurrentVisibleDevice();
    void resetVisibleDeviceList();
    Array rsVisibleDevices() const;  // a copy, in order of first arrival
    MutableArray allVisibleAgents() const;
    MutableArray allVisibleTovrins() const;
    std::optional<Dictionary> visibleAgentWithIPAddress(std::string_view address) const;

    // --- Receiving (TovrinSyncReceiving.cpp) ---
    // One datagram as read from the socket (up to one byte more than the limit: then it was longer
    // still): dropped without a word when its sender is outside the home network (the web
    // service's rule, SocketHelper::hostIPAddressIsOnLocalNetwork), dropped with a line when it is
    // too long, else rsReceiveDatagram().
    void rsReceiveDatagramFromNetwork(std::span<const std::uint8_t> datagram, const std::string& senderAddress);
    // Gates and applies one datagram of the home network.
    void rsReceiveDatagram(const Bytes& datagram, const std::string& senderAddress);
    // Applies one message; nothing as the sender means it did not come from the network.
    void rsReceiveMessage(const std::optional<Dictionary>& message, const std::optional<std::string>& fromSender);
    void rsReceiveSyncNotify(const Dictionary& message, const std::optional<std::string>& from);
    void reloadLocalConfiguration();
    void requestRePairing();
    void requireUnPairing();

    // --- The configuration package (TovrinSyncConfigurationPackage.cpp) ---
    // A filter, when given, sees the document and returns what goes into the package instead (it
    // runs under the configuration lock: it must not take other locks).
    using DocumentFilter = std::function<Dictionary(const Dictionary& document)>;
    static MutableDictionary configurationDictionaryWithImages(bool includeImages, const DocumentFilter& filter = {});
    // The package for transfer; nothing when it cannot be encoded (logged).
    static std::optional<Bytes> configurationData(bool includeImages, const DocumentFilter& filter = {});
    static std::optional<Bytes> userCodesData();
    // Who sent a home: the hub itself (its import file, the hub it paired with as a client, a cloud
    // home it switched to), or a handset through the API, with a login or without one.
    enum class HomeSender { hub, handsetWithLogin, handsetWithoutLogin };
    // True when the package became the loaded home; false for data that does not decode, a
    // package that is not a dictionary, images that cannot be written, or (rejectEmpty) no rooms.
    // From a handset, the paired list ("remoteAccess"."pairedDevices") stays as the loaded home has
    // it: it changes by pairing and unpairing only, and a stale copy would drop a handset paired
    // since. A handset without a login (a cookie-less POST of the home, a home pushed with a
    // pairing) was shown the home only without its secrets, and further:
    //   - each secret key a record of the loaded home holds and the package's same record lacks is
    //     kept (withUnseenSecretsKept, foundation/SecretRedaction.h): sending such a copy back
    //     loses nothing;
    //   - but a device record that is new, or whose "address", "port", "method", "codesetuuid" or
    //     "type" differs from the loaded record of its "uuid", keeps only the secrets it brings:
    //     none is put back, and the keychain's items of that uuid are removed (DeviceSecrets);
    //   - a secret of the home itself ("hueUsername") the package lacks is kept only while no
    //     device of its kind (the Hue bridge) moved so;
    //   - all of "remoteAccess" (the hub's record and certificate too) stays as it is.
    // Otherwise the package is taken as it is, and a key it dropped is deleted.
    // unsaved: set to what could not be written, empty when everything is on disk. With false the
    // package changed nothing (its images, which are written first, could not be); with true it is
    // in effect, and its files that could not be written yet are written by their writers once
    // the disk allows (user codes that could not be written stay as they were, and it says so).
    static bool activateConfigurationData(const Bytes& data, bool rejectEmpty, HomeSender sender = HomeSender::hub,
                                          std::string* unsaved = nullptr);
    // The decoded package of configuration data; nothing (logged) for data that does not decode.
    static std::optional<Dictionary> configurationPackageWithData(const Bytes& data);
    static bool activateConfiguration(const std::optional<Dictionary>& package, bool rejectEmpty, HomeSender sender = HomeSender::hub,
                                      std::string* unsaved = nullptr);

    // --- Local updates and web-service events ---
    using WebServiceEventHandler = WebServiceEvents::Handler;

    // Nothing unless the activity, the room and the configuration's "home" are all present; a nil
    // state is left out of the message.
    void sendActivityUpdate(std::string_view activityUUID, const Value& state, std::string_view roomUUID);
    // Nothing unless the device and the configuration's "home" are present.
    void sendPowerUpdate(std::string_view deviceUUID, bool state);
    void sendLocalUpdate(const Dictionary& update);

    // WebServiceEvents, which the local web service's handler serves for the whole process.
    void sendWebServiceEvent(const Dictionary& params, std::int64_t type);
    // Installed by the local web service while it runs; an empty handler removes it.
    void setWebServiceEventHandler(WebServiceEventHandler handler);

    // --- The local web service (TovrinSyncWebService.cpp) ---
    static constexpr const char* upnpDevicePath = "/upnp/Tovrin.xml";

    // Nothing while running. The ports come from TovrinWebService::configuredPort() and
    // configuredSSLPort(); startWebServiceOnPorts takes them (tests pass 0).
    void startWebService();
    void startWebServiceOnPorts(std::uint16_t port, std::uint16_t sslPort);
    void stopWebService();
    std::shared_ptr<TovrinWebService> webService() const;
    // One event from a handset ({"type", "params"}), on the main thread.
    void receivedEventFromWebService(const Value& event, const std::shared_ptr<TovrinWebServiceConnection>& connection);
    std::size_t countOfActiveWebServiceConnections() const;
    std::optional<std::string> webServiceExternalURL() const;
    static std::shared_ptr<TovrinWebServiceResponse> getUPnPDeviceWithRequest(const std::shared_ptr<TovrinWebServiceRequest>& request,
                                                                              const std::shared_ptr<TovrinWebServiceInstance>& instance);
    static std::string upnpDeviceDescription();

    // --- Display texts of a visible-device record (TovrinSyncDisplayStrings.cpp) ---
    // The columns of the handset window. They read the configuration and change nothing.
    //   textValueForTovrin       "name"; empty for a hub becomes "Sync", for a handset ""
    //   versionStringForTovrin   "rversion", with " (rbuild)" when asked and present; "" without it
    //   modelStringForTovrin / osStringForTovrin   "model" / "osversion", or "N/A"
    //   senderStringForTovrin    "home / sender", "home" alone, or "N/A"
    //   roomStringForTovrin      the name of the configuration's room "room" (its "icon" as the
    //                            image, "-G" added for a departed device); unknown: the record's
    //                            "address" with substituteAddress (may be nothing), else "None"
    //   activityStringForTovrin  the room's current activity by "lastActivities": -1 "System Off"
    //                            (image "vr-power"), a named activity (its "icon"), else "N/A" with
    //                            substituteNA or "None"
    // An image name is stored only where the texts say so; otherwise *imageName stays as it was.
    static std::string textValueForTovrin(const Dictionary& record);
    static std::string versionStringForTovrin(const Dictionary& record, bool includeBuild);
    static std::string modelStringForTovrin(const Dictionary& record);
    static std::string osStringForTovrin(const Dictionary& record);
    static std::string senderStringForTovrin(const Dictionary& record);
    static std::optional<std::string> roomStringForTovrin(const Dictionary& record, bool substituteAddress,
                                                          std::string* imageName);
    static std::string activityStringForTovrin(const Dictionary& record, bool substituteNA, std::string* imageName);

    // --- Locks (TovrinSyncDisplayStrings.cpp) ---
    // Locks or unlocks a handset's settings, with a PIN for unlocking on the handset: nothing
    // without an address. The hub hands {"ip_address", "lock", "pin"} to the sync event service;
    // a handset sends it through remote access as sync event 100. `receiver` takes no part.
    static constexpr std::int64_t syncEventLock = 100;
    void sendLock(bool lock, const std::optional<std::string>& pin, const std::optional<std::string>& receiver,
                  const std::optional<std::string>& address);

    // --- Agent commands (TovrinSyncLocalUpdates.cpp) ---
    // A host-control command for the agent `agent` at `address`. One addressed to this node's own
    // sender (unpaired) is looped back through rsReceiveMessage and reaches the delegate as a
    // received update. Any other goes only over an authenticated sync stream as sync event 101
    // {"ip_address", "command", "params": {"param", and for ".SCREEN STATUS" "param2" = this hub's
    // address}}: the hub hands it to the sync event service, a handset sends it through remote
    // access. Never as a datagram: a datagram is neither authenticated nor private. Whether it went
    // on its way (looped back, to this computer's host control, to the hub's streams, or on this
    // handset's stream to its hub); an incomplete command goes nowhere.
    static constexpr std::int64_t syncEventAgentCommand = 101;
    bool sendAgentCommand(std::string_view command, const std::optional<std::string>& param,
                          const std::optional<std::string>& agent, const std::optional<std::string>& address);
    // {"command": "agentactivity", "activity"} to the delegate, when the activity is in the
    // configuration; otherwise logged and dropped.
    void sendAgentActivity(std::string_view activityUUID);

    // --- The cloud heartbeat (TovrinSyncCloudHeartbeat.cpp) ---
    // While the hub serves: a login refresh at once and every 180 s, and the hub's TLS address
    // registered with the cloud for the home 5 s after the start and every 600 s (the user's
    // external host name, else a port mapping on the router first). A login that cannot start, or a
    // registration without a session, is tried again 15 s later. Changed cloud credentials register
    // again at once. Everything on the main run loop; nothing waits for the cloud.
    static constexpr double cloudLoginInterval = 180;
    static constexpr double cloudNATInterval = 600;
    static constexpr double cloudRetryDelay = 15;
    void startTovrinCloudHeartbeat();
    void stopTovrinCloudHeartbeat();
    void cloudLoginTimerFired();
    void cloudNATTimerFired();
    void delayCloudNATTimer();
    // The user changed the external host name or port: register again now.
    void remoteAccessAgentExternalHostnameDidChange();
    // Observer of "TovrinConfigDidChangeNotification", installed at creation (main thread): a changed
    // external host name or port calls remoteAccessAgentExternalHostnameDidChange once per change;
    // unless the change came from the sibling process ("ipcSource"), an activity's toggle state or
    // a room's current activity goes out as a local activity update.
    void tovrinConfigDidChangeNotification(const Dictionary& userInfo);

private:
    struct CloudHeartbeat;  // timers and retry flags, TovrinSyncCloudHeartbeat.cpp
    struct Listener;  // the socket, TovrinSyncUDP.cpp
    struct VisibleEntry {
        Dictionary record;
        double lastHeard = 0;  // seconds since 1970
    };

    void multicast(const Bytes& data, int copies);
    void applyMessage(const Dictionary& message, const std::optional<std::string>& fromSender);
    // Posts the change notification; never called with visibleMutex_ held.
    static void postVisibleDevicesChange(const Dictionary& userInfo);
    void pruneVisibleDevicesLocked(double now);
    MutableArray visibleRecordsFiltered(bool agents) const;

    std::string rsLocalSender_;
    std::string rsLocalName_;
    std::string rsOSVersion_;

    mutable std::mutex mutex_;  // the delegate, the flags and the web-service handler
    TovrinSyncDelegate* delegate_ = nullptr;
    bool anyHome_ = false;
    bool pairingInProgress_ = false;

    mutable std::mutex listenerMutex_;
    std::shared_ptr<Listener> listener_;
    LogBudget droppedDatagramLog_{droppedDatagramLines, droppedDatagramLineSeconds};

    mutable std::recursive_mutex visibleMutex_;
    std::vector<VisibleEntry> visibleDevices_;

    bool isAuthenticatedConnection(const std::shared_ptr<TovrinWebServiceConnection>& connection) const;
    void updateWebServiceConnectionActive() const;

    mutable std::mutex webServiceMutex_;
    std::shared_ptr<TovrinWebService> webService_;
    // Callbacks of the web service hold this weakly: once it is gone the sync object is too.
    std::shared_ptr<int> webServiceAlive_ = std::make_shared<int>(0);

    std::shared_ptr<CloudHeartbeat> cloudHeartbeat_;  // the main thread only
    ObserverToken configObserver_;
};
