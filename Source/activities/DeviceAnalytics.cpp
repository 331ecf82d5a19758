/*
 * Counts how often devices are used on each local day and ranks them by use, with recent days
 * weighing more. A use that passes the checks becomes a device ID and raises that day's count in a
 * memory cache, which a delayed write hands to the granule layer. Counts can therefore sit in
 * three places, from oldest to newest: the document, the batch being written and the cache;
 * counting and ranking both let the newest win. The Store holds cache, batch and deadline under
 * one lock, and a second lock, taken first, keeps writes one at a time. Pruning edits the document
 * directly.
 */
#include "activities/DeviceAnalytics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "config/ManifestParser.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/DebugBreak.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kState = "state";
constexpr const char* kDeviceAnalytics = "da";
constexpr const char* kLastUsedCount = "lastUsedCount";

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // January and February count as months of the previous year, so a year starts in March and a
    // leap day falls at its end, where it shifts no other month.
    year -= month <= 2;
    // Integer division truncates toward zero, so negative years are shifted by 399 first to round
    // down: year -1 gives era -1, not 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // For 1970-01-01 the year becomes 1969: era 4, year of era 369, day of year 306, day of era
    // 135080. 584388 + 135080 - 719468 gives 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

std::optional<std::tm> localDay(const Date& date) {
    // A plain cast would truncate toward zero; floor puts -0.5 s into second -1, which is still
    // the day before the epoch.
    const std::time_t seconds = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
    std::tm parts{};
    if (!localtime_r(&seconds, &parts)) return std::nullopt;
    return parts;
}

// Numbers calendar days rather than 24-hour spans, so a day of 23 or 25 hours at a clock change
// still counts as one. A date that cannot be converted gives 0.
std::int64_t localDayNumber(const Date& date) {
    const std::optional<std::tm> parts = localDay(date);
    if (!parts) return 0;
    return daysFromCivil(parts->tm_year + 1900LL, static_cast<unsigned>(parts->tm_mon + 1), static_cast<unsigned>(parts->tm_mday));
}

// std::stoi alone would also take signs and leading spaces, so the date parser tests its fields
// here first.
bool isDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Value storedAnalytics(const Dictionary& document) { return document.objectForKey(kState).objectForKey(kDeviceAnalytics); }

// The manifest items of a device as (ID, item) pairs: its "address", else its "name"; an item
// with neither gives the bare device UUID when `bareWhenUnnamed`, else nothing.
template <class Visit>
void forEachManifestItem(const Value& device, const std::string& deviceUUID, bool bareWhenUnnamed, Visit visit) {
    // The manifest is passed on to the visitor as well, because the room lookup needs it to find
    // an item's assigned room.
    const Value manifest = ManifestParser::manifestFromDevice(device, 0);
    for (const Value& section : manifest.asArray().value_or(Array::make())) {
        for (const Value& item : section.objectForKey("Output").asArray().value_or(Array::make())) {
            std::string param;
            if (const std::string* address = item.objectForKey("address").stringPointer(); address && !address->empty()) {
                param = *address;
            } else if (const std::string* name = item.objectForKey("name").stringPointer(); name && !name->empty()) {
                param = *name;
            } else if (!bareWhenUnnamed) {
                continue;
            }
            // Builds the ID with the same function that counting uses, so the result can be
            // compared with stored keys. The raw parameter goes along separately and is empty for
            // an unnamed item.
            visit(DeviceAnalytics::deviceIDFromDeviceUUID(deviceUUID, param.empty() ? Value() : Value(param)).value_or(""), param,
                  manifest);
        }
    }
}

}  // namespace

// Held by shared_ptr so that a delayed write that has already started can finish on it while the
// DeviceAnalytics instance goes away.
struct DeviceAnalytics::Store {
    std::mutex lock;  // guards what follows
    std::optional<MutableDictionary> cache;
    std::optional<Dictionary> inFlight;  // handed to the granule layer, maybe not yet in the document
    Clock::time_point dueAt{};
    // Set while a delayed check is expected to do the write. Further uses then only move dueAt,
    // and a check that finds it false does nothing.
    bool writeArmed = false;
    double persistDelay = kPersistDelay;
    // Held for a whole write, so inFlight describes one batch at a time and a later batch cannot
    // overtake an earlier one.
    std::mutex writeLock;  // one write at a time; taken before `lock`
};

