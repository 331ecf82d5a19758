// UDAP replies of LG TVs, keyed by the command that asked:
//
//   ".STATUS"           <mute>true</mute><level>12</level>; then the running application is asked
//                       for (".APP STATUS") when a stored application id (feedback 500) is known
//   ".APP STATUS"       a reply holding "UN" names a running application: the stored show (502)
//                       and application id make the now-playing entry; otherwise it is cleared
//   ".CHANNELS STATUS"  <auid>..</auid><name>..</name><cpid>..</cpid> per application
//   ".3D STATUS"        <is3D>true</is3D>
//   any command         <ROAPError>401</ROAPError>: the TV refused the hub (not paired)

#include "protocols/LGUDAPFeedback.h"

#include <optional>
#include <string>
#include <string_view>

#include "config/TovrinConfiguration.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/StringEscaping.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr std::uint64_t kNotAuthorised = 401;

// The text from after open up to close; nothing when open is missing. Moves the scanner.
std::optional<std::string> scanElement(Scanner& scanner, std::string_view open, std::string_view close) {
    // The results of the scans up to and over the tags are mostly ignored on purpose: the opening
    // tag may stand right at the scan location, and an element without content gives an empty
    // text, not a missing one.
    scanner.scanUpToString(open);
    if (!scanner.scanString(open)) return std::nullopt;
    std::string text;
    scanner.scanUpToString(close, &text);
    scanner.scanString(close);
    return text;
}

// A device without a uuid is looked up under the empty text, and a result that isn't an array
// becomes an empty one, so callers can loop over it without a check.
Array storedFeedbacks(const Dictionary& device) {
    const Value records = TovrinConfiguration::shared().deviceFeedbacksForDeviceUUID(device.stringForKey("uuid").value_or(""));
    return records.asArray().value_or(Array::make());
}

std::optional<std::int64_t> feedbackCode(const Value& record) { return integerFromValue(record.objectForKey("fbt")); }

std::optional<unsigned long long> hexNumber(const Value& value) {
    const auto text = value.asString();
    // Sixteen hex digits are the most that fit 64 bits, so the sum below can't overflow. Empty
    // text is no number, not 0.
    if (!text || text->empty() || text->size() > 16) return std::nullopt;
    unsigned long long number = 0;
    for (char c : *text) {
        const int digit = hexDigitValue(c);
        if (digit < 0) return std::nullopt;
        // Each digit shifts the earlier ones up by one hex place: "1F" gives 1, then 1 * 16 + 15 =
        // 31. One character that is no hex digit rejects the whole text.
        number = number * 16 + static_cast<unsigned>(digit);
    }
    return number;
}

// The tuner array is replaced as a whole by this single entry, and the update is raised only
// afterwards, so that whoever reacts to it finds the new entry. Without an activity controller
// neither happens.
void replaceNowPlaying(FeedbackContext& context, const Dictionary& entry, const Value& device) {
    const auto activity = context.parser.activityController();
    if (!activity) return;
    activity->setTunerArray(Value(Array::make({Value(entry)})));
    context.parser.incTunerUpdate(device);
}

void parseStatus(const FeedbackReply& reply, FeedbackContext& context, const Value& device) {
    Scanner& scanner = *context.scanner;
    if (auto mute = scanElement(scanner, "<mute>", "</mute>")) {
        context.parser.incMute(*mute == "true" ? 1 : 0, 0, device);
        // The level is looked for only after a mute element and from behind it, since the scanner
        // moves forward; a reply without mute therefore reports no volume either.
        if (auto level = scanElement(scanner, "<level>", "</level>")) {
            // The level text gets a scanner of its own, which leaves the reply's scanner behind
            // the closing tag. Text that doesn't start with a number reports no volume.
            Scanner number(*level);
            if (double volume = 0; number.scanDouble(&volume)) context.parser.incVolume(volume, 0, device);
        }
    }
    for (const Value& record : storedFeedbacks(reply.device)) {
        if (feedbackCode(record) != 500) continue;
        // The id is stored as hex text but asked for in decimal: a stored "1F" goes out as "31".
        if (auto app = hexNumber(record.objectForKey("value")))
            sendFollowUp(reply.controller, ".APP STATUS", reply.device, Dictionary::make({{"param", std::to_string(*app)}}));
        // The first record with code 500 ends the search, even when its value is no hex number and
        // nothing was sent.
        break;
    }
}

