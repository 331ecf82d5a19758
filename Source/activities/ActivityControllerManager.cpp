/*
 * Keeps the shared tables of activity controllers and carries device traffic between command
 * controllers and them. Controllers are indexed by the line keys of their devices, so the
 * LineRecord of a line tells who hears about it. Tables and index change together under lock_, and
 * controllers dropped from a table are detached only after it is released. Replies follow a cached
 * route to a controller's own parser or to a parse shared by a view, and then reach the triggers.
 * Sent commands are reported to the line's members on the loop's next turn, and one report logs a
 * command once.
 */
#include "activities/ActivityControllerManager.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "activities/ActivityController.h"
#include "activities/HandledCommandReport.h"
#include "activities/LineRecord.h"
#include "activities/SharedReplyParse.h"
#include "activities/TriggerController.h"
#include "codesets/TovrinCodeSet.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinDeviceTypes.h"
#include "configsync/TovrinGranuleClassification.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/DebugBreak.h"
#include "foundation/StringGenerators.h"
#include "foundation/BlockHelper.h"
#include "foundation/CoalescedEvents.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "protocols/FeedbackRoutingTable.h"

namespace {

// The log is pushed at the front and trimmed at the back, so the 26th command drops the oldest of
// the 25 before it.
constexpr std::size_t kCommandLogLimit = 25;

// Empty when the activity has no string uuid. Such a controller compares unequal to every
// requested uuid, so it is never matched by activity.
std::optional<std::string> activityUUIDOf(const ActivityController& controller) {
    return controller.activity().objectForKey("uuid").asString();
}

// Serves only to tell controllers apart in log text; the number is not turned back into a pointer.
std::string addressOf(const CommandController& controller) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(&controller));
}

// The text starts as "(", so its length passes 1 once a description follows and the next one gets
// a comma: no controllers give "()", two give "(a, b)".
std::string listDescription(const std::vector<std::shared_ptr<ActivityController>>& controllers) {
    std::string text = "(";
    for (const auto& controller : controllers) text += (text.size() > 1 ? ", " : "") + controller->description();
    return text + ")";
}

}  // namespace

// The static is built once, on first use, even when threads race for it, and is never deleted, so
// the observer and the timers that capture it stay valid. Neither call in the initializer may lead
// back to shared(), because re-entering a static's initialization is undefined.
ActivityControllerManager& ActivityControllerManager::shared() {
    static ActivityControllerManager* instance = [] {
        auto* manager = new ActivityControllerManager();
        manager->registerForNotifications();
        CommandController::installDefaultSharedDelegate(manager);
        return manager;
    }();
    return *instance;
}

// Creating the instance is the whole effect: that makes it the default delegate of the command
// controllers and starts its observing of configuration changes. Calling again changes nothing.
void ActivityControllerManager::installIntoLowerLayers() { shared(); }

ActivityControllerManager::ActivityControllerManager() : activityURLQueueUUID_(stringWithUUID()) {}

// --- Creation and tables ---

std::shared_ptr<ActivityController> ActivityControllerManager::headlessActivityControllerWithRoom(const Value& room, const Value& activity,
                                                                                                 const Value& device) {
    // The order matters: indexing reads the controller's line keys, so its devices are worked out
    // before it is added, and the feedback loop starts last, when replies can already find it in
    // the index.
    auto controller = ActivityController::initWithRoom(room, activity, device, true);
    controller->recalculateDevicesList();
    shared().addHeadlessActivityController(controller);
    controller->startFeedbackLoopImmediateUpdate(true);
    return controller;
}

// Enters the controller in no table and starts no feedback loop. A caller that wants replies
// routed to it has to do both, as useKeptHeadlessActivityController does.
std::shared_ptr<ActivityController> ActivityControllerManager::headlessManagedActivityControllerWithRoom(const Value& room, const Value& activity,
                                                                                                        const Value& device) {
    auto controller = ActivityController::initWithRoom(room, activity, device, true);
    controller->recalculateDevicesList();
    return controller;
}

void ActivityControllerManager::addHeadlessActivityController(const std::shared_ptr<ActivityController>& controller) {
    if (!controller) return;
    std::lock_guard lock(lock_);
    // A second entry would give the controller a second place in the index, while a removal erases
    // every copy from the table but takes only one place out.
    if (std::find(headlessActivityControllers_.begin(), headlessActivityControllers_.end(), controller) != headlessActivityControllers_.end()) return;
    headlessActivityControllers_.push_back(controller);
    indexLocked(controller, nextRankLocked(kHeadlessTable));
}

// Taking out a controller that is not in the table leaves the index alone, but it is still
// detached.
void ActivityControllerManager::removeHeadlessActivityController(const std::shared_ptr<ActivityController>& controller) {
    if (!controller) return;
    {
        std::lock_guard lock(lock_);
        if (std::erase(headlessActivityControllers_, controller) > 0) unindexLocked(controller.get(), kHeadlessTable);
    }
    // Detaching takes the controller's own lock, which its callbacks hold while they ask for ours.
    controller->detach();
}

// Each use gets a new number and schedules its own check after the lifetime; only the check that
// still finds its number as the last use drops the controller. With a lifetime of 30 and uses 1 at
// time 0 and 2 at time 20, the check at 30 finds 2 and leaves it, and the check at 50 removes it.
// The kept list is reached without a lock, so calls belong on the main queue, where the checks
// run.
void ActivityControllerManager::useKeptHeadlessActivityController(const Value& room, const Value& activity, const Value& device, double lifetime,
                                                                   const std::function<void(ActivityController&)>& use) {
    const std::uint64_t thisUse = ++keptHeadlessUses_;
    // A controller detached in the meantime is passed over, and a fresh one is kept beside it. The
    // old entry leaves at the check of its own last use.
    auto kept = std::find_if(keptHeadlessControllers_.begin(), keptHeadlessControllers_.end(), [&](const KeptHeadlessController& entry) {
        return !entry.controller->detached() && entry.room == room && entry.activity == activity && entry.device == device;
    });
    std::shared_ptr<ActivityController> controller;
    // Worked out before anything is added: push_back may invalidate the iterator and moves end(),
    // so the comparison would mean nothing later.
    const bool created = kept == keptHeadlessControllers_.end();
    if (created) {
        controller = headlessManagedActivityControllerWithRoom(room, activity, device);
        addHeadlessActivityController(controller);
        keptHeadlessControllers_.push_back(KeptHeadlessController{room, activity, device, controller, thisUse});
    } else {
        controller = kept->controller;
        kept->lastUse = thisUse;
    }
    // The callback runs before a new controller's feedback loop starts, so what it sets up is in
    // place for the first update. A reused controller's loop was started by its first use.
    if (use) use(*controller);
    if (created) controller->startFeedbackLoopImmediateUpdate(true);
    BlockHelper::mainQueueBlock(
        [controller, thisUse] {
            // The block holds the controller strongly, so its address cannot be taken over by
            // another one before this comparison by pointer.
            ActivityControllerManager& manager = shared();
            std::vector<KeptHeadlessController>& kept = manager.keptHeadlessControllers_;
            const auto entry = std::find_if(kept.begin(), kept.end(), [&](const KeptHeadlessController& e) { return e.controller == controller; });
            if (entry == kept.end() || entry->lastUse != thisUse) return;  // a later use keeps it
            kept.erase(entry);
            manager.removeHeadlessActivityController(controller);
        },
        lifetime);
}

