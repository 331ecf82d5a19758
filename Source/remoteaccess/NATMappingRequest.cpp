// NATMappingRequest: the NAT-PMP phase, then the UPnP IGD phase, of one port's mapping.

#include "remoteaccess/NATMappingRequest.h"

#include <algorithm>

#include "discovery/ServiceBrowser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "net/TovrinNetwork.h"
#include "platform/Format.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "remoteaccess/NATHelper.h"
#include "remoteaccess/PMP.h"
#include "remoteaccess/UPNPIGD.h"
#include "remoteaccess/UPNPIGDDevice.h"

namespace {

// Gives the upper-case spelling that UPnP mapping entries carry in NewProtocol and that
// addDevicePortMapping is given. NAT-PMP replies say "udp" and "tcp" in lower case, so
// isReplyForThisRequest compares against its own literals instead.
const char* protocolName(bool udp) { return udp ? "UDP" : "TCP"; }

}  // namespace

// The size of this list is also the starting value of upnpPendingSearches_, so a target can be
// added or removed here without touching the counting. The static is built on the first call and
// the reference stays valid afterwards.
const std::vector<std::string>& NATMappingRequest::upnpSearchTargets() {
    static const std::vector<std::string> targets = {
        "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
        "urn:schemas-upnp-org:service:WANIPConnection:1",
        "urn:schemas-upnp-org:service:WANPPPConnection:1",
        "upnp:rootdevice",
    };
    return targets;
}

// The result is null when there is no port, so callers must check it before start(). The object
// has to live in a shared_ptr, because the timer, observers and searches all take
// weak_from_this(); the private constructor leaves the two factories as the way to get one.
std::shared_ptr<NATMappingRequest> NATMappingRequest::mappingRequestForUDPPort(std::optional<std::int64_t> port, bool createMapping,
                                                                               NATMappingRequestDelegate* delegate, Timing timing) {
    if (!port) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "*** Missing UDP/TCP port for NAT mapping request");
        return nullptr;
    }
    return std::shared_ptr<NATMappingRequest>(new NATMappingRequest(port, std::nullopt, delegate, createMapping, timing));
}

// Leaves the UDP port empty, and that emptiness is what makes isUDP() false and port() fall
// through to the TCP port.
std::shared_ptr<NATMappingRequest> NATMappingRequest::mappingRequestForTCPPort(std::optional<std::int64_t> port, bool createMapping,
                                                                               NATMappingRequestDelegate* delegate, Timing timing) {
    if (!port) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "*** Missing UDP/TCP port for NAT mapping request");
        return nullptr;
    }
    return std::shared_ptr<NATMappingRequest>(new NATMappingRequest(std::nullopt, port, delegate, createMapping, timing));
}

// Nothing is sent or registered here. The factories fill exactly one of the two ports, and loop_
// stays null until start(), so start() must come before anything that sets a timer or reports a
// result.
NATMappingRequest::NATMappingRequest(std::optional<std::int64_t> udpPort, std::optional<std::int64_t> tcpPort,
                                     NATMappingRequestDelegate* delegate, bool createMapping, Timing timing)
    : createMapping_(createMapping), internalUDPPort_(udpPort), internalTCPPort_(tcpPort), delegate_(delegate), timing_(timing) {}

// Weak references are already expired at this point, so no callback can enter the object while it
// is torn down. The cleanup still calls the browser through a raw pointer, so the browser has to
// be alive here.
NATMappingRequest::~NATMappingRequest() {
    cleanupPMP();
    cleanupUPnP();
}

std::string NATMappingRequest::description() const {
    return stringWithFormat("<NATMappingRequest: %p>\n  delegate: %p\n  createMapping: %d\n  internalUDPPort: %@\n  internalTCPPort: %@\n"
                            "  currentServiceProvider: %lu\n  pmpState: %lu\n  pmpAttempts: %ld",
                            static_cast<const void*>(this), static_cast<const void*>(delegate_), createMapping_ ? 1 : 0,
                            internalUDPPort_ ? Value(*internalUDPPort_) : Value(), internalTCPPort_ ? Value(*internalTCPPort_) : Value(),
                            static_cast<unsigned long>(currentServiceProvider_), static_cast<unsigned long>(pmpState_),
                            static_cast<long>(pmpAttempts_));
}

