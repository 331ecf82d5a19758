// TovrinSync: the nodes heard on the sync port.

#include <algorithm>

#include "config/TovrinConfiguration.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "platform/Date.h"
#include "platform/NotificationCenter.h"
#include "sync/TovrinSync.h"

namespace {

// Seconds, the unit of visibleDeviceLifetimeSeconds, so that ages can be compared with it
// directly.
double secondsNow() { return Date::now().timeIntervalSince1970(); }

// A message without a command compares unequal to both names and is no presence.
bool isPresence(const Dictionary& message) {
    const std::optional<std::string> command = message.stringForKey("command");
    return command == "announce" || command == "announcereply";
}

}  // namespace

// Called after visibleMutex_ is released, so that an observer may read the list, which takes the
// same lock. The dictionary has either the "id" of one sender or "reset" for the whole list.
void TovrinSync::postVisibleDevicesChange(const Dictionary& userInfo) {
    NotificationCenter::defaultCenter().postNotificationName(RSVisibleDevicesDidChangeNotification, Value(), userInfo);
}

// An address inside the message wins over the one the datagram came from, which only fills a
// missing or empty one. Messages other than presence and "bye" change nothing.
void TovrinSync::trackVisibleDevicesForMsgDict(const Dictionary& message, const std::string& senderAddress) {
    if (message.empty()) return;
    Dictionary tracked = message;
    if (message.stringForKey("address").value_or("").empty()) {
        if (senderAddress.empty()) {
            DebugBreak::debugBreak();
            return;
        }
        MutableDictionary withAddress = message.mutableCopy();
        withAddress.setObject(senderAddress, "address");
        tracked = withAddress;
    }
    // A discovery message has home "*" and sync 0; recording it would overwrite the real values in
    // its sender's record.
    if (isPresence(tracked) && tracked.stringForKey("subcommand") != "discovery") {
        addVisibleDevice(tracked);
    } else if (tracked.stringForKey("command") == "bye") {
        removeVisibleDevice(tracked);
    }
}

// The command is dropped so that an "announce" and an "announcereply" with otherwise equal fields
// give equal records. Left in, each switch between the two would count as a change and post a
// notification.
MutableDictionary TovrinSync::visibleDevice(const Dictionary& record, bool online) {
    MutableDictionary device = record.mutableCopy();
    device.removeObjectForKey("command");
    device.setObject(online, "online");
    return device;
}

// Adds or refreshes the one record of a sender. Observers hear of it only when the record is new
// or differs, so of three identical announcements the first may notify and the other two just
// renew the time.
void TovrinSync::addVisibleDevice(const std::optional<Dictionary>& message) {
    if (!message) return;
    const std::optional<std::string> sender = message->stringForKey("sender");
    if (!sender || sender->empty()) {
        // Without an identity every copy would become a record of its own.
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "TovrinSync: visible device without sender not recorded");
        return;
    }
    const Dictionary record = visibleDevice(*message, true).copy();
    const double now = secondsNow();
    bool changed = false;
    {
        std::lock_guard guard(visibleMutex_);
        auto found = std::find_if(visibleDevices_.begin(), visibleDevices_.end(),
                                  [&](const VisibleEntry& entry) { return entry.record.stringForKey("sender") == sender; });
        if (found == visibleDevices_.end()) {
            // Done before adding, and only for a new sender: a full list drops to one below the
            // maximum and the new entry fills it again. Until a new sender appears, expired
            // records stay in the list. Records pruned here get no notification of their own.
            pruneVisibleDevicesLocked(now);
            visibleDevices_.push_back({record, now});
            changed = true;
        } else {
            // Renewed even when the record is unchanged; otherwise a node that keeps announcing
            // the same thing would expire.
            found->lastHeard = now;
            if (!found->record.isEqual(record)) {
                found->record = record;
                changed = true;
            }
        }
    }
    if (changed) postVisibleDevicesChange(Dictionary::make({{"id", *sender}}));
}

// Marks the sender offline instead of erasing it, so it stays listed until pruned. Of the three
// copies of a goodbye the first changes the record and the others compare equal, so one
// notification is posted. An unknown sender is ignored.
void TovrinSync::removeVisibleDevice(const std::optional<Dictionary>& message) {
    if (!message) return;
    const std::optional<std::string> sender = message->stringForKey("sender");
    if (!sender) return;
    bool changed = false;
    {
        std::lock_guard guard(visibleMutex_);
        auto found = std::find_if(visibleDevices_.begin(), visibleDevices_.end(),
                                  [&](const VisibleEntry& entry) { return entry.record.stringForKey("sender") == sender; });
        if (found != visibleDevices_.end()) {
            // Made from the stored record, because a goodbye lacks fields such as the model and
            // the room.
            const Dictionary offline = visibleDevice(found->record, false).copy();
            // The lifetime of an offline record counts from its last goodbye.
            found->lastHeard = secondsNow();
            if (!found->record.isEqual(offline)) {
                found->record = offline;
                changed = true;
            }
        }
    }
    if (changed) postVisibleDevicesChange(Dictionary::make({{"id", *sender}}));
}