// Binds a connection to one activity at a time; the connections bound to the same activity share
// one controller, which counts them. If A and B are bound to X its count is 2; when A moves to Y,
// X falls to 1 and Y starts at 1.
void ActivityControllerManager::addActivityControllerForActivity(std::string_view activityUUIDView, std::string_view connectionView) {
    if (activityUUIDView.empty() || connectionView.empty()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "addActivityControllerForActivity: refusing an empty activity or connection (%@, %@)",
                         std::string(activityUUIDView), std::string(connectionView));
        return;
    }
    const std::string activityUUID(activityUUIDView);
    const std::string connection(connectionView);
    std::vector<std::shared_ptr<ActivityController>> finished;
    // Has to be declared before the lock guard. Locals are destroyed in reverse order, so the lock
    // is released first and the finished controllers are detached after it.
    const DetachAfterUnlock detachFinished{finished};
    std::lock_guard lock(lock_);
    if (const auto bound = activitiesByConnection_.find(connection); bound != activitiesByConnection_.end()) {
        // Binding the same pair again must not raise the count, since the connection's removal
        // lowers it only once.
        if (bound->second == activityUUID) return;
        // The old binding goes before the new activity is looked up, so a connection that asks for
        // an unknown activity ends up with none.
        unbindConnectionLocked(connection, finished);
    }
    Value room;
    const Value activity = TovrinConfiguration::shared().activityByUUID(activityUUID, nullptr, nullptr, &room);
    if (activity.isNil()) {
        // A controller without an activity could never be matched again to be unbound.
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextActivity, "addActivityControllerForActivity: no activity %@ for connection %@", activityUUID,
                         connection);
        return;
    }
    auto found = std::find_if(connectionActivityControllers_.begin(), connectionActivityControllers_.end(),
                              [&](const auto& counted) { return activityUUIDOf(*counted.first) == activityUUID; });
    if (found == connectionActivityControllers_.end()) {
        auto controller = ActivityController::initWithRoom(room, activity, Value(), false);
        // Needed before indexLocked, which reads the line keys of the devices found here.
        controller->recalculateDevicesList();
        connectionActivityControllers_.emplace_back(controller, 1);
        indexLocked(controller, nextRankLocked(kConnectionTable));
    } else {
        ++found->second;
    }
    activitiesByConnection_[connection] = activityUUID;
}

// An unknown connection changes nothing. When the last connection of an activity goes, its
// controller is detached as this function returns, after the lock is released.
void ActivityControllerManager::removeActivityControllerForConnection(std::string_view connection) {
    if (connection.empty()) return;
    std::vector<std::shared_ptr<ActivityController>> finished;
    const DetachAfterUnlock detachFinished{finished};
    std::lock_guard lock(lock_);
    unbindConnectionLocked(std::string(connection), finished);
}

