/*
 * Passes the configuration homes' requests to the sync layer, the account manager and the cloud
 * client, and carries the cloud's answers back. A cloud request returns the client's immediate
 * error straight to the caller, while its later answer is copied into a block and run on one
 * shared queue. The installer registers the single host before it first touches the homes'
 * manager, then ties configuration resets to the cloud's user lists.
 */
#include "agent/AgentConfigHomes.h"

#include <utility>

#include "config/TovrinConfigManager.h"
#include "configsync/TovrinConfigHomes.h"
#include "configsync/TovrinConfigHomesHost.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "remoteaccess/TovrinAccountManager.h"
#include "remoteaccess/TovrinCloud.h"
#include "sync/TovrinSync.h"

namespace {

// Holds no state, and its cloud callbacks capture the completion but never the host, so a late
// answer doesn't depend on this object.
class AgentConfigHomesHost : public TovrinConfigHomesHost {
public:
    std::optional<Dictionary> configurationDictionaryWithImages(bool includeImages) override {
        return TovrinSync::configurationDictionaryWithImages(includeImages).copy();
    }
    bool activateConfiguration(const Dictionary& package, bool rejectEmpty) override {
        return TovrinSync::activateConfiguration(package, rejectEmpty);
    }

    bool isLoggedIn() override { return TovrinAccountManager::shared().isLoggedIn(); }

    std::optional<Error> fetchConfigHashSet(const std::string& configUUID, HashSetCompletion completion) override {
        // Two captures are needed. The outer one keeps the completion until the cloud answers; the
        // inner [=] copies the hash set and the error, whose references are valid only during this
        // callback.
        return cloud().fetchConfigHashSet(configUUID, [completion](const std::optional<Array>& hashSet, const std::optional<Error>& error) {
            handOn([=] { completion(hashSet, error); });
        });
    }
    std::optional<Error> submitConfig(ErrorCompletion completion, bool restoreIfDeleted) override {
        // Only the completion changes queue. The return value reaches the caller unchanged and on
        // the caller's own thread.
        return cloud().submitConfigWithCompletionBlock(errorHandOn(std::move(completion)), restoreIfDeleted);
    }
    std::optional<Error> fetchConnectionDetailsForConfigUUID(const std::string& configUUID,
                                                             ConnectionDetailsCompletion completion) override {
        return cloud().fetchConnectionDetailsForConfigUUID(
            configUUID, [completion](const TovrinCloud::AgentAddress& address, const std::optional<Error>& error) {
                // Built before the hop, while the address reference is still valid; the block then
                // carries its own copy of the four fields.
                const ConnectionDetails details{address.hostname, address.ipAddress, address.port, address.authToken};
                handOn([=] { completion(details, error); });
            });
    }
    std::optional<Error> getConfigStatus(const std::string& configUUID, ErrorCompletion completion) override {
        return cloud().getConfigStatus(configUUID, errorHandOn(std::move(completion)));
    }
    std::optional<Error> listAvailableConfigs(ConfigsCompletion completion) override {
        return cloud().listAvailableConfigsWithCompletionBlock(
            [completion](const std::vector<TovrinConfigMetadata>& configs, const std::optional<Error>& error) {
                handOn([=] { completion(configs, error); });
            });
    }
    std::optional<Error> fetchConfig(const std::string& configUUID, FetchedConfigCompletion completion) override {
        return cloud().fetchConfig(configUUID, [completion](const TovrinCloud::FetchedConfig& fetched, const std::optional<Error>& error) {
            // The images' folder lives as long as `fetched.images`: held until the homes took them.
            handOn([=] {
                FetchedConfig config{fetched.package, {}, fetched.hashSet};
                // Without images the path list stays empty, and the package and hash set are still
                // delivered. With images, the block's copy of `fetched` ends with the block, so
                // the completion must use the files before it returns.
                if (fetched.images) config.imagePaths = fetched.images->paths();
                completion(config, error);
            });
        });
    }
    std::optional<Error> deleteConfig(const std::string& configUUID, ErrorCompletion completion) override {
        return cloud().deleteConfig(configUUID, errorHandOn(std::move(completion)));
    }
    std::optional<Error> updateConfig(const std::string& configUUID, const std::optional<std::string>& name,
                                      const std::optional<std::string>& description, const std::optional<Array>& coordinates,
                                      DictionaryCompletion completion) override {
        // An absent name is sent as an empty string, whereas an absent description or absent
        // coordinates stay absent. A call with no name and the description "Den" passes "", "Den"
        // and no coordinates.
        return cloud().updateConfig(configUUID, name.value_or(""), description, coordinates,
                                    [completion](const Value& metadata, const std::optional<Error>& error) {
                                        // Metadata that is not a dictionary becomes an empty
                                        // optional; the error is passed on beside it either way.
                                        const std::optional<Dictionary> config = metadata.asDictionary();
                                        handOn([=] { completion(config, error); });
                                    });
    }
    std::optional<Error> addUser(const std::string& email, const std::string& configUUID, std::int64_t permission,
                                 PermissionsCompletion completion) override {
        return cloud().addUser(email, configUUID, permission, usersHandOn(std::move(completion)));
    }
    std::optional<Error> deleteUser(const std::string& customerId, const std::string& configUUID,
                                    PermissionsCompletion completion) override {
        return cloud().deleteUser(customerId, configUUID, usersHandOn(std::move(completion)));
    }
    std::optional<Error> updateUser(const std::string& customerId, const std::string& configUUID, std::int64_t permission,
                                    PermissionsCompletion completion) override {
        return cloud().updateUser(customerId, configUUID, permission, usersHandOn(std::move(completion)));
    }
    std::optional<Error> listUsersForConfig(const std::string& configUUID, PermissionsCompletion completion) override {
        return cloud().listUsersForConfig(configUUID, usersHandOn(std::move(completion)));
    }

private:
    static TovrinCloud& cloud() { return TovrinCloud::shared(); }