void parseAppStatus(const FeedbackReply& reply, FeedbackContext& context, const Value& device) {
    // Now-playing belongs to the parser's current device, so a reply from another one must not
    // overwrite it.
    if (!(context.parser.device() == device)) return;
    const std::size_t un = reply.text.find("UN");
    // The mark counts only behind at least one other character; a reply that starts with it is
    // treated like one without it.
    if (un == std::string::npos || un == 0) {
        // Clearing means storing an entry with empty texts, so the tuner array still holds one
        // entry afterwards.
        replaceNowPlaying(context, Dictionary::make({{"show", ""}, {"jacketurl", ""}}), device);
        return;
    }
    std::optional<std::string> show, app;
    // The loop runs through all records, so the last usable value of each code wins, unlike in
    // parseStatus, which stops at the first.
    for (const Value& record : storedFeedbacks(reply.device)) {
        const auto code = feedbackCode(record);
        const auto value = textFromValue(record.objectForKey("value"));
        if (code == 502 && value) show = value;
        if (code == 500 && value) app = value;
    }
    // When either value is missing the earlier now-playing entry stays as it is; it isn't cleared.
    if (!show || !app) return;
    replaceNowPlaying(context, Dictionary::make({{"show", *show}, {"jacketurl", LGUDAPFeedback::appIconURL(reply.device, *app, *show)}}),
                      device);
}

void parseAppList(const FeedbackReply& reply, FeedbackContext& context) {
    Scanner& scanner = *context.scanner;
    MutableArray items = MutableArray::make();
    while (auto auid = scanElement(scanner, "<auid>", "</auid>")) {
        // The name and provider belong to this application only when they come before the next one.
        const std::size_t next = scanner.remainder().find("<auid>");
        // For the last application no further tag is found and the block is the whole rest.
        // Reading the block with its own scanner leaves the outer one just behind this id, where
        // the loop then finds the next.
        const std::string block(scanner.remainder().substr(0, next));
        Scanner inside(block);
        std::string title, cpid;
        // Name and provider are read by one scanner that only moves forward, so the provider is
        // found only behind the name. Either one stays empty text when its element is missing.
        if (auto name = scanElement(inside, "<name>", "</name>")) title = *name;
        if (auto provider = scanElement(inside, "<cpid>", "</cpid>")) cpid = *provider;
        items.addObject(Value(Dictionary::make({{"auid", *auid}, {"title", title}, {"cpid", cpid},
                                                {"imageURL", LGUDAPFeedback::appIconURL(reply.device, *auid, title)},
                                                {"chname", title}, {"tap", "play"}})));
    }
    // A reply without applications raises no feedback at all, not an empty list.
    if (items.empty()) return;
    context.parser.incFeedbackType(Value(items.copy()), FeedbackBrowserPlaylists, reply.command, reply.params, Value(reply.device));
}

}  // namespace

std::string LGUDAPFeedback::appIconURL(const Dictionary& device, const std::string& auid, const std::string& name) {
    // Id and name are escaped because they go into the query, where a space or "&" in a name would
    // break it up. A missing address or port leaves its place empty, and the caller gets no sign
    // of it.
    return "http://" + device.stringForKey("address").value_or("") + ":" + textFromValue(device.objectForKey("port")).value_or("") +
           "/udap/api/data?target=appicon_get&auid=" + percentEscaped(auid) + "&appname=" + percentEscaped(name);
}

void LGUDAPFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    const Value device(reply.device);
    // The refusal is tested before the command is looked at, as it can answer any of them. It is
    // searched in the text, so the scanner stays at the start for the parsers below.
    if (reply.text.find("<ROAPError>401</ROAPError>") != std::string::npos) {
        const Dictionary lastCommand = CommandParser::lastCommandFromCommandName(reply.command, reply.params, device);
        context.parser.commandControllerLastCommandFailedWithError(reply.controller, Value(lastCommand), kNotAuthorised);
        return;
    }
    // Each parser gets the scanner where it stands, and a command that matches none of these names
    // reports nothing.
    if (reply.command == ".STATUS") return parseStatus(reply, context, device);
    if (reply.command == ".APP STATUS") return parseAppStatus(reply, context, device);
    if (reply.command == ".CHANNELS STATUS") return parseAppList(reply, context);
    if (reply.command == ".3D STATUS") {
        // Any content other than "true" counts as off, while a reply without the element reports
        // no state.
        if (auto is3D = scanElement(*context.scanner, "<is3D>", "</is3D>"))
            context.parser.incFeedbackParam(Feedback3DStatus, Value(), Value(*is3D == "true" ? "1" : "0"), device, 0);
    }
}
