// ServiceBrowser: the SSDP responder, the search listener with its bursts, and targeted searches.
#include <algorithm>
#include <cstring>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "discovery/SSDPMessage.h"
#include "discovery/SSDPSocket.h"
#include "discovery/ServiceBrowser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "net/URL.h"
#include "platform/DispatchQueue.h"
#include "platform/Format.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

// --- Responder --------------------------------------------------------------------------------

bool ServiceBrowser::startSSDPResponder() {
    // False means only that a responder exists already; a port conflict is reported to the user
    // and still returns true.
    if (responder_) return false;
    int bindError = 0;
    responder_ = SSDPSocket::open(
        ssdpPort, SSDPMessage::multicastGroup,
        [this](const SSDPSocket::Datagram& datagram) { sbMessage(datagram.bytes, datagram.address, datagram.port); },
        &bindError);
    if (bindError != 0) {
        const std::string message = stringWithFormat(
            "This device may not be discoverable by other systems. UDP port %d is already in use. This is usually harmless.\n(error: %d)",
            static_cast<int>(ssdpPort), bindError);
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDiscovery, "startSSDPResponder: Port Conflict: %@", message);
        DispatchQueue::main().asyncAfter(callbackDelay, [message] { TovrinApplication::shared().showAlertMessage(message, "Port Conflict"); });
    }
    return true;
}

bool ServiceBrowser::stopSSDPResponder() {
    responder_.reset();
    return true;
}

void ServiceBrowser::sendSSDPResponse(const std::string& address, std::int64_t destPort, std::int64_t advertisePort) {
    // The range check keeps the 16-bit cast below from wrapping: 65537 would otherwise go to port
    // 1.
    if (!responder_ || destPort <= 0 || destPort > 65535) return;
    const std::string home = TovrinConfiguration::shared().tovrinData().stringForKey("home").value_or("");
    const std::string reply = SSDPMessage::searchResponse(TovrinNetwork::getIPAddress().value_or("0.0.0.0"), advertisePort,
                                                          TovrinApplication::shared().userAgentDashed(false), home);
    responder_->sendTo(reply, address, static_cast<std::uint16_t>(destPort));
}

// --- Search listener --------------------------------------------------------------------------

bool ServiceBrowser::startSSDPListener() {
    if (search_) return false;
    int bindError = 0;
    // Port 0 lets the system pick a free port, which ssdpListenerPort then reports; replies to the
    // searches come back to it.
    search_ = SSDPSocket::open(
        0, SSDPMessage::multicastGroup,
        [this](const SSDPSocket::Datagram& datagram) { sbMessage(datagram.bytes, datagram.address, datagram.port); },
        &bindError);
    if (!search_) return false;
    // The first burst goes out at once, as the timer fires only after a full burstInterval.
    ssdpSearchBroadcast();
    ssdpTimer_ = Timer::scheduledTimer(loop_, burstInterval, true, [this](Timer&) { ssdpSearchBroadcast(); });
    return true;
}

bool ServiceBrowser::stopSSDPListener() {
    if (ssdpTimer_) ssdpTimer_->invalidate();
    ssdpTimer_.reset();
    if (!search_) return false;
    // Cancelled searches end without their completion.
    for (auto& [target, query] : ssdpQueries_) {
        if (query.timer) query.timer->invalidate();
    }
    // pendingSearchFetches_ is kept: fetches already queued are still counted down by
    // targetedSearchFetchEnded.
    ssdpQueries_.clear();
    search_.reset();
    return true;
}

std::uint16_t ServiceBrowser::ssdpListenerPort() const { return search_ ? search_->localPort() : 0; }

void ServiceBrowser::ssdpSearchBroadcast() {
    if (!search_) return;
    const std::pair<const char*, int> bursts[] = {{"ssdp:all", 3}, {"roku:ecp", 1}, {"urn:Belkin:service:basicevent:1", 2}};
    for (const auto& [target, times] : bursts) {
        const std::string message = SSDPMessage::searchMessage(target);
        // One burst is 3 + 1 + 2 = 6 messages, followed by one GDM probe per port.
        for (int i = 0; i < times; ++i) search_->sendTo(message, SSDPMessage::multicastGroup, SSDPMessage::port);
    }
    ssdpGDMSearchBroadcast();
}

void ServiceBrowser::ssdpGDMSearchBroadcast() {
    if (!search_) return;
    for (const std::uint16_t port : SSDPMessage::gdmPorts) search_->sendTo(SSDPMessage::gdmProbe(), SSDPMessage::gdmGroup, port);
}

// --- Targeted searches ------------------------------------------------------------------------

// A search with N repeats sends N + 1 messages, one per interval, and completes one interval after
// the last, or later, once the descriptions it asked for have come; with no repeats it still sends
// once and completes.
bool ServiceBrowser::startSSDPSearchForDevice(const std::string& target, double interval, unsigned reattempts,
                                              FoundDeviceBlock foundDevice, CompletionBlock completion) {
    // The target is the key, so a second search for it is refused while the first is listed, even
    // when that one only waits for descriptions.
    if (!search_ || target.empty() || ssdpQueries_.contains(target)) return false;
    SearchQuery& query = ssdpQueries_[target];
    query.foundDevice = std::move(foundDevice);
    query.completion = std::move(completion);
    query.maxReattempts = reattempts;
    // Captures the target and not the query, which may have been erased by the time the timer
    // fires.
    query.timer = Timer::scheduledTimer(loop_, interval, true, [this, target](Timer&) { ssdpDeviceSearchBroadcast(target); });
    ssdpDeviceSearchBroadcast(target);
    return true;
}

