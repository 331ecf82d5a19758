// Movie servers' control protocol: every line names the player it comes from, then a sequence
// field, a status and the message with its ':'-separated fields:
//
//   "01/1/000:PLAY_STATUS:2:0:01:07200:00130:03:00600:00010:"     playing, 130 s of 7200, chapter 3
//   "01/1/000:TITLE_NAME:Movie\: The Sequel:"                       now-playing title
//   "#01234567/!/000:NUM_ZONES:1:0:"                                 a player of a multi-player system
//
// Requests for what comes next (title, content details, zones, names) go to the activity's main
// device. Malformed lines are skipped quietly.

#include "protocols/KaleidescapeFeedback.h"

#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

using State = KaleidescapeFeedback::State;

// Lets "#01234567" and "01234567" be compared as the same serial. The result is a view into the
// caller's text and must not outlive it.
std::string_view withoutHash(std::string_view identifier) {
    if (!identifier.empty() && identifier.front() == '#') identifier.remove_prefix(1);
    return identifier;
}

// The text up to the last ':' of the rest of the line; nothing when it holds none.
std::optional<std::string> upToLastColon(std::string_view rest) {
    // The last colon is the end of the message, while earlier ones may belong to the text:
    // "Movie\: The Sequel:" gives "Movie\: The Sequel", still with its escape.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, colon));
}

// Reads one ":number" field and stops before the next colon, so calls can be chained field by
// field. False means the colon or the number is missing.
bool scanColonInteger(Scanner& scanner, std::int64_t* value) { return scanner.scanString(":") && scanner.scanInteger(value); }

// Translates the server's play mode to the hub's play state. The mode 2 of a playing line becomes
// 1, and modes not listed here become 0.
std::int64_t playStateFromMode(std::int64_t mode) {
    switch (mode) {
        case 1: return 2;
        case 2: return 1;
        case 4: return 4;
        case 6: return 5;
        default: return 0;
    }
}

// Sends a follow-up to the activity's main device, which need not be the device the reply came
// from. Nothing is sent when there is no main device record or no controller for it.
void request(CommandParser& parser, const std::string& name, const std::optional<Dictionary>& params = std::nullopt) {
    const Value main = parser.device();
    const auto device = main.asDictionary();
    if (!device) return;
    if (auto controller = parser.ta().controllerForDevice(main)) sendFollowUp(*controller, name, *device, params);
}

// Nil without an activity controller; the callers then treat the list as different or missing.
Value tunerArray(const CommandParser& parser) {
    const auto ac = parser.activityController();
    return ac ? ac->tunerArray() : Value();
}

// Makes the record the one-element tuner list when the list differs; true when it changed.
bool replaceTunerArrayWith(CommandParser& parser, const Dictionary& record) {
    const Value wanted(Array::make({Value(record)}));
    // A repeated reply stops here, so the caller announces a tuner update only when the list
    // really changed.
    if (tunerArray(parser) == wanted) return false;
    storeNowPlayingRecord(parser, record);
    return true;
}

void reportTitle(CommandParser& parser, const std::string& title, const Value& device) {
    parser.incFeedbackParam(FeedbackShowTitle, Value(), Value(title), device, 0);
}

// Reports the title on every reply, but updates the tuner record only when its "show" differs. An
// empty title changes nothing.
void titleName(CommandParser& parser, std::string_view rest, const Value& device) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "Kaleidescape Raw Title: %@", Value(std::string(rest)));
    const auto raw = upToLastColon(rest);
    if (!raw) return;
    const std::string title = KaleidescapeFeedback::decodeKaleidescapeString(*raw);
    if (title.empty()) return;
    reportTitle(parser, title, device);
    const auto tuners = tunerArray(parser).asArray();
    if (tuners && !tuners->empty()) {
        const auto first = tuners->objectAtIndex(0).asDictionary();
        if (first && first->stringForKey("show") == title) return;
        // Works on a copy of the first record, so that its other fields, such as the cover or the
        // year, survive a new title.
        MutableDictionary record = first ? first->mutableCopy() : MutableDictionary::make();
        record.setObject(Value(title), "show");
        parser.storeTunerRecord(record.copy());
    } else {
        storeNowPlayingRecord(parser, Dictionary::make({{"show", title}}));
    }
    parser.incTunerUpdate(device);
}

