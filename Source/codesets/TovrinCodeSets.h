#pragma once
// TovrinCodeSets: the code-set database: which code set serves a device of a given brand, model,
// device type and connection method, from the index "TovrinCodeSetsIndex.plist" in the backing
// store and from the user code supplements added by hand.
//
//   std::shared_ptr<TovrinCodeSets> database = TovrinCodeSets::initWithBackingStore(store);
//   database->setDelegate(&monitor);
//   auto codeSet = database->lookupCodeSetWithDevice(device);          // no index needed
//   auto byUUID = database->lookupCodeSetWithUUID("9A1C...");          // loads the index on demand
//   auto byProperties = database->lookupCodeSetWithBrand(Value("Acme"), Value("X1"), Value(23), Value("gc"));
//   database->loadIndexAsync();   // false: loading on the global queue; the delegate hears on the main thread
//
// Index file: the gzip (or zlib) stream of a keyed archive whose root dictionary maps
// [brand, model, type] (method "gc", code-set type 1) or [brand, model, type, method] (type 2) to a
// code-set identifier (CodeSetIndex.h). Its modification date in the store is its version.
// Lookups by properties try the four-element key, and for "gc" then the three-element key; no
// other fallback, no case folding. Every lookup returns a new TovrinCodeSet.
//
// User code supplements (dictionaries with "uuid", "brand", "cat", "type", "method", "codes",
// "codeSetMetadata") are validated, their IR codes converted to the gateway's timing text
// (IRConversion.h), and consulted before the index, first match wins.
//
// Failures are a log line (context "tcs") and an empty result; a broken index makes index lookups
// give nothing while device lookups keep working. Nothing half-loaded is ever installed.
//
// Threads: the loaded index, its reverse index and the supplements are immutable snapshots,
// replaced whole under the database's lock; lookups take a snapshot and read it without the lock,
// so any thread may look up while another loads. Asynchronous loads run on the global queue and
// report on the main thread; a database destroyed meanwhile gets no report. Delegate calls are
// made with no lock held.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codesets/CodeSetIndex.h"
#include "codesets/TovrinCodeSet.h"
#include "platform/Date.h"
#include "platform/Value.h"

class BackingStore;
class TovrinCodeSets;

// Every callback is optional (empty by default).
class TovrinCodeSetsDelegate {
public:
    virtual ~TovrinCodeSetsDelegate() = default;
    virtual bool tovrinCodeSetsIsTovrinBrandedDevice(TovrinCodeSets& database, const Dictionary& device) {
        (void)database;
        (void)device;
        return false;
    }
    virtual void tovrinCodeSetsIndexCached(TovrinCodeSets& database) { (void)database; }
    virtual void tovrinCodeSetsIndexesCached(TovrinCodeSets& database) { (void)database; }
    // A load started by loadIndexAsync() failed: no tovrinCodeSetsIndexCached follows.
    virtual void tovrinCodeSetsIndexCacheFailed(TovrinCodeSets& database) { (void)database; }
    virtual void tovrinCodeSetsIndexError(TovrinCodeSets& database) { (void)database; }
    virtual void tovrinCodeSetsIndexUpdated(TovrinCodeSets& database) { (void)database; }
    virtual void tovrinCodeSetsIndexUpToDate(TovrinCodeSets& database) { (void)database; }
    virtual void tovrinCodeSetsTovrinCodeSetError(TovrinCodeSets& database, const TovrinCodeSet& codeSet) {
        (void)database;
        (void)codeSet;
    }
    virtual void tovrinCodeSetsUpdatedTovrinCodeSet(TovrinCodeSets& database, const TovrinCodeSet& codeSet) {
        (void)database;
        (void)codeSet;
    }
    virtual void tovrinCodeSetsUpToDateTovrinCodeSet(TovrinCodeSets& database, const TovrinCodeSet& codeSet) {
        (void)database;
        (void)codeSet;
    }
    virtual void tovrinCodeSetsUserCodesSupplementImportError(TovrinCodeSets& database, const std::string& message) {
        (void)database;
        (void)message;
    }
    virtual void tovrinCodeSetsUserCodesSupplementImportWarning(TovrinCodeSets& database, const std::string& message) {
        (void)database;
        (void)message;
    }
    virtual void tovrinCodeSetsImportedUserCodesSupplement(TovrinCodeSets& database, const Dictionary& supplement) {
        (void)database;
        (void)supplement;
    }
};

