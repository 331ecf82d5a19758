/*
 * Reads replies of a player's radio directory and Pandora account by searching for fixed markers
 * in the text, and hands the entries to the guide as pages. The code set in the context picks the
 * reader. The Pandora side also drives the login: a partner token leads to the user login, whose
 * token and user ID go into SonosFeedback::State, and then the stations are requested. The
 * directory reader claims every reply given to it, while the Pandora reader returns false for one
 * it does not recognise.
 */
#include "protocols/SonosServicesFeedback.h"

#include <optional>
#include <string_view>

#include "codesets/TovrinCodeSet.h"
#include "config/DeviceSecrets.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/SonosFeedback.h"
#include "protocols/SonosRequests.h"

namespace {

// A cursor over the reply: each find moves past what it found.
class MarkerScanner {
public:
    // Keeps a view, not a copy, so the text must outlive the scanner.
    explicit MarkerScanner(std::string_view text, std::size_t at = 0) : text_(text), at_(at) {}

    // On failure the cursor stays where it was, so the caller may still try another marker from
    // the same place.
    bool skipPast(std::string_view marker) {
        const std::size_t found = text_.find(marker, at_);
        if (found == std::string_view::npos) return false;
        at_ = found + marker.size();
        return true;
    }
    // The text up to `end` (the cursor stops at `end`); nothing when `end` does not follow.
    std::optional<std::string> upTo(std::string_view end) {
        // The cursor is left in front of the end marker on purpose: searchResults then compares
        // markers that themselves begin with the closing tag.
        const std::size_t found = text_.find(end, at_);
        if (found == std::string_view::npos) return std::nullopt;
        std::string value(text_.substr(at_, found - at_));
        at_ = found;
        return value;
    }
    // The marker begins exactly at the cursor.
    bool at(std::string_view marker) const { return text_.substr(at_, marker.size()) == marker; }
    // Lets a caller look ahead from here, with a second scanner or a plain find, without moving
    // this cursor.
    std::size_t position() const { return at_; }

private:
    std::string_view text_;
    // Moves end at or just behind a match, so the cursor stays within the text, which the substr
    // call in at() needs to avoid throwing.
    std::size_t at_;
};

// An empty list sends no feedback at all. The total is the number of entries in this reply, not a
// count taken from the service. itemType is 0 for search results and 1 for stations; directory
// pages go without it.
void emitList(CommandParser& parser, const MutableArray& items, const std::optional<std::int64_t>& itemType, const FeedbackReply& reply) {
    if (items.empty()) return;
    MutableDictionary value = MutableDictionary::make({{"items", Value(items.copy())}, {"total", static_cast<std::int64_t>(items.count())}});
    if (itemType) value.setObject(Value(*itemType), "itemType");
    parser.incFeedbackType(Value(value.copy()), FeedbackBrowserSonosPage, reply.command, Dictionary::make(), Value(reply.device));
}

// Collects entries that carry an id followed by a title: "<id>s1</id><title>Jazz</title>" after
// the marker gives the title "Jazz" with id "s1". An empty id or title skips the entry, while a
// missing tag ends the reading and keeps what was found so far.
void readDirectoryEntries(std::string_view text, std::string_view marker, bool container, MutableArray& items) {
    MarkerScanner scanner(text);
    if (!scanner.skipPast(marker)) return;
    for (;;) {
        if (!scanner.skipPast("<id>")) return;
        // Stopping at "</" rather than at a full closing tag is enough, because a literal "<"
        // cannot occur in XML character data.
        const auto id = scanner.upTo("</");
        if (!id) return;
        if (!id->empty()) {
            if (!scanner.skipPast("<title>")) return;
            const auto title = scanner.upTo("</");
            if (!title) return;
            if (!title->empty()) {
                MutableDictionary item = MutableDictionary::make({{"dc:title", *title}, {"id", *id}, {"image", "guide-station36"}});
                if (container) item.setObject(Value(true), "container");
                items.addObject(Value(item.copy()));
            }
        }
        if (!scanner.skipPast(marker)) return;
    }
}

// Two passes over the same text put playable stations before folders, whatever their order in the
// reply.
void radioDirectoryReply(CommandParser& parser, const std::string& text, const FeedbackReply& reply) {
    MutableArray items = MutableArray::make();
    readDirectoryEntries(text, "<mediaMetadata>", false, items);
    readDirectoryEntries(text, "<mediaCollection>", true, items);
    emitList(parser, items, std::nullopt, reply);
}

constexpr std::string_view kArtistMarker = "<value><struct><member><name>artistName</name><value>";

// Builds songs and artists from one walk, since both start with the artist name and a music token.
// The markers include the surrounding tags, so they match only this exact layout without white
// space between tags.
void searchResults(CommandParser& parser, const std::string& text, const FeedbackReply& reply) {
    MutableArray items = MutableArray::make();
    MarkerScanner scanner(text);
    while (scanner.skipPast(kArtistMarker)) {
        const auto artist = scanner.upTo("</value>");
        if (!artist) break;
        if (!scanner.skipPast("<member><name>musicToken</name><value>")) break;
        const auto token = scanner.upTo("</value>");
        if (!token) break;
        std::optional<std::string> song, score;
        // Both markers begin with "</value>", because upTo leaves the cursor in front of that tag.
        static constexpr std::string_view kSong = "</value></member><member><name>songName</name><value>";
        static constexpr std::string_view kSongScore = "</value></member><member><name>score</name><value><int>";
        // A song name directly behind the token makes the result a song; otherwise it is an
        // artist. Testing at the cursor instead of searching ahead keeps a later result's song
        // name from being taken for this one.
        if (scanner.at(kSong)) {
            scanner.skipPast(kSong);
            song = scanner.upTo("</value>");
            if (song && scanner.at(kSongScore)) {
                scanner.skipPast(kSongScore);
                score = scanner.upTo("</int></value>");
            }
        } else {
            // The score of an artist result is the next one in the text, wherever it is.
            MarkerScanner ahead(text, scanner.position());
            // A separate cursor does the looking ahead. Moving the main one to the score could
            // jump over the next artist marker and lose that result.
            if (ahead.skipPast("<name>score</name><value><int>")) score = ahead.upTo("</int></value>");
        }
        // Skipping is harmless to the walk, as the cursor is already past this result's token.
        if (artist->empty() || token->empty()) continue;
        MutableDictionary item = MutableDictionary::make();
        if (song) {
            item = MutableDictionary::make({{"dc:title", *song}, {"dc:creator", *artist}, {"id", *token}, {"image", "guide-song36"}});
        } else {
            item = MutableDictionary::make({{"dc:title", *artist}, {"dc:creator", ""}, {"id", *token}, {"image", "guide-artist36"}});
        }
        // The score stays text as received, and the key is absent when no score was found.
        if (score) item.setObject(Value(*score), "score");
        items.addObject(Value(item.copy()));
    }
    emitList(parser, items, 0, reply);
}

// The partner login answered: the user login goes out with the account's credentials.
void userLogin(CommandParser& parser, const std::string& partnerToken, const FeedbackReply& reply) {
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "sonos: Pandora partner login answered");
    const Value pandora(reply.device);
    const auto account = reply.device.stringForKey("auth1");
    const auto password = DeviceSecrets::passwordForDevice(pandora);
    if (!account || !password || password->empty()) {
        // Without a password the login cannot succeed; a placeholder must never go to the service.
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "sonos: Pandora account has no password, not logging in");
        return;
    }
    // The request text comes from the device's code set and is completed here, so the login is
    // sent as a raw command instead of by name.
    const auto codeSet = parser.ta().codeSetLookup(reply.device);
    const auto loginText = codeSet ? codeSet->codeWithName(".LOGIN STATUS").asString() : std::nullopt;
    if (!loginText) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "sonos: the Pandora code set has no \".LOGIN STATUS\" text");
        return;
    }
    // Password and token are escaped because they stand inside XML: a password "a&b" is written as
    // "a&amp;b". Unescaped, it would break the body.
    const std::string credentials = "<member><name>password</name><value><string>" + sonosEscapeForXML(*password) +
                                    "</string></value></member><member><name>partnerAuthToken</name><value><string>" +
                                    sonosEscapeForXML(partnerToken) + "</string></value></member>";
    // The placeholder stands for two whole struct members, so the code set's text must have it
    // between members, not inside a value.
    const std::string login = stringByReplacingOccurrencesOfString(*loginText, "RPASS", credentials);
    const auto controller = parser.ta().controllerForDevice(pandora);
    if (!controller) return;
    // The partner token is URL-encoded in the params, unlike the XML form in the body. The secret
    // flag is required because the finished text holds the password.
    controller->sendRawCommand(Value(login), Value(), Value(), std::string(".PANDORA LOGIN"), reply.device, CommandSendOptions{},
                               Dictionary::make({{"param", sonosURLEncode(partnerToken)}, {"param2", *account}}),
                               Dictionary::make({{CommandController::secretControlKey, true}}));
}