// Collects one field of the selected item per line. Only when as many different fields have
// arrived as CONTENT_DETAILS_OVERVIEW announced are the title and the tuner record put together,
// so that overview has to come first.
void contentDetails(CommandParser& parser, State& state, Scanner& scanner, const Value& device) {
    if (!state.kaleidescapeContent || state.kaleidescapeContentElements == 0) return;
    std::int64_t index = 0;
    std::string field;
    // The index only has to be there; the fields are stored by name, so their order does not
    // matter.
    if (!scanColonInteger(scanner, &index) || !scanner.scanString(":") || !scanner.scanUpToString(":", &field) || !scanner.scanString(":"))
        return;
    const auto raw = upToLastColon(scanner.remainder());
    if (!raw) return;
    MutableDictionary& content = *state.kaleidescapeContent;
    content.setObject(Value(KaleidescapeFeedback::decodeKaleidescapeString(*raw)), field);
    // Counts distinct names: with 3 announced, the third new field goes on, while a repeated field
    // just replaces its value and leaves the count as it was.
    if (static_cast<std::int64_t>(content.count()) != state.kaleidescapeContentElements) return;

    // Built from nothing, unlike in titleName, so fields of the previous item don't linger.
    // Details the server didn't send are left out.
    MutableDictionary record = MutableDictionary::make();
    if (auto cover = content.stringForKey("Cover_URL")) record.setObject(Value(*cover), "jacketurl");
    if (auto title = content.stringForKey("Title")) {
        record.setObject(Value(*title), "show");
        reportTitle(parser, *title, device);
    }
    // The year is kept under the record's "episode" key.
    if (auto year = content.stringForKey("Year")) record.setObject(Value(*year), "episode");
    if (replaceTunerArrayWith(parser, record.copy())) parser.incTunerUpdate(device);
}

// Reports the player list only when it is not empty and each entry has both serial and name. A
// single player whose name is still awaited holds back the whole list.
void reportPlayersWhenNamed(CommandParser& parser, const State& state, const Value& device) {
    if (!state.kaleidescapePlayers || state.kaleidescapePlayers->empty()) return;
    for (const Value& player : *state.kaleidescapePlayers)
        if (!player.objectForKey("sn").asString() || !player.objectForKey("name").asString()) return;
    parser.incKaleidescapePlayers(Value(state.kaleidescapePlayers->copy()), device);
}

// Finds a player by its serial without the "#". The index holds only until the list next loses an
// entry, as numZones may remove one.
std::optional<std::size_t> playerIndex(const State& state, std::string_view serial) {
    if (!state.kaleidescapePlayers) return std::nullopt;
    for (std::size_t i = 0; i < state.kaleidescapePlayers->count(); ++i)
        if (state.kaleidescapePlayers->objectAtIndex(i).objectForKey("sn").asString() == std::string(serial)) return i;
    return std::nullopt;
}

// Starts the chain that builds the player list: each serial found here is asked for its zones,
// numZones then asks for the name, and friendlyName completes the entry.
void availableDevices(CommandParser& parser, State& state, std::string_view rest) {
    // The system's players are learned once per parser; zone counts and names keep them current.
    if (state.kaleidescapePlayers) return;
    state.kaleidescapePlayers = MutableArray::make();
    if (rest.empty() || rest.front() != ':') return;
    rest.remove_prefix(1);
    while (true) {
        // Only text closed by a colon counts as an entry; whatever follows the last colon is
        // dropped.
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) break;
        const std::string serial(rest.substr(0, colon));
        // Entries that don't start with a digit are passed over. From ":01234567:" the serial
        // "01234567" is stored, and "#01234567" is sent as the request's parameter.
        if (!serial.empty() && serial.front() >= '0' && serial.front() <= '9') {
            state.kaleidescapePlayers->addObject(Value(Dictionary::make({{"sn", serial}})));
            request(parser, ".ZONES STATUS", Dictionary::make({{"param", "#" + serial}}));
        }
        rest.remove_prefix(colon + 1);
    }
}

