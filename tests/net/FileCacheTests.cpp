// File and memory caches: file names from keys, URL items and dictionaries stored as keyed archives
// that python reads, damaged files refused, the request queues' seam, and memory-cache ageing.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/DataHelpers.h"
#include "foundation/MemoryCache.h"
#include "net/FileCache.h"
#include "net/URLConnectionQueue.h"
#include "platform/Directories.h"
#include "platform/KeyedArchiver.h"
#include "support/LogCapture.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace {

// Runs the file cache on real folders under TOVRIN_HOME, which must be set, and the memory cache
// against the current time. Most file-cache tests start from a folder of their own, deleted first
// so that nothing from an earlier run is found. Blobs, dictionaries and URL items share one
// mapping from key to file, which lets a test store something through one route and read it
// through another. The shared cache is process-wide, so the test that hands it to the request
// queues takes it out again.
std::shared_ptr<FileCache> freshCache(const std::string& name) {
    const fs::path path = fs::path(std::getenv("TOVRIN_HOME")) / name;
    fs::remove_all(path);
    return FileCache::initWithCacheDirectory(path.string());
}

}  // namespace

TEST(FileCache, KeysMapToTheirDigestAndBlobsRoundTrip) {
    auto cache = freshCache("fc-blobs");
    ASSERT_TRUE(cache);
    // The file is named by the MD5 of the key, so a URL with slashes still gives one flat file
    // name. Keys differing only in case get different files.
    EXPECT_EQ(cache->pathAndFileFromKey("Key"), cache->cacheDirectory() + "/" + md5String(bytesFromString("Key")));
    EXPECT_NE(cache->pathAndFileFromKey("Key"), cache->pathAndFileFromKey("key"));
    LogCapture log;
    EXPECT_FALSE(cache->cacheDataForKey("never stored"));
    // A key that was never stored is an ordinary miss and must not fill the log.
    EXPECT_EQ(log.text(), "");
    cache->addCacheData(bytesFromString("art"), "http://10.0.0.7/art.jpg");
    EXPECT_EQ(cache->cacheDataForKey("http://10.0.0.7/art.jpg"), bytesFromString("art"));
    cache->addCacheData(bytesFromString("newer"), "http://10.0.0.7/art.jpg");
    EXPECT_EQ(cache->cacheDataForKey("http://10.0.0.7/art.jpg"), bytesFromString("newer"));
    cache->clearCacheDataForKey("http://10.0.0.7/art.jpg");
    EXPECT_FALSE(cache->cacheDataForKey("http://10.0.0.7/art.jpg"));
    cache->addCacheData(bytesFromString("a"), "a");
    cache->addCacheData(bytesFromString("b"), "b");
    cache->clearCacheData();
    // Clearing removes the files but keeps the folder; is_empty would throw if the folder were
    // gone.
    EXPECT_TRUE(fs::is_empty(cache->cacheDirectory()));
}

TEST(FileCache, URLItemsAreKeyedArchivesThatPythonReads) {
    auto cache = freshCache("fc-url");
    cache->addURLResponse(bytesFromString("{\"ok\":1}"), Dictionary::make({{"Content-Type", "application/json"}}), "GET http://h/x");
    const std::optional<Dictionary> item = cache->cacheItemForURLRequest("GET http://h/x");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->objectForKey("headers"), Value(Dictionary::make({{"Content-Type", "application/json"}})));
    EXPECT_EQ(cache->cacheResponseForURLRequest("GET http://h/x"), bytesFromString("{\"ok\":1}"));
    const fs::path script = fs::path(std::getenv("TOVRIN_HOME")) / "read_url_item.py";
    // The script walks the archive by hand: $top's root is an index into $objects, and the
    // dictionary found there holds NS.keys and NS.objects as parallel lists of further indexes. It
    // exits with 0 only if the response is stored as the exact raw bytes.
    writeText(script, "import plistlib, sys\n"
                      "p = plistlib.load(open(sys.argv[1], 'rb'))\n"
                      "o = p['$objects']\n"
                      "r = o[p['$top']['root'].data]\n"
                      "d = {o[k.data]: o[v.data] for k, v in zip(r['NS.keys'], r['NS.objects'])}\n"
                      "sys.exit(0 if d['response'] == b'{\"ok\":1}' else 1)\n");
    EXPECT_EQ(runCommand("python3 '" + script.string() + "' '" + cache->pathAndFileFromKey("GET http://h/x") + "'"), 0);

    cache->addURLResponse(bytesFromString("x"), Dictionary::make(), "GET http://h/empty-headers");
    // A response stored with empty headers does not come back as an item.
    EXPECT_FALSE(cache->cacheItemForURLRequest("GET http://h/empty-headers"));
}

