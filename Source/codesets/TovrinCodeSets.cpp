/*
 * Finds the code set for a device, an identifier or a brand, drawing on user supplements held in
 * memory, a stored index, and the backing store. The index is read and unarchived without a lock,
 * then published under lock_ as an immutable snapshot that readers share. Supplements are replaced
 * as a whole vector, and each replacement raises a version number. That version and the store's
 * change count form a stamp for the code sets kept from device lookups; a different stamp empties
 * them. The kept code sets have a lock of their own, and lookups hand out copies of them.
 * Asynchronous loads report to the delegate from the main queue.
 */
#include "codesets/TovrinCodeSets.h"

#include <charconv>
#include <initializer_list>

#include "codesets/BackingStore.h"
#include "codesets/IRConversion.h"
#include "config/TovrinDeviceTypes.h"
#include "foundation/BlockHelper.h"
#include "foundation/DataHelpers.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"
#include "platform/Utf16.h"

namespace {

// Equality as a message to the first object: an absent first object matches nothing.
bool presentAndEqual(const Value& a, const Value& b) { return !a.isNil() && a.isEqual(b); }

// All four values must be present in the supplement and equal. A supplement without "cat" does not
// match a device without one, because an absent value on the supplement's side equals nothing.
bool supplementMatchesProperties(const Dictionary& supplement, const Value& brand, const Value& model, const Value& type,
                                 const Value& method) {
    return presentAndEqual(supplement.objectForKey("brand"), brand) && presentAndEqual(supplement.objectForKey("cat"), model) &&
           presentAndEqual(supplement.objectForKey("type"), type) && presentAndEqual(supplement.objectForKey("method"), method);
}

// The length the platform's strings report for a code: UTF-16 units of a string, bytes of data.
std::optional<std::size_t> codeLength(const Value& code) {
    // The count differs from the byte size: an accented letter of two UTF-8 bytes is one unit.
    // Values that are neither string nor data give nothing rather than 0, so a number is not taken
    // for an empty code.
    if (const std::string* text = code.stringPointer()) return utf16Length(*text);
    if (const std::shared_ptr<const Bytes> data = code.asData()) return data->size();
    return std::nullopt;
}

// A code already in the gateway's text form starts with a carrier of five or six digits and a comma.
bool isGatewayTimingText(const std::string& code) {
    // "38000,1" has its comma at index 5 and "100000,1" at index 6. The size tests come first so
    // that a short text is not read past its end.
    return (code.size() > 5 && code[5] == ',') || (code.size() > 6 && code[6] == ',');
}

// The comparison is "less than", so 33 units pass and 32 are dropped with a warning. It is applied
// before the format is examined, to gateway text and to codes still to be converted alike.
constexpr std::size_t kShortestIRCodeLength = 33;

// The key of a device lookup: the five values it reads, each with its kind, so that equal keys
// make equal code sets; nothing when a value is of a kind a key does not tell apart.
// Built on every send: sized once and integers written in place, so a hit costs one allocation.
std::optional<std::string> keptCodeSetKey(std::initializer_list<const Value*> values) {
    constexpr std::size_t integerRoom = 21;  // sign and 19 digits of an int64, and the tag
    std::size_t size = 0;
    for (const Value* value : values) {
        const std::string* text = value->stringPointer();
        // Counts the tag and the separator too: "ab" takes 2 + 1 + 1 = 4 bytes. Absent values are
        // counted like integers, so the sum is an upper bound and the appends below do not
        // reallocate.
        size += (text ? text->size() + 1 : integerRoom) + 1;
    }
    std::string key;
    key.reserve(size);
    for (const Value* value : values) {
        // The tags keep kinds apart: an absent value gives "n", an empty string "s", the string
        // "5" gives "s5" and the integer 5 gives "i5".
        if (value->isNil()) {
            key += 'n';
        } else if (const std::string* text = value->stringPointer()) {
            key += 's';
            key += *text;
        } else if (const std::optional<std::int64_t> integer = value->isInteger() ? value->asInteger() : std::nullopt) {
            // The longest int64 text is 20 characters, sign included, so the conversion cannot run
            // out of room and its error code needs no test.
            char digits[integerRoom];
            const auto written = std::to_chars(digits, digits + sizeof digits, *integer);
            key += 'i';
            key.append(digits, written.ptr);
        } else {
            // Without a key the lookup still works; its code set is just made anew and not kept.
            return std::nullopt;
        }
        // Ends each value, so that neighbours do not run together: "ab" and "c" would otherwise be
        // harder to tell from "a" and "bc".
        key += '\x1f';
    }
    return key;
}

}  // namespace

