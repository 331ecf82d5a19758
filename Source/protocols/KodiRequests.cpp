/*
 * Sends a Kodi device its requests by command name and drives the paged library loads.
 * xbmcFetchPaged starts a load by making the pending list; xbmcFetchMore works out the next page
 * from that list's length, sends it and hands it to watchKodiPage, whose delayed check either
 * repeats the request or drops the list. The pending list doubles as the sign that a load runs,
 * and a request number per library tells a late check whether its request is still the current
 * one. Received entries must be in the pending list before xbmcFetchMore is called again, or the
 * same page is asked for twice.
 */
#include "protocols/KodiRequests.h"

#include <algorithm>

#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

const char* limitsCommand(KodiPagedLibrary library) {
    switch (library) {
        case KodiPagedLibrary::Songs: return ".BROWSER SONGS LIMITS STATUS";
        case KodiPagedLibrary::Movies: return ".BROWSER MOVIES LIMITS STATUS";
        case KodiPagedLibrary::TVShows: return ".BROWSER TVSHOWS LIMITS STATUS";
    }
    return "";
}

void sendWithParam(CommandParser& parser, const Dictionary& device, const std::string& name, const Value& param) {
    const std::optional<std::string> text = textFromValue(param);
    // A boolean is turned away by a test of its own, so true or false can't go out as a player id.
    if (!param.isNumber() || param.isBoolean() || !text) return;
    sendKodiRequest(parser, device, name, Dictionary::make({{"param", *text}}));
}

}  // namespace

std::optional<MutableArray>& KodiFamilyState::pending(KodiPagedLibrary library) {
    switch (library) {
        case KodiPagedLibrary::Songs: return pendingSongs;
        case KodiPagedLibrary::Movies: return pendingMovies;
        case KodiPagedLibrary::TVShows: break;
    }
    // TV shows leave the switch to end here, which gives the function a reference to return on
    // every path.
    return pendingTVShows;
}

const char* kodiCountKey(KodiPagedLibrary library) {
    switch (library) {
        case KodiPagedLibrary::Songs: return "songsCount";
        case KodiPagedLibrary::Movies: return "moviesCount";
        case KodiPagedLibrary::TVShows: break;
    }
    return "tvShowsCount";
}

std::uint64_t kodiLibraryCount(const Dictionary& device, KodiPagedLibrary library) {
    const Value count = DeviceStatus::shared().statusObjectForDevice(Value(device), kodiCountKey(library));
    if (!count.isNumber() || count.isBoolean()) return 0;
    const std::optional<std::int64_t> value = count.asInteger();
    // Zero and negative counts both become 0 before the cast: -1 cast to unsigned would be a huge
    // count that no pending list could reach.
    return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

void sendKodiRequest(CommandParser& parser, const Dictionary& device, const std::string& name, const std::optional<Dictionary>& params) {
    // Without a controller for the device the request is dropped and the caller isn't told. For a
    // page request the timeout check still runs, so such a load ends as unanswered.
    if (const auto controller = parser.ta().controllerForDevice(Value(device))) sendFollowUp(*controller, name, device, params);
}

void xbmcFetchArtists(CommandParser& parser, const Dictionary& device) { sendKodiRequest(parser, device, ".BROWSER ARTISTS STATUS"); }
void xbmcFetchAlbums(CommandParser& parser, const Dictionary& device) { sendKodiRequest(parser, device, ".BROWSER ALBUMS STATUS"); }
void xbmcFetchGenres(CommandParser& parser, const Dictionary& device) { sendKodiRequest(parser, device, ".BROWSER GENRES STATUS"); }

void xbmcFetchSongs(CommandParser& parser, const Dictionary& device) { xbmcFetchPaged(parser, device, KodiPagedLibrary::Songs); }
void xbmcFetchMovies(CommandParser& parser, const Dictionary& device) { xbmcFetchPaged(parser, device, KodiPagedLibrary::Movies); }
void xbmcFetchTVShows(CommandParser& parser, const Dictionary& device) { xbmcFetchPaged(parser, device, KodiPagedLibrary::TVShows); }

void xbmcFetchPaged(CommandParser& parser, const Dictionary& device, KodiPagedLibrary library) {
    std::optional<MutableArray>& pending = parser.familyState<KodiFamilyState>().pending(library);
    // An existing list blocks a second start even while it is still empty, because the first page
    // may be on its way. The count is tested before the list is made, so an empty library leaves
    // no pending list behind.
    if (kodiLibraryCount(device, library) == 0 || pending) return;
    // The list has to exist before the call below, since xbmcFetchMore takes a missing list as no
    // load running and returns false.
    pending = MutableArray::make();
    xbmcFetchMore(parser, device, library);
}

bool xbmcFetchMore(CommandParser& parser, const Dictionary& device, KodiPagedLibrary library) {
    const std::uint64_t count = kodiLibraryCount(device, library);
    const std::optional<MutableArray>& pending = parser.familyState<KodiFamilyState>().pending(library);
    // This block only logs why a movie load stops; its three cases mirror the test that follows,
    // so a change to one belongs in the other.
    if (library == KodiPagedLibrary::Movies) {
        if (count == 0)
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "xbmc: fetch movies: movies count %@",
                             DeviceStatus::shared().statusObjectForDevice(Value(device), "moviesCount"));
        else if (!pending)
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "xbmc: fetch movies: pending movies array missing");
        else if (pending->count() >= count)
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "xbmc: fetch movies: pending movies count %lu, movies count %lu",
                             static_cast<unsigned long>(pending->count()), static_cast<unsigned long>(count));
    }
    if (count == 0 || !pending || pending->count() >= count) return false;
    const std::uint64_t start = pending->count();
    // With a count of 320 the pages run 0 to 150, 150 to 300 and 300 to 320; the minimum keeps the
    // last one from asking past the count.
    const std::uint64_t end = std::min<std::uint64_t>(count, start + kKodiPageSize);
    const Dictionary params = Dictionary::make({{"param", std::to_string(start)}, {"param2", std::to_string(end)}});
    sendKodiRequest(parser, device, limitsCommand(library), params);
    // The watch gets the same params as the request, so a repeat asks for exactly this page even
    // if the device's count has changed since.
    watchKodiPage(parser, device, library, params);
    return true;
}

