#include "agent/AgentClientRole.h"

#include <unistd.h>

#include "agent/AgentAppDelegate.h"
#include "agent/AgentPairingDialogs.h"
#include "agent/VeltisHub.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/BlockHelper.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "remoteaccess/RemoteAccessHubTrust.h"
#include "remoteaccess/RemoteAccessService.h"
#include "remoteaccess/RemoteAccessServicePairingHandler.h"
#include "webservice/TovrinWebServiceIdentity.h"

namespace {

void agentClientRolePair(AgentAppDelegate& delegate, const std::string& address) {
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // The hub role is left as the master-mode switch leaves it (a first start has made this
    // agent the hub of an empty home): its services, certificate and remote-access record go.
    // The record of an earlier hub goes too. Then the services of a client start.
    configuration.enableMasterMode(false, true);
    configuration.removeRemoteAccessPrefs();
    delegate.hub().startServices();
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "client role: pairing with the hub at %@", address);
    delegate.pairingDialogs().pairWithAgentAction(Dictionary::make({{"address", address}, {"agent", true}}));
}

}  // namespace

void AgentClientRole::startAfterLaunch(AgentAppDelegate& delegate, const std::optional<std::string>& pairWith,
                                       const std::optional<std::string>& hubFingerprint, std::function<void()> onRefused) {
    if (pairWith) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "client role: reading the certificate of the hub at %@", *pairWith);
        // The handshake and the user's answer take their time: off the main thread. The delegate
        // lives as long as the main loop that runs the answer.
        BlockHelper::defaultQueueBlock([&delegate, address = *pairWith, hubFingerprint, onRefused = std::move(onRefused)] {
            RemoteAccessHubTrust::Decision decision =
                RemoteAccessHubTrust::decide(address, RemoteAccessServicePairingHandler::hubPort(), hubFingerprint, STDIN_FILENO, STDERR_FILENO,
                                             TovrinWebServiceIdentity::certificatePEM());
            BlockHelper::mainQueueBlock([&delegate, address, decision = std::move(decision), onRefused] {
                if (!decision.pair) {
                    TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "client role: %@", decision.message);
                    if (onRefused) onRefused();
                    return;
                }
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "client role: the hub at %@ presents the confirmed certificate %@", address,
                                 decision.fingerprint.value_or(""));
                RemoteAccessServicePairingHandler::expectHubCertificate(address, decision.certificate);
                agentClientRolePair(delegate, address);
            });
        });
        return;
    }
    if (TovrinApplication::shared().tovrinWebBackend()) return;
    const std::optional<std::string> hub = TovrinConfiguration::shared().remoteAccessAgentIP();
    if (!hub || hub->empty() || !RemoteAccessService::haveClientAuthenticationToken()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "client role: not paired with a hub");
        return;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "client role: connecting to the hub at %@", *hub);
    RemoteAccessService::sharedService().connectToHub([address = *hub](const std::optional<Error>& error) {
        if (error) {
            TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault, "client role: cannot connect to the hub at %@: %@", address, error->text());
        } else {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "client role: connected to the hub at %@", address);
        }
    });
}
