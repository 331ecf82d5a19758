/*
 * Keeps secret items in memory as an array of dictionaries and mirrors them to one property-list
 * file. Each operation passes through withLoadedItems, which takes the locks, reads the file on
 * first use and runs the operation's action. An action that changes something builds a new array
 * and hands it to storeLocked, which either writes the file at once or queues writePending on the
 * serial writer. Two counters, changes_ and writtenChanges_, tell whether the file is behind
 * memory. fileMutex_ must be taken before mutex_ wherever both are held.
 */
#include "platform/Keychain.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/DispatchQueue.h"
#include "platform/PlatformLog.h"
#include "platform/PropertyListSerialization.h"

namespace {

constexpr const char* kItemsKey = "items";

// These keys say what to answer or carry the bytes, so a query holding valueData still finds items
// with other bytes.
bool isControlKey(std::string_view key) {
    return key == Keychain::returnData || key == Keychain::returnAttributes || key == Keychain::valueData;
}

// A query that is empty, or holds nothing but control keys, matches every item; with deleteItems
// that empties the store.
bool matches(const Dictionary& item, const Dictionary& query) {
    for (const DictionaryEntry& entry : query) {
        if (isControlKey(entry.key)) continue;
        if (!(item.objectForKey(entry.key) == entry.value)) return false;
    }
    return true;
}

// A generic password is one item per service, account and access group; missing ones count as "".
bool sameIdentity(const Dictionary& a, const Dictionary& b) {
    // An item without an account and one whose account is "" are therefore the same item, and
    // adding the second is a duplicate.
    for (const char* key : {Keychain::attrService, Keychain::attrAccount, Keychain::attrAccessGroup}) {
        if (a.stringForKey(key).value_or("") != b.stringForKey(key).value_or("")) return false;
    }
    return true;
}

// Attributes asked for without returnData come back with the bytes taken out, so a caller that
// lists items does not receive secrets it did not ask for.
Value answerFor(const Dictionary& item, const Dictionary& query) {
    const bool wantsData = query.boolForKey(Keychain::returnData).value_or(false);
    const bool wantsAttributes = query.boolForKey(Keychain::returnAttributes).value_or(false);
    if (wantsAttributes) {
        MutableDictionary attributes = item.mutableCopy();
        if (!wantsData) attributes.removeObjectForKey(Keychain::valueData);
        return Value(attributes.copy());
    }
    if (wantsData) return item.objectForKey(Keychain::valueData);
    return Value();
}

}  // namespace

Keychain& Keychain::shared() {
    // The object is never deleted, so the exit handler still finds it alive whatever order statics
    // are destroyed in.
    static Keychain* const keychain = [] {
        auto* made = new Keychain(Directories::settingsDirectory() + "/" + fileName);
        // A process that ends through its exit handlers keeps its last changes (the agent, which
        // ends with _Exit, flushes on its way out).
        std::atexit([] { shared().flush(); });
        return made;
    }();
    return *keychain;
}

Keychain::Keychain(std::string path) : path_(std::move(path)), writer_(std::make_unique<DispatchQueue>("Keychain writer")) {}

Keychain::~Keychain() {
    // Queued blocks hold a bare this pointer; the queue is serial, so an empty block run with sync
    // returns after they have finished.
    writer_->sync([] {});  // a write still queued ends first
    flush();
}

void Keychain::loadLocked(std::string* problem) {
    if (loaded_) return;
    // Set before the read, so a failed read is reported by one call and not repeated by the
    // following ones.
    loaded_ = true;
    const Dictionary stored = AtomicFile::readPropertyListDictionary(path_, problem);
    MutableArray items = MutableArray::make();
    if (const std::optional<Array> storedItems = stored.arrayForKey(kItemsKey)) {
        for (const Value& item : *storedItems) {
            // Other methods dereference asDictionary() unchecked, so items_ must hold dictionaries
            // and nothing else.
            if (item.isDictionary()) items.addObject(item);
        }
    }
    items_ = items.copy();
}