// The model may be empty but must be a string; the type need only be present. entryForBrand()
// dereferences the string pointers of brand, model and method unchecked, so its callers must pass
// this test first.
bool codeSetLookupCriteriaAreValid(const Value& brand, const Value& model, const Value& type, const Value& method) {
    return isNonEmptyString(brand) && isNonEmptyString(method) && model.isString() && !type.isNil();
}

// The supplements pointer starts at an empty vector and is only ever replaced by another vector,
// so a snapshot can be dereferenced without a null test.
TovrinCodeSets::TovrinCodeSets(BackingStore* backingStore)
    : backingStore_(backingStore), userCodesSupplements_(std::make_shared<const std::vector<Dictionary>>()) {}

// Shared ownership matters here: loadIndexesAsyncMode() takes a weak pointer to the object, which
// would be empty for one not held by a shared_ptr, and its load would then report nothing.
std::shared_ptr<TovrinCodeSets> TovrinCodeSets::initWithBackingStore(BackingStore* backingStore) {
    if (!backingStore) return nullptr;
    auto database = std::make_shared<TovrinCodeSets>(backingStore);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: using remote database: %@", database->remoteDirectory_);
    return database;
}

// Returns a share in the snapshot, so a caller can go on reading it after another thread unloads
// or replaces the index.
std::shared_ptr<const CodeSetIndex> TovrinCodeSets::index() const {
    std::lock_guard guard(lock_);
    return index_;
}

std::shared_ptr<const CodeSetReverseIndex> TovrinCodeSets::reverseIndex() const {
    std::lock_guard guard(lock_);
    return reverseIndex_;
}

std::optional<Date> TovrinCodeSets::indexModificationDate() const {
    std::lock_guard guard(lock_);
    return indexModificationDate_;
}

// --- Loading ------------------------------------------------------------------------------------

bool TovrinCodeSets::loadIndexFile() {
    // An index in memory is kept even if the stored file has changed since. To read the file
    // again, call unloadIndexFile() first; isIndexCacheExpired() tells whether that is due.
    if (index()) return true;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: loadIndexFile");
    Error error;
    // The date is read before the contents. If the file is replaced in between, the older date is
    // recorded and isIndexCacheExpired() reports the change; the other order could hide it.
    const std::optional<Date> modified = backingStore_->modificationDateOfFileAtPath(indexFileName, &error);
    if (!modified) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: could not read index modification date: %@", error.text());
        return false;
    }
    const std::optional<Bytes> data = backingStore_->contentsOfFileAtPath(indexFileName, &error);
    if (!data || data->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: could not load index file: %@", error.text());
        return false;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: gzip decompressing index data");
    const std::optional<Bytes> archive = dataWithGZIPData(*data, maximumIndexArchiveLength);
    if (!archive || archive->empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: invalid index, gzip failed");
        return false;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: unarchiving index data");
    std::string problem;
    std::shared_ptr<const CodeSetIndex> loaded = CodeSetIndex::indexWithArchive(*archive, &problem);
    if (!loaded) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: caught exception %@", problem);
    // An archive that opens but holds no entries counts as a failure, so a published index has at
    // least one entry. Malformed entries alone do not fail the load; they are counted in the
    // warning below.
    if (!loaded || loaded->count() == 0) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: invalid index, unarchive failed");
        return false;
    }
    if (loaded->skippedEntries() > 0)
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextCodeSets, "TovrinCodeSets: ignored %lu malformed index entries",
                         static_cast<unsigned long>(loaded->skippedEntries()));
    // Built before the lock is taken, so readers are not held up meanwhile. It stays null when
    // reverse indexing is off, and lookupCodeSetWithUUID() then searches the index itself.
    std::shared_ptr<const CodeSetReverseIndex> reverse;
    if (reverseIndexEnabled()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: populating reverse index");
        reverse = std::make_shared<const CodeSetReverseIndex>(*loaded);
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: reverse index complete");
    }
    {
        // Index, reverse index and date change together, because the reverse index holds positions
        // in this very index. Two threads may load at the same time; the later one replaces the
        // whole group.
        std::lock_guard guard(lock_);
        index_ = std::move(loaded);
        reverseIndex_ = std::move(reverse);
        indexModificationDate_ = modified;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: loadIndexFile complete");
    return true;
}

