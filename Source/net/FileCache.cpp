/*
 * Stores byte blobs, HTTP responses and dictionaries as files named by a hash of their key.
 * Responses and dictionaries are first turned into a keyed archive and then take the same path as
 * plain bytes, and reading runs the steps in reverse. All three kinds share one set of names, so
 * storing one kind under a key replaces whatever another kind kept there. The two archived kinds
 * share their code and differ only in the log texts handed to it.
 */
#include "net/FileCache.h"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "foundation/DataHelpers.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/AtomicFile.h"
#include "platform/Directories.h"
#include "platform/KeyedArchiver.h"

namespace fs = std::filesystem;

// The log texts of one kind of archived item.
struct FileCache::ArchiveTexts {
    // The two exception texts take the archiver's error text, the two failed texts the cache key,
    // and the wrong-class text the type found followed by the type expected. The initialisers
    // below rely on this field order.
    CheckedFormat<std::string> addException;
    CheckedFormat<std::string> addFailed;
    CheckedFormat<std::string> readException;
    CheckedFormat<std::string> readFailed;
    CheckedFormat<std::string, std::string> readWrongClass;
};

namespace {

const FileCache::ArchiveTexts& urlTexts() {
    // Built on first use and kept for the life of the process, so the returned reference stays
    // valid.
    static const FileCache::ArchiveTexts texts{
        "urlCache: addURLResponse: caught exception %@", "urlCache: addURLResponse: error archiving URL cache item %@",
        "urlCache: cacheItemForRequest: caught exception %@", "urlCache: cacheItemForRequest: failed to unarchive url cache object %@",
        "urlCache: cacheItemForRequest: unexpected cache object class %@, expected %@"};
    return texts;
}

const FileCache::ArchiveTexts& dictionaryTexts() {
    static const FileCache::ArchiveTexts texts{
        "urlCache: addCacheDictionary: caught exception %@", "urlCache: addCacheDictionary: error archiving dictionary cache item %@",
        "dictionaryCache: cacheDictionaryForKey: caught exception %@",
        "dictionaryCache: cacheDictionaryForKey: failed to unarchive dictionary object %@",
        "dictionaryCache: cacheDictionaryForKey: unexpected cache object class %@, expected %@"};
    return texts;
}

// Read and write for the owner, nothing for group or others.
constexpr unsigned kFileMode = 0600;

}  // namespace

std::shared_ptr<FileCache> FileCache::shared() {
    static std::once_flag once;
    static std::shared_ptr<FileCache> cache;
    // A failed attempt counts as the one call: the cache then stays null for the rest of the
    // process, and callers have to expect that.
    std::call_once(once, [] { cache = initWithCacheDirectory(Directories::cachesDirectory() + "/" + sharedDirectoryName); });
    return cache;
}

void FileCache::installURLResponseCache() { URLConnectionQueueManager::setResponseCache(shared()); }

std::shared_ptr<FileCache> FileCache::initWithCacheDirectory(const std::string& path) {
    if (path.empty()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "fileCache: init: missing cache directory");
        DebugBreak::debugBreak();
        return nullptr;
    }
    std::error_code error;
    // symlink_status does not follow links, so a link to a directory is not taken as a directory
    // here. The second check below refuses it as well, with the text "not a directory" when no
    // system error was set.
    if (!fs::is_directory(fs::symlink_status(path, error))) {
        fs::create_directory(path, error);
        // create_directory leaves the mode to the process's umask, so it is narrowed to the owner
        // afterwards. A directory that already existed keeps its own mode.
        if (!error) fs::permissions(path, fs::perms::owner_all, error);
        if (error || !fs::is_directory(fs::symlink_status(path))) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "fileCache: init: error %@ creating cache directory %@",
                             error ? error.message() : std::string("not a directory"), path);
            DebugBreak::debugBreak();
            return nullptr;
        }
    }
    std::error_code ignored;
    // The folder lies in the general caches directory, not under path. A failed removal does not
    // keep the cache from being made.
    fs::remove_all(Directories::cachesDirectory() + "/chlogos", ignored);  // left behind by older versions
    return std::make_shared<FileCache>(path);
}

std::string FileCache::pathAndFileFromKey(const std::string& key) const {
    // Keys such as URLs contain slashes and can be long; the hash turns them into one flat name of
    // fixed length.
    return cacheDirectory_ + "/" + md5String(bytesFromString(key));
}

void FileCache::addCacheData(const Bytes& data, const std::string& key) {
    if (key.empty()) return DebugBreak::debugBreak();
    Error error;
    if (!AtomicFile::write(pathAndFileFromKey(key), data, kFileMode, &error))
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "fileCache: addCacheData: error %@ writing to file cache for key %@", error.text(), key);
}

