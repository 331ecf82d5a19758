// What a voice assistant may see, run and switch: the tests discovery and control share.
#include <map>

#include "config/KnownCodeSets.h"
#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "voice/VoiceService.h"

namespace {

bool voicePredicateFlag(const Value& record, const char* key) { return record.objectForKey(key).asBool().value_or(false); }

// Tests one device reference of an activity. A missing or empty uuid isn't a hit, so actions
// without a device pass.
bool voicePredicateDisallowedDevice(const Value& activity, const Value& deviceUUID) {
    const std::optional<std::string> uuid = deviceUUID.asString();
    if (!uuid || uuid->empty()) return false;
    const Value device = TovrinConfiguration::shared().deviceByUUID(*uuid);
    const std::optional<std::int64_t> type = device.objectForKey("type").asInteger();
    // The type is optional, and an absent one differs from both numbers, so a device that is
    // unknown or has no type isn't disallowed.
    if (type != 30 && type != 31) return false;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: activity %@ contains device type disallowed by Amazon Alexa: %@",
                     "activityContainsDisallowedDeviceTypes", activity.objectForKey("name"), device);
    return true;
}

}  // namespace

// Takes the first source, in list order, that passes both tests, or a nil value. The checks that
// read only the activity come before the one that has to look up devices.
Value VoiceService::firstRunnableActivityInRoom(const Value& room) {
    for (const Value& activity : room.objectForKey("sources").asArray().value_or(Array::make())) {
        if (activityIsPowerOff(activity) || activityIsPopUpActivity(activity) || activityIsToggleActivity(activity)) continue;
        if (!activityHasTransitionDevice(activity) || activityContainsDisallowedDeviceTypes(activity)) continue;
        return activity;
    }
    return Value();
}

// The counterpart of the runnable search: the first power-off source in list order, or a nil value
// if the room has none.
Value VoiceService::firstSystemOffActivityInRoom(const Value& room) {
    for (const Value& activity : room.objectForKey("sources").asArray().value_or(Array::make()))
        if (activityIsPowerOff(activity)) return activity;
    return Value();
}

// One hit is enough, whether in the transition device, in a start action or in a stop action.
// Missing action lists count as empty.
bool VoiceService::activityContainsDisallowedDeviceTypes(const Value& activity) {
    if (voicePredicateDisallowedDevice(activity, activity.objectForKey("open"))) return true;
    for (const char* list : {"actions", "actionsstop"})
        for (const Value& action : activity.objectForKey(list).asArray().value_or(Array::make()))
            if (voicePredicateDisallowedDevice(activity, action.objectForKey("deviceuuid"))) return true;
    return false;
}

bool VoiceService::activityIsPopUpActivity(const Value& activity) { return voicePredicateFlag(activity, "popup"); }
bool VoiceService::activityIsToggleActivity(const Value& activity) { return voicePredicateFlag(activity, "toggle"); }
// Comparing optionals makes a missing type unequal to "scene", with no separate test.
bool VoiceService::activityIsScene(const Value& activity) { return activity.objectForKey("type").asString() == std::optional<std::string>("scene"); }

// Reads the same field from which addPlaybackDevicesForActivity takes its transition device; empty
// text counts as none.
bool VoiceService::activityHasTransitionDevice(const Value& activity) {
    const std::optional<std::string> open = activity.objectForKey("open").asString();
    return open && !open->empty();
}

// The presence of the key decides and not its value, so a record that stores false here is hidden
// too.
bool VoiceService::isHiddenFromVoice(const Value& record) { return !record.objectForKey("alexahide").isNil(); }

const std::vector<std::string>& VoiceService::powerCommands() {
    // Built once on first use and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const std::vector<std::string> commands = {"POWER ON", "POWER OFF", "POWER TOGGLE"};
    return commands;
}

// The parameter hides the member function of the same name, so the call has to be qualified with
// the class.
bool VoiceService::deviceSupportsPowerCommands(const Value& device) { return VoiceService::device(device, powerCommands()); }

bool VoiceService::deviceSupportsSetExplicitNumericValueCommands(const Value& device) {
    return VoiceService::device(device, {".VOLUME SET"});
}

// The code set decides first and the brand is the fallback; a device with neither gives nothing.
// Several code sets may share one name, so the name can't be mapped back to a code set.
std::optional<std::string> VoiceService::shortNameForDevice(const Value& device) {
    static const std::map<std::string, std::string> names = {
        {kCodeSetAppleTVDACP, "Apple TV"},   {kCodeSetAppleTVIR, "Apple TV"},
        {kCodeSetWeMo, "WeMo"},       {kCodeSetBoseSoundTouch, "SoundTouch"},
        {kCodeSetChromecast, "Chromecast"}, {kCodeSetHEOS, "HEOS"},
        {kCodeSetFireTV, "Fire TV"},    {kCodeSetHue, "Hue"},
        {kCodeSetISY, "ISY"},        {kCodeSetITunes, "iTunes"},
        {kCodeSetShield, "Shield"},     {kCodeSetRemoteBuddy, "Remote Buddy"},
        {kCodeSetHub, "Veltis Hub"}, {kCodeSetHubAgent, "Veltis Hub"},
        {kCodeSetSonyMediaPlayer, "Sony Media Player"}, {kCodeSetVera, "Vera"},
        {kCodeSetVLC, "VLC"},        {kCodeSetWDTV, "WD TV"},
    };
    const auto found = names.find(device.objectForKey("codesetuuid").asString().value_or(""));
    if (found != names.end()) return found->second;
    return device.objectForKey("brand").asString();
}

// Several types share a name: 23 to 26 all give "TV". A type outside the table, such as 31, gives
// nothing instead of a default, so the caller must supply its own wording.
std::optional<std::string> VoiceService::nameForDeviceType(std::int64_t type) {
    static const std::map<std::int64_t, std::string> names = {{2, "BluRay Player"}, {6, "DVD Player"}, {15, "Projector"}, {16, "Receiver"},
                                                              {23, "TV"},           {24, "TV"},         {25, "TV"},        {26, "TV"},
                                                              {30, "Camera"},       {32, "Light"},      {33, "Switch"},    {34, "Thermostat"}};
    const auto found = names.find(type);
    if (found == names.end()) return std::nullopt;
    return found->second;
}
