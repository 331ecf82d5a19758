// ServiceBrowser: the listener switchboard and the vendor beacon listeners (Lutron, WS-Discovery,
// DDDP, Oppo). What their datagrams say is read by BeaconMessages; a recognised device goes through
// the same reconciliation as an SSDP reply, as a claim that only its own description can vouch for.
#include "config/TovrinApplication.h"
#include "discovery/BeaconMessages.h"
#include "discovery/SSDPMessage.h"
#include "discovery/ServiceBrowserListeners.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/URL.h"
#include "platform/Format.h"

ServiceBrowser::Listeners::~Listeners() {
    // Found services stop resolving before the browsers (and the DNS-SD connection) go.
    for (auto& [identity, service] : foundServices) service->stop();
    foundServices.clear();
    bonjourBrowsers.clear();
    mediaRemoteBrowser.reset();
}

// Made on first use. The stop and query methods read listeners_ directly and take null as "nothing
// was ever started", so asking whether a listener runs does not create the state.
ServiceBrowser::Listeners& ServiceBrowser::listeners() {
    if (!listeners_) listeners_ = std::make_unique<Listeners>(*this);
    return *listeners_;
}

// --- The switchboard --------------------------------------------------------------------------

void ServiceBrowser::startListeners(bool force) {
    startAlwaysOnListeners();
    if (!force && !TovrinApplication::shared().isTovrinAgent()) return;
    // The SSDP search has to start before the Oppo listener: the Oppo probe leaves from search_,
    // and oppoSearchBroadcast() sends nothing while that socket is null.
    startSSDPListener();
    startLutronListener();
    startOppoListener();
    startBonjourListeners();
    startBonjourLookup();
    startWSDListener();
}

bool ServiceBrowser::stopListeners(bool force) {
    // An unforced stop in the hub agent closes no socket and keeps every record; it only empties
    // the list of changed devices.
    if (!force && TovrinApplication::shared().isTovrinAgent()) {
        changedDevices_.removeAllObjects();
        return false;
    }
    // The result speaks for the DNS-SD browsers alone: it is false when they were not running,
    // even if SSDP or beacon sockets are closed below.
    const bool stopped = stopBonjourListeners();
    stopSSDPResponder();
    stopSSDPListener();
    stopLutronListener();
    stopOppoListener();
    stopWSDListener();
    if (fetchQueue_) fetchQueue_->checkURLReset();
    // The interval starts again here, so the next timed reset of fetched URLs is counted from this
    // stop.
    lastURLReset_ = Date::now();
    if (force) {
        stopAlwaysOnListeners();
        // The snapshot for other threads is replaced only when there was something to remove.
        // Without force the records stay listed after the listeners have closed.
        if (!services_.empty()) {
            services_.removeAllObjects();
            publish();
        }
        // Records refer to found services through their "netservice" entry, so a forced stop
        // empties both lists; an unforced one leaves both.
        if (listeners_) listeners_->foundServices.clear();
    }
    changedDevices_.removeAllObjects();
    return stopped;
}

void ServiceBrowser::startAlwaysOnListeners() {
    startDDDPListener();
    startMediaRemoteListener();
}

void ServiceBrowser::stopAlwaysOnListeners() {
    stopDDDPListener();
    stopMediaRemoteListener();
}

// --- Beacon listeners -------------------------------------------------------------------------

namespace {

// Returns the owning slot itself, not the socket, so that beaconOpen can fill it and beaconClose
// can empty it. The return after the switch is reached only by a value outside the four cases.
std::unique_ptr<SSDPSocket>& beaconSocket(ServiceBrowser::Listeners& listeners, BeaconKind kind) {
    switch (kind) {
        case BeaconKind::Lutron: return listeners.lutron;
        case BeaconKind::WSDiscovery: return listeners.wsd;
        case BeaconKind::DDDP: return listeners.dddp;
        case BeaconKind::Oppo: return listeners.oppo;
    }
    return listeners.lutron;
}

}  // namespace

bool ServiceBrowser::beaconListenerRunning(BeaconKind kind) const {
    if (!listeners_) return false;
    return beaconSocket(*listeners_, kind) != nullptr;
}

namespace {

// Opens a listener's socket; false when it was already open. *bindError tells whether the port was taken.
bool beaconOpen(ServiceBrowser& browser, ServiceBrowser::Listeners& listeners, const BeaconMessages::Listener& listener, int* bindError) {
    std::unique_ptr<SSDPSocket>& socket = beaconSocket(listeners, listener.kind);
    // An open socket is left as it is and bindError is not written, which is why callers set it to
    // 0 first.
    if (socket) return false;
    // The handler copies the kind but holds the browser by reference; the socket sits in the
    // browser's own Listeners.
    socket = SSDPSocket::open(
        listener.port, listener.group,
        [&browser, kind = listener.kind](const SSDPSocket::Datagram& datagram) {
            browser.beaconMessage(kind, datagram.bytes, datagram.address, datagram.port);
        },
        bindError);
    // True means that this call did the opening, not that the port was free. startDDDPListener()
    // looks at bindError for that.
    return true;
}

// Takes a pointer so that a stop before any start can pass null and get false, without creating
// the listeners.
bool beaconClose(ServiceBrowser::Listeners* listeners, BeaconKind kind) {
    if (!listeners) return false;
    std::unique_ptr<SSDPSocket>& socket = beaconSocket(*listeners, kind);
    if (!socket) return false;
    socket.reset();
    return true;
}

}  // namespace

