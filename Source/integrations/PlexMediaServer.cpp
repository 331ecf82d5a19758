/*
 * Asks a media server which player apps it knows and merges player records into the
 * configuration's rooms. A probe takes the owner's credentials, checks when this server may next
 * be asked, signs in to the account, refreshes its server list, confirms that the server is on it
 * and then reads the server's client list over https. The outcome arrives through the completion,
 * with false and an empty array when the probe stops early. Credentials and next probe times live
 * in one shared object behind a mutex, which is released before any request starts. Merging is a
 * separate step that the caller makes with the players it received.
 */
#include "integrations/PlexMediaServer.h"

#include "config/DeviceSecrets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "feedback/XMLElementTree.h"
#include "foundation/StringGenerators.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "integrations/PlexCloud.h"
#include "net/URLConnection.h"
#include "net/URLRequest.h"

namespace {

constexpr double kPlexProbeTimeout = 10.0;

// Folds a missing value into the empty string, so callers have a single case to test.
std::string nonEmptyText(const Value& value) { return value.asString().value_or(""); }

// The players a server's client list names, in document order.
Array playersFromClientList(const XMLParser& parser, const std::string& ownerUsername) {
    MutableArray players = MutableArray::make();
    const std::optional<Array> children = parser.elementForXMLPath("/MediaContainer").objectForKey("valueArray").asArray();
    // A reply without child elements gives an empty array, which the probe still reports as a
    // success.
    if (!children) return players.copy();
    for (const Value& child : *children) {
        if (child.objectForKey("name") != Value("Server")) continue;
        const std::optional<Dictionary> attributes = child.objectForKey("attributes").asDictionary();
        // A missing product attribute is an empty optional and so never equals the wanted product.
        if (!attributes || attributes->stringForKey("product") != std::optional<std::string>(PlexMediaServer::playerProduct)) continue;
        const std::string address = attributes->stringForKey("address").value_or("");
        // atoll returns 0 for a missing or non-numeric port, so the single test for 0 below drops
        // both cases.
        const std::int64_t port = std::atoll(attributes->stringForKey("port").value_or("0").c_str());
        const std::string machineIdentifier = attributes->stringForKey("machineIdentifier").value_or("");
        if (address.empty() || port == 0 || machineIdentifier.empty()) continue;
        // "persistent" holds the machine identifier, the key by which updatePlexMediaPlayers finds
        // the player's existing devices again even after its address has changed. "auth1" carries
        // the owner's user name; no password goes into the record.
        players.addObject(Dictionary::make({{"brand", "Plex"},
                                            {"cat", "Media Player"},
                                            {"type", 13},
                                            {"method", "http"},
                                            {"name", "Apple TV"},
                                            {"address", address},
                                            {"port", port},
                                            {"persistent", machineIdentifier},
                                            {"codesetuuid", kCodeSetPlexMediaPlayer},
                                            {"auth1", ownerUsername},
                                            {"serviceAttributes", *attributes}}));
    }
    return players.copy();
}

// Looks in the account's cached list, and an account with no list counts as not having the server.
// The probe depends on this answer before it sends the owner's token to the machine.
bool accountListsServer(PlexCloud& cloud, const std::string& machineIdentifier) {
    const std::optional<Array> servers = cloud.servers();
    if (!servers) return false;
    for (const Value& server : *servers) {
        if (server.objectForKey("MachineIdentifier") == Value(machineIdentifier)) return true;
    }
    return false;
}

void requestClients(const std::shared_ptr<PlexCloud>& cloud, const std::string& address, const std::string& port,
                    const PlexMediaServer::ProbeCompletion& completion) {
    const std::optional<std::string> token = cloud->ownerAuthToken();
    std::optional<URLRequest> request = URLRequest::mutableURLRequestFromStringURL("https://" + address + ":" + port + "/clients");
    if (!token || !request) return completion(false, Array::make());
    const Dictionary headers = *URLConnection::generatePlexHomeAuthHeadersForAuthToken(*token);
    for (const DictionaryEntry& header : headers.entries()) {
        if (const std::string* value = header.value.stringPointer()) request->setValue(*value, header.key);
    }
    // Copied out so that the reply handler needs the name alone and does not have to hold the
    // account client.
    const std::string ownerUsername = cloud->ownerUsername();
    // The token goes to this server only with its certificate verified (the default trust).
    std::shared_ptr<URLConnection> connection = URLConnection::initWithRequest(
        *request, /*ssl=*/true, kPlexProbeTimeout, /*retries=*/0,
        [completion, ownerUsername](URLConnection& connection, const Bytes& body, const Dictionary&, std::uint64_t status, std::uint64_t error,
                                    bool willRetry) {
            // An attempt that will be repeated is not the final answer; returning here keeps the
            // completion to one call.
            if (willRetry) return;
            connection.cancel();
            if (status != 200) {
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Plex clients failed with status: %u, error: %u", status, error);
                return completion(false, Array::make());
            }
            // Built from the body's begin and end, so the bytes need no terminating zero.
            std::shared_ptr<XMLParser> parser = XMLParser::initWithXMLString(std::string(body.begin(), body.end()));
            if (!parser || !parser->parse()) return completion(false, Array::make());
            completion(true, playersFromClientList(*parser, ownerUsername));
        });
    if (!connection) return completion(false, Array::make());
    connection->sendRequest();
}

}  // namespace

