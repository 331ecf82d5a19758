// Set-top box JSON replies. Fields are read with their expected kinds (JSONReplyFields.h).

#include "protocols/SetTopBoxJSONFeedback.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/Date.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// Turns a set-top box's JSON reply into feedback, choosing by the command that was sent. A
// .PLAYLIST STATUS reply is merged into one recording list and handed over as DVR items; another
// reply is read as the tuned program, whose fields are reported separately and, when there is a
// title, also stored together as the now-playing record. The two paths share no state, and nothing
// is kept here between replies, so a list is built from its own reply alone.
constexpr std::int64_t kDeletedAction = 2;
constexpr const char* kSetTopBoxFamily = "set-top box";

// Only a real boolean true counts; a number 1 or a text "true" does not.
bool isViewed(const Value& flag) { return flag.isBoolean() && flag.asBool() == true; }

// What identifies an update's "uniqueId" (of any kind) in the index below.
std::string uniqueIdKey(const Value& uniqueId) { return uniqueId.typeName() + ":" + uniqueId.description(); }

// The recording list of one reply: updates merged by "uniqueId", latest start first. An index keeps
// the merge linear: a reply may hold many thousands of updates.
Array recordingList(const Dictionary* reply) {
    if (!reply) return Array::make();
    const std::optional<Array> items = JSONReplyFields(*reply, kSetTopBoxFamily).array("updates");
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "DirecTV Playlist: %@", items ? Value(*items) : Value());
    if (!items) return Array::make();
    // Positions in indexById point into this vector, so a deleted entry is emptied in place;
    // erasing it would shift the later ones.
    std::vector<std::optional<MutableDictionary>> list;  // removed entries stay as holes
    std::unordered_map<std::string, std::size_t> indexById;
    for (const Value& item : *items) {
        const std::optional<Dictionary> update = item.asDictionary();
        if (!update) {
            JSONReplyFields::logWrongKind(kSetTopBoxFamily, "updates", item);
            continue;
        }
        const std::string key = uniqueIdKey(update->objectForKey("uniqueId"));
        const auto found = indexById.find(key);
        if (found == indexById.end()) {
            // An update for an unknown id needs a title to start an entry, so an untitled deletion
            // of an unlisted recording adds nothing.
            if (update->objectForKey("title").isNil()) continue;
            indexById.emplace(key, list.size());
            list.emplace_back(update->mutableCopy());
            continue;
        }
        // An id in the index always has a filled entry, because emptying one also removes its id;
        // a later titled update with that id starts a new entry.
        MutableDictionary& entry = *list[found->second];
        // The viewed mark only moves to true: true followed by false stays true. Other fields keep
        // the values of the update that started the entry.
        if (isViewed(update->objectForKey("isViewed")) && !isViewed(entry.objectForKey("isViewed"))) {
            entry.setObject(update->objectForKey("isViewed"), "isViewed");
        } else if (JSONReplyFields(*update, kSetTopBoxFamily).wholeNumber("action") == kDeletedAction) {
            list[found->second].reset();
            indexById.erase(found);
        }
    }
    std::vector<MutableDictionary> kept;
    for (auto& entry : list)
        if (entry) kept.push_back(std::move(*entry));
    // A missing start counts as 0: starts 100, none and 300 come out as 300, 100, none. Equal
    // starts keep the order in which they arrived.
    std::stable_sort(kept.begin(), kept.end(), [](const MutableDictionary& a, const MutableDictionary& b) {
        return wholeNumberFromValue(a.objectForKey("startTime")).value_or(0) > wholeNumberFromValue(b.objectForKey("startTime")).value_or(0);
    });
    MutableArray sorted = MutableArray::make();
    for (const MutableDictionary& entry : kept) sorted.addObject(Value(entry.copy()));
    return sorted.copy();
}

void reportTunedProgram(CommandParser& parser, const Dictionary& program, const Value& device) {
    const JSONReplyFields fields(program, kSetTopBoxFamily);
    const std::optional<std::string> callsign = fields.text("callsign");
    const std::optional<std::string> major = fields.textOrNumber("major");
    const std::optional<std::string> title = fields.text("title");
    const std::optional<std::string> episode = fields.text("episodeTitle");
    const std::optional<std::string> rating = fields.text("rating");
    auto logged = [](const std::optional<std::string>& text) { return text ? Value(*text) : Value(); };
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "DirecTV Tuner (callsign = %@, major = %@, show = %@, episode = %@, rating = %@): %@",
                     logged(callsign), logged(major), logged(title), logged(episode), logged(rating), Value(program));

    if (callsign) parser.incFeedbackParam(FeedbackChannel, Value(), Value(*callsign), device, 0);
    if (major) parser.incFeedbackParam(FeedbackChannelNumber, Value(), Value(*major), device, 0);
    if (episode) parser.incFeedbackParam(FeedbackEpisodeTitle, Value(), Value(*episode), device, 0);
    if (rating) parser.incFeedbackParam(FeedbackRating, Value(), Value(*rating), device, 0);

    const std::optional<std::int64_t> duration = fields.wholeNumber("duration");
    // The record is built only around a title; a reply lacking one still reports channel, episode
    // and rating above, but stores no record and sends no tuner update.
    if (title) {
        MutableDictionary record = MutableDictionary::make({{"show", *title}});
        if (major) record.setObject(Value(*major), "chnum");
        if (auto start = fields.wholeNumber("startTime"))
            record.setObject(Value(Date::dateWithTimeIntervalSince1970(static_cast<double>(*start))), "start");
        if (duration) record.setObject(Value(*duration), "duration");
        if (episode) record.setObject(Value(*episode), "episode");
        if (callsign) record.setObject(Value(*callsign), "channel");
        parser.incFeedbackParam(FeedbackShowTitle, Value(), Value(*title), device, 0);
        storeNowPlayingRecord(parser, record.copy());
        parser.incTunerUpdate(device);
    }
    const std::optional<std::int64_t> offset = fields.wholeNumber("offset");
    // An offset past the end is reported as 0: with duration 1800, an offset of 1800 stays but
    // 1900 becomes 0. Both numbers are needed, with or without a title.
    if (duration && offset) {
        parser.incProgressElapsed(*offset > *duration ? 0 : *offset, device);
        parser.incProgressTotal(*duration, device);
    }
}

}  // namespace

void SetTopBoxJSONFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    Error error;
    const Value object = JSONSerialization::JSONObjectWithData(reply.data, 0, &error);
    const std::optional<Dictionary> dictionary = object.asDictionary();
    if (!dictionary) TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "set-top box reply is not a JSON object: %@", loggableReply(reply.text));
    const Value device(context.device);
    // Handled even when the JSON was unreadable: the null pointer gives an empty list, so each
    // playlist reply produces exactly one DVR update.
    if (reply.command == ".PLAYLIST STATUS") {
        context.parser.incDVRItems(recordingList(dictionary ? &*dictionary : nullptr), device);
        return;
    }
    if (dictionary) reportTunedProgram(context.parser, *dictionary, device);
}
