// Keyed managed activity controllers: command sessions, trigger runs and hub-relay commands keep a
// controller under a string key with a clean-up time-out that every use re-arms. A controller with
// commands still pending outlives its time-out; clean-up only marks an entry, and the removal is
// queued on the main queue, so no timer or socket callback ever finds its controller destroyed
// under it (callbacks hold the controller weakly, the routing snapshot holds it strongly).
#include <algorithm>
#include <map>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "activities/ActivityController.h"
#include "activities/ActivityControllerManager.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"
#include "platform/Format.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace {

// Feeds the conflict warning below: a record without a string "uuid" prints as "N/A" rather than
// as an empty field.
std::string orNA(const Value& record) {
    const std::optional<std::string> uuid = record.objectForKey("uuid").asString();
    return uuid ? *uuid : "N/A";
}

// Both present, or either: the "uuid" values must be equal strings.
bool conflicts(const Value& existing, const Value& requested) {
    // Two nil records agree, so a session made without a room can be asked for again without a
    // room.
    if (existing.isNil() && requested.isNil()) return false;
    const std::optional<std::string> left = existing.objectForKey("uuid").asString();
    const std::optional<std::string> right = requested.objectForKey("uuid").asString();
    // A missing "uuid" on either side counts as a conflict, even when both sides lack it.
    return !(left && right && *left == *right);
}

// Commands still awaited, per device uuid. A device's list stays once emptied, so that the next
// press on it reuses the list instead of making and dropping one each time.
using PendingCommandIDs = std::optional<std::map<std::string, std::vector<std::uint64_t>, std::less<>>>;

// Lists are kept once emptied, so the map's own size would overstate the work left: {"a": [7],
// "b": []} gives 1, not 2.
std::size_t devicesWithPendingCommands(const PendingCommandIDs& pending) {
    if (!pending) return 0;
    return static_cast<std::size_t>(std::count_if(pending->begin(), pending->end(), [](const auto& list) { return !list.second.empty(); }));
}

}  // namespace

// Finds or makes the controller for a key. The key decides: when it is already in the table, the
// records passed in are compared with the controller's own and then dropped, and no second
// controller is made.
std::shared_ptr<ActivityController> ActivityControllerManager::addHeadlessManagedActivityControllerWithRoom(
    const Value& room, const Value& activity, const Value& device, const std::string& key, double timeout, std::int64_t type) {
    if (key.empty()) return nullptr;
    std::lock_guard lock(lock_);
    if (const auto found = headlessManagedActivityControllers_.find(key); found != headlessManagedActivityControllers_.end()) {
        const auto& controller = found->second.controller;
        // A mismatch is logged and reported through debugBreak, but the caller still gets the
        // controller that holds the key.
        if (conflicts(controller->room(), room) || conflicts(controller->activity(), activity) || conflicts(controller->device(), device)) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity,
                             "addHeadlessManagedActivityControllerWithRoom: warning: conflicted controller found %@ %@ %@ %@ %@ %@ %@", key,
                             orNA(controller->room()), orNA(room), orNA(controller->activity()), orNA(activity), orNA(controller->device()),
                             orNA(device));
            DebugBreak::debugBreak();
        }
        // The entry keeps its own type and time-out here, and its timer is not re-armed; a caller
        // that wants this to count as a use re-arms it itself, as the hub-relay method does.
        return controller;
    }
    auto controller = headlessManagedActivityControllerWithRoom(room, activity, device);
    // Made in place in the table: a new session's entry is not built aside and moved in.
    ManagedEntry& stored = headlessManagedActivityControllers_.try_emplace(key).first->second;
    // Must be set before rearm, because the timer's callback captures a copy of entry.key to find
    // the entry again.
    stored.key = key;
    stored.controller = controller;
    stored.type = type;
    stored.timeout = timeout;
    // An engaged but empty map means nothing is awaited yet; clean-up disengages it.
    stored.pendingCommandIDs.emplace();
    stored.feedbackView = feedbackViewLocked(room, activity, device);
    // The address of the entry is kept here and in awaitedCommandIDs_, so the table must not move
    // its entries, and both must be purged before an entry is erased.
    managedEntryByController_[controller.get()] = &stored;
    // Destruction undoes this with the same kKeyedTable and key, so the two calls must stay in
    // step.
    indexLocked(controller, Rank{kKeyedTable, 0, key}, stored.feedbackView);
    // Comes last, since it reads the key and time-out stored above.
    rearm(stored, timeout);
    return controller;
}

