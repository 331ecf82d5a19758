/*
 * Turns a Plex Media Player's timeline replies into play state, progress, volume, mute, repeat and
 * shuffle feedback, and keeps the first entry of the activity's tuner array as the record of what
 * is playing. A status reply is parsed, one running timeline is picked and reported, and a changed
 * item key makes the server library fetch that item. Tracks and item records are reduced to the
 * same few texts, which replace the first tuner entry only when they differ from it. User data is
 * added to that entry separately and has to come after the track update, because a replacement
 * drops it. The last key and the one-time unsubscribe flag live in the parser's family state
 * between replies.
 */
#include "medialibrary/PlexNowPlaying.h"

#include <cmath>
#include <memory>

#include "codesets/TovrinCodeSet.h"
#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "feedback/FeedbackFamily.h"
#include "feedback/XMLElementTree.h"
#include "foundation/DataHelpers.h"
#include "foundation/DebugBreak.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "medialibrary/PlexMediaServerLibrary.h"
#include "platform/Scanner.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// What a parser keeps of its Plex Media Player between replies.
struct PlexNowPlayingState {
    // Key of the timeline last reported, empty when nothing plays; comparing against it keeps
    // repeated status replies from fetching the same item again.
    std::string nowPlayingKey;
    // Set on the first attempt, whether or not a command could be scheduled, and not reset here.
    bool unsubscribeSent = false;
};

// A missing attribute reads as empty text, so callers need no separate check for it and the number
// readers below start from 0.
std::string plexNowPlayingAttribute(const Value& element, const char* key) {
    return element.objectForKey("attributes").objectForKey(key).asString().value_or("");
}

double plexNowPlayingReal(const std::string& text) {
    double value = 0;
    Scanner(text).scanDouble(&value);
    return value;
}

std::int64_t plexNowPlayingInteger(const std::string& text) {
    std::int64_t value = 0;
    Scanner(text).scanInteger(&value);
    return value;
}

// The item id at the end of a timeline key ("/library/metadata/40" gives 40).
std::optional<std::int64_t> plexNowPlayingItemID(const std::string& key) {
    // The id is what follows the last slash; a key without a slash, without a number there or with
    // a negative one gives nothing.
    const auto slash = key.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    Scanner scanner(key.substr(slash + 1));
    long long id = 0;
    if (!scanner.scanLongLong(&id) || id < 0) return std::nullopt;
    return id;
}

// Resets what a timeline would have set, with 3 as the same play state a stopped timeline gets.
// The stored key is cleared too, so that starting the same item again counts as a change and
// fetches it again.
void plexNowPlayingNothing(CommandParser& parser, const Value& device) {
    parser.incPlayState(3, device);
    parser.incProgressElapsed(0, device);
    parser.incProgressTotal(0, device);
    parser.incProgressChapters(Value(), device);
    parser.incVolume(0.0, 0, device);
    parser.incMute(0, 0, device);
    parser.incRepeatState(0, device);
    parser.incShuffleState(0, device);
    parser.familyState<PlexNowPlayingState>().nowPlayingKey.clear();
    DeviceStatus::shared().removeStatusObjectForDevice(device, "plexTimelinePlayingType");
}

void plexNowPlayingTimeline(CommandParser& parser, const Value& timeline, const Value& device) {
    const std::string state = plexNowPlayingAttribute(timeline, "state");
    // Buffering counts as paused (2), and any state other than these three becomes 3.
    const std::int64_t playState = state == "playing" ? 1 : (state == "paused" || state == "buffering") ? 2 : 3;
    parser.incPlayState(playState, device);
    DeviceStatus::shared().setStatusObjectForDevice(Value(plexNowPlayingAttribute(timeline, "type")), device, "plexTimelinePlayingType");
    // Times are divided by 1000 and cut, not rounded: a "time" of 61999 is reported as 61.
    parser.incProgressElapsed(static_cast<std::int64_t>(std::trunc(plexNowPlayingReal(plexNowPlayingAttribute(timeline, "time")) / 1000.0)), device);
    parser.incProgressTotal(static_cast<std::int64_t>(std::trunc(plexNowPlayingReal(plexNowPlayingAttribute(timeline, "duration")) / 1000.0)), device);
    parser.incVolume(plexNowPlayingReal(plexNowPlayingAttribute(timeline, "volume")), 0, device);
    parser.incMute(plexNowPlayingInteger(plexNowPlayingAttribute(timeline, "mute")), 0, device);
    // The player counts repeat-one as 1 and repeat-all as 2; handsets the other way round.
    const std::int64_t repeat = plexNowPlayingInteger(plexNowPlayingAttribute(timeline, "repeat"));
    parser.incRepeatState(repeat == 1 ? 2 : repeat == 2 ? 1 : 0, device);
    parser.incShuffleState(plexNowPlayingInteger(plexNowPlayingAttribute(timeline, "shuffle")) == 1 ? 1 : 0, device);

    std::string& storedKey = parser.familyState<PlexNowPlayingState>().nowPlayingKey;
    const std::string key = plexNowPlayingAttribute(timeline, "key");
    // The feedback above goes out for every reply, but the fetch below only when the key differs
    // from the last one.
    if (key == storedKey) return;
    // storedKey is a reference into the family state, so this assignment is what the next reply
    // compares with. It happens before the id is read, so a key without a usable id is not tried
    // again each time.
    storedKey = key;
    if (playState == 3 || key.empty()) return;
    if (const std::optional<std::int64_t> id = plexNowPlayingItemID(key)) PlexMediaServerLibrary::fetchNowPlayingStatusForItemID(parser, Value(*id));
}

