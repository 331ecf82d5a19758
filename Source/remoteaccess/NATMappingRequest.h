#pragma once
// NATMappingRequest: one request to create (or renew) or remove the router's mapping of one
// internal port: NAT-PMP first, UPnP IGD second; the result goes to its delegate (NATService).
//
//   auto request = NATMappingRequest::mappingRequestForTCPPort(20443, /*createMapping=*/true, &delegate);
//   request->start();
//   // -> delegate.addMappingForInternalTCPPort(20443, 20443), then natMappingRequestDidFinish(request)
//   //    or natMappingRequestDidFail(request, NAT error 3)
//
// NAT-PMP: each state's request goes out at 0, 0.25, 0.75, 1.25 and 1.75 s; no reply by 2.25 s, a
// failure reply or no socket ends the phase (error 2 or the gateway's code, logged) and UPnP IGD
// begins. Only replies for this request's port and protocol count, so requests for different
// ports never finish each other. The gateway is looked up afresh for every request.
//
// UPnP IGD: the discovery browser's search listener is opened (it then runs until shut-down) and
// four of its targeted searches look for the gateway; only replies from the default gateway, with
// a description on the gateway, are taken. A probe of every description found
// (GetExternalIPAddress), then the gateway's mapping list: an
// entry of this hub (its address, this port and protocol, the hub's description) is deleted first;
// then AddPortMapping (a second one with a permanent lease after fault 725). Entries of other
// hosts or programs are left alone.
//
// The delegate hears the outcome once, later on the request's run loop, never inside a call of
// its own; after that the request reports nothing more. Destroying the request stops its timer,
// searches and observers; late replies then find nothing.
//
// Threads: everything on the run loop of the thread that called start().

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

class NATMappingRequest;
class PMP;
class RunLoop;
class ServiceBrowser;
class Timer;
class UPNPIGD;
class UPNPIGDDevice;

class NATMappingRequestDelegate {
public:
    virtual ~NATMappingRequestDelegate() = default;
    virtual PMP& pmpServiceProvider() = 0;
    virtual std::shared_ptr<UPNPIGD> upnpServiceProvider() = 0;
    // The discovery browser whose search finds the gateway.
    virtual ServiceBrowser& serviceBrowser() = 0;
    virtual void discoveredExternalIP(const std::string&) {}
    virtual void addMappingForInternalUDPPort(std::int64_t /*internalPort*/, std::int64_t /*externalPort*/) {}
    virtual void addMappingForInternalTCPPort(std::int64_t /*internalPort*/, std::int64_t /*externalPort*/) {}
    virtual void removeMappingForInternalUDPPort(std::int64_t /*internalPort*/) {}
    virtual void removeMappingForInternalTCPPort(std::int64_t /*internalPort*/) {}
    virtual void natMappingRequestDidFinish(NATMappingRequest&) {}
    virtual void natMappingRequestDidFail(NATMappingRequest&, const Error&) {}
};

// Errors of the domain "NAT" (NATErrorDomain).
enum NATErrorCode : std::int64_t {
    NATErrorRequestActive = 1,
    NATErrorPMPTimedOut = 2,
    NATErrorNoDevice = 3,
    NATErrorMissingPort = 4,
    NATErrorUPnPAddFailed = 201,
    NATErrorUPnPDeleteFailed = 202,
};

class NATMappingRequest : public std::enable_shared_from_this<NATMappingRequest> {
public:
    enum PMPState : std::uint64_t {
        kPMPState_DeterminingExternalIP = 1,
        kPMPState_AddingPortMapping = 2,
        kPMPState_DeletingPortMapping = 3,
    };

    struct Timing {
        double pmpFirstRetry = 0.25;
        double pmpRetry = 0.5;
        std::int64_t pmpMaximumAttempts = 5;
        // Each gateway search: a message at once and `searchReattempts` more, `searchInterval` apart.
        double searchInterval = 3.5;
        unsigned searchReattempts = 3;
    };

    static constexpr double defaultLeaseDuration = 3600;
    static const std::vector<std::string>& upnpSearchTargets();

    static std::shared_ptr<NATMappingRequest> mappingRequestForUDPPort(std::optional<std::int64_t> port, bool createMapping,
                                                                       NATMappingRequestDelegate* delegate, Timing timing);
    static std::shared_ptr<NATMappingRequest> mappingRequestForTCPPort(std::optional<std::int64_t> port, bool createMapping,
                                                                       NATMappingRequestDelegate* delegate, Timing timing);
    ~NATMappingRequest();
    NATMappingRequest(const NATMappingRequest&) = delete;
    NATMappingRequest& operator=(const NATMappingRequest&) = delete;

