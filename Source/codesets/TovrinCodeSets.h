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
// other fallback, no case folding. Every lookup returns a new TovrinCodeSet. A device lookup (a
// button press makes one or two) keeps the code set it made, with its codes loaded, by the device's
// code-set properties, and hands out copies of it (TovrinCodeSet::copy) until the supplements are
// replaced or the store changes (a write through it; for a plain-file store also the file's date).
// An immutable device record asked about again is recognised by its identity, without reading it.
//
// User code supplements (dictionaries with "uuid", "brand", "cat", "type", "method", "codes",
// "codeSetMetadata") are validated, their IR codes converted to the gateway's timing text
// (IRConversion.h), and consulted before the index, first match wins.
//
// Remote refresh (enableRemote() first): fetchTovrinCodeSet() asks the object store (directory
// "ZE-3", AmazonDownloader.h) for the file's Last-Modified date and downloads the file only when
// there is no local copy or the remote one is later; fetchIndexFile() does the same for the index,
// downloaded whenever the two dates differ. A download is checked before it is stored (a code set
// must read as a code-set file whose codes decipher, the index must inflate and unarchive), then
// stored with the remote date as its modification date; a download that fails or does not check
// leaves the stored file as it was. One refresh per file at a time; each ends with exactly one of
// the delegate's up-to-date, updated or error reports, on the main run loop. The database does not
// reload a refreshed code set: its delegate does.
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codesets/AmazonDownloader.h"
#include "codesets/CodeSetIndex.h"
#include "codesets/TovrinCodeSet.h"
#include "platform/Date.h"
#include "platform/RecentRecords.h"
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

// Receives the index listing (TovrinCodeSets::listIndex); each callback answers true to stop: the
// entry callback the whole listing, the others their current pass. The two flags of the entry
// callback (true on entry) say whether the entry's commands and metadata are to be listed.
class TovrinCodeSetsLister {
public:
    virtual ~TovrinCodeSetsLister() = default;
    virtual bool tovrinCodeSetsIndexEntry(TovrinCodeSets& database, const std::string& brand, const std::string& model,
                                          const Value& type, const std::string& method, std::uint64_t codeSetType,
                                          const Value& codeSetFormat, const std::string& uuid, bool& listCodeSet, bool& listMetadata) {
        (void)database, (void)brand, (void)model, (void)type, (void)method, (void)codeSetType, (void)codeSetFormat, (void)uuid;
        (void)listCodeSet, (void)listMetadata;
        return false;
    }
    // Sub type 1: a command of "codeSet", 2: of "codeSetLegacyIR", 0: of a file with neither.
    virtual bool tovrinCodeSetsCommand(TovrinCodeSets& database, const std::string& commandName, const Value& commandCode,
                                       std::uint64_t codeSetSubType) {
        (void)database, (void)commandName, (void)commandCode, (void)codeSetSubType;
        return false;
    }
    virtual bool tovrinCodeSetsMetadata(TovrinCodeSets& database, const std::string& metadataName, const Value& metadataValue) {
        (void)database, (void)metadataName, (void)metadataValue;
        return false;
    }
};

class TovrinCodeSets : public std::enable_shared_from_this<TovrinCodeSets>, public AmazonDownloaderDelegate {
public:
    static constexpr const char* indexFileName = "TovrinCodeSetsIndex.plist";
    static constexpr const char* defaultRemoteDirectory = "ZE-3";
    // The inflated index may not be larger than this (a 20,000-entry index is about 2 MiB).
    static constexpr std::size_t maximumIndexArchiveLength = 64ULL << 20;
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
    // True when a device lookup of this very record would give the code set it gave last, and that
    // one is a user code set or has codes; answered without making a copy. False says nothing.
    bool recordHasKeptCodes(const Dictionary& device);
    // One command's codes from the code set a device lookup would give, read from the kept code
    // set itself when there is one (no copy made); `found` says whether a code set was found.
    TovrinCodeSet::CommandCodes commandCodesWithDevice(const Dictionary& device, std::string_view name, bool& found);
    std::shared_ptr<TovrinCodeSet> lookupCodeSetWithUUID(const std::string& uuid);
    std::shared_ptr<TovrinCodeSet> lookupCodeSetWithBrand(const Value& brand, const Value& model, const Value& type, const Value& method);
    std::optional<std::string> uuidForCodeSetWithBrand(const Value& brand, const Value& model, const Value& type, const Value& method);

    // --- User code supplements ---
    std::uint64_t addUserCodesSupplements(const Array& supplements);
    void resetUserCodesSupplements();
    bool validateUserCodesSupplement(const Value& supplement);
    void convertUserCodesSupplement(MutableDictionary& supplement);
    std::vector<Dictionary> userCodesSupplements() const;

    // --- Catalogue (TovrinCodeSetsCatalogue.cpp) ---
    // Read the loaded index (never loading it) and the user code supplements as they stand. A key's
    // method is its fourth element, "gc" for three elements. Nothing for unusable criteria (no
    // methods, an unsupported type, an empty brand).
    static Array allTypes();
    std::optional<Array> typesWithMethods(const Array& methods) const;                // ordered by type name
    std::optional<Array> brandsWithType(const Value& type, const Array& methods) const;  // localized order
    // Supplements first, hiding index keys with the same brand, model and method; no order.
    std::optional<std::vector<std::shared_ptr<TovrinCodeSet>>> codeSetsWithBrand(const Value& brand, const Value& type,
                                                                                 const Array& methods) const;
    using CodeSetComparator = int (*)(const TovrinCodeSet& a, const TovrinCodeSet& b);
    static CodeSetComparator codeSetModelComparator();
    // Database-generation mode only (stops the process otherwise): every index entry with its
    // commands and metadata, sorted (three-element keys first, then brand, type name, model) or in
    // index order; nothing while the database has a delegate. Unloads the index at the end.
    void listIndex(TovrinCodeSetsLister& lister, bool sort);
    // Database-generation mode only: the index, loaded first.
    std::shared_ptr<const CodeSetIndex> prepareForMerge();

