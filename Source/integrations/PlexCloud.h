#pragma once
// PlexCloud: the media-server cloud account, over the server records of config/PlexServerRecords.h.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/PlexServerRecords.h"
#include "devices/MediaServerAccount.h"
#include "platform/Value.h"

// The account client (an instance) signs in and keeps the account's tokens. Signing in to the
// media-server cloud is not part of this build: loginWithCompletionHandler() answers false (and
// logs it), so token devices go on with their account headers and report a refused request as a
// failure. Subclasses (tests, a later client) provide the real exchange. Command controllers reach
// it as their MediaServerAccount, made by the factory installIntoLowerLayers() installs.
class PlexCloud : public MediaServerAccount, public PlexServerRecords {
public:
    PlexCloud(std::string ownerUsername, std::string ownerPassword, std::string urlCodeSet);
    // Completions may come on any thread.
    void loginWithCompletionHandler(std::function<void(bool succeeded)> completion) override;
    void refreshServersWithCompletionHandler(std::function<void()> completion) override;
    // The cached access token of that server, or empty.
    std::string tokenForMachineIdentifier(const std::string& machineIdentifier) override;
    std::optional<std::string> ownerAuthToken() override;

    // Makes command controllers' accounts PlexCloud objects; called once at start-up.
    static void installIntoLowerLayers();

protected:
    const std::string& ownerUsername() const { return ownerUsername_; }

private:
    std::string ownerUsername_;
    std::string ownerPassword_;  // never logged
    std::string urlCodeSet_;
};
