#pragma once
// FileCache: a keyed store of byte blobs, one file per key in a directory, kept across restarts
// with no expiry (callers replace or remove entries). It also keeps whole HTTP responses for the
// request queues: FileCache::installURLResponseCache() makes the shared cache the response cache of
// URLConnectionQueueManager (done once at start-up).
//
//   std::shared_ptr<FileCache> cache = FileCache::shared();          // "CachedFiles" in the caches folder
//   cache->addCacheData(bytes, "http://10.0.0.7/art.jpg");
//   std::optional<Bytes> back = cache->cacheDataForKey("http://10.0.0.7/art.jpg");
//   cache->addURLResponse(body, headers, requestText);               // {"response", "headers"}
//   std::optional<Dictionary> item = cache->cacheItemForURLRequest(requestText);
//
// The file of a key is the MD5 of the key (32 lower-case hex digits); the key itself is not stored.
// URL items and dictionaries are stored as keyed archives (KeyedArchiver.h). Files are written
// atomically with mode 0600.
//
// Nothing here throws: a failed write is logged (level 3, context "def") and dropped, a failed
// read is logged and gives nothing; a missing file gives nothing silently. Misuse (an empty key,
// an empty header dictionary) calls DebugBreak and does nothing.
//
// Threads: no lock; each operation is one atomic file replacement or one read of its own file, so
// callers on different threads do not disturb each other (two writers of one key leave one of the
// two contents).

#include <memory>
#include <optional>
#include <string>

#include "net/URLConnectionQueue.h"
#include "platform/Value.h"

class FileCache final : public URLResponseCache {
public:
    static constexpr const char* sharedDirectoryName = "CachedFiles";

    // The process-wide cache, created once; nothing when its directory cannot be made.
    static std::shared_ptr<FileCache> shared();
    static void installURLResponseCache();
    // A cache on that directory (created when missing; its parent must exist); nothing on failure.
    static std::shared_ptr<FileCache> initWithCacheDirectory(const std::string& path);

    const std::string& cacheDirectory() const { return cacheDirectory_; }
    std::string pathAndFileFromKey(const std::string& key) const;

    void addCacheData(const Bytes& data, const std::string& key);
    std::optional<Bytes> cacheDataForKey(const std::string& key);
    void clearCacheDataForKey(const std::string& key);
    void clearCacheData();

    void addURLResponse(const Bytes& body, const Dictionary& headers, const std::string& requestKey) override;
    std::optional<Dictionary> cacheItemForURLRequest(const std::string& requestKey) override;
    std::optional<Bytes> cacheResponseForURLRequest(const std::string& requestKey);

    void addCacheDictionary(const Dictionary& dictionary, const std::string& key);
    std::optional<Dictionary> cacheDictionaryForKey(const std::string& key);

    explicit FileCache(std::string cacheDirectory) : cacheDirectory_(std::move(cacheDirectory)) {}

    struct ArchiveTexts;  // the log lines of one kind of archived item

private:
    void addArchived(const Value& item, const std::string& key, const ArchiveTexts& texts);
    std::optional<Dictionary> archivedDictionary(const std::string& key, const ArchiveTexts& texts);

    const std::string cacheDirectory_;
};
