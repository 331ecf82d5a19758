/*
 * Keeps usage records of activities and reads, resets and prunes them. A usage call turns into an
 * event with its time and goes to the queue, where apply() copies the activity's records, changes
 * the record of one node and sends the whole activity out as a granule. That order matters: each
 * event must read what the one before it wrote, so recording stays on the one queue. Reading the
 * latest use and pruning bypass the queue and run on the caller's thread against the configuration
 * document.
 */
#include "activities/ActivityAnalytics.h"

#include <string>
#include <vector>

#include "config/PairedDevices.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranule.h"
#include "foundation/CollectionHelpers.h"
#include "foundation/ObjectHelpers.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/DispatchQueue.h"

namespace {

constexpr const char* kState = "state";
constexpr const char* kActivityAnalytics = "aa";
constexpr const char* kLastUsed = "lastUsed";
constexpr const char* kRunning = "running";
// Keys of records written by older versions.
constexpr const char* kRetiredKeys[] = {"count", "duration", "restarted", "started"};

// Both levels may be absent from the document. Callers therefore check that what they get is a
// dictionary before they use it.
Value storedAnalytics(const Dictionary& document) { return document.objectForKey(kState).objectForKey(kActivityAnalytics); }

}  // namespace

ActivityAnalytics& ActivityAnalytics::shared() {
    // Never destroyed: events may still be queued while the process ends.
    static ActivityAnalytics* const analytics = new ActivityAnalytics();
    return *analytics;
}

ActivityAnalytics::ActivityAnalytics() : queue_(std::make_unique<DispatchQueue>("com.tovrin.activityAnalytics")) {}

ActivityAnalytics::~ActivityAnalytics() = default;

// The result is detached from the configuration: changes to it reach the document only when
// apply() sends it as a granule.
MutableDictionary ActivityAnalytics::activityAnalyticsDictForActivity(std::string_view activityUUID) {
    const Value stored = storedAnalytics(TovrinConfiguration::shared().tovrinData()).objectForKey(activityUUID);
    if (stored.isDictionary()) return *mutableCopyWithDeepCopiedMutableValues(stored).asMutableDictionary();
    return MutableDictionary::make();
}

std::optional<MutableDictionary> ActivityAnalytics::deviceDictFromActivityDict(MutableDictionary& activityDict) {
    // Takes the application's identifier directly and ignores an override set for tests; apply()
    // passes the identifier itself and so honours it.
    return deviceDictFromActivityDict(activityDict, TovrinApplication::shared().identifierForVendor());
}

// The returned record must share its content with activityDict, because apply() changes the record
// and then writes the whole activity.
std::optional<MutableDictionary> ActivityAnalytics::deviceDictFromActivityDict(MutableDictionary& activityDict, std::string_view nodeID) {
    if (nodeID.empty()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "startedActivity: missing device uuid");
        return std::nullopt;
    }
    if (std::optional<MutableDictionary> record = activityDict.objectForKey(nodeID).asMutableDictionary()) return record;
    // A record of another kind is replaced: the node's use is what this dictionary is for.
    MutableDictionary record = MutableDictionary::make();
    // Inserted before it is returned, so that values the caller sets afterwards belong to the
    // activity's dictionary.
    activityDict.setObject(record, nodeID);
    return record;
}

// --- Usage events -------------------------------------------------------------------------------

void ActivityAnalytics::startActivity(std::string_view activityUUID) { record(Event::start, activityUUID); }
void ActivityAnalytics::stopActivity(std::string_view activityUUID) { record(Event::stop, activityUUID); }
// A use moves "lastUsed" and leaves "running" alone, so using a running activity does not end its
// run.
void ActivityAnalytics::popupActivity(std::string_view activityUUID) { record(Event::use, activityUUID); }
void ActivityAnalytics::actionActivity(std::string_view activityUUID) { record(Event::use, activityUUID); }
void ActivityAnalytics::toggleActivity(std::string_view activityUUID) { record(Event::use, activityUUID); }
void ActivityAnalytics::systemOffActivity(std::string_view activityUUID) { record(Event::use, activityUUID); }
void ActivityAnalytics::resetActivity(std::string_view activityUUID) { record(Event::reset, activityUUID); }

void ActivityAnalytics::flush() {
    // An empty block on a serial queue runs after all blocks queued earlier, so waiting for it
    // waits for their writes.
    queue_->sync([] {});
}

// The uuid is copied into a string because the caller's view may be gone when the block runs. The
// node identifier, unlike the time, is looked up when the block runs.
void ActivityAnalytics::record(Event event, std::string_view activityUUID) {
    // The time of the use is the caller's; the work is the queue's.
    queue_->async([this, event, uuid = std::string(activityUUID), at = Date::now()] { apply(event, uuid, nodeIdentifier(), at); });
}