// The modification date is left in place, so isIndexCacheExpired() can still compare it after an
// unload. Readers that already hold a snapshot are not affected.
void TovrinCodeSets::unloadIndexFile() {
    std::lock_guard guard(lock_);
    index_.reset();
    reverseIndex_.reset();
}

void TovrinCodeSets::populateReverseIndex() {
    const std::shared_ptr<const CodeSetIndex> current = index();
    if (!current) return;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: populating reverse index");
    // Made outside the lock so that lookups can continue. The pointer comparison below also
    // discards the result if the index was unloaded in the meantime.
    auto reverse = std::make_shared<const CodeSetReverseIndex>(*current);
    {
        std::lock_guard guard(lock_);
        if (index_ == current) reverseIndex_ = std::move(reverse);  // a newer index brings its own
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: reverse index complete");
}

bool TovrinCodeSets::loadIndexAsync() { return loadIndexesAsyncMode(LoadingIndex); }

bool TovrinCodeSets::loadIndexesAsync() { return loadIndexesAsyncMode(LoadingIndexes); }

// True means the index is already in memory, and no report follows. False means a load has been
// started or is under way, and the delegate hears of its end on the main queue.
bool TovrinCodeSets::loadIndexesAsyncMode(std::int64_t mode) {
    if (const auto current = index(); current && current->count() > 0) return true;
    std::int64_t idle = LoadingNone;
    // The exchange succeeds only from LoadingNone, so one load runs at a time. A request made
    // during it gets the report for the mode that started the load.
    if (!loadingIndexesAsync_.compare_exchange_strong(idle, mode)) return false;  // its report will come
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: loading %s cache data...",
                     mode == LoadingIndex ? "code set index" : "all index");
    // The queued blocks do not keep the database alive; if it has gone, they do nothing. While the
    // file is loading, the locked pointer holds it.
    const std::weak_ptr<TovrinCodeSets> weakSelf = weak_from_this();
    BlockHelper::defaultQueueBlock([weakSelf, mode] {
        bool loaded = false;
        if (const std::shared_ptr<TovrinCodeSets> self = weakSelf.lock()) loaded = self->loadIndexFile();
        BlockHelper::mainQueueBlock([weakSelf, mode, loaded] {
            const std::shared_ptr<TovrinCodeSets> self = weakSelf.lock();
            if (!self) return;
            // Only LoadingIndex reports a failure. A failed LoadingIndexes load still ends in
            // tovrinCodeSetsIndexesCached(), so that report does not prove that an index is in
            // memory.
            if (mode == LoadingIndex && !loaded) self->loadCachesAsyncFailed();
            else self->loadCachesAsyncComplete();
        });
    });
    return false;
}

void TovrinCodeSets::loadCachesAsyncComplete() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: cache data loaded");
    // Reads the mode and clears it in one step, before the delegate is called, so the delegate may
    // start another load from within its report.
    const std::int64_t mode = loadingIndexesAsync_.exchange(LoadingNone);
    if (TovrinCodeSetsDelegate* listener = delegate()) {
        if (mode == LoadingIndexes) listener->tovrinCodeSetsIndexesCached(*this);
        else listener->tovrinCodeSetsIndexCached(*this);
    }
}

void TovrinCodeSets::loadCachesAsyncFailed() {
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: error: cache data load failed");
    // Clearing the mark lets the next request load again instead of waiting for a report that
    // never comes; the waiter hears of the failure.
    loadingIndexesAsync_.store(LoadingNone);
    if (TovrinCodeSetsDelegate* listener = delegate()) listener->tovrinCodeSetsIndexCacheFailed(*this);
}

void TovrinCodeSets::unloadCaches() {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: unloading cache data");
    unloadIndexFile();
}

// A file whose date cannot be read counts as expired.
bool TovrinCodeSets::isIndexCacheExpired() {
    Error error;
    const std::optional<Date> modified = backingStore_->modificationDateOfFileAtPath(indexFileName, &error);
    if (!modified) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "TovrinCodeSets: could not read index modification date: %@", error.text());
        return true;
    }
    // Any difference counts, so a file put back with an older date is noticed too. Before the
    // first load the held date is nothing, which also differs.
    return indexModificationDate() != modified;
}

// Asks the store on each call, so it can be newer than indexModificationDate(), which belongs to
// the index last loaded.
std::optional<Date> TovrinCodeSets::lastUpdate() { return backingStore_->modificationDateOfFileAtPath(indexFileName); }

