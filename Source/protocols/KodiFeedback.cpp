// Kodi and Plex Home Theater replies. Fields are read with their expected kinds: a field of another
// kind is logged and reports nothing, so a malformed reply never reports a made-up time, speed or
// play state.

#include "protocols/KodiFeedback.h"

#include <optional>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "platform/JSONSerialization.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/KodiLibraryFeedback.h"
#include "protocols/KodiRequests.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// Names the family in the wrong-kind log entries, for Plex replies as well.
constexpr const char* kKodiFamily = "Kodi";
// A device whose version reply never comes is asked this often per parser, not with every reply.
constexpr int kVersionRequestLimit = 3;

// A JSON number (not a boolean); a present field of another kind is logged.
std::optional<std::int64_t> kodiNumber(const Dictionary& object, std::string_view key) {
    // An absent field returns quietly, so optional fields do not fill the log.
    const Value value = object.objectForKey(key);
    if (value.isNil()) return std::nullopt;
    if (value.isNumber() && !value.isBoolean()) return integerFromValue(value);
    JSONReplyFields::logWrongKind(kKodiFamily, key, value);
    return std::nullopt;
}

// A number or a boolean as a truth value.
std::optional<bool> kodiTruthValue(const Dictionary& object, std::string_view key) {
    // Any integer other than 0 is true; a number that asInteger cannot give as an integer counts
    // as false.
    const Value value = object.objectForKey(key);
    if (value.isNil()) return std::nullopt;
    if (value.isBoolean()) return value.asBool();
    if (value.isNumber()) return value.asInteger().value_or(0) != 0;
    JSONReplyFields::logWrongKind(kKodiFamily, key, value);
    return std::nullopt;
}

// Limits each part, not the sum. The largest possible total, 10^9 * 3600 + 10^9 * 60 + 10^9 + 1,
// is about 3.66 * 10^12 and fits easily into 64 bits.
constexpr std::int64_t kMaximumTimePart = 1'000'000'000;

// {"hours", "minutes", "seconds", "milliseconds"} as seconds; a missing part counts as 0, a part of
// another kind spoils the whole time. roundMilliseconds: 500 ms or more add a second.
std::optional<std::int64_t> kodiSecondsOfTime(const Dictionary& result, std::string_view key, bool roundMilliseconds) {
    const std::optional<Dictionary> time = JSONReplyFields(result, kKodiFamily).dictionary(key);
    if (!time) return std::nullopt;
    std::int64_t parts[4] = {0, 0, 0, 0};
    const char* names[4] = {"hours", "minutes", "seconds", "milliseconds"};
    for (int i = 0; i < 4; ++i) {
        if (!time->containsKey(names[i])) continue;
        // kodiNumber gives nothing for a missing part and for a bad one alike. Missing parts were
        // skipped above, so nothing here spoils the time.
        const std::optional<std::int64_t> part = kodiNumber(*time, names[i]);
        // Beyond any real media (and beyond what the sum can hold): not a time.
        if (!part || *part < 0 || *part > kMaximumTimePart) return std::nullopt;
        parts[i] = *part;
    }
    // 1 h, 2 min, 3 s and 500 ms give 3723, or 3724 with rounding.
    return parts[0] * 3600 + parts[1] * 60 + parts[2] + (roundMilliseconds && parts[3] > 499 ? 1 : 0);
}

// Returns scheme, address and, when set, the port, without a trailing slash; the callers append a
// path that starts with "/". An empty result means that no address is known.
std::string kodiDeviceBaseURL(const Value& device) {
    const std::string address = device.objectForKey("address").asString().value_or("");
    if (address.empty()) return "";
    const std::optional<std::string> port = textFromValue(device.objectForKey("port"));
    return "http://" + address + (port ? ":" + *port : "");
}