void numZones(CommandParser& parser, State& state, Scanner& scanner, std::string_view serial, const Value& device) {
    const auto index = playerIndex(state, serial);
    std::int64_t zones = 0, other = 0;
    // Both numbers must be readable before the list is touched, and a player that is not in the
    // list is ignored.
    if (!index || !scanColonInteger(scanner, &zones) || !scanColonInteger(scanner, &other)) return;
    // A player without zones is taken off the list; any other is asked for its name.
    if (zones == 0)
        state.kaleidescapePlayers->removeObjectAtIndex(*index);
    else
        request(parser, ".NAME STATUS", Dictionary::make({{"param", "#" + std::string(serial)}}));
    // Needed after a removal too: the player just taken out may have been the last one without a
    // name.
    reportPlayersWhenNamed(parser, state, device);
}

void friendlyName(CommandParser& parser, State& state, Scanner& scanner, std::string_view serial, const Value& device) {
    const auto index = playerIndex(state, serial);
    std::string name;
    if (index && scanner.scanString(":") && scanner.scanUpToString(":", &name)) {
        // The dereference relies on every entry being a dictionary, which holds because
        // availableDevices and this function add nothing else.
        MutableDictionary player = state.kaleidescapePlayers->objectAtIndex(*index).asDictionary()->mutableCopy();
        player.setObject(Value(name), "name");
        state.kaleidescapePlayers->replaceObjectAtIndex(*index, Value(player.copy()));
    }
    reportPlayersWhenNamed(parser, state, device);
}

}  // namespace

// Resolves the protocol's backslash escapes in one pass from left to right: "Movie\: The Sequel"
// becomes "Movie: The Sequel".
std::string KaleidescapeFeedback::decodeKaleidescapeString(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            decoded += text[i];
            continue;
        }
        switch (text[i + 1]) {
            case 'n': decoded += '\n'; break;
            case 'r': decoded += '\r'; break;
            case 't': decoded += '\t'; break;
            case '/': decoded += '/'; break;
            case ':': decoded += ':'; break;
            case '\\': decoded += '\\'; break;
            // For an unknown escape the backslash is kept, and the continue skips the extra step
            // below, so the next character is copied in the following round: "\q" stays "\q".
            default: decoded += '\\'; continue;
        }
        // Steps over the second character of a resolved escape. Without it the "n" of "\n" would
        // be added as well.
        ++i;
    }
    return decoded;
}

void KaleidescapeFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    // This family needs a scanner in the context; there is no fallback to the reply's text here.
    Scanner& scanner = *context.scanner;
    // With nothing skipped automatically, spaces in titles and names are kept and the fields must
    // follow one another exactly as the protocol writes them.
    scanner.setCharactersToBeSkipped(std::nullopt);
    std::string identifier, sequence, name;
    std::int64_t status = 0;
    // From "01/1/000:PLAY_STATUS:2:" this takes "01", "1", 0 and "PLAY_STATUS". The scanner then
    // stands on the colon after the name, which is where each branch below expects it.
    if (!scanner.scanUpToString("/", &identifier) || !scanner.scanString("/") || !scanner.scanUpToString("/", &sequence) ||
        !scanner.scanString("/") || !scanner.scanInteger(&status) || !scanner.scanString(":") || !scanner.scanUpToString(":", &name))
        return;
    const std::string_view serial = withoutHash(identifier);
    const auto mainSerial = parser.device().objectForKey("serial").asString();
    // When the main device has a serial, lines from other players are dropped. The stored serial
    // is compared as it stands, with only the line's "#" removed. Without a stored serial every
    // player's lines are accepted.
    if (mainSerial && *mainSerial != serial) return;

    const Value device(reply.device);
    auto& state = parser.familyState<State>();
    if (name == "DEVICE_POWER_STATE") {
        std::int64_t power = 0;
        if (scanColonInteger(scanner, &power)) parser.incPower(power, 0, device);
    } else if (name == "PLAY_STATUS") {
        std::int64_t f[8] = {};
        // All eight fields are read before the first report, so a line cut short changes nothing.
        for (auto& field : f)
            if (!scanColonInteger(scanner, &field)) return;
        // The closing colon shows that the last number arrived whole.
        if (!scanner.scanString(":")) return;
        // The names follow the order of the fields on the line. In
        // "2:0:01:07200:00130:03:00600:00010:" the title length is 7200, the title location 130
        // and the chapter 3.
        const auto [mode, speed, title, titleLength, titleLocation, chapter, chapterLength, chapterLocation] = f;
        parser.incPlayState(playStateFromMode(mode), device);
        // The server's 0 is reported as speed 1.
        parser.incSpeed(static_cast<double>(speed + 1), device);
        parser.incProgressElapsed(titleLocation, device);
        parser.incProgressTotal(titleLength, device);
        parser.incProgressChapter(chapter, device);
    } else if (name == "UI_STATE") {
        std::int64_t screen = 0, popup = 0, dialog = 0, saver = 0;
        // All four numbers and the closing colon must be there, though only the screen decides
        // what happens next.
        if (!scanColonInteger(scanner, &screen) || !scanColonInteger(scanner, &popup) || !scanColonInteger(scanner, &dialog) ||
            !scanColonInteger(scanner, &saver) || !scanner.scanString(":"))
            return;
        if (screen == 7) {
            request(parser, ".MOVIE TITLE STATUS");
        } else if (!state.kaleidescapeContent) {
            // Reached only until the first CONTENT_DETAILS_OVERVIEW creates the content
            // dictionary. The title is cleared and the highlighted item asked for, which leads
            // through HIGHLIGHTED_SELECTION to its content details.
            parser.incFeedbackParam(FeedbackShowTitle, Value(), Value(), device, 0);
            if (replaceTunerArrayWith(parser, Dictionary::make({{"show", ""}}))) parser.incTunerUpdate(device);
            request(parser, ".HIGHLIGHTED STATUS");
        }
    } else if (name == "TITLE_NAME") {
        if (scanner.scanString(":")) titleName(parser, scanner.remainder(), device);
    } else if (name == "HIGHLIGHTED_SELECTION") {
        if (!scanner.scanString(":")) return;
        const auto handle = upToLastColon(scanner.remainder());
        // The same selection reported again is not asked about twice.
        if (!handle || *handle == state.kaleidescapeSelection) return;
        request(parser, ".CONTENT STATUS", Dictionary::make({{"param", *handle}}));
        state.kaleidescapeSelection = *handle;
    } else if (name == "CONTENT_DETAILS_OVERVIEW") {
        std::int64_t count = 0;
        if (!scanColonInteger(scanner, &count) || !scanner.scanString(":")) return;
        state.kaleidescapeContentElements = count;
        // A new overview discards the fields gathered so far, so details of two items are never
        // mixed and the count starts from zero.
        state.kaleidescapeContent = MutableDictionary::make();
    } else if (name == "CONTENT_DETAILS") {
        contentDetails(parser, state, scanner, device);
    } else if (name == "AVAILABLE_DEVICES_BY_SERIAL_NUMBER") {
        // The rest still begins with the colon after the message name, which availableDevices
        // checks for and removes.
        availableDevices(parser, state, scanner.remainder());
    } else if (name == "NUM_ZONES") {
        numZones(parser, state, scanner, serial, device);
    } else if (name == "FRIENDLY_NAME") {
        friendlyName(parser, state, scanner, serial, device);
    }
}
