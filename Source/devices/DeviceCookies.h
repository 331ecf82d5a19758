#pragma once
// DeviceCookies: the authentication cookies that paired devices hand out, and the access tokens a
// TV's WebSocket channel issues to the hub. They are device secrets (DeviceSecrets.h: services
// cookieService and vendorTokenService, account the device's "uuid"), never in the device record
// that syncs with the configuration, and never in a log.
//
//   DeviceCookies::setCookie("SID=1a2b", "DEV-1");
//   DeviceCookies::cookieForDeviceUUID("DEV-1");   // "SID=1a2b"; nothing when none (or "") is kept
//   DeviceCookies::cookieForDevice(device);        // the same, else an older record's "cookie" field
//
// The "$COOKIE$" keyword of a command and the pairing decisions read cookieForDevice; "$DNAMEB64$"
// sends the vendor token back. Any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class DeviceCookies {
public:
    static std::optional<std::string> cookieForDeviceUUID(std::string_view deviceUUID);
    // The kept cookie of the device record's "uuid", else the "cookie" field a record from before
    // the keychain may still carry.
    static std::optional<std::string> cookieForDevice(const Value& device);
    static void setCookie(std::string_view cookie, std::string_view deviceUUID);

    static std::optional<std::string> vendorTokenForDeviceUUID(std::string_view deviceUUID);
    static void setVendorToken(std::string_view token, std::string_view deviceUUID);
};
