// ServiceBrowser: DNS-SD browsing. A found service becomes a service record at once (by the type
// it was found as), is resolved when it came without addresses, and is completed from its address
// and TXT record when it resolves: brand names and models, and the duplicates one box or computer
// advertises under several types.
#include <algorithm>

#include "config/KnownCodeSets.h"
#include "discovery/DeviceNames.h"
#include "discovery/ServiceBrowserListeners.h"
#include "foundation/FormatNumbers.h"
#include "foundation/StringDecoding.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/RunLoop.h"

namespace {

// The type does three jobs: it is what the browser searches for, the key in bonjourBrowsers, and
// the text bonjourRecordFor() compares. The comparison is exact, final dot included: "_dacp._tcp"
// without the dot would match no branch there and come out as the TiVo record at the end.
struct BonjourBrowse {
    const char* type;
    const char* domain;
};

// The browsers in the order they start; the media-remote browser is the always-on one.
constexpr BonjourBrowse bonjourBrowses[] = {
    {"_tivo-remote._tcp.", ""},       {"_tivo-videos._tcp.", ""},   {"_xbmc-web._tcp.", ""},         {"_lg_bd_remote._tcp.", ""},
    {"_tivo-mindrpc._tcp.", ""},      {"_dacp._tcp.", "local."},     {"_daap._tcp.", "local."},       {"_touch-able._tcp.", "local."},
    {"_http._tcp.", "local."},        {"_xbmc-jsonrpc-h._tcp.", "local."}, {"_plexmediasvr._tcp.", "local."}, {"_lutron._tcp.", "local."},
    {"_soundtouch._tcp.", "local."},  {"_googlecast._tcp.", "local."}, {"_amzn-wplay._tcp.", "local."}, {"_viziocast._tcp.", "local."},
    {"_androidtvremote._tcp.", "local."},
};
// Kept out of the table because it has its own slot and its own start and stop, so it can run
// while the other browsers are stopped.
constexpr BonjourBrowse bonjourMediaRemote{"_mediaremotetv._tcp.", "local."};

// The local host names looked up once per browser.
constexpr const char* bonjourKaleidescapeHost = "kaleidescape.local";
constexpr const char* bonjourCasaTunesHost = "casatunes.local";

// What a found service of a type becomes; nothing when its name fails the type's condition.
std::optional<MutableDictionary> bonjourRecordFor(const std::string& type, const std::string& name) {
    // The argument order is connection type, device type, port, brand: record(6, 1, 32400, "Plex")
    // gives "type" 6, "dtype" 1 and "port" 32400. The port is a fixed value for the service type,
    // not one read from the found service.
    auto record = [](int connection, int device, int port, const char* brand) {
        return MutableDictionary::make({{"type", connection}, {"dtype", device}, {"port", port}, {"brand", brand}});
    };
    if (type == "_xbmc-web._tcp.") {
        // A name that fails the condition yields no record, and the caller then does not keep the
        // service either.
        if (!name.starts_with("XBMC HTTP API")) return std::nullopt;
        return record(6, 13, 3000, "Plex");
    }
    if (type == "_plexmediasvr._tcp.") {
        MutableDictionary r = record(6, 1, 32400, "Plex");
        r.setObject("Media Server", "model");
        return r;
    }
    if (type == "_xbmc-jsonrpc-h._tcp.") {
        MutableDictionary r = record(6, 13, 80, "Kodi");
        r.setObject(kCodeSetXBMC, "csuuid");
        return r;
    }
    auto withModel = [](MutableDictionary r, const std::string& model) {
        r.setObject(model, "model");
        return r;
    };
    if (type == "_lg_bd_remote._tcp.") return withModel(record(4, 2, 9740, "LG"), "BD Series All Models");
    if (type == "_lutron._tcp.") return withModel(record(8, 12, 23, "Lutron"), "Caséta");
    // The only branch that takes the model from the service's own name; the others use a fixed
    // model or set none.
    if (type == "_googlecast._tcp.") return withModel(record(20, 13, 8090, "Google"), name);
    if (type == "_amzn-wplay._tcp.") return withModel(record(18, 13, 5555, "Amazon"), "FireTV");
    if (type == "_viziocast._tcp.") return record(6, 23, 7345, "Vizio");
    if (type == "_androidtvremote._tcp.") {
        if (!name.starts_with("SHIELD")) return std::nullopt;
        return record(18, 13, 5555, "nVidia");
    }
    if (type == "_soundtouch._tcp.") return withModel(record(6, 13, 8090, "Bose"), "SoundTouch");
    if (type == "_dacp._tcp." || type == "_daap._tcp." || type == "_touch-able._tcp.") {
        MutableDictionary r = withModel(record(11, 13, 3689, "Apple"), "iTunes");
        // The state before any check has answered; verifyRecognizedService() is what marks it
        // "paired" or "unpaired".
        r.setObject("checking", "pairingStatus");
        // One library can be advertised under all three types, and the number ranks them: 3 for
        // _dacp, 2 for _daap, 1 for _touch-able.
        r.setObject(type == "_dacp._tcp." ? 3 : type == "_daap._tcp." ? 2 : 1, "DACP-priority");
        return r;
    }
    if (type == "_mediaremotetv._tcp.") return withModel(record(20, 13, 49153, "Apple"), "Apple TV");
    // Any web server may advertise this type, so only two name prefixes are accepted and the rest
    // become nothing.
    if (type == "_http._tcp.") {
        if (name.starts_with("Indigo")) return record(6, 12, 8176, "Indigo");
        if (name.starts_with("AJAX Remote")) return record(6, 13, 8888, "iospirit");
        return std::nullopt;
    }
    if (type == "_tivo-mindrpc._tcp.") return record(9, 13, 1413, "TiVo");
    if (type == "_tivo-remote._tcp.") return record(7, 13, 31339, "TiVo");
    // The fallback. Of the types browsed here only _tivo-videos reaches it, so a type added to the
    // table without a branch of its own would be recorded as this TiVo.
    return record(10, 13, 31339, "TiVo");
}

// Takes the first address, in the service's order, that can be written as IPv4, skipping others
// such as IPv6. Nothing is returned when there is none.
std::optional<std::string> bonjourFirstIPv4(const DNSSDNetService& service) {
    for (const Bytes& address : service.addresses()) {
        if (std::optional<std::string> text = DNSSDNetService::ipv4AddressOf(address)) return text;
    }
    return std::nullopt;
}

}  // namespace

