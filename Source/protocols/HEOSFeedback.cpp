// HEOS players: single-line JSON replies and events {"heos": {"command", "result", "message"},
// "payload"} turned into player state, the now-playing record, the speaker-group data of the
// device record and browse lists; and the guide's pick of a browse item turned into the next
// request.

#include "protocols/HEOSFeedback.h"

#include <string>
#include <string_view>

#include "config/DeviceSecrets.h"
#include "config/TovrinApplication.h"
#include "configsync/TovrinGranule.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/StringEscaping.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// Browse items carry their values as HEOS sent them, already percent-encoded ("Rock %26 Roll"),
// and go back as they are. Only a control character (a line end above all) would end the command
// and start another: that alone is encoded.
std::string heosEscaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, count as below 0x20
        // and index the digit table out of range. The cast keeps such bytes as ordinary text.
        const auto byte = static_cast<unsigned char>(c);
        // A line feed, 0x0A, becomes "%0A": the high four bits give 0, the low four give A. The
        // percent sign is deliberately not in this test, so "%26" is not encoded a second time.
        if (byte < 0x20 || byte == 0x7F) {
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0x0F];
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Names in browse pages come with these three characters still encoded.
std::string heosDecodedName(std::string_view name) {
    // The percent sign has to be decoded last. "%2526" then ends as "%26", the literal text meant;
    // decoding "%25" first would produce "%26" early and the next step would turn it into "&".
    std::string decoded = stringByReplacingOccurrencesOfString(name, "%26", "&");
    decoded = stringByReplacingOccurrencesOfString(decoded, "%3D", "=");
    return stringByReplacingOccurrencesOfString(decoded, "%25", "%");
}

// Empties the controller's record of the connect commands sent, when it has one.
void emptyConnectCommands(CommandController& cc) {
    if (cc.connectCommands()) cc.connectCommands()->removeAllObjects();
}

bool isOneOf(std::string_view command, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
        if (command == name) return true;
    return false;
}

}  // namespace