DeviceAnalytics& DeviceAnalytics::shared() {
    // Never destroyed at exit (the configuration it writes to may be gone by then): the agent
    // calls stop() in its shut-down instead.
    static DeviceAnalytics* const analytics = new DeviceAnalytics();
    return *analytics;
}

DeviceAnalytics::DeviceAnalytics() : store_(std::make_shared<Store>()) {}

// Writes on the calling thread before the Store is released. Checks still queued hold only a weak
// pointer and do nothing once the Store is gone.
DeviceAnalytics::~DeviceAnalytics() { stop(); }

// --- Identifiers and days -----------------------------------------------------------------------

std::optional<std::string> DeviceAnalytics::deviceIDFromDeviceUUID(std::string_view deviceUUID, const Value& manifestParam) {
    if (deviceUUID.empty()) return std::nullopt;
    std::string param;
    if (const std::string* text = manifestParam.stringPointer()) {
        param = *text;
    } else if (manifestParam.isNumber()) {
        param = manifestParam.description();  // an address given as a number
    }
    // An empty parameter means the device itself, so "D-1" stays "D-1" without a trailing slash,
    // while "D-1" with "3" gives "D-1/3".
    if (param.empty()) return std::string(deviceUUID);
    return std::string(deviceUUID) + "/" + param;
}

std::string DeviceAnalytics::deviceUUIDFromDeviceID(std::string_view deviceID) {
    // Splits at the first slash, as manifestParamFromDeviceID does, so a parameter may contain
    // slashes but a UUID may not: "D-1/a/b" is "D-1" and "a/b". Without a slash, find gives npos
    // and the whole ID is returned.
    return std::string(deviceID.substr(0, deviceID.find('/')));
}

std::optional<std::string> DeviceAnalytics::manifestParamFromDeviceID(std::string_view deviceID) {
    const std::size_t slash = deviceID.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::string(deviceID.substr(slash + 1));
}

std::optional<std::string> DeviceAnalytics::dateStringFromDate(const std::optional<Date>& date) {
    if (!date) return std::nullopt;
    const std::optional<std::tm> parts = localDay(*date);
    if (!parts) return std::nullopt;
    char text[32];
    // Zero padding makes text order equal date order, which updateLastUsedCount relies on to find
    // the oldest days.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts->tm_year + 1900, parts->tm_mon + 1, parts->tm_mday);
    return std::string(text);
}

std::optional<Date> DeviceAnalytics::dateFromDateString(std::string_view text) {
    // Exactly "yyyy-MM-dd" with a real calendar day.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const std::string_view year = text.substr(0, 4), month = text.substr(5, 2), day = text.substr(8, 2);
    if (!isDigits(year) || !isDigits(month) || !isDigits(day)) return std::nullopt;
    std::tm parts{};
    parts.tm_year = std::stoi(std::string(year)) - 1900;
    parts.tm_mon = std::stoi(std::string(month)) - 1;
    parts.tm_mday = std::stoi(std::string(day));
    // Lets mktime work out whether daylight saving time applies on that day; a fixed value could
    // shift the result by an hour.
    parts.tm_isdst = -1;
    // Kept aside because mktime rewrites the fields. It turns 2023-02-30 into 2 March, and only
    // the comparison with the wanted month and day reveals that the date did not exist.
    const int wantedMonth = parts.tm_mon, wantedDay = parts.tm_mday;
    if (wantedMonth < 0 || wantedMonth > 11 || wantedDay < 1) return std::nullopt;
    const std::time_t seconds = std::mktime(&parts);
    if (seconds == static_cast<std::time_t>(-1) && parts.tm_mday != wantedDay) return std::nullopt;
    if (parts.tm_mon != wantedMonth || parts.tm_mday != wantedDay) return std::nullopt;  // Feb 30
    return Date::dateWithTimeIntervalSince1970(static_cast<double>(seconds));
}

bool DeviceAnalytics::isSpecialCaseAnalyticsDevice(const Value& device) {
    const std::string* codeSet = device.objectForKey("codesetuuid").stringPointer();
    // The type is compared as an optional, so a device without a usable type fails the test
    // instead of matching by default.
    return device.objectForKey("type").asInteger() == std::optional<std::int64_t>(1) && codeSet && *codeSet == kCodeSetWeMo;
}

