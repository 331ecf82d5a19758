// Yamaha extended control: JSON replies over HTTP, keyed by the command that asked. Keeps the
// device's feature description, reports power, volume, mute, input and program, the now-playing
// record, play times and transport actions, and builds the input list and the pages of network
// browsing lists for the media guide.

#include "protocols/YamahaYXCFeedback.h"

#include <optional>
#include <string>
#include <string_view>

#include "config/CommandLabelHost.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "feedback/FeedbackCodes.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "platform/JSONSerialization.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// An id in words: "sound_program" -> "Sound Program".
std::string capitalizedWords(std::string_view id) { return capitalizedString(stringByReplacingOccurrencesOfString(id, "_", " ")); }

// The label a button shows for a source id: "hdmi1" -> "HDMI1", "net_radio" -> "Net Radio".
std::string inputLabel(std::string_view id) { return CommandLabelHost::current().userVisibleCommand(capitalizedWords(id)); }

// One row of the table that showInputs scans by exact id. An input without a row keeps the default
// picture and the computed label, so a row is needed only where an input should look different.
struct InputLook {
    std::string_view id;
    const char* image;
    const char* fixedName;  // nullptr: the computed label
};

constexpr InputLook kInputLooks[] = {
    {"pandora", "logo-pandora", nullptr},   {"spotify", "logo-spotify", nullptr},  {"siriusxm", "logo-sirius", "SiriusXM"},
    {"napster", "logo-napster", nullptr},   {"airplay", "logo-apple-airplay", nullptr}, {"server", "ch-service", nullptr},
    {"bluetooth", "logo-bluetooth", nullptr}, {"net_radio", "ch-station", "Internet Radio"},
};

// Ties one bit of the play-info attribute to the button it enables. The type serves both as the
// button's code and as its key in the reported dictionary, so two rows with the same type would
// overwrite each other. The command and value are what pressing the button sends.
struct TransportAction {
    std::int64_t bit;
    std::int64_t type;
    const char* image;
    const char* command;
    const char* value;
};

// Several bits can be set at once. An attribute of 0x5 holds 0x1 and 0x4, which gives the play
// button (1004) and the pause button (1001).
constexpr TransportAction kTransportActions[] = {
    {0x1, 1004, "ap-play", ".PLAYBACK STATUS", "play"},
    {0x2, 1009, "ap-stop", ".PLAYBACK STATUS", "stop"},
    {0x4, 1001, "ap-pause", ".PLAYBACK STATUS", "pause"},
    {0x8, 1002, "ap-back", ".PLAYBACK STATUS", "previous"},
    {0x10, 1010, "ap-next", ".PLAYBACK STATUS", "next"},
    {0x800, 1003, "ap-thumbdown", ".MANAGE STATUS", "thumbs_down"},
    {0x400, 1011, "ap-thumbup", ".MANAGE STATUS", "thumbs_up"},
};

std::optional<std::int64_t> numberForKey(const Dictionary& reply, std::string_view key) {
    const Value value = reply.objectForKey(key);
    // A missing key and a value of another kind both give nothing, which lets callers tell "not
    // reported" from a real 0.
    if (!value.isNumber()) return std::nullopt;
    return integerFromValue(value);
}

}  // namespace

std::optional<std::string> YamahaYXCFeedback::playInfoType(CommandParser& parser, const std::string& input) {
    auto& state = parser.familyState<YamahaYXCFeedback::State>();
    // The list comes from the stored feature description, so until a .DEVICE STATUS reply has been
    // kept there is nothing to search and the answer is empty.
    auto inputs = state.yxcDict.objectForKey("system").objectForKey("input_list").asArray();
    if (!inputs) return std::nullopt;
    for (const Value& entry : *inputs) {
        if (entry.objectForKey("id") != Value(input)) continue;
        auto type = entry.objectForKey("play_info_type").asString();
        // The first entry with a matching id decides. If its type is missing or "none" the search
        // ends here instead of trying later entries.
        if (!type || *type == "none") return std::nullopt;
        return type;
    }
    return std::nullopt;
}