    // Every cloud answer goes through here. The queue is made on the first call and shared from
    // then on, and the cloud's callback returns without waiting for the completion. A completion
    // that needs the main thread has to go there itself.
    static void handOn(DispatchQueue::Work work) {
        static DispatchQueue answers("com.tovrin.configHomes.answers");
        answers.async(std::move(work));
    }
    // The completion is moved into the wrapper once but copied into each block, so the wrapper
    // stays usable if it is called again.
    static TovrinCloud::ConfigCompletion errorHandOn(ErrorCompletion completion) {
        return [completion = std::move(completion)](const std::optional<Error>& error) { handOn([=] { completion(error); }); };
    }
    // The same wrapper for answers that carry a permission list; the list is copied into the block
    // together with the error.
    static TovrinCloud::UsersCompletion usersHandOn(PermissionsCompletion completion) {
        return [completion = std::move(completion)](const TovrinConfigPermissionList& users, const std::optional<Error>& error) {
            handOn([=] { completion(users, error); });
        };
    }
};

}  // namespace

// The host is static because install() is given only its address. It must be registered before
// shared() makes the manager that works through it. The host and the observer token are both
// statics, so a second call adds no second observer.
void installAgentConfigHomes() {
    static AgentConfigHomesHost host;
    TovrinConfigHomesHost::install(&host);
    TovrinConfigHomes::shared();
    // A reset home has no cloud users yet: the cloud's remote channel stops permitting the old
    // home's users at once (a switch then lists the new home's).
    static const ObserverToken resetObserver = NotificationCenter::defaultCenter().addObserverForName(
        TovrinConfigurationDidResetNotification, nullptr, nullptr, [](const Notification& reset) {
            // The home named in the reset becomes "config_uuid", paired with an empty customer
            // list. A reset of home "H1" posts "H1" with no customers, which replaces permissions
            // rather than adding to them.
            NotificationCenter::defaultCenter().postNotificationName(
                TovrinCloudConfigUsersNotification, Value(),
                Dictionary::make({{"config_uuid", reset.userInfo.objectForKey("home")}, {"customer_ids", Array::make()}}));
        });
    (void)resetObserver;
}
