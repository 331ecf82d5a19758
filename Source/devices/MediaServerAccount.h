#pragma once
// MediaServerAccount: what a media-server token device (CommandController::isAuthTokenDevice)
// asks of the account client it signs in with: sign in, refresh the account's servers, and the
// tokens that come of it.
//
// The media-server integration installs the factory when the program starts
// (PlexCloud::installIntoLowerLayers, from agent/main.cpp). Until then make() gives nothing, and a
// token device goes on without a token, as after a failed sign-in.
//
//   std::shared_ptr<MediaServerAccount> account = MediaServerAccount::make(owner, password, codeSetUUID);
//   if (account) account->loginWithCompletionHandler([](bool succeeded) { ... });   // any thread
//
// Threads: make() from any thread; the factory is installed before the controllers run.

#include <functional>
#include <memory>
#include <optional>
#include <string>

class MediaServerAccount {
public:
    virtual ~MediaServerAccount() = default;
    // Completions may come on any thread.
    virtual void loginWithCompletionHandler(std::function<void(bool succeeded)> completion) = 0;
    virtual void refreshServersWithCompletionHandler(std::function<void()> completion) = 0;
    // The cached access token of that server, or empty.
    virtual std::string tokenForMachineIdentifier(const std::string& machineIdentifier) = 0;
    virtual std::optional<std::string> ownerAuthToken() = 0;

    using Factory = std::function<std::shared_ptr<MediaServerAccount>(const std::string& ownerUsername,
                                                                      const std::string& ownerPassword,
                                                                      const std::string& urlCodeSet)>;
    // An empty factory removes it.
    static void installFactory(Factory factory);
    static std::shared_ptr<MediaServerAccount> make(const std::string& ownerUsername, const std::string& ownerPassword,
                                                     const std::string& urlCodeSet);
};
