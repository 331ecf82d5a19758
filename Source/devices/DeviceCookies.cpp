#include "devices/DeviceCookies.h"

#include "foundation/KeychainHelper.h"

namespace {

Dictionary cookieQuery(std::string_view deviceUUID, const char* service = DeviceCookies::service) {
    return Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
                             {Keychain::attrService, service},
                             {Keychain::attrAccount, std::string(deviceUUID)}});
}

}  // namespace

std::optional<std::string> DeviceCookies::cookieForDeviceUUID(std::string_view deviceUUID) {
    if (deviceUUID.empty()) return std::nullopt;
    std::optional<std::string> cookie = KeychainHelper::stringForQuery(cookieQuery(deviceUUID));
    if (cookie && cookie->empty()) return std::nullopt;
    return cookie;
}

std::optional<std::string> DeviceCookies::cookieForDevice(const Value& device) {
    if (std::optional<std::string> kept = cookieForDeviceUUID(device.objectForKey("uuid").asString().value_or(""))) return kept;
    return device.objectForKey("cookie").asString();
}

void DeviceCookies::setCookie(std::string_view cookie, std::string_view deviceUUID) {
    if (deviceUUID.empty()) return;
    KeychainHelper::setString(cookie, cookieQuery(deviceUUID));
}

std::optional<std::string> DeviceCookies::vendorTokenForDeviceUUID(std::string_view deviceUUID) {
    if (deviceUUID.empty()) return std::nullopt;
    std::optional<std::string> token = KeychainHelper::stringForQuery(cookieQuery(deviceUUID, vendorTokenService));
    if (token && token->empty()) return std::nullopt;
    return token;
}

void DeviceCookies::setVendorToken(std::string_view token, std::string_view deviceUUID) {
    if (deviceUUID.empty()) return;
    KeychainHelper::setString(token, cookieQuery(deviceUUID, vendorTokenService));
}
