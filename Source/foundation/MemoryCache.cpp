/*
 * Stamps each value with the current time when it is stored and checks its age when it is read. A
 * read unwraps the value only after the age test passes, and it leaves the store unchanged.
 */
#include "foundation/MemoryCache.h"

#include "platform/Format.h"

namespace {
constexpr double kMinimumTimeout = 10;
constexpr double kDefaultTimeout = 3600;
}  // namespace

MemoryCache::MemoryCache(double cacheTimeout) : cacheTimeout_(cacheTimeout < kMinimumTimeout ? kDefaultTimeout : cacheTimeout) {}

void MemoryCache::setObject(const Value& value, const std::string& key) {
    if (value.isNil()) return;
    cache_.setObject(Value(Dictionary::make({{"cacheObject", value}, {"cacheTime", Value(Date::now())}})), key);
}

Value MemoryCache::objectForKey(const std::string& key) const {
    const std::optional<Dictionary> entry = cache_.dictionaryForKey(key);
    if (!entry || !isValidCacheItem(*entry)) return Value();
    return entry->objectForKey("cacheObject");
}

bool MemoryCache::isValidCacheItem(const Dictionary& entry) const {
    const std::optional<Date> stored = entry.dateForKey("cacheTime");
    // A past date gives a negative interval, so the minus turns it into an age: stored 100 s ago
    // gives 100. An entry without a date is invalid.
    return stored && -stored->timeIntervalSinceNow() <= cacheTimeout_;
}

std::string MemoryCache::description() const {
    return stringWithFormat("<%@: %p, cacheTimeout: %.0f, cachedItems: %lu>", "MemoryCache", static_cast<const void*>(this),
                            cacheTimeout_, static_cast<unsigned long>(cache_.count()));
}