// --- Lookups ------------------------------------------------------------------------------------

TovrinCodeSets::Supplements TovrinCodeSets::supplementsSnapshot() const {
    std::lock_guard guard(lock_);
    return userCodesSupplements_;
}

// Copies the whole vector for the caller; the lookups in this class use the shared snapshot
// instead.
std::vector<Dictionary> TovrinCodeSets::userCodesSupplements() const { return *supplementsSnapshot(); }

std::shared_ptr<TovrinCodeSet> TovrinCodeSets::codeSetForSupplement(const Dictionary& supplement) const {
    return TovrinCodeSet::initWithBackingStore(backingStore_, supplement);
}

// An entry whose key has no method is a three-element entry: it gets the method "gc" and the type
// O1R. One with a method keeps it and becomes Supplemental.
std::shared_ptr<TovrinCodeSet> TovrinCodeSets::codeSetForEntry(const CodeSetIndexEntry& entry, const std::string& uuid) const {
    const bool threeElements = !entry.key.method.has_value();
    return TovrinCodeSet::initWithBackingStore(backingStore_, uuid, entry.key.brand, entry.key.model, entry.key.type,
                                               threeElements ? "gc" : *entry.key.method,
                                               threeElements ? TovrinCodeSet::CodeSetTypeO1R : TovrinCodeSet::CodeSetTypeSupplemental);
}

// Tries the kept records, then the kept keys, then the supplements, then the device's own
// "codesetuuid". The index is not consulted, so a device with no identifier and no matching
// supplement gets null.
std::shared_ptr<TovrinCodeSet> TovrinCodeSets::lookupCodeSetWithDevice(const Dictionary& device) {
    // A record looked up lately is answered under the stamp as it stands, as a press's lookup is:
    // the supplements are needed only to make a code set.
    if (const std::optional<KeptCodeSet> kept = keptForRecord(device, currentKeptStamp())) return kept->codeSet->copy();
    // Read before the code set is made: one made from supplements or files replaced meanwhile is
    // kept under the older stamp, which the next lookup no longer accepts.
    Supplements supplements;
    const KeptStamp stamp = currentKeptStamp(&supplements);
    const Value brand = device.objectForKey("brand");
    const Value model = device.objectForKey("cat");
    const Value method = device.objectForKey("method");
    const Value codeSetUUID = device.objectForKey("codesetuuid");
    const Value type = device.objectForKey("type");
    // Two records that differ only in other fields, such as a name, give the same key and share
    // one kept code set.
    const std::optional<std::string> key = keptCodeSetKey({&codeSetUUID, &brand, &model, &type, &method});
    if (key) {
        if (std::shared_ptr<TovrinCodeSet> kept = keptCodeSet(*key, device, stamp)) return kept;
    }
    std::shared_ptr<TovrinCodeSet> made;
    // The first match in the order of adding wins, and it comes before the stored code set. Either
    // the identifier or all four properties suffice, so a supplement can answer for a device that
    // carries a different identifier.
    for (const Dictionary& supplement : *supplements) {
        if (presentAndEqual(supplement.objectForKey("uuid"), codeSetUUID) ||
            supplementMatchesProperties(supplement, brand, model, type, method)) {
            made = codeSetForSupplement(supplement);
            break;
        }
    }
    // The identifier alone is enough: a missing brand, model or method is passed as an empty
    // string.
    if (!made && isNonEmptyString(codeSetUUID)) {
        made = TovrinCodeSet::initWithBackingStore(backingStore_, *codeSetUUID.stringPointer(), brand.asString().value_or(""),
                                                   model.asString().value_or(""), type, method.asString().value_or(""),
                                                   TovrinCodeSet::CodeSetTypeO1R);
    }
    // A lookup that finds nothing is not remembered and searches again next time.
    if (!made || !key) return made;
    return keepCodeSet(*key, device, stamp, std::move(made));
}

// --- Kept code sets -------------------------------------------------------------------------------

TovrinCodeSets::KeptStamp TovrinCodeSets::currentKeptStamp(Supplements* supplements) const {
    KeptStamp stamp;
    if (supplements) {
        // Vector and version are read under the lock that writers hold while changing both, so
        // they belong together and the relaxed load is enough.
        std::lock_guard guard(lock_);
        *supplements = userCodesSupplements_;
        stamp.supplementsVersion = supplementsVersion_.load(std::memory_order_relaxed);
    } else {
        // Without the vector no lock is needed; the acquire pairs with the release in the writers.
        stamp.supplementsVersion = supplementsVersion_.load(std::memory_order_acquire);
    }
    stamp.storeChange = backingStore_->changeCount();
    return stamp;
}