// Picks the records for a new session from a single command: "runuuid" is tried first, then
// "deviceuuid", and with neither the controller gets three nil records. Type and time-out are left
// to the defaults of the method it calls.
std::shared_ptr<ActivityController> ActivityControllerManager::addHeadlessManagedActivityControllerWithCommandArray(const Value& commands,
                                                                                                                   const std::string& key,
                                                                                                                   std::string* problem) {
    // Gives each refusal the same shape: log it, copy the reason out if the caller asked for it,
    // return null. An empty key is turned down later by the called method, which leaves problem
    // untouched.
    const auto refuse = [problem](const std::string& reason) -> std::shared_ptr<ActivityController> {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextActivity, "addHeadlessManagedActivityControllerWithCommandArray: %@", reason);
        if (problem) *problem = reason;
        return nullptr;
    };
    const std::optional<Array> array = commands.asArray();
    // Exactly one element, and it must be a dictionary; an empty array or two commands are
    // refused.
    if (!array || array->count() != 1 || !array->objectAtIndex(0).asDictionary())
        return refuse(stringWithFormat("unsupported count for command array %@", commands));
    const Value command = array->objectAtIndex(0);
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // An empty string is treated like a missing one and falls through to the device check.
    if (const std::optional<std::string> run = command.objectForKey("runuuid").asString(); run && !run->empty()) {
        const Value activity = configuration.activityByUUID(*run);
        if (activity.isNil()) return refuse(stringWithFormat("missing activity %@", *run));
        return addHeadlessManagedActivityControllerWithRoom(Value(), activity, Value(), key);
    }
    if (const std::optional<std::string> deviceUUID = command.objectForKey("deviceuuid").asString(); deviceUUID && !deviceUUID->empty()) {
        const Value device = configuration.deviceByUUID(*deviceUUID);
        if (device.isNil()) return refuse(stringWithFormat("missing device %@", *deviceUUID));
        return addHeadlessManagedActivityControllerWithRoom(Value(), Value(), device, key);
    }
    return addHeadlessManagedActivityControllerWithRoom(Value(), Value(), Value(), key);
}

// Uses the device's own uuid as the key, so repeated relay commands for one device share a
// controller. These entries have type 2, which the persistence checks further down look for, and a
// time-out of 300 seconds.
std::shared_ptr<ActivityController> ActivityControllerManager::addHeadlessManagedActivityControllerForHubRelayWithDevice(const Value& device) {
    const std::optional<std::string> uuid = device.objectForKey("uuid").asString();
    if (!device.asDictionary() || !uuid || uuid->empty()) return nullptr;
    // Held across both steps so that the entry cannot go between them. The method called next
    // locks lock_ again on this thread, so it has to be a recursive mutex.
    std::lock_guard lock(lock_);
    auto controller = addHeadlessManagedActivityControllerWithRoom(Value(), Value(), device, *uuid, 300.0, 2);
    // Needed for an entry that already existed, which the call above returns without re-arming.
    // For a new one this merely notes a slightly later deadline.
    if (const auto found = headlessManagedActivityControllers_.find(*uuid); found != headlessManagedActivityControllers_.end())
        rearm(found->second, 0);
    return controller;
}

// A successful lookup counts as a use and pushes the clean-up back by the entry's full time-out.
std::shared_ptr<ActivityController> ActivityControllerManager::headlessManagedActivityControllerForKey(const std::string& key) {
    if (key.empty()) return nullptr;
    std::lock_guard lock(lock_);
    const auto found = headlessManagedActivityControllers_.find(key);
    if (found == headlessManagedActivityControllers_.end()) return nullptr;
    rearm(found->second, 0);
    return found->second.controller;
}

// A plain query: it does not re-arm, and an unknown or null controller gives false.
bool ActivityControllerManager::isHeadlessManagedActivityController(const ActivityController* controller, std::int64_t type) {
    std::lock_guard lock(lock_);
    const ManagedEntry* entry = entryForController(controller);
    return entry && entry->type == type;
}