// Sends no probe, unlike the WS-Discovery and Oppo starts: it only waits for beacons to arrive.
void ServiceBrowser::startLutronListener() {
    int bindError = 0;
    beaconOpen(*this, listeners(), BeaconMessages::lutron, &bindError);
}

bool ServiceBrowser::stopLutronListener() {
    if (!beaconClose(listeners_.get(), BeaconKind::Lutron)) return false;
    // Databases are asked for again after a restart.
    listeners_->checkedManifest.removeAllObjects();
    return true;
}

bool ServiceBrowser::startWSDListener() {
    int bindError = 0;
    // A repeated start ends here, so the probes go out only with a newly opened socket.
    if (!beaconOpen(*this, listeners(), BeaconMessages::wsDiscovery, &bindError)) return false;
    wsdSearchBroadcast();
    return true;
}

bool ServiceBrowser::stopWSDListener() { return beaconClose(listeners_.get(), BeaconKind::WSDiscovery); }

void ServiceBrowser::wsdSearchBroadcast() {
    if (!listeners_ || !listeners_->wsd) return;
    // One probe for each device type, each with a fresh UUID as its message id, since WS-Discovery
    // tells messages apart by that id.
    for (const char* deviceType : BeaconMessages::wsdDeviceTypes) {
        listeners_->wsd->sendTo(BeaconMessages::wsdProbeMessage(deviceType, stringWithUUID()), BeaconMessages::wsDiscovery.group,
                                BeaconMessages::wsDiscovery.port);
    }
}

void ServiceBrowser::startDDDPListener() {
    int bindError = 0;
    // Returns when the socket was already open or when the port was bound without error. The alert
    // is thus raised only by the call that met the conflict, not by later starts that find the
    // slot filled.
    if (!beaconOpen(*this, listeners(), BeaconMessages::dddp, &bindError) || bindError == 0) return;
    const std::string message = stringWithFormat(
        "Another application is currently searching for devices. Please close the other application. (Port %d)",
        static_cast<int>(BeaconMessages::dddp.port));
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "startDDDPListener: App Conflict: %@", message);
    TovrinApplication::shared().showAlertMessage(message, "App Conflict");
}

void ServiceBrowser::stopDDDPListener() { beaconClose(listeners_.get(), BeaconKind::DDDP); }

void ServiceBrowser::startOppoListener() {
    int bindError = 0;
    if (beaconOpen(*this, listeners(), BeaconMessages::oppo, &bindError)) oppoSearchBroadcast();
}

bool ServiceBrowser::stopOppoListener() { return beaconClose(listeners_.get(), BeaconKind::Oppo); }

// The players answer the sender, so the probe leaves from the search socket, where replies are read.
void ServiceBrowser::oppoSearchBroadcast() {
    if (search_) search_->sendTo(BeaconMessages::oppoProbe, BeaconMessages::oppo.group, BeaconMessages::oppo.port);
}

Array ServiceBrowser::checkedManifest() const { return listeners_ ? listeners_->checkedManifest.copy() : Array::make(); }

// --- What arrives -----------------------------------------------------------------------------

void ServiceBrowser::beaconMessage(BeaconKind kind, const Bytes& bytes, const std::string& address, std::uint16_t port) {
    // The reader gets a record holding just the sender's address. Any result but Recognised drops
    // the datagram before it reaches the list or the fetch queue.
    MutableDictionary record = MutableDictionary::make({{"address", address}});
    TovrinApplication& application = TovrinApplication::shared();
    const BeaconMessages::BlasterCheck blasters{[&](const Dictionary& d) { return application.isVeltisBlasterDevice(d); },
                                               [&](const Dictionary& d) { return application.isTovrinBlasterDevice(d); }};
    if (BeaconMessages::read(kind, bytes, port, record, blasters) != BeaconReading::Recognised) return;
    if (kind == BeaconKind::Lutron) {
        // The system's database, once per address.
        MutableArray& checked = listeners().checkedManifest;
        // An address counts as known when it was noted before or when some queued URL has it as
        // host, whatever that URL asks for. A match in the queue alone does not note the address,
        // so a later beacon can still request the database once that entry is gone.
        bool known = checked.containsObject(Value(address));
        for (const URLQueueItem& item : fetchQueue().urlQueue()) {
            const std::optional<URL> url = URL::URLWithString(item.urlString);
            known = known || (url && url->host() == address);
        }
        // The cap bounds what invented senders can make the hub remember and fetch. When it is
        // reached, new addresses are still reconciled below, but their database is not requested.
        if (!known && checked.count() < Listeners::maximumCheckedManifests) {
            // Noted before the answer is known: a failed fetch is not repeated at the next beacon,
            // only after stopLutronListener() has emptied the list.
            checked.addObject(address);
            fetchQueue().queueURL(stringWithFormat("http://%@/DbXmlInfo.xml", address), std::nullopt, std::nullopt, Value(),
                                  DescriptionRequestType::HubManifest, address);
        }
    }
    // Reached by every recognised beacon, including repeated Lutron ones whose database was
    // already requested.
    reconcile(record, /*vouchedByDescription=*/false);
}