// Gives nothing for user code sets and for stores that are not plain files. isCurrent() then
// relies on the stamp alone.
std::optional<Date> TovrinCodeSets::plainFileDate(const TovrinCodeSet& codeSet) const {
    if (backingStore_->type() != BackingStore::typePlainFiles || codeSet.codeSetType() == TovrinCodeSet::CodeSetTypeUser) return std::nullopt;
    return backingStore_->modificationDateOfFileAtPath(codeSet.filename());
}

// Call with keptLock_ held. On a mismatch it empties both caches and adopts the given stamp. A
// slow thread with an older stamp may therefore clear newer entries, which costs a rebuild but
// returns nothing outdated.
bool TovrinCodeSets::keptStampHoldsLocked(const KeptStamp& stamp) {
    if (keptStamp_ == stamp) return true;
    kept_.clear();
    keptRecords_.clear();
    keptStamp_ = stamp;
    return false;
}

// The pointer leads into keptRecords_, so it is valid only while keptLock_ is held; callers copy
// what they need past that.
const TovrinCodeSets::KeptCodeSet* TovrinCodeSets::keptRecordLocked(const Dictionary& device, const KeptStamp& stamp) {
    if (!keptStampHoldsLocked(stamp)) return nullptr;
    return keptRecords_.find(device);
}

std::optional<TovrinCodeSets::KeptCodeSet> TovrinCodeSets::keptForRecord(const Dictionary& device, const KeptStamp& stamp) {
    KeptCodeSet found;
    {
        std::lock_guard guard(keptLock_);
        const KeptCodeSet* known = keptRecordLocked(device, stamp);
        if (!known) return std::nullopt;
        found = *known;
    }
    // Checked after the lock is released, as it may ask the store for a file date. An outdated
    // entry stays in place here; the full lookup rejects it as well and keepCodeSet() then
    // overwrites it.
    if (!isCurrent(found)) return std::nullopt;
    return found;
}

// Loads nothing. False can simply mean that this record has not been looked up under the present
// stamp, not that the device has no codes.
bool TovrinCodeSets::recordHasKeptCodes(const Dictionary& device) {
    const KeptStamp stamp = currentKeptStamp();
    KeptCodeSet found;
    {
        // Every press asks: answered under the lock, without a copy, unless a file date needs checking.
        std::lock_guard guard(keptLock_);
        const KeptCodeSet* known = keptRecordLocked(device, stamp);
        if (!known) return false;
        // A user code set counts even when it is empty; any other needs at least one code.
        const bool hasCodes = known->codeSet->codeSetType() == TovrinCodeSet::CodeSetTypeUser || (known->codes && !known->codes->empty());
        if (!hasCodes) return false;
        if (!known->fileDate) return true;
        found = *known;
    }
    return isCurrent(found);
}

// `found` tells whether there is a code set, not whether it has the command. The short path reads
// the kept codes without copying the code set; the full lookup below normally keeps its result, so
// the next call for the record can take the short path.
TovrinCodeSet::CommandCodes TovrinCodeSets::commandCodesWithDevice(const Dictionary& device, std::string_view name, bool& found) {
    if (const std::optional<KeptCodeSet> kept = keptForRecord(device, currentKeptStamp())) {
        if (kept->codes) {
            found = true;
            return kept->codeSet->commandCodesWithName(name, kept->codes);
        }
    }
    const std::shared_ptr<TovrinCodeSet> codeSet = lookupCodeSetWithDevice(device);
    found = codeSet != nullptr;
    return codeSet ? codeSet->commandCodesWithName(name) : TovrinCodeSet::CommandCodes{};
}

std::shared_ptr<TovrinCodeSet> TovrinCodeSets::keptCodeSet(const std::string& key, const Dictionary& device, const KeptStamp& stamp) {
    KeptCodeSet found;
    {
        std::lock_guard guard(keptLock_);
        if (!keptStampHoldsLocked(stamp)) return nullptr;
        const auto entry = kept_.find(key);
        if (entry == kept_.end()) return nullptr;
        found = entry->second;
        // Remembers this record as well, so its next lookup is answered before a key has to be
        // built.
        if (!keptRecords_.find(device)) keptRecords_.remember(device, found);
    }
    // Null when the file has changed since; the caller then makes the code set anew.
    return isCurrent(found) ? found.codeSet->copy() : nullptr;
}

