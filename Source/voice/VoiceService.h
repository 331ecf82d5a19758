#pragma once
// VoiceService: what a spoken name means in this home. Voice front ends hand over names as they
// were heard ("living room", "PS four", "ESPN two"); the home holds them as typed ("Living Room",
// "Watch PS4", "ESPN2 HD"). Both sides are brought to a normal form by chains of small steps, then
// compared.
//
// Normal forms (VoiceServiceTransformations.cpp)
//   auto& voice = VoiceService::shared();
//   VoiceService::transformString("Watch TV", voice.tovrinActivityNameTransformations());   // "tv"
//   VoiceService::transformString("living room", voice.spokenRoomNameTransformations());    // "living"
//   A chain maps a step's code to the code of the next step (key 0: the first); 0, 9999 or a
//   missing key ends it, and so does a text that became empty. A step that gives nothing (a
//   malformed percent escape) makes the result nothing.
//
// Matching (VoiceServiceMatching.cpp), over the published configuration
//   voice.roomsMatchingName("living", false);                 // rooms whose normal name contains it;
//                                                             // the leading matches win when any
//   voice.activitiesMatchingName("PS four", roomUUID);        // that room's activities
//   voice.activitiesMatchingName("TV", std::optional("kitchen"), nullptr);   // every room's, by room name
//   voice.volumeDevicesMatchingActivity(...), playbackDevicesMatchingActivity(...): match records
//   {"room", "activity", "volumeDevice", "device"} for the intents that act on devices.
//   Comparisons ignore letter case by Unicode case folding ("KÜCHE" finds "Küche"); accents stay
//   significant. Nothing here fails: no match is an empty list.
//
// Channels (VoiceServiceChannels.cpp): a spoken channel name against a guide's favourites, by the
// normal channel name and by the logo's file name, then by abbreviation, then by edit distance.
//
// Threads: every operation may run on any thread; the tables and patterns are built once and
// never change; the configuration is read through its lock-free lookups, and the normal forms of
// its names through the VoiceHomeIndex.h made once per published home.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/Value.h"

class VoiceService {
public:
    // Step codes: general clean-ups, activity, room and channel vocabulary; 0 no step, 9999 stop.
    enum Transformation : int {
        TransformationNone = 0,
        TransformationStripWhitespace = 1,
        TransformationLowercase = 2,
        TransformationStripHyphens = 3,
        TransformationStripUnderscores = 4,
        TransformationRemovePercentEncoding = 5,
        TransformationStripLeadingVerbs = 1000,
        TransformationNormalizeTV = 1001,
        TransformationNormalizeDirecTV = 1002,
        TransformationNormalizeBluray = 1003,
        TransformationStripTrailingRoom = 2000,
        TransformationStripNonChannelChars = 3000,
        TransformationStripChannelTrailingHD = 3001,
        TransformationStripChannelImageNameDimension = 3002,
        TransformationStripChannelImageNameYear = 3003,
        TransformationStripChannelImageColorTag = 3004,
        TransformationStop = 9999,
    };
    using Chain = std::map<int, int>;
    // Takes the text, reports its own code through the pointer; nothing when the step fails.
    using TransformationBlock = std::function<std::optional<std::string>(const std::string& text, int* code)>;

    static VoiceService& shared();

    // --- Normal forms ---
    static std::optional<std::string> transformString(const std::optional<std::string>& text, const Chain& chain);
    // Nothing for 0, 9999 and every code without a step.
    static const TransformationBlock* blockForTransformation(int code);

    const Chain& spokenActivityNameTransformations() const { return spokenActivity_; }
    const Chain& tovrinActivityNameTransformations() const { return tovrinActivity_; }
    const Chain& spokenRoomNameTransformations() const { return spokenRoom_; }
    const Chain& tovrinRoomNameTransformations() const { return tovrinRoom_; }
    const Chain& spokenChannelNameTransformations() const { return spokenChannel_; }
    const Chain& tovrinChannelNameTransformations() const { return tovrinChannel_; }
    const Chain& tovrinChannelImageNameTransformations() const { return tovrinChannelImage_; }
    // Normal spoken activity name to normal configured name ("psfour" -> "ps4").
    const std::map<std::string, std::string>& tovrinActivityNamesByAlexaActivityName() const { return activityAliases_; }
    // Normal spoken channel name to the names it stands as in guides, in the order tried.
    const std::map<std::string, std::vector<std::string>>& channelAbbreviationsByName() const { return channelAbbreviations_; }

    // "Watch TV" -> "TV": the leading verb off, then blanks and tabs trimmed.
    std::string activityNameByStrippingLeadingVerb(const std::string& name) const;

    // --- Rooms and activities ---
    // Without a name: the only room of a one-room home unless requireRoomName, else none.
    Array roomsMatchingName(const std::optional<std::string>& name, bool requireRoomName) const;
    // The room's own activity records.
    Array activitiesMatchingName(const std::optional<std::string>& name, const std::string& roomUUID) const;
    // All-activities entries ("uuid", "name", "type", "roomuuid"), an exact room name first.
    Array activitiesMatchingName(const std::optional<std::string>& name, const std::optional<std::string>& roomName,
                                 std::nullptr_t) const;
    Array powerOffActivitiesInRoom(const std::string& roomUUID) const;
    Array powerOffActivitiesInRoomNamed(const std::optional<std::string>& roomName) const;

