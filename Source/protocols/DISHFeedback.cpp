// DISH receiver replies. Bodies are outside input: read with the capped JSON reader, fields by kind.

#include "protocols/DISHFeedback.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "config/DeviceSecrets.h"
#include "config/DeviceStatus.h"
#include "config/TovrinConfiguration.h"
#include "config/TovrinApplication.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/DateHelpers.h"
#include "foundation/SecretRedaction.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Format.h"
#include "platform/JSONSerialization.h"
#include "protocols/DISHChannelMap.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr const char* kDISHFamily = "DISH";
constexpr const char* kDISHConnectionKey = "dishConnectionID";

// success is set only from a parsed object, so a true success means that object holds a value.
struct DISHReply {
    std::optional<Dictionary> object;
    bool success = false;
};

// Text after the last closing brace is cut off before parsing, so a reply such as {"result":1}
// followed by stray characters still reads. Without a brace the whole text is tried. An empty
// reply yields no object and is not logged.
DISHReply readDISHReply(const std::string& text) {
    DISHReply reply;
    const std::size_t end = text.rfind('}');
    const std::string body = end == std::string::npos ? text : text.substr(0, end + 1);
    reply.object = JSONSerialization::JSONObjectWithData(Bytes(body.begin(), body.end())).asDictionary();
    if (!reply.object && !text.empty()) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "DISH reply is not a JSON object: %@", loggableReply(text));
    // Success means "result" is exactly 1; a missing or unreadable result counts as failure.
    if (reply.object) reply.success = JSONReplyFields(*reply.object, kDISHFamily).wholeNumber("result") == 1;
    return reply;
}

// Strips a "-00" ending, then leading zeros: "0105-00" becomes "0105" and then "105". Another
// sub-channel is kept, as in "105-01"; a text of zeros alone becomes "0", and an empty one stays
// empty.
std::string dishChannelNumber(std::string displayChannel) {
    if (displayChannel.size() >= 3 && displayChannel.compare(displayChannel.size() - 3, 3, "-00") == 0) displayChannel.resize(displayChannel.size() - 3);
    const std::size_t first = displayChannel.find_first_not_of('0');
    if (first == std::string::npos) return displayChannel.empty() ? displayChannel : "0";
    return displayChannel.substr(first);
}

// Builds a complete new map from "svc_list" and replaces the old one, so services no longer listed
// disappear. Without a readable list the old map stays, but an empty list stores an empty map.
void rebuildChannelMap(CommandParser& parser, const Dictionary& object) {
    const std::optional<Array> services = JSONReplyFields(object, kDISHFamily).array("svc_list");
    if (!services) return;
    MutableDictionary map = MutableDictionary::make();
    for (const Value& service : *services) {
        const std::optional<Dictionary> entry = service.asDictionary();
        // Ids and channel numbers may arrive as text or as numbers; both are stored as text,
        // because the map's lookups compare against text.
        const std::optional<std::string> key = entry ? textFromValue(entry->objectForKey("svc")) : std::nullopt;
        if (!key) {
            JSONReplyFields::logWrongKind(kDISHFamily, "svc_list", service);
            continue;
        }
        MutableDictionary channel = MutableDictionary::make();
        if (auto major = textFromValue(entry->objectForKey("major"))) channel.setObject(Value(*major), "major");
        if (auto name = entry->objectForKey("svc_name"); name.isString()) channel.setObject(name, "svc_name");
        if (auto usvc = textFromValue(entry->objectForKey("usvc"))) channel.setObject(Value(*usvc), "usvc");
        // Kept as a number, since dishChannelServiceID ranks services by it.
        if (auto vtype = entry->objectForKey("vtype"); vtype.isNumber()) channel.setObject(vtype, "vtype");
        // If a service id is listed twice, the later entry replaces the earlier one.
        map.setObject(Value(channel.copy()), *key);
    }
    storeDISHChannelMap(parser, map.copy());
}