// A plain-file store's files may be replaced beside it: the kept codes hold while the date does.
bool TovrinCodeSets::isCurrent(const KeptCodeSet& kept) const {
    // Without a recorded date the entry holds as long as its stamp. If the file has been deleted,
    // the present date is nothing, which differs from the recorded one, and the entry is refused.
    return !kept.fileDate || plainFileDate(*kept.codeSet) == kept.fileDate;
}

std::shared_ptr<TovrinCodeSet> TovrinCodeSets::keepCodeSet(const std::string& key, const Dictionary& device, const KeptStamp& stamp,
                                                           std::shared_ptr<TovrinCodeSet> made) {
    // Read before the codes are loaded: if the file is replaced in between, the older date makes
    // the next isCurrent() fail instead of keeping old codes under a new date.
    const std::optional<Date> fileDate = plainFileDate(*made);
    if (made->codeSetType() != TovrinCodeSet::CodeSetTypeUser && !made->loadCodesFile()) return made;  // the next lookup tries again
    const KeptCodeSet kept{made, fileDate, made->codeSet()};
    std::lock_guard guard(keptLock_);
    // The stamp moved on while the code set was being made, so it may rest on replaced supplements
    // or files. This caller still gets it, but it is not kept.
    if (!(keptStamp_ == stamp)) return made;
    // A full cache is emptied as a whole instead of dropping single entries, which bounds its size
    // without tracking use.
    if (kept_.size() >= maximumKeptCodeSets) kept_.clear();
    kept_[key] = kept;
    // Remembered records may still hold the entry just replaced under this key. They come back one
    // by one through keptCodeSet().
    keptRecords_.clear();
    keptRecords_.remember(device, kept);
    // The original now belongs to the cache, so the caller receives an object of its own.
    return made->copy();
}

// Supplements are tried before the index, and the first with this identifier wins. The result is
// not kept.
std::shared_ptr<TovrinCodeSet> TovrinCodeSets::lookupCodeSetWithUUID(const std::string& uuid) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: lookupCodeSetWithUUID:%@", uuid);
    if (uuid.empty()) return nullptr;
    for (const Dictionary& supplement : *supplementsSnapshot())
        if (supplement.stringForKey("uuid") == uuid) return codeSetForSupplement(supplement);
    if (!loadIndexFile()) return nullptr;
    std::shared_ptr<const CodeSetIndex> current;
    std::shared_ptr<const CodeSetReverseIndex> reverse;
    {
        std::lock_guard guard(lock_);
        // Both are taken under one lock: positions from a reverse index fit only the index it was
        // built from.
        current = index_;
        reverse = reverseIndex_;
    }
    if (!current) return nullptr;  // unloaded by another thread in between
    std::vector<std::size_t> positions;
    // A reverse index that lacks the identifier settles the matter, and no scan follows. The scan
    // serves only when reverse indexing is off or the reverse index has not been built.
    if (reverseIndexEnabled() && reverse) {
        if (const std::vector<std::size_t>* found = reverse->entriesForUUID(uuid)) positions = *found;
    } else {
        positions = current->entriesForUUID(uuid);
    }
    if (positions.empty()) return nullptr;
    const std::vector<CodeSetIndexEntry>& entries = current->entries();
    // One identifier may stand under several keys. The first brand with a slash is preferred,
    // otherwise the first entry: of "Ab", "Ab/Cd" and "Ef/Gh" the second is chosen.
    std::size_t chosen = positions.front();
    for (std::size_t position : positions) {
        if (entries[position].key.brand.find('/') != std::string::npos) {
            chosen = position;
            break;
        }
    }
    return codeSetForEntry(entries[chosen], uuid);
}

