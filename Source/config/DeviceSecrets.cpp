/*
 * Keeps device secrets in the keychain, one item per service and device UUID, and moves those
 * still found in a home document into it. The accessors all end in secretForDeviceUUID and
 * setSecret, each with its own service. moveSecretsToStore walks the rooms and then the state;
 * when the store refuses a secret, the document keeps it, so a later pass can try again.
 * reportMissingStore covers the reverse case, a document that relies on a keychain file that is
 * not there.
 */
#include "config/DeviceSecrets.h"

#include <array>
#include <atomic>
#include <filesystem>

#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/KeychainHelper.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Keychain.h"

namespace {

// removeSecretsForDeviceUUID walks this list, so a per-device service added elsewhere must be
// added here or its item outlives the device.
constexpr std::array<const char*, 5> kServices = {DeviceSecrets::passwordService, DeviceSecrets::accessTokenService,
                                                  DeviceSecrets::refreshTokenService, DeviceSecrets::cookieService,
                                                  DeviceSecrets::vendorTokenService};



// Service and account together name one item, so a device's password and its tokens can share the
// same UUID.
Dictionary secretQuery(const char* service, std::string_view deviceUUID) {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                             {Keychain::attrService, service},
                             {Keychain::attrAccount, std::string(deviceUUID)}});
}

Value textValue(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// A secret as a document held it: text, or a number a handset wrote as one; nothing otherwise.
std::optional<std::string> secretText(const Value& value) {
    if (const std::string* text = value.stringPointer()) return *text;
    // Booleans count as numbers here and are ruled out separately: a password written as the
    // number 1234 becomes text, while true gives nothing.
    if (value.isNumber() && !value.isBoolean()) return value.description();
    return std::nullopt;
}

// A value that yields no string is passed on as an empty text, which setSecret takes as a request
// to remove the item.
bool setSecretValue(const char* service, const Value& value, std::string_view deviceUUID) {
    return DeviceSecrets::setSecret(service, value.asString().value_or(""), deviceUUID);
}

// Moves the record's secret keys into the store; true when the record changed.
bool moveDeviceSecret(MutableDictionary& record, std::int64_t& moved) {
    bool changed = false;
    for (const auto& [key, service] : {std::pair{DeviceSecrets::passwordKey, DeviceSecrets::passwordService},
                                       std::pair{DeviceSecrets::cookieKey, DeviceSecrets::cookieService}}) {
        const Value secret = record.objectForKey(key);
        if (secret.isNil()) continue;
        const std::string uuid = record.stringForKey("uuid").value_or("");
        // The uuid is the account the item is stored under. Without one the secret stays in the
        // record and is not counted.
        if (uuid.empty()) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "moveSecretsToStore: a device without uuid keeps its %@", std::string(key));
            continue;
        }
        // A refused write skips the removal, so the record keeps its only copy. A value that is
        // neither text nor number never reaches the store but is still taken out of the record and
        // counted.
        if (const std::optional<std::string> text = secretText(secret); text && !DeviceSecrets::setSecret(service, *text, uuid)) continue;
        record.removeObjectForKey(key);
        ++moved;
        changed = true;
    }
    return changed;
}

// The device the activity opens, as a record of the rooms.
Value openedDevice(const MutableArray& rooms, const Value& activity) {
    // Searches the devices of all rooms, not just the activity's own, and returns the first match;
    // nil when the activity opens nothing or the device is gone.
    const std::string* open = activity.objectForKey("open").stringPointer();
    if (!open) return Value();
    for (const Value& room : rooms) {
        for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make())) {
            if (device.objectForKey("uuid") == Value(*open)) return device;
        }
    }
    return Value();
}

// An activity's media-server password belongs to the media player it opens.
bool moveActivitySecret(const MutableArray& rooms, MutableDictionary& activity, std::int64_t& moved) {
    // Three outcomes: stored under the player's uuid and removed, dropped with a warning when the
    // opened device is no such player or the value is not text, or left in place when the store
    // refuses it.
    const Value password = activity.objectForKey(DeviceSecrets::mediaServerPasswordKey);
    if (password.isNil()) return false;
    const Value device = openedDevice(rooms, Value(activity));
    const std::optional<std::string> text = secretText(password);
    if (device.objectForKey("codesetuuid") == Value(kCodeSetPlexMediaPlayer) && text) {
        // A player without a uuid fails here as well, because setSecret rejects an empty one; the
        // password then stays in the activity.
        if (!DeviceSecrets::setPassword(device.objectForKey("uuid").asString().value_or(""), *text)) return false;
    } else {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextDefault, "moveSecretsToStore: a media-server password without its player is dropped");
    }
    activity.removeObjectForKey(DeviceSecrets::mediaServerPasswordKey);
    ++moved;
    return true;
}