void watchKodiPage(CommandParser& parser, const Dictionary& device, KodiPagedLibrary library, const Dictionary& params) {
    KodiFamilyState& state = parser.familyState<KodiFamilyState>();
    const auto index = static_cast<std::size_t>(library);
    // This request's own number, kept by the check below. A newer request or an answer raises the
    // counter, and the two then differ.
    const std::uint64_t request = ++state.pageRequests[index];
    // The delayed check holds the parser weakly, so a waiting timeout doesn't keep it alive. The
    // parser must itself be owned by a shared_ptr for shared_from_this to work.
    std::weak_ptr<CommandParser> weakParser = parser.shared_from_this();
    parser.performAfterDelay(state.pageTimeout, [weakParser, device, library, params, request, index] {
        const auto strong = weakParser.lock();
        if (!strong) return;
        // The state is looked up again through the locked parser; the outer reference must not be
        // captured, as the parser may be gone when the delay ends.
        KodiFamilyState& current = strong->familyState<KodiFamilyState>();
        if (current.pageRequests[index] != request || !current.pending(library)) return;  // answered, or the load ended
        const char* command = limitsCommand(library);
        // The old value is compared and then raised: 0 and 1 lead to another request, 2 falls
        // through to the failure. With two retries a page is thus asked for three times, each with
        // a full timeout.
        if (current.lostPages[index]++ < kKodiPageRetries) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "xbmc: no reply to %@ %@ to %@; asking again", std::string(command),
                             params.objectForKey("param"), params.objectForKey("param2"));
            sendKodiRequest(*strong, device, command, params);
            // The repeat gets a new number and a check of its own, so the chain goes on until an
            // answer comes or the retries are used up.
            watchKodiPage(*strong, device, library, params);
            return;
        }
        TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "xbmc: no reply to %@ %@ to %@ after %d requests; the load ends",
                         std::string(command), params.objectForKey("param"), params.objectForKey("param2"), kKodiPageRetries + 1);
        // Dropping the list discards the pages received so far and lets xbmcFetchPaged start over
        // from entry 0. It happens before the error is reported, so whatever reacts to the error
        // already finds the load ended.
        current.pending(library).reset();
        current.lostPages[index] = 0;
        if (const auto controller = strong->ta().controllerForDevice(Value(device)))
            strong->error(kKodiPageTimedOut, *controller, Value(CommandParser::lastCommandFromCommandName(command, params, Value(device))));
    });
}

// Raising the number makes the waiting check see a mismatch and do nothing. Clearing the lost
// count gives the next page its full set of retries. The pending list isn't touched, so storing
// the entries and asking for more stay with the caller.
void kodiPageAnswered(CommandParser& parser, KodiPagedLibrary library) {
    KodiFamilyState& state = parser.familyState<KodiFamilyState>();
    const auto index = static_cast<std::size_t>(library);
    ++state.pageRequests[index];
    state.lostPages[index] = 0;
}

void xbmcFetchPlayerStatus(CommandParser& parser, const Dictionary& device, const Value& playerID) {
    sendWithParam(parser, device, ".PLAYER STATUS", playerID);
}

void xbmcFetchPlayerItemStatus(CommandParser& parser, const Dictionary& device, const Value& playerID) {
    sendWithParam(parser, device, ".PLAYER ITEM STATUS", playerID);
}

void xbmcFetchFileBrowserList(CommandParser& parser, const Dictionary& device) {
    const std::string root = device.stringForKey("filebrowserroot").value_or("");
    // A missing root and an empty one both become "/", because the path variant below ignores an
    // empty path and would send nothing.
    xbmcFetchFileBrowserListForPath(parser, device, root.empty() ? "/" : root);
}

void xbmcFetchFileBrowserListForPath(CommandParser& parser, const Dictionary& device, const std::string& path) {
    if (path.empty()) return;
    sendKodiRequest(parser, device, ".BROWSER FILES STATUS", Dictionary::make({{"param", path}}));
}
