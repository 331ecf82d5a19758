/*
 * Builds a read-only index of the home for voice requests and keeps the newest one for sharing.
 * The constructor walks the rooms once, filling the name-matching lists from every room and the
 * discovery lists from rooms that are not hidden, and then ties each all-activities entry to its
 * room. current() reuses the kept index while the published rooms array is still the same object,
 * and otherwise builds a new one. A change of the rooms triggers that build on a background queue.
 * Callers hold shared pointers, so replacing the kept index does not disturb a request still
 * reading the old one.
 */
#include "voice/VoiceHomeIndex.h"

#include <mutex>

#include "config/TovrinConfiguration.h"
#include "configsync/TovrinGranuleClassification.h"
#include "foundation/BlockHelper.h"
#include "platform/NotificationCenter.h"
#include "voice/VoiceService.h"

namespace {

// A missing or non-text field reads as empty text, so records without a "uuid" all share the empty
// key.
std::string voiceIndexText(const Value& record, const char* key) { return record.objectForKey(key).asString().value_or(""); }

}  // namespace

VoiceHomeIndex::VoiceHomeIndex(Array roomsArrayToIndex) : roomsArray(std::move(roomsArrayToIndex)) {
    VoiceService& voice = VoiceService::shared();
    TovrinConfiguration& configuration = TovrinConfiguration::shared();
    // A name whose transformation fails gets an empty key instead of dropping its record, so rooms
    // stays parallel to roomsArray.
    const auto normal = [](const std::string& name, const VoiceService::Chain& chain) {
        return VoiceService::transformString(name, chain).value_or("");
    };
    // Holds pointers into rooms, so it is filled only after the loop below has added the last
    // room; a growing vector could move its elements.
    StringKeyedMap<const Room*> firstRoomByUUID;
    rooms.reserve(roomsArray.count());
    MutableArray roomsShown = MutableArray::make(), activitiesShown = MutableArray::make();
    MutableArray googleRoomsShown = MutableArray::make(), googleActivitiesShown = MutableArray::make();
    for (const Value& room : roomsArray) {
        rooms.push_back({room, normal(voiceIndexText(room, "name"), voice.tovrinRoomNameTransformations())});
        const std::string uuid = voiceIndexText(room, "uuid");
        const Array sources = room.objectForKey("sources").asArray().value_or(Array::make());
        // With a duplicate "uuid" the first room's activities stay, the same choice as emplace
        // makes for firstRoomByUUID below.
        if (activitiesByRoomUUID.find(uuid) == activitiesByRoomUUID.end()) {
            std::vector<Activity>& activities = activitiesByRoomUUID[uuid];
            for (const Value& activity : sources)
                activities.push_back({activity, normal(voiceIndexText(activity, "name"), voice.tovrinActivityNameTransformations())});
        }

        // Placed after the name lists on purpose: a hidden room keeps its normal forms for
        // matching, while everything below is discovery only.
        if (VoiceService::isHiddenFromVoice(room)) continue;
        const bool runnable = VoiceService::roomHasAtLeastOneRunnableActivity(room);
        // A room can be turned off only if it can be started and has a power-off activity;
        // otherwise it gets "turnOn" alone.
        const bool reversible = runnable && !voice.powerOffActivitiesInRoom(uuid).empty();
        if (runnable) {
            std::vector<std::string> actions = {"turnOn"};
            if (reversible) actions.push_back("turnOff");
            sceneActionsByUUID[uuid] = std::move(actions);
            roomsShown.addObject(room);
        }
        // Shared by the room and its activities: whether a scene is reversible is a property of
        // the room.
        const Dictionary googleAttributes = Dictionary::make({{"sceneReversible", reversible}});
        bool googleShowsRoom = false;
        for (const Value& activity : sources) {
            if (VoiceService::isHiddenFromVoice(activity) || VoiceService::activityContainsDisallowedDeviceTypes(activity) ||
                VoiceService::activityIsPowerOff(activity) || VoiceService::activityIsPopUpActivity(activity))
                continue;
            const std::string activityUUID = voiceIndexText(activity, "uuid");
            // An exposed activity gets both actions even where its room offers only "turnOn".
            sceneActionsByUUID[activityUUID] = {"turnOn", "turnOff"};
            activitiesShown.addObject(activity);
            // An activity can pass the filter above in a room with nothing runnable, for example
            // when it has no transition device. It is then exposed in general but left out of the
            // Google lists.
            if (!runnable) continue;
            googleActivitiesShown.addObject(activity);
            googleAttributesByUUID.insert_or_assign(activityUUID, googleAttributes);
            googleShowsRoom = true;
        }
        // Decided after the loop, since a runnable room still stays out when none of its
        // activities passed the filter.
        if (googleShowsRoom) {
            googleRoomsShown.addObject(room);
            googleAttributesByUUID.insert_or_assign(uuid, googleAttributes);
        }
        for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make())) {
            if (VoiceService::isHiddenFromVoice(device)) continue;
            visibleDevices.push_back(device);
            // Appends rather than assigns, so devices that share a "uuid" are all kept.
            visibleDevicesByUUID[voiceIndexText(device, "uuid")].push_back(device);
        }
    }
    exposedRooms = roomsShown.copy();
    exposedActivities = activitiesShown.copy();
    googleRooms = googleRoomsShown.copy();
    googleActivities = googleActivitiesShown.copy();
    for (const Room& room : rooms) firstRoomByUUID.emplace(voiceIndexText(room.room, "uuid"), &room);

    const MutableArray all = configuration.allActivitiesWithRoomPrefix(false, false);
    entries.reserve(all.count());
    for (const Value& entry : all) {
        // An entry whose room is unknown is kept, with a nil room and an empty room key.
        const auto room = firstRoomByUUID.find(voiceIndexText(entry, "roomuuid"));
        const bool found = room != firstRoomByUUID.end();
        entries.push_back({entry, normal(voiceIndexText(entry, "name"), voice.tovrinActivityNameTransformations()),
                           found ? room->second->room : Value(), found ? room->second->key : std::string()});
    }
}

