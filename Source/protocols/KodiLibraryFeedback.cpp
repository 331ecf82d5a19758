/*
 * Takes one reply of a media-library command, has the installed readers turn its lists into guide
 * items and sends the outcome on as feedback. The command name picks a handler from a table, and
 * the handler gets the parser, the reply and the readers bundled in one short-lived object. What
 * must outlast a reply lives in two places: lists under collection in the parser's family state,
 * counts and file browser facts in the shared device status. Several handlers answer a reply by
 * sending the next request, so music loading, paging and drive probing run as chains of replies.
 */
#include "protocols/KodiLibraryFeedback.h"

#include <cstdint>
#include <memory>

#include "config/DeviceStatus.h"
#include "config/TovrinConfiguration.h"
#include "feedback/CommandParser.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "protocols/JSONReplyFields.h"
#include "protocols/KodiLibraryReaders.h"
#include "protocols/KodiRequests.h"
#include "protocols/ProtocolFeedbackHelpers.h"

namespace {

constexpr const char* kKodiLibraryFamily = "Kodi";

// Made for one handler call and built mostly of references, so it must not be kept or captured by
// delayed work. The result is flattened to an empty dictionary here; a handler that must tell a
// failed reply from an empty one looks at reply.result instead.
struct LibraryReply {
    CommandParser& parser;
    const KodiReply& reply;
    const KodiLibraryReaders& readers;
    Dictionary result;  // empty when the reply had none

    Value device() const { return Value(reply.device); }
    // A missing parameter reads as an empty string, which the callers then treat as no queue, no
    // number or no path.
    std::string param() const { return reply.params.stringForKey("param").value_or(""); }
    // The array under key; empty when missing or of another kind (logged).
    Array array(std::string_view key) const { return JSONReplyFields(result, kKodiLibraryFamily).array(key).value_or(Array::make()); }
    Dictionary dictionary(std::string_view key) const {
        return JSONReplyFields(result, kKodiLibraryFamily).dictionary(key).value_or(Dictionary::make());
    }
    void report(const Value& value, std::int32_t code) const {
        parser.incFeedbackType(value, code, reply.command, reply.params, device());
    }
};

// "limits"."total" of the result; nothing when it is missing.
std::optional<std::int64_t> limitsTotal(const Dictionary& result) {
    const std::optional<Dictionary> limits = result.dictionaryForKey("limits");
    if (!limits) return std::nullopt;
    const Value total = limits->objectForKey("total");
    // A boolean is turned away by name, so that a JSON true is not taken for a count.
    if (!total.isNumber() || total.isBoolean()) return std::nullopt;
    return total.asInteger();
}

// A reply without a usable total counts as 0, and that 0 is stored as well as reported. With a
// null statusKey the count is reported but not stored.
void countReply(const LibraryReply& r, std::int32_t code, const char* statusKey) {
    const std::int64_t total = limitsTotal(r.result).value_or(0);
    if (statusKey) DeviceStatus::shared().setStatusObjectForDevice(Value(total), r.device(), statusKey);
    r.report(Value(total), code);
}

// Runs after trackListFinalize, which may change the stored artists, albums and genres; reporting
// them earlier would hand the guide lists without the links to the songs.
void reportMusicLibrary(const LibraryReply& r) {
    const KodiMusicLibrary& music = r.parser.familyState<KodiFamilyState>().music;
    r.report(Value(music.artists), FeedbackBrowserArtists);
    r.report(Value(music.albums), FeedbackBrowserAlbums);
    r.report(Value(music.genres), FeedbackBrowserGenres);
    r.report(Value(music.tracks), FeedbackBrowserTracks);
}

// Last step of the music load, reached from the single song reply and from the paged one. It
// relies on the artists, albums and genres stored by the earlier replies, since the finalizing
// reader gets the whole music state to link and change.
void finishSongs(const LibraryReply& r, const Array& entries) {
    KodiMusicLibrary& music = r.parser.familyState<KodiFamilyState>().music;
    music.tracks = r.readers.trackListFinalize(r.readers.trackList(entries, r.reply.device), music);
    TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "xbmc: fetch songs: processed %u songs", static_cast<unsigned>(music.tracks.count()));
    reportMusicLibrary(r);
}

