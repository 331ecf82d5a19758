/*
 * Turns a speaker's XML replies into parser reports by searching for literal markers instead of
 * building a tree, so an absent element simply produces no report. The command matters only for
 * the source list; the other checks run on each reply, whatever was asked. Numbers must read
 * strictly as integers before they are reported. The now-playing record belongs to the parser: it
 * is copied, changed and stored back only for the device whose progress is being followed.
 */
#include "protocols/BoseSoundTouchFeedback.h"

#include <optional>
#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "foundation/HTMLEntities.h"
#include "foundation/StringParsing.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "foundation/UnicodeText.h"
#include "protocols/GuideListItems.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// The text after the first `open` up to the next `close`; nothing when either is missing.
std::optional<std::string> boseText(std::string_view text, std::string_view open, std::string_view close, std::size_t from = 0) {
    // The search for `close` starts behind `open`, so the quote that ends `source="` is not taken
    // for the closing one. An empty `open` matches at `from` itself, which the elapsed time below
    // uses.
    const std::size_t start = text.find(open, from);
    if (start == std::string_view::npos) return std::nullopt;
    const std::size_t end = text.find(close, start + open.size());
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(start + open.size(), end - start - open.size()));
}

std::optional<std::string> attributeIn(std::string_view attributes, std::string_view name) {
    return boseText(attributes, std::string(name) + "=\"", "\"");
}

Array sourceList(std::string_view text) {
    std::vector<Dictionary> items;
    static constexpr std::string_view kItem = "<sourceItem source=\"";
    for (std::size_t at = text.find(kItem); at != std::string_view::npos; at = text.find(kItem, at + 1)) {
        const std::size_t nameStart = at + kItem.size();
        const std::size_t nameEnd = text.find('"', nameStart);
        if (nameEnd == std::string_view::npos) break;
        const std::size_t attributesEnd = text.find("><", nameEnd);
        // The slice runs to the next "><", so it can include the element's own text: in
        // `status="READY">AUX IN</sourceItem><` it ends after "</sourceItem". Without a "><" it
        // takes the rest of the reply.
        const std::string_view attributes = text.substr(nameEnd + 1, attributesEnd == std::string_view::npos ? std::string_view::npos
                                                                                                               : attributesEnd - nameEnd - 1);
        const std::string name(text.substr(nameStart, nameEnd - nameStart));
        const auto status = attributeIn(attributes, "status");
        // A source without a status attribute is dropped just like one that is not ready.
        if (name.empty() || status != std::optional<std::string>("READY")) continue;
        // userData keeps the name exactly as the speaker sent it; only the name for display is
        // decoded and capitalised.
        MutableDictionary item = MutableDictionary::make({{"userData", name}, {"chname", capitalizedString(stringByDecodingHTMLEntities(name))}});
        if (auto account = attributeIn(attributes, "sourceAccount")) item.setObject(Value(*account), "account");
        items.push_back(item.copy());
    }
    return sortedByChannelName(std::move(items));
}

// Returns nothing instead of 0 for unreadable text, so callers can leave the report out rather
// than show a false zero.
std::optional<std::int64_t> boseNumber(const std::string& text, const char* what) {
    const auto number = strictInteger(text);
    if (!number) TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Bose: %s is not a number, ignoring it", what);
    return number;
}

