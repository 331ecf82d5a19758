/*
 * Browses a Plex media server's library and starts, seeks and marks items on Plex players. The
 * fetch methods send named commands to the parser's guide device, which is the server; each reply
 * comes back to PlexMediaServerReplies, which finds a handler by command name, parses the XML and
 * reports the resulting records through the parser. DeviceStatus holds the shared state: replies
 * to the section and playlist lists fill ID lists there, and later item replies and play requests
 * read them. Playback either sends one item to the player directly or first has the server create
 * a play queue, whose reply then starts the player.
 */
#include "medialibrary/PlexMediaServerLibrary.h"

#include <cstdio>
#include <vector>

#include "codesets/TovrinCodeSet.h"
#include "config/DeviceStatus.h"
#include "config/KnownCodeSets.h"
#include "config/TovrinApplication.h"
#include "config/TovrinConfiguration.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "feedback/FeedbackActivityState.h"
#include "feedback/FeedbackCodes.h"
#include "feedback/FeedbackFamily.h"
#include "feedback/XMLElementTree.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "medialibrary/PlexMediaContainerReaders.h"
#include "medialibrary/PlexNowPlaying.h"
#include "integrations/PlexServerDevice.h"
#include "platform/Scanner.h"
#include "protocols/KodiRequests.h"
#include "protocols/PlexServerFeedback.h"
#include "guide/GuideDelegate.h"
#include "foundation/DateHelpers.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

std::optional<Dictionary> plexGuide(const CommandParser& parser) {
    if (auto guide = parser.guideDevice().asDictionary()) return *guide;
    return std::nullopt;
}

// The target's own controller sends the command. A target without a controller drops it silently,
// so callers get no sign that nothing was sent.
void sendPlexCommand(CommandParser& parser, const Dictionary& target, const std::string& name, const std::optional<Dictionary>& params = std::nullopt) {
    if (const auto controller = parser.ta().controllerForDevice(Value(target))) controller->sendCommand(name, target, params);
}

// Sends to the server rather than to the player the parser belongs to. Without a guide device the
// command is dropped silently, which is why the fetch methods below need no check of their own.
void sendToGuide(CommandParser& parser, const std::string& name, const std::optional<Dictionary>& params = std::nullopt) {
    if (const auto guide = plexGuide(parser)) sendPlexCommand(parser, *guide, name, params);
}

// A value as the text it stands for ("12" for 12 and for "12"); nothing for another kind.
std::optional<std::string> plexIDText(const Value& id) {
    if (id.isString()) return id.asString();
    if (id.isInteger()) return std::to_string(*id.asInteger());
    return std::nullopt;
}

// A query value: every character outside RFC 3986's unreserved set escaped.
std::string plexQueryValue(std::string_view text) { return sonosURLEncode(text); }

// Accepts a port stored as text or as a number. A missing port comes out as "0", so
// playItemQueryForItem refuses a nil port before it gets here.
std::string plexPortText(const Value& port) { return port.isString() ? *port.asString() : std::to_string(port.asInteger().value_or(0)); }

// --- Replies -----------------------------------------------------------------------------------

struct PlexReply {
    // Everything a reply handler needs for one reply. The parser and the reply are held by
    // reference, so a PlexReply must not outlive the serverReply call that builds it.
    CommandParser& parser;
    const FeedbackReply& reply;
    // Not nil by the time a handler runs: serverReply returns early when the document has no
    // MediaContainer element.
    const Value container;
    PlexMediaContainerReaders readers;

    // Reads back a parameter of the request this reply answers, such as the "param" and "param2"
    // set by the fetch methods. An empty string counts as absent, so callers supply one fallback
    // for both cases.
    std::optional<std::string> param(const char* key) const {
        auto value = reply.params.stringForKey(key);
        if (value && value->empty()) return std::nullopt;
        return value;
    }
    // Passes the request's command and parameters along with the value. Different requests can
    // share one feedback code, as the section and playlist lists do, and these are what tells
    // their results apart.
    void report(const Value& value, std::int32_t code) const { parser.incFeedbackType(value, code, reply.command, reply.params, Value(reply.device)); }
    // A container without child elements gives an empty array, so loops over the result simply do
    // nothing.
    Array children() const { return container.objectForKey("valueArray").asArray().value_or(Array::make()); }
    // A missing attribute reads as "". Handlers rely on that: an absent viewGroup matches no
    // group, and an absent play queue ID is turned down by playPlayQueue.
    std::string attribute(const char* key) const { return container.objectForKey("attributes").objectForKey(key).asString().value_or(""); }
};

bool plexKeyStartsWithAny(const std::string& key, std::initializer_list<const char*> prefixes) {
    for (const char* prefix : prefixes)
        if (key.starts_with(prefix)) return true;
    return false;
}

bool plexKeyIsAny(const std::string& key, std::initializer_list<const char*> keys) {
    for (const char* candidate : keys)
        if (key == candidate) return true;
    return false;
}

// The filter lists every kind of section offers.
bool plexFilterReply(const PlexReply& r, const std::string& key, bool ratings) {
    // Handles bare filter names, which ask for the choices themselves: "genre" lists the genres,
    // while "genre/12" lists the items of one genre and is matched by plexItemsReply beforehand.
    // Content ratings are read only when the caller allows them, which it does for movie and TV
    // sections but not for music.
    if (key == "collection") r.report(Value(r.readers.collections(r.container)), FeedbackBrowserCollections);
    else if (key == "genre") r.report(Value(r.readers.genres(r.container)), FeedbackBrowserGenres);
    else if (key == "year") r.report(Value(r.readers.years(r.container)), FeedbackBrowserYears);
    else if (key == "decade") r.report(Value(r.readers.decades(r.container)), FeedbackBrowserDecades);
    else if (key == "contentRating" && ratings) r.report(Value(r.readers.ratings(r.container)), FeedbackBrowserRatings);
    else return false;
    // True means a list was reported; for an unknown key nothing is reported at all.
    return true;
}