void YamahaYXCFeedback::showInputs(CommandParser& parser, const Dictionary& device) {
    auto& state = parser.familyState<YamahaYXCFeedback::State>();
    auto inputs = state.yxcDict.objectForKey("system").objectForKey("input_list").asArray();
    if (!inputs) return;
    MutableArray items = MutableArray::make();
    for (const Value& entry : *inputs) {
        auto id = entry.objectForKey("id").asString();
        if (!id) continue;
        const char* image = "ch-service";
        // The computed label is the starting point, and a table row replaces it only when it has a
        // fixed name. For "siriusxm" the row gives "SiriusXM", while for "spotify" the name is
        // null and the computed label stays.
        std::string name = inputLabel(*id);
        for (const InputLook& look : kInputLooks) {
            if (look.id != *id) continue;
            image = look.image;
            if (look.fixedName) name = look.fixedName;
        }
        // The raw id travels in userData next to the visible name, because the label has been
        // reworded and can't be turned back into the id the receiver uses.
        items.addObject(Value(Dictionary::make({{"image", image}, {"chname", name}, {"userData", *id}, {"tap", "open"}})));
    }
    parser.incFeedbackType(Value(items), FeedbackBrowserServicePlaylists, "", Dictionary::make(), Value(device));
}

// Handles one reply according to the command that asked for it, since the branches read different
// fields from the JSON. Each branch returns when done, and a command that matches none of them is
// logged and otherwise ignored. Some branches send a follow-up request through cc, whose reply
// comes back here under its own command.
void YamahaYXCFeedback::parseReply(CommandParser& parser, const std::string& text, const Dictionary& device, const std::string& command,
                                           CommandController& cc) {
    auto& state = parser.familyState<YamahaYXCFeedback::State>();
    Error error;
    const Value object = JSONSerialization::JSONObjectWithData(bytesFromString(text), 0, &error);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Yamaha YXC Feedback: zone:%@, %@ - %@", device.objectForKey("zone"), object,
                     Value(error.description));
    auto reply = object.asDictionary();
    // Anything but a JSON object at the top level ends here, so the branches below can read keys
    // without checking again.
    if (!reply) return;
    const Value deviceValue(device);
    // A device without a zone entry is treated as the "main" zone. This decides which zone's
    // volume range is taken below.
    const std::string ownZone = device.stringForKey("zone").value_or("main");

    if (command == ".DEVICE STATUS") {
        // Stored before the zones are looked at, so playInfoType and showInputs have their input
        // list even if the zone part is missing.
        state.yxcDict = (Value(*reply));
        auto zones = reply->arrayForKey("zone");
        if (!zones) return;
        MutableArray ids = MutableArray::make();
        MutableDictionary volumeFormat = MutableDictionary::make();
        for (const Value& zone : *zones) {
            const Value id = zone.objectForKey("id");
            if (!id) continue;
            ids.addObject(id);
            // The ids of all zones are collected, but the volume range is read only from the zone
            // this device stands for.
            if (id != Value(ownZone)) continue;
            auto steps = zone.objectForKey("range_step").asArray();
            if (!steps) continue;
            for (const Value& step : *steps) {
                if (step.objectForKey("id") != Value("volume")) continue;
                for (const char* key : {"max", "min", "step"})
                    if (Value v = step.objectForKey(key)) volumeFormat.setObject(v, key);
            }
        }
        const bool zonesChanged = !(Value(ids) == device.objectForKey("zones"));
        // An empty format means the reply had no volume range for this zone. It doesn't count as a
        // change, and the format already stored with the device stays.
        const bool formatChanged = !volumeFormat.empty() && !(Value(volumeFormat) == device.objectForKey("vformat"));
        // The device is written back only when something differs from what it already holds, so a
        // repeated identical description causes no update. With stored zones of "main" and a reply
        // listing "main" and "zone2", the zones differ and the update runs.
        if (zonesChanged || formatChanged) {
            const std::string uuid = device.stringForKey("uuid").value_or("");
            // The passed device is read-only, so changes go into a copy. That copy must be the one
            // handed on below, because the original still has the old zones and format.
            MutableDictionary updated = device.mutableCopy();
            if (!volumeFormat.empty()) {
                updated.setObject(Value(volumeFormat.copy()), "vformat");
                TovrinGranule::updateDeviceUUID(uuid, Value(volumeFormat.copy()), "vformat");
            }
            updated.setObject(Value(ids.copy()), "zones");
            TovrinGranule::updateDeviceUUID(uuid, Value(ids.copy()), "zones");
            updateActivityDevice(parser, updated.copy());
            YamahaYXCFeedback::showInputs(parser, updated.copy());
        } else {
            YamahaYXCFeedback::showInputs(parser, device);
        }
        return;
    }

    if (command == ".STATUS") {
        // Every power value other than "on" is reported as 0. A reply without the key reports
        // nothing, and the same holds for the other fields of this branch.
        if (auto power = reply->stringForKey("power")) parser.incPower(*power == "on" ? 1 : 0, 0, deviceValue);
        if (Value mute = reply->objectForKey("mute"); mute.isNumber()) parser.incMute(mute.asInteger().value_or(0), 0, deviceValue);
        std::optional<std::string> input = reply->stringForKey("input");
        if (input) {
            // The guide redraws which input row plays when the input changed (read before the report).
            const auto controller = parser.activityController();
            // The comparison uses the label and not the raw id, because the label is what incInput
            // is given on the next line.
            const bool changed = controller && controller->receiverInputName() != inputLabel(*input);
            parser.incInput(Value(inputLabel(*input)), 0, deviceValue);
            if (changed) controller->guideFeedback(Value(), FeedbackBrowserNowPlayingChanged, deviceValue);
        }
        if (Value volume = reply->objectForKey("volume"); volume.isNumber()) parser.incVolume(volume.asDouble().value_or(0.0), 0, deviceValue);
        if (auto program = reply->stringForKey("sound_program")) parser.incMode(Value(capitalizedWords(*program)), deviceValue);
        // The play-info type can be looked up only once the feature description is stored. With
        // it, the current input's play status is requested, unless its type is "none" or unknown.
        // Without it, the description is requested first, and a later .STATUS reply can then take
        // the other path.
        if (state.yxcDict) {
            if (input) {
                if (auto type = YamahaYXCFeedback::playInfoType(parser, *input)) sendFollowUp(cc, ".PLAY STATUS", device, Dictionary::make({{"param", *type}}));
            }
        } else {
            sendFollowUp(cc, ".DEVICE STATUS", device);
        }
        return;
    }

    if (command == ".PLAY STATUS") {
        auto elapsed = numberForKey(*reply, "play_time");
        auto total = numberForKey(*reply, "total_time");
        // Elapsed and total time are reported as a pair or not at all, so a new position isn't
        // shown against an old length.
        if (elapsed && total) {
            parser.incProgressElapsed(*elapsed, deviceValue);
            parser.incProgressTotal(*total, deviceValue);
        }
        // Work starts from a copy of the current record, so fields not touched here keep their
        // values.
        MutableDictionary record = parser.tunerRecordCopy();
        record.setObject(reply->objectForKey("album"), "album");
        record.setObject(reply->objectForKey("artist"), "artist");
        record.setObject(reply->objectForKey("track"), "trackName");
        if (auto art = reply->stringForKey("albumart_url")) {
            const std::string address = device.stringForKey("address").value_or("");
            const std::string port = textFromValue(device.objectForKey("port")).value_or("");
            // The receiver gives the cover as a path on itself, so the device's address and port
            // are put in front. No slash is added between port and path, so the path has to bring
            // its own.
            record.setObject(Value("http://" + address + ":" + port + *art), "jacketurl");
        } else {
            // Without this the cover of the previous track would stay in the copied record.
            record.removeObjectForKey("jacketurl");
        }
        storeNowPlayingRecord(parser, record);
        // The record is stored for every reply, but the tuner update is announced only when the
        // reply comes from the parser's own device.
        if (isSameDevice(parser.device(), deviceValue)) parser.incTunerUpdate(deviceValue);

        // Starting from 0 means that a first attribute of 0 counts as unchanged and builds no
        // buttons.
        if (!state.playAttributes) state.playAttributes = (Value(0));
        // Play status can arrive often while the attribute stays the same, so the buttons are
        // rebuilt only when it differs from the last one seen.
        if (auto attribute = numberForKey(*reply, "attribute"); attribute && Value(*attribute) != state.playAttributes) {
            state.playAttributes = (Value(*attribute));
            std::optional<std::string> type;
            if (auto input = reply->stringForKey("input")) type = YamahaYXCFeedback::playInfoType(parser, *input);
            if (type) {
                MutableDictionary actions = MutableDictionary::make();
                for (const TransportAction& action : kTransportActions) {
                    if ((*attribute & action.bit) == 0) continue;
                    // The play-info type goes along as the first parameter, so the button's
                    // command is tied to the kind of source that was playing when the buttons were
                    // built.
                    const Dictionary step = Dictionary::make({{"command", action.command}, {"param1", *type}, {"param2", action.value}});
                    actions.setObject(Value(Dictionary::make({{"type", action.type}, {"image", action.image}, {"actions", Array::make({step})}})),
                                      std::to_string(action.type));
                }
                parser.incomingFeedback(FeedbackSourceButtons, Value(actions), deviceValue);
            }
        }
        const std::optional<std::string> playback = reply->stringForKey("playback");
        // An absent key leaves the optional empty, which equals none of these words, so a missing
        // or unfamiliar state reports nothing and the last one stands. Repeat and shuffle below
        // work the same way.
        if (playback == "play") parser.incPlayState(1, deviceValue);
        else if (playback == "pause") parser.incPlayState(2, deviceValue);
        else if (playback == "stop") parser.incPlayState(3, deviceValue);
        const std::optional<std::string> repeat = reply->stringForKey("repeat");
        if (repeat == "all") parser.incRepeatState(1, deviceValue);
        else if (repeat == "one") parser.incRepeatState(2, deviceValue);
        else if (repeat == "off") parser.incRepeatState(0, deviceValue);
        const std::optional<std::string> shuffle = reply->stringForKey("shuffle");
        // Shuffle is reported as just on or off, so "songs" and "albums" both become 1.
        if (shuffle == "off") parser.incShuffleState(0, deviceValue);
        else if (shuffle == "on" || shuffle == "songs" || shuffle == "albums") parser.incShuffleState(1, deviceValue);
        return;
    }

    if (command == ".LIST STATUS") {
        auto entries = reply->arrayForKey("list_info");
        if (!entries) return;
        const std::optional<std::string> input = reply->stringForKey("input");
        // With max_line missing the total is 0, so the test for a further page fails and no more
        // pages are requested.
        const std::int64_t maxLine = numberForKey(*reply, "max_line").value_or(0);
        const std::int64_t index = numberForKey(*reply, "index").value_or(0);
        MutableArray items = MutableArray::make();
        for (const Value& entry : *entries) {
            auto listed = entry.asDictionary();
            if (!listed) continue;
            // The item begins as a copy of the receiver's entry, so its own keys stay available
            // beside the display keys added here.
            MutableDictionary item = listed->mutableCopy();
            const std::string thumbnail = listed->stringForKey("thumbnail").value_or("");
            const std::optional<std::string> itemText = listed->stringForKey("text");
            if (!thumbnail.empty()) {
                if (itemText == "Shuffle") item.setObject(Value("shuffle"), "image");
                else item.setObject(Value(thumbnail), "imageURL");
            } else {
                item.setObject(Value("category-l-audio"), "image");
            }
            if (itemText) item.setObject(Value(*itemText), "chname");
            const std::int64_t attribute = numberForKey(*listed, "attribute").value_or(0);
            // Bit 0x2 marks a row that opens, 0x4 one that plays. With 0x6 both are set: the row
            // is a container, its tap is first "open" and then replaced by "play", and the
            // accessory is added. With 0x4 alone it only plays.
            if (attribute & 0x2) {
                item.setObject(Value(true), "container");
                item.setObject(Value("open"), "tap");
                if (attribute & 0x4) {
                    item.setObject(Value(1), "accessory");
                    item.setObject(Value("play"), "tap");
                }
            } else if (attribute & 0x4) {
                item.setObject(Value("play"), "tap");
            }
            items.addObject(Value(item));
        }
        // Counted from the receiver's entries and not from items, because entries that aren't
        // dictionaries are skipped above but still take up a line in the receiver's numbering.
        const auto pageSize = static_cast<std::int64_t>(entries->count());
        // The feedback type tells the first page from the later ones, which follow from the
        // request below.
        parser.incFeedbackType(Value(items), index <= 0 ? FeedbackBrowserPlaylists : FeedbackBrowserFavouritesToAdd, "", Dictionary::make(),
                        deviceValue);
        // Pages are fetched one after another, each reply asking for the next. With max_line 20
        // and pages of 8, index 0 asks for 8, index 8 asks for 16, and the last page holds 4
        // entries: 16 + 4 is not below 20, so it stops.
        if (input && index + pageSize < maxLine) {
            auto main = parser.device().asDictionary();
            auto type = YamahaYXCFeedback::playInfoType(parser, *input);
            if (main && type) {
                sendFollowUp(cc, ".LIST STATUS", *main,
                             Dictionary::make({{"param", *type}, {"param2", *input}, {"param3", std::to_string(index + pageSize)}, {"param4", "8"}}));
            }
        }
        // The entry playing, when it lies on this page, is the guide's now-playing row.
        const std::optional<std::int64_t> playing = numberForKey(*reply, "playing_index");
        // The receiver counts over the whole list, so the page's start is subtracted:
        // playing_index 10 on a page starting at 8 is item 2. The last check is needed because
        // skipped entries can make items shorter than the page.
        if (playing && *playing >= index && *playing < index + pageSize && static_cast<std::size_t>(*playing - index) < items.count())
            if (const auto controller = parser.activityController())
                controller->guideFeedback(items.objectAtIndex(static_cast<std::size_t>(*playing - index)), FeedbackBrowserYXCNowPlaying, deviceValue);
        return;
    }
}

void YamahaYXCFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    parseReply(context.parser, reply.text, reply.device, reply.command, reply.controller);
}