std::optional<Bytes> FileCache::cacheDataForKey(const std::string& key) {
    if (key.empty()) {
        DebugBreak::debugBreak();
        return std::nullopt;
    }
    Error error;
    std::optional<Bytes> data = AtomicFile::read(pathAndFileFromKey(key), &error);
    // A file that does not exist is an ordinary miss and is not logged.
    if (!data && error.code != ENOENT)
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "fileCache: error %@ reading from file cache for key %@", error.text(), key);
    return data;
}

void FileCache::clearCacheDataForKey(const std::string& key) {
    if (key.empty()) return DebugBreak::debugBreak();
    std::error_code error;
    // Removing a file that is not there sets no error, so clearing an unknown key passes silently.
    fs::remove(pathAndFileFromKey(key), error);
    if (error) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "fileCache: clearCacheDataForKey failed with error %@", error.message());
}

void FileCache::clearCacheData() {
    std::error_code error;
    fs::directory_iterator files(cacheDirectory_, error);
    if (error) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "fileCache: error %@ reading cache data directory", error.message());
        return;
    }
    // Everything in the directory goes, whatever its name, so nothing else should be kept there.
    // Each removal has its own error code, and one failure does not stop the rest.
    for (const fs::directory_entry& file : files) {
        std::error_code removal;
        fs::remove(file.path(), removal);
        if (removal) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "fileCache: error %@ removing cache file", removal.message());
    }
}

void FileCache::addArchived(const Value& item, const std::string& key, const ArchiveTexts& texts) {
    Error error;
    const std::optional<Bytes> archive = KeyedArchiver::archivedDataWithRootObject(item, &error);
    // No archive logs the archiver's error and the key, an empty one just the key. Either way
    // nothing is written, so an earlier entry under the key stays.
    if (!archive || archive->empty()) {
        if (!archive) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, texts.addException, error.text());
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, texts.addFailed, key);
        DebugBreak::debugBreak();
        return;
    }
    addCacheData(*archive, key);
}

std::optional<Dictionary> FileCache::archivedDictionary(const std::string& key, const ArchiveTexts& texts) {
    // Checked before cacheDataForKey makes the same test, so that an empty key triggers one debug
    // break and not two.
    if (key.empty()) {
        DebugBreak::debugBreak();
        return std::nullopt;
    }
    const std::optional<Bytes> data = cacheDataForKey(key);
    // No data and an empty file both count as a miss, without a break.
    if (!data || data->empty()) return std::nullopt;
    Error error;
    const Value item = KeyedUnarchiver::unarchiveObjectWithData(*data, &error);
    // An unreadable archive is reported but left on disk, so the next read fails the same way
    // until the entry is replaced or cleared.
    if (item.isNil()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, texts.readException, error.text());
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, texts.readFailed, key);
        DebugBreak::debugBreak();
        return std::nullopt;
    }
    std::optional<Dictionary> dictionary = item.asDictionary();
    // The archive was readable but holds another type; the empty optional is returned below.
    if (!dictionary) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, texts.readWrongClass, item.typeName(), std::string("NSDictionary"));
        DebugBreak::debugBreak();
    }
    return dictionary;
}

void FileCache::addURLResponse(const Bytes& body, const Dictionary& headers, const std::string& requestKey) {
    // An empty body is accepted, empty headers are not.
    if (requestKey.empty() || headers.empty()) return DebugBreak::debugBreak();
    addArchived(Value(Dictionary::make({{"response", Value(body)}, {"headers", Value(headers)}})), requestKey, urlTexts());
}

std::optional<Dictionary> FileCache::cacheItemForURLRequest(const std::string& requestKey) {
    return archivedDictionary(requestKey, urlTexts());
}

std::optional<Bytes> FileCache::cacheResponseForURLRequest(const std::string& requestKey) {
    const std::optional<Dictionary> item = cacheItemForURLRequest(requestKey);
    // The result is null when there is no item or it has no "response" data. Otherwise the bytes
    // are copied out, because the item ends with this call.
    const std::shared_ptr<const Bytes> body = item ? item->dataForKey("response") : nullptr;
    if (!body) return std::nullopt;
    return *body;
}

void FileCache::addCacheDictionary(const Dictionary& dictionary, const std::string& key) {
    if (key.empty()) return DebugBreak::debugBreak();
    // Unlike the headers of a response, an empty dictionary is not refused here.
    addArchived(Value(dictionary), key, dictionaryTexts());
}

std::optional<Dictionary> FileCache::cacheDictionaryForKey(const std::string& key) {
    return archivedDictionary(key, dictionaryTexts());
}