// Addresses the command to the parser's own device rather than the one in the reply; without a
// device record nothing is sent.
void dishSendToMainDevice(CommandParser& parser, CommandController& controller, const std::string& name, const std::optional<Dictionary>& params) {
    if (const std::optional<Dictionary> main = parser.device().asDictionary()) sendFollowUp(controller, name, *main, params);
}

std::string textOrEmpty(const JSONReplyFields& fields, const char* key) { return fields.textOrNumber(key).value_or(""); }

// Reports the current programme field by field, then as one now-playing record when it has a
// title. The DVR information at the end is handled whether or not the reply holds an event.
void reportProgramme(CommandParser& parser, const Dictionary& object, const FeedbackReply& reply) {
    const Value device(reply.device);
    const JSONReplyFields fields(object, kDISHFamily);
    DISHState& state = parser.familyState<DISHState>();
    const std::optional<Dictionary> event = fields.dictionary("evt_info");
    const std::optional<Dictionary> service = fields.dictionary("svc_info");
    const Value dvrInfo = object.objectForKey("dvr_info");
    if (event) {
        const JSONReplyFields eventFields(*event, kDISHFamily);
        // An empty dictionary stands in for a missing "svc_info", so the channel texts below read
        // as empty and the event is still reported.
        const JSONReplyFields serviceFields(service ? *service : Dictionary::make(), kDISHFamily);
        const std::string title = textOrEmpty(eventFields, "title"), episode = textOrEmpty(eventFields, "eps_name");
        const std::string image = textOrEmpty(eventFields, "img");
        const std::string displayChannel = textOrEmpty(serviceFields, "disp_ch"), serviceName = textOrEmpty(serviceFields, "svc_name");
        const std::optional<std::int64_t> start = eventFields.wholeNumber("start");
        const std::optional<std::int64_t> duration = eventFields.wholeNumber("duration");

        const Value favorite = dishChannelFromServiceID(parser, serviceFields.textOrNumber("svc"), displayChannel);
        // An event with no channel, service, title or episode leads to a new attach request; a
        // successful reply to it stores a fresh connection id for later programme requests. The
        // method still goes on to report the DVR information.
        if (displayChannel.empty() && serviceName.empty() && title.empty() && episode.empty()) {
            dishSendToMainDevice(parser, reply.controller, ".ATTACH STATUS", std::nullopt);
        }
        // A matching favourite supplies the channel in the guide's own spelling; otherwise the
        // displayed number is normalised, so "0105-00" is reported as "105".
        const std::string channel = favorite.isNil() ? dishChannelNumber(displayChannel) : textFromValue(favorite.objectForKey("channel")).value_or("");
        const Date startDate = Date::dateWithTimeIntervalSince1970(static_cast<double>(static_cast<std::int32_t>(start.value_or(0))));
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Dish Tuner (chnum = %@, show = %@, episode = %@, start = %@, duration = %@)", Value(channel),
                         Value(title), Value(episode), Value(startDate), duration ? Value(*duration) : Value());
        if (!serviceName.empty()) parser.incFeedbackParam(FeedbackChannel, Value(), Value(serviceName), device, 0);
        if (!channel.empty()) parser.incFeedbackParam(FeedbackChannelNumber, Value(), Value(channel), device, 0);
        if (!episode.empty()) parser.incFeedbackParam(FeedbackEpisodeTitle, Value(), Value(episode), device, 0);
        // The now-playing record and the tuner update need a title. Without one, the fields
        // reported above still go out and the earlier record is left alone.
        if (!title.empty()) {
            MutableDictionary entry = MutableDictionary::make({{"show", title}});
            if (!channel.empty()) entry.setObject(Value(channel), "chnum");
            entry.setObject(Value(startDate), "start");
            // The event's duration is scaled by 60 for the record: 30 is stored as 1800, and a
            // missing one as 0.
            entry.setObject(Value(duration.value_or(0) * 60), "duration");
            const std::string address = reply.device.stringForKey("address").value_or("");
            if (!image.empty()) entry.setObject(Value(stringWithFormat("http://%@/%@", address, image)), "backdropurl");
            parser.incFeedbackParam(FeedbackShowTitle, Value(), Value(title), device, 0);
            if (!episode.empty()) entry.setObject(Value(episode), "episode");
            if (!serviceName.empty()) entry.setObject(Value(serviceName), "channel");
            storeNowPlayingRecord(parser, entry.copy());
            parser.incTunerUpdate(device);
        }
    }
    // Replaced on every call, even with nil, so details from an earlier programme do not linger.
    state.dishDVRInfo = dvrInfo;
    parser.incDVRInfo(dvrInfo, device);
}