// Starts from a copy of the current record, so keys not handled here survive. Fields the reply
// lacks are removed, or the previous track's artist or cover would stay beside the new title.
void updateNowPlaying(CommandParser& parser, std::string_view text, const Value& device) {
    MutableDictionary entry = parser.tunerRecordCopy();
    const std::pair<const char*, const char*> fields[] = {{"artist", "artist"}, {"track", "trackName"}, {"album", "album"}};
    for (const auto& [element, key] : fields) {
        const auto raw = boseText(text, std::string("<") + element + ">", std::string("</") + element + ">");
        // Percent escapes are decoded before entities. Text that cannot be percent-decoded, which
        // a title with a plain "%" may be, goes on unchanged instead of being lost.
        std::string value = raw ? stringByDecodingHTMLEntities(removingPercentEncoding(*raw).value_or(*raw)) : std::string();
        if (value.empty()) {
            entry.removeObjectForKey(key);
        } else {
            entry.setObject(Value(value), key);
        }
    }
    std::optional<std::string> art;
    if (const std::size_t at = text.find("<art "); at != std::string_view::npos) {
        const std::size_t close = text.find('>', at);
        // The art tag carries attributes, so the search for its text begins at the ">" that ends
        // the tag, not at the tag's start.
        if (close != std::string_view::npos) art = boseText(text, ">", "</art>", close);
    }
    if (art && !art->empty()) {
        entry.setObject(Value(*art), "jacketurl");
    } else {
        entry.removeObjectForKey("jacketurl");
    }
    // An entry left empty is not stored either; the parser then keeps its record and no update is
    // reported.
    if (!isSameDevice(parser.progressDevice(), device) || entry.empty()) return;
    parser.storeTunerRecord(entry.copy());
    parser.incTunerUpdate(device);
}

}  // namespace

void BoseSoundTouchFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    const std::string_view text = reply.text;
    const Value device(reply.device);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Bose Feedback: %@", loggableReply(text));
    const bool sourceListReply = reply.command == ".CHANNELS STATUS";
    if (sourceListReply) {
        parser.incFeedbackType(Value(sourceList(text)), FeedbackBrowserServicePlaylists, reply.command, reply.params, device);
    } else if (auto volume = boseText(text, "<actualvolume>", "</actualvolume>")) {
        if (auto level = boseNumber(*volume, "volume")) parser.incVolume(static_cast<double>(*level), 0, device);
    }
    // Only the exact text "false" means not muted.
    if (auto mute = boseText(text, "<muteenabled>", "</muteenabled>")) parser.incMute(*mute == "false" ? 0 : 1, 0, device);
    // Every state other than "PLAY_STATE" is reported as 2.
    if (auto play = boseText(text, "<playStatus>", "</playStatus>")) parser.incPlayState(*play == "PLAY_STATE" ? 1 : 2, device);
    // A source list names every source: none of them is the input in use.
    if (!sourceListReply)
        if (auto source = boseText(text, "source=\"", "\"")) parser.incInput(Value(*source), 0, device);
    updateNowPlaying(parser, text, device);
    if (const std::size_t at = text.find("<time total=\""); at != std::string_view::npos) {
        const auto total = boseText(text, "<time total=\"", "\">", at);
        // A found total proves that a `">` follows `at`, so this find cannot fail. In `<time
        // total="240">35</time>` the total is 240 and the elapsed text starts two characters on,
        // at 35.
        const std::size_t elapsedStart = total ? text.find("\">", at) + 2 : std::string_view::npos;
        // The check on `total` also keeps substr from being called with npos, which would throw.
        const auto elapsed = total ? boseText(text.substr(elapsedStart), "", "</time>") : std::nullopt;
        if (total && elapsed) {
            const auto totalSeconds = boseNumber(*total, "total time");
            const auto elapsedSeconds = boseNumber(*elapsed, "elapsed time");
            // Position and length are reported as a pair or not at all.
            if (totalSeconds && elapsedSeconds) {
                parser.incProgressElapsed(*elapsedSeconds, device);
                parser.incProgressTotal(*totalSeconds, device);
            }
        }
    }
    if (auto shuffle = boseText(text, "<shuffleSetting>", "</shuffleSetting>")) parser.incShuffleState(*shuffle == "SHUFFLE_OFF" ? 0 : 1, device);
    if (auto repeat = boseText(text, "<repeatSetting>", "</repeatSetting>"))
        parser.incRepeatState(*repeat == "REPEAT_ONE" ? 2 : *repeat == "REPEAT_ALL" ? 1 : 0, device);
}