void ActivityAnalytics::apply(Event event, const std::string& activityUUID, const std::string& nodeID, Date at) {
    // Handled before any record is read: a reset covers all nodes, so it needs no node identifier
    // and works when that is empty. The nil value stands for removal.
    if (event == Event::reset) {
        TovrinGranule::updateActivityAnalyticsForActivityUUID(activityUUID, Value());
        return;
    }
    MutableDictionary activity = activityAnalyticsDictForActivity(activityUUID);
    std::optional<MutableDictionary> node = deviceDictFromActivityDict(activity, nodeID);
    if (!node) return;
    switch (event) {
        case Event::start:
            // A start of a running activity keeps the time it was started.
            if (!node->objectForKey(kRunning)) {
                // Start at 10:00 and again at 10:05 without a stop: "lastUsed" stays 10:00. After
                // a stop, the next start sets a new time.
                node->setObject(Value(at), kLastUsed);
                node->setObject(Value(true), kRunning);
            }
            break;
        case Event::stop:
            // Leaves without a write. The empty record that the look-up may have inserted exists
            // only in the local copy and vanishes with it.
            if (!node->objectForKey(kRunning)) return;
            node->removeObjectForKey(kRunning);
            break;
        case Event::use:
            node->setObject(Value(at), kLastUsed);
            break;
        case Event::reset:
            return;
    }
    // Sends the activity with the records of its other nodes, which were copied along and are
    // unchanged.
    TovrinGranule::updateActivityAnalyticsForActivityUUID(activityUUID, activity);
}

std::string ActivityAnalytics::nodeIdentifier() const {
    {
        // The lock covers just the override and is released before the application is asked, so no
        // outside call runs under it.
        std::lock_guard lock(nodeLock_);
        if (nodeOverride_) return *nodeOverride_;
    }
    return TovrinApplication::shared().identifierForVendor();
}

void ActivityAnalytics::setNodeIdentifierForTesting(std::optional<std::string> nodeID) {
    // Events still waiting in the queue take the new identifier too, since it is read when they
    // are applied. Call flush() first to keep earlier events under the old one.
    std::lock_guard lock(nodeLock_);
    nodeOverride_ = std::move(nodeID);
}

// --- Reading ------------------------------------------------------------------------------------

std::optional<Dictionary> ActivityAnalytics::analyticsForActivity(std::string_view activityUUID) const {
    if (activityUUID.empty()) return std::nullopt;
    MutableDictionary result = MutableDictionary::make({{"uuid", activityUUID}});
    std::optional<Date> latest;
    // Nodes used at 10:00 and 12:00 give "mru" 12:00. Records without a date are passed over, and
    // if none has one the result holds just "uuid".
    const Value stored = storedAnalytics(TovrinConfiguration::shared().tovrinData()).objectForKey(activityUUID);
    for (const DictionaryEntry& node : stored.asDictionary().value_or(Dictionary::make())) {
        const std::optional<Date> used = node.value.objectForKey(kLastUsed).asDate();
        if (used && (!latest || *used > *latest)) latest = used;
    }
    if (latest) result.setObject(Value(*latest), "mru");
    return result.copy();
}

// --- Validation ---------------------------------------------------------------------------------

std::int64_t ActivityAnalytics::validateAnalytics() { return validateAnalytics(TovrinConfiguration::shared()); }

// Builds a pruned copy beside the stored records and puts it in place at the end, so nothing is
// removed from a dictionary while it is walked.
std::int64_t ActivityAnalytics::validateAnalytics(TovrinConfiguration& configuration) {
    std::int64_t changes = 0;
    {
        // Opened before the document is read and kept until the block ends, so the reading and the
        // replacement fall within one edit. The log line comes after it.
        TovrinConfiguration::Edit edit(configuration, "validateAnalytics");
        const Dictionary document = configuration.tovrinData();
        const std::optional<Dictionary> stored = storedAnalytics(document).asDictionary();
        if (stored) {
            MutableDictionary pruned = MutableDictionary::make();
            for (const DictionaryEntry& activity : *stored) {
                if (configuration.activityByUUID(activity.key).isNil()) {
                    // Counts one change however many nodes the activity had. A vanished activity
                    // with three nodes plus a paired node with "count" and "duration" makes 1 + 2
                    // = 3 changes.
                    ++changes;
                    continue;
                }
                const std::optional<Dictionary> nodes = activity.value.asDictionary();
                if (!nodes) {
                    pruned.setObject(activity.value, activity.key);  // not ours to judge
                    continue;
                }
                MutableDictionary keptNodes = MutableDictionary::make();
                for (const DictionaryEntry& node : *nodes) {
                    // Pairing is checked against the same document the records came from. An
                    // activity that loses all its nodes here stays, with an empty dictionary.
                    if (!isDevicePairedInDocument(node.key, document)) {
                        ++changes;
                        continue;
                    }
                    const std::optional<Dictionary> record = node.value.asDictionary();
                    if (!record) {
                        keptNodes.setObject(node.value, node.key);
                        continue;
                    }
                    MutableDictionary upgraded = record->mutableCopy();
                    for (const char* key : kRetiredKeys) {
                        if (!upgraded.containsKey(key)) continue;
                        upgraded.removeObjectForKey(key);
                        ++changes;
                    }
                    // Keys are only ever removed from the copy, so an equal count means an
                    // untouched record, and the stored value is kept as it is.
                    keptNodes.setObject(upgraded.count() == record->count() ? node.value : Value(upgraded), node.key);
                }
                // The count is the quick test for dropped nodes; the comparison then finds records
                // that lost keys while the number of nodes stayed the same.
                pruned.setObject(keptNodes.count() == nodes->count() && keptNodes.isEqual(*nodes) ? activity.value : Value(keptNodes),
                                 activity.key);
            }
            // Without a change the editable root is not even requested, and the document keeps its
            // records as they are.
            if (changes > 0) {
                MutableDictionary root = edit.root();
                if (std::optional<MutableDictionary> state = editableDictionaryForKey(root, kState)) {
                    state->setObject(pruned, kActivityAnalytics);
                }
            }
        }
    }
    TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Upgraded %ld %@ in Tovrin Activity Analytics configuration.", changes,
                     std::string(changes == 1 ? "item" : "items"));
    return changes;
}
