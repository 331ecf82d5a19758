#pragma once
// VoiceHomeIndex: what a voice request needs to know of the home, prepared once per published
// rooms array instead of per request: the normal forms of the room and activity names (whose
// steps run regular expressions) and what smart-home discovery shows of rooms, activities and
// devices.
//
//   const std::shared_ptr<const VoiceHomeIndex> index = VoiceHomeIndex::current();
//   for (const VoiceHomeIndex::Room& room : index->rooms) ... room.key ...
//
// current() hands out the index of the rooms array published now, making it on the first call
// after a change; prepareAfterEveryChange() (installed by the agent at start) makes it on a worker
// as soon as a change of the rooms is applied, so that a request finds it made. Threads: an index
// never changes once made, so any thread reads it without a lock; the one kept for the next call
// is swapped under a short lock.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/StringKeyedMap.h"
#include "platform/Value.h"

struct VoiceHomeIndex {
    struct Room {
        Value room;
        std::string key;  // the normal form of its "name"
    };
    struct Activity {
        Value activity;
        std::string key;  // the normal form of its "name"
    };
    // An entry of the all-activities list ("uuid", "name", "type", "roomuuid").
    struct Entry {
        Value entry;
        std::string key;      // the normal form of the entry's name
        Value room;           // the first room with its "roomuuid", nil for none
        std::string roomKey;  // the normal form of that room's name
    };

    explicit VoiceHomeIndex(Array roomsArray);
    static std::shared_ptr<const VoiceHomeIndex> current();
    // The index made last, without making one; nothing before the first.
    static std::shared_ptr<const VoiceHomeIndex> latest();
    static void prepareAfterEveryChange();

    Array roomsArray;  // what it was made from
    std::vector<Room> rooms;
    StringKeyedMap<std::vector<Activity>> activitiesByRoomUUID;  // the first room with that "uuid"
    std::vector<Entry> entries;

    // --- What smart-home discovery shows: nothing of a hidden room, whatever it holds ---
    Array exposedRooms = Array::make();       // with a runnable activity
    Array exposedActivities = Array::make();  // neither hidden, power-off, pop-up nor with a disallowed device
    std::vector<Value> visibleDevices;        // not hidden; their code sets decide what they show
    // The actions of the exposed rooms and activities by "uuid".
    std::map<std::string, std::vector<std::string>> sceneActionsByUUID;
    // The visible devices by "uuid", in configuration order.
    StringKeyedMap<std::vector<Value>> visibleDevicesByUUID;

    // What a Google SYNC shows: the rooms with a runnable activity and at least one exposed one,
    // those activities, and the attributes of each ("sceneReversible": the room has a power-off
    // activity) by "uuid".
    Array googleRooms = Array::make();
    Array googleActivities = Array::make();
    std::map<std::string, Dictionary> googleAttributesByUUID;
};