// Needs lock_ held. Controllers whose count reaches zero are not detached here but handed over in
// finished, for the caller to detach once the lock is released.
void ActivityControllerManager::unbindConnectionLocked(const std::string& connection,
                                                       std::vector<std::shared_ptr<ActivityController>>& finished) {
    const auto bound = activitiesByConnection_.find(connection);
    if (bound != activitiesByConnection_.end()) {
        const std::string activityUUID = bound->second;
        for (auto it = connectionActivityControllers_.begin(); it != connectionActivityControllers_.end();) {
            // The && lowers the count only of the controller with this activity; the others are
            // passed over unchanged.
            if (activityUUIDOf(*it->first) == activityUUID && --it->second == 0) {
                // The index stores a plain pointer, so it is cleared while the table still owns
                // the controller; finished then keeps it alive past the erase.
                unindexLocked(it->first.get(), kConnectionTable);
                finished.push_back(it->first);
                it = connectionActivityControllers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    activitiesByConnection_.erase(connection);
}

// Runs at the end of the caller's scope, on every return path, so an early return cannot forget
// the detaching.
ActivityControllerManager::DetachAfterUnlock::~DetachAfterUnlock() {
    for (const auto& controller : controllers) controller->detach();
}

void ActivityControllerManager::updateConnectionActivityControllers() {
    std::vector<std::shared_ptr<ActivityController>> finished;
    const DetachAfterUnlock detachFinished{finished};
    std::lock_guard lock(lock_);
    // Collected first because unbinding erases from the very map being walked, which would
    // invalidate the loop's iterator.
    std::vector<std::string> gone;
    for (const auto& [connection, activityUUID] : activitiesByConnection_)
        if (TovrinConfiguration::shared().activityByUUID(activityUUID).isNil()) gone.push_back(connection);
    // Two connections on one vanished activity lower its count from 2 to 1 and then to 0, so its
    // controller is finished once, at the second.
    for (const std::string& connection : gone) unbindConnectionLocked(connection, finished);
}

// Returns a snapshot of strong pointers, so callers can walk it without the lock while controllers
// come and go. The order is the three slots, then connections, headless and managed ones; the
// fallbacks that take front() depend on it. Nothing is filtered, so a controller held in two
// tables is listed twice.
std::vector<std::shared_ptr<ActivityController>> ActivityControllerManager::activityControllers() {
    std::lock_guard lock(lock_);
    std::vector<std::shared_ptr<ActivityController>> controllers;
    controllers.reserve(3 + connectionActivityControllers_.size() + headlessActivityControllers_.size() +
                        headlessManagedActivityControllers_.size());
    for (const auto& slot : {apActivityController_, avcActivityController_, pureActivityController_})
        if (slot) controllers.push_back(slot);
    for (const auto& counted : connectionActivityControllers_) controllers.push_back(counted.first);
    controllers.insert(controllers.end(), headlessActivityControllers_.begin(), headlessActivityControllers_.end());
    for (const auto& [key, entry] : headlessManagedActivityControllers_) controllers.push_back(entry.controller);
    return controllers;
}

// --- The records of the lines ---

void ActivityControllerManager::indexLocked(const std::shared_ptr<ActivityController>& controller, Rank rank, std::uint64_t view) {
    if (!controller) return;
    // A controller may stand in several tables but has one entry here: its line keys are read at
    // the first place and reused for later ones, and each place puts its own rank on each line.
    auto [found, added] = indexedControllers_.try_emplace(controller.get());
    IndexedController& indexed = found->second;
    if (added) {
        // Reported from here on: a list published after the read below is reported again.
        controller->setReportsDevicesToManager(true);
        indexed.lineKeys = controller->deviceLineKeys();
    }
    for (const std::string& line : indexed.lineKeys) addToLineLocked(line, controller, rank, view);
    // The place is remembered so that unindexLocked can later take exactly this rank off each
    // line. The rank is moved only now, after the loop above has used it.
    indexed.places.emplace_back(std::move(rank), view);
}

// Takes away one place, found by table and key, and forgets the controller only with its last one.
// A controller that is both headless and in a slot keeps its headless rank on each line when the
// slot is cleared.
void ActivityControllerManager::unindexLocked(const ActivityController* controller, int table, std::string_view key) {
    const auto found = indexedControllers_.find(controller);
    if (found == indexedControllers_.end()) return;
    IndexedController& indexed = found->second;
    const auto place = std::find_if(indexed.places.begin(), indexed.places.end(),
                                    [&](const auto& candidate) { return candidate.first.table == table && candidate.first.key == key; });
    if (place == indexed.places.end()) return;
    // Runs before the erase because it reads the rank out of the place that is about to go.
    for (const std::string& line : indexed.lineKeys) removeFromLineLocked(line, place->first);
    indexed.places.erase(place);
    if (!indexed.places.empty()) return;
    // The index is keyed by pointers to const for lookup; the cast is there only to switch the
    // reports off again, which indexLocked switched on.
    const_cast<ActivityController*>(controller)->setReportsDevicesToManager(false);
    indexedControllers_.erase(found);
}

void ActivityControllerManager::addToLineLocked(const std::string& line, const std::shared_ptr<ActivityController>& controller, const Rank& rank,
                                                std::uint64_t view) {
    // For a new line operator[] leaves a null pointer, which the next step fills, so a record
    // comes into being with its first member.
    std::shared_ptr<LineRecord>& record = lines_[line];
    if (!record) record = std::make_shared<LineRecord>();
    record->add(rank, controller, view, isHeadlessManagedActivityController(controller.get(), 2));
}

// A line without members is forgotten, with its route: a reply then finds nobody at once.
void ActivityControllerManager::removeFromLineLocked(const std::string& line, const Rank& rank) {
    const auto found = lines_.find(line);
    if (found == lines_.end()) return;
    found->second->remove(rank);
    if (!found->second->empty()) return;
    // Cached routes can still hold this record. Retiring it tells routeHoldsLocked that it no
    // longer speaks for the line, even after a new record appears under the same key.
    found->second->retire();
    lines_.erase(found);
    replyRoutes_.erase(line);
}

// Null when no controller shows the line. The strong pointer lets callers go on using the record
// after lock_ is released, even if the line is dropped meanwhile.
std::shared_ptr<LineRecord> ActivityControllerManager::lineRecord(const std::string& line) {
    std::lock_guard lock(lock_);
    const auto found = lines_.find(line);
    return found == lines_.end() ? nullptr : found->second;
}

// Needs lock_ held and the controllers still alive, because the index has only plain pointers to
// them. Records are retired before being dropped, as routes handed out earlier may outlive the
// map.
void ActivityControllerManager::clearIndexLocked() {
    for (auto& [controller, indexed] : indexedControllers_) const_cast<ActivityController*>(controller)->setReportsDevicesToManager(false);
    indexedControllers_.clear();
    for (auto& [line, record] : lines_) record->retire();
    lines_.clear();
    replyRoutes_.clear();
}

// A controller outside the index is ignored. Otherwise each of its ranks on each of its lines is
// told, since one controller can hold several places.
void ActivityControllerManager::activityControllerRolesDidChange(ActivityController& controller) {
    std::lock_guard lock(lock_);
    const auto found = indexedControllers_.find(&controller);
    if (found == indexedControllers_.end()) return;
    for (const std::string& line : found->second.lineKeys)
        if (const auto record = lines_.find(line); record != lines_.end())
            for (const auto& [rank, view] : found->second.places) record->second->rolesMoved(rank);
}

// Only the lines it no longer shows lose it, and only those it newly shows take it.
void ActivityControllerManager::activityControllerDevicesDidChange(ActivityController& controller) {
    std::lock_guard lock(lock_);
    const auto found = indexedControllers_.find(&controller);
    if (found == indexedControllers_.end()) return;
    IndexedController& indexed = found->second;
    std::vector<std::string> lineKeys = controller.deviceLineKeys();
    // Equal lists end it here. A list that only changed its order gets past this check, but then
    // neither loop below finds a line to change.
    if (lineKeys == indexed.lineKeys) return;
    const std::shared_ptr<ActivityController> shared = controller.shared_from_this();
    const auto shows = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // With old lines a, b and new lines b, c, only a is removed here and only c added below. The
    // record of b is not touched, so routes built on it are not upset.
    for (const std::string& line : indexed.lineKeys)
        if (!shows(lineKeys, line))
            for (const auto& [rank, view] : indexed.places) removeFromLineLocked(line, rank);
    for (const std::string& line : lineKeys)
        if (!shows(indexed.lineKeys, line))
            for (const auto& [rank, view] : indexed.places) addToLineLocked(line, shared, rank, view);
    // Stored last, because both loops compare with the old list, and a later unindexing has to
    // remove exactly the lines stored here.
    indexed.lineKeys = std::move(lineKeys);
}

// A copy of the record's members, empty when nobody shows the line, so callers can run handlers
// without holding the record.
std::vector<std::shared_ptr<ActivityController>> ActivityControllerManager::relatedControllers(const CommandController& line) {
    const std::shared_ptr<LineRecord> record = lineRecord(line.lineKey());
    return record ? record->controllers() : std::vector<std::shared_ptr<ActivityController>>();
}

bool ActivityControllerManager::lineShownByOthers(const CommandController& line, const ActivityController& controller) {
    const std::shared_ptr<LineRecord> record = lineRecord(line.lineKey());
    return record && record->shownByOtherThan(controller);
}

// Numbers each combination of room, activity and device: the first new key gets 1, the next 2, and
// the first again 1, since try_emplace keeps an existing entry. Zero is never given out, because
// routing reads it as a member without a shared view. The numbers stay distinct only as long as no
// entry is removed.
std::uint64_t ActivityControllerManager::feedbackViewLocked(const Value& room, const Value& activity, const Value& device) {
    std::string key;
    // The newline after each uuid keeps its position: without it, a missing room uuid followed by
    // "a" would give the same key as "a" followed by a missing activity uuid.
    for (const Value* record : {&room, &activity, &device}) key += record->objectForKey("uuid").asString().value_or("") + '\n';
    return feedbackViews_.try_emplace(std::move(key), feedbackViews_.size() + 1).first->second;
}

void ActivityControllerManager::detachAll() {
    std::vector<std::shared_ptr<ActivityController>> controllers;
    {
        std::lock_guard lock(lock_);
        // Taken before the tables are emptied, because the detaching at the end walks this copy.
        // The call locks lock_ a second time on this thread, so the mutex has to be recursive.
        controllers = activityControllers();
        // The timers are stopped before their entries go, so none is left to fire for an entry
        // that has been cleared.
        for (auto& [key, entry] : headlessManagedActivityControllers_)
            if (entry.cleanupTimer) entry.cleanupTimer->invalidate();
        headlessManagedActivityControllers_.clear();
        managedEntryByController_.clear();
        awaitedCommandIDs_.clear();
        // Switches off the reports of every indexed controller through plain pointers, before the
        // tables give up their ownership.
        clearIndexLocked();
        connectionActivityControllers_.clear();
        headlessActivityControllers_.clear();
        activitiesByConnection_.clear();
        apActivityController_.reset();
        avcActivityController_.reset();
        pureActivityController_.reset();
    }
    std::vector<std::shared_ptr<SharedReplyParse>> parses;
    {
        std::lock_guard lock(sharedParsesLock_);
        // The swap empties the list under its lock, so the parses can be released afterwards
        // without holding it.
        parses.swap(sharedParses_);
    }
    for (auto& parse : parses) SharedReplyParse::releaseOnItsLoop(std::move(parse));
    // Last and without either lock: by now the manager has forgotten these controllers, so no
    // table or index still leads to them while they detach.
    for (const auto& controller : controllers) controller->detach();
}

std::size_t ActivityControllerManager::connectionCountForActivity(std::string_view activityUUID) {
    std::lock_guard lock(lock_);
    // The first match is enough, since a second connection to the same activity raises the count
    // and does not add another entry.
    for (const auto& counted : connectionActivityControllers_)
        if (activityUUIDOf(*counted.first) == std::string(activityUUID)) return counted.second;
    return 0;
}

std::shared_ptr<ActivityController> ActivityControllerManager::pureActivityController() const {
    std::lock_guard lock(lock_);
    return pureActivityController_;
}

void ActivityControllerManager::setPureActivityController(std::shared_ptr<ActivityController> controller) {
    std::lock_guard lock(lock_);
    // Has to run while the slot still holds the old controller, which is the key to its index
    // entry. The old controller only leaves the index and the slot; it is not detached here.
    if (pureActivityController_) unindexLocked(pureActivityController_.get(), kSlotTable);
    pureActivityController_ = std::move(controller);
    if (pureActivityController_) indexLocked(pureActivityController_, Rank{kSlotTable, kPureSlot, {}});
}

// --- Remote events ---

void ActivityControllerManager::updateStatusEvent(const Value& params) {
    const Value device = TovrinConfiguration::shared().deviceByUUID(params.objectForKey("device_uuid").asString().value_or(""));
    const std::optional<std::string> activityUUID = params.objectForKey("activity_uuid").asString();
    // Nothing is sent without a known device and a string activity uuid, whereas a missing type
    // counts as 0.
    if (device.isNil() || !activityUUID) return;
    const std::int64_t type = params.objectForKey("type").asInteger().value_or(0);
    // An explicit null becomes an empty Value, so the controllers need not tell the two apart.
    const Value value = params.objectForKey("value").isNull() ? Value() : params.objectForKey("value");
    for (const auto& controller : activityControllers())
        if (activityUUIDOf(*controller) == activityUUID)
            controller->updateStatus(type, value, Value(Dictionary::make({{"device", device}})));
}

void ActivityControllerManager::incomingFeedbackEvent(const Value& params) {
    const std::optional<std::string> activityUUID = params.objectForKey("activity_uuid").asString();
    if (!activityUUID) return;
    // Unlike in updateStatusEvent, an unknown device does not stop the event; the controllers of
    // the activity then get an empty device.
    const Value device = TovrinConfiguration::shared().deviceByUUID(params.objectForKey("device_uuid").asString().value_or(""));
    const auto type = static_cast<std::int32_t>(params.objectForKey("type").asInteger().value_or(0));
    const Value value = params.objectForKey("value").isNull() ? Value() : params.objectForKey("value");
    const Value feedbackParams = params.objectForKey("params").asDictionary() ? params.objectForKey("params") : Value();
    for (const auto& controller : activityControllers())
        if (activityUUIDOf(*controller) == activityUUID) controller->incomingFeedback(type, value, device, feedbackParams);
}

// Picks the controllers by whether they want feedback for the device, not by activity, and passes
// the value on as it came, without turning null into an empty Value.
void ActivityControllerManager::incomingHubRelayFeedbackEvent(const Value& params) {
    const std::optional<std::string> deviceUUID = params.objectForKey("device_uuid").asString();
    if (!deviceUUID) return;
    const Value device = TovrinConfiguration::shared().deviceByUUID(*deviceUUID);
    const auto type = static_cast<std::int32_t>(params.objectForKey("type").asUnsigned().value_or(0));
    const Value value = params.objectForKey("value");
    const Value feedbackParams = params.objectForKey("params").asDictionary() ? params.objectForKey("params") : Value();
    bool processed = false;
    for (const auto& controller : activityControllers())
        if (controller->wantsFeedbackForDevice(device)) {
            controller->incomingFeedback(type, value, device, feedbackParams);
            processed = true;
        }
    // The entry says only whether a value was there, not what it was, and is left out when no
    // controller wanted the feedback.
    if (processed)
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextGranules,
                         "incomingHubRelayFeedbackEvent: processed feedback for relay command: \"%@\", device: %@, value: %@",
                         feedbackParams.objectForKey("command"), *deviceUUID, std::string(value.isNil() ? "absent" : "present"));
}

// --- Command log and feedback cache ---

// One sent command reaches every activity controller that shows its device, and each logs it: the
// log of the last few commands would fill with copies of one. Within one report it is logged once;
// the later controllers hear that it was logged, as the first did.
bool ActivityControllerManager::commandLogAddCommand(const std::string& command, const Value& device, const Dictionary& params, bool sent) {
    return logCommand(command, nullptr, device, params, sent);
}

// Passes the caller's Value along with its text, so the log entry can use it instead of building a
// new one from the string.
bool ActivityControllerManager::commandLogAddNamedCommand(const Value& command, const Value& device, const Dictionary& params, bool sent) {
    static const std::string noName;
    const std::string* text = command.stringPointer();
    // A name that is not a string becomes the empty name, which logCommand leaves out, so the call
    // returns false.
    return text ? logCommand(*text, &command, device, params, sent) : logCommand(noName, nullptr, device, params, sent);
}

// True means the command is in the log, put there now or earlier in the same report; false means
// its name is left out or the device is not a dictionary.
bool ActivityControllerManager::logCommand(const std::string& command, const Value* nameValue, const Value& device, const Dictionary& params,
                                           bool sent) {
    // The rfind from position 0 is a prefix test: "AUTH x" is left out, while "XAUTH x" is not.
    const auto leftOut = [](const std::string& name) {
        return name.empty() || TovrinCodeSet::isInternalCommand(name) || name.rfind("AUTH ", 0) == 0;
    };
    HandledCommandReport* report = HandledCommandReport::current();
    if (report ? report->leftOutOfCommandLog(command, leftOut) : leftOut(command)) return false;
    if (!device.isDictionary()) {
        DebugBreak::debugBreak();
        return false;
    }
    // The parameters in one pass over the command's few entries.
    const Value *given = nullptr, *given2 = nullptr;
    for (const DictionaryEntry& entry : params) {
        if (entry.key == "param") given = &entry.value;
        else if (entry.key == "param2") given2 = &entry.value;
    }
    // Typed text (a password field's too) is neither logged nor kept.
    const Value param = given && isTextEntryCommand(command) ? Value(kRedactedText) : given ? *given : Value();
    // Asked only after typed text has been replaced, so the report is not given the text either.
    if (report && report->alreadyLogged(command, device, param, sent)) return true;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "commandLogAddCommand:S:%@:%@ (%@ %@ %@) - p1: %@", std::string(sent ? "YES" : "NO"), command,
                     device.objectForKey("brand"), TovrinDeviceTypes::deviceTypeString(device.objectForKey("type")).value_or(""),
                     device.objectForKey("method"), param);
    const Date time = Date::now();
    // Each press logs one: its entries are laid out once, in place, not grown one by one, with
    // keys copied from texts made once, distinct and without nil (so not compared again).
    static const std::string kCommand = "command", kSent = "sent", kTime = "time", kMs = "ms", kDevice = "device", kParam1 = "param1",
                             kParam2 = "param2";
    std::vector<DictionaryEntry> entries;
    entries.reserve(7);
    entries.push_back({kCommand, nameValue ? *nameValue : Value(command)});
    entries.push_back({kSent, Value(sent)});
    entries.push_back({kTime, Value(time)});
    entries.push_back({kMs, Value(static_cast<std::uint64_t>(currentMilliseconds()))});
    entries.push_back({kDevice, device});
    // Only strings are stored, and for anything else the key is missing, so an entry has 5 to 7
    // fields. The reserve above covers the largest case.
    if (param.isString()) entries.push_back({kParam1, param});
    if (given2 && given2->isString()) entries.push_back({kParam2, *given2});
    Value record(MutableDictionary::makeDistinct(std::move(entries)));
    // The entry is complete by now, so the lock covers only the push, the trimming and the time of
    // the last change.
    std::lock_guard lock(commandLogLock_);
    internalCommandLog_.push_front(std::move(record));
    while (internalCommandLog_.size() > kCommandLogLimit) internalCommandLog_.pop_back();
    commandLogUpdated_ = time;
    return true;
}

// A copy, newest first; later commands do not change an array already handed out.
Array ActivityControllerManager::commandLog() const {
    std::lock_guard lock(commandLogLock_);
    return Array::make(std::vector<Value>(internalCommandLog_.begin(), internalCommandLog_.end()));
}

// Empty until the first command is logged and again after reset(). It equals the "time" field of
// the newest entry.
std::optional<Date> ActivityControllerManager::commandLogUpdated() const {
    std::lock_guard lock(commandLogLock_);
    return commandLogUpdated_;
}

void ActivityControllerManager::replaceCachedFeedbacks(const Array& cache) {
    // An empty cache is stored as no cache at all, so a replay returns early and records left from
    // before are dropped.
    if (cache.count() > 0)
        cachedFeedbacks_ = cache.mutableCopy();
    else
        cachedFeedbacks_.reset();
}

void ActivityControllerManager::replayCachedFeedbacks(bool) {
    // Taken out of the member first, and copied again for the loop, so a controller that replaces
    // the cache while hearing a record does not disturb the walk.
    const std::optional<MutableArray> cache = cachedFeedbacks_;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "replayCachedFeedbacks: %d", static_cast<int>(cache ? cache->count() : 0));
    if (!cache) return;
    for (const Value& record : cache->copy()) cacheIncomingFeedback(record);
}