Dictionary plexNowPlayingCurrentRecord(const FeedbackActivityState& activity) {
    return activity.tunerArray().objectAtIndex(0).asDictionary().value_or(Dictionary::make());
}

}  // namespace

void PlexNowPlaying::timelineReply(CommandParser& parser, const FeedbackReply& reply) {
    if (reply.text.empty()) return;
    // A reply read until the player closed still has its head.
    const std::optional<std::size_t> head = httpReplyHeadLength(bytesFromString(reply.text));
    // Without a recognised head the whole text is taken as the XML body.
    const std::string body = head ? reply.text.substr(*head) : reply.text;
    const auto xml = XMLParser::initWithXMLString(body);
    if (!xml || !xml->parse()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "plexMediaPlayer: parse response for command %@ failed with error %@", reply.command,
                         xml && xml->parserError() ? Value(xml->parserError()->description) : Value());
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "plexMediaPlayer: response body %@", loggableReply(body));
        return;
    }
    // Checked only after parsing, so an unreadable body is logged for other commands too, while
    // feedback comes from ".STATUS" alone.
    if (reply.command != ".STATUS") return;
    const Value device(reply.device);
    Value music, video;
    for (const Value& timeline : xml->elementForXMLPath("/MediaContainer").objectForKey("valueArray").asArray().value_or(Array::make())) {
        const std::string state = plexNowPlayingAttribute(timeline, "state");
        // Timelines with no state or a stopped one are passed over; if none is left, the device is
        // reported as playing nothing.
        if (state.empty() || state == "stopped") continue;
        const std::string type = plexNowPlayingAttribute(timeline, "type");
        if (type == "music") {
            music = timeline;
        } else if (type == "video") {
            video = timeline;
        } else if (type != "photo") {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "plexMediaPlayerFeedback: unknown media container: %@", type);
            DebugBreak::debugBreak();
        }
    }
    // Video wins when both run; a photo timeline is accepted without a warning but never becomes
    // the active one.
    const Value active = video.isNil() ? music : video;
    if (active.isNil())
        plexNowPlayingNothing(parser, device);
    else
        plexNowPlayingTimeline(parser, active, device);
    PlexMediaServerLibrary::fetchServerStatus(parser);
    sendUnsubscribe(parser);
}

// Returns true only when the first tuner entry was replaced and an update sent. A backdrop or
// track number alone does not count as a track.
bool PlexNowPlaying::tunerUpdateForTrack(CommandParser& parser, const Track& track) {
    if (track.name.empty() && track.artist.empty() && track.album.empty() && track.genre.empty() && track.jacketURL.empty()) return false;
    const auto activity = parser.activityController();
    if (!activity) return false;
    MutableDictionary record = MutableDictionary::make();
    // Empty texts are left out rather than stored, so a record holds only the keys that have a
    // value.
    for (const auto& [key, text] : {std::pair<const char*, const std::string&>{"trackName", track.name}, {"artist", track.artist}, {"album", track.album},
                                    {"genre", track.genre}, {"jacketurl", track.jacketURL}, {"backdropurl", track.backdropURL}})
        if (!text.empty()) record.setObject(Value(text), key);
    if (!track.trackNumber.isNil()) record.setObject(track.trackNumber, "trackNumber");
    MutableDictionary current = plexNowPlayingCurrentRecord(*activity).mutableCopy();
    // The new record never carries "userData", so it is taken out of the copy before comparing;
    // otherwise a record with user data would always look changed. When the rest is equal, the
    // stored entry keeps its user data.
    current.removeObjectForKey("userData");
    if (current.copy() == record.copy()) return false;
    // The new record stands in for the current one whole, its "userData" with it.
    const Value tuners = activity->tunerArray();
    // Entries after the first are kept, and a tuner value that is no array starts a new list.
    MutableArray list = tuners.asArray() ? tuners.asArray()->mutableCopy() : MutableArray::make();
    if (list.count() > 0)
        list.replaceObjectAtIndex(0, Value(record.copy()));
    else
        list.addObject(Value(record.copy()));
    activity->setTunerArray(Value(list.copy()));
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPlex, "XBMC/Plex Tuner Update: %@", Value(list.copy()));
    parser.incTunerUpdate(parser.device());
    return true;
}

