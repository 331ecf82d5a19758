// NATService: the mapping requests, their tables and their completions.

#include "remoteaccess/NATService.h"

#include <algorithm>

#include "config/TovrinApplication.h"
#include "discovery/ServiceBrowser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "remoteaccess/NATHelper.h"
#include "remoteaccess/PMP.h"
#include "remoteaccess/UPNPIGD.h"

// Allocated once and never deleted, so its destructor does not run at exit and the reference stays
// valid while other statics are torn down.
NATService& NATService::shared() {
    static NATService* service = new NATService();
    return *service;
}

NATService::NATService(NATMappingRequest::Timing timing, ServiceBrowser* browser) : timing_(timing), browser_(browser) {}

NATService::~NATService() {
    // Requests hold this service as their delegate: they go first.
    requests_.clear();
}

// The completion is copied into the request's record, not moved, because it is still needed here
// when the request is refused. A refusal is reported through it before this call returns, and the
// refused request leaves nothing behind in the lists.
void NATService::createMappingForTCPPort(std::optional<std::int64_t> port, CreateCompletion completion) {
    if (auto error = createMappingRequestForPort(port, true, false, {completion, nullptr}); error && completion) completion(std::nullopt, std::nullopt, error);
}

void NATService::createMappingForUDPPort(std::optional<std::int64_t> port, CreateCompletion completion) {
    if (auto error = createMappingRequestForPort(port, true, true, {completion, nullptr}); error && completion) completion(std::nullopt, std::nullopt, error);
}

// Removal takes the same path as creation, with the completion in the second slot.
// handleCompletedRequest picks the slot by the direction of the request, so filling the wrong one
// would leave the caller without an answer.
void NATService::destroyMappingForTCPPort(std::optional<std::int64_t> port, DestroyCompletion completion) {
    if (auto error = createMappingRequestForPort(port, false, false, {nullptr, completion}); error && completion) completion(error);
}

void NATService::destroyMappingForUDPPort(std::optional<std::int64_t> port, DestroyCompletion completion) {
    if (auto error = createMappingRequestForPort(port, false, true, {nullptr, completion}); error && completion) completion(error);
}

// Returns an error only when the request is refused before it starts. After nullopt the outcome
// comes later, through handleCompletedRequest.
std::optional<Error> NATService::createMappingRequestForPort(std::optional<std::int64_t> port, bool createMapping, bool isUDP,
                                                             Completions completions) {
    if (!port) return Error(NATErrorDomain, NATErrorMissingPort, "Create mapping request requires internal port");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "createMappingRequestForPort: %@ - %@", Value(*port),
                     completions.create || completions.destroy ? "<completion>" : "(null)");
    // The lookup compares port and protocol, not direction: a removal of TCP 20443 is refused
    // while its creation still runs, whereas UDP 20443 may run beside it.
    if (requestForPort(*port, isUDP)) return Error(NATErrorDomain, NATErrorRequestActive, "Mapping request is already active");
    const auto request = isUDP ? NATMappingRequest::mappingRequestForUDPPort(port, createMapping, this, timing_)
                               : NATMappingRequest::mappingRequestForTCPPort(port, createMapping, this, timing_);
    // Both lists are filled before start(), so that a request which reports its end from inside
    // start() is already found there. The local shared pointer keeps it alive until start()
    // returns even if it has been removed by then.
    requests_.push_back(request);
    // The raw pointer is only a key for finding the completions. It stays valid because
    // handleCompletedRequest removes the entries from both lists together.
    completions_.emplace_back(request.get(), std::move(completions));
    request->start();
    return std::nullopt;
}

std::shared_ptr<NATMappingRequest> NATService::requestForPort(std::int64_t port, bool isUDP) const {
    for (const auto& request : requests_) {
        const auto& requestPort = isUDP ? request->internalUDPPort() : request->internalTCPPort();
        if (requestPort == port) return request;
    }
    return nullptr;
}

// Either output may be null and is then skipped. The address is overwritten even when none is
// known, but the external port is left untouched when the table lacks the port, so callers should
// pass in an empty optional. With "20443" -> {"externalPort": 30001}, port 20443 yields 30001 and
// port 80 changes nothing.
void NATService::mappingForPort(std::int64_t port, const Dictionary& table, const std::optional<std::string>& address,
                                std::optional<std::string>* externalIP, std::optional<std::int64_t>* externalPort) {
    if (externalIP) *externalIP = address;
    if (!externalPort) return;
    const auto entry = table.dictionaryForKey(std::to_string(port));
    if (entry) *externalPort = entry->integerForKey("externalPort");
}