// One device's token entry: its tokens go to the store, this node's vendor token too; the other
// nodes' vendor tokens are theirs to keep, not the synced document's.
bool moveTokenSecrets(const std::string& uuid, MutableDictionary& entry, std::int64_t& moved) {
    bool changed = false;
    for (const auto& [key, service] : {std::pair{DeviceSecrets::accessTokenKey, DeviceSecrets::accessTokenService},
                                       std::pair{DeviceSecrets::refreshTokenKey, DeviceSecrets::refreshTokenService}}) {
        const Value token = entry.objectForKey(key);
        if (token.isNil()) continue;
        // A token the store did not take stays in the entry, and the loop goes on to the other
        // one.
        if (!setSecretValue(service, token, uuid)) continue;
        entry.removeObjectForKey(key);
        ++moved;
        changed = true;
    }
    if (const Value vendorTokens = entry.objectForKey(DeviceSecrets::vendorTokenKey); !vendorTokens.isNil()) {
        // The vendor tokens are a dictionary keyed by sender ID; only the one under this node's ID
        // is looked at.
        const Value own = vendorTokens.objectForKey(TovrinApplication::shared().localSenderID());
        // A vendor token already in the store wins over the document's. Only a failed write of
        // this node's own token keeps the dictionary; the early return still reports the tokens
        // moved above.
        if (own.isString() && !DeviceSecrets::secretForDeviceUUID(DeviceSecrets::vendorTokenService, uuid) &&
            !setSecretValue(DeviceSecrets::vendorTokenService, own, uuid)) {
            return changed;
        }
        // Removes the whole dictionary, the other nodes' tokens included, and counts it as one.
        entry.removeObjectForKey(DeviceSecrets::vendorTokenKey);
        ++moved;
        changed = true;
    }
    return changed;
}

// Returns how many secrets left the rooms. At each level a read-only scan comes before the
// editable form is asked for, so rooms and lists without secrets are not opened for editing.
std::int64_t moveRoomSecrets(MutableDictionary& document) {
    std::int64_t moved = 0;
    if (!DeviceSecrets::mayHoldSecrets(document.objectForKey("rooms"))) return 0;
    const std::optional<MutableArray> rooms = editableArrayForKey(document, "rooms");
    if (!rooms) return 0;
    for (std::size_t r = 0; r < rooms->count(); ++r) {
        if (!DeviceSecrets::mayHoldSecrets(rooms->objectAtIndex(r))) continue;
        std::optional<MutableDictionary> room = editableDictionaryAtIndex(*rooms, r);
        if (!room) continue;
        for (const char* listKey : {"devices", "sources"}) {
            if (!DeviceSecrets::mayHoldSecrets(room->objectForKey(listKey))) continue;
            const std::optional<MutableArray> list = editableArrayForKey(*room, listKey);
            if (!list) continue;
            for (std::size_t i = 0; i < list->count(); ++i) {
                const Value element = list->objectAtIndex(i);
                // Narrower than mayHoldSecrets, which also finds keys nested deeper: a record is
                // opened only when one of the fields handled below is directly in it.
                const bool holds = !element.objectForKey(DeviceSecrets::passwordKey).isNil() || !element.objectForKey(DeviceSecrets::cookieKey).isNil() ||
                                   !element.objectForKey(DeviceSecrets::mediaServerPasswordKey).isNil();
                if (!holds) continue;
                std::optional<MutableDictionary> record = editableDictionaryAtIndex(*list, i);
                if (!record) continue;
                if (std::string_view(listKey) == "devices") {
                    moveDeviceSecret(*record, moved);
                } else {
                    // The activity gets the full list of rooms because the player it opens is
                    // looked up there by uuid.
                    moveActivitySecret(*rooms, *record, moved);
                }
            }
        }
    }
    return moved;
}

