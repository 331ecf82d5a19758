#pragma once
// KeychainHelper: short texts kept as generic-password items of the keychain (platform/Keychain),
// and the one text the hub keeps there for itself: the local MAC address, which overrides the MAC
// address that device commands use.
//
//   auto query = Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
//                                  {Keychain::attrService, "com.tovrin.example"}});
//   KeychainHelper::setString("secret", query);            // adds the item, or updates it
//   OSStatus status = 0;
//   auto text = KeychainHelper::stringForQuery(query, &status);   // "secret"; nothing and
//                                                                 // errSecItemNotFound when absent
//   KeychainHelper::setLocalMACAddress("00-11-22-33-44-55");
//   KeychainHelper::localMACAddress();                     // read once, then kept for the process
//
// The caller's query is never changed (the operations add what they need to a copy). Texts are
// stored as their UTF-8 bytes. Failures are logged (service names and statuses only: the stored
// texts are secrets and never reach the log) and reported as nothing; no operation throws.
//
// Threads: any. The local-MAC-address operations share one lock, so a read that migrates the old
// setting and a concurrent write cannot interleave; the generic read and write take none.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Keychain.h"
#include "platform/Value.h"

class KeychainHelper {
public:
    // The hub's reverse-DNS identifier prefix, which names its own items.
    static constexpr const char* identifierPrefix = "com.tovrin";
    static constexpr const char* bundleSeedAccount = "bundleSeedID";
    static constexpr const char* localMACSettingKey = "localMAC";  // the older setting and user default

    static KeychainHelper& shared();

    // The first "."-separated piece of the access group of the bundle seed item (added when
    // missing); nothing when it can be neither found nor added.
    static std::optional<std::string> bundleSeedID();
    // The matching item's bytes as UTF-8 text. `status` (may be null) gets the keychain's status;
    // a missing item gives nothing without a log line.
    static std::optional<std::string> stringForQuery(const Dictionary& query, OSStatus* status = nullptr);
    // Adds an item with the text when none matches the query, else updates the matching items;
    // false when the store could not be written.
    static bool setString(std::string_view text, const Dictionary& query);

    // Service "com.tovrin.localMAC", access group "<seed>.com.tovrin".
    static Dictionary localMACAddressQuery();
    // The kept value; else the stored one; else the older group setting or user default "localMAC",
    // moved into the keychain. Nothing when none has one (and then the next call looks again).
    static std::optional<std::string> localMACAddress();
    // Replaces the stored item (none for the empty text) and keeps the text, also when empty.
    static void setLocalMACAddress(std::string_view text);
    static void clearLocalMACAddress();

private:
    KeychainHelper() = default;

    std::recursive_mutex mutex_;
    std::optional<std::string> localMACAddress_;
};
