#pragma once
// CloudServiceEntries: devices reached through their makers' clouds rather than found on the
// network: ready-made service records for seven cloud services, the token requests they need, the
// revocation of a token when a device is removed, the manifest requests of local hubs (their lists
// of lights, scenes and devices) and the store of a fetched manifest into the configured devices.
//
//   CloudServiceEntries cloud(queue);          // the browser's fetch queue
//   cloud.retrieveManifest(device);            // queues the request for the device's code set
//   cloud.getRingAccessToken(device);          // POST to the token endpoint, answer by notification
//   CloudServiceEntries::updateManifests(address, manifest, "manifest", true, std::nullopt);
//
// Secrets
//   - Built-in client credentials (the Insteon client identifier and secret, the Honeywell client
//     secret) are keychain settings, read when a request is made; without them no request goes out.
//   - Device credentials never travel in a URL: manifest requests carry them as an Authorization
//     header (Digest for the devices that demand it).
//   - A token answer is kept in the keychain (service tokenKeychainService, account: the request
//     type's name); only its keys reach the log. URLs of revocations, which hold a token, are not
//     logged.
//
// Threads: requests go through the queue (any thread); updateManifests() writes through the
// configuration's granule operations, which lock themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/KnownCodeSets.h"
#include "platform/Value.h"

class DescriptionFetchQueue;
enum class DescriptionRequestType : std::int32_t;

class CloudServiceEntries {
public:
    static constexpr const char* insteonClientIDService = "com.tovrin.insteonClientID";
    static constexpr const char* insteonClientSecretService = "com.tovrin.insteonClientSecret";
    static constexpr const char* tokenKeychainService = "com.tovrin.cloudServiceToken";
    static constexpr const char* ringClientID = "bell_standard_tablets";
    static constexpr const char* receivedTokenNotification = "ServiceBrowserReceivedTokenNotification";
    static constexpr const char* hueUsernameKey = "hueUsername";

    explicit CloudServiceEntries(DescriptionFetchQueue& queue) : queue_(queue) {}

    // --- Service records of the cloud services ("type" 6, "port" 443) ---
    static MutableDictionary nest2Stub();
    static MutableDictionary arloStub();
    static MutableDictionary ringStub();
    static MutableDictionary insteonStub();
    static MutableDictionary smartthingsStub();
    static MutableDictionary ecobeeStub();
    static MutableDictionary honeywellStub();
    // Ecobee, Honeywell, Insteon, Nest, Arlo, Ring, SmartThings.
    static Array webServicesArray();
    static std::string oauthRedirectURI();
    static std::string oauthRedirectURIEscaped();

    // --- Requests ---
    void retrieveManifest(const Dictionary& device);
    void deleteOAuthCookies();
    void getInsteonAccessToken(std::string_view authorizationCode);
    void getHoneywellAccessToken(std::string_view lines);
    void getRingAccessToken(const Dictionary& device);
    void getAccessToken(std::string_view tokenURL);
    void deleteAccessToken(std::string_view url);

    // Stores a fetched manifest under `manifestKey` of every configured device at `address` that
    // supports one (only when `update` and it differs from the stored one).
    static void updateManifests(const std::string& address, const Value& manifest, const std::string& manifestKey,
                                bool update, const std::optional<std::string>& error);

    // Keeps a token answer (the raw body of a successful one: the queue hands over no refused answer)
    // in the keychain, under the request type's name and the device's "uuid" when it has one; the
    // stored answer for that account, or nothing.
    static void storeToken(DescriptionRequestType requestType, const Value& device, const Bytes& answer);
    static std::optional<std::string> storedToken(DescriptionRequestType requestType, const Value& device);

private:
    DescriptionFetchQueue& queue_;
};
