// The agent's hub services: what VeltisHub starts and stops, mapped onto the application's objects.
#include "agent/VeltisHub.h"

#include "agent/DiagnosticsUpload.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinConfigHomes.h"
#include "discovery/ServiceBrowser.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "remoteaccess/TovrinCloudPersistentConnectionManager.h"
#include "sync/TovrinSync.h"

namespace {

// Passes the hub's calls on to the application's shared objects. It has no fields, so several
// instances would act on the same objects, and starting and stopping have to be balanced by the
// caller.
class AgentHubServices : public VeltisHubServices {
public:
    bool tovrinWebBackend() override { return application().tovrinWebBackend(); }
    bool tovrinAgentSandbox() override { return application().tovrinAgentSandbox(); }

    void startRSListener() override { application().tovrinSync().startRSListener(); }
    void startWebService() override { application().tovrinSync().startWebService(); }
    void stopRSListener() override { application().tovrinSync().stopRSListener(); }
    void stopWebService() override { application().tovrinSync().stopWebService(); }
    void startTovrinCloudHeartbeat() override { application().tovrinSync().startTovrinCloudHeartbeat(); }
    void stopTovrinCloudHeartbeat() override { application().tovrinSync().stopTovrinCloudHeartbeat(); }

    void createCloudConnection() override { application().cloudConnectionManager().createConnection(); }
    void closeCloudConnection() override { application().cloudConnectionManager().closeConnection(); }

    void startSSDPResponder() override { application().serviceBrowser().startSSDPResponder(); }
    void stopSSDPResponder() override { application().serviceBrowser().stopSSDPResponder(); }
    void stopSSDPListener() override { application().serviceBrowser().stopSSDPListener(); }

    void syncCurrentConfigWithCloud() override { TovrinConfigHomes::shared().syncCurrentConfigWithCloud(); }
    bool haveVeltisControlCredentials() override { return TovrinConfiguration::shared().haveVeltisControlCredentials(); }
    std::int64_t loginState() override { return TovrinAccountManager::shared().loginState(); }
    bool isLoggedIn() override { return TovrinAccountManager::shared().isLoggedIn(); }
    // Errors can come back in two ways: as the return value of this call and through the
    // completion.
    std::optional<Error> loginWithSavedCredentials(LoginCompletion completion) override {
        // The lambda owns the completion, so it remains valid for as long as the manager keeps the
        // callback.
        return TovrinAccountManager::shared().loginWithSavedCredentials(
            [completion = std::move(completion)](bool success, const std::optional<Error>& error) {
                // An empty completion is allowed. The hub's callback takes a plain Error, so a
                // missing one becomes a default Error; success, not the error, tells the outcome.
                if (completion) completion(success, error.value_or(Error()));
            });
    }
    void ensureHomeName() override { TovrinConfiguration::shared().homeName(true); }

    void uploadLog() override { DiagnosticsUpload::shared().uploadLogForHandset(); }

private:
    // Looked up on each call instead of being stored, so creating the services does not yet touch
    // the application object.
    static TovrinApplication& application() { return TovrinApplication::shared(); }
};

}  // namespace

// The caller owns the result and sees only the interface, since the class is local to this source
// file.
std::unique_ptr<VeltisHubServices> makeAgentHubServices() { return std::make_unique<AgentHubServices>(); }