// The same request key needs a different reader for each kind of section, and the reply is not
// asked what kind it is. The kind comes from the ID lists that the ".BROWSER PLAYLIST STATUS"
// reply stored for this server, so that reply must have been handled first; a section found in
// none of the lists reports nothing.
void plexItemsReply(const PlexReply& r) {
    // These are the two parameters fetchItems sent: the section key first, then the item key, for
    // example "3" and "year/1999".
    const std::string section = r.param("param").value_or(""), key = r.param("param2").value_or("");
    auto holds = [&](const char* listKey) {
        // The list is nil until the sections were read once, hence the array check before the
        // search.
        const Value list = DeviceStatus::shared().statusObjectForDevice(Value(r.reply.device), listKey);
        return list.isArray() && list.asArray()->containsObject(Value(section));
    };
    // The trailing slash matters: it separates items narrowed by one value ("decade/1990") from
    // the request for the list of values ("decade"), which has to fall through to plexFilterReply.
    const auto filtered = {"collection/", "genre/", "year/", "decade/", "contentRating/"};
    if (holds("movieDatabaseIDs")) {
        // For movies every one of these keys yields movies, so one reader serves them all. TV
        // sections below have to split the same keys between shows and episodes.
        if (plexKeyIsAny(key, {"all", "unwatched", "newest", "recentlyAdded", "recentlyViewed", "onDeck"}) || plexKeyStartsWithAny(key, filtered))
            r.report(Value(r.readers.movies(r.container)), FeedbackBrowserMovies);
        else
            plexFilterReply(r, key, true);
    } else if (holds("tvShowDatabaseIDs")) {
        // In a TV section "recentlyViewedShows" yields shows but "recentlyViewed" yields single
        // episodes, and so do "newest", "recentlyAdded" and "onDeck". Moving a key between the two
        // branches would run its elements through the wrong reader.
        if (plexKeyIsAny(key, {"all", "unwatched", "recentlyViewedShows"}) || plexKeyStartsWithAny(key, filtered))
            r.report(Value(r.readers.tvShows(r.container)), FeedbackBrowserTVShows);
        else if (plexKeyIsAny(key, {"newest", "recentlyAdded", "recentlyViewed", "onDeck"}))
            r.report(Value(r.readers.episodes(r.container)), FeedbackBrowserEpisodes);
        else
            plexFilterReply(r, key, true);
    } else if (holds("musicDatabaseIDs")) {
        // Music splits by key as well: a collection or genre narrows the artists, whereas a decade
        // or year narrows the albums. These albums are read without a parent ID, because a
        // section-wide list belongs to no single artist.
        if (key == "all" || plexKeyStartsWithAny(key, {"collection/", "genre/"}))
            r.report(Value(r.readers.artists(r.container)), FeedbackBrowserArtists);
        else if (plexKeyIsAny(key, {"albums", "recentlyAdded"}) || plexKeyStartsWithAny(key, {"decade/", "year/"}))
            r.report(Value(r.readers.albums(r.container, std::nullopt)), FeedbackBrowserAlbums);
        else
            plexFilterReply(r, key, false);
    }
}

// Merges the servers named in the reply into the "plexMediaServers" status of the answering
// device. machineIdentifierForGuideDevice later searches that list, and fetchServerStatus stops
// asking once it exists.
void plexServerListReply(const PlexReply& r) {
    DeviceStatus& status = DeviceStatus::shared();
    const Value device(r.reply.device);
    for (const Value& child : r.children()) {
        const Dictionary attributes = child.objectForKey("attributes").asDictionary().value_or(Dictionary::make());
        auto text = [&](const char* key) { return attributes.stringForKey(key).value_or(""); };
        const std::string address = text("address"), portText = text("port"), machine = text("machineIdentifier");
        // Stays 0 when the port text holds no number, so the check below rejects an unreadable
        // port together with a missing one.
        int port = 0;
        Scanner(portText).scanInt(&port);
        const std::optional<Dictionary> version = PlexMediaServerLibrary::serverVersion(text("version"));
        // Address, port, machine identifier and a parsable version are all required. If every
        // server in the reply is skipped, the status stays as it was, and when it was nil the next
        // fetchServerStatus asks again.
        if (address.empty() || port == 0 || machine.empty() || !version) {
            TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "Plex: skipping incomplete server: %@", child);
            continue;
        }
        // The fallbacks chain: an empty host takes the address, and an empty name then takes the
        // host. A server that gives only its address ends up with that address in all three
        // fields.
        const std::string host = text("host").empty() ? address : text("host");
        const std::string name = text("name").empty() ? host : text("name");
        const Value record(Dictionary::make({{"name", name}, {"host", host}, {"address", address}, {"port", port},
                                             {"machineIdentifier", machine}, {"version", Value(*version)}}));
        // The list is read again for each child and written back at the end of the pass, so a
        // server added in one pass is seen by the next.
        const Value current = status.statusObjectForDevice(device, "plexMediaServers");
        MutableArray servers = current.asArray() ? current.asArray()->mutableCopy() : MutableArray::make();
        // Equality covers the whole record, so repeating the same reply adds nothing.
        if (!servers.containsObject(record)) servers.addObject(record);
        status.setStatusObjectForDevice(Value(servers.copy()), device, "plexMediaServers");
    }
}