    // --- Devices to act on: match records {"room", "activity", "volumeDevice", "device"} ---
    static Value volumeDeviceForRoom(const Value& room);
    static bool addVolumeDeviceForActivity(const Value& activity, const Value& room, MutableArray& matches,
                                           std::set<std::string>& addedDeviceUUIDs);
    Array volumeDevicesMatchingActivity(const std::optional<std::string>& activityName, const std::string& roomUUID) const;
    Array volumeDevicesMatchingActivity(const std::optional<std::string>& activityName, const std::optional<std::string>& roomName,
                                        std::nullptr_t) const;
    static std::vector<std::string> deviceUUIDsForDevicesSupportingAnyCommand(const std::vector<std::string>& commands,
                                                                                const Value& room);
    static bool addPlaybackDevicesForActivity(const Value& activity, const std::vector<std::string>& commands, const Value& room,
                                              MutableArray& matches, std::set<std::string>& addedDeviceUUIDs);
    Array playbackDevicesMatchingActivity(const std::optional<std::string>& activityName, const std::vector<std::string>& commands,
                                          const std::string& roomUUID) const;
    Array playbackDevicesMatchingActivity(const std::optional<std::string>& activityName, const std::vector<std::string>& commands,
                                          const std::optional<std::string>& roomName, std::nullptr_t) const;

    // The room's current activity, nothing for none or its power-off activity.
    static Value currentActivityInRoom(const std::string& roomUUID);
    static bool activityIsPowerOff(const Value& activity);

    // The first of the commands the device's code set has a code for.
    static std::optional<std::string> firstCommandSupportedByDevice(const Value& device, const std::vector<std::string>& commands);

    // --- What voice assistants may run and switch (VoiceServicePredicates.cpp) ---
    // Not power-off, not pop-up, not toggle, no disallowed device type, and a transition device.
    static Value firstRunnableActivityInRoom(const Value& room);
    static bool roomHasAtLeastOneRunnableActivity(const Value& room) { return !firstRunnableActivityInRoom(room).isNil(); }
    // The first activity of the room whose "type" is "off".
    static Value firstSystemOffActivityInRoom(const Value& room);
    // Cameras (30) and alarms (31), as the transition device or the device of any action.
    static bool activityContainsDisallowedDeviceTypes(const Value& activity);
    static bool activityIsPopUpActivity(const Value& activity);
    static bool activityIsToggleActivity(const Value& activity);
    static bool activityIsScene(const Value& activity);
    static bool activityHasTransitionDevice(const Value& activity);
    // A record holding "alexahide" (any value) is hidden from voice assistants.
    static bool isHiddenFromVoice(const Value& record);
    static bool device(const Value& device, const std::vector<std::string>& supportsAtLeastOneCommand) {
        return firstCommandSupportedByDevice(device, supportsAtLeastOneCommand).has_value();
    }
    static bool deviceSupportsPowerCommands(const Value& device);
    static bool deviceSupportsSetExplicitNumericValueCommands(const Value& device);
    // The short name of the device's code set ("Apple TV"), else its "brand".
    static std::optional<std::string> shortNameForDevice(const Value& device);
    static std::optional<std::string> nameForDeviceType(std::int64_t type);
    static const std::vector<std::string>& powerCommands();

    // --- Channels ---
    // Normal channel name, and normal logo name, to the favourites that have it; empty indexes
    // are handed back as nothing.
    void favoriteChannels(const Array& favorites, std::optional<std::map<std::string, Array>>* byChannelName,
                          std::optional<std::map<std::string, Array>>* byImageName) const;
    // Nothing for an empty name or no favourites; otherwise the direct matches, or the closest key.
    std::optional<Array> channelsMatchingName(const std::string& name, const Array& favorites) const;
    // The first whose name ends in "hd" (or "hd" and one more character), else the last.
    static Value bestChannelFromChannelArray(const Array& channels);
    static std::vector<std::string> stringsSortedByDistanceToString(std::vector<std::string> strings, const std::string& target);
    static bool isValidChannelNumber(const std::optional<std::string>& text);

    // Case-folded containment; *leads tells whether the first occurrence starts the text.
    static bool containsFolded(const std::string& text, const std::string& part, bool* leads);

    VoiceService(const VoiceService&) = delete;
    VoiceService& operator=(const VoiceService&) = delete;

private:
    VoiceService();

    std::string spokenActivityKey(const std::optional<std::string>& name) const;

    Chain spokenActivity_, tovrinActivity_, spokenRoom_, tovrinRoom_, spokenChannel_, tovrinChannel_, tovrinChannelImage_;
    std::map<std::string, std::string> activityAliases_;
    std::map<std::string, std::vector<std::string>> channelAbbreviations_;
};
