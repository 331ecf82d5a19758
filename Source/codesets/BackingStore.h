#pragma once
// BackingStore: the file store under the code-set database: does a file exist, read it, write it,
// read and set its modification date, over relative names ("TovrinCodeSetsIndex.plist",
// "<code-set identifier>.plist").
//
//   std::unique_ptr<BackingStore> store = BackingStore::initWithCacheDirectory(directory, BackingStore::typeBlob);
//   store->setDelegate(&keys);                      // gives the keys and the blob file's name
//   Error error;
//   if (!store->writeData(bytes, "TovrinCodeSetsIndex.plist", &error)) ... error.code ...
//   std::optional<Bytes> back = store->contentsOfFileAtPath("TovrinCodeSetsIndex.plist", &error);
//
// Creation makes the directory (mode 0700) when it is missing and gives nothing when no directory
// of this user stands there afterwards (a plain file, a symbolic link, another owner), or for a
// type other than 0 and 1.
//
// Type 0 (typePlainFiles): one plain file per name in the directory; every call goes to the file
// system; writes are atomic. Names with a "/" or that are "." or ".." are refused (not found).
//
// Type 1 (typeBlob): every file is an entry of one enciphered blob file "<name>.dat" in the
// directory (the delegate names it; "blob" without one). Layout, as stored files have it:
//   blob file   "blbb" + enciphered blob (DataHelpers.h) of the keyed archive of the table
//               {file name: entry bytes}, under the delegate's blob key
//   entry       keyed archive of {"contents": data, "modified": date}
//   contents    "blbf" + enciphered blob of the gzip (level 9) of the file's bytes, under the
//               delegate's entry key: 36 + 16 x (floor(g / 16) + 1) bytes for g bytes of gzip
// The table is loaded from the file once (a failed load is tried again by the next call) and kept;
// a read deciphers only the entry asked for; every write or date change rewrites the whole file
// from the table. A blob file that cannot be loaded makes every call fail and is never replaced.
//
// Errors: domain "com.tovrin.error" with the codes below; a missing file is NSCocoaErrorDomain 260
// with "NSFilePathErrorKey" (the name) and "NSUnderlyingErrorKey" ({"domain": "NSPOSIXErrorDomain",
// "code": 2}, or 21 when a directory stands at the blob path). Nothing here logs a key or a file's
// contents.
//
// Threads: every call of a type 1 store holds the process-wide named lock "BackingStore" from start
// to end (GlobalLock.h); the delegate is asked for keys under that lock and must not call back.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Date.h"
#include "platform/Error.h"
#include "platform/Value.h"

class BackingStore;

// Supplies the two keys and the blob file's name. An empty or absent answer counts as none.
class BackingStoreDelegate {
public:
    virtual ~BackingStoreDelegate() = default;
    virtual std::optional<std::string> aDataForBackingStore(BackingStore& store) {  // the blob key
        (void)store;
        return std::nullopt;
    }
    virtual std::optional<std::string> bDataForBackingStore(BackingStore& store) {  // the entry key
        (void)store;
        return std::nullopt;
    }
    virtual std::optional<std::string> blobFilenameForBackingStore(BackingStore& store) {
        (void)store;
        return std::nullopt;
    }
};

class BackingStore {
public:
    static constexpr std::uint32_t typePlainFiles = 0;
    static constexpr std::uint32_t typeBlob = 1;

    static constexpr const char* errorDomain = "com.tovrin.error";
    enum ErrorCode : std::int64_t {
        ErrorCorruptData = 1,                    // "corrupt data": no "blbb" / "blbf" magic
        ErrorArchiveTable = 10,                  // the table cannot be archived
        ErrorUnarchiveTable = 11,                // the deciphered blob is no archive of a dictionary
        ErrorDecipherTable = 15,                 // the blob cannot be deciphered
        ErrorNoBlobKey = 16,
        ErrorUnarchiveEntry = 20,
        ErrorArchiveEntry = 21,
        ErrorCompressContents = 22,              // gzip gave nothing (always so for empty bytes)
        ErrorDecompressContents = 23,            // deciphered contents are no gzip or zlib stream
        ErrorEncipher = 24,
        ErrorDecipherContents = 25,
        ErrorNoEntryKey = 26,
    };
    static constexpr const char* fileNotFoundDomain = "NSCocoaErrorDomain";
    static constexpr std::int64_t fileNotFoundCode = 260;
    // A blob file larger than this is refused rather than read into memory.
    static constexpr std::uint64_t maximumBlobFileSize = 512ULL << 20;
    // A stored file whose contents would inflate to more than this is refused as undecompressable.
    static constexpr std::size_t maximumFileContentsLength = 64ULL << 20;

    // Nothing when the directory cannot be made (createCacheDirectory says so).
    static std::unique_ptr<BackingStore> initWithCacheDirectory(const std::string& directory, std::int64_t backingStoreType);
    // Makes the store's directory (mode 0700, refusing a file, a link or another user's folder).
    // A directory that cannot be made is one failure however often it is asked for: said once on
    // standard error, and again only after it was made and then failed anew.
    static bool createCacheDirectory(const std::string& directory);
    virtual ~BackingStore() = default;
    BackingStore(const BackingStore&) = delete;
    BackingStore& operator=(const BackingStore&) = delete;

    const std::string& cacheDirectory() const { return cacheDirectory_; }
    std::uint32_t type() const { return type_; }
    std::int64_t backingStoreType() const { return type_; }

    // Held without ownership; set before the store is shared with other threads.
    BackingStoreDelegate* delegate() const { return delegate_; }
    void setDelegate(BackingStoreDelegate* delegate) { delegate_ = delegate; }

    virtual bool fileExistsAtPath(const std::string& name) = 0;
    virtual std::optional<Bytes> contentsOfFileAtPath(const std::string& name, Error* error = nullptr) = 0;
    virtual std::optional<Date> modificationDateOfFileAtPath(const std::string& name, Error* error = nullptr) = 0;
    virtual bool writeData(const Bytes& data, const std::string& name, Error* error = nullptr) = 0;
    // writeData stamped with this modification date (none: the current time) in one write, so
    // that a blob store rewrites its file once, not twice.
    virtual bool writeDataWithModificationDate(const Bytes& data, const std::string& name, std::optional<Date> date,
                                               Error* error = nullptr) = 0;
    // No date: the current time.
    virtual bool assignModificationDate(std::optional<Date> date, const std::string& name, Error* error = nullptr) = 0;

    // Raised by every write and date change made through this store: what was read from it may be
    // kept while the count stays the same (a plain-file store's files can also change beside it).
    std::uint64_t changeCount() const { return changeCount_.load(); }

    // The bytes of a plain file at a full path (a symbolic link is not followed), or nothing.
    static std::optional<Bytes> dataWithContentsOfFile(const std::string& path, Error* error = nullptr);
    // The not-found error for a name or path, with the POSIX code underneath (2, or 21).
    static Error errorWithFileNotFoundForPath(const std::string& path, int posixCode = 2);

protected:
    BackingStore(std::string directory, std::uint32_t type) : cacheDirectory_(std::move(directory)), type_(type) {}
    void noteChange() { changeCount_.fetch_add(1); }

private:
    const std::string cacheDirectory_;
    const std::uint32_t type_;
    BackingStoreDelegate* delegate_ = nullptr;
    std::atomic<std::uint64_t> changeCount_{0};
};