// Entered by the owner for provider 0 (NAT-PMP) and again by advanceProviders for provider 1
// (UPnP); with other values it does nothing. The loop is taken on the first call only, so both
// phases stay on the same one. The delegate must be set, since both setup methods use it
// unchecked.
void NATMappingRequest::start() {
    if (!loop_) loop_ = RunLoop::current();
    if (currentServiceProvider_ == 0) {
        setupPMP();
    } else if (currentServiceProvider_ == 1) {
        setupUPnP();
    }
}

// --- Providers ---

void NATMappingRequest::handleError(const Error& error) {
    // The error of a single phase ends here, in the log. If UPnP fails as well, the delegate is
    // given NATErrorNoDevice from advanceProviders, whatever the phases reported: an add that
    // fails with 201 still reaches it as code 3.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "NAT error: %@", error.text());
    advanceProviders();
}

// Moves 0 to 1, which starts UPnP, or 1 to 2, which reports failure. A finished request has no
// delegate and goes no further. The NAT-PMP observers and timer are dropped first, so that phase
// cannot act on the request once UPnP has begun.
void NATMappingRequest::advanceProviders() {
    if (!delegate_) return;
    cleanupPMP();
    ++currentServiceProvider_;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "advanceProviders: switching NAT service providers");
    if (currentServiceProvider_ < 2) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "advanceProviders: adding port mapping via NAT service provider %lu",
                         static_cast<unsigned long>(currentServiceProvider_));
        start();
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "advanceProviders: exhausted NAT service providers, port mapping failed");
    finishWithError(Error(NATErrorDomain, NATErrorNoDevice, "Could not locate compatible NAT UPnP/PMP device"));
}

// A null error means success. Both outcomes pass through here, and the first call wins: it takes
// the delegate away, so a second call finds none and returns before anything is queued.
void NATMappingRequest::finishWithError(const std::optional<Error>& error) {
    NATMappingRequestDelegate* delegate = delegate_;
    // Cleared before the cleanup, because the callbacks test delegate_ to see whether the request
    // is still running. The local copy carries the pointer into the queued block.
    delegate_ = nullptr;
    cleanupPMP();
    cleanupUPnP();
    if (!delegate) return;
    // Later, so that the delegate may drop this request while nothing of it is on the stack.
    loop_->perform([weak = weak_from_this(), delegate, error] {
        // The owner keeps a running request; gone means the owner (the delegate) is gone too.
        const auto self = weak.lock();
        if (!self) return;
        if (error) {
            delegate->natMappingRequestDidFail(*self, *error);
        } else {
            delegate->natMappingRequestDidFinish(*self);
        }
    });
}

// --- NAT-PMP ---

void NATMappingRequest::setupPMP() {
    // A new mapping first asks for the external address and then adds; a removal needs no address
    // and starts directly with the delete.
    PMP& pmp = delegate_->pmpServiceProvider();
    pmp.startPMPListener();
    // The network may have changed since the last request (or the hub started before it).
    pmp.forgetGatewayIPAddress();
    const std::uint64_t first = createMapping_ ? kPMPState_DeterminingExternalIP : kPMPState_DeletingPortMapping;
    if (createMapping_) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPortMapping, "setupPMP: kPMPState_DeterminingExternalIP");
    // The observers go in before the first request is sent, so that its reply cannot arrive
    // unheard.
    registerForPMPNotifications();
    pmpAdvanceToState(first);
}

// Each state gets its own full set of attempts, as the count restarts at 0. Calling pmpTimerFired
// directly sends the first request at once instead of after a timer interval. The old timer goes
// first, or it would resend in the new state and use up one of its attempts.
void NATMappingRequest::pmpAdvanceToState(std::uint64_t state) {
    removePMPTimer();
    pmpState_ = state;
    pmpAttempts_ = 0;
    pmpTimerFired();
}