// Delivers one cached record to the controllers related to its device; nothing is stored here. A
// missing feedback code counts as 0.
void ActivityControllerManager::cacheIncomingFeedback(const Value& record) {
    const Value device = TovrinConfiguration::shared().deviceByUUID(record.objectForKey("device").asString().value_or(""));
    const auto code = static_cast<std::int32_t>(record.objectForKey("fbT").asInteger().value_or(0));
    const Value value = record.objectForKey("value");
    for (const auto& controller : activityControllers()) {
        if (!controller->isRelatedDevice(device)) continue;
        // The tuner array is set before the feedback itself, so it is current when the update is
        // handled. Each controller gets its own mutable copy, and a value that is not an array
        // clears the old one.
        if (code == FeedbackTunerUpdate) controller->setTunerArray(value.asArray() ? Value(value.asArray()->mutableCopy()) : Value());
        controller->incomingFeedback(code, value, device, record.objectForKey("param"));
    }
}

// Clears the command log, its time and the cached feedbacks. Controllers, index and routes stay as
// they are; detachAll() is what empties those.
void ActivityControllerManager::reset() {
    {
        std::lock_guard lock(commandLogLock_);
        commandLogUpdated_.reset();
        internalCommandLog_.clear();
    }
    cachedFeedbacks_.reset();
}