// A Kodi image reference ("image://...") as a URL of the player's web server. No credentials go
// into it: the URL reaches handsets.
std::string xbmcImageURLFromImageURI(const Dictionary& device, const std::string& uri) {
    if (uri.empty()) return "";
    const std::string base = kodiDeviceBaseURL(Value(device));
    // An empty string stands for "no image", here and in plexImageURLFromImageURI:
    // kodiSetIfNotEmpty then leaves the key out of the tuner entry.
    return base.empty() ? "" : base + "/image/" + percentEscapedWithSlash(uri);
}

// Decodes in one pass, so decoded text is never decoded again: "%2541" becomes "%41", not "A". A
// '%' without two hexadecimal digits behind it is kept, and so is a '+'.
std::string kodiPercentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// An HTTP(S) URL without the credentials a player may have put into it (user information, the
// server's token): the URL reaches handsets. Empty for anything else.
std::string plexURLWithoutCredentials(const std::string& text) {
    // Accepts only a URL with a scheme and without a fragment; a relative reference ends here with
    // an empty result.
    const auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return "";
    // The parsed result is a read-only view into `text`, so the edits below need a url that owns
    // its characters.
    boost::urls::url url(*parsed);
    if (url.scheme() != "http" && url.scheme() != "https") return "";
    url.remove_userinfo();
    url.params().erase("X-Plex-Token", boost::urls::ignore_case);
    if (url.params().empty()) url.remove_query();
    return std::string(url.buffer());
}

// A Plex image reference as a URL: a wrapped URL ("image://<escaped URL>/") unwrapped, a library
// path on the guide (server) device.
std::string plexImageURLFromImageURI(const CommandParser& parser, const std::string& uri) {
    // The prefix is tested before the first character, because a wrapped reference does not start
    // with "/" either and would otherwise be parsed as a plain URL.
    if (uri.empty()) return "";
    constexpr std::string_view wrapped = "image://";
    if (uri.rfind(wrapped, 0) == 0) {
        std::string inner = kodiPercentDecoded(std::string_view(uri).substr(wrapped.size()));
        if (!inner.empty() && inner.back() == '/') inner.pop_back();
        return plexURLWithoutCredentials(inner);
    }
    if (uri.front() != '/') return plexURLWithoutCredentials(uri);
    const std::string base = kodiDeviceBaseURL(parser.guideDevice());
    return base.empty() ? "" : base + uri;
}

// The item id in a Plex image URL (".../library/metadata/<id>/..."), as a number.
Value plexItemIDFromImageURL(const std::string& url) {
    constexpr std::string_view marker = "/library/metadata/";
    const auto at = url.find(marker);
    if (at == std::string::npos) return Value();
    std::size_t end = at + marker.size();
    while (end < url.size() && url[end] >= '0' && url[end] <= '9') ++end;
    // Takes the digits right behind the marker and stops at the first other character:
    // "/library/metadata/123/thumb/5" gives 123.
    const std::optional<std::int64_t> id = strictInteger(std::string_view(url).substr(at + marker.size(), end - at - marker.size()));
    return id ? Value(*id) : Value();
}

// Stores the entry as the whole tuner list when it differs from the first entry: true when it did.
bool kodiTunerUpdate(CommandParser& parser, const Dictionary& entry, const Value& device, bool isPlex) {
    // False covers three cases: nothing to store, no activity controller, and an unchanged entry.
    // plexItemStatus relies on the result to ask the server only after a change.
    if (entry.empty()) return false;
    const auto controller = parser.activityController();
    if (!controller) return false;
    // The same item arrives with each poll; this test keeps it from being stored and announced
    // again.
    if (controller->tunerArray().objectAtIndex(0) == Value(entry)) return false;
    if (isPlex)
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPlex, "Plex Update: %@", Value(entry));
    else
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "XBMC Update: %@", Value(entry));
    storeNowPlayingRecord(parser, entry);
    parser.incTunerUpdate(device);
    return true;
}

// Keeping empty texts out lets the item handlers use entry.empty() to tell that a reply had
// nothing to show.
void kodiSetIfNotEmpty(MutableDictionary& entry, const char* key, const std::string& text) {
    if (!text.empty()) entry.setObject(Value(text), key);
}

