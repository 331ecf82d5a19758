#pragma once
// ActivityControllerManager: the process-wide owner of every activity controller, and the delegate
// of every command controller that has none of its own (CommandController::setSharedDelegate).
//
// Three kinds of controllers
//   per handset connection   addActivityControllerForActivity("A-1", "conn-1") binds a connection to
//                            an activity; connections viewing one activity share one controller,
//                            counted once per connection; removeActivityControllerForConnection
//                            unbinds, and the last unbinding detaches the controller.
//   headless                 headlessActivityControllerWithRoom(room, activity, device) makes,
//                            registers and starts one (polling at once); the caller hands it back
//                            with removeHeadlessActivityController.
//   keyed managed            under a string key with a clean-up time-out that every use re-arms
//                            (command sessions and triggers 5 s, type 1; hub relay 300 s, type 2);
//                            see ActivityControllerManagerKeyed.cpp. A controller with commands
//                            still pending outlives its time-out.
//
// Received device data goes to the parsers of the controllers that want the device, in the order
// of activityControllers(), until one answers NO; when none took it a throw-away parser gets it;
// then the trigger controller's parser when the trigger controller wants the device. Keyed
// controllers made for the same room, activity and device share one parse of each reply
// (SharedReplyParse.h), taken where the first of them stands in that order.
//
// Each line's controllers are the members of its record (LineRecord.h), changed one by one as
// controllers come and go and as their device lists change; the record also groups the members
// that see the line alike, for the replies' walks and the reports of written commands. A session
// made or ended, a press or a reply costs the same however many sessions are live.
//
// Threads: the tables are guarded by one recursive lock; routing works on what it took under it
// and on the records, which have locks of their own. Every caller in the hub is on the main loop;
// command controllers on other loops may route through it (their parsers hand feedback to the
// controllers' loop). The command log has its own lock; the feedback cache belongs to the main loop.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "activities/LineRecord.h"
#include "devices/CommandControllerDelegate.h"
#include "feedback/CommandParser.h"
#include "platform/Date.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

class ActivityController;
class RunLoop;
class SharedReplyParse;
class Timer;

class ActivityControllerManager : public CommandControllerDelegate {
public:
    // Made on first use, when it also becomes the command controllers' default delegate.
    static ActivityControllerManager& shared();
    // Makes it at start-up, so that no command controller reports before it exists.
    static void installIntoLowerLayers();

    // --- Creation and tables ---
    static std::shared_ptr<ActivityController> headlessActivityControllerWithRoom(const Value& room, const Value& activity,
                                                                                  const Value& device);
    static std::shared_ptr<ActivityController> headlessManagedActivityControllerWithRoom(const Value& room, const Value& activity,
                                                                                         const Value& device);
    void addHeadlessActivityController(const std::shared_ptr<ActivityController>& controller);
    void removeHeadlessActivityController(const std::shared_ptr<ActivityController>& controller);
    // Runs `use` with a headless controller for (room, activity, device), made on first use and
    // kept `lifetime` seconds after its last: runs in a row (a voice request, then another) share
    // one instead of each polling the devices for a lifetime of its own. A new controller starts
    // its feedback loop after `use`, so that the devices hear the command before the status
    // queries. Main thread only.
    void useKeptHeadlessActivityController(const Value& room, const Value& activity, const Value& device, double lifetime,
                                           const std::function<void(ActivityController&)>& use);
    void addActivityControllerForActivity(std::string_view activityUUID, std::string_view connection);
    void removeActivityControllerForConnection(std::string_view connection);
    void updateConnectionActivityControllers();
    // Shut-down: detaches every controller and empties every table (the command log and the
    // feedback cache stay).
    void detachAll();
    // Snapshot: single slots, per-connection controllers, headless ones, keyed ones.
    std::vector<std::shared_ptr<ActivityController>> activityControllers();
    // How many connections share the controller of this activity (0 when none).
    std::size_t connectionCountForActivity(std::string_view activityUUID);
    // Those of activityControllers() that show a device of this line
    // (ActivityController::isRelatedCommandController), in that order: the members of the line's
    // record, whatever the number of live sessions.
    std::vector<std::shared_ptr<ActivityController>> relatedControllers(const CommandController& line);
    // Whether a controller other than `controller`, still attached, shows a device of this line.
    bool lineShownByOthers(const CommandController& line, const ActivityController& controller);
    // A controller of the tables has new feedback roles (ActivityController::feedbackRolesVersion).
    void activityControllerRolesDidChange(ActivityController& controller);
    // A controller of the tables has a new device list (ActivityController::publishDevices).
    void activityControllerDevicesDidChange(ActivityController& controller);