// --- Deferred detach ---

void ActivityControllerManager::deferredDetachForActivityController(const std::shared_ptr<ActivityController>& controller) {
    if (!controller) return;
    // The list keeps the controller alive until its device's command controller is no longer busy,
    // or for ten seconds at the longest, give or take a timer tick.
    deferredDetachActivityControllers_.push_back({controller, Date::now().dateByAddingTimeInterval(10.0)});
    // One repeating timer serves the whole list, so later additions only join it.
    if (deferredDetachActivityControllersTimer_) return;
    // A thread without a run loop could not fire the timer, so the main loop takes it then. The
    // list has no lock, so additions belong on the loop where the timer fires.
    RunLoop* loop = RunLoop::current();
    deferredDetachActivityControllersTimer_ =
        Timer::scheduledTimer(loop ? *loop : RunLoop::main(), 0.5, true, [this](Timer&) { deferredDetachTimerFired(); });
}

void ActivityControllerManager::deferredDetachTimerFired() {
    const Date now = Date::now();
    std::vector<DeferredDetach> pending;
    for (DeferredDetach& record : deferredDetachActivityControllers_) {
        const auto controller = TovrinApplication::shared().controllerForDevice(record.controller->device(), false);
        // A device without a command controller has nothing left to wait for and counts as
        // finished, just like one that is idle.
        if (!controller || !controller->isBusy()) {
            TovrinLogMessage(TovrinLogLevelVerbose, TovrinLogContextActivity, "deferredDetachActivityControllerTimerDidFire: finished controller: %@",
                             record.controller->description());
            record.controller->detach();
        } else if (record.expiration < now) {
            // Still busy after its ten seconds: detached all the same, so a device that never
            // falls idle cannot keep its controller forever.
            TovrinLogMessage(TovrinLogLevelVerbose, TovrinLogContextActivity, "deferredDetachActivityControllerTimerDidFire: expired controller: %@",
                             record.controller->description());
            record.controller->detach();
        } else {
            TovrinLogMessage(TovrinLogLevelVerbose, TovrinLogContextActivity, "deferredDetachActivityControllerTimerDidFire: pending controller: %@",
                             record.controller->description());
            pending.push_back(record);
        }
    }
    deferredDetachActivityControllers_ = std::move(pending);
    if (deferredDetachActivityControllers_.empty()) {
        TovrinLogMessage(TovrinLogLevelVerbose, TovrinLogContextActivity, "deferredDetachActivityControllerTimerDidFire: no more controllers");
        deferredDetachActivityControllersTimer_->invalidate();
        // The empty pointer is what lets the next deferral schedule a new timer; a stopped one
        // left here would keep later entries waiting.
        deferredDetachActivityControllersTimer_.reset();
    }
}

// --- Notifications ---

void ActivityControllerManager::registerForNotifications() {
    // Observed from creation; the handler acts only in the hub role, which can change at run time.
    configObserver_ = NotificationCenter::defaultCenter().addObserverForName(
        "TovrinConfigDidChangeNotification", nullptr, nullptr, [this](const Notification& note) { tovrinConfigDidChangeNotification(note); });
}