void PlexNowPlaying::tunerUpdateForItem(CommandParser& parser, const Value& item) {
    const std::optional<Dictionary> record = item.asDictionary();
    if (!record || record->empty()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "plexTunerUpodateForItem: missing item");
        return;
    }
    const Value kind = record->objectForKey("mediaKind");
    if (kind.isNil()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "plexTunerUpodateForItem: unknown media kind");
        return;
    }
    auto text = [&](const char* key) { return textFromValue(record->objectForKey(key)).value_or(""); };
    Track track;
    // A kind that is not a number becomes -1 and ends in the default case.
    switch (integerFromValue(kind).value_or(-1)) {
        case 0:
            track = Track{text("name"), text("artist"), text("album"), text("genre"), "", "", record->objectForKey("trackNumber")};
            break;
        case 4: {
            track.name = text("name");
            track.artist = text("seriesName");
            const Value season = record->objectForKey("seasonNumber"), episode = record->objectForKey("episodeNumber");
            // Season 2 and episode 5 give the album text "Season 2, Episode 5"; with neither, the
            // album stays empty.
            if (!season.isNil() || !episode.isNil())
                track.album = (season.isNil() ? "" : "Season " + season.description() + ", ") + (episode.isNil() ? "" : "Episode " + episode.description());
            break;
        }
        case 1: {
            track.name = text("name");
            std::string genres;
            for (const Value& genre : record->objectForKey("genres").asArray().value_or(Array::make()))
                genres += (genres.empty() ? "" : " / ") + genre.description();
            // A year of 0 counts as missing. With 1999 and two genres the artist is "1999" and the
            // album "Action / Drama"; without a year the genres move up to the artist.
            if (const std::int64_t year = integerFromValue(record->objectForKey("year")).value_or(0); year != 0) {
                track.artist = std::to_string(year);
                track.album = genres;
            } else {
                track.artist = genres;
            }
            break;
        }
        default:
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextController, "plexTunerUpodateForItem: unhandled media kind %@", kind);
            break;
    }
    // Set for unhandled kinds as well, but those have no other text, so the track update turns
    // them away.
    track.backdropURL = text("imageURL");
    tunerUpdateForTrack(parser, track);
}

void PlexNowPlaying::tunerUpdateUserData(CommandParser& parser, const Dictionary& item) {
    const auto activity = parser.activityController();
    // The count check guarantees a first entry to replace below.
    if (item.empty() || !activity || activity->tunerArray().count() == 0) return;
    MutableDictionary first = plexNowPlayingCurrentRecord(*activity).mutableCopy();
    first.setObject(Value(item), "userData");
    MutableArray list = activity->tunerArray().asArray()->mutableCopy();
    list.replaceObjectAtIndex(0, Value(first.copy()));
    activity->setTunerArray(Value(list.copy()));
    // Sent on every call, without comparing the old user data.
    parser.incTunerUpdate(parser.device());
}

void PlexNowPlaying::sendUnsubscribe(CommandParser& parser) {
    bool& sent = parser.familyState<PlexNowPlayingState>().unsubscribeSent;
    if (sent) return;
    // Set before the checks below, so a missing code set or delay is not looked up again on each
    // status reply.
    sent = true;
    const Dictionary player = parser.device().asDictionary().value_or(Dictionary::make());
    const auto codeSet = parser.ta().codeSetLookup(player);
    if (!codeSet) {
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPlex, "Plex: missing code set");
        return;
    }
    const Value delay = codeSet->metadataWithName("unsubscribeDelay", ValueFamily::Number);
    if (!delay.isNumber()) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextPlex, "Plex: skipping unsubscribe, missing code set metadata");
        return;
    }
    // The parser's own delayed perform: nothing is sent once the parser is detached or gone.
    std::weak_ptr<CommandParser> weakParser = parser.weak_from_this();
    // The weak pointer keeps the waiting call from holding the parser alive, while the player
    // record is copied in. The controller is looked up when the delay ends, not when it starts.
    parser.performAfterDelay(delay.asDouble().value_or(0), [weakParser, player] {
        const auto parser = weakParser.lock();
        if (!parser) return;
        TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextPlex, "Plex: sending unsubscribe");
        if (const auto controller = parser->ta().controllerForDevice(Value(player))) controller->sendCommand(".UNSUBSCRIBE INTERNAL", player, std::nullopt);
    });
}