// The criteria must already be valid. The result points into the index, so the caller has to hold
// its shared pointer for as long as it uses the entry.
const CodeSetIndexEntry* TovrinCodeSets::entryForBrand(const std::shared_ptr<const CodeSetIndex>& index, const Value& brand,
                                                        const Value& model, const Value& type, const Value& method) const {
    if (!index) return nullptr;
    CodeSetIndexKey key{*brand.stringPointer(), *model.stringPointer(), type, *method.stringPointer()};
    auto entryOf = [&index](const CodeSetIndexKey& probe) -> const CodeSetIndexEntry* {
        const CodeSetIndexEntry* entry = index->entryForKey(probe);
        // An entry with an empty identifier is treated as absent, so the search can still fall
        // back to the key without a method.
        return entry && !entry->uuid.empty() ? entry : nullptr;
    };
    if (const CodeSetIndexEntry* found = entryOf(key)) return found;
    // Only "gc" has a fallback: {brand, model, type, "gc"} is tried first, then {brand, model,
    // type}. For another method the first miss is final.
    if (*method.stringPointer() != "gc") return nullptr;
    key.method.reset();
    return entryOf(key);
}

std::shared_ptr<TovrinCodeSet> TovrinCodeSets::lookupCodeSetWithBrand(const Value& brand, const Value& model, const Value& type,
                                                                      const Value& method) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: lookupCodeSetWithBrand:%@ model:%@ type:%@ method:%@", brand, model,
                     type, method);
    if (!codeSetLookupCriteriaAreValid(brand, model, type, method)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets,
                         "TovrinCodeSets: invalid lookup criteria for lookupCodeSetWithBrand:%@ model:%@ type:%@ method:%@", brand,
                         model, type, method);
        return nullptr;
    }
    for (const Dictionary& supplement : *supplementsSnapshot())
        if (supplementMatchesProperties(supplement, brand, model, type, method)) return codeSetForSupplement(supplement);
    if (!loadIndexFile()) return nullptr;
    // Holding the snapshot keeps `entry` valid below. If another thread has just unloaded the
    // index, this is null and entryForBrand() returns null.
    const std::shared_ptr<const CodeSetIndex> current = index();
    const CodeSetIndexEntry* entry = entryForBrand(current, brand, model, type, method);
    if (!entry) return nullptr;
    const bool threeElements = !entry->key.method.has_value();
    return TovrinCodeSet::initWithBackingStore(backingStore_, entry->uuid, *brand.stringPointer(), *model.stringPointer(), type,
                                               threeElements ? "gc" : *method.stringPointer(),
                                               threeElements ? TovrinCodeSet::CodeSetTypeO1R : TovrinCodeSet::CodeSetTypeSupplemental);
}

// Reads the index only. Where a supplement answers lookupCodeSetWithBrand() for the same values,
// this may give another identifier or none.
std::optional<std::string> TovrinCodeSets::uuidForCodeSetWithBrand(const Value& brand, const Value& model, const Value& type,
                                                                   const Value& method) {
    if (!codeSetLookupCriteriaAreValid(brand, model, type, method)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets,
                         "TovrinCodeSets: invalid lookup criteria for lookupCodeSetWithBrand:%@ model:%@ type:%@ method:%@", brand,
                         model, type, method);
        return std::nullopt;
    }
    if (!loadIndexFile()) return std::nullopt;
    const std::shared_ptr<const CodeSetIndex> current = index();
    const CodeSetIndexEntry* entry = entryForBrand(current, brand, model, type, method);
    if (!entry) return std::nullopt;
    return entry->uuid;
}

// --- User code supplements ----------------------------------------------------------------------

void TovrinCodeSets::warn(const std::string& message) {
    if (TovrinCodeSetsDelegate* listener = delegate()) listener->tovrinCodeSetsUserCodesSupplementImportWarning(*this, message);
}

bool TovrinCodeSets::validateUserCodesSupplement(const Value& value) {
    const std::optional<Dictionary> supplement = value.asDictionary();
    // A value that is not a dictionary is refused without a report to the delegate; the problems
    // found below are reported.
    if (!supplement) return false;
    const char* problem = nullptr;
    const Value brand = supplement->objectForKey("brand");
    const Value type = supplement->objectForKey("type");
    const Value method = supplement->objectForKey("method");
    // The chain stops at the first problem, so one is reported per supplement. Its order matters:
    // the string pointers are dereferenced only after the string tests. An empty "cat" is allowed,
    // and the single codes are left to convertUserCodesSupplement().
    if (!brand.isString()) problem = "invalid brand";
    else if (brand.stringPointer()->empty()) problem = "empty brand";
    else if (!supplement->objectForKey("cat").isString()) problem = "invalid model";
    else if (!type.isNumber()) problem = "invalid device type";
    else if (!TovrinDeviceTypes::isSupportedType(type)) problem = "unsupported device type";
    else if (!method.isString()) problem = "invalid method";
    else if (method.stringPointer()->empty()) problem = "empty method";
    else if (!supplement->objectForKey("codes").isDictionary()) problem = "invalid codes";
    if (!problem) return true;
    if (TovrinCodeSetsDelegate* listener = delegate()) listener->tovrinCodeSetsUserCodesSupplementImportError(*this, problem);
    return false;
}