// Call with lock_ held, and use the result only while it is held. The controller pointer serves as
// a map key and is not dereferenced.
ActivityControllerManager::ManagedEntry* ActivityControllerManager::entryForController(const ActivityController* controller) {
    if (!controller) return nullptr;
    const auto found = managedEntryByController_.find(controller);
    return found == managedEntryByController_.end() ? nullptr : found->second;
}

// A delay of 0 re-arms with the entry's own time-out (a fresh use); otherwise time-out + delay.
// Uses come with every press: a later deadline is only noted, and the timer that runs looks at it.
void ActivityControllerManager::rearm(ManagedEntry& entry, double interval) {
    // A detached entry is waiting for its queued removal; a new timer would start a second
    // clean-up for it.
    if (entry.detached) return;
    // A positive interval replaces the time-out rather than adding to it, so callers pass the sum.
    // With a time-out of 300, a delay of 20 arrives as 320; a scale of 0.5 makes that 160 seconds.
    const double seconds = (interval > 0 ? interval : entry.timeout.value_or(0)) * cleanupTimeScale_;
    // Negative and NaN values become 0, which means due at once. The cap of 1e9 seconds keeps the
    // cast in range: with nanosecond ticks it is 1e18, below the 64-bit limit of about 9.2e18.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::duration<double>(seconds > 0 ? std::min(seconds, 1e9) : 0.0));
    // The timer goes on the calling thread's run loop if it has one, otherwise on the main loop.
    RunLoop* current = RunLoop::current();
    RunLoop& loop = current ? *current : RunLoop::main();
    // A running timer on the same loop is left alone if it fires no later than the new deadline.
    // Armed for second 300 and used again at second 100, the entry gets deadline 400 and keeps its
    // timer; cleanupTimerFired then arms the remaining 100 seconds at 300.
    if (entry.cleanupTimer && entry.cleanupTimer->isValid() && entry.cleanupLoop == &loop && deadline >= entry.cleanupDue) {
        entry.cleanupDeadline = deadline;
        return;
    }
    // An earlier deadline or another loop needs a new timer, and the old one must not fire as
    // well.
    if (entry.cleanupTimer) entry.cleanupTimer->invalidate();
    armCleanupTimer(entry, loop, deadline);
}

// Sets cleanupDue, when the timer fires, and cleanupDeadline, when the entry expires, to the same
// moment. Later uses move just the deadline, and the gap between the two tells the firing timer to
// go on.
void ActivityControllerManager::armCleanupTimer(ManagedEntry& entry, RunLoop& loop, std::chrono::steady_clock::time_point deadline) {
    const double seconds = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    entry.cleanupLoop = &loop;
    entry.cleanupDue = entry.cleanupDeadline = deadline;
    // Captures a copy of the key, not the entry, so a late firing looks the entry up afresh. The
    // manager is captured as a plain pointer and must outlive its timers.
    entry.cleanupTimer =
        Timer::scheduledTimer(loop, seconds, false, [this, key = entry.key](Timer& timer) { cleanupTimerFired(&timer, key); });
}

// The entry a clean-up timer is for: found by its key when the caller knows it (thousands of
// sessions may be live, each timer firing in turn), else by a walk.
std::pair<const std::string*, ActivityControllerManager::ManagedEntry*> ActivityControllerManager::entryForTimerLocked(const Timer* timer,
                                                                                                                    const std::string* key) {
    if (key) {
        const auto found = headlessManagedActivityControllers_.find(*key);
        // The key alone is not enough: the entry may have been given another timer since, or the
        // key may belong to a newer session. The test for a set timer keeps a null argument from
        // matching an entry that has none.
        if (found != headlessManagedActivityControllers_.end() && found->second.cleanupTimer && found->second.cleanupTimer.get() == timer)
            return {&found->first, &found->second};
        return {nullptr, nullptr};
    }
    for (auto& [entryKey, candidate] : headlessManagedActivityControllers_)
        if (candidate.cleanupTimer && candidate.cleanupTimer.get() == timer) return {&entryKey, &candidate};
    return {nullptr, nullptr};
}