// Sends the current state's request and sets the timer for the next try, so the retries form a
// chain that a reply breaks by changing state or finishing. A creation passes through two states,
// so with the default timing a silent gateway costs 2.25 s, and one that answers each state late
// up to about 4.5 s.
void NATMappingRequest::pmpTimerFired() {
    if (!delegate_) return;
    ++pmpAttempts_;
    // Tested after the increment, so with a maximum of 5 the fifth call still sends and the sixth
    // gives up. The last request thereby gets a full pmpRetry interval to be answered.
    if (pmpAttempts_ > timing_.pmpMaximumAttempts) {
        removePMPTimer();
        handleError(Error(NATErrorDomain, NATErrorPMPTimedOut, stringWithFormat("PMP request timed out: %ld", static_cast<long>(pmpState_))));
        return;
    }
    const int type = isUDP() ? PMP::typeUDP : PMP::typeTCP;
    // NAT-PMP has 16-bit ports while port() is 64 bits wide, so callers must pass a port of at
    // most 65535 for the replies to match.
    const auto internalPort = static_cast<std::uint16_t>(port());
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPortMapping, "pmpTimerFired: %@ - %d", pmpAttempts_ == 1 ? "(null)" : "timer",
                     static_cast<int>(pmpState_));
    PMP& pmp = delegate_->pmpServiceProvider();
    switch (pmpState_) {
    case kPMPState_DeletingPortMapping: pmp.deletePortMapping(internalPort, type); break;
    // The internal port is also asked for as the external one. The gateway may grant another, so
    // pmpAddMappingDidFinish takes the external port from the reply.
    case kPMPState_AddingPortMapping: pmp.addPortMapping(internalPort, internalPort, type, defaultLeaseDuration); break;
    case kPMPState_DeterminingExternalIP: pmp.queryExternalIP(); break;
    // Nothing is sent, but the timer below is still set, so such a state ends in the time-out and
    // the request does not hang.
    default:
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "*** Unhandled PMP state: %lu", static_cast<unsigned long>(pmpState_));
        break;
    }
    installPMPTimerWithTimeout(pmpAttempts_ <= 1 ? timing_.pmpFirstRetry : timing_.pmpRetry);
}

// The timer fires once and pmpTimerFired sets the next one, with the earlier one removed here so
// that at most one is pending. It holds the request weakly, so a waiting timer does not keep a
// dropped request alive.
void NATMappingRequest::installPMPTimerWithTimeout(double seconds) {
    removePMPTimer();
    pmpTimer_ = Timer::scheduledTimer(*loop_, seconds, false, [weak = weak_from_this()](Timer&) {
        if (const auto self = weak.lock()) self->pmpTimerFired();
    });
}

// Invalidated before the reset, because the reset gives up the pointer through which the request
// can stop the timer. Calling it with no timer is fine.
void NATMappingRequest::removePMPTimer() {
    if (pmpTimer_) pmpTimer_->invalidate();
    pmpTimer_.reset();
}

// The notification center is shared, so each running request hears the replies meant for the
// others too, and every handler must filter with isReplyForThisRequest. Old observers are removed
// first, or a repeated setup would run each handler twice.
void NATMappingRequest::registerForPMPNotifications() {
    unregisterForPMPNotifications();
    NotificationCenter& center = NotificationCenter::defaultCenter();
    auto observe = [&](const char* name, void (NATMappingRequest::*handler)(const Notification&)) {
        // The locked pointer keeps the request alive until the handler returns, even if its owner
        // lets go of it meanwhile.
        pmpObservers_.push_back(center.addObserverForName(name, nullptr, nullptr, [weak = weak_from_this(), handler](const Notification& n) {
            if (const auto self = weak.lock()) (self.get()->*handler)(n);
        }));
    };
    observe(PMPDetermineExternalIPFinishedNotification, &NATMappingRequest::pmpDetermineExternalIPDidFinish);
    observe(PMPAddMappingFinishedNotification, &NATMappingRequest::pmpAddMappingDidFinish);
    observe(PMPDeleteMappingFinishedNotification, &NATMappingRequest::pmpDeleteMappingDidFinish);
    // The three failures share one handler, so each observer passes along the state its
    // notification name stands for.
    pmpObservers_.push_back(center.addObserverForName(PMPDetermineExternalIPFailedNotification, nullptr, nullptr,
                                                      [weak = weak_from_this()](const Notification& n) {
                                                          if (const auto self = weak.lock()) self->pmpRequestDidFail(n, kPMPState_DeterminingExternalIP);
                                                      }));
    pmpObservers_.push_back(center.addObserverForName(PMPAddMappingFailedNotification, nullptr, nullptr,
                                                      [weak = weak_from_this()](const Notification& n) {
                                                          if (const auto self = weak.lock()) self->pmpRequestDidFail(n, kPMPState_AddingPortMapping);
                                                      }));
    pmpObservers_.push_back(center.addObserverForName(PMPDeleteMappingFailedNotification, nullptr, nullptr,
                                                      [weak = weak_from_this()](const Notification& n) {
                                                          if (const auto self = weak.lock()) self->pmpRequestDidFail(n, kPMPState_DeletingPortMapping);
                                                      }));
}

