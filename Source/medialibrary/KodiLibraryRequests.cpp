/*
 * Builds the parameters for Kodi library, queue and playback commands and passes them to
 * sendKodiRequest. Parameters travel as text: numbers are written out, while free text bound for a
 * request body is first encoded as a JSON string. Missing or unusable ids stop a request before it
 * is sent. The fetches that return bool report this to the caller, and the void ones just do
 * nothing.
 */
#include "medialibrary/KodiLibraryRequests.h"

#include "medialibrary/KodiReadingHelpers.h"
#include "platform/JSONSerialization.h"
#include "protocols/KodiRequests.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

// The text as a JSON string, quotes included.
std::string kodiJSONString(const std::string& text) {
    // A bare string is not an array or object, so the writer has to be told to accept a fragment.
    // Slashes stay unescaped to keep paths as they are, while a quote inside the text is escaped.
    const std::optional<Bytes> json = JSONSerialization::dataWithJSONObject(
        Value(text), JSONSerialization::FragmentsAllowedWriting | JSONSerialization::WithoutEscapingSlashes);
    // If encoding fails, an empty JSON string still leaves a valid value in the body.
    return json ? std::string(json->begin(), json->end()) : std::string("\"\"");
}

// A number's text; nothing for another kind, or for 0 where zero means none.
std::optional<std::string> kodiIDText(const Value& id, bool zeroIsNone) {
    // Ids must come as numbers; the text "12" is refused just like a missing id.
    if (!id.isInteger() && !id.isReal()) return std::nullopt;
    if (zeroIsNone && id.asInteger() == 0) return std::nullopt;
    return textFromValue(id);
}

void sendWithParam(CommandParser& parser, const Dictionary& device, const char* command, const std::string& param) {
    sendKodiRequest(parser, device, command, Dictionary::make({{"param", param}}));
}

// Zero counts as a real id here, unlike in the two detail fetches, so only a value that isn't a
// number gives false.
bool sendWithID(CommandParser& parser, const Dictionary& device, const char* command, const Value& id) {
    const std::optional<std::string> text = kodiIDText(id, false);
    if (!text) return false;
    sendWithParam(parser, device, command, *text);
    return true;
}

// The playlist's file is its id. It is sent as plain text, without the JSON quoting that
// addItemToQueue applies to files.
bool sendWithPlaylistFile(CommandParser& parser, const Dictionary& device, const char* command, const Dictionary& playlist) {
    const std::string file = playlist.stringForKey("stringId").value_or("");
    if (file.empty()) return false;
    sendWithParam(parser, device, command, file);
    return true;
}

}  // namespace

void KodiLibraryRequests::fetch(CommandParser& parser, const Dictionary& device, const std::string& command) {
    sendKodiRequest(parser, device, command);
}

void KodiLibraryRequests::fetchNowPlayingCountForQueue(CommandParser& parser, const Dictionary& device, std::int64_t queue) {
    sendWithParam(parser, device, ".BROWSER NOW PLAYING COUNT STATUS", std::to_string(queue));
}

void KodiLibraryRequests::fetchNowPlayingQueue(CommandParser& parser, const Dictionary& device, std::int64_t queue) {
    sendWithParam(parser, device, ".BROWSER NOW PLAYING STATUS", std::to_string(queue));
}

void KodiLibraryRequests::fetchMovieDetailsForItem(CommandParser& parser, const Dictionary& device, const Dictionary& movie) {
    // An id of 0 stands for no library entry, so nothing is asked and the caller isn't told.
    if (auto id = kodiIDText(movie.objectForKey("id"), true)) sendWithParam(parser, device, ".BROWSER MOVIE STATUS", *id);
}

void KodiLibraryRequests::fetchTVShowEpisodeDetailsForItem(CommandParser& parser, const Dictionary& device, const Dictionary& episode) {
    // The number is read from "episodeId"; an item that has only "id" sends nothing.
    if (auto id = kodiIDText(episode.objectForKey("episodeId"), true)) sendWithParam(parser, device, ".BROWSER TVSHOWS EPISODE STATUS", *id);
}

bool KodiLibraryRequests::fetchMovieSetForItem(CommandParser& parser, const Dictionary& device, const Dictionary& set) {
    return sendWithID(parser, device, ".BROWSER MOVIE SET STATUS", set.objectForKey("id"));
}

bool KodiLibraryRequests::fetchTVShowSeasonsForItem(CommandParser& parser, const Dictionary& device, const Dictionary& show) {
    return sendWithID(parser, device, ".BROWSER TVSHOWS SEASONS STATUS", show.objectForKey("id"));
}

