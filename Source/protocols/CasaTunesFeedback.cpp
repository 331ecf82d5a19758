// CasaTunes music servers answer in JSON, read by the command that asked:
//
//   .STATUS                       {"CurrSong": {"Title", "Artists", "Album", "ArtworkURI", "Duration"}, "CurrProgress"}
//   .CHANNELS STATUS              {"MediaItems": [{"Title", "ArtworkURI", "ID"}, ...]}   (plus "Bookmarks")
//   .SOURCE / .BOOKMARK STATUS    {"MediaItems": [{"Title", "TotalItems", "ArtworkURI", "ID"}, ...]}
//   .MUTE STATUS                  {"Result": "True"}
//   .VOLUME STATUS                {"Result": 35}
//
// The reply is outside input: a field of the wrong kind is logged and reports nothing (a missing
// volume is no volume of 0), and the artwork id is percent-encoded (all but the unreserved
// characters) before it goes into an image URL, so that it cannot add query fields.

#include "protocols/CasaTunesFeedback.h"

#include <optional>
#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "feedback/FeedbackCodes.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

void logWrongKind(std::string_view key, std::string_view wanted) {
    TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "CasaTunes: %@ is not %@", Value(std::string(key)), Value(std::string(wanted)));
}

// A text field: nothing when absent; logged and nothing when of another kind.
std::optional<std::string> textField(const Dictionary& object, std::string_view key) {
    const Value value = object.objectForKey(key);
    if (value.isNil()) return std::nullopt;
    if (!value.isString()) {
        logWrongKind(key, "a text");
        return std::nullopt;
    }
    return value.asString();
}

// A field read with `read` (booleans never count): nothing when absent; logged and nothing when
// it does not read.
template <class Read>
auto convertedField(const Dictionary& object, std::string_view key, Read read, std::string_view wanted) -> decltype(read(Value())) {
    const Value value = object.objectForKey(key);
    if (value.isNil()) return std::nullopt;
    auto converted = value.isBoolean() ? std::nullopt : read(value);
    if (!converted) logWrongKind(key, wanted);
    return converted;
}

// A number, or a number's text.
std::optional<std::int64_t> integerField(const Dictionary& object, std::string_view key) {
    return convertedField(object, key, integerFromValue, "a number");
}

// Ids come as texts or numbers.
std::optional<std::string> idField(const Dictionary& object, std::string_view key) {
    return convertedField(object, key, textFromValue, "an id");
}

std::string imageURL(const Dictionary& device, const std::string& artwork, std::string_view type) {
    return "http://" + device.stringForKey("address").value_or("") + "/casatunes/GetImage.ashx?ID=" + sonosURLEncode(artwork) +
           "&Transform=1&Width=200&Height=200&Reflection=25&MinWidth=0&MinHeight=0&Type=" + std::string(type);
}

// The elements of "MediaItems" that are objects; nothing (logged) when it is there but no list.
std::optional<Array> mediaItems(const Dictionary& object) {
    const Value items = object.objectForKey("MediaItems");
    if (items.isNil()) return Array::make();
    if (!items.isArray()) {
        logWrongKind("MediaItems", "a list");
        return std::nullopt;
    }
    MutableArray objects = MutableArray::make();
    for (const Value& item : *items.asArray()) {
        if (item.isDictionary())
            objects.addObject(item);
        else
            logWrongKind("a media item", "an object");
    }
    return objects.copy();
}

MutableDictionary browseItem(const Dictionary& device, const Dictionary& item, const std::string& title, const char* tap) {
    MutableDictionary entry = MutableDictionary::make({{"chname", title}, {"tap", tap}});
    if (auto artwork = idField(item, "ArtworkURI")) entry.setObject(Value(imageURL(device, *artwork, "PNG")), "imageURL");
    if (auto id = idField(item, "ID")) entry.setObject(Value(*id), "ID");
    return entry;
}

// Browse lists go to the activity's guide only, not to handsets as feedback.
void toGuide(CommandParser& parser, const Array& list, const Dictionary& device) {
    if (const std::shared_ptr<FeedbackActivityState> activity = parser.activityController())
        activity->guideFeedback(Value(list), FeedbackBrowserPlaylists, Value(device));
}

