// DACP library requests: which device to ask, the library ids the replies left in the device
// status store, and the named code-set command with its parameters. Nothing waits for a reply.
#include "config/DeviceStatus.h"
#include "config/TovrinApplication.h"
#include "devices/CommandController.h"
#include "feedback/CommandParser.h"
#include "foundation/DebugBreak.h"
#include "foundation/StringDisplay.h"
#include "foundation/StringEscaping.h"
#include "foundation/TovrinImage.h"
#include "foundation/TovrinLog.h"
#include "foundation/TovrinLogContext.h"
#include "medialibrary/DACPLibrary.h"
#include "platform/Format.h"

namespace {


// Rows carry the image's name and not the image itself. The value is nil when the image cannot be
// found.
Value dacpRowImage() {
    const auto image = TovrinImage::imageNamed("playlist-tv");
    return image ? Value(image->name()) : Value();
}

}  // namespace

// --- Devices ---

Value DACPLibrary::libraryStatus(const Value& device, std::string_view key) { return DeviceStatus::shared().statusObjectForDevice(device, key); }
// Keeps the low 32 bits, so 4294967297 becomes "1", and a missing or non-numeric value becomes
// "0". Because "0" looks like a real id, the fetches test their database and playlist ids before
// formatting them.
std::string DACPLibrary::decimal32Text(const Value& number) {
    return stringWithFormat("%u", static_cast<std::uint32_t>(number.asUnsigned().value_or(0)));
}
// For persistent ids, which need the full 64 bits: 4294967297 stays "4294967297" here.
std::string DACPLibrary::decimal64Text(const Value& number) { return stringWithFormat("%llu", number.asUnsigned().value_or(0)); }

bool DACPLibrary::dacpIsiTunes(const Value& device) { return device.objectForKey("codesetuuid") == Value(kCodeSetITunes); }
bool DACPLibrary::dacpIsAppleTV(const Value& device) { return device.objectForKey("codesetuuid") == Value(kCodeSetAppleTVDACP); }

// The guide device is tried before the main device, because in a proxy activity the main device is
// the Apple TV and the library is the guide device. Without a library the result is nil, which
// sendToDevice later drops, so callers need no check of their own before sending.
Value DACPLibrary::dacpiTunesDevice() const {
    if (const Value guide = parser_.guideDevice(); dacpIsiTunes(guide)) return guide;
    if (const Value primary = parser_.device(); dacpIsiTunes(primary)) return primary;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "dacp: no iTunes library in the activity");
    DebugBreak::debugBreak();
    return Value();
}

// Looks at the main device alone; an Apple TV that is merely the guide device is not found.
Value DACPLibrary::dacpAppleTVDevice() const {
    if (const Value primary = parser_.device(); dacpIsAppleTV(primary)) return primary;
    TovrinLogMessage(TovrinLogLevelError, TovrinLogContextParser, "dacp: no Apple TV in the activity");
    DebugBreak::debugBreak();
    return Value();
}

// For requests that both kinds of device answer, such as artists and albums. An iTunes guide
// device wins; otherwise the main device is returned whatever its kind, with no error logged.
Value DACPLibrary::dacpGuideDevice() const {
    if (const Value guide = parser_.guideDevice(); dacpIsiTunes(guide)) return guide;
    return parser_.device();
}

// Without an argument the question is about the activity as a whole. With an Apple TV as main
// device and iTunes as guide device, nil and the iTunes device give true, while the Apple TV
// itself gives false.
bool DACPLibrary::dacpIsProxyDAAP(const Value& device) const {
    if (!dacpIsAppleTV(parser_.device()) || !dacpIsiTunes(parser_.guideDevice())) return false;
    return device.isNil() || dacpIsiTunes(device);
}

