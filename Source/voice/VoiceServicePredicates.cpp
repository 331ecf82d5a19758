// What a voice assistant may see, run and switch: the tests discovery and control share.
#include <map>

#include "config/TovrinConfiguration.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "voice/VoiceService.h"

namespace {

bool voicePredicateFlag(const Value& record, const char* key) { return record.objectForKey(key).asBool().value_or(false); }

bool voicePredicateDisallowedDevice(const Value& activity, const Value& deviceUUID) {
    const std::optional<std::string> uuid = deviceUUID.asString();
    if (!uuid || uuid->empty()) return false;
    const Value device = TovrinConfiguration::shared().deviceByUUID(*uuid);
    const std::optional<std::int64_t> type = device.objectForKey("type").asInteger();
    if (type != 30 && type != 31) return false;
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextVoice, "%@: activity %@ contains device type disallowed by Amazon Alexa: %@",
                     "activityContainsDisallowedDeviceTypes", activity.objectForKey("name"), device);
    return true;
}

}  // namespace

Value VoiceService::firstRunnableActivityInRoom(const Value& room) {
    for (const Value& activity : room.objectForKey("sources").asArray().value_or(Array::make())) {
        if (activityIsPowerOff(activity) || activityIsPopUpActivity(activity) || activityIsToggleActivity(activity)) continue;
        if (!activityHasTransitionDevice(activity) || activityContainsDisallowedDeviceTypes(activity)) continue;
        return activity;
    }
    return Value();
}

Value VoiceService::firstSystemOffActivityInRoom(const Value& room) {
    for (const Value& activity : room.objectForKey("sources").asArray().value_or(Array::make()))
        if (activityIsPowerOff(activity)) return activity;
    return Value();
}

bool VoiceService::activityContainsDisallowedDeviceTypes(const Value& activity) {
    if (voicePredicateDisallowedDevice(activity, activity.objectForKey("open"))) return true;
    for (const char* list : {"actions", "actionsstop"})
        for (const Value& action : activity.objectForKey(list).asArray().value_or(Array::make()))
            if (voicePredicateDisallowedDevice(activity, action.objectForKey("deviceuuid"))) return true;
    return false;
}

bool VoiceService::activityIsPopUpActivity(const Value& activity) { return voicePredicateFlag(activity, "popup"); }
bool VoiceService::activityIsToggleActivity(const Value& activity) { return voicePredicateFlag(activity, "toggle"); }
bool VoiceService::activityIsScene(const Value& activity) { return activity.objectForKey("type").asString() == std::optional<std::string>("scene"); }

bool VoiceService::activityHasTransitionDevice(const Value& activity) {
    const std::optional<std::string> open = activity.objectForKey("open").asString();
    return open && !open->empty();
}

bool VoiceService::isHiddenFromVoice(const Value& record) { return !record.objectForKey("alexahide").isNil(); }

const std::vector<std::string>& VoiceService::powerCommands() {
    static const std::vector<std::string> commands = {"POWER ON", "POWER OFF", "POWER TOGGLE"};
    return commands;
}

bool VoiceService::deviceSupportsPowerCommands(const Value& device) { return VoiceService::device(device, powerCommands()); }

bool VoiceService::deviceSupportsSetExplicitNumericValueCommands(const Value& device) {
    return VoiceService::device(device, {".VOLUME SET"});
}

std::optional<std::string> VoiceService::shortNameForDevice(const Value& device) {
    static const std::map<std::string, std::string> names = {
        {"C325A914-DCD6-4C7E-8BC7-DB0E5350541D", "Apple TV"},   {"250BAA08-A9C1-4DAE-B02B-8F9D576F41D3", "Apple TV"},
        {"334D0761-D2C3-4440-A423-32A2661362FF", "WeMo"},       {"8EFB06E2-C9EE-4C72-B18E-45D491D5C08A", "SoundTouch"},
        {"F46F9215-5390-443D-985A-E95EE22326BC", "Chromecast"}, {"0EC867D2-B238-44D4-942C-F7515039A18D", "HEOS"},
        {"79A1B299-48A3-4D69-BA51-B036E6E2E9C3", "Fire TV"},    {"F86D0AF3-1005-4CCD-B73C-067DB85969F3", "Hue"},
        {"F6E83AB0-9F02-401E-AF74-620F13754729", "ISY"},        {"9F5AF143-D2A8-4AF5-A2DD-932B9304F922", "iTunes"},
        {"54646BFE-31D4-4BDF-BC1F-17FE23D9779C", "Shield"},     {"92762F9B-A5CD-4B6E-B387-67DD770B1F03", "Remote Buddy"},
        {"6DA11148-C830-4234-BDA8-E7C55DD44871", "Veltis Hub"}, {"66554F3F-0001-45E3-B57C-78D0C94FC9DA", "Veltis Hub"},
        {"E6E3C815-D244-453C-9AE3-B747A220005D", "Sony Media Player"}, {"30C19A04-3960-4FC5-8FEE-84EA13416374", "Vera"},
        {"7DAA325F-0CA8-4E74-AAA7-D1777CA9D3C6", "VLC"},        {"42FC813D-EC17-4EC1-803F-13773D66D295", "WD TV"},
    };
    const auto found = names.find(device.objectForKey("codesetuuid").asString().value_or(""));
    if (found != names.end()) return found->second;
    return device.objectForKey("brand").asString();
}

std::optional<std::string> VoiceService::nameForDeviceType(std::int64_t type) {
    static const std::map<std::int64_t, std::string> names = {{2, "BluRay Player"}, {6, "DVD Player"}, {15, "Projector"}, {16, "Receiver"},
                                                              {23, "TV"},           {24, "TV"},         {25, "TV"},        {26, "TV"},
                                                              {30, "Camera"},       {32, "Light"},      {33, "Switch"},    {34, "Thermostat"}};
    const auto found = names.find(type);
    if (found == names.end()) return std::nullopt;
    return found->second;
}
