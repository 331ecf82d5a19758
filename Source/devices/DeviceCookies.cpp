/*
 * Files two kinds of device secret through DeviceSecrets: each getter and setter adds its own
 * service constant, so a device's cookie and its vendor token stay apart under the same UUID.
 */
#include "devices/DeviceCookies.h"

#include "config/DeviceSecrets.h"

std::optional<std::string> DeviceCookies::cookieForDeviceUUID(std::string_view deviceUUID) {
    return DeviceSecrets::secretForDeviceUUID(DeviceSecrets::cookieService, deviceUUID);
}

std::optional<std::string> DeviceCookies::cookieForDevice(const Value& device) {
    // A kept cookie wins; the record's own field is read only when the lookup gives nothing.
    if (std::optional<std::string> kept = cookieForDeviceUUID(device.objectForKey("uuid").asString().value_or(""))) return kept;
    return device.objectForKey("cookie").asString();
}

void DeviceCookies::setCookie(std::string_view cookie, std::string_view deviceUUID) {
    DeviceSecrets::setSecret(DeviceSecrets::cookieService, cookie, deviceUUID);
}

std::optional<std::string> DeviceCookies::vendorTokenForDeviceUUID(std::string_view deviceUUID) {
    return DeviceSecrets::secretForDeviceUUID(DeviceSecrets::vendorTokenService, deviceUUID);
}

void DeviceCookies::setVendorToken(std::string_view token, std::string_view deviceUUID) {
    DeviceSecrets::setSecret(DeviceSecrets::vendorTokenService, token, deviceUUID);
}