namespace {

std::mutex voiceIndexMutex;
std::shared_ptr<const VoiceHomeIndex> voiceIndexLatest;  // under voiceIndexMutex

}  // namespace

std::shared_ptr<const VoiceHomeIndex> VoiceHomeIndex::current() {
    const Array published = TovrinConfiguration::shared().roomsArray();
    {
        std::lock_guard lock(voiceIndexMutex);
        // Compares the identity of the array, not its content, which is cheap enough for every
        // request; an equal but newly published array gets a new index.
        if (voiceIndexLatest && voiceIndexLatest->roomsArray.isIdenticalTo(published)) return voiceIndexLatest;
    }
    // Made outside the lock: two first requests after a change may both make one, and either serves;
    // one made of a home replaced meanwhile is not kept over a newer one.
    auto made = std::make_shared<const VoiceHomeIndex>(published);
    const bool stillPublished = TovrinConfiguration::shared().roomsArray().isIdenticalTo(published);
    std::lock_guard lock(voiceIndexMutex);
    // Suppose this thread indexed home A, home B was published meanwhile and another thread stored
    // B's index: stillPublished is false and an index is kept, so B's stays. The caller still gets
    // the index of A, the home published when it asked.
    if (stillPublished || !voiceIndexLatest) voiceIndexLatest = made;
    return made;
}

std::shared_ptr<const VoiceHomeIndex> VoiceHomeIndex::latest() {
    std::lock_guard lock(voiceIndexMutex);
    return voiceIndexLatest;
}

void VoiceHomeIndex::prepareAfterEveryChange() {
    static const ObserverToken observer = NotificationCenter::defaultCenter().addObserverForName(
        TovrinConfigDidChangeNotification, nullptr, nullptr, [](const Notification& notification) {
            for (const Value& granule : notification.userInfo.arrayForKey("itemGranules").value_or(Array::make())) {
                if (!TovrinGranuleClassification::isRoomsGranule(granule)) continue;
                // The result is dropped here because current() itself keeps it for the next
                // request. Building on a background queue keeps the regular expressions out of the
                // notification's delivery.
                BlockHelper::defaultQueueBlock([] { current(); });
                return;
            }
        });
    (void)observer;
}