// The fields are named after the tuner entry's keys, not after their content: `artist` and `album`
// may also hold a year, genres, a show title or a season. entry() does not write trackNumber;
// plexItemStatus adds it, and xbmcItemStatus leaves it out.
struct NowPlayingFields {
    std::string track, artist, album, genre;
    std::optional<std::int64_t> trackNumber;

    // The tuner entry's text fields and image URLs, those that are not empty.
    MutableDictionary entry(const std::string& jacketURL, const std::string& backdropURL) const {
        MutableDictionary entry = MutableDictionary::make();
        kodiSetIfNotEmpty(entry, "trackName", track);
        kodiSetIfNotEmpty(entry, "artist", artist);
        kodiSetIfNotEmpty(entry, "album", album);
        kodiSetIfNotEmpty(entry, "genre", genre);
        kodiSetIfNotEmpty(entry, "jacketurl", jacketURL);
        kodiSetIfNotEmpty(entry, "backdropurl", backdropURL);
        return entry;
    }
};

// "Drama" and "Crime" with " / " give "Drama / Crime". The separator depends on `out` being
// non-empty, so empty texts at the front add none.
std::string kodiJoined(const std::vector<std::string>& texts, std::string_view separator) {
    std::string out;
    for (const std::string& text : texts) out += (out.empty() ? "" : std::string(separator)) + text;
    return out;
}

// Keeps the state in the family state and reports it, so change both together. The values passed
// in are 1 at speed 1, 2 at speed 0, 3 without an active player, 4 at speed 2 and above, and 5 at
// negative speeds.
void kodiReportPlayState(CommandParser& parser, std::int64_t state, const Value& device) {
    parser.familyState<KodiFamilyState>().mediaPlayState = state;
    parser.incPlayState(state, device);
}

// kodiActivePlayers calls this for each Plex player list, but the flag lets a single request
// through per family state. It is set only once a guide device exists, so a call that came too
// early does not use up the request.
void plexFetchServerStatus(CommandParser& parser) {
    const std::optional<Dictionary> guide = parser.guideDevice().asDictionary();
    if (!guide) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextPlex, "plexFetchServerStatus: no guide device");
        return;
    }
    KodiFamilyState& state = parser.familyState<KodiFamilyState>();
    if (state.plexServerStatusRequested) return;
    state.plexServerStatusRequested = true;
    sendKodiRequest(parser, *guide, ".BROWSER SERVER STATUS");
}

// Asks for the now-playing status of an item on the guide (server) device.
void plexFetchNowPlayingStatusForItemID(CommandParser& parser, const Value& itemID) {
    // Without an id that can be written as text, or without a guide device, nothing is sent and
    // the caller is not told.
    const std::optional<std::string> id = textFromValue(itemID);
    const std::optional<Dictionary> guide = parser.guideDevice().asDictionary();
    if (!id || !guide) return;
    sendKodiRequest(parser, *guide, ".NOW PLAYING STATUS", Dictionary::make({{"param", *id}}));
}

// The first video or audio player with a numeric id wins; players of other types are passed over,
// whatever their id.
void kodiActivePlayers(CommandParser& parser, const Array& players, const Dictionary& device, bool isPlex) {
    const Value deviceValue(device);
    Value playerID;
    for (const Value& player : players) {
        const std::optional<Dictionary> entry = player.asDictionary();
        if (!entry) continue;
        const std::optional<std::string> type = entry->objectForKey("type").asString();
        const Value id = entry->objectForKey("playerid");
        if (type != "video" && type != "audio") continue;
        if (id.isNumber() && !id.isBoolean()) {
            playerID = id;
            break;
        }
        if (!id.isNil()) JSONReplyFields::logWrongKind(kKodiFamily, "playerid", id);
    }
    // No matching player means stopped, reported as state 3. For Plex the now-playing record and
    // both progress values are cleared as well; otherwise they keep their last values.
    if (playerID.isNil()) {
        if (isPlex) {
            storeNowPlayingRecord(parser, Dictionary::make());
            parser.incTunerUpdate(deviceValue);
            parser.incProgressElapsed(0, deviceValue);
            parser.incProgressTotal(0, deviceValue);
        }
        kodiReportPlayState(parser, 3, deviceValue);
    }
    DeviceStatus::shared().setStatusObjectForDevice(playerID, deviceValue, "xbmcActivePlayerID");
    xbmcFetchPlayerStatus(parser, device, playerID);
    xbmcFetchPlayerItemStatus(parser, device, playerID);
    if (isPlex) plexFetchServerStatus(parser);
}