// Clearing the token makes a second call do nothing.
void ActivityControllerManager::unregisterForNotifications() {
    if (configObserver_) NotificationCenter::defaultCenter().removeObserver(configObserver_);
    configObserver_ = ObserverToken();
}

void ActivityControllerManager::tovrinConfigDidChangeNotification(const Notification& notification) {
    const std::optional<Array> granules = notification.userInfo.arrayForKey("itemGranules");
    if (!granules || granules->count() == 0) return;
    for (const Value& granule : *granules) {
        if (!TovrinGranuleClassification::isRoomsGranule(granule)) continue;
        // Asked at each notification and not stored, so a change of role takes effect with the
        // next configuration change.
        if (TovrinApplication::shared().tovrinWebBackend()) {
            updateConnectionActivityControllers();
            updateHeadlessManagedActivityControllers();
        }
        // One rooms granule is enough, as the updates go through everything at once; three of them
        // in a notification still cause a single pass.
        return;
    }
}

// --- CommandControllerDelegate ---

bool ActivityControllerManager::commandControllerWillSendCommand(CommandController& controller, const MutableDictionary& command) {
    // Asking every session that shows the device would cost each press as much again per session.
    if (!CommandParser::hasSendHooks(controller)) return true;
    // With no related controller the answer is true. Otherwise each one is asked and the answer of
    // the last is returned.
    bool result = true;
    for (const auto& activityController : relatedControllers(controller))
        result = activityController->commandControllerWillSendCommand(controller, command);
    return result;
}

// A written command is reported on the loop's next turn, before any reply of the device is read:
// the handset's answer to its press does not wait for every session that shows the device. A
// flushing close reports at once, while the controller still says it is flushing. What the report
// reads of the command is taken now (the controller may change its entry after this call); the
// device's last command is looked up when the report runs.
void ActivityControllerManager::commandControllerDidHandleCommand(CommandController& controller, const MutableDictionary& command, bool sent) {
    RunLoop* loop = RunLoop::current();
    // Without a run loop on this thread there is no next turn to wait for, so the report is made
    // at once too.
    if (!loop || controller.dumpInProgress()) {
        reportHandledCommand(controller, CommandParser::handledCommandEntries(command), sent);
        return;
    }
    // The task holds the controller strongly, so it outlives the wait; the manager can be captured
    // as a plain pointer because the shared instance is never deleted.
    loop->perform([this, controller = controller.shared_from_this(), handled = CommandParser::handledCommandEntries(command), sent]() mutable {
        reportHandledCommand(*controller, std::move(handled), sent);
    });
}

// Every activity controller that shows the device hears each report; what they tell the handsets
// about it goes out once, when the report is over, and what is the same for all of them is worked
// out once (HandledCommandReport). Of a group that sees the line alike (LineRecord), the first on
// its loop hears it in full; the others' status and events would be the very same, and only the
// sender's rule of a command to their receiver, which reads each one's own receiver state, is
// theirs to apply. When no group's followers have one, only the groups' firsts are visited.
void ActivityControllerManager::reportHandledCommand(CommandController& controller, CommandParser::HandledCommand handled, bool sent) {
    // The line is looked up when the report runs, so sessions that came or went since the command
    // was written are counted as they are now. With none left, nothing is reported or logged.
    const std::shared_ptr<LineRecord> record = lineRecord(controller.lineKey());
    if (!record) return;
    // Lives until the function returns, so it spans every member's handling; logCommand finds it
    // through current() and so logs the command once for all of them.
    HandledCommandReport report(controller, handled.device);
    CommandParser::findLastCommand(handled);
    // The device's uuid was read for the command log already.
    const Value commandUUID = report.uuidOf(handled.device);
    // One entry for each group whose lead has heard the command, with the rule its followers still
    // have to apply.
    struct Heard {
        std::uint64_t group;
        CommandParser::SenderRule rule;
    };
    // Mostly one group: no allocation for a few.
    boost::container::small_vector<Heard, 2> groups;
    // What a member must meet for the others of its group to rely on its hearing: attached, with a
    // parser, and on its own loop now.
    const auto leads = [&](ActivityController& member) {
        return !member.detached() && member.commandParser() && member.onItsLoop();
    };
    const auto ruleOf = [&](ActivityController& lead) {
        return CommandParser::senderRulesApply(lead.receiverDevice(), handled.device, controller, handled.name);
    };
    // A first pass over the firsts alone, which decides whether the followers must be visited.
    // Nobody is told anything until that is known, so the full walk further down cannot tell a
    // first twice.
    bool heard = false, followersHear = false;
    {
        // Held while the walk lasts: its members stay.
        LineRecord::Walk firsts(*record, LineRecord::Walk::Of::leads);
        boost::container::small_vector<ActivityController*, 4> met;
        while (const LineRecord::Met* first = firsts.next()) {
            met.push_back(first->controller);
            // Followers are needed when a first cannot lead, since another must then hear in full,
            // or when its rule is something other than none. Group 0 is skipped because its
            // members follow nobody.
            if (first->group != 0) followersHear = followersHear || !leads(*first->controller) || ruleOf(*first->controller) != CommandParser::SenderRule::none;
        }
        if (!followersHear) {
            // Done inside the block because met holds plain pointers, valid only as long as the
            // walk exists.
            for (ActivityController* first : met) first->commandControllerDidHandleCommand(controller, handled, sent);
            heard = !met.empty();
        }
    }
    // The full walk, in order. If a, b and c form a group and a leads with a rule, a hears the
    // report in full while b and c on their loops only apply the rule.
    if (followersHear) {
        const std::optional<Dictionary> device = handled.device.asDictionary();
        // Made once before the loop, since every follower is given the same dictionary. A device
        // that is not a dictionary becomes an empty one.
        const Dictionary commandDevice = device ? *device : Dictionary::make();
        const RunLoop* checkedLoop = nullptr;
        bool onCheckedLoop = false;
        for (LineRecord::Walk walk(*record, LineRecord::Walk::Of::all); const LineRecord::Met* met = walk.next();) {
            ActivityController& member = *met->controller;
            heard = true;
            if (const RunLoop* loop = member.ownerLoop(); loop != checkedLoop) {
                checkedLoop = loop;
                onCheckedLoop = !loop || loop->isCurrent();
            }
            Heard* group = nullptr;
            if (met->group != 0)
                for (Heard& known : groups)
                    if (known.group == met->group) group = &known;
            if (group && onCheckedLoop) {
                if (group->rule != CommandParser::SenderRule::none) member.followHandledCommand(group->rule, commandDevice, handled);
                continue;
            }
            // Reached by members of group 0, by those not on their loop, and by those whose group
            // has no lead yet. If the first of a group cannot lead, the next one hears in full as
            // well, and so on until one can.
            member.commandControllerDidHandleCommand(controller, handled, sent);
            // A lead on its loop, attached and with a parser: the others of its group follow it.
            if (met->group != 0 && !group && leads(member)) groups.push_back({met->group, ruleOf(member)});
        }
    }
    // The command's id is passed on only when a member was told and the command has an index; the
    // step after that also needs a string uuid for the device.
    if (!heard || !handled.index) return;
    if (const std::string* text = commandUUID.stringPointer()) commandIDHeard(*handled.index, controller.lineKey(), *text);
}

