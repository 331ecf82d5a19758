#pragma once
// DeviceStatus: the process-wide store of live status values of devices, learnt while talking to
// them and needed again later (a player's elapsed seconds, a media library's current album, a
// pending input change). Values are kept per device identifier and status key; nothing is saved,
// the store starts empty with every process.
//
//   DeviceStatus& status = DeviceStatus::shared();
//   status.setStatusObject(Value(42), "D-1", "elapsedSeconds");
//   Value elapsed = status.statusObjectForDeviceWithUUID("D-1", "elapsedSeconds");
//   status.setStatusObject(Value(), "D-1", "elapsedSeconds");   // removes it
//   status.removeAllStatusObjectsForDeviceWithUUID("D-1");
//
// On the hub (syncChanges()) every change is announced to the handsets as web-service event 8
// through the sync object (ConfigurationSyncHost::deviceStatusChanged):
//   stored   {"device_uuid", "value", "key"}      removed  {"device_uuid", "value": null, "key"}
//   cleared  {"device_uuid", "clear": true}
// A handset applies the events it receives with receivedDeviceStatusEvent() and announces nothing.
// Values under secret keys (access tokens such as "arloToken" and "ringToken": see
// isSecretStatusKey) are kept in the store but never put into an event, which every open event
// stream receives.
//
// An empty identifier or key is a programming error: the debug hook is called and nothing is
// stored or sent. Setting the value already stored changes and sends nothing.
//
// Threads: any thread; the store has its own lock, which is not held while an event is sent.
// Values handed out are the stored objects: treat them as read-only.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class DeviceStatus {
public:
    static constexpr const char* eventKeyDeviceUUID = "device_uuid";
    static constexpr const char* eventKeyValue = "value";
    static constexpr const char* eventKeyKey = "key";
    static constexpr const char* eventKeyClear = "clear";

    static DeviceStatus& shared();
    static DeviceStatus& sharedDeviceStatus() { return shared(); }

    // True when this process holds the hub role: only then are changes announced.
    bool syncChanges() const;

    Value statusObjectForDeviceWithUUID(std::string_view uuid, std::string_view forKey);
    Value statusObjectForDevice(const Value& device, std::string_view forKey);

    void setStatusObject(const Value& value, std::string_view forDeviceWithUUID, std::string_view forKey);
    void setStatusObjectForDevice(const Value& value, const Value& device, std::string_view forKey);

    void removeStatusObjectForDeviceWithUUID(std::string_view uuid, std::string_view forKey);
    void removeStatusObjectForDevice(const Value& device, std::string_view forKey);

    void removeAllStatusObjectsForDeviceWithUUID(std::string_view uuid);
    void removeAllStatusObjectsForDevice(const Value& device);

    // Applies a received event 8 (fields of the wrong type count as absent).
    void receivedDeviceStatusEvent(const Dictionary& event);

    // Status keys whose values are credentials ("arloToken", "ringToken", and any key ending in
    // "token", "password" or "secret", letter case ignored).
    static bool isSecretStatusKey(std::string_view key);

    // Empties the store (every device). For tests.
    void resetForTesting();

    DeviceStatus(const DeviceStatus&) = delete;
    DeviceStatus& operator=(const DeviceStatus&) = delete;

private:
    DeviceStatus() = default;
    std::optional<MutableDictionary> deviceStatusLocked(std::string_view uuid);
    void announce(const Dictionary& event, std::string_view key);

    std::mutex mutex_;
    MutableDictionary dStatus_ = MutableDictionary::make();
};
