/*
 * Stores named files in one directory, either as plain files or as entries of a single enciphered
 * file, with the variant picked at creation. The plain variant checks the name and then goes
 * straight to the file system. The blob variant takes the lock, loads the table if it is not yet
 * held, and works on that table in memory. A write packs and enciphers the contents, archives them
 * with the date into the table, then archives, enciphers and replaces the whole file; a read
 * undoes these steps for one entry. The delegate must be in place before the first blob call,
 * which fixes the file name.
 */
#include "codesets/BackingStore.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/DataHelpers.h"
#include "foundation/GlobalLock.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/KeyedArchiver.h"

namespace {

// Both marks stand in stored files, so changing either makes existing data fail with
// ErrorCorruptData.
constexpr std::string_view kBlobMagic = "blbb";
constexpr std::string_view kContentsMagic = "blbf";
constexpr const char* kLockName = "BackingStore";
constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";
constexpr unsigned kFileMode = 0600;

bool hasMagic(const Bytes& data, std::string_view magic) {
    // The size test comes first because std::equal reads magic.size() bytes from data, which would
    // run past the end of a shorter buffer.
    return data.size() >= magic.size() && std::equal(magic.begin(), magic.end(), data.begin());
}

Bytes withMagic(std::string_view magic, const Bytes& body) {
    Bytes result(magic.begin(), magic.end());
    result.insert(result.end(), body.begin(), body.end());
    return result;
}

// Needs data at least as long as the magic; both callers have passed hasMagic before they get
// here.
Bytes withoutMagic(const Bytes& data, std::string_view magic) {
    return Bytes(data.begin() + static_cast<std::ptrdiff_t>(magic.size()), data.end());
}

enum class Direction { Enciphering, Deciphering };

// The text depends on the direction except for corrupt data: ErrorNoBlobKey reads "compression
// failure" while saving and "decompression failure" while loading, so callers should tell causes
// apart by code.
void setStoreError(Error* error, std::int64_t code, Direction direction) {
    const char* description = code == BackingStore::ErrorCorruptData ? "corrupt data"
                              : direction == Direction::Enciphering  ? "compression failure"
                                                                     : "decompression failure";
    Error::set(error, BackingStore::errorDomain, code, description);
}

Error posixError(int code) { return Error(kPOSIXErrorDomain, code, std::strerror(code)); }

// Holds the process-wide lock of the blob store for one operation.
class StoreLock {
public:
    // The lock goes by name, not by object, so two blob stores in different directories also wait
    // for each other.
    StoreLock() { GlobalLock::sharedInstance().lockWithKey(kLockName); }
    ~StoreLock() { GlobalLock::sharedInstance().unlockWithKey(kLockName); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
};

// A relative name that stays inside the store's directory.
bool isPlainFileName(const std::string& name) {
    // A NUL is refused because c_str() ends there for the system calls: "a\0b" would reach the
    // file "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

// --- Type 0: plain files ------------------------------------------------------------------------

class BackingStoreA final : public BackingStore {
public:
    explicit BackingStoreA(std::string directory) : BackingStore(std::move(directory), typePlainFiles) {}

    // Joins without checking, so each caller runs isPlainFileName first; otherwise a name such as
    // "../x" would leave the directory.
    std::string pathAndFile(const std::string& name) const { return cacheDirectory() + "/" + name; }

    bool fileExistsAtPath(const std::string& name) override {
        struct stat info {};
        // lstat looks at a link itself rather than its target, and a directory of that name does
        // not count as a file.
        return isPlainFileName(name) && lstat(pathAndFile(name).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
    }

    std::optional<Bytes> contentsOfFileAtPath(const std::string& name, Error* error) override {
        if (!isPlainFileName(name)) return notFound(name, error), std::nullopt;
        return dataWithContentsOfFile(pathAndFile(name), error);
    }

    std::optional<Date> modificationDateOfFileAtPath(const std::string& name, Error* error) override {
        if (!isPlainFileName(name)) return notFound(name, error), std::nullopt;
        struct stat info {};
        if (lstat(pathAndFile(name).c_str(), &info) != 0) {
            if (error) *error = errno == ENOENT ? errorWithFileNotFoundForPath(name) : posixError(errno);
            return std::nullopt;
        }
        // Near 1.7e9 seconds a double steps by about 0.24 microseconds, so a date read back can
        // differ slightly from the file's nanosecond stamp.
        return Date::dateWithTimeIntervalSince1970(double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9);
    }

    bool writeData(const Bytes& data, const std::string& name, Error* error) override {
        if (!isPlainFileName(name)) return notFound(name, error), false;
        // The count rises even when the write then fails, so a reader may drop a kept copy that
        // was still current.
        noteChange();
        return AtomicFile::write(pathAndFile(name), data, kFileMode, error);
    }

    bool writeDataWithModificationDate(const Bytes& data, const std::string& name, std::optional<Date> date, Error* error) override {
        // Two steps here, unlike the blob store: if the stamp fails the result is false, yet the
        // new bytes stay in place with the time the write gave them. On success the change count
        // has risen by two.
        return writeData(data, name, error) && assignModificationDate(date, name, error);
    }

    bool assignModificationDate(std::optional<Date> date, const std::string& name, Error* error) override {
        if (!isPlainFileName(name)) return notFound(name, error), false;
        noteChange();
        const double seconds = (date ? *date : Date::now()).timeIntervalSince1970();
        timespec times[2]{};
        // Leaves the access time as it is; only the modification time in times[1] is set.
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(seconds);
        times[1].tv_nsec = static_cast<long>((seconds - double(times[1].tv_sec)) * 1e9);
        // The cast cuts toward zero, so dates before 1970 give a negative fraction, while
        // utimensat wants 0 to 999999999. For -1.25 the cast gives -1 s and -250000000 ns, which
        // becomes -2 s and 750000000 ns.
        if (times[1].tv_nsec < 0) {
            times[1].tv_sec -= 1;
            times[1].tv_nsec += 1000000000L;
        }
        if (utimensat(AT_FDCWD, pathAndFile(name).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
            if (error) *error = errno == ENOENT ? errorWithFileNotFoundForPath(name) : posixError(errno);
            return false;
        }
        return true;
    }

private:
    static void notFound(const std::string& name, Error* error) {
        if (error) *error = errorWithFileNotFoundForPath(name);
    }
};

// --- Type 1: one enciphered blob file -----------------------------------------------------------

class BackingStoreB final : public BackingStore {
public:
    explicit BackingStoreB(std::string directory) : BackingStore(std::move(directory), typeBlob) {}

    bool fileExistsAtPath(const std::string& name) override {
        StoreLock lock;
        // The error is dropped, so a blob that cannot be loaded answers false just as a missing
        // name does.
        return loadBlob(nullptr) && blob_->containsKey(name);
    }

    std::optional<Bytes> contentsOfFileAtPath(const std::string& name, Error* error) override {
        StoreLock lock;
        std::optional<MutableDictionary> entry = loadedEntry(name, error);
        if (!entry) return std::nullopt;
        const std::shared_ptr<const Bytes> contents = entry->dataForKey("contents");
        // An entry that decodes but holds no contents is reported as a missing file, not as
        // corrupt data.
        if (!contents) {
            if (error) *error = errorWithFileNotFoundForPath(name);
            return std::nullopt;
        }
        return decompressFileContents(*contents, error);
    }

    std::optional<Date> modificationDateOfFileAtPath(const std::string& name, Error* error) override {
        StoreLock lock;
        std::optional<MutableDictionary> entry = loadedEntry(name, error);
        if (!entry) return std::nullopt;
        std::optional<Date> modified = entry->dateForKey("modified");
        if (!modified && error) *error = errorWithFileNotFoundForPath(name);
        return modified;
    }

    bool writeData(const Bytes& data, const std::string& name, Error* error) override {
        // Takes no lock itself, since the method it calls takes it for the whole operation.
        return writeDataWithModificationDate(data, name, std::nullopt, error);
    }

    bool writeDataWithModificationDate(const Bytes& data, const std::string& name, std::optional<Date> date, Error* error) override {
        StoreLock lock;
        // Loading comes first so that a blob that cannot be read is not replaced by a table
        // holding just this one entry.
        if (!loadBlob(error)) return false;
        // Contents and entry are both built before the table is touched, so a failure in either
        // leaves the table as it was. Empty data stops here with ErrorCompressContents.
        const std::optional<Bytes> contents = compressFileContents(data, error);
        if (!contents) return false;
        const std::optional<Bytes> entry =
            compressFile(Dictionary::make({{"contents", Value(*contents)}, {"modified", Value(date ? *date : Date::now())}}), error);
        if (!entry) return false;
        // From here the table in memory answers with the new entry even if the save below fails,
        // which is why the count is raised before the save and not after its success.
        blob_->setObject(Value(*entry), name);
        noteChange();
        return saveBlob(error);
    }

    bool assignModificationDate(std::optional<Date> date, const std::string& name, Error* error) override {
        StoreLock lock;
        std::optional<MutableDictionary> entry = loadedEntry(name, error);
        if (!entry) return false;
        // Only the date is replaced; the contents stay enciphered as they are, so this needs the
        // blob key but not the entry key.
        entry->setObject(Value(date ? *date : Date::now()), "modified");
        const std::optional<Bytes> encoded = compressFile(*entry, error);
        if (!encoded) return false;
        blob_->setObject(Value(*encoded), name);
        noteChange();
        return saveBlob(error);
    }

private:
    std::string blobPathAndFile() {
        // The name is settled on first use and then kept, the "blob" fallback included, so a
        // delegate set later no longer changes which file is used. A delegate name of "sets" gives
        // "<directory>/sets.dat".
        if (blobFilename_.empty()) {
            if (BackingStoreDelegate* owner = delegate())
                if (std::optional<std::string> name = owner->blobFilenameForBackingStore(*this)) blobFilename_ = *name;
            if (blobFilename_.empty()) blobFilename_ = "blob";
        }
        return cacheDirectory() + "/" + blobFilename_ + ".dat";
    }

    // Asks the delegate on each use and keeps no copy of the key. True picks the blob key, false
    // the entry key.
    std::optional<std::string> key(bool blobKey) {
        BackingStoreDelegate* owner = delegate();
        if (!owner) return std::nullopt;
        std::optional<std::string> text = blobKey ? owner->aDataForBackingStore(*this) : owner->bDataForBackingStore(*this);
        if (!text || text->empty()) return std::nullopt;
        return text;
    }

    bool loadBlob(Error* error) {
        if (blob_) return true;
        const std::string path = blobPathAndFile();
        struct stat info {};
        // Only ENOENT means a new, empty store. After other lstat failures info is still zeroed,
        // so the directory test is false and the open below reports the cause.
        if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
            blob_ = MutableDictionary::make();  // nothing is written until the first change
            return true;
        }
        if (S_ISDIR(info.st_mode)) {
            if (error) *error = errorWithFileNotFoundForPath(path, EISDIR);
            return false;
        }
        const std::optional<Bytes> data = dataWithContentsOfFile(path, error);
        if (!data) return false;
        std::optional<MutableDictionary> table = decompressBlob(*data, error);
        if (!table) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextCodeSets, "BackingStore: cannot load the blob file of %lu bytes", static_cast<unsigned long>(data->size()));
            return false;
        }
        // Set only after the whole file has decoded; until then blob_ stays empty, which makes the
        // next call try again and keeps writes from saving over the file.
        blob_ = std::move(table);
        return true;
    }

    bool saveBlob(Error* error) {
        if (!blob_) blob_ = MutableDictionary::make();
        const std::optional<Bytes> data = compressBlob(*blob_, error);
        return data && AtomicFile::write(blobPathAndFile(), *data, kFileMode, error);
    }

    std::optional<MutableDictionary> decompressBlob(const Bytes& data, Error* error) {
        // The magic is checked before a key is asked for, so a foreign file gives ErrorCorruptData
        // even without a delegate. Each later step has its own code: 16 for no key, 15 for
        // deciphering, 11 for unarchiving.
        if (!hasMagic(data, kBlobMagic)) return setStoreError(error, ErrorCorruptData, Direction::Deciphering), std::nullopt;
        const std::optional<std::string> blobKey = key(true);
        if (!blobKey) return setStoreError(error, ErrorNoBlobKey, Direction::Deciphering), std::nullopt;
        Bytes archive = withoutMagic(data, kBlobMagic);
        if (!decryptWithKey(archive, *blobKey)) return setStoreError(error, ErrorDecipherTable, Direction::Deciphering), std::nullopt;
        const std::optional<Dictionary> table = KeyedUnarchiver::unarchiveObjectWithData(archive).asDictionary();
        if (!table) return setStoreError(error, ErrorUnarchiveTable, Direction::Deciphering), std::nullopt;
        return table->mutableCopy();
    }

    std::optional<Bytes> compressBlob(const Dictionary& table, Error* error) {
        std::optional<Bytes> archive = KeyedArchiver::archivedDataWithRootObject(Value(table));
        if (!archive) return setStoreError(error, ErrorArchiveTable, Direction::Enciphering), std::nullopt;
        const std::optional<std::string> blobKey = key(true);
        if (!blobKey) return setStoreError(error, ErrorNoBlobKey, Direction::Enciphering), std::nullopt;
        // Enciphers the archive in place; the magic is added afterwards and stays readable, so a
        // load can test it without the key.
        if (!encryptWithKey(*archive, *blobKey)) return setStoreError(error, ErrorEncipher, Direction::Enciphering), std::nullopt;
        return withMagic(kBlobMagic, *archive);
    }

    // Adds no encryption of its own: the contents inside are already under the entry key, and the
    // date is covered only by the blob key around the whole table.
    static std::optional<Bytes> compressFile(const Dictionary& entry, Error* error) {
        std::optional<Bytes> archive = KeyedArchiver::archivedDataWithRootObject(Value(entry));
        if (!archive) setStoreError(error, ErrorArchiveEntry, Direction::Enciphering);
        return archive;
    }

    static std::optional<MutableDictionary> decompressFile(const Bytes& entry, Error* error) {
        const std::optional<Dictionary> dictionary = KeyedUnarchiver::unarchiveObjectWithData(entry).asDictionary();
        if (!dictionary) return setStoreError(error, ErrorUnarchiveEntry, Direction::Deciphering), std::nullopt;
        return dictionary->mutableCopy();
    }

    std::optional<Bytes> compressFileContents(const Bytes& contents, Error* error) {
        // Packing has to come before enciphering, as enciphered bytes hardly shrink.
        std::optional<Bytes> packed = compressGZip(contents);
        if (!packed) return setStoreError(error, ErrorCompressContents, Direction::Enciphering), std::nullopt;
        const std::optional<std::string> entryKey = key(false);
        if (!entryKey) return setStoreError(error, ErrorNoEntryKey, Direction::Enciphering), std::nullopt;
        if (!encryptWithKey(*packed, *entryKey)) return setStoreError(error, ErrorEncipher, Direction::Enciphering), std::nullopt;
        return withMagic(kContentsMagic, *packed);
    }

    std::optional<Bytes> decompressFileContents(const Bytes& contents, Error* error) {
        if (!hasMagic(contents, kContentsMagic)) return setStoreError(error, ErrorCorruptData, Direction::Deciphering), std::nullopt;
        const std::optional<std::string> entryKey = key(false);
        if (!entryKey) return setStoreError(error, ErrorNoEntryKey, Direction::Deciphering), std::nullopt;
        Bytes packed = withoutMagic(contents, kContentsMagic);
        if (!decryptWithKey(packed, *entryKey)) return setStoreError(error, ErrorDecipherContents, Direction::Deciphering), std::nullopt;
        // The limit applies to the inflated size, so a small stored entry cannot expand without
        // bound; exceeding it gives ErrorDecompressContents.
        std::optional<Bytes> plain = dataWithGZIPData(packed, maximumFileContentsLength);
        if (!plain) setStoreError(error, ErrorDecompressContents, Direction::Deciphering);
        return plain;
    }

    // The decoded entry of a name, after loading the table; nothing (with the error) otherwise.
    std::optional<MutableDictionary> loadedEntry(const std::string& name, Error* error) {
        // Callers must already hold a StoreLock, since this may fill blob_.
        if (!loadBlob(error)) return std::nullopt;
        const std::shared_ptr<const Bytes> stored = blob_->dataForKey(name);
        if (!stored) {
            if (error) *error = errorWithFileNotFoundForPath(name);
            return std::nullopt;
        }
        // The result is decoded from the stored bytes, so changes to it reach the table only once
        // it is archived again and set under the name, as assignModificationDate does.
        return decompressFile(*stored, error);
    }

    std::optional<MutableDictionary> blob_;  // the table; touched only under the store lock
    // Empty until blobPathAndFile first runs.
    std::string blobFilename_;
};

// --- Creation and helpers -----------------------------------------------------------------------

std::unique_ptr<BackingStore> BackingStore::initWithCacheDirectory(const std::string& directory, std::int64_t backingStoreType) {
    // The type is checked before the directory is made, so an unknown type leaves no folder
    // behind.
    if (backingStoreType != typePlainFiles && backingStoreType != typeBlob) return nullptr;
    if (!createCacheDirectory(directory)) return nullptr;
    if (backingStoreType == typePlainFiles) return std::make_unique<BackingStoreA>(directory);
    return std::make_unique<BackingStoreB>(directory);
}

bool BackingStore::createCacheDirectory(const std::string& directory) {
    // A folder that cannot be made is said once, with its cause, however often the store is asked for.
    return !directory.empty() && Directories::ensureDirectory(directory, 0700);
}

std::optional<Bytes> BackingStore::dataWithContentsOfFile(const std::string& path, Error* error) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link; links in
    // the folders above it are still followed.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (error) *error = errno == ENOENT ? errorWithFileNotFoundForPath(path) : posixError(errno);
        return std::nullopt;
    }
    struct stat info {};
    // Checks the opened descriptor, not the path, so the file tested is the one read even if the
    // path is replaced meanwhile. A directory can be opened read-only and is caught here. A file
    // of exactly 536870912 bytes passes; one byte more gives EFBIG.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || std::uint64_t(info.st_size) > maximumBlobFileSize) {
        const int code = S_ISDIR(info.st_mode) ? EISDIR : EFBIG;
        close(fd);
        if (error) *error = posixError(code);
        return std::nullopt;
    }
    Bytes data(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    // One read may return less than asked: a 10-byte file can arrive as 6 and then 4. An
    // interrupted call is repeated. Bytes added after the size was taken are not read.
    while (got < data.size()) {
        const ssize_t count = read(fd, data.data() + got, data.size() - got);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        got += static_cast<std::size_t>(count);
    }
    close(fd);
    // If the file shrank after fstat, read returns 0 early and this cuts off the unfilled tail of
    // zeros.
    data.resize(got);
    return data;
}

// The path is reported as given: a bare name from the store's methods, a full path from
// dataWithContentsOfFile and loadBlob. The outer code stays 260 whatever posixCode is, so a
// directory at the blob path shows only in the underlying error.
Error BackingStore::errorWithFileNotFoundForPath(const std::string& path, int posixCode) {
    const Dictionary underlying = Dictionary::make({{"domain", kPOSIXErrorDomain}, {"code", posixCode}});
    return Error(fileNotFoundDomain, fileNotFoundCode, "The file \u201c" + path + "\u201d couldn\u2019t be opened because there is no such file.",
                 Dictionary::make({{"NSFilePathErrorKey", Value(path)}, {"NSUnderlyingErrorKey", Value(underlying)}}));
}
