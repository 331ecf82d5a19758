// VLC's HTTP interface, by the command that asked:
//
//   .HTTP STATUS            /requests/status.xml: time, volume, length, random, state, loop, repeat,
//                           rate and the file name of the item playing (the now-playing record)
//   .HTTP PLAYLIST STATUS   /requests/playlist.xml: the playlist and media-library nodes as
//                           playlist records with their entries (feedback 32026)
//
// Browse listings (".HTTP BROWSE STATUS") and the remote-control interface's text replies (every
// command not of the HTTP interface) go to the media library's installed VLCLibraryReplies.

#include "protocols/VLCFeedback.h"

#include <string>
#include <string_view>

#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "feedback/VLCResponseParser.h"
#include "foundation/HTMLEntities.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ProtocolFeedbackHelpers.h"
#include "protocols/VLCLibraryReplies.h"

namespace {

// Loop wins when both are set: loop gives 1, repeat alone gives 2, neither gives 0.
std::int64_t repeatFromLoop(bool loop, bool repeat) { return loop ? 1 : repeat ? 2 : 0; }

// The now-playing record's "trackName"; true when the record changed.
bool vlcTunerUpdateForFilename(CommandParser& parser, const std::string& name) {
    const auto ac = parser.activityController();
    if (!ac) return false;
    const auto tuners = ac->tunerArray().asArray();
    // An unchanged name returns before anything is stored or announced, so repeated status replies
    // for the same item cause no tuner updates.
    if (tuners && !tuners->empty() && tuners->objectAtIndex(0).objectForKey("trackName").asString() == name) return false;
    const Value record(Dictionary::make({{"trackName", name}}));
    MutableArray list = tuners ? tuners->mutableCopy() : MutableArray::make();
    // Only the first record is replaced, and replaced whole: the new one carries just "trackName",
    // so other details of the previous item go with it. Later records keep their places.
    if (list.empty())
        list.addObject(record);
    else
        list.replaceObjectAtIndex(0, record);
    // The list is stored before the update is announced, so whoever reacts to the announcement
    // reads the new name.
    ac->setTunerArray(Value(list.copy()));
    parser.incTunerUpdate(parser.device());
    return true;
}

// Each value is reported on its own and only when the reply holds it in the expected type; a
// missing one leaves the earlier state untouched.
void status(CommandParser& parser, const Dictionary& result, const Value& device) {
    if (auto time = result.objectForKey("time").asInteger()) parser.incProgressElapsed(*time, device);
    if (auto volume = result.objectForKey("volume").asInteger()) parser.incVolume(static_cast<double>(*volume), 0, parser.device());
    if (auto length = result.objectForKey("length").asInteger()) parser.incProgressTotal(*length, device);
    if (auto random = result.objectForKey("random").asBool()) parser.incShuffleState(*random ? 1 : 0, device);
    if (auto state = result.objectForKey("state").asInteger()) parser.incPlayState(*state, device);
    const auto loop = result.objectForKey("loop").asBool(), repeat = result.objectForKey("repeat").asBool();
    // If just one of the two flags came, the other counts as false. If neither came, the repeat
    // state is not reported at all.
    if (loop || repeat) parser.incRepeatState(repeatFromLoop(loop.value_or(false), repeat.value_or(false)), device);
    if (auto rate = result.objectForKey("rate").asDouble()) parser.incSpeed(*rate, device);
    // VLC escapes the file name twice: the reader undid the XML layer, this undoes the second.
    const std::string filename = result.objectForKey("info_meta").objectForKey("filename").asString().value_or("");
    // A name that arrives here as "Tom &amp; Ann.mp3" is stored as "Tom & Ann.mp3". A reply
    // without a file name passes an empty text, which replaces the previous item's name.
    vlcTunerUpdateForFilename(parser, stringByDecodingHTMLEntities(filename));
}

// "name.ext" with 3 or 4 characters after the last "." splits into the two; nothing otherwise.
std::optional<std::pair<std::string, std::string>> splitExtension(const std::string& name) {
    // The last dot decides: "a.b.flac" gives "a.b" and "flac", while "clip.ts" gives nothing
    // because two characters are too few.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    const std::size_t length = name.size() - dot - 1;
    if (length != 3 && length != 4) return std::nullopt;
    return std::make_pair(name.substr(0, dot), name.substr(dot + 1));
}

// Turns the child nodes into entries under the playlist's "items", calling itself for nested
// nodes. A node without usable children gets no "items" key, so readers must allow for its
// absence.
void vlcAddLeaves(const Array& leaves, MutableDictionary& playlist) {
    MutableArray items = MutableArray::make();
    for (const Value& child : leaves) {
        // Leaf ids come as attribute texts, node ids as numbers: both become numbers.
        const Value rawID = child.objectForKey("id");
        // An id that cannot be read as a number is kept in its raw form; only a nil id drops the
        // entry.
        const auto number = integerFromValue(rawID);
        const Value id = number ? Value(*number) : rawID;
        const std::string name = child.objectForKey("name").asString().value_or("");
        if (id.isNil() || name.empty()) continue;
        const auto type = child.objectForKey("type").asInteger();
        // Type 2 is a playable entry and type 1 a node with its own leaves; a child of another
        // type, or without one, is left out.
        if (type == 2) {
            MutableDictionary entry = MutableDictionary::make({{"index", id}, {"type", 2}, {"name", name}});
            if (auto split = splitExtension(name)) {
                entry.setObject(Value(split->first), "name");
                entry.setObject(Value(split->second), "extension");
            } else if (auto fromURI = splitExtension(child.objectForKey("uri").asString().value_or(""))) {
                entry.setObject(Value(fromURI->second), "extension");
            }
            const auto duration = child.objectForKey("duration").asString();
            // Starting from 0 means a missing or unreadable duration adds no time keys, and
            // neither does a negative one.
            std::int64_t seconds = 0;
            if (duration) Scanner(*duration).scanInteger(&seconds);
            // 3725 seconds become 1 hour, 2 minutes and 5 seconds; 65 seconds become 1 minute and
            // 5 seconds with no "hours" key.
            if (seconds >= 3600) entry.setObject(Value(seconds / 3600), "hours");
            if (seconds > 0) {
                entry.setObject(Value(seconds / 60 % 60), "minutes");
                entry.setObject(Value(seconds % 60), "seconds");
            }
            items.addObject(Value(entry.copy()));
        } else if (type == 1) {
            MutableDictionary nested = MutableDictionary::make({{"name", name}, {"index", id}, {"type", 1}});
            // The nested record must be filled before it is copied into the list below.
            vlcAddLeaves(child.objectForKey("leaves").asArray().value_or(Array::make()), nested);
            items.addObject(Value(nested.copy()));
        }
    }
    if (!items.empty()) playlist.setObject(Value(items.copy()), "items");
}

void playlists(CommandParser& parser, const Dictionary& result, const std::string& command, const Dictionary& params, const Value& device) {
    const auto nodes = result.objectForKey("nodes").asArray();
    // A result without nodes is still reported, with a nil value, so that the request gets an
    // answer.
    if (!nodes) {
        parser.incFeedbackType(Value(), FeedbackBrowserPlaylists, command, params, device);
        return;
    }
    MutableArray list = MutableArray::make();
    for (std::size_t i = 0; i < nodes->count(); ++i) {
        const Value node = nodes->objectAtIndex(i);
        const std::string name = node.objectForKey("name").asString().value_or("");
        const auto id = node.objectForKey("id").asInteger();
        // Older players number the playlist 2 and the media library 3; newer ones have only the
        // playlist, numbered 1, as their first top node.
        const bool playlist = id == 2 || (id == 1 && i == 0);
        // An absent id equals none of the accepted numbers, so *id below is read only when it has
        // a value.
        if (name.empty() || !(playlist || id == 3)) continue;
        // Here type 1 means the playlist and 2 the media library, which differs from the types of
        // the entries inside them.
        MutableDictionary record = MutableDictionary::make({{"name", name}, {"index", *id}, {"type", playlist ? 1 : 2}});
        vlcAddLeaves(node.objectForKey("leaves").asArray().value_or(Array::make()), record);
        list.addObject(Value(record.copy()));
    }
    // When no node was accepted, nil is reported instead of an empty list, the same answer as for
    // a result without nodes.
    parser.incFeedbackType(list.empty() ? Value() : Value(list.copy()), FeedbackBrowserPlaylists, command, params, device);
}

}  // namespace

