// The application's cloud connections, made here, and the configuration's host for remote access.
#include "remoteaccess/TovrinApplicationRemoteAccess.h"

#include <memory>
#include <mutex>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"
#include "platform/NotificationCenter.h"
#include "remoteaccess/RemoteAccessService.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "remoteaccess/TovrinCloudPersistentConnectionManager.h"
#include "remoteaccess/TovrinRemoteAccessUtils.h"

namespace {

// Lets the configuration reach remote access through an interface, without depending on these
// classes itself. It has no state of its own: calls go to the account manager, the remote access
// service or the utilities.
class ApplicationConfigurationRemoteAccess final : public ConfigurationRemoteAccess {
public:
    bool isLoggedIn() override { return TovrinAccountManager::shared().isLoggedIn(); }
    std::optional<Account> account() override {
        const std::optional<TovrinAccount> account = TovrinAccountManager::shared().account();
        if (!account) return std::nullopt;
        return Account{account->firstName, account->lastName, account->email};
    }
    // First and last name give "Ann Lee", a first name alone "Ann"; without a first name the
    // e-mail is used, even if a last name is there.
    std::optional<std::string> accountName() override {
        TovrinAccountManager& accounts = TovrinAccountManager::shared();
        if (!accounts.isLoggedIn()) return std::nullopt;
        const std::optional<TovrinAccount> account = accounts.account();
        // Possible while logged in: the cookie is stored, but the account is held in memory, so
        // after a restart it is missing until a login answers or it is set.
        if (!account) return std::nullopt;
        if (account->firstName.empty()) return account->email;
        return account->lastName.empty() ? account->firstName : account->firstName + " " + account->lastName;
    }
    void logOutOfCloudAccount(bool announce) override {
        // The session announces a change of state itself; a caller that asks for the notice gets one.
        const bool announced = TovrinAccountManager::shared().logout();
        // logout() posts by itself when the state was not 0, whatever `announce` says. This line
        // covers a state that was already 0, so a caller that asks gets one notice, not two.
        if (announce && !announced) NotificationCenter::defaultCenter().postNotificationName(TovrinDidLogOutNotification);
    }

    bool isInPairedDeviceList() override { return RemoteAccessService::sharedService().isInPairedDeviceList(); }
    bool haveClientAuthenticationToken() override { return RemoteAccessService::haveClientAuthenticationToken(); }
    bool haveSyncConnection() override { return RemoteAccessService::sharedService().haveSyncConnection(); }
    void sendSyncEvent(const Dictionary& params, std::int64_t type) override {
        RemoteAccessService::sharedService().sendSyncEvent(params, type, {});
    }
    void closeConnections() override { RemoteAccessService::sharedService().closeConnections(); }
    std::optional<Dictionary> currentRemoteAccessAgent() override { return TovrinRemoteAccessUtils::currentRemoteAccessAgent(); }
    void updateCurrentRemoteAccessAgent(const std::optional<std::string>& name, const std::optional<std::string>& internalIPAddress) override {
        TovrinRemoteAccessUtils::updateCurrentRemoteAccessAgentWithName(name, internalIPAddress);
    }
    void generateSSLCertificate(CertificateCompletion completion) override {
        TovrinRemoteAccessUtils::generateSSLCertificate(std::move(completion));
    }
    void clearAgentCertificate() override { TovrinRemoteAccessUtils::clearAgentCertificate(); }
    void clearKeychain() override { TovrinRemoteAccessUtils::clearKeychain(); }
};

}  // namespace

bool installConfigurationRemoteAccess() {
    // Static because install() is given its address: the host has to outlive this call.
    static ApplicationConfigurationRemoteAccess host;
    ConfigurationRemoteAccess::install(&host);
    // The result lets a namespace-level constant call this during static initialisation. The host
    // touches the other singletons only when it is asked something, so installing it this early
    // does not create them.
    return true;
}

// Made on the first call and kept by the application, so later calls get the same object. The
// reference does not share ownership and is good only as long as the application holds its
// pointer.
TovrinCloudPersistentConnectionManager& TovrinApplication::cloudConnectionManager() {
    std::lock_guard guard(lock_);  // cheap, and first reads may come from more than the main thread
    if (!cloudConnectionManager_) cloudConnectionManager_ = std::make_shared<TovrinCloudPersistentConnectionManager>();
    return *cloudConnectionManager_;
}
