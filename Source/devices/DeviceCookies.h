#pragma once
// DeviceCookies: the authentication cookies that paired devices hand out. They are secrets, so
// they live in the keychain (one item per device: service "com.tovrin.deviceCookie", account the
// device's "uuid"), never in the device record that syncs with the configuration, and never in a log.
//
//   DeviceCookies::setCookie("SID=1a2b", "DEV-1");
//   DeviceCookies::cookieForDeviceUUID("DEV-1");   // "SID=1a2b"; nothing when none (or "") is kept
//
// The "$COOKIE$" keyword of a command reads it (a record that still carries an older "cookie"
// field is read when the keychain has none). Any thread.

#include <optional>
#include <string>
#include <string_view>

class DeviceCookies {
public:
    static constexpr const char* service = "com.tovrin.deviceCookie";

    static std::optional<std::string> cookieForDeviceUUID(std::string_view deviceUUID);
    static void setCookie(std::string_view cookie, std::string_view deviceUUID);
};
