#pragma once
// PlexMediaServer: the media-server account's credentials, and the probe that asks a server for
// its clients to find media-player apps on Apple TVs. PlexMediaPlayer writes what the probe finds
// into the configuration.
//
//   PlexMediaServer::shared().plexMediaServer(serverDevice, /*force=*/false, [](bool ok, const Array& players) {
//       if (ok && !players.empty()) PlexMediaPlayer::updatePlexMediaPlayers(players, std::nullopt);
//   });
//
// The probe signs in with the account, and sends the owner's token only to a server that the
// account's own server list names (by machine identifier), over https with the certificate
// verified; any other server is not asked. A server is probed at most once per interval (600 s on
// the hub, 60 s elsewhere) unless forced; the next-check date is set before signing in, so a
// failure waits too. Player records carry the account's user name ("auth1"); the password stays
// in the secret store.
//
// Threads: the probe's handler runs on the main run loop; the credentials and next-check dates
// have a lock.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "config/KnownCodeSets.h"
#include "platform/Date.h"
#include "platform/Value.h"

class PlexMediaServer {
public:
    static constexpr const char* playerProduct = "Plex for Apple TV";

    static PlexMediaServer& shared();

    // When unset, both are read from the first media-player app device ("auth1", and its password:
    // the device's (DeviceSecrets.h), else the one the account client keeps for that user).
    std::optional<std::string> username();
    std::optional<std::string> password();
    void configureUsername(const std::string& username, const std::string& password);

    using ProbeCompletion = std::function<void(bool succeeded, const Array& players)>;
    void plexMediaServer(const Value& serverDevice, bool force, ProbeCompletion completion);

private:
    PlexMediaServer() = default;
    void loadCredentialsIfNeeded();

    std::mutex mutex_;
    std::optional<std::string> username_;
    std::optional<std::string> password_;
    std::map<std::string, Date> nextCheck_;
};

class PlexMediaPlayer {
public:
    // "serviceAttributes" → "product" is "Plex for Apple TV".
    static bool isPlexAppDevice(const Value& device);
    // Refreshes the configured players with the same "persistent"; with a room, adds each player
    // the room does not already hold at that address.
    static void updatePlexMediaPlayers(const Array& players, const std::optional<std::string>& roomUUID);
};