struct PagedKind {
    KodiPagedLibrary library;
    const char* resultKey;
};

// The command table picks these rows by index (0 songs, 1 movies, 2 TV shows), so a change of
// order here has to be made there too.
const PagedKind kPagedKinds[] = {
    {KodiPagedLibrary::Songs, "songs"},
    {KodiPagedLibrary::Movies, "movies"},
    {KodiPagedLibrary::TVShows, "tvshows"},
};

void logAddedPage(KodiPagedLibrary library, std::size_t added, std::size_t current, std::uint64_t total) {
    // Narrowed to unsigned to match the %u in the formats below.
    const auto a = static_cast<unsigned>(added), c = static_cast<unsigned>(current), t = static_cast<unsigned>(total);
    switch (library) {
        case KodiPagedLibrary::Songs:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "xbmc: fetch songs: added %u pending songs, current %u, total %u", a, c, t);
            break;
        case KodiPagedLibrary::Movies:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "xbmc: fetch movies: added %u pending movies, current %u, total %u", a, c, t);
            break;
        case KodiPagedLibrary::TVShows:
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "xbmc: fetch tv shows: added %u pending tv shows, current %u, total %u", a, c, t);
            break;
    }
}

// One page of a paged load: collect it, ask for the next one, or finish with what is in.
void pageReply(const LibraryReply& r, const PagedKind& kind) {
    KodiFamilyState& state = r.parser.familyState<KodiFamilyState>();
    // An engaged optional means that a load is under way. It is held by reference, so the reset
    // further down ends the load in the parser's state and not in a copy.
    std::optional<MutableArray>& pending = state.pending(kind.library);
    if (!pending) {
        TovrinLogMessage(TovrinLogLevelInfo, TovrinLogContextParser, "xbmc: ignoring a %@ page: no fetch is under way", std::string(kind.resultKey));
        return;
    }
    // Comes after the check for a running load, so a late page of a load that has ended does not
    // touch the page bookkeeping.
    kodiPageAnswered(r.parser, kind.library);
    // The target is the count held for the device, not the one in this reply; the reply can only
    // lower it.
    std::uint64_t total = kodiLibraryCount(r.reply.device, kind.library);
    const Array page = r.array(kind.resultKey);
    pending->addObjectsFromArray(page);
    // The library shrank while it loaded: the rest will not come.
    if (const auto reported = limitsTotal(r.result); reported && *reported >= 0 && static_cast<std::uint64_t>(*reported) < total) {
        // With 1200 stored and 1150 reported, the load now aims for 1150 and the stored count
        // follows. A larger reported total changes nothing here.
        total = static_cast<std::uint64_t>(*reported);
        DeviceStatus::shared().setStatusObjectForDevice(Value(*reported), r.device(), kodiCountKey(kind.library));
    }
    logAddedPage(kind.library, page.count(), pending->count(), total);
    // The request's own parameters tell how many entries it asked for: from 0 to 500 asks for 500,
    // so 320 entries make a short page. If either bound is not an integer, or the range is empty,
    // the length check is skipped.
    const auto from = strictInteger(r.param()), to = strictInteger(r.reply.params.stringForKey("param2").value_or(""));
    const bool shortPage = from && to && *to > *from && static_cast<std::int64_t>(page.count()) < *to - *from;
    // A failed reply, an empty page and a short page all end the load. Asking on after them could
    // repeat without the collected count ever reaching the total.
    const bool endsEarly = !r.reply.result || page.count() == 0 || shortPage;
    if (endsEarly)
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "xbmc: fetch %@: page %@ to %@ brought %u entries; ending the fetch with %u of %u",
                         std::string(kind.resultKey), Value(r.param()), r.reply.params.objectForKey("param2"),
                         static_cast<unsigned>(page.count()), static_cast<unsigned>(pending->count()), static_cast<unsigned>(total));
    // The order of the conditions matters, because xbmcFetchMore is what asks for the next page:
    // it must not run once the load is ending or complete. With 1000 of 1200 collected it is
    // called; at 1200 it is not. If it returns false, the load finishes with what is in.
    if (!endsEarly && pending->count() < total && xbmcFetchMore(r.parser, r.reply.device, kind.library)) {
        r.report(Value(Dictionary::make({{"current", pending->count()}, {"total", total}})), FeedbackBrowserFetchProgress);
        return;
    }
    // Copied out first, because the reset below destroys the collecting array.
    const Array entries = pending->copy();
    pending.reset();  // before reporting: a new load may start from the feedback
    switch (kind.library) {
        case KodiPagedLibrary::Songs:
            finishSongs(r, entries);
            break;
        case KodiPagedLibrary::Movies:
            // Kept in the family state as well as reported, since a later movie set reply is
            // matched against this list. TV shows are reported without being kept.
            state.movies = r.readers.movies(entries, r.reply.device);
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "xbmc: fetch movies: processed %u movies", static_cast<unsigned>(state.movies.count()));
            r.report(Value(state.movies), FeedbackBrowserMovies);
            break;
        case KodiPagedLibrary::TVShows: {
            const Array shows = r.readers.tvShowsList(entries, r.reply.device);
            TovrinLogMessage(TovrinLogLevelDebug, TovrinLogContextParser, "xbmc: fetch tv shows: processed %u shows", static_cast<unsigned>(shows.count()));
            r.report(Value(shows), FeedbackBrowserTVShows);
            break;
        }
    }
}

