#include "agent/AgentClientRole.h"

#include "agent/AgentAppDelegate.h"
#include "agent/AgentPairingDialogs.h"
#include "agent/VeltisHub.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "remoteaccess/RemoteAccessService.h"

void AgentClientRole::startAfterLaunch(AgentAppDelegate& delegate, const std::optional<std::string>& pairWith) {
    if (pairWith) {
        TovrinConfiguration& configuration = TovrinConfiguration::shared();
        // The hub role is left as the master-mode switch leaves it (a first start has made this
        // agent the hub of an empty home): its services, certificate and remote-access record go.
        // The record of an earlier hub goes too: the hub named here is trusted on first use, and
        // its certificate is pinned from its home on. Then the services of a client start.
        configuration.enableMasterMode(false, true);
        configuration.removeRemoteAccessPrefs();
        delegate.hub().startServices();
        TovrinLogMessage(3, TovrinLogContextDefault, "client role: pairing with the hub at %@", *pairWith);
        delegate.pairingDialogs().pairWithAgentAction(Dictionary::make({{"address", *pairWith}, {"agent", true}}));
        return;
    }
    if (TovrinApplication::shared().tovrinWebBackend()) return;
    const std::optional<std::string> hub = TovrinConfiguration::shared().remoteAccessAgentIP();
    if (!hub || hub->empty() || !RemoteAccessService::haveClientAuthenticationToken()) {
        TovrinLogMessage(3, TovrinLogContextDefault, "client role: not paired with a hub");
        return;
    }
    TovrinLogMessage(3, TovrinLogContextDefault, "client role: connecting to the hub at %@", *hub);
    RemoteAccessService::sharedService().connectToHub([address = *hub](const std::optional<Error>& error) {
        if (error) {
            TovrinLogMessage(1, TovrinLogContextDefault, "client role: cannot connect to the hub at %@: %@", address, error->text());
        } else {
            TovrinLogMessage(3, TovrinLogContextDefault, "client role: connected to the hub at %@", address);
        }
    });
}