class TovrinCodeSets : public std::enable_shared_from_this<TovrinCodeSets> {
public:
    static constexpr const char* indexFileName = "TovrinCodeSetsIndex.plist";
    static constexpr const char* defaultRemoteDirectory = "ZE-3";
    enum LoadingMode : std::int64_t { LoadingNone = 0, LoadingIndex = 1, LoadingIndexes = 2 };

    // Nothing without a store. The store must outlive the database and its code sets.
    static std::shared_ptr<TovrinCodeSets> initWithBackingStore(BackingStore* backingStore);

    TovrinCodeSetsDelegate* delegate() const { return delegate_.load(); }
    void setDelegate(TovrinCodeSetsDelegate* delegate) { delegate_.store(delegate); }  // held without ownership
    BackingStore* backingStore() const { return backingStore_; }
    const std::string& remoteDirectory() const { return remoteDirectory_; }
    bool isRemoteEnabled() const { return remoteEnabled_.load(); }
    bool reverseIndexEnabled() const { return reverseIndexEnabled_.load(); }
    void enableReverseIndex() { reverseIndexEnabled_.store(true); }
    std::int64_t loadingIndexesAsync() const { return loadingIndexesAsync_.load(); }

    // The published snapshots (nothing when not loaded).
    std::shared_ptr<const CodeSetIndex> index() const;
    std::shared_ptr<const CodeSetReverseIndex> reverseIndex() const;
    std::optional<Date> indexModificationDate() const;

    bool loadIndexFile();
    void unloadIndexFile();
    void populateReverseIndex();
    bool loadIndexAsync();
    bool loadIndexesAsync();
    void loadCachesAsyncComplete();
    void loadCachesAsyncFailed();
    void unloadCaches();
    bool isIndexCacheExpired();
    std::optional<Date> lastUpdate();

    std::shared_ptr<TovrinCodeSet> lookupCodeSetWithDevice(const Dictionary& device);
    std::shared_ptr<TovrinCodeSet> lookupCodeSetWithUUID(const std::string& uuid);
    std::shared_ptr<TovrinCodeSet> lookupCodeSetWithBrand(const Value& brand, const Value& model, const Value& type, const Value& method);
    std::optional<std::string> uuidForCodeSetWithBrand(const Value& brand, const Value& model, const Value& type, const Value& method);

    // --- User code supplements ---
    std::uint64_t addUserCodesSupplements(const Array& supplements);
    void resetUserCodesSupplements();
    bool validateUserCodesSupplement(const Value& supplement);
    void convertUserCodesSupplement(MutableDictionary& supplement);
    std::vector<Dictionary> userCodesSupplements() const;

    explicit TovrinCodeSets(BackingStore* backingStore);
    TovrinCodeSets(const TovrinCodeSets&) = delete;
    TovrinCodeSets& operator=(const TovrinCodeSets&) = delete;

private:
    using Supplements = std::shared_ptr<const std::vector<Dictionary>>;
    bool loadIndexesAsyncMode(std::int64_t mode);
    Supplements supplementsSnapshot() const;
    std::shared_ptr<TovrinCodeSet> codeSetForSupplement(const Dictionary& supplement) const;
    std::shared_ptr<TovrinCodeSet> codeSetForEntry(const CodeSetIndexEntry& entry, const std::string& uuid) const;
    // The index entry for a valid query (brand, model, type, method); nothing when invalid or absent.
    const CodeSetIndexEntry* entryForBrand(const std::shared_ptr<const CodeSetIndex>& index, const Value& brand,
                                           const Value& model, const Value& type, const Value& method) const;
    void warn(const std::string& message);

    BackingStore* const backingStore_;
    const std::string remoteDirectory_ = defaultRemoteDirectory;
    std::atomic<TovrinCodeSetsDelegate*> delegate_{nullptr};
    std::atomic<bool> remoteEnabled_{false};
    std::atomic<bool> reverseIndexEnabled_{false};
    std::atomic<std::int64_t> loadingIndexesAsync_{LoadingNone};

    mutable std::mutex lock_;  // guards the snapshots below; never held while calling out
    std::shared_ptr<const CodeSetIndex> index_;
    std::shared_ptr<const CodeSetReverseIndex> reverseIndex_;
    std::optional<Date> indexModificationDate_;
    Supplements userCodesSupplements_;
};

// True when the lookup criteria are usable: brand and method non-empty strings, model a string
// (may be empty) and type present.
bool codeSetLookupCriteriaAreValid(const Value& brand, const Value& model, const Value& type, const Value& method);