// The reply comes from the server, but parser.device() is the player, and its code set decides
// which update follows. Only the first child of the container is read.
void plexNowPlayingReply(const PlexReply& r) {
    const std::optional<Dictionary> record = r.readers.metadata(r.children().objectAtIndex(0));
    const std::string codeSet = r.parser.device().objectForKey("codesetuuid").asString().value_or("");
    if (codeSet == kCodeSetPlexHomeTheater && record) PlexNowPlaying::tunerUpdateUserData(r.parser, *record);
    // Unlike the Plex Home Theater branch, this one also runs without a record and then passes
    // nil.
    if (codeSet == kCodeSetPlexMediaPlayer) PlexNowPlaying::tunerUpdateForItem(r.parser, record ? Value(*record) : Value());
    const Value chapters = record ? record->objectForKey("chapters") : Value();
    if (chapters.count() > 0) r.parser.incProgressChapters(chapters, r.parser.device());
}

// Second half of starting a queue: playItem sent ".PLAYQUEUE CREATE INTERNAL", and the answer
// names the new queue and its selected entry. The loop looks up that entry's key, because
// playPlayQueue needs the item key and not the entry's ID.
void plexPlayQueueReply(const PlexReply& r) {
    const std::string queueID = r.attribute("playQueueID"), selected = r.attribute("playQueueSelectedItemID");
    for (const Value& child : r.children()) {
        const Value attributes = child.objectForKey("attributes");
        // A child without a playQueueItemID never equals the selected text, not even when that
        // text is empty, so such children are skipped.
        if (attributes.objectForKey("playQueueItemID").asString() != selected) continue;
        const std::string key = attributes.objectForKey("key").asString().value_or("");
        if (!key.empty()) {
            PlexMediaServerLibrary::playPlayQueue(r.parser, queueID, key);
            return;
        }
        // The selected entry was found but has no key. Looking further is pointless, and the error
        // below covers this case as well as an entry that is not there.
        break;
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "Plex: play queue selected item ID %@ is missing from queue %@", selected, Value(r.children()));
}

// One row ties a command name to its handler and to the text logged when the reply has no
// MediaContainer. The command must match, character for character, the name the fetch or play
// method sends.
struct PlexReplyRoute {
    const char* command;
    const char* missing;
    void (*handle)(const PlexReply&);
};

// The lambdas capture nothing, as they must to become plain function pointers, so whatever a
// handler needs has to come in through PlexReply.
const PlexReplyRoute kPlexReplyRoutes[] = {
    {".BROWSER PLAYLIST STATUS", "Plex: playlist media container missing",
     [](const PlexReply& r) {
         // The lists are emptied before librarySections runs, because the reader adds the keys it
         // meets as it goes. Resetting afterwards would wipe the new keys, and without a reset the
         // keys of deleted sections would linger and steer plexItemsReply.
         for (const char* key : {"movieDatabaseIDs", "tvShowDatabaseIDs", "musicDatabaseIDs"})
             DeviceStatus::shared().setStatusObjectForDevice(Value(Array::make()), Value(r.reply.device), key);
         r.report(Value(r.readers.librarySections(r.container)), FeedbackBrowserPlaylists);
     }},
    {".BROWSER PLAYLISTS STATUS", "Plex: playlists media container missing",
     [](const PlexReply& r) {
         // The same rule as for the sections: clear first, then let the reader record the IDs.
         // playParamsForPlexHomeTheater looks in this list to tell a playlist ID from a section
         // ID.
         DeviceStatus::shared().setStatusObjectForDevice(Value(Array::make()), Value(r.reply.device), "playlistDatabaseIDs");
         r.report(Value(r.readers.playlists(r.container)), FeedbackBrowserPlaylists);
     }},
    {".BROWSER SERVER STATUS", "Plex: missing browser server media container", plexServerListReply},
    {".BROWSER ITEMS STATUS", "Plex: browser items media container missing", plexItemsReply},
    {".BROWSER METADATA STATUS", "Plex: browser metadata media container missing",
     [](const PlexReply& r) {
         // A metadata request concerns one item, so only the first child counts. The feedback code
         // depends on the element's kind, and a child that is neither a movie nor an episode
         // reports nothing.
         const Value element = r.children().objectAtIndex(0);
         const std::optional<Dictionary> record = r.readers.metadata(element);
         // When the element is of the right kind but could not be read as a record, nil is
         // reported, so the receiver still learns that the request has ended.
         const Value value = record ? Value(*record) : Value();
         if (PlexMediaContainerReaders::isMovieElement(element)) r.report(value, FeedbackBrowserMovieDetails);
         else if (PlexMediaContainerReaders::isTVShowEpisodeElement(element)) r.report(value, FeedbackBrowserEpisodeDetails);
     }},
    {".BROWSER SUBITEMS STATUS", "Plex: browser subitems media container missing",
     [](const PlexReply& r) {
         // The request does not say what the children will be: "children" of a show are seasons,
         // of an artist albums. The container's viewGroup settles it, and an unknown group reports
         // nothing. For albums, "param" is the ID that fetchSubitems sent, which here is the
         // artist's.
         const std::string group = r.attribute("viewGroup");
         if (group == "season") r.report(Value(r.readers.seasons(r.container)), FeedbackBrowserSeasons);
         else if (group == "episode") r.report(Value(r.readers.episodes(r.container)), FeedbackBrowserEpisodes);
         else if (group == "album") r.report(Value(r.readers.albums(r.container, r.param("param"))), FeedbackBrowserAlbums);
         else if (group == "track") r.report(Value(r.readers.songs(r.container)), FeedbackBrowserTracks);
     }},
    {".BROWSER PLAYLISTS SUBITEMS STATUS", "Plex: browser subitems media container missing",
     [](const PlexReply& r) { r.report(Value(r.readers.trackListFromPlaylist(r.children(), r.param("param").value_or(""))), FeedbackBrowserTracks); }},
    {".NOW PLAYING STATUS", "Plex: now playing media container missing", plexNowPlayingReply},
    {".PLAYQUEUE CREATE INTERNAL", "Plex: play queue create media container missing", plexPlayQueueReply},
};