// The static is made on the first call, and C++ guarantees one construction even when threads
// race. Credentials and probe times therefore last as long as the process.
PlexMediaServer& PlexMediaServer::shared() {
    static PlexMediaServer server;
    return server;
}

// Takes no lock itself: the caller must hold mutex_, as username() and password() do. Unless both
// values are already set, it reads both again, preferring the device's own secret to the one
// stored for the user name.
void PlexMediaServer::loadCredentialsIfNeeded() {
    if (username_ && password_) return;
    const Value device = TovrinConfiguration::shared().firstPlexATVDevice();
    const std::string user = nonEmptyText(device.objectForKey("auth1"));
    std::string secret = DeviceSecrets::passwordForDevice(device).value_or("");
    if (secret.empty()) secret = PlexCloud::storedPassword(user).value_or("");
    // Empty results are not stored, so a value found earlier survives and a missing one is looked
    // for again on the next call.
    if (!user.empty()) username_ = user;
    if (!secret.empty()) password_ = secret;
}

std::optional<std::string> PlexMediaServer::username() {
    std::lock_guard lock(mutex_);
    loadCredentialsIfNeeded();
    return username_;
}

std::optional<std::string> PlexMediaServer::password() {
    std::lock_guard lock(mutex_);
    loadCredentialsIfNeeded();
    return password_;
}

// Sets both values under one lock, so no reader sees a new name with an old password. An empty
// argument leaves the present pair alone. Once set, the pair takes precedence over the
// configuration, because loadCredentialsIfNeeded returns early.
void PlexMediaServer::configureUsername(const std::string& username, const std::string& password) {
    if (username.empty() || password.empty()) return;
    std::lock_guard lock(mutex_);
    username_ = username;
    password_ = password;
}