// Handles one line as one JSON document. Text that is not an object, or has no "heos" part, is
// logged and dropped. Arguments travel as a query string in "message" and larger data in
// "payload"; each branch then decides whether it needs the main device, the matching player or
// both before it reports anything.
void HEOSFeedback::parseLine(CommandParser& parser, const std::string& line, const Dictionary& device, CommandController& cc) {
    Error error;
    const Value object = JSONSerialization::JSONObjectWithData(bytesFromString(line), 0, &error);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "HEOS Feedback: %@ - %@", object, Value(error.description));
    auto reply = object.asDictionary();
    if (!reply) return;
    auto heos = reply->dictionaryForKey("heos");
    if (!heos) return;
    // Tested before the command is examined, so a failed reply never reaches the branches below.
    // Events that carry no "result" pass.
    if (heos->stringForKey("result") == "fail") {
        // The guide view leaves the level whose request failed.
        if (const auto controller = parser.activityController()) controller->guidePopPlaylist();
        return;
    }
    const std::string command = heos->stringForKey("command").value_or("");
    const std::string messageText = heos->stringForKey("message").value_or("");
    // "pid=12&state=play" gives the entries "pid" and "state" that the branches look up.
    const Dictionary message = httpQueryDictionary(messageText);
    const Value payload = reply->objectForKey("payload");
    const Value deviceValue(device);
    const bool isMainDevice = isSameDevice(parser.device(), deviceValue);
    const std::optional<std::string> heosPID = textFromValue(device.objectForKey("heospid"));
    // A player counts as this device's when the message's "pid" equals the stored "heospid",
    // compared as text because the stored value may be a number. Until "heospid" is stored nothing
    // matches, so player replies are ignored until then.
    const bool playerMatches = !message.empty() && heosPID && message.stringForKey("pid") == *heosPID;
    // Play state, track, progress and play mode need this stricter test; volume and mute accept
    // playerMatches, so they are also reported for a device that is not the parser's main one.
    const bool forMainPlayer = isMainDevice && playerMatches;
    const std::string uuid = device.stringForKey("uuid").value_or("");

    if (command == "player/get_players") {
        auto players = payload.asArray();
        if (!players || players->empty()) return;
        // The connection is up and signed in: polling sends its connect commands again.
        emptyConnectCommands(cc);
        // The sign-in request goes out when the device has "auth1" and a password is stored for
        // it; otherwise the players are used without signing in.
        if (device.containsKey("auth1") && DeviceSecrets::passwordForDevice(deviceValue)) sendFollowUp(cc, ".LOGIN STATUS", device);
        // The list is written when it differs from the stored one. Polling brings the same list
        // again and again, and without the comparison each reply would cause a record update, a
        // device refresh and a group update.
        if (!(Value(*players) == device.objectForKey("heosplayers"))) {
            TovrinGranule::updateDeviceUUID(uuid, Value(*players), "heosplayers");
            refreshActivityDevice(parser, uuid);
            parser.incGroupUpdate(true, deviceValue);
        }
        const Value firstPID = players->objectAtIndex(0).objectForKey("pid");
        // Adopts the first player when the device has none yet; an existing choice is left alone.
        // device is the record as passed in, so playerMatches above still reflects the state
        // before this update.
        if (!device.containsKey("heospid") && firstPID) {
            TovrinGranule::updateDeviceUUID(uuid, firstPID, "heospid");
            refreshActivityDevice(parser, uuid);
            parser.incGroupUpdate(true, deviceValue);
        }
    } else if (command == "system/sign_in") {
        emptyConnectCommands(cc);
    } else if (isOneOf(command, {"player/get_play_state", "event/player_state_changed"})) {
        if (!forMainPlayer) return;
        const std::string state = message.stringForKey("state").value_or("");
        if (state == "play") parser.incPlayState(1, deviceValue);
        else if (state == "pause") parser.incPlayState(2, deviceValue);
        else if (state == "stop") parser.incPlayState(3, deviceValue);
    } else if (command == "player/get_now_playing_media") {
        auto media = payload.asDictionary();
        if (!forMainPlayer || !media) return;
        MutableDictionary record = MutableDictionary::make();
        Value track = media->objectForKey("song");
        // A song title is preferred; the station name stands in when the media has no "song".
        if (!track) track = media->objectForKey("station");
        record.setObject(track, "trackName");
        record.setObject(media->objectForKey("artist"), "artist");
        record.setObject(media->objectForKey("album"), "album");
        record.setObject(media->objectForKey("image_url"), "jacketurl");
        storeNowPlayingRecord(parser, record);
        parser.incTunerUpdate(deviceValue);
    } else if (command == "event/player_now_playing_changed") {
        // The event is used just as a signal; the track itself arrives with the reply to this
        // request and is stored by the branch above.
        if (forMainPlayer) sendFollowUp(cc, ".TRACK STATUS", device);
    } else if (command == "event/player_now_playing_progress") {
        if (!forMainPlayer) return;
        // Integer division drops the remainder: a position of 125500 is reported as 125. Position
        // and duration are read separately, so one can be missing without losing the other.
        if (auto position = integerFromValue(message.objectForKey("cur_pos"))) parser.incProgressElapsed(*position / 1000, deviceValue);
        if (auto duration = integerFromValue(message.objectForKey("duration"))) parser.incProgressTotal(*duration / 1000, deviceValue);
    } else if (command == "player/get_volume") {
        if (!playerMatches) return;
        if (auto level = integerFromValue(message.objectForKey("level"))) parser.incVolume(static_cast<double>(*level), 0, deviceValue);
    } else if (isOneOf(command, {"player/get_mute", "player/set_mute", "event/player_volume_changed"})) {
        if (!playerMatches) return;
        std::optional<std::string> state = message.stringForKey("state");
        // Mute replies name the value "state", the volume event names it "mute". For
        // "level=20&mute=off" the first lookup finds nothing, the second gives "off", and mute 0
        // and volume 20 are reported.
        if (!state) state = message.stringForKey("mute");
        parser.incMute(state == "on" ? 1 : 0, 0, deviceValue);
        if (auto level = integerFromValue(message.objectForKey("level"))) parser.incVolume(static_cast<double>(*level), 0, deviceValue);
    } else if (isOneOf(command, {"player/get_play_mode", "event/repeat_mode_changed", "event/shuffle_mode_changed",
                                 "repeat_mode_changed", "shuffle_mode_changed"})) {
        if (!forMainPlayer) return;
        const std::optional<std::string> repeat = message.stringForKey("repeat");
        // All maps to 1, one to 2 and off to 0. Repeat and shuffle are looked up independently, so
        // an event that carries one of them leaves the other as it was.
        if (repeat == "on_all") parser.incRepeatState(1, deviceValue);
        else if (repeat == "on_one") parser.incRepeatState(2, deviceValue);
        else if (repeat == "off") parser.incRepeatState(0, deviceValue);
        const std::optional<std::string> shuffle = message.stringForKey("shuffle");
        if (shuffle == "on") parser.incShuffleState(1, deviceValue);
        else if (shuffle == "off") parser.incShuffleState(0, deviceValue);
    } else if (command == "browse/get_music_sources") {
        auto sources = payload.asArray();
        if (!isMainDevice || !sources) return;
        MutableArray items = MutableArray::make();
        for (const Value& entry : *sources) {
            auto source = entry.asDictionary();
            if (!source) continue;
            MutableDictionary item = source->mutableCopy();
            if (Value image = source->objectForKey("image_url")) item.setObject(image, "imageURL");
            // The source keeps its own fields through mutableCopy(); "chname" is added when both
            // "name" and "type" are present.
            if (source->containsKey("name") && source->containsKey("type")) item.setObject(source->objectForKey("name"), "chname");
            item.setObject(Value("open"), "tap");
            items.addObject(Value(item));
        }
        parser.incFeedbackType(Value(items), FeedbackBrowserServicePlaylists, "", Dictionary::make(), deviceValue);
    } else if (command == "browse/browse") {
        auto entries = payload.asArray();
        if (!isMainDevice || !entries) return;
        MutableArray items = MutableArray::make();
        for (const Value& entry : *entries) {
            auto browsed = entry.asDictionary();
            if (!browsed) continue;
            MutableDictionary item = browsed->mutableCopy();
            Value image = browsed->objectForKey("image_uri");
            if (!image) image = browsed->objectForKey("image_url");
            // An empty image text is not passed on, so such an item has no "imageURL" at all.
            if (image.isString() && !image.stringPointer()->empty()) item.setObject(image, "imageURL");
            if (auto name = browsed->stringForKey("name")) item.setObject(Value(heosDecodedName(*name)), "chname");
            if (browsed->stringForKey("type") == "container") item.setObject(Value(true), "container");
            // Anything but "yes", including a missing "playable", makes a tap open the item. A
            // playable container gets both the "container" flag and "play".
            item.setObject(Value(browsed->stringForKey("playable") == "yes" ? "play" : "open"), "tap");
            items.addObject(Value(item));
        }
        parser.incFeedbackType(Value(items), FeedbackBrowserPlaylists, "", Dictionary::make(), deviceValue);
    }
}

