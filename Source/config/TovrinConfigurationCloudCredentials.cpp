// The room digest, the cloud account kept in the group setting "sl", and the pairing state of this
// process with the home's hub.

#include <mutex>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigManager.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/DataHelpers.h"
#include "foundation/StringComparison.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"

namespace {

// Stores the cloud account, digests the rooms and works out how far this process is paired. The
// account's email is stored as text beside a password enciphered with a key that lives in the
// keychain, so reading the password needs both places. Saving takes the lock, finds or makes the
// key, enciphers, writes the setting and then announces the change after the lock is released.
// Reading never makes a key. Pairing is judged from the remote-access host and is independent of
// the stored account.
constexpr std::size_t kCredentialKeyLength = 32;

// Serialises the writers of "sl" and the making of the credential key; readers take no lock.
std::mutex& credentialsMutex() {
    static std::mutex mutex;
    return mutex;
}

// Class and service must stay the same as in the delete and add calls of credentialKeyMakingOne.
// If they differed, a stored key would not be found and the next save would make another.
Dictionary credentialKeyQuery() {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                             {Keychain::attrService, TovrinConfiguration::credentialKeyService},
                             {Keychain::returnData, true}});
}

std::optional<std::string> storedCredentialKey() {
    Value found;
    if (Keychain::shared().copyMatching(credentialKeyQuery(), &found) != errSecSuccess) return std::nullopt;
    const std::shared_ptr<const Bytes> data = found.asData();
    // An item without content counts as no key, so credentialKeyMakingOne replaces it.
    if (!data || data->empty()) return std::nullopt;
    return stringFromBytes(*data);
}

// The installation's own key, made on first use: a built-in key would open every hub's settings.
// The caller holds credentialsMutex(), so that two first writers agree on one key. Nothing, with
// the reason, when it cannot be kept.
std::optional<std::string> credentialKeyMakingOne(std::string* problem) {
    // An existing key has to be reused, because the password already stored can be read with that
    // key alone.
    if (auto key = storedCredentialKey()) return key;
    const std::optional<Bytes> random = randomDataWithLength(kCredentialKeyLength);
    if (!random) {
        *problem = "no random bytes for the credential key";
        return std::nullopt;
    }
    // Hex text takes two characters per byte, so 32 random bytes become 64 plain characters that
    // come back unchanged when the stored bytes are read as text.
    const std::string key = hexString(*random);
    // The keychain refuses to add a second item with the same class and service. An item that
    // storedCredentialKey passed over, such as an empty one, would block the add. Finding nothing
    // to delete is the normal case, so the result is not checked.
    Keychain::shared().deleteItems(Dictionary::make(
        {{Keychain::attrClass, Keychain::classGenericPassword}, {Keychain::attrService, TovrinConfiguration::credentialKeyService}}));
    const OSStatus status = Keychain::shared().add(Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                                                                      {Keychain::attrService, TovrinConfiguration::credentialKeyService},
                                                                      {Keychain::valueData, Value(Bytes(key.begin(), key.end()))}}));
    // A key that was not kept is not returned either: a password enciphered with it could not be
    // read again.
    if (status != errSecSuccess) {
        *problem = "the credential key could not be kept in " + Keychain::shared().path() + ": " + Keychain::messageForStatus(status);
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "setVeltisControlEmail: %@", *problem);
        return std::nullopt;
    }
    return key;
}

bool isNonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Values that are not strings add nothing, so a record without a uuid leaves no trace in the
// digest input.
void appendText(Bytes& input, const Value& value) {
    if (const auto text = value.asString()) input.insert(input.end(), text->begin(), text->end());
}