// Works on the "token" dictionary of the state, whose keys are device UUIDs; these become the
// accounts in the store.
std::int64_t moveTokenEntrySecrets(MutableDictionary& state) {
    std::int64_t moved = 0;
    if (!DeviceSecrets::mayHoldSecrets(state.objectForKey("token"))) return 0;
    std::optional<MutableDictionary> entries = editableDictionaryForKey(state, "token");
    if (!entries) return 0;
    for (const std::string& uuid : entries->allKeys()) {
        if (!DeviceSecrets::mayHoldSecrets(entries->objectForKey(uuid))) continue;
        std::optional<MutableDictionary> entry = editableDictionaryForKey(*entries, uuid);
        if (!entry || !moveTokenSecrets(uuid, *entry, moved)) continue;
        // An entry with nothing left is removed. One with other fields stays, and its lack of
        // tokens is what homeExpectsStore later takes as a sign that they are in the keychain.
        if (entry->count() == 0) entries->removeObjectForKey(uuid);
    }
    return moved;
}

// A media-server entry {"d": server record, "u": ...}: the record's token goes to the store under
// the entry's key (a server record has no "uuid" of its own).
std::int64_t moveMediaServerSecrets(MutableDictionary& state) {
    std::int64_t moved = 0;
    if (!DeviceSecrets::mayHoldSecrets(state.objectForKey("pms"))) return 0;
    std::optional<MutableDictionary> entries = editableDictionaryForKey(state, "pms");
    if (!entries) return 0;
    for (const std::string& key : entries->allKeys()) {
        // Read through the immutable values first, so an entry without a token is passed over
        // before anything is made editable.
        const Value token = entries->objectForKey(key).objectForKey("d").objectForKey(DeviceSecrets::mediaServerTokenKey);
        if (token.isNil()) continue;
        std::optional<MutableDictionary> entry = editableDictionaryForKey(*entries, key);
        std::optional<MutableDictionary> server = entry ? editableDictionaryForKey(*entry, "d") : std::nullopt;
        if (!server) continue;
        // The same rule as for device passwords: a failed write leaves the token in the server
        // record, and a value without a text form is removed without being stored.
        if (const std::optional<std::string> text = secretText(token); text && !DeviceSecrets::setSecret(DeviceSecrets::mediaServerTokenService, *text, key)) {
            continue;
        }
        server->removeObjectForKey(DeviceSecrets::mediaServerTokenKey);
        ++moved;
    }
    return moved;
}

std::int64_t moveStateSecrets(MutableDictionary& document) {
    if (!DeviceSecrets::mayHoldSecrets(document.objectForKey("state"))) return 0;
    std::optional<MutableDictionary> state = editableDictionaryForKey(document, "state");
    if (!state) return 0;
    return moveTokenEntrySecrets(*state) + moveMediaServerSecrets(*state);
}

}  // namespace

// An empty uuid or an empty stored text reads as no secret, so callers need not test for an empty
// string.
std::optional<std::string> DeviceSecrets::secretForDeviceUUID(const char* service, std::string_view deviceUUID) {
    if (deviceUUID.empty()) return std::nullopt;
    std::optional<std::string> secret = KeychainHelper::stringForQuery(secretQuery(service, deviceUUID));
    if (secret && secret->empty()) return std::nullopt;
    return secret;
}

// An empty secret deletes the item instead of storing an empty one. An empty uuid is refused
// before the keychain is touched, since every such device would share one account.
bool DeviceSecrets::setSecret(const char* service, std::string_view secret, std::string_view deviceUUID) {
    if (deviceUUID.empty()) return false;
    if (!secret.empty()) return KeychainHelper::setString(secret, secretQuery(service, deviceUUID));
    const OSStatus status = Keychain::shared().deleteItems(secretQuery(service, deviceUUID));
    // Deleting an item that does not exist counts as success, so a removal can be repeated.
    if (status == errSecSuccess || status == errSecItemNotFound) return true;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "DeviceSecrets: cannot remove a %@ item: %@", std::string(service),
                     Keychain::messageForStatus(status));
    return false;
}

// The store comes first; the record's own password is the fallback for one that has not been
// moved, such as that of a device without a uuid.
std::optional<std::string> DeviceSecrets::passwordForDevice(const Value& device) {
    if (std::optional<std::string> kept = passwordForDeviceUUID(device.objectForKey("uuid").asString().value_or(""))) return kept;
    return secretText(device.objectForKey(passwordKey));
}