OSStatus Keychain::storeLocked(const MutableArray& items, Persist persist) {
    const Array stored = items.copy();
    if (persist == Persist::Now) {
        // The file gets every item, earlier Persist::Later changes included.
        Error error;
        // The file is written before items_ is touched, so a failure leaves memory and counters as
        // they were.
        if (!AtomicFile::writePropertyList(path_, Dictionary::make({{kItemsKey, Value(stored)}}), 0600, &error)) {
            failedWriteReason_ = std::strerror(static_cast<int>(error.code));
            return errSecIO;
        }
        noteWrite(false, "", "");
        items_ = stored;
        // The file now holds everything. With changes_ 5 and writtenChanges_ 3, both become 6, and
        // a write queued earlier finds nothing to do.
        writtenChanges_ = ++changes_;
        return errSecSuccess;
    }
    items_ = stored;
    ++changes_;
    // One queued write covers all changes made before it runs, since it takes the items as they
    // are then.
    if (!writeQueued_) {
        writeQueued_ = true;
        writer_->async([this] { writePending(); });
    }
    return errSecSuccess;
}

// Runs on the writer queue and on the thread of a flush() caller. fileMutex_ is held throughout,
// so an older snapshot cannot overwrite a newer file.
OSStatus Keychain::writePending() {
    std::lock_guard file(fileMutex_);
    Array snapshot = Array::make();
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        writeQueued_ = false;  // a change from here on queues the next write
        if (changes_ == writtenChanges_) return errSecSuccess;
        snapshot = items_;
        count = changes_;
    }
    // Written without mutex_: readers and further changes go on meanwhile.
    if (Error error; !AtomicFile::writePropertyList(path_, Dictionary::make({{kItemsKey, Value(snapshot)}}), 0600, &error)) {
        // writtenChanges_ stays behind, which keeps these changes pending for the next write or
        // flush().
        noteWrite(true, "tried again with the next change", std::strerror(static_cast<int>(error.code)));
        return errSecIO;
    }
    noteWrite(false, "", "");
    std::lock_guard lock(mutex_);
    // Records the snapshot's count, not the current one: if changes_ went from 7 to 8 during the
    // write, 7 is stored and the eighth change is still pending.
    writtenChanges_ = std::max(writtenChanges_, count);
    return errSecSuccess;
}

OSStatus Keychain::flush() { return writePending(); }

void Keychain::noteWrite(bool failed, const char* what, const std::string& reason) {
    if (!failed) {
        writeFailing_.store(false);
        return;
    }
    // exchange returns the earlier state, so when two threads fail together just one of them
    // reports the start of the run.
    if (!writeFailing_.exchange(true)) {
        PlatformLogFailure(TovrinLogLevelError, "Keychain: cannot write %@: %@ (%@): the secrets that should be kept there are not", path_, reason,
                           std::string(what));
    } else {
        PlatformLogMessage(TovrinLogLevelError, "Keychain: cannot write %@: %@ (%@)", path_, reason, std::string(what));
    }
}

// Loads under the lock; the log lines are written after it is released. A change that is written
// now holds the file's lock first, so that no Persist::Later write lands after it.
template <class Action>
OSStatus Keychain::withLoadedItems(bool writesNow, Action action) {
    std::string problem;
    std::string failedWrite;
    const OSStatus status = [&] {
        // Declared before the mutex_ guard, so it is taken first and released last, the same order
        // as in writePending; the reverse order could deadlock.
        std::unique_lock<std::mutex> file(fileMutex_, std::defer_lock);
        if (writesNow) file.lock();
        std::lock_guard<std::mutex> lock(mutex_);
        loadLocked(&problem);
        const OSStatus done = action();
        // Taken out while mutex_ is held, so the reason logged below belongs to this call and not
        // to another thread's.
        failedWrite = std::exchange(failedWriteReason_, std::string());
        return done;
    }();
    // The store starts empty: every secret in it (the key of the handsets' tokens among them) is
    // gone until the kept copy is restored, which whoever runs the hub must hear of.
    if (!problem.empty()) {
        PlatformLogFailure(TovrinLogLevelError, "Keychain: %@; the stored secrets are reset (handsets must pair again)", problem);
    }
    // Among the actions' results, errSecIO comes solely from a failed Persist::Now write in
    // storeLocked.
    if (status == errSecIO) noteWrite(true, "nothing changed", failedWrite);
    return status;
}