void NATMappingRequest::unregisterForPMPNotifications() {
    for (const ObserverToken& token : pmpObservers_) NotificationCenter::defaultCenter().removeObserver(token);
    pmpObservers_.clear();
}

// For a TCP request on port 20443 that is adding, a reply with internalPort 20443 and portType
// "tcp" counts, while the same port with "udp" does not. It does not tell an add reply from a
// delete reply, so those two handlers check pmpState_ themselves.
bool NATMappingRequest::isReplyForThisRequest(const Dictionary& userInfo) const {
    if (!delegate_ || currentServiceProvider_ != 0) return false;
    // An address reply (or failure) has no port; it answers whoever is asking for the address.
    if (!userInfo.containsKey("internalPort")) return pmpState_ == kPMPState_DeterminingExternalIP;
    if (pmpState_ == kPMPState_DeterminingExternalIP) return false;
    return userInfo.integerForKey("internalPort") == port() && userInfo.stringForKey("portType") == (isUDP() ? "udp" : "tcp");
}

void NATMappingRequest::pmpDetermineExternalIPDidFinish(const Notification& notification) {
    if (!isReplyForThisRequest(notification.userInfo)) return;
    const std::optional<std::string> address = notification.userInfo.stringForKey("externalIP");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "PMP determined external IP: %@", address.value_or("(null)"));
    // A reply without a usable address is not passed on, but the mapping goes ahead all the same,
    // since adding it does not need the address.
    if (address && !address->empty()) delegate_->discoveredExternalIP(*address);
    pmpAdvanceToState(createMapping_ ? kPMPState_AddingPortMapping : kPMPState_DeletingPortMapping);
}

void NATMappingRequest::pmpAddMappingDidFinish(const Notification& notification) {
    if (!isReplyForThisRequest(notification.userInfo) || pmpState_ != kPMPState_AddingPortMapping) return;
    const Dictionary& info = notification.userInfo;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "PMP added mapping for %@ port %@ (int) <--> %@ (ext) with lifetime %@",
                     info.objectForKey("portType"), info.objectForKey("internalPort"), info.objectForKey("externalPort"),
                     info.objectForKey("lifetime"));
    // The filter above has already matched this port, so the fallback of 0 can only matter for the
    // external port.
    const std::int64_t internalPort = info.integerForKey("internalPort").value_or(0);
    const std::int64_t externalPort = info.integerForKey("externalPort").value_or(0);
    if (info.stringForKey("portType") == "udp") {
        delegate_->addMappingForInternalUDPPort(internalPort, externalPort);
    } else {
        delegate_->addMappingForInternalTCPPort(internalPort, externalPort);
    }
    // Must come after the delegate has been told of the mapping, because it sets delegate_ to
    // null.
    finishWithError(std::nullopt);
}

void NATMappingRequest::pmpDeleteMappingDidFinish(const Notification& notification) {
    if (!isReplyForThisRequest(notification.userInfo) || pmpState_ != kPMPState_DeletingPortMapping) return;
    const Dictionary& info = notification.userInfo;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "PMP removed mapping for %@ port %@", info.objectForKey("portType"),
                     info.objectForKey("internalPort"));
    const std::int64_t internalPort = info.integerForKey("internalPort").value_or(0);
    if (info.stringForKey("portType") == "udp") {
        delegate_->removeMappingForInternalUDPPort(internalPort);
    } else if (info.stringForKey("portType") == "tcp") {
        delegate_->removeMappingForInternalTCPPort(internalPort);
    }
    finishWithError(std::nullopt);
}