// --- Browsers ---------------------------------------------------------------------------------

void ServiceBrowser::setDNSSD(std::shared_ptr<DNSSD> dnssd) { listeners().dnssdImplementation = std::move(dnssd); }

// Avahi is made on the browser's run loop at the first use, so an implementation given to
// setDNSSD() has to be set before any browser or host lookup starts.
DNSSD& ServiceBrowser::Listeners::dnssd() {
    if (!dnssdImplementation) dnssdImplementation = DNSSD::makeAvahi(browser.loop_);
    return *dnssdImplementation;
}

void ServiceBrowser::startBonjourListeners() {
    Listeners& state = listeners();
    // Guards against a second set of browsers, which would report each service again.
    if (!state.bonjourBrowsers.empty()) return;
    for (const BonjourBrowse& browse : bonjourBrowses) {
        std::unique_ptr<DNSSDBrowser> browser = state.dnssd().makeBrowser(state);
        browser->searchForServicesOfType(browse.type, browse.domain);
        // emplace keeps an existing entry, so each type may stand only once in the table; a second
        // browser for the same type would not be stored.
        state.bonjourBrowsers.emplace(browse.type, std::move(browser));
    }
}

bool ServiceBrowser::bonjourListenersRunning() const { return listeners_ && !listeners_->bonjourBrowsers.empty(); }

bool ServiceBrowser::stopBonjourListeners() {
    if (!bonjourListenersRunning()) return false;
    // Resolution ends before the browsers go. The services are only stopped: their entries in
    // foundServices and their records remain.
    for (auto& [identity, service] : listeners_->foundServices) service->stop();
    resetServiceVerifiers();
    for (auto& [type, browser] : listeners_->bonjourBrowsers) browser->stop();
    listeners_->bonjourBrowsers.clear();
    return true;
}

void ServiceBrowser::startMediaRemoteListener() {
    Listeners& state = listeners();
    if (state.mediaRemoteBrowser) return;
    state.mediaRemoteBrowser = state.dnssd().makeBrowser(state);
    state.mediaRemoteBrowser->searchForServicesOfType(bonjourMediaRemote.type, bonjourMediaRemote.domain);
}

void ServiceBrowser::stopMediaRemoteListener() {
    if (!listeners_ || !listeners_->mediaRemoteBrowser) return;
    listeners_->mediaRemoteBrowser->stop();
    listeners_->mediaRemoteBrowser.reset();
}