// Each field is reported on its own, so a missing or malformed one does not hold back the others.
// Without a usable speed, the play state and speed reported last stay in force.
void kodiPlayerStatus(CommandParser& parser, const Dictionary& result, const Value& device) {
    if (auto elapsed = kodiSecondsOfTime(result, "time", true)) parser.incProgressElapsed(*elapsed, device);
    if (auto total = kodiSecondsOfTime(result, "totaltime", true)) parser.incProgressTotal(*total, device);
    const std::optional<std::string> repeat = JSONReplyFields(result, kKodiFamily).text("repeat");
    // Reported as 0 for off, 1 for all and 2 for one; any other text reports nothing.
    if (repeat == "off") parser.incRepeatState(0, device);
    if (repeat == "all") parser.incRepeatState(1, device);
    if (repeat == "one") parser.incRepeatState(2, device);
    if (auto shuffled = kodiTruthValue(result, "shuffled")) parser.incShuffleState(*shuffled ? 1 : 0, device);
    const std::optional<std::int64_t> speed = kodiNumber(result, "speed");
    if (!speed) return;
    // Speed 0 is paused (2), 1 is normal play (1) and 2 or more is fast forward (4). Only negative
    // speeds are left for 5, so -2 reports rewind.
    kodiReportPlayState(parser, *speed == 0 ? 2 : *speed == 1 ? 1 : *speed >= 2 ? 4 : 5, device);
    parser.incSpeed(static_cast<double>(*speed), device);
}

// Fits items of different types into the same few text fields. For a type not listed below even
// the title is cleared, so its entry can hold nothing but images.
NowPlayingFields kodiNowPlayingFields(const std::string& type, const JSONReplyFields& fields, const Dictionary& item) {
    NowPlayingFields out;
    const std::string title = fields.text("title").value_or("");
    std::string firstArtist;
    // Only the first artist is used; an entry that is not text counts as no artist.
    if (auto artists = fields.array("artist"); artists && artists->count() > 0) firstArtist = artists->objectAtIndex(0).asString().value_or("");
    std::vector<std::string> genres;
    if (auto list = fields.array("genre"))
        for (const Value& genre : *list)
            if (auto text = genre.asString()) genres.push_back(*text);
    const std::string album = fields.text("album").value_or("");
    // Not above 0 counts as absent.
    const std::int64_t season = kodiNumber(item, "season").value_or(0), episode = kodiNumber(item, "episode").value_or(0);
    const std::int64_t year = kodiNumber(item, "year").value_or(0);
    out.track = title;
    if (type == "song" || type == "musicvideo") {
        out.artist = firstArtist;
        out.album = album;
        out.genre = genres.empty() ? "" : genres.front();
        if (type == "song") out.trackNumber = kodiNumber(item, "track");
    } else if (type == "movie") {
        // The year takes the artist's place and moves the genres to the album: 1999 with Drama and
        // Crime gives "1999" and "Drama / Crime". Without a year the genres stand as the artist
        // and the album stays empty.
        out.artist = year != 0 ? std::to_string(year) : kodiJoined(genres, " / ");
        if (year != 0) out.album = kodiJoined(genres, " / ");
    } else if (type == "episode") {
        out.artist = fields.text("showtitle").value_or("");
        // Season 2 and episode 5 give "Season 2, Episode 5"; the episode alone gives "Episode 5".
        // The second line must append, or it would drop the season.
        if (season > 0) out.album = "Season " + std::to_string(season) + ", ";
        if (episode > 0) out.album += "Episode " + std::to_string(episode);
    } else {
        out.track.clear();
    }
    return out;
}