// Items keep the order they were added in, so the oldest match wins. Without a match, result is
// left untouched.
OSStatus Keychain::copyMatching(const Dictionary& query, Value* result) {
    return withLoadedItems(false, [&] {
        for (const Value& item : items_) {
            const Dictionary attributes = *item.asDictionary();
            if (!matches(attributes, query)) continue;
            if (result) *result = answerFor(attributes, query);
            return errSecSuccess;
        }
        return errSecItemNotFound;
    });
}

OSStatus Keychain::add(const Dictionary& attributes, Value* result, Persist persist) {
    if (attributes.stringForKey(attrClass) != std::optional<std::string>(classGenericPassword)) return errSecParam;
    const Value data = attributes.objectForKey(valueData);
    // Absent bytes are accepted; a value of another kind, such as a string, is not.
    if (data && !data.isData()) return errSecParam;
    // An item the file cannot hold would make every later change fail to save.
    std::string problem;
    if (!PropertyListSerialization::propertyList(Value(attributes), PropertyListFormat::Binary, &problem)) {
        PlatformLogMessage(TovrinLogLevelError, "Keychain: item for %@ not added, not a property list: %@",
                         attributes.stringForKey(attrService).value_or(""), problem);
        return errSecParam;
    }

    MutableDictionary item = MutableDictionary::make();
    for (const DictionaryEntry& entry : attributes) {
        // The two return flags belong to this request; stored, they would come back among the
        // item's attributes.
        if (entry.key != returnData && entry.key != returnAttributes) item.setObject(entry.value.deepCopy(), entry.key);
    }
    // Filled in before the duplicate check, so an item without a group collides with one that
    // names the default group.
    if (!item.containsKey(attrAccessGroup)) item.setObject(Value(defaultAccessGroup), attrAccessGroup);
    const Dictionary newItem = item.copy();

    // The duplicate check and the append share one hold of mutex_, so two threads adding the same
    // item cannot both succeed.
    return withLoadedItems(persist == Persist::Now, [&] {
        for (const Value& existing : items_) {
            if (sameIdentity(*existing.asDictionary(), newItem)) return errSecDuplicateItem;
        }
        MutableArray items = items_.mutableCopy();
        items.addObject(Value(newItem));
        const OSStatus status = storeLocked(items, persist);
        // The flags are read from the caller's attributes because newItem no longer has them.
        if (status == errSecSuccess && result) *result = answerFor(newItem, attributes);
        return status;
    });
}

OSStatus Keychain::update(const Dictionary& query, const Bytes& data, Persist persist) {
    return withLoadedItems(persist == Persist::Now, [&] {
        MutableArray items = items_.mutableCopy();
        bool found = false;
        for (std::size_t i = 0; i < items.count(); ++i) {
            const Dictionary item = *items.objectAtIndex(i).asDictionary();
            if (!matches(item, query)) continue;
            MutableDictionary changed = item.mutableCopy();
            changed.setObject(Value(data), valueData);
            items.replaceObjectAtIndex(i, Value(changed.copy()));
            found = true;
        }
        // All matches are changed in the copy and stored once, so they succeed or fail together;
        // with no match nothing is written.
        return found ? storeLocked(items, persist) : errSecItemNotFound;
    });
}

OSStatus Keychain::deleteItems(const Dictionary& query, Persist persist) {
    return withLoadedItems(persist == Persist::Now, [&] {
        MutableArray items = MutableArray::make();
        for (const Value& item : items_) {
            if (!matches(*item.asDictionary(), query)) items.addObject(item);
        }
        // Equal counts mean nothing was removed, so the file is not rewritten.
        return items.count() == items_.count() ? errSecItemNotFound : storeLocked(items, persist);
    });
}

std::string Keychain::messageForStatus(OSStatus status) {
    switch (status) {
        case errSecSuccess: return "No error.";
        case errSecIO: return "I/O error.";
        case errSecParam: return "One or more parameters passed to a function were not valid.";
        case errSecDuplicateItem: return "The specified item already exists in the keychain.";
        case errSecItemNotFound: return "The specified item could not be found in the keychain.";
        // A status not listed above gives its number, for example "OSStatus -1".
        default: return "OSStatus " + std::to_string(status);
    }
}