void PlexMediaServer::plexMediaServer(const Value& serverDevice, bool force, ProbeCompletion completion) {
    if (!completion) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "plexServer:probeATV4ClientsWithCompletion: missing completion");
        return;
    }
    // Read before the lock further down, since each of these calls takes mutex_ itself.
    const std::optional<std::string> user = username();
    const std::optional<std::string> secret = password();
    const std::string address = nonEmptyText(serverDevice.objectForKey("address"));
    const Value port = serverDevice.objectForKey("port");
    const std::string machineIdentifier = nonEmptyText(serverDevice.objectForKey("machineIdentifier"));
    // Comes before the time check, so an incomplete record does not use up the server's turn.
    if (!user || !secret || address.empty() || port.isNil() || machineIdentifier.empty()) return completion(false, Array::make());

    // Seconds until the next unforced probe of the same server. With 60, a probe at 12:00:00 makes
    // unforced calls fail until 12:01:00; with the web backend the wait is ten minutes.
    const double interval = TovrinApplication::shared().tovrinWebBackend() ? 600.0 : 60.0;
    {
        // Test and update share one lock, so two threads cannot both find the server due. The new
        // time is written before the outcome is known: a failed probe also has to wait, and a
        // forced one skips the test but still moves the time on.
        std::lock_guard lock(mutex_);
        const auto next = nextCheck_.find(machineIdentifier);
        if (!force && next != nextCheck_.end() && next->second > Date::now()) return completion(false, Array::make());
        nextCheck_[machineIdentifier] = Date::now().dateByAddingTimeInterval(interval);
    }
    const std::shared_ptr<PlexCloud> cloud = PlexCloud::initWithOwnerUsername(*user, *secret);
    if (!cloud) return completion(false, Array::make());
    const std::string portText = port.description();
    // The handlers run after this function may have returned, so they capture by value; holding
    // cloud keeps the client alive from sign-in to the client request.
    cloud->loginWithCompletionHandler([cloud, address, portText, machineIdentifier, completion](bool signedIn) {
        if (!signedIn) return completion(false, Array::make());
        // The refresh result is ignored on purpose of the check below: when the refresh fails, a
        // list cached earlier can still show that the server belongs to the account.
        cloud->refreshServerList([cloud, address, portText, machineIdentifier, completion](bool) {
            if (!accountListsServer(*cloud, machineIdentifier)) {
                TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "Plex clients: server %@ is not one of the account's; not asked", machineIdentifier);
                return completion(false, Array::make());
            }
            requestClients(cloud, address, portText, completion);
        });
    });
}

bool PlexMediaPlayer::isPlexAppDevice(const Value& device) { return PlexCloud::isPlexAppDevice(device); }

// Works in two passes for each player: first it updates the devices, in whichever room, that have
// the player's "persistent" value, then, if a room is named, it adds the player there. Discovery
// names no room, so it refreshes known players and adds none.
void PlexMediaPlayer::updatePlexMediaPlayers(const Array& players, const std::optional<std::string>& roomUUID) {
    for (const Value& player : players) {
        const std::optional<Dictionary> entries = player.asDictionary();
        if (!entries) continue;
        const Value persistent = player.objectForKey("persistent");
        const Array rooms = TovrinConfiguration::shared().tovrinData().objectForKey("rooms").asArray().value_or(Array::make());
        // Identifiers are gathered first and the updates made after the walk, so the configuration
        // is not changed while its rooms are being read.
        std::vector<std::string> refreshed;
        for (const Value& room : rooms) {
            const std::optional<Array> devices = room.objectForKey("devices").asArray();
            if (!devices) continue;
            for (const Value& device : *devices) {
                if (device.objectForKey("codesetuuid") != Value(kCodeSetPlexMediaPlayer) || device.objectForKey("persistent") != persistent) continue;
                if (const std::optional<std::string> uuid = device.objectForKey("uuid").asString()) refreshed.push_back(*uuid);
            }
        }
        for (const std::string& uuid : refreshed) TovrinGranule::updateDeviceUUIDWithEntriesFromDictionary(uuid, *entries);
        if (!roomUUID) continue;

        for (const Value& room : rooms) {
            if (room.objectForKey("uuid") != Value(*roomUUID)) continue;
            MutableArray devices = room.objectForKey("devices").asArray().value_or(Array::make()).mutableCopy();
            bool present = false;
            for (const Value& device : devices) {
                // Presence goes by code set and address: a player device already at this address
                // leaves the room as it is.
                present = present || (device.objectForKey("codesetuuid") == Value(kCodeSetPlexMediaPlayer) &&
                                      device.objectForKey("address") == player.objectForKey("address"));
            }
            if (present) break;
            MutableDictionary added = entries->mutableCopy();
            // The probe's record has no "uuid", and updates address devices by it, so a new device
            // needs its own.
            added.setObject(stringWithUUID(), "uuid");
            devices.addObject(added.copy());
            // Starts from a copy of the whole room, so its other keys survive when "devices" is
            // replaced.
            MutableDictionary updated = room.asDictionary()->mutableCopy();
            updated.setObject(devices.copy(), "devices");
            TovrinGranule::updateRoomUUID(*roomUUID, updated.copy());
            break;
        }
    }
}
