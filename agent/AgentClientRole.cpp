#include "agent/AgentClientRole.h"

#include "agent/AgentAppDelegate.h"
#include "agent/AgentPairingDialogs.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/UserDefaults.h"
#include "remoteaccess/RemoteAccessService.h"

void AgentClientRole::enterBeforeLaunch() {
    // Written as the master-mode switch writes them; the launch step then leaves them alone.
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    defaults.setBool(false, "mastermode");
    defaults.setBool(false, "softagent");
    defaults.synchronize();
}

void AgentClientRole::startAfterLaunch(AgentAppDelegate& delegate, const std::optional<std::string>& pairWith) {
    if (pairWith) {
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
