// TiVo Mind RPC replies. Bodies are outside input: read with the capped JSON reader, fields by kind.

#include "protocols/TiVoMindFeedback.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "config/DeviceStatus.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/ChannelGuideLookup.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/TiVoRequests.h"

namespace {

constexpr const char* kTiVoFamily = "TiVo";
// A message starts with this marker, the length of its header block and that of its body, as in
// "MRPC/2 76 120"; the line end, the headers, a blank line and the JSON body follow.
constexpr std::string_view kMindMessageStart = "MRPC/2 ";
// The opening brace is part of the marker, so only a blank line followed by a JSON object counts
// as the start of a body.
constexpr std::string_view kMindBodyStart = "\r\n\r\n{";
constexpr const char* kTiVoNowPlayingKey = "tivoNowPlayingID";

// One message cut from the front of the received text.
struct MindMessage {
    // Empty in a complete message when text was only skipped or dropped; the caller then simply
    // tries again.
    std::string body;
    bool complete = false;  // false: wait for more text
};

// Reads one decimal number after optional spaces and moves `at` behind it, so two calls in a row
// on " 76 120" give 76 and then 120. Text that is no number, or one too large for size_t, gives
// nothing.
std::optional<std::size_t> readMindHeadNumber(std::string_view text, std::size_t& at) {
    while (at < text.size() && text[at] == ' ') ++at;
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc()) return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

// Takes the first message off `text`. A text that cannot hold a message is dropped whole.
MindMessage takeMessage(std::string& text) {
    // Starts out incomplete, so each early return of it unchanged means "wait" and leaves the text
    // as it was. Each complete result has shortened the text, which is what lets the loop in parse
    // come to an end.
    MindMessage message;
    const bool framed = text.compare(0, kMindMessageStart.size(), kMindMessageStart) == 0;
    // True for a text such as "MRP", which may still grow into the marker; dropping it would lose
    // the start of a message.
    if (!framed && kMindMessageStart.substr(0, text.size()) == text) {
        message.complete = false;  // the head itself is still arriving
        return message;
    }
    if (!framed) {
        // Bytes before a message's head belong to no message.
        if (const std::size_t head = text.find(kMindMessageStart); head != std::string::npos) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "mrpc: skipping %lu bytes before a message", static_cast<unsigned long>(head));
            // Only the stray bytes go. The complete but empty message makes parse call again, now
            // with the head in front.
            text.erase(0, head);
            message.complete = true;
            return message;
        }
    }
    std::size_t bodyLength = 0;
    if (framed) {
        // The head line's numbers are whole only once the line has ended.
        if (text.find("\r\n") == std::string::npos) return message;
        std::size_t at = kMindMessageStart.size();
        // The header length is read only to get to the body length behind it. If either is
        // unreadable, the body length stays 0 and the end of the body is found by searching.
        const std::optional<std::size_t> headerLength = readMindHeadNumber(text, at);
        const std::optional<std::size_t> announced = headerLength ? readMindHeadNumber(text, at) : std::nullopt;
        bodyLength = announced.value_or(0);
    }
    const std::size_t separator = text.find(kMindBodyStart);
    if (separator == std::string::npos) {
        if (framed) return message;  // the header block has not ended yet
        // Neither a head nor a body start is in this text, so waiting for more would not help.
        text.clear();
        message.complete = true;
        return message;
    }
    // One is taken off to keep the opening brace in the body: the marker has 5 bytes, so the body
    // starts 4 after the separator.
    const std::size_t bodyStart = separator + kMindBodyStart.size() - 1;
    // With 120 bytes announced and 80 received, this waits. Lengths count bytes, not characters.
    // The subtraction cannot go below zero, since the brace has been found.
    if (text.size() - bodyStart < bodyLength) return message;
    std::size_t bodyEnd = text.size();
    if (bodyLength > 0) {
        // Bytes beyond the announced length belong to the next message and stay in the text.
        bodyEnd = bodyStart + bodyLength;
    } else if (const std::size_t next = text.find(kMindMessageStart, bodyStart); next != std::string::npos) {
        // Without a length the body runs to the next head, or else to the end of the text received
        // so far.
        bodyEnd = next;
    }
    message.body = text.substr(bodyStart, bodyEnd - bodyStart);
    message.complete = true;
    // The body must be copied out before this, as its position is only valid in the uncut text.
    text.erase(0, bodyEnd);
    // Line ends between messages belong to neither.
    std::size_t skip = 0;
    while (skip < text.size() && (text[skip] == '\r' || text[skip] == '\n')) ++skip;
    // Leaves the next head at the very front, where the framed check expects it.
    text.erase(0, skip);
    return message;
}