void nowPlaying(CommandParser& parser, const Dictionary& object, const Dictionary& device) {
    const Value songValue = object.objectForKey("CurrSong");
    Dictionary song = Dictionary::make();
    if (songValue.isDictionary())
        song = *songValue.asDictionary();
    else if (!songValue.isNil())
        logWrongKind("CurrSong", "an object");
    MutableDictionary entry = MutableDictionary::make();
    if (auto title = textField(song, "Title")) entry.setObject(Value(*title), "trackName");
    if (auto artists = textField(song, "Artists")) entry.setObject(Value(*artists), "artist");
    if (auto album = textField(song, "Album")) entry.setObject(Value(*album), "album");
    if (auto artwork = idField(song, "ArtworkURI")) entry.setObject(Value(imageURL(device, *artwork, "JPG")), "jacketurl");
    const auto progress = integerField(object, "CurrProgress");
    const auto duration = integerField(song, "Duration");
    if (progress && duration) {
        parser.incProgressElapsed(*progress, Value(device));
        parser.incProgressTotal(*duration, Value(device));
    }
    storeNowPlayingRecord(parser, entry.copy());
    parser.incTunerUpdate(Value(device));
}

void channels(CommandParser& parser, const Dictionary& object, const Dictionary& device) {
    const auto items = mediaItems(object);
    if (!items) return;
    MutableArray list = MutableArray::make();
    for (const Value& item : *items) {
        const Dictionary element = *item.asDictionary();
        list.addObject(Value(browseItem(device, element, textField(element, "Title").value_or(""), "open").copy()));
    }
    list.addObject(Value(Dictionary::make({{"chname", "Bookmarks"}, {"tap", "open"}})));
    toGuide(parser, list.copy(), device);
}

void sourceItems(CommandParser& parser, const Dictionary& object, const Dictionary& device) {
    const auto items = mediaItems(object);
    if (!items) return;
    MutableArray list = MutableArray::make();
    for (const Value& item : *items) {
        const Dictionary element = *item.asDictionary();
        const auto title = textField(element, "Title");
        if (!title) continue;
        // A container without a count is a playable item.
        const bool container = integerField(element, "TotalItems").value_or(0) != 0;
        list.addObject(Value(browseItem(device, element, *title, container ? "open" : "play").copy()));
    }
    if (!list.empty()) toGuide(parser, list.copy(), device);
}

}  // namespace

void CasaTunesFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    const std::string& command = reply.command;
    const bool known = command == ".STATUS" || command == ".CHANNELS STATUS" || command == ".SOURCE STATUS" ||
                       command == ".BOOKMARK STATUS" || command == ".MUTE STATUS" || command == ".VOLUME STATUS";
    if (!known) return;
    const auto object = JSONSerialization::JSONObjectWithData(bytesFromString(reply.text)).asDictionary();
    if (!object) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "CasaTunes: %@ reply is not a JSON object", Value(command));
        return;
    }
    const Value device(reply.device);
    if (command == ".STATUS") {
        nowPlaying(parser, *object, reply.device);
    } else if (command == ".CHANNELS STATUS") {
        channels(parser, *object, reply.device);
    } else if (command == ".SOURCE STATUS" || command == ".BOOKMARK STATUS") {
        sourceItems(parser, *object, reply.device);
    } else if (command == ".MUTE STATUS") {
        const Value result = object->objectForKey("Result");
        if (result.isString())
            parser.incMute(result.asString() == "True" ? 1 : 0, 0, device);
        else if (result.isBoolean())
            parser.incMute(*result.asBool() ? 1 : 0, 0, device);
        else
            logWrongKind("Result", "a mute state");
    } else if (const auto volume = integerField(*object, "Result")) {
        parser.incVolume(static_cast<double>(*volume), 0, device);
    } else if (object->objectForKey("Result").isNil()) {
        logWrongKind("Result", "there");
    }
}