// "Rock 'n' Roll" becomes "Rock \'n\' Roll". The backslash has to be escaped too, or a name ending
// in one would escape the closing quote of the query. Going byte by byte leaves UTF-8 intact,
// since the bytes of multi-byte characters are never equal to these two.
std::string DACPLibrary::daapQueryEscaped(const std::string& value) {
    std::string escaped;
    escaped.reserve(value.size());
    for (const char c : value) {
        if (c == '\'' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// The single way out for requests in this code. A target that is no record, such as the nil of a
// failed device lookup, or one without a controller ends the request silently.
void DACPLibrary::sendToDevice(const Value& target, const std::string& command, const Dictionary& params) {
    const auto record = target.asDictionary();
    if (!record) return;
    const auto controller = parser_.ta().controllerForDevice(target);
    if (!controller) return;
    controller->sendCommand(command, *record, params);
}

// --- Fetchers ---

void DACPLibrary::simpleFetch(const Value& target, const char* command, const char* proxyCommand, bool needsBasePlaylist) {
    // Both ids are read from the status store, where earlier replies left them.
    const Value databaseId = libraryStatus(target, "databaseId");
    const Value basePlaylistId = libraryStatus(target, "basePlaylistId");
    // A missing id ends the fetch with no retry, unlike artists and movies. The base playlist id
    // matters just for commands that need it, so a genre list works with the database id alone.
    if (!databaseId || (needsBasePlaylist && !basePlaylistId)) return;
    auto params = MutableDictionary::make({{"param", decimal32Text(databaseId)}});
    if (needsBasePlaylist) params.setObject(decimal32Text(basePlaylistId), "param2");
    // The proxy command is used when the caller names one and the activity is a proxy. The target
    // stays the same; only the command differs.
    sendToDevice(target, proxyCommand && dacpIsProxyDAAP() ? proxyCommand : command, params);
}

// Track lists are read from the base playlist, hence the second id; with database 7 and base
// playlist 42 the parameters are "7" and "42".
void DACPLibrary::dacpFetchAudiobooks() { simpleFetch(dacpiTunesDevice(), ".AUDIOBOOKS TRACK LIST STATUS", ".AUDIOBOOKS PROXY TRACK LIST STATUS", true); }
// A null proxy command means that the plain command is sent in a proxy activity too.
void DACPLibrary::dacpFetchAudiobooksCount() { simpleFetch(dacpiTunesDevice(), ".AUDIOBOOKS COUNT STATUS", nullptr, true); }
// Composers, genres, artists and albums belong to the database as a whole and need no base
// playlist id.
void DACPLibrary::dacpFetchComposers() { simpleFetch(dacpiTunesDevice(), ".COMPOSERS STATUS", nullptr, false); }
void DACPLibrary::dacpFetchComposersCount() { simpleFetch(dacpiTunesDevice(), ".COMPOSERS COUNT STATUS", nullptr, false); }
void DACPLibrary::dacpFetchGenres() { simpleFetch(dacpiTunesDevice(), ".GENRES STATUS", nullptr, false); }
void DACPLibrary::dacpFetchGenresCount() { simpleFetch(dacpiTunesDevice(), ".GENRES COUNT STATUS", nullptr, false); }
void DACPLibrary::dacpFetchMusicVideos() { simpleFetch(dacpiTunesDevice(), ".MUSIC VIDEOS TRACK LIST STATUS", ".MUSIC VIDEOS PROXY TRACK LIST STATUS", true); }
void DACPLibrary::dacpFetchMusicVideosCount() { simpleFetch(dacpiTunesDevice(), ".MUSIC VIDEOS COUNT STATUS", nullptr, true); }
void DACPLibrary::dacpFetchArtistsCount() { simpleFetch(dacpiTunesDevice(), ".ARTISTS COUNT STATUS", nullptr, false); }
void DACPLibrary::dacpFetchAlbumsCount() { simpleFetch(dacpiTunesDevice(), ".ALBUMS COUNT STATUS", nullptr, false); }
void DACPLibrary::dacpFetchSongsCount() { simpleFetch(dacpiTunesDevice(), ".SONGS COUNT STATUS", nullptr, true); }
// Asks the Apple TV and not the iTunes library. The seasons and episodes requests below read the
// grouped shows from the parser's state, so they depend on this one having been answered.
void DACPLibrary::dacpFetchTVShows() { simpleFetch(dacpAppleTVDevice(), ".TV SHOWS STATUS", nullptr, true); }

// The id is a parameter because dacpFetchPlaylist also calls this with the id of a playlist that
// acts as a database of its own.
void DACPLibrary::dacpFetchPlaylistsForDatabaseId(const Value& databaseId) {
    if (!databaseId) return;
    sendToDevice(dacpiTunesDevice(), ".PLAYLISTS STATUS", Dictionary::make({{"param", decimal32Text(databaseId)}}));
}

void DACPLibrary::dacpFetchPlaylists() { dacpFetchPlaylistsForDatabaseId(libraryStatus(dacpiTunesDevice(), "databaseId")); }

// Picks the command by the kind of playlist and returns true when a request was handed on. With
// database 7, playlist 42 of type 3 in a proxy activity sends ".TV SHOWS PROXY TRACK LIST STATUS"
// with "7" and "42".
bool DACPLibrary::dacpFetchPlaylist(const Dictionary& playlist) {
    Value found;
    // The caller's record serves just to find the id. Type and id are taken from the parser's own
    // entry, so a playlist that is no longer listed is refused.
    for (const Value& candidate : state().dacpPlaylists.values()) {
        if (candidate.objectForKey("id") == playlist.objectForKey("id")) {
            found = candidate;
            break;
        }
    }
    if (!found) return false;
    const Value target = dacpiTunesDevice();
    const Value databaseId = libraryStatus(target, "databaseId");
    const Value id = found.objectForKey("id");
    const bool proxy = dacpIsProxyDAAP();
    const char* command = nullptr;
    // A missing type reads as 0 and ends in the default case, so nothing is sent for it.
    switch (found.objectForKey("type").asInteger().value_or(0)) {
    case 1:
    case 2: command = proxy ? ".MOVIES PROXY TRACK LIST STATUS" : ".MOVIES TRACK LIST STATUS"; break;
    case 3: command = proxy ? ".TV SHOWS PROXY TRACK LIST STATUS" : ".TV SHOWS TRACK LIST STATUS"; break;
    case 4: command = proxy ? ".PODCASTS PROXY TRACK LIST STATUS" : ".PODCASTS TRACK LIST STATUS"; break;
    case 6: command = proxy ? ".ITUNESU PROXY TRACK LIST STATUS" : ".ITUNESU TRACK LIST STATUS"; break;
    // These types share one command, which has no proxy form.
    case 5:
    case 7:
    case 8:
    case 9: command = ".PLAYLIST TRACK LIST STATUS"; break;
    // This entry's id is used as a database id, and the request lists the playlists inside it. It
    // returns before the check below because the library's own database id is not needed.
    case 11: dacpFetchPlaylistsForDatabaseId(id); return true;
    default: return false;
    }
    if (!databaseId || !id) return false;
    sendToDevice(target, command, Dictionary::make({{"param", decimal32Text(databaseId)}, {"param2", decimal32Text(id)}}));
    return true;
}

// Keeps one timer chain per retry record. At 0.5 seconds a step, the default limit of 120 tries
// lasts about 60 seconds.
void DACPLibrary::retryLater(DACPRetry DACPLibraryState::*retry, void (DACPLibrary::*fetch)(), const char* what) {
    DACPRetry& chain = state().*retry;
    if (chain.pending) return;  // one chain however often the guide asks
    // The counter is cleared when the chain gives up, so a later request from the guide starts
    // again with the full number of tries.
    if (chain.tries >= state().retryLimit) {
        TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "dacp: library ids still missing after %d tries, %@ not fetched", chain.tries, what);
        chain = DACPRetry();
        return;
    }
    chain.pending = true;
    ++chain.tries;
    // The library object that schedules this is often a temporary, so the closure must not capture
    // it; it holds a weak parser and builds a new library when it runs. The pending flag has to be
    // cleared before the fetch, because a fetch that still lacks its ids calls retryLater again
    // and would otherwise return at the first test, ending the chain.
    parser_.performAfterDelay(retryDelay, [weak = parser_.weak_from_this(), retry, fetch] {
        const auto parser = weak.lock();
        if (!parser) return;
        DACPLibrary self(*parser);
        (self.state().*retry).pending = false;
        (self.*fetch)();
    });
}

void DACPLibrary::dacpFetchArtists() {
    const Value target = dacpGuideDevice();
    const Value databaseId = libraryStatus(target, "databaseId");
    // Right after a connection the id may not have arrived yet, so the request waits instead of
    // leaving the guide empty.
    if (!databaseId) {
        retryLater(&DACPLibraryState::artistsRetry, &DACPLibrary::dacpFetchArtists, "artists");
        return;
    }
    // Success clears the record, so the next shortage of ids does not inherit the tries already
    // used.
    state().artistsRetry = DACPRetry();
    sendToDevice(target, dacpIsProxyDAAP() ? ".ARTISTS PROXY STATUS" : ".ARTISTS STATUS",
                 Dictionary::make({{"param", decimal32Text(databaseId)}}));
}

void DACPLibrary::dacpFetchMovies() {
    const Value target = dacpAppleTVDevice();
    const Value databaseId = libraryStatus(target, "databaseId");
    const Value basePlaylistId = libraryStatus(target, "basePlaylistId");
    // The command takes both ids, so one of them missing is enough to wait.
    if (!databaseId || !basePlaylistId) {
        // The status store says that this device lacks the content, so waiting for ids is
        // pointless. The chain is cleared instead of running on to its limit.
        if (libraryStatus(target, "missingMediaGuideContent").asBool().value_or(false)) {
            state().moviesRetry = DACPRetry();
            return;
        }
        retryLater(&DACPLibraryState::moviesRetry, &DACPLibrary::dacpFetchMovies, "movies");
        return;
    }
    state().moviesRetry = DACPRetry();
    sendToDevice(target, ".MOVIES STATUS", Dictionary::make({{"param", decimal32Text(databaseId)}, {"param2", decimal32Text(basePlaylistId)}}));
}

// The genre goes out as query text and not as an id, hence the escaping; without a database id
// nothing is sent.
void DACPLibrary::dacpFetchArtistsForGenre(const std::string& genre) {
    const Value target = dacpiTunesDevice();
    if (const Value databaseId = libraryStatus(target, "databaseId"))
        sendToDevice(target, ".ARTISTS FOR GENRE STATUS", Dictionary::make({{"param", decimal32Text(databaseId)}, {"param2", daapQueryEscaped(genre)}}));
}

void DACPLibrary::dacpFetchArtistsForGenreCount(const std::string& genre) {
    const Value target = dacpiTunesDevice();
    if (const Value databaseId = libraryStatus(target, "databaseId"))
        sendToDevice(target, ".ARTISTS FOR GENRE COUNT STATUS",
                     Dictionary::make({{"param", decimal32Text(databaseId)}, {"param2", daapQueryEscaped(genre)}}));
}

// Follows the genre request: the database id as a number, then the escaped composer.
void DACPLibrary::dacpFetchAlbumsForComposer(const std::string& composer) {
    const Value target = dacpiTunesDevice();
    if (const Value databaseId = libraryStatus(target, "databaseId"))
        sendToDevice(target, ".ALBUMS FOR COMPOSER STATUS",
                     Dictionary::make({{"param", decimal32Text(databaseId)}, {"param2", daapQueryEscaped(composer)}}));
}

void DACPLibrary::dacpFetchAlbumsForComposerCount(const std::string& composer) {
    const Value target = dacpiTunesDevice();
    if (const Value databaseId = libraryStatus(target, "databaseId"))
        sendToDevice(target, ".ALBUMS FOR COMPOSER COUNT STATUS",
                     Dictionary::make({{"param", decimal32Text(databaseId)}, {"param2", daapQueryEscaped(composer)}}));
}

// Asks for the albums and also remembers the artist as the browsing position, for devices that
// track one.
void DACPLibrary::dacpFetchAlbumsForArtist(const Dictionary& artist) {
    const Value target = dacpGuideDevice();
    const bool appleTV = dacpIsAppleTV(target);
    // An Apple TV tracks the position in any case, an iTunes library from this server version on.
    // A version not yet known reads as 0 and counts as too old.
    const bool tracksBrowsing = appleTV || (dacpIsiTunes(target) && libraryStatus(target, "serverVersion").asUnsigned().value_or(0) >= 131081);
    if (const Value databaseId = libraryStatus(target, "databaseId")) {
        // The Apple TV identifies an artist by its 64-bit id, the iTunes library by name.
        const std::string scope = appleTV ? decimal64Text(artist.objectForKey("persistentId"))
                                          : daapQueryEscaped(artist.stringForKey("name").value_or(""));
        // An iTunes artist without a name would give an empty query, so nothing is sent; an Apple
        // TV does not need the name.
        if (appleTV || artist.stringForKey("name")) {
            sendToDevice(target, dacpIsProxyDAAP() ? ".ALBUMS FOR ARTIST PROXY STATUS" : ".ALBUMS FOR ARTIST STATUS",
                         Dictionary::make({{"param", decimal32Text(databaseId)}, {"param2", scope}}));
        }
    }
    // Runs whether or not a request was sent, so the position follows the guide even when the
    // database id is missing.
    if (tracksBrowsing) DeviceStatus::shared().setStatusObjectForDevice(artist.objectForKey("persistentId"), target, "currentArtistId");
}

void DACPLibrary::dacpFetchAlbums() {
    const Value target = dacpGuideDevice();
    if (const Value databaseId = libraryStatus(target, "databaseId")) {
        sendToDevice(target, dacpIsProxyDAAP() ? ".ALBUMS PROXY STATUS" : ".ALBUMS STATUS", Dictionary::make({{"param", decimal32Text(databaseId)}}));
    }
    // The list covers all artists, so a remembered artist no longer applies. On an Apple TV the
    // position is left alone here; dacpATVResetNavigationState clears it.
    if (dacpIsiTunes(target) && libraryStatus(target, "serverVersion").asUnsigned().value_or(0) >= 131081)
        DeviceStatus::shared().removeStatusObjectForDevice(target, "currentArtistId");
}

void DACPLibrary::dacpFetchSongs() {
    const Value target = dacpiTunesDevice();
    const Value databaseId = libraryStatus(target, "databaseId");
    const Value basePlaylistId = libraryStatus(target, "basePlaylistId");
    if (databaseId && basePlaylistId)
        sendToDevice(target, ".SONGS STATUS", Dictionary::make({{"param", decimal32Text(databaseId)}, {"param2", decimal32Text(basePlaylistId)}}));
    // The full song list belongs to no single artist or album, so both are forgotten. The kind of
    // device needs no test, because the target is an iTunes library or nil, and nil has no
    // version.
    if (libraryStatus(target, "serverVersion").asUnsigned().value_or(0) >= 131081) {
        DeviceStatus::shared().removeStatusObjectForDevice(target, "currentArtistId");
        DeviceStatus::shared().removeStatusObjectForDevice(target, "currentAlbumId");
    }
}

void DACPLibrary::dacpFetchSongsForAlbum(const Dictionary& album, bool saveState) {
    const Value target = dacpGuideDevice();
    const Value databaseId = libraryStatus(target, "databaseId");
    const Value basePlaylistId = libraryStatus(target, "basePlaylistId");
    // All three ids must be present. The album's is formatted with 64 bits, since cutting it to 32
    // could name a different album.
    if (databaseId && basePlaylistId && album.objectForKey("persistentId")) {
        sendToDevice(target, ".SONGS FOR ALBUM STATUS",
                     Dictionary::make({{"param", decimal32Text(databaseId)},
                                       {"param2", decimal32Text(basePlaylistId)},
                                       {"param3", decimal64Text(album.objectForKey("persistentId"))}}));
    }
    const bool tracksBrowsing = dacpIsAppleTV(target) || (dacpIsiTunes(target) && libraryStatus(target, "serverVersion").asUnsigned().value_or(0) >= 131081);
    // With saveState false the songs are fetched without moving the remembered album.
    if (saveState && tracksBrowsing) DeviceStatus::shared().setStatusObjectForDevice(album.objectForKey("persistentId"), target, "currentAlbumId");
}

// Removes what dacpFetchAlbumsForArtist and dacpFetchSongsForAlbum stored for an Apple TV.
void DACPLibrary::dacpATVResetNavigationState() {
    const Value appleTV = dacpAppleTVDevice();
    DeviceStatus::shared().removeStatusObjectForDevice(appleTV, "currentArtistId");
    DeviceStatus::shared().removeStatusObjectForDevice(appleTV, "currentAlbumId");
}

// --- Apple TV TV shows: built from the grouped shows, delivered on the next run-loop turn ---

void DACPLibrary::dacpFetchTVShowSeasonsForTVShow(const Dictionary& show) {
    const Value userData = show.objectForKey("userData");
    std::vector<Value> rows;
    // The first row stands for the whole show. It carries the show's own data, from which
    // dacpFetchTVShowEpisodesForSeason later reads the name to find the seasons again.
    auto all = MutableDictionary::make({{"chname", "All Episodes"}, {"left", mgEpisodeCount(userData.objectForKey("episodeCount"))},
                                        {"userData", userData}, {"watched", userData.objectForKey("watched")}});
    all.setObject(dacpRowImage(), "image");
    rows.push_back(all);
    // Shows are keyed by the title on their row. An unknown title ends the call without feedback,
    // and the row built above is discarded.
    const Value entry = state().dacpTVShows.objectForKey(show.stringForKey("chname").value_or(""));
    if (!entry) return;
    for (const DictionaryEntry& season : entry.objectForKey("seasons").asDictionary().value_or(Dictionary::make()).entries()) {
        auto row = MutableDictionary::make({{"chname", season.key},
                                            {"left", mgEpisodeCount(static_cast<std::int64_t>(season.value.objectForKey("episodes").count()))},
                                            {"userData", season.value},
                                            {"watched", season.value.objectForKey("watched")}});
        row.setObject(dacpRowImage(), "image");
        rows.push_back(row);
    }
    // Seasons follow their index, and a missing index counts as 0. The sort must be stable: with
    // no index of its own, "All Episodes" ties with a season of index 0 and stays ahead because it
    // was added first. Indexes 2, 0, 1 thus come out as "All Episodes", 0, 1, 2.
    std::stable_sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) {
        return a.objectForKey("userData").objectForKey("index").asDouble().value_or(0) <
               b.objectForKey("userData").objectForKey("index").asDouble().value_or(0);
    });
    const Array seasons = Array::make(std::move(rows));
    // The feedback arrives after this call has returned, as a reply from the device would. The
    // weak reference drops it if the parser is gone by then.
    parser_.performAfterDelay(0, [weak = parser_.weak_from_this(), seasons] {
        if (const auto parser = weak.lock()) {
            DACPLibrary self(*parser);
            parser->incFeedbackType(seasons, FeedbackBrowserSeasons, "", Dictionary::make(), self.dacpAppleTVDevice());
        }
    });
}

