#pragma once
// MemoryCache: key -> value in memory, where an entry counts as absent once it is older than the
// cache's time-out (the listings client keeps its responses for 3600 s in one).
//
//   MemoryCache cache(3600);
//   cache.setObject(response, "grid:10001");
//   Value hit = cache.objectForKey("grid:10001");   // nil once older than 3600 s
//
// A time-out below 10 s becomes 3600 s. Entries are {"cacheObject": value, "cacheTime": date};
// an expired one stays stored (reported absent) until its key is stored again. Storing nil stores
// nothing and removes nothing.
//
// Threads: no lock; an owner that shares one across threads serialises the access.

#include <string>

#include "platform/Value.h"

class MemoryCache {
public:
    explicit MemoryCache(double cacheTimeout);

    double cacheTimeout() const { return cacheTimeout_; }
    const MutableDictionary& cache() const { return cache_; }

    void setObject(const Value& value, const std::string& key);
    Value objectForKey(const std::string& key) const;
    bool isValidCacheItem(const Dictionary& entry) const;
    // "<MemoryCache: 0x..., cacheTimeout: 3600, cachedItems: 2>"
    std::string description() const;

private:
    double cacheTimeout_;
    MutableDictionary cache_ = MutableDictionary::make();
};
