#pragma once
// Keychain: the per-user secure store for short secrets, standing in for the platform keychain's
// generic-password items.
//
// Items
//   An item is a set of attributes (class, service, account, access group, and any others the
//   caller adds) with value bytes. A generic password is identified by its service, account and
//   access group; an item added without an access group gets Keychain::defaultAccessGroup.
//
// Queries
//   A query is a dictionary of attributes; an item matches when it has every attribute of the
//   query with an equal value (the control keys returnData, returnAttributes and valueData are not
//   matched). Operations answer a status as the platform does:
//     errSecSuccess (0), errSecItemNotFound (-25300), errSecDuplicateItem (-25299),
//     errSecParam (-50: a malformed query), errSecIO (-36: the store could not be written).
//
//   auto query = Dictionary::make({{Keychain::attrClass, Keychain::classGenericPassword},
//                                  {Keychain::attrService, "com.tovrin.localMAC"},
//                                  {Keychain::returnData, true}});
//   Value found;
//   if (Keychain::shared().copyMatching(query, &found) == errSecSuccess) use(found.asData());
//
// Storage
//   The binary property list "Keychain.plist" in the settings directory, mode 0600, rewritten
//   atomically after every change. A damaged file is kept aside as
//   "Keychain.plist.corrupt-<yyyyMMdd-HHmmss>" (an earlier rescued copy is never replaced), with
//   an error line: the store then starts empty.
//   Secrets never reach the log: only service names and statuses do.
//
// Threads: every operation may be called from any thread.

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/Value.h"

using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;

class Keychain {
public:
    static constexpr const char* attrClass = "class";
    static constexpr const char* classGenericPassword = "genp";
    static constexpr const char* attrService = "service";
    static constexpr const char* attrAccount = "account";
    static constexpr const char* attrAccessGroup = "accessGroup";
    static constexpr const char* valueData = "valueData";                // the item's bytes
    static constexpr const char* returnData = "returnData";              // true: answer the bytes
    static constexpr const char* returnAttributes = "returnAttributes";  // true: answer the attributes
    // The group of items added without one: "<seed>.<application identifier>".
    static constexpr const char* defaultAccessGroup = "TOVRIN.com.tovrin.agent";
    static constexpr const char* fileName = "Keychain.plist";

    static Keychain& shared();  // the store in the settings directory

    explicit Keychain(std::string path);
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    // The first matching item. `result` (may be null) gets, as the query asks: the bytes
    // (returnData), the attributes dictionary (returnAttributes), or both in one dictionary with
    // the bytes under valueData; nil when the query asks for neither.
    OSStatus copyMatching(const Dictionary& query, Value* result);
    // Adds an item with these attributes and the bytes under valueData (absent: no bytes). The
    // class must be classGenericPassword, and every attribute a property-list value (errSecParam
    // and a log line otherwise). `result` as for copyMatching.
    OSStatus add(const Dictionary& attributes, Value* result = nullptr);
    // Replaces the bytes of every matching item.
    OSStatus update(const Dictionary& query, const Bytes& data);
    // Removes every matching item.
    OSStatus deleteItems(const Dictionary& query);

    // The platform's text for a status ("The specified item could not be found in the keychain.").
    static std::string messageForStatus(OSStatus status);

private:
    template <class Action>
    OSStatus withLoadedItems(Action action);
    void loadLocked(std::string* problem);
    OSStatus storeLocked(const MutableArray& items);

    const std::string path_;
    std::mutex mutex_;
    bool loaded_ = false;
    Array items_ = Array::make();  // immutable item dictionaries, replaced as a whole on each change
};