// Whole minutes, with leftover seconds dropped. Just 60 and 120 minutes turn into hours: 3600
// gives "1h", 5400 gives "90m" and 10800 gives "180m".
std::string timerLength(std::int64_t seconds) {
    const std::int64_t minutes = seconds / 60;
    if (minutes == 60) return "1h";
    if (minutes == 120) return "2h";
    return std::to_string(minutes) + "m";
}

const char* frequencyLabel(std::int64_t frequency) {
    static const char* const labels[] = {"Once", "Weekly", "M-F", "Daily", "All", "New"};
    // The label is picked by position, so 1 is "Weekly"; a value outside 0 to 5 gives a null
    // pointer, which the caller must test before using it as text.
    return frequency >= 0 && frequency < 6 ? labels[frequency] : nullptr;
}

std::string weekdayAbbreviation(const Date& date) {
    const std::time_t seconds = static_cast<std::time_t>(date.timeIntervalSince1970());
    // Zeroed first, so the weekday index is valid even if the conversion fails. localtime_r fills
    // this local structure instead of a shared buffer, and the day is that of the hub's local time
    // zone.
    std::tm parts{};
    localtime_r(&seconds, &parts);
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    return days[parts.tm_wday % 7];
}

// Turns the receiver's timers into display rows ordered by priority. A reply without a readable
// "tm_list" still reports an empty list, so the receiver of the feedback learns that there are no
// rows to show.
void reportTimers(CommandParser& parser, const Dictionary& object, const FeedbackReply& reply) {
    const std::optional<Array> timers = JSONReplyFields(object, kDISHFamily).array("tm_list");
    struct TimerItem {
        std::int64_t priority;
        Dictionary item;
    };
    std::vector<TimerItem> items;
    const Value mainDevice = parser.device();
    const std::string address = reply.device.stringForKey("address").value_or("");
    for (const Value& element : timers ? *timers : Array::make()) {
        const std::optional<Dictionary> timer = element.asDictionary();
        if (!timer) {
            JSONReplyFields::logWrongKind(kDISHFamily, "tm_list", element);
            continue;
        }
        const std::optional<Dictionary> event = JSONReplyFields(*timer, kDISHFamily).dictionary("evt_tmr");
        const JSONReplyFields eventFields(event ? *event : Dictionary::make(), kDISHFamily);
        const std::optional<std::int64_t> duration = eventFields.wholeNumber("duration");
        // A timer with a missing, zero or negative duration gets no row.
        if (!duration || *duration <= 0) continue;
        const Date start = Date::dateWithTimeIntervalSince1970(static_cast<double>(eventFields.wholeNumber("start_tm").value_or(0)));
        std::string left = formatHoursAndMinutes(start) + " - " + weekdayAbbreviation(start);
        // The frequency is left out when it is missing or has no label. With "freq" 1 and a
        // duration of 3600, a Monday timer's text ends in "Mon - Weekly - 1h".
        if (const std::optional<std::int64_t> frequency = eventFields.wholeNumber("freq"); frequency && frequencyLabel(*frequency)) {
            left += std::string(" - ") + frequencyLabel(*frequency);
        }
        left += " - " + timerLength(*duration);
        std::string right = eventFields.text("svc_name").value_or("");
        if (const auto displayChannel = eventFields.textOrNumber("disp_ch")) right += " - " + *displayChannel;

        // The row starts as a copy of the timer, so the receiver's own members travel with it
        // beside the display fields added here.
        MutableDictionary item = timer->mutableCopy();
        item.setObject(Value(6), "accessory");
        if (const auto image = JSONReplyFields(*timer, kDISHFamily).text("img")) {
            item.setObject(Value(stringWithFormat("http://%@/%@", address, *image)), "imageURL");
        }
        item.setObject(Value(left), "left");
        item.setObject(Value(right), "right");
        item.setObject(Value("open"), "tap");
        item.setObject(Value(true), "gdevt");
        item.setObject(mainDevice, "devices");
        item.setObject(timer->objectForKey("name"), "chname");
        // The priority is kept next to the row for sorting; a missing one counts as 0 and so sorts
        // ahead of positive priorities.
        items.push_back({wholeNumberFromValue(timer->objectForKey("priority")).value_or(0), item.copy()});
    }
    // Lower numbers come first. The stable sort keeps timers of equal priority in the order the
    // receiver sent them.
    std::stable_sort(items.begin(), items.end(), [](const TimerItem& a, const TimerItem& b) { return a.priority < b.priority; });
    MutableArray list = MutableArray::make();
    for (const TimerItem& timer : items) list.addObject(Value(timer.item));
    parser.incTimerItems(Value(list.copy()), Value(reply.device));
}