// Entry point for Plex replies. It keeps no state, so the single const instance made by install()
// can serve every parser.
class PlexMediaServerReplies final : public PlexServerReplies {
public:
    void serverReply(CommandParser& parser, const FeedbackReply& reply) const override {
        const PlexReplyRoute* route = nullptr;
        for (const PlexReplyRoute& candidate : kPlexReplyRoutes)
            if (reply.command == candidate.command) route = &candidate;
        // Commands without a row are ignored before any parsing, so their text need not be XML.
        if (!route) return;
        const auto xml = XMLParser::initWithXMLString(reply.text);
        if (!xml || !xml->parse()) {
            // Covers both a parser that could not be created and one that failed on the text; the
            // error description is read only if the parser exists and has one.
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plex: error: \"%@\" XML parse failed: %@", reply.command,
                             xml && xml->parserError() ? Value(xml->parserError()->description) : Value());
            return;
        }
        const Value container = xml->elementForXMLPath("/MediaContainer");
        if (container.isNil()) {
            // A missing container is an error for the play queue, where the user's play request
            // ends here, and only information for the browsing commands.
            if (std::string_view(route->command) == ".PLAYQUEUE CREATE INTERNAL")
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "%@", std::string(route->missing));
            else
                TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextDefault, "%@", std::string(route->missing));
            return;
        }
        route->handle(PlexReply{parser, reply, container, PlexMediaContainerReaders(reply.device)});
    }

    // Player replies carry timelines rather than library containers, so they bypass the route
    // table.
    void mediaPlayerReply(CommandParser& parser, const FeedbackReply& reply) const override { PlexNowPlaying::timelineReply(parser, reply); }
};

}  // namespace

// The handler class is private to this code, so replies can reach the route table only after this
// call.
void PlexMediaServerLibrary::install() { PlexServerReplies::install(std::make_shared<const PlexMediaServerReplies>()); }

// --- Fetches -----------------------------------------------------------------------------------

void PlexMediaServerLibrary::fetchPlaylists(CommandParser& parser) {
    // Two requests with separate replies. The first delivers the library sections and fills the
    // section lists plexItemsReply depends on; the second delivers the playlists.
    sendToGuide(parser, ".BROWSER PLAYLIST STATUS");
    sendToGuide(parser, ".BROWSER PLAYLISTS STATUS");
}

void PlexMediaServerLibrary::fetchItems(CommandParser& parser, const std::string& key, const std::string& section) {
    // Both parts are needed: plexItemsReply uses the section to find the kind of library and the
    // key to pick a reader.
    if (key.empty() || section.empty()) return;
    sendToGuide(parser, ".BROWSER ITEMS STATUS", Dictionary::make({{"param", section}, {"param2", key}}));
}

void PlexMediaServerLibrary::fetchMetadataForItemID(CommandParser& parser, const Value& id) {
    if (auto text = plexIDText(id)) sendToGuide(parser, ".BROWSER METADATA STATUS", Dictionary::make({{"param", *text}}));
}

void PlexMediaServerLibrary::fetchSubitems(CommandParser& parser, const std::string& subitems, const Value& id) {
    const auto text = plexIDText(id);
    // "param" carries the parent's ID and "param2" the relation to follow. The reply handler uses
    // "param" again as the parent of the albums it reads.
    if (text && !subitems.empty()) sendToGuide(parser, ".BROWSER SUBITEMS STATUS", Dictionary::make({{"param", *text}, {"param2", subitems}}));
}

void PlexMediaServerLibrary::fetchPlaylistsSubitems(CommandParser& parser, const std::string& subitems, const std::string& id) {
    if (!subitems.empty() && !id.empty())
        sendToGuide(parser, ".BROWSER PLAYLISTS SUBITEMS STATUS", Dictionary::make({{"param", id}, {"param2", subitems}}));
}

void PlexMediaServerLibrary::fetchItemsForFilter(CommandParser& parser, const std::string& filter, const Value& value, const std::string& section) {
    const std::optional<std::string> text = plexIDText(value);
    // Without this check an empty value would produce a key such as "genre/", which still counts
    // as a filtered request. A normal call turns filter "year" and value 1999 into "year/1999".
    if (!text || text->empty()) return;
    // The value is the server's own text; the command places it in the request path unescaped.
    fetchItems(parser, filter + "/" + plexQueryValue(*text), section);
}

void PlexMediaServerLibrary::fetchEpisodesForSeason(CommandParser& parser, const Value& seasonID, const Value& seasonNumber) {
    if (seasonNumber.isNil()) return;
    // Season number 0 asks for "allLeaves", which is every episode below the given ID, while
    // another number asks for its direct "children". A nil number has been turned away above,
    // because it says nothing about which of the two is meant.
    fetchSubitems(parser, integerFromValue(seasonNumber) == 0 ? "allLeaves" : "children", seasonID);
}