    std::shared_ptr<ActivityController> pureActivityController() const;
    void setPureActivityController(std::shared_ptr<ActivityController> controller);

    // --- Remote events (from another hub) ---
    void updateStatusEvent(const Value& params);
    void incomingFeedbackEvent(const Value& params);
    void incomingHubRelayFeedbackEvent(const Value& params);

    // --- Command log, feedback cache, URL queue ---
    bool commandLogAddCommand(const std::string& command, const Value& device, const Dictionary& params, bool sent);
    // The same for a name the caller holds as a value (nil or not text: no name): the log's
    // record shares its text.
    bool commandLogAddNamedCommand(const Value& command, const Value& device, const Dictionary& params, bool sent);
    Array commandLog() const;
    std::optional<Date> commandLogUpdated() const;
    std::optional<MutableArray> exportCachedFeedbacks() const { return cachedFeedbacks_; }
    std::optional<MutableArray> cachedFeedbacks() const { return cachedFeedbacks_; }
    void setCachedFeedbacks(std::optional<MutableArray> cache) { cachedFeedbacks_ = std::move(cache); }
    void replaceCachedFeedbacks(const Array& cache);
    void replayCachedFeedbacks(bool flag);
    void cacheIncomingFeedback(const Value& record);
    void reset();
    const std::string& activityURLQueueUUID() const { return activityURLQueueUUID_; }

    // --- Deferred detach ---
    void deferredDetachForActivityController(const std::shared_ptr<ActivityController>& controller);

    // --- Notifications ---
    void registerForNotifications();
    void unregisterForNotifications();
    void tovrinConfigDidChangeNotification(const Notification& notification);

    // --- Keyed managed controllers (ActivityControllerManagerKeyed.cpp) ---
    std::shared_ptr<ActivityController> addHeadlessManagedActivityControllerWithRoom(const Value& room, const Value& activity,
                                                                                     const Value& device, const std::string& key,
                                                                                     double timeout = 5.0, std::int64_t type = 1);
    // Nothing for an array of other than one command, or one naming an activity or device the home
    // lacks; `problem` (when given) then says which ("missing device D-1").
    std::shared_ptr<ActivityController> addHeadlessManagedActivityControllerWithCommandArray(const Value& commands, const std::string& key,
                                                                                             std::string* problem = nullptr);
    std::shared_ptr<ActivityController> addHeadlessManagedActivityControllerForHubRelayWithDevice(const Value& device);
    std::shared_ptr<ActivityController> headlessManagedActivityControllerForKey(const std::string& key);
    bool isHeadlessManagedActivityController(const ActivityController* controller, std::int64_t type);
    void updateHeadlessManagedActivityController(const ActivityController* controller, double delay);
    void updateHeadlessManagedActivityController(const ActivityController* controller, std::function<void()> completionBlock);
    void updateHeadlessManagedActivityControllerAddCommandID(const ActivityController* controller, std::uint64_t commandID, const Value& device);
    // The same for a caller that has read the device's uuid already. A walk whose caller noted the
    // use in this same step (a command session's lookup) passes `rearm` false: the clean-up is not
    // moved again by the microseconds in between.
    void updateHeadlessManagedActivityControllerAddCommandID(const ActivityController* controller, std::uint64_t commandID,
                                                            std::string_view deviceUUID, bool rearm = true);
    void updateHeadlessManagedActivityControllerRemoveCommandID(const ActivityController* controller, std::uint64_t commandID,
                                                               const Value& device);
    void updateHeadlessManagedActivityControllers();
    void destroyHeadlessManagedActivityControllerForKey(const std::string& key);
    // The entry's state for tests and diagnostics: nothing when the key holds none.
    struct ManagedEntryInfo {
        std::int64_t type = 0;
        std::optional<double> timeout;
        bool detached = false;
        bool timerArmed = false;
        std::size_t pendingDevices = 0;
    };
    std::optional<ManagedEntryInfo> managedEntryInfo(const std::string& key);
    // Clean-up timers run at this fraction of their time-out; tests shorten them. 1 in the hub.
    void setCleanupTimeScale(double scale) { cleanupTimeScale_ = scale; }

    // --- CommandControllerDelegate ---
    bool commandControllerWillSendCommand(CommandController& controller, const MutableDictionary& command) override;
    void commandControllerDidHandleCommand(CommandController& controller, const MutableDictionary& command, bool sent) override;
    bool commandControllerReceived(CommandController& controller, const Value& received, const Value& commandName, const Value& params,
                                   const Value& device) override;
    void commandControllerConnectionTimedOutToAddress(CommandController& controller, const std::string& address) override;
    void commandControllerLastCommandFailedWithError(CommandController& controller, const Value& lastCommand, std::uint64_t errorCode) override;
    std::optional<bool> commandControllerShouldLogAbandonedCommand(CommandController& controller, const MutableDictionary& command) override;
    void commandControllerReceivedCookie(CommandController& controller, const std::string& cookie, const Value& device) override;
    void commandControllerReceivedRedirect(CommandController& controller, const std::string& url, const Value& name, const Value& params,
                                           const Value& device) override;
    bool commandControllerRequestUserInputWithReason(CommandController& controller, const std::string& reason, const Value& device) override;