// Walks down the browse tree one tap at a time: a source is remembered by "sid", a container by
// "cid", and an item with "mid" is requested with both. The keys are tested in that order, so an
// item that has a "sid" is treated as a source whatever else it holds. An item with none of the
// three sends nothing.
void HEOSFeedback::select(CommandParser& parser, const Dictionary& item) {
    auto device = parser.device().asDictionary();
    if (!device) return;
    std::string name;
    Dictionary params = Dictionary::make();
    if (Value sid = item.objectForKey("sid")) {
        // Kept in the parser's state, since the family object is const and shared by parsers. The
        // later container and item requests need this value, which their own branches take from
        // here and not from the item.
        parser.familyState<HEOSFeedback::State>().sid = sid;
        name = ".BROWSE STATUS";
        params = Dictionary::make({{"param", heosEscaped(textFromValue(sid).value_or(""))}});
    } else if (Value cid = item.objectForKey("cid")) {
        parser.familyState<HEOSFeedback::State>().cid = cid;
        name = ".CONTAINER STATUS";
        params = Dictionary::make({{"param", heosEscaped(textFromValue(parser.familyState<HEOSFeedback::State>().sid).value_or(""))},
                                   {"param2", heosEscaped(textFromValue(cid).value_or(""))}});
    } else if (Value mid = item.objectForKey("mid")) {
        // With sid 5, cid A, mid B and name C this gives "&sid=5&cid=A&mid=B&name=C". Each value
        // is escaped on its own, so a line end inside a name cannot end the command; a missing
        // value leaves its field empty.
        std::string parameter = "&sid=" + heosEscaped(textFromValue(parser.familyState<HEOSFeedback::State>().sid).value_or("")) +
                                "&cid=" + heosEscaped(textFromValue(parser.familyState<HEOSFeedback::State>().cid).value_or("")) +
                                "&mid=" + heosEscaped(textFromValue(mid).value_or("")) +
                                "&name=" + heosEscaped(textFromValue(item.objectForKey("name")).value_or(""));
        // A song is added to the queue, any other playable item is set as the source; the extra
        // "aid" goes with the queue request alone.
        if (item.stringForKey("type") == "song") {
            parameter += "&aid=1";
            name = ".QUEUE ADD SET";
        } else {
            name = ".SOURCE SET";
        }
        params = Dictionary::make({{"param", parameter}});
    } else {
        return;
    }
    // Without a controller for the device nothing is sent, though the sid or cid chosen above
    // stays recorded.
    if (auto controller = parser.ta().controllerForDevice(Value(*device))) sendFollowUp(*controller, name, *device, params);
}

void HEOSFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    // Passes the scanner's full string, not what is left to scan. The scanner is dereferenced
    // without a test, so the caller's context must provide one.
    parseLine(context.parser, context.scanner->string(), reply.device, reply.controller);
}