void PlexMediaServerLibrary::fetchSongsForAlbum(CommandParser& parser, const Value& albumID, const Value& index) {
    if (index.isNil()) return;
    // Follows the same convention as the seasons: index 0 asks for all songs below the ID, another
    // index for the album's own.
    fetchSubitems(parser, integerFromValue(index) == 0 ? "allLeaves" : "children", albumID);
}

void PlexMediaServerLibrary::fetchServerStatus(CommandParser& parser) {
    const std::optional<Dictionary> guide = plexGuide(parser);
    if (!guide) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexFetchServerStatus: missing PMS guide device");
        return;
    }
    const Value owned = PlexServerDevice::plexServerPMSDeviceFromDeviceUUID(guide->stringForKey("uuid").value_or("")).objectForKey("IsOwned");
    // Only an explicit false stops the request. A device record without IsOwned, or no record at
    // all, goes on.
    if (owned.isBoolean() && !*owned.asBool()) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextPlex, "plexFetchServerStatus: skipping for non-owned server");
        return;
    }
    // One stored list is enough: any value that is not nil, which plexServerListReply writes,
    // suppresses further requests for this server.
    if (!DeviceStatus::shared().statusObjectForDevice(Value(*guide), "plexMediaServers").isNil()) return;
    sendPlexCommand(parser, *guide, ".BROWSER SERVER STATUS");
}

void PlexMediaServerLibrary::fetchNowPlayingStatusForItemID(CommandParser& parser, const Value& id) {
    if (auto text = plexIDText(id)) sendToGuide(parser, ".NOW PLAYING STATUS", Dictionary::make({{"param", *text}}));
}

// --- Identity and queries ------------------------------------------------------------------------

std::optional<Dictionary> PlexMediaServerLibrary::serverVersion(const std::string& text) {
    const auto dash = text.find('-');
    if (dash == std::string::npos || text.find('-', dash + 1) != std::string::npos || dash + 1 == text.size()) return std::nullopt;
    std::vector<std::int64_t> parts;
    std::size_t start = 0;
    const std::string numbers = text.substr(0, dash);
    // Walks the dotted part one number at a time; the last piece has no dot after it and ends the
    // loop. A piece that does not scan as a number rejects the whole version.
    while (true) {
        const auto dot = numbers.find('.', start);
        int value = 0;
        if (!Scanner(numbers.substr(start, dot == std::string::npos ? std::string::npos : dot - start)).scanInt(&value)) return std::nullopt;
        parts.push_back(value);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (parts.size() < 4) return std::nullopt;
    return Dictionary::make({{"major", parts[0]}, {"minor", parts[1]}, {"subMinor", parts[2]},
                             {"subSubMinor", parts.size() >= 5 ? parts[3] : 0}, {"build", parts.back()}, {"hash", text.substr(dash + 1)}});
}

// Tries the stored device record for the guide's uuid first and falls back to the server list that
// plexServerListReply collected. With neither, the result is nothing and no play query can be
// built.
std::optional<std::string> PlexMediaServerLibrary::machineIdentifierForGuideDevice(const Dictionary& guide) {
    if (guide.stringForKey("uuid").value_or("").empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexMachineIdentifierForGuideDevice: missing guide device uuid");
        return std::nullopt;
    }
    const Value stored = PlexServerDevice::plexServerPMSDeviceFromDeviceUUID(*guide.stringForKey("uuid")).objectForKey("MachineIdentifier");
    if (auto id = stored.asString(); id && !id->empty()) return id;
    // Only the guide's own server: another server of the list would take the play requests.
    const Value servers = DeviceStatus::shared().statusObjectForDevice(Value(guide), "plexMediaServers");
    // The guide's port is converted to a number because the list stores ports as integers. Without
    // a usable port no entry matches, even if the address does.
    const std::optional<std::int64_t> port = integerFromValue(guide.objectForKey("port"));
    for (const Value& server : servers.asArray().value_or(Array::make())) {
        if (server.objectForKey("address") == guide.objectForKey("address") && port && server.objectForKey("port").asInteger() == port)
            if (auto id = server.objectForKey("machineIdentifier").asString(); id && !id->empty()) return id;
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexMachineIdentifierForGuideDevice: missing PMS machine identifier for guide device %@", Value(guide));
    return std::nullopt;
}

// Builds the query that asks the server for a new play queue. The prefix of the item's key chooses
// the form: audio below "/library/" queues its whole album, and "/playlists/" queues the playlist.
std::optional<std::string> PlexMediaServerLibrary::playQueueQueryForItem(const Dictionary& item) {
    const std::string key = item.stringForKey("playlistFile").value_or("");
    if (key.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayQueueQueryForItem: missing key for item %@", Value(item));
        return std::nullopt;
    }
    if (key.starts_with("/library/")) {
        const std::optional<std::int64_t> kind = integerFromValue(item.objectForKey("mediaKind"));
        // Media kind 0 is the audio case, as the "type=audio" below shows. An item without a media
        // kind equals none of the numbers and ends in the "unhandled" message.
        if (kind == 0) {
            const std::string section = item.stringForKey("librarySectionUUID").value_or("");
            const std::optional<std::string> album = plexIDText(item.objectForKey("albumId"));
            if (section.empty()) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayQueueQueryForItem: missing library section UUID for item %@", Value(item));
                return std::nullopt;
            }
            if (!album) {
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayQueueQueryForItem: missing album ID for item %@", Value(item));
                return std::nullopt;
            }
            // The inner path is escaped twice because it is a value within a value. For album 57,
            // decoding once leaves "%2Flibrary%2Fmetadata%2F57%2Fchildren%3F...", and decoding
            // again gives "/library/metadata/57/children?excludeAllLeaves=1&includeRelated=1".
            // With a single level, the inner "&" would end the uri parameter early.
            const std::string uri = "library%3A//" + plexQueryValue(section) + "/directory/%252Flibrary%252Fmetadata%252F" + plexQueryValue(*album) +
                                    "%252Fchildren%253FexcludeAllLeaves%253D1%2526includeRelated%253D1";
            return "continuous=1&key=" + plexQueryValue(key) + "&shuffle=0&type=audio&uri=" + uri;
        }
        if (kind == 1 || kind == 4)
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayQueueQueryForItem: video play queue query unimplemented for item %@", Value(item));
        else
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayQueueQueryForItem: unhandled media kind for item %@", Value(item));
        return std::nullopt;
    }
    if (key.starts_with("/playlists/")) {
        const std::string id = item.stringForKey("stringId").value_or("");
        const std::optional<std::int64_t> type = integerFromValue(item.objectForKey("type"));
        if (id.empty()) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayQueueQueryForItem: missing playlist ID for item %@", Value(item));
            return std::nullopt;
        }
        if (!type) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayQueueQueryForItem: missing playlist type for item %@", Value(item));
            return std::nullopt;
        }
        // Type 0 becomes "music" and 1 becomes "video" in the query; no other number has a word
        // here, so it is refused.
        if (*type != 0 && *type != 1) {
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayQueueQueryForItem: invalid playlist type for item %@", Value(item));
            return std::nullopt;
        }
        return "continuous=1&playlistID=" + plexQueryValue(id) + "&shuffle=0&type=" + (*type == 0 ? "music" : "video");
    }
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayQueueQueryForItem: unhandled item type for item %@", Value(item));
    return std::nullopt;
}