    // --- Remote refresh ---
    void enableRemote() { remoteEnabled_.store(true); }
    // Time-outs and retries of the object-store requests; before the first fetch.
    void setDownloaderSettings(AmazonDownloader::Settings settings);
    std::string remotePathForFilename(const std::string& filename) const { return remoteDirectory_ + "/" + filename; }
    void fetchTovrinCodeSet(const std::shared_ptr<TovrinCodeSet>& codeSet);
    void fetchIndexFile();
    void configureAmazonDownloader();
    void fetchFilename(const std::string& path);
    bool remoteOperationsPending() const;
    // Cancels every object-store request; no report of this database follows.
    void reset();

    // --- AmazonDownloaderDelegate ---
    void amazonDownloaderContents(AmazonDownloader& downloader, const std::string& path, const Bytes& contents) override;
    void amazonDownloaderLastModified(AmazonDownloader& downloader, const std::string& path, const Date& lastModified) override;
    void amazonDownloaderFailureForFile(AmazonDownloader& downloader, const std::string& path, const std::string& reason) override;

    explicit TovrinCodeSets(BackingStore* backingStore);
    ~TovrinCodeSets() override;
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
    std::shared_ptr<AmazonDownloader> downloader() const;
    // The code set being refreshed under the path, removed from the table.
    std::shared_ptr<TovrinCodeSet> takeCodeSetDownload(const std::string& path);
    // Why downloaded contents must not replace the stored file; nothing when they are sound.
    std::optional<std::string> problemWithDownload(const std::string& filename, const Bytes& contents) const;
    void remoteFailure(const std::string& path);

    // Device lookups' kept code sets (see the top of this file). A code set is kept only once its
    // codes are loaded; one that has none yet is made again by the next lookup.
    struct KeptCodeSet {
        std::shared_ptr<const TovrinCodeSet> codeSet;
        std::optional<Date> fileDate;  // a plain-file store's file when it was loaded
        // The code set's codes as it was kept: nothing changes a kept code set, so a press reads
        // them here without the code set's lock.
        std::optional<Dictionary> codes;
    };
    struct KeptStamp {
        std::uint64_t supplementsVersion = 0;
        std::uint64_t storeChange = 0;
        bool operator==(const KeptStamp&) const = default;
    };
    static constexpr std::size_t maximumKeptCodeSets = 1024;
    // Without `supplements`, read without a lock; with them, they and the stamp are read together
    // under lock_, so that the stamp stands for exactly those supplements.
    KeptStamp currentKeptStamp(Supplements* supplements = nullptr) const;
    // Under keptLock_: whether what is kept was kept under `stamp`; if not, it is all dropped.
    bool keptStampHoldsLocked(const KeptStamp& stamp);
    // Under keptLock_: the kept code set of this very record, when what is kept holds under `stamp`.
    const KeptCodeSet* keptRecordLocked(const Dictionary& device, const KeptStamp& stamp);
    std::optional<KeptCodeSet> keptForRecord(const Dictionary& device, const KeptStamp& stamp);
    std::shared_ptr<TovrinCodeSet> keptCodeSet(const std::string& key, const Dictionary& device, const KeptStamp& stamp);
    std::shared_ptr<TovrinCodeSet> keepCodeSet(const std::string& key, const Dictionary& device, const KeptStamp& stamp,
                                               std::shared_ptr<TovrinCodeSet> made);
    bool isCurrent(const KeptCodeSet& kept) const;
    std::optional<Date> plainFileDate(const TovrinCodeSet& codeSet) const;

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
    // Counts the replacements of userCodesSupplements_ (made under lock_), so that a press can
    // tell whether its kept code set still holds without taking lock_.
    std::atomic<std::uint64_t> supplementsVersion_{0};

    std::mutex keptLock_;  // guards the kept code sets; never held while calling out
    KeptStamp keptStamp_;
    std::unordered_map<std::string, KeptCodeSet> kept_;
    // The kept code set of device records looked up lately, by the record's identity: a button
    // press finds its code set without reading the record. Each is the entry of kept_ under the
    // record's key, so every change to kept_ forgets them.
    RecentRecords<KeptCodeSet, 16> keptRecords_;

    mutable std::mutex remoteLock_;  // guards the remote state below; never held while calling out
    AmazonDownloader::Settings downloaderSettings_;
    std::shared_ptr<AmazonDownloader> downloader_;
    std::map<std::string, std::shared_ptr<TovrinCodeSet>> codeSetDownloads_;  // remote path -> code set
    std::map<std::string, Date> fileModificationDates_;                       // local name -> remote date
};

// True when the lookup criteria are usable: brand and method non-empty strings, model a string
// (may be empty) and type present.
bool codeSetLookupCriteriaAreValid(const Value& brand, const Value& model, const Value& type, const Value& method);