// The now-playing item of Kodi: the fields by item type, the player's own image URLs, and user data
// that names the item for the guide.
void xbmcItemStatus(CommandParser& parser, const Dictionary& item, const Dictionary& device) {
    const JSONReplyFields fields(item, kKodiFamily);
    const std::string type = fields.text("type").value_or("");
    const NowPlayingFields now = kodiNowPlayingFields(type, fields, item);
    MutableDictionary entry = now.entry(xbmcImageURLFromImageURI(device, fields.text("thumbnail").value_or("")),
                                        xbmcImageURLFromImageURI(device, fields.text("fanart").value_or("")));
    // This test has to come before userData is added. Afterwards the entry is never empty, and an
    // item with nothing to show would replace the stored record.
    if (entry.empty()) return;
    MutableDictionary userData = MutableDictionary::make();
    if (!type.empty()) userData.setObject(Value(type), "type");
    if (auto id = kodiNumber(item, "id")) userData.setObject(Value(*id), "id");
    // userData takes part in kodiTunerUpdate's comparison, so two items with the same texts but
    // different ids still count as a change.
    entry.setObject(Value(userData.copy()), "userData");
    kodiTunerUpdate(parser, entry.copy(), Value(device), false);
}

void plexItemStatus(CommandParser& parser, const Dictionary& item, const Dictionary& device) {
    const JSONReplyFields fields(item, kKodiFamily);
    // An empty title is filled from the label. This happens on a copy, made before plexFields is
    // built, so that all later reads see the same adjusted item.
    MutableDictionary adjusted = item.mutableCopy();
    if (fields.text("title").value_or("").empty()) {
        const std::string label = fields.text("label").value_or("");
        if (!label.empty()) adjusted.setObject(Value(label), "title");
    }
    const Dictionary plexItem = adjusted.copy();
    const JSONReplyFields plexFields(plexItem, kKodiFamily);
    const std::string jacketURL = plexImageURLFromImageURI(parser, plexFields.text("thumbnail").value_or(""));
    const std::string backdropURL = plexImageURLFromImageURI(parser, plexFields.text("fanart").value_or(""));
    const std::int64_t season = kodiNumber(plexItem, "season").value_or(0), episode = kodiNumber(plexItem, "episode").value_or(0);
    std::string firstArtist;
    if (auto artists = plexFields.array("artist"); artists && artists->count() > 0)
        firstArtist = artists->objectAtIndex(0).asString().value_or("");
    // The type is worked out from the fields and the reply's own "type" is not read. A show title
    // with a season or episode above 0 makes an episode; an artist, an album and a track above 0
    // make a song; everything else is a movie.
    std::string type = "movie";
    if (!plexFields.text("showtitle").value_or("").empty() && (season > 0 || episode > 0))
        type = "episode";
    else if (!firstArtist.empty() && !plexFields.text("album").value_or("").empty() && kodiNumber(plexItem, "track").value_or(0) > 0)
        type = "song";
    Value itemID = plexItem.objectForKey("id");
    const Value urlID = plexItemIDFromImageURL(jacketURL);
    // The id in the thumbnail's URL wins over the player's own: with id 7 and a thumbnail under
    // "/library/metadata/123/", the server is asked about 123.
    if (!(itemID == urlID)) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPlex, "Plex: overriding now playing item id %@ with thumbnail item id %@ (%@)", itemID, urlID,
                         Value(jacketURL));
        itemID = urlID;
    }
    const NowPlayingFields now = kodiNowPlayingFields(type, plexFields, plexItem);
    MutableDictionary entry = now.entry(jacketURL, backdropURL);
    if (entry.empty()) return;
    // Added after the emptiness test, so a track number alone does not make an entry.
    if (now.trackNumber) entry.setObject(Value(*now.trackNumber), "trackNumber");
    // The server is asked only when the record changed, so repeated replies for one item do not
    // repeat the request.
    if (kodiTunerUpdate(parser, entry.copy(), Value(device), true))
        plexFetchNowPlayingStatusForItemID(parser, itemID);
}