std::int64_t DeviceAnalytics::daysOldFromDate(const Date& from, const Date& to) {
    // From 1 March to 3 March gives 3, and the same day gives 1. A day in the future, as after the
    // clock was set back, is raised to 1, so the score never divides by zero.
    const std::int64_t days = localDayNumber(to) - localDayNumber(from) + 1;
    return days > 0 ? days : 1;
}

// --- Counting -----------------------------------------------------------------------------------

void DeviceAnalytics::usedDeviceUUID(std::string_view deviceUUID, const Value& manifestParam, const Value& actionParams) {
    // Capturing by reference is enough because the function is called, if at all, before this call
    // returns.
    usedDeviceUUID(deviceUUID, [&manifestParam] { return manifestParam; }, actionParams);
}

void DeviceAnalytics::usedDeviceUUID(std::string_view deviceUUID, const std::function<Value()>& manifestParam, const Value& actionParams) {
    // Only an empty UUID makes no device identifier.
    if (deviceUUID.empty()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "usedDevice:manifestParam:withActionParams: bad params");
        DebugBreak::debugBreak();
        return;
    }
    // The parameter function runs only after the check has passed, so uses that are not counted
    // skip its cost.
    if (shouldCountDeviceUUID(deviceUUID, actionParams)) usedDeviceID(deviceIDFromDeviceUUID(deviceUUID, manifestParam()).value_or(""));
}

bool DeviceAnalytics::shouldCountDeviceUUID(std::string_view deviceUUID, const Value& actionParams) const {
    // The two flags have opposite defaults: a missing "userInitiated" prevents counting, a missing
    // "noAnalytics" does not. Both are tested before the device is looked up in the configuration.
    if (actionParams.objectForKey("userInitiated").asBool() != std::optional<bool>(true)) return false;
    if (actionParams.objectForKey("noAnalytics").asBool() == std::optional<bool>(true)) return false;
    const Value device = TovrinConfiguration::shared().deviceByUUID(deviceUUID);
    if (device.isNil()) return false;
    const std::string* method = device.objectForKey("method").stringPointer();
    return ManifestParser::deviceSupportsManifest(device) || (method && *method == "hk") || isSpecialCaseAnalyticsDevice(device);
}

void DeviceAnalytics::usedDeviceID(std::string_view deviceID) { usedDeviceID(deviceID, Date::now()); }

// The given time decides which day is credited. An empty ID or a time without a local date is
// logged but not counted.
void DeviceAnalytics::usedDeviceID(std::string_view deviceID, const Date& at) {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "usedDeviceID: %@", std::string(deviceID));
    const std::optional<std::string> today = dateStringFromDate(at);
    if (deviceID.empty() || !today) return;
    // Held until the write is armed, so a writer cannot take the cache between finding the entry
    // and raising its count.
    std::lock_guard lock(store_->lock);
    MutableDictionary entry = cachedDeviceAnalyticsDictForDeviceID(*store_, std::string(deviceID));
    std::optional<MutableDictionary> counts = entry.objectForKey(kLastUsedCount).asMutableDictionary();
    if (!counts) {
        counts = MutableDictionary::make();
        // The new dictionary is stored before it is filled; this relies on the entry sharing it,
        // so that the count added below shows up in the entry.
        entry.setObject(*counts, kLastUsedCount);
    }
    updateLastUsedCount(*counts, *today);
    persistChanges(store_);
}

MutableDictionary DeviceAnalytics::cachedDeviceAnalyticsDictForDeviceID(Store& store, const std::string& deviceID) {
    // writePending resets the cache to nothing, so the first use after a write creates it anew and
    // it holds just the devices used since then.
    if (!store.cache) store.cache = MutableDictionary::make();
    if (std::optional<MutableDictionary> cached = store.cache->objectForKey(deviceID).asMutableDictionary()) return *cached;
    // A write still on its way holds newer counts than the document.
    Value source = store.inFlight ? store.inFlight->objectForKey(deviceID) : Value();
    if (!source.isDictionary()) source = storedAnalytics(TovrinConfiguration::shared().tovrinData()).objectForKey(deviceID);
    // The deep copy lets counts change without touching the document or the batch in flight, which
    // may be in use outside the lock.
    MutableDictionary entry = source.isDictionary() ? *mutableCopyWithDeepCopiedMutableValues(source).asMutableDictionary()
                                                    : MutableDictionary::make();
    // The caller changes the returned entry after it is stored here, so cache and caller must
    // share the same dictionary.
    store.cache->setObject(entry, deviceID);
    return entry;
}