// A missing list and an empty one both give an empty Value, so callers need only one check after
// asDictionary.
Value firstMindElement(const std::optional<Array>& list) {
    return list && list->count() > 0 ? list->objectAtIndex(0) : Value();
}

// Does two jobs: it follows which recording is playing, in the device status, and which content is
// on, in the tuner record. New content also triggers a query for its details.
void handleMindWhatsOn(CommandParser& parser, const Dictionary& object, const FeedbackReply& reply) {
    const Value device(reply.device);
    const std::optional<Dictionary> whatsOn = firstMindElement(JSONReplyFields(object, kTiVoFamily).array("whatsOn")).asDictionary();
    if (!whatsOn) return;
    const JSONReplyFields fields(*whatsOn, kTiVoFamily);
    const std::optional<std::string> playbackType = fields.text("playbackType");
    DeviceStatus& status = DeviceStatus::shared();
    // Live TV forgets the stored recording, so playing that same recording later counts as a
    // change again.
    if (playbackType == "liveCache") {
        status.removeStatusObjectForDevice(device, kTiVoNowPlayingKey);
        parser.incFeedbackType(Value(), FeedbackBrowserNowPlayingChanged, "", Dictionary::make(), device);
    } else if (playbackType == "recording") {
        const std::optional<std::string> recordingId = fields.text("recordingId");
        // Replies that repeat the same recording report nothing; only a new id is stored and
        // announced.
        if (recordingId && status.statusObjectForDevice(device, kTiVoNowPlayingKey) != Value(*recordingId)) {
            status.setStatusObjectForDevice(Value(*recordingId), device, kTiVoNowPlayingKey);
            parser.incFeedbackType(Value(), FeedbackBrowserNowPlayingChanged, "", Dictionary::make(), device);
        }
    }

    const auto activity = parser.activityController();
    const std::size_t tunerCount = activity ? activity->tunerArray().count() : 0;
    const std::optional<std::string> contentId = fields.text("contentId");
    if (!contentId) {
        // Without a content id the old record would describe something no longer known to be on,
        // so it is emptied.
        parser.storeTunerRecord(Dictionary::make());
        return;
    }
    // Read before the new record is stored, since the comparison below needs the old content id.
    const Value previous = tunerCount > 0 ? parser.tunerRecordCopy().objectForKey("contentID") : Value();
    MutableDictionary entry = MutableDictionary::make({{"contentID", *contentId}});
    if (const std::optional<Dictionary> channel = fields.dictionary("channelIdentifier")) {
        if (const std::optional<std::string> number = JSONReplyFields(*channel, kTiVoFamily).textOrNumber("channelNumber")) {
            entry.setObject(Value(*number), "chnum");
            // Comes before the check for unchanged content, so the channel number is reported on
            // each reply that carries one.
            parser.incFeedbackParam(FeedbackChannelNumber, Value(), Value(*number), device, 0);
        }
    }
    // For unchanged content the stored record stays, along with any title and picture
    // handleMindContentList has added. Without tuners there is no comparison, and the details are
    // asked for each time.
    if (tunerCount > 0 && previous == Value(*contentId)) return;
    parser.storeTunerRecord(entry.copy());
    // The record stored just above holds the content id by which handleMindContentList recognizes
    // the matching details.
    sendFollowUp(reply.controller, ".CONTENT STATUS", reply.device, Dictionary::make({{"param", *contentId}}));
}

void handleMindPlaybackInfo(CommandParser& parser, const Dictionary& object, const Value& device) {
    const JSONReplyFields fields(object, kTiVoFamily);
    const auto begin = fields.wholeNumber("begin"), end = fields.wholeNumber("end"), position = fields.wholeNumber("position");
    // All three values are needed; a partial event changes neither elapsed nor total time.
    if (!begin || !end || !position) return;
    const auto seconds = [](std::int64_t milliseconds) { return static_cast<std::int32_t>(milliseconds) / 1000; };
    parser.incProgressElapsed(seconds(*position), device);
    // Each end is cut to whole seconds before subtracting: 1000 to 1801000 milliseconds gives 1801
    // - 1 = 1800.
    parser.incProgressTotal(seconds(*end) - seconds(*begin), device);
}