// Returns one parse for each view, in the order of the views. If the line has parses for views 1
// and 2 and is asked for 2 and 3, then 2 is kept in the first place, 1 is dropped and 3 is made
// for the second. A caller must therefore name all the views of the line at once.
std::vector<std::shared_ptr<SharedReplyParse>> ActivityControllerManager::sharedParsesFor(CommandController& line,
                                                                                         const std::vector<std::uint64_t>& views) {
    std::vector<std::shared_ptr<SharedReplyParse>> found(views.size()), dropped;
    {
        std::lock_guard lock(sharedParsesLock_);
        std::erase_if(sharedParses_, [&](std::shared_ptr<SharedReplyParse>& parse) {
            const auto view = std::find_if(views.begin(), views.end(), [&](std::uint64_t v) { return parse->isFor(line, v); });
            if (view != views.end()) {
                found[static_cast<std::size_t>(view - views.begin())] = parse;
                return false;
            }
            if (!parse->lineGone() && !parse->isForLine(line)) return false;  // another line's
            // Moved out just before the entry is erased, so the last reference is not given up
            // while the lock is held.
            dropped.push_back(std::move(parse));
            return true;
        });
        // One object goes into both lists: sharedParses_ keeps it alive, since routes hold it only
        // weakly.
        for (std::size_t i = 0; i < views.size(); ++i)
            if (!found[i]) sharedParses_.push_back(found[i] = SharedReplyParse::make(line.shared_from_this(), views[i]));
    }
    for (auto& parse : dropped) SharedReplyParse::releaseOnItsLoop(std::move(parse));
    return found;
}

// A record the route kept holds while it is the line's and its takers stay; a line that had none
// when the route was made is looked up again.
bool ActivityControllerManager::routeHoldsLocked(const ReplyRoute& route, const CommandController& line, const std::string& deviceLine) const {
    // The weak pointer also catches a new command controller under the same line key: the old one
    // has expired or is another object, so its route is not reused.
    if (route.deviceLine != deviceLine || route.line.lock().get() != &line) return false;
    // A kept record must be neither retired nor changed in its takers. Where the route found no
    // record, it holds only as long as the line still has none.
    const auto holds = [&](const std::shared_ptr<LineRecord>& record, std::uint64_t takers, const std::string& key) {
        return record ? !record->retired() && record->takersVersion() == takers : !lines_.contains(key);
    };
    // The same choice of line as in replyRouteFor; the two have to agree, or a route would be
    // checked against the wrong record.
    const std::string& recordLine = deviceLine.empty() ? line.lineKey() : deviceLine;
    return holds(route.record, route.recordTakers, recordLine) && (recordLine == line.lineKey() || holds(route.other, route.otherTakers, line.lineKey()));
}

std::shared_ptr<const ActivityControllerManager::ReplyRoute> ActivityControllerManager::replyRouteFor(CommandController& line,
                                                                                                   const CommandController* deviceLine) {
    // The conditional yields a temporary string, which this reference keeps alive to the end of
    // the function. An empty key stands for no device line.
    const std::string& deviceLineKey = deviceLine ? deviceLine->lineKey() : std::string();
    // Those that show the device's line (mostly the line that received) or this line.
    const std::string& recordLine = deviceLine ? deviceLineKey : line.lineKey();
    auto route = std::make_shared<ReplyRoute>();
    {
        std::lock_guard lock(lock_);
        // The common case: the route of the last reply still holds and is returned without asking
        // any record for its takers.
        if (const auto found = replyRoutes_.find(line.lineKey()); found != replyRoutes_.end() && routeHoldsLocked(*found->second, line, deviceLineKey))
            return found->second;
        if (const auto found = lines_.find(recordLine); found != lines_.end()) route->record = found->second;
        if (recordLine != line.lineKey())
            if (const auto found = lines_.find(line.lineKey()); found != lines_.end()) route->other = found->second;
    }
    // Weak, so a cached route does not keep a closed line's controller alive.
    route->line = line.weak_from_this();
    route->deviceLine = deviceLineKey;
    // Read before the takers: a change between leaves the route made anew at the next reply.
    if (route->record) route->recordTakers = route->record->takersVersion();
    if (route->other) route->otherTakers = route->other->takersVersion();
    std::vector<LineRecord::Taker> takers = route->record ? route->record->takers() : std::vector<LineRecord::Taker>();
    if (route->other) {
        // Both lines' in order; a place of both once, and a view once, where it first stands.
        std::vector<LineRecord::Taker> others = route->other->takers(), merged;
        // std::merge relies on both lists being sorted by rank already, and the result decides the
        // order in which the reply is parsed.
        std::merge(takers.begin(), takers.end(), others.begin(), others.end(), std::back_inserter(merged),
                   [](const LineRecord::Taker& a, const LineRecord::Taker& b) { return a.rank < b.rank; });
        takers.clear();
        // Say the device's line has rank 1 without a view and rank 2 with view 5, and the other
        // has rank 1 without a view and rank 3 with view 5. The result is rank 1 once and view 5
        // once, at rank 2, so no parser takes the reply twice.
        for (LineRecord::Taker& taker : merged) {
            const bool seen = std::any_of(takers.begin(), takers.end(), [&](const LineRecord::Taker& kept) {
                return taker.view == 0 ? kept.view == 0 && kept.rank == taker.rank : kept.view == taker.view;
            });
            if (!seen) takers.push_back(std::move(taker));
        }
    }
    std::vector<std::uint64_t> sharedViews;
    std::vector<std::size_t> sharedTakers;  // of each view, its taker
    for (LineRecord::Taker& taker : takers) {
        // View 0 means the controller parses for itself. One without a parser is left out of the
        // route.
        if (taker.view == 0) {
            if (taker.own->commandParser()) route->takers.push_back({taker.own, {}, false});
            continue;
        }
        sharedViews.push_back(taker.view);
        sharedTakers.push_back(route->takers.size());
        // Holds the place of the view in the order; its parse is filled in below, once all views
        // are known.
        route->takers.push_back({{}, {}, true});
    }
    // All views go in one call, because sharedParsesFor drops the line's parses for views it is
    // not given.
    const std::vector<std::shared_ptr<SharedReplyParse>> shared = sharedParsesFor(line, sharedViews);
    for (std::size_t i = 0; i < shared.size(); ++i) route->takers[sharedTakers[i]].shared = shared[i];
    std::lock_guard lock(lock_);
    // Locked only to store the result: takers and parses were gathered without lock_. An outdated
    // route under this key is replaced.
    replyRoutes_[line.lineKey()] = route;
    return route;
}