// Drops the search without its completion; callbacks already given to callLater still run.
bool ServiceBrowser::stopSSDPSearchForDevice(const std::string& target) {
    const auto found = ssdpQueries_.find(target);
    if (found == ssdpQueries_.end()) return false;
    if (found->second.timer) found->second.timer->invalidate();
    ssdpQueries_.erase(found);
    return true;
}

void ServiceBrowser::ssdpDeviceSearchBroadcast(const std::string& target) {
    const auto found = ssdpQueries_.find(target);
    if (found == ssdpQueries_.end() || found->second.repeatsDone) return;
    SearchQuery& query = found->second;
    // With maxReattempts 2 the first call sets the counter to 0 and sends, the next two raise it
    // to 1 and 2 and send, and the fourth finishes without sending.
    if (!query.currentReattempts) {
        query.currentReattempts = 0;
    } else if (*query.currentReattempts >= query.maxReattempts) {
        // finishSearch may erase this search, so query must not be used after it.
        finishSearch(target);
        return;
    } else {
        ++*query.currentReattempts;
    }
    if (search_) search_->sendTo(SSDPMessage::targetedSearchMessage(target), SSDPMessage::multicastGroup, SSDPMessage::port);
}

// The repeats are used up; the completion waits for the descriptions still being fetched, so that
// it never comes before a device the search found.
void ServiceBrowser::finishSearch(const std::string& target) {
    const auto found = ssdpQueries_.find(target);
    if (found == ssdpQueries_.end()) return;
    if (found->second.timer) found->second.timer->invalidate();
    found->second.timer.reset();
    // Set before the call below, which passes over searches whose repeats are not done.
    found->second.repeatsDone = true;
    completeSettledSearches();
}

// Runs whenever repeats run out or a fetch ends, and closes each search that has no repeats left
// and no pending location. Fetches are counted by URL across searches, so two searches that found
// the same URL wait for each other's fetch.
void ServiceBrowser::completeSettledSearches() {
    for (auto query = ssdpQueries_.begin(); query != ssdpQueries_.end();) {
        const bool waiting = std::any_of(query->second.locations.begin(), query->second.locations.end(),
                                         [this](const auto& location) { return pendingSearchFetches_.contains(location.first); });
        if (!query->second.repeatsDone || waiting) {
            ++query;
            continue;
        }
        CompletionBlock completion = std::move(query->second.completion);
        const std::string target = query->first;
        query = ssdpQueries_.erase(query);
        // Put off through callLater, as a completion that starts or stops a search would change
        // the map under this loop.
        if (completion) callLater([completion, target] { completion(target); });
    }
}

void ServiceBrowser::callLater(std::function<void()> block) {
    laterBlocks_->push_back(std::move(block));
    // Each timer runs the oldest block: blocks run in the order they came, whatever the timers' order.
    Timer::scheduledTimer(loop_, callbackDelay, false, [blocks = laterBlocks_](Timer&) {
        if (blocks->empty()) return;
        // Taken off the queue before it runs, so a block that calls callLater itself finds the
        // queue in order.
        const std::function<void()> block = std::move(blocks->front());
        blocks->pop_front();
        block();
    });
}

// A reply whose target is being searched: its description is fetched once per search and URL.
void ServiceBrowser::feedTargetedSearches(const MutableDictionary& record, const std::string& target) {
    const std::optional<std::string> location = record.stringForKey("R-LOCATION");
    if (!location) return;
    const auto found = ssdpQueries_.find(target);
    // Replies after the last repeat start no fetch, so a finishing search gets nothing new to wait
    // for.
    if (found == ssdpQueries_.end() || found->second.repeatsDone) return;
    SearchQuery& query = found->second;
    // Repeated replies with a known URL are ignored, and a flood of different ones stops at
    // maximumLocationsPerSearch.
    if (query.locations.contains(*location) || query.locations.size() >= maximumLocationsPerSearch) return;
    // A LOCATION with credentials would be fetched under another URL, whose end would never be matched.
    const std::optional<URL> url = URL::URLWithString(*location);
    if (!url || url->user() || url->password()) return;
    // The location and the count must be in place before queueURL, whose refusal path below takes
    // the count back.
    query.locations.emplace(*location, record.copy());
    ++pendingSearchFetches_[*location];
    if (!fetchQueue().queueURL(*location, std::nullopt, std::nullopt, Value(), DescriptionRequestType::TargetedSearchDescription,
                               record.stringForKey("address"))) {
        // A refused URL never reports its end, so the count is lowered here; otherwise the search
        // would wait for ever.
        targetedSearchFetchEnded(*location);
    }
}

// Passes the description to each search that holds the URL, with the reply that search stored. It
// has to come before targetedSearchFetchEnded for that URL: the last fetch to end may erase the
// search, and callLater keeps found devices ahead of the completion.
void ServiceBrowser::targetedSearchAnswered(const std::string& location, const Bytes& body) {
    for (const auto& [target, query] : ssdpQueries_) {
        const auto entry = query.locations.find(location);
        if (entry == query.locations.end() || !query.foundDevice) continue;
        callLater([found = query.foundDevice, target = target, reply = entry->second, body] { found(target, reply, body); });
    }
}

// A URL with no count is ignored. After two searches queued the same URL, the first end lowers 2
// to 1 and both keep waiting; the second erases the entry and can settle them.
void ServiceBrowser::targetedSearchFetchEnded(const std::string& url) {
    const auto pending = pendingSearchFetches_.find(url);
    if (pending == pendingSearchFetches_.end()) return;
    if (--pending->second <= 0) pendingSearchFetches_.erase(pending);
    completeSettledSearches();
}