void DACPLibrary::dacpFetchTVShowEpisodesForSeason(const Dictionary& season) {
    Array episodes = Array::make();
    // The title is the marker, so it must stay identical to the one
    // dacpFetchTVShowSeasonsForTVShow writes.
    const bool allEpisodes = season.stringForKey("chname") == std::optional<std::string>("All Episodes");
    if (allEpisodes) {
        auto joined = MutableArray::make();
        const Value show = state().dacpTVShows.objectForKey(season.objectForKey("userData").objectForKey("name").asString().value_or(""));
        for (const DictionaryEntry& entry : show.objectForKey("seasons").asDictionary().value_or(Dictionary::make()).entries()) {
            joined.addObjectsFromArray(entry.value.objectForKey("episodes").asArray().value_or(Array::make()));
        }
        episodes = joined;
    } else {
        // A season row brings its episodes along, so the grouped shows are not consulted. An empty
        // season sends no feedback, whereas "All Episodes" without any episode still delivers an
        // empty list.
        episodes = season.objectForKey("userData").objectForKey("episodes").asArray().value_or(Array::make());
        if (episodes.empty()) return;
    }
    const Value appleTV = dacpAppleTVDevice();
    const Dictionary appleTVRecord = appleTV.asDictionary().value_or(Dictionary::make());
    auto rows = MutableArray::make();
    for (const Value& episode : episodes.values()) {
        const std::string name = episode.objectForKey("name").asString().value_or("");
        // An episode without id or name is logged and left out; the remaining ones still make it
        // into the list.
        if (!episode.objectForKey("persistentId") || name.empty()) {
            TovrinLogMessage(TovrinLogLevelWarning, TovrinLogContextParser, "dacp feedback: missing key information in episode %@", episode);
            continue;
        }
        const Value number = episode.objectForKey("episodeNumber");
        // Episode 3 named "Pilot" is shown as "3. Pilot", and without a number as "Pilot". The
        // time is in milliseconds and becomes display text, with a missing one read as 0. The user
        // data holds the converted track rather than the raw episode.
        auto row = MutableDictionary::make(
            {{"chname", (number ? stringWithFormat("%@. ", number) : std::string()) + name},
             {"left", episode.objectForKey("album")},
             {"right", stringWithMilliseconds(episode.objectForKey("time").asUnsigned().value_or(0))},
             {"userData", trackFromDACPTrack(episode.asDictionary().value_or(Dictionary::make()), false, appleTVRecord)},
             {"watched", episode.objectForKey("watched")}});
        row.setObject(dacpRowImage(), "image");
        rows.addObject(row);
    }
    const Array list = rows;
    // The Apple TV was looked up above and travels with the closure, so the feedback names the
    // same device that was used to convert the tracks.
    parser_.performAfterDelay(0, [weak = parser_.weak_from_this(), list, appleTV] {
        if (const auto parser = weak.lock()) parser->incFeedbackType(list, FeedbackBrowserEpisodes, "", Dictionary::make(), appleTV);
    });
}