// Builds the query that tells a player what to play and where to get it: the server's address,
// port, machine identifier and token, plus the item's key. Any missing piece gives nothing, with a
// log line saying which. The offset is optional and means the start when absent.
std::optional<std::string> PlexMediaServerLibrary::playItemQueryForItem(CommandParser& parser, const Dictionary& item, std::optional<std::uint32_t> offset) {
    // Without a guide device the empty dictionary fails the address check next, so that case needs
    // no branch of its own.
    const Dictionary server = plexGuide(parser).value_or(Dictionary::make());
    const std::string address = server.stringForKey("address").value_or("");
    if (address.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayItemQueryForItem: missing PMS device IP address");
        return std::nullopt;
    }
    if (server.objectForKey("port").isNil()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayItemQueryForItem: missing PMS device port");
        return std::nullopt;
    }
    const std::optional<std::string> machine = machineIdentifierForGuideDevice(server);
    if (!machine) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayItemQueryForItem: missing PMS machine identifier");
        return std::nullopt;
    }
    std::string offsetText = "0";
    if (offset) {
        const auto time = integerFromValue(item.objectForKey("time"));
        // A position at or past the item's time restarts it: with a time of 5000, offset 5000
        // becomes "0" and 4999 stays "4999". When the time is unknown the offset is used as it is.
        offsetText = time && *offset >= static_cast<std::uint32_t>(*time) ? "0" : std::to_string(*offset);
    }
    std::string container;
    // Only items made by playPlayQueue carry a queue ID. Queue 12 adds
    // "containerKey=%2FplayQueues%2F12%3Fown%3D1%26window%3D200&", and the trailing "&" lets the
    // text be dropped in front of "key=" or left out entirely.
    if (const std::string queue = item.stringForKey("playQueueID").value_or(""); !queue.empty())
        container = "containerKey=" + plexQueryValue("/playQueues/" + queue + "?own=1&window=200") + "&";
    const std::string key = item.stringForKey("playlistFile").value_or("");
    if (key.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayItemQueryForItem: missing item key");
        return std::nullopt;
    }
    const auto controller = parser.ta().controllerForDevice(Value(server));
    // The token belongs to the server's controller, not to the player's. A missing controller and
    // an empty token end the same way.
    const std::string token = controller && controller->authToken() ? *controller->authToken() : "";
    if (token.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayItemQueryForItem: missing Plex authentication token");
        return std::nullopt;
    }
    return "address=" + plexQueryValue(address) + "&" + container + "key=" + plexQueryValue(key) + "&machineIdentifier=" + plexQueryValue(*machine) +
           "&offset=" + offsetText + "&port=" + plexQueryValue(plexPortText(server.objectForKey("port"))) + "&protocol=http&token=" + plexQueryValue(token);
}

// --- Playback ----------------------------------------------------------------------------------