void DeviceAnalytics::updateLastUsedCount(MutableDictionary& lastUsedCount, const std::string& today) {
    const std::uint64_t count = lastUsedCount.objectForKey(today).asUnsigned().value_or(0);
    lastUsedCount.setObject(Value(count + 1), today);
    // Limits the days on which the device was used, not the age of the counts: a device used once
    // a month keeps seven months. Another use on a known day adds no key and stops here.
    if (lastUsedCount.count() <= kDaysKept) return;
    std::vector<std::string> days = lastUsedCount.allKeys();
    std::sort(days.begin(), days.end());
    // With seven days stored and a use on an eighth, 8 - 7 leaves one name in the sorted list, the
    // earliest, and that day is removed. If the credited day is itself the earliest, its new count
    // goes.
    days.resize(days.size() - kDaysKept);  // the oldest
    lastUsedCount.removeObjectsForKeys(days);
}

// --- Writing ------------------------------------------------------------------------------------

void DeviceAnalytics::persistChanges(const std::shared_ptr<Store>& store) {
    // Every use moves the write to 5 s after it; one delayed check follows the deadline along.
    store->dueAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(store->persistDelay));
    // The queued check reads dueAt when it runs, so moving the deadline above is all a further use
    // needs.
    if (store->writeArmed) return;
    store->writeArmed = true;
    // The weak pointer keeps a queued check from holding the Store alive after its owner is gone.
    DispatchQueue::global().asyncAfter(store->persistDelay, [weak = std::weak_ptr<Store>(store)] {
        if (std::shared_ptr<Store> alive = weak.lock()) persistWhenDue(alive);
    });
}

// With a delay of 5 s and uses at 0 s and 3 s, the check at 5 s finds 3 s left, queues itself
// again and writes at 8 s.
void DeviceAnalytics::persistWhenDue(const std::shared_ptr<Store>& store) {
    {
        std::lock_guard lock(store->lock);
        if (!store->writeArmed) return;  // written meanwhile
        const Clock::duration left = store->dueAt - Clock::now();
        if (left > Clock::duration::zero()) {
            DispatchQueue::global().asyncAfter(std::chrono::duration_cast<std::chrono::nanoseconds>(left),
                                               [weak = std::weak_ptr<Store>(store)] {
                                                   if (std::shared_ptr<Store> alive = weak.lock()) persistWhenDue(alive);
                                               });
            return;
        }
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "persistDeviceAnalytics");
    // The store's lock has to be released by now: writePending takes writeLock first and then
    // locks the same non-recursive mutex. A use that slips in between simply joins this batch.
    writePending(*store);
}

void DeviceAnalytics::persistDeviceAnalyticsTimerDidFire() {
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "persistDeviceAnalytics");
    writePending(*store_);
}

void DeviceAnalytics::stop() { writePending(*store_); }

void DeviceAnalytics::writePending(Store& store) {
    // A second caller waits here until the running write is done, so stop() also returns only
    // after a write that was already under way.
    std::lock_guard write(store.writeLock);
    Dictionary batch = Dictionary::make();
    {
        std::lock_guard lock(store.lock);
        // Cleared before the cache is examined, so a check still queued ends early even when there
        // was nothing to write.
        store.writeArmed = false;
        if (!store.cache || store.cache->empty()) {
            store.cache.reset();
            return;
        }
        // The batch holds whole entries with their kept days, not increments. The deep copy makes
        // it independent of the mutable entries in the cache.
        batch = *copyWithDeepCopiedValues(*store.cache).asDictionary();
        // Batch and cache change hands under one lock hold, so a use never finds the counts in
        // neither place. With 4 stored and 5 in flight, the next use starts from 5 and gives 6.
        store.inFlight = batch;
        store.cache.reset();
    }
    // Outside the store's lock: the granule layer takes the configuration lock.
    TovrinGranule::updateDeviceAnalyticsWithStateDict(batch);
    std::lock_guard lock(store.lock);
    // The batch is dropped only after the granule call has returned; from then on lookups go to
    // the document.
    store.inFlight.reset();
}