bool ActivityControllerManager::commandControllerReceived(CommandController& controller, const Value& received, const Value& commandName,
                                                          const Value& params, const Value& device) {
    // Lives to the end of the call, so it spans all takers and the triggers.
    const CoalescedEvents::Scope oneReport;
    // Who takes the reply, in routing order: a controller's own parser, or the shared parse of a
    // view where its first member stands. Every taker is held before any parses, so that a parse
    // that stops the others leaves the line's shared parses as they are.
    struct Taker {
        std::shared_ptr<ActivityController> own;
        std::shared_ptr<SharedReplyParse> shared;
    };
    // A reply can concern a device with a line of its own, whose sessions then take it as well.
    // Without a device dictionary only the receiving line decides.
    const std::shared_ptr<CommandController> deviceLine =
        device.asDictionary() ? TovrinApplication::shared().controllerForDevice(device, false) : nullptr;
    std::vector<Taker> takers;
    std::shared_ptr<const ReplyRoute> route;
    // A shared parse dropped since the route was made (the manager detached all) makes the route anew.
    for (int attempt = 0; attempt < 2; ++attempt) {
        route = replyRouteFor(controller, deviceLine.get());
        takers.clear();
        takers.reserve(route->takers.size());
        bool whole = true;
        for (const ReplyRoute::Taker& taker : route->takers) {
            if (!taker.sharedParse) {
                // A controller that has gone since is just skipped; it does not make the route
                // stale, as a missing shared parse does.
                if (std::shared_ptr<ActivityController> own = taker.own.lock()) takers.push_back({std::move(own), nullptr});
            } else if (std::shared_ptr<SharedReplyParse> parse = taker.shared.lock(); parse && !parse->lineGone()) {
                takers.push_back({nullptr, std::move(parse)});
            } else {
                whole = false;
            }
        }
        if (whole) break;
        // Erasing the route forces the second attempt to build it with new parses. The guard ends
        // with this turn of the loop, before replyRouteFor locks again. After the second attempt
        // the takers found are used as they are.
        std::lock_guard lock(lock_);
        replyRoutes_.erase(controller.lineKey());
    }

    bool result = true;
    for (const Taker& taker : takers) {
        result = taker.own ? taker.own->commandParser()->commandControllerReceived(controller, received, commandName, params, device)
                           : taker.shared->parse(route->record, route->other, controller, received, commandName, params, device);
        // The first false ends it all: the remaining takers and the triggers do not get this
        // reply.
        if (!result) break;
    }
    if (result && takers.empty()) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "cc:received: on demand parser, no AC found: %@", addressOf(controller));
        // The reply is still parsed when no session takes it, by a parser with no delegate that
        // serves this one reply and is then detached.
        const auto parser = CommandParser::commandParserWithDelegate(nullptr, {}, feedbackRoutingTable());
        result = parser->commandControllerReceived(controller, received, commandName, params, device);
        parser->detach();
    }
    Value triggerDevice = device;
    // Used only to ask whether the triggers want the feedback; their parser is still given the
    // device exactly as it was received.
    if (triggerDevice.isNil()) triggerDevice = TovrinConfiguration::shared().deviceByUUID(controller.deviceUUID());
    TriggerController& triggers = TovrinApplication::shared().triggerController();
    if (result && triggers.wantsFeedbackForDevice(triggerDevice))
        result = triggers.commandParser()->commandControllerReceived(controller, received, commandName, params, device);
    return result;
}

void ActivityControllerManager::commandControllerConnectionTimedOutToAddress(CommandController& controller, const std::string& address) {
    const CoalescedEvents::Scope oneReport;
    // The list holds the controllers strongly, so one that is removed while another handles the
    // time-out stays valid until the walk ends. Those without a parser are passed over.
    for (const auto& activityController : relatedControllers(controller))
        if (CommandParser* parser = activityController->commandParser().get()) parser->commandControllerConnectionTimedOutToAddress(controller, address);
}

void ActivityControllerManager::commandControllerLastCommandFailedWithError(CommandController& controller, const Value& lastCommand,
                                                                            std::uint64_t errorCode) {
    const CoalescedEvents::Scope oneReport;
    const auto related = relatedControllers(controller);
    for (const auto& activityController : related)
        if (CommandParser* parser = activityController->commandParser().get())
            parser->commandControllerLastCommandFailedWithError(controller, lastCommand, errorCode);
    // Any session that shows the line settles it, even one without a parser; the fallback below is
    // only for a line nobody shows.
    if (!related.empty()) return;
    const auto all = activityControllers();
    const Value device = lastCommand.objectForKey("device");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity,
                     "commandController:lastCommand:failedWithError: no activity controllers registered for feedback from: %@ (%@, %@), controllers = %@",
                     device.objectForKey("address"), device.objectForKey("brand"), device.objectForKey("uuid"), listDescription(all));
    // Token refresh and pairing act on the device named in the command, whatever activity shows it.
    if (!all.empty()) all.front()->updateStatus(2, Value(errorCode), lastCommand);
}

std::optional<bool> ActivityControllerManager::commandControllerShouldLogAbandonedCommand(CommandController& controller,
                                                                                         const MutableDictionary& command) {
    // Starts as false and takes the answer of each parser in turn, with an empty answer read as
    // false. The result therefore always holds a value, the last parser's or false.
    std::optional<bool> result = false;
    for (const auto& activityController : relatedControllers(controller))
        if (CommandParser* parser = activityController->commandParser().get())
            result = parser->commandControllerShouldLogAbandonedCommand(controller, command).value_or(false);
    return result;
}

void ActivityControllerManager::commandControllerReceivedCookie(CommandController& controller, const std::string& cookie, const Value& device) {
    auto targets = relatedControllers(controller);
    if (targets.empty()) {
        const auto all = activityControllers();
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "commandController:receivedCookie: no AC registered for feedback from: %@ (%@, %@), controllers = %@",
                         device.objectForKey("address"), device.objectForKey("brand"), device.objectForKey("uuid"), listDescription(all));
        // A cookie for a line nobody shows goes to a single controller, the first in the order of
        // activityControllers(). With no controller at all it is dropped.
        if (!all.empty()) targets.push_back(all.front());
    }
    for (const auto& activityController : targets)
        if (CommandParser* parser = activityController->commandParser().get()) parser->commandControllerReceivedCookie(controller, cookie, device);
}

void ActivityControllerManager::commandControllerReceivedRedirect(CommandController& controller, const std::string& url, const Value& name,
                                                                  const Value& params, const Value& device) {
    auto targets = relatedControllers(controller);
    // The same fallback as for a cookie, so a redirect is handled by one controller even when no
    // session shows the line.
    if (targets.empty()) {
        const auto all = activityControllers();
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextActivity, "commandController:receivedRedirect: no AC registered for feedback from: %@ (%@, %@), controllers = %@",
                         device.objectForKey("address"), device.objectForKey("brand"), device.objectForKey("uuid"), listDescription(all));
        if (!all.empty()) targets.push_back(all.front());
    }
    for (const auto& activityController : targets)
        if (CommandParser* parser = activityController->commandParser().get())
            parser->commandControllerReceivedRedirect(controller, url, name, params, device);
}

bool ActivityControllerManager::commandControllerRequestUserInputWithReason(CommandController& controller, const std::string& reason,
                                                                            const Value& device) {
    // The parser's call stands to the left of the ||, so every parser is asked even after one has
    // said yes. The result is true when at least one of them did.
    bool asked = false;
    for (const auto& activityController : relatedControllers(controller))
        if (CommandParser* parser = activityController->commandParser().get())
            asked = parser->commandControllerRequestUserInputWithReason(controller, reason, device) || asked;
    return asked;
}