void handleMindContentList(CommandParser& parser, const Dictionary& object, const Value& device) {
    const std::optional<Dictionary> item = firstMindElement(JSONReplyFields(object, kTiVoFamily).array("content")).asDictionary();
    const auto activity = parser.activityController();
    if (!item || !activity || activity->tunerArray().count() == 0) return;
    // Works on a copy, so the channel number already in the record survives and nothing changes
    // until the record is stored again.
    MutableDictionary entry = parser.tunerRecordCopy();
    const JSONReplyFields fields(*item, kTiVoFamily);
    // Details of content other than what is on belong to a list entry: they are reported as a
    // playlist item, and the tuner record stays untouched.
    if (entry.objectForKey("contentID") != item->objectForKey("contentId")) {
        parser.incFeedbackType(Value(*item), FeedbackBrowserPlaylistItem, "", Dictionary::make(), device);
        return;
    }
    const std::optional<std::string> title = fields.text("title");
    // "show" is set even without a title, to an empty Value, whereas a missing subtitle or picture
    // leaves its key as it was.
    entry.setObject(title ? Value(*title) : Value(), "show");
    if (const auto subtitle = fields.text("subtitle")) entry.setObject(Value(*subtitle), "episode");
    if (const std::optional<Array> images = fields.array("image"); images && images->count() > 0) {
        // Of several images the last one is used; an empty address is ignored.
        if (const std::optional<Dictionary> last = images->objectAtIndex(images->count() - 1).asDictionary()) {
            if (const auto url = JSONReplyFields(*last, kTiVoFamily).text("imageUrl"); url && !url->empty())
                entry.setObject(Value(*url), "backdropurl");
        }
    }
    // Stored before the update is announced, so whoever reacts to it finds the new record.
    parser.storeTunerRecord(entry.copy());
    parser.incTunerUpdate(device);
}

void handleMindSubscriptions(CommandParser& parser, const Dictionary& object, const Value& device) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "mrpc subscriptionList: %@", Value(object));
    MutableArray items = MutableArray::make();
    if (const std::optional<Array> subscriptions = JSONReplyFields(object, kTiVoFamily).array("subscription")) {
        for (const Value& subscription : *subscriptions) {
            if (const std::optional<Dictionary> record = subscription.asDictionary()) {
                // An entry that is no object is logged and skipped without losing the rest of the
                // list.
                items.addObject(Value(makeTiVoFavorite(parser, *record)));
            } else {
                JSONReplyFields::logWrongKind(kTiVoFamily, "subscription", subscription);
            }
        }
    }
    // Reported even when empty, so a reply without subscriptions is passed on as an empty list.
    parser.incTimerItems(Value(items.copy()), device);
}


void tivoRecordFailed(CommandParser& parser, const Value& device) {
    parser.incFeedbackType(Value(Dictionary::make({{"recordingStatus", 1}, {"success", false}})), FeedbackBrowserRecordingChanged, "",
                           Dictionary::make(), device);
}

// Second step of a recording: the airing kept in the family state says what kind is wanted, and
// each usable offer is sent back as a subscribe request. If no offer was usable, the recording is
// reported as failed.
void handleMindOffers(CommandParser& parser, const Dictionary& object, const FeedbackReply& reply) {
    const Value device(reply.device);
    const std::optional<Array> offers = JSONReplyFields(object, kTiVoFamily).array("offer");
    const Value programType = parser.familyState<TiVoMindFeedback::State>().tivoAiring.objectForKey("ProgramType");
    // A "Series" or "Episode" airing asks for a season pass, any other or missing type for this
    // single offer.
    const char* sourceType = programType == Value("Series") || programType == Value("Episode") ? "seasonPassSource" : "singleOfferSource";
    bool sent = false;
    for (const Value& offer : offers ? *offers : Array::make()) {
        const Value contentId = offer.objectForKey("contentId"), offerId = offer.objectForKey("offerId"), channel = offer.objectForKey("channel");
        // Offer, content and channel must all be present for a request; an incomplete offer is
        // passed over and the next one tried.
        if (contentId.isNil() || offerId.isNil() || channel.isNil()) continue;
        MutableDictionary channelRequest = MutableDictionary::make();
        // Only these three channel fields go into the request; whatever else the offer says about
        // its channel is left out.
        for (const char* key : {"channelNumber", "sourceType", "type"}) channelRequest.setObject(channel.objectForKey(key), key);
        MutableDictionary request = MutableDictionary::make();
        request.setObject(offer.objectForKey("collectionId"), "collectionId");
        request.setObject(offerId, "offerId");
        request.setObject(contentId, "contentId");
        request.setObject(Value(channelRequest.copy()), "channel");
        request.setObject(Value(sourceType), "type");
        // The request travels as compact JSON text in "param", not as a nested dictionary.
        sendFollowUp(reply.controller, ".RECORD ITEM STATUS", reply.device, Dictionary::make({{"param", compactJSONText(Value(request.copy()))}}));
        sent = true;
    }
    // Covers a missing list, an empty one and one with incomplete offers alike.
    if (!sent) tivoRecordFailed(parser, device);
}

