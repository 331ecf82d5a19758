#pragma once
// RelayCommandTiming: when each feedback poll relayed through the hub last ran, per device, so
// that the hub runs a poll no more often than its period.
//
//   RelayCommandTiming::shared().command("STATUS", params, "D-1")           last run, or nothing
//   RelayCommandTiming::shared().addCommand("STATUS", params, "D-1")        now
//   RelayCommandTiming::shared().shouldThrottle("STATUS", params, "D-1", 10.0)   true while within
//       0.98 x the period of the last run; otherwise records the run and answers false
//
// A relay command is its name and identifying params ("param" to "param4"); equal names and equal
// params (or both absent) are the same command. An empty name is never found nor stored.
// At most maximumEntries commands are remembered in all; the one that ran longest ago goes first,
// so a peer that invents command names cannot grow the store.
//
// Threads: any; one lock.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "platform/Date.h"
#include "platform/Value.h"

class RelayCommandTiming {
public:
    static constexpr std::size_t maximumEntries = 1024;
    static constexpr double periodFraction = 0.98;

    static RelayCommandTiming& shared();

    std::optional<Date> command(const std::string& name, const std::optional<Dictionary>& params, const std::string& deviceUUID);
    void addCommand(const std::string& name, const std::optional<Dictionary>& params, const std::string& deviceUUID);
    // Seconds still to wait when throttled.
    bool shouldThrottle(const std::string& name, const std::optional<Dictionary>& params, const std::string& deviceUUID, double period,
                        double* remaining = nullptr);
    std::size_t count() const;
    void removeAll();

private:
    using Key = std::tuple<std::string, std::string, std::string>;  // device, name, params text
    static std::optional<Key> keyFor(const std::string& name, const std::optional<Dictionary>& params, const std::string& deviceUUID);
    void storeLocked(const Key& key, Date date);

    mutable std::mutex mutex_;
    std::map<Key, Date> lastRuns_;
};
