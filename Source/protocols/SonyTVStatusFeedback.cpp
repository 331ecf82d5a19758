// Status replies of Sony TVs, keyed by the command that asked:
//
//   ".STATUS"            {"result":[{"source":"tv:dvbt","programTitle":"News"}]}
//                        {"result":[{"source":"extInput:hdmi?port=1","title":"HDMI 1"}]}
//                        {"result":[{"source":"iptv:","bivl_provider":"netflix","title":"A Film"}]}
//   ".CHANNELS STATUS"   the XML application list (SonyTVAppListFeedback)
//
// Only the activity's main TV changes the now-playing list; a secondary TV still reports its input
// and title.

#include "protocols/SonyTVStatusFeedback.h"

#include <optional>
#include <string>

#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/ReceiverFeedbackHelpers.h"
#include "protocols/SonyTVAppListFeedback.h"

namespace {

constexpr std::string_view kFamily = "Sony TV status";

// Reads the first entry of "result" and lets the prefix of its "source" decide which fields count.
// Input and title are reported straight away; the now-playing record is only collected and stored
// at the end, if this is the activity's main TV.
void parseStatus(const FeedbackReply& reply, FeedbackContext& context) {
    CommandParser& parser = context.parser;
    // The JSON is read from the raw data; the reply's text serves only for the log line, after
    // loggableReply.
    const Value object = JSONSerialization::JSONObjectWithData(reply.data);
    if (!object) return logIgnoredLine("Sony TV status", "not JSON", loggableReply(reply.text).asString().value_or(""));
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Sony TV Response: %@", object);
    const auto statusObject = object.asDictionary();
    if (!statusObject) return;
    const auto results = JSONReplyFields(*statusObject, kFamily).array("result");
    // An empty result is dropped silently, while a first entry that is no object is logged as the
    // wrong kind.
    if (!results || results->count() == 0) return;
    const auto item = results->objectAtIndex(0).asDictionary();
    if (!item) return JSONReplyFields::logWrongKind(kFamily, "result", results->objectAtIndex(0));
    const JSONReplyFields fields(*item, kFamily);
    const auto source = fields.text("source");
    if (!source) return;

    const Value device(reply.device);
    // Stays empty unless a branch finds a title, and then the now-playing list is left alone.
    std::optional<Dictionary> nowPlaying;
    if (source->starts_with("tv:")) {
        // The input is reported even when no programme title came along.
        parser.incInput(Value("TV"), 0, device);
        if (auto title = fields.text("programTitle")) {
            parser.incFeedbackParam(FeedbackShowTitle, Value(), Value(*title), device, 0);
            nowPlaying = Dictionary::make({{"show", *title}});
        }
    } else if (source->starts_with("extInput:")) {
        // The title doubles as the input's name: "HDMI 1" is reported as the input and stored as
        // channel and channel number. Without a title nothing is reported, as the source text
        // itself is not shown to anyone.
        if (auto title = fields.text("title")) {
            parser.incInput(Value(*title), 0, device);
            nowPlaying = Dictionary::make({{"channel", *title}, {"chnum", *title}});
        }
    } else if (source->starts_with("iptv:")) {
        const auto provider = fields.text("bivl_provider");
        // Only the reported input is capitalized, so "netflix" gives the input "Netflix" while the
        // record below keeps "netflix".
        if (provider) parser.incInput(Value(capitalizedString(*provider)), 0, device);
        if (auto title = fields.text("title")) {
            parser.incFeedbackParam(FeedbackShowTitle, Value(), Value(*title), device, 0);
            // Provider and title are independent: a title without a provider still gives a record,
            // just without the channel keys.
            MutableDictionary entry = MutableDictionary::make({{"show", *title}});
            if (provider) {
                entry.setObject(Value(*provider), "channel");
                entry.setObject(Value(*provider), "chnum");
            }
            nowPlaying = entry.copy();
        }
    }
    // Checked last, so that a secondary TV has already had its input and title reported.
    if (!nowPlaying || !isSameDevice(parser.device(), device)) return;
    replaceNowPlayingRecord(parser, *nowPlaying, device);
}

}  // namespace

void SonyTVStatusFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    // The application list is XML, so it must branch off before the JSON reading in parseStatus.
    if (reply.command == ".CHANNELS STATUS") return SonyTVAppListFeedback::reportAppList(reply, context);
    if (reply.command == ".STATUS") parseStatus(reply, context);
}