void NATService::mappingForTCPPort(std::int64_t port, std::optional<std::string>* externalIP, std::optional<std::int64_t>* externalPort) const {
    mappingForPort(port, tcpMappings_, externalIP_, externalIP, externalPort);
}

void NATService::mappingForUDPPort(std::int64_t port, std::optional<std::string>* externalIP, std::optional<std::int64_t>* externalPort) const {
    mappingForPort(port, udpMappings_, externalIP_, externalIP, externalPort);
}

// Takes the request out of both lists before running its completion. The completion can therefore
// ask for the same port again without being told that a request is active, and no iterator is held
// while it changes the lists.
void NATService::handleCompletedRequest(NATMappingRequest& request, const std::optional<Error>& error) {
    const auto found = std::find_if(completions_.begin(), completions_.end(), [&](const auto& entry) { return entry.first == &request; });
    Completions completions;
    if (found != completions_.end()) {
        // Moved out first, since the erase destroys the stored entry.
        completions = std::move(found->second);
        completions_.erase(found);
    }
    // Kept alive until the completion has run.
    std::shared_ptr<NATMappingRequest> keep;
    const auto at = std::find_if(requests_.begin(), requests_.end(), [&](const auto& r) { return r.get() == &request; });
    if (at != requests_.end()) {
        keep = *at;
        requests_.erase(at);
    }
    if (request.createMapping()) {
        if (!completions.create) return;
        if (error) {
            completions.create(std::nullopt, std::nullopt, error);
            return;
        }
        std::optional<std::string> address;
        std::optional<std::int64_t> externalPort;
        // The answer is read from the tables, not from the request. A request must therefore
        // report its mapping and the address before it reports its finish: after
        // addMappingForInternalTCPPort(20443, 30001) the completion gets 30001, without it an
        // empty port and no error.
        mappingForPort(request.port(), request.isUDP() ? udpMappings_ : tcpMappings_, externalIP_, &address, &externalPort);
        completions.create(address, externalPort, std::nullopt);
    } else if (completions.destroy) {
        completions.destroy(error);
    }
}

// Created on first use and then kept for the life of the service, so successive requests share one
// client and its socket.
PMP& NATService::pmpServiceProvider() {
    if (!pmp_) pmp_ = std::make_unique<PMP>();
    return *pmp_;
}

ServiceBrowser& NATService::serviceBrowser() { return browser_ ? *browser_ : TovrinApplication::shared().serviceBrowser(); }

// Handed out as a shared pointer, so a holder can keep the client alive beyond the service.
std::shared_ptr<UPNPIGD> NATService::upnpServiceProvider() {
    if (!upnp_) upnp_ = std::make_shared<UPNPIGD>();
    return upnp_;
}

void NATService::discoveredExternalIP(const std::string& address) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "discoveredExternalIP: %@", address);
    externalIP_ = address;
}

// The key is the internal port as decimal text, the form mappingForPort looks up: 20443 to 30001
// is stored as "20443" -> {"externalPort": 30001}.
void NATService::addMappingForInternalUDPPort(std::int64_t internalPort, std::int64_t externalPort) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "addMappingForInternalPort: adding %@ port mapping %@ (int) <--> %@ (ext)", "UDP",
                     Value(internalPort), Value(externalPort));
    udpMappings_.setObject(Dictionary::make({{"externalPort", externalPort}}), std::to_string(internalPort));
}

void NATService::addMappingForInternalTCPPort(std::int64_t internalPort, std::int64_t externalPort) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "addMappingForInternalPort: adding %@ port mapping %@ (int) <--> %@ (ext)", "TCP",
                     Value(internalPort), Value(externalPort));
    tcpMappings_.setObject(Dictionary::make({{"externalPort", externalPort}}), std::to_string(internalPort));
}

// The key must be built exactly as in the add, or the entry would stay and still be reported as
// mapped.
void NATService::removeMappingForInternalUDPPort(std::int64_t internalPort) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Removing %@ port mapping %@ (int)", "UDP", Value(internalPort));
    udpMappings_.removeObjectForKey(std::to_string(internalPort));
}

void NATService::removeMappingForInternalTCPPort(std::int64_t internalPort) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Removing %@ port mapping %@ (int)", "TCP", Value(internalPort));
    tcpMappings_.removeObjectForKey(std::to_string(internalPort));
}

// Success and failure share one path; the empty error is what marks success there.
void NATService::natMappingRequestDidFinish(NATMappingRequest& request) { handleCompletedRequest(request, std::nullopt); }

void NATService::natMappingRequestDidFail(NATMappingRequest& request, const Error& error) { handleCompletedRequest(request, error); }