// Needs both the name and the password; if either is missing, nothing is changed. The name goes
// into the device records as "auth1", while the password takes a separate path into DeviceSecrets.
void storeCredentials(CommandParser& parser, const Dictionary& object, const FeedbackReply& reply) {
    const JSONReplyFields fields(object, kDISHFamily);
    const std::optional<std::string> name = fields.text("name"), password = fields.text("passwd");
    if (!name || !password) return;
    const std::string brand = reply.device.stringForKey("brand").value_or(""), address = reply.device.stringForKey("address").value_or("");
    TovrinGranule::updateDevicesWithBrand(brand, address, Value(*name), "auth1");
    // The password is a device secret: kept for each receiver at that address, never in a record
    // that syncs or goes out as feedback.
    for (const Value& room : parser.tc().roomsArray()) {
        for (const Value& device : room.objectForKey("devices").asArray().value_or(Array::make())) {
            // Brand and address must both match. The same receiver can be listed in several rooms
            // under different uuids, and the password is stored per uuid.
            if (device.objectForKey("brand") != Value(brand) || device.objectForKey("address") != Value(address)) continue;
            DeviceSecrets::setPassword(device.objectForKey("uuid").asString().value_or(""), *password);
        }
    }
    MutableDictionary updated = reply.device.mutableCopy();
    updated.setObject(Value(*name), "auth1");
    // The record in the reply may already carry a password, so the key is removed before the copy
    // is shared with the activity and sent as feedback.
    updated.removeObjectForKey(DeviceSecrets::passwordKey);
    updateActivityDevice(parser, updated.copy());
    parser.incAuthentication(Value(updated.copy()));
    // The log shows only that credentials arrived.
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "parseReceived: dishUsername %@ dishPassword %@", kRedactedText, kRedactedText);
}

// Listeners tell the two uses apart by "recordingStatus": 1 answers a record request and 2 a
// delete.
void recordingChanged(CommandParser& parser, const Dictionary& value, const Value& device) {
    parser.incFeedbackType(Value(value), FeedbackBrowserRecordingChanged, "", Dictionary::make(), device);
}

}  // namespace