void PlexMediaServerLibrary::playItem(CommandParser& parser, const Dictionary& item, const std::string& sectionOrPlaylistID, const Dictionary& player) {
    // A copy, because the Apple TV case below replaces the target with another device.
    Dictionary target = parser.device().asDictionary().value_or(Dictionary::make());
    std::string codeSet = target.stringForKey("codesetuuid").value_or("");
    if (codeSet == kCodeSetAppleTVMediaRemote) {
        // The Apple TV plays through the Plex Media Player at its address, when there is one.
        const std::optional<Dictionary> mediaPlayer = parser.tc().deviceByPMPAddress(target.stringForKey("address").value_or("")).asDictionary();
        if (!mediaPlayer) return;
        target = *mediaPlayer;
        codeSet = kCodeSetPlexMediaPlayer;
    }
    if (codeSet == kCodeSetPlexHomeTheater) {
        playItemOnPlexHomeTheater(parser, item, sectionOrPlaylistID, player);
        return;
    }
    if (codeSet != kCodeSetPlexMediaPlayer) return;
    const std::string key = item.stringForKey("playlistFile").value_or("");
    const std::optional<std::int64_t> kind = integerFromValue(item.objectForKey("mediaKind"));
    // These items go through a play queue. Playlists qualify whatever their media kind, library
    // items only when they are audio; other library items are played directly further down.
    if (key.starts_with("/playlists/") || (key.starts_with("/library/") && kind == 0)) {
        const std::optional<std::string> query = playQueueQueryForItem(item);
        if (!query) {
            if (key.starts_with("/playlists/"))
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayItem: could not create play playlist query from item %@", Value(item));
            else
                TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayItem: could not create play queue query from item %@", Value(item));
            return;
        }
        // Nothing plays yet. The server's reply reaches plexPlayQueueReply, which calls
        // playPlayQueue to start the player.
        sendToGuide(parser, ".PLAYQUEUE CREATE INTERNAL", Dictionary::make({{"param", *query}}));
        return;
    }
    if (!key.starts_with("/library/")) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextPlex, "plexPlayItem: unknown item type %@", Value(item));
        return;
    }
    // An item without a media kind fails both comparisons and is refused here too.
    if (kind != 1 && kind != 4) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextPlex, "plexPlayItem: unhandled media kind %@", item.objectForKey("mediaKind"));
        return;
    }
    // The play step may run much later (the resume question): it finds the parser again, or nothing.
    const std::weak_ptr<CommandParser> weakParser = parser.weak_from_this();
    // Item and target are captured by value, since the caller's objects may be gone when the step
    // runs. The query is built inside the step, so it uses the server address and token valid at
    // that moment.
    const auto play = [weakParser, item, target](std::optional<std::uint32_t> offset) {
        const auto parser = weakParser.lock();
        if (!parser) return;
        const std::optional<std::string> query = playItemQueryForItem(*parser, item, offset);
        const std::string client = target.stringForKey("persistent").value_or("");
        if (!query)
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayItem: could not create play item query from item %@", Value(item));
        else if (client.empty())
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayItem: could not find target client identifier");
        else
            sendPlexCommand(*parser, target, ".PLAYLIST ITEM SET", Dictionary::make({{"param", *query}, {"param2", client}}));
    };
    // Without a saved position there is nothing to ask, so the item starts at once from the
    // beginning.
    const std::optional<std::int64_t> resume = integerFromValue(item.objectForKey("playOffset"));
    if (!resume) {
        play(std::nullopt);
        return;
    }
    const auto offset = static_cast<std::uint32_t>(*resume);
    GuideDelegate* guide = parser.guideDelegate();
    // The question cannot be shown without a guide delegate, and the method then returns without
    // playing.
    if (!guide) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextPlex, "plexPlayItem: no guide to offer a resume for item %@", item.objectForKey("name"));
        return;
    }
    // playOffset is in milliseconds, so 90000 is shown as 90 seconds. The answer decides only the
    // offset: true passes 90000 on, false passes nothing and the query then says "0".
    guide->showResumePlayCommandForItem(item.stringForKey("name").value_or(""), formatResumeTimeInterval(static_cast<double>(*resume) / 1000.0),
                                        [play, offset](bool fromSavedPosition) { play(fromSavedPosition ? std::optional<std::uint32_t>(offset) : std::nullopt); });
}

// Builds the two parameters for Plex Home Theater: the player's address, and a query in one of
// three forms for a playlist, an album track or a single item. The device argument serves only to
// look up the playlist IDs, which are stored under the server that answered the playlists request;
// the player is taken from the parser.
std::optional<Dictionary> PlexMediaServerLibrary::playParamsForPlexHomeTheater(CommandParser& parser, const Dictionary& item, const std::string& id,
                                                                               const Dictionary& device) {
    const Value playlists = DeviceStatus::shared().statusObjectForDevice(Value(device), "playlistDatabaseIDs");
    // Decides what id means: found in the list it is a playlist, otherwise the album form below
    // treats it as a library section.
    const bool inPlaylist = playlists.asArray() && playlists.asArray()->containsObject(Value(id));
    const std::optional<std::string> album = plexIDText(item.objectForKey("albumId"));
    const std::string playerAddress = parser.device().objectForKey("address").asString().value_or("");
    if (playerAddress.empty()) return std::nullopt;
    const Dictionary server = plexGuide(parser).value_or(Dictionary::make());
    const std::string address = server.stringForKey("address").value_or(""), port = plexPortText(server.objectForKey("port"));
    const std::optional<std::string> machine = machineIdentifierForGuideDevice(server);
    if (!machine) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayItemParamsForItem: missing PMS machine identifier");
        return std::nullopt;
    }
    const std::string key = item.stringForKey("playlistFile").value_or("");
    if (key.empty()) return std::nullopt;
    std::string query;
    if (inPlaylist) {
        // The search starts at 1 to pass over the leading slash, so the container is the first
        // path segment: "/playlists/15/items" gives "/playlists".
        const auto slash = key.find('/', 1);
        if (slash == std::string::npos) return std::nullopt;
        query = "key=" + plexQueryValue(key) + "&containerKey=" + plexQueryValue(key.substr(0, slash)) + "&machineIdentifier=" + plexQueryValue(*machine);
    } else if (album) {
        // Swaps the track's last path segment for its album: key "/library/metadata/81" with album
        // 57 gives the container "/library/metadata/57/children". The id goes into the section
        // path, so an empty one is refused.
        const auto slash = key.rfind('/');
        if (slash == std::string::npos || id.empty()) return std::nullopt;
        const std::string container = key.substr(0, slash) + "/" + *album + "/children";
        const std::string path = "http://" + address + ":" + port + "/library/sections/" + plexQueryValue(id) + "/all";
        query = "key=" + plexQueryValue(key) + "&containerKey=" + plexQueryValue(container) + "&path=" + plexQueryValue(path) +
                "&machineIdentifier=" + plexQueryValue(*machine);
    } else {
        // With neither playlist nor album there is no container, and the path is simply the item's
        // full URL on the server.
        query = "key=" + plexQueryValue(key) + "&path=" + plexQueryValue("http://" + address + ":" + port + key) + "&machineIdentifier=" + plexQueryValue(*machine);
    }
    return Dictionary::make({{"param", playerAddress}, {"param2", query}});
}