TEST(FileCache, DamagedOrForeignFilesGiveNothingWithTheirLogLines) {
    auto cache = freshCache("fc-damaged");
    // Written straight to the key's file, past the cache, so the read meets bytes that cannot be
    // unarchived.
    writeText(cache->pathAndFileFromKey("k"), "not an archive");
    LogCapture log;
    EXPECT_FALSE(cache->cacheDictionaryForKey("k"));
    EXPECT_TRUE(log.logged("dictionaryCache: cacheDictionaryForKey: failed to unarchive dictionary object k"));
    // This archive is intact but its root is an array, so unarchiving works and the class check is
    // what refuses it.
    cache->addCacheData(*KeyedArchiver::archivedDataWithRootObject(Value(Array::make({1}))), "array");
    EXPECT_FALSE(cache->cacheItemForURLRequest("array"));
    EXPECT_TRUE(log.logged("urlCache: cacheItemForRequest: unexpected cache object class NSArray, expected NSDictionary"));
    cache->addCacheDictionary(Dictionary::make({{"servers", Value(Array::make({"a"}))}}), "plex");
    EXPECT_EQ(cache->cacheDictionaryForKey("plex"), Dictionary::make({{"servers", Value(Array::make({"a"}))}}));
}

TEST(FileCache, CreationRefusesWhatIsNoDirectoryAndClearsTheOldLogoFolder) {
    const fs::path file = fs::path(std::getenv("TOVRIN_HOME")) / "fc-file";
    writeText(file, "x");
    // Creation gives a null pointer both for a path taken by an ordinary file and for an empty
    // path.
    EXPECT_FALSE(FileCache::initWithCacheDirectory(file.string()));
    EXPECT_FALSE(FileCache::initWithCacheDirectory(""));
    const fs::path logos = fs::path(Directories::cachesDirectory()) / "chlogos";
    fs::create_directories(logos);
    // Creating a cache for a different folder is enough to remove chlogos from the caches
    // directory.
    ASSERT_TRUE(freshCache("fc-logos"));
    EXPECT_FALSE(fs::exists(logos));
}

TEST(FileCache, TheSharedCacheAnswersTheRequestQueues) {
    FileCache::installURLResponseCache();
    const std::shared_ptr<URLResponseCache> seam = URLConnectionQueueManager::responseCache();
    ASSERT_TRUE(seam);
    // The queues hold the shared cache itself, not a second one on the same folder, so what they
    // store can be read back through FileCache::shared().
    EXPECT_EQ(seam.get(), FileCache::shared().get());
    EXPECT_EQ(FileCache::shared()->cacheDirectory(), Directories::cachesDirectory() + "/CachedFiles");
    seam->addURLResponse(bytesFromString("body"), Dictionary::make({{"ETag", "1"}}), "GET http://h/seam");
    EXPECT_EQ(FileCache::shared()->cacheResponseForURLRequest("GET http://h/seam"), bytesFromString("body"));
    // The queues' cache is global; left in place, it could answer requests made by later tests.
    URLConnectionQueueManager::setResponseCache(nullptr);
}

TEST(MemoryCache, EntriesAgeOutButStay) {
    // A timeout of 5 is too short and is replaced by an hour, while 10 is kept as given.
    EXPECT_EQ(MemoryCache(5).cacheTimeout(), 3600);
    EXPECT_EQ(MemoryCache(10).cacheTimeout(), 10);
    MemoryCache cache(100);
    cache.setObject(Value("grid"), "k");
    EXPECT_EQ(cache.objectForKey("k"), Value("grid"));
    // Storing nil neither removes nor replaces the entry: "grid" is still there, and the
    // description below still counts one item.
    cache.setObject(Value(), "k");
    EXPECT_EQ(cache.objectForKey("k"), Value("grid"));
    const Date now = Date::now();
    // With a timeout of 100, ages of 99 and 101 seconds lie on either side of the limit, leaving a
    // second of slack for the time the test itself takes. An item without a "cacheTime" is not
    // valid.
    EXPECT_TRUE(cache.isValidCacheItem(Dictionary::make({{"cacheTime", Value(now.dateByAddingTimeInterval(-99))}})));
    EXPECT_FALSE(cache.isValidCacheItem(Dictionary::make({{"cacheTime", Value(now.dateByAddingTimeInterval(-101))}})));
    EXPECT_FALSE(cache.isValidCacheItem(Dictionary::make()));
    EXPECT_NE(cache.description().find(", cacheTimeout: 100, cachedItems: 1>"), std::string::npos) << cache.description();
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // address after it open.
    EXPECT_EQ(cache.description().rfind("<MemoryCache: 0x", 0), 0u);
}
