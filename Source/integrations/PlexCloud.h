#pragma once
// PlexCloud: the media-server cloud account and its server records.
//
// Only the device record of a server exists in this build:
//   Value device = PlexCloud::deviceForPlexServer(server, std::nullopt, std::nullopt);
// gives a new device record (no "uuid") for a server description with "LocalAddresses" (an array
// of addresses or one comma-separated text), "Address", "Port", "RemotePort" and
// "MachineIdentifier": the first local address when it lies in the hub's own IPv4 network, else
// "Address" with "RemotePort"; nil, with a log line, when no address or port results.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "devices/MediaServerAccount.h"
#include "platform/Value.h"

// The account client (an instance) signs in and keeps the account's tokens. Signing in to the
// media-server cloud is not part of this build: loginWithCompletionHandler() answers false (and
// logs it), so token devices go on with their account headers and report a refused request as a
// failure. Subclasses (tests, a later client) provide the real exchange. Command controllers reach
// it as their MediaServerAccount, made by the factory installIntoLowerLayers() installs.
class PlexCloud : public MediaServerAccount {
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

    static constexpr const char* mediaServerCodeSetUUID = "EFA1CBDE-2C90-4BA5-BF65-0E421365DC2C";
    static constexpr std::int64_t defaultPort = 32400;

    static Value deviceForPlexServer(const Value& server, const std::optional<std::string>& ownerUsername,
                                     const std::optional<std::string>& ownerPassword);

    // Server records for the configuration's media-server entries:
    // plexServerForPlexDevice: {"LocalAddresses": the device's "address", "Port": its "port" (32400
    // when it has none)}; nil without an address.
    static Value plexServerForPlexDevice(const Value& device);
    // The same "MachineIdentifier", else the same "LocalAddresses" (missing values never match).
    static bool isPlexServer(const Value& server, const Value& other);
    // The one with a "MachineIdentifier"; when both or neither have one, the one with more
    // entries, the second on a tie.
    static Value betterPlexServer(const Value& server, const Value& other);

protected:
    const std::string& ownerUsername() const { return ownerUsername_; }

private:
    std::string ownerUsername_;
    std::string ownerPassword_;  // never logged
    std::string urlCodeSet_;
};
