#pragma once
// PlexCloud: the hub's client of the media-server cloud account: signs in with the owner's user
// name and password, keeps the owner's token, fetches the servers the account reaches, and keeps
// both for later runs. Its class operations (with those of config/PlexServerRecords.h) are the
// vocabulary of media-server records.
//
//   std::shared_ptr<PlexCloud> cloud = PlexCloud::initWithOwnerUsername("owner", "secret", codeSetUUID);
//   cloud->loginWithCompletionHandler([cloud](bool ok) {
//       if (ok) cloud->refreshServerList([cloud](bool listed) { ... cloud->tokenForMachineIdentifier(id) ... });
//   });
//
// Credentials and tokens
//   The password given is kept in the secret store under the user name (service
//   passwordService); an account made with an empty password takes the stored one, and no account
//   is made without both. The owner's token and the account's servers (with their access tokens)
//   are kept in the secret store too, one item per user name (service cacheService): never in the
//   configuration or a log line. The server records this client hands to the configuration carry
//   no "AccessToken".
//
// Where requests go
//   Sign-in (POST ".../users/sign_in.xml", Basic credentials) and the server list (GET
//   ".../pms/servers.xml", "X-Plex-Token") go over https, certificate chain and host name
//   verified, to the account host (accountBaseURL(), "https://plex.tv" unless a test or deployment
//   sets another). The code set's metadata "plexCloudLoginURL" / "plexCloudServersURL" may move a
//   path, but a URL that is not https on that host is refused (logged), so credentials never reach
//   another host or travel in clear. 10 s, 2 retries; each handler is called once, after the last
//   attempt.
//
// Threads: requests run on the main run loop, and the handlers are called there. The secret
// store is safe from any thread; recentlyDiscoveredPlexCloudServers() belongs to the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/PlexServerRecords.h"
#include "devices/MediaServerAccount.h"
#include "platform/Value.h"

class PlexCloud : public MediaServerAccount, public PlexServerRecords, public std::enable_shared_from_this<PlexCloud> {
public:
    static constexpr const char* passwordService = "com.tovrin.plexcloud.password";
    static constexpr const char* cacheService = "com.tovrin.plexcloud.cache";
    static constexpr const char* defaultAccountBaseURL = "https://plex.tv";

    // Nothing without a user name, or without a password given or stored for it. urlCodeSet, when
    // not empty, is the code set whose metadata may name the endpoints.
    static std::shared_ptr<PlexCloud> initWithOwnerUsername(const std::string& ownerUsername, const std::string& ownerPassword,
                                                            const std::string& urlCodeSet = std::string());

    // The password kept for that user, or nothing.
    static std::optional<std::string> storedPassword(const std::string& ownerUsername);

    static void setAccountBaseURL(std::string baseURL);
    static std::string accountBaseURL();

    const std::string& ownerUsername() const { return ownerUsername_; }
    // Empty when unset (a metadata URL that was refused, or only the other one given).
    const std::string& loginURL() const { return loginURL_; }
    const std::string& serversURL() const { return serversURL_; }

    // --- The account's cache ---
    std::optional<std::string> ownerAuthToken() override;
    std::optional<Array> servers();
    void cacheOwnerAuthToken(const std::string& token);
    void cacheServers(const Array& servers);
    // Forgets every owner's entry.
    static void clearCache();
    // The access token of the cached server with that identifier, else the owner's token; empty
    // when there is neither.
    std::string tokenForMachineIdentifier(const std::string& machineIdentifier) override;
    // The servers of this client's last successful list (without their access tokens).
    Array recentlyDiscoveredPlexCloudServers() const;

    // --- Network ---
    void loginWithCompletionHandler(std::function<void(bool succeeded)> completion) override;
    void refreshServerList(std::function<void(bool succeeded)> completion);
    void refreshServersWithCompletionHandler(std::function<void()> completion) override;

    // --- Records ---
    // A server record from a discovered service ("address", "port", "name", "persistent",
    // "version"); nil without an address and a port.
    static Value plexServerForNetService(const Value& service);
    // "Name", else the first local address, else the machine identifier (nil when none).
    static Value nameForPlexServer(const Value& server);
    // "<first local address, else Address>:<Port, else 32400>"
    static std::string addressForPlexServer(const Value& server);

    // Makes command controllers' accounts PlexCloud objects; called once at start-up.
    static void installIntoLowerLayers();

    PlexCloud(std::string ownerUsername, std::string loginURL, std::string serversURL);

private:
    std::string ownerUsername_;
    std::string loginURL_;
    std::string serversURL_;
    Array recentPlexCloudServers_ = Array::make();
};