// Sorts the reply by its command: remote-control and browse replies go to the installed handler,
// status and playlist replies are read here. XML that cannot be parsed ends the work without any
// report.
void VLCFeedback::parse(const FeedbackReply& reply, FeedbackContext& context) const {
    CommandParser& parser = context.parser;
    const std::string& command = reply.command;
    // Checked before any parsing and for every ".HTTP" command, browsing included, because this
    // reply is an error notice and not the requested data.
    if (command.starts_with(".HTTP") && reply.text.find("VLC_PASSWORD_NOT_SET") != std::string::npos) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "VLC: password not set");
        parser.error(403, reply.controller, Value(CommandParser::lastCommandFromCommandName(command, reply.params, Value(reply.device))));
        return;
    }
    if (!command.starts_with(".HTTP")) {
        VLCLibraryReplies::installedShared()->remoteControlReply(parser, reply);
        return;
    }
    if (command == ".HTTP BROWSE STATUS") {
        auto listing = VideoLANHTTPParser::initWithStatusResponse(reply.text, VideoLANHTTPParser::modeBrowse);
        if (!listing->parse()) return;
        // A listing without elements still reaches the handler, as an empty array, which sets it
        // apart from one that failed to parse.
        const Array elements = listing->parseResults().objectForKey("elements").asArray().value_or(Array::make());
        VLCLibraryReplies::installedShared()->browseReply(parser, reply, elements);
        return;
    }
    const bool isStatus = command == ".HTTP STATUS";
    // Other ".HTTP" commands stop here, so below this line a reply is either status or playlist.
    if (!isStatus && command != ".HTTP PLAYLIST STATUS") return;
    auto reader = VideoLANHTTPParser::initWithStatusResponse(reply.text, isStatus ? VideoLANHTTPParser::modeStatus : VideoLANHTTPParser::modePlaylist);
    if (!reader->parse()) return;
    const auto result = reader->parseResults().asDictionary();
    if (!result) return;
    const Value device(reply.device);
    if (isStatus)
        status(parser, *result, device);
    else
        playlists(parser, *result, command, reply.params, device);
}
