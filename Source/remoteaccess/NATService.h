#pragma once
// NATService: the hub's port mappings on the home router. A caller asks for the mapping (or its
// removal) of one internal port; one NATMappingRequest per port and protocol does the work
// (NAT-PMP, then UPnP IGD) and the completion reports the router's external address and port.
//
//   NATService::shared().createMappingForTCPPort(20443,
//       [](const std::optional<std::string>& externalIP, std::optional<std::int64_t> externalPort,
//          const std::optional<Error>& error) { ... });
//   NATService::shared().destroyMappingForTCPPort(20443, [](const std::optional<Error>& error) { ... });
//
// A second request for a port whose request still runs gets error 1 at once (the running one
// goes on); a missing port error 4; a request every provider failed error 3. Completions run on
// the run loop of the thread that asked (the main thread in the hub), never inside the call.
// Nothing waits for the router: every step is a socket event or a timer.
//
// The service keeps what it mapped per protocol (internal port -> {"externalPort"}) and the last
// external address any request learned (never cleared).
//
// Threads: one thread, the caller's (the main thread); the clients it owns live there too.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"
#include "remoteaccess/NATMappingRequest.h"

class PMP;
class ServiceBrowser;
class UPNPIGD;

class NATService : public NATMappingRequestDelegate {
public:
    using CreateCompletion = std::function<void(const std::optional<std::string>& externalIP, std::optional<std::int64_t> externalPort,
                                                const std::optional<Error>& error)>;
    using DestroyCompletion = std::function<void(const std::optional<Error>& error)>;

    static NATService& shared();
    // The gateway is searched for with `browser`'s targeted searches: the application's browser
    // unless one is given (which must outlive the service).
    explicit NATService(NATMappingRequest::Timing timing = {}, ServiceBrowser* browser = nullptr);
    ~NATService() override;
    NATService(const NATService&) = delete;
    NATService& operator=(const NATService&) = delete;

    void createMappingForTCPPort(std::optional<std::int64_t> port, CreateCompletion completion);
    void createMappingForUDPPort(std::optional<std::int64_t> port, CreateCompletion completion);
    void destroyMappingForTCPPort(std::optional<std::int64_t> port, DestroyCompletion completion);
    void destroyMappingForUDPPort(std::optional<std::int64_t> port, DestroyCompletion completion);

    std::shared_ptr<NATMappingRequest> requestForPort(std::int64_t port, bool isUDP) const;
    std::shared_ptr<NATMappingRequest> requestForTCPPort(std::int64_t port) const { return requestForPort(port, false); }
    std::shared_ptr<NATMappingRequest> requestForUDPPort(std::int64_t port) const { return requestForPort(port, true); }
    // The address always (as known); the external port when the table has the port.
    void mappingForTCPPort(std::int64_t port, std::optional<std::string>* externalIP, std::optional<std::int64_t>* externalPort) const;
    void mappingForUDPPort(std::int64_t port, std::optional<std::string>* externalIP, std::optional<std::int64_t>* externalPort) const;

    const std::optional<std::string>& externalIP() const { return externalIP_; }
    const std::vector<std::shared_ptr<NATMappingRequest>>& requests() const { return requests_; }

    // --- NATMappingRequestDelegate ---
    PMP& pmpServiceProvider() override;
    std::shared_ptr<UPNPIGD> upnpServiceProvider() override;
    ServiceBrowser& serviceBrowser() override;
    void discoveredExternalIP(const std::string& address) override;
    void addMappingForInternalUDPPort(std::int64_t internalPort, std::int64_t externalPort) override;
    void addMappingForInternalTCPPort(std::int64_t internalPort, std::int64_t externalPort) override;
    void removeMappingForInternalUDPPort(std::int64_t internalPort) override;
    void removeMappingForInternalTCPPort(std::int64_t internalPort) override;
    void natMappingRequestDidFinish(NATMappingRequest& request) override;
    void natMappingRequestDidFail(NATMappingRequest& request, const Error& error) override;

private:
    struct Completions {
        CreateCompletion create;
        DestroyCompletion destroy;
    };
    std::optional<Error> createMappingRequestForPort(std::optional<std::int64_t> port, bool createMapping, bool isUDP, Completions completions);
    void handleCompletedRequest(NATMappingRequest& request, const std::optional<Error>& error);
    static void mappingForPort(std::int64_t port, const Dictionary& table, const std::optional<std::string>& address,
                               std::optional<std::string>* externalIP, std::optional<std::int64_t>* externalPort);

    NATMappingRequest::Timing timing_;
    ServiceBrowser* browser_;
    std::vector<std::shared_ptr<NATMappingRequest>> requests_;
    std::vector<std::pair<const NATMappingRequest*, Completions>> completions_;
    MutableDictionary udpMappings_ = MutableDictionary::make();
    MutableDictionary tcpMappings_ = MutableDictionary::make();
    std::optional<std::string> externalIP_;
    std::unique_ptr<PMP> pmp_;
    std::shared_ptr<UPNPIGD> upnp_;
};