    void start();

    bool createMapping() const { return createMapping_; }
    bool isUDP() const { return internalUDPPort_.has_value(); }
    std::int64_t port() const { return internalUDPPort_ ? *internalUDPPort_ : internalTCPPort_.value_or(0); }
    const std::optional<std::int64_t>& internalUDPPort() const { return internalUDPPort_; }
    const std::optional<std::int64_t>& internalTCPPort() const { return internalTCPPort_; }
    const Dictionary& userInfo() const { return userInfo_; }
    void setUserInfo(Dictionary userInfo) { userInfo_ = std::move(userInfo); }
    NATMappingRequestDelegate* delegate() const { return delegate_; }
    std::uint64_t currentServiceProvider() const { return currentServiceProvider_; }
    std::uint64_t pmpState() const { return pmpState_; }
    std::int64_t pmpAttempts() const { return pmpAttempts_; }
    double upnpLeaseDuration() const { return upnpLeaseDuration_; }
    std::uint64_t upnpAddPortMappingAttempts() const { return upnpAddPortMappingAttempts_; }
    const std::shared_ptr<UPNPIGDDevice>& upnpDevice() const { return upnpDevice_; }
    std::string description() const;

private:
    NATMappingRequest(std::optional<std::int64_t> udpPort, std::optional<std::int64_t> tcpPort, NATMappingRequestDelegate* delegate,
                      bool createMapping, Timing timing);

    // --- Providers ---
    void advanceProviders();
    void handleError(const Error& error);
    // Reports to the delegate later on this loop, once; the request is silent afterwards.
    void finishWithError(const std::optional<Error>& error);

    // --- NAT-PMP ---
    void setupPMP();
    void pmpAdvanceToState(std::uint64_t state);
    void pmpTimerFired();
    void installPMPTimerWithTimeout(double seconds);
    void removePMPTimer();
    void registerForPMPNotifications();
    void unregisterForPMPNotifications();
    bool isReplyForThisRequest(const Dictionary& userInfo) const;
    void pmpDetermineExternalIPDidFinish(const Notification& notification);
    void pmpAddMappingDidFinish(const Notification& notification);
    void pmpDeleteMappingDidFinish(const Notification& notification);
    void pmpRequestDidFail(const Notification& notification, std::uint64_t failedState);
    void cleanupPMP();

    // --- UPnP IGD ---
    void setupUPnP();
    void upnpDiscoverIGD();
    void upnpFoundDevice(const std::string& target, const Dictionary& headers, const Bytes& description);
    void upnpSearchCompleted(const std::string& target);
    void upnpFoundValidDevice();
    void upnpCheckPortMappings(const std::vector<Dictionary>& mappings);
    void upnpAddPortMapping();
    void upnpHandleAddPortMappingResponse(bool success, const std::optional<Error>& error);
    void cleanupUPnP();

    bool createMapping_;
    bool upnpDiscoveryTimedOut_ = false;
    std::optional<std::int64_t> internalUDPPort_;
    std::optional<std::int64_t> internalTCPPort_;
    Dictionary userInfo_ = Dictionary::make();
    NATMappingRequestDelegate* delegate_;
    std::uint64_t currentServiceProvider_ = 0;
    std::uint64_t pmpState_ = 0;
    std::int64_t pmpAttempts_ = 0;
    std::shared_ptr<Timer> pmpTimer_;
    std::vector<ObserverToken> pmpObservers_;
    std::shared_ptr<UPNPIGD> upnp_;
    std::shared_ptr<UPNPIGDDevice> upnpDevice_;
    std::string upnpGateway_;                    // the default gateway, the one device taken
    ServiceBrowser* upnpBrowser_ = nullptr;       // the delegate's, which outlives its requests
    std::vector<std::string> upnpSearchesStarted_;  // the browser's searches this request runs
    double upnpLeaseDuration_ = defaultLeaseDuration;
    std::uint64_t upnpProbingDeviceCounter_ = 0;
    std::uint64_t upnpPendingSearches_ = 0;
    std::uint64_t upnpAddPortMappingAttempts_ = 0;
    Timing timing_;
    RunLoop* loop_ = nullptr;
};
