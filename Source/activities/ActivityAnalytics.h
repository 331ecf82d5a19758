#pragma once
// ActivityAnalytics: the local usage records of activities, "state"."aa" of the document:
//   "aa" { activity uuid: { node identifier: {"lastUsed": date, "running": true (while it runs)} } }
// The node identifier is TovrinApplication::identifierForVendor() of the node that used it.
//
// Recording (from any thread; the configuration's activity start is the caller)
//   ActivityAnalytics::shared().startActivity("A-1");   // "lastUsed" = now and "running", unless running
//   ActivityAnalytics::shared().stopActivity("A-1");    // clears "running"; nothing when not running
//   popupActivity / actionActivity / toggleActivity / systemOffActivity: "lastUsed" = now
// A call only notes the event and its time and returns: the record is read, changed and written
// through granules (TovrinGranule::updateActivityAnalyticsForActivityUUID) in order, on the
// analytics' own serial queue, so nothing on a button's way to a device waits for a write, and
// two threads recording at once never lose each other's change. flush() waits until every event
// recorded before it has been written (tests, shut-down).
//
// Reading and pruning (on the caller's thread)
//   analyticsForActivity("A-1")  -> {"uuid", "mru": the latest "lastUsed" over the nodes}
//   validateAnalytics(configuration) prunes "aa" in place (no granules): entries of activities that
//   no longer exist, records of nodes that are not paired, and the retired keys "count",
//   "duration", "restarted", "started" of paired nodes; returns the number of changes.
//
// An empty node identifier drops the event with the log line "startedActivity: missing device uuid".

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Date.h"
#include "platform/Value.h"

class DispatchQueue;
class TovrinConfiguration;

class ActivityAnalytics {
public:
    static ActivityAnalytics& shared();

    // A deep mutable copy of "aa"[uuid] of the shared configuration, or an empty dictionary.
    static MutableDictionary activityAnalyticsDictForActivity(std::string_view activityUUID);
    // This node's record in the activity's dictionary, inserted empty when absent; nothing (logged)
    // for an empty node identifier.
    static std::optional<MutableDictionary> deviceDictFromActivityDict(MutableDictionary& activityDict);
    static std::optional<MutableDictionary> deviceDictFromActivityDict(MutableDictionary& activityDict, std::string_view nodeID);

    // --- Usage events ---
    void startActivity(std::string_view activityUUID);
    void stopActivity(std::string_view activityUUID);
    void popupActivity(std::string_view activityUUID);
    void actionActivity(std::string_view activityUUID);
    void toggleActivity(std::string_view activityUUID);
    void systemOffActivity(std::string_view activityUUID);
    // Removes every record of the activity.
    void resetActivity(std::string_view activityUUID);
    // Waits until the events recorded so far are written.
    void flush();

    // Nothing for an empty identifier.
    std::optional<Dictionary> analyticsForActivity(std::string_view activityUUID) const;

    // The number of changes made to "aa" of the configuration (the shared one without argument).
    std::int64_t validateAnalytics();
    std::int64_t validateAnalytics(TovrinConfiguration& configuration);

    // The identifier the events are recorded under: identifierForVendor(), unless a test set one
    // (nullopt goes back to the default).
    void setNodeIdentifierForTesting(std::optional<std::string> nodeID);

private:
    enum class Event { start, stop, use, reset };
    ActivityAnalytics();
    ~ActivityAnalytics();
    void record(Event event, std::string_view activityUUID);
    void apply(Event event, const std::string& activityUUID, const std::string& nodeID, Date at);
    std::string nodeIdentifier() const;

    std::unique_ptr<DispatchQueue> queue_;  // owns every read-change-write of "aa"
    mutable std::mutex nodeLock_;
    std::optional<std::string> nodeOverride_;
};