// Decides whether a firing timer means expiry or just the end of an earlier deadline, and goes on
// to the real clean-up in the first case.
void ActivityControllerManager::cleanupTimerFired(Timer* timer, const std::string& key) {
    {
        std::lock_guard lock(lock_);
        // Used since the timer was set: it goes on until the last use's time-out.
        if (ManagedEntry* entry = entryForTimerLocked(timer, &key).second;
            entry && !entry->detached && std::chrono::steady_clock::now() < entry->cleanupDeadline) {
            // Stays on the loop the entry was armed on. The deadline is passed by value, as the
            // call writes that same field.
            armCleanupTimer(*entry, *entry->cleanupLoop, entry->cleanupDeadline);
            return;
        }
    }
    cleanupHeadlessManagedActivityController(timer, &key);
}

// Extends the wait to time-out plus delay, counted from now and not from the previous deadline. An
// unknown controller is ignored.
void ActivityControllerManager::updateHeadlessManagedActivityController(const ActivityController* controller, double delay) {
    std::lock_guard lock(lock_);
    if (ManagedEntry* entry = entryForController(controller)) rearm(*entry, entry->timeout.value_or(0) + delay);
}

// Stores a block to be run once at clean-up. An entry holds one block, so a second call replaces
// the first; the call also counts as a use.
void ActivityControllerManager::updateHeadlessManagedActivityController(const ActivityController* controller, std::function<void()> completionBlock) {
    if (!controller || !completionBlock) return;
    std::lock_guard lock(lock_);
    ManagedEntry* entry = entryForController(controller);
    // Clean-up has already taken the block of a detached entry, so one stored now would not run.
    if (!entry || entry->detached) return;
    entry->completionBlock = std::move(completionBlock);
    rearm(*entry, 0);
}

void ActivityControllerManager::updateHeadlessManagedActivityControllerAddCommandID(const ActivityController* controller,
                                                                                   std::uint64_t commandID, const Value& device) {
    // The record keeps its uuid's node: no copy of the text.
    if (const std::string* uuid = device.objectForKey("uuid").stringPointer())
        updateHeadlessManagedActivityControllerAddCommandID(controller, commandID, std::string_view(*uuid));
}

// Records that a command is awaited, which keeps clean-up from removing the entry until the ID is
// removed again. Passing false for rearmEntry records it without moving the deadline.
void ActivityControllerManager::updateHeadlessManagedActivityControllerAddCommandID(const ActivityController* controller,
                                                                                   std::uint64_t commandID, std::string_view deviceUUID,
                                                                                   bool rearmEntry) {
    if (!controller) return;
    std::lock_guard lock(lock_);
    ManagedEntry* entry = entryForController(controller);
    if (!entry || entry->detached) return;
    if (!entry->pendingCommandIDs) {
        entry->pendingCommandIDs.emplace();
        // The cached pointer leads into the map's nodes, so it has to be cleared whenever the map
        // is replaced.
        entry->lastPendingList = nullptr;
    }
    // Repeated presses usually name the same device, so the last list is tried before the map. The
    // pointer stays good because std::map nodes do not move and lists are not erased one by one.
    auto* list = entry->lastPendingList;
    if (!list || list->first != deviceUUID) {
        auto& pending = *entry->pendingCommandIDs;
        // The map's transparent comparison lets a string_view be looked up directly; a std::string
        // is built just for a device seen for the first time.
        auto found = pending.find(deviceUUID);
        if (found == pending.end()) found = pending.emplace(std::string(deviceUUID), std::vector<std::uint64_t>()).first;
        list = entry->lastPendingList = &*found;
    }
    list->second.push_back(commandID);
    // A flat copy of the pending IDs of every entry, so that commandIDHeard can walk one list
    // instead of each session's map. Each row here must match one ID in a device list, duplicates
    // included.
    awaitedCommandIDs_.emplace_back(commandID, entry);
    if (rearmEntry) rearm(*entry, 0);
}

void ActivityControllerManager::updateHeadlessManagedActivityControllerRemoveCommandID(const ActivityController* controller,
                                                                                      std::uint64_t commandID, const Value& device) {
    // The record keeps its uuid's node: no copy of the text.
    const std::string* uuid = device.objectForKey("uuid").stringPointer();
    // Without a string "uuid" there is no list to remove from, so the call does nothing.
    if (!controller || !uuid) return;
    std::lock_guard lock(lock_);
    if (ManagedEntry* entry = entryForController(controller)) removeCommandIDLocked(*entry, commandID, *uuid);
}