bool KodiLibraryRequests::fetchTVShowsForSeriesID(CommandParser& parser, const Dictionary& device, const Value& seriesID) {
    return sendWithID(parser, device, ".BROWSER TVSHOWS EPISODES STATUS", seriesID);
}

bool KodiLibraryRequests::fetchAudioPlaylistForItem(CommandParser& parser, const Dictionary& device, const Dictionary& playlist) {
    return sendWithPlaylistFile(parser, device, ".BROWSER PLAYLIST AUDIO STATUS", playlist);
}

bool KodiLibraryRequests::fetchVideoPlaylistForItem(CommandParser& parser, const Dictionary& device, const Dictionary& playlist) {
    return sendWithPlaylistFile(parser, device, ".BROWSER PLAYLIST VIDEO STATUS", playlist);
}

void KodiLibraryRequests::clearQueue(CommandParser& parser, const Dictionary& device, std::int64_t queue) {
    sendWithParam(parser, device, ".BROWSER PLAYLIST CLEAR", std::to_string(queue));
}

void KodiLibraryRequests::addItemToQueue(CommandParser& parser, const Dictionary& device, const std::string& type, const std::string& itemID,
                                         std::int64_t queue) {
    // Both texts are needed, since an empty one would leave a gap in the request.
    if (type.empty() || itemID.empty()) return;
    // Files and folders go into the body as JSON strings; the other kinds' ids are numbers.
    const bool quoted = type == "directory" || type == "file";
    // For queue 1, a "file" with id /a.mp3 sends 1, file and "/a.mp3" with its quotes. Ids of
    // other types go in bare, so the caller must pass text that can stand as a JSON value by
    // itself.
    sendKodiRequest(parser, device, ".BROWSER PLAYLIST ADD",
                    Dictionary::make({{"param", std::to_string(queue)}, {"param2", type}, {"param3", quoted ? kodiJSONString(itemID) : itemID}}));
}

void KodiLibraryRequests::playPositionInQueue(CommandParser& parser, const Dictionary& device, std::int64_t position, std::int64_t queue) {
    // The command wants the queue first, the reverse of this method's arguments: position 3 in
    // queue 1 sends "1" and then "3".
    sendKodiRequest(parser, device, ".BROWSER PLAYLIST ITEM SET", Dictionary::make({{"param", std::to_string(queue)}, {"param2", std::to_string(position)}}));
}

void KodiLibraryRequests::setItemPlayCount(CommandParser& parser, const Dictionary& device, std::uint64_t playCount, const std::string& lastPlayed,
                                           const Dictionary& item) {
    const std::optional<std::int64_t> kind = integerFromValue(item.objectForKey("mediaKind"));
    // Only kinds 1 and 4 have a command for the play count; for any other kind, or none, the
    // method returns without sending.
    const char* command = kind == 1 ? ".BROWSER SET MOVIE PLAYED STATUS" : kind == 4 ? ".BROWSER SET TVSHOWS EPISODE PLAYED STATUS" : nullptr;
    if (!command) return;
    // The key must match the kind chosen above, because kind 4 is addressed by "episodeId". Zero
    // is let through here.
    const std::optional<std::string> id = kodiIDText(item.objectForKey(kind == 4 ? "episodeId" : "id"), false);
    if (!id) return;
    // Older players take the word null for "never played".
    const std::string date = lastPlayed.empty() && !kodiVersionIsLaterThan(device, 6, 13, 4) ? "null" : lastPlayed;
    // The date is always quoted, so an older player receives null as a JSON string, not as the
    // JSON literal. A newer one gets an empty string for an empty date.
    sendKodiRequest(parser, device, command, Dictionary::make({{"param", *id}, {"param2", std::to_string(playCount)}, {"param3", kodiJSONString(date)}}));
}

void KodiLibraryRequests::mediaPlayItemID(CommandParser& parser, const Dictionary& device, const std::string& path) {
    if (path.empty()) return;
    std::string played = path;
    // Without an "mp" prefix the path is played unchanged.
    if (const std::string prefix = device.stringForKey("mp").value_or(""); !prefix.empty()) {
        // "/Volumes/Media/Film.mkv" with prefix P plays P + "/Media/Film.mkv".
        const std::size_t from = path.front() == '/' ? 1 : 0;
        // Starting after a leading slash makes the search find the end of the first folder, which
        // the prefix replaces. A relative path loses its first part too: "Media/Film.mkv" with
        // prefix P plays P + "/Film.mkv".
        const auto slash = path.find('/', from);
        played = prefix + (slash == std::string::npos ? std::string() : path.substr(slash));
    }
    sendWithParam(parser, device, ".PLAY STATUS", played);
}