void appendUUIDs(Bytes& input, const Value& items) {
    if (const auto list = items.asArray()) {
        for (const Value& item : *list) appendText(input, item.objectForKey("uuid"));
    }
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

// The digest follows the uuid, name and colour of the rooms and the uuids of their devices and
// sources, in stored order. Reordering devices changes it; renaming a device does not.
std::optional<Bytes> TovrinConfiguration::hashRooms() {
    Bytes input;
    for (const Value& room : roomsArray()) {
        appendText(input, room.objectForKey("uuid"));
        appendText(input, room.objectForKey("name"));
        // Colours count when they are numbers, and enter the digest as their printed text.
        if (const Value color = room.objectForKey("color"); color.asInteger() || color.asDouble()) {
            const std::string text = color.description();
            input.insert(input.end(), text.begin(), text.end());
        }
        appendUUIDs(input, room.objectForKey("devices"));
        appendUUIDs(input, room.objectForKey("sources"));
    }
    // No rooms, or rooms without any of these fields, give no digest rather than the digest of
    // empty input.
    if (input.empty()) return std::nullopt;
    return sha256Digest(input);
}

std::optional<std::string> TovrinConfiguration::veltisControlEmail() {
    const Value setting = settingForKey(TovrinSettingCloudCredentials);
    return setting.objectForKey("email").asString();
}

// Returns nothing when the setting, the key or the deciphering fails, without telling the caller
// which. It does not create a missing key, since a new one could not open the stored password.
std::optional<std::string> TovrinConfiguration::veltisControlPassword() {
    const Value setting = settingForKey(TovrinSettingCloudCredentials);
    const std::shared_ptr<const Bytes> stored = setting.objectForKey("password").asData();
    if (!stored || stored->empty()) return std::nullopt;
    const std::optional<std::string> key = storedCredentialKey();
    if (!key) return std::nullopt;
    // decryptWithKey works on the buffer it is given, so it gets a copy and the shared stored
    // bytes stay enciphered.
    Bytes password = *stored;
    if (!decryptWithKey(password, *key)) return std::nullopt;
    return stringFromBytes(password);
}

// The password has to be readable, not just present: if the keychain has lost the key, this is
// false although the setting still exists.
bool TovrinConfiguration::haveVeltisControlCredentials() {
    return isNonEmpty(veltisControlEmail()) && isNonEmpty(veltisControlPassword());
}

// Stores the account when both texts are non-empty and otherwise removes it whole, so an email
// without a password clears the setting. False means the password could not be enciphered and the
// old account remains. True can still come with a reason in unsaved when writing or removing the
// setting reported a problem, so callers need to look at both.
bool TovrinConfiguration::setVeltisControlEmail(const std::optional<std::string>& email, const std::optional<std::string>& password,
                                               std::string* unsaved) {
    bool changed = false;
    std::string problem;
    {
        std::lock_guard lock(credentialsMutex());
        // Has to be compared before the write, because afterwards the stored values are the new
        // ones and no change would show.
        changed = stringIsChangedFromString(email, veltisControlEmail()) || stringIsChangedFromString(password, veltisControlPassword());
        if (isNonEmpty(email) && isNonEmpty(password)) {
            const std::optional<std::string> key = credentialKeyMakingOne(&problem);
            Bytes enciphered(password->begin(), password->end());
            if (!key || !encryptWithKey(enciphered, *key)) {
                // Keep what is stored rather than store the password readable or half an account.
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextDefault, "setVeltisControlEmail: the password could not be enciphered; nothing stored");
                if (unsaved) *unsaved = problem.empty() ? "the password could not be enciphered" : problem;
                return false;
            }
            // Email and password go into one dictionary and one write, so a reader does not find
            // the new email beside the old password.
            setGroupSetting(Value(Dictionary::make({{"email", *email}, {"password", Value(std::move(enciphered))}})),
                            TovrinSettingCloudCredentials, &problem);
        } else {
            removeSettingForKey(TovrinSettingCloudCredentials, &problem);
        }
    }
    // Posted outside the lock: an observer that called setVeltisControlEmail during the post would
    // otherwise wait for a mutex its own thread holds.
    if (changed) NotificationCenter::defaultCenter().postNotificationName(TovrinLoginCredentialsDidChangeNotification);
    if (unsaved) *unsaved = problem;
    return true;
}

// Weighs three signs: a client token, an agent with an internal host, and a place in the paired
// list. All three give 1 and none gives 0. A mixture gives 2 for a shared configuration, otherwise
// 3 or 4. An agent in master mode is 1 without consulting them.
std::uint64_t TovrinConfiguration::veltisPairState() {
    if (TovrinApplication::shared().isTovrinAgent() && UserDefaults::standardUserDefaults().boolForKey("mastermode")) return 1;

    ConfigurationRemoteAccess& remoteAccess = ConfigurationRemoteAccess::current();
    const bool inList = remoteAccess.isInPairedDeviceList();
    const std::optional<Dictionary> agent = remoteAccess.currentRemoteAccessAgent();
    const bool internalHost = agent && !agent->objectForKey("internalHost").isNil();
    const bool token = remoteAccess.haveClientAuthenticationToken();
    const bool shared = TovrinConfigManager::isCurrentConfigShared();

    if (token && internalHost && inList) return 1;
    // Comes before the shared test, so a shared configuration with none of the signs is still 0,
    // not 2.
    if (!token && !internalHost && !inList) return 0;
    if (shared) {
        if (inList) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "isVeltisPaired: paired: %@, intHost: %@, catoken: %@, shared: %@", "yes",
                             yesNo(internalHost), yesNo(token), "yes");
        }
        return 2;
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "isVeltisPaired: paired: %@, intHost: %@, catoken: %@, shared: %@", yesNo(inList),
                     yesNo(internalHost), yesNo(token), "no");
    // All three signs together have already returned 1, so 3 means that just the token is missing.
    // A token alone, for example, gives 4.
    return internalHost && inList ? 3 : 4;
}

bool TovrinConfiguration::isVeltisPaired() {
    if (TovrinApplication::shared().isTovrinAgent() && UserDefaults::standardUserDefaults().boolForKey("mastermode")) return true;
    const std::uint64_t state = veltisPairState();
    // State 2 counts as paired, so in a shared configuration one sign is enough. Without sharing,
    // host and list but no token is state 3 and not paired.
    return state == 1 || state == 2;
}