// Clears a heard command from the sessions that await it on this line. Matching takes both the ID
// and the line: if A awaits 7 on line "x" and B awaits 7 on line "y", hearing 7 on "x" leaves B
// waiting.
void ActivityControllerManager::commandIDHeard(std::uint64_t commandID, const std::string& line, std::string_view deviceUUID) {
    // Mostly the one session that pressed: no allocation for a few.
    boost::container::small_vector<ActivityController*, 2> holders;
    std::lock_guard lock(lock_);
    for (const auto& [id, entry] : awaitedCommandIDs_) {
        ActivityController* controller = entry->controller.get();
        // One session may hold several rows for the same ID, for instance for two devices, but
        // needs handling once.
        if (id != commandID || std::find(holders.begin(), holders.end(), controller) != holders.end()) continue;
        // The line keys come from the index filled when the controller was added; a controller
        // absent from it cannot be matched to a line.
        const auto indexed = indexedControllers_.find(controller);
        if (indexed == indexedControllers_.end()) continue;
        const std::vector<std::string>& lines = indexed->second.lineKeys;
        if (std::find(lines.begin(), lines.end(), line) != lines.end()) holders.push_back(controller);
    }
    // Found first: dropping an ID changes the list walked above.
    for (ActivityController* holder : holders)
        if (ManagedEntry* entry = entryForController(holder)) removeCommandIDLocked(*entry, commandID, deviceUUID);
}

// Call with lock_ held. Takes an ID out of the device's list and the flat list together; an
// unknown device or ID changes nothing and does not re-arm.
void ActivityControllerManager::removeCommandIDLocked(ManagedEntry& entry, std::uint64_t commandID, std::string_view deviceUUID) {
    if (entry.detached || !entry.pendingCommandIDs) return;
    auto& pending = *entry.pendingCommandIDs;
    const auto list = pending.find(deviceUUID);
    if (list == pending.end()) return;
    // Drops every copy of the ID and keeps the count for the flat list: removing 7 from [7, 9, 7]
    // leaves [9] and a count of 2.
    std::size_t removed = std::erase(list->second, commandID);
    if (removed == 0) return;
    // Rows do not name the device, so the count limits how many go. If the same entry also awaits
    // this ID for another device, that row remains.
    for (auto item = awaitedCommandIDs_.begin(); removed > 0 && item != awaitedCommandIDs_.end();) {
        if (item->first == commandID && item->second == &entry) {
            item = awaitedCommandIDs_.erase(item);
            --removed;
        } else {
            ++item;
        }
    }
    // An answer counts as a use, so the session gets its full time-out again after it.
    rearm(entry, 0);
}

// Such an entry is renewed by clean-up instead of removed, for as long as its device is still in
// the configuration.
bool ActivityControllerManager::isPersistentHeadlessManagedActivityController(const ManagedEntry& entry) const {
    return entry.type == 2 && entry.controller->device().objectForKey("codesetuuid").asString() == std::optional<std::string>(kCodeSetNest);
}

// True once the device's uuid is missing or the configuration no longer knows it, which ends the
// renewal.
bool ActivityControllerManager::isFinishedPersistentHeadlessManagedActivityController(const ManagedEntry& entry) const {
    if (entry.type != 2) return false;
    const std::optional<std::string> uuid = entry.controller->device().objectForKey("uuid").asString();
    return !uuid || TovrinConfiguration::shared().deviceByUUID(*uuid).isNil();
}

// Ends persistent entries whose device has left the configuration without waiting for their
// timers.
void ActivityControllerManager::updateHeadlessManagedActivityControllers() {
    std::lock_guard lock(lock_);
    // Holds the timers strongly and the keys by value, because clean-up resets the entry's own
    // timer pointer and may run a completion that adds to the table.
    std::vector<std::pair<std::shared_ptr<Timer>, std::string>> due;
    for (auto& [key, entry] : headlessManagedActivityControllers_)
        if (!entry.detached && entry.cleanupTimer && isPersistentHeadlessManagedActivityController(entry) &&
            isFinishedPersistentHeadlessManagedActivityController(entry))
            due.emplace_back(entry.cleanupTimer, key);
    // Clean-up changes entries, never the table, so running it here is safe. At once, whatever
    // deadline later uses set.
    for (const auto& [timer, key] : due)
        if (timer->isValid()) cleanupHeadlessManagedActivityController(timer.get(), &key);
}