void ServiceBrowser::netServiceBrowserDidFindService(const std::string& searchedType, const std::shared_ptr<DNSSDNetService>& service) {
    std::optional<MutableDictionary> record = bonjourRecordFor(searchedType, service->name());
    if (!record) return;
    Listeners& state = listeners();
    const std::string identity = service->identity();
    // The limit applies to new identities only. A service already held may be reported again and
    // replaces its entry even when the map is full.
    if (!state.foundServices.contains(identity) && state.foundServices.size() >= Listeners::maximumFoundServices) {
        // Services whose records went (duplicates, refusals) make room first.
        std::erase_if(state.foundServices, [&](const auto& entry) {
            // A found service is kept only while some listed record still carries its entry under
            // "netservice"; one whose record was merged away or refused is dropped here.
            const Value entryRecord(entry.second->recordEntry());
            return std::none_of(services_.begin(), services_.end(), [&](const Value& r) { return r.objectForKey("netservice") == entryRecord; });
        });
    }
    // Tested again because the clean-up may have freed nothing. If every held service still has
    // its record, the new one is dropped without a record.
    if (!state.foundServices.contains(identity) && state.foundServices.size() >= Listeners::maximumFoundServices) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextDiscovery, "netServiceBrowser: no room for another DNS-SD service (%@)", identity);
        return;
    }
    // The map shares ownership, so the service stays alive while it resolves after this call has
    // returned.
    state.foundServices[identity] = service;
    // The link between record and service: the clean-up above and
    // netServiceBrowserDidRemoveService() both find the record by this entry.
    record->setObject(service->recordEntry(), "netservice");
    if (!service->addresses().empty()) {
        if (const std::optional<std::string> address = bonjourFirstIPv4(*service); address && !address->empty()) {
            record->setObject(*address, "address");
        }
    } else {
        // The delegate is set before resolving starts, so that no answer can come without a
        // receiver.
        service->setDelegate(&state);
        service->resolveWithTimeout(0);
    }
    // Runs without waiting for the resolution, so the record may have no address yet;
    // netServiceDidResolveAddress() completes it later.
    reconcile(*record, /*vouchedByDescription=*/false);
}

void ServiceBrowser::netServiceBrowserDidRemoveService(const std::shared_ptr<DNSSDNetService>& service) {
    const Value identity(service->recordEntry());
    // Finds the record by its "netservice" entry rather than by name or address, since the record
    // may never have received an address.
    const auto found = std::find_if(services_.begin(), services_.end(),
                                    [&](const Value& record) { return record.objectForKey("netservice") == identity; });
    if (listeners_) {
        // Looked up by identity because the object reported as removed need not be the one held;
        // the held one is stopped before it is erased.
        if (const auto known = listeners_->foundServices.find(service->identity()); known != listeners_->foundServices.end()) {
            known->second->stop();
            listeners_->foundServices.erase(known);
        }
    }
    // There may be no record left, for instance after a merge with a duplicate; then only the
    // found service goes.
    if (found != services_.end()) removeServiceAtIndex(static_cast<std::size_t>(found - services_.begin()));
}

std::optional<Dictionary> ServiceBrowser::serviceAttributesFromService(const Dictionary& service) {
    MutableDictionary attributes = MutableDictionary::make();
    // Picks the entries whose key starts with "R-", keeping the prefix: {"R-a": 1, "port": 80}
    // gives {"R-a": 1}. With no such key the result is nothing rather than an empty dictionary.
    for (const auto& [key, value] : service) {
        if (key.starts_with("R-")) attributes.setObject(value, key);
    }
    if (attributes.empty()) return std::nullopt;
    return attributes.copy();
}

// --- Host lookup ------------------------------------------------------------------------------

void ServiceBrowser::startBonjourLookup() {
    Listeners& state = listeners();
    if (state.bonjourLookupStarted) return;
    // Set before the first question is asked, so a second call while the answer is pending asks
    // nothing. Stopping the listeners does not clear it.
    state.bonjourLookupStarted = true;
    DNSSD& dnssd = state.dnssd();
    // The browser may be gone when an answer comes: the answers hold only the listeners' lifetime token.
    std::weak_ptr<int> alive = state.alive;
    dnssd.resolveHostName(bonjourKaleidescapeHost, [this, alive, &dnssd](std::optional<std::string> address) {
        // The token has to be tested before anything else is touched: once the listeners are gone,
        // this and dnssd may be too.
        if (!alive.lock()) return;
        if (address) {
            listeners_->kaleidescapeAddress = *address;
            foundKaleidescape();
        }
        // The second host is asked for only after the first answer, and also when the first host
        // was not found.
        dnssd.resolveHostName(bonjourCasaTunesHost, [this, alive](std::optional<std::string> address) {
            if (!alive.lock() || !address) return;
            listeners_->casaTunesAddress = *address;
            foundCasatunes();
        });
    });
}

void ServiceBrowser::foundKaleidescape() {
    // The address is stored beforehand, so this can be called at any time and does nothing until
    // the lookup has succeeded.
    if (!listeners_ || !listeners_->kaleidescapeAddress) return;
    // Only the address comes from the lookup; brand, types and port are fixed. A host name
    // answering is no proof of the device, so the record goes in as a claim.
    reconcile(MutableDictionary::make({{"address", *listeners_->kaleidescapeAddress}, {"brand", "Kaleidescape"}, {"dtype", 13}, {"type", 7}, {"port", 10000}}),
              /*vouchedByDescription=*/false);
}

void ServiceBrowser::foundCasatunes() {
    if (!listeners_ || !listeners_->casaTunesAddress) return;
    reconcile(MutableDictionary::make({{"address", *listeners_->casaTunesAddress}, {"brand", "CasaTunes"}, {"dtype", 13}, {"type", 6}, {"port", 8735}}),
              /*vouchedByDescription=*/false);
}