bool DeviceAnalytics::persistencePending() const {
    std::lock_guard lock(store_->lock);
    return store_->writeArmed;
}

std::optional<Dictionary> DeviceAnalytics::cachedDeviceAnalyticsDict() const {
    std::lock_guard lock(store_->lock);
    if (!store_->cache) return std::nullopt;
    // A copy, because uses on other threads go on changing the cache once the lock is released.
    // The batch in flight is not part of it.
    return *copyWithDeepCopiedValues(*store_->cache).asDictionary();
}

void DeviceAnalytics::setPersistDelayForTesting(double seconds) {
    std::lock_guard lock(store_->lock);
    // Takes effect with the next use; a deadline already set stays as it is.
    store_->persistDelay = seconds;
}

// --- Reading and ranking ------------------------------------------------------------------------

MutableDictionary DeviceAnalytics::deviceAnalyticsDictForAllDevices() const {
    const Value stored = storedAnalytics(TovrinConfiguration::shared().tovrinData());
    MutableDictionary all = stored.isDictionary() ? *mutableCopyWithDeepCopiedMutableValues(stored).asMutableDictionary()
                                                  : MutableDictionary::make();
    std::lock_guard lock(store_->lock);
    const auto overlay = [&all](const Dictionary& layer) {
        // Replaces the whole entry instead of adding to it, because a newer layer was started from
        // the older one and includes its counts. With 4 stored, 5 in flight and 6 cached the
        // result is 6, not 15.
        for (const DictionaryEntry& entry : layer) all.setObject(mutableCopyWithDeepCopiedMutableValues(entry.value), entry.key);
    };
    // The order matters: the cache goes last because it is newer than the batch.
    if (store_->inFlight) overlay(*store_->inFlight);
    if (store_->cache) overlay(*store_->cache);
    return all;
}

float DeviceAnalytics::computeScoreForLastUsed(std::string_view day, const Value& count, const Date& now) {
    const std::optional<Date> date = dateFromDateString(day);
    if (!date) return 0;
    // A count that is not a number adds nothing, just as a malformed day gives 0 above, so bad
    // data lowers a score but does not stop the ranking.
    const float uses = static_cast<float>(count.asDouble().value_or(0));
    return uses * (1.0f / static_cast<float>(daysOldFromDate(*date, now)));
}

Array DeviceAnalytics::computeAnalytics(const Dictionary& entries, const std::optional<Set>& deviceIDs, const Date& now) {
    // An empty set means no filter, the same as no set, so a caller with nothing to match must not
    // call this.
    const bool filtered = deviceIDs && deviceIDs->count() > 0;
    std::vector<std::pair<std::string, float>> scores;
    for (const DictionaryEntry& entry : entries) {
        if (filtered && !deviceIDs->containsObject(Value(entry.key))) continue;
        float score = 0;
        for (const DictionaryEntry& day : entry.value.objectForKey(kLastUsedCount).asDictionary().value_or(Dictionary::make())) {
            // 2 uses today, 4 yesterday and 3 the day before give 2/1 + 4/2 + 3/3 = 5. An entry
            // without days scores 0 but is still listed.
            score += computeScoreForLastUsed(day.key, day.value, now);
        }
        scores.emplace_back(entry.key, score);
    }
    // A stable sort leaves devices with equal scores in the order in which the entries were
    // iterated.
    std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    MutableArray ranking = MutableArray::make();
    for (const auto& [deviceID, score] : scores) {
        MutableDictionary item = MutableDictionary::make({{"uuid", deviceUUIDFromDeviceID(deviceID)}});
        if (const std::optional<std::string> param = manifestParamFromDeviceID(deviceID)) item.setObject(*param, "mp");
        ranking.addObject(item.copy());
    }
    return ranking.copy();
}

Array DeviceAnalytics::analyticsForAllDevices() const { return computeAnalytics(deviceAnalyticsDictForAllDevices(), std::nullopt); }