    ActivityControllerManager(const ActivityControllerManager&) = delete;
    ActivityControllerManager& operator=(const ActivityControllerManager&) = delete;

private:
    ActivityControllerManager();
    ~ActivityControllerManager() override = default;

    struct ManagedEntry {
        std::string key;  // its key in the table
        std::shared_ptr<ActivityController> controller;
        std::int64_t type = 1;
        std::optional<double> timeout;
        std::shared_ptr<Timer> cleanupTimer;
        // Each use moves the clean-up later; the timer stays and, should it come before the
        // deadline, goes on for the rest. Only an earlier deadline or another loop replaces it.
        RunLoop* cleanupLoop = nullptr;
        std::chrono::steady_clock::time_point cleanupDue, cleanupDeadline;
        std::optional<std::map<std::string, std::vector<std::uint64_t>, std::less<>>> pendingCommandIDs;
        // The list the last awaited command went to: press after press on one device finds it
        // without a search. Lists stay in the table until the table goes.
        std::pair<const std::string, std::vector<std::uint64_t>>* lastPendingList = nullptr;
        bool detached = false;
        std::function<void()> completionBlock;
        // Entries made for the same room, activity and device share this number: their
        // controllers share one parse of each line's replies (SharedReplyParse). Which of them
        // decide and which follow is the line's record's to say (LineRecord's groups).
        std::uint64_t feedbackView = 0;
    };

    // Controllers no longer bound go to `finished`, to be detached once the lock is released.
    void unbindConnectionLocked(const std::string& connection, std::vector<std::shared_ptr<ActivityController>>& finished);
    // Declared before the lock guard, so that it runs after the guard released the lock: detaching
    // takes each controller's own lock, which its callbacks hold while they ask for ours.
    struct DetachAfterUnlock {
        std::vector<std::shared_ptr<ActivityController>>& controllers;
        ~DetachAfterUnlock();
    };
    // --- The records of the lines (LineRecord.h) ---
    // Where a controller stands in activityControllers().
    using Rank = LineRecord::Rank;
    static constexpr int kSlotTable = 0, kConnectionTable = 1, kHeadlessTable = 2, kKeyedTable = 3;
    static constexpr std::uint64_t kPureSlot = 2;
    struct IndexedController {
        std::vector<std::string> lineKeys;
        std::vector<std::pair<Rank, std::uint64_t>> places;  // with the view of each
    };
    void indexLocked(const std::shared_ptr<ActivityController>& controller, Rank rank, std::uint64_t view = 0);
    // Takes the controller out of one table's place (for the keyed table, the key's).
    void unindexLocked(const ActivityController* controller, int table, std::string_view key = {});
    void clearIndexLocked();
    Rank nextRankLocked(int table) { return Rank{table, ++lastTableOrder_, {}}; }
    void addToLineLocked(const std::string& line, const std::shared_ptr<ActivityController>& controller, const Rank& rank, std::uint64_t view);
    void removeFromLineLocked(const std::string& line, const Rank& rank);
    std::shared_ptr<LineRecord> lineRecord(const std::string& line);
    std::uint64_t feedbackViewLocked(const Value& room, const Value& activity, const Value& device);
    // The line's shared parses of these views, in their order (made when missing); the line's
    // others, and those of lines gone, are dropped.
    std::vector<std::shared_ptr<SharedReplyParse>> sharedParsesFor(CommandController& line, const std::vector<std::uint64_t>& views);
    // Who takes a reply received on a line, in routing order: a controller's own parser, or the
    // shared parse of a view. Immutable once made; kept while the records' takers stay
    // (LineRecord::takersVersion), so a reply neither lists nor compares the line's controllers.
    struct ReplyRoute {
        std::weak_ptr<CommandController> line;
        std::string deviceLine;  // the line of the replies' device record ("" without one)
        // The device line's record, and the receiving line's when that is another.
        std::shared_ptr<LineRecord> record, other;
        std::uint64_t recordTakers = 0, otherTakers = 0;
        struct Taker {
            std::weak_ptr<ActivityController> own;
            std::weak_ptr<SharedReplyParse> shared;
            bool sharedParse = false;
        };
        std::vector<Taker> takers;
    };
    std::shared_ptr<const ReplyRoute> replyRouteFor(CommandController& line, const CommandController* deviceLine);
    bool routeHoldsLocked(const ReplyRoute& route, const CommandController& line, const std::string& deviceLine) const;
    // Every controller that shows the device hears the report of a written command, in order, its
    // line's record telling who sees the line alike: of each group the first hears it in full,
    // and the others, whose status and events would only repeat it, follow it (followHandledCommand).
    void reportHandledCommand(CommandController& controller, CommandParser::HandledCommand handled, bool sent);
    // The sessions of the controllers shown on `line` that await `commandID` drop it, in one pass
    // under the lock (a report ends with it).
    void commandIDHeard(std::uint64_t commandID, const std::string& line, std::string_view deviceUUID);
    void removeCommandIDLocked(ManagedEntry& entry, std::uint64_t commandID, std::string_view deviceUUID);
    // `nameValue`, when given, is `command` as a value.
    bool logCommand(const std::string& command, const Value* nameValue, const Value& device, const Dictionary& params, bool sent);
    ManagedEntry* entryForController(const ActivityController* controller);
    void rearm(ManagedEntry& entry, double interval);
    void armCleanupTimer(ManagedEntry& entry, RunLoop& loop, std::chrono::steady_clock::time_point deadline);
    void cleanupTimerFired(Timer* timer, const std::string& key);
    // `key`, when given, is the key of the timer's entry.
    void cleanupHeadlessManagedActivityController(Timer* timer, const std::string* key = nullptr);
    std::pair<const std::string*, ManagedEntry*> entryForTimerLocked(const Timer* timer, const std::string* key);
    bool isPersistentHeadlessManagedActivityController(const ManagedEntry& entry) const;
    bool isFinishedPersistentHeadlessManagedActivityController(const ManagedEntry& entry) const;
    void deferredDetachTimerFired();