std::optional<std::string> DeviceSecrets::passwordForDeviceUUID(std::string_view deviceUUID) {
    return secretForDeviceUUID(passwordService, deviceUUID);
}

bool DeviceSecrets::setPassword(std::string_view deviceUUID, std::string_view password) { return setSecret(passwordService, password, deviceUUID); }

Value DeviceSecrets::accessTokenForDeviceUUID(std::string_view deviceUUID) {
    return textValue(secretForDeviceUUID(accessTokenService, deviceUUID));
}

Value DeviceSecrets::refreshTokenForDeviceUUID(std::string_view deviceUUID) {
    return textValue(secretForDeviceUUID(refreshTokenService, deviceUUID));
}

bool DeviceSecrets::setAccessToken(std::string_view deviceUUID, const Value& accessToken) {
    return setSecretValue(accessTokenService, accessToken, deviceUUID);
}

// Both writes are attempted: access is tested last, so a failed access token does not stop the
// refresh token from being written. A nil token removes the stored one, so pass both when only one
// has changed.
bool DeviceSecrets::setTokens(std::string_view deviceUUID, const Value& accessToken, const Value& refreshToken) {
    const bool access = setAccessToken(deviceUUID, accessToken);
    return setSecretValue(refreshTokenService, refreshToken, deviceUUID) && access;
}

// Each empty text deletes one item. Results are not collected; a failed deletion is logged by
// setSecret and the loop continues.
void DeviceSecrets::removeSecretsForDeviceUUID(std::string_view deviceUUID) {
    for (const char* service : kServices) setSecret(service, "", deviceUUID);
}

bool DeviceSecrets::isStoredKey(std::string_view key) { return isKeychainKey(key); }

// Searches dictionaries and arrays to any depth and stops at the first key that belongs in the
// keychain. Only keys are judged, so such a key counts even with an empty value; a text or number
// on its own gives false.
bool DeviceSecrets::mayHoldSecrets(const Value& value) {
    if (const auto dictionary = value.asDictionary()) {
        for (const DictionaryEntry& entry : *dictionary) {
            if (isStoredKey(entry.key) || mayHoldSecrets(entry.value)) return true;
        }
        return false;
    }
    if (const auto array = value.asArray()) {
        for (const Value& element : *array) {
            if (mayHoldSecrets(element)) return true;
        }
    }
    return false;
}

// Edits the document in place and returns the number of secrets taken out, those dropped without
// being stored included. A caller can use a count above zero as the sign that the document has
// changed.
std::int64_t DeviceSecrets::moveSecretsToStore(MutableDictionary& document) {
    const std::int64_t moved = moveRoomSecrets(document) + moveStateSecrets(document);
    if (moved > 0) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "moveSecretsToStore: %ld moved to the keychain", static_cast<long>(moved));
    return moved;
}

// Two signs are enough, each alone: a paired device, or a token entry with neither token left in
// it. An entry still holding an access or refresh token is no sign, as its secret has not been
// moved.
bool DeviceSecrets::homeExpectsStore(const Value& document) {
    if (document.objectForKey("remoteAccess").objectForKey("pairedDevices").count() > 0) return true;
    for (const DictionaryEntry& entry : document.objectForKey("state").objectForKey("token").asDictionary().value_or(Dictionary::make())) {
        if (entry.value.isDictionary() && entry.value.objectForKey(accessTokenKey).isNil() && entry.value.objectForKey(refreshTokenKey).isNil()) return true;
    }
    return false;
}

bool DeviceSecrets::reportMissingStore(const Value& document) {
    const std::string& path = Keychain::shared().path();
    std::error_code error;
    // The error_code form of exists does not throw, and a path that cannot be examined is not
    // reported as missing. The document is searched last, only when the file is absent.
    if (std::filesystem::exists(path, error) || error || !homeExpectsStore(document)) return false;
    static std::atomic<bool> reported{false};  // a home loaded again (its file changed) is the same news
    // exchange returns the earlier value, so of several threads just the first goes on to log. The
    // flag lasts for the process, and true is returned at most once.
    if (reported.exchange(true)) return false;
    TovrinLogFailure(TovrinLogLevelError, TovrinLogContextDefault,
                     "Keychain: %@ is missing: the secrets the home expects (device passwords and tokens, the handsets' pairings) are gone "
                     "until it is restored; starting with an empty keychain",
                     path);
    return true;
}
