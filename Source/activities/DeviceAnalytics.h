#pragma once
// DeviceAnalytics: how often the user operates each device, per day for its last seven days of
// use, kept in "state"."da" of the document:
//   "da" { device ID: {"lastUsedCount": {"yyyy-MM-dd": count, ... at most 7 days}} }
// A device ID is the device's "uuid", or "<uuid>/<item>" for an item of a hub manifest (its
// "address", else its "name"). Days are local calendar days (TZ), written with en_US_POSIX digits.
//
// Counting (from any thread; command execution is the caller)
//   DeviceAnalytics::shared().usedDeviceUUID("D-1", Value(), actionParams);
// counts a use when the action was "userInitiated", not "noAnalytics", and the device has a hub
// manifest, the method "hk", or is the one special device kind. A use only changes the cache
// under a small lock and (re)arms the pending write: the cache is written through granules
// (TovrinGranule::updateDeviceAnalyticsWithStateDict) 5 s after the last use, on the analytics'
// own serial queue, so a burst of presses is one configuration write and no press waits for one.
// stop() writes what is pending at once (shut-down); an instance that is destroyed does too, so no
// use is lost when the process ends.
//
// Ranking (no caller in the hub; front ends)
//   analyticsForAllDevices()       [{"uuid", "mp"(item)}] highest score first
//   analyticsForRoomUUID("R-1")    the same restricted to the room's device IDs (manifest items by
//                                  the room the user assigned them to)
// A day's score is count / days old (today 1, yesterday 2, ...); a device's score is the sum.
//
// validateAnalytics() removes (in place, no granules) every entry that is not a manifest item
// of a device or the special device kind, and returns how many.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/KnownCodeSets.h"
#include "platform/Date.h"
#include "platform/Value.h"

class DispatchQueue;
class TovrinConfiguration;

class DeviceAnalytics {
public:
    static constexpr double kPersistDelay = 5.0;
    static constexpr std::size_t kDaysKept = 7;

    static DeviceAnalytics& shared();
    // Instances of their own (tests, benchmarks); the hub uses shared().
    DeviceAnalytics();
    ~DeviceAnalytics();
    DeviceAnalytics(const DeviceAnalytics&) = delete;
    DeviceAnalytics& operator=(const DeviceAnalytics&) = delete;

    // --- Identifiers and days ---
    static std::optional<std::string> deviceIDFromDeviceUUID(std::string_view deviceUUID, const Value& manifestParam);
    static std::string deviceUUIDFromDeviceID(std::string_view deviceID);
    static std::optional<std::string> manifestParamFromDeviceID(std::string_view deviceID);
    static std::optional<std::string> dateStringFromDate(const std::optional<Date>& date);
    static std::optional<Date> dateFromDateString(std::string_view text);  // local midnight of the day
    static bool isSpecialCaseAnalyticsDevice(const Value& device);
    // Days between the starts of the two local days, plus 1; at least 1.
    static std::int64_t daysOldFromDate(const Date& from, const Date& to);

    // --- Counting ---
    void usedDeviceUUID(std::string_view deviceUUID, const Value& manifestParam, const Value& actionParams);
    // The same; the manifest parameter is asked for only when the use is counted (most are not).
    void usedDeviceUUID(std::string_view deviceUUID, const std::function<Value()>& manifestParam, const Value& actionParams);
    bool shouldCountDeviceUUID(std::string_view deviceUUID, const Value& actionParams) const;
    void usedDeviceID(std::string_view deviceID);
    void usedDeviceID(std::string_view deviceID, const Date& at);

    // --- Writing ---
    // Writes the cache now (what the pending write would do) and cancels the pending write.
    void persistDeviceAnalyticsTimerDidFire();
    // Final: writes what is pending; later uses are still counted and written after the delay.
    void stop();
    // Whether a write is armed.
    bool persistencePending() const;
    // A copy of the entries changed since the last write (nothing when none).
    std::optional<Dictionary> cachedDeviceAnalyticsDict() const;
    // Tests shorten the delay of the pending write.
    void setPersistDelayForTesting(double seconds);

    // --- Reading and ranking ---
    MutableDictionary deviceAnalyticsDictForAllDevices() const;
    static float computeScoreForLastUsed(std::string_view day, const Value& count, const Date& now);
    static float computeScoreForLastUsed(std::string_view day, const Value& count) { return computeScoreForLastUsed(day, count, Date::now()); }
    static Array computeAnalytics(const Dictionary& entries, const std::optional<Set>& deviceIDs, const Date& now);
    static Array computeAnalytics(const Dictionary& entries, const std::optional<Set>& deviceIDs) {
        return computeAnalytics(entries, deviceIDs, Date::now());
    }
    Array analyticsForAllDevices() const;
    std::optional<Array> analyticsForRoomUUID(std::string_view roomUUID) const;

    // --- Pruning ---
    std::int64_t validateAnalytics();
    std::int64_t validateAnalytics(TovrinConfiguration& configuration);

private:
    // What the delayed write needs outlives the instance only as long as a queued write holds it.
    struct Store;
    static void persistChanges(const std::shared_ptr<Store>& store);  // the store's lock held
    static void persistWhenDue(const std::shared_ptr<Store>& store);
    static void writePending(Store& store);
    // The entry of an ID to change: from the cache, else from a write in progress, else a deep
    // mutable copy of the stored one, else a new one. The caller holds the store's lock.
    static MutableDictionary cachedDeviceAnalyticsDictForDeviceID(Store& store, const std::string& deviceID);
    static void updateLastUsedCount(MutableDictionary& lastUsedCount, const std::string& today);

    std::shared_ptr<Store> store_;
};