// Drops records not heard for the lifetime, then, while the list is full, the offline record heard
// longest ago, else the one heard longest ago. This node's own record (the first) stays.
void TovrinSync::pruneVisibleDevicesLocked(double now) {
    // Worked out anew at each use, because erasing invalidates iterators. In an empty list,
    // begin() + 1 would lie past the end.
    const auto firstOther = [&] { return visibleDevices_.empty() ? visibleDevices_.end() : visibleDevices_.begin() + 1; };
    visibleDevices_.erase(std::remove_if(firstOther(), visibleDevices_.end(),
                                         [&](const VisibleEntry& entry) { return now - entry.lastHeard > visibleDeviceLifetimeSeconds; }),
                          visibleDevices_.end());
    // The second condition leaves min_element at least one entry besides the first, so its result
    // can be dereferenced.
    while (visibleDevices_.size() >= maxVisibleDevices && visibleDevices_.size() > 1) {
        auto oldest = std::min_element(firstOther(), visibleDevices_.end(), [](const VisibleEntry& a, const VisibleEntry& b) {
            const bool aOnline = a.record.boolForKey("online").value_or(false);
            const bool bOnline = b.record.boolForKey("online").value_or(false);
            // Offline sorts lower: an offline record heard 10 seconds ago goes before an online
            // one heard 500 seconds ago.
            if (aOnline != bOnline) return !aOnline;
            return a.lastHeard < b.lastHeard;
        });
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextSync, "TovrinSync: visible devices full; forgetting %@",
                         oldest->record.stringForKey("sender"));
        visibleDevices_.erase(oldest);
    }
}

MutableDictionary TovrinSync::currentVisibleDevice() { return visibleDevice(generateAnnounceMessageIsReply(false), true); }

// Goes through addVisibleDevice(), so the entry is found by its sender and observers are told only
// of a real change.
void TovrinSync::updateCurrentVisibleDevice() { addVisibleDevice(currentVisibleDevice().copy()); }

// Puts this node's record first, the place that pruning spares. The record is built before
// locking, so the configuration and defaults are not read under visibleMutex_.
void TovrinSync::resetVisibleDeviceList() {
    const Dictionary own = currentVisibleDevice().copy();
    {
        std::lock_guard guard(visibleMutex_);
        visibleDevices_.clear();
        visibleDevices_.push_back({own, secondsNow()});
    }
    postVisibleDevicesChange(Dictionary::make({{"reset", true}}));
}

// Returns a snapshot: callers can go through it without the lock, and later changes to the list do
// not reach it.
Array TovrinSync::rsVisibleDevices() const {
    std::vector<Value> records;
    {
        std::lock_guard guard(visibleMutex_);
        records.reserve(visibleDevices_.size());
        for (const VisibleEntry& entry : visibleDevices_) records.push_back(entry.record);
    }
    return Array::make(std::move(records));
}

// Picks agents or handsets from a snapshot of the list and sorts them for display. Records whose
// version is not a number, or is another protocol version, are left out.
MutableArray TovrinSync::visibleRecordsFiltered(bool agents) const {
    std::vector<Value> records;
    for (const Value& record : rsVisibleDevices()) {
        const Value version = record.objectForKey("version");
        if (!version.isNumber() || version.asInteger() != protocolVersion) continue;
        const bool agent = record.objectForKey("agent").asBool().value_or(false);
        if (agent == agents) records.push_back(record);
    }
    // Agents: the configured remote-access agent first; handsets: this node first.
    std::optional<std::string> first;
    if (agents) {
        // Without a configured agent this stays empty, and the order starts with the online state.
        first = Value(TovrinConfiguration::shared().tovrinData()).objectForKey("remoteAccess").objectForKey("agent").objectForKey("agent").asString();
    } else {
        first = rsLocalSender_;
    }
    // The preferred record comes first even when offline, then online before offline, then by
    // name. Offline "Attic" thus follows online "Kitchen". Equal records keep their order in the
    // list, since the sort is stable.
    std::stable_sort(records.begin(), records.end(), [&](const Value& a, const Value& b) {
        if (first) {
            const bool aFirst = a.objectForKey("sender").asString() == first;
            const bool bFirst = b.objectForKey("sender").asString() == first;
            if (aFirst != bFirst) return aFirst;
        }
        const bool aOnline = a.objectForKey("online").asBool().value_or(false);
        const bool bOnline = b.objectForKey("online").asBool().value_or(false);
        if (aOnline != bOnline) return aOnline;
        return localizedCompare(a.objectForKey("name").asString().value_or(""), b.objectForKey("name").asString().value_or(""), false) < 0;
    });
    return MutableArray::make(std::move(records));
}

MutableArray TovrinSync::allVisibleAgents() const { return visibleRecordsFiltered(true); }

MutableArray TovrinSync::allVisibleTovrins() const { return visibleRecordsFiltered(false); }

// Searches agents only, in sorted order: if two have the same address, the configured agent is
// returned, or else an online one before an offline one.
std::optional<Dictionary> TovrinSync::visibleAgentWithIPAddress(std::string_view address) const {
    if (address.empty()) return std::nullopt;
    for (const Value& record : allVisibleAgents()) {
        if (record.objectForKey("address").asString() == address) return record.asDictionary();
    }
    return std::nullopt;
}