// A refusal ends the NAT-PMP phase at once, without the remaining retries. failedState only
// chooses the log text; whether the failure belongs to this request is decided from pmpState_.
void NATMappingRequest::pmpRequestDidFail(const Notification& notification, std::uint64_t failedState) {
    // A failure answers the state it came in, add or delete alike (gateways zero the fields).
    if (!isReplyForThisRequest(notification.userInfo)) return;
    const std::optional<Error> error = NATHelper::errorWithValue(notification.userInfo.objectForKey("error"));
    // The notification may hold nothing that converts to an error, and the log and handleError
    // need one either way.
    const Error reported = error.value_or(Error(NATErrorDomain, 0, ""));
    if (failedState == kPMPState_DeterminingExternalIP) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "PMP failed to determine external IP: %@", reported.text());
    } else if (failedState == kPMPState_AddingPortMapping) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "PMP failed to add mapping: %@", reported.text());
    } else {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "PMP failed to delete mapping: %@", reported.text());
    }
    removePMPTimer();
    handleError(reported);
}

// Safe to repeat: it runs on the provider change, at the finish and in the destructor. The PMP
// listener is left open, as it belongs to the delegate's provider and not to this request.
void NATMappingRequest::cleanupPMP() {
    unregisterForPMPNotifications();
    removePMPTimer();
}

// --- UPnP IGD ---

void NATMappingRequest::setupUPnP() {
    upnp_ = delegate_->upnpServiceProvider();
    const std::optional<std::string> gateway = TovrinNetwork::getGatewayAddress();
    // Replies are accepted by comparing their address with the gateway's, so without one no device
    // could qualify. The phase ends before any search is started.
    if (!gateway || *gateway == "0.0.0.0") {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "No default gateway to search for a UPnP IGD");
        advanceProviders();
        return;
    }
    upnpGateway_ = *gateway;
    upnpBrowser_ = &delegate_->serviceBrowser();
    // Targeted searches need the browser's search listener; once open it runs until shut-down.
    upnpBrowser_->startSSDPListener();
    upnpDiscoverIGD();
}

void NATMappingRequest::upnpDiscoverIGD() {
    ServiceBrowser& browser = *upnpBrowser_;
    // Set to the full count before the loop rather than counted up inside it, so the count cannot
    // reach 0 while targets are still waiting for their turn. With four targets of which one is
    // refused, it stands at 3 after the loop.
    upnpPendingSearches_ = upnpSearchTargets().size();
    for (const std::string& target : upnpSearchTargets()) {
        const bool started = browser.startSSDPSearchForDevice(
            target, timing_.searchInterval, timing_.searchReattempts,
            [weak = weak_from_this()](const std::string& found, const Dictionary& reply, const Bytes& description) {
                if (const auto self = weak.lock()) self->upnpFoundDevice(found, reply, description);
            },
            [weak = weak_from_this()](const std::string& completed) {
                if (const auto self = weak.lock()) self->upnpSearchCompleted(completed);
            });
        if (started) {
            // Only searches that this request started are remembered, so cleanupUPnP does not stop
            // one that another request is running for the same target.
            upnpSearchesStarted_.push_back(target);
        } else {
            // Another request searches for it, or the listener could not open: it ends for this one now.
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Search for device type %@ not started", target);
            --upnpPendingSearches_;
        }
    }
    // With no search running, no completion will ever arrive to end the phase, so it has to end
    // here.
    if (upnpPendingSearches_ == 0) {
        upnpDiscoveryTimedOut_ = true;
        advanceProviders();
    }
}

