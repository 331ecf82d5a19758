#pragma once
// DeviceSecrets: the secrets of configured devices, kept in the keychain: one item per device and
// kind, with the kind's service and the device's "uuid" as the account. They never sit in the
// device record or the state that syncs with every handset and the cloud, and never in a log line.
//
//   DeviceSecrets::setPassword("DEV-1", "pw");
//   DeviceSecrets::passwordForDevice(device);          // "pw" for a record whose "uuid" is DEV-1;
//                                                      // else the record's own "auth2" (a record made
//                                                      // in memory, not stored); else nothing
//   DeviceSecrets::setTokens("DEV-1", Value("acc"), Value("ref"));   // a cloud service's tokens
//   DeviceSecrets::accessTokenForDeviceUUID("DEV-1");  // "acc"
//   DeviceSecrets::removeSecretsForDeviceUUID("DEV-1");   // every kind, when the device goes
//
// Kinds (service): the device's password, which the record used to hold as "auth2"
// (passwordService); a cloud service's OAuth access and refresh tokens, which the state's token
// entry used to hold as "atoken" and "rtoken" (accessTokenService, refreshTokenService); a paired
// device's cookie and a TV's vendor token (cookieService, vendorTokenService, read and written
// through DeviceCookies.h; a record used to hold the cookie as "cookie"); a media server's access
// token, which a server record of the state's "pms" entries used to hold as "AccessToken"
// (mediaServerTokenService, account: the entry's key). Setting an empty text (or nil) removes the
// item. A write is on disk when it returns true.
//
// Moving them out of a document
//   moveSecretsToStore(document) takes what a configuration document still holds of these (kept
//   there before they moved, or posted so by a handset) into the store and strips it: each device
//   record's "auth2" and "cookie", an activity's "pmsPass" (the password of the media-player device
//   it opens), a token entry's "atoken", "rtoken" and this node's "vtoken", and a media-server
//   entry's "AccessToken". The keys are those isKeychainKey names (foundation/SecretRedaction.h,
//   the one list of secret keys and where each lives). A value leaves the document
//   only once its store write is on disk, so a failed write loses nothing; a device without a
//   "uuid" keeps its "auth2". The caller is the document's one writer (an open configuration edit)
//   and saves it; containers without secrets stay shared. mayHoldSecrets(value) tells, without a
//   change, whether a value (a granule's, a whole document) holds any of these keys at any depth.
//
// A home without its keychain
//   homeExpectsStore(document) is true for a home that the keychain completes: one with paired
//   handsets (their tokens are checked with keys kept there) or with a token entry whose tokens
//   have moved. reportMissingStore(document), called as a stored home is loaded, writes one
//   journal line when such a home finds no keychain file beside it: its passwords, tokens and
//   pairings are gone until the file is restored (a new, empty keychain is made as before).
//
// Threads: any (the keychain locks itself).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

class DeviceSecrets {
public:
    static constexpr const char* passwordService = "com.tovrin.devicePassword";
    static constexpr const char* accessTokenService = "com.tovrin.deviceAccessToken";
    static constexpr const char* refreshTokenService = "com.tovrin.deviceRefreshToken";
    static constexpr const char* cookieService = "com.tovrin.deviceCookie";
    static constexpr const char* vendorTokenService = "com.tovrin.vendorToken";
    static constexpr const char* mediaServerTokenService = "com.tovrin.mediaServerAccessToken";

    // The record key and token-state keys that the store holds instead of the document.
    static constexpr const char* passwordKey = "auth2";
    static constexpr const char* mediaServerPasswordKey = "pmsPass";
    static constexpr const char* accessTokenKey = "atoken";
    static constexpr const char* refreshTokenKey = "rtoken";
    static constexpr const char* vendorTokenKey = "vtoken";
    static constexpr const char* cookieKey = "cookie";
    static constexpr const char* mediaServerTokenKey = "AccessToken";

    // --- One kind, one device ---
    // Nothing for an empty identifier or text.
    static std::optional<std::string> secretForDeviceUUID(const char* service, std::string_view deviceUUID);
    // False (logged by service name) when the store could not be written, or without an identifier.
    static bool setSecret(const char* service, std::string_view secret, std::string_view deviceUUID);

    static std::optional<std::string> passwordForDevice(const Value& device);
    static std::optional<std::string> passwordForDeviceUUID(std::string_view deviceUUID);
    static bool setPassword(std::string_view deviceUUID, std::string_view password);

    static Value accessTokenForDeviceUUID(std::string_view deviceUUID);
    static Value refreshTokenForDeviceUUID(std::string_view deviceUUID);
    static bool setAccessToken(std::string_view deviceUUID, const Value& accessToken);
    static bool setTokens(std::string_view deviceUUID, const Value& accessToken, const Value& refreshToken);

    static void removeSecretsForDeviceUUID(std::string_view deviceUUID);

    // --- Documents ---
    // isKeychainKey: "auth2", "cookie", "pmsPass", "atoken", "rtoken", "vtoken", "AccessToken".
    static bool isStoredKey(std::string_view key);
    static bool mayHoldSecrets(const Value& value);
    // The number of values moved (or cleared: an empty "auth2" clears the kept password).
    static std::int64_t moveSecretsToStore(MutableDictionary& document);

    // --- A home without its keychain ---
    static bool homeExpectsStore(const Value& document);
    // True when it reported (once a process).
    static bool reportMissingStore(const Value& document);
};