// Stores the version when the reply holds all of it; a reply without it ends the asking.
void kodiServerVersion(CommandParser& parser, const Dictionary& result, const Dictionary& device) {
    const std::optional<Dictionary> version = JSONReplyFields(result, kKodiFamily).dictionary("version");
    std::optional<std::int64_t> major, minor, patch;
    // The parts are read one by one, so that the log entry below shows those that came even when
    // the version is incomplete.
    if (version) major = kodiNumber(*version, "major"), minor = kodiNumber(*version, "minor"), patch = kodiNumber(*version, "patch");
    auto logged = [](const std::optional<std::int64_t>& n) { return n ? Value(*n) : Value(); };
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "%@: API Version %@.%@.%@", device.objectForKey("brand"), logged(major), logged(minor),
                     logged(patch));
    if (major && minor && patch) {
        // kodiRequestVersionIfUnknown looks for this dictionary, and storing it is what ends the
        // asking after a good reply.
        DeviceStatus::shared().setStatusObjectForDevice(
            Value(Dictionary::make({{"major", *major}, {"minor", *minor}, {"patch", *patch}})), Value(device), "serverVersionDict");
        return;
    }
    const std::string uuid = device.stringForKey("uuid").value_or("");
    // insert reports true only for a uuid not yet in the set, which limits the warning to one per
    // device. Devices without a uuid share the empty one.
    if (parser.familyState<KodiFamilyState>().versionUnavailable.insert(uuid).second)
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "%@: the version reply holds no API version; not asking again", device.objectForKey("brand"));
}

void kodiChannelStatus(CommandParser& parser, const Dictionary& result, const Value& device) {
    const std::optional<Dictionary> item = JSONReplyFields(result, kKodiFamily).dictionary("item");
    if (!item) return;
    const std::optional<std::string> label = JSONReplyFields(*item, kKodiFamily).text("label");
    if (!label) return;
    parser.incFeedbackParam(FeedbackShowTitle, Value(), Value(*label), device, 0);
    const Dictionary record = Dictionary::make({{"show", *label}});
    const auto controller = parser.activityController();
    // The comparison only keeps an unchanged channel out of the log; the record is handed to
    // replaceNowPlayingRecord either way.
    if (controller && !(controller->tunerArray() == Value(Array::make({Value(record)}))))
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "XBMC Update: %@", Value(result));
    replaceNowPlayingRecord(parser, record, device);
}

// Receives the replies to all commands that parse has no branch for, so it goes by the fields
// present, not by the command. Volume and mute are reported only together: if one is missing or
// malformed, neither is.
void kodiVolumeFallback(CommandParser& parser, const Dictionary& result, const Value& device) {
    const std::optional<std::int64_t> volume = kodiNumber(result, "volume");
    const std::optional<bool> muted = kodiTruthValue(result, "muted");
    if (volume && muted) {
        parser.incVolume(static_cast<double>(*volume), 0, device);
        parser.incMute(*muted ? 1 : 0, 0, device);
    }
    // A total time alone is not reported; the reply has to hold "time" as well.
    if (!result.containsKey("time")) return;
    // Milliseconds are dropped here, unlike in kodiPlayerStatus: 59 s and 600 ms give 59 here and
    // 60 there.
    if (auto elapsed = kodiSecondsOfTime(result, "time", false)) parser.incProgressElapsed(*elapsed, device);
    if (auto total = kodiSecondsOfTime(result, "totaltime", false)) parser.incProgressTotal(*total, device);
}