// The API version is later than 6.14.0 (missing parts count as 0).
bool versionAfter6_14_0(const Dictionary& device) {
    const Value version = DeviceStatus::shared().statusObjectForDevice(Value(device), "serverVersionDict");
    auto part = [&](const char* key) { return version.objectForKey(key).asUnsigned().value_or(0); };
    const std::uint64_t major = part("major"), minor = part("minor"), patch = part("patch");
    // 6.14.1 and 7.0.0 pass, 6.14.0 and 6.13.9 do not. An unknown version reads as 0.0.0 and does
    // not pass either.
    return major > 6 || (major == 6 && minor > 14) || (major == 6 && minor == 14 && patch != 0);
}

// Probes the drive after the one in path; with none left, reports the drives that answered.
void probeNextDrive(const LibraryReply& r, const std::string& path) {
    // Probing is a chain: the reply to each probe, good or failed, leads back here with its own
    // path. After "C:" comes "D:", and so on until "Z:", which has no successor.
    if (const std::optional<std::string> next = r.readers.nextDriveLetter(path)) {
        xbmcFetchFileBrowserListForPath(r.parser, r.reply.device, *next);
        return;
    }
    const Value drives = DeviceStatus::shared().statusObjectForDevice(r.device(), "serverDriveList");
    // The guide gets a list even when no drive answered; it is then empty.
    r.report(drives.isArray() ? drives : Value(Array::make()), FeedbackBrowserTracks);
}

void startDriveProbing(const LibraryReply& r) {
    // Cleared before the first probe because each answer appends to this list; drives from an
    // earlier run would otherwise show up twice.
    DeviceStatus::shared().setStatusObjectForDevice(Value(), r.device(), "serverDriveList");
    xbmcFetchFileBrowserListForPath(r.parser, r.reply.device, "C:");
}