void handleMindSubscribeResult(CommandParser& parser, const Dictionary& object, const Value& device) {
    const std::optional<Dictionary> subscription = JSONReplyFields(object, kTiVoFamily).dictionary("subscription");
    // A result without a subscription id reports nothing, neither success nor failure.
    if (!subscription || subscription->objectForKey("subscriptionId").isNil()) return;
    parser.incFeedbackType(Value(Dictionary::make({{"recordingStatus", 1},
                                                   {"recordingDict", Value(makeTiVoFavorite(parser, *subscription))},
                                                   {"success", true}})),
                           FeedbackBrowserRecordingChanged, "", Dictionary::make(), device);
}

void handleMindError(CommandParser& parser, const Dictionary& object, const FeedbackReply& reply) {
    // Reacts to this exact text alone; other errors have only the log line in handleMindBody.
    if (object.objectForKey("text") != Value("Cannot get video proxy!")) return;
    const std::optional<std::string> channel = lastTunedChannelForParser(parser);
    if (!channel) return;
    // Goes back to live TV first and then tunes to the last channel again, each command with its
    // own delay after it. Without a known last channel neither is sent.
    reply.controller.sendCommand("LIVE TV", reply.device, CommandSendOptions{.postDelay = 0.5}, std::nullopt);
    reply.controller.sendCommand(".CHANNEL SET", reply.device, CommandSendOptions{.postDelay = 0.5}, Dictionary::make({{"param", *channel}}));
}

// Parses one body and hands it to the handler for its "type". A body that is no JSON object is
// logged and dropped, so the messages after it are still read.
void handleMindBody(CommandParser& parser, const std::string& body, const FeedbackReply& reply) {
    Error error;
    const Value object = JSONSerialization::JSONObjectWithData(Bytes(body.begin(), body.end()), 0, &error);
    const std::optional<Dictionary> dictionary = object.asDictionary();
    if (!dictionary) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "Failed JSON: %@, error = %@", loggableReply(body), Value(error.text()));
        return;
    }
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "mrpc: %@", object);
    const Value device(reply.device);
    const std::optional<std::string> type = JSONReplyFields(*dictionary, kTiVoFamily).text("type");
    // A missing type compares unequal to each of these names, so such a message ends here without
    // effect, like one of an unlisted type.
    if (type == "whatsOnList") {
        handleMindWhatsOn(parser, *dictionary, reply);
    } else if (type == "videoPlaybackInfoEvent") {
        handleMindPlaybackInfo(parser, *dictionary, device);
    } else if (type == "contentList") {
        handleMindContentList(parser, *dictionary, device);
    } else if (type == "recordingFolderItemList") {
        const std::optional<Array> items = JSONReplyFields(*dictionary, kTiVoFamily).array("recordingFolderItem");
        // A reply without the list is reported as an empty one.
        parser.incDVRItems(items ? *items : Array::make(), device);
    } else if (type == "subscriptionList") {
        handleMindSubscriptions(parser, *dictionary, device);
    } else if (type == "offerList") {
        handleMindOffers(parser, *dictionary, reply);
    } else if (type == "subscribeResult") {
        handleMindSubscribeResult(parser, *dictionary, device);
    } else if (type == "error") {
        handleMindError(parser, *dictionary, reply);
    }
}

}  // namespace

void TiVoMindFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    // Kept in the parser's state, because a message may be spread over several replies and one
    // reply may hold several messages.
    std::string& pending = context.parser.familyState<State>().pendingReceive;
    pending += reply.text;
    while (!pending.empty()) {
        const MindMessage message = takeMessage(pending);
        // The unfinished text stays in pending, and the next reply is appended to it.
        if (!message.complete) break;
        if (!message.body.empty()) handleMindBody(context.parser, message.body, reply);
    }
    // Checked after the loop, so that only an unfinished rest counts towards the limit, not a
    // large reply made of whole messages. After a drop, takeMessage finds its way back at the next
    // message head.
    if (pending.size() > kMaxPendingMessage) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "mrpc: dropping %lu bytes of an unfinished message", static_cast<unsigned long>(pending.size()));
        pending.clear();
    }
}
