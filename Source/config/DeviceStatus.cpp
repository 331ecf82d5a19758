/*
 * Keeps one dictionary of status values per device identifier and turns each real change into an
 * event for the handsets. Writers change the store under mutex_, leave the locked block and then
 * call announce, which drops secret keys and sends on the hub only. The variants that take a
 * device record read its identifier and forward to the identifier versions. Received events go
 * through the same setters and removers, so local and remote changes follow one path.
 */
#include "config/DeviceStatus.h"

#include <algorithm>
#include <cctype>

#include "config/TovrinApplication.h"
#include "config/TovrinConfigurationHosts.h"
#include "foundation/DebugBreak.h"

namespace {

// Compares backwards from the last characters. The length check must come first, because
// std::equal reads as many characters of the text as the suffix has. The casts keep std::tolower
// defined for bytes above 127.
bool endsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.rbegin(), suffix.rend(), text.rbegin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// A record without a text "uuid" gives "", which deviceStatusLocked then rejects.
std::string deviceUUIDOf(const Value& device) { return device.objectForKey("uuid").asString().value_or(""); }

}  // namespace

DeviceStatus& DeviceStatus::shared() {
    // Allocated once and not deleted, so the store stays usable while static objects are destroyed
    // at exit.
    static DeviceStatus* const store = new DeviceStatus();
    return *store;
}

bool DeviceStatus::syncChanges() const { return TovrinApplication::shared().tovrinWebBackend(); }

bool DeviceStatus::isSecretStatusKey(std::string_view key) {
    return endsWithIgnoringCase(key, "token") || endsWithIgnoringCase(key, "password") ||
           endsWithIgnoringCase(key, "secret");
}

// The caller must hold mutex_. A device seen for the first time gets an empty dictionary, even on
// a read; callers write through the returned handle, so it has to refer to the dictionary held in
// dStatus_.
std::optional<MutableDictionary> DeviceStatus::deviceStatusLocked(std::string_view uuid) {
    if (uuid.empty()) {
        DebugBreak::debugBreak();
        return std::nullopt;
    }
    if (auto existing = dStatus_.objectForKey(uuid).asMutableDictionary()) return existing;
    MutableDictionary created = MutableDictionary::make();
    dStatus_.setObject(created, uuid);
    return created;
}

// Call this without holding mutex_. An empty key marks a clear event, which carries no value and
// so skips the secret check.
void DeviceStatus::announce(const Dictionary& event, std::string_view key) {
    // Every open event stream receives the event: credentials stay on the hub.
    if (!key.empty() && isSecretStatusKey(key)) return;
    if (!syncChanges()) return;
    ConfigurationSyncHost::current().deviceStatusChanged(event);
}

Value DeviceStatus::statusObjectForDeviceWithUUID(std::string_view uuid, std::string_view forKey) {
    std::lock_guard guard(mutex_);
    std::optional<MutableDictionary> status = deviceStatusLocked(uuid);
    if (!status) return Value();
    if (forKey.empty()) {
        DebugBreak::debugBreak();
        return Value();
    }
    return status->objectForKey(forKey);
}

Value DeviceStatus::statusObjectForDevice(const Value& device, std::string_view forKey) {
    return statusObjectForDeviceWithUUID(deviceUUIDOf(device), forKey);
}

void DeviceStatus::setStatusObject(const Value& value, std::string_view forDeviceWithUUID, std::string_view forKey) {
    if (forKey.empty()) {
        DebugBreak::debugBreak();
        return;
    }
    if (!value) {
        // Forwarded before the lock is taken, because the remover locks the same non-recursive
        // mutex.
        removeStatusObjectForDeviceWithUUID(forDeviceWithUUID, forKey);
        return;
    }
    {
        std::lock_guard guard(mutex_);
        std::optional<MutableDictionary> status = deviceStatusLocked(forDeviceWithUUID);
        if (!status) return;
        // Storing 42 over 42 ends here, so repeated polling of an unchanged value sends no events.
        if (status->objectForKey(forKey) == value) return;
        status->setObject(value, forKey);
    }
    announce(Dictionary::make({{eventKeyDeviceUUID, forDeviceWithUUID}, {eventKeyValue, value}, {eventKeyKey, forKey}}),
             forKey);
}

void DeviceStatus::setStatusObjectForDevice(const Value& value, const Value& device, std::string_view forKey) {
    setStatusObject(value, deviceUUIDOf(device), forKey);
}

void DeviceStatus::removeStatusObjectForDeviceWithUUID(std::string_view uuid, std::string_view forKey) {
    {
        std::lock_guard guard(mutex_);
        std::optional<MutableDictionary> status = deviceStatusLocked(uuid);
        if (!status) return;
        if (forKey.empty()) {
            DebugBreak::debugBreak();
            return;
        }
        // Removing an absent key is no change and sends nothing.
        if (!status->objectForKey(forKey)) return;
        status->removeObjectForKey(forKey);
    }
    // The explicit null marks a removal; receivedDeviceStatusEvent turns it back into an empty
    // value.
    announce(Dictionary::make({{eventKeyDeviceUUID, uuid}, {eventKeyValue, Value::null()}, {eventKeyKey, forKey}}), forKey);
}

void DeviceStatus::removeStatusObjectForDevice(const Value& device, std::string_view forKey) {
    removeStatusObjectForDeviceWithUUID(deviceUUIDOf(device), forKey);
}

void DeviceStatus::removeAllStatusObjectsForDeviceWithUUID(std::string_view uuid) {
    {
        std::lock_guard guard(mutex_);
        std::optional<MutableDictionary> status = deviceStatusLocked(uuid);
        if (!status || status->empty()) return;
        status->removeAllObjects();
    }
    announce(Dictionary::make({{eventKeyDeviceUUID, uuid}, {eventKeyClear, true}}), "");
}

void DeviceStatus::removeAllStatusObjectsForDevice(const Value& device) {
    removeAllStatusObjectsForDeviceWithUUID(deviceUUIDOf(device));
}

void DeviceStatus::receivedDeviceStatusEvent(const Dictionary& event) {
    const std::string uuid = event.stringForKey(eventKeyDeviceUUID).value_or("");
    const std::string key = event.stringForKey(eventKeyKey).value_or("");
    const Value received = event.objectForKey(eventKeyValue);
    // A null or absent value becomes nil, which setStatusObject treats as a removal.
    const Value value = received.isNull() ? Value() : received;
    const Value clear = event.objectForKey(eventKeyClear);
    // Clearing needs a number or boolean that is true; a text "true" does not count. It is tested
    // first because a clear event has no key, which setStatusObject would reject.
    if (clear.isNumber() && clear.asBool().value_or(false)) {
        removeAllStatusObjectsForDeviceWithUUID(uuid);
        return;
    }
    // Received containers and texts are kept as copies of their own, as a mutable copy would be.
    const Value stored = value && !value.isNumber() && value.mutableCopy() ? value.mutableCopy() : value;
    setStatusObject(stored, uuid, key);
}

void DeviceStatus::resetForTesting() {
    std::lock_guard guard(mutex_);
    dStatus_.removeAllObjects();
}