// One reset of the browser root per device: forget the saved root and list again shortly.
void resetBrowserRoot(const LibraryReply& r) {
    DeviceStatus& status = DeviceStatus::shared();
    // The flag lets the reset happen once. A further failure takes the path below, so a player
    // that keeps failing does not cause an endless round of resets and listings.
    if (!status.statusObjectForDevice(r.device(), "mediaBrowserReset").asBool().value_or(false)) {
        status.setStatusObjectForDevice(Value(true), r.device(), "mediaBrowserReset");
        r.readers.removeCurrentBrowserRoot(r.reply.device);
        // Held weakly so that the waiting call does not keep the parser alive; if the parser is
        // gone after the half second, nothing is sent.
        std::weak_ptr<CommandParser> weakParser = r.parser.shared_from_this();
        // A copy, because the reply's device is a reference that may no longer be valid when the
        // delayed call runs.
        const Dictionary device = r.reply.device;
        r.parser.performAfterDelay(0.5, [weakParser, device] {
            const auto parser = weakParser.lock();
            if (!parser) return;
            // The device is looked up again by its uuid, as its record may have changed since the
            // reply, for instance through the removal of the root just above. The captured copy
            // serves when the lookup gives no dictionary.
            const std::optional<Dictionary> current =
                parser->tc().deviceByUUID(device.stringForKey("uuid").value_or("")).asDictionary();
            xbmcFetchFileBrowserList(*parser, current ? *current : device);
        });
        return;
    }
    // Second failure: newer versions are taken to be Windows players and probed from "C:". For
    // other versions no request follows.
    if (versionAfter6_14_0(r.reply.device)) {
        // Set before the request goes out, so that the reply for "C:" is handled as a drive probe
        // and not as an ordinary listing.
        status.setStatusObjectForDevice(Value(2), r.device(), "serverFileType");
        xbmcFetchFileBrowserListForPath(r.parser, r.reply.device, "C:");
    }
}

// One command serves both folder listings and drive probes; the path type of the player and the
// requested path tell them apart. On a player of type 2, "/" stands for the root, a path with a
// closing slash is a folder, and one without, such as "C:", is a probe.
void fileBrowserReply(const LibraryReply& r) {
    DeviceStatus& status = DeviceStatus::shared();
    std::int64_t type = status.statusObjectForDevice(r.device(), "serverFileType").asInteger().value_or(0);
    const std::string path = r.param();
    const bool endsWithSlash = !path.empty() && path.back() == '/';
    if (r.reply.result) {
        const Array files = r.array("files");
        // Learned from the first listing that shows it (an empty first listing decides nothing).
        if (type == 0) {
            // While the type stays 0, the listing is still reported below like that of type 1, and
            // the next good reply tries again.
            type = r.readers.serverFileType(files);
            status.setStatusObjectForDevice(Value(type), r.device(), "serverFileType");
        }
        // The root of a Windows player is its drives: probing them answers "/".
        if (type == 2 && path == "/") {
            // The entries that came with this reply are not reported; the guide gets the drive
            // list once the probing has run through.
            startDriveProbing(r);
        } else if (type < 2 || (type == 2 && endsWithSlash)) {
            r.report(Value(r.readers.trackListFromFileBrowser(files, path, r.reply.device)), FeedbackBrowserTracks);
        } else if (type == 2) {
            // The stored list is copied, extended and stored again, so the drives found so far
            // survive from one probe reply to the next.
            MutableArray drives = MutableArray::make();
            if (auto known = status.statusObjectForDevice(r.device(), "serverDriveList").asArray()) drives.addObjectsFromArray(*known);
            drives.addObject(Value(r.readers.driveRootItem(path)));
            status.setStatusObjectForDevice(Value(drives.copy()), r.device(), "serverDriveList");
            probeNextDrive(r, path);
        }
        return;
    }
    // For a probe, failure just means that the drive did not answer: it is left out of the list
    // and the next letter is tried. A failed folder listing, or a failure while the type is
    // undecided, resets the browser root instead.
    if (type < 2 || (type == 2 && endsWithSlash))
        resetBrowserRoot(r);
    else if (type == 2)
        probeNextDrive(r, path);
}

using Handler = void (*)(const LibraryReply&);

// The handler is a plain function pointer, so the lambdas in the table cannot capture; everything
// they need arrives in the LibraryReply.
struct LibraryCommand {
    const char* command;
    Handler handle;
};