std::optional<Array> DeviceAnalytics::analyticsForRoomUUID(std::string_view roomUUID) const {
    if (roomUUID.empty()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "analyticsForRoomUUID: bad params");
        return std::nullopt;
    }
    MutableSet matched = MutableSet::make();
    MutableArray matchedList = MutableArray::make();  // in room order, for the log line
    const auto match = [&](const std::string& deviceID) {
        // Several unnamed items of one device share its bare UUID, so the same ID can arrive more
        // than once and is listed only the first time.
        if (deviceID.empty() || matched.containsObject(Value(deviceID))) return;
        matched.addObject(Value(deviceID));
        matchedList.addObject(Value(deviceID));
    };
    // Every room is searched, not just the wanted one, because an item of a hub in another room
    // may be assigned to this room.
    for (const Value& room : TovrinConfiguration::shared().roomsArray()) {
        const std::string* thisRoom = room.objectForKey("uuid").stringPointer();
        const bool inRoom = thisRoom && *thisRoom == roomUUID;
        for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make())) {
            const std::string* deviceUUID = device.objectForKey("uuid").stringPointer();
            if (!deviceUUID || deviceUUID->empty()) continue;
            if (!ManifestParser::deviceSupportsManifest(device)) {
                if (inRoom) match(*deviceUUID);
                continue;
            }
            forEachManifestItem(device, *deviceUUID, true, [&](const std::string& deviceID, const std::string& param, const Value& manifest) {
                const std::string* assigned = ManifestParser::overrideRoomForAddress(param, manifest, device).stringPointer();
                // An assigned room decides alone: an item of a hub in R-1 that is assigned to R-2
                // counts for R-2 and not for R-1. Without one, the hub's own room applies.
                if (assigned ? *assigned == roomUUID : inRoom) match(deviceID);
            });
        }
    }
    if (TovrinConfiguration::collectingDiagnostics()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "analyticsForRoomUUID: room %@ matched device IDs %@", std::string(roomUUID),
                         Value(matchedList.copy()));
    }
    // Passing on an empty set would rank all devices. A room whose devices were never used gets an
    // empty array instead of nullopt.
    if (matched.count() == 0) return std::nullopt;
    return computeAnalytics(deviceAnalyticsDictForAllDevices(), Set(matched));
}

// --- Pruning ------------------------------------------------------------------------------------

std::int64_t DeviceAnalytics::validateAnalytics() { return validateAnalytics(TovrinConfiguration::shared()); }

std::int64_t DeviceAnalytics::validateAnalytics(TovrinConfiguration& configuration) {
    std::int64_t removed = 0;
    {
        // Opened before the stored entries are read and closed after the change, so reading,
        // comparing and replacing happen within one edit.
        TovrinConfiguration::Edit edit(configuration, "validateAnalytics");
        const std::optional<Dictionary> stored = storedAnalytics(configuration.tovrinData()).asDictionary();
        if (stored && !stored->empty()) {
            // Collects the IDs that may stay. A configuration without rooms leaves the set empty,
            // and then every stored entry is removed.
            MutableSet valid = MutableSet::make();
            for (const Value& room : configuration.roomsArray()) {
                for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make())) {
                    const std::string* deviceUUID = device.objectForKey("uuid").stringPointer();
                    if (!deviceUUID || deviceUUID->empty()) continue;
                    if (ManifestParser::deviceSupportsManifest(device)) {
                        // Unlike the room ranking, unnamed items give no ID here, so an entry
                        // under the bare UUID of a manifest device is removed.
                        forEachManifestItem(device, *deviceUUID, false,
                                            [&](const std::string& deviceID, const std::string&, const Value&) { valid.addObject(Value(deviceID)); });
                    } else if (isSpecialCaseAnalyticsDevice(device)) {
                        valid.addObject(Value(*deviceUUID));
                    }
                }
            }
            MutableDictionary kept = MutableDictionary::make();
            for (const DictionaryEntry& entry : *stored) {
                if (valid.containsObject(Value(entry.key))) kept.setObject(entry.value, entry.key);
                else ++removed;
            }
            // When every entry is still valid the root is not requested and the document is left
            // as it was.
            if (removed > 0) {
                MutableDictionary root = edit.root();
                if (std::optional<MutableDictionary> state = editableDictionaryForKey(root, kState)) state->setObject(kept, kDeviceAnalytics);
            }
        }
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Upgraded %ld %@ in Tovrin Device Analytics configuration.", removed,
                     std::string(removed == 1 ? "item" : "items"));
    return removed;
}