void NATMappingRequest::upnpFoundDevice(const std::string& target, const Dictionary& headers, const Bytes& description) {
    // The first device that passes its probe is kept, and replies after that are ignored. Until
    // then several probes may be under way at once.
    if (!delegate_ || upnpDevice_) return;
    // Another host of the home network cannot pose as the router (the browser fetched the
    // description only from the host that replied).
    if (headers.stringForKey("address") != upnpGateway_) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Ignoring SSDP reply from %@, which is not the gateway %@",
                         headers.objectForKey("address"), upnpGateway_);
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Found device matching SSDP query %@ . M-SEARCH response:\n%@", target, Value(headers));
    const std::shared_ptr<UPNPIGDDevice> device = UPNPIGDDevice::deviceWithType(target, description, headers);
    // Counted before the probe starts, so that upnpSearchCompleted can see it is out and does not
    // give up on the phase while an answer is pending.
    ++upnpProbingDeviceCounter_;
    upnp_->probeDeviceForIGDSupport(device, [weak = weak_from_this(), device](bool success, const std::optional<Error>& error) {
        const auto self = weak.lock();
        if (!self || !self->delegate_) return;
        // Lowered for every answer, including one that comes after another device was chosen, so
        // that it keeps matching the number of open probes.
        --self->upnpProbingDeviceCounter_;
        if (!self->upnpDevice_ && success && !error) {
            self->upnpDevice_ = device;
            if (device->externalIP()) self->delegate_->discoveredExternalIP(*device->externalIP());
            // upnpDevice_ must be set before this call, which queries the mappings of that device.
            self->upnpFoundValidDevice();
        } else if (self->upnpProbingDeviceCounter_ == 0 && self->upnpDiscoveryTimedOut_ && !self->upnpDevice_) {
            // Reached when the last probe fails after the searches have ended. Say the searches
            // end with one probe out: upnpSearchCompleted sees a count of 1 and waits, then the
            // failing probe brings it to 0 and moves on here.
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Finished probing UPnP devices. No valid devices found...");
            self->advanceProviders();
        }
    });
}

void NATMappingRequest::upnpSearchCompleted(const std::string& target) {
    // Done even for a finished request: the search is over, and a name left in the list would make
    // cleanupUPnP stop a later search for the same target.
    std::erase(upnpSearchesStarted_, target);
    if (!delegate_) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Completed search for device type: %@", target);
    // The count is unsigned, so lowering it at 0 would wrap to a huge value and the phase would
    // never end.
    if (upnpPendingSearches_ > 0) --upnpPendingSearches_;
    if (upnpPendingSearches_ > 0) return;
    upnpDiscoveryTimedOut_ = true;
    // An open probe may still find the gateway, and its callback then decides; a chosen device
    // means the mapping work is already under way.
    if (upnpProbingDeviceCounter_ == 0 && !upnpDevice_) advanceProviders();
}

// Runs once per request, because the probe callback calls it only while no device has been chosen
// and chooses one just before.
void NATMappingRequest::upnpFoundValidDevice() {
    upnp_->queryDevicePortMappings(upnpDevice_, [weak = weak_from_this()](const std::vector<Dictionary>& mappings) {
        const auto self = weak.lock();
        if (self && self->delegate_) self->upnpCheckPortMappings(mappings);
    });
}