// Codes of methods other than "gc" pass unchanged. An infrared code that cannot be used is left
// out with a warning, but the supplement itself remains, even if no codes are left.
void TovrinCodeSets::convertUserCodesSupplement(MutableDictionary& supplement) {
    const bool infrared = supplement.stringForKey("method") == "gc";
    const std::optional<Dictionary> codes = supplement.dictionaryForKey("codes");
    MutableDictionary converted = MutableDictionary::make();
    for (const DictionaryEntry& entry : codes.value_or(Dictionary::make())) {
        const std::string& name = entry.key;
        const Value& code = entry.value;
        // An empty code is kept as given: nothing usable is lost, and the command stays listed.
        if (codeLength(code) == std::size_t{0}) {
            warn(stringWithFormat("empty command for code %@", name));
            converted.setObject(code, name);
            continue;
        }
        if (!infrared) {
            converted.setObject(code, name);
            continue;
        }
        const std::string* text = code.stringPointer();
        if (!text) {
            warn(stringWithFormat("non-string command for IR code %@", name));
        } else if (utf16Length(*text) < kShortestIRCodeLength) {
            warn(stringWithFormat("short command for IR code %@", name));
        } else if (isGatewayTimingText(*text)) {
            converted.setObject(code, name);
        } else if (std::optional<std::string> timing = IRConversion::gcFromProntoCode(*text); timing && !timing->empty()) {
            converted.setObject(Value(std::move(*timing)), name);
        } else {
            warn(stringWithFormat("could not convert command %@ for code with name %@", *text, name));
        }
    }
    supplement.setObject(Value(converted.copy()), "codes");
    // Lookups compare the device's type with this migrated value, not with the one that was
    // imported.
    supplement.setObject(TovrinDeviceTypes::migratedDeviceType(supplement.objectForKey("type")), "type");
}

// Returns how many were added; invalid ones and duplicates are skipped without ending the import.
// The delegate is called with lock_ released, so it may call back into the database.
std::uint64_t TovrinCodeSets::addUserCodesSupplements(const Array& supplements) {
    std::uint64_t added = 0;
    for (const Value& element : supplements) {
        if (!validateUserCodesSupplement(element)) continue;
        MutableDictionary copy = element.asDictionary()->mutableCopy();
        convertUserCodesSupplement(copy);
        // Duplicates are judged after conversion, so the same codes given once as Pronto and once
        // as the resulting timings count as equal.
        const Dictionary supplement = copy.copy();
        bool duplicate = false;
        {
            // The search and the append share one lock, so two threads cannot both add the same
            // supplement.
            std::lock_guard guard(lock_);
            for (const Dictionary& held : *userCodesSupplements_) duplicate = duplicate || held.isEqual(supplement);
            if (!duplicate) {
                // A new vector is made instead of changing the held one, which lookups may be
                // reading through their snapshots.
                auto next = std::make_shared<std::vector<Dictionary>>(*userCodesSupplements_);
                next->push_back(supplement);
                userCodesSupplements_ = std::move(next);
                // Changes the stamp, so code sets kept before this supplement was added are
                // dropped at the next device lookup.
                supplementsVersion_.fetch_add(1, std::memory_order_release);
            }
        }
        if (duplicate) {
            warn("duplicate user codes supplement");
            continue;
        }
        ++added;
        if (TovrinCodeSetsDelegate* listener = delegate()) listener->tovrinCodeSetsImportedUserCodesSupplement(*this, supplement);
    }
    return added;
}

void TovrinCodeSets::resetUserCodesSupplements() {
    std::size_t held = 0;
    {
        std::lock_guard guard(lock_);
        held = userCodesSupplements_->size();
        userCodesSupplements_ = std::make_shared<const std::vector<Dictionary>>();
        // Raised here too; otherwise device lookups would go on returning kept code sets made from
        // the removed supplements.
        supplementsVersion_.fetch_add(1, std::memory_order_release);
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextCodeSets, "TovrinCodeSets: resetting %u user codes supplements", static_cast<unsigned>(held));
}
