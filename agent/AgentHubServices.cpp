// The agent's hub services: what VeltisHub starts and stops, mapped onto the application's objects.
// The cloud heartbeat, the persistent cloud connection and the cloud configuration sync are not in
// this build; each says so in the log when it is asked for and does nothing. The account login is.
#include "agent/VeltisHub.h"

#include "agent/DiagnosticsUpload.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "discovery/ServiceBrowser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "sync/TovrinSync.h"

namespace {

class AgentHubServices : public VeltisHubServices {
public:
    bool tovrinWebBackend() override { return application().tovrinWebBackend(); }
    bool tovrinAgentSandbox() override { return application().tovrinAgentSandbox(); }

    void startRSListener() override { application().tovrinSync().startRSListener(); }
    void startWebService() override { application().tovrinSync().startWebService(); }
    void stopRSListener() override { application().tovrinSync().stopRSListener(); }
    void stopWebService() override { application().tovrinSync().stopWebService(); }
    void startTovrinCloudHeartbeat() override { notAvailable("startTovrinCloudHeartbeat", "the cloud heartbeat"); }
    void stopTovrinCloudHeartbeat() override {}

    void createCloudConnection() override {
        // The connection is opened only for a signed-in account, which this build never has.
        if (TovrinAccountManager::shared().isLoggedIn()) notAvailable("createConnection", "the persistent cloud connection");
    }
    void closeCloudConnection() override {}

    void startSSDPResponder() override { application().serviceBrowser().startSSDPResponder(); }
    void stopSSDPResponder() override { application().serviceBrowser().stopSSDPResponder(); }
    void stopSSDPListener() override { application().serviceBrowser().stopSSDPListener(); }

    void syncCurrentConfigWithCloud() override { notAvailable("syncCurrentConfigWithCloud", "the cloud configuration sync"); }
    bool haveVeltisControlCredentials() override { return TovrinConfiguration::shared().haveVeltisControlCredentials(); }
    std::int64_t loginState() override { return TovrinAccountManager::shared().loginState(); }
    bool isLoggedIn() override { return TovrinAccountManager::shared().isLoggedIn(); }
    std::optional<Error> loginWithSavedCredentials(LoginCompletion completion) override {
        return TovrinAccountManager::shared().loginWithSavedCredentials(
            [completion = std::move(completion)](bool success, const std::optional<Error>& error) {
                if (completion) completion(success, error.value_or(Error()));
            });
    }
    void ensureHomeName() override { TovrinConfiguration::shared().homeName(true); }

    void uploadLog() override { DiagnosticsUpload::shared().uploadLogForHandset(); }

private:
    static TovrinApplication& application() { return TovrinApplication::shared(); }
    static void notAvailable(const char* operation, const char* what) {
        TovrinLogMessage(2, TovrinLogContextDefault, "%@: %@ is not available in this build", operation, what);
    }
};

}  // namespace

std::unique_ptr<VeltisHubServices> makeAgentHubServices() { return std::make_unique<AgentHubServices>(); }