// Looks for an earlier mapping of this hub before deciding. One that is found is deleted first,
// even when creating, so that the add does not meet a leftover entry. If the hub's own address is
// unknown, no entry matches and the list counts as having none.
void NATMappingRequest::upnpCheckPortMappings(const std::vector<Dictionary>& mappings) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Found %ld mappings", static_cast<long>(mappings.size()));
    // The entries hold ports as text, so the port is turned into text once for the comparison.
    const std::string portText = std::to_string(port());
    const std::optional<std::string> hubAddress = TovrinNetwork::getIPAddress();
    const Dictionary* ours = nullptr;
    for (const Dictionary& entry : mappings) {
        // Only the hub's own mapping: another host's, or another program's on this host, stays.
        if (entry.stringForKey("NewInternalPort") == portText && entry.stringForKey("NewProtocol") == protocolName(isUDP()) &&
            hubAddress && entry.stringForKey("NewInternalClient") == *hubAddress &&
            entry.stringForKey("NewPortMappingDescription") == UPNPIGD::portMappingDescription) {
            ours = &entry;
            break;
        }
    }
    if (!ours) {
        if (createMapping_) {
            upnpAddPortMapping();
        } else {
            // Removing a mapping that is not there counts as success. The delegate hears only the
            // finish, with no removal call before it.
            finishWithError(std::nullopt);
        }
        return;
    }
    // Copied because ours points into the caller's list, which need not exist any more when the
    // answer to the delete arrives.
    const Dictionary entry = *ours;
    // A UPnP mapping is identified by its remote host, external port and protocol, so these are
    // taken from the entry itself. Its external port may differ from port().
    upnp_->deleteDevicePortMapping(
        upnpDevice_, entry.stringForKey("NewExternalPort"), entry.stringForKey("NewProtocol"), entry.stringForKey("NewRemoteHost"),
        [weak = weak_from_this(), entry](bool deleted) {
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Finished deleting mapping");
            const auto self = weak.lock();
            if (!self || !self->delegate_) return;
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "Finished deleting mapping for %@. Deletion was %@", Value(entry),
                             deleted ? "successful" : "not successful");
            if (deleted) {
                // The conversion cannot throw, because this text was equal to
                // std::to_string(port()) when the entry was chosen.
                const std::int64_t internalPort = std::stoll(entry.stringForKey("NewInternalPort").value_or("0"));
                if (entry.stringForKey("NewProtocol") == "UDP") {
                    self->delegate_->removeMappingForInternalUDPPort(internalPort);
                } else {
                    self->delegate_->removeMappingForInternalTCPPort(internalPort);
                }
            }
            if (self->createMapping_) {
                // The add replaces the old entry on most gateways; its own answer decides.
                self->upnpAddPortMapping();
            } else if (deleted) {
                self->finishWithError(std::nullopt);
            } else {
                self->handleError(Error(NATErrorDomain, NATErrorUPnPDeleteFailed, "UPnP DeletePortMapping request failed"));
            }
        });
}

void NATMappingRequest::upnpAddPortMapping() {
    const std::optional<std::string> internalClient = TovrinNetwork::getIPAddress();
    const std::string portText = std::to_string(port());
    // Raised before the send, as the response handler reads it to tell the first attempt from the
    // second.
    ++upnpAddPortMappingAttempts_;
    upnp_->addDevicePortMapping(upnpDevice_, internalClient, portText, std::nullopt, portText, protocolName(isUDP()), upnpLeaseDuration_,
                                [weak = weak_from_this()](bool success, const std::optional<Error>& error) {
                                    const auto self = weak.lock();
                                    if (self && self->delegate_) self->upnpHandleAddPortMappingResponse(success, error);
                                });
}

// UPnP reports no port of its own here, so on success the requested port is given to the delegate
// as both internal and external.
void NATMappingRequest::upnpHandleAddPortMappingResponse(bool success, const std::optional<Error>& error) {
    if (success) {
        if (isUDP()) {
            delegate_->addMappingForInternalUDPPort(port(), port());
        } else {
            delegate_->addMappingForInternalTCPPort(port(), port());
        }
        finishWithError(std::nullopt);
        return;
    }
    // Only the first attempt is repeated. The first add asks for 3600 s; on fault 725 the lease
    // becomes 0 and the second goes out with the count at 2, so another 725 falls through to the
    // failure below instead of looping.
    if (error && error->domain == UPnPFaultErrorDomain && error->code == 725 && upnpAddPortMappingAttempts_ == 1) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping,
                         "NAT device indicates that only permanent leases are supported. Reattempting port mapping with lease duration of 0");
        // Must be set before the call below, which reads the member when it builds the request.
        upnpLeaseDuration_ = 0;
        upnpAddPortMapping();
        return;
    }
    if (error) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPortMapping, "NAT error: %@", error->text());
    handleError(Error(NATErrorDomain, NATErrorUPnPAddFailed, "UPnP AddPortMapping request failed"));
}

// The browser pointer is still null if the UPnP phase never got as far as searching. Probes and
// gateway calls are not cancelled here; their callbacks end by themselves when they find the
// request or its delegate gone.
void NATMappingRequest::cleanupUPnP() {
    // The searches this request still runs end with it, so that the next request can search again.
    if (upnpBrowser_) {
        for (const std::string& target : upnpSearchesStarted_) upnpBrowser_->stopSSDPSearchForDevice(target);
    }
    // Emptied so that the destructor, which runs this again after a finish, does not stop searches
    // that another request has started since.
    upnpSearchesStarted_.clear();
}