// Either renews the entry or retires it. Retiring marks it detached, runs its completion and
// queues the removal; the table itself is not touched here.
void ActivityControllerManager::cleanupHeadlessManagedActivityController(Timer* timer, const std::string* knownKey) {
    if (timer) timer->invalidate();
    std::lock_guard lock(lock_);
    const auto [entryKey, entry] = entryForTimerLocked(timer, knownKey);
    // The entry was removed or given a newer timer in the meantime, so this timer has no say over
    // it.
    if (!entry) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "cleanupHeadlessManagedActivityController: missing activity controller for timer %@",
                         std::to_string(reinterpret_cast<std::uintptr_t>(timer)));
        return;
    }
    // An entry with a 300 second time-out and one command pending gets another 300 seconds each
    // time it comes here, until the command is removed.
    if (devicesWithPendingCommands(entry->pendingCommandIDs) > 0 ||
        (isPersistentHeadlessManagedActivityController(*entry) && !isFinishedPersistentHeadlessManagedActivityController(*entry))) {
        // The old timer is spent; with none set, rearm has to make a new one.
        entry->cleanupTimer.reset();
        rearm(*entry, 0);
        return;
    }
    const std::string key = *entryKey;  // the completion below may add to the table
    entry->cleanupTimer.reset();
    entry->pendingCommandIDs.reset();
    entry->lastPendingList = nullptr;
    entry->timeout.reset();
    // Set before the completion runs: the completion may call back into the manager on this
    // thread, and the update methods then leave the entry alone.
    entry->detached = true;
    if (auto completion = std::move(entry->completionBlock)) {
        // A moved-from std::function has an unspecified value, so it is emptied explicitly.
        entry->completionBlock = nullptr;
        completion();
    }
    DispatchQueue::main().async([this, key] { destroyHeadlessManagedActivityControllerForKey(key); });
}

// Takes the controller out of the table and of each structure that refers to it, then detaches it.
void ActivityControllerManager::destroyHeadlessManagedActivityControllerForKey(const std::string& key) {
    if (key.empty()) return;
    // Declared outside the locked block so that this reference keeps the controller alive until
    // after detach.
    std::shared_ptr<ActivityController> controller;
    {
        std::lock_guard lock(lock_);
        const auto found = headlessManagedActivityControllers_.find(key);
        if (found == headlessManagedActivityControllers_.end()) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "destroyHeadlessManagedActivityControllerForKey: missing activity controller for key %@", key);
            return;
        }
        // A direct call on an entry that was not cleaned up is logged but still carried out, so
        // its timer has to be stopped here.
        if (!found->second.detached) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity,
                             "destroyHeadlessManagedActivityControllerForKey: activity controller not scheduled for destruction, %@", key);
            if (found->second.cleanupTimer) found->second.cleanupTimer->invalidate();
        }
        controller = found->second.controller;
        // The rows hold the entry's address and must go before the erase below makes it dangle.
        // After a normal clean-up none are left; a direct call may find some.
        std::erase_if(awaitedCommandIDs_, [entry = &found->second](const auto& item) { return item.second == entry; });
        managedEntryByController_.erase(controller.get());
        unindexLocked(controller.get(), kKeyedTable, key);
        // Last, because the steps above still read the entry through found.
        headlessManagedActivityControllers_.erase(found);
    }
    // Outside the lock: detaching takes the controller's own lock. The last reference may go here
    // too; anything still running holds its own.
    controller->detach();
}

// Returns a copy of the entry's state and does not count as a use. The last field is the number of
// devices with commands pending, not the number of commands.
std::optional<ActivityControllerManager::ManagedEntryInfo> ActivityControllerManager::managedEntryInfo(const std::string& key) {
    std::lock_guard lock(lock_);
    const auto found = headlessManagedActivityControllers_.find(key);
    if (found == headlessManagedActivityControllers_.end()) return std::nullopt;
    const ManagedEntry& entry = found->second;
    return ManagedEntryInfo{entry.type, entry.timeout, entry.detached, entry.cleanupTimer && entry.cleanupTimer->isValid(),
                            devicesWithPendingCommands(entry.pendingCommandIDs)};
}