void PlexMediaServerLibrary::playItemOnPlexHomeTheater(CommandParser& parser, const Dictionary& item, const std::string& id, const Dictionary& device) {
    const std::optional<Dictionary> params = playParamsForPlexHomeTheater(parser, item, id, device);
    // Some failures in playParamsForPlexHomeTheater return without a message, so this line is the
    // one that is logged for every failure.
    if (!params) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayItem: coule not create params from playlist string ID %@, item %@", Value(id), Value(item));
        return;
    }
    if (parser.familyState<KodiFamilyState>().mediaPlayState != 2) {
        // The command goes to the server's controller with the player's address as a parameter.
        // This differs from the Plex Media Player, where the player itself is the target.
        sendToGuide(parser, ".PLAYLIST ITEM SET", *params);
        return;
    }
    // A paused player takes no new item: stop it first and give it time to settle.
    sendPlexCommand(parser, parser.device().asDictionary().value_or(Dictionary::make()), "STOP");
    // The parameters are copied in, so the item chosen now is the one played later. The parser is
    // held weakly: if it is gone after the delay, nothing is sent.
    parser.performAfterDelay(2.0, [weakParser = parser.weak_from_this(), params = *params] {
        if (const auto parser = weakParser.lock()) sendToGuide(*parser, ".PLAYLIST ITEM SET", params);
    });
}

// Starts the player on an existing queue; plexPlayQueueReply calls it once the server has created
// one.
void PlexMediaServerLibrary::playPlayQueue(CommandParser& parser, const std::string& playQueueID, const std::string& itemKey) {
    if (playQueueID.empty() || itemKey.empty()) {
        if (playQueueID.empty())
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayPlayQueueWithID: missing play queue ID");
        else
            TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayPlayQueueWithID: missing item ID");
        return;
    }
    // A minimal item with just the two fields playItemQueryForItem reads for a queue: the key to
    // start with and the queue ID that becomes the containerKey. With no offset passed, playback
    // begins at 0.
    const Dictionary item = Dictionary::make({{"playlistFile", itemKey}, {"playQueueID", playQueueID}});
    const std::optional<std::string> query = playItemQueryForItem(parser, item, std::nullopt);
    if (!query) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayPlayQueueWithID: could not create play item query from item %@", Value(item));
        return;
    }
    const Dictionary player = parser.device().asDictionary().value_or(Dictionary::make());
    // The "persistent" value identifies the player to be controlled and travels as "param2", so
    // without it the command cannot be addressed.
    const std::string client = player.stringForKey("persistent").value_or("");
    if (client.empty()) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextPlex, "plexPlayPlayQueueWithID: could not find target client identifier");
        return;
    }
    sendPlexCommand(parser, player, ".PLAYLIST ITEM SET", Dictionary::make({{"param", *query}, {"param2", client}}));
}

// Seeks to a position in seconds. Each player wants its own unit, and a value that stays unset, as
// for an unknown code set, ends in the error below.
void PlexMediaServerLibrary::playSet(CommandParser& parser, std::uint32_t seconds) {
    const Dictionary player = parser.device().asDictionary().value_or(Dictionary::make());
    const std::string codeSet = player.stringForKey("codesetuuid").value_or("");
    std::optional<std::string> value;
    // The Plex Media Player takes milliseconds: 90 seconds becomes "90000". The product is an
    // unsigned 32-bit number and wraps above 4294967 seconds.
    if (codeSet == kCodeSetPlexMediaPlayer) value = std::to_string(static_cast<std::uint32_t>(seconds * 1000u));
    if (codeSet == kCodeSetPlexHomeTheater) {
        const auto activity = parser.activityController();
        // Plex Home Theater takes a percentage, so the total length is needed; it comes from the
        // status of the activity's progress device.
        const Value total = activity ? DeviceStatus::shared().statusObjectForDevice(activity->progressDevice(), "totalSeconds") : Value();
        // A missing or zero length leaves the value unset, which also avoids dividing by zero.
        // Otherwise 30 seconds of 120 become "25.000000".
        if (const std::int64_t totalSeconds = integerFromValue(total).value_or(0); totalSeconds != 0) {
            char text[64];
            std::snprintf(text, sizeof text, "%f", static_cast<double>(static_cast<float>(seconds) / static_cast<float>(totalSeconds) * 100.0f));
            value = text;
        }
    }
    if (!value) {
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextController, "plexPlaySet: invalid play set parameter");
        return;
    }
    sendPlexCommand(parser, player, ".PLAY SET", Dictionary::make({{"param", *value}}));
}

void PlexMediaServerLibrary::markItem(CommandParser& parser, const Dictionary& item, bool played) {
    // The change is stored by the server, so the command goes there and not to the player. An item
    // whose id is neither text nor a number is skipped silently.
    if (const auto id = plexIDText(item.objectForKey("id")))
        sendToGuide(parser, ".BROWSER SET ITEM PLAYED STATUS", Dictionary::make({{"param", played ? "scrobble" : "unscrobble"}, {"param2", *id}}));
}
