// The application's sync object, made here, and the configuration's host for it: the announcements,
// the listener, the events to handsets and the local web service that the configuration's changes
// and resets start, stop and tell.
#include <memory>
#include <mutex>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"
#include "devices/AgentCommandRelay.h"
#include "listings/Favorites.h"
#include "remoteaccess/RemoteAccessService.h"
#include "remoteaccess/RemoteAccessWebClient.h"
#include "sync/TovrinSync.h"
#include "sync/TovrinSyncService.h"
#include "sync/TovrinWebClient.h"
#include "webservice/TovrinWebService.h"
#include "webservice/TovrinWebServiceInstance.h"

namespace {

// Looked up at each call and not kept, so the sync object is created at first use and not while
// the static objects below are set up.
TovrinSync& applicationSync() { return TovrinApplication::shared().tovrinSync(); }

// Holds no state of its own: each call is passed on to the application's sync object, to a static
// function of TovrinSync, or to the favourites.
class ApplicationConfigurationSync final : public ConfigurationSyncHost {
public:
    void deviceStatusChanged(const Dictionary& event) override {
        applicationSync().sendWebServiceEvent(event, TovrinSync::webServiceEventDeviceStatus);
    }
    void activityStateChanged(std::string_view activityUUID, const Value& state, std::string_view roomUUID) override {
        applicationSync().sendActivityUpdate(activityUUID, state, roomUUID);
    }
    void powerStateChanged(std::string_view deviceUUID, bool state) override { applicationSync().sendPowerUpdate(deviceUUID, state); }
    std::optional<Bytes> configurationData(bool includeImages) override { return TovrinSync::configurationData(includeImages); }
    // The second argument is false here, while the remote-access hook further down passes true for
    // the same function.
    bool activateConfigurationData(const Bytes& package) override { return TovrinSync::activateConfigurationData(package, false); }

    void sendAnnounce(bool reply) override { applicationSync().sendAnnounce(reply); }
    void sendGoodbye() override { applicationSync().sendGoodbye(); }
    void startListener() override { applicationSync().startRSListener(); }
    void stopListener() override { applicationSync().stopRSListener(); }
    bool isListening() override { return applicationSync().isListening(); }
    void setAnyHome(bool anyHome) override { applicationSync().setAnyHome(anyHome); }

    // A TLS port not bound yet (no certificate so far) is the configured one.
    std::optional<WebServicePorts> runningWebServicePorts() override {
        // The shared pointer keeps the service alive while its instances are read, even if it is
        // stopped meanwhile.
        const std::shared_ptr<TovrinWebService> service = applicationSync().webService();
        if (!service) return std::nullopt;
        // Starts from the configured ports, and each instance then overwrites the one of its kind.
        // With 8080 and 8443 configured and just a plain instance listening on 8081, the answer is
        // 8081 and 8443.
        WebServicePorts ports{TovrinWebService::configuredPort(), TovrinWebService::configuredSSLPort()};
        for (const auto& instance : service->instances()) {
            (instance->useSSL() ? ports.tls : ports.plain) = instance->listenPort();
        }
        return ports;
    }
    void startWebServiceOnPorts(const WebServicePorts& ports) override { applicationSync().startWebServiceOnPorts(ports.plain, ports.tls); }
    void stopWebService() override { applicationSync().stopWebService(); }
    // The channel favourites of the TV listings.
    void forgetFavorites() override { Favorites::reset(); }
};

// Installed by address, so it has to live as long as the host is in use; static storage gives it
// that.
ApplicationConfigurationSync applicationConfigurationSync;
// The comma expression exists to run the install during static initialization, before any code has
// to ask for it; the constant itself is not read.
[[maybe_unused]] const bool applicationConfigurationSyncInstalled = (ConfigurationSyncHost::install(&applicationConfigurationSync), true);

// The remote-access client sends through the web client and hands the hub's sync events to the
// sync event service.
bool installRemoteAccessClient() {
    // The hooks are filled in completely before they are moved into place. Their lambdas capture
    // nothing and find the shared objects when called, so installing them this early creates no
    // sync object.
    RemoteAccessClientHooks hooks;
    hooks.makeWebClient = [](const RemoteAccessHubEndpoint& endpoint) -> std::shared_ptr<RemoteAccessWebClient> {
        auto host = TovrinWebClientHost::host(endpoint.address, endpoint.port, endpoint.identifier, endpoint.authToken, endpoint.ssl);
        // Without a host there is no client, and the caller gets null.
        if (!host) return nullptr;
        return TovrinWebClient::clientWithHost(std::move(host));
    };
    hooks.certificateOfConfigurationPackage = [](const Bytes& package) -> std::optional<std::string> {
        const std::optional<Dictionary> decoded = TovrinSync::configurationPackageWithData(package);
        if (!decoded) return std::nullopt;
        // Gives the certificate text only if the value at the end of this path is a string; a
        // package that can't be decoded has already given nothing.
        return decoded->objectForKey("config").objectForKey("remoteAccess").objectForKey("pemCertificate").asString();
    };
    hooks.activateConfigurationPackage = [](const Bytes& package) { return TovrinSync::activateConfigurationData(package, true); };
    hooks.setPairingInProgress = [](bool inProgress) { applicationSync().setPairingInProgress(inProgress); };
    // Hands out a copy, so the caller does not work on the sync object's own list.
    hooks.visibleAgents = [] { return applicationSync().allVisibleAgents().copy(); };
    RemoteAccessClientHooks::install(std::move(hooks));
    RemoteAccessService::setSyncEventReceiver(
        [](const Dictionary& event) { TovrinSyncService::shared().receivedEventDict(event, nullptr, nullptr); });
    return true;
}
// Runs the installation at static initialization, like the constant above.
[[maybe_unused]] const bool remoteAccessClientInstalled = installRemoteAccessClient();

// The command controller of another computer's agent has no line: its commands go as agent
// commands of the application's sync object.
class ApplicationAgentCommandRelay final : public AgentCommandRelay {
public:
    // The result of the sync object's send goes back to the caller unchanged.
    bool sendAgentCommand(std::string_view command, const std::optional<std::string>& param, const std::optional<std::string>& agent,
                          const std::optional<std::string>& address) override {
        return applicationSync().sendAgentCommand(command, param, agent, address);
    }
};
// This relay is handed over as a shared pointer, so unlike the configuration host it needs no
// static object here.
[[maybe_unused]] const bool agentCommandRelayInstalled =
    (AgentCommandRelay::install(std::make_shared<ApplicationAgentCommandRelay>()), true);

}  // namespace

TovrinSync& TovrinApplication::tovrinSync() {
    // The lock makes simultaneous first callers share one object. It is held during construction
    // but released before the reference is used, so it does not guard calls on the sync object.
    std::lock_guard guard(lock_);
    if (!tovrinSync_) tovrinSync_ = std::make_shared<TovrinSync>();
    return *tovrinSync_;
}
