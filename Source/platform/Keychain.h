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
//   atomically (and synced) after every change. A change made with Persist::Now is on disk when
//   the call returns, or fails with errSecIO and changes nothing. A change made with Persist::Later
//   is seen by every reader at once and written by the store's own writer (a serial queue) soon
//   after: changes are written in order, several at once as one file, always the latest. A later
//   write that fails is logged and tried again with the next change or flush(); flush() (also run
//   at exit) puts every such change on disk before it returns. The first write that fails after
//   one that worked (or the first of all) is a journal line (PlatformLogFailure: secrets that
//   should move stay where they are, and the operator must free or fix the disk); the ones after
//   it, until a write works again, reach the log file only. A damaged file is kept aside as
//   "Keychain.plist.corrupt-<yyyyMMdd-HHmmss>" (an earlier rescued copy is never replaced), with
//   an error line: the store then starts empty.
//   Secrets never reach the log: only service names and statuses do.
//
// Threads: every operation may be called from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Value.h"

using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;

class DispatchQueue;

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

    // When a change reaches the file (see Storage).
    enum class Persist { Now, Later };

    explicit Keychain(std::string path);
    ~Keychain();  // writes what is still pending
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    // The first matching item. `result` (may be null) gets, as the query asks: the bytes
    // (returnData), the attributes dictionary (returnAttributes), or both in one dictionary with
    // the bytes under valueData; nil when the query asks for neither.
    OSStatus copyMatching(const Dictionary& query, Value* result);
    // Adds an item with these attributes and the bytes under valueData (absent: no bytes). The
    // class must be classGenericPassword, and every attribute a property-list value (errSecParam
    // and a log line otherwise). `result` as for copyMatching.
    OSStatus add(const Dictionary& attributes, Value* result = nullptr, Persist persist = Persist::Now);
    // Replaces the bytes of every matching item.
    OSStatus update(const Dictionary& query, const Bytes& data, Persist persist = Persist::Now);
    // Removes every matching item.
    OSStatus deleteItems(const Dictionary& query, Persist persist = Persist::Now);
    // Writes the Persist::Later changes not yet on disk and returns when they are (errSecIO when
    // the file cannot be written); errSecSuccess at once when nothing is pending.
    OSStatus flush();

    // The platform's text for a status ("The specified item could not be found in the keychain.").
    static std::string messageForStatus(OSStatus status);

    // The store's file ("<settings>/Keychain.plist" for the shared one).
    const std::string& path() const { return path_; }

private:
    template <class Action>
    OSStatus withLoadedItems(bool writesNow, Action action);
    void loadLocked(std::string* problem);
    // With mutex_ held (and fileMutex_ for Persist::Now): the items become the store's.
    OSStatus storeLocked(const MutableArray& items, Persist persist);
    OSStatus writePending();
    // A write to the file failed (true, with the system's reason) or worked (false): the first
    // failure of a run of them is the journal's.
    void noteWrite(bool failed, const char* what, const std::string& reason);

    const std::string path_;
    std::mutex fileMutex_;  // one file write at a time; taken before mutex_
    std::mutex mutex_;
    bool loaded_ = false;
    Array items_ = Array::make();  // immutable item dictionaries, replaced as a whole on each change
    std::uint64_t changes_ = 0;         // counts the changes of items_
    std::uint64_t writtenChanges_ = 0;  // the count the file holds
    bool writeQueued_ = false;
    std::string failedWriteReason_;  // of a Persist::Now write that failed, said once mutex_ is released
    std::atomic<bool> writeFailing_{false};
    std::unique_ptr<DispatchQueue> writer_;  // the Persist::Later writes
};