// Dispatches on the command that was answered. The replies form a chain: an attach stores the
// connection id, a channel reply uses that id to request the programme, and the programme reply
// reports it, asking for a new attach if it comes back blank. Commands not listed here do nothing
// beyond the log line.
void DISHFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    const DISHReply dish = readDISHReply(reply.text);
    const std::string& command = reply.command;
    const Value device(reply.device);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Dish Feedback %@: %@", Value(command), dish.object ? Value(*dish.object) : Value());
    // An empty object stands in for an unreadable reply, so the branches that do not check success
    // find no fields instead of failing.
    const Dictionary object = dish.object.value_or(Dictionary::make());
    const JSONReplyFields fields(object, kDISHFamily);

    if (command == ".CHANNELS STATUS") {
        if (dish.success) rebuildChannelMap(parser, object);
    } else if (command == ".ATTACH STATUS") {
        if (dish.success) {
            // Stored as text even if the receiver sends a number, because the channel branch reads
            // it back with asString.
            if (const auto cid = fields.textOrNumber("cid")) DeviceStatus::shared().setStatusObjectForDevice(Value(*cid), device, kDISHConnectionKey);
        } else if (const std::optional<Dictionary> main = parser.device().asDictionary()) {
            if (const auto controller = parser.ta().controllerForDevice(Value(*main), false)) {
                // A refused attach empties the controller's connect commands and their parameters
                // together, so neither list keeps entries whose counterparts are gone.
                if (auto& commands = controller->connectCommands()) commands->removeAllObjects();
                if (auto& params = controller->connectParams()) params->removeAllObjects();
            }
        }
    } else if (command == ".CHANNEL STATUS") {
        const std::optional<std::string> cid = DeviceStatus::shared().statusObjectForDevice(device, kDISHConnectionKey).asString();
        // The programme request needs the id from an earlier attach; until one is stored, a
        // channel reply triggers nothing.
        if (dish.success && cid) dishSendToMainDevice(parser, reply.controller, ".EPG STATUS", Dictionary::make({{"param", *cid}}));
    } else if (command == ".EPG STATUS") {
        if (dish.success) reportProgramme(parser, object, reply);
    } else if (command == ".POSITION STATUS") {
        const auto interval = fields.wholeNumber("interval"), left = fields.wholeNumber("tm_left");
        // Both values are needed, as elapsed time is the interval minus what is left: 3600 with
        // 900 left reports 2700 elapsed of 3600. This branch does not look at the result code.
        if (interval && left) {
            parser.incProgressElapsed(static_cast<std::int32_t>(*interval) - static_cast<std::int32_t>(*left), device);
            parser.incProgressTotal(static_cast<std::int32_t>(*interval), device);
        }
    } else if (command == ".PLAYLIST STATUS" || command == ".PLAYLIST FILTER STATUS") {
        if (dish.success) {
            const std::optional<Array> items = fields.array("dvr_list");
            // A successful reply without a list reports an empty one, whereas a failed reply
            // reports nothing.
            parser.incDVRItems(items ? *items : Array::make(), device);
        }
    } else if (command == ".PLAYLIST ITEM STATUS") {
        // Passed on even when the reply failed or could not be read, in which case the value is
        // nil; the request's parameters go along with it.
        parser.incFeedbackType(dish.object ? Value(*dish.object) : Value(), FeedbackBrowserPlaylistItem, command, reply.params, device);
    } else if (command == ".RECORD STATUS") {
        if (dish.success) reportTimers(parser, object, reply);
    } else if (command == ".RECORD ITEM STATUS") {
        // Failure is reported too, with "success" 0, so the screen that asked gets an answer
        // either way.
        recordingChanged(parser, Dictionary::make({{"recordingStatus", 1}, {"success", dish.success ? 1 : 0}}), device);
    } else if (command == ".RECORD DELETE STATUS") {
        // A successful delete requests the timer list again, so the rows get rebuilt from the
        // receiver's own state.
        if (dish.success) sendFollowUp(reply.controller, ".RECORD STATUS", reply.device);
        MutableDictionary value = MutableDictionary::make({{"recordingStatus", 2}});
        // The recording's id is taken from the request's parameters, not from the reply, so it is
        // available for a failed delete as well.
        value.setObject(reply.params.objectForKey("param"), "recordingID");
        value.setObject(Value(dish.success ? 1 : 0), "success");
        recordingChanged(parser, value.copy(), device);
    } else if (command == ".RECORD UPDATE STATUS") {
        // An update sends no recording-changed feedback of its own; its effect shows through the
        // timer list requested here.
        if (dish.success) sendFollowUp(reply.controller, ".RECORD STATUS", reply.device);
    } else if (command == "REGISTER") {
        if (dish.success) parser.incPairingRequest(device);
    } else if (command == ".PAIR STATUS") {
        // The credentials come with this reply; a successful "REGISTER" above merely raises the
        // pairing request.
        if (dish.success) storeCredentials(parser, object, reply);
    }
}