// Matched by the whole command name. The music load runs through four entries: artists asks for
// albums, albums for genres, genres for songs, and no feedback goes out until the songs are in.
const LibraryCommand kLibraryCommands[] = {
    {".BROWSER SONGS COUNT STATUS", [](const LibraryReply& r) { countReply(r, FeedbackBrowserSongsCount, "songsCount"); }},
    {".BROWSER MOVIES COUNT STATUS", [](const LibraryReply& r) { countReply(r, FeedbackBrowserMoviesCount, "moviesCount"); }},
    {".BROWSER TVSHOWS COUNT STATUS", [](const LibraryReply& r) { countReply(r, FeedbackBrowserTVShowsCount, "tvShowsCount"); }},
    {".BROWSER MUSIC VIDEOS COUNT STATUS", [](const LibraryReply& r) { countReply(r, FeedbackBrowserMusicVideosCount, nullptr); }},
    {".BROWSER PLAYLISTS AUDIO STATUS",
     [](const LibraryReply& r) { r.report(Value(r.readers.audioPlaylists(r.array("files"), r.reply.device)), FeedbackBrowserAudioPlaylists); }},
    {".BROWSER PLAYLISTS VIDEO STATUS",
     [](const LibraryReply& r) { r.report(Value(r.readers.videoPlaylists(r.array("files"), r.reply.device)), FeedbackBrowserVideoPlaylists); }},
    {".BROWSER NOW PLAYING COUNT STATUS",
     [](const LibraryReply& r) {
         const std::string queue = r.param();
         // Queue "0" is reported as audio and "1" as video; a reply for any other queue is dropped
         // without feedback.
         if (queue == "0" || queue == "1")
             r.report(Value(limitsTotal(r.result).value_or(0)), queue == "0" ? FeedbackBrowserNowPlayingAudioCount : FeedbackBrowserNowPlayingVideoCount);
     }},
    {".BROWSER NOW PLAYING STATUS",
     [](const LibraryReply& r) {
         const std::string queue = r.param();
         if (queue != "0" && queue != "1") return;
         r.report(Value(r.readers.trackListFromDirectoryForQueue(r.array("items"), queue == "0" ? 0 : 1, r.reply.device)),
                  queue == "0" ? FeedbackBrowserNowPlayingAudio : FeedbackBrowserNowPlayingVideo);
     }},
    {".BROWSER ARTISTS STATUS",
     [](const LibraryReply& r) {
         // A failed reply stores an empty list here and the chain still moves on, so one missing
         // list does not hold back the rest of the music library. Albums and genres do the same.
         r.parser.familyState<KodiFamilyState>().music.artists = r.readers.artists(r.array("artists"), r.reply.device);
         xbmcFetchAlbums(r.parser, r.reply.device);
     }},
    {".BROWSER ALBUMS STATUS",
     [](const LibraryReply& r) {
         r.parser.familyState<KodiFamilyState>().music.albums = r.readers.albums(r.array("albums"), r.reply.device);
         xbmcFetchGenres(r.parser, r.reply.device);
     }},
    {".BROWSER GENRES STATUS",
     [](const LibraryReply& r) {
         r.parser.familyState<KodiFamilyState>().music.genres = r.readers.genres(r.array("genres"), r.reply.device);
         xbmcFetchSongs(r.parser, r.reply.device);
     }},
    {".BROWSER SONGS STATUS", [](const LibraryReply& r) { finishSongs(r, r.array("songs")); }},
    {".BROWSER SONGS LIMITS STATUS", [](const LibraryReply& r) { pageReply(r, kPagedKinds[0]); }},
    {".BROWSER MOVIES STATUS",
     [](const LibraryReply& r) {
         KodiFamilyState& state = r.parser.familyState<KodiFamilyState>();
         state.movies = r.readers.movies(r.array("movies"), r.reply.device);
         r.report(Value(state.movies), FeedbackBrowserMovies);
     }},
    {".BROWSER MOVIES LIMITS STATUS", [](const LibraryReply& r) { pageReply(r, kPagedKinds[1]); }},
    {".BROWSER MOVIE SETS STATUS", [](const LibraryReply& r) { r.report(Value(r.readers.movieSets(r.array("sets"), r.reply.device)), FeedbackBrowserMovieSets); }},
    {".BROWSER MOVIE SET STATUS",
     [](const LibraryReply& r) {
         // The movies sit one level down, inside "setdetails"; if either level is missing, the
         // reader gets an empty array.
         const Array movies = JSONReplyFields(r.dictionary("setdetails"), kKodiLibraryFamily).array("movies").value_or(Array::make());
         r.report(Value(r.readers.movieSet(movies, r.parser.familyState<KodiFamilyState>().movies)), FeedbackBrowserMovieSetMovies);
     }},
    {".BROWSER MOVIE STATUS", [](const LibraryReply& r) { r.report(r.readers.movie(r.dictionary("moviedetails"), r.reply.device), FeedbackBrowserMovieDetails); }},
    {".BROWSER TVSHOWS STATUS", [](const LibraryReply& r) { r.report(Value(r.readers.tvShowsList(r.array("tvshows"), r.reply.device)), FeedbackBrowserTVShows); }},
    {".BROWSER TVSHOWS LIMITS STATUS", [](const LibraryReply& r) { pageReply(r, kPagedKinds[2]); }},
    {".BROWSER TVSHOWS SEASONS STATUS",
     [](const LibraryReply& r) { r.report(Value(r.readers.tvShowSeasons(r.array("seasons"), r.reply.device)), FeedbackBrowserSeasons); }},
    {".BROWSER TVSHOWS EPISODES STATUS",
     [](const LibraryReply& r) { r.report(Value(r.readers.tvShowsTrackList(r.array("episodes"), r.reply.device)), FeedbackBrowserEpisodes); }},
    {".BROWSER TVSHOWS EPISODE STATUS",
     [](const LibraryReply& r) { r.report(r.readers.tvShowEpisode(r.dictionary("episodedetails"), r.reply.device), FeedbackBrowserEpisodeDetails); }},
    {".BROWSER MUSIC VIDEOS STATUS",
     [](const LibraryReply& r) { r.report(Value(r.readers.musicVideosList(r.array("musicvideos"), r.reply.device)), FeedbackBrowserMusicVideos); }},
    {".BROWSER PLAYLIST AUDIO STATUS",
     [](const LibraryReply& r) { r.report(Value(r.readers.trackListFromDirectoryForPlaylistFile(r.array("files"), r.param(), r.reply.device)), FeedbackBrowserTracks); }},
    {".BROWSER PLAYLIST VIDEO STATUS",
     [](const LibraryReply& r) { r.report(Value(r.readers.trackListFromDirectoryForPlaylistFile(r.array("files"), r.param(), r.reply.device)), FeedbackBrowserTracks); }},
    {".BROWSER FILES STATUS", fileBrowserReply},
    {".BROWSER FILE STATUS",
     [](const LibraryReply& r) {
         const Dictionary details = r.readers.fileDetails(r.dictionary("filedetails"), r.param(), r.reply.device);
         // An empty dictionary is the reader's sign that the details could not be read, and no
         // feedback is sent for it.
         if (!details.empty()) r.report(Value(details), FeedbackBrowserFileDetails);
     }},
};

}  // namespace

// True says that the command belongs to the library, not that something was reported: an ignored
// page or a failed listing also returns true. False leaves the reply to the caller.
bool parseKodiLibraryReply(CommandParser& parser, const KodiReply& reply) {
    for (const LibraryCommand& entry : kLibraryCommands) {
        if (reply.command != entry.command) continue;
        // The shared pointer is held until the handler returns, so installing other readers
        // meanwhile cannot destroy the ones in use.
        const auto readers = KodiLibraryReaders::installedShared();
        entry.handle(LibraryReply{parser, reply, *readers, reply.result.value_or(Dictionary::make())});
        return true;
    }
    return false;
}
