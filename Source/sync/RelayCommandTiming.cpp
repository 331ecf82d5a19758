/*
 * Remembers the last run of each command in a map ordered by device, name and parameter text.
 * Lookups and updates first build that key without the lock, then take the lock for the map alone.
 * Both ways of recording a run end in storeLocked, which keeps the map within its limit.
 */
#include "sync/RelayCommandTiming.h"

#include <algorithm>

#include "platform/JSONSerialization.h"

RelayCommandTiming& RelayCommandTiming::shared() {
    // Never deleted, so it can still be used while other static objects are destroyed at exit.
    static RelayCommandTiming* const timing = new RelayCommandTiming();
    return *timing;
}

std::optional<RelayCommandTiming::Key> RelayCommandTiming::keyFor(const std::string& name, const std::optional<Dictionary>& params,
                                                                  const std::string& deviceUUID) {
    // Absent and empty params both leave the text empty and so share one key.
    if (name.empty()) return std::nullopt;
    std::string paramsText;
    if (params && params->count() > 0) {
        // Dictionaries keep their order; the identifying params are always put in the same order.
        const std::optional<Bytes> json = JSONSerialization::dataWithJSONObject(*params);
        paramsText = json ? stringFromBytes(*json) : Value(*params).description();
    }
    return Key{deviceUUID, name, paramsText};
}

std::optional<Date> RelayCommandTiming::command(const std::string& name, const std::optional<Dictionary>& params,
                                                const std::string& deviceUUID) {
    const std::optional<Key> key = keyFor(name, params, deviceUUID);
    if (!key) return std::nullopt;
    std::lock_guard lock(mutex_);
    const auto found = lastRuns_.find(*key);
    if (found == lastRuns_.end()) return std::nullopt;
    return found->second;
}

void RelayCommandTiming::addCommand(const std::string& name, const std::optional<Dictionary>& params, const std::string& deviceUUID) {
    const std::optional<Key> key = keyFor(name, params, deviceUUID);
    if (!key) return;
    std::lock_guard lock(mutex_);
    storeLocked(*key, Date::now());
}

// The caller must hold mutex_. Updating a known key evicts nothing; a new key at 1024 entries
// first removes the oldest, found by a scan of the whole map.
void RelayCommandTiming::storeLocked(const Key& key, Date date) {
    if (lastRuns_.size() >= maximumEntries && !lastRuns_.contains(key)) {
        const auto oldest = std::min_element(lastRuns_.begin(), lastRuns_.end(),
                                             [](const auto& a, const auto& b) { return a.second.timeIntervalSinceReferenceDate() < b.second.timeIntervalSinceReferenceDate(); });
        lastRuns_.erase(oldest);
    }
    lastRuns_[key] = date;
}

bool RelayCommandTiming::shouldThrottle(const std::string& name, const std::optional<Dictionary>& params, const std::string& deviceUUID,
                                        double period, double* remaining) {
    const std::optional<Key> key = keyFor(name, params, deviceUUID);
    if (!key || period <= 0) return false;
    const Date now = Date::now();
    // One lock covers both the check and the record, so two simultaneous callers can't both be
    // told to run.
    std::lock_guard lock(mutex_);
    const auto found = lastRuns_.find(*key);
    if (found != lastRuns_.end()) {
        // With a period of 10 and a last run at 100, a call at 105 waits 100 + 9.8 - 105 = 4.8
        // seconds; at 110 the result is negative and the run is recorded. A throttled call leaves
        // the stored time as it was.
        const double wait = found->second.timeIntervalSinceReferenceDate() + periodFraction * period - now.timeIntervalSinceReferenceDate();
        if (wait > 0) {
            if (remaining) *remaining = wait;
            return true;
        }
    }
    storeLocked(*key, now);
    return false;
}

std::size_t RelayCommandTiming::count() const {
    std::lock_guard lock(mutex_);
    return lastRuns_.size();
}

void RelayCommandTiming::removeAll() {
    std::lock_guard lock(mutex_);
    lastRuns_.clear();
}