// The checks run in order, first by the command that was sent and then by what the text contains.
// True means the reply is used up, even when it held nothing usable.
bool pandoraReply(CommandParser& parser, const std::string& text, const FeedbackReply& reply) {
    if (reply.command == ".CREATE STATUS") {
        // The search is reset before the station list is requested again. The reply's text is not
        // examined.
        parser.incFeedbackType(Value(), FeedbackBrowserPandoraSearchReset, reply.command, Dictionary::make(), Value(reply.device));
        sonosReloadPandoraStations(parser);
        return true;
    }
    // A search reply without the artist marker is not claimed here and goes on to the checks
    // below.
    if (reply.command == ".SEARCH STATUS" && text.find(kArtistMarker) != std::string::npos) {
        searchResults(parser, text, reply);
        return true;
    }
    if (MarkerScanner scanner(text); scanner.skipPast("<name>partnerAuthToken</name><value>")) {
        const auto token = scanner.upTo("</value>");
        // An empty token is dropped without a login attempt, yet the reply still counts as
        // handled.
        if (token && !token->empty()) userLogin(parser, *token, reply);
        return true;
    }
    if (MarkerScanner scanner(text); scanner.skipPast("<name>userAuthToken</name><value>")) {
        const auto token = scanner.upTo("</value>");
        if (token && !token->empty()) {
            // Starts again from the top of the text, since the user ID may stand before the token.
            MarkerScanner idScanner(text);
            if (idScanner.skipPast("<name>userId</name><value>"))
                if (const auto userID = idScanner.upTo("</value>"); userID && !userID->empty()) {
                    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "sonos userLogin: userID = %@", Value(*userID));
                    SonosFeedback::State& state = parser.familyState<SonosFeedback::State>();
                    // Token and ID are stored together and only when both are non-empty, so a
                    // partial reply leaves an earlier login as it was.
                    state.sonosPandoraUserToken = *token;
                    state.sonosPandoraUserID = *userID;
                    // Must follow the two assignments: the request reads its credentials from this
                    // state and would otherwise see no login or the previous one.
                    sonosReloadPandoraStations(parser);
                }
        }
        return true;
    }
    if (text.find("<name>stations</name>") != std::string::npos) {
        MutableArray items = MutableArray::make();
        MarkerScanner scanner(text);
        static constexpr std::string_view kStationID = "<name>stationId</name><value>";
        static constexpr std::string_view kStationName = "<member><name>stationName</name><value>";
        while (scanner.skipPast(kStationID)) {
            const auto id = scanner.upTo("</value>");
            if (!id) break;
            // A station without a name of its own is left out, not given the next station's name.
            const std::size_t nextStation = text.find(kStationID, scanner.position());
            const std::size_t nameAt = text.find(kStationName, scanner.position());
            // With no name left in the text, no later station can have one either, so the walk
            // ends.
            if (nameAt == std::string::npos) break;
            // With ids found at 100 and 300 and the next name at 340, the first station is skipped
            // and the loop goes on to the one at 300. For the last station nextStation is npos,
            // which is larger than any position, so its name is accepted.
            if (nameAt > nextStation) continue;
            scanner.skipPast(kStationName);
            const auto name = scanner.upTo("</value>");
            if (!name) break;
            if (!id->empty() && !name->empty())
                items.addObject(Value(Dictionary::make({{"dc:title", *name}, {"id", *id}, {"image", "guide-station36"}})));
        }
        emitList(parser, items, 1, reply);
        return true;
    }
    return false;
}

}  // namespace

// The code set decides before the text is looked at, so a directory reply is never searched for
// login tokens.
bool SonosServicesFeedback::parse(CommandParser& parser, const std::string& text, const FeedbackReply& reply, FeedbackContext& context) {
    if (context.codeSet == kCodeSetSonosRadioDirectory) {
        radioDirectoryReply(parser, text, reply);
        return true;
    }
    return pandoraReply(parser, text, reply);
}