    // The kept headless controllers of useKeptHeadlessActivityController: main thread only.
    struct KeptHeadlessController {
        Value room, activity, device;
        std::shared_ptr<ActivityController> controller;
        std::uint64_t lastUse = 0;
    };
    std::vector<KeptHeadlessController> keptHeadlessControllers_;
    std::uint64_t keptHeadlessUses_ = 0;

    mutable std::recursive_mutex lock_;
    std::shared_ptr<ActivityController> apActivityController_, avcActivityController_, pureActivityController_;
    std::vector<std::pair<std::shared_ptr<ActivityController>, std::size_t>> connectionActivityControllers_;
    std::vector<std::shared_ptr<ActivityController>> headlessActivityControllers_;
    std::map<std::string, std::string> activitiesByConnection_;
    std::map<std::string, ManagedEntry> headlessManagedActivityControllers_;
    // Each managed controller's entry (a map's entries stay where they are until erased, and both
    // are erased together): every sent command asks after its controller's entry.
    std::unordered_map<const ActivityController*, ManagedEntry*> managedEntryByController_;
    // One item per ID in an entry's pending lists: a report finds the few sessions awaiting its
    // command here, instead of asking every session that shows the device.
    std::vector<std::pair<std::uint64_t, ManagedEntry*>> awaitedCommandIDs_;
    double cleanupTimeScale_ = 1.0;
    // Each line's record, and each indexed controller's lines and places (by the controllers the
    // tables hold). Kept by the tables' changes and the controllers' reports.
    std::unordered_map<std::string, std::shared_ptr<LineRecord>> lines_;
    std::unordered_map<const ActivityController*, IndexedController> indexedControllers_;
    // Each receiving line's reply route, as last made.
    std::unordered_map<std::string, std::shared_ptr<const ReplyRoute>> replyRoutes_;
    std::uint64_t lastTableOrder_ = 0;
    // Room, activity and device uuids of keyed entries to their feedback view.
    std::map<std::string, std::uint64_t, std::less<>> feedbackViews_;

    // Lines on other loops route too: the table has a lock of its own, never held while parsing,
    // nor around lock_.
    std::mutex sharedParsesLock_;
    std::vector<std::shared_ptr<SharedReplyParse>> sharedParses_;

    mutable std::mutex commandLogLock_;
    // Newest first; a new record neither moves the others nor makes room for itself.
    std::deque<Value> internalCommandLog_;
    std::optional<Date> commandLogUpdated_;

    std::optional<MutableArray> cachedFeedbacks_;
    std::string activityURLQueueUUID_;

    struct DeferredDetach {
        std::shared_ptr<ActivityController> controller;
        Date expiration;
    };
    std::vector<DeferredDetach> deferredDetachActivityControllers_;
    std::shared_ptr<Timer> deferredDetachActivityControllersTimer_;

    ObserverToken configObserver_;
};