// Asks for the version until it is known, a limited number of times, and never again once a
// version reply came without it.
void kodiRequestVersionIfUnknown(CommandParser& parser, const FeedbackReply& reply) {
    // parse calls this before it reads the reply, so during a version reply the version still
    // looks unknown. Without this line that reply would set off another request.
    if (reply.command == ".VERSION STATUS") return;
    if (DeviceStatus::shared().statusObjectForDevice(Value(reply.device), "serverVersionDict").isDictionary()) return;
    KodiFamilyState& state = parser.familyState<KodiFamilyState>();
    const std::string uuid = reply.device.stringForKey("uuid").value_or("");
    // The subscript creates a count of 0 for a new uuid, so the first three calls that get this
    // far send a request and later ones do not.
    if (state.versionUnavailable.count(uuid) || state.versionRequests[uuid] >= kVersionRequestLimit) return;
    // Counted on sending, so requests that are never answered use up the limit too.
    ++state.versionRequests[uuid];
    sendFollowUp(reply.controller, ".VERSION STATUS", reply.device);
}

}  // namespace

// The order matters: array results are dealt with first, then the library code may claim the
// reply, and only what it leaves is handled by command. The version request comes before all of
// this and so goes out even when the reply cannot be read.
void KodiFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    kodiRequestVersionIfUnknown(parser, reply);

    Error error;
    const Value object = JSONSerialization::JSONObjectWithData(reply.data, 0, &error);
    if (object.isNil()) TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "JSON serialization error: %@", Value(error.description));
    const std::optional<Dictionary> envelope = object.asDictionary();
    if (!object.isNil() && !envelope) TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "JSON response is not a dictionary");
    // A reply that cannot be read goes on as an empty dictionary instead of returning, so the
    // library code and the handler for the command still run, with no fields to report.
    const Dictionary json = envelope ? *envelope : Dictionary::make();
    // An error is only logged; parsing goes on with whatever result the reply holds.
    if (const std::optional<Dictionary> failure = json.dictionaryForKey("error")) {
        const std::string message = failure->stringForKey("message").value_or("");
        const Value code = failure->objectForKey("code");
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "JSON error: \"%@\" (%@)", Value(message.empty() ? "unknown" : message),
                         code.isNumber() ? code : Value("unknown"));
    }
    const bool isPlex = context.codeSet == kCodeSetPlexHomeTheater;
    const bool isXBMC = context.codeSet == kCodeSetXBMC;
    const Value device(context.device);
    // An array is read as the list of active players, and only in reply to ".STATUS". For other
    // commands it is dropped here, since the code below expects a dictionary.
    if (const std::optional<Array> players = json.arrayForKey("result")) {
        if (reply.command == ".STATUS") kodiActivePlayers(parser, *players, context.device, isPlex);
        return;
    }
    const std::optional<Dictionary> result = json.dictionaryForKey("result");
    // `result` is passed as an optional, so the library code can tell a missing result from an
    // empty one. `fields` below no longer shows that difference.
    if (parseKodiLibraryReply(parser, KodiReply{reply.command, reply.params, context.device, result})) return;
    const Dictionary fields = result ? *result : Dictionary::make();
    if (reply.command == ".PLAYER STATUS") {
        kodiPlayerStatus(parser, fields, device);
    } else if (reply.command == ".PLAYER ITEM STATUS") {
        const std::optional<Dictionary> item = JSONReplyFields(fields, kKodiFamily).dictionary("item");
        if (!item) return;
        // With any other code set the item is ignored.
        if (isXBMC) xbmcItemStatus(parser, *item, context.device);
        if (isPlex) plexItemStatus(parser, *item, context.device);
    } else if (reply.command == ".VERSION STATUS") {
        kodiServerVersion(parser, fields, context.device);
    } else if (reply.command == ".CHANNEL STATUS") {
        kodiChannelStatus(parser, fields, device);
    } else {
        kodiVolumeFallback(parser, fields, device);
    }
}
